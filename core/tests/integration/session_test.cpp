// A host session and a viewer session in one process on loopback, with a private Xvfb for the
// host's screen, pointer, input and clipboard: the session runs, and however it ends, every thread
// it started has been joined by the time the session reports its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include "base/lock.hpp"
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
#include "network/client.hpp"
#include "network/server.hpp"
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
        vz::Lock lock(m_);
        statuses_.push_back(s.kind);
        co_return;
    }
    async::Task<> prompt(HostFingerprintInfo info) override {
        {
            vz::Lock lock(m_);
            prompted_.push_back(info.fingerprint);
        }
        std::shared_ptr<HostSession> h;
        {
            vz::Lock lock(m_);
            h = host;
        }
        if (h) (void)h->answer_prompt(true);
        co_return;
    }
    async::Task<> joined(std::string) override {
        joined_ = true;
        co_return;
    }
    async::Task<> left(std::string, core::SessionEnd end) override {
        vz::Lock lock(m_);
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
        vz::Lock lock(m_);
        return left_;
    }
    bool left_by_peer() {
        vz::Lock lock(m_);
        return left_by_peer_;
    }
    size_t threads_at_left() {
        vz::Lock lock(m_);
        return threads_at_left_;
    }
    int frames() const { return frames_; }
    // The fingerprints the host's user was asked about, in order.
    std::vector<std::string> prompted() {
        vz::Lock lock(m_);
        return prompted_;
    }
    ConnectionStatus::Kind last_status() {
        vz::Lock lock(m_);
        return statuses_.empty() ? ConnectionStatus::Kind::Disconnected : statuses_.back();
    }
    void set_pipeline(std::shared_ptr<PipelineControls> p) {
        vz::Lock lock(m_);
        pipeline = std::move(p);
    }

    // The host whose prompts this side answers (none: prompts stay unanswered).
    void set_host(std::shared_ptr<HostSession> h) {
        vz::Lock lock(m_);
        host = std::move(h);
    }

  private:
    vz::Mutex m_;
    std::shared_ptr<HostSession> host;
    std::shared_ptr<PipelineControls> pipeline;
    std::vector<ConnectionStatus::Kind> statuses_;
    std::vector<std::string> prompted_;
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

// A book whose look-up throws for the first `throws` viewers, as any step of an admission might.
class ThrowingBook final : public PeerBook {
  public:
    explicit ThrowingBook(int throws) : throws_(throws) {}
    async::Task<PeerStanding> standing(std::string) override {
        if (throws_.fetch_sub(1) > 0) throw std::runtime_error("the book broke");
        co_return PeerStanding{};
    }
    async::Task<bool> remember(std::string, std::string) override { co_return false; }
    async::Task<std::optional<H264Recorder>> running_recording() override {
        co_return std::nullopt;
    }

  private:
    std::atomic<int> throws_;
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

// A peer with a proven key that closes right after the handshake's last message: its close may
// reach the host before the host has even asked about it. Again and again, that ends only its
// own attempt: the host asks about the next viewer, and closes when told to.
TEST_F(HostViewerSession, PeersClosingRightAfterTheirHandshakeEndOnlyTheirOwnAttempts) {
    vz::testing::XvfbServer xvfb(320, 240);
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto host_events = std::make_shared<Recorder>();  // no host set: nobody answers a prompt
    auto book = std::make_shared<OpenBook>();
    HostSessionOptions ho;
    ho.config = config("host", SessionRole::Host);
    ho.identity = identity(ho.config);
    auto started = async::block_on(ex(), HostSession::start(std::move(ho), host_events, book));
    ASSERT_TRUE(started) << started.error();
    auto host = *started;
    async::spawn_detached(ex(), host->listen());
    const auto& addr = host->local_addr();
    const quic::UdpAddress target(
        boost::asio::ip::address_v4::loopback(),
        static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));

    auto stranger_config = config("stranger", SessionRole::Viewer);
    const auto stranger = identity(stranger_config);
    // True when the handshake completed (and the connection was closed at once); false when the
    // host refused the attempt, busy with the one before.
    auto hit_and_run = [](crypto::DeviceIdentity id, quic::UdpAddress to) -> async::Task<bool> {
        auto endpoint = network::create_client_endpoint(network::NetworkConfig{});
        if (!endpoint) co_return false;
        auto connect = network::connect_to_server(*endpoint, to);
        auto connected = co_await std::move(connect);
        if (!connected) co_return false;
        auto handshake = establish_secure_link(connected->connection, std::move(id),
                                               crypto::HandshakeRole::Initiator);
        auto linked = co_await std::move(handshake);
        if (!linked) co_return false;
        network::close_connection(linked->connection);
        co_return true;
    };
    size_t completed = 0;
    for (int tries = 0; completed < 40 && tries < 4000; ++tries) {
        auto attempt = async::with_timeout(hit_and_run(stranger, target), kSessionWait);
        auto done = async::block_on(ex(), std::move(attempt));
        ASSERT_TRUE(done) << "no answer to a handshake after " << completed << " strangers";
        if (*done) {
            ++completed;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_EQ(completed, 40u);

    // A viewer that stays is asked about.
    auto viewer_config = config("viewer", SessionRole::Viewer);
    const auto viewer_identity = identity(viewer_config);
    const std::string viewer_fingerprint = crypto::compute_fingerprint(viewer_identity.public_key);
    std::shared_ptr<ViewerSession> viewer;
    bool asked = false;
    for (auto deadline = std::chrono::steady_clock::now() + kSessionWait;
         !asked && std::chrono::steady_clock::now() < deadline;) {
        if (viewer) {
            viewer->close();
            async::block_on(ex(), viewer->released());
        }
        ViewerSessionOptions vo;
        vo.config = viewer_config;
        vo.identity = viewer_identity;
        viewer = ViewerSession::create(std::move(vo), std::make_shared<Recorder>(), book);
        auto info = async::block_on(ex(), viewer->connect(target, addr));
        if (!info) {
            std::this_thread::sleep_for(20ms);  // the last stranger's attempt is still let go
            continue;
        }
        asked = eventually(
            [&] {
                auto p = host_events->prompted();
                return !p.empty() && p.back() == viewer_fingerprint;
            },
            kSessionWait);
    }
    EXPECT_TRUE(asked);
    viewer->close();
    async::block_on(ex(), viewer->released());
    host->close();
    async::block_on(ex(), host->released());
}

// An exception in the middle of an admission frees the host: it says it listens again, the
// viewer's connection is closed, and the next viewer is asked about and admitted.
TEST_F(HostViewerSession, AnExceptionInAnAdmissionLeavesTheHostListening) {
    vz::testing::XvfbServer xvfb(320, 240);
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto host_events = std::make_shared<Recorder>();
    auto book = std::make_shared<ThrowingBook>(1);
    HostSessionOptions ho;
    ho.config = config("host", SessionRole::Host);
    ho.identity = identity(ho.config);
    ho.clipboard_sync_flag = std::make_shared<std::atomic<bool>>(false);
    auto started = async::block_on(ex(), HostSession::start(std::move(ho), host_events, book));
    ASSERT_TRUE(started) << started.error();
    auto host = *started;
    host_events->set_host(host);
    // The recorder answers through the host, which reports to the recorder: let go at the end.
    struct Unlink {
        std::shared_ptr<Recorder> events;
        ~Unlink() { events->set_host(nullptr); }
    } unlink{host_events};
    async::spawn_detached(ex(), host->listen());
    const auto& addr = host->local_addr();
    const quic::UdpAddress target(
        boost::asio::ip::address_v4::loopback(),
        static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    auto viewer_config = config("viewer", SessionRole::Viewer);
    const auto viewer_identity = identity(viewer_config);
    auto make_viewer = [&](std::shared_ptr<Recorder> events) {
        ViewerSessionOptions vo;
        vo.config = viewer_config;
        vo.identity = viewer_identity;
        vo.clipboard_sync_flag = std::make_shared<std::atomic<bool>>(false);
        return ViewerSession::create(std::move(vo), std::move(events),
                                     std::make_shared<OpenBook>());
    };

    // The first admission throws: the viewer is let go (its connection closed), the host listens.
    auto first_events = std::make_shared<Recorder>();
    auto first = make_viewer(first_events);
    // The close comes right after the handshake: the connect fails with it, or the attempt
    // reports that the host left.
    auto refused = async::block_on(ex(), first->connect(target, addr));
    EXPECT_TRUE(!refused || eventually([&] { return first_events->has_left(); }, kSessionWait));
    EXPECT_TRUE(
        eventually([&] { return host_events->last_status() == ConnectionStatus::Kind::Listening; },
                   kSessionWait));
    EXPECT_TRUE(host_events->prompted().empty());
    first->close();
    async::block_on(ex(), first->released());

    // The next viewer is asked about (and admitted: the recorder answers yes).
    auto second_events = std::make_shared<Recorder>();
    auto second = make_viewer(second_events);
    auto info = async::block_on(ex(), second->connect(target, addr));
    ASSERT_TRUE(info) << info.error();
    auto accepted = async::block_on(ex(), second->accept());
    EXPECT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(host_events->prompted().size(), 1u);
    EXPECT_TRUE(eventually([&] { return host_events->has_joined(); }, kSessionWait));
    second->close();
    async::block_on(ex(), second->released());
    // The host ends its side of the session (its threads joined) before it is closed.
    EXPECT_TRUE(eventually([&] { return host_events->has_left(); }, kSessionWait));
    host->close();
    async::block_on(ex(), host->released());
}

}  // namespace
