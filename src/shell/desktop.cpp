/*
 * Answers the page's two desktop commands: showing a file in the file manager and sending a
 * notification. Each checks its arguments, starts an asynchronous D-Bus call and returns; the rest
 * runs in GLib callbacks on the main thread, with the request passed along as a heap object.
 * Showing a file goes from the session bus to the file manager and falls back to opening the
 * folder if either fails. A notification is sent only after the notification service has answered
 * a question. Every path ends in one call of the request's `done`, which settles the page's reply.
 */
#include "desktop.hpp"

#include "main_thread.hpp"
#include "records.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

namespace brindlecast {

namespace {

// One reply moved through GLib's C callbacks: every callback takes it back exactly once.
template <class Reply>
Reply* hand_over(Reply reply)
{
    // The caller gives this pointer to a GLib call as user data. Only take_back() in the callback
    // frees it, so each hand_over() needs a callback that calls take_back<>() with the same type.
    return new Reply(std::move(reply));
}

template <class Reply>
Reply take_back(gpointer data)
{
    // The heap object is freed on return, after its contents have been moved out, so the callback
    // may return early without leaking.
    std::unique_ptr<Reply> held { static_cast<Reply*>(data) };
    return std::move(*held);
}

// Holds the URI for the file manager and the plain folder path for the fallback, so a later step
// need not work out either again.
struct ShowRequest {
    std::string uri;
    std::string folder;
    std::function<void(Result<void>)> done;
};

// The fallback: the folder goes to the program set to open folders, never to whatever
// the file's own type would open with.
void open_folder(ShowRequest request)
{
    GAppInfo* folder_view = g_app_info_get_default_for_type("inode/directory", FALSE);
    if (!folder_view)
        return request.done(failure("No file manager answered and no program is set to open folders."));
    GFile* folder = g_file_new_for_path(request.folder.c_str());
    // A one-element list on the stack; the launch only reads it, so there is nothing to free but
    // the folder itself.
    GList files { folder, nullptr, nullptr };
    GError* error = nullptr;
    bool opened = g_app_info_launch(folder_view, &files, nullptr, &error);
    g_object_unref(folder);
    g_object_unref(folder_view);
    if (!opened) {
        std::string reason = error->message;
        g_error_free(error);
        return request.done(failure("No file manager answered and the folder could not be opened: " + reason));
    }
    request.done({});
}

// Whether a peer answered a D-Bus call; what it answered and why it did not are not needed.
bool call_answered(GObject* bus, GAsyncResult* result)
{
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

// Any failure of the call, including no such service or a timeout, leads to the fallback. Taking
// the request back first lets it be passed on whole.
void on_items_shown(GObject* bus, GAsyncResult* result, gpointer data)
{
    require_main_thread();
    auto request = take_back<ShowRequest>(data);
    if (!call_answered(bus, result))
        return open_folder(std::move(request));
    request.done({});
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data)
{
    require_main_thread();
    auto request = take_back<ShowRequest>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus)
        return open_folder(std::move(request));
    const char* uris[] = { request.uri.c_str(), nullptr };
    // `^as` copies the strings of the null-terminated array, so the request may be moved away in
    // the call below. The new variant is floating and the call takes it over.
    auto* arguments = g_variant_new("(^ass)", uris, "");
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", arguments, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_items_shown, hand_over(std::move(request)));
    // g_bus_get_finish() gave a reference of its own; the pending call keeps the connection alive
    // by itself.
    g_object_unref(bus);
}

// One fixed id means a new notification replaces the previous one instead of piling up beside it.
constexpr const char* notification_id = "batch-finished";

// The application is held without a reference, so it must live until the service has answered.
struct NotifyRequest {
    GApplication* application;
    std::string title;
    std::string body;
    std::function<void(bool)> done;
};

// GLib would send to whatever service it finds, and drop the notification silently when
// there is none; asking the service first tells the page the truth. D-Bus may start a
// service that is only installed, which is how notification services usually run.
void on_server_information(GObject* bus, GAsyncResult* result, gpointer data)
{
    require_main_thread();
    auto request = take_back<NotifyRequest>(data);
    if (!call_answered(bus, result))
        return request.done(false);
    GNotification* notification = g_notification_new(request.title.c_str());
    g_notification_set_body(notification, request.body.c_str());
    // The "app." prefix names the application's action map; the rest must match the action that
    // add_desktop_actions() adds.
    g_notification_set_default_action(notification, "app.present-window");
    g_application_send_notification(request.application, notification_id, notification);
    g_object_unref(notification);
    // True means the notification was handed to GLib after the service answered, not that anyone
    // has seen it.
    request.done(true);
}

void on_present_window(GSimpleAction*, GVariant*, gpointer window)
{
    require_main_thread();
    gtk_window_present(GTK_WINDOW(window));
}

using SharedReply = std::shared_ptr<ReplyHandle>;

void notify_command(PageCall& call, const DesktopTargets& targets)
{
    auto title = read_text_argument(call.args, "title", "notify");
    if (!title)
        return call.reply->reject(title.error());
    auto body = read_text_argument(call.args, "body", "notify");
    if (!body)
        return call.reply->reject(body.error());
    // The arguments are read before the reply is moved out, since their errors are sent through
    // call.reply. It becomes shared because a std::function must be copyable, which a lambda
    // holding a unique_ptr is not.
    SharedReply reply = std::move(call.reply);
    notify_desktop(targets, *title, *body, [reply](bool sent) { reply->resolve(sent ? "true" : "false"); });
}

void show_in_folder_command(PageCall& call, const DesktopTargets&)
{
    auto path = read_text_argument(call.args, "path", "show_in_folder");
    if (!path)
        return call.reply->reject(path.error());
    SharedReply reply = std::move(call.reply);
    show_in_folder(*path, [reply](Result<void> shown) {
        // Replies are JSON text, so success without a value is the word null.
        if (shown)
            reply->resolve("null");
        else
            reply->reject(shown.error());
    });
}

struct DesktopCommand {
    std::string_view name;
    void (*run)(PageCall&, const DesktopTargets&);
};

// A new command needs only a row here; take_desktop_call() searches this table by exact name.
constexpr DesktopCommand desktop_commands[] = {
    { "show_in_folder", show_in_folder_command },
    { "notify", notify_command },
};

} // namespace

Result<std::string> shown_file_uri(std::string_view path)
{
    std::filesystem::path file { path };
    if (!file.is_absolute())
        return failure("The file to show must be given by its absolute path.");
    std::error_code error;
    // The overload with an error code does not throw: a missing file or an unreadable folder
    // simply counts as not regular.
    if (!std::filesystem::is_regular_file(file, error))
        return failure("The file to show does not exist or is not a regular file.");
    char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri)
        return failure("The file to show has a path that cannot be written as a URI.");
    std::string text { uri };
    g_free(uri);
    return text;
}

// A refused path calls `done` before this returns; otherwise it runs later from a callback.
// Callers must cope with both.
void show_in_folder(std::string_view path, std::function<void(Result<void>)> done)
{
    require_main_thread();
    auto uri = shown_file_uri(path);
    if (!uri)
        return done(failure(uri.error()));
    auto folder = std::filesystem::path(path).parent_path().string();
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus,
              hand_over(ShowRequest { std::move(*uri), std::move(folder), std::move(done) }));
}

void add_desktop_actions(const DesktopTargets& targets)
{
    require_main_thread();
    // The signal keeps the window as a bare pointer, and the action map takes its own reference to
    // the action, so ours is dropped at the end.
    GSimpleAction* present = g_simple_action_new("present-window", nullptr);
    g_signal_connect(present, "activate", G_CALLBACK(on_present_window), targets.window);
    g_action_map_add_action(G_ACTION_MAP(targets.application), G_ACTION(present));
    g_object_unref(present);
}

void notify_desktop(const DesktopTargets& targets, const std::string& title, const std::string& body,
                    std::function<void(bool sent)> done)
{
    require_main_thread();
    // Without a session bus GLib could not send it, and would complain on standard error.
    GDBusConnection* bus = g_application_get_dbus_connection(targets.application);
    // The active window needs no notification. This answer comes at once, before the function
    // returns. The connection belongs to the application, so it is not released here.
    if (gtk_window_is_active(targets.window) || !bus)
        return done(false);
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "GetServerInformation", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_server_information,
                           hand_over(NotifyRequest { targets.application, title, body, std::move(done) }));
}

bool take_desktop_call(PageCall& call, const DesktopTargets& targets)
{
    require_main_thread();
    auto command = std::ranges::find(desktop_commands, std::string_view(call.command), &DesktopCommand::name);
    if (command == std::end(desktop_commands))
        return false;
    // Runs the command even if its arguments turn out bad; the command then rejects the call
    // itself, and true still tells the caller that it was taken.
    command->run(call, targets);
    return true;
}

} // namespace brindlecast
