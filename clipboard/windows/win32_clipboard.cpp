// The Windows clipboard: CF_UNICODETEXT for text; the registered "PNG" format (preferred) and
// CF_DIBV5 for pictures. The clipboard is held open only for one read or one write.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "clipboard/clipboard.hpp"
#include "clipboard/image.hpp"

namespace vz::clipboard {
namespace {

// Returns the system's text for an error code as UTF-8, or an empty string if there is none.
std::string os_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer argument, hence the cast and the LocalFree below. IGNORE_INSERTS is needed because
    // no arguments are passed for placeholders.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) {
        // The first call only measures, the second one fills the string.
        int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr,
                                      nullptr);
        if (len > 0) {
            text.resize(static_cast<size_t>(len));
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr,
                                nullptr);
        }
        // System messages usually end in a line break, which would split the one-line errors built
        // from them.
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
            text.pop_back();
    }
    if (buffer) LocalFree(buffer);
    return text;
}

// "<fixed text>: <message> (os error N)" for the calling thread's last error.
ClipboardAccessError last_error(const char* what) {
    // Read before anything else, because the calls made in os_message can replace the thread's
    // last error.
    DWORD code = GetLastError();
    return ClipboardAccessError::unknown(
        fmt::format("{}: {} (os error {})", what, os_message(code), code));
}

// Another program may hold the clipboard for a moment, so this tries six times with 5 ms pauses.
// There is no pause after the last try, which makes five pauses, about 25 ms or more, before it
// gives up.
bool open_clipboard() {
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (OpenClipboard(nullptr)) return true;
        if (attempt < 5) Sleep(5);
    }
    return false;
}

void close_clipboard() {
    // The clipboard is closed whether or not the impersonation worked, but the thread's own
    // identity is restored only if it did.
    BOOL impersonated = ImpersonateAnonymousToken(GetCurrentThread());
    CloseClipboard();
    if (impersonated) RevertToSelf();
}

// Closes the clipboard when it goes out of scope.
struct OpenGuard {
    // Create the guard only after open_clipboard returned true. From then on every return path
    // closes the clipboard.
    ~OpenGuard() { close_clipboard(); }
};

// Copies one format's block while the clipboard is open, which the caller must ensure. The handle
// belongs to the clipboard, so it is unlocked here but not freed. No handle or no lock gives
// nullopt.
std::optional<std::vector<uint8_t>> read_raw(UINT format) {
    HANDLE handle = GetClipboardData(format);
    if (!handle) return std::nullopt;
    void* data = GlobalLock(handle);
    if (!data) return std::nullopt;
    // GlobalSize can be larger than what the writer asked for, so the copy may have extra bytes
    // after the real data.
    size_t size = GlobalSize(handle);
    std::vector<uint8_t> out(static_cast<const uint8_t*>(data),
                             static_cast<const uint8_t*>(data) + size);
    GlobalUnlock(handle);
    return out;
}

// Copies `bytes` into a new moveable global block and hands it to the clipboard.
std::expected<void, ClipboardAccessError> place(UINT format, const uint8_t* bytes, size_t size) {
    // SetClipboardData wants a moveable block, which is why it has to be locked to get an address.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (!block) return std::unexpected(last_error("Could not allocate global memory object"));
    void* dst = GlobalLock(block);
    if (!dst) {
        // Built before GlobalFree, which could change the last error.
        ClipboardAccessError e = last_error("Could not lock the global memory object");
        GlobalFree(block);
        return std::unexpected(e);
    }
    std::memcpy(dst, bytes, size);
    GlobalUnlock(block);
    if (!SetClipboardData(format, block)) {
        ClipboardAccessError e = last_error("SetClipboardData failed with error");
        // On failure the block still belongs to this code and has to be freed; after a success it
        // must not be.
        GlobalFree(block);
        return std::unexpected(e);
    }
    return {};  // the clipboard owns the block now
}

class Win32Clipboard final : public ClipboardAccess {
  public:
    std::expected<std::optional<std::string>, ClipboardAccessError> read_text() override {
        if (!open_clipboard()) return std::unexpected(ClipboardAccessError::occupied());
        OpenGuard guard;
        // A clipboard without text is a normal result, not an error; only failing to open it is
        // reported as one.
        if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
        HANDLE handle = GetClipboardData(CF_UNICODETEXT);
        if (!handle) return std::nullopt;
        auto* wide = static_cast<const wchar_t*>(GlobalLock(handle));
        if (!wide) return std::nullopt;
        // The whole block, terminator and anything after it included.
        int units = static_cast<int>(GlobalSize(handle) / 2);
        // The explicit length makes the conversion run over zeros instead of stopping at one. With
        // no flags set, unpaired surrogates are replaced and do not make it fail.
        int len = WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
        if (len <= 0) {
            GlobalUnlock(handle);
            return std::nullopt;
        }
        std::string text(static_cast<size_t>(len), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide, units, text.data(), len, nullptr, nullptr);
        GlobalUnlock(handle);
        // For "hi" in a 6-byte block, 3 units convert to 3 bytes, and the cut at the zero leaves
        // 2.
        if (auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
        return text;
    }

    // If PNG is on offer, the result rests on it alone: a PNG that cannot be read or decoded is an
    // error, with no second try through CF_DIBV5.
    std::expected<std::optional<RgbaImage>, ClipboardAccessError> read_image() override {
        if (!open_clipboard()) return std::unexpected(ClipboardAccessError::occupied());
        OpenGuard guard;
        // Windows gives the same number for the same name, so registering on each call is
        // harmless. Zero means failure, and the read goes on to CF_DIBV5.
        UINT png_format = RegisterClipboardFormatW(L"PNG");
        if (png_format != 0 && IsClipboardFormatAvailable(png_format)) {
            auto bytes = read_raw(png_format);
            if (!bytes)
                return std::unexpected(
                    ClipboardAccessError::unknown("failed to read clipboard PNG data"));
            auto img = image::decode_png(*bytes);
            if (!img) return std::unexpected(ClipboardAccessError::conversion_failure());
            return std::move(*img);
        }
        if (IsClipboardFormatAvailable(CF_DIBV5)) {
            auto bytes = read_raw(CF_DIBV5);
            if (!bytes)
                return std::unexpected(
                    ClipboardAccessError::unknown("failed to read clipboard image data"));
            auto img = image::decode_clipboard_dibv5(std::move(*bytes));
            if (!img) return std::unexpected(img.error());
            return std::move(*img);
        }
        return std::nullopt;
    }

    std::expected<void, ClipboardAccessError> write_text(const std::string& text) override {
        if (!open_clipboard()) return std::unexpected(ClipboardAccessError::occupied());
        OpenGuard guard;
        // Shared by all failures after opening; the system's error code is not included.
        const ClipboardAccessError failed =
            ClipboardAccessError::unknown("Could not place the specified text to the clipboard");
        int units = 0;
        // MultiByteToWideChar does not accept a length of zero and returns 0 on failure, so an
        // empty text goes around it and is placed as a lone terminator.
        if (!text.empty()) {
            units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
            if (units == 0) return std::unexpected(failed);
        }
        // Two bytes per UTF-16 unit plus two for the terminator: "hi" takes 2 * 2 + 2 = 6.
        HGLOBAL block =
            GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(units) * 2 + 2);
        if (!block) return std::unexpected(failed);
        auto* dst = static_cast<wchar_t*>(GlobalLock(block));
        if (!dst) {
            GlobalFree(block);
            return std::unexpected(failed);
        }
        if (units > 0)
            MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), dst, units);
        dst[units] = L'\0';
        GlobalUnlock(block);
        // Comes after converting and allocating, so a failure in those steps leaves the old
        // content in place.
        EmptyClipboard();  // its failure is ignored
        if (!SetClipboardData(CF_UNICODETEXT, block)) {
            GlobalFree(block);
            return std::unexpected(failed);
        }
        return {};
    }

    std::expected<void, ClipboardAccessError> write_image(const RgbaImage& img) override {
        if (!open_clipboard()) return std::unexpected(ClipboardAccessError::occupied());
        OpenGuard guard;
        // Emptying comes first here, and its failure ends the write. The old content is therefore
        // gone before the picture is encoded.
        if (!EmptyClipboard()) {
            // Saved first, because os_message makes system calls of its own and the code is used
            // twice.
            DWORD code = GetLastError();
            return std::unexpected(ClipboardAccessError::unknown(
                fmt::format("Failed to empty the clipboard. Got error code: OSError({}): {}", code,
                            os_message(code))));
        }
        auto png = image::encode_png(img);
        if (!png) return std::unexpected(ClipboardAccessError::conversion_failure());
        UINT png_format = RegisterClipboardFormatW(L"PNG");
        if (png_format == 0)
            return std::unexpected(last_error("Cannot register PNG clipboard format."));
        // Both formats are placed within one opening. Windows lists formats in the order they were
        // placed, so readers that go through the list meet PNG before CF_DIBV5.
        if (auto placed = place(png_format, png->data(), png->size()); !placed) return placed;
        std::vector<uint8_t> dib = image::encode_dibv5(img);
        return place(CF_DIBV5, dib.data(), dib.size());
    }
};

}  // namespace

// Does not touch the clipboard: each read or write opens it for itself, so a busy clipboard shows
// up there and not here.
std::expected<std::unique_ptr<ClipboardAccess>, ClipboardError> open_platform_clipboard() {
    return std::make_unique<Win32Clipboard>();
}

}  // namespace vz::clipboard
