#pragma once
// The progress record of the current transfer (either direction), the offer shown to the user,
// and their JSON forms.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vz::transfer {

namespace state {
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kReceiving = "receiving";
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kRejected = "rejected";  // the receiver's person declined
inline constexpr std::string_view kRefused = "refused";    // the receiving program refused
}  // namespace state

// Which way the record's transfer goes, seen from this side.
namespace direction {
inline constexpr std::string_view kSend = "send";
inline constexpr std::string_view kReceive = "receive";
}  // namespace direction

// Why a transfer ended as it did: for "cancelled" which side stopped it, for "refused" what the
// receiving program refused it for. A "failed" record carries the error's own text instead.
namespace reason {
inline constexpr std::string_view kLocal = "local";         // this side's person cancelled
inline constexpr std::string_view kPeer = "peer";           // the other side cancelled
inline constexpr std::string_view kViewOnly = "view_only";  // the sender may only watch
inline constexpr std::string_view kNoSpace = "no_space";    // not enough free disk space
inline constexpr std::string_view kUnusable = "unusable";   // the offer cannot be taken
}  // namespace reason

struct TransferProgress {
    std::string transfer_id;
    std::string filename;
    uint64_t total_bytes = 0;
    uint64_t bytes_transferred = 0;
    uint32_t chunks_completed = 0;
    uint32_t total_chunks = 0;
    float speed_bps = 0.0f;  // bits per second
    std::string state = std::string(state::kIdle);
    std::string direction;  // direction::kSend or kReceive; empty in the initial record
    std::string reason;     // see `reason`; empty when there is nothing to tell
    bool operator==(const TransferProgress&) const = default;
};

// Where a running transfer publishes each new record (the whole record, every time). The
// session stores it in its latest-value channel; a sink that reaches nobody simply drops it.
using ProgressSink = std::function<void(const TransferProgress&)>;

// Whether a record is the last one of its transfer.
bool is_final_state(std::string_view state);

// Keys in field order; `speed_bps` is the shortest decimal that reads back as the same 32-bit
// float (0 reads 0.0), null when not finite.
json::Json to_json(const TransferProgress& p);

// Bits per second from data bytes and the seconds since the start; at least 0.001 s counts.
float transfer_speed_bps(uint64_t bytes, float elapsed_seconds);

// What the user is asked about an incoming file (the "file-transfer-request" payload).
struct FileTransferOffer {
    std::string transfer_id;
    std::string filename;  // the sender's source_path text, unchanged
    uint64_t total_size = 0;
    uint32_t total_chunks = 0;
    bool operator==(const FileTransferOffer&) const = default;
};

json::Json to_json(const FileTransferOffer& o);

}  // namespace vz::transfer
