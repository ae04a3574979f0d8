/*
 * Turns a request path into an embedded file's text and builds the policy header: find_asset picks
 * the entry, and decompress unpacks it to the size that entry records.
 */
#include "page_assets.hpp"

#include <algorithm>
#include <brotli/decode.h>

namespace brindlecast {

namespace {

const PageAsset* asset_at(const EmbeddedPage& page, std::string_view path)
{
    auto found = std::ranges::find(page.assets, path, &PageAsset::path);
    return found == page.assets.end() ? nullptr : &*found;
}

} // namespace

const PageAsset* find_asset(const EmbeddedPage& page, std::string_view path)
{
    std::string requested { path };
    for (auto candidate : { requested, requested + ".html", requested + "/index.html" }) {
        if (auto* asset = asset_at(page, candidate))
            return asset;
    }
    return asset_at(page, "/index.html");
}

Result<std::string> decompress(const PageAsset& asset)
{
    std::string text(asset.size, '\0');
    std::size_t written = text.size();
    // `written` goes in as the buffer's capacity and comes back as the bytes produced, so an
    // overlong stream fails the call and a short one fails the size comparison.
    auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &written,
                                          reinterpret_cast<uint8_t*>(text.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size)
        return failure("The page file " + std::string(asset.path) + " is damaged.");
    return text;
}

std::string content_policy(const EmbeddedPage& page, std::string_view origin)
{
    std::string policy = "default-src 'self'; img-src 'self' data:; "
                         "style-src 'self' 'unsafe-inline'; connect-src ipc: ";
    policy.append(origin).append("; script-src 'self'");
    // Without a hash, script-src stays at 'self' alone, which refuses inline scripts.
    if (!page.script_hash.empty())
        policy.append(" ").append(page.script_hash);
    return policy;
}

} // namespace brindlecast
