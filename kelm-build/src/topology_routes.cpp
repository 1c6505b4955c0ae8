/*
 * Turns a built polymer into an AMBER topology, taking parameters either from a force-field XML or
 * from UFF-like formulas. Both routes derive neighbour lists from the bonds, enumerate angles,
 * proper dihedrals and impropers from those lists, and append to parallel arrays whose 1-based
 * type numbers point at parameter rows. The UFF route also reads the training templates, whose
 * measured bond lengths and angles can replace the formula values. Lennard-Jones tables must be in
 * place before the fixed sections are filled, because these copy them. Force constants stay in the
 * ½k convention until build_topology_file_form halves them just before writing.
 */
#include "kelm/build/topology_routes.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "numeric.hpp"
#include "ascii_text.hpp"
#include "kelm/build/bonded_terms.hpp"
#include "kelm/build/graph_rules.hpp"
#include "kelm/build/transfer_rules.hpp"
#include "sylo/core/elements.hpp"

namespace kelm::build {

using kelm::structure::PrmtopTopology;

namespace {

BondList bond_list(const kelm::structure::StructureData& s) {
  BondList out;
  for (const auto& [a, b] : s.bonds) out.emplace_back(a, b);
  return out;
}

float point_distance(const BuiltAtom& a, const BuiltAtom& b) {
  const float dx = a.coords[0] - b.coords[0], dy = a.coords[1] - b.coords[1],
              dz = a.coords[2] - b.coords[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// AMBER's layout: T x T indices into T (T + 1) / 2 coefficient rows, pair
// (p, q) with p <= q at row q (q - 1) / 2 + p (1-based); AMBER programs and
// ParmEd read no other length. combine(p, q) gives (A, B) for 0-based types.
template <typename F>
LjPairTables build_lj_triangle(std::size_t types, F combine) {
  // With two types the index list becomes 1, 2, 2, 3: pairs (1,2) and (2,1) share row 2, and (2,2)
  // gets row 3.
  LjPairTables t;
  for (std::size_t i = 1; i <= types; ++i)
    for (std::size_t j = 1; j <= types; ++j) {
      const std::size_t lo = std::min(i, j), hi = std::max(i, j);
      t.nonbonded_parm_index.push_back(static_cast<std::int64_t>(hi * (hi - 1) / 2 + lo));
    }
  // Rows are emitted with hi outermost and lo running up to hi, which is the order the index
  // formula above counts in. Swapping the loops would leave the indices pointing at other pairs'
  // coefficients.
  for (std::size_t hi = 1; hi <= types; ++hi)
    for (std::size_t lo = 1; lo <= hi; ++lo) {
      const auto [a, b] = combine(lo - 1, hi - 1);
      t.acoef.push_back(a);
      t.bcoef.push_back(b);
    }
  return t;
}

// Sections every builder route fills the same way.
void fill_fixed_sections(PrmtopTopology& t, std::size_t n, std::size_t types,
                         const char* radius_set) {
  t.screen.assign(n, 0.8f);
  // One entry is written even when there are no types, so the section is never empty.
  t.solty.assign(std::max<std::size_t>(types, 1), 0.0f);
  // The 1-4 tables are plain copies, so the caller must have stored the general Lennard-Jones
  // coefficients first; otherwise these copies would be empty.
  t.lennard_jones_14_acoef = t.lennard_jones_acoef;
  t.lennard_jones_14_bcoef = t.lennard_jones_bcoef;
  t.tree_chain_classification.assign(n, "M");
  t.join_array.assign(n, 0);
  t.irotat.assign(n, 0);
  // The whole system is declared as one molecule of n atoms.
  t.atoms_per_molecule = {n};
  t.radius_set = radius_set;
  t.ipol = 0;
}

[[nodiscard]] BuildResult<void> write_topology(const PrmtopTopology& t, const std::string& path) {
  if (auto w = kelm::structure::structure_write_prmtop(path, t); !w)
    return build_fail(BuildError::from(w.error()));
  return {};
}

// The separator carries the inner quotes and the caller's message supplies the outer pair, so
// atoms C1 and C2 are reported as 'C1'-'C2'.
std::string joined_names(const std::vector<BuiltAtom>& atoms,
                         std::initializer_list<std::uint64_t> idx) {
  std::vector<std::string> names;
  for (auto i : idx) names.push_back(trim(atoms[i].name));
  return fmt::format("{}", fmt::join(names, "'-'"));
}

}  // namespace

// The text is first passed through the element guesser; if that gives nothing, the raw text is
// looked up as a symbol. An element that is not found yields 0 rather than an error.
std::uint8_t build_atomic_number(std::string_view element) {
  const std::string s = sylo::core::guess_element_from_name(element).value_or(std::string(element));
  const auto* e = sylo::core::element_by_symbol(s);
  return e ? e->atomic_number : 0;
}

// Falls back to 12.0 when the lookup yields no positive mass, so an unrecognised name does not
// produce a massless atom.
float build_atom_mass_from_name(std::string_view text) {
  const auto g = sylo::core::guess_element_from_name(text);
  const float m = sylo::core::element_mass_by_symbol(g ? *g : trim(text));
  return m > 0.0f ? m : 12.0f;
}

// The centre atom sits in the middle of each triple, and b starts after a, so every neighbour pair
// is listed once. An atom with four neighbours gives six angles; one with fewer than two gives
// none.
std::vector<std::array<std::uint64_t, 3>> build_angle_triples(const NeighbourLists& nbrs) {
  std::vector<std::array<std::uint64_t, 3>> out;
  for (std::size_t c = 0; c < nbrs.size(); ++c)
    for (std::size_t a = 0; a < nbrs[c].size(); ++a)
      for (std::size_t b = a + 1; b < nbrs[c].size(); ++b)
        out.push_back({nbrs[c][a], c, nbrs[c][b]});
  return out;
}

// Takes (sigma, epsilon) per type and mixes them by arithmetic mean for sigma and geometric mean
// for epsilon. The factor 1.122462 is the sixth root of two, which turns sigma into the distance r
// of the energy minimum, so A = e r^12 and B = 2 e r^6. For r = 2 and e = 0.5 that is A = 2048 and
// B = 64. The floors keep both coefficients above zero for types with zero sigma or epsilon.
LjPairTables build_lj_pair_tables(const std::vector<std::pair<float, float>>& se) {
  return build_lj_triangle(se.size(), [&](std::size_t p, std::size_t q) {
    const float r = std::max((se[q].first + se[p].first) * 0.5f * 1.122462f, 0.001f);
    const float e = std::max(std::sqrt(se[q].second * se[p].second), 0.000001f);
    const float r2 = r * r, r4 = r2 * r2;
    return std::pair{r4 * r4 * r4 * e, (r2 * r4) * (e + e)};
  });
}

// Gives the 1-based index of each residue's first atom, assuming that resid counts from 1 and does
// not decrease along the atom list. A resid below 1 is treated as 1.
std::vector<std::uint64_t> build_residue_pointers(const std::vector<BuiltAtom>& atoms,
                                                  std::size_t label_count) {
  std::vector<std::uint64_t> out;
  std::int64_t next = 1;
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    const std::int64_t m = std::max<std::int64_t>(atoms[k].resid, 1);
    // A jump in resid fills the skipped residues with the same pointer: resids 1, 1, 3 give 1, 3,
    // 3. With a label_count of 4, the padding after the loop adds 4, one past the last atom.
    while (m >= next) {
      out.push_back(k + 1);
      ++next;
    }
  }
  while (out.size() < label_count) out.push_back(atoms.size() + 1);
  return out;
}

// Looks for two consecutive templates with the given names and measures the distance between the
// named atoms in their training coordinates. The first pair that holds both atoms decides the
// result, with no averaging; a pair lacking either atom is passed over and the search continues.
// The order of the names matters, since the first template must directly precede the second.
std::optional<float> build_training_junction_bond_length(
    const std::vector<ResidueTemplate>& templates, const std::string& first_template,
    const std::string& second_template, std::string_view first_atom, std::string_view second_atom) {
  const std::string fa = trim(first_atom), sa = trim(second_atom);
  // Comparing k + 1 with the size, instead of k with size - 1, avoids unsigned wrap-around when
  // the list is empty.
  for (std::size_t k = 0; k + 1 < templates.size(); ++k) {
    if (templates[k].name != first_template || templates[k + 1].name != second_template) continue;
    const BuiltAtom* a = nullptr;
    for (const auto& x : templates[k].atoms)
      if (trim(x.name) == fa) {
        a = &x;
        break;
      }
    if (!a) continue;
    const BuiltAtom* b = nullptr;
    for (const auto& x : templates[k + 1].atoms)
      if (trim(x.name) == sa) {
        b = &x;
        break;
      }
    if (!b) continue;
    return point_distance(*a, *b);
  }
  return std::nullopt;
}

// Converts ½k constants to AMBER's K, so a bond constant of 600 becomes 300. Only the first
// halved_dihedrals torsion rows are halved, which requires the caller to have appended the rows to
// be halved before all others. Apply it once per topology, since a second call would halve again.
PrmtopTopology build_topology_file_form(PrmtopTopology t, std::size_t halved_dihedrals) {
  for (float& k : t.bond_force_constants) k *= 0.5f;
  for (float& k : t.angle_force_constants) k *= 0.5f;
  for (std::size_t i = 0; i < halved_dihedrals && i < t.dihedral_force_constants.size(); ++i)
    t.dihedral_force_constants[i] *= 0.5f;
  return t;
}

// ---------------------------------------------------------------- force-field XML route

[[nodiscard]] BuildResult<float> build_topology_from_forcefield_ref(
    const BuiltPolymer& built, const std::string& training_path,
    const std::optional<std::string>& manifest_path, const std::string& forcefield_path,
    const std::string& output_path) {
  // The force field, the optional charges and the residue metadata are checked before any topology
  // is assembled, and each failure returns without writing a file. Without a manifest the charge
  // table passed to atom typing stays empty.
  auto ff = build_read_ffxml(forcefield_path);
  if (!ff) return build_fail(ff.error());
  TemplateChargeTable charges;
  if (manifest_path) {
    auto c = build_load_training_templates(training_path, *manifest_path);
    if (!c) return build_fail(c.error());
    charges = std::move(*c);
  }
  if (built.template_resnames.size() != built.applied_resnames.size())
    return invalid_config("built polymer residue metadata is inconsistent");
  const auto& atoms = built.structure.atoms;
  const std::size_t n = atoms.size();
  const BondList bl = bond_list(built.structure);
  const auto nbrs = build_adjacency_lists(n, bl);

  PrmtopTopology t;
  t.residue_labels = built.applied_resnames;
  t.residue_pointers = build_residue_pointers(atoms, t.residue_labels.size());

  auto typed = build_ffxml_typed_atoms(built, *ff, charges);
  if (!typed) return build_fail(typed.error());
  const std::vector<FfxmlAtomParams>& params = *typed;
  auto types = build_ffxml_type_indices(params);
  t.atom_names = build_collect_atom_names(atoms);
  t.amber_atom_types = build_typed_atom_type_names(params);
  t.atom_type_indices = std::move(types.indices);
  const auto& per_type = types.sigma_epsilon;
  // Negative zero is the exact identity of floating-point addition, so even a sum made up solely
  // of negative zeros keeps its sign.
  float net = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = params[i];
    t.atomic_numbers.push_back(build_atomic_number(p.element));
    t.masses.push_back(p.mass);
    t.charges.push_back(p.charge);
    net += p.charge;
    // Half the minimum-energy distance, and at least 0.5: a sigma of 3.4 gives about 1.908.
    t.radii.push_back(std::max(p.sigma * 0.5f * 1.122462f, 0.5f));
  }

  // A missing parameter ends the build with an error that names the atoms; this route has no
  // estimated fallback for bonds, angles or torsions.
  for (const auto& [i, j] : bl) {
    const auto* e = ffxml_find_bond(*ff, params[i], params[j]);
    if (!e)
      return invalid_config(fmt::format("ffxml is missing bond parameters for '{}:{}' and '{}:{}'",
                                        atoms[i].resname, trim(atoms[i].name), atoms[j].resname,
                                        trim(atoms[j].name)));
    t.bonds.push_back({i, j});
    // Each bond gets its own parameter row instead of sharing one with similar bonds. The size is
    // read after the push above, which makes it the 1-based number of the row being added.
    t.bond_types.push_back(t.bonds.size());
    t.bond_force_constants.push_back(e->k);
    t.bond_equil_values.push_back(e->length);
  }
  for (const auto& a : build_angle_triples(nbrs)) {
    const auto* e = ffxml_find_angle(*ff, params[a[0]], params[a[1]], params[a[2]]);
    if (!e)
      return invalid_config(fmt::format("ffxml is missing angle parameters for '{}'",
                                        joined_names(atoms, {a[0], a[1], a[2]})));
    t.angles.push_back(a);
    t.angle_types.push_back(t.angles.size());
    t.angle_force_constants.push_back(e->k);
    t.angle_equil_values.push_back(e->angle);
  }
  // A torsion with several terms repeats the same atom quad once per term, each with its own
  // parameter row. Propers and impropers share one row sequence, so the type number comes from the
  // size of the force-constant array and not from either quad list. The constants are stored as
  // given and are not halved later, because this route passes 0 as the dihedral count.
  auto add_terms = [&](const FfxmlTorsion& e, const Quad& q, bool improper) {
    for (const auto& term : e.terms) {
      t.dihedral_force_constants.push_back(term.k);
      t.dihedral_periodicities.push_back(term.periodicity);
      t.dihedral_phases.push_back(term.phase);
      t.scee_scale_factors.push_back(ff->scee);
      t.scnb_scale_factors.push_back(ff->scnb);
      (improper ? t.impropers : t.dihedrals).push_back(q);
      (improper ? t.improper_types : t.dihedral_types).push_back(t.dihedral_force_constants.size());
    }
  };
  for (const auto& q : build_enumerate_proper_dihedrals(nbrs, bl)) {
    const auto* e = ffxml_find_torsion(ff->propers, params[q[0]], params[q[1]], params[q[2]],
                                       params[q[3]], false);
    if (!e)
      return invalid_config(fmt::format("ffxml is missing torsion parameters for '{}'",
                                        joined_names(atoms, {q[0], q[1], q[2], q[3]})));
    add_terms(*e, q, false);
  }
  for (const auto& q : build_enumerate_impropers(nbrs)) {
    const auto* e = ffxml_find_torsion(ff->impropers, params[q[0]], params[q[1]], params[q[2]],
                                       params[q[3]], true);
    if (!e)
      return invalid_config(fmt::format("ffxml is missing improper parameters for '{}'",
                                        joined_names(atoms, {q[0], q[1], q[2], q[3]})));
    add_terms(*e, q, true);
  }
  const auto lj = build_lj_pair_tables(per_type);
  t.nonbonded_parm_index = lj.nonbonded_parm_index;
  t.lennard_jones_acoef = lj.acoef;
  t.lennard_jones_bcoef = lj.bcoef;
  fill_fixed_sections(t, n, per_type.size(), "forcefield-ref radii");
  // XML k belongs to ½k(x - x0)²; AMBER's K to K(x - x0)².
  if (auto w = write_topology(build_topology_file_form(std::move(t), 0), output_path); !w)
    return build_fail(w.error());
  // The net charge is the sum of the per-atom charges, returned only once the file has been
  // written.
  return net;
}

// ---------------------------------------------------------------- synthetic UFF-like route

std::array<std::string, 4> build_training_angle_key(const std::string& template_name,
                                                    std::string_view a, std::string_view centre,
                                                    std::string_view b) {
  // The end atoms are sorted by name, so H2-C1-H1 and H1-C1-H2 share a key. Tables must be filled
  // and queried through this function for lookups to match.
  std::string ta = trim(a), tb = trim(b);
  if (tb < ta) std::swap(ta, tb);
  return {template_name, ta, trim(centre), tb};
}

namespace {

// Sum of the bond radii, less a bond-order term and an electronegativity term. The third argument
// is the natural logarithm of the order, so 0 means a single bond. Two atoms of radius 0.75 and
// equal electronegativity give 1.5 at order 1 and about 1.36 at order 2. The floor on the divisor
// prevents a division by zero.
float uff_bond_length(const UffAtomParams& a, const UffAtomParams& b, float ln_order) {
  const float ra = a.bond_radius, rb = b.bond_radius;
  const float d = std::sqrt(a.electronegativity) - std::sqrt(b.electronegativity);
  return ra + rb - 0.1332f * (ra + rb) * ln_order -
         ra * rb * d * d / std::max(a.electronegativity * ra + b.electronegativity * rb, 1e-6f);
}

bool group16(int z) { return z == 8 || z == 16 || z == 34 || z == 52; }

// Estimated bond orders by atom pair (low, high), sorted, with where each
// low atom's rows start; a pair listed twice keeps its last order.
class PairOrders {
 public:
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  // Rows are only appended here, so seal must run after the last add and before the first find,
  // which relies on sorted rows and on start_.
  void add(std::uint64_t a, std::uint64_t b, float order) {
    rows_.push_back({{std::min(a, b), std::max(a, b)}, order});
  }
  void seal(std::size_t atoms) {
    // The sort has to be stable: it keeps equal pairs in the order they were added, which lets the
    // loop below overwrite earlier values with the last one.
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const Row& x, const Row& y) { return x.first < y.first; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (out > 0 && rows_[out - 1].first == rows_[i].first)
        rows_[out - 1].second = rows_[i].second;
      else
        rows_[out++] = rows_[i];
    }
    rows_.resize(out);
    // Rows are counted one slot to the right and then summed into offsets. For three atoms and
    // pairs (0,1), (0,2), (1,2) the counts 0, 2, 1, 0 become 0, 2, 3, 3: atom 0 owns rows 0 and 1,
    // atom 1 owns row 2, and atom 2 owns none.
    start_.assign(atoms + 1, 0);
    for (const auto& r : rows_)
      if (r.first.first < atoms) ++start_[r.first.first + 1];
    for (std::size_t i = 0; i < atoms; ++i) start_[i + 1] += start_[i];
  }
  // The atoms may be given in either order. The result is null for an unlisted pair; otherwise it
  // points into rows_ and must not be kept across a later add or seal.
  const float* find(std::uint64_t a, std::uint64_t b) const {
    const Key k{std::min(a, b), std::max(a, b)};
    if (k.first + 1 < start_.size()) {  // the low atom's few rows
      for (std::size_t i = start_[k.first]; i < start_[k.first + 1]; ++i)
        if (rows_[i].first.second == k.second) return &rows_[i].second;
      return nullptr;
    }
    // Low atoms beyond the range given to seal have no offsets, so they are found by binary search
    // over all rows.
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), k,
                                     [](const Row& r, const Key& x) { return r.first < x; });
    return it != rows_.end() && it->first == k ? &it->second : nullptr;
  }

 private:
  using Row = std::pair<Key, float>;
  std::vector<Row> rows_;
  std::vector<std::size_t> start_;  // rows of low atom x: [start_[x], start_[x + 1])
};

}  // namespace

namespace {

// Per-atom charges of the training oligomer: the charge manifest's, or, when it
// lists none, those of the source prmtop (when one is given).
[[nodiscard]] BuildResult<TemplateChargeTable> training_charge_table(
    const std::string& training_path, const std::optional<std::string>& manifest_path,
    const std::optional<std::string>& source_prmtop) {
  // A manifest that fails to load is returned as an error and does not trigger the fallback; only
  // an empty table does. With neither source the result is an empty table, not a failure.
  TemplateChargeTable charges;
  if (manifest_path) {
    auto c = build_load_training_templates(training_path, *manifest_path);
    if (!c) return build_fail(c.error());
    charges = std::move(*c);
  }
  if (charges.empty() && source_prmtop)
    return build_prmtop_training_templates(training_path, *source_prmtop);
  return charges;
}

// Builds the whole topology in memory, with force constants still in the ½k and ½V convention. All
// proper dihedral rows are appended before the improper ones, and build_write_synthetic_prmtop
// depends on that order when it halves.
[[nodiscard]] BuildResult<PrmtopTopology> synthetic_topology(
    const BuiltPolymer& built, const std::string& training_path,
    const std::optional<std::string>& manifest_path,
    const std::optional<std::string>& source_prmtop) {
  auto templates = build_read_training_templates(training_path);
  if (!templates) return build_fail(templates.error());
  if (built.template_resnames.size() != built.applied_resnames.size())
    return invalid_config("built polymer residue metadata is inconsistent");
  const auto& atoms = built.structure.atoms;
  const std::size_t n = atoms.size();
  const BondList bl = bond_list(built.structure);
  const auto nbrs = build_adjacency_lists(n, bl);
  const std::vector<UffAtomParams> types = build_uff_types_for_range(atoms, nbrs, 0, n);

  // Training references: mean bond lengths and angles per template.
  std::map<std::array<std::string, 3>, std::pair<float, std::uint64_t>> bond_acc;
  // Both maps hold a running sum and a count per key, which build_mean_value_map turns into means
  // after all templates have been read.
  std::map<std::array<std::string, 4>, std::pair<float, std::uint64_t>> angle_acc;
  for (const auto& tpl : *templates) {
    for (const auto& [a, b] : tpl.bonds) {
      if (a >= tpl.atoms.size() || b >= tpl.atoms.size()) continue;
      std::string na = trim(tpl.atoms[a].name), nb = trim(tpl.atoms[b].name);
      // Sorting the two names makes the key independent of the bond's direction; the lookup for
      // polymer bonds sorts the same way.
      if (nb < na) std::swap(na, nb);
      // A new key starts at sum 0 and count 0, so the first measurement needs no special case.
      auto& e = bond_acc[{tpl.name, na, nb}];
      e.first += point_distance(tpl.atoms[a], tpl.atoms[b]);
      ++e.second;
    }
    BondList tb;
    for (const auto& [a, b] : tpl.bonds) tb.emplace_back(a, b);
    const auto tn = build_adjacency_lists(tpl.atoms.size(), tb);
    for (std::size_t c = 0; c < tn.size(); ++c)
      for (std::size_t p = 0; p < tn[c].size(); ++p)
        for (std::size_t q = p + 1; q < tn[c].size(); ++q) {
          const std::size_t a = tn[c][p], b = tn[c][q];
          if (a >= tpl.atoms.size() || b >= tpl.atoms.size()) continue;
          const auto& pc = tpl.atoms[c].coords;
          const auto& pa = tpl.atoms[a].coords;
          const auto& pb = tpl.atoms[b].coords;
          const float u[3] = {pa[0] - pc[0], pa[1] - pc[1], pa[2] - pc[2]};
          const float v[3] = {pb[0] - pc[0], pb[1] - pc[1], pb[2] - pc[2]};
          const float nu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
          const float nv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
          // Coinciding atoms define no angle, and the division below would fail on a zero length,
          // so they add nothing to the mean.
          if (nu <= 1e-6f || nv <= 1e-6f) continue;
          // Rounding can push the cosine of a straight angle slightly past ±1, where acos returns
          // NaN.
          const float cosv =
              std::clamp((u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (nu * nv), -1.0f, 1.0f);
          auto& e = angle_acc[build_training_angle_key(tpl.name, tpl.atoms[a].name,
                                                       tpl.atoms[c].name, tpl.atoms[b].name)];
          e.first += std::acos(cosv);
          ++e.second;
        }
  }
  const auto bond_means = build_mean_value_map(bond_acc);
  const auto angle_means = build_mean_value_map(angle_acc);
  // An empty result means the training set holds no such bond, and the caller then keeps its UFF
  // estimate.
  auto mean_bond = [&](const std::array<std::string, 3>& key) -> std::optional<float> {
    const auto it = bond_means.find(key);
    return it == bond_means.end() ? std::nullopt : std::optional<float>(it->second);
  };
  auto mean_angle = [&](const std::array<std::string, 4>& key) -> std::optional<float> {
    const auto it = angle_means.find(key);
    return it == angle_means.end() ? std::nullopt : std::optional<float>(it->second);
  };

  auto charges = training_charge_table(training_path, manifest_path, source_prmtop);
  if (!charges) return build_fail(charges.error());

  PrmtopTopology t;
  t.residue_labels = built.applied_resnames;
  t.residue_pointers = build_residue_pointers(atoms, t.residue_labels.size());
  auto uff = build_uff_type_indices(types);
  // This reference stays valid although uff.indices is moved out below, because uff.distinct is
  // left in place until the tables are built.
  const std::vector<UffAtomParams>& lj_types = uff.distinct;
  t.atom_names = build_collect_atom_names(atoms);
  t.charges = build_template_atom_charges(built, *charges);
  t.atom_type_indices = std::move(uff.indices);
  t.amber_atom_types = build_uff_type_labels(types);
  for (std::size_t i = 0; i < n; ++i) {
    t.atomic_numbers.push_back(build_atomic_number(atoms[i].element));
    t.masses.push_back(build_atom_mass_from_name(atoms[i].element));
    t.radii.push_back(std::max(types[i].nonbond_distance / 2.0f, 0.5f));
  }

  PairOrders bond_order;
  for (const auto& [i, j] : bl) {
    const float order = build_estimate_bond_order(atoms, nbrs, types, i, j);
    // The order is floored before the logarithm so that a zero order stays finite, and the
    // estimate is held between 0.8 and 2.4.
    float r = std::clamp(uff_bond_length(types[i], types[j], std::log(std::max(order, 0.001f))),
                         0.8f, 2.4f);
    std::optional<float> ref;
    const std::string& ti = build_atom_template_name(built, atoms[i]);
    // Inside a residue the reference is the template's mean length for that pair of names. Across
    // residues it is the junction length, searched with atom i's template directly before atom
    // j's.
    if (atoms[i].resid == atoms[j].resid) {
      std::string ni = trim(atoms[i].name), nj = trim(atoms[j].name);
      if (nj < ni) std::swap(ni, nj);
      ref = mean_bond({ti, ni, nj});
    } else {
      ref = build_training_junction_bond_length(
          *templates, ti, build_atom_template_name(built, atoms[j]), atoms[i].name, atoms[j].name);
    }
    // A training length is accepted only within 0.35 of the estimate. Against an estimate of 1.50,
    // a reference of 1.53 is used, while 1.90 is ignored and 1.50 stays.
    if (ref && std::fabs(*ref - r) <= 0.35f) r = *ref;
    // The UFF stretch constant grows with both effective charges and falls with the cube of the
    // chosen length. Charges of 2 and 2 at length 1.5 give about 787, inside the limits of 120 and
    // 1200.
    const float k = std::clamp(664.12f * types[i].effective_charge * types[j].effective_charge /
                                   (std::max(r, 1e-4f) * std::max(r, 1e-4f) * std::max(r, 1e-4f)),
                               120.0f, 1200.0f);
    t.bonds.push_back({i, j});
    t.bond_types.push_back(t.bonds.size());
    t.bond_equil_values.push_back(r);
    t.bond_force_constants.push_back(k);
    bond_order.add(i, j, order);
  }
  bond_order.seal(n);
  // A pair without a stored order counts as a single bond, whose logarithm is 0.
  auto ln_order = [&](std::uint64_t a, std::uint64_t b) {
    const float* o = bond_order.find(a, b);
    return o ? std::log(std::max(*o, 0.001f)) : 0.0f;
  };

  for (const auto& tri : build_angle_triples(nbrs)) {
    const auto [a, c, b] = tri;
    // The side lengths are computed afresh from the formula, so training lengths and the 0.8 to
    // 2.4 limits applied to bonds do not affect angle constants.
    const float rac = uff_bond_length(types[a], types[c], ln_order(a, c));
    const float rcb = uff_bond_length(types[c], types[b], ln_order(c, b));
    std::optional<float> theta;
    if (atoms[a].resid == atoms[c].resid && atoms[c].resid == atoms[b].resid)
      theta = mean_angle(build_training_angle_key(build_atom_template_name(built, atoms[a]),
                                                  atoms[a].name, atoms[c].name, atoms[b].name));
    // Training angles serve only triples that lie within one residue; other triples, and those
    // without a match, take the centre type's UFF angle. Both are in radians.
    const float th0 = theta.value_or(types[c].bond_angle);
    const float cos0 = std::cos(th0);
    // The law of cosines gives the distance between the end atoms. The floor keeps the root and
    // the later division valid when the ends nearly coincide.
    const float rab = std::sqrt(std::max(rac * rac + rcb * rcb - 2.0f * rac * rcb * cos0, 1e-6f));
    const float rab2 = rab * rab, rab5 = rab2 * rab2 * rab;
    // UFF's bend constant, before it is limited to 10 to 500. With both sides 1, a right angle and
    // effective charges of 1, rab is 1.414 and k is 664.12 × 3 / 5.657, about 352.
    float k = rac * rcb *
              (664.12f / std::max(rac * rcb, 1e-6f) * types[a].effective_charge *
               types[b].effective_charge) /
              std::max(rab5, 1e-6f) * (3.0f * rac * rcb * (1.0f - cos0 * cos0) - rab2 * cos0);
    k = std::clamp(std::max(k, 1.0f), 10.0f, 500.0f);
    t.angles.push_back(tri);
    t.angle_types.push_back(t.angles.size());
    t.angle_equil_values.push_back(th0);
    t.angle_force_constants.push_back(k);
  }

  // Appends one torsion row and returns its 1-based number. Propers and impropers both go through
  // here and so share the numbering: after four propers, the first improper gets row 5.
  auto push_dihedral_params = [&](float k, float per, float phase) {
    t.dihedral_force_constants.push_back(k);
    t.dihedral_periodicities.push_back(per);
    t.dihedral_phases.push_back(phase);
    t.scee_scale_factors.push_back(1.2f);
    t.scnb_scale_factors.push_back(2.0f);
    return static_cast<std::uint64_t>(t.dihedral_force_constants.size());
  };
  auto atomic_number = [&](std::size_t x) -> int {
    return x < n ? t.atomic_numbers[x] : build_atomic_number(atoms[x].element);
  };
  // Each atom's hybridisation is worked out once, on first use.
  std::vector<std::optional<Hybridisation>> hybrid(n);
  auto hybridisation = [&](std::size_t x) {
    if (x >= n) return build_hybridisation(atoms, nbrs, x);
    if (!hybrid[x]) hybrid[x] = build_hybridisation(atoms, nbrs, x);
    return *hybrid[x];
  };
  for (const auto& q : build_enumerate_proper_dihedrals(nbrs, bl)) {
    const auto [i, j, k, l] = q;
    const float* bo_found = bond_order.find(j, k);
    const float bo = bo_found ? *bo_found : 1.0f;
    // Orders within 0.001 of 1 count as single; a central pair without a stored order is taken as
    // 1 and so is single too.
    const bool single = std::fabs(bo - 1.0f) <= 0.001f;
    const auto hj = hybridisation(j), hk = hybridisation(k);
    const auto hi = hybridisation(i), hl = hybridisation(l);
    const int zj = atomic_number(j), zk = atomic_number(k);
    // Barrier for conjugated centres, growing with the order of the central bond. With both sp2
    // parameters at 2 it is 10 at order 1 and about 27 at order 1.5. Low orders make the
    // logarithmic factor negative, which the floor of 1 catches.
    const float s = std::max(5.0f * std::sqrt(types[j].torsion_sp2 * types[k].torsion_sp2) *
                                 (1.0f + 4.18f * std::log(std::max(bo, 0.001f))),
                             1.0f);
    using H = Hybridisation;
    // These values remain when none of the cases below applies.
    float kf = 1.0f, per = 6.0f, phase = kPi;
    // The order of the cases matters. This pair of group 16 atoms would also satisfy the general
    // tetrahedral case that follows, so it has to be tested first. The cases after the non-single
    // one can rely on a single central bond.
    if (hj == H::Tetrahedral && hk == H::Tetrahedral && single && group16(zj) && group16(zk)) {
      // The barrier is the geometric mean of per-atom values, 2.0 for oxygen and 6.8 for the
      // heavier members: two oxygens give 2, oxygen with sulfur about 3.69.
      kf = std::sqrt((zj == 8 ? 2.0f : 6.8f) * (zk == 8 ? 2.0f : 6.8f)), per = 2.0f, phase = 0.0f;
    } else if (hj == H::Tetrahedral && hk == H::Tetrahedral) {
      kf = std::max(std::sqrt(types[j].torsion_sp3 * types[k].torsion_sp3), 0.5f), per = 3.0f,
      phase = 0.0f;
    } else if (hj == H::Trigonal && hk == H::Trigonal) {
      kf = s, per = 2.0f, phase = kPi;
    } else if (!single) {
      kf = 1.0f, per = 6.0f, phase = kPi;
    } else if ((hj == H::Tetrahedral && group16(zj) && hk == H::Trigonal && !group16(zk)) ||
               (hk == H::Tetrahedral && group16(zk) && hj == H::Trigonal && !group16(zj))) {
      // A tetrahedral group 16 atom next to a trigonal atom outside the group uses the conjugated
      // barrier with phase 0, in contrast to phase π between two trigonal atoms.
      kf = s, per = 2.0f, phase = 0.0f;
    } else if (hi == H::Trigonal || hl == H::Trigonal) {
      kf = 2.0f, per = 3.0f, phase = kPi;
    }
    t.dihedrals.push_back(q);
    t.dihedral_types.push_back(push_dihedral_params(kf, per, phase));
  }
  for (const auto& q : build_enumerate_impropers(nbrs)) {
    // The second atom of the quad is treated as the centre, and its element selects the force
    // constant.
    const std::uint64_t c = q[1];
    const int z = build_atomic_number(atoms[c].element);
    float kf = 2.0f;
    bool carbonyl = false;
    // A carbon counts as carbonyl when at least one neighbouring oxygen is bonded with an
    // estimated order of 1.8 or more. This raises its constant from 2 to about 16.7.
    if (z == 6)
      for (std::size_t nb : nbrs[c]) {
        if (nb >= n || build_atomic_number(atoms[nb].element) != 8) continue;
        const float* o = bond_order.find(c, nb);
        if (o && *o >= 1.8f) carbonyl = true;
      }
    if (carbonyl)
      kf = 50.0f / 3.0f;
    else if (z == 15 || z == 33 || z == 51 || z == 83)
      kf = 22.0f / 3.0f;
    t.impropers.push_back(q);
    t.improper_types.push_back(push_dihedral_params(kf, 2.0f, kPi));
  }

  const std::size_t T = lj_types.size();
  // Distances are mixed by geometric mean here, unlike the arithmetic mean in
  // build_lj_pair_tables. nonbond_distance is used directly as the distance of the minimum, so no
  // sigma conversion is applied.
  auto lj = build_lj_triangle(T, [&](std::size_t p, std::size_t q) {
    const float x =
        std::max(std::sqrt(lj_types[p].nonbond_distance * lj_types[q].nonbond_distance), 0.001f);
    const float e =
        std::max(std::sqrt(lj_types[p].nonbond_depth * lj_types[q].nonbond_depth), 1e-4f);
    const float x2 = x * x, x6 = x2 * x2 * x2;
    return std::pair{e * x6 * x6, 2.0f * e * x6};
  });
  t.nonbonded_parm_index = std::move(lj.nonbonded_parm_index);
  t.lennard_jones_acoef = std::move(lj.acoef);
  t.lennard_jones_bcoef = std::move(lj.bcoef);
  fill_fixed_sections(t, n, T, "synthetic UFF-like radii");
  return t;
}

}  // namespace

// Returns the topology without the conversion to file form, so its bond, angle and proper torsion
// constants are twice what the written file holds. Charges come from the manifest alone.
[[nodiscard]] BuildResult<PrmtopTopology> build_synthetic_uff_topology(
    const BuiltPolymer& built, const std::string& training_path,
    const std::optional<std::string>& manifest_path) {
  return synthetic_topology(built, training_path, manifest_path, std::nullopt);
}

[[nodiscard]] BuildResult<void> build_write_synthetic_prmtop(
    const BuiltPolymer& built, const std::string& training_path,
    const std::optional<std::string>& manifest_path,
    const std::optional<std::string>& source_prmtop, const std::string& prmtop_path) {
  auto t = synthetic_topology(built, training_path, manifest_path, source_prmtop);
  if (!t) return build_fail(t.error());
  // UFF k and V belong to ½k(x - x0)² and ½V(1 + cos); AMBER's K and PK to K(x - x0)² and PK(1 + cos).
  const std::size_t propers = t->dihedrals.size();
  // The number of propers is taken before t is moved from. Limiting the halving to that many rows
  // leaves the improper constants, which follow them, as they were computed.
  return write_topology(build_topology_file_form(std::move(*t), propers), prmtop_path);
}

}  // namespace kelm::build
