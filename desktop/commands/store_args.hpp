#pragma once
// Argument decoding for the store commands, with the IPC layer's refusal texts:
// "invalid args `{key}` for command `{command}`: {reason}".
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vz::desktop::commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// A required text or boolean argument; `args` is the request's argument object.
Result<std::string> arg_string(const vz::json::Json& args, std::string_view command,
                               std::string_view key);
Result<bool> arg_bool(const vz::json::Json& args, std::string_view command, std::string_view key);
// A required argument of any JSON type (the caller reads it).
Result<const vz::json::Json*> arg_value(const vz::json::Json& args, std::string_view command,
                                        std::string_view key);

}  // namespace vz::desktop::commands
