/*
 * Carries failures of the different layers in one value type, so that callers can pass them up
 * through CoreResult, branch on the kind and render text only where it is shown.
 */
#pragma once
// The session core's error: a prefix naming the layer that failed and that layer's own text.
#include <expected>
#include <string>
#include <utility>

namespace vz::core {

class CoreError {
  public:
    enum class Kind { Session, Capture, Codec, Network, Crypto, Input, Transfer, Audit, Clipboard };

    // Must stay non-explicit: the factories below return a braced list, which an explicit
    // constructor would reject.
    CoreError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}

    static CoreError session(std::string t) { return {Kind::Session, std::move(t)}; }
    static CoreError capture(std::string t) { return {Kind::Capture, std::move(t)}; }
    static CoreError codec(std::string t) { return {Kind::Codec, std::move(t)}; }
    static CoreError network(std::string t) { return {Kind::Network, std::move(t)}; }
    static CoreError crypto(std::string t) { return {Kind::Crypto, std::move(t)}; }
    static CoreError input(std::string t) { return {Kind::Input, std::move(t)}; }
    static CoreError transfer(std::string t) { return {Kind::Transfer, std::move(t)}; }
    static CoreError audit(std::string t) { return {Kind::Audit, std::move(t)}; }
    static CoreError clipboard(std::string t) { return {Kind::Clipboard, std::move(t)}; }

    Kind kind() const { return kind_; }
    // The inner error's own text.
    const std::string& inner() const { return inner_; }
    // "session error: ...", "capture error: ...", ...
    std::string text() const;

    // Compares kind and inner text, so the same text from two layers is unequal.
    bool operator==(const CoreError&) const = default;

  private:
    Kind kind_;
    std::string inner_;
};

// With no argument it is the result of an operation that yields only success or an error.
template <class T = void>
using CoreResult = std::expected<T, CoreError>;

// Payload texts the session core renders itself.
namespace error_text {
// These helpers add no kind prefix. Wrapped by CoreError::input, the text "x" reads "input error:
// input simulation failed: x".
inline std::string input_simulation_failed(const std::string& t) {
    return "input simulation failed: " + t;
}
inline std::string unsupported_input(const std::string& t) {
    return "unsupported input type: " + t;
}
inline constexpr const char* kPlatformNotSupported = "platform not supported";
inline std::string clipboard_access(const std::string& t) {
    return "clipboard access failed: " + t;
}
inline std::string image_codec(const std::string& t) {
    return "image codec error: " + t;
}
}  // namespace error_text

}  // namespace vz::core
