#pragma once

// The native open dialogs the page may use: several files under named extension filters,
// or one folder. There is no save dialog.

#include "result.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecast {

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions; // without dots: "mp4"
};

struct DialogRequest {
    bool directory = false; // one folder; `multiple` is then ignored
    bool multiple = false;
    std::vector<DialogFilter> filters;
};

// Reads the page's options { multiple?, directory?, filters?: [{ name, extensions }] }.
// Extensions are letters and digits only, so they cannot widen the filter's pattern.
Result<DialogRequest> read_dialog_request(const nlohmann::json& options);

// "mp4" -> "*.[mM][pP]4": GTK's patterns are case-sensitive, and cameras write IMG_0001.MOV.
std::string any_case_pattern(std::string_view extension);

// Opens the dialog over `parent`, starting in the user's home folder, and calls `done` on
// the main thread with the answer as JSON: null when cancelled, a path for a folder or a
// single file, a list of paths when several files may be chosen.
void open_dialog(GtkWindow* parent, const DialogRequest& request, std::function<void(std::string json)> done);

} // namespace brindlecast
