#pragma once
// The per-channel ciphers of a session: six keys derived from the handshake's session key, one
// per side channel, each turned into a frame cipher whose direction byte keeps the two
// directions of the channel apart.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/transport.hpp"

namespace vz::core {

inline constexpr std::string_view kClipboardLabel = "vuzeruduze-clipboard-v1";
inline constexpr std::string_view kTransferLabel = "vuzeruduze-transfer-v1";
inline constexpr std::string_view kTransferRecvLabel = "vuzeruduze-transfer-recv-v1";
inline constexpr std::string_view kAudioLabel = "vuzeruduze-audio-v1";
inline constexpr std::string_view kCursorLabel = "vuzeruduze-cursor-v1";
inline constexpr std::string_view kControlLabel = "vuzeruduze-control-v1";

// BLAKE3 keyed with the session key over the label's bytes, as a frame cipher for this side.
crypto::SecureTransport derive_channel_transport(const std::array<uint8_t, 32>& session_key,
                                                 std::string_view label, bool is_initiator);

// The six ciphers in derivation order.
struct ChannelCiphers {
    std::optional<crypto::SecureTransport> clipboard;
    std::optional<crypto::SecureTransport> transfer;
    std::optional<crypto::SecureTransport> transfer_recv;
    std::optional<crypto::SecureTransport> audio;
    std::optional<crypto::SecureTransport> cursor;
    std::optional<crypto::SecureTransport> control;
};

ChannelCiphers derive_channel_ciphers(const std::array<uint8_t, 32>& session_key,
                                      bool is_initiator);

}  // namespace vz::core
