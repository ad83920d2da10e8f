#pragma once
// Windows virtual-key codes -> X keysyms.
#include <cstdint>
#include <optional>

namespace vz::input::x11 {

// The keysym a virtual-key code stands for (letters give the lower-case keysym; the shift state
// comes from the modifier keys the viewer presses). Empty for codes without an X counterpart.
std::optional<unsigned long> vk_to_keysym(uint32_t vk);

// The keysym to use for a modifier keysym that the keymap lacks: right-hand modifiers fall back
// on their left-hand ones, and Alt_R on ISO_Level3_Shift (layouts whose right Alt is AltGr).
// Empty for other keysyms.
std::optional<unsigned long> keysym_stand_in(unsigned long keysym);

}  // namespace vz::input::x11
