#pragma once
// Option enumerations shared by the correlation, matrix and RMSD plans.

#include <cstdint>
#include <string_view>

#include "sylo/core/error.hpp"

namespace sylo::engine {

// How atoms of a selection are grouped into particles. A residue is a run
// of the file (core::system_residue_index), under Resid and ResidChain
// alike; Segid groups by segment id (the chain where the file has none).
enum class GroupBy : std::uint8_t { Atom = 0, Resid = 1, Chain = 2, ResidChain = 3, Segid = 4 };

// Lag strategy of the correlators.
enum class LagMode : std::uint8_t { Auto = 0, MultiTau = 1, Ring = 2, Fft = 3 };

enum class MatrixMode : std::uint8_t { Dist = 0, Covar = 1, MwCovar = 2, Correl = 3 };

enum class PairwiseRmsdMetric : std::uint8_t { Rms = 0, NoFit = 1, Dme = 2 };

// Exact, case-sensitive; "resid_chain" and "chain_resid" are the same grouping.
core::TrajResult<GroupBy> parse_group_by(std::string_view text);

}  // namespace sylo::engine
