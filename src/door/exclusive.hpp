#pragma once
// A value one caller at a time holds whole, for as long as it keeps the
// guard: a store of a served space, which requests read and write in turns.
// The guard is taken by code that may wait for it (the blocking pool, or a
// request task that does nothing else meanwhile); it is never taken while
// another lock of the live space is held.

#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick::door {

template <class T>
class Exclusive {
public:
    explicit Exclusive(T value) : value_(std::move(value)) {}

    class Held {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Exclusive;
        Held(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Held lock() { return Held(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace tarnwick::door
