#include "interop/coroutine.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using zt::co::Driver;
using zt::co::Task;

namespace {

// Counts the frames alive, to show that every frame is released.
struct Alive {
    static inline int count = 0;
    Alive() { ++count; }
    Alive(const Alive&) = delete;
    ~Alive() { --count; }
};

// A chain of `n` tasks, each awaiting the next; the deepest one throws when
// asked to.
Task<long> chain(long n, bool throw_at_bottom) {
    Alive alive;
    if (n == 0) {
        if (throw_at_bottom) throw std::runtime_error("bottom");
        co_return 0;
    }
    long below = co_await chain(n - 1, throw_at_bottom);
    co_return below + 1;
}

// Runs `fn` on a thread with a small stack: a walk that used one C frame per
// level would overflow it many times over.
void on_small_stack(std::function<void()> fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(Coroutine, NestsFarDeeperThanTheStackAllows) {
    constexpr long depth = 100000;
    long got = -1;
    int alive_after = -1;
    std::string error;
    on_small_stack([&] {
        got = Driver().run(chain(depth, false));
        try {
            Driver().run(chain(depth, true));
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        alive_after = Alive::count;
    });
    EXPECT_EQ(got, depth);
    EXPECT_EQ(error, "bottom");  // passed up through every level
    EXPECT_EQ(alive_after, 0);
}

Task<std::string> labelled_leaf(int level) { co_return "|" + std::to_string(level); }

// Catches the child's error, names its own level in a new one, and goes on
// with the next child when `recover` is set.
Task<std::string> labelled(int level, bool recover) {
    if (level == 0) throw std::runtime_error("leaf");
    std::string out;
    try {
        out = co_await labelled(level - 1, recover);
    } catch (const std::runtime_error& e) {
        if (!recover) throw std::runtime_error(std::to_string(level) + " -> " + e.what());
        out = "recovered";
    }
    // The task goes on awaiting after a failed child.
    out += co_await labelled_leaf(level);
    co_return out;
}

TEST(Coroutine, ExceptionsPassThroughAwaitsAndCanBeCaught) {
    try {
        Driver().run(labelled(3, false));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "3 -> 2 -> 1 -> leaf");
    }
    EXPECT_EQ(Driver().run(labelled(3, true)), "recovered|1|2|3");
}

// Move-only results, several children in sequence, each result in its place.
Task<std::unique_ptr<std::vector<int>>> tree(int n) {
    auto out = std::make_unique<std::vector<int>>();
    if (n > 0) {
        auto left = co_await tree(n - 1);
        auto right = co_await tree(n - 2 < 0 ? 0 : n - 2);
        out->insert(out->end(), left->begin(), left->end());
        out->push_back(n);
        out->insert(out->end(), right->begin(), right->end());
    }
    co_return out;
}

TEST(Coroutine, PassesResultsBackInOrder) {
    auto got = Driver().run(tree(4));
    EXPECT_EQ(*got, (std::vector<int>{1, 2, 3, 1, 4, 1, 2}));
}

// A task may run a driver of its own inside its body, as a conversion does
// when it calls back into Python, which lowers a subtree with a new driver.
Task<long> reentrant(int n) {
    if (n == 0) co_return 0;
    long inner = Driver().run(chain(50, false));
    long below = co_await reentrant(n - 1);
    co_return inner + below;
}

TEST(Coroutine, DriversNestInsideTasks) {
    EXPECT_EQ(Driver().run(reentrant(20)), 20 * 50);
    EXPECT_EQ(Alive::count, 0);
}

}  // namespace
