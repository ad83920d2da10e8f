/*
 * Starts a file send as a detached task, answers a waiting offer, requests a stop and reports
 * progress. The commands meet through state->transfers: send_file stores a new progress cell and
 * stop source there, which get_transfer_progress and cancel_file_transfer pick up under the same
 * lock. The session's outgoing cipher is parked in transfers.outgoing, where a busy flag admits
 * one send at a time. send_file sets that flag, and run_file_send_task clears it once the send has
 * ended, with or without an error.
 */
#include "desktop/commands/transfer_commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/session.hpp"
#include "desktop/log_target.hpp"
#include "transfer/chunker.hpp"
#include "transfer/sender.hpp"

// GCC 12 misreads the frame allocation of large coroutines as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz::desktop::commands {

namespace {

using ipc::CommandResult;
using json::Json;

// Takes its arguments by value because it runs detached and may outlive the send_file call that
// started it. The session comes as a weak pointer, so this task's handle does not keep the
// session's controls alive.
async::Task<> run_file_send_task(network::quic::Connection connection,
                                 transfer::SharedEncryptor encryptor,
                                 transfer::SharedDecryptor decryptor, std::filesystem::path path,
                                 std::string transfer_id, std::shared_ptr<ProgressCell> cell,
                                 async::StopSource cancel, std::shared_ptr<ipc::EventSink> events,
                                 AppStateHandle state,
                                 std::weak_ptr<core::PipelineControls> session) {
    // The sink shares ownership of the cell, so updates still have a target after a later send has
    // replaced transfers.progress.
    transfer::ProgressSink sink = [cell](const transfer::TransferProgress& p) { cell->write(p); };
    // transfer_id is the one string not moved here: the log lines and the completion event below
    // still need it.
    auto send = transfer::send_file_on_connection(std::move(connection), std::move(encryptor),
                                                  std::move(decryptor), std::move(path),
                                                  transfer_id, std::move(sink), std::move(cancel));
    auto sent = co_await std::move(send);
    if (sent)
        log::info(kCommandsTarget, "file transfer task completed", {{"transfer_id", transfer_id}});
    else
        log::error(kCommandsTarget, fmt::format("file transfer failed: {}", sent.error().text()),
                   {{"transfer_id", transfer_id}});
    {
        // The session's next file may go now.
        auto s = co_await state->lock();
        auto& outgoing = s->transfers.outgoing;
        // Two weak pointers name the same owner when neither orders before the other. Unlike
        // comparing lock() results, this still tells sessions apart once they have expired, so a
        // late end of an old session's transfer cannot clear the busy flag of a newer one.
        if (outgoing && !outgoing->session.owner_before(session) &&
            !session.owner_before(outgoing->session))
            outgoing->busy = false;
    }
    // "complete" only for a file the receiver stored; any other end says how and why.
    const auto record = cell->read();
    if (!events) co_return;
    if (record.state == transfer::state::kComplete)
        events->emit("file-transfer-complete", Json(transfer_id));
    else
        events->emit("file-transfer-ended", transfer::to_json(record));
}

}  // namespace

async::Task<CommandResult> send_file(ipc::CommandContext& ctx, ipc::Args& args) {
    const std::string path = args.get_text("path");
    std::error_code ec;
    // The error_code overload reports a failed lookup in ec instead of throwing, so a path that
    // cannot be examined gets the same refusal as a missing one.
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
        co_return std::unexpected(fmt::format("File not found: {}", path));
    // Microseconds become milliseconds: 1700000000123456 gives "xfer-1700000000123". A clock set
    // before the epoch gives "xfer-0".
    const int64_t now_ms = clock::unix_micros() / 1000;
    const std::string id = fmt::format("xfer-{}", now_ms > 0 ? now_ms : 0);

    std::shared_ptr<core::PipelineControls> controls;
    transfer::SharedEncryptor enc;
    transfer::SharedDecryptor dec;
    {
        auto s = co_await ctx.state->lock();
        if (s->session) controls = s->session->controls();
        if (!controls) co_return std::unexpected(std::string("No active session"));
        if (!controls->connection)
            co_return std::unexpected(std::string("No transfer peer available"));
        // The session's outgoing cipher serves all its outgoing transfers, one after another.
        auto& outgoing = s->transfers.outgoing;
        // The first send of a session moves the cipher out of the controls and leaves nullopt
        // behind; later sends skip this branch and reuse the halves kept in outgoing.
        if (controls->transfer_cipher) {
            auto [e, d] = transfer::share_cipher(
                std::move(*std::exchange(controls->transfer_cipher, std::nullopt)));
            outgoing = OutgoingCipher{controls, std::move(e), std::move(d)};
        }
        // controls is non-null here, so an expired session, whose lock() yields null, fails this
        // test too. A cipher kept from an earlier session is therefore not used on this
        // connection.
        if (!outgoing || outgoing->session.lock() != controls)
            co_return std::unexpected(
                std::string("Transfer cipher already consumed (transfer in progress?)"));
        if (outgoing->busy)
            co_return std::unexpected(std::string("A file transfer is already in progress"));
        // Set under the same lock as the test above, so of two simultaneous calls only one gets
        // past it.
        outgoing->busy = true;
        enc = outgoing->encryptor;
        dec = outgoing->decryptor;
    }
    // The fields can be written directly because no other code holds the cell until it is stored
    // in the state below.
    auto cell = std::make_shared<ProgressCell>();
    cell->value.transfer_id = id;
    cell->value.filename = transfer::file_name_of(path);
    cell->value.state = std::string(transfer::state::kPending);
    cell->value.direction = std::string(transfer::direction::kSend);
    async::StopSource cancel;
    {
        // Both are replaced under one lock, so a cancel and a progress query refer to the same
        // transfer.
        auto s = co_await ctx.state->lock();
        s->transfers.progress = cell;
        s->transfers.cancel = cancel;
    }
    async::spawn_detached(
        ctx.executor, run_file_send_task(controls->connection, std::move(enc), std::move(dec), path,
                                         id, cell, cancel, ctx.events, ctx.state, controls));
    co_return Json(id);
}

async::Task<CommandResult> respond_file_transfer(ipc::CommandContext& ctx, ipc::Args& args) {
    const bool accepted = args.get_bool("accepted");
    std::optional<async::OneShotSender<bool>> responder;
    {
        auto s = co_await ctx.state->lock();
        // Taking the responder out under the lock makes an offer answerable once: a second call
        // finds nullopt and is refused.
        responder = std::exchange(s->transfers.pending_response, std::nullopt);
    }
    if (!responder)
        co_return std::unexpected(std::string("No pending file transfer to respond to"));
    responder->send(accepted);  // lost without an error when the receiver is gone
    co_return Json(nullptr);
}

// Only requests the stop and returns null without waiting for the transfer to end.
async::Task<CommandResult> cancel_file_transfer(ipc::CommandContext& ctx, ipc::Args&) {
    auto s = co_await ctx.state->lock();
    if (!s->transfers.cancel)
        co_return std::unexpected(std::string("No active transfer to cancel"));
    // The transfer shown, either way: an outgoing one stops before its next chunk, an incoming
    // one at once; both tell the peer.
    s->transfers.cancel->request_stop();
    co_return Json(nullptr);
}

// Holds the state lock just long enough to copy the pointer, then reads the record through the
// cell. The cell is not cleared when a send ends, so its last record stays readable until another
// transfer replaces it; null means none has been stored.
async::Task<CommandResult> get_transfer_progress(ipc::CommandContext& ctx, ipc::Args&) {
    std::shared_ptr<ProgressCell> cell;
    {
        auto s = co_await ctx.state->lock();
        cell = s->transfers.progress;
    }
    if (!cell) co_return Json(nullptr);
    co_return transfer::to_json(cell->read());
}

}  // namespace vz::desktop::commands
