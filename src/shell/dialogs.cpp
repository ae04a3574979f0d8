/*
 * Turns the page's dialog options into a checked request, shows the native file or folder chooser,
 * and reports the choice as JSON text. The options are checked in full before a dialog is made,
 * and the first bad one refuses the whole request. open_dialog() returns as soon as the dialog is
 * shown; the choice arrives later in the response callback, which owns the pending state and
 * releases the dialog. The answer is null, one path or a list of paths.
 */
#include "dialogs.hpp"

#include "main_thread.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

namespace brindlecast {

namespace {

// A missing or null option counts as false, but 0 or "true" is refused rather than converted.
Result<bool> read_flag(const nlohmann::json& options, const char* key)
{
    auto found = options.find(key);
    if (found == options.end() || found->is_null())
        return false;
    if (!found->is_boolean())
        return failure(std::string("The dialog option ") + key + " must be true or false.");
    return found->get<bool>();
}

// Refusing all but letters and digits keeps wildcard characters such as * and [ out of the
// patterns built from these. It also refuses an empty text, ".mp4" and "tar.gz". The unsigned char
// matters, as isalnum() is undefined for negative values.
bool is_plain_extension(const std::string& extension)
{
    return !extension.empty()
        && std::ranges::all_of(extension, [](unsigned char c) { return std::isalnum(c) != 0; });
}

Result<DialogFilter> read_filter(const nlohmann::json& filter)
{
    const char* refused = "Each dialog filter needs a name and a list of extensions.";
    if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string()
        || !filter.contains("extensions") || !filter["extensions"].is_array())
        return failure(refused);
    DialogFilter read { filter["name"].get<std::string>(), {} };
    for (auto& extension : filter["extensions"]) {
        if (!extension.is_string() || !is_plain_extension(extension.get<std::string>()))
            return failure("Dialog filter extensions may hold only letters and digits.");
        read.extensions.push_back(extension.get<std::string>());
    }
    return read;
}

// Lives on the heap from open_dialog() until on_response() and carries the one reference to the
// dialog.
struct PendingDialog {
    GtkFileChooserNative* dialog;
    bool multiple;
    bool directory;
    std::function<void(std::string)> done;
};

nlohmann::json chosen_paths(GtkFileChooser* chooser)
{
    auto paths = nlohmann::json::array();
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = names; item; item = item->next)
        paths.push_back(static_cast<const char*>(item->data));
    // GTK hands over both the list and its strings; the JSON array already has its own copies.
    g_slist_free_full(names, g_free);
    return paths;
}

std::string answer_of(const PendingDialog& pending, int response)
{
    if (response != GTK_RESPONSE_ACCEPT)
        return "null";
    auto paths = chosen_paths(GTK_FILE_CHOOSER(pending.dialog));
    if (paths.empty())
        return "null";
    // With `multiple`, choosing one file still gives a list, ["/tmp/a.mp4"]; without it the answer
    // is the bare "/tmp/a.mp4". A folder is always a single path, even if `multiple` was asked
    // for, matching what open_dialog() allows.
    auto answer = pending.multiple && !pending.directory ? paths : paths.front();
    // File names need not be UTF-8; such a name cannot travel as JSON text unchanged.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void on_response(GtkNativeDialog*, int response, gpointer data)
{
    require_main_thread();
    std::unique_ptr<PendingDialog> pending { static_cast<PendingDialog*>(data) };
    // The paths are read from the dialog, so the answer must be made before the dialog is
    // released.
    auto answer = answer_of(*pending, response);
    g_object_unref(pending->dialog);
    pending->done(std::move(answer));
}

} // namespace

Result<DialogRequest> read_dialog_request(const nlohmann::json& options)
{
    if (!options.is_object())
        return failure("The dialog options must be an object.");
    DialogRequest request;
    auto directory = read_flag(options, "directory");
    // This tests whether reading failed, not the flag: a flag that was read as false passes, and
    // its value is taken with * below.
    if (!directory)
        return failure(directory.error());
    auto multiple = read_flag(options, "multiple");
    if (!multiple)
        return failure(multiple.error());
    request.directory = *directory;
    request.multiple = *multiple;
    if (auto filters = options.find("filters"); filters != options.end() && !filters->is_null()) {
        if (!filters->is_array())
            return failure("The dialog filters must be a list.");
        for (auto& filter : *filters) {
            auto read = read_filter(filter);
            if (!read)
                return failure(read.error());
            request.filters.push_back(std::move(*read));
        }
    }
    return request;
}

// Patterns match case exactly, so each letter becomes a pair: "mp4" gives "*.[mM][pP]4", which
// matches both clip.mp4 and CLIP.MP4. Digits stay as they are. The extension is put in without
// escaping, so it should have passed is_plain_extension().
std::string any_case_pattern(std::string_view extension)
{
    std::string pattern = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c))
            pattern += { '[', static_cast<char>(std::tolower(c)), static_cast<char>(std::toupper(c)), ']' };
        else
            pattern += static_cast<char>(c);
    }
    return pattern;
}

// `request` is only read before this returns, so it need not outlive the call; `done` is moved
// into the pending state.
void open_dialog(GtkWindow* parent, const DialogRequest& request, std::function<void(std::string json)> done)
{
    require_main_thread();
    auto action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto* dialog = gtk_file_chooser_native_new(request.directory ? "Choose folder" : "Add files", parent, action,
                                               nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.directory);
    // The answer is made of file system paths, so places without a local path are kept out.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Without a start folder the folder chooser opens on "Recent", where a typed path
    // leaves Open disabled.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    if (!request.directory) {
        for (auto& filter : request.filters) {
            auto* file_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(file_filter, filter.name.c_str());
            for (auto& extension : filter.extensions)
                gtk_file_filter_add_pattern(file_filter, any_case_pattern(extension).c_str());
            // The chooser takes over the new filter's floating reference, so it is not released
            // here.
            gtk_file_chooser_add_filter(chooser, file_filter);
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* pending = new PendingDialog { dialog, request.multiple, request.directory, std::move(done) };
    // Connected before the dialog is shown, so no response can be missed. From here on_response()
    // owns `pending`.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

} // namespace brindlecast
