#pragma once
// The real window as a viewer: connecting it to a host through its connect screen, and reading
// what its remote-screen canvas shows.
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/shell/tests/e2e/webdriver.hpp"
#include "tests/e2e/backend.hpp"

namespace vz::shell::testing {

// Clicks the element the XPath finds once it is there and nothing covers it any more (a closing
// dialog, an animation).
inline void click_when_ready(WebDriverSession& wd, const std::string& xpath) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        try {
            wd.click(wd.wait_for(xpath));
            return;
        } catch (const WebDriverError& e) {
            if (std::chrono::steady_clock::now() > deadline ||
                (e.error != "element click intercepted" && e.error != "stale element reference" &&
                 e.error != "element not interactable"))
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// A first start shows the onboarding over the home screen (its settings are fresh); it is
// skipped like a user would.
inline void skip_onboarding(WebDriverSession& wd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string skip = "//*[@data-testid='onboarding']//button[normalize-space()='Skip']";
        if (wd.find(skip)) {
            click_when_ready(wd, skip);  // it may still be fading in
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Home -> Connect -> Direct IP, types `addr`, connects; the host accepts the viewer's
// fingerprint and the window accepts the host's. Throws when a step does not happen.
inline void connect_window(WebDriverSession& wd, vz::e2e::Backend& host, const std::string& addr) {
    using namespace std::chrono_literals;
    skip_onboarding(wd);
    click_when_ready(wd, "//button[.//span[normalize-space()='Connect']]");
    click_when_ready(wd, "//button[@role='tab' and normalize-space()='Direct IP']");
    std::string input = wd.wait_for("//input[@data-testid='connect-input']");
    wd.type(input, addr);
    click_when_ready(wd, "//div[@data-testid='connect-screen']/button[normalize-space()='Connect']");
    if (!host.wait_event("viewer-fingerprint", 30s))
        throw std::runtime_error("the host never saw the viewer: " + host.stderr_text());
    auto confirmed = host.call("confirm_host_fingerprint", {{"accepted", true}});
    if (!confirmed.contains("ok")) throw std::runtime_error("host confirm: " + confirmed.dump());
    click_when_ready(wd, "//button[normalize-space()='Accept & Connect']");
    wd.wait_for("//canvas[@data-testid='remote-screen']");
}

// The remote-screen canvas: its size and the colour at its centre; nothing while it has no
// picture yet.
struct CanvasSample {
    int width = 0;
    int height = 0;
    std::array<int, 3> rgb{};
};

inline std::optional<CanvasSample> canvas_sample(WebDriverSession& wd) {
    auto v = wd.execute(R"JS(
const c = document.querySelector("canvas[data-testid='remote-screen']");
if (!c || !c.width || !c.height) return null;
const d = c.getContext("2d").getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
return [c.width, c.height, d[0], d[1], d[2]];
)JS");
    if (!v.is_array() || v.size() != 5) return std::nullopt;
    CanvasSample s;
    s.width = v[0].get<int>();
    s.height = v[1].get<int>();
    s.rgb = {v[2].get<int>(), v[3].get<int>(), v[4].get<int>()};
    return s;
}

// True when each channel is within `tolerance` (the picture travels as lossy JPEG).
inline bool near_colour(const std::array<int, 3>& got, const std::array<int, 3>& want,
                        int tolerance = 16) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[static_cast<size_t>(i)] - want[static_cast<size_t>(i)]) > tolerance)
            return false;
    return true;
}

// Polls the canvas until its centre shows `want`; the last sample either way.
inline std::optional<CanvasSample> wait_canvas_colour(WebDriverSession& wd,
                                                      const std::array<int, 3>& want,
                                                      std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<CanvasSample> last;
    for (;;) {
        last = canvas_sample(wd);
        if (last && near_colour(last->rgb, want)) return last;
        if (std::chrono::steady_clock::now() > deadline) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vz::shell::testing
