/*
 * Carries calls from the page's script to native code and answers and events back to it. An
 * injected script posts each call as JSON text; the signal handlers parse it, wrap WebKit's reply
 * in a PageReply and pass the call to the command handler or the file dialog. Answers and events
 * both go through post(), so WebKit is touched on the main thread even when the work ended
 * elsewhere. A message that cannot be read is rejected, and a PageReply destroyed unanswered
 * rejects itself, so the page's promise does not hang.
 */
#include "bridge.hpp"

#include "dialogs.hpp"
#include "main_thread.hpp"

#include <exception>
#include <memory>
#include <utility>

namespace brindlecast {

namespace {

// Replies travel as JSON text and are parsed in the page; a rejection carries the bare
// error text. The listeners stay inside this closure; only the native side calls
// __brindlecast_emit__.
constexpr const char* bridge_script = R"js((() => {
    "use strict";
    const handlers = window.webkit.messageHandlers;
    const send = async (handler, message) => {
        try {
            return JSON.parse(await handlers[handler].postMessage(JSON.stringify(message)));
        } catch (error) {
            throw typeof error === "string" ? error : String(error?.message ?? error);
        }
    };
    const listeners = new Map();
    const bridge = Object.freeze({
        invoke: (command, args = {}) => send("invoke", { command, args }),
        listen(event, handler) {
            const entry = (payload) => handler(payload);
            if (!listeners.has(event))
                listeners.set(event, new Set());
            listeners.get(event).add(entry);
            return () => { listeners.get(event).delete(entry); };
        },
        openDialog: (options = {}) => send("openDialog", options),
    });
    const emit = (event, payload) => {
        const value = JSON.parse(payload);
        for (const entry of [...(listeners.get(event) ?? [])]) {
            try { entry(value); } catch (error) { console.error(error); }
        }
    };
    Object.defineProperty(window, "__brindlecast__", { value: bridge, enumerable: true });
    Object.defineProperty(window, "__brindlecast_emit__", { value: emit });
})();)js";

// Answers one page message. Answering may happen on any thread; the answer is handed to
// the main thread before WebKit sees it.
class PageReply final : public ReplyHandle {
public:
    // Takes its own references to both objects, because the answer may come long after WebKit's
    // signal handler has returned. The task posted by settle() gives them back.
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply))
        , m_context(JSC_CONTEXT(g_object_ref(context)))
    {
    }

    ~PageReply() override
    {
        // After resolve() or reject() m_reply is null, so this acts only when nobody answered, for
        // example when a command handler lost the reply on an early return or an exception.
        if (m_reply)
            settle(false, "The call was dropped without an answer.");
    }

    void resolve(std::string json_value) override { settle(true, std::move(json_value)); }
    void reject(std::string error_text) override { settle(false, std::move(error_text)); }

private:
    // The first answer wins: the exchange empties both members, so a second answer, or the
    // destructor after an answer, finds null and returns.
    void settle(bool resolved, std::string text)
    {
        auto* reply = std::exchange(m_reply, nullptr);
        auto* context = std::exchange(m_context, nullptr);
        if (!reply)
            return;
        // The closure holds the raw pointers and the text but not `this`, since the PageReply may
        // be gone before the main thread runs it.
        post([reply, context, resolved, text = std::move(text)] {
            require_main_thread();
            if (resolved) {
                // The JSON goes over as a plain JavaScript string; the injected script's send()
                // parses it. An error text below is passed bare and is thrown in the page as it
                // is.
                JSCValue* value = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, text.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

// Both a message that is not a string and text that is not valid JSON come back as a discarded
// value instead of an exception. Such a value is not an object, so the callers' object checks
// refuse it.
nlohmann::json message_json(JSCValue* message)
{
    if (!jsc_value_is_string(message))
        return nlohmann::json::value_t::discarded;
    char* text = jsc_value_to_string(message);
    auto json = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    return json;
}

void take_call(BridgeTargets& targets, const nlohmann::json& message, std::unique_ptr<PageReply> reply)
{
    // These checks come before the try block and must stay ahead of the reads below: value()
    // throws on anything but an object, and get<std::string>() on anything but a string.
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string())
        return reply->reject("The page sent a call that could not be read.");
    // Missing args and args of another type, such as null or a list, both become an empty object,
    // so a command can look up its keys without checking the type first.
    auto args = message.value("args", nlohmann::json::object());
    PageCall call { message["command"].get<std::string>(), args.is_object() ? args : nlohmann::json::object(),
                    std::move(reply) };
    try {
        // False means the handler left the call alone, so call.reply is still held here and can be
        // refused. A handler that returns true has taken over the answering.
        if (!targets.handle_call(call, targets.core))
            call.reply->reject(command_not_found(call.command));
    } catch (const std::exception& error) {
        // Nothing may unwind into WebKit's C frames; a taken call has its own answer.
        if (call.reply)
            call.reply->reject(std::string("The command failed: ") + error.what());
    }
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    require_main_thread();
    take_call(*static_cast<BridgeTargets*>(data), message_json(message),
              std::make_unique<PageReply>(reply, jsc_value_get_context(message)));
    // TRUE tells WebKit the message is handled; the answer itself may follow later through the
    // reply that was referenced.
    return TRUE;
}

gboolean on_open_dialog(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    require_main_thread();
    auto& targets = *static_cast<BridgeTargets*>(data);
    // Shared, not unique, because the dialog's callback is a std::function and so must be
    // copyable.
    auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
    auto request = read_dialog_request(message_json(message));
    if (!request) {
        page_reply->reject(request.error());
        return TRUE;
    }
    open_dialog(targets.dialog_parent, *request, [page_reply](std::string answer) {
        page_reply->resolve(std::move(answer));
    });
    return TRUE;
}

} // namespace

void PageEvents::attach(WebKitWebView* view)
{
    require_main_thread();
    m_view = view;
}

void PageEvents::emit(std::string_view event, std::string payload_json)
{
    // Captures `this`, so the PageEvents must still exist when the posted task runs. The view is
    // looked at only then: an event sent before attach(nullptr) but run after it is dropped.
    post([this, event = std::string(event), payload = std::move(payload_json)] {
        require_main_thread();
        if (!m_view)
            return;
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "event", "s", event.c_str());
        g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
        // Event and payload travel as named arguments, not as part of the script text, so quotes
        // or line breaks in them need no escaping. The `?.` makes the call do nothing on a
        // document without the bridge.
        webkit_web_view_call_async_javascript_function(m_view, "globalThis.__brindlecast_emit__?.(event, payload)",
                                                       -1, g_variant_dict_end(&arguments), nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
    });
}

void install_bridge(WebKitUserContentManager* manager, BridgeTargets& targets)
{
    require_main_thread();
    // Only the top frame gets the bridge object, and it is there before the page's own scripts
    // run.
    auto* script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager keeps its own reference to the script.
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "invoke", nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "openDialog", nullptr);
    // The part after `::` must equal the handler name registered above, and also the name the
    // injected script passes to send(). &targets is stored as a bare pointer.
    g_signal_connect(manager, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), &targets);
    g_signal_connect(manager, "script-message-with-reply-received::openDialog", G_CALLBACK(on_open_dialog),
                     &targets);
}

} // namespace brindlecast
