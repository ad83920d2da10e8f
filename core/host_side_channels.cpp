#include "core/host_side_channels.hpp"

#include "base/log.hpp"
#include "core/session.hpp"

namespace vz::core {

void start_host_side_channels(HostSideChannelInputs inputs) {
    // The input receiver, clipboard, audio, cursor, heartbeat and automatic quality start here
    // in this order once they are part of the build; until then their inputs are released,
    // which leaves the viewer's input stream unread.
    log::debug(kSessionTarget, "host side channels not part of this build",
               {{"viewer_input", inputs.injector != nullptr}});
}

}  // namespace vz::core
