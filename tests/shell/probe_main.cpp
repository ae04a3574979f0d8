// brindlecast-shell-probe: the window's own code on a test page, with a few extra commands
// beside the core's. The page runs the checks named by BRINDLECAST_PROBE_MODE and reports
// what it saw through probe_report; the probe prints that report as one line of JSON on
// standard output and ends. Test-only: never installed.

#include "shell.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtk/gtk.h>
#include <thread>
#include <utility>

namespace {

using namespace brindlecast;

// How late a 5 ms timer on the main loop comes while it runs: the longest stall of the loop
// that the benchmark sees. Main thread only.
class LatenessWatch {
public:
    void start()
    {
        stop();
        m_longest = m_ticks = m_over_20_ms = 0;
        m_last = g_get_monotonic_time();
        m_source = g_timeout_add(interval_ms, on_tick, this);
    }
    // {"ticks":..,"longestMs":..,"over20Ms":..}
    nlohmann::json stop()
    {
        if (m_source)
            g_source_remove(std::exchange(m_source, 0));
        return { { "ticks", m_ticks }, { "longestMs", m_longest / 1000.0 }, { "over20Ms", m_over_20_ms } };
    }

private:
    static constexpr int interval_ms = 5;

    static gboolean on_tick(gpointer data)
    {
        auto& self = *static_cast<LatenessWatch*>(data);
        gint64 now = g_get_monotonic_time();
        gint64 late = std::max<gint64>(0, now - self.m_last - interval_ms * 1000);
        self.m_last = now;
        self.m_longest = std::max(self.m_longest, late);
        self.m_over_20_ms += late > 20000;
        ++self.m_ticks;
        return G_SOURCE_CONTINUE;
    }

    guint m_source = 0;
    gint64 m_last = 0;
    gint64 m_longest = 0; // microseconds
    gint64 m_ticks = 0;
    gint64 m_over_20_ms = 0;
};

LatenessWatch& lateness()
{
    static LatenessWatch watch;
    return watch;
}

bool take_probe_call(PageCall& call, CoreContext& core)
{
    if (call.command == "probe_mode") {
        const char* mode = g_getenv("BRINDLECAST_PROBE_MODE");
        call.reply->resolve(nlohmann::json(mode ? mode : "bridge").dump());
    } else if (call.command == "probe_request") {
        // A conversion request the test prepared, for the page to start with run_pipeline.
        const char* request = g_getenv("BRINDLECAST_PROBE_REQUEST");
        call.reply->resolve(request ? request : "null");
    } else if (call.command == "probe_echo") {
        call.reply->resolve(call.args.value("value", nlohmann::json()).dump());
    } else if (call.command == "probe_fail") {
        call.reply->reject(call.args.value("text", ""));
    } else if (call.command == "probe_later") {
        // Answers from a worker thread after a pause, sending its events first, like a job.
        core.workers.start([reply = std::move(call.reply), args = call.args, &events = core.events] {
            std::this_thread::sleep_for(std::chrono::duration<double>(args.value("seconds", 1.0)));
            for (int i = 1; i <= args.value("events", 0); ++i)
                events.emit("job-progress", nlohmann::json { { "jobId", "probe" }, { "progress", i } }.dump());
            reply->resolve(args.value("value", nlohmann::json()).dump());
        });
    } else if (call.command == "probe_step") {
        // Waits (a minute at most) until the test has set the scene for the step: it
        // creates the file of that name in BRINDLECAST_PROBE_STEPS.
        const char* steps = g_getenv("BRINDLECAST_PROBE_STEPS");
        auto ready = std::filesystem::path(steps ? steps : ".") / call.args.value("name", "");
        core.workers.start([reply = std::move(call.reply), ready] {
            for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            reply->resolve("null");
        });
    } else if (call.command == "probe_watch_main_loop") {
        lateness().start();
        call.reply->resolve("null");
    } else if (call.command == "probe_main_loop_lateness") {
        call.reply->resolve(lateness().stop().dump());
    } else if (call.command == "probe_report") {
        std::printf("%s\n", call.args.value("report", nlohmann::json()).dump().c_str());
        std::fflush(stdout);
        call.reply->resolve("null");
        g_application_quit(g_application_get_default());
    } else {
        return dispatch(call, core);
    }
    return true;
}

} // namespace

int main()
{
    return run_shell(embedded_page(), take_probe_call);
}
