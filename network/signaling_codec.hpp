#pragma once
// The messages of the rendezvous protocol and their protocol-buffers encoding (proto3 rules).
//
// The codec is written by hand because its decode rules are part of the protocol: a reader takes
// fields in any order, keeps the last occurrence, skips unknown field numbers by their wire type,
// and refuses a known field with the wrong wire type, a malformed or truncated varint or value,
// field number 0, wire types 6 and 7, a key beyond 32 bits and a string that is not UTF-8.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vz::network {

using Bytes = std::vector<std::uint8_t>;

// Frame tags. Tag 5 carries no message and has no meaning.
namespace signaling_tag {
inline constexpr std::uint8_t kRegisterRequest = 1;
inline constexpr std::uint8_t kRegisterResponse = 2;
inline constexpr std::uint8_t kPeerLookupRequest = 3;
inline constexpr std::uint8_t kPeerLookupResponse = 4;
inline constexpr std::uint8_t kKeepAlive = 6;
inline constexpr std::uint8_t kRelayAllocRequest = 7;
inline constexpr std::uint8_t kRelayAllocResponse = 8;
inline constexpr std::uint8_t kRelayConnect = 9;
// The registration's proof of the identity key: the server's challenge to a RegisterRequest that
// offers a proof, and the host's answer; the server then sends the RegisterResponse.
inline constexpr std::uint8_t kRegisterChallenge = 10;
inline constexpr std::uint8_t kRegisterProof = 11;
}  // namespace signaling_tag

// The proof scheme a RegisterRequest offers in its field 5 (0, absent: none).
inline constexpr std::uint32_t kRegisterProofVersion = 1;

struct RegisterRequest {
    static constexpr std::uint8_t kTag = signaling_tag::kRegisterRequest;
    static constexpr std::string_view kName = "RegisterRequest";
    std::string connection_id;  // 1
    Bytes public_key;           // 2
    std::string device_name;    // 3
    std::uint32_t listen_port = 0;  // 4
    std::uint32_t proof_version = 0;  // 5: the key proof the host can give (kRegisterProofVersion)
    bool operator==(const RegisterRequest&) const = default;
};

struct RegisterChallenge {
    static constexpr std::uint8_t kTag = signaling_tag::kRegisterChallenge;
    static constexpr std::string_view kName = "RegisterChallenge";
    Bytes server_key;  // 1: the server's X25519 public key for this registration (32 bytes)
    Bytes nonce;       // 2: 32 bytes
    bool operator==(const RegisterChallenge&) const = default;
};

struct RegisterProof {
    static constexpr std::uint8_t kTag = signaling_tag::kRegisterProof;
    static constexpr std::string_view kName = "RegisterProof";
    Bytes proof;  // 1: the answer to the challenge (32 bytes)
    bool operator==(const RegisterProof&) const = default;
};

struct RegisterResponse {
    static constexpr std::uint8_t kTag = signaling_tag::kRegisterResponse;
    static constexpr std::string_view kName = "RegisterResponse";
    bool success = false;       // 1
    std::string assigned_id;    // 2
    std::string error_message;  // 3
    bool operator==(const RegisterResponse&) const = default;
};

struct PeerLookupRequest {
    static constexpr std::uint8_t kTag = signaling_tag::kPeerLookupRequest;
    static constexpr std::string_view kName = "PeerLookupRequest";
    std::string target_id;  // 1
    bool operator==(const PeerLookupRequest&) const = default;
};

struct PeerLookupResponse {
    static constexpr std::uint8_t kTag = signaling_tag::kPeerLookupResponse;
    static constexpr std::string_view kName = "PeerLookupResponse";
    bool found = false;                 // 1
    std::string peer_public_address;    // 2
    std::uint32_t peer_listen_port = 0;  // 3
    Bytes peer_public_key;              // 4
    std::string error_message;          // 5
    bool operator==(const PeerLookupResponse&) const = default;
};

struct KeepAlive {
    static constexpr std::uint8_t kTag = signaling_tag::kKeepAlive;
    static constexpr std::string_view kName = "KeepAlive";
    std::string connection_id;      // 1
    std::uint64_t timestamp_us = 0;  // 2
    bool operator==(const KeepAlive&) const = default;
};

struct RelayAllocRequest {
    static constexpr std::uint8_t kTag = signaling_tag::kRelayAllocRequest;
    static constexpr std::string_view kName = "RelayAllocRequest";
    std::string requester_id;  // 1
    std::string target_id;     // 2
    std::string peer_id;       // 3
    bool operator==(const RelayAllocRequest&) const = default;
};

struct RelayAllocResponse {
    static constexpr std::uint8_t kTag = signaling_tag::kRelayAllocResponse;
    static constexpr std::string_view kName = "RelayAllocResponse";
    bool success = false;           // 1
    std::string session_id;         // 2
    std::string host_relay_addr;    // 3
    std::string viewer_relay_addr;  // 4
    std::string error_message;      // 5
    std::uint32_t ttl_seconds = 0;  // 6
    bool operator==(const RelayAllocResponse&) const = default;
};

struct RelayConnect {
    static constexpr std::uint8_t kTag = signaling_tag::kRelayConnect;
    static constexpr std::string_view kName = "RelayConnect";
    std::string session_id;  // 1
    std::string relay_addr;  // 2
    std::string peer_id;     // 3
    bool operator==(const RelayConnect&) const = default;
};

// Encoding: fields in ascending number order, fields at their default left out.
Bytes encode_message(const RegisterRequest& m);
Bytes encode_message(const RegisterChallenge& m);
Bytes encode_message(const RegisterProof& m);
Bytes encode_message(const RegisterResponse& m);
Bytes encode_message(const PeerLookupRequest& m);
Bytes encode_message(const PeerLookupResponse& m);
Bytes encode_message(const KeepAlive& m);
Bytes encode_message(const RelayAllocRequest& m);
Bytes encode_message(const RelayAllocResponse& m);
Bytes encode_message(const RelayConnect& m);

// Decoding: the message, or a description of the fault that names the message (and the field
// when the fault is in a defined field), e.g. "RegisterResponse.success: invalid wire type 2,
// expected 0".
template <class M>
std::expected<M, std::string> decode_message(std::span<const std::uint8_t> body);
template <>
std::expected<RegisterRequest, std::string> decode_message(std::span<const std::uint8_t> body);
template <>
std::expected<RegisterChallenge, std::string> decode_message(std::span<const std::uint8_t> body);
template <>
std::expected<RegisterProof, std::string> decode_message(std::span<const std::uint8_t> body);
template <>
std::expected<RegisterResponse, std::string> decode_message(std::span<const std::uint8_t> body);
template <>
std::expected<PeerLookupRequest, std::string> decode_message(std::span<const std::uint8_t> body);
template <>
std::expected<PeerLookupResponse, std::string> decode_message(std::span<const std::uint8_t> body);
template <>
std::expected<KeepAlive, std::string> decode_message(std::span<const std::uint8_t> body);
template <>
std::expected<RelayAllocRequest, std::string> decode_message(std::span<const std::uint8_t> body);
template <>
std::expected<RelayAllocResponse, std::string> decode_message(std::span<const std::uint8_t> body);
template <>
std::expected<RelayConnect, std::string> decode_message(std::span<const std::uint8_t> body);

// A keep-alive stamped with the given wall-clock time in microseconds since 1970 (0 before 1970).
KeepAlive make_keepalive(std::string connection_id, std::chrono::system_clock::time_point now);

}  // namespace vz::network
