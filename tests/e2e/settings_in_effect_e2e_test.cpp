// What the person set is what runs: a quality preset chosen by hand is never raised by automatic
// quality, and a saved "off" clipboard setting holds after a restart. Two real backends on
// loopback, each on its own X display.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"

using namespace vz::e2e;
using namespace std::chrono_literals;

namespace {

// Automatic quality evaluates every 100 ms instead of every 2 s (its first wait and cooldown in
// proportion): a minute of a session's evaluations passes in three seconds.
constexpr const char* kQualityPeriodMs = "100";
constexpr auto kOneMinuteOfEvaluations = 3s;

std::map<std::string, std::string> fast_quality(const XvfbServer& x) {
    return {{"DISPLAY", x.display()}, {"VUZERUDUZE_TEST_QUALITY_PERIOD_MS", kQualityPeriodMs}};
}

int preset_rank(const Json& name) {
    const std::vector<std::string> presets{"ultra", "high", "medium", "low", "emergency"};
    for (size_t i = 0; i < presets.size(); ++i)
        if (name == presets[i]) return static_cast<int>(i);
    return -1;
}

// Polls get_quality for `span` and gives the best preset it saw (its rank, Ultra 0).
int best_quality_over(Backend& host, std::chrono::milliseconds span) {
    int best = 99;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        auto q = host.call("get_quality");
        EXPECT_TRUE(q.contains("ok")) << q.dump();
        best = std::min(best, preset_rank(q["ok"]));
        std::this_thread::sleep_for(20ms);
    }
    return best;
}

TEST(SettingsInEffectE2E, AHandSetPresetIsNeverRaisedAboveItself) {
    XvfbServer host_x(320, 240), viewer_x(320, 240);
    TempDir host_home, viewer_home;
    ASSERT_EQ(paint_root(host_x.display(), "#406080"), 0);
    Backend host(host_home.path(), fast_quality(host_x));
    Backend viewer(viewer_home.path(), {{"DISPLAY", viewer_x.display()}});
    connect_and_confirm(host, viewer, start_host(host, {{"quality", "low"}}));

    // The page learns the state at the start of the pipeline.
    auto first = host.wait_event("quality-changed", 10s);
    ASSERT_TRUE(first) << host.stderr_text();
    EXPECT_EQ(*first, (Json{{"quality", "low"}, {"choice", "low"}, {"lowered", false}}));

    // A healthy loopback link: automatic quality would climb, the choice holds it at Low.
    EXPECT_EQ(best_quality_over(host, kOneMinuteOfEvaluations * 2), preset_rank("low"))
        << host.stderr_text();
    EXPECT_FALSE(host.wait_event("quality-changed", 0ms, [](const Json& p) {
        return preset_rank(p["quality"]) < preset_rank("low");
    }));
    EXPECT_EQ(host.call("get_quality_state")["ok"],
              (Json{{"quality", "low"}, {"choice", "low"}, {"lowered", false}}));

    // Automatic: the same link takes the preset all the way up, and the page is told each step.
    ASSERT_EQ(host.call("set_quality", {{"quality", "auto"}})["ok"], nullptr);
    auto chose_auto = host.wait_event("quality-changed", 1s);
    ASSERT_TRUE(chose_auto);
    EXPECT_EQ(*chose_auto, (Json{{"quality", "low"}, {"choice", "auto"}, {"lowered", false}}));
    EXPECT_TRUE(host.wait_event("quality-changed", 20s, [](const Json& p) {
        return p["quality"] == "ultra";
    })) << host.stderr_text();
    EXPECT_EQ(host.call("get_quality")["ok"], "ultra");

    // A choice in the session takes effect at once and is the new ceiling.
    ASSERT_EQ(host.call("set_quality", {{"quality", "medium"}})["ok"], nullptr);
    auto chose_medium = host.wait_event("quality-changed", 1s);
    ASSERT_TRUE(chose_medium);
    EXPECT_EQ(*chose_medium,
              (Json{{"quality", "medium"}, {"choice", "medium"}, {"lowered", false}}));
    EXPECT_EQ(best_quality_over(host, kOneMinuteOfEvaluations), preset_rank("medium"));

    // The viewer has no quality of its own to show.
    EXPECT_EQ(viewer.call("get_quality_state")["err"],
              "Quality control not available (viewer mode)");
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    EXPECT_TRUE(host.wait_status("Listening"));
    EXPECT_EQ(host.call("get_quality_state")["err"], "No active session");
}

void copy_text_on(const std::string& display, const std::string& text) {
    run_capture("printf '%s' '" + text + "' | DISPLAY=" + display +
                " xclip -selection clipboard -i >/dev/null 2>&1 &");
}

std::string pasted_on(const std::string& display) {
    return run_capture("DISPLAY=" + display +
                       " timeout 5 xclip -selection clipboard -o 2>/dev/null");
}

// Saves clipboard_sync false through update_settings, as the settings dialog does.
void save_clipboard_off(Backend& b) {
    auto settings = b.call("get_settings")["ok"];
    ASSERT_TRUE(settings.is_object());
    settings["clipboard_sync"] = false;
    ASSERT_EQ(b.call("update_settings", {{"settings", settings}})["ok"], nullptr);
}

TEST(SettingsInEffectE2E, ASavedOffClipboardSendsNothingAfterARestart) {
    for (const bool host_saved_off : {true, false}) {
        SCOPED_TRACE(host_saved_off ? "the host saved it off" : "the viewer saved it off");
        XvfbServer host_x(320, 240), viewer_x(320, 240);
        TempDir host_home, viewer_home;
        const XvfbServer& off_x = host_saved_off ? host_x : viewer_x;
        const XvfbServer& peer_x = host_saved_off ? viewer_x : host_x;
        const std::string& off_home = host_saved_off ? host_home.path() : viewer_home.path();
        {
            Backend before(off_home, {{"DISPLAY", off_x.display()}});
            save_clipboard_off(before);
            // Saving sets the switch, and the page is told.
            EXPECT_EQ(before.call("get_clipboard_sync_enabled")["ok"], false);
            auto told = before.wait_event("switches-changed", 1s);
            ASSERT_TRUE(told);
            EXPECT_EQ(*told, (Json{{"clipboard_sync", false}, {"audio_enabled", true}}));
        }
        // The restart: the switch starts as saved.
        auto host = std::make_unique<Backend>(
            host_home.path(), std::map<std::string, std::string>{{"DISPLAY", host_x.display()}});
        auto viewer = std::make_unique<Backend>(
            viewer_home.path(),
            std::map<std::string, std::string>{{"DISPLAY", viewer_x.display()}});
        Backend& off = host_saved_off ? *host : *viewer;
        Backend& peer = host_saved_off ? *viewer : *host;
        EXPECT_EQ(off.call("get_clipboard_sync_enabled")["ok"], false);
        EXPECT_EQ(peer.call("get_clipboard_sync_enabled")["ok"], true);
        connect_and_confirm(*host, *viewer, start_host(*host));

        const std::string secret = "hunter2-geheim";
        copy_text_on(off_x.display(), secret);
        ASSERT_TRUE(eventually([&] { return pasted_on(off_x.display()) == secret; }, 10s));
        // A synced text crosses in well under a second; in three it has not.
        EXPECT_FALSE(eventually([&] { return pasted_on(peer_x.display()) == secret; }, 3s))
            << off.stderr_text();

        // The session's switch still turns it on for the session: then it crosses.
        ASSERT_EQ(off.call("toggle_clipboard_sync", {{"enabled", true}})["ok"], nullptr);
        EXPECT_TRUE(eventually([&] { return pasted_on(peer_x.display()) == secret; }, 30s))
            << off.stderr_text() << peer.stderr_text();
        // And the saved setting is unchanged by it.
        EXPECT_EQ(off.call("get_settings")["ok"]["clipboard_sync"], false);
        EXPECT_EQ(viewer->call("disconnect")["ok"], nullptr);
        EXPECT_TRUE(host->wait_status("Listening"));
    }
}

}  // namespace
