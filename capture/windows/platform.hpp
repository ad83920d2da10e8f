#pragma once
// Windows helpers of the capture backend: platform error texts and UTF-16 conversion.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vz::capture::windows {

// The system's description of the HRESULT with trailing white space removed, a blank and the code
// in parentheses ("... (0x887A0026)").
inline std::string hresult_text(HRESULT hr) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) {
        int len =
            WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        if (len > 0) {
            text.resize(static_cast<size_t>(len));
            WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr,
                                nullptr);
        }
    }
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' ||
                             text.back() == '\t')) {
        text.pop_back();
    }
    char code[16];
    snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    if (text.empty()) return std::string("(") + code + ")";
    return text + " (" + code + ")";
}

// A Win32 call's last error as an HRESULT of the Win32 facility, then as text.
inline std::string last_error_text() {
    return hresult_text(HRESULT_FROM_WIN32(GetLastError()));
}

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
inline std::string utf16_to_utf8(const wchar_t* s, size_t n) {
    std::string out;
    out.reserve(n);
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = static_cast<uint16_t>(s[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            uint32_t lo = static_cast<uint16_t>(s[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
    return out;
}

// The units up to the first NUL of a fixed-size field.
inline std::string fixed_utf16_to_utf8(const wchar_t* s, size_t capacity) {
    size_t n = 0;
    while (n < capacity && s[n] != L'\0') ++n;
    return utf16_to_utf8(s, n);
}

}  // namespace vz::capture::windows
