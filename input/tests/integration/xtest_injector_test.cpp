// The XTest injector against a private Xvfb, observed by a plain Xlib window.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "input/injector.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_observer.hpp"

namespace vz::input {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// A window covering the whole screen that records button and key events.
using Receiver = testing::XObserver;

class XTestInjectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        receiver_.emplace(xvfb_.display(), kWidth, kHeight);
        ASSERT_TRUE(receiver_->ok());
        auto created = create_injector();
        ASSERT_TRUE(created.has_value()) << created.error().text();
        injector_ = std::move(*created);
    }

    testing::XvfbServer xvfb_{kWidth, kHeight};
    std::optional<Receiver> receiver_;
    std::unique_ptr<InputSimulator> injector_;
};

TEST_F(XTestInjectorTest, MovesLandOnTheExactPixelAndClampToTheScreen) {
    struct Case {
        int32_t x, y;
        int ex, ey;
    };
    const Case cases[] = {{123, 456, 123, 456},
                          {0, 0, 0, 0},
                          {799, 599, 799, 599},
                          {-5, 700, 0, 599},
                          {kWidth + 100, -1, 799, 0}};
    for (const auto& c : cases) {
        ASSERT_TRUE(injector_->mouse_move(c.x, c.y).has_value());
        EXPECT_EQ(receiver_->pointer(), std::make_pair(c.ex, c.ey)) << c.x << "," << c.y;
    }
}

TEST_F(XTestInjectorTest, ButtonsAndWheelStepsArrive) {
    ASSERT_TRUE(injector_->mouse_move(200, 100).has_value());
    struct Case {
        MouseButton button;
        unsigned int x_button;
    };
    for (auto c :
         {Case{MouseButton::Left, 1}, Case{MouseButton::Right, 3}, Case{MouseButton::Middle, 2},
          Case{MouseButton::Back, 8}, Case{MouseButton::Forward, 9}}) {
        ASSERT_TRUE(injector_->mouse_down(c.button).has_value());
        ASSERT_TRUE(injector_->mouse_up(c.button).has_value());
        auto press = receiver_->next();
        auto release = receiver_->next();
        ASSERT_TRUE(press && release) << button_name(c.button);
        EXPECT_EQ(press->type, ButtonPress);
        EXPECT_EQ(press->xbutton.button, c.x_button);
        EXPECT_EQ(press->xbutton.x_root, 200);
        EXPECT_EQ(press->xbutton.y_root, 100);
        EXPECT_EQ(release->type, ButtonRelease);
        EXPECT_EQ(release->xbutton.button, c.x_button);
    }

    // One step down (button 5), then two steps right (button 7); nothing for a zero scroll.
    ASSERT_TRUE(injector_->mouse_scroll(0, 0).has_value());
    ASSERT_TRUE(injector_->mouse_scroll(2, -1).has_value());
    ASSERT_TRUE(injector_->mouse_scroll(0, 1).has_value());
    std::vector<unsigned int> pressed;
    while (auto ev = receiver_->next(300ms))
        if (ev->type == ButtonPress) pressed.push_back(ev->xbutton.button);
    EXPECT_EQ(pressed, (std::vector<unsigned int>{5, 7, 7, 4}));
}

TEST_F(XTestInjectorTest, KeyCodesProduceTheirKeysyms) {
    struct Case {
        uint32_t vk;
        KeySym keysym;
    };
    // F24 has no keycode in the server's default keymap: a spare keycode takes it.
    const Case cases[] = {
        {'A', XK_a},      {'7', XK_7},        {0x0D, XK_Return},  {0x10, XK_Shift_L},
        {0x25, XK_Left},  {0x70, XK_F1},      {0xBE, XK_period},  {0x60, XK_KP_0},
        {0x87, XK_F24},   {0x10041, XK_a},    {0xA1, XK_Shift_R}, {0xA3, XK_Control_R},
        {0xA5, XK_Alt_R}, {0x5B, XK_Super_L}, {0x5C, XK_Super_R}, {0xE2, XK_less}};
    for (const auto& c : cases) {
        ASSERT_TRUE(injector_->key_down(c.vk).has_value()) << c.vk;
        ASSERT_TRUE(injector_->key_up(c.vk).has_value()) << c.vk;
        auto press = receiver_->next();
        auto release = receiver_->next();
        ASSERT_TRUE(press && release) << c.vk;
        EXPECT_EQ(press->type, KeyPress);
        EXPECT_EQ(release->type, KeyRelease);
        // Keypad digits are the Num Lock level of their keys; everything else is the first level.
        auto syms = receiver_->keysyms_of(press->xkey.keycode);
        if (c.keysym == XK_KP_0)
            EXPECT_NE(std::find(syms.begin(), syms.end(), c.keysym), syms.end());
        else
            EXPECT_EQ(syms[0], c.keysym) << std::hex << c.vk;
    }
}

// Whether the server has `keycode` down right now.
bool key_is_down(const std::string& display, unsigned int keycode) {
    Display* d = XOpenDisplay(display.c_str());
    char keys[32] = {};
    XQueryKeymap(d, keys);
    XCloseDisplay(d);
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

TEST_F(XTestInjectorTest, AReleaseLetsGoOfWhatItsPressPressedAndNothingElse) {
    // The generic Shift and the left Shift are one X key: it stays down while either is held.
    ASSERT_TRUE(injector_->key_down(0x10).has_value());
    ASSERT_TRUE(injector_->key_down(0xA0).has_value());
    ASSERT_TRUE(injector_->key_up(0x10).has_value());
    std::vector<int> types;
    unsigned int shift = 0;
    while (auto ev = receiver_->next(300ms)) {
        types.push_back(ev->type);
        shift = ev->xkey.keycode;
    }
    // (The server passes on no second press of a key that is down.)
    EXPECT_EQ(types, (std::vector<int>{KeyPress}));
    EXPECT_TRUE(key_is_down(xvfb_.display(), shift));
    ASSERT_TRUE(injector_->key_up(0xA0).has_value());
    auto release = receiver_->next();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->type, KeyRelease);
    EXPECT_EQ(release->xkey.keycode, shift);
    EXPECT_FALSE(receiver_->any_key_down());

    // A release of a key never pressed here sends nothing (the server would turn it into a
    // press and a release: a typed key).
    ASSERT_TRUE(injector_->key_up('B').has_value());
    ASSERT_TRUE(injector_->key_up(0x61).has_value());
    EXPECT_FALSE(receiver_->next(300ms)) << "an event for a key never pressed";

    // Auto-repeated presses of one key: one release lets it go.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(injector_->key_down('C').has_value());
    ASSERT_TRUE(injector_->key_up('C').has_value());
    types.clear();
    while (auto ev = receiver_->next(300ms)) types.push_back(ev->type);
    EXPECT_EQ(types, (std::vector<int>{KeyPress, KeyRelease}));
    EXPECT_FALSE(receiver_->any_key_down());
}

// A host whose right Alt is AltGr (ISO_Level3_Shift, no Alt_R anywhere) and whose keymap lacks
// Control_R: right Alt types the third level and right Ctrl is still a Ctrl, not a key on a spare
// keycode that no modifier knows.
TEST_F(XTestInjectorTest, MissingRightHandModifiersUseTheirStandIns) {
    Display* d = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_TRUE(d);
    KeySym level3[2] = {XK_ISO_Level3_Shift, NoSymbol};
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, XKeysymToKeycode(d, XK_Alt_R), 2, level3, 1);
    XChangeKeyboardMapping(d, XKeysymToKeycode(d, XK_Control_R), 2, none, 1);
    XSync(d, False);
    XCloseDisplay(d);
    auto created = create_injector();
    ASSERT_TRUE(created.has_value());
    auto injector = std::move(*created);
    for (auto [vk, want] :
         {std::pair{0xA5u, KeySym{XK_ISO_Level3_Shift}}, std::pair{0xA3u, KeySym{XK_Control_L}}}) {
        ASSERT_TRUE(injector->key_down(vk).has_value());
        ASSERT_TRUE(injector->key_up(vk).has_value());
        auto press = receiver_->next();
        auto release = receiver_->next();
        ASSERT_TRUE(press && release) << std::hex << vk;
        EXPECT_EQ(receiver_->keysym_of(press->xkey.keycode), want) << std::hex << vk;
    }
}

TEST_F(XTestInjectorTest, SpareKeycodeIsRestoredAndUnknownCodesAreRefused) {
    ASSERT_TRUE(injector_->key_down(0x86).has_value());  // F23, not in the keymap
    ASSERT_TRUE(injector_->key_up(0x86).has_value());
    auto press = receiver_->next();
    ASSERT_TRUE(press);
    unsigned int keycode = press->xkey.keycode;
    EXPECT_EQ(receiver_->keysym_of(keycode), static_cast<KeySym>(XK_F23));

    auto refused = injector_->key_down(0xFF);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, InputError::Kind::UnsupportedInput);

    injector_.reset();
    EXPECT_EQ(receiver_->keysym_of(keycode), static_cast<KeySym>(NoSymbol));
}

// The code names a place on the keyboard; the host's layout says what the key there types. The
// same codes give each layout's own letters, and every one of them some key.
TEST_F(XTestInjectorTest, KeysArePressedByPlaceUnderTheHostsLayout) {
    struct Case {
        uint32_t vk;
        KeySym first_level;
    };
    struct Layout {
        const char* name;
        std::vector<Case> cases;
    };
    const Layout layouts[] = {
        {"tr",
         {{0xBA, XK_scedilla},
          {0xBE, XK_ccedilla},
          {0xDB, XK_gbreve},
          {'I', XK_idotless},
          {0xBC, XK_odiaeresis},
          {0xDD, XK_udiaeresis},
          {0xDE, XK_i},
          {0xBD, XK_asterisk},
          {0xC0, XK_quotedbl},
          {0xDC, XK_comma},
          {'Q', XK_q},
          {0xA5, XK_ISO_Level3_Shift},
          {0xE2, XK_less}}},
        {"de",
         {{'Z', XK_y},
          {'Y', XK_z},
          {0xBA, XK_odiaeresis},
          {0xDE, XK_adiaeresis},
          {0xDB, XK_udiaeresis},
          {0xBD, XK_ssharp},
          {0xA5, XK_ISO_Level3_Shift}}},
        {"fr",
         {{'Q', XK_a},
          {'A', XK_q},
          {'W', XK_z},
          {'Z', XK_w},
          {0xBA, XK_m},
          {'M', XK_comma},
          {'1', XK_ampersand},
          {0xA5, XK_ISO_Level3_Shift}}},
    };
    for (const auto& layout : layouts) {
        int status = 0;
        std::string out = testing::run_capture(
            "setxkbmap -display " + xvfb_.display() + " " + layout.name + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        for (const auto& c : layout.cases) {
            ASSERT_TRUE(injector_->key_down(c.vk).has_value()) << layout.name << std::hex << c.vk;
            ASSERT_TRUE(injector_->key_up(c.vk).has_value()) << layout.name << std::hex << c.vk;
            auto press = receiver_->next();
            auto release = receiver_->next();
            ASSERT_TRUE(press && release) << layout.name << " " << std::hex << c.vk;
            const KeySym got = receiver_->keysym_of(press->xkey.keycode);
            const char* name = XKeysymToString(got);
            EXPECT_EQ(got, c.first_level)
                << layout.name << " " << std::hex << c.vk << " gave " << (name ? name : "nothing");
        }
    }
    EXPECT_FALSE(receiver_->any_key_down());
}

}  // namespace
}  // namespace vz::input
