// Per-user data protection on Windows: CryptProtectData / CryptUnprotectData for the current
// user, no description, no extra entropy, no prompt.
#include <windows.h>
// After windows.h:
#include <dpapi.h>
#include <wincrypt.h>

#include <fmt/format.h>

#include <string>

#include "crypto/protect.hpp"

namespace vz::crypto::detail {
namespace {

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// size. Because the length is passed in, no terminating zero is counted. A length of zero or less,
// or a failed measurement, gives an empty string.
std::string utf8(const wchar_t* text, int len) {
    if (len <= 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, len, out.data(), n, nullptr, nullptr);
    return out;
}

// "<call>: <system description> (0xXXXXXXXX)" for the calling thread's last error.
std::string platform_error(const char* call) {
    // Read before anything else here, since later system calls may overwrite the thread's last
    // error. A plain Win32 code is wrapped: error 13 becomes 0x8007000D.
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so it must go back through LocalFree. If no text is found, the pointer stays null
    // and "unknown error" is used.
    DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = buffer ? utf8(buffer, static_cast<int>(len)) : std::string("unknown error");
    if (buffer) LocalFree(buffer);
    // System messages usually end in a line break, which would split the code from its
    // description.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' ||
                             text.back() == '\t'))
        text.pop_back();
    return fmt::format("{}: {} (0x{:08X})", call, text, static_cast<unsigned long>(hr));
}

}  // namespace

Result<std::vector<uint8_t>> protect_secret(std::span<const uint8_t> secret) {
    DATA_BLOB in{static_cast<DWORD>(secret.size()), const_cast<BYTE*>(secret.data())};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return fail(platform_error("CryptProtectData"));
    std::vector<uint8_t> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
}

Result<std::vector<uint8_t>> unprotect_secret(std::span<const uint8_t> blob) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
        return fail(platform_error("CryptUnprotectData"));
    std::vector<uint8_t> secret(out.pbData, out.pbData + out.cbData);
    // Wipe the system's plaintext copy before its memory returns to the heap; the caller then owns
    // the only copy made here.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return secret;
}

}  // namespace vz::crypto::detail
