// Pointer sampling with GetCursorInfo: position, visibility and the system pointer it shows.
#include <windows.h>

#include "base/log.hpp"
#include "capture/capture.hpp"
#include "capture/windows/cursor.hpp"

namespace vz::capture::windows {
namespace {

constexpr const char* kTarget = "vuzeruduze_capture::windows::cursor";

// A shape is found by comparing handles, not images, so a cursor that an application made itself
// matches no entry and comes out as Default.
CursorShape shape_of(HCURSOR handle) {
    struct System {
        LPCWSTR id;
        CursorShape shape;
    };
    static const System kSystem[] = {
        {IDC_ARROW, CursorShape::Default},       {IDC_HAND, CursorShape::Pointer},
        {IDC_IBEAM, CursorShape::Text},          {IDC_WAIT, CursorShape::Wait},
        {IDC_APPSTARTING, CursorShape::Wait},    {IDC_CROSS, CursorShape::Crosshair},
        {IDC_SIZEALL, CursorShape::Move},        {IDC_NO, CursorShape::NotAllowed},
        {IDC_SIZENS, CursorShape::ResizeNS},     {IDC_SIZEWE, CursorShape::ResizeWE},
        {IDC_SIZENESW, CursorShape::ResizeNESW}, {IDC_SIZENWSE, CursorShape::ResizeNWSE},
    };
    for (const auto& s : kSystem) {
        // With a null instance LoadCursorW gives the shared system cursor, so equal handles mean
        // the same pointer and nothing has to be destroyed afterwards.
        if (handle == LoadCursorW(nullptr, s.id)) return s.shape;
    }
    return CursorShape::Default;
}

}  // namespace

CaptureResult<CursorSample> sample_cursor() {
    CURSORINFO info{};
    // GetCursorInfo fails unless cbSize holds the structure's size before the call.
    info.cbSize = sizeof info;
    if (!GetCursorInfo(&info))
        return capture_fail(CaptureError::capture_failed("GetCursorInfo failed"));
    CursorSample s;
    s.x = info.ptScreenPos.x;
    s.y = info.ptScreenPos.y;
    s.visible = (info.flags & CURSOR_SHOWING) != 0;
    // The handle is looked up only while the pointer shows; a hidden pointer is reported as
    // Default, still with its position.
    s.shape = s.visible ? shape_of(info.hCursor) : CursorShape::Default;
    if (vz::log::enabled(kTarget, vz::log::Level::Trace)) {
        vz::log::trace(kTarget, "cursor captured",
                       {{"x", s.x},
                        {"y", s.y},
                        {"shape", cursor_shape_name(s.shape)},
                        {"visible", s.visible}});
    }
    return s;
}

}  // namespace vz::capture::windows
