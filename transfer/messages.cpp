#include "transfer/messages.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/utf8.hpp"

namespace vz::transfer {
namespace {

enum Wire : uint32_t {
    kVarint = 0,
    kFixed64 = 1,
    kLen = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5
};
constexpr int kMaxGroupDepth = 32;

class Encoder {
  public:
    explicit Encoder(size_t reserve) { out_.reserve(reserve); }
    void varint(uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<uint8_t>(v));
    }
    void key(uint32_t field, Wire w) { varint((uint64_t{field} << 3) | w); }
    void uint(uint32_t field, uint64_t v) {
        if (v == 0) return;
        key(field, kVarint);
        varint(v);
    }
    // int32 values are sign-extended to 64 bits on the wire.
    void int32(uint32_t field, int32_t v) {
        if (v == 0) return;
        key(field, kVarint);
        varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
    }
    void bytes(uint32_t field, std::span<const uint8_t> b) {
        if (b.empty()) return;
        key(field, kLen);
        varint(b.size());
        out_.insert(out_.end(), b.begin(), b.end());
    }
    void string(uint32_t field, std::string_view s) {
        bytes(field, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    std::vector<uint8_t> take() { return std::move(out_); }

  private:
    std::vector<uint8_t> out_;
};

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    bool done() const { return pos_ >= in_.size(); }

    std::optional<std::string> varint(uint64_t& out) {
        uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (done()) return "truncated varint";
            uint8_t b = in_[pos_++];
            if (i == 9 && b > 1) return "varint overflows 64 bits";
            v |= uint64_t{b & 0x7Fu} << (7 * i);
            if (!(b & 0x80)) {
                out = v;
                return std::nullopt;
            }
        }
        return "varint longer than 10 bytes";
    }
    std::optional<std::string> take(uint64_t n, std::span<const uint8_t>& out) {
        if (n > in_.size() - pos_) return "value runs past the end of the message";
        out = in_.subspan(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return std::nullopt;
    }
    std::optional<std::string> key(uint32_t& field, uint32_t& type) {
        uint64_t k = 0;
        if (auto e = varint(k)) return e;
        if (k > 0xffffffffULL) return fmt::format("key {} does not fit 32 bits", k);
        type = static_cast<uint32_t>(k & 7);
        field = static_cast<uint32_t>(k >> 3);
        if (type > kFixed32) return fmt::format("invalid wire type {}", type);
        if (field == 0) return std::string("invalid field number 0");
        return std::nullopt;
    }
    std::optional<std::string> skip(uint32_t field, uint32_t type, int depth) {
        uint64_t n = 0;
        std::span<const uint8_t> ignored;
        switch (type) {
            case kVarint:
                return varint(n);
            case kFixed64:
                return take(8, ignored);
            case kFixed32:
                return take(4, ignored);
            case kLen:
                if (auto e = varint(n)) return e;
                return take(n, ignored);
            case kStartGroup:
                if (depth >= kMaxGroupDepth) return "groups nested too deeply";
                for (;;) {
                    if (done()) return "group not terminated";
                    uint32_t f = 0, t = 0;
                    if (auto e = key(f, t)) return e;
                    if (t == kEndGroup) {
                        if (f != field) return "group end does not match its start";
                        return std::nullopt;
                    }
                    if (auto e = skip(f, t, depth + 1)) return e;
                }
            case kEndGroup:
                return "unexpected end of group";
            default:
                return fmt::format("invalid wire type {}", type);
        }
    }

  private:
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};

enum class Kind { Uint, Int32, String, Bytes };

struct FieldDef {
    uint32_t number;
    std::string_view name;
    Kind kind;
};

struct Value {
    uint64_t number = 0;
    std::span<const uint8_t> data;
    std::string text() const {
        return std::string(reinterpret_cast<const char*>(data.data()), data.size());
    }
};

// Walks the message; calls set(field number, value) for each defined field.
template <size_t N, class Set>
std::optional<std::string> decode_fields(std::span<const uint8_t> body, std::string_view msg,
                                         const FieldDef (&defs)[N], Set&& set) {
    Reader r(body);
    while (!r.done()) {
        uint32_t field = 0, type = 0;
        if (auto e = r.key(field, type)) return fmt::format("{}: {}", msg, *e);
        const FieldDef* def = nullptr;
        for (const auto& d : defs) {
            if (d.number == field) def = &d;
        }
        if (!def) {
            if (auto e = r.skip(field, type, 0)) return fmt::format("{}: {}", msg, *e);
            continue;
        }
        auto fault = [&](std::string_view what) {
            return fmt::format("{}.{}: {}", msg, def->name, what);
        };
        const Wire expected =
            (def->kind == Kind::Uint || def->kind == Kind::Int32) ? kVarint : kLen;
        if (type != expected)
            return fault(
                fmt::format("invalid wire type {}, expected {}", type, uint32_t{expected}));
        Value v;
        if (expected == kVarint) {
            if (auto e = r.varint(v.number)) return fault(*e);
        } else {
            uint64_t n = 0;
            if (auto e = r.varint(n)) return fault(*e);
            if (auto e = r.take(n, v.data)) return fault(*e);
            if (def->kind == Kind::String &&
                !utf8::is_valid(
                    std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size())))
                return fault("string is not valid UTF-8");
        }
        set(field, v);
    }
    return std::nullopt;
}

constexpr FieldDef kRequestFields[] = {
    {1, "transfer_id", Kind::String}, {2, "source_path", Kind::String},
    {3, "dest_path", Kind::String},   {4, "direction", Kind::Int32},
    {5, "total_size", Kind::Uint},    {6, "total_chunks", Kind::Uint},
};
constexpr FieldDef kResponseFields[] = {
    {1, "transfer_id", Kind::String},
    {2, "status", Kind::Int32},
    {3, "resume_from_chunk", Kind::Uint},
};
constexpr FieldDef kChunkFields[] = {
    {1, "transfer_id", Kind::String},
    {2, "chunk_index", Kind::Uint},
    {3, "data", Kind::Bytes},
    {4, "hash", Kind::Bytes},
};

uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}
int32_t low32_signed(uint64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

}  // namespace

std::vector<uint8_t> encode(const TransferRequest& m) {
    Encoder e(m.transfer_id.size() + m.source_path.size() + m.dest_path.size() + 40);
    e.string(1, m.transfer_id);
    e.string(2, m.source_path);
    e.string(3, m.dest_path);
    e.int32(4, m.direction);
    e.uint(5, m.total_size);
    e.uint(6, m.total_chunks);
    return e.take();
}

std::vector<uint8_t> encode(const TransferResponse& m) {
    Encoder e(m.transfer_id.size() + 24);
    e.string(1, m.transfer_id);
    e.int32(2, m.status);
    e.uint(3, m.resume_from_chunk);
    return e.take();
}

std::vector<uint8_t> encode(const FileChunk& m) {
    Encoder e(m.transfer_id.size() + m.data.size() + m.hash.size() + 32);
    e.string(1, m.transfer_id);
    e.uint(2, m.chunk_index);
    e.bytes(3, m.data);
    e.bytes(4, m.hash);
    return e.take();
}

std::expected<TransferRequest, std::string> decode_transfer_request(
    std::span<const uint8_t> bytes) {
    TransferRequest m;
    auto err =
        decode_fields(bytes, "TransferRequest", kRequestFields, [&](uint32_t f, const Value& v) {
            switch (f) {
                case 1:
                    m.transfer_id = v.text();
                    break;
                case 2:
                    m.source_path = v.text();
                    break;
                case 3:
                    m.dest_path = v.text();
                    break;
                case 4:
                    m.direction = low32_signed(v.number);
                    break;
                case 5:
                    m.total_size = v.number;
                    break;
                case 6:
                    m.total_chunks = low32(v.number);
                    break;
            }
        });
    if (err) return std::unexpected(std::move(*err));
    return m;
}

std::expected<TransferResponse, std::string> decode_transfer_response(
    std::span<const uint8_t> bytes) {
    TransferResponse m;
    auto err =
        decode_fields(bytes, "TransferResponse", kResponseFields, [&](uint32_t f, const Value& v) {
            switch (f) {
                case 1:
                    m.transfer_id = v.text();
                    break;
                case 2:
                    m.status = low32_signed(v.number);
                    break;
                case 3:
                    m.resume_from_chunk = low32(v.number);
                    break;
            }
        });
    if (err) return std::unexpected(std::move(*err));
    return m;
}

std::expected<FileChunk, std::string> decode_file_chunk(std::span<const uint8_t> bytes) {
    FileChunk m;
    auto err = decode_fields(bytes, "FileChunk", kChunkFields, [&](uint32_t f, const Value& v) {
        switch (f) {
            case 1:
                m.transfer_id = v.text();
                break;
            case 2:
                m.chunk_index = low32(v.number);
                break;
            case 3:
                m.data = v.data;
                break;
            case 4:
                m.hash = v.data;
                break;
        }
    });
    if (err) return std::unexpected(std::move(*err));
    return m;
}

}  // namespace vz::transfer
