/*
 * Renders a CoreError as one line, the prefix of its kind followed by the inner text.
 */
#include "core/errors.hpp"

namespace vz::core {

std::string CoreError::text() const {
    // The starting value covers a kind that no case matches. The switch has no default, so a new
    // Kind needs its own case here or it reads as a session error.
    const char* prefix = "session error: ";
    switch (kind_) {
        case Kind::Session:
            prefix = "session error: ";
            break;
        case Kind::Capture:
            prefix = "capture error: ";
            break;
        case Kind::Codec:
            prefix = "codec error: ";
            break;
        case Kind::Network:
            prefix = "network error: ";
            break;
        case Kind::Crypto:
            prefix = "crypto error: ";
            break;
        case Kind::Input:
            prefix = "input error: ";
            break;
        case Kind::Transfer:
            prefix = "transfer error: ";
            break;
        case Kind::Audit:
            prefix = "audit error: ";
            break;
        case Kind::Clipboard:
            prefix = "clipboard error: ";
            break;
    }
    return prefix + inner_;
}

}  // namespace vz::core
