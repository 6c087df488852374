#pragma once
// A value under its own read-write lock, reached only through `read` and
// `write`, so that no caller can forget the lock or hold it past the call.
// Never call into another guarded value's lock from inside the function
// unless the owner documents that order.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tarnwick::door {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const T&>(value_));
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    // A copy taken under the read lock.
    T get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

}  // namespace tarnwick::door
