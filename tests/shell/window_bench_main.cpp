// brindlecast-window-bench: the program itself (its page, the core's commands) with two
// additions for the window benchmark (bench/memory.py). Test-only: never installed.
//  - BRINDLECAST_BENCH_MEMORY chooses the memory settings instead of the kept ones: a comma
//    list of "kept", "cache", "script-heap" (the kept script engine options),
//    "web-pressure=LIMIT_MB:POLL_SECONDS" and "network-pressure=LIMIT_MB:POLL_SECONDS";
//    empty or "none" for WebKit's defaults.
//  - BRINDLECAST_BENCH_SCRIPT names a script file run in the page. It reads its task
//    (BRINDLECAST_BENCH_TASK, JSON) with the call bench_task and reports with bench_report,
//    each report one line of JSON on standard output.

#include "shell.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace brindlecast;

std::string environment(const char* name)
{
    const char* value = g_getenv(name);
    return value ? value : "";
}

std::optional<MemoryPressure> read_pressure(std::string_view value)
{
    auto colon = value.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return MemoryPressure { static_cast<unsigned>(std::stoul(std::string(value.substr(0, colon)))),
                            std::stod(std::string(value.substr(colon + 1))) };
}

WebMemory chosen_memory(const std::string& list)
{
    const WebMemory kept = kept_web_memory();
    WebMemory memory;
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        auto equals = item.find('=');
        std::string name = item.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (name == "kept")
            memory = kept;
        else if (name == "cache")
            memory.document_viewer_cache = true;
        else if (name == "script-heap")
            memory.script_engine = kept.script_engine;
        else if (name == "web-pressure")
            memory.web_process = read_pressure(value);
        else if (name == "network-pressure")
            memory.network_process = read_pressure(value);
        else if (name != "none")
            std::cerr << "brindlecast-window-bench: unknown memory setting " << item << '\n';
    }
    return memory;
}

std::string file_text(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool take_bench_call(PageCall& call, CoreContext& core)
{
    if (call.command == "bench_task") {
        std::string task = environment("BRINDLECAST_BENCH_TASK");
        call.reply->resolve(task.empty() ? "null" : task);
    } else if (call.command == "bench_report") {
        std::printf("%s\n", call.args.value("report", nlohmann::json()).dump().c_str());
        std::fflush(stdout);
        call.reply->resolve("null");
    } else {
        return dispatch(call, core);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    WindowOptions options;
    options.memory = chosen_memory(environment("BRINDLECAST_BENCH_MEMORY"));
    if (auto script = environment("BRINDLECAST_BENCH_SCRIPT"); !script.empty())
        options.extra_script = file_text(script);
    return run_shell(embedded_page(), take_bench_call, argc, argv, options);
}
