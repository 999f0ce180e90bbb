#include "lowering/path.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <unordered_map>

namespace zt::lowering {

namespace {

Path& path() {
    thread_local Path p;
    return p;
}

// The first node of `nodes` followed by `next` met again further down: its
// first position and the one where it is met again.
std::pair<std::size_t, std::size_t> first_repetition(const std::vector<PyObject*>& nodes, PyObject* next) {
    std::unordered_map<PyObject*, std::size_t> first;
    for (std::size_t k = 0; k <= nodes.size(); ++k) {
        auto [at, fresh] = first.emplace(k < nodes.size() ? nodes[k] : next, k);
        if (!fresh) return {at->second, k};
    }
    return {nodes.size(), nodes.size()};
}

}  // namespace

std::string class_name(py::handle value) { return str_text(attr(attr(value, "__class__"), "__name__")); }

// Lowering for ever repeats the path with some period, so the node is
// compared with the one at depth 2^k - 1, the deepest such (Brent's cycle
// finding): the repetition is met once the path is about twice as deep as
// the period and the part above it, at the cost of one comparison per
// node. The error then names the first node met again, with the path down
// to where it is met again.
std::optional<std::string> repetition(py::handle node) {
    Path& p = path();
    const std::size_t depth = p.nodes.size();
    if (depth > 0 && p.nodes[std::bit_floor(depth) - 1] == node.ptr()) {
        auto [first, again] = first_repetition(p.nodes, node.ptr());
        const std::size_t levels = again - first;
        py::handle repeated(again < depth ? p.nodes[again] : node.ptr());
        p.cyclic = depth;
        p.repeated = again;
        return class_name(repeated) + " contains itself " + std::to_string(levels) +
               (levels == 1 ? " level" : " levels") + " down, so it cannot be converted.";
    }
    return std::nullopt;
}

OnPath OnPath::enter(py::handle node) {
    Path& p = path();
    p.nodes.push_back(node.ptr());
    OnPath entry;
    entry.path_ = &p;
    entry.node_ = node.ptr();
    return entry;
}

void OnPath::leave() {
    if (!node_) return;
    Path& p = *path_;
    // Entries leave in the reverse order of entering; a later one first
    // would be found here all the same.
    if (!p.nodes.empty() && p.nodes.back() == node_) {
        p.nodes.pop_back();
    } else {
        auto at = std::find(p.nodes.rbegin(), p.nodes.rend(), node_);
        if (at != p.nodes.rend()) p.nodes.erase(std::next(at).base());
    }
    p.cyclic = std::min(p.cyclic, p.nodes.size());
    node_ = nullptr;
}

Prefix prefix_of(py::handle expr) {
    const Path& p = path();
    std::size_t k = p.nodes.size();
    while (k > 0 && p.nodes[k - 1] != expr.ptr()) --k;
    if (k == 0 || k - 1 >= p.cyclic) return Prefix::Text;
    return k - 1 >= p.repeated ? Prefix::Nothing : Prefix::ClassName;
}

}  // namespace zt::lowering
