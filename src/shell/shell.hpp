#pragma once

// The window program: one GTK window holding a web view that shows the embedded page and
// reaches the core through the script bridge.

#include "bridge.hpp"
#include "page_assets.hpp"
#include "web_memory.hpp"

#include <string>
#include <string_view>

namespace brindlecast {

// How the window is set up beyond its page. The program runs with the defaults.
struct WindowOptions {
    WebMemory memory = kept_web_memory();
    // A script run in the page once its document is parsed; empty for none. Test builds only.
    std::string extra_script;
};

// Opens the window on `page`, hands every page call to `handle_call` on the main thread and
// runs the main loop until the window is closed; then stops every running conversion and
// joins the workers. `argv` names files and folders to add; when the program already runs
// in this session they go to its window instead, and this call returns at once. Returns the
// process's exit status: 0 after a normal close or a hand-over, 101 when the window system
// cannot be used (the reason then goes to standard error, one line).
int run_shell(const EmbeddedPage& page, const CallHandler& handle_call, int argc = 0, char** argv = nullptr,
              const WindowOptions& options = {});

// The program itself: the page embedded in this executable, served by the core's dispatcher.
int run(int argc, char** argv);

// Whether a navigation to `uri` stays on the page's own origin.
bool is_own_page(std::string_view uri);

} // namespace brindlecast
