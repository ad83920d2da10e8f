// A whole remote-control session between two real backends on loopback: the host on its own X
// display, the viewer forwarding input, both measuring the round trip, the switches, file
// transfers and the end of a session whose viewer vanished.
#include <gtest/gtest.h>
#include <signal.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_observer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz::e2e;
using vz::testing::XObserver;

// GoogleTest builds a new fixture object for each test, so every test starts with its own X server
// and empty directories and nothing carries over from one test to the next. The backends are
// locals of the test bodies, so they are gone before these members are destroyed: no backend
// outlives its display or its home.
class RemoteControlE2E : public ::testing::Test {
  protected:
    // The size serves both the X server and the observer. The last valid pixel is therefore (639,
    // 399), which the pointer tests use as their edge.
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 400;

    // Only the host is given the fixture's display. The viewers take just a home directory, except
    // in the clipboard test, which gives its viewer a second X server.
    Backend make_host() { return Backend(host_home_.path(), {{"DISPLAY", xvfb_.display()}}); }

    // Polls get_pipeline_metrics until `pred` holds for the snapshot.
    static std::optional<Json> metrics_until(Backend& b,
                                             const std::function<bool(const Json&)>& pred,
                                             std::chrono::milliseconds limit = 20s) {
        // The deadline is checked before each call, so the time spent in the call and in `pred`
        // counts against the limit, and a limit of zero gives nullopt without asking the backend
        // once.
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto m = b.call("get_pipeline_metrics")["ok"];
            // Without a session the "ok" value is null rather than an object, so this check keeps
            // `pred` from looking up keys that are not there. `pred` runs once for each object
            // snapshot, and some callers rely on that to repaint the screen or to remember the
            // last count.
            if (m.is_object() && pred(m)) return m;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // Polls get_transfer_progress until its state is `state`.
    static std::optional<Json> progress_until(Backend& b, const std::string& state,
                                              std::chrono::milliseconds limit = 120s) {
        // Only the state is compared, not the transfer it belongs to. After several transfers in
        // one session, a caller that must know which one it sees has to compare transfer_id
        // itself. A state that lasts less than the 100 ms between polls can be missed, so waiting
        // for "receiving" needs a big file.
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto p = b.call("get_transfer_progress")["ok"];
            if (p.is_object() && p["state"] == state) return p;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // Painting the root window changes the whole screen, which gives the host's capture something
    // new to pick up.
    void paint(const std::string& colour) { paint_root(xvfb_.display(), colour); }

    // Declared first and so destroyed last among the members, after the temporary directories.
    XvfbServer xvfb_{kWidth, kHeight};
    TempDir host_home_;
    // Kept apart from any one Backend, so a test can start a second viewer on the same home after
    // the first was killed.
    TempDir viewer_home_;
    // Holds the files to be sent, apart from both homes, so a received copy is never confused with
    // its source.
    TempDir files_;
};

// The order of the steps matters: x.next() hands out the observer's events one at a time, so each
// press and release sent must be read back before the next check. The test ends with a key
// deliberately left down, to show that the host and not the viewer lets it go.
TEST_F(RemoteControlE2E, InputLandsOnTheHostAndTheSessionReportsItsRoundTrip) {
    XObserver x(xvfb_.display(), kWidth, kHeight);
    ASSERT_TRUE(x.ok());
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    connect_and_confirm(host, viewer, start_host(host));

    // Pointer moves land on the exact pixel of the host's screen.
    for (auto [px, py] :
         {std::pair{123, 45}, std::pair{0, 0}, std::pair{kWidth - 1, kHeight - 1}}) {
        // One point inside the picture and two opposite corners, (0, 0) and (639, 399): an error
        // of one pixel in the mapping would show at the corners first.
        auto r = viewer.call("send_input", input("mouseMove", {{"x", px}, {"y", py}}));
        ASSERT_EQ(r["ok"], nullptr) << r.dump();
        EXPECT_TRUE(x.pointer_reaches(px, py))
            << px << "," << py << " got " << x.pointer().first << "," << x.pointer().second;
    }
    // A position beyond the shared picture stays on it.
    EXPECT_EQ(viewer.call("send_input", input("mouseMove", {{"x", 5000}, {"y", -20}}))["ok"],
              nullptr);
    // Each axis is clamped by itself: x 5000 becomes 639 and y -20 becomes 0, so the pointer ends
    // in the top right corner.
    EXPECT_TRUE(x.pointer_reaches(kWidth - 1, 0));
    // The host's pointer comes back to the viewer as cursor updates.
    auto cursor = viewer.wait_event(
        "cursor-update", 20s, [](const Json& p) { return p["x"] == kWidth - 1 && p["y"] == 0; });
    // The predicate names the clamped corner (639, 0), so updates caused by the earlier moves do
    // not satisfy the wait.
    ASSERT_TRUE(cursor) << viewer.stderr_text();
    EXPECT_EQ((*cursor)["visible"], true);

    // A typed key ("A", virtual key 65) and a click reach the focused window.
    ASSERT_EQ(viewer.call("send_input", input("key", {{"keyCode", 65}, {"action", 1}}))["ok"],
              nullptr);
    // Action 1 is the press and action 2 the release. Both are sent before the first event is
    // read, and the observer must report them in the same order.
    ASSERT_EQ(viewer.call("send_input", input("key", {{"keyCode", 65}, {"action", 2}}))["ok"],
              nullptr);
    auto press = x.next(10s);
    ASSERT_TRUE(press);
    ASSERT_EQ(press->type, KeyPress);
    // Index 0 asks for the symbol without Shift, so the key yields the small letter XK_a.
    // Comparing symbols instead of keycodes keeps the check independent of the server's keyboard
    // layout.
    EXPECT_EQ(XLookupKeysym(&press->xkey, 0), static_cast<KeySym>(XK_a));
    auto release = x.next(10s);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->type, KeyRelease);
    // The button event carries its own position. The pointer still rests at (639, 0) from the
    // clamped move, so root coordinates of (40, 30) in the click show that the host moved there
    // before pressing.
    ASSERT_EQ(viewer.call(
                  "send_input",
                  input("mouseButton", {{"button", 1}, {"action", 1}, {"x", 40}, {"y", 30}}))["ok"],
              nullptr);
    ASSERT_EQ(viewer.call(
                  "send_input",
                  input("mouseButton", {{"button", 1}, {"action", 2}, {"x", 40}, {"y", 30}}))["ok"],
              nullptr);
    auto click = x.next(10s);
    ASSERT_TRUE(click);
    EXPECT_EQ(click->type, ButtonPress);
    EXPECT_EQ(click->xbutton.button, 1u);
    EXPECT_EQ(click->xbutton.x_root, 40);
    EXPECT_EQ(click->xbutton.y_root, 30);
    auto unclick = x.next(10s);
    ASSERT_TRUE(unclick);
    EXPECT_EQ(unclick->type, ButtonRelease);
    // An event type the host does not know is sent and ignored.
    EXPECT_EQ(viewer.call("send_input", input("mousemove", {{"x", 1}, {"y", 1}}))["ok"], nullptr);

    // Both sides measure the round trip through the heartbeat.
    auto rtt = [](const Json& m) { return m["rtt_ms"].get<double>() > 0.0; };
    EXPECT_TRUE(metrics_until(host, rtt)) << host.stderr_text();
    EXPECT_TRUE(metrics_until(viewer, rtt)) << viewer.stderr_text();

    // The snapshot has its sixteen keys in order.
    auto m = host.call("get_pipeline_metrics")["ok"];
    // Comparing whole vectors checks names, order and number at once, so a key added to the
    // snapshot must be added here too, in its place. The expected order is not alphabetical: it
    // holds only while the Json type keeps the order of insertion.
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "uptime_secs", "frames_captured", "capture_fps", "frames_encoded",
                        "encode_fps", "frames_dropped", "avg_encode_us", "max_encode_us",
                        "frames_sent", "frames_decoded", "avg_decode_us", "frames_delivered",
                        "bytes_sent_total", "bytes_received_total", "rtt_ms", "paused"}));

    // A key held when the session ends is released on the host.
    ASSERT_EQ(viewer.call("send_input", input("key", {{"keyCode", 16}, {"action", 1}}))["ok"],
              nullptr);
    auto held = x.next(10s);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->type, KeyPress);
    // Confirms that the server itself regards the key as down. No action 2 follows, so the release
    // read after the disconnect can only come from the host ending the session.
    EXPECT_TRUE(x.any_key_down());
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    auto freed = x.next(20s);
    ASSERT_TRUE(freed) << host.stderr_text();
    EXPECT_EQ(freed->type, KeyRelease);
    // The same keycode in both events shows that the held key was released and not some other one.
    EXPECT_EQ(freed->xkey.keycode, held->xkey.keycode);
    EXPECT_TRUE(host.wait_status("Listening", 20s));
    EXPECT_EQ(viewer.call("send_input", input("mouseMove"))["err"], "No active viewer session");
}

// Goes from no session, to listening, to connected, because the same calls must answer differently
// in each. The rest depends on a changing screen: the capture counters are only expected to move
// when something was painted, so nearly every wait below repaints while it polls.
TEST_F(RemoteControlE2E, SwitchesPauseTheStreamAndSetTheQuality) {
    paint("#303030");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    EXPECT_EQ(host.call("pause_session")["err"], "No active session");
    // The preset's name is checked before the session: there is none yet, but the answer is about
    // the unknown name.
    EXPECT_EQ(host.call("set_quality", {{"quality", "best"}})["err"],
              "Unknown quality preset: best");
    const std::string addr = start_host(host);
    // Listening for a viewer is not yet a session, so the answer is still an error until one has
    // been admitted.
    EXPECT_EQ(host.call("get_quality")["err"], "No active session");
    connect_and_confirm(host, viewer, addr);

    EXPECT_EQ(host.call("get_quality")["ok"], "high");
    // The name is accepted in any mix of capitals shown here and reported back in small letters:
    // "Emergency" is read as "emergency" on the next line.
    EXPECT_EQ(host.call("set_quality", {{"quality", "Emergency"}})["ok"], nullptr);
    EXPECT_EQ(host.call("get_quality")["ok"], "emergency");
    EXPECT_EQ(viewer.call("get_quality")["err"], "Quality control not available (viewer mode)");
    EXPECT_EQ(viewer.call("set_quality", {{"quality", "low"}})["err"],
              "Quality control not available (viewer mode)");
    EXPECT_EQ(viewer.call("switch_display", {{"displayIndex", 0}})["err"],
              "Display switching not available");
    EXPECT_EQ(host.call("toggle_audio", {{"enabled", false}})["ok"], nullptr);
    EXPECT_EQ(host.call("get_audio_enabled")["ok"], false);
    EXPECT_EQ(host.call("toggle_clipboard_sync", {{"enabled", true}})["ok"], nullptr);
    EXPECT_EQ(host.call("get_clipboard_sync_enabled")["ok"], true);

    // Frames flow; once paused, a changing screen is no longer captured.
    int shade = 0x40;
    // Each call flips between two shades, so two paints in a row never show the same picture. With
    // shade starting at 0x40 the first call paints #909020, the next #404020, then #909020 again.
    // The text needs 8 bytes with its terminator and fits the buffer.
    auto repaint = [&] {
        shade = shade == 0x40 ? 0x90 : 0x40;
        char colour[16];
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", shade, shade, 0x20);
        paint(colour);
    };
    repaint();
    ASSERT_TRUE(viewer.wait_event("frame", 20s)) << host.stderr_text();
    EXPECT_EQ(host.call("pause_session")["ok"], nullptr);
    // Pausing a paused session must be accepted as well and leave it paused.
    EXPECT_EQ(host.call("pause_session")["ok"], nullptr);
    auto paused = metrics_until(host, [](const Json& m) { return m["paused"] == true; });
    ASSERT_TRUE(paused);
    // A capture under way when the pause came may still finish: wait until the count rests.
    uint64_t before = 0;
    // The predicate keeps the last count in `before` and holds when two reads in a row agree.
    // Counts of 12, 13 and 13 settle at the third read and leave `before` at 13. Its own 300 ms
    // sleep plus the poll's 100 ms give a late capture at least 400 ms to show up between reads.
    auto settled = metrics_until(host, [&](const Json& m) {
        const auto n = m["frames_captured"].get<uint64_t>();
        const bool same = n == before;
        before = n;
        std::this_thread::sleep_for(300ms);
        return same;
    });
    ASSERT_TRUE(settled);
    // About one second of visible changes, each of which would raise the count if the capture were
    // still running. The count must then equal `before` exactly.
    for (int i = 0; i < 5; ++i) {
        repaint();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(host.call("get_pipeline_metrics")["ok"]["frames_captured"].get<uint64_t>(), before);

    // Resumed, the changes are captured and reach the viewer again.
    EXPECT_EQ(host.call("resume_session")["ok"], nullptr);
    // The repaint sits inside the predicate so that every poll offers a new change. A single paint
    // made before the capture had resumed might otherwise leave the count where it was.
    auto resumed = metrics_until(host, [&](const Json& m) {
        repaint();
        return m["paused"] == false && m["frames_captured"].get<uint64_t>() > before;
    });
    EXPECT_TRUE(resumed) << host.stderr_text();
    repaint();
    EXPECT_TRUE(viewer.wait_event("frame", 20s));
    // The viewer reports the same set of counters but only its own half moves: it decodes frames
    // and captures none.
    EXPECT_TRUE(metrics_until(viewer, [](const Json& m) {
        return m["frames_decoded"].get<uint64_t>() > 0 && m["frames_captured"] == 0;
    }));
    // The counters keep rising on both sides while the screen changes.
    const auto sent = host.call("get_pipeline_metrics")["ok"];
    const auto got = viewer.call("get_pipeline_metrics")["ok"];
    auto above = [](const Json& now, const Json& then, const char* key) {
        return now[key].get<uint64_t>() > then[key].get<uint64_t>();
    };
    // All three counters must have passed their old values in one and the same snapshot, not at
    // different times.
    EXPECT_TRUE(metrics_until(host, [&](const Json& m) {
        repaint();
        return above(m, sent, "frames_encoded") && above(m, sent, "frames_sent") &&
               above(m, sent, "bytes_sent_total");
    }));
    EXPECT_TRUE(metrics_until(viewer, [&](const Json& m) {
        repaint();
        return above(m, got, "frames_decoded") && above(m, got, "frames_delivered") &&
               above(m, got, "bytes_received_total");
    }));

    // A display the host does not have: the capture thread refuses it and the picture stays.
    EXPECT_EQ(host.call("switch_display", {{"displayIndex", 7}})["ok"], nullptr);
    // The call above is answered with "ok" even for display 7, so the refusal has to be looked for
    // in the host's log. The loop collects that log and repaints between reads, which keeps the
    // capture busy until the message appears or 20 s are over.
    std::string log;
    auto deadline = Clock::now() + 20s;
    while (log.find("display switch failed") == std::string::npos && Clock::now() < deadline) {
        repaint();
        std::this_thread::sleep_for(100ms);
        log += host.stderr_text();
    }
    EXPECT_NE(log.find("display switch failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("display switch successful"), std::string::npos) << log;
    repaint();
    EXPECT_TRUE(viewer.wait_event("frame", 20s));
    EXPECT_EQ(host.status()["type"], "Connected");
}

// Needs two sessions: the host can only set a role for a peer it already knows, and it learns the
// viewer's fingerprint in the first one. The role is set between the sessions and the second is
// the one under test.
TEST_F(RemoteControlE2E, ViewOnlyViewerChangesNothingOnTheHost) {
    XObserver x(xvfb_.display(), kWidth, kHeight);
    ASSERT_TRUE(x.ok());
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    // A first admission makes the viewer a known peer; the host then limits it to watching.
    connect_and_confirm(host, viewer, addr);
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    ASSERT_TRUE(host.wait_status("Listening", 20s));
    auto peers = host.call("get_trusted_peers")["ok"];
    // The host's home is new for this test, so the one viewer admitted so far must be the only
    // entry, and peers[0] is surely the right one.
    ASSERT_TRUE(peers.is_array() && peers.size() == 1) << peers.dump();
    auto role = host.call("set_peer_role",
                          {{"fingerprint", peers[0]["fingerprint"]}, {"role", "viewonly"}});
    ASSERT_TRUE(role.contains("ok")) << role.dump();
    connect_and_confirm(host, viewer, addr);

    // Taken after the connection but before any input, so the comparison at the end covers just
    // the events sent in between.
    const auto start = x.pointer();
    EXPECT_EQ(viewer.call("send_input", input("mouseMove", {{"x", 200}, {"y", 150}}))["ok"],
              nullptr);
    EXPECT_EQ(viewer.call("send_input", input("key", {{"keyCode", 65}, {"action", 1}}))["ok"],
              nullptr);
    EXPECT_EQ(viewer.call("send_input", input("key", {{"keyCode", 65}, {"action", 2}}))["ok"],
              nullptr);

    // Its file offer is refused without asking the host's user.
    const fs::path file = fs::path(files_.path()) / "note.txt";
    std::ofstream(file) << "view only";
    auto id = viewer.call("send_file", {{"path", file.string()}});
    // The viewer gets a transfer id at once. The refusal comes later from the host, as an event
    // and in the progress, under that same id.
    ASSERT_TRUE(id.contains("ok")) << id.dump();
    // It ended unstored: the page hears how, never that it is complete.
    auto done = viewer.wait_event("file-transfer-ended", 30s);
    ASSERT_TRUE(done) << viewer.stderr_text();
    EXPECT_EQ((*done)["transfer_id"], id["ok"]);
    EXPECT_EQ((*done)["state"], "refused");
    // With a limit of zero this looks only at what has already arrived. It comes after the end
    // event, when the outcome is settled.
    EXPECT_FALSE(viewer.wait_event("file-transfer-complete", 0ms));
    // Its panel tells why rather than "complete".
    const auto refused = viewer.call("get_transfer_progress")["ok"];
    EXPECT_EQ(refused["state"], "refused") << refused.dump();
    EXPECT_EQ(refused["reason"], "view_only") << refused.dump();
    EXPECT_FALSE(host.wait_event("file-transfer-request", 500ms));
    EXPECT_TRUE(files_in(host.data_dir() / "downloads").empty());

    // By now the input events are long through the host's receiver: none of them had an effect.
    EXPECT_FALSE(x.next(500ms));
    EXPECT_EQ(x.pointer(), start);
}

// The steps build on one another: errors without a session, a send that fails early, transfers in
// both directions, then three cancelled ones after a reconnect. Each transfer must reach its end
// before the next is started, because a side refuses to send while one is under way.
TEST_F(RemoteControlE2E, FilesCrossIntactAndACancelledTransferLeavesNothing) {
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    // Without a session there is no progress at all, only null. Once connected, the same call
    // gives an object whose state is "idle".
    EXPECT_EQ(viewer.call("get_transfer_progress")["ok"], nullptr);
    EXPECT_EQ(viewer.call("cancel_file_transfer", {{"transferId", "x"}})["err"],
              "No active transfer to cancel");
    EXPECT_EQ(host.call("respond_file_transfer", {{"transferId", "x"}, {"accepted", true}})["err"],
              "No pending file transfer to respond to");
    const fs::path file = fs::path(files_.path()) / "random.bin";
    write_random_file(file, 20u << 20, 20);
    // The path is checked before the session: a missing file is reported as such though no session
    // exists, while the existing file on the next check gets as far as "No active session".
    EXPECT_EQ(viewer.call("send_file", {{"path", file.string() + ".missing"}})["err"],
              "File not found: " + file.string() + ".missing");
    EXPECT_EQ(viewer.call("send_file", {{"path", file.string()}})["err"], "No active session");

    const std::string addr = start_host(host);
    connect_and_confirm(host, viewer, addr);
    auto idle = progress_until(host, "idle", 20s);
    ASSERT_TRUE(idle);
    EXPECT_EQ((*idle)["transfer_id"], "");

    // A transfer that fails before it is offered ends as failed, not pending.
    auto folder = viewer.call("send_file", {{"path", files_.path()}});
    // A folder does exist, so it passes the check for a missing file and receives an id. It fails
    // only afterwards, when it is to be read as a file.
    ASSERT_TRUE(folder.contains("ok")) << folder.dump();
    auto ended = viewer.wait_event("file-transfer-ended", 30s);
    ASSERT_TRUE(ended) << viewer.stderr_text();
    EXPECT_EQ((*ended)["state"], "failed");
    EXPECT_FALSE(viewer.wait_event("file-transfer-complete", 0ms));
    auto failed = progress_until(viewer, "failed", 10s);
    ASSERT_TRUE(failed) << viewer.call("get_transfer_progress").dump();
    EXPECT_EQ((*failed)["transfer_id"], folder["ok"]);
    // rfind with position 0 tests for a prefix. The text after it comes from the failed operation
    // and is left open.
    EXPECT_EQ((*failed)["reason"].get<std::string>().rfind("transfer error: io error: ", 0), 0u)
        << failed->dump();

    // Viewer to host: offered, accepted, stored with the same content.
    auto id = viewer.call("send_file", {{"path", file.string()}});
    ASSERT_TRUE(id.contains("ok")) << id.dump();
    EXPECT_EQ(id["ok"].get<std::string>().rfind("xfer-", 0), 0u);
    auto offer = host.wait_event("file-transfer-request", 30s);
    ASSERT_TRUE(offer) << host.stderr_text();
    EXPECT_EQ((*offer)["filename"], "random.bin");
    EXPECT_EQ((*offer)["total_size"], 20u << 20);
    // The sender stays "pending" until the host answers, so this must be read before the answer
    // below.
    EXPECT_EQ(viewer.call("get_transfer_progress")["ok"]["state"], "pending");
    EXPECT_EQ(host.call("respond_file_transfer",
                        {{"transferId", (*offer)["transfer_id"]}, {"accepted", true}})["ok"],
              nullptr);
    ASSERT_TRUE(viewer.wait_event("file-transfer-complete", 120s)) << viewer.stderr_text();
    EXPECT_TRUE(progress_until(viewer, "complete"));
    auto received = progress_until(host, "complete");
    ASSERT_TRUE(received) << host.stderr_text();
    EXPECT_EQ((*received)["bytes_transferred"], 20u << 20);
    const fs::path stored = host.data_dir() / "downloads" / "random.bin";
    ASSERT_TRUE(fs::exists(stored));
    EXPECT_EQ(sha256_of(stored), sha256_of(file));

    // More files the same way in the same session, one after another: the outgoing cipher
    // carries on. A second file while one is under way is refused.
    const fs::path small = fs::path(files_.path()) / "small.bin";
    write_random_file(small, 3u << 20, 21);
    // The same file is sent twice. The second copy must not replace the first, so the host stores
    // it under a numbered name.
    for (const char* name : {"small.bin", "small (1).bin"}) {
        auto next = viewer.call("send_file", {{"path", small.string()}});
        ASSERT_TRUE(next.contains("ok")) << next.dump();
        ASSERT_TRUE(host.wait_event("file-transfer-request", 30s)) << host.stderr_text();
        // The offer has not been answered yet, and that already counts as a transfer in progress.
        EXPECT_EQ(viewer.call("send_file", {{"path", small.string()}})["err"],
                  "A file transfer is already in progress");
        // An empty id answers the one offer that is pending, so the caller need not know its id.
        EXPECT_EQ(
            host.call("respond_file_transfer", {{"transferId", ""}, {"accepted", true}})["ok"],
            nullptr);
        ASSERT_TRUE(viewer.wait_event("file-transfer-complete", 120s)) << viewer.stderr_text();
        auto done = progress_until(viewer, "complete");
        ASSERT_TRUE(done);
        // Comparing the ids rules out a "complete" left over from the transfer before.
        EXPECT_EQ((*done)["transfer_id"], next["ok"]);
        // Each incoming file is the one the host's panel shows.
        auto shown = progress_until(host, "complete");
        ASSERT_TRUE(shown);
        EXPECT_EQ((*shown)["transfer_id"], next["ok"]);
        EXPECT_EQ((*shown)["direction"], "receive");
        const fs::path got = host.data_dir() / "downloads" / name;
        EXPECT_TRUE(eventually([&] { return fs::exists(got); }, 20s)) << name;
        EXPECT_EQ(sha256_of(got), sha256_of(small)) << name;
    }

    // Host to viewer in the same session, twice; each time one side's panel shows it complete.
    struct Back {
        // Both members are references to locals of the test, which outlive the loop. A Back must
        // not be kept beyond them.
        const fs::path& source;
        Backend& shows_complete;
    };
    // The first round looks at the receiving side's panel, the second at the sending side's, so
    // the two rounds together cover both roles.
    for (const Back& b : {Back{file, viewer}, Back{small, host}}) {
        SCOPED_TRACE(b.source.filename().string());
        auto back = host.call("send_file", {{"path", b.source.string()}});
        ASSERT_TRUE(back.contains("ok")) << back.dump();
        ASSERT_TRUE(viewer.wait_event("file-transfer-request", 30s));
        EXPECT_EQ(
            viewer.call("respond_file_transfer", {{"transferId", ""}, {"accepted", true}})["ok"],
            nullptr);
        ASSERT_TRUE(host.wait_event("file-transfer-complete", 120s));
        ASSERT_TRUE(progress_until(b.shows_complete, "complete"));
        // Neither file has been sent in this direction before, so both keep their plain names in
        // the viewer's own folder.
        const fs::path copy = viewer.data_dir() / "downloads" / b.source.filename();
        EXPECT_TRUE(eventually([&] { return fs::exists(copy); }, 20s));
        EXPECT_EQ(sha256_of(copy), sha256_of(b.source));
    }

    // A new session; a large file cancelled by its sender after some chunks leaves nothing at the
    // receiver, not even a temporary file.
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    ASSERT_TRUE(host.wait_status("Listening", 20s));
    // The files from the earlier transfers would otherwise still be there, and the checks below
    // for an empty folder could not tell them from remains of the cancelled one.
    for (const auto& e : fs::directory_iterator(host.data_dir() / "downloads"))
        fs::remove(e.path());
    const fs::path big = fs::path(files_.path()) / "big.bin";
    // 1024u << 20 is 1,073,741,824 bytes, which still fits in 32 bits unsigned. The size keeps the
    // transfer running long enough to be cancelled midway.
    write_random_file(big, 1024u << 20, 20);
    connect_and_confirm(host, viewer, addr);
    auto big_id = viewer.call("send_file", {{"path", big.string()}});
    ASSERT_TRUE(big_id.contains("ok")) << big_id.dump();
    ASSERT_TRUE(host.wait_event("file-transfer-request", 30s));
    EXPECT_EQ(host.call("respond_file_transfer", {{"transferId", ""}, {"accepted", true}})["ok"],
              nullptr);
    // Waiting for "receiving" makes sure the cancel below hits a running transfer and not one that
    // is still only offered.
    ASSERT_TRUE(progress_until(host, "receiving", 60s)) << host.stderr_text();
    EXPECT_EQ(viewer.call("cancel_file_transfer", {{"transferId", big_id["ok"]}})["ok"], nullptr);
    ASSERT_TRUE(viewer.wait_event("file-transfer-ended", 60s));
    auto sender_side = progress_until(viewer, "cancelled", 30s);
    ASSERT_TRUE(sender_side);
    // The reason is seen from each side: "local" where the cancel was given, "peer" at the other
    // end. The later cancel by the receiver swaps the two.
    EXPECT_EQ((*sender_side)["reason"], "local");
    auto receiver_side = progress_until(host, "cancelled", 30s);
    ASSERT_TRUE(receiver_side) << host.stderr_text();
    EXPECT_EQ((*receiver_side)["reason"], "peer");
    // The receiver may report the cancel before it has removed its partial file, so the folder is
    // polled instead of read once.
    EXPECT_TRUE(eventually([&] { return files_in(host.data_dir() / "downloads").empty(); }, 20s))
        << files_in(host.data_dir() / "downloads").size();

    // Offered and cancelled by its sender before the host's person answered: the offer is
    // withdrawn there, so no answer is pending any more.
    auto withdrawn = viewer.call("send_file", {{"path", big.string()}});
    ASSERT_TRUE(withdrawn.contains("ok")) << withdrawn.dump();
    ASSERT_TRUE(host.wait_event("file-transfer-request", 30s));
    EXPECT_EQ(viewer.call("cancel_file_transfer", {{"transferId", withdrawn["ok"]}})["ok"],
              nullptr);
    auto gone = host.wait_event("file-transfer-withdrawn", 30s);
    ASSERT_TRUE(gone) << host.stderr_text();
    EXPECT_EQ((*gone)["transfer_id"], withdrawn["ok"]);
    EXPECT_EQ(host.call("respond_file_transfer", {{"transferId", ""}, {"accepted", true}})["err"],
              "No pending file transfer to respond to");
    ASSERT_TRUE(viewer.wait_event("file-transfer-ended", 30s));
    EXPECT_EQ(viewer.call("get_transfer_progress")["ok"]["state"], "cancelled");

    // The same file again in the same session, cancelled this time by its receiver: the sender
    // stops too, and both say who cancelled.
    auto again = viewer.call("send_file", {{"path", big.string()}});
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    ASSERT_TRUE(host.wait_event("file-transfer-request", 30s));
    EXPECT_EQ(host.call("respond_file_transfer", {{"transferId", ""}, {"accepted", true}})["ok"],
              nullptr);
    ASSERT_TRUE(progress_until(host, "receiving", 60s)) << host.stderr_text();
    EXPECT_EQ(host.call("cancel_file_transfer", {{"transferId", ""}})["ok"], nullptr);
    ASSERT_TRUE(viewer.wait_event("file-transfer-ended", 60s));
    sender_side = progress_until(viewer, "cancelled", 30s);
    ASSERT_TRUE(sender_side) << viewer.call("get_transfer_progress").dump();
    EXPECT_EQ((*sender_side)["reason"], "peer");
    // Fewer bytes than the file has show that the sender really stopped partway.
    EXPECT_LT((*sender_side)["bytes_transferred"], 1024u << 20);
    receiver_side = progress_until(host, "cancelled", 30s);
    ASSERT_TRUE(receiver_side) << host.stderr_text();
    EXPECT_EQ((*receiver_side)["reason"], "local");
    EXPECT_TRUE(eventually([&] { return files_in(host.data_dir() / "downloads").empty(); }, 20s))
        << files_in(host.data_dir() / "downloads").size();
}

// SIGKILL cannot be caught, so the viewer has no chance to say goodbye and the host learns of its
// end only from the missing heartbeat. The 90 s limit leaves ample room above the timeout.
TEST_F(RemoteControlE2E, KilledViewerEndsTheHostSessionAtTheHeartbeatTimeout) {
    Backend host = make_host();
    // Held by pointer so that it can be destroyed in the middle of the test, before another
    // backend starts on the same home.
    auto viewer = std::make_unique<Backend>(viewer_home_.path());
    const std::string addr = start_host(host);
    connect_and_confirm(host, *viewer, addr);
    viewer->signal(SIGKILL);
    auto left = host.wait_event("viewer-left", 90s);
    ASSERT_TRUE(left) << host.stderr_text();
    EXPECT_TRUE(host.wait_status("Listening", 20s)) << host.status().dump();
    // The metrics belong to the session: once it has ended the answer is null again, not a
    // snapshot with old counts.
    EXPECT_EQ(host.call("get_pipeline_metrics")["ok"], nullptr);
    EXPECT_NE(host.stderr_text().find("heartbeat timeout"), std::string::npos);

    // The host admits the next viewer.
    viewer.reset();
    Backend next(viewer_home_.path());
    connect_and_confirm(host, next, addr);
}

TEST_F(RemoteControlE2E, StoppedViewerIsWarnedAboutThenLetGoWithItsKeysReleased) {
    XObserver x(xvfb_.display(), kWidth, kHeight);
    ASSERT_TRUE(x.ok());
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    connect_and_confirm(host, viewer, addr);
    ASSERT_EQ(viewer.call("send_input", input("key", {{"keyCode", 16}, {"action", 1}}))["ok"],
              nullptr);
    auto held = x.next(10s);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->type, KeyPress);

    // SIGSTOP freezes the process without ending it, so the viewer still exists but answers
    // nothing, and its key stays down as far as the host knows.
    viewer.signal(SIGSTOP);
    auto left = host.wait_event("viewer-left", 90s);
    std::string log = host.stderr_text();
    // The viewer is woken before the first ASSERT, because a failed ASSERT leaves the test at once
    // and the backend would then be torn down while still frozen.
    viewer.signal(SIGCONT);
    ASSERT_TRUE(left) << log;
    // The searched text stops before the number of seconds, which depends on when the warning was
    // raised. The warning must stand earlier in the log than the timeout.
    const auto degraded = log.find("heartbeat degraded — no response for ");
    const auto timeout = log.find("heartbeat timeout — peer unresponsive for 15s");
    EXPECT_NE(degraded, std::string::npos) << log;
    EXPECT_NE(timeout, std::string::npos) << log;
    EXPECT_LT(degraded, timeout);
    EXPECT_TRUE(host.wait_status("Listening", 20s)) << host.status().dump();
    auto freed = x.next(20s);
    ASSERT_TRUE(freed);
    EXPECT_EQ(freed->type, KeyRelease);
    EXPECT_EQ(freed->xkey.keycode, held->xkey.keycode);
    EXPECT_FALSE(x.any_key_down());
}

TEST_F(RemoteControlE2E, CopiedTextCrossesBothWays) {
    // A second X server gives the viewer a clipboard of its own. On a shared display the text
    // would be there without crossing the session.
    XvfbServer viewer_x(320, 240);
    Backend host = make_host();
    Backend viewer(viewer_home_.path(), {{"DISPLAY", viewer_x.display()}});
    connect_and_confirm(host, viewer, start_host(host));
    // xclip stays alive to serve the selection, so it runs in the background with its output
    // redirected; otherwise run_capture would wait for its pipe to close. The text is placed
    // between single quotes and must contain none itself.
    auto copy = [](const std::string& display, const std::string& text) {
        run_capture("printf '%s' '" + text + "' | DISPLAY=" + display +
                    " xclip -selection clipboard -i >/dev/null 2>&1 &");
    };
    // The timeout bounds a paste whose owner does not answer. The result is then empty and the
    // caller's polling simply tries again.
    auto paste = [](const std::string& display) {
        return run_capture("DISPLAY=" + display +
                           " timeout 5 xclip -selection clipboard -o 2>/dev/null");
    };
    copy(xvfb_.display(), "from the host");
    EXPECT_TRUE(eventually([&] { return paste(viewer_x.display()) == "from the host"; }, 30s))
        << viewer.stderr_text() << host.stderr_text();
    // A different text from the first one, so what the host copied earlier cannot pass for the
    // answer.
    copy(viewer_x.display(), "from the viewer");
    EXPECT_TRUE(eventually([&] { return paste(xvfb_.display()) == "from the viewer"; }, 30s))
        << viewer.stderr_text() << host.stderr_text();
}

TEST_F(RemoteControlE2E, KilledHostEndsTheViewerSessionAtTheHeartbeatTimeout) {
    // The environment is spelled out as a map because make_unique cannot deduce a type from a bare
    // braced list.
    auto host = std::make_unique<Backend>(
        host_home_.path(), std::map<std::string, std::string>{{"DISPLAY", xvfb_.display()}});
    Backend viewer(viewer_home_.path());
    connect_and_confirm(*host, viewer, start_host(*host));
    host->signal(SIGKILL);
    // A viewer ends as "Disconnected", whereas a host that loses its peer goes back to "Listening"
    // for the next one.
    EXPECT_TRUE(viewer.wait_status("Disconnected", 90s)) << viewer.status().dump();
    EXPECT_NE(viewer.stderr_text().find("heartbeat timeout"), std::string::npos);
    EXPECT_EQ(viewer.call("get_pipeline_metrics")["ok"], nullptr);
    EXPECT_EQ(viewer.call("send_input", input("mouseMove"))["err"], "No active viewer session");
}

}  // namespace
