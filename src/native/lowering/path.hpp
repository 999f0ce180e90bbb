// The path of nodes being lowered on the calling thread. Lowering runs
// without the interpreter's recursion limit, so a tree that contains itself
// would be lowered until memory runs out: every node being converted is on its
// thread's path (through Python conversions too), and a node met again on its
// own path is refused. Such a node has no text, so the error's path names the
// nodes above it by class.
#pragma once

#include "interop/py.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zt::lowering {

// The nodes being converted on this thread, outermost first: those of every
// conversion under way, native or through Python, so a tree that contains
// itself through a caller's conversion is found too. Each node is held by the
// frame converting it for as long as it is here. Threads lowering one model
// at the same time have paths of their own.
struct Path {
    std::vector<PyObject*> nodes;
    // After a node was met inside itself: the nodes below `cyclic` were on the
    // path then, so each contains itself somewhere below and has no finite
    // text to put in front of an error; those from `repeated` on lie below the
    // first node met again, and add nothing to the error's path.
    std::size_t cyclic = 0;
    std::size_t repeated = 0;
};

// `value.__class__.__name__` as text.
std::string class_name(py::handle value);

// The text of the error that refuses `node` when it is already on the path:
// its conversion would meet it again below itself without end. The path is
// marked for `prefix_of`. Empty while `node` is not on the path.
std::optional<std::string> repetition(py::handle node);

// A node's place on the path, for as long as its conversion runs.
class OnPath {
public:
    OnPath() = default;
    OnPath(OnPath&& other) noexcept
        : path_(std::exchange(other.path_, nullptr)), node_(std::exchange(other.node_, nullptr)) {}
    OnPath& operator=(OnPath&& other) noexcept {
        if (this != &other) {
            leave();
            path_ = std::exchange(other.path_, nullptr);
            node_ = std::exchange(other.node_, nullptr);
        }
        return *this;
    }
    OnPath(const OnPath&) = delete;
    OnPath& operator=(const OnPath&) = delete;
    ~OnPath() { leave(); }

    // Puts `node` on the path; `repetition` has found it not there yet.
    static OnPath enter(py::handle node);

private:
    void leave();

    Path* path_ = nullptr;  // this thread's
    PyObject* node_ = nullptr;
};

// What `expr` (on the path) puts in front of an error that passes it: its
// text; its class name when it contains itself; nothing below the first node
// met again.
enum class Prefix { Text, ClassName, Nothing };

Prefix prefix_of(py::handle expr);

}  // namespace zt::lowering
