// A hostile host against a real viewer: it speaks the real transport and handshake, then sends
// what no real host would (frames of the largest size the wire allows, full of garbage; a frame
// over that size). And a hostile viewer whose input stream breaks the size limit against a real
// host. The viewer's memory stays bounded, and a stream that fails ends the session on both
// sides with its reason.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "base/lock.hpp"
#include "audio/packet.hpp"
#include "core/session.hpp"
#include "core/video_frame.hpp"
#include "tests/attack/peer.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using vz::async::Task;
using vz::e2e::Backend;
using vz::e2e::Json;
using vz::testing::PulseServer;
using vz::testing::TempDir;
namespace quic = vz::network::quic;
namespace network = vz::network;
namespace core = vz::core;
namespace crypto = vz::crypto;
namespace async = vz::async;

constexpr uint64_t kMiB = 1024 * 1024;

// The largest plaintext whose sealed frame still fits the wire's limit.
constexpr size_t kLargestPlain = network::MAX_FRAME_SIZE - 64;

// Listens on loopback, takes one viewer through the handshake as the responder and then sends
// whatever the test asks on the host's streams.
class HostileHost {
  public:
    HostileHost() {
        network::NetworkConfig cfg;
        cfg.bind_addr = quic::UdpAddress(boost::asio::ip::make_address("127.0.0.1"), 0);
        auto made = async::block_on(runtime_.executor(), network::create_server_endpoint(cfg));
        if (!made) return;
        server_ = made->endpoint;
        addr_ = "127.0.0.1:" + std::to_string(made->local_addr.port());
    }
    ~HostileHost() {
        stop_.request_stop();
        if (link_) link_->connection.close(0, "connection closed");
        if (server_) network::close_server(*server_);
        async::block_on(runtime_.executor(), async::sleep_for(200ms));
        runtime_.stop();  // no task of this host runs while its members go
    }
    const std::string& addr() const { return addr_; }

    // Accepts the next connection and runs the handshake (in the background: the viewer's
    // connect call waits for it).
    std::future<bool> accept() {
        return std::async(std::launch::async, [this] {
            auto linked = async::block_on(runtime_.executor(), do_accept(*server_, identity_));
            if (!linked) return false;
            link_ = std::move(*linked);
            return true;
        });
    }

    // Admits the viewer: opens the video stream (what the viewer's start waits for), answers
    // its heartbeat and opens the audio stream.
    bool admit() {
        auto ciphers = core::derive_channel_ciphers(link_->secure.session_key, false);
        auto [video_enc, input_dec] = std::move(link_->secure.transport).split();
        (void)input_dec;
        video_enc_.emplace(std::move(video_enc));
        audio_enc_.emplace(std::move(*ciphers.audio).split().first);
        auto task = do_admit(link_->connection, std::move(*ciphers.control), stop_.token());
        auto streams = async::block_on(runtime_.executor(), std::move(task));
        if (!streams) return false;
        video_.emplace(std::move(streams->first));
        audio_.emplace(std::move(streams->second));
        return true;
    }

    bool send_video(const std::vector<uint8_t>& plain) { return send(*video_, *video_enc_, plain); }
    bool send_audio(const std::vector<uint8_t>& plain) { return send(*audio_, *audio_enc_, plain); }
    // Bytes exactly as given on the video stream, unframed.
    bool send_video_raw(const std::vector<uint8_t>& bytes) {
        auto task = write_raw(&*video_, bytes);
        return async::block_on(runtime_.executor(), std::move(task));
    }

    std::optional<quic::CloseInfo> closed_within(std::chrono::milliseconds limit) {
        for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
            if (auto info = link_->connection.close_info()) return info;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

  private:
    bool send(quic::SendStream& stream, crypto::Encryptor& enc, const std::vector<uint8_t>& plain) {
        std::vector<uint8_t> sealed;
        {
            vz::Lock lock(seal_mutex_);
            auto s = enc.encrypt(plain);
            if (!s) return false;
            sealed = std::move(*s);
        }
        auto task = write_one(&stream, std::move(sealed));
        return async::block_on(runtime_.executor(), std::move(task));
    }

    static Task<std::expected<core::SecureLink, std::string>> do_accept(
        quic::Endpoint server, crypto::DeviceIdentity identity) {
        auto accept = network::accept_connection(server);
        auto accepted = co_await std::move(accept);
        if (!accepted) co_return std::unexpected(accepted.error().text());
        if (!*accepted) co_return std::unexpected(std::string("server closed"));
        auto handshake = core::establish_secure_link((*accepted)->connection, std::move(identity),
                                                     crypto::HandshakeRole::Responder);
        co_return co_await std::move(handshake);
    }

    static Task<std::optional<std::pair<quic::SendStream, quic::SendStream>>> do_admit(
        quic::Connection connection, crypto::SecureTransport control, async::StopToken stop) {
        auto open_video = network::open_uni(connection, network::StreamType::Video);
        auto video = co_await std::move(open_video);
        if (!video) co_return std::nullopt;
        auto ex = co_await boost::asio::this_coro::executor;
        auto router = core::StreamRouter::create(connection);
        auto [enc, dec] = std::move(control).split();
        core::HeartbeatInputs hb{router,         std::move(enc),
                                 std::move(dec), std::make_shared<std::atomic<uint64_t>>(0),
                                 true,           core::SessionStopSignal::from_token(stop),
                                 [] {},          core::HeartbeatTimings{}};
        core::spawn_heartbeat(ex, std::move(hb));
        auto open_audio = network::open_uni(connection, network::StreamType::Audio);
        auto audio = co_await std::move(open_audio);
        if (!audio) co_return std::nullopt;
        co_return std::pair{std::move(*video), std::move(*audio)};
    }

    static Task<bool> write_one(quic::SendStream* stream, std::vector<uint8_t> frame) {
        auto write = network::write_frame(*stream, frame);
        auto written = co_await std::move(write);
        co_return written.has_value();
    }
    static Task<bool> write_raw(quic::SendStream* stream, std::vector<uint8_t> bytes) {
        auto written = co_await stream->write(bytes);
        co_return written.has_value();
    }

    crypto::DeviceIdentity identity_ = vz::attack::fresh_identity();
    async::Runtime runtime_{2};
    async::StopSource stop_;
    std::optional<quic::Endpoint> server_;
    std::string addr_;
    std::optional<core::SecureLink> link_;
    vz::Mutex seal_mutex_;
    std::optional<crypto::Encryptor> video_enc_;
    std::optional<crypto::Encryptor> audio_enc_;
    std::optional<quic::SendStream> video_;
    std::optional<quic::SendStream> audio_;
};

// VmRSS and VmHWM of a process, in bytes.
struct Memory {
    uint64_t rss = 0;
    uint64_t peak = 0;
};
Memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        uint64_t kib = 0;
        fields >> key >> kib;
        if (key == "VmRSS:") m.rss = kib * 1024;
        if (key == "VmHWM:") m.peak = kib * 1024;
    }
    return m;
}

std::vector<uint8_t> garbage(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const uint32_t v = rng();
        std::memcpy(out.data() + i, &v, 4);
    }
    return out;
}

// An H.264 frame header in front of garbage, filling the largest frame the wire carries.
std::vector<uint8_t> garbage_video(uint32_t seed) {
    auto payload = garbage(kLargestPlain - 10, seed);
    // Start codes and NAL headers of a picture here and there, so the decoder has work to do.
    for (size_t at = 0; at + 5 < payload.size(); at += 64 * 1024) {
        payload[at] = 0, payload[at + 1] = 0, payload[at + 2] = 0, payload[at + 3] = 1;
        payload[at + 4] = (at == 0) ? 0x67 : 0x65;
    }
    return core::build_video_frame(vz::codec::CodecKind::H264, 1920, 1080, true, payload);
}

// An audio packet of the largest size: 48 kHz stereo, quiet samples.
std::vector<uint8_t> large_audio(uint32_t sequence) {
    std::vector<uint8_t> out;
    auto put = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(48000, 4);
    put(2, 2);
    put(sequence, 4);
    const size_t samples = (kLargestPlain - vz::audio::kPacketHeaderSize) / 4;
    out.reserve(vz::audio::kPacketHeaderSize + samples * 4);
    for (size_t i = 0; i < samples; ++i) put(0x3c23d70a /* 0.01f */, 4);
    return out;
}

// The viewer's environment: its own audio server, and under AddressSanitizer a small quarantine,
// so that freed memory goes back to the system as it would without the sanitizer and the
// resident size measures what the viewer holds.
std::map<std::string, std::string> viewer_env(const PulseServer& pulse) {
    auto env = pulse.client_env();
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") +
                          "quarantine_size_mb=8:thread_local_quarantine_size_kb=256";
    return env;
}

bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

class HostileHostTest : public ::testing::Test {
  protected:
    // The viewer connects to the hostile host and accepts it; both sides run the session.
    void connect(Backend& viewer, HostileHost& host) {
        auto accepted = host.accept();
        auto info = viewer.call("connect_to_peer", {{"addr", host.addr()}});
        ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
        ASSERT_TRUE(accepted.get());
        auto confirm = viewer.send_async("confirm_fingerprint", {{"accepted", true}});
        ASSERT_TRUE(host.admit());
        auto confirmed = viewer.answer(confirm, 30s);
        ASSERT_EQ(confirmed["ok"], nullptr) << confirmed.dump() << viewer.stderr_text();
        ASSERT_EQ(viewer.status()["type"], "Connected");
    }

    TempDir viewer_home_;
    PulseServer pulse_;
};

// Video and audio frames of the largest size, full of garbage, as fast as the viewer takes them:
// the viewer's memory stays bounded (every queue from the network to the decoder and the player
// is bounded in bytes), the session goes on, and then one frame over the size limit ends it on
// both sides with its reason.
TEST_F(HostileHostTest, LargestFramesKeepTheViewersMemoryBoundedAndAnOversizeFrameEndsTheSession) {
    Backend viewer(viewer_home_.path(), viewer_env(pulse_));
    HostileHost host;
    ASSERT_FALSE(host.addr().empty());
    connect(viewer, host);
    if (HasFatalFailure()) return;
    const Memory before = memory_of(viewer.pid());

    // 40 of each: about 1.3 GiB, far more than the viewer may hold.
    constexpr int kFrames = 40;
    std::atomic<bool> audio_ok{true};
    std::thread audio([&] {
        for (int i = 0; i < kFrames && audio_ok; ++i)
            audio_ok = host.send_audio(large_audio(static_cast<uint32_t>(i)));
    });
    const auto video_frame = garbage_video(1);
    bool video_ok = true;
    for (int i = 0; i < kFrames && video_ok; ++i) video_ok = host.send_video(video_frame);
    audio.join();
    EXPECT_TRUE(video_ok && audio_ok) << viewer.stderr_text();
    std::this_thread::sleep_for(2s);              // what is queued is decoded and played meanwhile
    const Memory peak = memory_of(viewer.pid());  // VmHWM: the highest it ever was
    ASSERT_TRUE(viewer.alive());
    EXPECT_EQ(viewer.status()["type"], "Connected");

    // Under the sanitizer the program's own memory is larger (shadow, redzones, the quarantine
    // set small above); what the flood adds is bounded the same way.
    const uint64_t growth = peak.peak > before.rss ? peak.peak - before.rss : 0;
    RecordProperty("viewer_rss_before_mib", static_cast<int>(before.rss / kMiB));
    RecordProperty("viewer_peak_mib", static_cast<int>(peak.peak / kMiB));
    std::cout << "viewer resident before " << before.rss / kMiB << " MiB, peak " << peak.peak / kMiB
              << " MiB (growth " << growth / kMiB << " MiB)\n";
    if (under_address_sanitizer())
        EXPECT_LT(growth, 300 * kMiB - 64 * kMiB);
    else
        EXPECT_LT(peak.peak, 300 * kMiB);

    // One frame over the limit: its length header and the start of its payload.
    std::vector<uint8_t> oversize = {0x01, 0x00, 0x00, 0x01};
    oversize.resize(4 + 4096, 0xAB);
    ASSERT_TRUE(host.send_video_raw(oversize));
    EXPECT_TRUE(viewer.wait_status("Disconnected", 20s)) << viewer.stderr_text();
    auto status = viewer.status();
    EXPECT_EQ(status["end_reason"], "stream_failed") << status.dump();
    EXPECT_NE(status["end_detail"].get<std::string>().find("frame too large: 16777217 bytes"),
              std::string::npos)
        << status.dump();
    auto closed = host.closed_within(10s);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->closed_by_peer());
    EXPECT_EQ(closed->code, static_cast<uint64_t>(core::EndCode::StreamFailed));
    EXPECT_NE(closed->reason.find("video recv failed"), std::string::npos) << closed->reason;
}

// A viewer's input frame over the size limit ends the session: the host says why on its screen
// and goes back to listening, and the viewer learns the reason from the close.
TEST(HostileViewer, AnOversizeInputFrameEndsTheSessionOnBothSides) {
    vz::testing::XvfbServer xvfb(640, 400);
    TempDir home;
    Backend host(home.path(), {{"DISPLAY", xvfb.display()}});
    const std::string addr = vz::e2e::start_host(host, {{"quality", "low"}});
    vz::attack::HostilePeer peer;
    vz::attack::admit_peer(host, peer, addr);
    if (HasFatalFailure()) return;

    std::vector<uint8_t> oversize = {0x01, 0x00, 0x00, 0x01};
    oversize.resize(4 + 4096, 0xAB);
    ASSERT_TRUE(peer.send_input_raw(oversize));
    auto warning = host.wait_event("connection-warning", 20s);
    ASSERT_TRUE(warning) << host.stderr_text();
    EXPECT_NE((*warning)["message"].get<std::string>().find("Session ended: input recv ended:"),
              std::string::npos)
        << warning->dump();
    EXPECT_NE((*warning)["message"].get<std::string>().find("frame too large: 16777217 bytes"),
              std::string::npos)
        << warning->dump();
    EXPECT_TRUE(host.wait_status("Listening", 20s)) << host.status().dump();
    auto closed = peer.closed_within(10s);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->closed_by_peer());
    EXPECT_EQ(closed->code, static_cast<uint64_t>(core::EndCode::StreamFailed));
}

}  // namespace
