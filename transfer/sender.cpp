#include "transfer/sender.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "base/log.hpp"
#include "network/streams.hpp"
#include "transfer/file_pool.hpp"
#include "transfer/messages.hpp"

// GCC 12 misreads the frame allocation of large coroutines (asio's awaitable frames bring their own
// operator new and delete) as a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz::transfer {

namespace {

constexpr std::string_view kSenderTarget = "vuzeruduze_core::transfer";

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

SendError from_channel(const ChannelError& e, std::string_view crypto_context) {
    if (e.kind == ChannelError::Kind::Crypto)
        return {SendError::Kind::Session, std::string(crypto_context) + e.text};
    if (e.kind == ChannelError::Kind::PeerDiskFull) return {SendError::Kind::Transfer, e.text};
    return {SendError::Kind::Network, e.text};
}

// One chunk ready to be sealed and written.
struct Prepared {
    uint32_t index = 0;
    size_t size = 0;
    std::vector<uint8_t> encoded;
};
using PrepareResult = TransferResult<std::optional<Prepared>>;

// Reads, hashes and encodes the next chunk at or after `resume_from` (runs on a file thread).
async::Task<PrepareResult> prepare_next(SourceFile& file, const std::string& transfer_id,
                                        uint32_t resume_from) {
    for (;;) {
        auto chunk = file.next();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) co_return std::optional<Prepared>{};
        const auto& c = **chunk;
        if (c.index < resume_from) continue;
        co_return std::optional<Prepared>(Prepared{
            c.index, c.data.size(), encode(FileChunk{transfer_id, c.index, c.data, c.hash})});
    }
}

}  // namespace

std::string SendError::text() const {
    switch (kind) {
        case Kind::Session:
            return "session error: " + detail;
        case Kind::Network:
            return "network error: " + detail;
        case Kind::Transfer:
            return "transfer error: " + detail;
    }
    return detail;
}

async::Task<SendResult> send_file_chunked(std::unique_ptr<MessageChannel> channel, SourceFile file,
                                          std::string transfer_id, std::string filename,
                                          ProgressSink progress, async::StopSource cancel) {
    ChannelRelease release{*channel};
    const uint64_t total_size = file.total_size();
    const uint32_t total_chunks = file.total_chunks();
    TransferProgress last{transfer_id,
                          filename,
                          total_size,
                          0,
                          0,
                          total_chunks,
                          0.0f,
                          std::string(state::kPending),
                          std::string(direction::kSend),
                          {}};
    auto publish = [&](std::string_view st, uint64_t bytes, uint32_t chunks, float speed,
                       std::string_view reason = {}) {
        last.bytes_transferred = bytes;
        last.chunks_completed = chunks;
        last.speed_bps = speed;
        last.state = std::string(st);
        last.reason = std::string(reason);
        if (progress) progress(last);
    };
    // Every failure ends the record as "failed" with the error's text, at the numbers reached.
    auto failed = [&](SendError error) -> SendResult {
        publish(state::kFailed, last.bytes_transferred, last.chunks_completed, 0.0f, error.text());
        return std::unexpected(std::move(error));
    };
    auto fail_from = [&](const ChannelError& e, std::string_view crypto_context) {
        return failed(from_channel(e, crypto_context));
    };
    log::info(kSenderTarget, "starting file send",
              {{"transfer_id", transfer_id},
               {"filename", filename},
               {"total_size", total_size},
               {"chunks", total_chunks}});

    TransferRequest request{transfer_id,    filename,   filename,
                            kDirectionSend, total_size, total_chunks};
    const auto request_bytes = encode(request);
    auto sent = co_await channel->send(request_bytes);
    if (!sent) co_return fail_from(sent.error(), "transfer encrypt request: ");

    auto cancelled = [&](uint64_t bytes, uint32_t chunks) {
        log::info(kSenderTarget, "transfer cancelled by user", {{"transfer_id", transfer_id}});
        // The receiver learns of it at once; what it has not stored yet it throws away.
        channel->cancel();
        publish(state::kCancelled, bytes, chunks, 0.0f, reason::kLocal);
        return SendOutcome::Cancelled;
    };
    auto cancelled_by_peer = [&](uint64_t bytes, uint32_t chunks) {
        log::info(kSenderTarget, "transfer cancelled by the receiver",
                  {{"transfer_id", transfer_id}});
        publish(state::kCancelled, bytes, chunks, 0.0f, reason::kPeer);
        return SendOutcome::CancelledByPeer;
    };

    // The answer, or the user's cancel while it is awaited.
    const auto token = cancel.token();
    auto answer_or_cancel = channel->receive() || token.wait();
    auto answer = co_await std::move(answer_or_cancel);
    if (answer.index() == 1) co_return cancelled(0, 0);
    auto& frame = std::get<0>(answer);
    if (!frame && frame.error().kind == ChannelError::Kind::Cancelled)
        co_return cancelled_by_peer(0, 0);
    if (!frame) co_return fail_from(frame.error(), "transfer decrypt response: ");
    if (!*frame)
        co_return failed({SendError::Kind::Session, "transfer stream closed before response"});
    auto response = decode_transfer_response(**frame);
    if (!response)
        co_return failed(
            {SendError::Kind::Session, "transfer decode response: " + response.error()});

    if (response->status != kStatusAccepted) {
        std::string_view refusal;
        if (response->status == kStatusRefusedViewOnly) refusal = reason::kViewOnly;
        if (response->status == kStatusRefusedNoSpace) refusal = reason::kNoSpace;
        if (response->status == kStatusRefused) refusal = reason::kUnusable;
        if (refusal.empty()) {
            log::info(kSenderTarget, "transfer rejected by remote", {{"transfer_id", transfer_id}});
            publish(state::kRejected, 0, 0, 0.0f);
            co_return SendOutcome::Rejected;
        }
        log::info(kSenderTarget, "transfer refused by remote",
                  {{"transfer_id", transfer_id}, {"reason", std::string(refusal)}});
        publish(state::kRefused, 0, 0, 0.0f, refusal);
        co_return SendOutcome::Refused;
    }

    // A resume point at or past the end would count a file complete of which nothing was sent.
    const uint32_t resume_from = response->resume_from_chunk;
    if (resume_from > 0 && resume_from >= total_chunks)
        co_return failed({SendError::Kind::Session,
                          fmt::format("transfer resume point {} is at or past the end ({} chunks)",
                                      resume_from, total_chunks)});

    // Chunk n+1 is read, hashed and encoded on the file threads while chunk n is sealed and
    // written; two encoded chunks at most are held.
    auto prepare = [&] {
        return asio::co_spawn(file_pool().get_executor(),
                              prepare_next(file, transfer_id, resume_from), asio::use_awaitable);
    };
    auto first = prepare();
    auto next = co_await std::move(first);
    const auto start = std::chrono::steady_clock::now();
    uint64_t bytes_sent = 0;
    uint32_t chunks_done = resume_from;
    for (;;) {
        if (!next) co_return failed({SendError::Kind::Transfer, next.error().text()});
        if (!*next) break;
        const Prepared current = std::move(**next);
        if (token.stop_requested()) co_return cancelled(bytes_sent, current.index);
        auto writing = channel->send(current.encoded);
        auto write_or_cancel = std::move(writing) || token.wait();
        auto reading = prepare();
        auto both = std::move(write_or_cancel) && std::move(reading);
        auto [write_outcome, following] = co_await std::move(both);
        // Cancelled while flow control held the chunk back: it never counted as sent.
        if (write_outcome.index() == 1) co_return cancelled(bytes_sent, current.index);
        if (auto& written = std::get<0>(write_outcome); !written) {
            if (written.error().kind == ChannelError::Kind::Cancelled)
                co_return cancelled_by_peer(bytes_sent, chunks_done);
            co_return fail_from(written.error(), "transfer encrypt chunk: ");
        }
        bytes_sent += current.size;
        chunks_done = current.index + 1;
        const float elapsed =
            std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
        publish(state::kSending, bytes_sent, chunks_done, transfer_speed_bps(bytes_sent, elapsed));
        next = std::move(following);
    }

    // Every chunk is queued, but a file that fits in the send window may still be almost wholly
    // on its way: until the receiver's word, the transfer is still under way and either side's
    // cancel ends it at once.
    auto flushing = channel->finish();
    auto flushed_or_cancel = std::move(flushing) || token.wait();
    auto flushed = co_await std::move(flushed_or_cancel);
    if (flushed.index() == 1) co_return cancelled(bytes_sent, chunks_done);
    if (auto& done = std::get<0>(flushed); !done) {
        if (done.error().kind == ChannelError::Kind::Cancelled)
            co_return cancelled_by_peer(bytes_sent, chunks_done);
        co_return fail_from(done.error(), "");
    }
    // Complete only once the receiver has stored the file: its side of the stream then ends
    // cleanly, while a receiver that failed or cancelled resets it. Like the answer to the offer,
    // the word is awaited until it comes, the stream or the connection ends, or the user cancels.
    auto verdict_wait = channel->receive();
    auto verdict_or_cancel = std::move(verdict_wait) || token.wait();
    auto verdict = co_await std::move(verdict_or_cancel);
    if (verdict.index() == 1) co_return cancelled(bytes_sent, chunks_done);
    if (auto& word = std::get<0>(verdict); !word) {
        if (word.error().kind == ChannelError::Kind::Cancelled)
            co_return cancelled_by_peer(bytes_sent, chunks_done);
        if (word.error().kind == ChannelError::Kind::PeerDiskFull)
            co_return fail_from(word.error(), "");
        log::warn(kSenderTarget, "receiver ended the transfer without storing the file",
                  {{"transfer_id", transfer_id}, {"reason", word.error().text}});
        co_return failed({SendError::Kind::Transfer, "the receiver did not store the file"});
    }
    publish(state::kComplete, total_size, total_chunks, 0.0f);
    log::info(kSenderTarget, "file send complete", {{"transfer_id", transfer_id}});
    co_return SendOutcome::Complete;
}

async::Task<SendResult> send_file_on_connection(network::quic::Connection connection,
                                                SharedEncryptor encryptor,
                                                SharedDecryptor decryptor,
                                                std::filesystem::path path, std::string transfer_id,
                                                ProgressSink progress, async::StopSource cancel) {
    // A failure before the offer ends the record as "failed" with its text.
    auto failed = [&](SendError error) -> SendResult {
        if (progress)
            progress({transfer_id, file_name_of(path), 0, 0, 0, 0, 0.0f,
                      std::string(state::kFailed), std::string(direction::kSend), error.text()});
        return std::unexpected(std::move(error));
    };
    auto file = SourceFile::open(path);
    if (!file) co_return failed({SendError::Kind::Transfer, file.error().text()});
    auto stream = co_await network::open_bidi(connection, network::StreamType::FileTransfer);
    if (!stream) co_return failed({SendError::Kind::Network, stream.error().text()});
    auto channel =
        std::make_unique<QuicMessageChannel>(std::move(stream->send), std::move(stream->recv),
                                             std::move(encryptor), std::move(decryptor));
    // Built outside the co_await: GCC 12 mishandles temporaries in co_await operands.
    auto task = send_file_chunked(std::move(channel), std::move(*file), std::move(transfer_id),
                                  file_name_of(path), std::move(progress), std::move(cancel));
    co_return co_await std::move(task);
}

}  // namespace vz::transfer
