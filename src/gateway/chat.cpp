#include "gateway/chat.h"

#include <fmt/format.h>

#include "base/json_limits.h"
#include "base/json_shape.h"
#include "base/json_taking.h"
#include "base/text_format.h"
#include "gateway/chat_exchange.h"
#include "gateway/sandbox_services.h"
#include "gateway/stop.h"
#include "gateway/timings.h"
#include "platform/http_client.h"
#include "shell/logs.h"

namespace kestrun::gateway {

namespace {

// Chat texts name a found value in their own wording (strings as they are, every number
// an integer); the interface shows them unchanged.
constexpr auto kWording = shape::Wording::Loose;

Result<ordered_json> read_chat_message(const json& item) {
    const json* role = nullptr;
    const json* content = nullptr;
    if (item.is_object()) {
        role = TRY(shape::required_member(item, "role"));
        content = TRY(shape::required_member(item, "content"));
    } else if (item.is_array()) {
        if (item.size() < 2) return fail(shape::invalid_length(item.size(), "struct ChatMessage with 2 elements"));
        role = &item[0];
        content = &item[1];
    } else {
        return fail(shape::invalid_type(item, "struct ChatMessage", kWording));
    }
    ordered_json message;
    message["role"] = TRY(shape::read_string(*role, kWording));
    message["content"] = TRY(shape::read_string(*content, kWording));
    return message;
}

// The gateway's reply: its error's message, or the first choice's content.
Result<SendResult> read_chat_reply(const json& reply) {
    TRY(shape::expect_struct(reply, "ChatResponse", kWording));
    if (const json* error = shape::optional_member(reply, "error")) {
        TRY(shape::expect_struct(*error, "ChatError", kWording));
        const json* message = TRY(shape::required_member(*error, "message"));
        return SendResult{false, std::nullopt, TRY(shape::read_string(*message, kWording))};
    }
    const json* choices = shape::optional_member(reply, "choices");
    if (choices == nullptr) return SendResult{false, std::nullopt, "No choices in response"};
    TRY(shape::expect_sequence(*choices, kWording));
    std::optional<std::string> content;
    for (size_t i = 0; i < choices->size(); ++i) {
        const json& choice = (*choices)[i];
        TRY(shape::expect_struct(choice, "Choice", kWording));
        const json* message = TRY(shape::required_member(choice, "message"));
        TRY(shape::expect_struct(*message, "ChatMessageResponse", kWording));
        auto text = TRY(shape::optional_string(*message, "content", kWording));
        if (i == 0) content = std::move(text);
    }
    return SendResult{true, std::move(content).value_or("No response"), std::nullopt};
}

// What send_to_gateway read of the answer, within its bounds.
struct WholeAnswer {
    long status = 0;
    std::string body;                       // a 2xx answer's body, at most the reply limit
    ErrorBodyStart error_body;              // the start of a non-2xx answer's body
    bool too_large = false;                 // the 2xx body passed the limit: the transfer ended there
    std::optional<std::string> read_error;  // the answer came but its body could not be read
};

// One attempt: the request sent and its answer read into `answer`. A 2xx body is kept up
// to `limit` bytes (refused at once when its announced length is larger), a non-2xx one
// up to its start; past either the transfer is ended.
ChatAttempt read_whole_answer(const PreparedChat& prepared, uint64_t limit, WholeAnswer& answer) {
    answer = WholeAnswer{};
    auto request = chat_request(prepared);
    request.limits.total = gateway_timings().chat_request;
    platform::HttpStreamHandlers handlers;
    handlers.on_head = [&](const platform::HttpHead& head) {
        answer.status = head.status;
        if (!is_http_success(head.status)) return true;
        const auto announced = head.content_length();
        answer.too_large = announced && *announced > limit;
        if (announced && !answer.too_large) answer.body.reserve(*announced);
        return !answer.too_large;
    };
    handlers.on_body = [&](std::string_view piece) {
        if (!is_http_success(answer.status)) return answer.error_body.take(piece);
        answer.too_large = piece.size() > limit - answer.body.size();
        if (!answer.too_large) answer.body.append(piece);
        return !answer.too_large;
    };
    auto end = platform::http_stream(request, handlers);
    if (answer.status == 0) answer.status = end ? end->status : end.error().status;
    if (!end && answer.status == 0) return {false, transport_error(end.error())};
    // Cancelled: the panel itself ended the transfer at one of its bounds.
    if (!end && end.error().kind != platform::HttpFailure::Cancelled) answer.read_error = end.error().summary;
    return {true, {}};
}

// The answer's meaning; a 2xx body is given up to the JSON it becomes (megabytes are read
// without a copy).
Result<SendResult> whole_answer_result(WholeAnswer answer, uint64_t limit) {
    if (!is_http_success(answer.status)) {
        const std::string text = !answer.read_error ? answer.error_body.text() : "Unknown error";
        return SendResult{false, std::nullopt,
                          fmt::format("Gateway returned {}: {}", http_status_text(answer.status), text)};
    }
    if (answer.too_large) return fail(reply_too_large_error(limit));
    if (answer.read_error) return fail(fmt::format("Failed to parse gateway response: {}", *answer.read_error));
    auto reply_json = parse_json_taking(std::move(answer.body));
    if (!reply_json) return fail(fmt::format("Failed to parse gateway response: {}", reply_json.error()));
    json parsed = std::move(*reply_json);
    auto result = read_chat_reply(parsed);
    if (!result) return fail(fmt::format("Failed to parse gateway response: {}", result.error()));
    return result;
}

}  // namespace

bool is_known_gateway_port(uint16_t port) {
    if (port == kGatewayPort) return true;  // the native gateway, and the sandbox's forwarded port
    auto services = sandbox_services();
    if (const auto vm = services->vm_status(); vm.running && vm.port == port) return true;
    auto containers = services->list_gateway_containers();
    if (!containers) return false;
    for (const auto& container : *containers) {
        if (container.host_port == port) return true;
    }
    return false;
}

ordered_json SendResult::to_json() const {
    ordered_json out;
    out["success"] = success;
    out["response"] = response ? ordered_json(*response) : ordered_json(nullptr);
    out["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
    return out;
}

Result<ordered_json> parse_chat_messages(const std::string& text) {
    auto parsed = parse_json_limited(text);
    if (!parsed) return fail(fmt::format("Failed to parse messages: {}", parsed.error()));
    json value = std::move(*parsed);
    if (auto listed = shape::expect_sequence(value, kWording); !listed)
        return fail(fmt::format("Failed to parse messages: {}", listed.error()));
    ordered_json messages = ordered_json::array();
    for (const auto& item : value) {
        auto message = read_chat_message(item);
        if (!message) return fail(fmt::format("Failed to parse messages: {}", message.error()));
        messages.push_back(std::move(*message));
    }
    return messages;
}

Result<SendResult> send_to_gateway(const ChatCall& call) {
    debug_log(fmt::format("[Gateway] send_to_gateway called with port={}, session_key={}", call.port,
                          call.session_key.value_or("main")));
    const auto prepared = TRY(prepare_chat(call, false));
    const uint64_t limit = chat_reply_limit();
    WholeAnswer answer;
    TRY(send_with_attempts([&] { return read_whole_answer(prepared, limit, answer); },
                           [&](int attempt) {
                               debug_log(fmt::format("[Gateway] Connection refused (attempt {}/{}), retrying in 3s...",
                                                     attempt, 4));
                           }));
    return whole_answer_result(std::move(answer), limit);
}

}  // namespace kestrun::gateway
