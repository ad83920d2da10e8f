// A text synced through a session stays on the receiving side's clipboard after the session:
// two real backends, each on its own X display, copied into and read with xclip.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"
#include "tests/support/clipboard_keeper.hpp"

using namespace vz::e2e;
using namespace std::chrono_literals;

namespace {

// The text sits between single quotes in a shell command, so it must not contain one itself. xclip
// has to stay alive to serve the selection, hence the background job, and its output is redirected
// so that it does not hold the capturing pipe open.
void copy(const std::string& display, const std::string& text) {
    run_capture("printf '%s' '" + text + "' | DISPLAY=" + display +
                " xclip -selection clipboard -i >/dev/null 2>&1 &");
}

// An empty clipboard or an owner that does not answer within 5 s yields an empty string, since the
// error text is dropped; a polling caller simply tries again.
std::string paste(const std::string& display) {
    return run_capture("DISPLAY=" + display +
                       " timeout 5 xclip -selection clipboard -o 2>/dev/null");
}

TEST(ClipboardE2E, SyncedTextStaysOnTheClipboardAfterTheSession) {
    for (const bool to_host : {true, false}) {
        for (const bool keeper_runs : {false, true}) {
            SCOPED_TRACE(std::string(to_host ? "viewer to host" : "host to viewer") +
                         (keeper_runs ? ", with a clipboard manager" : ""));
            XvfbServer host_x(320, 240), viewer_x(320, 240);
            TempDir host_home, viewer_home;
            auto host = std::make_unique<Backend>(
                host_home.path(),
                std::map<std::string, std::string>{{"DISPLAY", host_x.display()}});
            auto viewer = std::make_unique<Backend>(
                viewer_home.path(),
                std::map<std::string, std::string>{{"DISPLAY", viewer_x.display()}});
            const std::string& from = to_host ? viewer_x.display() : host_x.display();
            const std::string& to = to_host ? host_x.display() : viewer_x.display();
            // Declared after the displays, so it is destroyed before them. It starts on the
            // receiving display ahead of the session, in time to see the synced text arrive.
            std::optional<vz::testing::ClipboardKeeper> keeper;
            if (keeper_runs) {
                keeper.emplace(to);
                ASSERT_TRUE(keeper->ok());
            }
            connect_and_confirm(*host, *viewer, start_host(*host));
            const std::string text = to_host ? "vom Betrachter" : "vom Gastgeber";
            copy(from, text);
            ASSERT_TRUE(eventually([&] { return paste(to) == text; }, 30s))
                << viewer->stderr_text() << host->stderr_text();

            EXPECT_EQ(viewer->call("disconnect")["ok"], nullptr);
            // The session must be over on the host too before the clipboard is read. That read is
            // not polled: the text has to be there already.
            EXPECT_TRUE(host->wait_status("Listening")) << host->status().dump();
            EXPECT_EQ(paste(to), text);
            // An X selection lives in the program that owns it, so the save must be finished
            // before the receiving backend is destroyed.
            if (keeper_runs) {
                // The manager keeps it: it is still there when the program that set it quits.
                EXPECT_TRUE(eventually([&] { return keeper->saves() == 1; }, 10s));
                (to_host ? host : viewer).reset();
                EXPECT_EQ(paste(to), text);
            }
        }
    }
}

}  // namespace
