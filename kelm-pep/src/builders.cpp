// Sequence builders: one-letter and three-letter sequences, presets or
// explicit backbone angles, and multi-chain assembly.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/pep/build.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pep {

namespace {

using common::unicode_char_text;

// Turns a sequence into backbone and side-chain coordinates. The public builders reduce their
// input to a `LinkAngles` plus letters or specs; `build_letters` and `build_specs` check it and
// hand `grow` a callback that yields residue i's template. `grow` places the first residue,
// appends the others one by one, then adjusts side chains and symmetric atom names.
// `pep_parse_three_letter` makes specs for the residue builders, and `pep_build_chains` runs one
// build per request, stacks the results along y and numbers them through. A failure at any step
// returns its message in place of a structure.
struct PresetAngles {
  double phi;
  double psi;
};

// Angles are in degrees, as `pep_place_atom` expects. The same pair is used for every link of the
// chain.
PresetAngles preset_angles(BackbonePreset p) {
  switch (p) {
    case BackbonePreset::Alpha:
      return {-57, -47};
    case BackbonePreset::Beta:
      return {-120, 130};
    case BackbonePreset::Ppii:
      return {-75, 145};
    case BackbonePreset::Extended:
      break;
  }
  return {-120, 140};  // not used: Extended takes the template angles
}

// How the residues after the first get their backbone angles.
struct LinkAngles {
  // At most one of the two members is set by the builders here. With neither, each residue takes
  // the angles of its own template.
  std::optional<PresetAngles> preset;
  // Borrowed, not owned: the caller's arrays must live until the build returns.
  const AngleArrays* arrays = nullptr;
};

// The caller must have rejected an empty sequence, since `n - 1` would wrap around for n = 0.
// There is one entry per link: four residues need three values in each array.
std::optional<std::string> check_arrays(std::size_t n, const AngleArrays& a) {
  if (a.phi.size() != n - 1 || a.psi_im1.size() != n - 1)
    return "phi/psi_im1 arrays must have length sequence_len - 1";
  if (a.omega && a.omega->size() != n - 1) return "omega array must have length sequence_len - 1";
  // A NaN or infinite angle turns every atom after it into NaN.
  const std::pair<const char*, std::span<const double>> named[] = {
      {"phi", a.phi}, {"psi", a.psi_im1}, {"omega", a.omega.value_or(std::span<const double>{})}};
  // An absent omega is an empty span here, so its loop body never runs.
  for (const auto& [name, values] : named)
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!std::isfinite(values[i]))
        return fmt::format("{}[{}] must be a finite angle, got {}", name, i, values[i]);
  return std::nullopt;
}

// Grows one chain; `geometry(i)` gives residue i's template or an error,
// `after(s, i)` runs on each residue just placed. On a preset's backbone
// a proline the helix cannot hold kinks it; side chains that clash are
// turned to a rotamer that clears once the chain is whole. Explicit angles
// are the caller's model and are built as given, side chains included.
template <typename Geometry, typename After>
PepResult<PepStructure> grow(std::size_t n, const LinkAngles& link, Geometry&& geometry,
                             After&& after) {
  // Checked before the first template is made, so an oversized request costs no building.
  if (auto too_many = pep_check_residue_count(n)) return pep_fail(std::move(*too_many));
  auto first = geometry(0);
  if (!first) return pep_fail(std::move(first.error()));
  auto started = pep_start_chain(*first);
  if (!started) return pep_fail(std::move(started.error()));
  PepStructure s = std::move(*started);
  // Kept in step with the chain's residues: `pep_clear_side_chains` pairs template i with residue
  // i to place side chains anew.
  std::vector<ResidueGeometry> templates;
  templates.reserve(n);
  templates.push_back(std::move(*first));
  after(s, 0);
  for (std::size_t i = 1; i < n; ++i) {
    auto t = geometry(i);
    if (!t) return pep_fail(std::move(t.error()));
    PepResult<void> appended;
    if (link.arrays) {
      const AngleArrays& a = *link.arrays;
      // Left unset when the caller gave no omega array; the append then falls back to the
      // template's omega.
      std::optional<double> omega;
      if (a.omega) omega = (*a.omega)[i - 1];
      // Entry i - 1 describes the link between residues i - 1 and i: the phi of residue i and the
      // psi of the one before it.
      appended = pep_append_residue(s, *t, a.phi[i - 1], a.psi_im1[i - 1], omega);
    } else if (link.preset) {
      appended = pep_append_residue(s, *t, link.preset->phi, link.preset->psi);
    } else {
      appended = pep_append_residue(s, *t);
    }
    if (!appended) return pep_fail(std::move(appended.error()));
    templates.push_back(std::move(*t));
    // Must come before the kink: `after` may set the variant or special form, and the kink's
    // contact check picks the residue's bonds by them.
    after(s, i);
    // Done at once and not at the end, because the next residue is placed from this one's N, CA
    // and C. It therefore follows the turned backbone, and the kink has to move no more than the
    // last three residues.
    if (link.preset && templates.back().kind == ResidueKind::PRO)
      pep_kink_before_proline(s.chains.front());
  }
  // Waits for the last residue, since a side chain may clash with residues placed long after its
  // own.
  if (!link.arrays) pep_clear_side_chains(s.chains.front(), templates);
  // Comes last because turning a side chain changes the dihedral that decides which atom of a pair
  // is named first.
  for (PepResidue& r : s.chains.front().residues) pep_name_symmetric_pairs(r);
  return s;
}

// Works on code points, not bytes, so a letter outside ASCII counts as one residue and is shown
// whole in the error.
[[nodiscard]] PepResult<PepStructure> build_letters(std::string_view sequence,
                                                    const LinkAngles& link) {
  const std::vector<char32_t> chars = common::unicode_chars(sequence);
  if (chars.empty()) return pep_fail("empty sequence");
  if (link.arrays)
    if (auto bad = check_arrays(chars.size(), *link.arrays)) return pep_fail(std::move(*bad));
  // Called as the chain grows, so an unknown letter is reported when the build reaches it; the
  // residues placed before it are dropped.
  auto geometry = [&](std::size_t i) -> PepResult<ResidueGeometry> {
    auto hit = pep_residue_from_letter(chars[i]);
    if (!hit) return pep_fail(fmt::format("unknown amino acid '{}'", unicode_char_text(chars[i])));
    auto g = pep_residue_geometry(hit->first);
    // The flag found with the letter asks for the opposite hand. Mirroring the template before
    // placement is enough, as the atoms are then built from the mirrored values.
    if (g && hit->second) pep_mirror_geometry(*g);
    return g;
  };
  return grow(chars.size(), link, geometry, [](PepStructure&, std::size_t) {});
}

[[nodiscard]] PepResult<PepStructure> build_specs(std::span<const ResidueSpec> residues,
                                                  const LinkAngles& link) {
  if (residues.empty()) return pep_fail("empty sequence");
  // Looks through the whole list before building, so a cap at the end fails as early as one at the
  // start.
  for (const ResidueSpec& r : residues)
    if (r.kind == ResidueKind::ACE || r.kind == ResidueKind::NME)
      return pep_fail(
          fmt::format("terminal cap residue '{}' cannot be built from backbone geometry; build "
                      "uncapped peptide and then apply caps",
                      pep_residue_name(r.kind)));
  if (link.arrays)
    if (auto bad = check_arrays(residues.size(), *link.arrays)) return pep_fail(std::move(*bad));
  auto geometry = [&](std::size_t i) -> PepResult<ResidueGeometry> {
    return pep_spec_geometry(residues[i]);
  };
  // `grow` calls this right after residue i is added, so `back()` is that residue. The template
  // supplies only kind and atoms; variant and special form have to be copied from the spec.
  auto mark = [&](PepStructure& s, std::size_t i) {
    PepResidue& r = s.chains[0].residues.back();
    if (residues[i].variant) r.variant = residues[i].variant;
    if (residues[i].special) r.special = residues[i].special;
  };
  return grow(residues.size(), link, geometry, mark);
}

LinkAngles preset_link(BackbonePreset p) { return LinkAngles{preset_angles(p), nullptr}; }

// Shifts the chain as a rigid body, so distances within it do not change.
void translate_y(PepChain& chain, double dy) {
  for (PepResidue& r : chain.residues)
    for (PepAtom& a : r.atoms) a.position[1] += dy;
}

}  // namespace

// Returns the error message, or nothing when the count is allowed; a count equal to the limit
// passes.
std::optional<std::string> pep_check_residue_count(std::size_t residues) {
  if (residues <= kMaxPeptideResidues) return std::nullopt;
  return fmt::format("a peptide of {} residues exceeds the limit of {} residues per build",
                     residues, kMaxPeptideResidues);
}

PepResult<PepStructure> pep_build_sequence(std::string_view sequence) {
  return build_letters(sequence, {});
}

PepResult<PepStructure> pep_build_sequence_preset(std::string_view sequence,
                                                  BackbonePreset preset) {
  // Extended must not reach `preset_link`, which would replace the templates' own angles with a
  // fixed pair and switch on the proline kink.
  if (preset == BackbonePreset::Extended) return pep_build_sequence(sequence);
  return build_letters(sequence, preset_link(preset));
}

// For three residues, `phi` holds the phi of the second and third, and `psi_im1` the psi of the
// first and second. The first phi and the last psi are not part of the input.
PepResult<PepStructure> pep_build_sequence_angles(std::string_view sequence,
                                                  const AngleArrays& angles) {
  return build_letters(sequence, LinkAngles{std::nullopt, &angles});
}

PepResult<PepStructure> pep_build_residues(std::span<const ResidueSpec> residues) {
  return build_specs(residues, {});
}

PepResult<PepStructure> pep_build_residues_preset(std::span<const ResidueSpec> residues,
                                                  BackbonePreset preset) {
  if (preset == BackbonePreset::Extended) return pep_build_residues(residues);
  return build_specs(residues, preset_link(preset));
}

PepResult<PepStructure> pep_build_residues_angles(std::span<const ResidueSpec> residues,
                                                  const AngleArrays& angles) {
  return build_specs(residues, LinkAngles{std::nullopt, &angles});
}

// Splits at dashes and trims each piece, so "ALA - GLY" gives two specs. The pieces are views into
// `text`; the specs returned do not refer to it.
PepResult<std::vector<ResidueSpec>> pep_parse_three_letter(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    // For "ALA-GLY" the first dash is at 3, so the first piece is characters 0 to 2 and the next
    // search starts at 4. Text after the last dash is always a piece, even if empty, so "ALA-"
    // fails as blank at position 2.
    std::size_t dash = text.find('-', start);
    pieces.push_back(
        common::unicode_trim(text.substr(start, dash == text.npos ? text.npos : dash - start)));
    if (dash == text.npos) break;
    start = dash + 1;
  }
  // Text with no names at all, such as "" or "--", gets the plain message; "ALA--GLY" goes on to
  // the error that names position 2.
  if (std::ranges::all_of(pieces, &std::string_view::empty)) return pep_fail("empty sequence");
  // A blank between two dashes is a residue left out, not a separator.
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].empty())
      return pep_fail(fmt::format("blank residue name at position {} of '{}'", i + 1,
                                  sylo::core::capped_value(text)));
  std::vector<ResidueSpec> out;
  out.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    const std::string upper = common::unicode_upper(piece);
    ResidueSpec spec;
    // MSE and PCA are stored as a parent kind plus a special form, so they are matched before the
    // general lookup, in any letter case.
    if (upper == "MSE") {
      spec.kind = ResidueKind::MET;
      spec.special = SpecialForm::MSE;
    } else if (upper == "PCA") {
      spec.kind = ResidueKind::GLU;
      spec.special = SpecialForm::PCA;
    } else if (auto hit = pep_residue_from_name(piece)) {
      if (hit->first == ResidueKind::ACE || hit->first == ResidueKind::NME)
        return pep_fail(
            fmt::format("terminal cap residue '{}' is not allowed in three-letter sequence "
                        "builders; build peptide first, then apply caps",
                        upper));
      spec.kind = hit->first;
      spec.variant = hit->second;
    } else {
      return pep_fail(fmt::format("unknown residue name '{}'", sylo::core::capped_value(piece)));
    }
    out.push_back(spec);
  }
  return out;
}

// Every chain must have residues and an ID of its own; the first request that breaks a rule fails
// the whole assembly.
PepResult<PepStructure> pep_build_chains(std::span<const ChainRequest> requests) {
  if (requests.empty()) return pep_fail("no chains specified");
  // The limit holds for the sum over chains, while `grow` sees only one chain's length.
  std::size_t total = 0;
  for (const ChainRequest& req : requests) total += req.residues.size();
  if (auto too_many = pep_check_residue_count(total)) return pep_fail(std::move(*too_many));
  PepStructure out;
  double top = -std::numeric_limits<double>::infinity();
  for (const ChainRequest& req : requests) {
    if (req.residues.empty())
      return pep_fail(fmt::format("chain '{}' has empty sequence", unicode_char_text(req.id)));
    auto built = req.preset ? pep_build_residues_preset(req.residues, *req.preset)
                            : pep_build_residues(req.residues);
    if (!built) return pep_fail(std::move(built.error()));
    // A build yields exactly one chain, so index 0 is the whole result.
    PepChain chain = std::move(built->chains[0]);
    chain.id = req.id;
    for (const PepChain& c : out.chains)
      if (c.id == req.id)
        return pep_fail(fmt::format("duplicate chain ID '{}'", unicode_char_text(req.id)));
    // Chains all start at the origin: stack each one 10 Å above the last.
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (const PepResidue& r : chain.residues)
      for (const PepAtom& a : r.atoms) {
        low = std::min(low, a.position[1]);
        high = std::max(high, a.position[1]);
      }
    // The first chain stays where it was built. With `top` at 12 and a new chain from -3 to 8, dy
    // is 25, so it spans 22 to 33; `high` is shifted too, so that the next chain clears this one.
    if (!out.chains.empty()) {
      const double dy = top + 10.0 - low;
      translate_y(chain, dy);
      high += dy;
    }
    top = std::max(top, high);
    out.chains.push_back(std::move(chain));
  }
  // Replaces the numbers each build started from 1: chains of three and two residues become 1 to 3
  // and 4 to 5.
  std::int32_t resid = 1;
  for (PepChain& c : out.chains)
    for (PepResidue& r : c.residues) r.resid = resid++;
  return out;
}

}  // namespace kelm::pep
