#pragma once

// Files and folders dragged from other programs onto the web view. The window takes such a
// drag itself and tells the page through the event `drag-drop`: {"type":"enter"} once it is
// over the window, then {"type":"drop","paths":[...]} or {"type":"leave"}. The web view never
// sees the drag, so it can neither open nor navigate to a dropped file. Drags that carry no
// files (text, links, drags inside the page) stay the web view's, and send nothing.

#include "dispatch.hpp"

#include <webkit2/webkit2.h>

namespace brindlecast {

class FileDrop {
public:
    // Main thread only. `events` must outlive the view's signals, which this object's owner
    // ends by destroying the view before it.
    FileDrop(WebKitWebView* view, EventSink& events);
    ~FileDrop();
    FileDrop(const FileDrop&) = delete;
    FileDrop& operator=(const FileDrop&) = delete;

private:
    static gboolean on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint time, gpointer self);
    static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
    static gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint time, gpointer self);
    static void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint time, gpointer self);
    static gboolean on_left(gpointer self);

    void stop_leave_timer();
    void end(std::string_view payload_json);

    WebKitWebView* m_view;
    EventSink& m_events;
    bool m_inside = false;   // "enter" was sent and no "drop" or "leave" since
    bool m_dropping = false; // the dropped files' data was asked for
    guint m_leave_timer = 0;
};

} // namespace brindlecast
