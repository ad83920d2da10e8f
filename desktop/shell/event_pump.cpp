/*
 * The callable travels as a heap object owned by the idle source, whose destroy notify frees it
 * even if the source goes away unrun.
 */
#include "desktop/shell/event_pump.hpp"

#include <glib.h>

namespace vz::shell {

void run_on_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vz::shell
