#pragma once
// A two-way binding to a value that the embedding view owns: read it with get, write it with set.

#include <functional>
#include <utility>

namespace tarnvik {

template <class T>
struct Binding {
    std::function<T()> get;
    std::function<void(T)> set;

    // A binding to a variable that outlives it.
    static Binding to(T& variable) {
        return {[&variable] { return variable; }, [&variable](T value) { variable = std::move(value); }};
    }
};

} // namespace tarnvik
