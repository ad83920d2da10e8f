#pragma once
// Errors are values: every fallible function returns std::expected<T, E>, where E renders the
// exact text its layer owns. `Error` is the plain form used where a layer needs nothing richer.
#include <expected>
#include <string>
#include <utility>

namespace vz {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string m) : message(std::move(m)) {}
    const std::string& text() const { return message; }
    bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace vz
