// Sender and receiver over a real QUIC connection on loopback, each message sealed with the
// transfer cipher: a multi-MiB file intact, cancel from either side, a wrong key.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <tuple>

#include "network/streams.hpp"
#include "network/tests/quic_test_support.hpp"
#include "transfer/receiver.hpp"
#include "transfer/sender.hpp"
#include "transfer/tests/transfer_test_support.hpp"

namespace vz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using network::quic::Connection;

std::array<uint8_t, 32> key(uint8_t fill) {
    std::array<uint8_t, 32> k{};
    k.fill(fill);
    return k;
}

class QuicTransfer : public network::testing::Loopback {
  protected:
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

}  // namespace
}  // namespace vz::transfer
