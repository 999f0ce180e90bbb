// The names a module's functions look up at call time, and whether each is
// still the object the module bound at import. A module calls its
// collaborators through its own namespace, so a caller who rebinds one is
// honoured; a native fast path may stand in for a collaborator only while
// the name still holds the module's own object.
//
// The namespace and every remembered object are held by strong references
// for the life of the process: a rebound original cannot be freed and its
// address reused by another object, which would then pass for the module's own.
#pragma once

#include "interop/py.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zt {

class ModuleNames {
public:
    // Reads the namespace of `module` after its body has bound everything and
    // remembers what each of `own` is bound to now. A name may be dotted
    // ("np.sum": the attribute `sum` of what `np` is bound to). The object is
    // never freed (it outlives the interpreter's teardown safely), so a module
    // keeps the pointer in a plain static.
    // The record is also filed under the module's `__name__`, for `of`.
    static ModuleNames* create(py::handle module, std::initializer_list<const char*> own);

    // The record module `module_name` made at its own import (importing it
    // first when it is not loaded yet). A module whose fast path stands in for
    // another module's collaborator asks that module's record, which was made
    // before any caller could rebind the name; a record of its own made later
    // would take a name rebound in between for the original.
    static const ModuleNames& of(const char* module_name);

    // `name` as the module's code would read it now: the namespace, then the
    // builtins; NameError when neither binds it. A dotted name reads the
    // attribute of what its first part is bound to.
    py::object get(const char* name) const;

    // True while `name` (one of those given to `create`) is bound to the object
    // remembered for it. A lookup that fails counts as not own; its error is
    // dropped, and the Python route raises it where the code would.
    bool is_own(const char* name) const;
    // True while every one of `names` is own.
    bool all_own(std::initializer_list<const char*> names) const;

    // The object `name` (one of those given to `create`) was bound to at
    // import, whatever the namespace holds now: for a fast path that asks
    // whether an argument is the module's own object.
    py::handle original(const char* name) const;

    // The module's namespace.
    py::handle ns() const { return ns_; }

private:
    // One remembered name. Callers pass the same string literals to `create`
    // and to the checks, so the text's address finds it at the first try.
    struct Own {
        const char* literal;
        std::string name;
        py::object key;  // the interned name in the namespace; null when dotted
        py::object original;
    };

    explicit ModuleNames(py::object ns) : ns_(std::move(ns)) {}
    py::object lookup(const char* name) const;    // null when absent
    py::object lookup_key(PyObject* key) const;  // namespace, then builtins; null when absent
    const Own& remembered(const char* name) const;

    py::object ns_;
    std::vector<Own> own_;
};

}  // namespace zt
