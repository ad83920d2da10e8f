/*
 * Derives one cipher per side channel by hashing that channel's label under the session key. Both
 * sides hash the same labels and so reach the same keys; only `is_initiator` differs between them.
 * Changing a label changes that channel's key, so both sides must agree on it.
 */
#include "core/channels.hpp"

#include <algorithm>

#include "crypto/blake3.hpp"

namespace vz::core {

crypto::SecureTransport derive_channel_transport(const std::array<uint8_t, 32>& session_key,
                                                 std::string_view label, bool is_initiator) {
    // Views the label's characters without a terminating zero, which therefore is not part of the
    // hashed input.
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size());
    auto digest = crypto::blake3_keyed(session_key, bytes);
    std::array<uint8_t, 32> key{};
    std::copy_n(digest.begin(), 32, key.begin());
    return crypto::SecureTransport(key, is_initiator);
}

ChannelCiphers derive_channel_ciphers(const std::array<uint8_t, 32>& session_key,
                                      bool is_initiator) {
    ChannelCiphers c;
    c.clipboard.emplace(derive_channel_transport(session_key, kClipboardLabel, is_initiator));
    c.transfer.emplace(derive_channel_transport(session_key, kTransferLabel, is_initiator));
    c.transfer_recv.emplace(
        derive_channel_transport(session_key, kTransferRecvLabel, is_initiator));
    c.audio.emplace(derive_channel_transport(session_key, kAudioLabel, is_initiator));
    c.cursor.emplace(derive_channel_transport(session_key, kCursorLabel, is_initiator));
    c.control.emplace(derive_channel_transport(session_key, kControlLabel, is_initiator));
    return c;
}

}  // namespace vz::core
