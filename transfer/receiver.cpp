#include "transfer/receiver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "base/log.hpp"
#include "transfer/chunker.hpp"
#include "transfer/file_pool.hpp"
#include "transfer/messages.hpp"
#include "transfer/store.hpp"

// GCC 12 misreads the frame allocation of large coroutines (asio's awaitable frames bring their own
// operator new and delete) as a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz::transfer {

namespace {

constexpr std::string_view kReceiverTarget = "vuzeruduze_core::transfer";
// How long a stored file waits for the end of the sender's stream, and then for the sender to
// take in the clean end of ours, before the stream is released anyway.
constexpr auto kEndOfStreamWait = std::chrono::seconds(5);

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Why an offer cannot be taken, before anyone is asked; empty when it is acceptable.
std::optional<std::string> offer_fault(const TransferRequest& r, uint64_t max_file_size) {
    if (r.total_size > max_file_size)
        return fmt::format("offered size {} bytes exceeds the limit of {} bytes", r.total_size,
                           max_file_size);
    if (r.total_chunks != chunk_count(r.total_size))
        return fmt::format("offered chunk count {} does not match the size {} bytes",
                           r.total_chunks, r.total_size);
    return std::nullopt;
}

// A decoded chunk; `chunk` views into `plain`.
struct Received {
    std::vector<uint8_t> plain;
    FileChunk chunk;
};
using Incoming = std::variant<ChannelResult<std::optional<std::vector<uint8_t>>>, std::monostate>;

// Why a chunk could not be stored: the report's text and error.
struct StoreFault {
    std::string text;
    std::optional<TransferError> error;
};

// Verifies a chunk and appends it to the file (runs on a file thread).
async::Task<std::optional<StoreFault>> store_chunk(IncomingFile& file, const Received& r,
                                                   const std::string& transfer_id) {
    if (!chunk_intact(r.chunk.data, r.chunk.hash)) {
        log::error(kReceiverTarget, "chunk integrity check failed",
                   {{"transfer_id", transfer_id}, {"chunk_index", r.chunk.chunk_index}});
        auto error = TransferError::integrity_check_failed(
            fmt::format("chunk {} hash mismatch", r.chunk.chunk_index));
        co_return StoreFault{error.text(), error};
    }
    if (auto w = file.write(r.chunk.data); !w) {
        auto text = fmt::format("reassemble failed: {}", w.error().text());
        log::error(kReceiverTarget, text, {{"transfer_id", transfer_id}});
        co_return StoreFault{std::move(text), w.error()};
    }
    co_return std::nullopt;
}

// Flushes and renames the file into place (runs on a file thread).
async::Task<TransferResult<std::filesystem::path>> commit_file(IncomingFile& file) {
    co_return file.commit();
}

// Why an answer did not go out: the logged text, and whether the sender had cancelled.
struct AnswerFault {
    std::string text;
    bool sender_cancelled = false;
};

// Answers the offer; why when the answer could not be sealed or written.
async::Task<std::optional<AnswerFault>> send_response(MessageChannel& channel,
                                                      std::string transfer_id, int32_t status) {
    const TransferResponse response{std::move(transfer_id), status, 0};
    const auto bytes = encode(response);
    auto sent = co_await channel.send(bytes);
    // A refusal is the last word on the stream: let it arrive before the stream is released.
    if (sent && status != kStatusAccepted) sent = co_await channel.finish();
    if (sent) co_return std::nullopt;
    if (sent.error().kind == ChannelError::Kind::Crypto) {
        auto text = "transfer response encrypt failed: " + sent.error().text;
        log::error(kReceiverTarget, text);
        co_return AnswerFault{std::move(text)};
    }
    auto text = "transfer response send failed: " + sent.error().text;
    log::warn(kReceiverTarget, text);
    co_return AnswerFault{std::move(text), sent.error().kind == ChannelError::Kind::Cancelled};
}

}  // namespace

async::Task<ReceiveReport> receive_transfer(std::unique_ptr<MessageChannel> channel,
                                            ReceiveOptions options, OfferDecider decide,
                                            ProgressSink progress, async::StopSource cancel) {
    ChannelRelease release{*channel};
    ReceiveReport report;
    auto finish = [&](ReceiveOutcome outcome, std::string message) {
        report.outcome = outcome;
        report.message = std::move(message);
        return report;
    };

    // The offer.
    auto first = co_await channel->receive();
    if (!first) {
        const bool crypto = first.error().kind == ChannelError::Kind::Crypto;
        auto text =
            (crypto ? "transfer request decrypt failed: " : "transfer request read failed: ") +
            first.error().text;
        log::warn(kReceiverTarget, text);
        co_return finish(ReceiveOutcome::NoRequest, std::move(text));
    }
    if (!*first) co_return finish(ReceiveOutcome::NoRequest, "stream ended before the request");
    auto request = decode_transfer_request(**first);
    if (!request) {
        auto text = fmt::format("transfer request decode failed: {}", request.error());
        log::warn(kReceiverTarget, text);
        co_return finish(ReceiveOutcome::NoRequest, std::move(text));
    }
    report.transfer_id = request->transfer_id;
    const FileTransferOffer offer{request->transfer_id, request->source_path, request->total_size,
                                  request->total_chunks};
    log::info(kReceiverTarget, "incoming file transfer request",
              {{"transfer_id", offer.transfer_id},
               {"filename", offer.filename},
               {"size", offer.total_size}});

    const std::string stored_name = safe_file_name(request->source_path);
    const auto publish = [&](std::string_view st, uint64_t bytes, uint32_t chunks, float speed,
                             std::string_view why = {}) {
        if (progress)
            progress({request->transfer_id, stored_name, request->total_size, bytes, chunks,
                      request->total_chunks, speed, std::string(st),
                      std::string(direction::kReceive), std::string(why)});
    };
    // Records a refusal made without asking anyone (`why` is a reason:: value) and gives the
    // status that tells the sender.
    auto refuse = [&](std::string text, std::string_view why, std::optional<TransferError> error) {
        if (why != reason::kViewOnly) publish(state::kRefused, 0, 0, 0.0f, why);
        report.error = std::move(error);
        report.reason = std::string(why);
        finish(ReceiveOutcome::Refused, std::move(text));
        return why == reason::kViewOnly  ? kStatusRefusedViewOnly
               : why == reason::kNoSpace ? kStatusRefusedNoSpace
                                         : kStatusRefused;
    };

    // A peer that may only watch, hostile numbers and a file the disk cannot hold are refused
    // before anyone is asked and before anything is sized by them.
    if (!options.peer_may_send) {
        log::info(kReceiverTarget, "file offer from a view-only peer refused",
                  {{"transfer_id", offer.transfer_id}});
        const auto status =
            refuse("file offer from a view-only peer refused", reason::kViewOnly, std::nullopt);
        co_await send_response(*channel, request->transfer_id, status);
        co_return report;
    }
    std::optional<std::string> offer_refusal = offer_fault(*request, options.max_file_size);
    if (!offer_refusal && stored_name.empty())
        offer_refusal = "the offered name has no usable file name";
    if (offer_refusal) {
        auto text = fmt::format("transfer offer refused: {}", *offer_refusal);
        log::warn(kReceiverTarget, text, {{"transfer_id", request->transfer_id}});
        const auto status = refuse(std::move(text), reason::kUnusable, std::nullopt);
        co_await send_response(*channel, request->transfer_id, status);
        co_return report;
    }
    if (auto space = free_space_fault(options.downloads, request->total_size)) {
        auto text = fmt::format("transfer offer refused: {}", space->text());
        log::warn(kReceiverTarget, text, {{"transfer_id", request->transfer_id}});
        const auto status = refuse(std::move(text), reason::kNoSpace, *space);
        co_await send_response(*channel, request->transfer_id, status);
        co_return report;
    }

    // The user's answer, unless the sender gives the offer up first: a sender sends nothing more
    // before the answer, so anything that ends the wait for its next message ends the offer.
    bool accepted = false;
    if (decide) {
        auto ask = decide(offer);
        auto watch = channel->receive();
        auto either = std::move(ask) || std::move(watch);
        auto answer = co_await std::move(either);
        if (answer.index() == 1) {
            log::info(kReceiverTarget, "file offer withdrawn by the sender",
                      {{"transfer_id", request->transfer_id}});
            report.reason = std::string(reason::kPeer);
            co_return finish(ReceiveOutcome::Withdrawn, "file offer withdrawn by the sender");
        }
        accepted = std::get<0>(answer);
    }
    if (!accepted) {
        if (auto e = co_await send_response(*channel, request->transfer_id, kStatusRejected))
            co_return finish(ReceiveOutcome::Declined, std::move(e->text));
        log::info(kReceiverTarget, "transfer rejected by user",
                  {{"transfer_id", request->transfer_id}});
        co_return finish(ReceiveOutcome::Declined, "transfer rejected by user");
    }

    // The temporary file, before the sender hears "accepted"; the disk may have filled meanwhile.
    auto file = IncomingFile::create(options.downloads, stored_name, request->total_size);
    if (!file) {
        auto text = fmt::format("path validation failed: {}", file.error().text());
        log::error(kReceiverTarget, text);
        const auto status =
            refuse(std::move(text),
                   is_no_space(file.error()) ? reason::kNoSpace : reason::kUnusable, file.error());
        co_await send_response(*channel, request->transfer_id, status);
        co_return report;
    }
    if (auto e = co_await send_response(*channel, request->transfer_id, kStatusAccepted)) {
        if (e->sender_cancelled) {
            publish(state::kCancelled, 0, 0, 0.0f, reason::kPeer);
            report.reason = std::string(reason::kPeer);
            co_return finish(ReceiveOutcome::CutShort, "the sender cancelled the transfer");
        }
        co_return finish(ReceiveOutcome::Failed, std::move(e->text));
    }

    const auto start = std::chrono::steady_clock::now();
    uint64_t bytes_received = 0;
    uint32_t chunks_done = 0;
    auto fail_with = [&](ReceiveOutcome outcome, std::string text,
                         std::optional<TransferError> error) {
        file->discard();
        // The sender learns that the disk filled, not only that the transfer broke off.
        if (error && is_disk_full(*error)) channel->disk_full();
        if (outcome == ReceiveOutcome::Failed) {
            publish(state::kFailed, bytes_received, chunks_done, 0.0f, text);
        } else {
            const auto who = outcome == ReceiveOutcome::Cancelled ? reason::kLocal : reason::kPeer;
            publish(state::kCancelled, bytes_received, chunks_done, 0.0f, who);
            report.reason = std::string(who);
        }
        report.error = std::move(error);
        return finish(outcome, std::move(text));
    };

    const auto token = cancel.token();
    const auto cancel_requested = [&] {
        log::info(kReceiverTarget, "incoming transfer cancelled by user",
                  {{"transfer_id", request->transfer_id}});
        // The sender learns of it at once and stops sending.
        channel->cancel();
        return fail_with(ReceiveOutcome::Cancelled, "incoming transfer cancelled by user",
                         std::nullopt);
    };
    // Chunk n is verified and written on a file thread while chunk n+1 is read and opened; two
    // chunks at most are held.
    std::optional<Received> pending;
    auto store = [&](const Received& r) {
        return asio::co_spawn(file_pool().get_executor(),
                              store_chunk(*file, r, request->transfer_id), asio::use_awaitable);
    };
    uint32_t index = 0;
    for (;;) {
        const bool more = index < request->total_chunks;
        if (!more && !pending) break;
        if (more && token.stop_requested()) co_return cancel_requested();
        std::optional<Incoming> next;
        std::optional<StoreFault> fault;
        if (more && pending) {
            auto receiving = channel->receive() || token.wait();
            auto storing = store(*pending);
            auto both = std::move(receiving) && std::move(storing);
            auto [incoming, stored_fault] = co_await std::move(both);
            next.emplace(std::move(incoming));
            fault = std::move(stored_fault);
        } else if (more) {
            auto receiving = channel->receive() || token.wait();
            next.emplace(co_await std::move(receiving));
        } else {
            auto storing = store(*pending);
            fault = co_await std::move(storing);
        }

        if (pending) {
            if (fault)
                co_return fail_with(ReceiveOutcome::Failed, std::move(fault->text),
                                    std::move(fault->error));
            bytes_received += pending->chunk.data.size();
            chunks_done = pending->chunk.chunk_index + 1;
            pending.reset();
            const float elapsed =
                std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
            publish(state::kReceiving, bytes_received, chunks_done,
                    transfer_speed_bps(bytes_received, elapsed));
        }
        if (!next) continue;

        if (next->index() == 1) co_return cancel_requested();
        auto& frame = std::get<0>(*next);
        if (!frame && (frame.error().kind == ChannelError::Kind::Cancelled ||
                       (frame.error().kind == ChannelError::Kind::Network &&
                        frame.error().text.find("reset by peer") != std::string::npos))) {
            // The sender gave the transfer up (a cancel whose clean end did not get through in
            // time resets the stream): the transfer is cancelled, not broken.
            log::warn(kReceiverTarget, "transfer cancelled by the sender");
            co_return fail_with(ReceiveOutcome::CutShort,
                                "transfer stream ended before all chunks received", std::nullopt);
        }
        if (!frame) {
            const bool crypto = frame.error().kind == ChannelError::Kind::Crypto;
            auto text =
                (crypto ? "chunk decrypt failed: " : "chunk receive failed: ") + frame.error().text;
            log::error(kReceiverTarget, text);
            co_return fail_with(ReceiveOutcome::Failed, std::move(text), std::nullopt);
        }
        if (!*frame) {
            log::warn(kReceiverTarget, "transfer stream ended before all chunks received");
            co_return fail_with(ReceiveOutcome::CutShort,
                                "transfer stream ended before all chunks received", std::nullopt);
        }
        Received received;
        received.plain = std::move(**frame);
        auto chunk = decode_file_chunk(received.plain);
        if (!chunk) {
            auto text = fmt::format("chunk decode failed: {}", chunk.error());
            log::error(kReceiverTarget, text);
            co_return fail_with(ReceiveOutcome::Failed, std::move(text), std::nullopt);
        }
        // Chunks come in file order, each of exactly the size its place in the file implies.
        const uint64_t want = expected_chunk_size(request->total_size, index);
        if (chunk->chunk_index != index || chunk->data.size() != want) {
            auto error = TransferError::integrity_check_failed(
                fmt::format("chunk {} out of place: expected chunk {} of {} bytes, got {} bytes",
                            chunk->chunk_index, index, want, chunk->data.size()));
            log::error(
                kReceiverTarget, "chunk out of place",
                {{"transfer_id", request->transfer_id}, {"chunk_index", chunk->chunk_index}});
            co_return fail_with(ReceiveOutcome::Failed, error.text(), error);
        }
        received.chunk = std::move(*chunk);  // views into `plain`, whose buffer moves along with it
        pending = std::move(received);
        ++index;
    }

    if (file->written() != request->total_size) {
        auto error = TransferError::integrity_check_failed(
            fmt::format("received {} bytes, offered {}", file->written(), request->total_size));
        log::error(kReceiverTarget, fmt::format("reassemble failed: {}", error.text()),
                   {{"transfer_id", request->transfer_id}});
        co_return fail_with(ReceiveOutcome::Failed, error.text(), error);
    }
    auto committing =
        asio::co_spawn(file_pool().get_executor(), commit_file(*file), asio::use_awaitable);
    auto stored = co_await std::move(committing);
    if (!stored) {
        auto text = fmt::format("reassemble failed: {}", stored.error().text());
        log::error(kReceiverTarget, text, {{"transfer_id", request->transfer_id}});
        co_return fail_with(ReceiveOutcome::Failed, std::move(text), stored.error());
    }
    log::info(kReceiverTarget, "file receive complete",
              {{"transfer_id", request->transfer_id}, {"path", stored->string()}});
    publish(state::kComplete, request->total_size, request->total_chunks, 0.0f);
    report.path = *stored;
    report.outcome = ReceiveOutcome::Complete;
    // The sender counts the transfer complete when our side of the stream ends cleanly (a failure
    // above resets it instead). Its end is read first, so that releasing the stream does not stop
    // its last bytes while their acknowledgement is still on the way.
    auto draining = channel->receive();
    co_await async::with_timeout(std::move(draining), kEndOfStreamWait);
    auto ending = channel->finish();
    co_await async::with_timeout(std::move(ending), kEndOfStreamWait);
    co_return report;
}

async::Task<ReceiveReport> receive_transfer_on_stream(
    network::quic::SendStream send, network::quic::RecvStream recv, SharedEncryptor encryptor,
    SharedDecryptor decryptor, ReceiveOptions options, OfferDecider decide, ProgressSink progress,
    async::StopSource cancel) {
    auto channel = std::make_unique<QuicMessageChannel>(std::move(send), std::move(recv),
                                                        std::move(encryptor), std::move(decryptor));
    // Built outside the co_await: GCC 12 mishandles temporaries in co_await operands.
    auto task = receive_transfer(std::move(channel), std::move(options), std::move(decide),
                                 std::move(progress), std::move(cancel));
    co_return co_await std::move(task);
}

}  // namespace vz::transfer
