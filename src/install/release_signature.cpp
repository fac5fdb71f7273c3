#include "install/release_signature.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "base/base64.h"
#include "install/gpgv_report.h"
#include "platform/files.h"
#include "platform/text.h"
#include "shell/logs.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::install {

namespace fs = std::filesystem;

namespace {

// Where the system's gpgv lives (Debian's package "gpgv").
constexpr const char* kGpgvCandidates[] = {"/usr/bin/gpgv", "/bin/gpgv"};

// gpgv checks a list of a few kilobytes against a hundred keys in well under a second.
constexpr double kGpgvSeconds = 60;

constexpr std::string_view kBegin = "-----BEGIN PGP ";
constexpr std::string_view kEnd = "-----END PGP ";

// RFC 4880, 6.1.
uint32_t crc24(std::string_view bytes) {
    uint32_t crc = 0xB704CE;
    for (unsigned char byte : bytes) {
        crc ^= static_cast<uint32_t>(byte) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            if (crc & 0x1000000) crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// When gpgv said nothing of any signature: its exit and its last words.
std::string gpgv_failure(const Captured& ran) {
    auto said = platform::trim_white_space(platform::utf8_lossy(gpgv_notes(ran.err)));
    if (const auto last = said.rfind('\n'); last != std::string::npos) said = said.substr(last + 1);
    return fmt::format("gpgv answered {}{}", ran.status.describe(), said.empty() ? "" : ": " + said);
}

// The clear-signed block of a text: from its first line to the end of its signature's last
// line, both at the start of a line (a signed line that starts with "-" is written "- -").
// Whatever a host put around it is unsigned anyway, and nothing else (a compressed
// message, say) ever reaches gpgv.
std::optional<std::string_view> clearsigned_block(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN PGP SIGNED MESSAGE-----";
    constexpr std::string_view end = "\n-----END PGP SIGNATURE-----";
    size_t first = text.starts_with(begin) ? 0 : text.find("\n" + std::string(begin));
    if (first == std::string_view::npos) return std::nullopt;
    if (first > 0) ++first;
    const auto last = text.find(end, first);
    if (last == std::string_view::npos) return std::nullopt;
    const auto line_end = text.find('\n', last + 1);
    return text.substr(first, line_end == std::string_view::npos ? std::string_view::npos : line_end + 1 - first);
}

// A detached signature: armored, or a binary signature packet (tag 2, either header form).
bool looks_like_signature(std::string_view bytes) {
    if (bytes.starts_with("-----BEGIN PGP SIGNATURE-----")) return true;
    if (bytes.empty()) return false;
    const auto tag = static_cast<unsigned char>(bytes.front());
    if ((tag & 0xC0) == 0xC0) return (tag & 0x3F) == 2;  // new format
    return (tag & 0x80) != 0 && ((tag >> 2) & 0x0F) == 2;  // old format
}

Status write_private(const fs::path& path, std::string_view bytes) {
    if (auto written = platform::write_file_atomically(path, bytes); !written) {
        return fail(fmt::format("Failed to write {}: {}", path.filename().string(),
                                platform::os_error_text(written.error().value())));
    }
    return {};
}

// Runs gpgv on `arguments` (the signature, then the data when detached) with the
// releasers' keyring; answers what it verified. `output`: where gpgv writes the signed
// text of a clear-signed input.
Result<VerifiedText> run_gpgv(const App& app, const fs::path& work, std::vector<std::string> arguments,
                              const std::optional<fs::path>& output, const std::stop_token& stop,
                              std::chrono::system_clock::time_point now) {
    const auto gpgv = system_gpgv();
    if (!gpgv) return fail("gpgv is not installed (Debian's package gpgv); the signature cannot be checked");
    const auto keyring = TRY(node_release_keyring());
    const auto keyring_file = work / "release-keys.gpg";
    TRY(write_private(keyring_file, keyring));

    auto command = hidden_command(gpgv->string());
    // Its own (empty) home: nothing of the user's GnuPG set-up takes part. The status on
    // the stream of its verbose notes, in order: a note names the key of the KEYEXPIRED
    // after it (gpgv_report.h).
    command.args = {"--homedir", work.string(), "--keyring", keyring_file.string(), "--verbose", "--status-fd", "2"};
    if (output) {
        command.arg("--output").arg(output->string());
    }
    for (auto& argument : arguments) command.arg(std::move(argument));
    auto ran = run_with_timeout(command, kGpgvSeconds, app, "[Install]", {}, stop);
    if (!ran) return fail(ran.error().kind == RunErrorKind::Cancelled ? std::string(kRunCancelled) : ran.error().text);

    const auto report = read_gpgv_report(platform::utf8_lossy(ran->err));
    if (report.signatures.empty() && !report.no_data) return fail(gpgv_failure(*ran));
    const int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (auto refused = gpgv_refusal(report, now_seconds)) {
        return fail(refused->empty() ? gpgv_failure(*ran) : std::move(*refused));
    }
    if (!ran->status.success()) return fail(gpgv_failure(*ran));
    VerifiedText verified;
    verified.fingerprint = report.signatures.front().fingerprint;
    if (output) {
        auto text = platform::read_file(*output);
        if (!text) return fail(fmt::format("Failed to read the verified text: {}", text.error()));
        verified.text = std::move(*text);
    }
    return verified;
}

}  // namespace

std::optional<fs::path> system_gpgv() {
    for (const char* candidate : kGpgvCandidates) {
        if (platform::is_executable(candidate)) return fs::path(candidate);
    }
    return std::nullopt;
}

Result<std::string> dearmor_openpgp(std::string_view armored) {
    std::string packets;
    int blocks = 0;
    const auto lines = lines_of(armored);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with(kBegin)) continue;
        ++blocks;
        // Armor headers ("Comment: ...") up to the first blank line.
        size_t at = i + 1;
        while (at < lines.size() && !lines[at].empty() && !lines[at].starts_with(kEnd)) {
            if (lines[at].find(':') == std::string_view::npos) break;  // no headers: the Base64 starts here
            ++at;
        }
        if (at < lines.size() && lines[at].empty()) ++at;
        std::string base64;
        std::optional<std::string_view> checksum;
        for (; at < lines.size() && !lines[at].starts_with(kEnd); ++at) {
            if (lines[at].starts_with('=')) checksum = lines[at].substr(1);
            else base64 += lines[at];
        }
        if (at == lines.size()) return fail(fmt::format("OpenPGP block {} has no end line", blocks));
        auto decoded = decode_base64(base64);
        if (!decoded || decoded->empty()) return fail(fmt::format("OpenPGP block {} is not valid Base64", blocks));
        if (checksum) {
            auto sum = decode_base64(*checksum);
            const uint32_t crc = crc24(*decoded);
            if (!sum || sum->size() != 3 ||
                static_cast<uint32_t>(static_cast<unsigned char>((*sum)[0]) << 16 |
                                      static_cast<unsigned char>((*sum)[1]) << 8 |
                                      static_cast<unsigned char>((*sum)[2])) != crc) {
                return fail(fmt::format("OpenPGP block {} fails its checksum", blocks));
            }
        }
        packets += *decoded;
        i = at;
    }
    if (blocks == 0) return fail("no OpenPGP block found");
    return packets;
}

Result<std::string> node_release_keyring() {
    auto keyring = dearmor_openpgp(kNodeReleaseKeys);
    if (!keyring) return fail(fmt::format("The packaged Node.js release keys are unreadable: {}", keyring.error()));
    // Only a build with the test hooks reads this setting (shell/settings.h); elsewhere it
    // is always empty.
    const auto test_key_file = settings::get("NODE_RELEASE_TEST_KEY_FILE");
    if (!test_key_file.empty()) {
        auto text = platform::read_file(test_key_file);
        if (!text) return fail(fmt::format("The test release key cannot be read: {}", text.error()));
        auto key = dearmor_openpgp(*text);
        if (!key) return fail(fmt::format("The test release key is unreadable: {}", key.error()));
        *keyring += *key;
    }
    return keyring;
}

Result<VerifiedText> verify_clearsigned(const App& app, std::string_view signed_text, const fs::path& work,
                                        std::stop_token stop, std::chrono::system_clock::time_point now) {
    // Plain names without ".asc": gpgv then never looks for a data file beside it.
    const auto block = clearsigned_block(signed_text);
    if (!block) return fail("no clear-signed text found");
    const auto input = work / "clearsigned";
    const auto output = work / "verified";
    TRY(write_private(input, *block));
    std::error_code ec;
    fs::remove(output, ec);  // gpgv writes a new file only
    return run_gpgv(app, work, {input.string()}, output, stop, now);
}

Result<VerifiedText> verify_detached(const App& app, std::string_view data, std::string_view signature,
                                     const fs::path& work, std::stop_token stop,
                                     std::chrono::system_clock::time_point now) {
    if (!looks_like_signature(signature)) return fail("no signature found");
    const auto data_file = work / "data";
    const auto signature_file = work / "signature";
    TRY(write_private(data_file, data));
    TRY(write_private(signature_file, signature));
    auto verified = TRY(run_gpgv(app, work, {signature_file.string(), data_file.string()}, std::nullopt, stop, now));
    verified.text = std::string(data);
    return verified;
}

}  // namespace kestrun::install
