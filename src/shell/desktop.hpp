#pragma once

// The desktop around the window: the file manager that shows a converted file, and the
// notification that tells a batch has ended while the window is behind others. Both are
// commands the page calls beside the core's.

#include "dispatch.hpp"
#include "result.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <string>
#include <string_view>

namespace brindlecast {

// The file: URI of a file the page asks to show, or why it is refused: the path must be
// absolute and name an existing regular file (a link to one will do).
Result<std::string> shown_file_uri(std::string_view path);

// Asks the file manager on the session bus (org.freedesktop.FileManager1 ShowItems) to show
// the file selected; when none answers, opens the file's folder with the program set to open
// folders. Nothing else is ever opened or run. Main thread only; `done` runs on the main
// thread, with nothing once either happened, else the reason.
void show_in_folder(std::string_view path, std::function<void(Result<void>)> done);

// What the desktop commands act for: the window, and the registered application whose
// notifications bring it to the front.
struct DesktopTargets {
    GtkWindow* window;
    GApplication* application;
};

// Adds the application's action "present-window", which a notification's default action
// runs. Main thread only; the window must outlive the application's use of it.
void add_desktop_actions(const DesktopTargets& targets);

// Sends the desktop notification (the default action presents the window) unless the window
// is the active one or the session has no notification service; `done` runs on the main
// thread with whether it was sent. Main thread only.
void notify_desktop(const DesktopTargets& targets, const std::string& title, const std::string& body,
                    std::function<void(bool sent)> done);

// Takes the page's desktop commands, show_in_folder {path} and notify {title, body}, and
// answers them on the main thread; false leaves any other call untouched. Main thread only.
bool take_desktop_call(PageCall& call, const DesktopTargets& targets);

} // namespace brindlecast
