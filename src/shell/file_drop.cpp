#include "file_drop.hpp"

#include "main_thread.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace brindlecast {

namespace {

// GTK sends drag-leave just before drag-drop; a leave that no drop follows this soon is real.
constexpr guint leave_delay_ms = 100;

GdkAtom uri_list()
{
    return gdk_atom_intern_static_string("text/uri-list");
}

// Files from another program: a drag from inside the page (a link) has the view as its source.
bool carries_files(GdkDragContext* context)
{
    if (gtk_drag_get_source_widget(context))
        return false;
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list())
            return true;
    }
    return false;
}

// The local paths among the dropped URIs; other schemes name nothing this program can read.
std::vector<std::string> dropped_paths(GtkSelectionData* selection)
{
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** uri = uris; uri && *uri; ++uri) {
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

} // namespace

FileDrop::FileDrop(WebKitWebView* view, EventSink& events)
    : m_view(WEBKIT_WEB_VIEW(g_object_ref(view)))
    , m_events(events)
{
    require_main_thread();
    // Before WebKit's own handlers, which take every drag and end the emission.
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
}

FileDrop::~FileDrop()
{
    require_main_thread();
    stop_leave_timer();
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_object_unref(m_view);
}

gboolean FileDrop::on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data)
{
    auto& self = *static_cast<FileDrop*>(data);
    if (!carries_files(context))
        return FALSE;
    self.stop_leave_timer();
    if (!self.m_inside) {
        self.m_inside = true;
        self.m_events.emit("drag-drop", R"({"type":"enter"})");
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void FileDrop::on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data)
{
    auto& self = *static_cast<FileDrop*>(data);
    if (!self.m_inside)
        return;
    if (!self.m_leave_timer)
        self.m_leave_timer = g_timeout_add(leave_delay_ms, on_left, &self);
    g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean FileDrop::on_left(gpointer data)
{
    auto& self = *static_cast<FileDrop*>(data);
    self.m_leave_timer = 0;
    if (self.m_inside)
        self.end(R"({"type":"leave"})");
    return G_SOURCE_REMOVE;
}

gboolean FileDrop::on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data)
{
    auto& self = *static_cast<FileDrop*>(data);
    if (!carries_files(context))
        return FALSE;
    self.stop_leave_timer();
    self.m_dropping = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void FileDrop::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                       guint time, gpointer data)
{
    auto& self = *static_cast<FileDrop*>(data);
    if (!self.m_dropping)
        return;
    self.m_dropping = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto paths = dropped_paths(selection);
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (paths.empty())
        return self.end(R"({"type":"leave"})");
    // A name that is not UTF-8 arrives changed, and the page's collect_media reports it unreadable.
    nlohmann::json payload { { "type", "drop" }, { "paths", paths } };
    self.end(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void FileDrop::stop_leave_timer()
{
    if (m_leave_timer)
        g_source_remove(std::exchange(m_leave_timer, 0));
}

void FileDrop::end(std::string_view payload_json)
{
    m_inside = false;
    m_events.emit("drag-drop", std::string(payload_json));
}

} // namespace brindlecast
