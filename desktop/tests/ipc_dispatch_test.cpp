/*
 * Drives the command dispatcher inside the test process. A command name and JSON arguments go into
 * ipc::Dispatcher, the command runs on an async runtime, and its result returns through a callback
 * that the fixture turns into a blocking call. The fixture shares one AppState and one event sink
 * with the dispatcher, so a test can prepare state directly and then see what a command answers,
 * changes or emits. A test that locks the state releases it before the next command, because
 * commands work on that same guarded state. The last test builds its own small command table to
 * check the order in which commands take turns.
 */
#include <gtest/gtest.h>

#include "base/lock.hpp"
#include "desktop/chat.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/settings.hpp"
#include "desktop/tests/settings_test_support.hpp"
#include "tests/support/process.hpp"

using namespace vz;
using namespace vz::desktop;
using vz::json::Json;
namespace fs = std::filesystem;

namespace {

// Keeps each event's name and payload in the order they were emitted. The mutex is there because
// commands run on the runtime's threads and not on the test's.
struct RecordingEvents : ipc::EventSink {
    vz::Mutex m;
    std::vector<std::pair<std::string, Json>> events;
    bool emit(std::string_view e, const Json& p) override {
        vz::Lock l(m);
        events.emplace_back(std::string(e), p);
        return true;
    }
};

class DispatchTest : public ::testing::Test {
  protected:
    // Declared before the dispatcher, which is built from the runtime's executor, the state and
    // the sink. Members are destroyed in reverse order, so the dispatcher goes first and the
    // runtime last.
    async::Runtime rt{2};
    AppStateHandle state = std::make_shared<async::Guarded<AppState>>();
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    ipc::Dispatcher dispatcher{ipc::CommandContext{state, events, rt.executor()},
                               ipc::command_table()};

    // Invokes a command and blocks the test thread until its callback has delivered a result. The
    // arguments must be valid JSON, since the parse result is dereferenced unchecked. If no result
    // ever arrives, the test is marked as failed and an error value stands in for the answer, so
    // callers always have something to look at.
    ipc::CommandResult call(const std::string& cmd, const std::string& args_json = "{}") {
        auto [tx, rx] = async::make_oneshot<ipc::CommandResult>();
        // The sender can only be moved; holding it through a shared pointer keeps the callback
        // copyable.
        auto tx_shared = std::make_shared<async::OneShotSender<ipc::CommandResult>>(std::move(tx));
        dispatcher.invoke(cmd, *json::parse_strict(args_json),
                          [tx_shared](ipc::CommandResult r) { tx_shared->send(std::move(r)); });
        auto r = rx.recv_blocking();
        EXPECT_TRUE(r.has_value()) << cmd << " never answered";
        return r ? *r : ipc::CommandResult(std::unexpected(std::string("no answer")));
    }
    // Expects a refusal and returns its text. An unexpected success is recorded as a failure and
    // gives an empty string, so the test continues.
    std::string err(const std::string& cmd, const std::string& args_json = "{}") {
        auto r = call(cmd, args_json);
        EXPECT_FALSE(r.has_value()) << cmd << " " << args_json;
        return r ? std::string() : r.error();
    }
    // Expects success and returns the result as compact JSON text. A command without a value
    // therefore gives "null", and a string comes back with its quotes.
    std::string ok(const std::string& cmd, const std::string& args_json = "{}") {
        auto r = call(cmd, args_json);
        EXPECT_TRUE(r.has_value()) << cmd << " " << args_json << ": " << (r ? "" : r.error());
        return r ? json::dump_compact(*r) : std::string();
    }
};

}  // namespace

TEST_F(DispatchTest, TableHasTheFiftyNineCommands) {
    // The number has to change whenever a command is added to or removed from the table.
    EXPECT_EQ(dispatcher.size(), 59u);
    EXPECT_EQ(err("Get_Settings"), "Command Get_Settings not found");
    EXPECT_EQ(err("nope"), "Command nope not found");
}

// Each case gives a command, its arguments and the full text of the refusal. Decoding fails before
// the command's body runs, so no session or store has to be prepared. The cases cover missing
// keys, wrong JSON types and numbers outside the range of the target type.
TEST_F(DispatchTest, ArgumentRefusals) {
    struct Case {
        std::string cmd;
        std::string args;
        std::string error;
    };
    // A complete, valid set of settings. Each variant below changes a single field, so the
    // expected error can only come from that change.
    Json settings = settings_to_json(AppSettings{});
    Json no_device = settings;
    no_device.erase("device_name");
    Json big_port = settings;
    // A u16 ends at 65535, so 70000 is a valid integer but not a valid port.
    big_port["default_port"] = 70000;
    // Messages name an argument by its request key, such as `displayIndex`. An error inside an
    // object argument names the outer argument first, as with `params` and its missing
    // `eventType`. Null does not stand in for a required value: `displayIndex` of switch_display
    // and `x` of send_input both refuse it. Arguments given as an array instead of an object count
    // as having no keys. When several settings are missing, one is reported: with only
    // default_quality present it is default_port.
    const Case cases[] = {
        {"start_host", R"({"quality":"high"})",
         "invalid args `port` for command `start_host`: command start_host missing required key "
         "port"},
        {"start_host", R"({"port":1})",
         "invalid args `quality` for command `start_host`: command start_host missing required key "
         "quality"},
        {"start_host", R"({"quality":"high","port":70000})",
         "invalid args `port` for command `start_host`: invalid value: integer `70000`, expected "
         "u16"},
        {"start_host", R"({"quality":"high","port":-1})",
         "invalid args `port` for command `start_host`: invalid value: integer `-1`, expected u16"},
        {"start_host", R"({"quality":"high","port":1.5})",
         "invalid args `port` for command `start_host`: invalid type: floating point `1.5`, "
         "expected u16"},
        {"start_host", R"({"quality":7,"port":1})",
         "invalid args `quality` for command `start_host`: invalid type: integer `7`, expected a "
         "string"},
        {"start_host", R"({"quality":"high","port":1,"displayIndex":-2})",
         "invalid args `displayIndex` for command `start_host`: invalid value: integer `-2`, "
         "expected u32"},
        {"start_host", R"({"quality":"high","port":1,"windowHandle":"x"})",
         "invalid args `windowHandle` for command `start_host`: invalid type: string \"x\", "
         "expected i64"},
        {"switch_display", R"({"displayIndex":-1})",
         "invalid args `displayIndex` for command `switch_display`: invalid value: integer `-1`, "
         "expected u32"},
        {"switch_display", R"({"displayIndex":null})",
         "invalid args `displayIndex` for command `switch_display`: invalid type: null, expected "
         "u32"},
        {"send_input", R"({"params":{"x":1}})",
         "invalid args `params` for command `send_input`: missing field `eventType`"},
        {"send_input", R"({"params":"key"})",
         "invalid args `params` for command `send_input`: invalid type: string \"key\", expected "
         "struct InputEventParams"},
        {"send_input", R"({"params":{"eventType":"key","x":null}})",
         "invalid args `params` for command `send_input`: invalid type: null, expected i32"},
        {"send_input", R"({"params":{"eventType":"key","keyCode":-5}})",
         "invalid args `params` for command `send_input`: invalid value: integer `-5`, expected "
         "u32"},
        {"confirm_fingerprint", R"({"accepted":"yes"})",
         "invalid args `accepted` for command `confirm_fingerprint`: invalid type: string \"yes\", "
         "expected a boolean"},
        {"send_chat_message", "{}",
         "invalid args `content` for command `send_chat_message`: command send_chat_message "
         "missing required key content"},
        {"get_audit_events", R"({"limit":-1})",
         "invalid args `limit` for command `get_audit_events`: invalid value: integer `-1`, "
         "expected u32"},
        {"respond_file_transfer", R"({"transferId":"t"})",
         "invalid args `accepted` for command `respond_file_transfer`: command "
         "respond_file_transfer missing required key accepted"},
        {"update_settings", R"({"settings":{"default_quality":"high"}})",
         "invalid args `settings` for command `update_settings`: missing field `default_port`"},
        {"update_settings", "{}",
         "invalid args `settings` for command `update_settings`: command update_settings missing "
         "required key settings"},
        {"update_settings", "[]",
         "invalid args `settings` for command `update_settings`: command update_settings missing "
         "required key settings"},
        {"update_settings", Json{{"settings", no_device}}.dump(),
         "invalid args `settings` for command `update_settings`: missing field `device_name`"},
        {"update_settings", Json{{"settings", big_port}}.dump(),
         "invalid args `settings` for command `update_settings`: invalid value: integer `70000`, "
         "expected u16"},
        {"update_settings", R"({"settings":"x"})",
         "invalid args `settings` for command `update_settings`: invalid type: string \"x\", "
         "expected "
         "struct AppSettings"},
        {"set_unattended_password", "{}",
         "invalid args `password` for command `set_unattended_password`: command "
         "set_unattended_password missing required key password"},
        {"set_unattended_auto_accept_trusted", R"({"enabled":"true"})",
         "invalid args `enabled` for command `set_unattended_auto_accept_trusted`: invalid type: "
         "string \"true\", expected a boolean"},
        {"add_connection_history", R"({"address":"a","label":"b","mode":"relay"})",
         "invalid args `fingerprint` for command `add_connection_history`: command "
         "add_connection_history missing required key fingerprint"},
        {"remove_connection_history", R"({"address":null})",
         "invalid args `address` for command `remove_connection_history`: invalid type: null, "
         "expected a string"},
        {"set_peer_role", R"({"fingerprint":"f"})",
         "invalid args `role` for command `set_peer_role`: command set_peer_role missing required "
         "key role"},
        {"remove_trusted_peer", R"({"fingerprint":5})",
         "invalid args `fingerprint` for command `remove_trusted_peer`: invalid type: integer `5`, "
         "expected a string"},
    };
    // Both texts are printed on a mismatch, since every case shares this one line.
    for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.error) << c.cmd << " " << c.args;
}

// Store commands whose arguments decode reach their bodies: the body's own answer comes back.
TEST_F(DispatchTest, StoreArgumentsReachTheBodies) {
    vz::testing::TempDir dir;
    {
        // The inner block releases the lock before the first command runs. The two paths keep the
        // writes below inside the temporary folder.
        auto s = state->lock_blocking();
        s->settings_path = fs::path(dir.path()) / "settings.json";
        s->unattended_path = fs::path(dir.path()) / "unattended.json";
    }
    // Removing a peer that is not stored is no error; the answer false says that nothing was
    // removed.
    EXPECT_EQ(ok("remove_trusted_peer", R"({"fingerprint":"ab"})"), "false");
    // The extra key x is ignored, so the request gets as far as looking up the peer.
    EXPECT_EQ(err("set_peer_role", R"({"fingerprint":"f","role":"admin","x":1})"),
              "peer not found: f");
    // The peer is unknown here too, but the error is about the role: the role is checked before
    // the peer is looked up.
    EXPECT_EQ(err("set_peer_role", R"({"fingerprint":"f","role":"boss"})"), "unknown role: boss");
    // Five characters, one short of the minimum.
    EXPECT_EQ(err("set_unattended_password", R"({"password":"abcde"})"),
              "Password must be at least 6 characters");
    EXPECT_EQ(ok("set_unattended_auto_accept_trusted", R"({"enabled":false})"), "null");
    // Reads the switch back through another command, which shows that the change above took
    // effect.
    EXPECT_EQ(json::parse_strict(ok("get_unattended_status"))->at("auto_accept_trusted"), false);

    // Missing optional settings take their defaults; unknown keys, inside and beside, are dropped.
    AppSettings wanted;
    // Differs from the defaults only in the name. The request below leaves out the theme and adds
    // unknown keys, yet the settings read back must equal this value exactly.
    wanted.device_name = "desk";
    Json settings = settings_to_json(wanted);
    settings.erase("theme");
    settings["not_a_setting"] = 1;
    EXPECT_EQ(ok("update_settings", Json{{"settings", settings}, {"other", 1}}.dump()), "null");
    EXPECT_EQ(ok("get_settings"), json::dump_compact(settings_to_json(wanted)));
}

TEST_F(DispatchTest, ArgumentsThatDecode) {
    // Unknown keys are ignored; null and a missing optional mean the same; these reach the body.
    Json j = *json::parse_strict(R"({"eventType":"key","keyCode":65,"action":1,"extra":true})");
    ipc::InputEventParams p;
    // The returned optional holds an error text, so an empty one means that decoding succeeded.
    EXPECT_FALSE(ipc::decode_input_params(j, p).has_value());
    EXPECT_EQ(p.event_type, "key");
    EXPECT_EQ(p.key_code, 65u);
    EXPECT_EQ(p.action, 1);
    // The coordinate was absent and reads as 0, while the absent scan code stays empty. A field
    // that is not optional may thus be left out, although null is refused for it.
    EXPECT_EQ(p.x, 0);
    EXPECT_FALSE(p.scan_code.has_value());
    // Decodes into the same struct again. The checks that follow look only at fields this second
    // text sets, so they do not rest on values from the first.
    j = *json::parse_strict(
        R"({"eventType":"mouseMove","x":-5,"y":9,"scanCode":null,"modifiers":3})");
    EXPECT_FALSE(ipc::decode_input_params(j, p).has_value());
    EXPECT_EQ(p.x, -5);
    EXPECT_FALSE(p.scan_code.has_value());
    EXPECT_EQ(p.modifiers, 3u);
    EXPECT_EQ(ok("toggle_audio", R"({"enabled":false,"ignored":1})"), "null");
    EXPECT_EQ(ok("get_audio_enabled"), "false");
    EXPECT_EQ(ok("get_audio_available"), "true");  // no session, nothing failed
}

// Each switch is set both ways, and each change must write one log line that carries the new
// value.
TEST_F(DispatchTest, SwitchesLogTheirNewValue) {
    const std::pair<const char*, const char*> switches[] = {
        {"toggle_clipboard_sync", "clipboard sync toggled"},
        {"toggle_audio", "audio toggled"},
    };
    for (const auto& [command, message] : switches) {
        for (const char* value : {"false", "true"}) {
            // A new capture for each call, so the single line expected below can only belong to
            // that call.
            test_stores::LogCapture log;
            // Doubled braces are literal ones in a format string: with "false" this gives
            // {"enabled":false}.
            EXPECT_EQ(ok(command, fmt::format(R"({{"enabled":{}}})", value)), "null");
            auto lines = log.with_message(message);
            ASSERT_EQ(lines.size(), 1u) << command;
            EXPECT_EQ(lines[0].level, log::Level::Info);
            EXPECT_EQ(lines[0].target, "vuzeruduze_desktop::commands");
            EXPECT_EQ(test_stores::field(lines[0], "enabled"), value) << command;
        }
    }
}

// Compares results as text, because the reader on the other side receives these keys in this
// order.
TEST_F(DispatchTest, ResultsAndKeyOrder) {
    EXPECT_EQ(ok("get_connection_status"), R"({"type":"Disconnected"})");
    auto info = ok("get_system_info");
    // The host name depends on the machine running the test, so only the start and the end of the
    // text are compared.
    EXPECT_EQ(info.find("{\"hostname\":"), 0u) << info;
    EXPECT_NE(info.find(R"(,"os":"Linux","version":"0.1.0"})"), std::string::npos) << info;
    EXPECT_EQ(ok("list_active_sessions"), "[]");
    EXPECT_EQ(ok("get_pipeline_metrics"), "null");
    EXPECT_EQ(ok("get_active_session_id"), "null");
    EXPECT_EQ(ok("get_clipboard_sync_enabled"), "true");
    // An empty ID is looked up like any other and repeated in the message, which then ends after
    // the colon and space.
    EXPECT_EQ(err("switch_active_session", R"({"id":""})"), "Session not found: ");
    EXPECT_EQ(err("disconnect_session", R"({"id":"abc"})"), "Session not found: abc");
    EXPECT_EQ(err("kick_viewer", R"({"viewerId":"v"})"), "No active session");

    EXPECT_EQ(ConnectionStatus::connected("1.2.3.4:5", "host", false).to_json().dump(),
              R"({"type":"Connected","remote_addr":"1.2.3.4:5","mode":"host","relayed":false})");
    EXPECT_EQ(ConnectionStatus::verifying("a:1", "ff").to_json().dump(),
              R"({"type":"VerifyingFingerprint","target":"a:1","fingerprint":"ff"})");
    // The plain disconnected status above has no ended_by_peer key; it appears here because the
    // flag is true.
    EXPECT_EQ(ConnectionStatus::disconnected(true).to_json().dump(),
              R"({"type":"Disconnected","ended_by_peer":true})");
    // Both optionals are empty, but they are written differently: peer_name appears as null, while
    // the last one leaves no key at all.
    HostFingerprintInfo untrusted{"ab", false, std::nullopt, std::nullopt};
    EXPECT_EQ(untrusted.to_json().dump(),
              R"({"fingerprint":"ab","is_trusted":false,"peer_name":null})");
}

TEST_F(DispatchTest, ChatLogFollowsConnectionStatus) {
    // The chat log is one instance for the whole process, so messages from another test could
    // still be in it.
    ChatLog::instance().clear();
    EXPECT_EQ(err("send_chat_message", R"({"content":"hi"})"), "Not connected");
    EXPECT_TRUE(events->events.empty());
    // Only the status is changed and no session exists, which is enough for sending to be
    // accepted. The lock is held just for this statement.
    state->lock_blocking()->connection_status = ConnectionStatus::connected("x:1", "viewer", false);
    // The empty text counts as a message too, so the log grows to three entries.
    for (const char* text : {"one", "", "three \"quoted\""})
        EXPECT_EQ(ok("send_chat_message", Json{{"content", text}}.dump()), "null");
    auto list = *json::parse_strict(ok("get_chat_messages"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]["content"], "");
    EXPECT_EQ(list[2]["content"], "three \"quoted\"");
    EXPECT_EQ(list[0].begin().key(), "timestamp_us");
    // One event for each accepted message; the refused one at the start emitted none.
    EXPECT_EQ(events->events.size(), 3u);
    EXPECT_EQ(events->events[0].first, "chat-message");
    // stop_host keeps the log; disconnect empties it and resets the status.
    EXPECT_EQ(ok("stop_host"), "null");
    EXPECT_EQ(json::parse_strict(ok("get_chat_messages"))->size(), 3u);
    EXPECT_EQ(ok("disconnect"), "null");
    EXPECT_EQ(ok("get_chat_messages"), "[]");
    EXPECT_EQ(ok("get_connection_status"), R"({"type":"Disconnected"})");
    // Disconnecting when already disconnected succeeds as well.
    EXPECT_EQ(ok("disconnect"), "null");
}

TEST_F(DispatchTest, HostFingerprintAnswerNeedsAPendingPrompt) {
    EXPECT_EQ(err("confirm_host_fingerprint", R"({"accepted":true})"),
              "No pending host fingerprint confirmation");
    // A listening host with nobody waiting for an answer.
    vz::testing::TempDir data;
    // Gives the host a temporary data folder. It is declared in the test, so it outlives the host,
    // which is stopped at the end.
    state->lock_blocking()->data_dir = data.path();
    // Port 0 lets the system pick a free port, so the test cannot collide with another listener.
    // The answer is the address as a string.
    auto addr = json::parse_strict(ok("start_host", R"({"quality":"high","port":0})"));
    ASSERT_TRUE(addr && addr->is_string());
    // Listening alone is not enough: without a viewer waiting for a decision, the error is the
    // same as with no host.
    EXPECT_EQ(err("confirm_host_fingerprint", R"({"accepted":true})"),
              "No pending host fingerprint confirmation");
    EXPECT_EQ(ok("stop_host"), "null");
    EXPECT_EQ(ok("get_connection_status"), R"({"type":"Disconnected"})");
}

TEST_F(DispatchTest, KickEndsOnlyTheNamedViewersPipelineAndTeardownClosesTheSession) {
    // Stands in for a live host session. It counts how often it is closed and hands out one shared
    // set of controls, through which the test sees what a kick does.
    struct FakeSession : core::Session {
        int closes = 0;
        std::shared_ptr<core::PipelineControls> running =
            std::make_shared<core::PipelineControls>();
        core::SessionRole role() const override { return core::SessionRole::Host; }
        std::shared_ptr<core::PipelineControls> controls() const override { return running; }
        void close() override { ++closes; }
    };
    EXPECT_EQ(err("kick_viewer", R"({"viewerId":"1.2.3.4:5"})"), "No active session");
    auto session = std::make_shared<FakeSession>();
    {
        // Puts the fake session in place as if a host were listening, then releases the lock so
        // that the commands can run.
        auto s = state->lock_blocking();
        s->session = session;
        s->connection_status = ConnectionStatus::listening("0.0.0.0:4433");
    }
    // The kick compares the given ID with this value. The first wrong ID below differs from it
    // only in the port, so the address alone must not match.
    session->running->peer_id = "1.2.3.4:5";
    // An ID that names no viewer of this host leaves the session alone, and the answer says so.
    for (const auto& [other, text] :
         {std::pair{R"({"viewerId":"1.2.3.4:6"})", "Viewer not found: 1.2.3.4:6"},
          std::pair{R"({"viewerId":""})", "Viewer not found: "}}) {
        EXPECT_EQ(err("kick_viewer", other), text);
        EXPECT_FALSE(session->running->stop_requested()) << other;
    }
    EXPECT_EQ(ok("kick_viewer", R"({"viewerId":"1.2.3.4:5"})"), "null");
    EXPECT_TRUE(session->running->stop_requested());
    // Asserted first, because the next line reads through the optional.
    ASSERT_TRUE(session->running->ended_with());
    EXPECT_EQ(session->running->ended_with()->first, core::EndCode::Kicked);
    // A kick asks the pipeline to stop with the code Kicked but leaves the session open. Closing
    // it is the work of disconnect, which does so once and also removes it from the state.
    EXPECT_EQ(session->closes, 0);
    EXPECT_EQ(ok("disconnect"), "null");
    EXPECT_EQ(session->closes, 1);
    // Held until the end of the test, which is fine here because no further command is invoked.
    auto s = state->lock_blocking();
    EXPECT_FALSE(s->session);
    EXPECT_TRUE(s->connection_status.is(ConnectionStatus::Kind::Disconnected));
}

// Commands that change the session run one at a time, in the order they were written, each
// after the one before gave up its turn: at its end, or earlier when its body passes the turn
// (before a long wait that a later command must be able to end).
TEST(DispatchOrder, InOrderCommandsRunAsWrittenOnceTheTurnBeforeIsGivenUp) {
    // With four threads the commands could overlap, so the order seen below has to come from the
    // turns and not from a lack of threads.
    async::Runtime rt{4};
    auto state = std::make_shared<async::Guarded<AppState>>();
    // Guards `seen`, which the command bodies fill from the runtime's threads while the test
    // thread reads it.
    vz::Mutex m;
    std::vector<std::string> seen;
    auto note = [&](std::string what) {
        vz::Lock l(m);
        seen.push_back(std::move(what));
    };
    // Returns a copy made under the lock, so the caller can compare it while commands go on adding
    // entries.
    auto seen_now = [&] {
        vz::Lock l(m);
        return seen;
    };
    // The "hold" command waits on this until the test asks for a stop, so the test decides how
    // long it runs.
    async::StopSource gate;
    std::vector<ipc::Command> table;
    table.push_back(ipc::in_order_command(
        "hold", {{"pass", ipc::ArgType::Bool}},
        [&](ipc::CommandContext& ctx, ipc::Args& args) -> async::Task<ipc::CommandResult> {
            // Giving up the turn before the wait lets the next command in the queue start while
            // this one is still held.
            if (args.get_bool("pass")) ipc::pass_turn(ctx);
            note("hold start");
            co_await gate.token().wait();
            note("hold end");
            co_return Json(nullptr);
        }));
    table.push_back(ipc::in_order_command(
        "note", {{"n", ipc::ArgType::U32}},
        [&](ipc::CommandContext&, ipc::Args& args) -> async::Task<ipc::CommandResult> {
            note("note " + std::to_string(args.get_int("n")));
            co_return Json(nullptr);
        }));
    // The sink is null because neither command in this table emits an event.
    ipc::Dispatcher dispatcher{ipc::CommandContext{state, nullptr, rt.executor()},
                               std::move(table)};
    // Counts answers over the whole test and is not reset between the stages: 50 after the first,
    // 52 after the second and 54 after the third. It is atomic because callbacks can run on the
    // runtime's threads.
    std::atomic<int> answered{0};
    auto invoke = [&](const std::string& cmd, Json args) {
        dispatcher.invoke(cmd, std::move(args), [&](ipc::CommandResult) { ++answered; });
    };
    // Checks the condition every millisecond for up to 10 seconds and then evaluates it one last
    // time, so a late success still counts.
    auto eventually = [](const std::function<bool()>& cond) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !cond() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return cond();
    };

    std::vector<std::string> expected;
    // Fifty commands are queued without waiting for answers. If they ran freely on the four
    // threads, their notes could appear in another order.
    for (int i = 0; i < 50; ++i) {
        invoke("note", {{"n", i}});
        expected.push_back("note " + std::to_string(i));
    }
    ASSERT_TRUE(eventually([&] { return answered == 50; }));
    EXPECT_EQ(seen_now(), expected);

    // Held to its end: the next command waits.
    seen.clear();
    invoke("hold", {{"pass", false}});
    invoke("note", {{"n", 1}});
    // Waits until "hold" has really started before opening the gate. The final order then shows
    // that "note 1" ran only after "hold end".
    ASSERT_TRUE(eventually([&] { return seen_now().size() == 1; }));
    gate.request_stop();
    ASSERT_TRUE(eventually([&] { return answered == 52; }));
    EXPECT_EQ(seen_now(), (std::vector<std::string>{"hold start", "hold end", "note 1"}));

    // Passed at its start: the next command runs while it still waits.
    async::StopSource second_gate;
    // The first gate has already been stopped, so a wait on it would end at once. The copy shares
    // its state with second_gate, which is why stopping that one releases the wait. It has to be
    // swapped in before "hold" is invoked, because the body reads `gate` when it starts waiting.
    gate = second_gate;
    seen.clear();
    invoke("hold", {{"pass", true}});
    invoke("note", {{"n", 2}});
    // Two entries while the gate is still closed mean that the second command did not wait for the
    // first to finish.
    ASSERT_TRUE(eventually([&] { return seen_now().size() == 2; }));
    EXPECT_EQ(seen_now(), (std::vector<std::string>{"hold start", "note 2"}));
    second_gate.request_stop();
    ASSERT_TRUE(eventually([&] { return answered == 54; }));
    // The held command ends last, although it was invoked first.
    EXPECT_EQ(seen_now().back(), "hold end");
}
