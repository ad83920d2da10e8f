// Test host: the real desktop shell, with a probe run in the page once it has loaded.
//   vz_shell_probe_host --probe <file with a JavaScript function body> [links...]
// The probe's (awaited) result is printed as "probe-result: <json>".
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "desktop/shell/main_support.hpp"

int main(int argc, char** argv) {
    vz::shell::MainOptions options;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--probe") {
            std::ifstream in(argv[i + 1]);
            options.probe_script.assign(std::istreambuf_iterator<char>(in), {});
        }
    if (options.probe_script.empty()) {
        std::fprintf(stderr, "usage: vz_shell_probe_host --probe <script file> [links...]\n");
        return 2;
    }
    return vz::shell::shell_main(argc, argv, options);
}
