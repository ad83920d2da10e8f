#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cwchar>

#include "base/paths.hpp"

namespace vz::detail {

std::optional<std::filesystem::path> local_app_data_folder() {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
    if (FAILED(hr)) {
        if (raw) CoTaskMemFree(raw);
        return std::nullopt;
    }
    // The wide-string path keeps lone surrogates as they are.
    std::filesystem::path p(std::wstring(raw, std::wcslen(raw)));
    CoTaskMemFree(raw);
    return p;
}

std::optional<std::string> env_unicode(const char* name) {
    wchar_t wname[64];
    int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, wname, 64);
    if (n <= 0) return std::nullopt;
    DWORD size = GetEnvironmentVariableW(wname, nullptr, 0);
    if (size == 0) {
        // Set to the empty text counts as set.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    DWORD got = GetEnvironmentVariableW(wname, value.data(), size);
    value.resize(got);
    if (value.empty()) return std::string();
    int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                                  static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
    if (len <= 0) return std::nullopt;  // not valid Unicode (a lone surrogate)
    std::string out(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                        out.data(), len, nullptr, nullptr);
    return out;
}

// Windows always sets COMPUTERNAME, which comes first.
std::optional<std::string> system_host_name() {
    return std::nullopt;
}

}  // namespace vz::detail
