// brindlecast-window-driver: the program itself (its page, core and window) with a remote
// control for tests that must look into the page. Requests that the test drops into the
// folder BRINDLECAST_DRIVER_DIR are carried out on the main loop one after another:
//   <n>.js      a script evaluated in the page; answered with <n>.json (its value as
//               JSON, "null" for undefined) or <n>.error (what it threw)
//   <n>.dialog  a folder that answers the page's file dialog once one is open; answered
//               with <n>.json once the dialog has taken it
// Answers appear whole (written aside, then renamed). Test-only: never installed.

#include "shell.hpp"

#include <filesystem>
#include <fstream>
#include <gtk/gtk.h>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <webkit2/webkit2.h>

namespace {

namespace fs = std::filesystem;
using namespace brindlecast;

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

template <class Widget, class Test>
Widget* find_toplevel(Test is_wanted)
{
    Widget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !found; item = item->next) {
        if (auto* widget = is_wanted(GTK_WIDGET(item->data)))
            found = widget;
    }
    g_list_free(windows);
    return found;
}

WebKitWebView* page_view()
{
    return find_toplevel<WebKitWebView>([](GtkWidget* window) -> WebKitWebView* {
        GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
        return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
    });
}

GtkFileChooserDialog* open_file_dialog()
{
    return find_toplevel<GtkFileChooserDialog>([](GtkWidget* window) -> GtkFileChooserDialog* {
        return GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window) ? GTK_FILE_CHOOSER_DIALOG(window)
                                                                                   : nullptr;
    });
}

std::string current_folder(GtkFileChooser* chooser)
{
    char* folder = gtk_file_chooser_get_current_folder(chooser);
    std::string path = folder ? folder : "";
    g_free(folder);
    return path;
}

class RemoteControl {
public:
    explicit RemoteControl(fs::path folder)
        : m_folder(std::move(folder))
    {
        g_timeout_add(100, on_tick, this);
    }

private:
    static gboolean on_tick(gpointer self)
    {
        static_cast<RemoteControl*>(self)->take_next();
        return G_SOURCE_CONTINUE;
    }

    fs::path request_path(const char* extension) const
    {
        return m_folder / (std::to_string(m_next) + extension);
    }

    void take_next()
    {
        if (m_evaluating)
            return;
        if (fs::exists(request_path(".js")))
            evaluate(read_text(request_path(".js")));
        else if (fs::exists(request_path(".dialog")))
            answer_dialog(read_text(request_path(".dialog")));
    }

    void evaluate(const std::string& script)
    {
        WebKitWebView* view = page_view();
        if (!view)
            return;
        m_evaluating = true;
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, on_evaluated, this);
    }

    static void on_evaluated(GObject* view, GAsyncResult* result, gpointer data)
    {
        auto& self = *static_cast<RemoteControl*>(data);
        self.m_evaluating = false;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
            self.answer(".error", error->message);
            g_error_free(error);
            return;
        }
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        self.answer(".json", json ? json : "null");
        g_free(json);
        g_object_unref(value);
    }

    // The chooser loads a folder it is given in the background: it is accepted only once
    // it shows that folder, whose emptiness leaves nothing else selected.
    void answer_dialog(const std::string& folder)
    {
        GtkFileChooserDialog* dialog = open_file_dialog();
        if (!dialog)
            return;
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (current_folder(chooser) != folder) {
            if (!std::exchange(m_folder_given, true))
                gtk_file_chooser_set_current_folder(chooser, folder.c_str());
            return;
        }
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        m_folder_given = false;
        answer(".json", "true");
    }

    void answer(const char* extension, const std::string& text)
    {
        auto path = request_path(extension);
        auto aside = path;
        aside += ".part";
        std::ofstream(aside, std::ios::binary) << text;
        fs::rename(aside, path);
        ++m_next;
    }

    fs::path m_folder;
    int m_next = 1;
    bool m_evaluating = false;
    bool m_folder_given = false;
};

} // namespace

int main(int argc, char** argv)
{
    std::optional<RemoteControl> remote;
    if (const char* folder = g_getenv("BRINDLECAST_DRIVER_DIR"))
        remote.emplace(folder);
    return run_shell(embedded_page(), dispatch, argc, argv);
}
