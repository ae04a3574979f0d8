/*
 * Answers the web view's requests for the page's scheme from the embedded assets. register_with
 * hands the context on_request with this object as its data, and each request then goes through
 * serve: find the asset, decompress it, wrap the text in a stream and finish with a response. The
 * policy header is built once, in the constructor, and reused for each response. A missing or
 * damaged asset ends in fail_request instead.
 */
#include "page_server.hpp"

#include "identity.hpp"
#include "main_thread.hpp"

#include <libsoup/soup.h>

namespace brindlecast {

namespace {

void fail_request(WebKitURISchemeRequest* request, const std::string& message)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

GInputStream* stream_of(std::string text)
{
    auto* owned = new std::string(std::move(text));
    // The bytes borrow the string's buffer without copying it and delete the string when their
    // last reference goes; the stream holds one, so the text outlives this function.
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return stream;
}

} // namespace

PageServer::PageServer(const EmbeddedPage& page, std::string_view origin)
    : m_page(page)
    , m_policy(content_policy(page, origin))
{
}

void PageServer::register_with(WebKitWebContext* context)
{
    require_main_thread();
    std::string scheme { identity::page_scheme };
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, this, nullptr);
}

void PageServer::on_request(WebKitURISchemeRequest* request, gpointer self)
{
    static_cast<const PageServer*>(self)->serve(request);
}

void PageServer::serve(WebKitURISchemeRequest* request) const
{
    require_main_thread();
    const PageAsset* asset = find_asset(m_page, webkit_uri_scheme_request_get_path(request));
    if (!asset)
        return fail_request(request, "The page has no document.");
    auto text = decompress(*asset);
    if (!text)
        return fail_request(request, text.error());

    std::string content_type { asset->content_type };
    GInputStream* stream = stream_of(std::move(*text));
    // The text has been moved away by now, but asset->size is still its exact length, because
    // decompress fails on any other.
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // These headers replace all others, the content type set above among them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Security-Policy", m_policy.c_str());
    // The response takes ownership of the headers, so they are not released below with the
    // response and stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

} // namespace brindlecast
