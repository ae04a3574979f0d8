#pragma once

// The script bridge: the page's window.__brindlecast__ object (invoke, listen, openDialog)
// and the native ends of its calls, replies and events.

#include "dispatch.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace brindlecast {

// Takes a page call as the core's dispatch() does: false leaves the call to be refused.
using CallHandler = std::function<bool(PageCall&, CoreContext&)>;

// Sends events to every listener of the page. emit() may be called from any thread; the
// event reaches the page from the main thread, after everything posted before it.
class PageEvents final : public EventSink {
public:
    // Main thread only; null detaches, after which events are dropped.
    void attach(WebKitWebView* view);
    void emit(std::string_view event, std::string payload_json) override;

private:
    WebKitWebView* m_view = nullptr; // read and written on the main thread only
};

// What the page's calls reach. Must outlive the content manager it is installed in.
struct BridgeTargets {
    CallHandler handle_call;
    CoreContext& core;
    GtkWindow* dialog_parent;
};

// Injects the page's bridge object at document start and answers its messages.
void install_bridge(WebKitUserContentManager* manager, BridgeTargets& targets);

} // namespace brindlecast
