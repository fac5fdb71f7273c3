/*
 * Builds the agent list for the gateway configuration as JSON, without writing it anywhere.
 * Constant tables turn a specialty word into skill names; employee_skills chooses between these
 * and an employee's own skills, employee_agent_entry wraps the choice in one JSON object, and
 * build_agents_list puts the main agent in front of those objects. A failed read of the employees
 * is carried inside the list, so that sync_config_agents and the callback registered by
 * provide_employee_agents can tell a main-only list from a complete one.
 */
#include "workspace/agents_list.h"

#include <array>

#include <fmt/format.h>

#include "config/config_store.h"
#include "config/employee_agents.h"
#include "config/state_dir.h"
#include "config/step_report.h"
#include "platform/text.h"

namespace kestrun::workspace {

namespace {

using Skills = std::span<const std::string_view>;

// The skills each specialty brings (the role words are the product's own, in Chinese).
constexpr std::string_view kSecretary[] = {"meeting-assistant", "xlsx-master",     "email-sequence", "gmail-sender",
                                           "google-calendar",   "chart-generator", "pdf-generator"};
constexpr std::string_view kWriting[] = {"copywriter",     "copy-editing", "content-strategy",
                                         "social-content", "gmail-sender", "wechat-mp"};
constexpr std::string_view kTranslation[] = {"copywriter", "copy-editing"};
constexpr std::string_view kAnalysis[] = {"data-analyst", "xlsx-master", "analytics-tracking", "ab-test-setup",
                                          "chart-generator"};
constexpr std::string_view kProgramming[] = {"parallel-dev", "analytics-tracking"};
constexpr std::string_view kDesign[] = {"ui-ux-guide",     "ad-creative", "heygen-avatar", "wavespeed-avatar",
                                        "image-generator", "gimp-cli",    "inkscape-cli",  "blender-cli"};
constexpr std::string_view kStudy[] = {"study-coach"};
constexpr std::string_view kLegal[] = {"legal-advisor", "gmail-sender", "pdf-generator", "libreoffice-cli"};
constexpr std::string_view kCustomerService[] = {"customer-service", "churn-prevention", "email-sequence",
                                                 "gmail-sender",     "ticket-system",    "crm-manager"};
constexpr std::string_view kMarketing[] = {
    "marketing-ideas",  "marketing-psychology", "launch-strategy",       "ad-creative", "email-sequence",
    "cold-email",       "social-analytics",     "douyin-publisher",      "xiaohongshu-publisher",
    "x-publisher",      "gmail-sender",         "chart-generator",       "image-generator", "wechat-mp"};
constexpr std::string_view kFinance[] = {"xlsx-master",  "pricing-strategy", "chart-generator",
                                         "gmail-sender", "pdf-generator",    "bookkeeping"};
constexpr std::string_view kSales[] = {"sales-enablement", "cold-email",    "email-sequence",
                                       "gmail-sender",     "pdf-generator", "crm-manager"};
constexpr std::string_view kHumanResources[] = {"meeting-assistant", "gmail-sender", "google-calendar", "pdf-generator",
                                                "resume-screener"};
constexpr std::string_view kProduct[] = {"product-marketing-context", "competitor-alternatives", "pricing-strategy",
                                         "launch-strategy",           "ab-test-setup",           "chart-generator"};
constexpr std::string_view kResearch[] = {"seo-audit", "ai-seo", "competitor-alternatives", "analytics-tracking",
                                          "chart-generator"};
constexpr std::string_view kSocialMedia[] = {"social-content",  "social-analytics", "content-strategy", "douyin-publisher",
                                             "xiaohongshu-publisher", "x-publisher", "image-generator",
                                             "video-generator", "wechat-mp",        "gimp-cli",         "kdenlive-cli"};
constexpr std::string_view kPurchasing[] = {"xlsx-master", "chart-generator"};
constexpr std::string_view kVideo[] = {"ad-creative",     "social-content", "douyin-publisher", "xiaohongshu-publisher",
                                       "video-generator", "kdenlive-cli",   "shotcut-cli",      "audacity-cli",
                                       "obs-cli"};

// Owns nothing: both members view data with static storage, so a row and any span copied from it
// stay valid for the whole run.
struct SpecialtyRow {
    std::string_view specialty;
    Skills skills;
};

// Searched from the top, and the first equal word wins. The last two rows share kVideo, so both
// words bring the same nine skills.
const SpecialtyRow kSpecialties[] = {
    {"秘书", kSecretary},    {"写作", kWriting},         {"翻译", kTranslation},    {"分析", kAnalysis},
    {"编程", kProgramming},  {"设计", kDesign},          {"学习", kStudy},          {"法务", kLegal},
    {"客服", kCustomerService}, {"营销", kMarketing},    {"财务", kFinance},        {"销售", kSales},
    {"人事", kHumanResources}, {"产品", kProduct},       {"研究", kResearch},       {"社媒", kSocialMedia},
    {"采购", kPurchasing},   {"视频", kVideo},           {"视频制作", kVideo},
};

// Appended after a specialty's skills without a check for duplicates. None of these six is in a
// table above; a name put in both places would be listed twice.
constexpr std::string_view kCommonSkills[] = {"web-search", "web-fetch", "file-edit", "bash", "memory", "todos"};

}  // namespace

Skills specialty_skills(std::string_view specialty) {
    for (const auto& row : kSpecialties) {
        if (row.specialty == specialty) return row.skills;
    }
    // An unknown or empty specialty is no error: employee_skills then answers with the common six
    // alone.
    return {};
}

// Own skills replace the defaults entirely, the common six included: an employee with just "bash"
// gets just "bash". Without own skills, 翻译 gives "copywriter", "copy-editing" and then the six,
// eight names in all. is_gone_employee_entry relies on a non-empty own list coming back unchanged
// when it rebuilds an entry for comparison.
std::vector<std::string> employee_skills(const LocalEmployee& employee) {
    if (!employee.skills.empty()) return employee.skills;
    std::vector<std::string> skills;
    for (auto skill : specialty_skills(employee.specialty)) skills.emplace_back(skill);
    for (auto skill : kCommonSkills) skills.emplace_back(skill);
    return skills;
}

// The repair in repair_config_agents compares whole entries with what this returns. A member added
// or changed here therefore makes entries written earlier count as made otherwise, and those of
// employees that are gone stay unless their ids were noted as removed. The workspace goes through
// utf8_lossy because JSON text must be UTF-8, which a path need not be.
json employee_agent_entry(const LocalEmployee& employee, const fs::path& state_dir) {
    const auto workspace = state_dir / "agents" / employee.agent_id / "workspace";
    return {
        {"id", employee.agent_id},
        {"skills", employee_skills(employee)},
        {"subagents", config::allow_all_subagents()},
        {"workspace", platform::utf8_lossy(workspace.string())},
    };
}

Result<AgentList> build_agents_list() {
    const auto state_dir = TRY(config::gateway_state_dir());
    // The main agent goes in before the employees are read, so the early return below still hands
    // back a usable list.
    AgentList list{json::array({config::main_agent_entry()}), std::nullopt};
    auto employees = load_local_employees();
    // A failed read is still a successful Result; callers must look at employees_error before they
    // replace a list that may hold employees.
    if (!employees) {
        config::report_line(fmt::format("[Employees] Agent list without employees: {}", employees.error()));
        list.employees_error = employees.error();
        return list;
    }
    for (const auto& employee : *employees) list.entries.push_back(employee_agent_entry(employee, state_dir));
    return list;
}

// hold_employees is handed over uncalled, beside the builder, so taking the hold is left to the
// receiver. The builder has three outcomes: an error when the state folder cannot be found, an
// empty optional when the employees cannot be read, and otherwise the entries. The empty optional
// keeps the main-only list from passing for the full one.
void provide_employee_agents() {
    config::set_employee_agents({hold_employees, []() -> Result<std::optional<json>> {
                                     auto list = TRY(build_agents_list());
                                     if (list.employees_error) return std::optional<json>{};
                                     return std::optional<json>(std::move(list.entries));
                                 }});
}

}  // namespace kestrun::workspace
