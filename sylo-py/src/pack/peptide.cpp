// pep_build and pep_mutate: arguments in, a peptide built, read or mutated,
// written to a file or printed on standard output; builder texts become
// RuntimeError.
#include "pack/peptide.hpp"

#include <optional>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/pep/build.hpp"
#include "kelm/pep/mutate.hpp"
#include "kelm/pep/output.hpp"
#include "kelm/pep/build_doc.hpp"
#include "sylo/core/utf8.hpp"

namespace sylo::py {

namespace pep = kelm::pep;

namespace {

using OptText = std::optional<std::string>;
using OptAngles = std::optional<std::vector<double>>;

// A peptide-builder error text as RuntimeError.
[[noreturn]] void py_runtime_error_from_text(std::string text) { throw_runtime_error(text); }

// Unwraps a builder result: the value is moved out, or its error text is raised as RuntimeError. A
// PepResult<void> has nothing to return, and `if constexpr` drops the return statement for it, so
// the same call serves steps that only succeed or fail.
template <typename T>
T pep_value_or_raise(pep::PepResult<T>&& r) {
  if (!r) py_runtime_error_from_text(std::move(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// These three pair a converter with the argument's name. Texts and angles stay optional, so later
// code can tell "not given" from a value; flags fall back to false.
OptText text_arg(const char* name, PyObject* o) { return arg_opt(name, o, to_string); }
OptAngles angles_arg(const char* name, PyObject* o) { return arg_opt(name, o, to_f64_vec); }
bool flag_arg(const char* name, PyObject* o) { return arg_or(name, o, to_bool, false); }

// An empty format names none.
OptText nonempty(OptText t) { return t && t->empty() ? std::nullopt : std::move(t); }

// No preset gives nullopt, while an unknown name raises. An empty result therefore means only that
// the caller asked for none.
std::optional<pep::BackbonePreset> preset_arg(const OptText& preset) {
  if (!preset) return std::nullopt;
  auto p = pep::pep_parse_preset(*preset);
  if (!p) py_runtime_error_from_text(fmt::format("unknown preset '{}'",
                                                 sylo::core::capped_value(*preset)));
  return p;
}

// A preset decides every backbone angle: explicit angles given with it are
// not used, and the caller is told so with a UserWarning.
void warn_angles_ignored(const std::string& preset, const OptAngles& phi, const OptAngles& psi,
                         const OptAngles& omega) {
  // Collects the names in the fixed order phi, psi, omega. The test is on the optional, not on the
  // vector inside it, so an empty list of angles counts as given.
  std::vector<const char*> given;
  for (const auto& [name, angles] : {std::pair{"phi", &phi}, {"psi", &psi}, {"omega", &omega}})
    if (*angles) given.push_back(name);
  if (given.empty()) return;
  // Joins with commas and a final "and": one name gives "psi is ignored", two give "phi and omega
  // are ignored", three give "phi, psi and omega are ignored".
  std::string list = given[0];
  for (std::size_t i = 1; i < given.size(); ++i)
    list += (i + 1 == given.size() ? " and " : ", ") + std::string(given[i]);
  const std::string text =
      fmt::format("preset '{}' sets the backbone angles; {} {} ignored",
                  sylo::core::capped_value(preset), list, given.size() == 1 ? "is" : "are");
  // PyErr_WarnEx returns a negative value when the caller's warning filter turns warnings into
  // exceptions. The exception is then already set and must be passed on, not replaced.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw PyErrSet{};
}

// Heavy atoms of a built peptide closer than the builder keeps them are
// what no rotamer or helix kink clears: a D residue on a preset's L
// backbone, prolines in a row in a helix, a mutated side chain, explicit
// angles. The caller is told with a UserWarning.
void warn_close_contacts(const pep::PepStructure& s) {
  // `count` takes in each contact of every chain, while `closest` describes only the shortest one.
  // Contacts are looked for chain by chain, so a pair spanning two chains is not among them.
  std::size_t count = 0;
  std::string closest;
  double shortest = pep::kPepMinContact;
  for (const pep::PepChain& chain : s.chains)
    for (const pep::PepContact& c : pep::pep_close_contacts(chain)) {
      ++count;
      // The comparison is strict, so of two equal distances the first found is kept, and the label
      // is formatted only when a contact becomes the new shortest.
      if (!(c.distance < shortest)) continue;
      shortest = c.distance;
      // The indices of a contact are local: the residue index counts within this chain and the
      // atom index within that residue. The label shows the residue's own `resid` instead of the
      // index.
      auto label = [&](std::size_t r, std::size_t a) {
        const pep::PepResidue& res = chain.residues[r];
        return fmt::format("{} {} {}", pep::pep_residue_display_name(res), res.resid,
                           res.atoms[a].name);
      };
      closest = fmt::format("{} and {} at {:.2f} A", label(c.residue_a, c.atom_a),
                            label(c.residue_b, c.atom_b), c.distance);
    }
  if (count == 0) return;
  const std::string text = fmt::format(
      "the built peptide has {} pair{} of heavy atoms closer than {} A that no side-chain rotamer "
      "or helix kink clears; the closest: {}",
      count, count == 1 ? "" : "s", pep::kPepMinContact, closest);
  // This runs before anything is written, so under a filter that raises on UserWarning no output
  // is produced.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw PyErrSet{};
}

// `built`: the peptide was built here, not read from a file.
void finish_and_write(pep::PepStructure& s, bool oxt, bool detect_ss, const OptText& output,
                      const OptText& format, bool built) {
  // The order matters: OXT goes in first, so that the contact count and the written structure both
  // include it.
  if (oxt) pep::pep_add_oxt(s);
  if (built) warn_close_contacts(s);
  if (detect_ss) pep::pep_detect_disulfides(s);
  if (output) {
    auto written = pep::pep_write_structure_file(s, *output, format);
    // The writer reports failures only as text, so an I/O failure is recognised by its "io error:
    // " marker. This depends on the writer's wording; an error without the marker is raised
    // unchanged by the next statement.
    if (!written && written.error().find("io error: ") != std::string::npos)
      refuse_uncreatable_output(*output, written.error());
    pep_value_or_raise(std::move(written));
  }
  else
    pep_value_or_raise(pep::pep_write_structure_text(s, format.value_or("pdb")));
}

// One of the three single-chain roads for a built sequence: preset, explicit
// angles or template angles.
template <typename Preset, typename Angles, typename Plain>
pep::PepStructure build_with_angles(const std::optional<pep::BackbonePreset>& preset,
                                    const OptAngles& phi, const OptAngles& psi,
                                    const OptAngles& omega, Preset&& with_preset,
                                    Angles&& with_angles, Plain&& plain) {
  // The three builders arrive as callables and only the chosen one runs. A preset wins over
  // explicit angles, phi and psi count only as a pair, and with neither of them the plain builder
  // is used.
  if (preset) return pep_value_or_raise(with_preset(*preset));
  if (phi && psi) {
    // The arrays are passed on as views where they can be: omega is a span over the caller's
    // vector, which has to outlive the builder call. It does, since `a` is used only within this
    // block.
    pep::AngleArrays a{*phi, *psi, std::nullopt};
    if (omega) a.omega = std::span<const double>(*omega);
    return pep_value_or_raise(with_angles(a));
  }
  if (phi || psi) py_runtime_error_from_text("must provide both phi and psi or neither");
  return pep_value_or_raise(plain());
}

std::vector<pep::ResidueSpec> parse_three_letter_arg(const std::string& text) {
  // Upper-casing first makes the codes independent of case, so "ala" and "ALA" reach the parser as
  // the same text.
  return pep_value_or_raise(pep::pep_parse_three_letter(kelm::common::unicode_upper(text)));
}

// The sources have a fixed precedence: json_path, then three_letter, then sequence. A lower one
// given along with a higher one is not looked at.
void pep_build_impl(OptText sequence, OptText three_letter, OptText json_path, OptText output,
                    OptText format, bool oxt, OptText preset_text, OptAngles phi, OptAngles psi,
                    OptAngles omega, bool detect_ss) {
  if (json_path) {
    pep::BuildSpec spec = pep_value_or_raise(pep::pep_read_build_spec(*json_path));
    // The warning covers a spec without a chain list, where preset and angles stand at the top
    // level.
    if (spec.chains.empty() && spec.preset)
      warn_angles_ignored(*spec.preset, spec.phi, spec.psi, spec.omega);
    pep::PepStructure s = pep_value_or_raise(pep::pep_build_from_spec(spec));
    // The output and format in the spec take precedence over the arguments, which only fill gaps.
    // An empty format in the spec counts as a gap.
    OptText out = spec.output ? spec.output : output;
    OptText fmt_name = nonempty(spec.format) ? nonempty(spec.format) : format;
    // Both flags are false here, so no OXT or disulfide step follows a build from a spec.
    finish_and_write(s, false, false, out, fmt_name, true);
    return;
  }
  // The preset is checked before the source, so an unknown name is reported even when no sequence
  // was given.
  const auto preset = preset_arg(preset_text);
  if (preset) warn_angles_ignored(*preset_text, phi, psi, omega);
  pep::PepStructure s;
  if (three_letter) {
    const auto residues = parse_three_letter_arg(*three_letter);
    // The callables capture `residues` by reference, which works because build_with_angles calls
    // them before it returns and does not keep them.
    s = build_with_angles(
        preset, phi, psi, omega,
        [&](pep::BackbonePreset p) { return pep::pep_build_residues_preset(residues, p); },
        [&](const pep::AngleArrays& a) { return pep::pep_build_residues_angles(residues, a); },
        [&] { return pep::pep_build_residues(residues); });
  } else if (sequence) {
    s = build_with_angles(
        preset, phi, psi, omega,
        [&](pep::BackbonePreset p) { return pep::pep_build_sequence_preset(*sequence, p); },
        [&](const pep::AngleArrays& a) { return pep::pep_build_sequence_angles(*sequence, a); },
        [&] { return pep::pep_build_sequence(*sequence); });
  } else {
    py_runtime_error_from_text("provide sequence, three_letter, or json_path");
  }
  finish_and_write(s, oxt, detect_ss, output, format, true);
}

void pep_mutate_impl(OptText input_path, OptText sequence, OptText three_letter,
                     std::optional<std::vector<std::string>> mutations, OptText output,
                     OptText format, bool oxt, OptText preset_text, bool detect_ss) {
  // Tested before any reading or building, so a call without mutations, or with an empty list,
  // fails without touching the input file.
  if (!mutations || mutations->empty())
    py_runtime_error_from_text("must provide at least one mutation spec");
  const auto preset = preset_arg(preset_text);
  pep::PepStructure s;
  // The precedence is input_path, three_letter, sequence. A preset shapes only a peptide built
  // here; with input_path its name is still checked but the coordinates come from the file.
  if (input_path) {
    s = pep_value_or_raise(pep::pep_read_structure(*input_path));
  } else if (three_letter) {
    const auto residues = parse_three_letter_arg(*three_letter);
    s = pep_value_or_raise(preset ? pep::pep_build_residues_preset(residues, *preset)
                                  : pep::pep_build_residues(residues));
  } else if (sequence) {
    s = pep_value_or_raise(preset ? pep::pep_build_sequence_preset(*sequence, *preset)
                                  : pep::pep_build_sequence(*sequence));
  } else {
    py_runtime_error_from_text("provide input_path, sequence, or three_letter");
  }
  // Mutations change `s` in place and come before the finishing steps, so OXT, close contacts and
  // disulfides are worked out on the mutated residues.
  pep_value_or_raise(pep::pep_apply_mutations(s, *mutations));
  // Without an input_path the structure was built here, and only then are close contacts warned
  // about; those in a file are the file's own.
  finish_and_write(s, oxt, detect_ss, output, format, !input_path);
}

}  // namespace

PyObject* pep_build(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // The position in this table is the index into `a` below. A parameter inserted in the middle
    // shifts all later indices, and the signature text in register_pack.cpp has to be changed with
    // it.
    static constexpr std::array<Param, 11> params{{{"sequence", false},
                                                   {"three_letter", false},
                                                   {"json_path", false},
                                                   {"output", false},
                                                   {"format", false},
                                                   {"oxt", false},
                                                   {"preset", false},
                                                   {"phi", false},
                                                   {"psi", false},
                                                   {"omega", false},
                                                   {"detect_ss", false}}};
    auto a = bind("pep_build()", params, args, kwargs);
    OptText sequence = text_arg("sequence", a[0]);
    OptText three_letter = text_arg("three_letter", a[1]);
    OptText json_path = arg_opt("json_path", a[2], to_path);
    OptText output = arg_opt("output", a[3], to_path);
    // An empty format turns into none here, so that the "pdb" default for standard output can
    // apply later.
    OptText format = nonempty(text_arg("format", a[4]));
    bool oxt = flag_arg("oxt", a[5]);
    OptText preset = text_arg("preset", a[6]);
    OptAngles phi = angles_arg("phi", a[7]);
    OptAngles psi = angles_arg("psi", a[8]);
    OptAngles omega = angles_arg("omega", a[9]);
    bool detect_ss = flag_arg("detect_ss", a[10]);
    pep_build_impl(std::move(sequence), std::move(three_letter), std::move(json_path),
                   std::move(output), std::move(format), oxt, std::move(preset), std::move(phi),
                   std::move(psi), std::move(omega), detect_ss);
    Py_RETURN_NONE;
  });
}

PyObject* pep_mutate(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // As in pep_build, the order of the rows fixes the indices into `a`. "mutations" is not marked
    // required here; pep_mutate_impl refuses its absence with a message of its own.
    static constexpr std::array<Param, 9> params{{{"input_path", false},
                                                  {"sequence", false},
                                                  {"three_letter", false},
                                                  {"mutations", false},
                                                  {"output", false},
                                                  {"format", false},
                                                  {"oxt", false},
                                                  {"preset", false},
                                                  {"detect_ss", false}}};
    auto a = bind("pep_mutate()", params, args, kwargs);
    OptText input_path = arg_opt("input_path", a[0], to_path);
    OptText sequence = text_arg("sequence", a[1]);
    OptText three_letter = text_arg("three_letter", a[2]);
    auto mutations = arg_opt("mutations", a[3], to_string_vec);
    OptText output = arg_opt("output", a[4], to_path);
    OptText format = nonempty(text_arg("format", a[5]));
    bool oxt = flag_arg("oxt", a[6]);
    OptText preset = text_arg("preset", a[7]);
    bool detect_ss = flag_arg("detect_ss", a[8]);
    pep_mutate_impl(std::move(input_path), std::move(sequence), std::move(three_letter),
                    std::move(mutations), std::move(output), std::move(format), oxt,
                    std::move(preset), detect_ss);
    Py_RETURN_NONE;
  });
}

}  // namespace sylo::py
