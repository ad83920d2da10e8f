#pragma once
// The receiving side of one file transfer, on one incoming file-transfer stream: read the offer,
// refuse it at once when its numbers are hostile, ask the user, answer, then receive, verify and
// write the chunks in order into a temporary file in the downloads folder, which becomes the
// stored file only once every chunk and the total size check out. Memory stays flat whatever
// the file's size; a failed, cancelled or cut-short transfer leaves no file behind.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "network/quic/engine.hpp"
#include "transfer/channel.hpp"
#include "transfer/error.hpp"
#include "transfer/progress.hpp"
#include "transfer/quic_channel.hpp"

namespace vz::transfer {

// The largest file a peer may offer (1 TiB).
inline constexpr uint64_t kDefaultMaxFileSize = uint64_t{1} << 40;

struct ReceiveOptions {
    std::filesystem::path downloads;  // created when missing
    uint64_t max_file_size = kDefaultMaxFileSize;
    bool peer_may_send = true;  // false: every offer is refused as from a peer that may only watch
};

// Puts an offer before the user and waits for the answer: true accepts. An offer that is never
// answered keeps the transfer waiting, so the session should answer false when it replaces an
// offer or ends.
using OfferDecider = std::function<async::Task<bool>(FileTransferOffer)>;

enum class ReceiveOutcome {
    NoRequest,  // the stream ended, or its first message did not read, open or decode
    Refused,  // refused without asking: a peer that may only watch, bounds broken, no free space or
              // a file that could not be prepared (ReceiveReport::reason says which)
    Declined,   // the user declined
    Withdrawn,  // the sender ended or cancelled the transfer while the user was being asked
    Complete,   // the file is stored (ReceiveReport::path)
    Cancelled,  // cancelled on this side after acceptance
    CutShort,   // the sender ended the stream before the last chunk (its user cancelled)
    Failed,     // a chunk did not read, open, decode or verify, or the file could not be written
};

struct ReceiveReport {
    ReceiveOutcome outcome = ReceiveOutcome::NoRequest;
    std::string transfer_id;
    std::filesystem::path path;          // the stored file (Complete only)
    std::optional<TransferError> error;  // why, for Refused and Failed (when a transfer error)
    std::string message;                 // the logged reason, for every outcome but Complete
    std::string reason;  // Refused: reason::kViewOnly, kNoSpace or kUnusable; Cancelled and
                         // CutShort: kLocal or kPeer
};

// Runs one incoming transfer on `channel` and releases the channel at the end. An offer larger
// than the downloads folder's free space is refused before `decide` is asked. Publishes
// "receiving" after each verified chunk, then "complete", "cancelled" (reason local or peer) or
// "failed"; before the first chunk only a refusal for want of space or of a usable offer
// ("refused"). While `decide` is waiting, the stream is watched: when the sender gives the offer
// up, `decide` is cancelled and the offer counts as withdrawn. A stop requested on `cancel` after acceptance ends the transfer at once and tells
// the sender so.
async::Task<ReceiveReport> receive_transfer(std::unique_ptr<MessageChannel> channel,
                                            ReceiveOptions options, OfferDecider decide,
                                            ProgressSink progress, async::StopSource cancel);

// The same on an accepted file-transfer stream, with the incoming transfer cipher's halves.
async::Task<ReceiveReport> receive_transfer_on_stream(
    network::quic::SendStream send, network::quic::RecvStream recv, SharedEncryptor encryptor,
    SharedDecryptor decryptor, ReceiveOptions options, OfferDecider decide, ProgressSink progress,
    async::StopSource cancel);

}  // namespace vz::transfer
