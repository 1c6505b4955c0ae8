/*
 * Changes residues of a PepStructure in place and finds its disulfide bonds. A mutation text is
 * parsed into source, position and target; the position is then resolved by counting residues, and
 * the residue is rebuilt from its old backbone atoms plus a side chain placed from the target's
 * template. pep_detect_disulfides works from the current coordinates, so its bonds reflect
 * mutations only if it runs after them.
 */
#include "kelm/pep/mutate.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/pep/build.hpp"
#include "kelm/pep/geometry.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pep {

namespace {

// Lower case is refused here because pep_residue_from_letter would accept it as a mirrored
// residue, and the mirror flag is dropped below.
std::optional<ResidueKind> upper_code(char32_t c) {
  if (c < U'A' || c > U'Y') return std::nullopt;
  auto hit = pep_residue_from_letter(c);
  if (!hit) return std::nullopt;
  return hit->first;
}

bool is_cap(ResidueKind k) { return k == ResidueKind::ACE || k == ResidueKind::NME; }

}  // namespace

// "A12G" and "A+12G" both give ALA, 12, GLY. Position 0 parses, but pep_apply_mutation rejects it
// because its count starts at 1.
PepResult<MutationSpec> pep_parse_mutation(std::string_view text) {
  const std::string_view t = common::unicode_trim(text);
  if (t.size() < 3) return pep_fail(fmt::format("mutation spec too short: '{}'",
                                                sylo::core::capped_value(t)));
  const std::vector<char32_t> chars = common::unicode_chars(t);
  auto source = upper_code(chars.front());
  if (!source)
    return pep_fail(
        fmt::format("unknown source amino acid '{}'", common::unicode_char_text(chars.front())));
  auto target = upper_code(chars.back());
  if (!target)
    return pep_fail(
        fmt::format("unknown target amino acid '{}'", common::unicode_char_text(chars.back())));
  // Byte offsets of the middle: the first and last characters are ASCII here.
  const std::string_view middle =
      chars.size() >= 2 ? t.substr(1, t.size() - 2) : std::string_view{};
  std::string_view digits = middle;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value at 1844674407370955161, a digit 5 gives
    // exactly UINT64_MAX and passes, while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - d) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + d;
  }
  if (!ok) return pep_fail(fmt::format("invalid position in mutation spec: '{}'",
                                       sylo::core::capped_value(middle)));
  return MutationSpec{*source, value, *target};
}

// Builds the new residue aside and moves it in as the last step, so an error return leaves the
// structure unchanged.
PepResult<void> pep_apply_mutation(PepStructure& s, ResidueKind source, std::uint64_t position,
                                   ResidueKind target) {
  PepResidue* found = nullptr;
  std::uint64_t count = 0;
  // The position is a running count over all chains that skips caps, not a resid. With ACE, ALA,
  // GLY in one chain and SER in the next, position 3 is SER.
  for (PepChain& c : s.chains) {
    for (PepResidue& r : c.residues) {
      if (is_cap(r.kind)) continue;
      ++count;
      // Counting goes on after the hit so that the range error can report the total.
      if (count == position && !found) found = &r;
    }
  }
  if (!found) return pep_fail(fmt::format("position {} out of range (1..={})", position, count));
  PepResidue& r = *found;
  if (r.kind != source)
    return pep_fail(fmt::format("mutation at position {}: expected {} but found {}", position,
                                pep_residue_name(source), pep_residue_name(r.kind)));
  PepResidue next;
  next.resid = r.resid;
  next.kind = target;
  // Backbone atoms keep their coordinates. Absent ones are skipped here; one that the side chain
  // needs is reported as a missing parent below.
  for (std::string_view name : {"N", "CA", "C", "O", "OXT"})
    if (const PepAtom* a = pep_find_atom(r, name)) next.atoms.push_back(*a);
  const auto g = pep_residue_geometry(target);
  if (!g) return pep_fail(g.error());
  for (const SideChainAtomSpec& spec : g->side_chain) {
    // Looks in next, not r, so atoms placed in earlier rounds can serve as parents. The pointers
    // are fetched anew each round because push_back may move the atoms.
    const PepAtom* ref[3] = {pep_find_atom(next, spec.ref_a), pep_find_atom(next, spec.ref_b),
                             pep_find_atom(next, spec.ref_c)};
    const std::string* names[3] = {&spec.ref_a, &spec.ref_b, &spec.ref_c};
    for (int k = 0; k < 3; ++k)
      if (!ref[k])
        return pep_fail(fmt::format("missing parent atom '{}' during mutation", *names[k]));
    const Vec3 pos = pep_place_atom(ref[0]->position, ref[1]->position, ref[2]->position,
                                    spec.length, spec.angle, spec.dihedral);
    next.atoms.push_back(pep_new_atom(spec.name, spec.element, pos));
  }
  pep_name_symmetric_pairs(next);
  r = std::move(next);
  return {};
}

// Stops at the first error, and mutations already applied stay in place. Residues are replaced one
// for one, so positions keep their meaning throughout the list.
PepResult<void> pep_apply_mutations(PepStructure& s, std::span<const std::string> texts) {
  for (const std::string& text : texts) {
    auto m = pep_parse_mutation(text);
    if (!m) return pep_fail(std::move(m.error()));
    if (auto e = pep_apply_mutation(s, m->source, m->position, m->target); !e) return e;
  }
  return {};
}

std::size_t pep_detect_disulfides(PepStructure& s) {
  s.disulfides.clear();
  struct Site {
    std::size_t chain, residue;
    Vec3 sg;
  };
  std::vector<Site> sites;
  for (std::size_t ci = 0; ci < s.chains.size(); ++ci) {
    for (std::size_t ri = 0; ri < s.chains[ci].residues.size(); ++ri) {
      PepResidue& r = s.chains[ci].residues[ri];
      if (r.kind != ResidueKind::CYS) continue;
      // Clears marks from an earlier run, so a cysteine that has lost its partner does not stay
      // CYX.
      if (r.variant == ResidueVariant::CYX) r.variant.reset();
      if (const PepAtom* sg = pep_find_atom(r, "SG")) sites.push_back({ci, ri, sg->position});
    }
  }
  std::vector<bool> used(sites.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Each sulfur joins at most one bond, with the first free later site in range. If three lie
  // within range of each other, the first two pair and the third stays free.
  for (std::size_t i = 0; i < sites.size(); ++i) {
    if (used[i]) continue;
    for (std::size_t j = i + 1; j < sites.size(); ++j) {
      if (used[j]) continue;
      const double dx = sites[i].sg[0] - sites[j].sg[0], dy = sites[i].sg[1] - sites[j].sg[1],
                   dz = sites[i].sg[2] - sites[j].sg[2];
      // The limit in angstroms leaves some slack over a typical S-S bond of about 2.05; a distance
      // of exactly 2.5 does not count.
      if (std::sqrt(dx * dx + dy * dy + dz * dz) < 2.5) {
        pairs.emplace_back(i, j);
        used[i] = used[j] = true;
        break;
      }
    }
  }
  for (auto [i, j] : pairs) {
    PepChain& ca = s.chains[sites[i].chain];
    PepChain& cb = s.chains[sites[j].chain];
    PepResidue& ra = ca.residues[sites[i].residue];
    PepResidue& rb = cb.residues[sites[j].residue];
    ra.variant = ResidueVariant::CYX;
    rb.variant = ResidueVariant::CYX;
    s.disulfides.push_back(DisulfideBond{ca.id, cb.id, ra.resid, rb.resid});
  }
  return pairs.size();
}

}  // namespace kelm::pep
