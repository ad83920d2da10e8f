/*
 * Starts the built vuzeruduze-ipc program as a child process and checks its line protocol from
 * outside. A JSON request goes in on stdin, a JSON line comes back on stdout, and log text is read
 * from stderr. Each test has a temporary home folder, so the stores start empty, and a second
 * child on the same folder shows what was kept on disk. For a normal exit the order is to close
 * stdin, wait for the status and then drain stderr.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "audit/tests/audit_files.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "tests/support/process.hpp"

using namespace vz::testing;
using vz::json::Json;
namespace fs = std::filesystem;

namespace {

// One vuzeruduze-ipc child with its own data folder.
class IpcChild {
public:
  // Entries in `env` are added to the defaults below and win over them; `cwd` sets the working
  // folder, which matters for commands given a relative path.
  explicit IpcChild(const std::string& home, std::map<std::string, std::string> env = {},
                    std::optional<std::string> cwd = std::nullopt) {
      Process::Options o;
      o.cwd = std::move(cwd);
      o.args = {std::string(VZ_BINARY_DIR) + "/desktop/vuzeruduze-ipc"};
      // The data files end up in home/data/VuzeRuduze, a path several tests build by hand.
      // HOSTNAME is fixed because answers are compared with "test-host", and the log level is
      // debug because tests search stderr for log lines.
      o.env = {{"HOME", home},
               {"XDG_DATA_HOME", home + "/data"},
               {"HOSTNAME", "test-host"},
               {"VUZERUDUZE_LOG", "vuzeruduze=debug"}};
      // Runs after the defaults, so a test can replace one of them, as the start-up failure test
      // does with XDG_DATA_HOME.
      for (auto& [k, v] : env) o.env[k] = v;
      o.unset_env = {"COMPUTERNAME"};
      o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
      process = Process(std::move(o));
  }

    // A failed ASSERT returns only from this helper: the test is marked as failed, but its caller
    // carries on.
    void send_line(const std::string& line) { ASSERT_TRUE(process.write_stdin(line + "\n")); }

    // Sends a request and returns its answer line (events seen meanwhile are kept).
    Json request(int id, const std::string& cmd, const Json& args = Json::object()) {
        send_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
        return answer(id);
    }

    // Reads stdout until a line with this id turns up. The id is a Json and not an int because a
    // line whose id could not be read is answered with id null. Answers to other ids are dropped
    // on the way, so requests sent together must not be collected through here in a different
    // order from their arrival. Each read waits up to 20 seconds; a timeout records a failure and
    // returns a null value.
    Json answer(const Json& id) {
        for (;;) {
            auto line = process.read_line(std::chrono::seconds(20));
            if (!line) {
                ADD_FAILURE() << "no answer for id " << id.dump() << "; stderr: " << process.drain_stderr();
                return Json();
            }
            auto j = vz::json::parse_strict(*line);
            // A line that is not JSON fails the test, but reading goes on so that the awaited
            // answer can still be found.
            EXPECT_TRUE(j.has_value()) << *line;
            if (!j) continue;
            // Events share stdout with the answers and are told apart by their "event" key.
            if (j->contains("event")) {
                events.push_back(*j);
                continue;
            }
            if ((*j)["id"] == id) return *j;
        }
    }

    Process process;
    std::vector<Json> events;
};

}  // namespace

TEST(IpcProcess, AnswersCommandsAndSurvivesBadLines) {
    TempDir home;
    IpcChild ipc(home.path());
    auto info = ipc.request(1, "get_system_info");
    // The whole text is compared, so the order of the keys is checked as well as the values.
    EXPECT_EQ(info.dump(), R"({"id":1,"ok":{"hostname":"test-host","os":"Linux","version":"0.1.0"}})");
    EXPECT_EQ(ipc.request(2, "get_connection_status").dump(), R"({"id":2,"ok":{"type":"Disconnected"}})");

    ipc.send_line("this is not json");
    // Nothing could be parsed, so there is no id to repeat and the answer carries null.
    auto bad = ipc.answer(nullptr);
    EXPECT_TRUE(bad.contains("err")) << bad.dump();
    // This line is valid JSON with an id but no command, so the error comes back under id 3.
    ipc.send_line(R"({"id":3,"args":{}})");
    EXPECT_EQ(ipc.answer(3)["err"], "invalid request: missing \"cmd\"");

    // Command names are matched with their case.
    EXPECT_EQ(ipc.request(4, "Get_Settings")["err"], "Command Get_Settings not found");
    EXPECT_EQ(ipc.request(5, "send_chat_message", {{"content", "hello"}})["err"], "Not connected");
    EXPECT_EQ(ipc.request(6, "get_chat_messages")["ok"], Json::array());
    EXPECT_EQ(ipc.request(7, "disconnect")["ok"], nullptr);

    // Still running after the bad lines; end of input ends it with status 0.
    EXPECT_TRUE(ipc.process.running());
    ipc.process.close_stdin();
    EXPECT_EQ(ipc.process.wait(std::chrono::seconds(15)), 0);
    // Expected even though no session was ever open.
    EXPECT_NE(ipc.process.drain_stderr().find("session disconnected"), std::string::npos);
}

// All 20 requests are written before the first answer is read, and the answers may come in any
// order. The lines are read directly because answer() would drop those with another id. Twenty
// lines with twenty different ids mean one answer for each request.
TEST(IpcProcess, ConcurrentRequestsAllAnswer) {
    TempDir home;
    IpcChild ipc(home.path());
    for (int i = 0; i < 20; ++i)
        ipc.send_line(Json{{"id", i}, {"cmd", "get_connection_status"}, {"args", Json::object()}}.dump());
    std::set<int> seen;
    for (int i = 0; i < 20; ++i) {
        auto line = ipc.process.read_line(std::chrono::seconds(20));
        ASSERT_TRUE(line);
        auto j = *vz::json::parse_strict(*line);
        EXPECT_EQ(j["ok"]["type"], "Disconnected");
        seen.insert(j["id"].get<int>());
    }
    EXPECT_EQ(seen.size(), 20u);
}

// The first child changes the stores and exits; a second child on the same home then has to report
// those changes.
TEST(IpcProcess, StoresPersistAcrossRestarts) {
    TempDir home;
    Json settings;
    {
        IpcChild ipc(home.path());
        auto got = ipc.request(1, "get_settings");
        ASSERT_TRUE(got.contains("ok")) << got.dump();
        settings = got["ok"];
        // The key order of the answer is kept in Json, so the first key can be checked.
        EXPECT_EQ(settings.begin().key(), "default_quality");
        EXPECT_EQ(ipc.request(2, "get_trusted_peers")["ok"], Json::array());
        EXPECT_EQ(ipc.request(3, "get_unattended_status")["ok"].dump(),
                  R"({"enabled":false,"has_password":false,"auto_accept_trusted":true})");
        // The quotes in the name must survive escaping on the pipe and in the stored file.
        settings["device_name"] = "Desk \"A\"";
        settings.erase("theme");  // optional: takes its default
        EXPECT_EQ(ipc.request(4, "update_settings", {{"settings", settings}})["ok"], nullptr);
        // Unlike the theme, device_name is required. This refused update comes after the good one,
        // and the name read after the restart shows that it changed nothing.
        Json missing = settings;
        missing.erase("device_name");
        EXPECT_EQ(ipc.request(5, "update_settings", {{"settings", missing}})["err"],
                  "invalid args `settings` for command `update_settings`: missing field `device_name`");
        EXPECT_EQ(ipc.request(6, "set_unattended_password", {{"password", "correct horse"}})["ok"], nullptr);
        EXPECT_EQ(ipc.request(7, "add_connection_history",
                              {{"address", "10.0.0.5:4433"}, {"label", "lab"}, {"mode", "viewer"},
                               {"fingerprint", "ab"}})["ok"],
                  nullptr);
        // The first child must have ended before the second one reads the same folder.
        ipc.process.close_stdin();
        EXPECT_EQ(ipc.process.wait(std::chrono::seconds(15)), 0);
        // The password must not show up in the log, even at debug level.
        EXPECT_EQ(ipc.process.drain_stderr().find("correct horse"), std::string::npos);
    }
    IpcChild again(home.path());
    auto got = again.request(1, "get_settings")["ok"];
    EXPECT_EQ(got["device_name"], "Desk \"A\"");
    // The default filled in for the theme that was left out of the update.
    EXPECT_EQ(got["theme"], "dark");
    auto status = again.request(2, "get_unattended_status")["ok"];
    EXPECT_EQ(status["has_password"], true);
    auto history = again.request(3, "get_connection_history")["ok"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["address"], "10.0.0.5:4433");
}

// With nothing stored, listing gives an empty array while exporting is an error. Likewise,
// starting a recording without a session fails, but asking for its status or stopping it answers
// null.
TEST(IpcProcess, AuditAndRecordingCommandsWithoutASession) {
    TempDir home;
    IpcChild ipc(home.path());
    EXPECT_EQ(ipc.request(1, "get_audit_events", {{"limit", 10}})["ok"], Json::array());
    EXPECT_EQ(ipc.request(2, "export_audit_csv", {{"outputPath", home.path() + "/a.csv"}})["err"],
              "No audit records found");
    EXPECT_EQ(ipc.request(3, "start_recording")["err"], "No active session to record");
    EXPECT_EQ(ipc.request(4, "get_recording_status")["ok"], nullptr);
    EXPECT_EQ(ipc.request(5, "stop_recording")["ok"], nullptr);
    EXPECT_EQ(ipc.request(6, "clear_audit_log")["ok"], nullptr);
}

// An export never lands on one of the program's own files, however the path reaches the data
// folder; anywhere else the path is used as given and an existing file is replaced.
TEST(IpcProcess, AuditExportRefusesThePathsOfTheDataFolder) {
    TempDir home;
    const fs::path data = fs::path(home.path()) / "data" / "VuzeRuduze";
    // One stored record gives the exports at the end something to write; they answer with its
    // count.
    vz::audit::testing::write_file(
        data / "audit" / "session-1.jsonl",
        vz::audit::testing::line(0, 1000, vz::audit::ClipboardAccess{"in"}) + "\n");
    vz::audit::testing::write_file(data / "trusted_peers.json", "{}");
    fs::create_directories(fs::path(home.path()) / "work");
    // Lets a relative path that names no data folder still lead into it.
    fs::create_symlink(data, fs::path(home.path()) / "work" / "link");
    // Empty, and passed only because the working folder is the third parameter.
    std::map<std::string, std::string> env;
    IpcChild ipc(home.path(), env, home.path() + "/work");
    // The identity exists once the backend has started.
    ASSERT_EQ(ipc.request(1, "get_audit_events")["ok"].size(), 1u);
    const std::string identity = *vz::file::read_all(data / "identity.json");
    const std::string refused = " is inside the program's data folder";
    // In turn: an absolute path, a relative one from the work folder, one through the link, a file
    // that does not exist yet, one that goes through a missing folder and back, and the data
    // folder itself.
    const std::string paths[] = {
        (data / "identity.json").string(),
        "../data/VuzeRuduze/trusted_peers.json",
        "link/identity.json",
        (data / "audit" / "new.csv").string(),
        (data / "x" / ".." / "trusted_peers.json").string(),
        data.string(),
    };
    int id = 2;
    for (const auto& path : paths) {
        auto answer = ipc.request(id++, "export_audit_csv", {{"outputPath", path}});
        // The message repeats the path as it was given, not as it was resolved.
        EXPECT_EQ(answer["err"], "failed to write CSV: " + path + refused) << answer.dump();
    }
    // A refusal must come before anything is written: existing files keep their bytes and no new
    // file appears.
    EXPECT_EQ(*vz::file::read_all(data / "identity.json"), identity);
    EXPECT_EQ(*vz::file::read_all(data / "trusted_peers.json"), "{}");
    EXPECT_FALSE(fs::exists(data / "audit" / "new.csv"));
    // Outside: relative to the working folder, over an existing file.
    vz::audit::testing::write_file(fs::path(home.path()) / "work" / "out.csv", "old");
    // Resolves to home/work/out.csv, since work is the child's working folder. The answer 1 is the
    // number of records exported.
    EXPECT_EQ(ipc.request(id++, "export_audit_csv", {{"outputPath", "out.csv"}})["ok"], 1);
    // The file now begins with the CSV header, so the old text was replaced and not appended to.
    EXPECT_EQ(vz::file::read_all(fs::path(home.path()) / "work" / "out.csv")->rfind("sequence,", 0),
              0u);
    // Climbing with ".." is not refused in itself: this lands in the home folder, beside the data
    // folder.
    EXPECT_EQ(ipc.request(id++, "export_audit_csv", {{"outputPath", "../sibling.csv"}})["ok"], 1);
    EXPECT_TRUE(fs::exists(fs::path(home.path()) / "sibling.csv"));
}

TEST(IpcProcess, ListsTheXvfbDisplayAndWindows) {
    XvfbServer x(800, 600);
    TempDir home;
    IpcChild ipc(home.path(), {{"DISPLAY", x.display()}});
    auto displays = ipc.request(1, "list_displays");
    ASSERT_TRUE(displays.contains("ok")) << displays.dump();
    ASSERT_EQ(displays["ok"].size(), 1u);
    auto d = displays["ok"][0];
    std::vector<std::string> keys;
    // Collected in iteration order, so the comparison also fixes the order of the keys.
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "name", "width", "height", "x", "y", "is_primary"}));
    EXPECT_EQ(d["width"], 800);
    EXPECT_EQ(d["is_primary"], true);
    EXPECT_TRUE(ipc.request(2, "list_windows")["ok"].is_array());
    // The child still starts when its display cannot be opened; only the request for the displays
    // fails.
    IpcChild no_x(home.path(), {{"DISPLAY", ":987"}});
    auto failed = no_x.request(1, "list_displays");
    EXPECT_EQ(failed["err"].get<std::string>().rfind("Failed to enumerate displays: ", 0), 0u) << failed.dump();
}

TEST(IpcProcess, FreshFolderCreatesTheIdentityAndCorruptStoresStartEmpty) {
    TempDir home;
    std::string fingerprint;
    {
        IpcChild ipc(home.path());
        auto info = ipc.request(1, "get_device_info")["ok"];
        std::vector<std::string> keys;
        for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "hostname", "os", "version"}));
        fingerprint = info["fingerprint"].get<std::string>();
        EXPECT_EQ(fingerprint.size(), 39u);
        EXPECT_EQ(info["hostname"], "test-host");
        ipc.process.close_stdin();
        EXPECT_EQ(ipc.process.wait(std::chrono::seconds(15)), 0);
        auto log = ipc.process.drain_stderr();
        // The log must name the same fingerprint as the answer, which ties the two together.
        EXPECT_NE(log.find("device identity ready fingerprint=" + fingerprint), std::string::npos) << log;
    }
    const std::string data = home.path() + "/data/VuzeRuduze";
    EXPECT_TRUE(std::filesystem::exists(data + "/identity.json"));
    // The same identity comes back; a corrupt trusted-peer file gives an empty store and stays as it is.
    {
        std::ofstream(data + "/trusted_peers.json") << "{not json";
    }
    IpcChild again(home.path());
    EXPECT_EQ(again.request(1, "get_device_info")["ok"]["fingerprint"], fingerprint);
    EXPECT_EQ(again.request(2, "get_trusted_peers")["ok"], Json::array());
    again.process.close_stdin();
    EXPECT_EQ(again.process.wait(std::chrono::seconds(15)), 0);
    EXPECT_NE(again.process.drain_stderr().find("corrupted trusted peers file, starting fresh"), std::string::npos);
    // Read after the child has exited, so a rewrite during shutdown would be noticed too.
    std::ifstream in(data + "/trusted_peers.json");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "{not json");
}

TEST(IpcProcess, OversizedNestedAndRepeatedKeyLinesAreAnswered) {
    TempDir home;
    IpcChild ipc(home.path());
    // 17 MiB of spaces is 17825792 bytes, over the limit of 16777216. The id at the end of the
    // line is not used, so the answer has id null.
    ipc.send_line(std::string(17 * 1024 * 1024, ' ') + R"({"id":1,"cmd":"get_settings"})");
    EXPECT_EQ(ipc.answer(nullptr)["err"], "invalid request: line longer than 16777216 bytes");
    // Here the id stands before the 120000 open brackets, but the line is refused as a whole and
    // the answer again carries null.
    ipc.send_line(R"({"id":2,"cmd":"get_settings","args":)" + std::string(120000, '['));
    EXPECT_EQ(ipc.answer(nullptr)["err"],
              "invalid request: recursion limit exceeded: more than 128 nested arrays and objects");
    // A repeated key inside the arguments is reported as an argument error, with the id kept.
    ipc.send_line(
        R"({"id":3,"cmd":"remove_trusted_peer","args":{"fingerprint":"a","fingerprint":"b"}})");
    EXPECT_EQ(ipc.answer(3)["err"],
              "invalid args `fingerprint` for command `remove_trusted_peer`: duplicate field "
              "`fingerprint`");
    // The same child must go on serving after all three refused lines.
    EXPECT_TRUE(ipc.request(4, "get_settings").contains("ok"));
    ipc.process.close_stdin();
    EXPECT_EQ(ipc.process.wait(std::chrono::seconds(15)), 0);
}

TEST(IpcProcess, FatalStartUpTextStandsAlone) {
    TempDir home;
    // A regular file stands where the data home should be, so no folder can be created below it.
    std::ofstream(home.path() + "/not-a-folder") << "x";
    IpcChild ipc(home.path(), {{"XDG_DATA_HOME", home.path() + "/not-a-folder"}});
    // The child exits by itself here; its stdin is still open.
    EXPECT_EQ(ipc.process.wait(std::chrono::seconds(15)), 101);
    const std::string err = ipc.process.drain_stderr();
    ASSERT_TRUE(err.ends_with("\n")) << err;
    // Starts at size - 2 to skip the final newline. For "a\nb\n" the search begins at index 2,
    // finds the newline at 1, and the last line is "b\n". With a single line nothing is found and
    // the whole text is taken.
    const auto start = err.rfind('\n', err.size() - 2);
    const std::string last = err.substr(start == std::string::npos ? 0 : start + 1);
    EXPECT_TRUE(last.starts_with("failed to load or generate device identity: ")) << err;
    EXPECT_FALSE(last.ends_with(": startup\n")) << err;
}
