#pragma once
// The xTB reference of a SMILES molecule: a 3-D embedding, then xtb run
// twice in a private working directory (geometry optimisation, then a
// short MD), leaving the optimised geometry and, when the MD worked, its
// trajectory.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::cg {

struct XtbRunSettings {
  std::string gfn = "gfnff";
  double temperature_k = 298.15;
  double time_ps = 10.0;
  double timestep_fs = 1.0;
  double dump_fs = 100.0;
  std::uint64_t seed = 42;
};

struct XtbReferenceOutput {
  std::string optimized_xyz;              // <work>/xtbopt.xyz
  std::optional<std::string> trajectory;  // <work>/xtb.trj when the MD succeeded
};

// A molecule with 3-D coordinates (Å), heavy atoms first in SMILES order.
struct EmbeddedMolecule {
  std::vector<std::string> symbols;
  std::vector<std::array<double, 3>> coords;
  std::int64_t net_charge = 0;
};

// Empty molecule when no conformer could be made; an error only when the
// embedding facility itself cannot run.
using XtbEmbedFn = std::function<std::expected<EmbeddedMolecule, std::string>(
    const std::string& smiles, std::uint64_t seed)>;

// RDKit (AddHs, then ETKDG seeded with `seed`) in a child process of
// `interpreter`; a clear error when RDKit is missing there.
std::expected<EmbeddedMolecule, std::string> cg_rdkit_embed_smiles(
    const std::string& smiles, std::uint64_t seed, const std::string& interpreter = "python3");

// The request's optional xtb block (may be null) with its defaults.
XtbRunSettings cg_resolve_xtb_settings(const common::JsonValue* xtb);

// Appends xtb's method switches for `method` to `argv`.
void xtb_method_args(std::vector<std::string>& argv, std::string_view method);

// "initial.xyz" and "md.inp" texts. The MD starts from "mdrestart"
// (restart=true), so its velocities come from the run's seed.
std::string xtb_initial_xyz(const EmbeddedMolecule& molecule);
std::string xtb_md_input(const XtbRunSettings& settings);

// xtb's "mdrestart" text for `molecule` (Å): positions in bohr and
// Maxwell-Boltzmann velocities at `temperature_k` (atomic units, no net
// momentum) drawn from `seed`, so one seed always starts the same MD.
// Masses are those xtb's MD uses (hydrogen 4 u).
std::string xtb_md_restart(const EmbeddedMolecule& molecule, double temperature_k,
                           std::uint64_t seed);

// The atoms of an XYZ text (first frame); an error naming the line that
// does not read.
std::expected<EmbeddedMolecule, std::string> xtb_read_xyz(std::string_view text);

struct XtbRunOptions {
  XtbEmbedFn embed;  // empty: RDKit in `interpreter`
  std::string interpreter = "python3";
  std::chrono::milliseconds timeout{std::chrono::hours(12)};  // per xtb process
};

// Works in `base_dir`/`name`_xtb_work, which stays on disk in every case.
std::expected<XtbReferenceOutput, std::string> run_xtb_reference(const std::string& name,
                                                                 const std::string& smiles,
                                                                 const std::string& base_dir,
                                                                 const XtbRunSettings& settings,
                                                                 const XtbRunOptions& options = {});

// A run name or output path that would land outside the output directory
// (absolute, or with a ".." component) fails with
// "<field> must stay inside output.out_dir: '<value>'".
std::expected<void, std::string> cg_check_inside_out_dir(std::string_view field,
                                                         std::string_view value);

}  // namespace kelm::cg
