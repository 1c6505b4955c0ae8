#pragma once
// The QM engine adapters: ORCA, Psi4 and Multiwfn runs as child processes,
// their output parsers, charge manifests with projections, and the RESP2
// workflow. Every entry returns a QmRunOutcome; nothing throws.

#include <chrono>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::qm {

using kelm::common::JsonValue;

struct QmArtifact {
  std::string path;
  std::string format;
  std::string kind;
  friend bool operator==(const QmArtifact&, const QmArtifact&) = default;
};
QmArtifact qm_new_artifact(std::string_view path, std::string_view format, std::string_view kind);
JsonValue qm_artifact_to_value(const QmArtifact& a);

struct QmRunOutcome {
  std::string status = "ok";
  std::int32_t exit_code = 0;
  std::optional<double> energy_hartree;
  std::optional<std::uint64_t> n_atoms;
  std::optional<bool> converged;
  std::vector<QmArtifact> artifacts;
  std::vector<std::string> warnings;
  std::optional<std::vector<std::string>> command;
  JsonValue properties = JsonValue(kelm::common::JsonObject{});
  std::optional<std::string> engine_version;  // as the engine's output states it
};

QmRunOutcome qm_error_outcome(std::string message, std::int32_t exit_code);
QmRunOutcome qm_error_outcome_coded(std::string code, std::string message, std::int32_t exit_code);
// {"errors": [{"code", "message"}]}
JsonValue qm_errors_property(std::string code, std::string message);

// Time limits of outside programs: engine runs (72 h unless changed) and
// the grace between SIGTERM and SIGKILL. Tests shorten them.
std::chrono::milliseconds qm_engine_time_limit();
void qm_set_engine_time_limit(std::chrono::milliseconds limit);

// Molecule loading for ORCA jobs.
struct QmLoadedMolecule {
  std::vector<kelm::structure::StructureAtom> atoms;
  std::string units;
  std::optional<std::string> source_path;
  std::optional<std::string> source_format;
  std::int32_t charge = 0;
  std::uint32_t multiplicity = 1;
};
[[nodiscard]] std::expected<QmLoadedMolecule, std::string> qm_load_molecule(
    const JsonValue& molecule_spec);
// The atoms of a molecule file as a run reads them: refused where the file
// does not read, holds no atoms or a coordinate that is not a number.
[[nodiscard]] std::expected<std::vector<kelm::structure::StructureAtom>, std::string>
qm_read_molecule_atoms(const std::string& path, const std::optional<std::string>& format);
// The atoms a frame and the frames of a trajectory source's file, counted
// as its reader steps through it; a structure format no trajectory reader
// takes is one frame of the atoms it reads.
struct QmFrameCount {
  std::size_t atoms = 0;
  std::size_t frames = 0;
};
[[nodiscard]] std::expected<QmFrameCount, std::string> qm_count_source_frames(
    const std::string& path, const std::optional<std::string>& format);
// The refusal of a molecule source whose kind the loader cannot read.
std::optional<std::string> qm_molecule_source_kind_error(const JsonValue& source);
// An atom as the coordinate block names it: its element, else its name,
// trimmed.
std::string_view qm_atom_label(const kelm::structure::StructureAtom& a);
std::string qm_render_orca_xyz_block(const QmLoadedMolecule& m);
JsonValue qm_molecule_provenance(const QmLoadedMolecule& m);
// Fixed eight-decimal text of a single-precision coordinate (exact value,
// rounded half to even).
std::string qm_format_coordinate(float v);

// Output inspection.
struct InspectedAtom {
  std::string element;
  double x = 0, y = 0, z = 0;
};
struct ChargeAnalysis {
  std::string model;
  std::vector<double> atom_charges_e;
  std::optional<double> total_charge_e;
};
struct NmrShielding {
  std::uint64_t atom_index = 0;
  std::string element;
  double isotropic_ppm = 0;
  std::optional<double> anisotropy_ppm;
};
struct QmOutputInspection {
  std::string status = "ok";
  std::string engine;
  std::string path;
  std::optional<std::string> convergence_status;
  std::optional<double> final_energy_hartree;
  std::vector<std::string> warnings;
  std::vector<std::string> fatal_errors;
  std::optional<std::vector<InspectedAtom>> optimized_geometry;
  bool esp = false;  // the output mentions an ESP or CHELPG calculation
  std::vector<double> frequencies_cm1;
  std::optional<std::uint64_t> imaginary_frequency_count;
  std::vector<ChargeAnalysis> charge_analysis;
  std::vector<NmrShielding> nmr_shielding;
};
QmOutputInspection qm_parse_orca_output(std::string_view path, std::string_view text);
QmOutputInspection qm_parse_psi4_output(std::string_view path, std::string_view text);
QmOutputInspection qm_parse_xtb_output(std::string_view path, std::string_view text);
[[nodiscard]] std::expected<QmOutputInspection, std::string> qm_inspect_dispatch(
    const std::string& path, std::string_view engine);
JsonValue qm_inspection_record(const QmOutputInspection& r);
std::optional<double> qm_number_after_marker(std::string_view line, std::string_view marker);
// What a Psi4 output prints beside its energy; the last block of each kind
// stands (an optimisation prints one per step).
struct Psi4Results {
  std::optional<std::string> version;  // "1.3.2" of "Psi4 1.3.2 release"
  std::optional<std::uint64_t> n_atoms;  // rows of the last geometry block
  std::vector<std::array<double, 3>> gradient_hartree_per_bohr;  // "-Total Gradient:"
  std::optional<std::array<double, 3>> dipole_debye;             // "Dipole Moment: [D]"
  std::vector<double> mulliken_charges_e;                        // "Mulliken Charges: (a.u.)"
};
Psi4Results qm_scan_psi4_results(std::string_view text);
// The result properties that hold them.
inline constexpr std::string_view kQmGradientProperty = "gradient_hartree_per_bohr";
inline constexpr std::string_view kQmDipoleProperty = "dipole_debye";
inline constexpr std::string_view kQmMullikenProperty = "mulliken_charges_e";

// ORCA.
std::string qm_render_orca_input(const JsonValue& request, const QmLoadedMolecule& molecule);
std::optional<std::string> qm_resolve_orca(const JsonValue& request);
QmRunOutcome qm_run_orca_job(const JsonValue& request);
QmRunOutcome qm_run_orca_generic(const JsonValue& request);
QmRunOutcome qm_orca_task_dispatch(const JsonValue& request);
// The derived-energy components: a settings object describing a molecule
// file turned into a molecule spec on the request's molecule, the name of
// a binding-energy fragment, and the two components of a pair task.
[[nodiscard]] std::expected<JsonValue, std::string> qm_orca_component_molecule(
    const JsonValue& component, const JsonValue& base_molecule);
std::string qm_orca_fragment_name(const JsonValue& element, std::size_t index);
struct QmOrcaPairTask {
  std::string reference, target;
};
std::optional<QmOrcaPairTask> qm_orca_pair_task(std::string_view kind);
std::string qm_orca_pair_target_missing(std::string_view kind, std::string_view target);
inline constexpr std::string_view kQmOrcaFragmentsMissing =
    "binding_energy requires engine.settings.fragments as a non-empty array";
// None: no .gbw to export; a path; or a failure message.
struct OrcaMoldenResult {
  std::optional<std::string> path;
  std::optional<std::string> error;
};
OrcaMoldenResult qm_orca_export_molden(const JsonValue& settings, const std::string& orca,
                                       const std::string& work_dir, const std::string& base);
// The directory part of a program path: none for "" and "/"; empty for a
// bare name.
std::optional<std::string> qm_path_parent(std::string_view path);

// Psi4.
std::optional<std::string> qm_resolve_psi4(const JsonValue& request);
QmRunOutcome qm_run_psi4_entry(const JsonValue& request);

// Multiwfn.
struct MultiwfnRecipe {
  std::string name;
  std::string script;
  std::vector<std::string> expected_outputs;
  std::optional<std::string> charge_model;
};
[[nodiscard]] std::expected<MultiwfnRecipe, std::string> qm_multiwfn_menu_script(
    const JsonValue& request, const std::string& input);
MultiwfnRecipe qm_multiwfn_resp_two_stage(const std::string& input);
std::string qm_multiwfn_grid_quality(const JsonValue& settings);
std::string qm_multiwfn_charge_table_name(const std::string& input);
std::optional<std::string> qm_resolve_multiwfn(const JsonValue& request);
std::vector<std::pair<std::string, std::string>> qm_multiwfn_environment(
    const JsonValue& settings, const std::string& executable);
QmRunOutcome qm_run_multiwfn(const JsonValue& request);

struct ChargeTableRow {
  std::string element;
  double x = 0, y = 0, z = 0, charge = 0;
};
std::optional<std::vector<ChargeTableRow>> qm_read_charge_table(const std::string& path);
std::string qm_charge_table_text(const std::vector<ChargeTableRow>& rows);
std::optional<std::uint64_t> qm_cube_point_count(const std::string& path);
double qm_multiwfn_resp2_delta(const JsonValue& settings);
// The RESP2 path of a Multiwfn task, its two input settings (the key that
// gave each and its file) and the refusal when one is absent.
bool qm_multiwfn_resp2_task(const JsonValue& task);
std::optional<std::pair<std::string, std::string>> qm_multiwfn_resp2_input(
    const JsonValue& settings, bool gas);
inline constexpr std::string_view kQmMultiwfnInputMissing =
    "Multiwfn requires molecule.source.path or engine.settings.input_file";
inline constexpr std::string_view kQmResp2InputMissing =
    "RESP2 requires engine.settings.gas_input_file and engine.settings.solvent_input_file";

// Projection of fitted charges; none when the settings ask for none or it
// cannot be made. Each rule, set or whole projection dropped adds a warning.
std::optional<JsonValue> qm_apply_charge_projection(const JsonValue& settings,
                                                    const std::vector<double>& charges,
                                                    std::vector<std::string>* warnings = nullptr);

// RESP2 workflow.
QmRunOutcome qm_run_resp2_workflow(const JsonValue& request);

// Shortest decimal text of a double without an exponent ("0.5", "1").
std::string qm_plain_decimal(double v);

}  // namespace kelm::qm
