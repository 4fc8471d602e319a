// A session library for tests: the seven session functions with scripted answers, plus
// fake_session_* controls that tests resolve from the same library. Built once complete and once
// without ne_session_stop (FAKE_SESSION_WITHOUT_STOP).
#include "platform/Dispatch.h"
#include "platform/NESession.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using tarnvik::platform::DispatchQueue;

struct Session {
    std::string uuid;
    DispatchQueue* handlerQueue = nullptr;
    ne_session_event_callback handler = nullptr;
    void* handlerContext = nullptr;
    int pendingEvents = 0; // queued or running calls of the installed handler
};

struct HeldStatus {
    DispatchQueue* queue;
    ne_session_status_callback callback;
    void* context;
};

std::mutex mutex;
std::condition_variable eventsDone;
std::condition_variable answersResumed;
bool stallAnswers = false; // status answers wait on their queue, keeping it busy
std::map<void*, Session*> sessions;
std::vector<std::string> calls;
std::vector<HeldStatus> held;
int32_t statusAnswer = 1;
bool holdStatus = false;
bool refuseCreate = false;
int answered = 0;

std::string text(const uint8_t uuid[16]) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[uuid[i] >> 4];
        out += digits[uuid[i] & 15];
    }
    return out;
}

void record(const std::string& call) { calls.push_back(call); }

void answer(DispatchQueue* queue, ne_session_status_callback callback, void* context, int32_t status) {
    queue->async([callback, context, status] {
        {
            std::unique_lock lock(mutex);
            answersResumed.wait(lock, [] { return !stallAnswers; });
        }
        callback(context, status);
        std::lock_guard lock(mutex);
        ++answered;
    });
}

} // namespace

FAKE_EXPORT void* ne_session_create(const uint8_t uuid[16], int type) {
    std::lock_guard lock(mutex);
    record("create " + text(uuid) + " " + std::to_string(type));
    if (refuseCreate) return nullptr;
    auto* session = new Session{text(uuid)};
    sessions[session] = session;
    return session;
}

FAKE_EXPORT void ne_session_start(void* handle) {
    std::lock_guard lock(mutex);
    record("start " + static_cast<Session*>(handle)->uuid);
}

#ifndef FAKE_SESSION_WITHOUT_STOP
FAKE_EXPORT void ne_session_stop(void* handle) {
    std::lock_guard lock(mutex);
    record("stop " + static_cast<Session*>(handle)->uuid);
}
#endif

FAKE_EXPORT void ne_session_cancel(void* handle) {
    std::lock_guard lock(mutex);
    record("cancel " + static_cast<Session*>(handle)->uuid);
}

FAKE_EXPORT void ne_session_release(void* handle) {
    std::lock_guard lock(mutex);
    auto* session = static_cast<Session*>(handle);
    record("release " + session->uuid);
    sessions.erase(session);
    delete session;
}

FAKE_EXPORT void ne_session_get_status(void* handle, void* queue, ne_session_status_callback callback, void* context) {
    std::lock_guard lock(mutex);
    record("get-status " + static_cast<Session*>(handle)->uuid);
    if (holdStatus)
        held.push_back({static_cast<DispatchQueue*>(queue), callback, context});
    else
        answer(static_cast<DispatchQueue*>(queue), callback, context, statusAnswer);
}

FAKE_EXPORT void ne_session_set_event_handler(void* handle, void* queue, ne_session_event_callback callback,
                                              void* context) {
    std::unique_lock lock(mutex);
    auto* session = static_cast<Session*>(handle);
    record(std::string(callback ? "handler+ " : "handler- ") + session->uuid);
    // Returns only when no call of the old handler is queued or running.
    eventsDone.wait(lock, [&] { return session->pendingEvents == 0; });
    session->handlerQueue = static_cast<DispatchQueue*>(queue);
    session->handler = callback;
    session->handlerContext = context;
}

// ---- controls

FAKE_EXPORT void fake_session_stall_answers(int stall) {
    {
        std::lock_guard lock(mutex);
        stallAnswers = stall != 0;
    }
    answersResumed.notify_all();
}

FAKE_EXPORT void fake_session_reset() {
    fake_session_stall_answers(0);
    std::lock_guard lock(mutex);
    calls.clear();
    statusAnswer = 1;
    holdStatus = false;
    refuseCreate = false;
}

FAKE_EXPORT void fake_session_script(int32_t status, int hold, int refuse) {
    std::lock_guard lock(mutex);
    statusAnswer = status;
    holdStatus = hold != 0;
    refuseCreate = refuse != 0;
}

// Answers every held status request with status; returns how many.
FAKE_EXPORT int fake_session_answer_held(int32_t status) {
    std::lock_guard lock(mutex);
    int count = static_cast<int>(held.size());
    for (const HeldStatus& h : held) answer(h.queue, h.callback, h.context, status);
    held.clear();
    return count;
}

// Status answers delivered so far.
FAKE_EXPORT int fake_session_answered() {
    std::lock_guard lock(mutex);
    return answered;
}

// Queues one event, after delay seconds, on every session with a handler; returns how many.
FAKE_EXPORT int fake_session_emit(double delay) {
    std::lock_guard lock(mutex);
    int count = 0;
    for (auto& [handle, session] : sessions) {
        if (!session->handler) continue;
        ++session->pendingEvents;
        ++count;
        session->handlerQueue->asyncAfter(delay, [session = session, callback = session->handler,
                                                  context = session->handlerContext] {
            callback(context, 1, nullptr);
            {
                std::lock_guard lock(mutex);
                --session->pendingEvents;
            }
            eventsDone.notify_all();
        });
    }
    return count;
}

// The calls so far, one per line; the text stays valid until the next call of this function.
FAKE_EXPORT const char* fake_session_calls() {
    static std::string joined;
    std::lock_guard lock(mutex);
    joined.clear();
    for (const std::string& call : calls) joined += call + "\n";
    return joined.c_str();
}
