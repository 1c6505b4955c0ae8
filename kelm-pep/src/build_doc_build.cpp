// The build a peptide build document describes: chain or residue road, angles, then
// mutations, OXT and disulfide detection.

#include <fmt/format.h>

#include "kelm/pep/build.hpp"
#include "kelm/pep/mutate.hpp"
#include "kelm/pep/build_doc.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pep {

namespace {

// Gives the one text that pep_parse_three_letter reads: GLY and ALA become GLY-ALA. An empty list
// gives an empty text.
std::string join_dash(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += '-';
    out += names[i];
  }
  return out;
}

// Turns every definition into a request before anything is built, so the first bad id, residue
// name or preset ends the run without a structure. Only each chain's own preset is used; the
// document's preset and angles do not reach this road.
[[nodiscard]] PepResult<PepStructure> build_chain_road(const std::vector<ChainDef>& defs) {
  std::vector<ChainRequest> requests;
  requests.reserve(defs.size());
  for (const ChainDef& d : defs) {
    // The size counts bytes, so an empty id is refused and so is a letter such as é, which takes
    // two bytes in UTF-8.
    if (d.id.size() != 1)
      return pep_fail(fmt::format("chain id must be one character, got '{}'",
                                  sylo::core::capped_value(d.id)));
    // Where char is signed, a byte of 0x80 or more would be negative: it would pass for a control
    // character below and widen to a wrong char32_t.
    const unsigned char c = static_cast<unsigned char>(d.id[0]);
    // A control character would break the fixed columns of the output.
    if (c < 0x20 || c == 0x7F)
      return pep_fail(fmt::format("chain id must be a printable character, got '\\x{:02x}'", c));
    auto residues = pep_parse_three_letter(join_dash(d.residues));
    if (!residues) return pep_fail(std::move(residues.error()));
    std::optional<BackbonePreset> preset;
    if (d.preset) {
      preset = pep_parse_preset(*d.preset);
      if (!preset)
        return pep_fail(fmt::format("unknown preset '{}' for chain '{}'",
                                    sylo::core::capped_value(*d.preset),
                                      sylo::core::capped_value(d.id)));
    }
    requests.push_back(ChainRequest{std::move(*residues), static_cast<char32_t>(c), preset});
  }
  return pep_build_chains(requests);
}

// A preset is looked at first and wins over any angles given beside it. Without one, phi and psi
// must come together, and omega may join them.
[[nodiscard]] PepResult<PepStructure> build_residue_road(const BuildSpec& spec) {
  auto residues = pep_parse_three_letter(join_dash(spec.residues));
  if (!residues) return pep_fail(std::move(residues.error()));
  if (spec.preset) {
    auto preset = pep_parse_preset(*spec.preset);
    if (!preset) return pep_fail(fmt::format("unknown preset '{}'",
                                             sylo::core::capped_value(*spec.preset)));
    return pep_build_residues_preset(*residues, *preset);
  }
  if (spec.phi && spec.psi) {
    // The spans only view the vectors inside spec, which outlives the call.
    AngleArrays a{*spec.phi, *spec.psi, std::nullopt};
    if (spec.omega) a.omega = std::span<const double>(*spec.omega);
    return pep_build_residues_angles(*residues, a);
  }
  if (spec.phi || spec.psi) return pep_fail("must provide both phi and psi or neither");
  return pep_build_residues(*residues);
}

}  // namespace

PepResult<PepStructure> pep_build_from_spec(const BuildSpec& spec) {
  PepResult<PepStructure> built = !spec.chains.empty() ? build_chain_road(spec.chains)
                                  : !spec.residues.empty()
                                      ? build_residue_road(spec)
                                      : pep_fail("must provide 'residues' or 'chains'");
  if (!built) return built;
  // Mutations come before the detection because it pairs residues by their SG atoms, and a change
  // to or from CYS adds or removes one.
  if (auto m = pep_apply_mutations(*built, spec.mutations); !m)
    return pep_fail(std::move(m.error()));
  if (spec.oxt) pep_add_oxt(*built);
  if (spec.detect_ss) pep_detect_disulfides(*built);
  return built;
}

}  // namespace kelm::pep
