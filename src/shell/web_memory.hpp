#pragma once

// What the window asks of WebKit to keep its memory small. The program uses
// `kept_web_memory()`; the window benchmark leaves parts out to measure each one.

#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace brindlecast {

// When WebKit's own monitor of a process's memory frees caches: above a third of the limit
// it frees what it can spare, above half it frees everything it can.
struct MemoryPressure {
    unsigned limit_mb;
    double poll_seconds;
};

struct WebMemory {
    // WebKit's "document viewer" cache model: no page or resource caches kept for later.
    bool document_viewer_cache = false;
    std::optional<MemoryPressure> web_process;
    std::optional<MemoryPressure> network_process;
    // JavaScriptCore options as environment variables (name without its JSC_ prefix, value),
    // which the web process reads as it starts.
    std::vector<std::pair<std::string, std::string>> script_engine;
};

// The settings the program runs with.
WebMemory kept_web_memory();

// Sets what must be set before any thread starts and before WebKit starts its first
// process: the script engine's variables and the network process's pressure settings.
void apply_before_web_context(const WebMemory& memory);

// A web context (new reference) on `manager`, with the web process's settings of `memory`.
WebKitWebContext* new_web_context_with(WebKitWebsiteDataManager* manager, const WebMemory& memory);

} // namespace brindlecast
