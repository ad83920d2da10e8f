#pragma once
// File transfers of the running session, as the commands see them: the offer shown last (its
// answer goes back through `pending_response`), the transfer shown to the user (its progress
// record and its cancel switch, outgoing or incoming, whichever started last) and the session's
// outgoing transfer cipher. Each session starts one receive loop that takes the peer's
// file-transfer streams one after another; its outgoing transfers run one at a time on the one
// cipher, whose counter carries on from one transfer to the next.
#include <filesystem>
#include <memory>
#include "base/lock.hpp"
#include <optional>

#include "base/async.hpp"
#include "transfer/progress.hpp"
#include "transfer/quic_channel.hpp"

namespace vz::core {
struct PipelineControls;
}

namespace vz::desktop {

namespace ipc {
class EventSink;
}

// The newest record of one transfer (or of a session's incoming side).
struct ProgressCell {
    vz::Mutex mutex;
    transfer::TransferProgress value;

    transfer::TransferProgress read() {
        vz::Lock lock(mutex);
        return value;
    }
    void write(const transfer::TransferProgress& p) {
        vz::Lock lock(mutex);
        value = p;
    }
};

// The halves of a session's outgoing transfer cipher, shared by its outgoing transfers.
struct OutgoingCipher {
    std::weak_ptr<core::PipelineControls> session;
    transfer::SharedEncryptor encryptor;
    transfer::SharedDecryptor decryptor;
    bool busy = false;  // an outgoing transfer of the session is running
};

struct TransferSlots {
    std::optional<async::OneShotSender<bool>> pending_response;
    std::optional<async::StopSource> cancel;  // of the transfer whose progress is shown
    std::shared_ptr<ProgressCell> progress;
    std::optional<OutgoingCipher> outgoing;
};

struct AppState;
using AppStateHandle = std::shared_ptr<async::Guarded<AppState>>;

// Starts the session's receive side: takes its incoming transfer cipher, creates the downloads
// folder, installs a fresh "idle" progress record and then receives one offered file after
// another until the connection ends. Offers from a peer that may only watch are refused without
// asking the user.
VZ_SPAWNS void start_transfer_listener(async::asio::any_io_executor executor, AppStateHandle state,
                             std::shared_ptr<ipc::EventSink> events,
                             std::shared_ptr<core::PipelineControls> controls,
                             std::filesystem::path downloads);

}  // namespace vz::desktop
