#pragma once
// The three protocol-buffers messages of the file-transfer stream, with a hand-written codec
// whose decode rules are part of the protocol:
//   TransferRequest  1 transfer_id (string), 2 source_path (string), 3 dest_path (string),
//                    4 direction (enum, int32), 5 total_size (uint64), 6 total_chunks (uint32)
//   TransferResponse 1 transfer_id (string), 2 status (enum, int32), 3 resume_from_chunk (uint32)
//   FileChunk        1 transfer_id (string), 2 chunk_index (uint32), 3 data (bytes), 4 hash (bytes)
// Encoding is proto3: fields in number order, fields at their default value left out.
// Decoding takes fields in any order (the last occurrence wins), skips unknown field numbers by
// their wire type, and refuses a defined field with the wrong wire type, field number 0, a key
// above 32 bits, wire types 6 and 7, a truncated value and a string that is not UTF-8. A varint
// read into a 32-bit field keeps its low 32 bits.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vz::transfer {

inline constexpr int32_t kDirectionSend = 1;  // the only direction ever written
inline constexpr int32_t kStatusAccepted = 1;
inline constexpr int32_t kStatusRejected = 2;  // the receiver's person declined
// Refusals the receiving program made without asking its person (every status but accepted is
// a rejection to a sender that knows none of these).
inline constexpr int32_t kStatusRefusedViewOnly = 3;  // the sender may only watch
inline constexpr int32_t kStatusRefusedNoSpace = 4;   // not enough free disk space
inline constexpr int32_t kStatusRefused = 5;          // the offer or its file cannot be taken

struct TransferRequest {
    std::string transfer_id;
    std::string source_path;
    std::string dest_path;
    int32_t direction = 0;
    uint64_t total_size = 0;
    uint32_t total_chunks = 0;
    bool operator==(const TransferRequest&) const = default;
};

struct TransferResponse {
    std::string transfer_id;
    int32_t status = 0;  // only kStatusAccepted accepts
    uint32_t resume_from_chunk = 0;
    bool operator==(const TransferResponse&) const = default;
};

// `data` and `hash` are views: when encoding they point at the caller's bytes, when decoding
// into the decoded buffer, which must outlive the chunk.
struct FileChunk {
    std::string transfer_id;
    uint32_t chunk_index = 0;
    std::span<const uint8_t> data;
    std::span<const uint8_t> hash;
};

std::vector<uint8_t> encode(const TransferRequest& m);
std::vector<uint8_t> encode(const TransferResponse& m);
std::vector<uint8_t> encode(const FileChunk& m);

// The error is the decoder's text, naming the message and the field
// ("TransferResponse.status: invalid wire type 2, expected 0").
std::expected<TransferRequest, std::string> decode_transfer_request(std::span<const uint8_t> bytes);
std::expected<TransferResponse, std::string> decode_transfer_response(
    std::span<const uint8_t> bytes);
std::expected<FileChunk, std::string> decode_file_chunk(std::span<const uint8_t> bytes);

}  // namespace vz::transfer
