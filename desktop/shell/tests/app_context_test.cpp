/*
 * Pins the configuration the desktop shell starts with and the look of its built-in icons. One
 * test builds the context from the embedded assets and compares window, product, policy and plugin
 * values with literals, so a deliberate change to one of those values has to be made here too. The
 * other reads raw icon pixels at a few chosen points.
 */
#include "desktop/shell/app_context.hpp"

#include <gtest/gtest.h>

namespace vz::shell {
namespace {

TEST(AppContext, MainWindowProductAndPluginSettings) {
    auto ctx = build_app_context_on_large_stack(embedded_assets());
    ASSERT_TRUE(ctx);
    ASSERT_EQ(ctx->windows.size(), 1u);
    const WindowConfig& w = ctx->main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "VuzeRuduze");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height),
              std::tuple(1280, 800, 600, 500));
    EXPECT_TRUE(w.center && w.resizable && w.closable && w.visible && w.decorations);
    EXPECT_FALSE(w.fullscreen || w.zoom_hotkeys_enabled);

    EXPECT_EQ(ctx->product_name, "VuzeRuduze");
    EXPECT_EQ(ctx->version, "0.1.0");
    EXPECT_EQ(ctx->product.description, "VuzeRuduze Desktop Application");
    EXPECT_EQ(ctx->product.package_name, "vuzeruduze-desktop");
    // Only the length is compared, so a rewording that keeps 165 characters still passes here.
    EXPECT_EQ(ctx->content_security_policy.size(), 165u);

    EXPECT_EQ(json::dump_compact(ctx->plugins["deep-link"]),
              R"({"desktop":{"schemes":["vuzeruduze"]}})");
    const auto& updater = ctx->plugins["updater"];
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    EXPECT_NE(ctx->update_endpoint().find("{{target}}/{{current_version}}"), std::string::npos);
    EXPECT_EQ(ctx->update_pubkey().size(), 152u);
    EXPECT_EQ(ctx->assets, &embedded_assets());
}

TEST(AppContext, IconsAreOpaqueDiscsWithTransparentCorners) {
    for (auto [img, size] :
         {std::pair{window_icon_image(), 16}, std::pair{tray_icon_image(), 32}}) {
        ASSERT_EQ(img.width, size);
        ASSERT_EQ(img.height, size);
        ASSERT_EQ(img.pixels.size(), size_t(size * size * 4));
        // Pixels lie row by row, four bytes each with alpha last: at size 16, alpha(8, 11) reads
        // byte (11 * 16 + 8) * 4 + 3 = 739.
        auto alpha = [&](int x, int y) { return img.pixels[(size_t(y) * size + x) * 4 + 3]; };
        EXPECT_EQ(alpha(0, 0), 0);
        EXPECT_EQ(alpha(size - 1, size - 1), 0);
        EXPECT_EQ(alpha(size / 2, size / 2 + 3), 255);
    }
    auto icon = window_icon_image();
    // Row 12, column 8 starts at byte 800; offset 2 within the pixel is blue.
    const uint8_t* centre = &icon.pixels[(size_t(12) * 16 + 8) * 4];
    EXPECT_EQ(centre[2], 175);  // blue disc
}

}  // namespace
}  // namespace vz::shell
