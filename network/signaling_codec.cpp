/*
 * Converts each rendezvous message between its struct and a protocol-buffers body; the tag and
 * length of the frame are handled elsewhere. Encoders pass members to a Writer under fixed field
 * numbers and take the finished bytes. Decoders describe the same fields in a table and share one
 * helper, which walks the body and calls a small setter for the fields it finds. The numbers and
 * kinds in an encoder and its decoder must agree, since nothing checks one against the other. The
 * last function builds a keep-alive from a given time.
 */
#include "network/signaling_codec.hpp"

#include <optional>

#include "base/protowire.hpp"

namespace vz::network {
namespace {

using protowire::FieldDef;
using Kind = protowire::FieldKind;
using Value = protowire::FieldValue;
using Encoder = protowire::Writer;

// Nesting limit handed to every decode. No table here declares a group, so it concerns only data
// outside the tables.
constexpr int kMaxGroupDepth = 100;

// Either the message or a text saying why the body could not be decoded, which callers can add to
// their own error.
template <class M>
using Decoded = std::expected<M, std::string>;

// Common path of all decoders. `set` receives the zero-based row of `defs`, not the field number,
// so field 4 in the fourth row arrives as 3. A member that `set` is not called for keeps its
// default, and because setters assign, a later value for the same row replaces an earlier one.
template <class M, std::size_t N, class Set>
Decoded<M> decode_with(std::span<const std::uint8_t> body, const FieldDef (&defs)[N], Set&& set) {
    M m;
    auto err = protowire::decode_fields(body, M::kName, defs, kMaxGroupDepth,
                                        [&](std::size_t i, const Value& v) { set(m, i, v); });
    // A set `err` means failure; the partly filled message is discarded, so callers never see half
    // a decode.
    if (err) return std::unexpected(std::move(*err));
    return m;
}

}  // namespace

// Field numbers are the wire contract: changing one here without its decoder and the peer makes
// the value land in another field or get lost. The key goes out as bytes because protocol-buffers
// strings must be UTF-8, which raw key data need not be.
Bytes encode_message(const RegisterRequest& m) {
    Encoder e;
    e.string(1, m.connection_id);
    e.bytes(2, m.public_key);
    e.string(3, m.device_name);
    e.uint(4, m.listen_port);
    e.uint(5, m.proof_version);
    return e.take();
}

// Both values are raw binary, hence bytes for each; only their numbers tell them apart on the
// wire.
Bytes encode_message(const RegisterChallenge& m) {
    Encoder e;
    e.bytes(1, m.server_key);
    e.bytes(2, m.nonce);
    return e.take();
}

Bytes encode_message(const RegisterProof& m) {
    Encoder e;
    e.bytes(1, m.proof);
    return e.take();
}

// All three fields are handed over whatever the outcome, so a reader has to look at `success`
// before using the ID or the error text.
Bytes encode_message(const RegisterResponse& m) {
    Encoder e;
    e.boolean(1, m.success);
    e.string(2, m.assigned_id);
    e.string(3, m.error_message);
    return e.take();
}

Bytes encode_message(const PeerLookupRequest& m) {
    Encoder e;
    e.string(1, m.target_id);
    return e.take();
}

// The address text and the port travel as separate fields, and the receiver combines them into one
// endpoint.
Bytes encode_message(const PeerLookupResponse& m) {
    Encoder e;
    e.boolean(1, m.found);
    e.string(2, m.peer_public_address);
    e.uint(3, m.peer_listen_port);
    e.bytes(4, m.peer_public_key);
    e.string(5, m.error_message);
    return e.take();
}

// The number and type of the timestamp must stay in step with the decoder, which stores it without
// narrowing.
Bytes encode_message(const KeepAlive& m) {
    Encoder e;
    e.string(1, m.connection_id);
    e.uint(2, m.timestamp_us);
    return e.take();
}

// The three IDs are all strings, so swapping two of them would compile and encode without
// complaint; the numbers alone keep their roles.
Bytes encode_message(const RelayAllocRequest& m) {
    Encoder e;
    e.string(1, m.requester_id);
    e.string(2, m.target_id);
    e.string(3, m.peer_id);
    return e.take();
}

// The two relay addresses are text, one for each side; field 3 is the host's and field 4 the
// viewer's.
Bytes encode_message(const RelayAllocResponse& m) {
    Encoder e;
    e.boolean(1, m.success);
    e.string(2, m.session_id);
    e.string(3, m.host_relay_addr);
    e.string(4, m.viewer_relay_addr);
    e.string(5, m.error_message);
    e.uint(6, m.ttl_seconds);
    return e.take();
}

// The address is sent as text, in a form that parse_socket_address must accept, or the host's
// signaling client ignores the notice.
Bytes encode_message(const RelayConnect& m) {
    Encoder e;
    e.string(1, m.session_id);
    e.string(2, m.relay_addr);
    e.string(3, m.peer_id);
    return e.take();
}

template <>
Decoded<RegisterRequest> decode_message<RegisterRequest>(std::span<const std::uint8_t> body) {
    // Row order matters as much as the field numbers, because the switch below works on row
    // positions. A new row belongs at the end, with a matching case; one inserted earlier would
    // shift every case after it.
    static constexpr FieldDef defs[] = {{1, "connection_id", Kind::String},
                                        {2, "public_key", Kind::Bytes},
                                        {3, "device_name", Kind::String},
                                        {4, "listen_port", Kind::Uint},
                                        {5, "proof_version", Kind::Uint}};
    return decode_with<RegisterRequest>(body, defs, [](RegisterRequest& m, std::size_t i,
                                                        const Value& v) {
        switch (i) {
            case 0: m.connection_id = v.text(); break;
            case 1: m.public_key = v.bytes(); break;
            case 2: m.device_name = v.text(); break;
            // The cast keeps the low 32 bits, as protocol buffers do for a uint32: 4,294,967,297
            // would become 1.
            case 3: m.listen_port = static_cast<std::uint32_t>(v.number); break;
            case 4: m.proof_version = static_cast<std::uint32_t>(v.number); break;
        }
    });
}

template <>
Decoded<RegisterChallenge> decode_message<RegisterChallenge>(std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "server_key", Kind::Bytes}, {2, "nonce", Kind::Bytes}};
    return decode_with<RegisterChallenge>(body, defs, [](RegisterChallenge& m, std::size_t i,
                                                          const Value& v) {
        // The else branch stands for row 1 alone; a third row would need a case of its own or it
        // would overwrite the nonce.
        if (i == 0) m.server_key = v.bytes();
        else m.nonce = v.bytes();
    });
}

template <>
Decoded<RegisterProof> decode_message<RegisterProof>(std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "proof", Kind::Bytes}};
    // The row index is ignored because the table has a single row.
    return decode_with<RegisterProof>(
        body, defs, [](RegisterProof& m, std::size_t, const Value& v) { m.proof = v.bytes(); });
}

template <>
Decoded<RegisterResponse> decode_message<RegisterResponse>(std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "success", Kind::Bool},
                                        {2, "assigned_id", Kind::String},
                                        {3, "error_message", Kind::String}};
    return decode_with<RegisterResponse>(body, defs, [](RegisterResponse& m, std::size_t i,
                                                         const Value& v) {
        switch (i) {
            // A Bool arrives as a number, and every non-zero value counts as true.
            case 0: m.success = v.number != 0; break;
            case 1: m.assigned_id = v.text(); break;
            case 2: m.error_message = v.text(); break;
        }
    });
}

template <>
Decoded<PeerLookupRequest> decode_message<PeerLookupRequest>(std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "target_id", Kind::String}};
    return decode_with<PeerLookupRequest>(
        body, defs, [](PeerLookupRequest& m, std::size_t, const Value& v) { m.target_id = v.text(); });
}

template <>
Decoded<PeerLookupResponse> decode_message<PeerLookupResponse>(
    std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "found", Kind::Bool},
                                        {2, "peer_public_address", Kind::String},
                                        {3, "peer_listen_port", Kind::Uint},
                                        {4, "peer_public_key", Kind::Bytes},
                                        {5, "error_message", Kind::String}};
    return decode_with<PeerLookupResponse>(body, defs, [](PeerLookupResponse& m, std::size_t i,
                                                           const Value& v) {
        switch (i) {
            case 0: m.found = v.number != 0; break;
            case 1: m.peer_public_address = v.text(); break;
            // The port is kept in 32 bits, so a value above 65535 is not rejected at this point.
            case 2: m.peer_listen_port = static_cast<std::uint32_t>(v.number); break;
            case 3: m.peer_public_key = v.bytes(); break;
            case 4: m.error_message = v.text(); break;
        }
    });
}

template <>
Decoded<KeepAlive> decode_message<KeepAlive>(std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "connection_id", Kind::String},
                                        {2, "timestamp_us", Kind::Uint}};
    return decode_with<KeepAlive>(body, defs, [](KeepAlive& m, std::size_t i, const Value& v) {
        if (i == 0) m.connection_id = v.text();
        else m.timestamp_us = v.number;
    });
}

template <>
Decoded<RelayAllocRequest> decode_message<RelayAllocRequest>(std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "requester_id", Kind::String},
                                        {2, "target_id", Kind::String},
                                        {3, "peer_id", Kind::String}};
    return decode_with<RelayAllocRequest>(body, defs, [](RelayAllocRequest& m, std::size_t i,
                                                          const Value& v) {
        // Row positions again, one below the field numbers: field 3, peer_id, is case 2.
        switch (i) {
            case 0: m.requester_id = v.text(); break;
            case 1: m.target_id = v.text(); break;
            case 2: m.peer_id = v.text(); break;
        }
    });
}

template <>
Decoded<RelayAllocResponse> decode_message<RelayAllocResponse>(
    std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "success", Kind::Bool},
                                        {2, "session_id", Kind::String},
                                        {3, "host_relay_addr", Kind::String},
                                        {4, "viewer_relay_addr", Kind::String},
                                        {5, "error_message", Kind::String},
                                        {6, "ttl_seconds", Kind::Uint}};
    return decode_with<RelayAllocResponse>(body, defs, [](RelayAllocResponse& m, std::size_t i,
                                                           const Value& v) {
        // `success` is only stored here. A refusal decodes as successfully as a grant, so the
        // caller has to test the member as well as the decode result.
        switch (i) {
            case 0: m.success = v.number != 0; break;
            case 1: m.session_id = v.text(); break;
            case 2: m.host_relay_addr = v.text(); break;
            case 3: m.viewer_relay_addr = v.text(); break;
            case 4: m.error_message = v.text(); break;
            case 5: m.ttl_seconds = static_cast<std::uint32_t>(v.number); break;
        }
    });
}

template <>
Decoded<RelayConnect> decode_message<RelayConnect>(std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "session_id", Kind::String},
                                        {2, "relay_addr", Kind::String},
                                        {3, "peer_id", Kind::String}};
    // Success means only that the body parsed. relay_addr is still unchecked text; the signaling
    // client parses it afterwards and then moves the two IDs into its relay request.
    return decode_with<RelayConnect>(body, defs, [](RelayConnect& m, std::size_t i,
                                                    const Value& v) {
        switch (i) {
            case 0: m.session_id = v.text(); break;
            case 1: m.relay_addr = v.text(); break;
            case 2: m.peer_id = v.text(); break;
        }
    });
}

// The time is a parameter, so the same inputs give the same message. A time 1.5 s after the epoch
// gives 1,500,000.
KeepAlive make_keepalive(std::string connection_id, std::chrono::system_clock::time_point now) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Times before 1970 are sent as 0; a plain cast would turn -1 into 18,446,744,073,709,551,615.
    return KeepAlive{std::move(connection_id), us > 0 ? static_cast<std::uint64_t>(us) : 0};
}

}  // namespace vz::network
