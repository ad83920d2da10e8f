// What two real windows tell a person: Copy Link puts the invitation link on the host's
// clipboard, and the host's figures give the rate at which its shared window changes now, not a
// session-long average.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/tests/e2e/two_windows.hpp"
#include "tests/e2e/rendezvous.hpp"
#include "tests/support/x_observer.hpp"

namespace vz::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::click_button;
using testing::poll_until;
using testing::TwoWindows;
using testing::WebDriverSession;
using vz::testing::XObserver;

// An X window repainted in another colour `fps` times a second while it runs, counting its
// repaints: what the host shares in place of a video playing.
class Animation {
  public:
    Animation(const std::string& display, const std::string& title, int fps)
        : window_(display, 400, 300, 1400, 100, title), interval_(1'000'000 / fps) {
        if (!window_.ok()) throw std::runtime_error("cannot open " + display);
        window_.fill(0x204060);
    }
    ~Animation() { stop(); }

    void start() {
        thread_ = std::thread([this] {
            auto next = Clock::now();
            for (unsigned long i = 0; !stop_.load(); ++i) {
                window_.fill(i % 2 ? 0x2e8b57 : 0x8b2e57);
                frames_.fetch_add(1);
                next += interval_;
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Repaints so far.
    unsigned long frames() const { return frames_.load(); }

  private:
    XObserver window_;  // used by the animation's thread alone once it runs
    std::chrono::microseconds interval_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> frames_{0};
    std::thread thread_;
};

// The number a row of the host's figures shows ("Capture" → 30 for "30 fps"), or nothing while
// the row is hidden or absent.
std::optional<double> host_figure(WebDriverSession& wd, const std::string& label) {
    auto v = wd.execute(R"JS(
for (const row of document.querySelectorAll("[data-testid='host-metrics'] > div")) {
  const [name, value] = row.querySelectorAll("span");
  if (name && value && name.textContent.trim() === arguments[0] && !row.classList.contains("invisible"))
    return parseFloat(value.textContent);
}
return null;
)JS",
                        testing::WdJson::array({label}));
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

// The host's own counters at this moment (get_pipeline_metrics, as its page polls them).
struct HostCounts {
    double uptime = 0;
    double captured = 0;
    double encoded = 0;
};
std::optional<HostCounts> host_counts(WebDriverSession& wd) {
    auto v = wd.execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__VZR_SHELL__.invoke("get_pipeline_metrics").then((m) => done(m), () => done(null));
)JS");
    if (!v.is_object()) return std::nullopt;
    auto number = [&](const char* k) -> std::optional<double> {
        auto it = v.find(k);
        if (it == v.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    auto up = number("uptime_secs"), cap = number("frames_captured"), enc = number("frames_encoded");
    if (!up || !cap || !enc || !(*up > 0)) return std::nullopt;
    return HostCounts{*up, *cap, *enc};
}

TEST(JourneysUi, CopyLinkAndTheHostsFiguresOfNow) {
    e2e::RendezvousServer server;
    ASSERT_TRUE(server.ready());
    const std::map<std::string, std::string> env = {{"VUZERUDUZE_RENDEZVOUS", server.v4()}};
    TwoWindows w({1920, 1080, {}, env}, {1280, 800, {}, env});
    Animation animation(w.host.display(), "vz-animation", 30);

    // The host shares the animation's window; its session view has a connection ID.
    auto& host = w.host.wd();
    const int port = w.start_hosting_window("vz-animation");
    const std::string id = w.wait_connection_id([&] {
        // Where hosting does not register by itself, the person asks for an ID.
        try {
            if (auto ask = host.find(testing::button_xpath("Get Connection ID"))) host.click(*ask);
        } catch (const testing::WebDriverError&) {
            // gone while being pressed: the ID came
        }
    });
    ASSERT_FALSE(id.empty()) << server.log_text() << w.logs();

    // Copy ID, then Copy Link: a paste on the host's display gives each.
    click_button(host, "Copy ID");
    EXPECT_TRUE(poll_until([&] { return w.host.pasted_text() == id; }, 10s))
        << "pasted: " << w.host.pasted_text();
    click_button(host, "Copy Link");
    const std::string link = "vuzeruduze://connect/" + id;
    EXPECT_TRUE(poll_until([&] { return w.host.pasted_text() == link; }, 10s))
        << "pasted: " << w.host.pasted_text() << "\n" << w.logs();

    // The viewer connects; the window stands still for a while, then plays at 30 fps.
    w.ask_to_connect(testing::loopback_address(port));
    w.accept_both();
    std::this_thread::sleep_for(8s);
    animation.start();
    const auto started = Clock::now();
    std::this_thread::sleep_for(10s);

    // After 10 s the host's figures give the rate of now: within 25 % of what the host's own
    // counters give over the last seconds (its pictures captured and encoded over its own clock,
    // whatever speed this machine manages), and away from the session-long average, which counts
    // the still seconds as well.
    const auto m0 = host_counts(host);
    const auto a0 = animation.frames();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(2500ms);
    const std::optional<double> capture = host_figure(host, "Capture");
    const std::optional<double> encode = host_figure(host, "Encode");
    const auto m1 = host_counts(host);
    const double real =
        double(animation.frames() - a0) / std::chrono::duration<double>(Clock::now() - t0).count();
    const double played = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(capture && encode) << testing::page_text(host);
    ASSERT_TRUE(m0 && m1) << testing::page_text(host);
    const double span = m1->uptime - m0->uptime;
    ASSERT_GT(span, 1.0);
    const double captured = (m1->captured - m0->captured) / span;
    const double encoded = (m1->encoded - m0->encoded) / span;
    std::printf(
        "after %.1f s at %.1f fps: the host shows capture %.0f fps, encode %.0f fps; its counters "
        "give %.1f and %.1f fps over the last %.1f s, %.1f and %.1f fps over the session\n",
        played, real, *capture, *encode, captured, encoded, span, m1->captured / m1->uptime,
        m1->encoded / m1->uptime);
    RecordProperty("real_fps", static_cast<int>(real + 0.5));
    RecordProperty("capture_fps_shown", static_cast<int>(*capture));
    RecordProperty("encode_fps_shown", static_cast<int>(*encode));
    // The window changes all the time, so the host captures and encodes.
    ASSERT_GT(captured, 0.0);
    ASSERT_GT(encoded, 0.0);
    EXPECT_NEAR(*capture, captured, captured * 0.25) << testing::page_text(host);
    EXPECT_NEAR(*encode, encoded, encoded * 0.25) << testing::page_text(host);
    // The session-long average is told apart from the figure of now: the still seconds before
    // the animation count in it.
    EXPECT_GT(std::abs(m1->captured / m1->uptime - captured), captured * 0.25);
}

}  // namespace
}  // namespace vz::shell
