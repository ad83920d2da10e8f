/*
 * Assembles the record the shell starts from, directly or on a thread of its own with a larger
 * stack. The icons are computed pixel by pixel on a transparent canvas, so no image file is read
 * for them. The updater's endpoint and key come from preprocessor definitions, are stored in the
 * plugin JSON and are read back from there by the accessors.
 */
#include "desktop/shell/app_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#ifndef VZ_UPDATE_ENDPOINT
#define VZ_UPDATE_ENDPOINT ""
#endif
#ifndef VZ_UPDATE_PUBKEY
#define VZ_UPDATE_PUBKEY ""
#endif

namespace vz::shell {
namespace {

struct Painter {
    RgbaImage img;
    // All zeros means fully transparent. The cast comes first so that the whole product is
    // computed as size_t rather than int.
    Painter(int w, int h) { img = {w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0)}; }
    // Alpha-blends a colour over pixel (x, y) with coverage a (0..1).
    void blend(int x, int y, uint8_t r, uint8_t g, uint8_t b, double a) {
        // Clipping here lets shapes reach past the edge. disc also relies on it, since its
        // coverage turns negative outside the circle.
        if (x < 0 || y < 0 || x >= img.width || y >= img.height || a <= 0) return;
        a = std::min(a, 1.0);
        uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 4];
        // The usual "over" blend for colours not premultiplied by alpha. White at a = 0.5 on
        // opaque black gives oa = 1 and a channel of 127.5, rounded to 128. On an empty pixel the
        // colour stays as given and only alpha carries the coverage.
        double da = p[3] / 255.0, oa = a + da * (1 - a);
        auto mix = [&](uint8_t src, uint8_t dst) {
            return static_cast<uint8_t>(
                std::lround((src * a + dst * da * (1 - a)) / (oa > 0 ? oa : 1)));
        };
        p[0] = mix(r, p[0]);
        p[1] = mix(g, p[1]);
        p[2] = mix(b, p[2]);
        p[3] = static_cast<uint8_t>(std::lround(oa * 255));
    }
    void disc(double cx, double cy, double radius, uint8_t r, uint8_t g, uint8_t b) {
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                // Distances are measured from the pixel's centre, hence the added half.
                double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                // For radius 15 the coverage is 1 up to d = 14.5, 0.5 at d = 15 and 0 from d =
                // 15.5.
                blend(x, y, r, g, b, radius + 0.5 - d);  // soft rim
            }
    }
    // Both end coordinates are included. The corners are painted twice, which changes nothing at
    // full coverage.
    void rect_outline(int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
        for (int x = x0; x <= x1; ++x) {
            blend(x, y0, r, g, b, 1);
            blend(x, y1, r, g, b, 1);
        }
        for (int y = y0; y <= y1; ++y) {
            blend(x0, y, r, g, b, 1);
            blend(x1, y, r, g, b, 1);
        }
    }
};

}  // namespace

RgbaImage window_icon_image() {
    Painter p(16, 16);
    p.disc(8, 8, 7.2, 30, 64, 175);
    for (int y = 5; y <= 7; ++y)
        for (int x = 6; x <= 9; ++x) p.blend(x, y, 47, 62, 79, 1);  // small slate shape
    return p.img;
}

RgbaImage tray_icon_image() {
    Painter p(32, 32);
    p.disc(16, 16, 15, 37, 99, 235);
    p.rect_outline(6, 8, 19, 17, 255, 255, 255);    // back monitor
    p.rect_outline(12, 13, 25, 22, 255, 255, 255);  // front monitor
    for (int x = 16; x <= 21; ++x) p.blend(x, 25, 255, 255, 255, 1);
    return p.img;
}

std::string default_update_endpoint() {
    return VZ_UPDATE_ENDPOINT;
}
std::string default_update_pubkey() {
    return VZ_UPDATE_PUBKEY;
}

std::string AppContext::update_endpoint() const {
    // at() throws when a key is missing, so this needs the plugins object that build_app_context
    // fills.
    return plugins.at("updater").at("endpoints").at(0).get<std::string>();
}
std::string AppContext::update_pubkey() const {
    return plugins.at("updater").at("pubkey").get<std::string>();
}

AppContext build_app_context(const AssetTable& assets) {
    AppContext ctx;
    // main_window() returns the first element and needs this entry to exist.
    ctx.windows.push_back(WindowConfig{});
    ctx.content_security_policy = std::string(kContentSecurityPolicy);
    ctx.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.ico",  "icons/icon.png",    "icons/StoreLogo.png"};
    ctx.plugins = json::Json::object();
    ctx.plugins["deep-link"] = {{"desktop", {{"schemes", json::Json::array({"vuzeruduze"})}}}};
    // The endpoints have to stay an array with at least one element, because update_endpoint reads
    // element 0.
    ctx.plugins["updater"] = {{"endpoints", json::Json::array({default_update_endpoint()})},
                              {"pubkey", default_update_pubkey()}};
    ctx.window_icon = window_icon_image();
    // Only the address is kept, so the table must outlive the context.
    ctx.assets = &assets;
    return ctx;
}

std::optional<AppContext> build_app_context_on_large_stack(const AssetTable& assets) {
    struct Job {
        const AssetTable* assets;
        // The thread writes its result into this local object, so the function must not return
        // before the join.
        std::optional<AppContext> result;
    } job{&assets, std::nullopt};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::nullopt;
    // 8 << 20 is 8,388,608 bytes, or 8 MiB.
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            j->result = build_app_context(*j->assets);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

}  // namespace vz::shell
