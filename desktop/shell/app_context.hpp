#pragma once
// The one constant record the shell starts from: names, the main window, the security policy,
// plugin settings, product information, icons, the embedded frontend and the permission table.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "desktop/shell/assets.hpp"

namespace vz::shell {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "VuzeRuduze";
    int width = 1280, height = 800;
    int min_width = 600, min_height = 500;
    bool center = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool focus = true;
    bool visible = true;
    bool decorations = true;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
};

struct ProductInfo {
    std::string name = "VuzeRuduze";
    std::string version = "0.1.0";
    std::array<int, 3> semver{0, 1, 0};
    std::string authors;
    std::string description = "VuzeRuduze Desktop Application";
    std::string package_name = "vuzeruduze-desktop";
};

struct RgbaImage {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // rows top to bottom, 4 bytes per pixel (R, G, B, A)
};

struct AppContext {
    std::string product_name = "VuzeRuduze";
    std::string version = "0.1.0";
    std::string identifier = "net.vuzeruduze.desktop";
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::string dev_url = "http://localhost:1420/";
    std::string frontend_dist = "../dist";
    std::vector<std::string> icon_files;
    json::Json plugins;  // "deep-link" and "updater" settings
    ProductInfo product;
    RgbaImage window_icon;  // 16 x 16
    const AssetTable* assets = nullptr;

    const WindowConfig& main_window() const { return windows.front(); }
    std::string update_endpoint() const;
    std::string update_pubkey() const;
};

// Built once at start-up (on a thread with an 8 MiB stack).
AppContext build_app_context(const AssetTable& assets);

// Runs build_app_context on its own thread with an 8 MiB stack and waits for it. Nothing when the
// thread cannot be created.
std::optional<AppContext> build_app_context_on_large_stack(const AssetTable& assets);

// The pictures of the window icon (16 x 16) and the tray icon (32 x 32).
RgbaImage window_icon_image();
RgbaImage tray_icon_image();

// Build settings of the updater (from the build configuration).
std::string default_update_endpoint();
std::string default_update_pubkey();

}  // namespace vz::shell
