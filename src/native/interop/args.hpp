// Argument binding for functions and methods defined from C++, with the
// interpreter's own messages for wrong counts and keywords.
#pragma once

#include "interop/py.hpp"

#include <functional>
#include <initializer_list>
#include <vector>

namespace zt {

// The shape of a Python-visible signature. `params` lists every parameter,
// `self` or `cls` included for methods. The first `npositional` may be passed
// by position (the rest are keyword-only); the first `nrequired` must be given.
// Parameters past `nrequired` take their default when absent. `rest` says
// what becomes of further arguments.
struct Signature {
    enum class Rest {
        none,     // further positional arguments and unknown keywords are refused
        args,     // further positional arguments are collected (`*args`, see `Args::rest`)
        dropped,  // further positional and keyword arguments are taken and dropped (`*args, **kwargs`)
    };

    const char* name;
    std::vector<const char*> params;
    std::size_t npositional;
    std::size_t nrequired;
    Rest rest = Rest::none;

    // Every parameter required, by position or by keyword.
    Signature(const char* name, std::initializer_list<const char*> params);
    Signature(const char* name, std::initializer_list<const char*> params, std::size_t npositional,
              std::size_t nrequired);
};

// The Python objects a function's implementation uses besides its arguments
// (a class it builds, a predicate it calls). The function owns them and shows
// them to the cyclic collector, as a Python closure shows its cells, so a cycle
// through them is collected. An implementation reads them as
// `Args::captured(i)` and keeps no other owned Python object in its lambda.
using Captures = std::vector<py::object>;

// Bound arguments, one slot per parameter; an absent optional one is empty.
class Args {
public:
    explicit Args(std::size_t n) : values_(n) {}
    py::handle operator[](std::size_t i) const { return values_[i]; }
    bool has(std::size_t i) const { return values_[i].ptr() != nullptr; }
    py::handle get_or(std::size_t i, py::handle fallback) const { return has(i) ? values_[i] : fallback; }
    void set(std::size_t i, py::handle v) { values_[i] = v; }
    std::size_t size() const { return values_.size(); }
    // The positional arguments collected by a signature with `Rest::args` (a tuple).
    py::handle rest() const { return rest_; }
    void set_rest(py::object rest) { rest_ = std::move(rest); }
    // The function's `i`-th captured object (see `Captures`), held by the
    // function for the length of the call.
    py::handle captured(std::size_t i) const { return captured_->at(i); }
    void set_captured(const Captures* captured) { captured_ = captured; }

private:
    std::vector<py::handle> values_;
    py::object rest_;
    const Captures* captured_ = nullptr;
};

// Binds a call's positional tuple and keyword dict (may be null) to `sig`.
// The handles borrow from the call's own tuple and dict.
Args bind_args(const Signature& sig, PyObject* args, PyObject* kwargs);

using Impl = std::function<py::object(const Args&)>;

// A plain function with exact argument handling. It owns `impl` and
// `captured` until the interpreter frees the function, and holds them for the
// length of each of its calls, however the call drops its last reference.
py::object make_function(const Signature& sig, Impl impl, py::handle scope, const char* doc = nullptr,
                         Captures captured = {});
// Defines a function in a module under `sig.name`.
void def_function(py::module_& m, const Signature& sig, Impl impl, const char* doc = nullptr, Captures captured = {});
// Defines an instance method (binding `self` as the first parameter) or a class
// method (binding `cls`) on a class created from C++. A method may carry a
// docstring (a string literal: it is kept, not copied).
void def_method(py::handle cls, const Signature& sig, Impl impl, const char* doc = nullptr, Captures captured = {});
void def_classmethod(py::handle cls, const Signature& sig, Impl impl, Captures captured = {});

}  // namespace zt
