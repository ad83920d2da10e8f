#pragma once
// Keyboard and mouse injection on the host: the interface the session's input receiver drives.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vz::input {

enum class MouseButton : uint8_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4 };

// The variant name ("Left", "Right", ...), as log fields show it.
std::string_view button_name(MouseButton button);

struct InputError {
    enum class Kind { SimulationFailed, UnsupportedInput, PlatformNotSupported };
    Kind kind = Kind::SimulationFailed;
    std::string message;

    static InputError simulation_failed(std::string m) {
        return {Kind::SimulationFailed, std::move(m)};
    }
    static InputError unsupported(std::string m) { return {Kind::UnsupportedInput, std::move(m)}; }
    static InputError platform_not_supported() { return {Kind::PlatformNotSupported, {}}; }

    std::string text() const;
    bool operator==(const InputError&) const = default;
};

using InputResult = std::expected<void, InputError>;

// Key codes are Windows virtual-key codes; positions are pixels on the primary screen;
// scroll deltas are wheel steps (positive y: away from the user, positive x: to the right).
class InputSimulator {
  public:
    virtual ~InputSimulator() = default;
    virtual InputResult key_down(uint32_t key_code) = 0;
    virtual InputResult key_up(uint32_t key_code) = 0;
    virtual InputResult mouse_move(int32_t x, int32_t y) = 0;
    virtual InputResult mouse_down(MouseButton button) = 0;
    virtual InputResult mouse_up(MouseButton button) = 0;
    virtual InputResult mouse_scroll(int32_t delta_x, int32_t delta_y) = 0;
};

// Accepts every action and does nothing (view-only sessions, tests of the callers).
class NoopInputSimulator final : public InputSimulator {
  public:
    InputResult key_down(uint32_t) override { return {}; }
    InputResult key_up(uint32_t) override { return {}; }
    InputResult mouse_move(int32_t, int32_t) override { return {}; }
    InputResult mouse_down(MouseButton) override { return {}; }
    InputResult mouse_up(MouseButton) override { return {}; }
    InputResult mouse_scroll(int32_t, int32_t) override { return {}; }
};

// The platform's injector: SendInput on Windows, XTest on the X display named by DISPLAY on Linux.
std::expected<std::unique_ptr<InputSimulator>, InputError> create_injector();

}  // namespace vz::input
