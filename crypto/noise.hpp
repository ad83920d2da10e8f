#pragma once
// Noise_XX_25519_ChaChaPoly_BLAKE2s: handshake state, tokens, key schedule and Split, as the
// Noise Protocol Framework (revision 34) defines them, on the OpenSSL primitives.
//
//   -> e
//   <- e, ee, s, es
//   -> s, se
//
// Only this one protocol is spoken. The handshake's transport ciphers are available for
// checking against other implementations; the program's own traffic uses the frame cipher.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/error.hpp"

namespace vz::crypto {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t kNoiseMaxMessageLength = 65535;

using Key32 = std::array<uint8_t, 32>;

enum class HandshakeRole : uint8_t { Initiator = 0, Responder = 1 };

// "Initiator" or "Responder".
std::string_view role_name(HandshakeRole role);

// The parts of a Noise protocol name.
struct NoiseParams {
    std::string name;
    std::string pattern;
    std::string dh;
    std::string cipher;
    std::string hash;
};

// Splits a protocol name; refuses ("invalid pattern: ...") anything but the one protocol spoken
// here.
CryptoResult<NoiseParams> parse_noise_params(std::string_view name);
// The parameters of kNoiseProtocolName.
CryptoResult<NoiseParams> noise_params();

struct NoiseKeyPair {
    Key32 secret_key{};
    Key32 public_key{};
};

// A fresh X25519 key pair from the system's random source
// ("keypair generation failed: ..." when it cannot be made).
CryptoResult<NoiseKeyPair> generate_keypair(const NoiseParams& params);

// The X25519 public key of a 32-byte secret key (empty for another length).
std::optional<Key32> x25519_public_key(std::span<const uint8_t> secret_key);

// A Noise CipherState for ChaChaPoly: a key and a 64-bit nonce that counts messages.
class NoiseCipherState {
  public:
    explicit NoiseCipherState(const Key32& key) : key_(key) {}
    ~NoiseCipherState();
    NoiseCipherState(const NoiseCipherState&) = default;
    NoiseCipherState& operator=(const NoiseCipherState&) = default;

    std::vector<uint8_t> encrypt_with_ad(std::span<const uint8_t> ad,
                                         std::span<const uint8_t> plaintext);
    // Empty on a wrong tag; the nonce then stays where it was.
    std::optional<std::vector<uint8_t>> decrypt_with_ad(std::span<const uint8_t> ad,
                                                        std::span<const uint8_t> ciphertext);
    uint64_t nonce() const { return nonce_; }

  private:
    Key32 key_;
    uint64_t nonce_ = 0;
};

// Settings for checking against recorded vectors; the program uses none of them.
struct NoiseHandshakeOptions {
    std::vector<uint8_t> prologue;
    std::optional<Key32> fixed_ephemeral_secret;
};

// What a finished handshake leaves behind.
struct NoiseOutcome {
    Key32 remote_static{};
    std::vector<uint8_t> handshake_hash;  // h, 32 bytes
    bool is_initiator = false;
    Key32 initiator_key{};  // first key of Split(): initiator to responder
    Key32 responder_key{};  // second key of Split(): responder to initiator

    NoiseOutcome() = default;
    NoiseOutcome(const NoiseOutcome&) = default;
    NoiseOutcome(NoiseOutcome&&) = default;
    NoiseOutcome& operator=(const NoiseOutcome&) = default;
    NoiseOutcome& operator=(NoiseOutcome&&) = default;
    ~NoiseOutcome();
};

// The handshake state of one side, for one handshake.
class NoiseHandshake {
  public:
    // Builds the state for `role` with the local static private key (32 bytes). Fails with the
    // noise_params error, or "build failed: ..." (for instance a key of another length).
    // Logs "created noise handshake" with the role.
    static CryptoResult<NoiseHandshake> create(HandshakeRole role,
                                               std::span<const uint8_t> local_static_secret,
                                               const NoiseHandshakeOptions& options = {});

    NoiseHandshake(NoiseHandshake&&) noexcept;
    NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
    ~NoiseHandshake();

    // The next message, carrying `payload` ("write failed: ..." out of turn, when finished, or
    // when the message would exceed 65,535 bytes).
    CryptoResult<std::vector<uint8_t>> write_message(std::span<const uint8_t> payload);
    // Consumes the peer's next message and yields its payload ("read failed: ...").
    CryptoResult<std::vector<uint8_t>> read_message(std::span<const uint8_t> message);

    HandshakeRole role() const;
    bool is_finished() const;
    // True when this side writes the next message.
    bool is_my_turn() const;
    const Key32& local_static_public() const;
    // The handshake hash so far.
    std::span<const uint8_t> handshake_hash() const;

  private:
    struct State;
    explicit NoiseHandshake(std::unique_ptr<State> s);
    friend CryptoResult<NoiseOutcome> noise_into_transport(NoiseHandshake&& handshake);
    std::unique_ptr<State> s_;
};

// The operations the secure connection drives, by their protocol names.
inline CryptoResult<NoiseHandshake> noise_handshake_new(HandshakeRole role,
                                                        std::span<const uint8_t> secret_key) {
    return NoiseHandshake::create(role, secret_key);
}
// The next message with an empty payload.
CryptoResult<std::vector<uint8_t>> noise_write_message(NoiseHandshake& handshake);
// Consumes one message; the payload it carried is returned (and ignored by the program).
CryptoResult<std::vector<uint8_t>> noise_read_message(NoiseHandshake& handshake,
                                                      std::span<const uint8_t> message);
// Finishes the handshake: "no remote static key", or "transport mode failed: ..." when the
// pattern is not complete. Logs "noise handshake complete, entering transport mode".
CryptoResult<NoiseOutcome> noise_into_transport(NoiseHandshake&& handshake);

}  // namespace vz::crypto
