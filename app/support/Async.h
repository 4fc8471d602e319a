#pragma once
// The one form in which the application awaits work that ends later: an operation that a caller
// waits for is a QCoro::Task coroutine running on the main thread, and the caller co_awaits it (a
// thrown error reaches the caller there). Inside such a coroutine three things are awaited with the
// helpers below, and each resumes the coroutine on the main thread:
//   co_await Async::detached(executor, context, work)   // work on a detached thread; its value or error
//   co_await Async::pause(queue, context, seconds)      // a pause on a (main) dispatch queue
//   co_await Async::callback(context, start)            // an operation that calls the function it is given
// The coroutine is resumed only while `context` lives; one whose context is gone stays suspended,
// so only objects that live as long as the work they start (the models) start coroutines. A Task
// that nobody awaits still runs to its end ("fire and forget").

#include "app/support/Executor.h"
#include "platform/Dispatch.h"

#include <QObject>
#include <QPointer>
#include <QCoroTask>

#include <coroutine>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarnvik::Async {

template <class T>
class DetachedAwaiter {
public:
    DetachedAwaiter(Executor& executor, QObject* context, std::function<T()> work)
        : executor_(executor), context_(context), work_(std::move(work)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        executor_.run(context_, std::move(work_), [this, handle](Outcome<T> outcome) {
            outcome_.emplace(std::move(outcome));
            handle.resume();
        });
    }
    T await_resume() {
        if constexpr (std::is_void_v<T>)
            outcome_->value();
        else
            return outcome_->value();
    }

private:
    Executor& executor_;
    QObject* context_;
    std::function<T()> work_;
    std::optional<Outcome<T>> outcome_;
};

// Runs work detached; the co_await gives its value or rethrows its error.
template <class Work>
auto detached(Executor& executor, QObject* context, Work work) {
    using T = std::invoke_result_t<Work&>;
    return DetachedAwaiter<T>(executor, context, std::function<T()>(std::move(work)));
}

class PauseAwaiter {
public:
    PauseAwaiter(platform::DispatchQueue& queue, QObject* context, double seconds)
        : queue_(queue), context_(context), seconds_(seconds) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        queue_.asyncAfter(seconds_, [guard = QPointer<QObject>(context_), handle] {
            if (guard) handle.resume();
        });
    }
    void await_resume() const noexcept {}

private:
    platform::DispatchQueue& queue_;
    QObject* context_;
    double seconds_;
};

// Resumes `seconds` later on the queue (the main queue: the coroutine stays on the main thread).
inline PauseAwaiter pause(platform::DispatchQueue& queue, QObject* context, double seconds) {
    return PauseAwaiter(queue, context, seconds);
}

class CallbackAwaiter {
public:
    using Start = std::function<void(std::function<void()> done)>;
    CallbackAwaiter(QObject* context, Start start) : context_(context), start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        start_([guard = QPointer<QObject>(context_), handle] {
            if (guard) handle.resume();
        });
    }
    void await_resume() const noexcept {}

private:
    QObject* context_;
    Start start_;
};

// Starts an operation that reports its end, on the main thread, by calling `done` once.
inline CallbackAwaiter callback(QObject* context, CallbackAwaiter::Start start) {
    return CallbackAwaiter(context, std::move(start));
}

} // namespace tarnvik::Async
