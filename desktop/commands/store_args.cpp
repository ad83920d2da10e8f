/*
 * Looks up required arguments in a request's JSON object and checks their types without
 * converting, so the number 1 passes neither as text nor as a boolean.
 */
#include "desktop/commands/store_args.hpp"

#include <fmt/format.h>

namespace vz::desktop::commands {
using vz::json::Json;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The result points into `args`, which must outlive it. Arguments that are not an object count as
// lacking the key. A key holding null is found, so arg_string and arg_bool refuse it by type, not
// as missing.
Result<const Json*> arg_value(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = nullptr;
    if (args.is_object()) {
        auto it = args.find(std::string(key));
        if (it != args.end()) value = &*it;
    }
    if (!value) {
        return fail(invalid_args(key, command,
                                 fmt::format("command {} missing required key {}", command, key)));
    }
    return value;
}

Result<std::string> arg_string(const Json& args, std::string_view command, std::string_view key) {
    auto value = arg_value(args, command, key);
    // A missing key's error passes through unchanged, already naming key and command.
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) {
        return fail(invalid_args(
            key, command,
            fmt::format("invalid type: {}, expected a string", vz::json::describe(**value))));
    }
    return (*value)->get<std::string>();
}

Result<bool> arg_bool(const Json& args, std::string_view command, std::string_view key) {
    auto value = arg_value(args, command, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) {
        return fail(invalid_args(
            key, command,
            fmt::format("invalid type: {}, expected a boolean", vz::json::describe(**value))));
    }
    return (*value)->get<bool>();
}

}  // namespace vz::desktop::commands
