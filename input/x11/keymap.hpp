#pragma once
// Windows virtual-key codes -> X keysyms.
#include <cstdint>
#include <optional>

namespace vz::input::x11 {

// The keysym a virtual-key code stands for (letters give the lower-case keysym; the shift state
// comes from the modifier keys the viewer presses). Empty for codes without an X counterpart.
std::optional<unsigned long> vk_to_keysym(uint32_t vk);

}  // namespace vz::input::x11
