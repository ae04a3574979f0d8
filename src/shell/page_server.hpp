#pragma once

// Serves the embedded page to the web view under the app:// scheme.

#include "page_assets.hpp"

#include <string>
#include <webkit2/webkit2.h>

namespace brindlecast {

class PageServer {
public:
    PageServer(const EmbeddedPage& page, std::string_view origin);

    // Registers the scheme as secure and CORS-enabled and serves it from this object,
    // which must outlive the context.
    void register_with(WebKitWebContext* context);

private:
    static void on_request(WebKitURISchemeRequest* request, gpointer self);
    void serve(WebKitURISchemeRequest* request) const;

    const EmbeddedPage& m_page;
    std::string m_policy;
};

} // namespace brindlecast
