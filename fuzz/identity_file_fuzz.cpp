// The device identity file: the input is written as the file and loaded. Whatever it holds, the
// load either yields a 32-byte key pair or refuses; it never replaces a file it refused.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/identity.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& identity_path() {
    static const fs::path path = [] {
        fs::path dir =
            fs::temp_directory_path() / ("vz-identity-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir / "identity.json";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& path = identity_path();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto identity = vz::crypto::load_or_create_identity(path);
    if (identity) {
        if (identity->secret_key.size() != 32 || identity->public_key.size() != 32) std::abort();
    } else {
        std::ifstream in(path, std::ios::binary);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (kept != text) std::abort();
    }
    return 0;
}
