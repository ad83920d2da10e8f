// Shared by every fuzz target: the program's log stays silent, so that the fuzzer's own output
// is all there is to read.
#include "base/log.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vz::log::set_filter(*vz::log::Filter::parse("off"));
    return 0;
}
