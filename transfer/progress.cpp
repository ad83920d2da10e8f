/*
 * Turns progress records and file offers into JSON, and holds the rules for which states end a
 * transfer and how its speed is worked out. Both JSON forms assign their keys in the order of the
 * struct's fields. The speed passes through decimal text on its way, so that widening it to a
 * double adds no stray digits.
 */
#include "transfer/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vz::transfer {

namespace {

// The JSON writer prints doubles in their shortest form; the double that holds the shortest
// decimal of the float prints as exactly that decimal.
json::Json float_value(float f) {
    if (!std::isfinite(f)) return nullptr;
    // Widened directly, 0.1f would print as 0.10000000149011612; by way of the text "0.1" it
    // prints as 0.1.
    const std::string shortest = fmt::format("{}", f);
    double d = 0.0;
    std::from_chars(shortest.data(), shortest.data() + shortest.size(), d);
    return d;
}

}  // namespace

json::Json to_json(const TransferProgress& p) {
    json::Json j = json::Json::object();
    j["transfer_id"] = p.transfer_id;
    j["filename"] = p.filename;
    j["total_bytes"] = p.total_bytes;
    j["bytes_transferred"] = p.bytes_transferred;
    j["chunks_completed"] = p.chunks_completed;
    j["total_chunks"] = p.total_chunks;
    j["speed_bps"] = float_value(p.speed_bps);
    j["state"] = p.state;
    j["direction"] = p.direction;
    j["reason"] = p.reason;
    return j;
}

bool is_final_state(std::string_view s) {
    return s == state::kComplete || s == state::kCancelled || s == state::kFailed ||
           s == state::kRejected || s == state::kRefused;
}

// The floor avoids a division by zero: 1000 bytes in 0 s give 8000 / 0.001, or 8,000,000.
float transfer_speed_bps(uint64_t bytes, float elapsed_seconds) {
    return static_cast<float>(bytes) * 8.0f / std::max(elapsed_seconds, 0.001f);
}

json::Json to_json(const FileTransferOffer& o) {
    json::Json j = json::Json::object();
    j["transfer_id"] = o.transfer_id;
    j["filename"] = o.filename;
    j["total_size"] = o.total_size;
    j["total_chunks"] = o.total_chunks;
    return j;
}

}  // namespace vz::transfer
