#pragma once
// The system's per-service VPN session functions, as the simulated platform's session library
// exports them. The application never links against the library: it opens it at run time and
// resolves these names, so this header only fixes the signatures both sides agree on.
//
// A queue argument is a `tarnvik::platform::DispatchQueue*` passed as void*; callbacks run on it.

#include <cstdint>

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
