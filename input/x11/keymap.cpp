/*
 * Answers three questions about a key from constant tables, with no state and no X calls: which
 * physical position a virtual-key code has, which keysym it means, and which keysym may replace a
 * missing modifier. The X injector asks for the position first. When there is none, or the key
 * there is unusable, it asks for the keysym, and it tries the replacement if the keymap lacks that
 * keysym. An empty result moves the caller on to its next step, so a code added to one table
 * should be checked against the others.
 */
#include "input/x11/keymap.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace vz::input::x11 {

// Contiguous runs are computed by offset and the rest goes through the switch; the ranges and the
// cases don't overlap. For example 'C' (0x43) gives XK_a + 2, which is XK_c.
std::optional<unsigned long> vk_to_keysym(uint32_t vk) {
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
    // X numbers its function keysyms consecutively, so the whole run F1 to F24 works by offset:
    // 0x7C gives XK_F1 + 12, which is XK_F13. vk_key_name stops at F12, so from F13 on this is the
    // path the injector takes.
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
    switch (vk) {
        case 0x08:
            return XK_BackSpace;
        case 0x09:
            return XK_Tab;
        case 0x0C:
            return XK_Clear;
        case 0x0D:
            return XK_Return;
        // The generic Shift, Control and Alt codes don't tell a side, so they resolve to the left
        // key, just as 0xA0, 0xA2 and 0xA4 do.
        case 0x10:
            return XK_Shift_L;
        case 0x11:
            return XK_Control_L;
        case 0x12:
            return XK_Alt_L;
        case 0x13:
            return XK_Pause;
        case 0x14:
            return XK_Caps_Lock;
        case 0x1B:
            return XK_Escape;
        case 0x20:
            return XK_space;
        case 0x21:
            return XK_Prior;
        case 0x22:
            return XK_Next;
        case 0x23:
            return XK_End;
        case 0x24:
            return XK_Home;
        case 0x25:
            return XK_Left;
        case 0x26:
            return XK_Up;
        case 0x27:
            return XK_Right;
        case 0x28:
            return XK_Down;
        case 0x29:
            return XK_Select;
        case 0x2A:
            return XK_Print;
        case 0x2B:
            return XK_Execute;
        case 0x2C:
            return XK_Print;
        case 0x2D:
            return XK_Insert;
        case 0x2E:
            return XK_Delete;
        case 0x2F:
            return XK_Help;
        case 0x5B:
            return XK_Super_L;
        case 0x5C:
            return XK_Super_R;
        case 0x5D:
            return XK_Menu;
        case 0x5F:
            return XF86XK_Sleep;
        case 0x6A:
            return XK_KP_Multiply;
        case 0x6B:
            return XK_KP_Add;
        // This code has no position in vk_key_name, so it always goes by keysym, unlike its keypad
        // neighbours.
        case 0x6C:
            return XK_KP_Separator;
        case 0x6D:
            return XK_KP_Subtract;
        case 0x6E:
            return XK_KP_Decimal;
        case 0x6F:
            return XK_KP_Divide;
        case 0x90:
            return XK_Num_Lock;
        case 0x91:
            return XK_Scroll_Lock;
        case 0x92:
            return XK_KP_Equal;
        case 0xA0:
            return XK_Shift_L;
        case 0xA1:
            return XK_Shift_R;
        case 0xA2:
            return XK_Control_L;
        case 0xA3:
            return XK_Control_R;
        case 0xA4:
            return XK_Alt_L;
        case 0xA5:
            return XK_Alt_R;
        case 0xA6:
            return XF86XK_Back;
        case 0xA7:
            return XF86XK_Forward;
        case 0xA8:
            return XF86XK_Refresh;
        case 0xA9:
            return XF86XK_Stop;
        case 0xAA:
            return XF86XK_Search;
        case 0xAB:
            return XF86XK_Favorites;
        case 0xAC:
            return XF86XK_HomePage;
        case 0xAD:
            return XF86XK_AudioMute;
        case 0xAE:
            return XF86XK_AudioLowerVolume;
        case 0xAF:
            return XF86XK_AudioRaiseVolume;
        case 0xB0:
            return XF86XK_AudioNext;
        case 0xB1:
            return XF86XK_AudioPrev;
        case 0xB2:
            return XF86XK_AudioStop;
        case 0xB3:
            return XF86XK_AudioPlay;
        case 0xB4:
            return XF86XK_Mail;
        case 0xB5:
            return XF86XK_AudioMedia;
        case 0xB6:
            return XF86XK_Launch0;
        case 0xB7:
            return XF86XK_Launch1;
        case 0xBA:
            return XK_semicolon;
        case 0xBB:
            return XK_equal;
        case 0xBC:
            return XK_comma;
        case 0xBD:
            return XK_minus;
        case 0xBE:
            return XK_period;
        case 0xBF:
            return XK_slash;
        case 0xC0:
            return XK_grave;
        // Used when the keyboard has no usable key at AB11. The result is then the same keysym as
        // for 0xBF.
        case 0xC1:
            return XK_slash;
        case 0xC2:
            return XK_KP_Separator;
        case 0xDB:
            return XK_bracketleft;
        case 0xDC:
            return XK_backslash;
        case 0xDD:
            return XK_bracketright;
        case 0xDE:
            return XK_apostrophe;
        case 0xDF:
            return XK_yen;
        case 0xE2:
            return XK_less;
        case 0xFA:
            return XF86XK_AudioPlay;
        default:
            // The injector reports such a code as unsupported, and nothing is pressed.
            return std::nullopt;
    }
}

// One step only: the result is not looked up again, and the caller still has to check that the
// keymap has it. Left-hand modifiers get no replacement.
std::optional<unsigned long> keysym_stand_in(unsigned long keysym) {
    switch (keysym) {
        case XK_Alt_R:
            // Not XK_Alt_L, unlike the left-hand fallbacks below: that would turn an AltGr press,
            // which selects a third-level character, into a plain Alt shortcut.
            return XK_ISO_Level3_Shift;
        case XK_Control_R:
            return XK_Control_L;
        case XK_Shift_R:
            return XK_Shift_L;
        case XK_Super_R:
            return XK_Super_L;
        default:
            return std::nullopt;
    }
}

// The views point at string literals, so they stay valid after the call. Each code named here also
// has a keysym in vk_to_keysym, which leaves the injector a fallback when the position is missing
// or carries nothing. Keep that true when adding a name.
std::optional<std::string_view> vk_key_name(uint32_t vk) {
    // Letters and digits: the rows of a US keyboard.
    static constexpr std::string_view kLetters[26] = {
        "AC01", "AB05", "AB03", "AC03", "AD03", "AC04", "AC05", "AC06", "AD08",
        "AC07", "AC08", "AC09", "AB07", "AB06", "AD09", "AD10", "AD01", "AD04",
        "AC02", "AD05", "AD07", "AB04", "AD02", "AB02", "AD06", "AB01"};
    // Indexed by digit, not by place in the row: 0 sits to the right of 9, so '0' gives AE10 while
    // '1' gives AE01.
    static constexpr std::string_view kDigits[10] = {"AE10", "AE01", "AE02", "AE03", "AE04",
                                                     "AE05", "AE06", "AE07", "AE08", "AE09"};
    static constexpr std::string_view kKeypad[10] = {"KP0", "KP1", "KP2", "KP3", "KP4",
                                                     "KP5", "KP6", "KP7", "KP8", "KP9"};
    static constexpr std::string_view kFunction[12] = {"FK01", "FK02", "FK03", "FK04",
                                                       "FK05", "FK06", "FK07", "FK08",
                                                       "FK09", "FK10", "FK11", "FK12"};
    // In an XKB name the second letter is the row, counted upwards from B at the bottom letter
    // row, and the number is the place from the left. 'Q' has index 16 and gives AD01, the first
    // key of the top letter row.
    if (vk >= 'A' && vk <= 'Z') return kLetters[vk - 'A'];
    if (vk >= '0' && vk <= '9') return kDigits[vk - '0'];
    if (vk >= 0x60 && vk <= 0x69) return kKeypad[vk - 0x60];
    // The bound matches the twelve entries of kFunction; widening it without adding names would
    // read past the array. 0x7C falls through to the empty result and goes by keysym.
    if (vk >= 0x70 && vk <= 0x7B) return kFunction[vk - 0x70];
    switch (vk) {
        case 0x08:
            return "BKSP";
        case 0x09:
            return "TAB";
        case 0x0D:
            return "RTRN";
        case 0x10:  // VK_SHIFT
        case 0xA0:
            // Both codes give one name and so one keycode. The injector counts on this when it
            // keeps the key down until both codes are released.
            return "LFSH";
        case 0xA1:
            return "RTSH";
        case 0x11:  // VK_CONTROL
        case 0xA2:
            return "LCTL";
        case 0xA3:
            return "RCTL";
        case 0x12:  // VK_MENU
        case 0xA4:
            return "LALT";
        case 0xA5:  // right Alt: AltGr where the layout has one
            // Going by position leaves the choice between Alt and AltGr to the host's layout.
            // keysym_stand_in matters for this code only if the position can't be used.
            return "RALT";
        case 0x13:
            return "PAUS";
        case 0x14:
            return "CAPS";
        case 0x1B:
            return "ESC";
        case 0x20:
            return "SPCE";
        case 0x21:
            return "PGUP";
        case 0x22:
            return "PGDN";
        case 0x23:
            return "END";
        case 0x24:
            return "HOME";
        case 0x25:
            return "LEFT";
        case 0x26:
            return "UP";
        case 0x27:
            return "RGHT";
        case 0x28:
            return "DOWN";
        case 0x2C:
            return "PRSC";
        case 0x2D:
            return "INS";
        case 0x2E:
            return "DELE";
        case 0x5B:
            return "LWIN";
        case 0x5C:
            return "RWIN";
        case 0x5D:
            return "COMP";
        case 0x6A:
            return "KPMU";
        case 0x6B:
            return "KPAD";
        case 0x6D:
            return "KPSU";
        case 0x6E:
            return "KPDL";
        case 0x6F:
            return "KPDV";
        case 0x90:
            return "NMLK";
        case 0x91:
            return "SCLK";
        case 0x92:  // VK_OEM_NEC_EQUAL: the keypad's =
            return "KPEQ";
        case 0xBA:  // VK_OEM_1
            return "AC10";
        case 0xBB:  // VK_OEM_PLUS
            return "AE12";
        case 0xBC:  // VK_OEM_COMMA
            return "AB08";
        case 0xBD:  // VK_OEM_MINUS
            return "AE11";
        case 0xBE:  // VK_OEM_PERIOD
            return "AB09";
        case 0xBF:  // VK_OEM_2
            return "AB10";
        case 0xC0:  // VK_OEM_3
            return "TLDE";
        case 0xC1:  // VK_ABNT_C1: the key left of right Shift on Brazilian and Japanese keyboards
            return "AB11";
        case 0xC2:  // VK_ABNT_C2: the keypad's separator on Brazilian keyboards
            // On some keyboards this name exists only as an alias of another key, which the
            // injector resolves when it reads the key names.
            return "KPPT";
        case 0xDB:  // VK_OEM_4
            return "AD11";
        case 0xDC:  // VK_OEM_5
            return "BKSL";
        case 0xDD:  // VK_OEM_6
            return "AD12";
        case 0xDE:  // VK_OEM_7
            return "AC11";
        case 0xDF:  // VK_OEM_8: the Yen key of Japanese keyboards (left of Backspace)
            return "AE13";
        case 0xE2:  // VK_OEM_102: the key between left Shift and Z on ISO keyboards
            return "LSGT";
        default:
            // Not an error: the caller goes on to vk_to_keysym with the same code.
            return std::nullopt;
    }
}

}  // namespace vz::input::x11
