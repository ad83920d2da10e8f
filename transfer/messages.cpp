/*
 * Translates the transfer messages to and from their wire bytes. Encoding hands the fields one by
 * one to the protowire writer in ascending number order. Decoding gives the protowire walker a
 * table of the message's fields, and the walker calls back for each defined field it meets; a
 * switch on the field number then stores the value. A field that never arrives keeps the default
 * of its struct.
 */
#include "transfer/messages.hpp"


#include <optional>
#include <string_view>

#include "base/protowire.hpp"

namespace vz::transfer {
namespace {

using protowire::FieldDef;
using Kind = protowire::FieldKind;
using Value = protowire::FieldValue;
using Encoder = protowire::Writer;

constexpr int kMaxGroupDepth = 32;

// Walks the message; calls set(field number, value) for each defined field.
template <size_t N, class Set>
std::optional<std::string> decode_fields(std::span<const uint8_t> body, std::string_view msg,
                                         const FieldDef (&defs)[N], Set&& set) {
    // The walker reports a field by its index in the table, and the lambda turns that into the
    // field number, so index 0 becomes field 1 for the switches below.
    return protowire::decode_fields(body, msg, defs, kMaxGroupDepth,
                                    [&](size_t i, const Value& v) { set(defs[i].number, v); });
}

// Each number here needs a case in the matching decoder: the switches have no default, so a field
// without one would be dropped silently.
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

// Cuts instead of failing: 4294967297 (2^32 + 1) becomes 1.
uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}
// A negative int32 travels sign-extended to 64 bits; dropping the upper half of 0xFFFFFFFFFFFFFFFF
// leaves 0xFFFFFFFF, which converts back to -1.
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
    // The first chunk's index 0 is a default and takes no bytes; the decoder gets it back from the
    // struct's initial 0.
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
                    // Only the size keeps all 64 bits; the receiver compares this count with the
                    // one the size implies before it uses either.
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
                    // Unknown values are kept, not refused, and a missing status stays 0, which
                    // does not accept.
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

// The id is copied, but data and hash point into `bytes`, which is why the receiver keeps the
// buffer and the chunk together in one struct. Index, size and hash are left for the receiver to
// check.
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
