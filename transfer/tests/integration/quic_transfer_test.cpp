// Sender and receiver over a real QUIC connection on loopback, each message sealed with the
// transfer cipher: a multi-MiB file intact, cancel from either side in every phase, a wrong key.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <iostream>
#include "base/lock.hpp"
#include <tuple>

#include "network/streams.hpp"
#include "network/tests/quic_test_support.hpp"
#include "transfer/file_pool.hpp"
#include "transfer/messages.hpp"
#include "transfer/receiver.hpp"
#include "transfer/sender.hpp"
#include "transfer/tests/transfer_test_support.hpp"

namespace vz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using network::quic::Connection;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::array<uint8_t, 32> key(uint8_t fill) {
    std::array<uint8_t, 32> k{};
    k.fill(fill);
    return k;
}

class QuicTransfer : public network::testing::Loopback {
  protected:
    // The file threads may still hold this runtime's executor for a moment after a transfer ends.
    ~QuicTransfer() { drain_file_pool(); }

    testing::TempDir tmp;
    fs::path downloads = fs::path(tmp.path()) / "downloads";
    test::ProgressLog sender_log, receiver_log;
    async::StopSource sender_cancel, receiver_cancel;
    std::function<void(const TransferProgress&)> on_receiver_progress;

    // The receiving side: accepts the next stream, checks its type and runs the receiver.
    static async::Task<ReceiveReport> accept_and_receive(Connection connection, SharedEncryptor enc,
                                                         SharedDecryptor dec,
                                                         ReceiveOptions options,
                                                         ProgressSink progress,
                                                         async::StopSource cancel) {
        auto accepted = co_await network::accept_bidi(connection);
        if (!accepted || accepted->type != network::StreamType::FileTransfer)
            co_return ReceiveReport{};
        OfferDecider yes = [](FileTransferOffer) -> async::Task<bool> { co_return true; };
        auto task = receive_transfer_on_stream(
            std::move(accepted->send), std::move(accepted->recv), std::move(enc), std::move(dec),
            std::move(options), std::move(yes), std::move(progress), std::move(cancel));
        co_return co_await std::move(task);
    }

    std::tuple<SendResult, ReceiveReport> run_transfer(const fs::path& source,
                                                       uint8_t sender_key = 7,
                                                       uint8_t receiver_key = 7) {
        auto p = connect_pair();
        // The viewer (client) is the initiator; its outgoing cipher and the host's incoming one
        // share a key.
        auto [s_enc, s_dec] = share_cipher(crypto::SecureTransport(key(sender_key), true));
        auto [r_enc, r_dec] = share_cipher(crypto::SecureTransport(key(receiver_key), false));
        ProgressSink receiver_sink = [this,
                                      base = receiver_log.sink()](const TransferProgress& pr) {
            base(pr);
            if (on_receiver_progress) on_receiver_progress(pr);
        };
        auto sending = send_file_on_connection(p.client_side.connection, s_enc, s_dec, source,
                                               "xfer-q", sender_log.sink(), sender_cancel);
        auto receiving =
            accept_and_receive(p.server_side.connection, r_enc, r_dec, ReceiveOptions{downloads},
                               receiver_sink, receiver_cancel);
        return run([](auto s, auto r) -> async::Task<std::tuple<SendResult, ReceiveReport>> {
            co_return co_await (std::move(s) && std::move(r));
        }(std::move(sending), std::move(receiving)));
    }
};

TEST_F(QuicTransfer, MovesAMultiMebibyteFileIntact) {
    const auto bytes = test::random_bytes(12 * 1024 * 1024 + 4321, 21);
    const fs::path source = fs::path(tmp.path()) / "archive.tar";
    test::write_file(source, bytes);
    auto [sent, report] = run_transfer(source);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    EXPECT_EQ(*sent, SendOutcome::Complete);
    ASSERT_EQ(report.outcome, ReceiveOutcome::Complete) << report.message;
    EXPECT_EQ(test::read_file(report.path), bytes);
    EXPECT_EQ(test::listing(downloads), std::vector<std::string>{"archive.tar"});
    test::expect_monotonic(sender_log.records(), state::kSending, state::kComplete);
    test::expect_monotonic(receiver_log.records(), state::kReceiving, state::kComplete);
    EXPECT_EQ(receiver_log.records().back().bytes_transferred, bytes.size());
}

TEST_F(QuicTransfer, CancelFromEitherSideLeavesNoFile) {
    const fs::path source = fs::path(tmp.path()) / "big.bin";
    test::write_file(source, test::random_bytes(64 * CHUNK_SIZE, 22));

    on_receiver_progress = [this](const TransferProgress& p) {
        if (p.chunks_completed == 4) sender_cancel.request_stop();
    };
    auto [sent, report] = run_transfer(source);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    EXPECT_EQ(*sent, SendOutcome::Cancelled);
    EXPECT_EQ(report.outcome, ReceiveOutcome::CutShort) << report.message;
    EXPECT_EQ(receiver_log.records().back().reason, reason::kPeer);
    EXPECT_TRUE(test::listing(downloads).empty());

    sender_cancel = async::StopSource{};
    on_receiver_progress = [this](const TransferProgress& p) {
        if (p.chunks_completed == 4) receiver_cancel.request_stop();
    };
    auto [sent2, report2] = run_transfer(source);
    EXPECT_EQ(report2.outcome, ReceiveOutcome::Cancelled) << report2.message;
    EXPECT_TRUE(test::listing(downloads).empty());
    // The sender learns it from the stopped stream, as a cancel on the other side.
    ASSERT_TRUE(sent2.has_value()) << sent2.error().text();
    EXPECT_EQ(*sent2, SendOutcome::CancelledByPeer);
    EXPECT_EQ(sender_log.records().back().state, state::kCancelled);
    EXPECT_EQ(sender_log.records().back().reason, reason::kPeer);
}

TEST_F(QuicTransfer, AWrongKeyIsNeverAnOffer) {
    const fs::path source = fs::path(tmp.path()) / "a.txt";
    test::write_file(source, test::random_bytes(1000, 23));
    auto [sent, report] = run_transfer(source, 7, 8);
    EXPECT_EQ(report.outcome, ReceiveOutcome::NoRequest);
    EXPECT_TRUE(report.message.starts_with("transfer request decrypt failed: decryption failed"))
        << report.message;
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text(), "session error: transfer stream closed before response");
    // A transfer that fails before it is accepted does not stay "pending".
    EXPECT_EQ(sender_log.records().back().state, state::kFailed);
    EXPECT_EQ(sender_log.records().back().reason,
              "session error: transfer stream closed before response");
    EXPECT_TRUE(test::listing(downloads).empty());
}

TEST_F(QuicTransfer, FilesOneAfterAnotherBothWaysOnOneConnectionCarryTheCountersOn) {
    auto p = connect_pair();
    // Each side keeps its two transfer ciphers for the whole connection.
    auto [v_send_enc, v_send_dec] = share_cipher(crypto::SecureTransport(key(7), true));
    auto [h_recv_enc, h_recv_dec] = share_cipher(crypto::SecureTransport(key(7), false));
    auto [h_send_enc, h_send_dec] = share_cipher(crypto::SecureTransport(key(9), false));
    auto [v_recv_enc, v_recv_dec] = share_cipher(crypto::SecureTransport(key(9), true));
    struct Side {
        Connection connection;
        SharedEncryptor send_enc;
        SharedDecryptor send_dec;
        SharedEncryptor recv_enc;
        SharedDecryptor recv_dec;
    };
    const Side viewer{p.client_side.connection, v_send_enc, v_send_dec, v_recv_enc, v_recv_dec};
    const Side host{p.server_side.connection, h_send_enc, h_send_dec, h_recv_enc, h_recv_dec};
    auto counter = [this](const SharedEncryptor& e) {
        return run([](SharedEncryptor enc) -> async::Task<uint64_t> {
            auto lock = co_await enc->lock();
            co_return lock->counter();
        }(e));
    };
    uint64_t last_viewer = 0, last_host = 0;
    for (int i = 0; i < 6; ++i) {
        const bool from_viewer = i % 2 == 0;
        const Side& from = from_viewer ? viewer : host;
        const Side& to = from_viewer ? host : viewer;
        const auto bytes = test::random_bytes(3 * CHUNK_SIZE + static_cast<uint64_t>(i), 30 + i);
        const fs::path source = fs::path(tmp.path()) / fmt::format("f{}.bin", i);
        test::write_file(source, bytes);
        auto sending = send_file_on_connection(from.connection, from.send_enc, from.send_dec,
                                               source, fmt::format("xfer-{}", i), {}, {});
        auto receiving = accept_and_receive(to.connection, to.recv_enc, to.recv_dec,
                                            ReceiveOptions{downloads}, {}, {});
        auto [sent, report] =
            run([](auto s, auto r) -> async::Task<std::tuple<SendResult, ReceiveReport>> {
                co_return co_await (std::move(s) && std::move(r));
            }(std::move(sending), std::move(receiving)));
        ASSERT_TRUE(sent.has_value()) << i << ": " << sent.error().text();
        EXPECT_EQ(*sent, SendOutcome::Complete) << i;
        ASSERT_EQ(report.outcome, ReceiveOutcome::Complete) << i << ": " << report.message;
        EXPECT_EQ(test::read_file(report.path), bytes) << i;
        // The offer and the chunks further on: no counter, so no nonce, comes round again.
        const uint64_t now = counter(from.send_enc);
        uint64_t& last = from_viewer ? last_viewer : last_host;
        EXPECT_EQ(now, last + 1 + chunk_count(bytes.size())) << i;
        last = now;
    }
}

// A reader that stalls, as a slow disk would: after its first `free` messages (the offer and a
// few chunks) it takes no more until `gate` opens, so the sender has long handed its whole file
// to the stream while the receiver is still at its first chunks. The gate opens once the cancel
// is pulled: the receiver then reads on at full speed, and how soon either side ends measures the
// transfer's own reaction, not the stall.
class GatedChannel final : public MessageChannel {
  public:
    GatedChannel(std::unique_ptr<MessageChannel> inner, unsigned free, async::StopToken gate)
        : inner_(std::move(inner)), free_(free), gate_(std::move(gate)) {}

    async::Task<ChannelResult<>> send(std::span<const uint8_t> message) override {
        co_return co_await inner_->send(message);
    }
    async::Task<ChannelResult<std::optional<std::vector<uint8_t>>>> receive() override {
        if (received_ >= free_) {
            co_await gate_.wait();
            // Woken without the gate open: the read was given up (the receiver's own cancel).
            if (!gate_.stop_requested())
                co_return std::unexpected(
                    ChannelError{ChannelError::Kind::Network, "read abandoned"});
        }
        auto message = co_await inner_->receive();
        // Only a message taken counts (the receiver also reads to watch the offer's sender).
        if (message && *message) ++received_;
        co_return message;
    }
    async::Task<ChannelResult<>> finish() override { co_return co_await inner_->finish(); }
    void close() override { inner_->close(); }
    void cancel() override { inner_->cancel(); }

  private:
    std::unique_ptr<MessageChannel> inner_;
    unsigned free_;
    async::StopToken gate_;
    unsigned received_ = 0;
};

// How the receiving side of a cancel case behaves.
enum class Peer {
    Gated,         // the real receiver, stalled after its first chunks until the cancel
    StopOnly,      // a bare peer that, after 3 chunks, asks the sender to stop (code 1)
    StopAndReset,  // a bare peer that, after 3 chunks, stops and resets the stream in one step
};
enum class CancelledBy { Sender, Receiver };

struct CancelCase {
    const char* name;
    Peer peer;
    CancelledBy by;  // whose person cancels (the bare peers always act themselves)
};

// The moments a cancel case waits for, and when each side's record reached its last state.
struct Milestones {
    async::StopSource all_queued;    // the sender has handed every chunk to the stream
    async::StopSource three_chunks;  // the receiver has taken 3 chunks
    async::StopSource sender_ended;  // the sender's record reached its last state
    async::StopSource receiver_ended;
    async::StopSource gate;  // the stalled receiver reads on
    vz::Mutex mutex;
    Clock::time_point acted{}, sender_ended_at{}, receiver_ended_at{};
    TransferProgress sender_last, receiver_last;

    void acted_now() {
        vz::Lock lock(mutex);
        acted = Clock::now();
    }
    ProgressSink sender_sink() {
        return [this](const TransferProgress& p) {
            vz::Lock lock(mutex);
            sender_last = p;
            if (p.state == state::kSending && p.chunks_completed == p.total_chunks)
                all_queued.request_stop();
            if (is_final_state(p.state) && !sender_ended.stop_requested()) {
                sender_ended_at = Clock::now();
                sender_ended.request_stop();
            }
        };
    }
    ProgressSink receiver_sink() {
        return [this](const TransferProgress& p) {
            vz::Lock lock(mutex);
            receiver_last = p;
            if (p.chunks_completed >= 3) three_chunks.request_stop();
            if (is_final_state(p.state) && !receiver_ended.stop_requested()) {
                receiver_ended_at = Clock::now();
                receiver_ended.request_stop();
            }
        };
    }
};

// Long enough for any machine to carry a cancel out; only a transfer that ignores it meets this.
constexpr auto kStuck = 30s;

// The real receiver, stalled after the offer and 4 chunks (3 of them stored) until `gate` opens.
async::Task<ReceiveReport> gated_receiver(Connection connection, SharedEncryptor enc,
                                          SharedDecryptor dec, fs::path downloads,
                                          ProgressSink progress, async::StopSource cancel,
                                          async::StopToken gate) {
    auto accepted = co_await network::accept_bidi(connection);
    if (!accepted || accepted->type != network::StreamType::FileTransfer) co_return ReceiveReport{};
    auto channel = std::make_unique<GatedChannel>(
        std::make_unique<QuicMessageChannel>(std::move(accepted->send), std::move(accepted->recv),
                                             std::move(enc), std::move(dec)),
        5, std::move(gate));
    OfferDecider yes = [](FileTransferOffer) -> async::Task<bool> { co_return true; };
    auto task = receive_transfer(std::move(channel), ReceiveOptions{std::move(downloads)},
                                 std::move(yes), std::move(progress), std::move(cancel));
    co_return co_await std::move(task);
}

// How a bare peer gives the stream up.
struct BareStop {
    int chunks = 3;                // read before it acts
    bool after_all_queued = true;  // and waits until the sender has queued its whole file
    bool reset_too = false;        // resets its own side as it stops
    uint64_t code = kCancelledCode;
};

// A bare peer: accepts the offer, reads some chunks, maybe waits until the sender has queued its
// whole file, then gives the stream up and holds it until the sender has ended.
async::Task<ReceiveReport> bare_receiver(Connection connection, SharedEncryptor enc,
                                         SharedDecryptor dec, BareStop how, Milestones& m) {
    ReceiveReport report;
    auto accepted = co_await network::accept_bidi(connection);
    if (!accepted) co_return report;
    auto request_frame = co_await network::read_frame(accepted->recv);
    if (!request_frame || !*request_frame) co_return report;
    std::string id;
    {
        auto lock = co_await dec->lock();
        auto plain = lock->decrypt(***request_frame);
        if (!plain) co_return report;
        auto request = decode_transfer_request(*plain);
        if (!request) co_return report;
        id = request->transfer_id;
    }
    {
        auto lock = co_await enc->lock();
        auto sealed = lock->encrypt(encode(TransferResponse{id, kStatusAccepted, 0}));
        if (!sealed) co_return report;
        lock.unlock();
        auto written = co_await network::write_frame(accepted->send, *sealed);
        if (!written) co_return report;
    }
    for (int i = 0; i < how.chunks; ++i) {
        auto chunk = co_await network::read_frame(accepted->recv);
        if (!chunk || !*chunk) co_return report;
    }
    if (how.after_all_queued) {
        const auto queued_token = m.all_queued.token();
        auto queued = queued_token.wait();
        co_await async::with_timeout(std::move(queued), kStuck);
    }
    m.acted_now();
    if (how.reset_too) accepted->send.reset(how.code);
    accepted->recv.stop(how.code);
    const auto ended_token = m.sender_ended.token();
    auto ended = ended_token.wait();
    if (!co_await async::with_timeout(std::move(ended), kStuck))
        connection.close(0, "cancel ignored");
    report.outcome = ReceiveOutcome::Cancelled;
    co_return report;
}

// Pulls the cancel of the case once the sender has queued everything and the receiver holds 3
// chunks; a transfer still running long after that is ended by closing the connection.
// Gives whether both sides ended in time.
async::Task<bool> cancel_mid_file(Milestones& m, async::StopSource to_pull, Connection connection) {
    const auto queued_token = m.all_queued.token();
    auto queued = queued_token.wait();
    co_await async::with_timeout(std::move(queued), kStuck);
    const auto three_token = m.three_chunks.token();
    auto three = three_token.wait();
    co_await async::with_timeout(std::move(three), kStuck);
    m.acted_now();
    to_pull.request_stop();
    m.gate.request_stop();
    const auto sender_token = m.sender_ended.token();
    auto sender = sender_token.wait();
    const bool sender_ended = co_await async::with_timeout(std::move(sender), kStuck);
    const auto receiver_token = m.receiver_ended.token();
    auto receiver = receiver_token.wait();
    const bool receiver_ended = co_await async::with_timeout(std::move(receiver), kStuck);
    if (!sender_ended || !receiver_ended) connection.close(0, "cancel ignored");
    co_return sender_ended&& receiver_ended;
}

TEST_F(QuicTransfer, CancelFromEitherSideEndsBothSidesAtOnceWhenTheFileFitsTheSendWindow) {
    // 40 chunks: the whole file fits in the sender's send window, so the sender has queued all of
    // it while the receiver is at its first chunks.
    const fs::path source = fs::path(tmp.path()) / "ten.bin";
    test::write_file(source, test::random_bytes(40 * CHUNK_SIZE, 24));
    const CancelCase cases[] = {
        {"the sender's person cancels while the receiver is stalled", Peer::Gated,
         CancelledBy::Sender},
        {"the receiver's person cancels after 3 of 40 chunks (stop and reset in one step)",
         Peer::Gated, CancelledBy::Receiver},
        {"the receiver stops the stream with the cancel code after 3 of 40 chunks", Peer::StopOnly,
         CancelledBy::Receiver},
        {"the receiver stops and resets the stream with the cancel code in one step",
         Peer::StopAndReset, CancelledBy::Receiver},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(downloads);
        auto p = connect_pair();
        auto [s_enc, s_dec] = share_cipher(crypto::SecureTransport(key(7), true));
        auto [r_enc, r_dec] = share_cipher(crypto::SecureTransport(key(7), false));
        Milestones m;
        async::StopSource sender_cancel, receiver_cancel;
        auto sending = send_file_on_connection(p.client_side.connection, s_enc, s_dec, source,
                                               "xfer-c", m.sender_sink(), sender_cancel);
        SendResult sent;
        ReceiveReport report;
        if (c.peer == Peer::Gated) {
            auto receiving = gated_receiver(p.server_side.connection, r_enc, r_dec, downloads,
                                            m.receiver_sink(), receiver_cancel, m.gate.token());
            auto pulling =
                cancel_mid_file(m, c.by == CancelledBy::Sender ? sender_cancel : receiver_cancel,
                                p.client_side.connection);
            std::tie(sent, report) = run(
                [](auto s, auto r, auto w) -> async::Task<std::tuple<SendResult, ReceiveReport>> {
                    auto [a, b, ignored] = co_await (std::move(s) && std::move(r) && std::move(w));
                    co_return std::tuple<SendResult, ReceiveReport>{std::move(a), std::move(b)};
                }(std::move(sending), std::move(receiving), std::move(pulling)));
        } else {
            auto receiving = bare_receiver(p.server_side.connection, r_enc, r_dec,
                                           BareStop{.reset_too = c.peer == Peer::StopAndReset}, m);
            std::tie(sent, report) =
                run([](auto s, auto r) -> async::Task<std::tuple<SendResult, ReceiveReport>> {
                    co_return co_await (std::move(s) && std::move(r));
                }(std::move(sending), std::move(receiving)));
        }

        vz::Lock lock(m.mutex);
        ASSERT_NE(m.acted, Clock::time_point{}) << "the transfer never reached the cancel point";
        const bool sender_cancelled = c.by == CancelledBy::Sender;
        EXPECT_TRUE(sent.has_value()) << sent.error().text();
        if (sent) {
            EXPECT_EQ(*sent,
                      sender_cancelled ? SendOutcome::Cancelled : SendOutcome::CancelledByPeer);
        }
        EXPECT_EQ(m.sender_last.state, state::kCancelled);
        EXPECT_EQ(m.sender_last.reason, sender_cancelled ? reason::kLocal : reason::kPeer);
        ASSERT_NE(m.sender_ended_at, Clock::time_point{});
        EXPECT_LE(m.sender_ended_at - m.acted, 1s)
            << std::chrono::duration<double>(m.sender_ended_at - m.acted).count() << " s";
        if (c.peer == Peer::Gated) {
            EXPECT_EQ(report.outcome,
                      sender_cancelled ? ReceiveOutcome::CutShort : ReceiveOutcome::Cancelled)
                << report.message;
            EXPECT_EQ(m.receiver_last.state, state::kCancelled);
            EXPECT_EQ(m.receiver_last.reason, sender_cancelled ? reason::kPeer : reason::kLocal);
            ASSERT_NE(m.receiver_ended_at, Clock::time_point{});
            EXPECT_LE(m.receiver_ended_at - m.acted, 1s)
                << std::chrono::duration<double>(m.receiver_ended_at - m.acted).count() << " s";
        }
        EXPECT_TRUE(test::listing(downloads).empty());
        auto seconds = [&](Clock::time_point t) {
            return t == Clock::time_point{} ? -1.0
                                            : std::chrono::duration<double>(t - m.acted).count();
        };
        std::cout << "[ measure  ] " << c.name << ": sender's record final after "
                  << seconds(m.sender_ended_at) << " s, receiver's after "
                  << seconds(m.receiver_ended_at) << " s" << std::endl;
    }
}

// A receiver that only asks the sender to stop sending (a bare STOP_SENDING, whatever its code),
// on a file larger than the sender's send window: the sender's record ends within 2 s as
// cancelled by the peer, whether the sender then waits for the stream's flow control (the
// receiver stopped after 3 chunks) or for its send window (after 48 chunks, 12 MiB).
TEST_F(QuicTransfer, ABareStopEndsTheSenderAsCancelledByThePeerOnAFileLargerThanTheWindow) {
    const fs::path source = fs::path(tmp.path()) / "large.bin";
    test::write_file(source, test::random_bytes(80 * CHUNK_SIZE, 25));  // 20 MiB
    for (int chunks : {0, 3, 48}) {
        for (uint64_t code : {0u, 1u, 7u}) {
            SCOPED_TRACE(fmt::format("stop after {} chunks with code {}", chunks, code));
            auto p = connect_pair();
            auto [s_enc, s_dec] = share_cipher(crypto::SecureTransport(key(7), true));
            auto [r_enc, r_dec] = share_cipher(crypto::SecureTransport(key(7), false));
            Milestones m;
            async::StopSource sender_cancel;
            auto sending = send_file_on_connection(p.client_side.connection, s_enc, s_dec, source,
                                                   "xfer-s", m.sender_sink(), sender_cancel);
            auto receiving = bare_receiver(p.server_side.connection, r_enc, r_dec,
                                           BareStop{chunks, false, false, code}, m);
            auto [sent, report] =
                run([](auto s, auto r) -> async::Task<std::tuple<SendResult, ReceiveReport>> {
                    co_return co_await (std::move(s) && std::move(r));
                }(std::move(sending), std::move(receiving)));
            vz::Lock lock(m.mutex);
            ASSERT_NE(m.acted, Clock::time_point{}) << "the transfer never reached the stop";
            ASSERT_TRUE(sent.has_value()) << sent.error().text();
            EXPECT_EQ(*sent, SendOutcome::CancelledByPeer);
            EXPECT_EQ(m.sender_last.state, state::kCancelled);
            EXPECT_EQ(m.sender_last.reason, reason::kPeer);
            ASSERT_NE(m.sender_ended_at, Clock::time_point{});
            EXPECT_LE(m.sender_ended_at - m.acted, 2s)
                << std::chrono::duration<double>(m.sender_ended_at - m.acted).count() << " s";
        }
    }
}

}  // namespace
}  // namespace vz::transfer
