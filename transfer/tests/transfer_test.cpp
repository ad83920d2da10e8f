// A sender and a receiver joined by an in-memory channel: whole files, refusals, hostile offers
// and chunks, a flipped byte, cancel from either side and a full disk.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/blake3.hpp"
#include "transfer/memory_channel.hpp"
#include "transfer/messages.hpp"
#include "transfer/receiver.hpp"
#include "transfer/sender.hpp"
#include "transfer/tests/transfer_test_support.hpp"

namespace vz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using test::listing;
using test::ProgressLog;

// A receiving side that reads the offer, cancels the sender through `cancel` and reads on: true
// when the offer came and then the channel's end by the cancel.
async::Task<bool> read_offer_then_cancel(std::unique_ptr<MemoryChannel> ch,
                                         async::StopSource cancel) {
    auto offer = co_await ch->receive();
    cancel.request_stop();
    auto end = co_await ch->receive();
    co_return offer.has_value() && offer->has_value() && !end.has_value() &&
        end.error().kind == ChannelError::Kind::Cancelled;
}

struct RunResult {
    SendResult sent;
    ReceiveReport received;
};

class TransferRun : public ::testing::Test {
  protected:
    async::Runtime rt{4};
    testing::TempDir tmp;
    fs::path downloads = fs::path(tmp.path()) / "downloads";
    ProgressLog sender_log, receiver_log;
    async::StopSource sender_cancel, receiver_cancel;
    std::vector<FileTransferOffer> offers;
    bool accept = true;
    // Called by the receiver's progress sink after each record (the record's chunks done).
    std::function<void(const TransferProgress&)> on_receiver_progress;
    MemoryChannel::Filter sender_filter;

    fs::path make_source(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path p = fs::path(tmp.path()) / name;
        test::write_file(p, bytes);
        return p;
    }

    OfferDecider decider() {
        return [this](FileTransferOffer offer) -> async::Task<bool> {
            offers.push_back(std::move(offer));
            co_return accept;
        };
    }

    ProgressSink receiver_sink() {
        auto base = receiver_log.sink();
        return [this, base](const TransferProgress& p) {
            base(p);
            if (on_receiver_progress) on_receiver_progress(p);
        };
    }

    // `source` sent as transfer `id` over a new channel to the peer task that `make_peer` makes
    // of the channel's other end, both run to their ends: what each ended with.
    template <class MakePeer>
    auto send_to_peer(const fs::path& source, const std::string& id, MakePeer make_peer) {
        auto [a, b] = MemoryChannel::pair(4);
        if (sender_filter) a->set_outgoing_filter(sender_filter);
        auto file = SourceFile::open(source);
        if (!file) throw std::runtime_error("cannot open " + source.string());
        auto sending = send_file_chunked(std::move(a), std::move(*file), id, file_name_of(source),
                                         sender_log.sink(), sender_cancel);
        auto peer = make_peer(std::move(b));
        using PeerResult = typename decltype(peer)::value_type;
        return async::block_on(
            rt.executor(), [](auto s, auto p) -> async::Task<std::tuple<SendResult, PeerResult>> {
                co_return co_await (std::move(s) && std::move(p));
            }(std::move(sending), std::move(peer)));
    }

    RunResult run_pair(const fs::path& source, ReceiveOptions options) {
        auto both = send_to_peer(source, "xfer-1", [&](std::unique_ptr<MemoryChannel> b) {
            return receive_transfer(std::move(b), std::move(options), decider(), receiver_sink(),
                                    receiver_cancel);
        });
        return {std::get<0>(both), std::get<1>(both)};
    }

    RunResult run_pair(const fs::path& source) {
        return run_pair(source, ReceiveOptions{downloads});
    }
};

TEST_F(TransferRun, MovesAFileIntactWithRisingProgress) {
    const auto bytes = test::random_bytes(5 * 1024 * 1024 + 123, 7);
    const auto source = make_source("photo.raw", bytes);
    auto r = run_pair(source);
    ASSERT_TRUE(r.sent.has_value()) << r.sent.error().text();
    EXPECT_EQ(*r.sent, SendOutcome::Complete);
    ASSERT_EQ(r.received.outcome, ReceiveOutcome::Complete) << r.received.message;
    EXPECT_EQ(r.received.path, fs::canonical(downloads) / "photo.raw");
    EXPECT_EQ(test::read_file(r.received.path), bytes);
    EXPECT_EQ(listing(downloads), std::vector<std::string>{"photo.raw"});

    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0], (FileTransferOffer{"xfer-1", "photo.raw", bytes.size(), 21}));

    const auto sent = sender_log.records();
    test::expect_monotonic(sent, state::kSending, state::kComplete);
    EXPECT_EQ(sent.size(), 22u);
    EXPECT_EQ(sent.front().bytes_transferred, CHUNK_SIZE);
    EXPECT_GT(sent.front().speed_bps, 0.0f);
    EXPECT_EQ(sent.back(), (TransferProgress{"xfer-1", "photo.raw", bytes.size(), bytes.size(), 21,
                                             21, 0.0f, "complete", "send", ""}));

    const auto received = receiver_log.records();
    test::expect_monotonic(received, state::kReceiving, state::kComplete);
    EXPECT_EQ(received.size(), 22u);
    EXPECT_EQ(received[20].bytes_transferred, bytes.size());
    EXPECT_EQ(received.back(), (TransferProgress{"xfer-1", "photo.raw", bytes.size(), bytes.size(),
                                                 21, 21, 0.0f, "complete", "receive", ""}));

    // A second file of the same name never replaces the first.
    offers.clear();
    auto again = run_pair(source);
    ASSERT_EQ(again.received.outcome, ReceiveOutcome::Complete) << again.received.message;
    EXPECT_EQ(again.received.path.filename(), "photo (1).raw");
    EXPECT_EQ(listing(downloads), (std::vector<std::string>{"photo (1).raw", "photo.raw"}));
}

TEST_F(TransferRun, EmptyFile) {
    const auto source = make_source("empty.txt", {});
    auto r = run_pair(source);
    ASSERT_TRUE(r.sent.has_value());
    EXPECT_EQ(*r.sent, SendOutcome::Complete);
    ASSERT_EQ(r.received.outcome, ReceiveOutcome::Complete) << r.received.message;
    EXPECT_TRUE(test::read_file(r.received.path).empty());
    EXPECT_EQ(sender_log.records(),
              (std::vector<TransferProgress>{
                  {"xfer-1", "empty.txt", 0, 0, 0, 0, 0.0f, "complete", "send", ""}}));
    EXPECT_EQ(receiver_log.records(),
              (std::vector<TransferProgress>{
                  {"xfer-1", "empty.txt", 0, 0, 0, 0, 0.0f, "complete", "receive", ""}}));
}

TEST_F(TransferRun, DeclinedOfferLeavesNothing) {
    accept = false;
    const auto source = make_source("a.bin", test::random_bytes(1000, 1));
    auto r = run_pair(source);
    ASSERT_TRUE(r.sent.has_value());
    EXPECT_EQ(*r.sent, SendOutcome::Rejected);
    EXPECT_EQ(r.received.outcome, ReceiveOutcome::Declined);
    EXPECT_EQ(sender_log.records(),
              (std::vector<TransferProgress>{
                  {"xfer-1", "a.bin", 1000, 0, 0, 1, 0.0f, "rejected", "send", ""}}));
    EXPECT_TRUE(receiver_log.records().empty());
    EXPECT_TRUE(listing(downloads).empty());
}

TEST_F(TransferRun, FlippedByteFailsTheIntegrityCheckAndLeavesNoFile) {
    const auto source = make_source("doc.pdf", test::random_bytes(6 * CHUNK_SIZE, 2));
    int message = 0;
    sender_filter = [&message](std::vector<uint8_t>& m) {
        if (message++ == 3) m[m.size() / 2] ^= 0x01;  // inside the data of chunk 2
    };
    auto r = run_pair(source);
    EXPECT_EQ(r.received.outcome, ReceiveOutcome::Failed);
    ASSERT_TRUE(r.received.error.has_value());
    EXPECT_EQ(r.received.error->text(), "integrity check failed: chunk 2 hash mismatch");
    EXPECT_EQ(receiver_log.records().back().state, state::kFailed);
    EXPECT_EQ(receiver_log.records().back().chunks_completed, 2u);
    EXPECT_TRUE(listing(downloads).empty());
}

TEST_F(TransferRun, CancelBySenderLeavesNoFileAtTheReceiver) {
    const auto source = make_source("movie.mkv", test::random_bytes(40 * CHUNK_SIZE, 3));
    on_receiver_progress = [this](const TransferProgress& p) {
        if (p.chunks_completed == 3) sender_cancel.request_stop();
    };
    auto r = run_pair(source);
    ASSERT_TRUE(r.sent.has_value()) << r.sent.error().text();
    EXPECT_EQ(*r.sent, SendOutcome::Cancelled);
    const auto last = sender_log.records().back();
    EXPECT_EQ(last.state, state::kCancelled);
    EXPECT_GE(last.chunks_completed, 3u);
    EXPECT_LT(last.chunks_completed, 40u);
    EXPECT_EQ(last.bytes_transferred, uint64_t{last.chunks_completed} * CHUNK_SIZE);
    EXPECT_EQ(last.reason, reason::kLocal);
    EXPECT_EQ(r.received.outcome, ReceiveOutcome::CutShort);
    EXPECT_EQ(receiver_log.records().back().state, state::kCancelled);
    EXPECT_EQ(receiver_log.records().back().reason, reason::kPeer);
    EXPECT_TRUE(listing(downloads).empty());
}

TEST_F(TransferRun, CancelByReceiverLeavesNoFileAndStopsTheSender) {
    const auto source = make_source("movie.mkv", test::random_bytes(40 * CHUNK_SIZE, 4));
    on_receiver_progress = [this](const TransferProgress& p) {
        if (p.chunks_completed == 3) receiver_cancel.request_stop();
    };
    auto r = run_pair(source);
    EXPECT_EQ(r.received.outcome, ReceiveOutcome::Cancelled);
    EXPECT_EQ(receiver_log.records().back().state, state::kCancelled);
    EXPECT_EQ(receiver_log.records().back().reason, reason::kLocal);
    EXPECT_TRUE(listing(downloads).empty());
    // The sender hears of it: cancelled by the receiver, not failed and not complete.
    ASSERT_TRUE(r.sent.has_value()) << r.sent.error().text();
    EXPECT_EQ(*r.sent, SendOutcome::CancelledByPeer);
    const auto last = sender_log.records().back();
    EXPECT_EQ(last.state, state::kCancelled);
    EXPECT_EQ(last.reason, reason::kPeer);
    EXPECT_LT(last.chunks_completed, 40u);
}

TEST_F(TransferRun, CancelWhileTheAnswerIsAwaited) {
    const auto source = make_source("a.bin", test::random_bytes(3 * CHUNK_SIZE, 5));
    // The receiving side only reads the offer, then waits for the test to cancel.
    auto both = send_to_peer(source, "xfer-9", [this](std::unique_ptr<MemoryChannel> b) {
        return read_offer_then_cancel(std::move(b), sender_cancel);
    });
    ASSERT_TRUE(std::get<0>(both).has_value());
    EXPECT_EQ(*std::get<0>(both), SendOutcome::Cancelled);
    EXPECT_TRUE(std::get<1>(both));  // the peer read the cancel
    EXPECT_EQ(sender_log.records(),
              (std::vector<TransferProgress>{{"xfer-9", "a.bin", 3 * CHUNK_SIZE, 0, 0, 3, 0.0f,
                                              "cancelled", "send", "local"}}));
}

TEST_F(TransferRun, ASenderCancelWhileTheReceiverIsAskedWithdrawsTheOffer) {
    const auto source = make_source("a.bin", test::random_bytes(3 * CHUNK_SIZE, 16));
    // The person never answers; the sender's person cancels once the offer is shown.
    auto [never_tx, never_rx] = async::make_oneshot<bool>();
    auto shown = std::make_shared<std::atomic<bool>>(false);
    OfferDecider ask = [this,
                        rx = std::make_shared<async::OneShotReceiver<bool>>(std::move(never_rx)),
                        shown](FileTransferOffer) -> async::Task<bool> {
        shown->store(true);
        sender_cancel.request_stop();
        auto answer = co_await rx->recv();
        co_return answer.value_or(false);
    };
    const auto both = send_to_peer(source, "xfer-w", [&](std::unique_ptr<MemoryChannel> b) {
        return receive_transfer(std::move(b), ReceiveOptions{downloads}, std::move(ask),
                                receiver_log.sink(), receiver_cancel);
    });
    const auto& [sent, report] = both;
    EXPECT_TRUE(shown->load());
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    EXPECT_EQ(*sent, SendOutcome::Cancelled);
    EXPECT_EQ(report.outcome, ReceiveOutcome::Withdrawn) << report.message;
    EXPECT_TRUE(receiver_log.records().empty());
    EXPECT_TRUE(listing(downloads).empty());
}

TEST_F(TransferRun, OfferFromAPeerThatMayOnlyWatchIsRefusedAndTheSenderSaysSo) {
    const auto source = make_source("a.bin", test::random_bytes(1000, 6));
    ReceiveOptions options{downloads};
    options.peer_may_send = false;
    auto r = run_pair(source, options);
    ASSERT_TRUE(r.sent.has_value()) << r.sent.error().text();
    EXPECT_EQ(*r.sent, SendOutcome::Refused);
    EXPECT_EQ(r.received.outcome, ReceiveOutcome::Refused);
    EXPECT_EQ(r.received.reason, reason::kViewOnly);
    EXPECT_TRUE(offers.empty());  // nobody was asked
    EXPECT_EQ(sender_log.records(),
              (std::vector<TransferProgress>{
                  {"xfer-1", "a.bin", 1000, 0, 0, 1, 0.0f, "refused", "send", "view_only"}}));
    EXPECT_TRUE(receiver_log.records().empty());
    EXPECT_TRUE(listing(downloads).empty());
}

// A hand-made receiver that accepts with a resume point, or ends the stream instead of answering.
struct ResumeCase {
    std::string name;
    uint32_t chunks;
    std::optional<uint32_t> resume;  // nothing: the stream ends before any answer
    std::optional<std::string> failure;
    uint32_t chunks_read = 0;
};

TEST_F(TransferRun, AResumePointAtOrPastTheEndOrAFailureBeforeTheAnswerIsNeverComplete) {
    std::vector<ResumeCase> cases = {
        {"resume at the end", 3, 3,
         "session error: transfer resume point 3 is at or past the end (3 chunks)"},
        {"resume past the end", 3, 9,
         "session error: transfer resume point 9 is at or past the end (3 chunks)"},
        {"resume on an empty file", 0, 1,
         "session error: transfer resume point 1 is at or past the end (0 chunks)"},
        {"no answer", 3, std::nullopt, "session error: transfer stream closed before response"},
        {"resume inside the file", 5, 2, std::nullopt, 3},
    };
    for (auto& c : cases) {
        ProgressLog sender_log;
        const auto source =
            make_source("r.bin", test::random_bytes(uint64_t{c.chunks} * CHUNK_SIZE, 8));
        auto [a, b] = MemoryChannel::pair(8);
        auto file = SourceFile::open(source);
        ASSERT_TRUE(file.has_value());
        auto sending = send_file_chunked(std::move(a), std::move(*file), "xfer-r", "r.bin",
                                         sender_log.sink(), sender_cancel);
        auto peer = [](std::unique_ptr<MemoryChannel> ch,
                       std::optional<uint32_t> resume) -> async::Task<uint32_t> {
            auto offer = co_await ch->receive();
            if (!resume) {
                co_await ch->finish();
                co_return 0;
            }
            auto answer = encode(TransferResponse{"xfer-r", kStatusAccepted, *resume});
            co_await ch->send(answer);
            uint32_t read = 0;
            for (;;) {
                auto m = co_await ch->receive();
                if (!m || !*m) break;
                ++read;
            }
            co_await ch->finish();
            co_return read;
        }(std::move(b), c.resume);
        auto both = async::block_on(
            rt.executor(), [](auto s, auto p) -> async::Task<std::tuple<SendResult, uint32_t>> {
                co_return co_await (std::move(s) && std::move(p));
            }(std::move(sending), std::move(peer)));
        const auto& [sent, read] = both;
        const auto last = sender_log.records().back();
        EXPECT_EQ(read, c.chunks_read) << c.name;
        if (c.failure) {
            ASSERT_FALSE(sent.has_value()) << c.name;
            EXPECT_EQ(sent.error().text(), *c.failure) << c.name;
            EXPECT_EQ(last.state, state::kFailed) << c.name;
            EXPECT_EQ(last.reason, *c.failure) << c.name;
            EXPECT_EQ(last.bytes_transferred, 0u) << c.name;
        } else {
            ASSERT_TRUE(sent.has_value()) << c.name << ": " << sent.error().text();
            EXPECT_EQ(last.state, state::kComplete) << c.name;
        }
    }
}

// A hand-made sender: writes the given messages, reads the answer after the first, then closes.
struct Scripted {
    std::optional<TransferResponse> answer;
};

class HostileSender : public TransferRun {
  protected:
    std::pair<Scripted, ReceiveReport> run_script(const std::vector<std::vector<uint8_t>>& messages,
                                                  ReceiveOptions options) {
        auto [a, b] = MemoryChannel::pair(64);
        auto script = [](std::unique_ptr<MemoryChannel> ch,
                         std::vector<std::vector<uint8_t>> msgs) -> async::Task<Scripted> {
            Scripted s;
            for (size_t i = 0; i < msgs.size(); ++i) {
                auto w = co_await ch->send(msgs[i]);
                if (!w) break;
                if (i == 0) {
                    auto reply = co_await ch->receive();
                    if (!reply || !*reply) break;
                    auto decoded = decode_transfer_response(**reply);
                    if (decoded) s.answer = *decoded;
                    if (!s.answer || s.answer->status != kStatusAccepted) break;
                }
            }
            ch->close();
            co_return s;
        }(std::move(a), messages);
        auto receiving = receive_transfer(std::move(b), std::move(options), decider(),
                                          receiver_sink(), receiver_cancel);
        auto both = async::block_on(
            rt.executor(), [](auto s, auto r) -> async::Task<std::tuple<Scripted, ReceiveReport>> {
                co_return co_await (std::move(s) && std::move(r));
            }(std::move(script), std::move(receiving)));
        return {std::get<0>(both), std::get<1>(both)};
    }
};

std::vector<uint8_t> request(std::string name, uint64_t size, uint32_t chunks) {
    return encode(TransferRequest{"xfer-h", name, name, kDirectionSend, size, chunks});
}

std::vector<uint8_t> chunk(uint32_t index, const std::vector<uint8_t>& data,
                           std::optional<std::vector<uint8_t>> hash = {}) {
    std::vector<uint8_t> h;
    if (hash) {
        h = *hash;
    } else {
        const auto d = crypto::blake3(data);
        h.assign(d.begin(), d.end());
    }
    return encode(FileChunk{"xfer-h", index, data, h});
}

TEST_F(HostileSender, OffersRefusedBeforeAnyoneIsAsked) {
    struct Case {
        std::string name;
        std::vector<uint8_t> offer;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"huge chunk count", request("a.bin", 1, 0xFFFFFFFF),
         "transfer offer refused: offered chunk count 4294967295 does not match the size 1 bytes"},
        {"more chunks than the size needs", request("a.bin", 10, 2),
         "transfer offer refused: offered chunk count 2 does not match the size 10 bytes"},
        {"fewer chunks than the size needs", request("a.bin", CHUNK_SIZE + 1, 1),
         "transfer offer refused: offered chunk count 1 does not match the size 262145 bytes"},
        {"chunks for an empty file", request("a.bin", 0, 1),
         "transfer offer refused: offered chunk count 1 does not match the size 0 bytes"},
        {"size above the limit", request("a.bin", uint64_t{1} << 31, 8192),
         "transfer offer refused: offered size 2147483648 bytes exceeds the limit of 1073741824 "
         "bytes"},
        {"size beyond any chunk count", request("a.bin", uint64_t{1} << 62, 0),
         "transfer offer refused: offered size 4611686018427387904 bytes exceeds the limit of "
         "1073741824 bytes"},
        {"empty name", request("", 1, 1),
         "transfer offer refused: the offered name has no usable file name"},
        {"parent step", request("../..", 1, 1),
         "transfer offer refused: the offered name has no usable file name"},
        {"root", request("/", 1, 1),
         "transfer offer refused: the offered name has no usable file name"},
        {"windows root", request("C:\\", 1, 1),
         "transfer offer refused: the offered name has no usable file name"},
    };
    for (const auto& c : cases) {
        offers.clear();
        auto [script, report] = run_script({c.offer}, ReceiveOptions{downloads, uint64_t{1} << 30});
        EXPECT_EQ(report.outcome, ReceiveOutcome::Refused) << c.name;
        EXPECT_EQ(report.message, c.message) << c.name;
        ASSERT_TRUE(script.answer.has_value()) << c.name;
        EXPECT_EQ(script.answer->status, kStatusRefused) << c.name;
        EXPECT_EQ(script.answer->transfer_id, "xfer-h") << c.name;
        EXPECT_TRUE(offers.empty()) << c.name;
        EXPECT_EQ(report.reason, reason::kUnusable) << c.name;
        ASSERT_FALSE(receiver_log.records().empty()) << c.name;
        EXPECT_EQ(receiver_log.records().back().state, state::kRefused) << c.name;
    }
    EXPECT_TRUE(listing(downloads).empty());
}

TEST_F(HostileSender, ChunksThatDisagreeWithTheOfferLeaveNoFile) {
    const auto full = test::random_bytes(CHUNK_SIZE, 9);
    const auto tail = test::random_bytes(100, 10);
    const auto big = test::random_bytes(CHUNK_SIZE + 1, 11);
    const uint64_t size = CHUNK_SIZE + 100;
    auto hash_of = [](const std::vector<uint8_t>& d) {
        const auto h = crypto::blake3(d);
        return std::vector<uint8_t>(h.begin(), h.end());
    };
    auto short_hash = hash_of(full);
    short_hash.pop_back();
    auto long_hash = hash_of(full);
    long_hash.push_back(0);
    struct Case {
        std::string name;
        std::vector<std::vector<uint8_t>> messages;
        ReceiveOutcome outcome;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"oversized chunk",
         {request("f.bin", size, 2), chunk(0, big)},
         ReceiveOutcome::Failed,
         "integrity check failed: chunk 0 out of place: expected chunk 0 of 262144 bytes, got "
         "262145 bytes"},
        {"short middle chunk",
         {request("f.bin", size, 2), chunk(0, tail), chunk(1, tail)},
         ReceiveOutcome::Failed,
         "integrity check failed: chunk 0 out of place: expected chunk 0 of 262144 bytes, got 100 "
         "bytes"},
        {"chunk out of order",
         {request("f.bin", size, 2), chunk(1, tail), chunk(0, full)},
         ReceiveOutcome::Failed,
         "integrity check failed: chunk 1 out of place: expected chunk 0 of 262144 bytes, got 100 "
         "bytes"},
        {"repeated chunk",
         {request("f.bin", size, 2), chunk(0, full), chunk(0, full)},
         ReceiveOutcome::Failed,
         "integrity check failed: chunk 0 out of place: expected chunk 1 of 100 bytes, got 262144 "
         "bytes"},
        {"hash of 31 bytes",
         {request("f.bin", size, 2), chunk(0, full, short_hash)},
         ReceiveOutcome::Failed,
         "integrity check failed: chunk 0 hash mismatch"},
        {"hash of 33 bytes",
         {request("f.bin", size, 2), chunk(0, full, long_hash)},
         ReceiveOutcome::Failed,
         "integrity check failed: chunk 0 hash mismatch"},
        {"not a chunk",
         {request("f.bin", size, 2), {0x18, 0x01}},
         ReceiveOutcome::Failed,
         "chunk decode failed: FileChunk.data: invalid wire type 0, expected 2"},
        {"stream ends early",
         {request("f.bin", size, 2), chunk(0, full)},
         ReceiveOutcome::CutShort,
         "transfer stream ended before all chunks received"},
    };
    for (const auto& c : cases) {
        auto [script, report] = run_script(c.messages, ReceiveOptions{downloads});
        ASSERT_TRUE(script.answer.has_value()) << c.name;
        EXPECT_EQ(script.answer->status, kStatusAccepted) << c.name;
        EXPECT_EQ(report.outcome, c.outcome) << c.name;
        EXPECT_EQ(report.message, c.message) << c.name;
        EXPECT_TRUE(listing(downloads).empty()) << c.name;
    }
    // The same chunks in their right form make the file; surplus messages are never read.
    auto [script, report] =
        run_script({request("f.bin", size, 2), chunk(0, full), chunk(1, tail), chunk(2, tail)},
                   ReceiveOptions{downloads});
    ASSERT_EQ(report.outcome, ReceiveOutcome::Complete) << report.message;
    auto expected = full;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(test::read_file(report.path), expected);
}

TEST_F(HostileSender, ReceivedNamesStayInTheDownloadsFolder) {
    const auto data = test::random_bytes(10, 12);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../../../../tmp/evil.sh", "evil.sh"},
        {"/etc/cron.d/job", "job"},
        {"..\\..\\Windows\\win.ini", "win.ini"},
        {"C:\\Users\\x\\Desktop\\notes.txt", "notes.txt"},
        {"sub/dir/", "dir"},
        {"aux.txt", "_aux.txt"},
    };
    for (const auto& [offered, stored] : cases) {
        offers.clear();
        auto [script, report] =
            run_script({request(offered, 10, 1), chunk(0, data)}, ReceiveOptions{downloads});
        ASSERT_EQ(report.outcome, ReceiveOutcome::Complete) << offered << ": " << report.message;
        EXPECT_EQ(report.path, fs::canonical(downloads) / stored) << offered;
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_EQ(offers[0].filename, offered);  // the user sees the text as offered
        EXPECT_EQ(receiver_log.records().back().filename, stored);
    }
    EXPECT_EQ(listing(fs::path(tmp.path())), (std::vector<std::string>{"downloads"}));
}

TEST_F(HostileSender, MissingDownloadsFolderIsCreated) {
    const auto data = test::random_bytes(10, 13);
    const fs::path nested = fs::path(tmp.path()) / "data" / "downloads";
    auto [script, report] =
        run_script({request("a.txt", 10, 1), chunk(0, data)}, ReceiveOptions{nested});
    ASSERT_EQ(report.outcome, ReceiveOutcome::Complete) << report.message;
    EXPECT_EQ(test::read_file(nested / "a.txt"), data);
    // A downloads "folder" that is a file: the offer is refused.
    const fs::path blocked = fs::path(tmp.path()) / "blocked";
    test::write_file(blocked, {1});
    auto [script2, report2] =
        run_script({request("a.txt", 10, 1), chunk(0, data)}, ReceiveOptions{blocked});
    EXPECT_EQ(report2.outcome, ReceiveOutcome::Refused);
    EXPECT_EQ(report2.message,
              "path validation failed: io error: base directory not found: Not a directory");
    ASSERT_TRUE(script2.answer.has_value());
    EXPECT_EQ(script2.answer->status, kStatusRefused);
}

class FullDisk : public test::SmallDisk {
  protected:
    async::Runtime rt{2};
};

TEST_F(FullDisk, OfferLargerThanTheFreeSpaceIsRefusedAndAFullDiskFailsCleanly) {
    const fs::path source = fs::path(tmp_.path()) / "big.bin";
    test::write_file(source, test::random_bytes(8 * CHUNK_SIZE, 14));  // 2 MiB on a 1 MiB disk
    int asked = 0;
    ProgressLog sender_log;
    auto run = [&](const fs::path& src, ProgressSink progress) {
        auto [a, b] = MemoryChannel::pair(4);
        auto file = SourceFile::open(src);
        auto sending = send_file_chunked(std::move(a), std::move(*file), "xfer-d",
                                         file_name_of(src), sender_log.sink(), async::StopSource{});
        auto receiving = receive_transfer(
            std::move(b), ReceiveOptions{disk_},
            [&asked](FileTransferOffer) -> async::Task<bool> {
                ++asked;
                co_return true;
            },
            std::move(progress), async::StopSource{});
        return async::block_on(
            rt.executor(),
            [](auto s, auto r) -> async::Task<std::tuple<SendResult, ReceiveReport>> {
                co_return co_await (std::move(s) && std::move(r));
            }(std::move(sending), std::move(receiving)));
    };
    ProgressLog receiver_log;
    auto [sent, report] = run(source, receiver_log.sink());
    // Refused before the person is asked, and both sides tell why.
    EXPECT_EQ(asked, 0);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, SendOutcome::Refused);
    EXPECT_EQ(report.outcome, ReceiveOutcome::Refused);
    EXPECT_EQ(report.reason, reason::kNoSpace);
    EXPECT_TRUE(
        report.message.starts_with("transfer offer refused: io error: not enough free space in the "
                                   "downloads folder: 2097152 bytes needed"))
        << report.message;
    EXPECT_EQ(sender_log.records(),
              (std::vector<TransferProgress>{{"xfer-d", "big.bin", 8 * CHUNK_SIZE, 0, 0, 8, 0.0f,
                                              "refused", "send", "no_space"}}));
    EXPECT_EQ(receiver_log.records(),
              (std::vector<TransferProgress>{{"xfer-d", "big.bin", 8 * CHUNK_SIZE, 0, 0, 8, 0.0f,
                                              "refused", "receive", "no_space"}}));

    // 768 KiB fits at first; the disk fills up after the first chunk.
    const fs::path medium = fs::path(tmp_.path()) / "medium.bin";
    test::write_file(medium, test::random_bytes(3 * CHUNK_SIZE, 15));
    bool filled = false;
    auto [sent2, report2] = run(medium, [&](const TransferProgress& p) {
        if (p.chunks_completed == 1 && !filled) {
            filled = true;
            fill_disk("filler");
        }
    });
    EXPECT_EQ(report2.outcome, ReceiveOutcome::Failed);
    EXPECT_EQ(report2.message,
              "reassemble failed: io error: No space left on device (os error 28)");
    // Every byte reached the receiver, yet the sender does not count the file as delivered.
    ASSERT_FALSE(sent2.has_value());
    EXPECT_EQ(sent2.error().text(), "transfer error: the receiver did not store the file");
    EXPECT_EQ(sender_log.records().back().state, state::kFailed);
    EXPECT_EQ(sender_log.records().back().reason,
              "transfer error: the receiver did not store the file");
    EXPECT_EQ(listing(disk_), std::vector<std::string>{"filler"});
}

}  // namespace
}  // namespace vz::transfer
