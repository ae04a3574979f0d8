/*
 * The main thread is whichever thread owns GLib's default main context: the claim acquires it, the
 * check tests it, and post() lets GLib run or queue work by it.
 */
#include "main_thread.hpp"

#include <glib.h>

namespace brindlecast {

MainThreadClaim::MainThreadClaim()
{
    g_main_context_acquire(g_main_context_default());
}

MainThreadClaim::~MainThreadClaim()
{
    g_main_context_release(g_main_context_default());
}

void require_main_thread()
{
    if (!g_main_context_is_owner(g_main_context_default()))
        g_error("GTK or WebKit was used outside the main thread");
}

void post(std::function<void()> work)
{
    // A heap copy outlives this call when queued; the destroy callback frees it.
    auto* posted = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace brindlecast
