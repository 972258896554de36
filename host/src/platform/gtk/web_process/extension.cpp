// The host's extension of WebKit's web process: the one place where the host
// reaches into the process that runs the page. It answers the host's request
// to release memory with a full garbage collection of the page.
//
// Why it exists: JavaScriptCore counts only its own objects, not the elements,
// styles and strings of the page (WebCore's, in WebKit's own allocator), so a
// small page that shows line after line gets young-generation collections
// only, which never reach what died old; and WebKitGTK gives the UI process
// no call for a full collection. The host asks for one at quiet moments (the
// overlay hidden, lines stopped arriving): it blocks the page for a few
// milliseconds, when nobody is looking.

#include <chrono>
#include <cstdint>

#include <dlfcn.h>
#include <malloc.h>

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include "platform/gtk/web_process_protocol.hpp"

// JavaScriptCore exports these from its private C API (JSContextRefPrivate.h
// and JSBasePrivate.h, which WebKitGTK does not install). The public
// JSGarbageCollect only notes an abandoned object graph for a later
// collection; this one runs a full collection now and sweeps what it found
// dead, as WebKit does itself under memory pressure.
extern "C" {
JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);
JS_EXPORT JSObjectRef JSGetMemoryUsageStatistics(JSContextRef ctx);
}

namespace {

// WebKit's own allocator keeps the pages a collection freed for reuse and
// hands them back to the system only now and then; its call to do it at once
// (WTF::releaseFastMallocFreeMemory, what WebKit runs under memory pressure)
// is exported by JavaScriptCore but declared in no installed header. Looked
// up, not linked: a JavaScriptCore without it still loads this module.
using ReleaseFreeMemory = void (*)();
ReleaseFreeMemory release_free_memory() {
    static const auto found =
        reinterpret_cast<ReleaseFreeMemory>(dlsym(RTLD_DEFAULT, "_ZN3WTF27releaseFastMallocFreeMemoryEv"));
    return found;
}

namespace protocol = orvane::platform::gtk::web_process;

// The bytes of the blocks JavaScriptCore's heap holds now, live objects and
// garbage alike (its own count: the page's elements live outside it).
double heap_capacity(JSContextRef context) {
    JSObjectRef statistics = JSGetMemoryUsageStatistics(context);
    if (statistics == nullptr) {
        return -1.0;
    }
    JSStringRef name = JSStringCreateWithUTF8CString("heapCapacity");
    JSValueRef value = JSObjectGetProperty(context, statistics, name, nullptr);
    JSStringRelease(name);
    return value != nullptr ? JSValueToNumber(context, value, nullptr) : -1.0;
}

void reply(WebKitUserMessage* request, GVariant* parameters) {
    // A floating reference: the message takes it.
    WebKitUserMessage* answer = webkit_user_message_new(protocol::k_release_memory, parameters);
    webkit_user_message_send_reply(request, answer);
}

void release_memory(WebKitWebPage* page, WebKitUserMessage* request) {
    // Both calls are deprecated, not gone: the JSCContext of the newer API
    // has no way to the context that JavaScriptCore's C API takes. The
    // collection is of the whole process's heap, so any frame would do.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    JSGlobalContextRef context = frame != nullptr ? webkit_frame_get_javascript_global_context(frame) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context == nullptr) {
        reply(request, g_variant_new(protocol::k_release_memory_answer, FALSE, "the page has no script context", 0.0, 0.0, 0.0));
        return;
    }
    // Called from the message loop, with none of the page's script on the
    // stack: the collection's stack scan keeps nothing of the page alive.
    const double before = heap_capacity(context);
    const auto started = std::chrono::steady_clock::now();
    JSSynchronousGarbageCollectForDebugging(context);
    // What the collection freed goes back to the system: WebKit's allocator's
    // free pages, then C malloc's (fonts, painting, the network answers).
    if (const ReleaseFreeMemory release = release_free_memory(); release != nullptr) {
        release();
    }
    malloc_trim(0);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    const double after = heap_capacity(context);
    reply(request, g_variant_new(protocol::k_release_memory_answer, TRUE, "", before, after, took.count()));
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer /*data*/) {
    if (g_strcmp0(webkit_user_message_get_name(message), protocol::k_release_memory) != 0) {
        return FALSE;  // not ours: WebKit answers the sender that nobody handled it
    }
    release_memory(page, message);
    return TRUE;
}

void on_page_created(WebKitWebExtension* /*extension*/, WebKitWebPage* page, gpointer /*data*/) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
