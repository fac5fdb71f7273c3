/*
 * Follows a command call from its name and arguments to its one reply. A `Call` goes to the
 * dispatcher, which finds the command in the table, decodes the arguments and runs the body on the
 * delivering thread or on the pool; the result comes back as JSON text through the call's reply
 * channel. Most tests share one fixture with a small table and collect replies under a tag, since
 * pool replies arrive on other threads. The rest build their own table for hung children and start
 * tasks, or call the argument decoder directly.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shell/dispatcher.h"
#include "shell/runners.h"
#include "support/test_env.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;

// Collects the answers of calls; counts them so a second answer would show.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::vector<std::pair<bool, std::string>>> by_tag;

    // The callback can run on a pool thread, so it takes the lock before touching the map. It
    // keeps its own copy of the tag, because callers pass temporaries such as `std::to_string(i)`,
    // but only a pointer to this object.
    ReplyChannel channel(const std::string& tag) {
        return ReplyChannel([this, tag](bool ok, std::string text) {
            std::lock_guard lock(m);
            by_tag[tag].emplace_back(ok, std::move(text));
            cv.notify_all();
        });
    }
    // Blocks until the tag has an answer and returns the first one without removing it, so a later
    // `count` still sees it. A timeout gives `{false, "<no answer>"}`: its false looks like a
    // refused call, so tests of failures must check the text as well.
    std::pair<bool, std::string> wait(const std::string& tag, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, limit, [&] { return !by_tag[tag].empty(); })) return {false, "<no answer>"};
        return by_tag[tag].front();
    }
    // Does not wait: it reports what has arrived so far, and a tag never answered counts as 0.
    size_t count(const std::string& tag) {
        std::lock_guard lock(m);
        return by_tag[tag].size();
    }
};

class DispatcherTest : public ::testing::Test {
protected:
    // The dispatcher already exists when these commands are added, and some tests add more later,
    // so it has to consult the live table rather than a snapshot from its construction.
    void SetUp() override {
        table.add({"echo_args", Mode::Async,
                   {text("name"), opt_text("accountId"), opt_bool("foreground"), opt_u16("port"), opt_text_list("ids"),
                    Param{"extra", Kind::Any, false}},
                   [](CommandContext& c) -> CommandResult {
                       json out = json::object();
                       out["name"] = c.args.text("name");
                       // Reports only whether the key counts as present, which lets a test tell a
                       // null or misspelled `accountId` from a real one.
                       out["account_present"] = c.args.has("accountId");
                       if (auto p = c.args.opt_number("port")) out["port"] = *p;
                       return out;
                   }});
        table.add({"set_flag", Mode::Sync, {boolean("enabled")}, [this](CommandContext& c) -> CommandResult {
                       // Kept so a test can compare it with its own thread id and prove that a
                       // Sync body ran there.
                       sync_thread = std::this_thread::get_id();
                       flag = c.args.boolean("enabled");
                       return nullptr;
                   }});
        table.add({"check_port", Mode::Async, {u16("port")}, [this](CommandContext&) -> CommandResult {
                       ++port_body_runs;
                       return true;
                   }});
        table.add({"fails", Mode::Async, {}, [](CommandContext&) -> CommandResult { return fail("Failed to do it: boom"); }});
        table.add({"throws", Mode::Async, {}, [](CommandContext&) -> CommandResult {
                       throw std::runtime_error("library blew up");
                   }});
        // An int is not a `std::exception`, so a handler for that type alone would let it escape;
        // this one runs Sync, on the caller's own thread.
        table.add({"throws_odd", Mode::Sync, {}, [](CommandContext&) -> CommandResult { throw 42; }});
    }

    Call call(std::string name, json args, const std::string& tag) {
        Call c;
        c.name = std::move(name);
        c.args = std::move(args);
        c.reply = answers.channel(tag);
        return c;
    }

    CommandTable table;
    platform::TaskPool pool{2};
    // Built from `table` and `pool`, so it is declared after both; members are constructed in
    // declaration order. The pool is handed over as a function that returns it.
    Dispatcher dispatcher{table, [this]() -> platform::TaskPool& { return pool; }};
    Answers answers;
    // Empty until `set_flag` runs, which separates "never ran" from "ran with false".
    std::optional<bool> flag;
    std::thread::id sync_thread;
    // Atomic because the Async body increments it on a pool thread while the test thread reads it.
    std::atomic<int> port_body_runs{0};
};

TEST_F(DispatcherTest, UnknownNamesAreAnsweredNotFoundWithTheNameAsSent) {
    for (std::string name : {"Echo_args", "echo_args ", "invoke_gateway_tool", ""}) {
        Call c = call(name, {{"port", 1}}, name);
        // A false return must leave the call whole, reply channel included, because the same call
        // is dispatched two lines further on.
        EXPECT_FALSE(dispatcher.invoke_handler(c)) << name;
        EXPECT_FALSE(c.reply.answered()) << "the host answers, not the dispatcher";
        dispatcher.dispatch(std::move(c));
        auto [ok, text] = answers.wait(name);
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, json("Command " + name + " not found").dump());
    }
}

// Each case fails in decoding: a missing key, a key in the wrong letter case, a null for a
// required key, a wrong type, or a number out of range. For u16, 70000 and -1 are an invalid
// value, while 1.5 is an invalid type.
TEST_F(DispatcherTest, ArgumentErrorsCarryKeyCommandAndReason) {
    struct Case {
        std::string command;
        json args;
        std::string error;
    } cases[] = {
        {"set_flag", json::object(), "invalid args `enabled` for command `set_flag`: command set_flag missing required key enabled"},
        {"set_flag", {{"Enabled", true}}, "invalid args `enabled` for command `set_flag`: command set_flag missing required key enabled"},
        {"set_flag", {{"enabled", "yes"}}, "invalid args `enabled` for command `set_flag`: invalid type: string \"yes\", expected a boolean"},
        {"set_flag", {{"enabled", nullptr}}, "invalid args `enabled` for command `set_flag`: invalid type: null, expected a boolean"},
        {"check_port", {{"port", 70000}}, "invalid args `port` for command `check_port`: invalid value: integer `70000`, expected u16"},
        {"check_port", {{"port", -1}}, "invalid args `port` for command `check_port`: invalid value: integer `-1`, expected u16"},
        {"check_port", {{"port", 1.5}}, "invalid args `port` for command `check_port`: invalid type: floating point `1.5`, expected u16"},
        {"echo_args", {{"name", 5}}, "invalid args `name` for command `echo_args`: invalid type: integer `5`, expected a string"},
        {"echo_args", {{"name", "a"}, {"ids", {"x", 1}}}, "invalid args `ids` for command `echo_args`: invalid type: integer `1`, expected a string"},
        {"echo_args", {{"name", "a"}, {"port", "80"}}, "invalid args `port` for command `echo_args`: invalid type: string \"80\", expected u16"},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto tag = std::to_string(i++);
        dispatcher.dispatch(call(c.command, c.args, tag));
        auto [ok, text] = answers.wait(tag);
        EXPECT_FALSE(ok) << tag;
        // The reply is a JSON string, so it is parsed before comparing; the quotes escaped inside
        // it then match the plain text of the case.
        EXPECT_EQ(json::parse(text), json(c.error)) << tag;
    }
    EXPECT_FALSE(flag.has_value()) << "no body may run after an argument error";
    EXPECT_EQ(port_body_runs, 0);
}

// The null `accountId` counts as absent, and `accountid` is just another unknown key because names
// are case-sensitive. Comparing the whole object also shows that the absent port was not decoded
// to some default.
TEST_F(DispatcherTest, OptionalKeysMissingOrNullAreAbsentAndExtraKeysIgnored) {
    dispatcher.dispatch(call("echo_args", {{"name", "n"}, {"accountId", nullptr}, {"accountid", "x"}, {"surplus", {1, 2}}}, "a"));
    auto [ok, text] = answers.wait("a");
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(json::parse(text), (json{{"name", "n"}, {"account_present", false}}));

    dispatcher.dispatch(call("echo_args", {{"name", "n"}, {"port", 65535}}, "b"));
    auto [ok_b, text_b] = answers.wait("b");
    ASSERT_TRUE(ok_b) << text_b;
    EXPECT_EQ(json::parse(text_b)["port"], 65535);
}

// A file's text reaches the command's body in the buffer the host read it into: the call,
// the task and the decoded arguments move it on, and nothing copies it.
TEST_F(DispatcherTest, ATextReachesTheBodyWithoutACopy) {
    std::atomic<const char*> seen{nullptr};
    table.add({"take_file", Mode::Async, {text("data")}, [&seen](CommandContext& c) -> CommandResult {
                   // `get_ref` gives the string held inside the JSON value, so this is the address
                   // of the real buffer; fetching the text by value would record the address of a
                   // copy.
                   seen = c.args.value("data").get_ref<const std::string&>().data();
                   return nullptr;
               }});
    // 8u << 20 is 8388608 bytes, far too long to be stored inside the string object, so a move
    // hands over the same heap buffer and a copy would get a new address.
    json args{{"data", std::string(8u << 20, 'x')}};
    // Must be read before `args` is moved into the call.
    const char* sent = args["data"].get_ref<const std::string&>().data();
    dispatcher.dispatch(call("take_file", std::move(args), "file"));
    ASSERT_TRUE(answers.wait("file").first);
    // Only the addresses are compared; the buffer itself may be gone by now.
    EXPECT_EQ(seen.load(), sent);
}

// With a bytes payload there are no keys to look up, and the error says so instead of reporting
// the key as merely missing.
TEST_F(DispatcherTest, BytesPayloadIsRefusedForCommandsWithKeys) {
    Call c = call("set_flag", nullptr, "bytes");
    c.bytes_payload = true;
    dispatcher.dispatch(std::move(c));
    EXPECT_EQ(json::parse(answers.wait("bytes").second),
              "invalid args `enabled` for command `set_flag`: command set_flag expected a value for key enabled but "
              "the IPC call used a bytes payload");
}

TEST_F(DispatcherTest, SyncCommandsRunOnTheDeliveringThreadBeforeReturning) {
    Call c = call("set_flag", {{"enabled", true}}, "sync");
    ASSERT_TRUE(dispatcher.invoke_handler(c));
    // `count` is used because `wait` would also accept an answer that came after the return.
    EXPECT_EQ(answers.count("sync"), 1u) << "answered before invoke_handler returned";
    EXPECT_EQ(sync_thread, std::this_thread::get_id());
    EXPECT_EQ(flag, true);
}

TEST_F(DispatcherTest, BodyFailuresAndExceptionsBecomeThePlainErrorTextExactlyOnce) {
    dispatcher.dispatch(call("fails", {}, "fails"));
    dispatcher.dispatch(call("throws", {}, "throws"));
    dispatcher.dispatch(call("throws_odd", {}, "odd"));
    EXPECT_EQ(answers.wait("fails"), std::make_pair(false, json("Failed to do it: boom").dump()));
    EXPECT_EQ(answers.wait("throws"), std::make_pair(false, json("library blew up").dump()));
    // The thrown 42 carries no message, so only the shape of the reply is checked: a failure whose
    // text is a JSON string.
    auto [ok, text] = answers.wait("odd");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(json::parse(text).is_string());
    // Gives a wrong second answer 50 ms to arrive before the counts are read.
    std::this_thread::sleep_for(50ms);
    for (auto tag : {"fails", "throws", "odd"}) EXPECT_EQ(answers.count(tag), 1u) << tag;
}

// Compared as raw text, since parsing into plain `json` sorts the keys: "mode" would come first
// and the order under test would be lost.
TEST_F(DispatcherTest, OrderedResultsKeepTheirMemberOrder) {
    table.add({"ordered", Mode::Sync, {}, [](CommandContext&) -> CommandResult {
                   ordered_json out = ordered_json::object();
                   out["running"] = true;
                   out["native_running"] = false;
                   out["mode"] = "native";
                   return out;
               }});
    dispatcher.dispatch(call("ordered", {}, "o"));
    EXPECT_EQ(answers.wait("o").second, R"({"running":true,"native_running":false,"mode":"native"})");
}

TEST_F(DispatcherTest, ConcurrentCallsOfOneCommandEachGetTheirOwnAnswer) {
    std::promise<void> release;
    // Shared, because two bodies wait for the one promise.
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> inside{0};
    table.add({"slow_echo", Mode::Async, {text("v")}, [&](CommandContext& c) -> CommandResult {
                   ++inside;
                   gate.wait();
                   return c.args.text("v");
               }});
    dispatcher.dispatch(call("slow_echo", {{"v", "first"}}, "1"));
    dispatcher.dispatch(call("slow_echo", {{"v", "second"}}, "2"));
    // Waits up to 500 × 5 ms, about 2.5 s, for both bodies to be inside at once. The check after
    // it is an EXPECT, so the gate is opened even when it fails and the bodies can finish.
    for (int i = 0; i < 500 && inside < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(inside, 2) << "both calls run side by side";
    release.set_value();
    EXPECT_EQ(answers.wait("1"), std::make_pair(true, std::string("\"first\"")));
    EXPECT_EQ(answers.wait("2"), std::make_pair(true, std::string("\"second\"")));
    EXPECT_EQ(answers.count("1") + answers.count("2"), 2u);
}

// A child that never ends (it waits for a writer on a FIFO) holds its worker; with every
// worker held, other commands must still run.
class HungChildTest : public testing::ScratchEnv {};

TEST_F(HungChildTest, HungChildrenDoNotBlockOtherCommands) {
    auto fifo = root / "never";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CommandTable table;
    table.add({"hang", Mode::Async, {}, [&](CommandContext&) -> CommandResult {
                   // Blocks until `cat` ends. Both branches give a JSON value, so the reply is ok
                   // even when the run failed; the final checks therefore prove that the body
                   // ended, not that `cat` succeeded.
                   auto r = run_captured(hidden_command("cat").arg(fifo.string()));
                   return r ? json(r->out) : json(r.error());
               }});
    table.add({"quick", Mode::Async, {}, [](CommandContext&) -> CommandResult { return "ok"; }});
    // Two workers against three hung calls: `quick` gets its answer only if it does not have to
    // wait for one of these two to come free.
    platform::TaskPool pool(2);
    Dispatcher dispatcher(table, [&]() -> platform::TaskPool& { return pool; });
    Answers answers;
    auto make = [&](std::string name, std::string tag) {
        Call c;
        c.name = std::move(name);
        c.reply = answers.channel(tag);
        return c;
    };
    for (int i = 0; i < 3; ++i) dispatcher.dispatch(make("hang", "hang" + std::to_string(i)));
    // Lets the hung calls take their workers first; otherwise `quick` might run before anything is
    // blocked.
    std::this_thread::sleep_for(100ms);
    dispatcher.dispatch(make("quick", "quick"));
    EXPECT_EQ(answers.wait("quick", 5s), std::make_pair(true, std::string("\"ok\"")));
    EXPECT_EQ(answers.count("hang0") + answers.count("hang1") + answers.count("hang2"), 0u);

    // Release the children: each writer that opens and closes ends the input of every cat
    // reading at that moment. A non-blocking open succeeds only while a reader exists, so
    // keep doing it until every hung call has its answer (a slow cat may open late).
    for (int i = 0; i < 200 && answers.count("hang0") + answers.count("hang1") + answers.count("hang2") < 3; ++i) {
        // Without O_NONBLOCK this open would itself block whenever no `cat` is reading, and the
        // test would hang.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(50ms);
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(answers.wait("hang" + std::to_string(i), 5s).first);
}

// Calls the decoder directly with a spec whose body is empty. The u32 limit is tested from both
// sides: 4294967295 decodes and 4294967296 is refused. A wrong list element is reported under the
// list's key, and arguments that are an array rather than an object count as lacking the first
// required key.
TEST(DecodeArgs, EveryKindNamesWhatItFound) {
    const CommandSpec spec{"probe", Mode::Async,
                           {text("name"), opt_u32("lines"), opt_u64("offset"), opt_text_list("ids"), opt_bool("on")}, {}};
    struct Case {
        json args;
        std::string key;  // empty: decodes
        std::string reason;
    } cases[] = {
        {{{"name", "n"}, {"lines", 4294967295u}, {"offset", nullptr}, {"ids", json::array()}}, "", ""},
        {{{"name", "n"}, {"lines", 4294967296u}}, "lines", "invalid value: integer `4294967296`, expected u32"},
        {{{"name", "n"}, {"offset", -5}}, "offset", "invalid value: integer `-5`, expected u64"},
        {{{"name", "n"}, {"offset", "1"}}, "offset", R"(invalid type: string "1", expected u64)"},
        {{{"name", "n"}, {"ids", "x"}}, "ids", R"(invalid type: string "x", expected a sequence)"},
        {{{"name", "n"}, {"ids", {"a", nullptr}}}, "ids", "invalid type: null, expected a string"},
        {{{"name", "n"}, {"on", 1}}, "on", "invalid type: integer `1`, expected a boolean"},
        {{{"name", "n"}, {"on", "a\"b"}}, "on", R"(invalid type: string "a\"b", expected a boolean)"},
        {{{"name", json::object()}}, "name", "invalid type: map, expected a string"},
        {json::array({"name"}), "name", "command probe missing required key name"},
    };
    for (const auto& c : cases) {
        auto args = decode_args(spec, c.args);
        if (c.key.empty()) {
            EXPECT_TRUE(args) << c.args.dump() << " -> " << args.error();
            continue;
        }
        // Must be an ASSERT, because the next line reads the error, which exists only when
        // decoding failed.
        ASSERT_FALSE(args) << c.args.dump();
        EXPECT_EQ(args.error(), "invalid args `" + c.key + "` for command `probe`: " + c.reason) << c.args.dump();
    }
}

// The start tasks run in the order the areas registered them, each once; one that throws
// is said on standard error and ends no other; in the background they run on the pool.
TEST(StartTasks, RunInOrderAndAThrowingOneEndsNoOther) {
    CommandTable table;
    std::vector<std::string> ran;
    std::promise<void> last;
    table.at_start({"first", [&] { ran.push_back("first"); }});
    table.at_start({"broken", [&] {
                        ran.push_back("broken");
                        throw std::runtime_error("disk on fire");
                    }});
    table.at_start({"last", [&] {
                        // Pushed before the promise is set: the ready future is what makes the
                        // unlocked vector complete and visible to the test thread.
                        ran.push_back("last");
                        last.set_value();
                    }});
    ::testing::internal::CaptureStderr();
    run_start_tasks_in_background(table);
    ASSERT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
    // The whole capture is compared, so any further output would fail too. The message is already
    // there, since "broken" ran before the task that set the promise.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Panel] start task broken failed: disk on fire\n");
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "broken", "last"}));
}

}  // namespace
}  // namespace kestrun
