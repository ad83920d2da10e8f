#pragma once
// Decoding of one IPC request's arguments, with the refusal texts the frontend shows:
//   "invalid args `<key>` for command `<command>`: <reason>".
#include <cstdint>
#include <functional>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vz::desktop::ipc {

// What the frontend sends for `send_input`.
struct InputEventParams {
    std::string event_type;
    int32_t x = 0, y = 0, button = 0, action = 0;
    uint32_t key_code = 0;
    std::optional<uint32_t> scan_code;
    std::optional<uint32_t> modifiers;
    int32_t delta_x = 0, delta_y = 0;
};

enum class ArgType { Text, Bool, U16, U32, I32, I64, OptText, OptU32, OptI64, InputParams, Object };

struct ArgSpec {
    std::string key;
    ArgType type;
    // For ArgType::Object: checks the value and returns the reason of a refusal.
    std::function<std::optional<std::string>(const json::Json&)> check = {};
};

class Args {
public:
    // `payload` is the argument object (or any JSON value); raw_bytes marks a bytes payload.
    Args(std::string_view command, json::Json payload, bool raw_bytes = false);

    // Decodes every argument in order, stopping at the first refusal.
    bool decode(const std::vector<ArgSpec>& specs);

    // Decoded values (after decode succeeded).
    std::string get_text(std::string_view key) const;
    bool get_bool(std::string_view key) const;
    int64_t get_int(std::string_view key) const;
    std::optional<std::string> get_opt_text(std::string_view key) const;
    std::optional<int64_t> get_opt_int(std::string_view key) const;
    const json::Json& get_object(std::string_view key) const;
    const InputEventParams& get_input() const { return input_; }

    bool ok() const { return !error_; }
    const std::string& error() const { return *error_; }
    std::string_view command() const { return command_; }
    const json::Json& payload() const { return payload_; }

    // Required arguments: false (and the error recorded) when refused.
    bool text(std::string_view key, std::string& out);
    bool boolean(std::string_view key, bool& out);
    bool u16(std::string_view key, uint16_t& out);
    bool u32(std::string_view key, uint32_t& out);
    bool i32(std::string_view key, int32_t& out);
    bool i64(std::string_view key, int64_t& out);
    // Optional arguments: a missing key or null leaves `out` empty.
    bool opt_text(std::string_view key, std::optional<std::string>& out);
    bool opt_u32(std::string_view key, std::optional<uint32_t>& out);
    bool opt_i64(std::string_view key, std::optional<int64_t>& out);
    // Object arguments.
    bool input_params(std::string_view key, InputEventParams& out);
    // The raw JSON of a required object argument, for decoders that live with their feature.
    // `decode` returns an error reason or nothing.
    template <class F>
    bool object(std::string_view key, F&& decode) {
        const json::Json* v = require(key);
        if (!v) return false;
        if (auto reason = decode(*v)) return refuse(key, *reason);
        return true;
    }

    bool refuse(std::string_view key, std::string_view reason);

private:
    const json::Json* require(std::string_view key);
    const json::Json* optional(std::string_view key);
    template <class T>
    bool integer(std::string_view key, T& out, int64_t min, int64_t max, std::string_view name,
                 bool required);

    std::string command_;
    json::Json payload_;
    json::Json values_ = json::Json::object();
    InputEventParams input_;
    bool raw_bytes_;
    std::optional<std::string> error_;
};

// Decodes InputEventParams from a JSON value; returns the reason of a refusal.
std::optional<std::string> decode_input_params(const json::Json& value, InputEventParams& out);

}  // namespace vz::desktop::ipc
