#pragma once
// The controls of the scripted session library (tests/app_model/fake), resolved from the library
// that the session loader opened (the same path gives the same library instance).

#include "routing/HelperError.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnvik::test {

class FakeSessionLibrary {
public:
    explicit FakeSessionLibrary(const char* path = FAKE_SESSION_LIBRARY)
        : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) throw std::runtime_error(std::string("cannot open ") + path);
        control("fake_session_reset", reset_);
        control("fake_session_script", script_);
        control("fake_session_answer_held", answerHeld_);
        control("fake_session_answered", answered_);
        control("fake_session_emit", emit_);
        control("fake_session_calls", calls_);
        control("fake_session_stall_answers", stallAnswers_);
        reset_();
    }
    ~FakeSessionLibrary() {
        stallAnswers_(0);
        ::dlclose(handle_);
    }
    FakeSessionLibrary(const FakeSessionLibrary&) = delete;
    FakeSessionLibrary& operator=(const FakeSessionLibrary&) = delete;

    // The status that requests get, whether they are held unanswered, whether creation is refused.
    void script(int32_t status, bool hold = false, bool refuseCreate = false) { script_(status, hold, refuseCreate); }
    int answerHeld(int32_t status) { return answerHeld_(status); }
    int answered() { return answered_(); }
    // While stalled, status answers wait on the queue they were sent to, keeping it busy.
    void stallAnswers(bool stall) { stallAnswers_(stall); }
    // Queues an event after delay seconds on every session with a handler.
    int emit(double delay = 0) { return emit_(delay); }
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream in(calls_());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The calls whose text starts with prefix.
    std::vector<std::string> calls(const std::string& prefix) {
        std::vector<std::string> matching;
        for (const std::string& call : calls())
            if (call.rfind(prefix, 0) == 0) matching.push_back(call);
        return matching;
    }

private:
    template <class Function>
    void control(const char* name, Function& entry) {
        entry = reinterpret_cast<Function>(reinterpret_cast<std::uintptr_t>(::dlsym(handle_, name)));
        if (!entry) throw std::runtime_error(std::string("missing ") + name);
    }

    void* handle_;
    void (*reset_)() = nullptr;
    void (*script_)(int32_t, int, int) = nullptr;
    int (*answerHeld_)(int32_t) = nullptr;
    int (*answered_)() = nullptr;
    int (*emit_)(double) = nullptr;
    const char* (*calls_)() = nullptr;
    void (*stallAnswers_)(int) = nullptr;
};

// The sentence of the HelperError that call throws, or "no HelperError".
template <class Call>
std::string helperErrorOf(Call call) {
    try {
        call();
    } catch (const HelperError& e) {
        return e.what();
    }
    return "no HelperError";
}

// Polls until done() holds or seconds pass.
template <class Done>
bool eventually(Done done, double seconds = 5) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace tarnvik::test
