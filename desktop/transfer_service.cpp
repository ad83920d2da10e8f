#include "desktop/transfer_service.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/log.hpp"
#include "core/session.hpp"
#include "core/side_stop.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/log_target.hpp"
#include "desktop/state.hpp"
#include "transfer/receiver.hpp"

// GCC 12 misreads the frame allocation of large coroutines as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz::desktop {

namespace {

// Puts one offer before the user and waits for the answer. The offer counts as declined when a
// newer one replaces it, when its session ends, and at once for a peer that may only watch.
async::Task<bool> decide_offer(AppStateHandle state, std::shared_ptr<ipc::EventSink> events,
                               std::shared_ptr<core::PipelineControls> controls,
                               transfer::FileTransferOffer offer) {
    if (controls->peer_view_only) {
        log::info(kCommandsTarget, "file offer from a view-only peer refused",
                  {{"transfer_id", offer.transfer_id}});
        co_return false;
    }
    auto [answer_tx, answer_rx] = async::make_oneshot<bool>();
    {
        auto s = co_await state->lock();
        // Dropping an earlier responder declines that offer.
        s->transfers.pending_response = std::move(answer_tx);
    }
    if (events) events->emit("file-transfer-request", transfer::to_json(offer));
    auto wait = answer_rx.recv();
    auto answered = co_await core::unless_stopped(
        std::move(wait), core::SessionStopSignal::from_token(controls->stop.token()));
    if (!answered || !*answered) co_return false;
    co_return **answered;
}

// Cancels the incoming side when the session ends, so a transfer on its way stops writing.
async::Task<> cancel_on_stop(async::StopToken stop, async::StopSource cancel) {
    co_await stop.wait();
    cancel.request_stop();
}

std::string_view outcome_name(transfer::ReceiveOutcome o) {
    using transfer::ReceiveOutcome;
    switch (o) {
        case ReceiveOutcome::NoRequest:
            return "no request";
        case ReceiveOutcome::Refused:
            return "refused";
        case ReceiveOutcome::Declined:
            return "declined";
        case ReceiveOutcome::Complete:
            return "complete";
        case ReceiveOutcome::Cancelled:
            return "cancelled";
        case ReceiveOutcome::CutShort:
            return "cut short";
        case ReceiveOutcome::Failed:
            return "failed";
    }
    return "unknown";
}

async::Task<> run_receive_loop(AppStateHandle state, std::shared_ptr<ipc::EventSink> events,
                               std::shared_ptr<core::PipelineControls> controls,
                               std::filesystem::path downloads) {
    std::optional<crypto::SecureTransport> cipher;
    auto cell = std::make_shared<ProgressCell>();
    {
        auto s = co_await state->lock();
        cipher = std::exchange(controls->transfer_recv_cipher, std::nullopt);
        if (cipher) s->transfers.progress = cell;
    }
    if (!cipher || !controls->streams) co_return;
    std::error_code ec;
    std::filesystem::create_directories(downloads, ec);  // a failure shows when a file arrives

    auto [enc, dec] = transfer::share_cipher(std::move(*cipher));
    async::StopSource incoming_cancel;
    auto ex = co_await boost::asio::this_coro::executor;
    async::spawn_detached(ex, cancel_on_stop(controls->stop.token(), incoming_cancel));

    transfer::OfferDecider decide = [state, events, controls](transfer::FileTransferOffer offer) {
        return decide_offer(state, events, controls, std::move(offer));
    };
    transfer::ProgressSink progress = [cell](const transfer::TransferProgress& p) {
        cell->write(p);
    };
    for (;;) {
        if (controls->stop_requested()) break;
        auto accept = controls->streams->accept_bidi(network::StreamType::FileTransfer);
        auto stream = co_await std::move(accept);
        if (!stream) break;
        auto receive = transfer::receive_transfer_on_stream(
            std::move(stream->send), std::move(stream->recv), enc, dec, {downloads}, decide,
            progress, incoming_cancel);
        auto report = co_await std::move(receive);
        if (report.outcome == transfer::ReceiveOutcome::Complete)
            log::info(kCommandsTarget, "file received",
                      {{"transfer_id", report.transfer_id}, {"path", report.path.string()}});
        else if (report.outcome != transfer::ReceiveOutcome::NoRequest)
            log::info(kCommandsTarget,
                      fmt::format("file receive ended: {}", outcome_name(report.outcome)),
                      {{"transfer_id", report.transfer_id}, {"reason", report.message}});
    }
    log::info(kCommandsTarget, "file receive loop ended");
}

}  // namespace

void start_transfer_listener(async::asio::any_io_executor executor, AppStateHandle state,
                             std::shared_ptr<ipc::EventSink> events,
                             std::shared_ptr<core::PipelineControls> controls,
                             std::filesystem::path downloads) {
    if (!controls) return;
    async::spawn_detached(executor, run_receive_loop(std::move(state), std::move(events),
                                                     std::move(controls), std::move(downloads)));
}

}  // namespace vz::desktop
