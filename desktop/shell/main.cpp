// vuzeruduze: the desktop program. One instance per user; a later launch hands its deep links
// ("vuzeruduze://connect/<id>") to the running one and ends.
#include "desktop/shell/main_support.hpp"

int main(int argc, char** argv) {
    return vz::shell::shell_main(argc, argv, {});
}
