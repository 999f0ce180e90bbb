// The value of our own polynomial on one sample, exactly as the interpreter
// computes it step by step (see plain.hpp for the order of the steps).
#pragma once

#include "decode/plain.hpp"

namespace zt::decode {

// The value of `expr` (which has terms) on the exact dict `sample`: each step
// runs in doubles while its operands are plain numbers, and through the
// interpreter's number protocol from the first that is not, continuing from
// the state reached, so that every operation runs once, on the operands
// Python's loop would give it.
//
// Python code can run in that arithmetic, in a lookup (a sample key's own
// comparison), and in a signal handler; the walk keeps nothing borrowed across
// it. A dict Python holds is walked through its own item iterator, as Python's
// loop walks it (a dict replaced meanwhile is read to its end, one changed in
// size raises RuntimeError). Native terms are walked over a copy once any of
// that code may run, so the terms are those the walk started from. A sample
// not much larger than the polynomial is read whole into native form while no
// Python code has run since (a signal handler that returns counts as running
// after the walk); otherwise each factor is looked up as `dict.get(i, 0)` does.
py::object polynomial_value(const SubstitutedExpr& expr, py::handle sample);

}  // namespace zt::decode
