/*
 * Connects Win32 windows to the capture code: it lists the windows a user can pick and builds a
 * capturer for one of them. A listed window's HWND travels as an integer handle and is turned back
 * into an HWND before it comes here again. The capturer combines a DXGI duplication, a tracker
 * that asks Win32 for the window's state on each call, and callbacks that list displays and open
 * another one. The listing runs through an EnumWindows callback that filters windows and fills the
 * caller's vector.
 */
#include "capture/windows/window.hpp"

#include "base/log.hpp"
#include "capture/windows/display.hpp"
#include "capture/windows/platform.hpp"

namespace vz::capture::windows {
namespace {

constexpr const char* kTarget = "vuzeruduze_capture::windows::window";

int64_t handle_value(HWND hwnd) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(hwnd));
}

// Follows one window through the Win32 window functions.
class Win32WindowTracker final : public WindowTracker {
  public:
    explicit Win32WindowTracker(HWND hwnd) : hwnd_(hwnd) {}

    // IsWindowVisible looks at the visible style of the window and its parents, so a window hidden
    // behind others still counts as visible.
    bool visible() override { return IsWindowVisible(hwnd_) != FALSE; }

    std::optional<Rect> rect() override {
        RECT r{};
        // The call fails once the handle no longer names a window, which becomes the "no longer
        // exists" answer.
        if (!GetWindowRect(hwnd_, &r)) return std::nullopt;
        return Rect{r.left, r.top, r.right, r.bottom};
    }

  private:
    HWND hwnd_;
};

}  // namespace

std::unique_ptr<WindowTracker> make_window_tracker(HWND hwnd) {
    return std::make_unique<Win32WindowTracker>(hwnd);
}

CaptureResult<std::unique_ptr<WindowCapturer>> make_window_capturer(
    HWND hwnd, const std::optional<DisplayInfo>& display) {
    // Checked before the duplication is opened, so a hidden window costs no device setup.
    if (!IsWindowVisible(hwnd))
        return capture_fail(CaptureError::init_failed("window is not visible"));
    auto inner = DxgiCapturer::create(display);
    if (!inner) return std::unexpected(inner.error());
    DisplayInfo shown;
    if (display) shown = *display;
    // A duplication shows one output: when the window moves on to another, the capturer opens
    // that output's duplication.
    DisplaySource source{
        [] { return enumerate_displays(); },
        [](const DisplayInfo& d) -> CaptureResult<std::unique_ptr<ScreenCapturer>> {
            auto c = DxgiCapturer::create(d);
            if (!c) return std::unexpected(c.error());
            return std::unique_ptr<ScreenCapturer>(std::move(*c));
        }};
    // kTarget points to a string literal, which meets the capturer's demand that the log target
    // outlive it.
    return std::make_unique<WindowCapturer>(std::move(*inner), shown, std::move(source),
                                            make_window_tracker(hwnd), kTarget, handle_value(hwnd));
}

// Gives the file name without its folders: "C:\Apps\edit.exe" becomes "edit.exe". Process 0, a
// process that cannot be opened and a path that does not fit the buffer all give nothing.
std::optional<std::string> process_image_name(DWORD pid) {
    if (pid == 0) return std::nullopt;
    // The limited query right is enough for the image name and is granted for more processes than
    // the full one.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process || process == INVALID_HANDLE_VALUE) return std::nullopt;
    wchar_t path[512] = {};
    DWORD size = 512;
    BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
    CloseHandle(process);
    if (!ok) return std::nullopt;
    // On success size has been changed from the buffer's capacity to the path's length without the
    // terminator.
    std::string full = utf16_to_utf8(path, size);
    auto slash = full.rfind('\\');
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

// Returns TRUE on every path, also for skipped windows, because FALSE would end the enumeration
// and make EnumWindows report failure.
BOOL CALLBACK enum_windows_callback(HWND hwnd, LPARAM lparam) {
    auto& list = *reinterpret_cast<std::vector<WindowInfo>*>(lparam);
    if (!IsWindowVisible(hwnd) || IsIconic(hwnd)) return TRUE;
    int length = GetWindowTextLengthW(hwnd);
    if (length <= 0) return TRUE;
    // The count passed to GetWindowTextW includes the terminator, hence the extra unit. The title
    // may change between the two calls, so the length actually copied is the one used.
    std::wstring buf(static_cast<size_t>(length) + 1, L'\0');
    int got = GetWindowTextW(hwnd, buf.data(), length + 1);
    if (got <= 0) return TRUE;
    std::string title = utf16_to_utf8(buf.data(), static_cast<size_t>(got));
    if (title == "Program Manager" || title == "Windows Input Experience") return TRUE;
    RECT r{};
    if (!GetWindowRect(hwnd, &r) || r.right == r.left || r.bottom == r.top) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    WindowInfo info;
    info.title = std::move(title);
    // A window whose process cannot be read stays in the list with an empty process name.
    info.process_name = process_image_name(pid).value_or("");
    info.handle = handle_value(hwnd);
    // 32-bit differences, as the platform's rectangle gives them.
    info.width = static_cast<uint32_t>(r.right) - static_cast<uint32_t>(r.left);
    info.height = static_cast<uint32_t>(r.bottom) - static_cast<uint32_t>(r.top);
    list.push_back(std::move(info));
    return TRUE;
}

CaptureResult<std::vector<WindowInfo>> enumerate_windows() {
    std::vector<WindowInfo> list;
    // EnumWindows returns only after the last callback, so passing the address of a local vector
    // is valid.
    if (!EnumWindows(enum_windows_callback, reinterpret_cast<LPARAM>(&list))) {
        return capture_fail(
            CaptureError::init_failed(call_failed("EnumWindows failed", last_error_text())));
    }
    vz::log::debug(kTarget, "enumerated windows", {{"count", list.size()}});
    return list;
}

}  // namespace vz::capture::windows
