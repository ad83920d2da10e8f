#include "desktop/transfer_service.hpp"

#include <fmt/format.h>

#include "base/lock.hpp"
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
// newer one replaces it and when its session ends. An accepted offer becomes the transfer shown:
// its progress record and its cancel switch are installed.
async::Task<bool> decide_offer(AppStateHandle state, std::shared_ptr<ipc::EventSink> events,
                               std::shared_ptr<core::PipelineControls> controls,
                               std::shared_ptr<ProgressCell> cell, async::StopSource cancel,
                               transfer::FileTransferOffer offer) {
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
    if (!answered || !*answered || !**answered) co_return false;
    auto s = co_await state->lock();
    s->transfers.progress = std::move(cell);
    s->transfers.cancel = std::move(cancel);
    co_return true;
}

// The cancel switch of the incoming transfer under way, pulled when the session ends so that a
// transfer on its way stops writing.
struct IncomingCancel {
    vz::Mutex mutex;
    std::optional<async::StopSource> current;
    bool ended = false;

    async::StopSource next() {
        vz::Lock lock(mutex);
        current.emplace();
        if (ended) current->request_stop();
        return *current;
    }
    void end() {
        vz::Lock lock(mutex);
        ended = true;
        if (current) current->request_stop();
    }
};

async::Task<> cancel_on_stop(async::StopToken stop, std::shared_ptr<IncomingCancel> cancel) {
    co_await stop.wait();
    cancel->end();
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
        case ReceiveOutcome::Withdrawn:
            return "withdrawn";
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
    auto incoming_cancel = std::make_shared<IncomingCancel>();
    auto ex = co_await boost::asio::this_coro::executor;
    async::spawn_detached(ex, cancel_on_stop(controls->stop.token(), incoming_cancel));

    for (;;) {
        if (controls->stop_requested()) break;
        auto accept = controls->streams->accept_bidi(network::StreamType::FileTransfer);
        auto stream = co_await std::move(accept);
        if (!stream) break;
        // Each transfer has its own record and cancel switch; the session's first record
        // ("idle") stays shown until a transfer is accepted.
        auto transfer_cell = std::make_shared<ProgressCell>();
        auto cancel = incoming_cancel->next();
        transfer::OfferDecider decide = [state, events, controls, transfer_cell,
                                         cancel](transfer::FileTransferOffer offer) {
            return decide_offer(state, events, controls, transfer_cell, cancel, std::move(offer));
        };
        transfer::ProgressSink progress = [transfer_cell](const transfer::TransferProgress& p) {
            transfer_cell->write(p);
        };
        transfer::ReceiveOptions options{downloads};
        options.peer_may_send = !controls->peer_view_only;
        auto receive = transfer::receive_transfer_on_stream(
            std::move(stream->send), std::move(stream->recv), enc, dec, std::move(options),
            std::move(decide), std::move(progress), cancel);
        auto report = co_await std::move(receive);
        if (report.outcome == transfer::ReceiveOutcome::Complete)
            log::info(kCommandsTarget, "file received",
                      {{"transfer_id", report.transfer_id}, {"path", report.path.string()}});
        else if (report.outcome != transfer::ReceiveOutcome::NoRequest)
            log::info(kCommandsTarget,
                      fmt::format("file receive ended: {}", outcome_name(report.outcome)),
                      {{"transfer_id", report.transfer_id}, {"reason", report.message}});
        if (report.outcome == transfer::ReceiveOutcome::Withdrawn) {
            // The offer shown is gone: its answer has nowhere to go, and the person is told.
            {
                auto s = co_await state->lock();
                s->transfers.pending_response.reset();
            }
            if (events)
                events->emit("file-transfer-withdrawn",
                             json::Json{{"transfer_id", report.transfer_id}});
        }
        const auto record = transfer_cell->read();
        if (report.outcome == transfer::ReceiveOutcome::Refused &&
            report.reason == transfer::reason::kNoSpace) {
            // Nobody was asked: the person learns of the refused file and why.
            {
                auto s = co_await state->lock();
                s->transfers.progress = transfer_cell;
            }
            if (events) events->emit("file-transfer-refused", transfer::to_json(record));
        } else if (record.state == transfer::state::kComplete) {
            if (events) events->emit("file-transfer-complete", json::Json(report.transfer_id));
        } else if (transfer::is_final_state(record.state)) {
            // Not stored: the person learns how it ended and why.
            if (events) events->emit("file-transfer-ended", transfer::to_json(record));
        }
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
