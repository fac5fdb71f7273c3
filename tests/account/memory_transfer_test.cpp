/*
 * Drives the upload and the download of sealed memory backups against a small HTTP service on the
 * loopback interface, from the checks made before a request up to a full round trip. The fixture
 * puts a sealed file where the upload looks for it; the service parses the multipart body, stores
 * the content under a cid and serves it back under that name. Tests steer its answers through its
 * public fields and read there what arrived. A request count of 0 shows that a refusal came before
 * anything was sent. The last tests run collect, upload and restore in that order, each step using
 * the path or cid the step before returned.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "account/backup_crypto.h"
#include "account/memory_backup_collect.h"
#include "account/memory_archive.h"
#include "account/memory_backup_transfer.h"
#include "account/memory_restore.h"
#include "app/commands.h"
#include "account_home.h"
#include "archive_helpers.h"
#include "base/ascii.h"
#include "install/paths.h"
#include "platform/http_server.h"
#include "support/loopback_listener.h"
#include "platform/os_family.h"
#include "platform/paths.h"
#include "shell/dispatcher.h"
#include "support/test_env.h"

namespace kestrun::account {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;

// Turns either outcome into text, so a call that succeeds where a failure is expected shows up as
// "<success>" in the comparison instead of having a missing error read.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("<success>") : r.error();
}

// One part of a multipart/form-data body.
struct FormPart {
    // The first three come from the part's header lines and stay empty when the line or parameter
    // is absent.
    std::string name, filename, content_type, content;
};

// The quoted parameter `key` of a Content-Disposition line ("form-data; name=\"file\"").
std::string disposition_parameter(const std::string& line, const std::string& key) {
    // The leading "; " keeps a search for name from matching inside filename.
    const auto at = line.find("; " + key + "=\"");
    if (at == std::string::npos) return "";
    // The 4 counts the characters around the key: "; " before it and =" after it. In form-data;
    // name="file" the match is at 9, so the value starts at 9 + 4 + 4 = 17 and runs to the next
    // quote at 21.
    const auto start = at + key.size() + 4;
    return line.substr(start, line.find('"', start) - start);
}

// The part named `wanted` of a multipart/form-data body; nothing when there is none.
std::optional<FormPart> form_part(const std::string& content_type, const std::string& body, const std::string& wanted) {
    const auto at = content_type.find("boundary=");
    if (at == std::string::npos) return std::nullopt;
    // The 9 is the length of "boundary=". The rest of the header is taken as the boundary, so it
    // has to be the last parameter.
    std::string boundary = content_type.substr(at + 9);
    // The boundary may be sent in quotes, which are not part of the delimiter in the body.
    if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    // The loop has no step of its own: pos stands on a delimiter at the start of each round, and
    // the body moves it to the next one or leaves.
    for (size_t pos = body.find(delimiter); pos != std::string::npos;) {
        pos += delimiter.size();
        // A delimiter followed by "--" closes the body, so no further part comes.
        if (body.compare(pos, 2, "--") == 0) break;
        const auto head_end = body.find("\r\n\r\n", pos);
        // The line break before a delimiter belongs to the delimiter, so searching for both
        // together keeps it out of the content. If head_end is npos this search finds nothing
        // either, and the next line ends the loop.
        const auto next = body.find("\r\n" + delimiter, head_end);
        if (head_end == std::string::npos || next == std::string::npos) break;
        FormPart part;
        part.content = body.substr(head_end + 4, next - head_end - 4);
        // pos + 2 steps over the line break after the delimiter. The last header line ends exactly
        // at head_end, which sets line to head_end + 2 and ends the loop.
        for (size_t line = pos + 2; line < head_end;) {
            const auto end = std::min(body.find("\r\n", line), head_end);
            const auto field = body.substr(line, end - line);
            const auto colon = field.find(':');
            std::string key = field.substr(0, colon);
            // Header names are case-insensitive, so they are lowered before the comparison.
            std::ranges::transform(key, key.begin(), [](char c) { return ascii_lower_char(c); });
            const auto value = colon == std::string::npos ? "" : field.substr(field.find_first_not_of(' ', colon + 1));
            if (key == "content-disposition") {
                part.name = disposition_parameter(value, "name");
                part.filename = disposition_parameter(value, "filename");
            } else if (key == "content-type") {
                part.content_type = value;
            }
            line = end + 2;
        }
        if (part.name == wanted) return part;
        // Skips the line break found with the delimiter, so that pos stands on the delimiter
        // itself.
        pos = next + 2;
    }
    return std::nullopt;
}

// The service's memory endpoints on 127.0.0.1 (the platform's own HTTP server): stores
// uploads under a cid and serves them, or answers whatever a test sets.
class FakeMemoryService {
public:
    // handlers() runs before port_ and thread_ are set up. That works because it only stores this
    // in a callback and reads no member; the fields the callback uses later are declared above
    // server_ and so already exist.
    FakeMemoryService() : server_(platform::HttpServerLimits{}, handlers()) {
        // Port 0 lets the system choose a free port. It is stored before the thread starts, so
        // base() is complete once the constructor returns.
        auto bound = server_.bind("127.0.0.1", 0);
        EXPECT_TRUE(bound) << bound.error();
        port_ = bound.value_or(0);
        thread_ = std::thread([this] { server_.run(); });
    }
    ~FakeMemoryService() {
        // The server has to be stopped before the join, or the join would wait for a run() that
        // goes on. Joining here also ends the thread before the members it uses are destroyed.
        server_.stop();
        thread_.join();
    }
    std::string base() const { return fmt::format("http://127.0.0.1:{}/api/v1", port_); }

    // Held by answer() for a whole request, since the server runs on its own thread; it covers the
    // fields below that answer() reads and writes.
    std::mutex mutex_;
    std::map<std::string, std::string> stored_;
    // Any status but 200 is sent with upload_body_ and stores nothing. With 200 an empty
    // upload_body_ means the regular reply with a cid, and other text is sent in its place.
    int upload_status_ = 200;
    std::string upload_body_;
    int download_status_ = 200;
    std::string last_auth_;
    FormPart last_part_;
    // Counts each request before its method and path are looked at, so it also sees those answered
    // with 404.
    int requests_ = 0;

private:
    static constexpr std::string_view kDownload = "/api/v1/memory/download/";

    platform::HttpServerHandlers handlers() {
        platform::HttpServerHandlers h;
        h.on_head = [](const platform::HttpRequestHead&) {
            platform::HeadVerdict verdict;
            // 64 MiB, well above the roughly 7.9 million bytes of files that the large-tree test
            // sends as one upload.
            verdict.body_limit = 64u << 20;
            return verdict;
        };
        h.on_request = [this](const platform::HttpRequestHead& head, std::string body, platform::HttpExchange exchange) {
            exchange.reply(answer(head, body));
        };
        return h;
    }

    platform::HttpServerResponse answer(const platform::HttpRequestHead& head, const std::string& body) {
        std::lock_guard lock(mutex_);
        ++requests_;
        last_auth_ = head.header("Authorization");
        if (head.method == "POST" && head.path == "/api/v1/memory/upload") {
            auto part = form_part(head.header("Content-Type"), body, "file");
            if (!part) return {400, "text/plain", {}, ""};
            // Kept before the status is considered, so the part can be inspected after a refused
            // upload too.
            last_part_ = *part;
            if (upload_status_ != 200) return {upload_status_, "application/json", {}, upload_body_};
            // Numbered from the count before the insertion: bafy-1 for an empty store, bafy-2 when
            // one entry is there, whoever put it in.
            const auto cid = fmt::format("bafy-{}", stored_.size() + 1);
            // The content is stored even when upload_body_ replaces the reply, so such an upload
            // uses up a cid that its sender is not told.
            stored_[cid] = last_part_.content;
            return {200, "application/json", {},
                    upload_body_.empty() ? json::object({{"cid", cid}, {"size", 1}}).dump() : upload_body_};
        }
        if (head.method == "GET" && head.path.starts_with(kDownload)) {
            // Checked before the lookup, so a set status also applies to ids that are stored.
            if (download_status_ != 200) return {download_status_, "application/json", {}, "{\"error\":\"nope\"}"};
            // What follows the prefix is the cid as it stands; it is not unescaped.
            auto it = stored_.find(head.path.substr(kDownload.size()));
            if (it == stored_.end()) return {404, "text/plain", {}, ""};
            return {200, "application/octet-stream", {}, it->second};
        }
        return {404, "text/plain", {}, ""};
    }

    platform::HttpServer server_;
    int port_ = 0;
    std::thread thread_;
};

// Adds the sealed file's place to the scratch home: the one name in the panel's temporary folder
// that the upload tests here see accepted.
class MemoryTransferTest : public AccountHomeEnv<kestrun::testing::ScratchEnv> {
protected:
    fs::path sealed_file() const { return panel_temp() / "kestrun-memory-backup.enc"; }
    void make_sealed(const std::string& bytes) {
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(platform::user_temp_dir());
        write_text(sealed_file(), bytes);
    }
};

// The base decides where the token and the backup are sent, so it is matched by its parts rather
// than by how its text begins.
TEST(ApiBase, OnlyTheServiceOriginOrLoopbackWithAPort) {
    const std::string endpoint = "https://api.kestrun.ai";
    // Scheme and host match in either case and the path may be missing. Plain http is accepted for
    // the loopback host when a port is given.
    for (std::string ok : {"https://api.kestrun.ai/api/v1", "HTTPS://API.Kestrun.AI/api/v1", "https://api.kestrun.ai",
                           "http://localhost:8080/api/v1", "http://127.0.0.1:3000", "http://127.0.0.1:3000/"}) {
        EXPECT_TRUE(check_api_base(ok, endpoint)) << ok;
    }
    // Among these are a loopback base without a port or with https, hosts that merely begin with
    // the service's name, and a port that is empty or not a number. In the form with "@" the text
    // before the sign is user information, and the host is what follows it.
    for (std::string bad : {"http://localhost/api/v1", "https://localhost:8080", "https://api.kestrun.aix/api/v1",
                            "https://api.kestrun.ai.evil.com/api/v1", "http://api.kestrun.ai/api/v1",
                            "http://127.0.0.1:80@evil.com/api/v1", "http://localhost:x/api", "http://127.0.0.1:",
                            "file:///etc/passwd", ""}) {
        auto r = check_api_base(bad, endpoint);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "Invalid API base URL: " + bad);
    }
}

// The id becomes the last part of the download path, so a character that would start another
// folder, a query, a fragment or an escape has to be refused.
TEST(BackupId, LettersDigitsDashAndUnderscoreOnly) {
    for (std::string ok : {"bafy-1", "Qm_abc123", "x"}) EXPECT_TRUE(check_backup_id(ok)) << ok;
    for (std::string bad : {"", "../points", "a/b", "a?b=c", "a b", "a%2f", "id#frag"}) {
        EXPECT_FALSE(check_backup_id(bad)) << bad;
    }
}

TEST_F(MemoryTransferTest, UploadRefusesFilesOtherThanTheSealedArchive) {
    FakeMemoryService service;
    make_sealed("sealed");
    write_text(panel_temp() / "other.enc", "x");
    write_text(panel_temp() / "kestrun-memory-backup.tar.gz", "plain archive");
    write_text(root / "elsewhere/kestrun-memory-backup.enc", "x");
    std::error_code no_link;  // a system that makes no links here (Wine) leaves that case out
    fs::create_symlink(root / "elsewhere/kestrun-memory-backup.enc", panel_temp() / "kestrun-memory-backup-link.enc",
                       no_link);
    // The expected errors also show an order of checks. The missing file has a wrong name as well,
    // yet the answer is that it does not exist, so the path is resolved first. The link resolves
    // to a file with the right name in the wrong folder, and is refused for the folder.
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {panel_temp() / "other.enc", "Invalid encrypted file name"},
        {panel_temp() / "kestrun-memory-backup.tar.gz", "Invalid encrypted file name"},
        {root / "elsewhere/kestrun-memory-backup.enc", "Encrypted file must be in temp directory"},
        {panel_temp() / "kestrun-memory-backup-link.enc", "Encrypted file must be in temp directory"},
        {panel_temp() / "missing.enc", "Invalid encrypted file path: No such file or directory"},
    };
    for (const auto& c : cases) {
        if (no_link && c.path.filename() == "kestrun-memory-backup-link.enc") continue;
        auto r = upload_memory_backup(c.path.string(), service.base(), "tok");
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    // The file is the right one this time, so the refusal can only be about the base.
    auto r = upload_memory_backup(sealed_file().string(), "https://evil.example/api/v1", "tok");
    EXPECT_EQ(error_of(r), "Invalid API base URL: https://evil.example/api/v1");
    EXPECT_EQ(service.requests_, 0);
    EXPECT_TRUE(fs::exists(sealed_file()));
}

// A folder with the sealed file's name passes the checks of name and place, so opening it is the
// step that has to notice.
TEST_F(MemoryTransferTest, UploadOfSomethingElseThanAFileSaysSo) {
    FakeMemoryService service;
    ASSERT_TRUE(platform::user_temp_dir());
    fs::create_directories(sealed_file());
    errno = EACCES;  // an earlier failure must not be reported as this one's cause
    auto r = upload_memory_backup(sealed_file().string(), service.base(), "tok");
    EXPECT_EQ(error_of(r), "Failed to read encrypted file: not a regular file");
    EXPECT_EQ(service.requests_, 0);
}

TEST_F(MemoryTransferTest, UploadSendsTheFileAndRemovesItOnlyOnSuccess) {
    FakeMemoryService service;
    // The length is given because the data starts with a zero byte, at which a plain string
    // literal would end: 2 + 12 + 1 = 15 bytes. The zero and the 0xff show that the body is sent
    // as raw bytes.
    const std::string bytes("\x00\x01sealed bytes\xff", 15);

    // A server error: the message carries status and body; the file stays for a retry.
    make_sealed(bytes);
    service.upload_status_ = 401;
    service.upload_body_ = R"({"error":"unauthorized"})";
    auto refused = upload_memory_backup(sealed_file().string(), service.base(), "tok-1");
    EXPECT_EQ(error_of(refused), R"(Server returned 401: {"error":"unauthorized"})");
    EXPECT_TRUE(fs::exists(sealed_file()));

    // A reply without a cid.
    service.upload_status_ = 200;
    // Valid JSON with status 200, so what fails is the missing cid and not the parsing of the
    // text.
    service.upload_body_ = R"({"id":"x"})";
    auto unparsed = upload_memory_backup(sealed_file().string(), service.base(), "tok-1");
    ASSERT_FALSE(unparsed);
    EXPECT_TRUE(unparsed.error().starts_with("Failed to parse response: ")) << unparsed.error();
    EXPECT_TRUE(fs::exists(sealed_file()));

    // Back to the regular reply with a cid. The same file is sent again, which works only because
    // the two failures left it in place.
    service.upload_body_.clear();
    auto cid = upload_memory_backup(sealed_file().string(), service.base(), "tok-1");
    ASSERT_TRUE(cid) << cid.error();
    EXPECT_EQ(*cid, "bafy-2") << "the reply without a cid used the first";
    EXPECT_EQ(service.last_auth_, "Bearer tok-1");
    // The name sent is a fixed one and differs from the file's name on disk.
    EXPECT_EQ(service.last_part_.filename, "memory-backup.enc");
    EXPECT_EQ(service.last_part_.content_type, "application/octet-stream");
    EXPECT_EQ(service.last_part_.content, bytes);
    EXPECT_FALSE(fs::exists(sealed_file()));
}

// A connection that cannot be made has to end like a refusal by the server: with an error, and
// with the file kept for another try.
TEST_F(MemoryTransferTest, UploadToAClosedPortKeepsTheFile) {
    // A port that was just free: listened on and closed again.
    int port = 0;
    {
        auto listener = kestrun::testing::LoopbackListener::open();
        ASSERT_TRUE(listener) << listener.error();
        port = listener->port();
    }
    make_sealed("sealed");
    auto r = upload_memory_backup(sealed_file().string(), fmt::format("http://127.0.0.1:{}/api/v1", port), "t");
    ASSERT_FALSE(r);
    // The rest of the message is the connection error, whose wording differs between systems.
    EXPECT_TRUE(r.error().starts_with("Upload failed: ")) << r.error();
    EXPECT_TRUE(fs::exists(sealed_file()));
}

// A sealed file larger than a download takes would upload and then never come back.
TEST_F(MemoryTransferTest, UploadRefusesAFileItsDownloadWouldRefuse) {
    FakeMemoryService service;
    // One byte more than the limit of 20 set below, so the comparison is tested at its edge.
    make_sealed(std::string(21, 's'));
    platform::set_env("KESTRUN_MEMORY_DOWNLOAD_MAX_BYTES", "20");
    auto r = upload_memory_backup(sealed_file().string(), service.base(), "t");
    // Cleared before the checks, so the setting does not reach later tests whatever they find.
    platform::set_env("KESTRUN_MEMORY_DOWNLOAD_MAX_BYTES", "");
    EXPECT_EQ(error_of(r), "Encrypted backup too large: 21 bytes (a download takes at most 20)");
    EXPECT_EQ(service.requests_, 0);
    EXPECT_TRUE(fs::exists(sealed_file()));
}

TEST_F(MemoryTransferTest, DownloadFailures) {
    FakeMemoryService service;
    const auto key = derive_backup_key("0x" + std::string(64, 'b'));
    auto sealed = testing::sealed_backup(key, testing::make_tar_gz({{"workspace/MEMORY.md", "m"}}));
    ASSERT_TRUE(sealed);
    std::string changed = *sealed;
    // Flips a single bit, which is enough for the decryption to refuse the data.
    changed[20] ^= 0x40;
    // Put into the store directly, since an upload would choose the cids itself.
    service.stored_ = {{"short", std::string(11, 'x')},
                       {"twelve", std::string(12, 'x')},
                       {"sealed", *sealed},
                       {"changed", changed},
                       {"big", std::string(2048, 'x')}};
    const std::string wallet = "0x" + std::string(64, 'b');
    // 11 bytes are refused as too small, while 12 pass that check and fail at the decryption. The
    // message for the missing id ends after the colon because the service's 404 has an empty body.
    // The last id is refused by its form before a request is made.
    struct Case {
        std::string id;
        std::string wallet;
        std::string error;
    } cases[] = {
        {"short", wallet, "Downloaded file too small (corrupted?)"},
        {"twelve", wallet, "Decryption failed (wrong key or corrupted data)"},
        {"sealed", "0x" + std::string(64, 'c'), "Decryption failed (wrong key or corrupted data)"},
        {"changed", wallet, "Decryption failed (wrong key or corrupted data)"},
        {"big", wallet, "Downloaded file exceeds the size limit of 1024 bytes"},
        {"missing", wallet, "Server returned 404: "},
        {"../../points", wallet, "Invalid backup id: ../../points"},
    };
    for (const auto& c : cases) {
        // The limit of 1024 bytes is there for the "big" entry of 2048.
        auto r = download_and_restore(c.id, c.wallet, service.base(), "tok", {std::chrono::seconds(10), 1024});
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error(), c.error) << c.id;
    }
    // The id and the wallet would succeed now, so the status alone makes this download fail.
    service.download_status_ = 500;
    auto r = download_and_restore("sealed", wallet, service.base(), "tok");
    EXPECT_EQ(error_of(r), R"(Server returned 500: {"error":"nope"})");
    EXPECT_EQ(service.last_auth_, "Bearer tok");
    // Checked after all the failures above: none of them made even an empty memory root.
    EXPECT_FALSE(fs::exists(memory_root()));
}

// Runs the three commands by name through the dispatcher, with JSON arguments and replies, so the
// argument names and the reply fields are tested along with the work itself.
TEST_F(MemoryTransferTest, BackupRoundTripRestoresTheSameBytes) {
    FakeMemoryService service;
    // The contents include a zero byte, which is why that string is given with its length. The
    // name with 90 letters makes a path of 22 + 90 + 3 = 115 characters, more than the 100 bytes
    // of a tar header's name field.
    std::map<std::string, std::string> files = {
        {"workspace/MEMORY.md", "# what I know\n"},
        {"workspace/SOUL.md", std::string("binary \x00\xff ok", 13)},
        {"workspace/memory/2024/" + std::string(90, 'l') + ".md", "long name"},
        {"agents/main/sessions/s1.jsonl", std::string(200000, 'j')},
        // Names that are legal here, however odd.
        {"workspace/memory/wait....md", "dots"},
        {"workspace/memory/v1..v2 diff.md", "two dots inside"},
    };
    if (platform::os_family() == platform::OsFamily::Linux) {  // Windows holds no ":" or backslash in a name
        files["workspace/memory/meeting 10:30.md"] = "colon";
        files["workspace/memory/back\\slash.md"] = "backslash";
    }
    for (const auto& [rel, data] : files) write_text(memory_root() / rel, data);

    Dispatcher dispatcher(command_table());
    // Sends one command and waits for its reply, which may come from another thread. The callback
    // refers to the promise in this frame, so the lambda must not return before the reply is
    // there. The promise takes one value, so the command has to reply exactly once.
    auto run = [&](std::string name, json args) {
        std::promise<std::pair<bool, json>> done;
        Call c;
        c.name = std::move(name);
        c.args = std::move(args);
        c.reply = ReplyChannel([&](bool ok, std::string t) { done.set_value({ok, json::parse(t)}); });
        dispatcher.dispatch(std::move(c));
        return done.get_future().get();
    };
    const std::string wallet = "0x" + std::string(64, 'd');
    auto [collected_ok, collected] = run("collect_memory_files", {{"walletKey", wallet}});
    ASSERT_TRUE(collected_ok) << collected;
    ASSERT_EQ(collected["status"], "ready");
    auto [uploaded_ok, cid] = run("upload_memory_backup", {{"encryptedPath", collected["encrypted_path"]},
                                                           {"apiBase", service.base()},
                                                           {"token", "tok"}});
    ASSERT_TRUE(uploaded_ok) << cid;

    // With the tree gone, the files compared below can only come from the download.
    fs::remove_all(memory_root());
    auto [restored_ok, restored] = run("download_and_restore", {{"backupId", cid},
                                                                {"walletKey", wallet},
                                                                {"apiBase", service.base()},
                                                                {"token", "tok"}});
    ASSERT_TRUE(restored_ok) << restored;
    EXPECT_EQ(restored["file_count"], files.size());
    EXPECT_EQ(restored["skipped"], json::array());
    for (const auto& [rel, data] : files) EXPECT_EQ(slurp(memory_root() / rel), data) << rel;
    // Collecting again with the first hash answers "no_change", so the restored tree hashes to the
    // same value as the original one.
    auto again = collect_memory_files(wallet, collected["content_hash"].get<std::string>());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, "no_change");
}

// Bytes that do not compress, so the archive is as large as the files.
std::string noise(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // The product wraps at 32 bits and spreads neighbouring seeds far apart. The state must not be
    // 0, because the shifts and xors below would then yield only zeros; none of the seeds used
    // here, 1 to 41, leads to 0. The same seed gives the same bytes on each run.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// A tree larger than any piece a stage may hold goes out and comes back through the
// service: every stage (reading the files, the archive, the sealing, the upload, the
// download, the opening, the unpacking) holds one bounded piece at a time, the sealed
// file is the whole-buffer writer's archive sealed, and a backup the whole-buffer writer
// made restores the same way.
TEST_F(MemoryTransferTest, ALargeTreeStreamsThroughBoundedPiecesAndComesBackByteIdentical) {
    FakeMemoryService service;
    std::map<std::string, std::string> files = {
        {"workspace/MEMORY.md", "# what I know\n"},
        {"agents/main/sessions/long.jsonl", noise(6 * 1024 * 1024 + 123, 1)},
    };
    // Sizes run from 20000 to 58883 bytes and the seeds from 2 to 41, so no two of these files are
    // alike and one restored under another's name would be noticed.
    for (uint32_t i = 0; i < 40; ++i) files[fmt::format("workspace/memory/n{:02}.md", i)] = noise(20000 + i * 997, i + 2);
    for (const auto& [rel, data] : files) write_text(memory_root() / rel, data);
    const std::string wallet = "0x" + std::string(64, 'e');
    const auto key = derive_backup_key(wallet);

    // One watch per stage; the restoring one is shared by both restores below.
    StreamWatch collecting, sending, restoring;
    auto collected = collect_memory_files(wallet, std::nullopt, {}, &collecting);
    ASSERT_TRUE(collected) << collected.error();
    ASSERT_EQ(collected->status, "ready");

    // The whole-buffer path of before: the archive built in memory, sealed in one call.
    MemoryArchiveWriter whole;
    auto entries = list_memory_files();
    ASSERT_TRUE(entries);
    // Added in the order of the listing, since two archives with the same files in another order
    // would not be equal byte for byte.
    for (const auto& entry : *entries) ASSERT_TRUE(whole.add(entry.rel_path, slurp(entry.path)));
    auto archive = whole.finish();
    ASSERT_TRUE(archive) << archive.error();
    auto plain = decrypt_backup(key, slurp(collected->encrypted_path));
    ASSERT_TRUE(plain) << plain.error();
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(*plain == *archive) << "the streamed archive differs from the whole-buffer one";

    // Read before the upload, which removes the file when it succeeds.
    const auto sealed_bytes = slurp(collected->encrypted_path);
    auto cid = upload_memory_backup(collected->encrypted_path, service.base(), "tok", &sending);
    ASSERT_TRUE(cid) << cid.error();
    EXPECT_TRUE(service.stored_[*cid] == sealed_bytes) << "the service stored other bytes than the file's";
    auto sealed_before = testing::sealed_backup(key, *archive);
    ASSERT_TRUE(sealed_before);
    // Placed in the store by hand, so the second round of the loop restores a backup that the
    // streaming code did not make.
    service.stored_["made-before"] = *sealed_before;

    for (const std::string& id : {*cid, std::string("made-before")}) {
        // Removed in each round, so the second restore cannot pass on files left by the first.
        fs::remove_all(memory_root());
        auto restored = download_and_restore(id, wallet, service.base(), "tok", {}, {}, &restoring);
        ASSERT_TRUE(restored) << id << ": " << restored.error();
        EXPECT_EQ(restored->files.size(), files.size()) << id;
        for (const auto& [rel, data] : files) EXPECT_TRUE(slurp(memory_root() / rel) == data) << id << ": " << rel;
        EXPECT_FALSE(fs::exists(install::app_data_dir() / kRestoreDownloadFileName)) << "the download is removed";
    }

    constexpr size_t kLargestPiece = 128 * 1024;  // far below the 6 MiB file and the archive
    for (const auto& [stage, watch] : {std::pair{"collect", collecting}, std::pair{"upload", sending},
                                       std::pair{"restore", restoring}}) {
        // A stage that does not report its pieces would leave 0 here and pass the upper bound
        // without having been measured.
        EXPECT_GT(watch.largest, 0u) << stage;
        EXPECT_LE(watch.largest, kLargestPiece) << stage;
    }
}

}  // namespace
}  // namespace kestrun::account
