// Calls with keyword arguments: `call_kw(f, x, "kind"_kw = kind)` is
// `f(x, kind=kind)`.
//
// pybind11's own keyword call (`f(x, "kind"_a = kind)`) does not check the
// tuple of keyword names it builds: when that allocation fails, the keywords
// are passed as positional arguments while the MemoryError is still set, and
// the callee reports a SystemError. This call checks every step, so a failed
// allocation comes back as the MemoryError it is.
#pragma once

#include "interop/py.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace zt {

// One keyword argument of `call_kw`.
struct Keyword {
    const char* name;
    py::object value;
};

// The left side of `"name"_kw = value`.
struct KeywordName {
    const char* name;
    template <class T>
    Keyword operator=(T&& value) const {
        return Keyword{name, as_object(std::forward<T>(value))};
    }

    // A Python object as it is; a C++ number or string converted (a failed
    // allocation throws with its MemoryError set).
    template <class T>
    static py::object as_object(T&& value) {
        using V = std::remove_cvref_t<T>;
        if constexpr (std::is_convertible_v<T, py::handle>)
            return py::reinterpret_borrow<py::object>(py::handle(value));
        else if constexpr (std::is_convertible_v<T, const char*>) return py::str(value);
        else if constexpr (std::is_same_v<V, bool>) return py::bool_(value);
        else if constexpr (std::is_integral_v<V>) return py::int_(value);
        else {
            static_assert(std::is_floating_point_v<V>, "a Python object, a number or a string");
            return py::float_(value);
        }
    }
};

inline namespace literals {
inline KeywordName operator""_kw(const char* name, std::size_t) { return KeywordName{name}; }
}  // namespace literals

// Calls `callable` with `npositional` positional arguments followed by the
// values of `keywords` (`nkeywords` of them), as the interpreter's vectorcall
// takes them: `args[0]` is free for the callee's use, the arguments start at
// `args[1]`.
py::object vectorcall_kw(py::handle callable, PyObject** args, std::size_t npositional, const Keyword* keywords,
                         std::size_t nkeywords);

namespace detail {

template <class T>
constexpr bool is_keyword = std::is_same_v<std::remove_cvref_t<T>, Keyword>;

// True when no positional argument follows a keyword one.
template <class... A>
constexpr bool keywords_last() {
    bool seen_keyword = false;
    bool ok = true;
    ((is_keyword<A> ? (seen_keyword = true) : (ok = ok && !seen_keyword)), ...);
    return ok;
}

}  // namespace detail

template <class... A>
py::object call_kw(py::handle callable, A&&... args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments come after the positional ones");
    constexpr std::size_t nkeywords = (std::size_t{0} + ... + (detail::is_keyword<A> ? 1 : 0));
    constexpr std::size_t npositional = sizeof...(A) - nkeywords;
    std::array<py::object, npositional + 1> positional;  // [0] stays empty for the callee
    std::array<Keyword, nkeywords + 1> keywords;
    std::size_t p = 1, k = 0;
    auto collect = [&](auto&& arg) {
        if constexpr (detail::is_keyword<decltype(arg)>) keywords[k++] = std::forward<decltype(arg)>(arg);
        else positional[p++] = KeywordName::as_object(std::forward<decltype(arg)>(arg));
    };
    (collect(std::forward<A>(args)), ...);
    std::array<PyObject*, npositional + nkeywords + 1> stack{};
    for (std::size_t i = 1; i <= npositional; ++i) stack[i] = positional[i].ptr();
    for (std::size_t i = 0; i < nkeywords; ++i) stack[npositional + 1 + i] = keywords[i].value.ptr();
    return vectorcall_kw(callable, stack.data(), npositional, keywords.data(), nkeywords);
}

}  // namespace zt
