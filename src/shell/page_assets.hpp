#pragma once

// The page compiled into the executable: each file Brotli-compressed, looked up by path and
// decompressed per request. Nothing of the page is read from disk at run time.

#include "result.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brindlecast {

struct PageAsset {
    std::string_view path; // "/index.html", "/assets/index-1a2b.js"
    std::span<const unsigned char> compressed;
    std::size_t size; // after decompression
    std::string_view content_type;
};

struct EmbeddedPage {
    std::span<const PageAsset> assets;
    // The document's module script in the policy's hash-source form ('sha256-<base64>'),
    // empty when the document has none.
    std::string_view script_hash;
};

// Defined by the source that tools/embed_assets.cmake generates for each executable.
const EmbeddedPage& embedded_page();

// The asset for a requested path: the path itself, then path + ".html", then
// path + "/index.html", and when none of those exists the document "/index.html".
// Null only when the page has no document at all.
const PageAsset* find_asset(const EmbeddedPage& page, std::string_view path);

Result<std::string> decompress(const PageAsset& asset);

// The content policy sent with every response; `origin` is the page's own origin, the
// only place besides the script bridge that the page may connect to. Pictures come from
// the page itself or from data: URLs (file thumbnails), never from anywhere remote.
std::string content_policy(const EmbeddedPage& page, std::string_view origin);

} // namespace brindlecast
