#include "network/signaling_codec.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/utf8.hpp"

namespace vz::network {
namespace {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3,
                                kEndGroup = 4, kFixed32 = 5 };

// ---- encoding ----

class Encoder {
public:
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void key(std::uint32_t field, WireType type) { varint((std::uint64_t{field} << 3) | type); }
    void bytes(std::uint32_t field, std::span<const std::uint8_t> data) {
        if (data.empty()) return;
        key(field, kLengthDelimited);
        varint(data.size());
        out_.insert(out_.end(), data.begin(), data.end());
    }
    void string(std::uint32_t field, std::string_view s) {
        bytes(field, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    void uint(std::uint32_t field, std::uint64_t v) {
        if (v == 0) return;
        key(field, kVarint);
        varint(v);
    }
    void boolean(std::uint32_t field, bool b) { uint(field, b ? 1 : 0); }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

// ---- decoding ----

enum class Kind { Bool, Uint32, Uint64, String, Bytes };

struct FieldDef {
    std::uint32_t number;
    std::string_view name;
    Kind kind;
};

struct Value {
    std::uint64_t number = 0;
    std::span<const std::uint8_t> data;
    std::string text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
    Bytes bytes() const { return {data.begin(), data.end()}; }
};

constexpr int kMaxGroupDepth = 100;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
    bool done() const { return pos_ >= in_.size(); }

    std::optional<std::string> varint(std::uint64_t& out) {
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (pos_ >= in_.size()) return "truncated varint";
            std::uint8_t b = in_[pos_++];
            if (i == 9 && b > 1) return "varint overflows 64 bits";
            v |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7f)} << (7 * i);
            if ((b & 0x80) == 0) {
                out = v;
                return std::nullopt;
            }
        }
        return "varint longer than 10 bytes";
    }

    std::optional<std::string> take(std::size_t n, std::span<const std::uint8_t>& out) {
        if (n > in_.size() - pos_) return "value runs past the end of the message";
        out = in_.subspan(pos_, n);
        pos_ += n;
        return std::nullopt;
    }

    std::optional<std::string> key(std::uint32_t& field, std::uint32_t& type) {
        std::uint64_t k = 0;
        if (auto e = varint(k)) return e;
        if (k > 0xffffffffULL) return fmt::format("key {} does not fit 32 bits", k);
        type = static_cast<std::uint32_t>(k & 7);
        field = static_cast<std::uint32_t>(k >> 3);
        if (type == 6 || type == 7) return fmt::format("invalid wire type {}", type);
        if (field == 0) return std::string("invalid field number 0");
        return std::nullopt;
    }

    // Skips the value of a field the message does not define.
    std::optional<std::string> skip(std::uint32_t field, std::uint32_t type, int depth) {
        std::uint64_t n = 0;
        std::span<const std::uint8_t> ignored;
        switch (type) {
            case kVarint: return varint(n);
            case kFixed64: return take(8, ignored);
            case kFixed32: return take(4, ignored);
            case kLengthDelimited:
                if (auto e = varint(n)) return e;
                if (n > in_.size() - pos_) return "value runs past the end of the message";
                return take(static_cast<std::size_t>(n), ignored);
            case kStartGroup: {
                if (depth >= kMaxGroupDepth) return "groups nested too deeply";
                for (;;) {
                    if (done()) return "group not terminated";
                    std::uint32_t f = 0, t = 0;
                    if (auto e = key(f, t)) return e;
                    if (t == kEndGroup) {
                        if (f != field) return "group end does not match its start";
                        return std::nullopt;
                    }
                    if (auto e = skip(f, t, depth + 1)) return e;
                }
            }
            case kEndGroup: return "unexpected end of group";
            default: return fmt::format("invalid wire type {}", type);
        }
    }

private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

WireType wire_type_of(Kind k) {
    switch (k) {
        case Kind::Bool:
        case Kind::Uint32:
        case Kind::Uint64: return kVarint;
        case Kind::String:
        case Kind::Bytes: return kLengthDelimited;
    }
    return kVarint;
}

// Walks the body; calls set(index of the definition, value) for each defined field.
template <class Set>
std::optional<std::string> decode_fields(std::span<const std::uint8_t> body, std::string_view msg,
                                         std::span<const FieldDef> defs, Set&& set) {
    Reader r(body);
    while (!r.done()) {
        std::uint32_t field = 0, type = 0;
        if (auto e = r.key(field, type)) return fmt::format("{}: {}", msg, *e);
        std::size_t index = defs.size();
        for (std::size_t i = 0; i < defs.size(); ++i) {
            if (defs[i].number == field) index = i;
        }
        if (index == defs.size()) {
            if (auto e = r.skip(field, type, 0)) return fmt::format("{}: {}", msg, *e);
            continue;
        }
        const FieldDef& def = defs[index];
        auto fault = [&](const std::string& what) {
            return fmt::format("{}.{}: {}", msg, def.name, what);
        };
        WireType expected = wire_type_of(def.kind);
        if (type != expected) {
            return fault(fmt::format("invalid wire type {}, expected {}", type,
                                     static_cast<std::uint32_t>(expected)));
        }
        Value v;
        if (expected == kVarint) {
            if (auto e = r.varint(v.number)) return fault(*e);
        } else {
            std::uint64_t n = 0;
            if (auto e = r.varint(n)) return fault(*e);
            if (auto e = r.take(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)),
                                v.data)) {
                return fault(*e);
            }
            if (def.kind == Kind::String && !vz::utf8::is_valid(v.text())) {
                return fault("string is not valid UTF-8");
            }
        }
        set(index, v);
    }
    return std::nullopt;
}

template <class M>
using Decoded = std::expected<M, std::string>;

template <class M, std::size_t N, class Set>
Decoded<M> decode_with(std::span<const std::uint8_t> body, const FieldDef (&defs)[N], Set&& set) {
    M m;
    auto err = decode_fields(body, M::kName, std::span<const FieldDef>(defs, N),
                             [&](std::size_t i, const Value& v) { set(m, i, v); });
    if (err) return std::unexpected(std::move(*err));
    return m;
}

}  // namespace

Bytes encode_message(const RegisterRequest& m) {
    Encoder e;
    e.string(1, m.connection_id);
    e.bytes(2, m.public_key);
    e.string(3, m.device_name);
    e.uint(4, m.listen_port);
    return e.take();
}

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

Bytes encode_message(const PeerLookupResponse& m) {
    Encoder e;
    e.boolean(1, m.found);
    e.string(2, m.peer_public_address);
    e.uint(3, m.peer_listen_port);
    e.bytes(4, m.peer_public_key);
    e.string(5, m.error_message);
    return e.take();
}

Bytes encode_message(const KeepAlive& m) {
    Encoder e;
    e.string(1, m.connection_id);
    e.uint(2, m.timestamp_us);
    return e.take();
}

Bytes encode_message(const RelayAllocRequest& m) {
    Encoder e;
    e.string(1, m.requester_id);
    e.string(2, m.target_id);
    e.string(3, m.peer_id);
    return e.take();
}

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

Bytes encode_message(const RelayConnect& m) {
    Encoder e;
    e.string(1, m.session_id);
    e.string(2, m.relay_addr);
    e.string(3, m.peer_id);
    return e.take();
}

template <>
Decoded<RegisterRequest> decode_message<RegisterRequest>(std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "connection_id", Kind::String},
                                        {2, "public_key", Kind::Bytes},
                                        {3, "device_name", Kind::String},
                                        {4, "listen_port", Kind::Uint32}};
    return decode_with<RegisterRequest>(body, defs, [](RegisterRequest& m, std::size_t i,
                                                        const Value& v) {
        switch (i) {
            case 0: m.connection_id = v.text(); break;
            case 1: m.public_key = v.bytes(); break;
            case 2: m.device_name = v.text(); break;
            case 3: m.listen_port = static_cast<std::uint32_t>(v.number); break;
        }
    });
}

template <>
Decoded<RegisterResponse> decode_message<RegisterResponse>(std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "success", Kind::Bool},
                                        {2, "assigned_id", Kind::String},
                                        {3, "error_message", Kind::String}};
    return decode_with<RegisterResponse>(body, defs, [](RegisterResponse& m, std::size_t i,
                                                         const Value& v) {
        switch (i) {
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
                                        {3, "peer_listen_port", Kind::Uint32},
                                        {4, "peer_public_key", Kind::Bytes},
                                        {5, "error_message", Kind::String}};
    return decode_with<PeerLookupResponse>(body, defs, [](PeerLookupResponse& m, std::size_t i,
                                                           const Value& v) {
        switch (i) {
            case 0: m.found = v.number != 0; break;
            case 1: m.peer_public_address = v.text(); break;
            case 2: m.peer_listen_port = static_cast<std::uint32_t>(v.number); break;
            case 3: m.peer_public_key = v.bytes(); break;
            case 4: m.error_message = v.text(); break;
        }
    });
}

template <>
Decoded<KeepAlive> decode_message<KeepAlive>(std::span<const std::uint8_t> body) {
    static constexpr FieldDef defs[] = {{1, "connection_id", Kind::String},
                                        {2, "timestamp_us", Kind::Uint64}};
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
                                        {6, "ttl_seconds", Kind::Uint32}};
    return decode_with<RelayAllocResponse>(body, defs, [](RelayAllocResponse& m, std::size_t i,
                                                           const Value& v) {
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
    return decode_with<RelayConnect>(body, defs, [](RelayConnect& m, std::size_t i,
                                                    const Value& v) {
        switch (i) {
            case 0: m.session_id = v.text(); break;
            case 1: m.relay_addr = v.text(); break;
            case 2: m.peer_id = v.text(); break;
        }
    });
}

KeepAlive make_keepalive(std::string connection_id, std::chrono::system_clock::time_point now) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    return KeepAlive{std::move(connection_id), us > 0 ? static_cast<std::uint64_t>(us) : 0};
}

}  // namespace vz::network
