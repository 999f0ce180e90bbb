#pragma once

#include <new>
#include <utility>

namespace zt {

// A value made once per process on first use, for callers that hold the GIL
// (classes, kind members, constants looked up once).
//
// pybind11's `gil_safe_call_once_and_store` releases the GIL on its first use
// so that it can wait on a lock. A native loop that holds borrowed pointers
// into Python objects would then let another thread run in the middle of it.
// This cache never releases the GIL itself: the GIL serialises the check and
// the store. `make` may run Python code (an import), and another thread may
// fill the cache meanwhile; the first value stored wins and a later one is
// dropped, so every caller sees one value.
//
// The value is never destroyed: it may hold Python references, which must not
// be released after the interpreter has gone.
template <class T>
class GilCache {
public:
    constexpr GilCache() noexcept : empty_{} {}
    GilCache(const GilCache&) = delete;
    GilCache& operator=(const GilCache&) = delete;
    ~GilCache() {}

    template <class Make>
    T& get(Make&& make) {
        if (!filled_) {
            T value = std::forward<Make>(make)();
            if (!filled_) {
                ::new (static_cast<void*>(&value_)) T(std::move(value));
                filled_ = true;
            }
        }
        return value_;
    }

    bool filled() const noexcept { return filled_; }

    // The stored value; only once `filled()`.
    T& stored() noexcept { return value_; }

private:
    union {
        char empty_;
        T value_;
    };
    bool filled_ = false;
};

}  // namespace zt
