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

  private:
    explicit X11CursorSampler(Connection conn) : conn_(std::move(conn)) {}
    Connection conn_;
};

}  // namespace vz::capture::x11
