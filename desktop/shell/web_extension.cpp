// The window's web process extension: maps the program's picture memory (read-only) and gives
// the page, in its main frame only, one function that copies the newest picture's changed rows
// into an array the page draws from:
//   window.__vzrPicture(since, sinceWidth, sinceHeight[, rowsFrom, rowsTo])
//     -> {pixels: Uint8ClampedArray (width × height × 4, RGBA), width, height, number, top,
//         bottom} or null
// `pixels` is the same array from one call to the next while the size stays; only rows
// [top, bottom) are new in it, so the page draws it before it asks again. With rowsFrom and
// rowsTo, only the changed rows among [rowsFrom, rowsTo) are copied (while the window paints the
// pictures, the page needs only the rows under what it covers).
// And one that hands the pictures' painting to the window:
//   window.__vzrSurface(place, drawn) -> true when the window was asked
// `place`: [x, y, width, height, (x, y, width, height)...] of the canvas's box and the parts of it
// the page draws over, in page pixels; null or [] to paint the pictures in the page again.
// `drawn(number)` is called each time the window has painted a new picture there.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "desktop/picture_board.hpp"

namespace {

constexpr const char* kMemoryMessage = "picture-memory";
constexpr const char* kMappedMessage = "picture-memory-mapped";
constexpr const char* kSurfaceMessage = "picture-surface";
constexpr const char* kDrawnMessage = "picture-drawn";
constexpr guint kMaxPlaceNumbers = 4 * 65;

// The page (one web view per web process here), whether the window paints pictures where the
// page asks, and the page's "drawn" callback.
WebKitWebPage* g_page = nullptr;
bool g_window_paints = false;
JSCValue* g_drawn = nullptr;

void forget_drawn() {
    if (g_drawn) g_object_unref(g_drawn);
    g_drawn = nullptr;
}

struct Mapped {
    const uint8_t* data = nullptr;
    size_t size = 0;
};
Mapped g_memory;

// The array handed to the page, per script context (a new page gets a new one).
struct Pixels {
    JSCContext* context = nullptr;
    JSCValue* array = nullptr;
    uint32_t width = 0, height = 0;
};
Pixels g_pixels;

void forget_pixels() {
    if (g_pixels.array) g_object_unref(g_pixels.array);
    g_pixels = Pixels{};
}

uint32_t whole(double v) {
    if (!std::isfinite(v) || v < 0 || v > 1e15) return 0;
    return static_cast<uint32_t>(std::min(v, 4294967295.0));
}

// The array for pictures of this size in this context (a new one for another size).
uint8_t* pixels_for(JSCContext* ctx, uint32_t w, uint32_t h) {
    if (g_pixels.context != ctx || g_pixels.width != w || g_pixels.height != h) {
        forget_pixels();
        g_pixels.array =
            jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8_CLAMPED, size_t(w) * h * 4);
        if (!g_pixels.array) return nullptr;
        g_pixels.context = ctx;
        g_pixels.width = w;
        g_pixels.height = h;
    }
    gsize n = 0;
    return static_cast<uint8_t*>(jsc_value_typed_array_get_data(g_pixels.array, &n));
}

JSCValue* take_picture(double since, double since_width, double since_height, double rows_from,
                       double rows_to, gpointer) {
    JSCContext* ctx = jsc_context_get_current();
    if (!g_memory.data) return jsc_value_new_null(ctx);
    vz::desktop::PictureReader reader({g_memory.data, g_memory.size});
    const uint64_t from = std::isfinite(since) && since > 0 ? static_cast<uint64_t>(since) : 0;
    // Left out (NaN): every row.
    const bool some_rows = std::isfinite(rows_from) && std::isfinite(rows_to);
    const uint32_t first = some_rows ? whole(rows_from) : 0;
    const uint32_t last = some_rows ? whole(rows_to) : UINT32_MAX;
    bool gave_up = false;
    uint32_t top = 0, bottom = 0;
    auto read = reader.look(
        from, whole(since_width), whole(since_height),
        [&](const vz::desktop::PictureRead& at, const uint8_t* rgba) {
            uint8_t* out = pixels_for(ctx, at.width, at.height);
            gave_up = !out;
            if (!out) return;
            top = std::max(at.top, first);
            bottom = std::min(at.bottom, last);
            if (bottom <= top) {
                top = bottom = 0;
                return;
            }
            const size_t stride = size_t(at.width) * 4;
            std::memcpy(out + top * stride, rgba + top * stride, (bottom - top) * stride);
        });
    if (!read || gave_up || !g_pixels.array || g_pixels.context != ctx ||
        g_pixels.width != read->width || g_pixels.height != read->height)
        return jsc_value_new_null(ctx);
    JSCValue* out = jsc_value_new_object(ctx, nullptr, nullptr);
    auto number = [&](const char* name, double v) {
        JSCValue* n = jsc_value_new_number(ctx, v);
        jsc_value_object_set_property(out, name, n);
        g_object_unref(n);
    };
    jsc_value_object_set_property(out, "pixels", g_pixels.array);
    number("width", read->width);
    number("height", read->height);
    number("number", static_cast<double>(read->number));
    number("top", top);
    number("bottom", bottom);
    return out;
}

gboolean place_surface(JSCValue* place, JSCValue* drawn, gpointer) {
    if (!g_page || !g_memory.data || !g_window_paints) return FALSE;
    GVariantBuilder numbers;
    g_variant_builder_init(&numbers, G_VARIANT_TYPE("ad"));
    if (jsc_value_is_array(place)) {
        JSCValue* length = jsc_value_object_get_property(place, "length");
        const double n = jsc_value_to_double(length);
        g_object_unref(length);
        if (!std::isfinite(n) || n < 0 || n > kMaxPlaceNumbers) {
            g_variant_builder_clear(&numbers);
            return FALSE;
        }
        for (guint i = 0; i < static_cast<guint>(n); ++i) {
            JSCValue* v = jsc_value_object_get_property_at_index(place, i);
            g_variant_builder_add(&numbers, "d", jsc_value_is_number(v) ? jsc_value_to_double(v) : NAN);
            g_object_unref(v);
        }
    }
    forget_drawn();
    if (jsc_value_is_function(drawn)) g_drawn = JSC_VALUE(g_object_ref(drawn));
    webkit_web_page_send_message_to_view(
        g_page, webkit_user_message_new(kSurfaceMessage, g_variant_builder_end(&numbers)), nullptr,
        nullptr, nullptr);
    return TRUE;
}

gboolean message_received(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (std::string_view(webkit_user_message_get_name(message)) != kDrawnMessage) return FALSE;
    GVariant* p = webkit_user_message_get_parameters(message);
    if (g_drawn && p && g_variant_is_of_type(p, G_VARIANT_TYPE_UINT64)) {
        JSCValue* r = jsc_value_function_call(g_drawn, G_TYPE_DOUBLE,
                                              static_cast<double>(g_variant_get_uint64(p)),
                                              G_TYPE_NONE);
        if (r) g_object_unref(r);
    }
    return TRUE;
}

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    forget_pixels();
    forget_drawn();
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* fn =
        jsc_value_new_function(ctx, "__vzrPicture", G_CALLBACK(take_picture), nullptr, nullptr,
                               JSC_TYPE_VALUE, 5, G_TYPE_DOUBLE, G_TYPE_DOUBLE, G_TYPE_DOUBLE,
                               G_TYPE_DOUBLE, G_TYPE_DOUBLE);
    jsc_context_set_value(ctx, "__vzrPicture", fn);
    g_object_unref(fn);
    JSCValue* surface =
        jsc_value_new_function(ctx, "__vzrSurface", G_CALLBACK(place_surface), nullptr, nullptr,
                               G_TYPE_BOOLEAN, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    jsc_context_set_value(ctx, "__vzrSurface", surface);
    g_object_unref(surface);
    g_object_unref(ctx);
}

void memory_given(GObject* source, GAsyncResult* result, gpointer) {
    auto* page = WEBKIT_WEB_PAGE(source);
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
    if (!reply) return;
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    GVariant* given = webkit_user_message_get_parameters(reply);
    if (!g_memory.data && fds && g_unix_fd_list_get_length(fds) == 1 && given &&
        g_variant_is_of_type(given, G_VARIANT_TYPE("(tb)"))) {
        guint64 size = 0;
        gboolean paints = FALSE;
        g_variant_get(given, "(tb)", &size, &paints);
        g_window_paints = paints;
        const size_t bytes = size;
        int fd = g_unix_fd_list_get(fds, 0, nullptr);
        if (fd >= 0 && bytes >= vz::desktop::picture_memory::memory_size()) {
            void* data = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
            if (data != MAP_FAILED) {
                vz::desktop::PictureReader check({static_cast<const uint8_t*>(data), bytes});
                if (check.valid())
                    g_memory = Mapped{static_cast<const uint8_t*>(data), bytes};
                else
                    ::munmap(data, bytes);
            }
        }
        if (fd >= 0) ::close(fd);
    }
    g_object_unref(reply);
    if (g_memory.data)
        webkit_web_page_send_message_to_view(page, webkit_user_message_new(kMappedMessage, nullptr),
                                             nullptr, nullptr, nullptr);
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_page = page;
    g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&g_page));
    g_signal_connect(page, "user-message-received", G_CALLBACK(message_received), nullptr);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kMemoryMessage, nullptr),
                                         nullptr, memory_given, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(window_object_cleared), nullptr);
}
