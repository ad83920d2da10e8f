/*
 * Gives mouse buttons a name and input errors a readable line; both switches handle every
 * enumerator and have a fallback after them.
 */
#include "input/injector.hpp"

#include <fmt/format.h>

namespace vz::input {

std::string_view button_name(MouseButton button) {
    switch (button) {
        case MouseButton::Left:
            return "Left";
        case MouseButton::Right:
            return "Right";
        case MouseButton::Middle:
            return "Middle";
        case MouseButton::Back:
            return "Back";
        case MouseButton::Forward:
            return "Forward";
    }
    // Reached by a value outside the enumerators, such as 9 cast from a raw byte.
    return "Unknown";
}

std::string InputError::text() const {
    switch (kind) {
        case Kind::SimulationFailed:
            return fmt::format("input simulation failed: {}", message);
        case Kind::UnsupportedInput:
            return fmt::format("unsupported input type: {}", message);
        // message is left out: platform_not_supported() sets none.
        case Kind::PlatformNotSupported:
            return "platform not supported";
    }
    return message;
}

}  // namespace vz::input
