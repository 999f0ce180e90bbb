// Coroutines driven by one loop, for walks over trees of any depth.
//
// A task that needs a child's result suspends at `co_await child` instead of
// calling it: the driver pushes the child on a stack of its own (on the heap),
// runs it, and resumes the parent with the child's result or exception once it
// has finished. Each level of the walk costs a heap frame, never a C stack
// frame, so the depth of a walk is bounded by memory, not by the C stack.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace zt::co {

class Driver;

// What the driver needs of every task's promise.
struct PromiseBase {
    Driver* driver = nullptr;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() { error = std::current_exception(); }
};

// One running coroutine giving a `T`. It starts suspended; a driver runs it,
// either as the root (`Driver::run`) or as the child of the task awaiting it.
// The task owns its frame: destroying the task releases what the frame holds.
template <class T>
class [[nodiscard]] Task {
public:
    struct promise_type : PromiseBase {
        std::optional<T> result;

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_value(T value) { result.emplace(std::move(value)); }
    };

    // `co_await task` inside another task: runs `task` as its child and gives
    // its result, or throws its exception at the `co_await`.
    class Awaiter {
    public:
        explicit Awaiter(Task task) : task_(std::move(task)) {}
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        void await_suspend(std::coroutine_handle<Promise> parent) {
            task_.start_under(parent);
        }
        T await_resume() { return task_.take(); }

    private:
        Task task_;
    };

    Task() = default;
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    explicit operator bool() const { return static_cast<bool>(handle_); }

    Awaiter operator co_await() && { return Awaiter(std::move(*this)); }

    // Pushes this task on the driver of `parent`, which is suspending: the
    // driver runs this task next and resumes `parent` when it has finished.
    template <class Promise>
    void start_under(std::coroutine_handle<Promise> parent);

    // The result of the finished task, or its exception. The frame is released
    // first, so nothing of the child outlives the hand-over.
    T take() {
        auto& p = handle_.promise();
        std::exception_ptr error = std::move(p.error);
        std::optional<T> result = std::move(p.result);
        reset();
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }

private:
    friend class Driver;
    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}

    void reset() {
        // Destroying a suspended frame destroys what it holds, children included.
        if (handle_) handle_.destroy();
        handle_ = {};
    }

    std::coroutine_handle<promise_type> handle_;
};

// Runs a root task and every task it awaits, without native recursion: the
// suspended chain lives in `stack_`, the innermost running task on top.
class Driver {
public:
    template <class T>
    T run(Task<T> root) {
        push(root.handle_, root.handle_.promise());
        while (!stack_.empty()) {
            std::coroutine_handle<> top = stack_.back();
            top.resume();
            // A task that is not done has pushed the child it awaits.
            if (top.done()) stack_.pop_back();
        }
        return root.take();
    }

    void push(std::coroutine_handle<> task, PromiseBase& promise) {
        promise.driver = this;
        stack_.push_back(task);
    }

private:
    // Not owned: each task is owned by its parent's awaiter, the root by `run`.
    std::vector<std::coroutine_handle<>> stack_;
};

template <class T>
template <class Promise>
void Task<T>::start_under(std::coroutine_handle<Promise> parent) {
    parent.promise().driver->push(handle_, handle_.promise());
}

}  // namespace zt::co
