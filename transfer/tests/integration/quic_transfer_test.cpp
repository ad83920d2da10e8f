// Sender and receiver over a real QUIC connection on loopback, each message sealed with the
// transfer cipher: a multi-MiB file intact, cancel from either side, a wrong key.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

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
    EXPECT_TRUE(test::listing(downloads).empty());
}

}  // namespace
}  // namespace vz::transfer
