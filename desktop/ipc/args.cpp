/*
 * Reads the arguments of one IPC command out of its JSON payload with type and range checks, and
 * words the refusal when one does not fit. The typed readers fetch a value through require or
 * optional, check it and either fill `out` or call refuse. The first refusal is kept in error_,
 * and from then on both lookups return null, so a run of reads may be checked once at the end.
 * decode does the same from a list of specs and stores the results in values_, from which the get_
 * methods read, while input parameters go to input_.
 */
#include "desktop/ipc/args.hpp"

#include <fmt/format.h>

#include <limits>

namespace vz::desktop::ipc {

Args::Args(std::string_view command, json::Json payload, bool raw_bytes)
    : command_(command), payload_(std::move(payload)), raw_bytes_(raw_bytes) {}

bool Args::refuse(std::string_view key, std::string_view reason) {
    // Only the first reason is kept, so later failures cannot replace it. The fixed false lets a
    // reader write `return refuse(...)`.
    if (!error_)
        error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
    return false;
}

// The pointer refers into payload_ and is null for a missing key, a null value, a payload that is
// no object or a refusal; callers tell the last from the others by error_. A raw bytes payload is
// refused even for an optional key.
const json::Json* Args::optional(std::string_view key) {
    if (error_) return nullptr;
    if (raw_bytes_) {
        refuse(key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                                "bytes payload",
                                command_, key));
        return nullptr;
    }
    if (!payload_.is_object()) return nullptr;
    auto it = payload_.find(std::string(key));
    if (it == payload_.end() || it->is_null()) return nullptr;
    return &*it;
}

const json::Json* Args::require(std::string_view key) {
    if (error_) return nullptr;
    // optional never finds a value here; the call is made for its bytes payload refusal.
    if (raw_bytes_) return optional(key);
    const json::Json* v = nullptr;
    if (payload_.is_object()) {
        auto it = payload_.find(std::string(key));
        // Unlike in optional, a null value is returned as it is, so the reader's type check
        // refuses it instead of the missing key message.
        if (it != payload_.end()) v = &*it;
    }
    if (!v) refuse(key, fmt::format("command {} missing required key {}", command_, key));
    return v;
}

bool Args::text(std::string_view key, std::string& out) {
    const json::Json* v = require(key);
    if (!v) return false;
    if (!v->is_string())
        return refuse(key, fmt::format("invalid type: {}, expected a string", json::describe(*v)));
    out = v->get<std::string>();
    return true;
}

bool Args::boolean(std::string_view key, bool& out) {
    const json::Json* v = require(key);
    if (!v) return false;
    if (!v->is_boolean())
        return refuse(key, fmt::format("invalid type: {}, expected a boolean", json::describe(*v)));
    out = v->get<bool>();
    return true;
}

namespace {
// The serde-style reason for a value that is not an integer in [min, max], or nothing.
std::optional<std::string> check_integer(const json::Json& v, int64_t min, int64_t max,
                                         std::string_view name, int64_t& out) {
    // The unsigned case has to come first: is_number_integer also holds for unsigned values, and
    // 18446744073709551615 read as int64_t would turn into -1. `min` needs no check here because
    // every caller passes 0 or less.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(max))
            return fmt::format("invalid value: integer `{}`, expected {}", u, name);
        out = static_cast<int64_t>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < min || i > max) return fmt::format("invalid value: integer `{}`, expected {}", i, name);
        out = i;
        return std::nullopt;
    }
    // Floating-point numbers end up here even when whole, so 1.0 is refused as a wrong type.
    return fmt::format("invalid type: {}, expected {}", json::describe(v), name);
}
}  // namespace

template <class T>
bool Args::integer(std::string_view key, T& out, int64_t min, int64_t max, std::string_view name,
                   bool required) {
    const json::Json* v = required ? require(key) : optional(key);
    // A missing optional value counts as success and leaves `out` untouched; a refusal does not.
    if (!v) return !error_ && !required;
    int64_t value = 0;
    if (auto reason = check_integer(*v, min, max, name, value)) return refuse(key, *reason);
    // The cast loses nothing, as the readers below pass a range that fits T. For u16, 70000 has
    // already been refused with "invalid value: integer `70000`, expected u16".
    out = static_cast<T>(value);
    return true;
}

bool Args::u16(std::string_view key, uint16_t& out) {
    return integer(key, out, 0, 65535, "u16", true);
}
bool Args::u32(std::string_view key, uint32_t& out) {
    return integer(key, out, 0, 4294967295LL, "u32", true);
}
bool Args::i32(std::string_view key, int32_t& out) {
    return integer(key, out, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                   "i32", true);
}
bool Args::i64(std::string_view key, int64_t& out) {
    return integer(key, out, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                   "i64", true);
}

bool Args::opt_text(std::string_view key, std::optional<std::string>& out) {
    out.reset();
    const json::Json* v = optional(key);
    if (!v) return !error_;
    if (!v->is_string())
        return refuse(key, fmt::format("invalid type: {}, expected a string", json::describe(*v)));
    out = v->get<std::string>();
    return true;
}

bool Args::opt_u32(std::string_view key, std::optional<uint32_t>& out) {
    out.reset();
    uint32_t value = 0;
    // Looked up here first because integer also returns true for a missing key, and without this
    // test that would store 0 in `out` instead of leaving it empty.
    const json::Json* v = optional(key);
    if (!v) return !error_;
    if (!integer(key, value, 0, 4294967295LL, "u32", false)) return false;
    out = value;
    return true;
}

bool Args::opt_i64(std::string_view key, std::optional<int64_t>& out) {
    out.reset();
    int64_t value = 0;
    const json::Json* v = optional(key);
    if (!v) return !error_;
    if (!integer(key, value, std::numeric_limits<int64_t>::min(),
                 std::numeric_limits<int64_t>::max(), "i64", false))
        return false;
    out = value;
    return true;
}

std::optional<std::string> decode_input_params(const json::Json& v, InputEventParams& out) {
    if (!v.is_object())
        return fmt::format("invalid type: {}, expected struct InputEventParams", json::describe(v));
    // Starts from the defaults so that nothing of an earlier event stays; after an error `out` may
    // be partly filled.
    out = InputEventParams{};
    auto it = v.find("eventType");
    if (it == v.end()) return std::string("missing field `eventType`");
    if (!it->is_string())
        return fmt::format("invalid type: {}, expected a string", json::describe(*it));
    out.event_type = it->get<std::string>();
    struct Field {
        const char* key;
        int32_t* target;
    };
    const Field i32_fields[] = {{"x", &out.x},           {"y", &out.y},
                                {"button", &out.button}, {"action", &out.action},
                                {"deltaX", &out.delta_x}, {"deltaY", &out.delta_y}};
    for (const auto& f : i32_fields) {
        auto fi = v.find(f.key);
        if (fi == v.end()) continue;  // missing: 0; null is a type error
        int64_t value = 0;
        if (auto reason = check_integer(*fi, std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max(), "i32", value))
            return reason;
        *f.target = static_cast<int32_t>(value);
    }
    // A null keyCode is a type error, unlike null for the two keys below, which counts as missing.
    if (auto fi = v.find("keyCode"); fi != v.end()) {
        int64_t value = 0;
        if (auto reason = check_integer(*fi, 0, 4294967295LL, "u32", value)) return reason;
        out.key_code = static_cast<uint32_t>(value);
    }
    for (auto [key, target] : {std::pair{"scanCode", &out.scan_code}, {"modifiers", &out.modifiers}}) {
        auto fi = v.find(key);
        if (fi == v.end() || fi->is_null()) continue;
        int64_t value = 0;
        if (auto reason = check_integer(*fi, 0, 4294967295LL, "u32", value)) return reason;
        *target = static_cast<uint32_t>(value);
    }
    return std::nullopt;
}

bool Args::input_params(std::string_view key, InputEventParams& out) {
    return object(key, [&](const json::Json& v) { return decode_input_params(v, out); });
}

// Reads the specs in order and stops at the first refusal, so values_ may hold earlier arguments
// when this returns false; use the getters only after true.
bool Args::decode(const std::vector<ArgSpec>& specs) {
    for (const auto& spec : specs) {
        const std::string& k = spec.key;
        bool ok = true;
        switch (spec.type) {
            case ArgType::Text: {
                std::string v;
                ok = text(k, v);
                if (ok) values_[k] = v;
                break;
            }
            case ArgType::Bool: {
                bool v = false;
                ok = boolean(k, v);
                if (ok) values_[k] = v;
                break;
            }
            case ArgType::U16: {
                uint16_t v = 0;
                ok = u16(k, v);
                if (ok) values_[k] = v;
                break;
            }
            case ArgType::U32: {
                uint32_t v = 0;
                ok = u32(k, v);
                if (ok) values_[k] = v;
                break;
            }
            case ArgType::I32: {
                int32_t v = 0;
                ok = i32(k, v);
                if (ok) values_[k] = v;
                break;
            }
            case ArgType::I64: {
                int64_t v = 0;
                ok = i64(k, v);
                if (ok) values_[k] = v;
                break;
            }
            case ArgType::OptText: {
                std::optional<std::string> v;
                ok = opt_text(k, v);
                // Null is stored for a missing value so that the key exists and the `at` in
                // get_opt_text finds it.
                values_[k] = v ? json::Json(*v) : json::Json(nullptr);
                break;
            }
            case ArgType::OptU32: {
                std::optional<uint32_t> v;
                ok = opt_u32(k, v);
                values_[k] = v ? json::Json(*v) : json::Json(nullptr);
                break;
            }
            case ArgType::OptI64: {
                std::optional<int64_t> v;
                ok = opt_i64(k, v);
                values_[k] = v ? json::Json(*v) : json::Json(nullptr);
                break;
            }
            // The result stays in input_; no entry is made in values_, so get_object does not find
            // this key.
            case ArgType::InputParams: ok = input_params(k, input_); break;
            case ArgType::Object: {
                ok = object(k, [&](const json::Json& v) -> std::optional<std::string> {
                    // A spec without a check of its own accepts whatever value object hands over.
                    if (spec.check) return spec.check(v);
                    return std::nullopt;
                });
                if (ok) values_[k] = payload_.at(k);
                break;
            }
        }
        if (!ok) return false;
    }
    return true;
}

// The getters expect a key that decode has stored, since `at` throws for any other.
std::string Args::get_text(std::string_view key) const {
    return values_.at(std::string(key)).get<std::string>();
}
bool Args::get_bool(std::string_view key) const { return values_.at(std::string(key)).get<bool>(); }
// One getter serves U16, U32, I32 and I64, as int64_t holds the full range of each.
int64_t Args::get_int(std::string_view key) const {
    return values_.at(std::string(key)).get<int64_t>();
}
std::optional<std::string> Args::get_opt_text(std::string_view key) const {
    const auto& v = values_.at(std::string(key));
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}
std::optional<int64_t> Args::get_opt_int(std::string_view key) const {
    const auto& v = values_.at(std::string(key));
    if (v.is_null()) return std::nullopt;
    return v.get<int64_t>();
}
// Refers into values_, so the reference must not outlive this Args.
const json::Json& Args::get_object(std::string_view key) const { return values_.at(std::string(key)); }

}  // namespace vz::desktop::ipc
