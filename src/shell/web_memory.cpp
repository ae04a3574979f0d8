/*
 * Turns a WebMemory description into WebKit calls in two stages. What holds process-wide goes
 * first: environment variables and the network process's pressure settings. The web process's
 * settings then go to one web context as it is built. Both stages get their pressure settings from
 * one helper, whose null result means that nothing was asked for.
 */
#include "web_memory.hpp"

#include <memory>

namespace brindlecast {

namespace {

using PressureSettings = std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)>;

PressureSettings pressure_settings(const std::optional<MemoryPressure>& pressure)
{
    // With no limits given the pointer is null, and a unique_ptr does not call its deleter on
    // null.
    if (!pressure)
        return { nullptr, webkit_memory_pressure_settings_free };
    PressureSettings settings { webkit_memory_pressure_settings_new(), webkit_memory_pressure_settings_free };
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), pressure->limit_mb);
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), pressure->poll_seconds);
    return settings;
}

} // namespace

WebMemory kept_web_memory()
{
    return {};
}

void apply_before_web_context(const WebMemory& memory)
{
    for (const auto& [name, value] : memory.script_engine)
        g_setenv(("JSC_" + name).c_str(), value.c_str(), TRUE);
    if (auto settings = pressure_settings(memory.network_process))
        webkit_website_data_manager_set_memory_pressure_settings(settings.get());
}

WebKitWebContext* new_web_context_with(WebKitWebsiteDataManager* manager, const WebMemory& memory)
{
    auto settings = pressure_settings(memory.web_process);
    // The pressure settings are a construct-only property, so they must be passed here and cannot
    // be set on the finished context.
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                    "memory-pressure-settings", settings.get(), nullptr));
    if (memory.document_viewer_cache)
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

} // namespace brindlecast
