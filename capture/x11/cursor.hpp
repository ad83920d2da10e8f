#pragma once
#include <string_view>

#include "capture/capture.hpp"
#include "capture/x11/connection.hpp"

namespace vz::capture::x11 {

// The shape for an X cursor name ("xterm", "hand2", "ns-resize", ...); Default for any other.
CursorShape shape_from_cursor_name(std::string_view name);

class X11CursorSampler final : public CursorSampler {
  public:
    static CaptureResult<std::unique_ptr<X11CursorSampler>> create();
    CaptureResult<CursorSample> sample() override;
    // Raw pointer motion (XInput 2) and cursor image changes (XFixes) are the signs; without
    // XInput 2 every wait says "changed" at once.
    bool wait_for_change(std::chrono::milliseconds limit) override;

  private:
    explicit X11CursorSampler(Connection conn) : conn_(std::move(conn)) {}
    // Reads what the server sent; true when a sign of change was among it.
    bool drain_events();
    Connection conn_;
    int fixes_event_base_ = 0;
    int xi_opcode_ = -1;  // -1: no pointer motion events
};

}  // namespace vz::capture::x11
