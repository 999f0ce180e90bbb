// Read first by every source of the native core (CMake passes it with
// -include; no source includes it). The core is the interface of
// libzt_native.so, which every extension module links: its functions and
// classes keep default visibility even where their signatures use pybind11's
// types. GCC would otherwise give them the hidden visibility of those types,
// and the modules could not link. pybind11's own namespace stays hidden (its
// namespace attribute wins over the pragma), as do the modules' code and
// pybind11's internals inside each module.
#pragma once
#pragma GCC visibility push(default)
