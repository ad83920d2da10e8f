/*
 * Keeps the pipeline's counters without a lock: the recording calls add with relaxed atomics, and
 * the snapshot loads each counter on its own and derives rates and averages from those copies.
 * Values in one snapshot can therefore come from slightly different moments, which the arithmetic
 * has to allow for.
 */
#include "core/metrics.hpp"

namespace vz::core {

void PipelineMetrics::record_encode(uint64_t us) {
    frames_encoded.fetch_add(1, std::memory_order_relaxed);
    encode_us_total.fetch_add(us, std::memory_order_relaxed);
    uint64_t seen = max_encode_us.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once `us` is stored or another thread's
    // maximum is at least as large; a plain store could overwrite a larger value.
    while (us > seen && !max_encode_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
}

void PipelineMetrics::record_decode(uint64_t us) {
    frames_decoded.fetch_add(1, std::memory_order_relaxed);
    decode_us_total.fetch_add(us, std::memory_order_relaxed);
}

json::Json PipelineMetrics::snapshot(uint64_t rtt_us, bool paused,
                                     std::chrono::steady_clock::time_point now) const {
    double uptime = 0.0;
    if (now > started) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count();
        // Whole seconds and the rest are converted apart: 2500000000 ns gives 2 + 0.5 = 2.5.
        uptime = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    }
    uint64_t captured = frames_captured.load(std::memory_order_relaxed);
    uint64_t encoded = frames_encoded.load(std::memory_order_relaxed);
    uint64_t enc_total = encode_us_total.load(std::memory_order_relaxed);
    uint64_t decoded = frames_decoded.load(std::memory_order_relaxed);
    uint64_t dec_total = decode_us_total.load(std::memory_order_relaxed);
    json::Json j = json::Json::object();
    j["uptime_secs"] = uptime;
    j["frames_captured"] = captured;
    j["capture_fps"] = uptime > 0 ? static_cast<double>(captured) / uptime : 0.0;
    j["frames_encoded"] = encoded;
    j["encode_fps"] = uptime > 0 ? static_cast<double>(encoded) / uptime : 0.0;
    // An encode counted between the two loads can put `encoded` ahead, and the unsigned difference
    // would then wrap.
    j["frames_dropped"] = captured > encoded ? captured - encoded : 0;
    j["avg_encode_us"] = encoded ? enc_total / encoded : 0;
    j["max_encode_us"] = max_encode_us.load(std::memory_order_relaxed);
    j["frames_sent"] = frames_sent.load(std::memory_order_relaxed);
    j["frames_decoded"] = decoded;
    j["avg_decode_us"] = decoded ? dec_total / decoded : 0;
    j["frames_delivered"] = frames_delivered.load(std::memory_order_relaxed);
    j["bytes_sent_total"] = bytes_sent_total.load(std::memory_order_relaxed);
    j["bytes_received_total"] = bytes_received_total.load(std::memory_order_relaxed);
    j["rtt_ms"] = static_cast<double>(rtt_us) / 1000.0;
    j["paused"] = paused;
    return j;
}

}  // namespace vz::core
