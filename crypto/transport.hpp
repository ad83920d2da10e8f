#pragma once
// The frame cipher: AES-256-GCM over every message of a session stream.
//
// Sealed message (n + 28 bytes for n bytes of plaintext):
//   [0]      the sender's direction byte (0 initiator, 1 responder)
//   [1..3]   zero
//   [4..11]  the sender's message counter, 64-bit big-endian
//   [12..]   ciphertext, then the 16-byte GCM tag
// Bytes 0 to 11 are the GCM nonce; there is no associated data.
//
// A Decryptor accepts a message only when its direction byte is the peer's and its counter is
// above the last one accepted (gaps are allowed, replays, reordering and reflection are not).
// A sender must therefore seal and write under one lock, so counters reach the wire in order.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crypto/error.hpp"

namespace vz::crypto {

inline constexpr size_t kSealOverhead = 28;  // 12-byte nonce + 16-byte tag
inline constexpr uint64_t kAesGcmMaxPlaintext = uint64_t{1} << 36;

struct AeadContext;  // an AES-256-GCM instance keyed once
struct AeadContextFree {
    void operator()(AeadContext* c) const;
};
using AeadContextPtr = std::unique_ptr<AeadContext, AeadContextFree>;

class Encryptor {
  public:
    Encryptor(const std::array<uint8_t, 32>& key, uint64_t counter, uint8_t direction);

    // Seals one message and advances the counter ("encryption failed: ...").
    CryptoResult<std::vector<uint8_t>> encrypt(std::span<const uint8_t> plaintext);

    // The nonce counter of the next message.
    uint64_t counter() const { return counter_; }
    uint8_t direction() const { return direction_; }

  private:
    AeadContextPtr ctx_;
    uint64_t counter_;
    uint8_t direction_;
};

class Decryptor {
  public:
    // `peer_direction` is the direction byte the peer's messages carry.
    Decryptor(const std::array<uint8_t, 32>& key, uint64_t counter, uint8_t peer_direction);

    // Opens one message and advances the counter ("decryption failed: ..."). A failure leaves
    // the decryptor as it was.
    CryptoResult<std::vector<uint8_t>> decrypt(std::span<const uint8_t> message);

    // The number of messages opened.
    uint64_t counter() const { return counter_; }
    uint8_t peer_direction() const { return peer_direction_; }

  private:
    AeadContextPtr ctx_;
    uint64_t counter_;
    uint8_t peer_direction_;
    std::optional<uint64_t> last_accepted_;  // the nonce counter of the last message opened
};

class SecureTransport {
  public:
    // Any 32-byte key; the direction byte is 0 for the initiator and 1 for the responder.
    SecureTransport(const std::array<uint8_t, 32>& key, bool is_initiator);
    static SecureTransport create(const std::array<uint8_t, 32>& key, bool is_initiator) {
        return SecureTransport(key, is_initiator);
    }
    ~SecureTransport();
    SecureTransport(SecureTransport&&) noexcept;
    SecureTransport& operator=(SecureTransport&&) noexcept;
    SecureTransport(const SecureTransport&) = delete;
    SecureTransport& operator=(const SecureTransport&) = delete;

    uint8_t direction() const { return direction_; }
    uint64_t send_counter() const { return send_counter_; }
    uint64_t recv_counter() const { return recv_counter_; }

    // Splits into the sealing half and the opening half.
    std::pair<Encryptor, Decryptor> split() &&;

  private:
    std::array<uint8_t, 32> key_;
    uint64_t send_counter_ = 0;
    uint64_t recv_counter_ = 0;
    uint8_t direction_;
};

}  // namespace vz::crypto
