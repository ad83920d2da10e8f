#pragma once
// Strict JSON reading and ordered JSON writing for the stores, the IPC arguments and the wire.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vz::json {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused.
inline constexpr int kMaxNesting = 128;

// Parses one JSON document. Refuses a byte-order mark, duplicate object keys ("duplicate field
// `k`"), nesting deeper than kMaxNesting ("recursion limit exceeded: ..."), text after the
// document and anything nlohmann refuses. Numbers keep their kind.
// With `last_wins_depth` > 0, objects at that nesting depth (1 = the top object) keep the last
// copy of a repeated key instead of refusing it.
Result<Json> parse_strict(std::string_view text, int last_wins_depth = 0);

// As parse_strict, except that a repeated key is not refused: its last copy is kept, and the
// first repeat is reported in `duplicate` as the keys leading to it from the top-level object
// (an array on the way adds an empty key), ending with the repeated key. Empty when none.
Result<Json> parse_noting_duplicates(std::string_view text, std::vector<std::string>& duplicate);

// Compact ("{"a":1}") and pretty (two-space indent) forms, keys in insertion order.
std::string dump_compact(const Json& value);
std::string dump_pretty(const Json& value);

// The serde-style name of a value's type, used in "invalid type" refusals.
std::string describe(const Json& value);

// Reads the fields of one JSON object with the usual refusals:
//   "missing field `k`", "invalid type: <found>, expected <what>", "invalid value: ...".
// The first refusal is kept; later reads after a failure return empty values.
class ObjectReader {
public:
    explicit ObjectReader(const Json& object);

    bool ok() const { return !error_; }
    const Error& error() const { return *error_; }
    void fail(std::string message);

    bool has(std::string_view key) const;
    const Json* find(std::string_view key) const;

    std::optional<std::string> string(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    // Integers are range-checked against [min, max]; `expected` names the type ("u16", "u32").
    std::optional<int64_t> integer(std::string_view key, int64_t min, int64_t max,
                                   std::string_view expected);
    std::optional<uint64_t> unsigned_integer(std::string_view key, uint64_t max,
                                             std::string_view expected);
    std::optional<double> number(std::string_view key);

    // Optional variants: a missing key (or, when null_is_missing, a null) gives `fallback`.
    std::optional<std::string> string_or(std::string_view key, std::string fallback,
                                         bool null_is_missing = true);
    std::optional<bool> boolean_or(std::string_view key, bool fallback,
                                   bool null_is_missing = true);
    std::optional<int64_t> integer_or(std::string_view key, int64_t fallback, int64_t min,
                                      int64_t max, std::string_view expected,
                                      bool null_is_missing = true);

private:
    const Json* require(std::string_view key);
    const Json& object_;
    std::optional<Error> error_;
};

}  // namespace vz::json
