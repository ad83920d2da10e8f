#pragma once
// Windows virtual-key codes -> X keys: by position (the XKB name of the key that a US keyboard
// carries the code on) or, for keys whose meaning does not depend on the layout, by keysym.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vz::input::x11 {

// The keysym a virtual-key code stands for (letters give the lower-case keysym; the shift state
// comes from the modifier keys the viewer presses). Empty for codes without an X counterpart.
std::optional<unsigned long> vk_to_keysym(uint32_t vk);

// The XKB name ("AC10", "RALT", "KP1") of the physical key that carries the virtual-key code on a
// US keyboard: the host presses the key at that position, and its own layout says what it types
// (the semicolon key is ş on a Turkish layout, ö on a German one). Empty for keys that go by
// keysym (F13 to F24, browser and media keys).
std::optional<std::string_view> vk_key_name(uint32_t vk);

// The keysym to use for a modifier keysym that the keymap lacks: right-hand modifiers fall back
// on their left-hand ones, and Alt_R on ISO_Level3_Shift (layouts whose right Alt is AltGr).
// Empty for other keysyms.
std::optional<unsigned long> keysym_stand_in(unsigned long keysym);

}  // namespace vz::input::x11
