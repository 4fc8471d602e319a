#pragma once
// Where the application's work runs: models and views on the main thread, slow calls (inventory
// reads, XPC calls, status reads, external programs) on detached threads whose results come back to
// the main thread. A result is handed over only while its context object lives, and a controller that
// can be outrun drops stale ones with a Generation.

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

class QThreadPool;

namespace tarnvik {

// The outcome of detached work: its value, or the exception it threw.
template <class T>
class Outcome {
public:
    static Outcome success(T value) { return Outcome(std::move(value), nullptr); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::nullopt, std::move(error)); }

    bool ok() const { return !error_; }
    // The value; rethrows the work's exception.
    const T& value() const {
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }
    std::exception_ptr error() const { return error_; }

private:
    Outcome(std::optional<T> value, std::exception_ptr error) : value_(std::move(value)), error_(std::move(error)) {}
    std::optional<T> value_;
    std::exception_ptr error_;
};

template <>
class Outcome<void> {
public:
    static Outcome success() { return Outcome(nullptr); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }

    bool ok() const { return !error_; }
    // Rethrows the work's exception, if any.
    void value() const {
        if (error_) std::rethrow_exception(error_);
    }
    std::exception_ptr error() const { return error_; }

private:
    explicit Outcome(std::exception_ptr error) : error_(std::move(error)) {}
    std::exception_ptr error_;
};

// A generation token: capture token() when work starts; renew() makes every earlier token stale.
class Generation {
public:
    using Token = std::uint64_t;

    Token token() const { return current_.load(); }
    // Makes all earlier tokens stale; returns the new one.
    Token renew() { return ++current_; }
    bool isCurrent(Token token) const { return token == current_.load(); }

private:
    std::atomic<Token> current_{0};
};

class Executor {
public:
    virtual ~Executor() = default;

    // From any thread: runs step on the main thread later, in posting order. Nothing guards it, so a
    // step that refers to an object must check that object itself (post() does).
    virtual void toMain(std::function<void()> step) = 0;

    // Runs work on a detached thread; it may block for up to 300 s. Nothing comes back by itself.
    virtual void detach(std::function<void()> work) = 0;

    // On the main thread: runs step on the main thread later, unless context is destroyed by then.
    void post(QObject* context, std::function<void()> step) {
        toMain([guard = QPointer<QObject>(context), step = std::move(step)] {
            if (guard) step();
        });
    }

    // On the main thread: runs work detached and hands its outcome to done on the main thread,
    // unless context is destroyed by then.
    template <class Work, class Done>
    void run(QObject* context, Work work, Done done) {
        using T = std::invoke_result_t<Work&>;
        detach([this, guard = QPointer<QObject>(context), work = std::move(work), done = std::move(done)]() mutable {
            std::shared_ptr<Outcome<T>> outcome = capture<T>(work);
            toMain([guard, outcome, done = std::move(done)]() mutable {
                if (guard) done(std::move(*outcome));
            });
        });
    }

private:
    template <class T, class Work>
    static std::shared_ptr<Outcome<T>> capture(Work& work) {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                return std::make_shared<Outcome<T>>(Outcome<T>::success());
            } else {
                return std::make_shared<Outcome<T>>(Outcome<T>::success(work()));
            }
        } catch (...) {
            return std::make_shared<Outcome<T>>(Outcome<T>::failure(std::current_exception()));
        }
    }
};

// Main-thread steps run from the Qt event loop (queued to an object of the main thread); detached
// work runs on a dedicated thread pool with room for many calls that block at once.
class QtExecutor final : public Executor {
public:
    static constexpr int defaultThreads = 32;

    // Create on the main thread, after the QCoreApplication.
    explicit QtExecutor(int maxThreads = defaultThreads);
    // Waits for detached work that is still running.
    ~QtExecutor() override;

    void toMain(std::function<void()> step) override;
    void detach(std::function<void()> work) override;

    // Blocks until no detached work runs (tests and shutdown).
    void waitForDetached();
    // Waits at most `milliseconds` for the detached work of every executor of the process; false
    // when some still runs then. Main thread.
    static bool waitForAllDetached(int milliseconds);

private:
    std::unique_ptr<QObject> relay_;
    std::unique_ptr<QThreadPool> pool_;
};

// The test double: nothing runs until the test asks, and everything runs on the test's thread.
class ManualExecutor final : public Executor {
public:
    void toMain(std::function<void()> step) override;
    void detach(std::function<void()> work) override;

    // Runs the main-thread steps queued so far and those they queue; returns how many ran.
    std::size_t runMain();
    // Runs the oldest detached work item; false when none is waiting.
    bool runNextDetached();
    // Runs detached work and main-thread steps until both are empty; returns how many ran.
    std::size_t runAll();

    std::size_t pendingMain() const { return main_.size(); }
    std::size_t pendingDetached() const { return detached_.size(); }

private:
    std::deque<std::function<void()>> main_;
    std::deque<std::function<void()>> detached_;
};

} // namespace tarnvik
