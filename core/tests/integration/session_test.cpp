// A host session and a viewer session in one process on loopback, with a private Xvfb for the
// host's screen, pointer, input and clipboard: the session runs, and however it ends, every thread
// it started has been joined by the time the session reports its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "core/host_session.hpp"
#include "core/tests/integration/test_support.hpp"
#include "core/viewer_session.hpp"
#include "crypto/identity.hpp"
#include "tests/support/process.hpp"

using namespace vz;
using namespace vz::core;
using namespace std::chrono_literals;
namespace quic = network::quic;
namespace fs = std::filesystem;

namespace {

using test::eventually;

// How long a session test waits for each step the sessions report.
constexpr auto kSessionWait = 20'000ms;

// What one side reported. The host's user answers every prompt with yes; when a side reports
// that the peer left, the threads of the pipeline it ran are counted at that moment.
class Recorder final : public SessionEvents {
  public:
    async::Task<> status(ConnectionStatus s) override {
        std::lock_guard lock(m_);
        statuses_.push_back(s.kind);
        co_return;
    }
    async::Task<> prompt(HostFingerprintInfo) override {
        std::shared_ptr<HostSession> h;
        {
            std::lock_guard lock(m_);
            h = host;
        }
        if (h) h->answer_prompt(true);
        co_return;
    }
    async::Task<> joined(std::string) override {
        joined_ = true;
        co_return;
    }
    async::Task<> left(std::string, core::SessionEnd end) override {
        std::lock_guard lock(m_);
        threads_at_left_ = pipeline ? pipeline->threads.running() : 0;
        left_ = true;
        left_by_peer_ = end.by_peer;
        co_return;
    }
    bool frame(const codec::DecodedFrame&) override {
        ++frames_;
        return true;
    }

    bool has_joined() const { return joined_; }
    bool has_left() {
        std::lock_guard lock(m_);
        return left_;
    }
    bool left_by_peer() {
        std::lock_guard lock(m_);
        return left_by_peer_;
    }
    size_t threads_at_left() {
        std::lock_guard lock(m_);
        return threads_at_left_;
    }
    int frames() const { return frames_; }
    ConnectionStatus::Kind last_status() {
        std::lock_guard lock(m_);
        return statuses_.empty() ? ConnectionStatus::Kind::Disconnected : statuses_.back();
    }
    void set_pipeline(std::shared_ptr<PipelineControls> p) {
        std::lock_guard lock(m_);
        pipeline = std::move(p);
    }

    // The host whose prompts this side answers (none: prompts stay unanswered).
    void set_host(std::shared_ptr<HostSession> h) {
        std::lock_guard lock(m_);
        host = std::move(h);
    }

  private:
    std::mutex m_;
    std::shared_ptr<HostSession> host;
    std::shared_ptr<PipelineControls> pipeline;
    std::vector<ConnectionStatus::Kind> statuses_;
    std::atomic<bool> joined_{false};
    bool left_ = false;
    bool left_by_peer_ = false;
    size_t threads_at_left_ = 99;
    std::atomic<int> frames_{0};
};

class OpenBook final : public PeerBook {
  public:
    async::Task<PeerStanding> standing(std::string) override { co_return PeerStanding{}; }
    async::Task<bool> remember(std::string, std::string) override { co_return false; }
    async::Task<std::optional<H264Recorder>> running_recording() override {
        co_return std::nullopt;
    }
};

enum class Ending { ViewerDisconnects, HostStops, HostKicks };

class HostViewerSession : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vz-session-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Starts both sessions, lets the pipeline run, ends it as `ending` says and checks that
    // each side's threads were joined when it reported the end.
    void run(Ending ending);

    SessionConfig config(const std::string& name, SessionRole role) {
        SessionConfig c;
        c.identity_path = dir_ / (name + "-identity.json");
        c.network.bind_addr = quic::UdpAddress(boost::asio::ip::address_v4::loopback(), 0);
        c.target_fps = 15;
        c.role = role;
        return c;
    }
    crypto::DeviceIdentity identity(const SessionConfig& c) {
        auto id = crypto::load_or_create_identity(c.identity_path);
        EXPECT_TRUE(id) << id.error().text();
        return id ? std::move(*id) : crypto::DeviceIdentity{};
    }
    async::asio::any_io_executor ex() { return rt_.executor(); }

    fs::path dir_;
    async::Runtime rt_{3};
};

void HostViewerSession::run(Ending ending) {
    vz::testing::XvfbServer xvfb(640, 480);
    setenv("DISPLAY", xvfb.display().c_str(), 1);

    auto host_events = std::make_shared<Recorder>();
    auto viewer_events = std::make_shared<Recorder>();
    auto book = std::make_shared<OpenBook>();

    HostSessionOptions ho;
    ho.config = config("host", SessionRole::Host);
    ho.identity = identity(ho.config);
    ho.clipboard_sync_flag = std::make_shared<std::atomic<bool>>(true);
    auto started = async::block_on(ex(), HostSession::start(std::move(ho), host_events, book));
    ASSERT_TRUE(started) << started.error();
    auto host = *started;
    host_events->set_host(host);
    async::spawn_detached(ex(), host->listen());

    ViewerSessionOptions vo;
    vo.config = config("viewer", SessionRole::Viewer);
    vo.identity = identity(vo.config);
    vo.clipboard_sync_flag = std::make_shared<std::atomic<bool>>(true);
    auto viewer = ViewerSession::create(std::move(vo), viewer_events, book);
    // However the test ends, both sessions end (and give back what they hold) while the X
    // server still runs.
    struct Ender {
        HostViewerSession* test;
        std::shared_ptr<HostSession> host;
        std::shared_ptr<ViewerSession> viewer;
        std::shared_ptr<Recorder> host_events;
        bool viewer_released = false, host_released = false;
        void release_viewer() {
            viewer->close();
            if (!std::exchange(viewer_released, true))
                async::block_on(test->ex(), viewer->released());
        }
        void release_host() {
            host->close();
            if (!std::exchange(host_released, true)) async::block_on(test->ex(), host->released());
        }
        ~Ender() {
            release_viewer();
            release_host();
            host_events->set_host(nullptr);
        }
    } ender{this, host, viewer, host_events};
    const auto& addr = host->local_addr();
    auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    auto info = async::block_on(
        ex(),
        viewer->connect(quic::UdpAddress(boost::asio::ip::address_v4::loopback(), port), addr));
    ASSERT_TRUE(info) << info.error();
    auto accepted = async::block_on(ex(), viewer->accept());
    ASSERT_TRUE(accepted) << accepted.error();

    // Both pipelines run: pictures arrive, and the threads are up (host: capture, encode,
    // clipboard, cursor; viewer: clipboard).
    ASSERT_TRUE(
        eventually([&] { return host_events->has_joined() && host->controls(); }, kSessionWait));
    auto host_pipeline = host->controls();
    auto viewer_pipeline = viewer->controls();
    ASSERT_TRUE(viewer_pipeline);
    host_events->set_pipeline(host_pipeline);
    viewer_events->set_pipeline(viewer_pipeline);
    EXPECT_TRUE(eventually([&] { return viewer_events->frames() > 0; }, kSessionWait));
    EXPECT_GE(host_pipeline->threads.running(), 4u);
    EXPECT_GE(viewer_pipeline->threads.running(), 1u);

    if (ending == Ending::ViewerDisconnects) {
        ender.release_viewer();
        EXPECT_EQ(viewer_pipeline->threads.running(), 0u);
        // The host ends its side and listens again; by then its threads are gone.
        ASSERT_TRUE(eventually([&] { return host_events->has_left(); }, kSessionWait));
        EXPECT_EQ(host_events->threads_at_left(), 0u);
        EXPECT_TRUE(host_events->left_by_peer());
        EXPECT_TRUE(eventually(
            [&] { return host_events->last_status() == ConnectionStatus::Kind::Listening; },
            kSessionWait));
        ender.release_host();
    } else {
        if (ending == Ending::HostKicks) {
            // The host ends this viewer's session and listens again.
            host->end_pipeline();
            ASSERT_TRUE(eventually([&] { return host_events->has_left(); }, kSessionWait));
            EXPECT_FALSE(host_events->left_by_peer());
            EXPECT_TRUE(eventually(
                [&] { return host_events->last_status() == ConnectionStatus::Kind::Listening; },
                kSessionWait));
        } else {
            ender.release_host();
        }
        EXPECT_EQ(host_pipeline->threads.running(), 0u);
        // The viewer sees the connection end, reports it once its threads are gone, and can
        // tell that the host ended it (a lost connection would not say so).
        ASSERT_TRUE(eventually([&] { return viewer_events->has_left(); }, kSessionWait));
        EXPECT_EQ(viewer_events->threads_at_left(), 0u);
        EXPECT_TRUE(viewer_events->left_by_peer());
        ender.release_viewer();
    }
    EXPECT_EQ(host_pipeline->threads.running(), 0u);
    EXPECT_EQ(viewer_pipeline->threads.running(), 0u);
}

TEST_F(HostViewerSession, ViewerDisconnectsAndEveryThreadIsJoinedFirst) {
    run(Ending::ViewerDisconnects);
}

TEST_F(HostViewerSession, HostStopsAndEveryThreadIsJoinedFirst) {
    run(Ending::HostStops);
}

TEST_F(HostViewerSession, HostKicksAndEveryThreadIsJoinedFirst) {
    run(Ending::HostKicks);
}

}  // namespace
