/*
 * Looks up embedded frontend files by key, decompresses them on each request and supplies the
 * content type and security policy to send with them. Nothing is cached, and the object holds only
 * a reference to its table, so the table must outlive it and the views that list returns.
 * policy_for builds on script_hashes, which joins the hashes for all pages with those of one page.
 */
#include "desktop/shell/assets.hpp"

#include <brotli/decode.h>

namespace vz::shell {

std::optional<std::string> FrontendAssets::get(std::string_view key) const {
    // The first entry with the key decides the result, even when its bytes fail to decompress.
    for (const auto& e : table_.entries) {
        if (e.key != key) continue;
        // Grows as needed; the recorded plain size is only a first guess.
        std::string out(e.plain_size ? e.plain_size : e.stored.size(), '\0');
        BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!st) return std::nullopt;
        size_t avail_in = e.stored.size();
        const uint8_t* next_in = e.stored.data();
        size_t written = 0;
        BrotliDecoderResult r;
        for (;;) {
            // The added 64 lets an empty buffer grow, since doubling 0 stays 0. Resizing may move
            // the data, so next_out is computed afresh each round.
            if (written == out.size()) out.resize(out.size() * 2 + 64);
            size_t avail_out = out.size() - written;
            auto* next_out = reinterpret_cast<uint8_t*>(out.data() + written);
            r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out,
                                              nullptr);
            // The decoder lowers avail_out by what it wrote: a buffer of 100 with 30 left holds 70
            // bytes in total.
            written = out.size() - avail_out;
            // The whole input was supplied at once, so a request for more input means a truncated
            // entry and ends as a failure below.
            if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
        }
        BrotliDecoderDestroyInstance(st);
        if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
        out.resize(written);
        return out;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>> FrontendAssets::list()
    const {
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> out;
    for (const auto& e : table_.entries) out.emplace_back(e.key, e.stored);
    return out;
}

std::vector<std::string> FrontendAssets::script_hashes(std::string_view page) const {
    std::vector<std::string> out;
    for (auto h : table_.global_hashes)
        if (!h.empty()) out.emplace_back(h);
    for (const auto& p : table_.pages)
        if (p.page == page)
            for (auto h : p.hashes) out.emplace_back(h);
    return out;
}

std::string FrontendAssets::policy_for(std::string_view page) const {
    std::string policy(kContentSecurityPolicy);
    std::string extra;
    // The leading space lets the hashes follow 'self' directly, ahead of the semicolon that closes
    // the directive.
    for (auto& h : script_hashes(page)) extra += " " + h;
    constexpr std::string_view script_src = "script-src 'self'";
    if (auto pos = policy.find(script_src); pos != std::string::npos)
        policy.insert(pos + script_src.size(), extra);
    return policy;
}

std::string_view content_type_for(std::string_view key) {
    // The comparison is case-sensitive, so ".HTML" gets the generic type. ".mjs" does not end in
    // ".js" and needs its own test, as ".woff2" does beside ".woff".
    auto ends = [&](std::string_view ext) { return key.ends_with(ext); };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".json")) return "application/json";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".woff")) return "font/woff";
    return "application/octet-stream";
}

}  // namespace vz::shell
