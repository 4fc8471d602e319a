#pragma once
// The system's per-service VPN session functions, as the simulated platform's session library
// exports them. The application never links against the library: it opens it at run time and
// resolves these names, so this header only fixes the signatures both sides agree on.
//
// A queue argument is a `tarnvik::platform::DispatchQueue*` passed as void*; callbacks run on it.

#include <cstdint>
#include <dlfcn.h>

extern "C" {

typedef void (*ne_session_status_callback)(void* context, int32_t status);
typedef void (*ne_session_event_callback)(void* context, int32_t event, void* data);

// A handle for any UUID (16 raw bytes); contacts no one. Type 1 is the only one used.
void* ne_session_create(const uint8_t uuid[16], int type);
// Ask the system services to start or stop the service; returns without waiting.
void ne_session_start(void* session);
void ne_session_stop(void* session);
void ne_session_cancel(void* session);
void ne_session_release(void* session);
// Calls callback exactly once on queue, even after cancel or release, so it may free context.
void ne_session_get_status(void* session, void* queue, ne_session_status_callback callback, void* context);
// Installs (or, with a null queue and callback, removes) the event handler. Replacing or removing a
// handler returns only when no call of the old one is running or queued.
void ne_session_set_event_handler(void* session, void* queue, ne_session_event_callback callback,
                                  void* context);
}

namespace tarnvik::platform {

// The functions as one table, looked up by name in an opened library; an entry is null when the
// library lacks its name.
struct NESessionFunctions {
    decltype(&ne_session_create) create = nullptr;
    decltype(&ne_session_start) start = nullptr;
    decltype(&ne_session_stop) stop = nullptr;
    decltype(&ne_session_cancel) cancel = nullptr;
    decltype(&ne_session_release) release = nullptr;
    decltype(&ne_session_get_status) getStatus = nullptr;
    decltype(&ne_session_set_event_handler) setEventHandler = nullptr;

    bool complete() const { return create && start && stop && cancel && release && getStatus && setEventHandler; }

    // `library` is a handle from dlopen.
    static NESessionFunctions resolve(void* library) {
        NESessionFunctions table;
        table.find(library, "ne_session_create", table.create);
        table.find(library, "ne_session_start", table.start);
        table.find(library, "ne_session_stop", table.stop);
        table.find(library, "ne_session_cancel", table.cancel);
        table.find(library, "ne_session_release", table.release);
        table.find(library, "ne_session_get_status", table.getStatus);
        table.find(library, "ne_session_set_event_handler", table.setEventHandler);
        return table;
    }

private:
    template <class Function>
    static void find(void* library, const char* name, Function& entry) {
        // dlsym gives an object pointer; the round trip through an integer converts it to a function
        // pointer without a conditionally-supported cast.
        entry = reinterpret_cast<Function>(reinterpret_cast<std::uintptr_t>(::dlsym(library, name)));
    }
};

} // namespace tarnvik::platform
