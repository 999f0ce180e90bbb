// The decoding of a dimod sample set of a DimodBuilder's model into a
// zt.SampleSet: sparse solutions per decision variable (cqm/solutions.hpp),
// energies, objective values and constraint violations (cqm/violations.hpp).
#pragma once

#include "cqm/violations.hpp"

namespace zt::cqm {

// `decode_from_cqm_result(self, sampleset)`. The samples are read from the
// record (`record["sample"]`), not from `samples()`, which sorts them by
// energy: solution k, its occurrence count, energy and violation all belong
// to record row k.
py::object decode_from_cqm_result(const DecodingModule& module, py::handle self, py::handle sampleset);

}  // namespace zt::cqm
