#pragma once
// A hostile viewer for attack tests: it speaks the real transport and the real handshake with an
// identity of its own, but then writes whatever sealed frames the test asks for (replays, frames
// out of order, the host's own frames sent back, input and clipboard from a peer that may only
// watch, file offers under any name). It runs in the test process on its own async runtime; the
// host it attacks is a real vuzeruduze-ipc.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "clipboard/update.hpp"
#include "core/channels.hpp"
#include "core/heartbeat.hpp"
#include "core/input_message.hpp"
#include "core/secure_link.hpp"
#include "core/side_stop.hpp"
#include "core/stream_router.hpp"
#include "crypto/identity.hpp"
#include "crypto/noise.hpp"
#include "network/client.hpp"
#include "network/server.hpp"
#include "network/streams.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/support/process.hpp"
#include "transfer/chunker.hpp"
#include "transfer/messages.hpp"
#include "transfer/quic_channel.hpp"
#include "transfer/sender.hpp"

namespace vz::attack {

namespace quic = network::quic;
using async::Task;

// A host backend on an X display of its own.
class HostOnDisplay : public ::testing::Test {
  protected:
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 400;
    e2e::Backend make_host() {
        return e2e::Backend(host_home_.path(), {{"DISPLAY", xvfb_.display()}});
    }
    vz::testing::XvfbServer xvfb_{kWidth, kHeight};
    vz::testing::TempDir host_home_;
};

// The threads and open descriptors of a process.
struct Resources {
    size_t threads = 0;
    size_t fds = 0;
};

inline Resources resources_of(pid_t pid) {
    namespace fs = std::filesystem;
    auto count = [](const fs::path& dir) {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            ++n;
        return n;
    };
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    return {count(proc / "task"), count(proc / "fd")};
}

// Waits (polling, at most `limit`) until the process holds no more threads and descriptors than
// `before`; `after` is what it held last. False, with a failure that says how far off, when not.
inline bool resources_come_back(pid_t pid, const Resources& before, Resources& after,
                                std::chrono::seconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
        after = resources_of(pid);
        if (after.threads <= before.threads && after.fds <= before.fds) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "threads " << before.threads << " -> " << after.threads << ", descriptors "
                  << before.fds << " -> " << after.fds;
    return false;
}

// A fresh device identity (not stored anywhere).
inline crypto::DeviceIdentity fresh_identity() {
    auto params = crypto::noise_params();
    auto pair = crypto::generate_keypair(*params);
    return crypto::DeviceIdentity(
        std::vector<uint8_t>(pair->secret_key.begin(), pair->secret_key.end()),
        std::vector<uint8_t>(pair->public_key.begin(), pair->public_key.end()));
}

inline std::string fingerprint_of(const crypto::DeviceIdentity& id) {
    return crypto::compute_fingerprint(id.public_key);
}

inline quic::UdpAddress udp_address(const std::string& host_port) {
    auto colon = host_port.rfind(':');
    return quic::UdpAddress(boost::asio::ip::make_address(host_port.substr(0, colon)),
                            static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
}

inline std::vector<uint8_t> mouse_move(int32_t x, int32_t y) {
    core::InputEvent e;
    e.timestamp_us = 1;
    e.event = core::MouseMoveEvent{x, y};
    return core::encode_input_event(e);
}

inline std::vector<uint8_t> clipboard_text(const std::string& text) {
    clipboard::ClipboardUpdate u;
    u.timestamp_us = 1;
    u.format = clipboard::kUpdateText;
    u.data.assign(text.begin(), text.end());
    u.data_size = static_cast<uint32_t>(text.size());
    return clipboard::encode_update(u);
}

// Sealed frames the host sent on its video stream, kept as they arrived.
struct SealedLog {
    vz::Mutex mutex;
    std::vector<std::vector<uint8_t>> frames;
    size_t count() {
        vz::Lock lock(mutex);
        return frames.size();
    }
};

class HostilePeer {
  public:
    explicit HostilePeer(crypto::DeviceIdentity identity = fresh_identity())
        : identity_(std::move(identity)) {}
    VZ_SPAWNS ~HostilePeer() {
        close();
        runtime_.stop();  // no task of this peer runs while its members go
    }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    std::string fingerprint() const { return fingerprint_of(identity_); }
    async::asio::any_io_executor executor() { return runtime_.executor(); }

    // QUIC and the Noise handshake as the initiator; the host then asks its user.
    VZ_SPAWNS std::optional<std::string> connect(const std::string& addr) {
        auto task = do_connect(identity_, udp_address(addr));
        auto linked = async::block_on(runtime_.executor(), std::move(task));
        if (!linked) return linked.error();
        link_ = std::move(*linked);
        return std::nullopt;
    }

    const std::string& remote_fingerprint() const { return link_->secure.remote_fingerprint; }

    // Waits until the host admitted this peer (its video stream arrives), then keeps draining
    // the video, answers the heartbeat and opens its input stream.
    VZ_SPAWNS bool admitted(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto ciphers = core::derive_channel_ciphers(link_->secure.session_key, true);
        auto [input_enc, video_dec] =
            crypto::SecureTransport(link_->secure.session_key, true).split();
        (void)video_dec;
        input_.emplace(std::move(input_enc));
        clipboard_.emplace(std::move(*ciphers.clipboard).split().first);
        transfer_.emplace(transfer::share_cipher(std::move(*ciphers.transfer_recv)));
        auto task = do_admit(link_->connection, std::move(*ciphers.control), video_log_,
                             stop_.token(), limit);
        auto started = async::block_on(runtime_.executor(), std::move(task));
        if (!started) return false;
        router_ = std::move(started->router);
        input_stream_ = std::move(started->input);
        return true;
    }

    // Seals an input event with the next counter (the frame is returned, not sent).
    std::vector<uint8_t> seal_input(const std::vector<uint8_t>& plain) {
        return *input_->encrypt(plain);
    }
    std::vector<uint8_t> seal_clipboard(const std::vector<uint8_t>& plain) {
        return *clipboard_->encrypt(plain);
    }
    // Writes one frame, exactly as given, on the input stream.
    VZ_SPAWNS bool send_input_frame(const std::vector<uint8_t>& frame) {
        auto task = write_one(&*input_stream_, frame);
        return async::block_on(runtime_.executor(), std::move(task));
    }
    // Writes bytes exactly as given on the input stream, unframed (a length header of any
    // value, for instance).
    VZ_SPAWNS bool send_input_raw(const std::vector<uint8_t>& bytes) {
        auto task = write_raw(&*input_stream_, bytes);
        return async::block_on(runtime_.executor(), std::move(task));
    }
    // How the connection ended, once the host has closed it (waits at most `limit`).
    std::optional<quic::CloseInfo> closed_within(std::chrono::milliseconds limit) {
        for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
            if (auto info = link_->connection.close_info()) return info;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Opens the clipboard stream (once) and writes one frame exactly as given.
    VZ_SPAWNS bool send_clipboard_frame(const std::vector<uint8_t>& frame) {
        if (!clipboard_stream_) {
            auto open = network::open_bidi(link_->connection, network::StreamType::Clipboard);
            auto opened = async::block_on(runtime_.executor(), std::move(open));
            if (!opened) return false;
            clipboard_stream_.emplace(std::move(*opened));
        }
        auto task = write_one(&clipboard_stream_->send, frame);
        return async::block_on(runtime_.executor(), std::move(task));
    }

    // Offers `file` under `name` with the real sender on a new file-transfer stream; the outcome
    // arrives later through the returned handle.
    struct Offer {
        std::shared_ptr<std::optional<transfer::SendResult>> result =
            std::make_shared<std::optional<transfer::SendResult>>();
        std::shared_ptr<vz::Mutex> mutex = std::make_shared<vz::Mutex>();
        std::optional<transfer::SendResult> get() const {
            vz::Lock lock(*mutex);
            return *result;
        }
    };
    // `after_first_chunk` runs once the first chunk is on its way, before the next is read.
    VZ_SPAWNS Offer offer_file(const std::filesystem::path& file, const std::string& name,
                     std::function<void()> after_first_chunk = {}) {
        Offer offer;
        auto once = std::make_shared<std::function<void()>>(std::move(after_first_chunk));
        transfer::ProgressSink progress = [once](const transfer::TransferProgress& p) {
            if (*once && p.chunks_completed >= 1) std::exchange(*once, nullptr)();
        };
        async::spawn_detached(runtime_.executor(),
                              do_offer(link_->connection, transfer_->first, transfer_->second, file,
                                       name, std::move(progress), offer));
        return offer;
    }

    // Takes the host's next file as a bare receiver of another make might: accepts the offer,
    // reads `chunks` chunks, then only asks the host to stop sending (STOP_SENDING with `code`,
    // its own side of the stream left open) and holds the stream until the peer closes. When it
    // stopped arrives through the returned handle.
    struct BareStop {
        std::shared_ptr<vz::Mutex> mutex = std::make_shared<vz::Mutex>();
        std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> at =
            std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
        std::optional<std::chrono::steady_clock::time_point> stopped() const {
            vz::Lock lock(*mutex);
            return *at;
        }
    };
    VZ_SPAWNS BareStop stop_incoming_file(int chunks, uint64_t code) {
        BareStop handle;
        // One cipher for all the host's files: its counter carries on from one to the next.
        if (!incoming_transfer_) {
            auto ciphers = core::derive_channel_ciphers(link_->secure.session_key, true);
            incoming_transfer_.emplace(transfer::share_cipher(std::move(*ciphers.transfer)));
        }
        async::spawn_detached(runtime_.executor(), do_bare_stop(router_, incoming_transfer_->first,
                                                                incoming_transfer_->second, chunks,
                                                                code, handle, stop_.token()));
        return handle;
    }

    SealedLog& video() { return video_log_; }

    // Closes the connection and gives the close a moment to reach the host.
    VZ_SPAWNS void close() {
        stop_.request_stop();
        if (link_ && link_->connection) {
            network::close_connection(link_->connection);
            async::block_on(runtime_.executor(), async::sleep_for(std::chrono::milliseconds(200)));
        }
        link_.reset();
    }

  private:
    struct Admission {
        std::shared_ptr<core::StreamRouter> router;
        quic::SendStream input;
    };

    static Task<std::expected<core::SecureLink, std::string>> do_connect(
        crypto::DeviceIdentity identity, quic::UdpAddress addr) {
        auto endpoint = network::create_client_endpoint(network::NetworkConfig{});
        if (!endpoint) co_return std::unexpected(endpoint.error().text());
        auto connect = network::connect_to_server(*endpoint, addr);
        auto connected = co_await std::move(connect);
        if (!connected) co_return std::unexpected(connected.error().text());
        auto handshake = core::establish_secure_link(connected->connection, std::move(identity),
                                                     crypto::HandshakeRole::Initiator);
        co_return co_await std::move(handshake);
    }

    static Task<> drain_video(quic::RecvStream recv, SealedLog* log, async::StopToken stop) {
        while (!stop.stop_requested()) {
            auto read = network::read_frame(recv);
            auto frame = co_await std::move(read);
            if (!frame || !*frame) co_return;
            vz::Lock lock(log->mutex);
            if (log->frames.size() < 64) log->frames.push_back(***frame);
        }
    }

    static Task<std::optional<Admission>> do_admit(quic::Connection connection,
                                                   crypto::SecureTransport control, SealedLog& log,
                                                   async::StopToken stop,
                                                   std::chrono::seconds limit) {
        auto accept = network::accept_uni(connection);
        auto bounded = async::with_timeout(std::move(accept), limit);
        auto video = co_await std::move(bounded);
        if (!video || !*video) co_return std::nullopt;
        auto ex = co_await boost::asio::this_coro::executor;
        async::spawn_detached(ex, drain_video(std::move((*video)->recv), &log, stop));
        auto router = core::StreamRouter::create(connection);
        auto [enc, dec] = std::move(control).split();
        core::HeartbeatInputs hb{router,         std::move(enc),
                                 std::move(dec), std::make_shared<std::atomic<uint64_t>>(0),
                                 false,          core::SessionStopSignal::from_token(stop),
                                 [] {},          core::HeartbeatTimings{}};
        core::spawn_heartbeat(ex, std::move(hb));
        auto open = network::open_uni(connection, network::StreamType::Input);
        auto input = co_await std::move(open);
        if (!input) co_return std::nullopt;
        co_return Admission{router, std::move(*input)};
    }

    static Task<bool> write_raw(quic::SendStream* stream, std::vector<uint8_t> bytes) {
        auto written = co_await stream->write(bytes);
        co_return written.has_value();
    }

    static Task<bool> write_one(quic::SendStream* stream, std::vector<uint8_t> frame) {
        auto write = network::write_frame(*stream, frame);
        auto written = co_await std::move(write);
        co_return written.has_value();
    }

    static Task<> do_offer(quic::Connection connection, transfer::SharedEncryptor enc,
                           transfer::SharedDecryptor dec, std::filesystem::path file,
                           std::string name, transfer::ProgressSink progress, Offer offer) {
        auto source = transfer::SourceFile::open(file);
        if (!source) {
            vz::Lock lock(*offer.mutex);
            *offer.result = std::unexpected(
                transfer::SendError{transfer::SendError::Kind::Transfer, source.error().text()});
            co_return;
        }
        auto open = network::open_bidi(connection, network::StreamType::FileTransfer);
        auto stream = co_await std::move(open);
        if (!stream) {
            vz::Lock lock(*offer.mutex);
            *offer.result = std::unexpected(
                transfer::SendError{transfer::SendError::Kind::Network, stream.error().text()});
            co_return;
        }
        auto channel = std::make_unique<transfer::QuicMessageChannel>(
            std::move(stream->send), std::move(stream->recv), std::move(enc), std::move(dec));
        static int next_id = 0;
        auto task = transfer::send_file_chunked(std::move(channel), std::move(*source),
                                                "xfer-attack-" + std::to_string(++next_id), name,
                                                std::move(progress), async::StopSource());
        auto sent = co_await std::move(task);
        vz::Lock lock(*offer.mutex);
        *offer.result = std::move(sent);
    }

    static Task<> do_bare_stop(std::shared_ptr<core::StreamRouter> router,
                               transfer::SharedEncryptor enc, transfer::SharedDecryptor dec,
                               int chunks, uint64_t code, BareStop handle, async::StopToken stop) {
        auto accept = router->accept_bidi(network::StreamType::FileTransfer);
        auto accepted = co_await std::move(accept);
        if (!accepted) co_return;
        auto read_request = network::read_frame(accepted->recv);
        auto request_frame = co_await std::move(read_request);
        if (!request_frame || !*request_frame) co_return;
        std::string id;
        {
            auto lock = co_await dec->lock();
            auto plain = lock->decrypt(***request_frame);
            if (!plain) co_return;
            auto request = transfer::decode_transfer_request(*plain);
            if (!request) co_return;
            id = request->transfer_id;
        }
        std::vector<uint8_t> answer;
        {
            auto lock = co_await enc->lock();
            auto sealed = lock->encrypt(
                transfer::encode(transfer::TransferResponse{id, transfer::kStatusAccepted, 0}));
            if (!sealed) co_return;
            answer = std::move(*sealed);
        }
        auto write = network::write_frame(accepted->send, answer);
        if (!co_await std::move(write)) co_return;
        for (int i = 0; i < chunks; ++i) {
            auto read = network::read_frame(accepted->recv);
            auto chunk = co_await std::move(read);
            if (!chunk || !*chunk) co_return;
        }
        {
            vz::Lock lock(*handle.mutex);
            *handle.at = std::chrono::steady_clock::now();
        }
        accepted->recv.stop(code);
        co_await stop.wait();
    }

    crypto::DeviceIdentity identity_;
    async::Runtime runtime_{2};
    async::StopSource stop_;
    std::optional<core::SecureLink> link_;
    SealedLog video_log_;
    std::shared_ptr<core::StreamRouter> router_;
    std::optional<crypto::Encryptor> input_;
    std::optional<crypto::Encryptor> clipboard_;
    std::optional<std::pair<transfer::SharedEncryptor, transfer::SharedDecryptor>> transfer_;
    std::optional<std::pair<transfer::SharedEncryptor, transfer::SharedDecryptor>>
        incoming_transfer_;
    std::optional<quic::SendStream> input_stream_;
    std::optional<quic::BidiStream> clipboard_stream_;
};

// The peer connects to a real host at `addr`, the host's user says yes, and the peer sees its
// video stream while the host shows Connected.
VZ_SPAWNS inline void admit_peer(e2e::Backend& host, HostilePeer& peer, const std::string& addr) {
    using namespace std::chrono_literals;
    auto failed = peer.connect(addr);
    ASSERT_FALSE(failed) << *failed;
    auto prompt = host.wait_event("viewer-fingerprint", 30s);
    ASSERT_TRUE(prompt) << host.stderr_text();
    ASSERT_EQ((*prompt)["fingerprint"], peer.fingerprint());
    ASSERT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    ASSERT_TRUE(peer.admitted()) << host.stderr_text();
    ASSERT_TRUE(host.wait_status("Connected", 30s)) << host.stderr_text();
}

}  // namespace vz::attack
