#include "shell.hpp"

#include "brand_mark.hpp"
#include "desktop.hpp"
#include "file_drop.hpp"
#include "identity.hpp"
#include "jobs/engine_state.hpp"
#include "jobs/part_journal.hpp"
#include "main_thread.hpp"
#include "page_server.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace brindlecast {

namespace {

constexpr bool developer_tools = BRINDLECAST_DEVELOPER_TOOLS;

std::string user_folder(const char* base)
{
    char* path = g_build_filename(base, std::string(identity::application_id).c_str(), nullptr);
    std::string folder { path };
    g_free(path);
    return folder;
}

// Keeps the page's data (local storage among it) in the user's data and cache folders
// under the application identifier.
WebKitWebContext* new_web_context(const WebMemory& memory)
{
    auto data = user_folder(g_get_user_data_dir());
    auto cache = user_folder(g_get_user_cache_dir());
    auto* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                    cache.c_str(), nullptr);
    auto* context = new_web_context_with(manager, memory);
    g_object_unref(manager);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    return context;
}

// Hardware acceleration off: the page is a plain document, and with it on the web process
// took about twice the memory (PSS 220 MB against 105 MB when idle) for no visible gain.
WebKitSettings* new_settings()
{
    return webkit_settings_new_with_settings(
        "enable-developer-extras", developer_tools, "enable-write-console-messages-to-stdout", developer_tools,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "javascript-can-open-windows-automatically", FALSE, "hardware-acceleration-policy",
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
}

void add_extra_script(WebKitUserContentManager* content, const std::string& source)
{
    if (source.empty())
        return;
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    require_main_thread();
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (is_own_page(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void set_window_icon(GtkWindow* window)
{
    // The pixels are a constant of the program, so the image borrows them.
    auto* icon = gdk_pixbuf_new_from_data(window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr,
                                          nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
}

GtkWindow* new_window(GtkApplication* application)
{
    auto* window = GTK_WINDOW(gtk_application_window_new(application));
    gtk_window_set_title(window, std::string(identity::window_title).c_str());
    gtk_window_set_default_size(window, identity::window_width, identity::window_height);
    GdkGeometry minimum {};
    minimum.min_width = identity::minimum_width;
    minimum.min_height = identity::minimum_height;
    gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    set_window_icon(window);
    return window;
}

std::string paths_json(const std::vector<std::string>& paths)
{
    return nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The GTK side of the running program: the window, its web view and what serves them.
class ShellApp {
public:
    ShellApp(GtkApplication* application, const EmbeddedPage& page, const CallHandler& handle_call,
             CoreContext& core, PageEvents& events, const WindowOptions& options)
        : m_server(page, identity::page_origin)
        , m_events(events)
        , m_window(new_window(application))
        , m_desktop { m_window, G_APPLICATION(application) }
        , m_bridge { [this, handle_call](PageCall& call, CoreContext& context) {
                        return take_desktop_call(call, m_desktop) || handle_call(call, context);
                    },
                     core, m_window }
    {
        require_main_thread();
        add_desktop_actions(m_desktop);
        auto* context = new_web_context(options.memory);
        m_server.register_with(context);
        auto* content = webkit_user_content_manager_new();
        install_bridge(content, m_bridge);
        add_extra_script(content, options.extra_script);
        auto* settings = new_settings();
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, "settings", settings, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        g_object_unref(context);

        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
        m_drop.emplace(view, events);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(view));
        m_events.attach(view);
        webkit_web_view_load_uri(view, std::string(identity::start_url).c_str());
        gtk_widget_show_all(GTK_WIDGET(m_window));
        gtk_window_present(m_window);
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }

    ShellApp(const ShellApp&) = delete;
    ShellApp& operator=(const ShellApp&) = delete;

    void present() { gtk_window_present(m_window); }

private:
    // The application ends its main loop once its last window is gone.
    static void on_destroy(GtkWidget*, gpointer self)
    {
        require_main_thread();
        static_cast<ShellApp*>(self)->m_events.attach(nullptr);
    }

    PageServer m_server;
    PageEvents& m_events;
    GtkWindow* m_window;
    DesktopTargets m_desktop;
    BridgeTargets m_bridge;
    std::optional<FileDrop> m_drop;
};

// One running program per user session: a second launch hands its files to the first one's
// window (GApplication's single instance) and ends. The page takes the files given at launch
// with `opened_paths`; files handed over after that arrive as the event `paths-opened`.
class DesktopApp {
public:
    DesktopApp(const EmbeddedPage& page, const CallHandler& handle_call, CoreContext& core, PageEvents& events,
               const WindowOptions& options)
        : m_application(gtk_application_new(std::string(identity::application_id).c_str(), G_APPLICATION_HANDLES_OPEN))
        , m_page(page)
        , m_core(core)
        , m_events(events)
        , m_options(options)
        , m_handle_call([this, &handle_call](PageCall& call, CoreContext& context) {
            return take_shell_call(call) || handle_call(call, context);
        })
    {
        g_signal_connect(m_application, "startup", G_CALLBACK(on_startup), this);
        g_signal_connect(m_application, "activate", G_CALLBACK(on_activate), this);
        g_signal_connect(m_application, "open", G_CALLBACK(on_open), this);
    }

    ~DesktopApp()
    {
        m_shell.reset();
        g_object_unref(m_application);
    }

    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // Runs the main loop until the window is closed; GApplication reads the file arguments.
    int run(int argc, char** argv) { return g_application_run(G_APPLICATION(m_application), argc, argv); }

private:
    // Only the instance that opens the window starts up: a second launch that hands its files
    // over asks the engine nothing. The tools are asked while the web view starts.
    static void on_startup(GApplication*, gpointer self) { prepare_engine_info(static_cast<DesktopApp*>(self)->m_core); }
    static void on_activate(GApplication*, gpointer self) { static_cast<DesktopApp*>(self)->show(); }

    static void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer self)
    {
        std::vector<std::string> paths;
        for (gint i = 0; i < count; ++i) {
            if (char* path = g_file_get_path(files[i])) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        static_cast<DesktopApp*>(self)->hand_over(std::move(paths));
    }

    void show()
    {
        require_main_thread();
        if (m_shell)
            m_shell->present();
        else
            m_shell.emplace(m_application, m_page, m_handle_call, m_core, m_events, m_options);
    }

    // Paths that come before the page has asked wait for it; later ones go to it at once.
    void hand_over(std::vector<std::string> paths)
    {
        if (!m_launch_paths_taken)
            m_launch_paths.insert(m_launch_paths.end(), paths.begin(), paths.end());
        else if (!paths.empty())
            m_events.emit("paths-opened", R"({"paths":)" + paths_json(paths) + "}");
        show();
    }

    bool take_shell_call(PageCall& call)
    {
        if (call.command != "opened_paths")
            return false;
        call.reply->resolve(paths_json(m_launch_paths));
        m_launch_paths.clear();
        m_launch_paths_taken = true;
        return true;
    }

    GtkApplication* m_application;
    const EmbeddedPage& m_page;
    CoreContext& m_core;
    PageEvents& m_events;
    const WindowOptions& m_options;
    CallHandler m_handle_call;
    std::optional<ShellApp> m_shell;
    std::vector<std::string> m_launch_paths;
    bool m_launch_paths_taken = false;
};

} // namespace

bool is_own_page(std::string_view uri)
{
    std::string_view origin = identity::page_origin;
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

int run_shell(const EmbeddedPage& page, const CallHandler& handle_call, int argc, char** argv,
              const WindowOptions& options)
{
    apply_before_web_context(options.memory);
    sweep_abandoned_parts();
    auto jobs = std::make_shared<EngineState>();
    JobThreads workers;
    ToolQueue tools;
    PageEvents events;
    CoreContext core { events, jobs, workers, tools };

    g_set_prgname(std::string(identity::package_name).c_str());
    g_set_application_name(std::string(identity::window_title).c_str());
    // Before GApplication starts GTK itself, which would end the program with its own message.
    if (!(argv ? gtk_init_check(&argc, &argv) : gtk_init_check(nullptr, nullptr))) {
        const char* display = g_getenv("DISPLAY");
        std::fprintf(stderr, "error while running Brindlecast Desktop: cannot open display %s\n",
                     display && *display ? display : "(DISPLAY is not set)");
        return 101;
    }
    // Held until the workers are joined: a worker's post() must never find the main
    // context free, or it would run the work itself.
    MainThreadClaim main_thread;
    // The file chooser would otherwise record every pick in the user's recent files.
    g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
    int status = 0;
    {
        DesktopApp app(page, handle_call, core, events, options);
        status = app.run(argc, argv);
    }
    // The window is gone: drop the probes not yet begun, stop running conversions (their
    // jobs delete the partial outputs), then wait for every worker so none outlives the program.
    tools.stop();
    jobs->shutdown();
    workers.join_all();
    return status;
}

int run(int argc, char** argv)
{
    return run_shell(embedded_page(), dispatch, argc, argv);
}

} // namespace brindlecast
