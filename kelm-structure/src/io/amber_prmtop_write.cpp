// Writing AMBER prmtop files. A partial record is completed first: angles,
// dihedrals, impropers and exclusions come from the bond graph and missing
// parameter lists take defaults, so that the file is always complete.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "kelm/structure/amber.hpp"
#include "kelm/structure/text.hpp"

namespace kelm::structure {

namespace {

using U = std::uint64_t;

struct PairHash {
  std::size_t operator()(const std::pair<U, U>& p) const noexcept {
    return static_cast<std::size_t>(p.first * 0x9E3779B97F4A7C15ULL ^
                                    (p.second + 0x632BE59BD9B4E019ULL + (p.first << 6)));
  }
};

std::size_t digits_len(std::int64_t v) { return fmt::format_int(v).size(); }

void put_flag(std::string& out, std::string_view name, std::string_view format) {
  out += "%FLAG ";
  out += name;
  out += '\n';
  out += format;
  out += '\n';
}

// A section without values keeps one empty line, as AMBER's own writers
// leave it: sander reads the next section's header as the values otherwise.
void put_empty_line(std::string& out, std::size_t values) {
  if (values == 0) out += '\n';
}

// Integers right-aligned in fields of 8. A value that does not fit widens
// the whole section's field (and its format line), so that the file stays
// readable by its fixed-width fields.
template <typename T>
void write_int_section(std::string& out, std::string_view name, const std::vector<T>& values) {
  std::size_t width = 8;
  for (T v : values) {
    std::size_t len = digits_len(static_cast<std::int64_t>(v));
    if (len > 8) width = std::max(width, len + 1);
  }
  put_flag(out, name, fmt::format("%FORMAT(10I{})", width));
  put_empty_line(out, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const fmt::format_int text(values[i]);
    if (text.size() < width) out.append(width - text.size(), ' ');
    out.append(text.data(), text.size());
    if (i % 10 == 9 || i + 1 == values.size()) out += '\n';
  }
}

// One %E16.8 field, right-aligned in 16 columns (wider only if the text is).
struct E16Field {
  char text[48];
  std::size_t len = 0;
};

// Scientific notation with nine significant digits and a bare exponent:
// 12.0 is 1.20000000E1, -0.5 is -5.00000000E-1.
E16Field format_e16(float v) {
  E16Field f;
  char* const field = f.text + 16;
  std::size_t len = 0;
  if (std::isnan(v)) {
    std::memcpy(field, "NaN", len = 3);
  } else if (std::isinf(v)) {
    len = v < 0 ? 4 : 3;
    std::memcpy(field, v < 0 ? "-inf" : "inf", len);
  } else {
    // d.dddddddde[+-]XX, correctly rounded; the exponent is rewritten bare.
    char* const sci_end = std::to_chars(field, f.text + sizeof f.text, static_cast<double>(v),
                                        std::chars_format::scientific, 8)
                              .ptr;
    char* const e = std::find(field, sci_end, 'e');
    const char* d = e + 1;
    bool negative = false;
    if (d < sci_end && (*d == '+' || *d == '-')) negative = *d++ == '-';
    while (d + 1 < sci_end && *d == '0') ++d;
    char* w = e;
    *w++ = 'E';
    if (negative && !(sci_end - d == 1 && *d == '0')) *w++ = '-';
    while (d < sci_end) *w++ = *d++;
    len = static_cast<std::size_t>(w - field);
  }
  const std::size_t pad = len < 16 ? 16 - len : 0;
  std::memset(field - pad, ' ', pad);
  std::memmove(f.text, field - pad, pad + len);
  f.len = pad + len;
  return f;
}

}  // namespace

void prmtop_write_unsigned_section(std::string& out, std::string_view name,
                                   const std::vector<std::uint64_t>& values) {
  write_int_section(out, name, values);
}

void prmtop_write_signed_section(std::string& out, std::string_view name,
                                 const std::vector<std::int64_t>& values) {
  write_int_section(out, name, values);
}

void prmtop_write_float_section(std::string& out, std::string_view name,
                                const std::vector<float>& values) {
  put_flag(out, name, "%FORMAT(5E16.8)");
  put_empty_line(out, values.size());
  // Force-field columns repeat the same few values: a value bit-equal to
  // the one before reuses its text.
  E16Field field;
  std::uint32_t last_bits = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    if (i == 0 || bits != last_bits) {
      field = format_e16(values[i]);
      last_bits = bits;
    }
    out.append(field.text, field.len);
    if (i % 5 == 4 || i + 1 == values.size()) out += '\n';
  }
}

void prmtop_write_text_section(std::string& out, std::string_view name,
                               const std::vector<std::string>& values) {
  put_flag(out, name, "%FORMAT(20a4)");
  put_empty_line(out, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    put_text(out, first_chars(values[i], 4), 4, Align::Left);
    if (i % 20 == 19 || i + 1 == values.size()) out += '\n';
  }
}

namespace {

using Quad = std::array<U, 4>;

template <typename T>
std::vector<T> take_or(const std::vector<T>& given, std::size_t n, const T& dflt) {
  return given.size() == n ? given : std::vector<T>(n, dflt);
}

template <typename T>
std::vector<T> param_list(const std::vector<T>& given, U count, T dflt) {
  return given.size() == count ? given : std::vector<T>(static_cast<std::size_t>(count), dflt);
}

template <typename T>
std::vector<U> term_types(const std::vector<U>& given, const std::vector<T>& terms) {
  return given.size() == terms.size() ? given : std::vector<U>(terms.size(), 1);
}

U max_of(const std::vector<U>& v) {
  U m = 0;
  for (U x : v) m = std::max(m, x);
  return m;
}

}  // namespace

std::vector<std::vector<std::uint64_t>> prmtop_derive_exclusions(
    std::size_t n, const std::vector<std::array<std::uint64_t, 2>>& bonds) {
  std::vector<std::vector<U>> nbr(n);
  for (const auto& b : bonds) {
    if (b[0] < n) nbr[b[0]].push_back(b[1]);
    if (b[1] < n) nbr[b[1]].push_back(b[0]);
  }
  for (auto& l : nbr) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  std::vector<std::vector<U>> out(n);
  for (U k = 0; k < n; ++k) {
    auto& cur = out[k];
    for (U j : nbr[k]) {
      if (j > k) cur.push_back(j + 1);
      if (j >= n) continue;
      for (U m : nbr[j]) {
        if (m > k) cur.push_back(m + 1);
        if (m >= n) continue;
        for (U q : nbr[m])
          if (q > k) cur.push_back(q + 1);
      }
    }
    std::sort(cur.begin(), cur.end());
    cur.erase(std::unique(cur.begin(), cur.end()), cur.end());
  }
  return out;
}

namespace {

// The first residue label, else "sylo"; a label that a reader could take
// for a section line or that holds control characters is not used.
std::string_view prmtop_title(const PrmtopTopology& t) {
  const std::string_view label =
      t.residue_labels.empty() ? std::string_view() : ws_trim(t.residue_labels.front());
  const bool usable = !label.empty() && label.front() != '%' &&
                      std::none_of(label.begin(), label.end(),
                                   [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  return usable ? first_chars(label, 80) : std::string_view("sylo");
}

// The columns of a prmtop file that are derived from the record rather
// than copied from it, in the units and encodings the file uses.
struct PrmtopSections {
  std::vector<U> pointers;
  std::vector<U> atomic_numbers;
  std::vector<float> masses;
  std::vector<float> charges;  // in the file's charge unit
  std::vector<U> atom_type_indices;
  std::vector<std::string> amber_types;
  std::vector<float> bond_k, bond_eq;
  std::vector<U> bonds_h, bonds_a;
  std::vector<float> angle_k, angle_eq;
  std::vector<U> angles_h, angles_a;
  std::vector<float> dih_k, dih_per, dih_phase, scee, scnb;
  std::vector<float> solty;
  std::vector<std::int64_t> dih_h, dih_a;
  std::vector<U> num_excluded, excluded_list;
  std::vector<std::int64_t> nb_index;
  std::vector<float> lj_a, lj_b, lj14_a, lj14_b;
  std::vector<std::string> tree;
  std::vector<U> join, irotat;
  std::vector<U> solvent, atoms_per_molecule;
  std::string radius_set;
  std::vector<float> radii, screen;
  bool has_box = false;
};

// Derives what the record leaves implicit (angles, torsions, exclusions,
// types and default parameter tables) and encodes the terms as the file's
// columns.
[[nodiscard]] StructResult<PrmtopSections> prmtop_derive_sections(const PrmtopTopology& t) {
  const std::size_t n = t.atom_names.size();
  if (n == 0)
    return structure_fail(StructureError::invalid_data("prmtop writer requires at least one atom"));
  if (t.residue_labels.empty() || t.residue_pointers.empty())
    return structure_fail(
        StructureError::invalid_data("prmtop writer requires residue labels and pointers"));
  if (t.atomic_numbers.size() != n || t.charges.size() != n)
    return structure_fail(StructureError::invalid_data(
        "prmtop writer requires atom_names, atomic_numbers, and charges lengths to match"));
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(t.charges[i]))
      return structure_fail(StructureError::invalid_data(
          fmt::format("prmtop charge {} of atom {} is not a finite number", t.charges[i], i)));

  // Neighbour lists.
  std::vector<std::vector<U>> nbr(n);
  for (const auto& b : t.bonds) {
    if (b[0] < n) nbr[b[0]].push_back(b[1]);
    if (b[1] < n) nbr[b[1]].push_back(b[0]);
  }
  for (auto& l : nbr) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  auto is_h = [&](U i) { return i < n && t.atomic_numbers[i] == 1; };

  // Angles.
  std::vector<std::array<U, 3>> angles = t.angles;
  if (angles.empty())
    for (U b = 0; b < n; ++b)
      for (std::size_t p = 0; p < nbr[b].size(); ++p)
        for (std::size_t q = p + 1; q < nbr[b].size(); ++q)
          angles.push_back({nbr[b][p], b, nbr[b][q]});

  // Proper dihedrals.
  // Torsions are derived only for a record that gives none: one that lists
  // proper dihedrals but no impropers (a methyl cap, say) has none.
  const bool derive_torsions = t.dihedrals.empty() && t.impropers.empty();
  std::vector<Quad> dihedrals = t.dihedrals;
  if (derive_torsions) {
    for (const auto& bond : t.bonds) {
      U b = bond[0], c = bond[1];
      if (b >= n || c >= n) continue;
      for (U a : nbr[b]) {
        if (a == c) continue;
        for (U d : nbr[c])
          if (d != b && d != a) dihedrals.push_back({a, b, c, d});
      }
    }
    std::sort(dihedrals.begin(), dihedrals.end());
    dihedrals.erase(std::unique(dihedrals.begin(), dihedrals.end()), dihedrals.end());
  }

  // Impropers: three neighbours around a centre, the centre third as AMBER has it.
  std::vector<Quad> impropers = t.impropers;
  if (derive_torsions) {
    for (U b = 0; b < n; ++b) {
      const auto& l = nbr[b];
      for (std::size_t p = 0; p < l.size(); ++p)
        for (std::size_t q = p + 1; q < l.size(); ++q)
          for (std::size_t r = q + 1; r < l.size(); ++r) impropers.push_back({l[p], l[q], b, l[r]});
    }
    std::sort(impropers.begin(), impropers.end());
    impropers.erase(std::unique(impropers.begin(), impropers.end()), impropers.end());
  }

  // Exclusions: 1-based numbers above the atom's own. Derived ones hold the
  // 1-2, 1-3 and 1-4 partners, whose nonbonded pairs the dihedral terms
  // account for. An atom without exclusions carries the placeholder 0.
  std::vector<U> num_excluded;
  std::vector<U> excluded_list;
  num_excluded.reserve(n);
  {
    const bool given = t.excluded_atoms.size() == n;
    const auto derived =
        given ? std::vector<std::vector<U>>{} : prmtop_derive_exclusions(n, t.bonds);
    std::vector<U> cur;
    for (U k = 0; k < n; ++k) {
      cur.clear();
      if (given) {
        for (U v : t.excluded_atoms[k])
          if (v > k + 1 && v <= n) cur.push_back(v);
      } else {
        cur = derived[k];
      }
      std::sort(cur.begin(), cur.end());
      cur.erase(std::unique(cur.begin(), cur.end()), cur.end());
      if (cur.empty()) cur.push_back(0);
      num_excluded.push_back(cur.size());
      excluded_list.insert(excluded_list.end(), cur.begin(), cur.end());
    }
  }

  // Per-atom lists.
  std::vector<float> masses = take_or(t.masses, n, 12.0f);
  std::vector<std::string> amber_types;
  if (t.amber_atom_types.size() == n)
    amber_types = t.amber_atom_types;
  else
    for (const auto& nm : t.atom_names) amber_types.emplace_back(first_chars(nm, 4));
  std::vector<U> type_idx;
  if (t.atom_type_indices.size() == n)
    type_idx = t.atom_type_indices;
  else {
    // One Lennard-Jones type per distinct element, mass and force-field type.
    std::map<std::tuple<std::int32_t, float, std::string>, U> seen;
    const bool typed = t.amber_atom_types.size() == n;
    for (std::size_t i = 0; i < n; ++i) {
      auto key =
          std::make_tuple(t.atomic_numbers[i], masses[i], typed ? amber_types[i] : std::string());
      auto [it, fresh] = seen.emplace(key, seen.size() + 1);
      type_idx.push_back(it->second);
    }
  }
  std::vector<float> radii = take_or(t.radii, n, 1.5f);
  std::vector<float> screen = take_or(t.screen, n, 0.8f);
  std::vector<std::string> tree = take_or(t.tree_chain_classification, n, std::string("M"));
  std::vector<U> join = take_or(t.join_array, n, U{0});
  std::vector<U> irotat = take_or(t.irotat, n, U{0});

  const std::vector<U> bond_types = term_types(t.bond_types, t.bonds);
  const std::vector<U> angle_types = term_types(t.angle_types, angles);
  const std::vector<U> dihedral_types = term_types(t.dihedral_types, dihedrals);
  const std::vector<U> improper_types = term_types(t.improper_types, impropers);

  // Types of the record that no atom uses keep their rows in the tables.
  const U ntypes = std::max<U>(max_of(type_idx), t.ntypes);
  const U numbnd = !t.bonds.empty()
                       ? max_of(bond_types)
                       : std::max(t.bond_force_constants.size(), t.bond_equil_values.size());
  const U numang = !angles.empty()
                       ? max_of(angle_types)
                       : std::max(t.angle_force_constants.size(), t.angle_equil_values.size());
  U nptra = 0;
  if (!dihedrals.empty() || !impropers.empty())
    nptra = std::max(max_of(dihedral_types), max_of(improper_types));
  else
    for (const auto* l : {&t.dihedral_force_constants, &t.dihedral_periodicities,
                          &t.dihedral_phases, &t.scee_scale_factors, &t.scnb_scale_factors})
      nptra = std::max<U>(nptra, l->size());

  // Type indices size the default tables; a corrupt index must not ask
  // for billions of entries.
  constexpr U kMaxTypes = 1u << 24;
  for (auto [count, what] :
       {std::pair<U, const char*>{numbnd, "bond"}, {numang, "angle"}, {nptra, "dihedral"}})
    if (count > kMaxTypes)
      return structure_fail(StructureError::invalid_data(
          fmt::format("prmtop {} type index {} is too large", what, count)));
  if (ntypes > kMaxTypes || (ntypes > 4096 && t.nonbonded_parm_index.empty()))
    return structure_fail(StructureError::invalid_data(
        fmt::format("prmtop writer cannot build a Lennard-Jones table for {} atom types", ntypes)));

  // 109.5 degrees; AMBER holds equilibrium angles in radians.
  const float default_theta = static_cast<float>(109.5 * std::numbers::pi / 180.0);
  auto bond_k = param_list(t.bond_force_constants, numbnd, 300.0f);
  auto bond_eq = param_list(t.bond_equil_values, numbnd, 1.5f);
  auto angle_k = param_list(t.angle_force_constants, numang, 40.0f);
  auto angle_eq = param_list(t.angle_equil_values, numang, default_theta);
  auto dih_k = param_list(t.dihedral_force_constants, nptra, 0.5f);
  auto dih_per = param_list(t.dihedral_periodicities, nptra, 3.0f);
  auto dih_phase = param_list(t.dihedral_phases, nptra, 0.0f);
  auto scee = param_list(t.scee_scale_factors, nptra, 1.2f);
  auto scnb = param_list(t.scnb_scale_factors, nptra, 2.0f);

  std::vector<float> solty =
      !t.solty.empty() ? t.solty : std::vector<float>(std::max<U>(ntypes, 1), 0.0f);
  // The default index is the symmetric one AMBER programs expect: pair
  // (i, j) points into tables of NTYPES (NTYPES + 1) / 2 entries.
  std::vector<std::int64_t> nb_index = t.nonbonded_parm_index;
  if (nb_index.empty())
    for (U i = 1; i <= ntypes; ++i)
      for (U j = 1; j <= ntypes; ++j) {
        U lo = std::min(i, j), hi = std::max(i, j);
        nb_index.push_back(static_cast<std::int64_t>(hi * (hi - 1) / 2 + lo));
      }
  const std::size_t n_pairs = static_cast<std::size_t>(ntypes * (ntypes + 1) / 2);
  std::vector<float> lj_a =
      !t.lennard_jones_acoef.empty() ? t.lennard_jones_acoef : std::vector<float>(n_pairs, 1.0f);
  std::vector<float> lj_b =
      !t.lennard_jones_bcoef.empty() ? t.lennard_jones_bcoef : std::vector<float>(n_pairs, 1.0f);
  std::vector<float> lj14_a = !t.lennard_jones_14_acoef.empty() ? t.lennard_jones_14_acoef : lj_a;
  std::vector<float> lj14_b = !t.lennard_jones_14_bcoef.empty() ? t.lennard_jones_14_bcoef : lj_b;
  std::vector<U> apm = !t.atoms_per_molecule.empty() ? t.atoms_per_molecule : std::vector<U>{n};
  std::vector<U> solvent = t.solvent_pointers;
  if (solvent.empty()) solvent = {t.residue_labels.size(), apm.size(), apm.size() + 1};
  std::string radius_set = t.radius_set.value_or("modified Bondi radii");

  U nmxrs = 0;
  for (std::size_t r = 0; r < t.residue_pointers.size(); ++r) {
    U next = r + 1 < t.residue_pointers.size() ? t.residue_pointers[r + 1] : n + 1;
    U start = t.residue_pointers[r];
    if (next > start) nmxrs = std::max(nmxrs, next - start);
  }

  // Encode the terms.
  std::vector<U> bonds_h, bonds_a, angles_h, angles_a;
  for (std::size_t k = 0; k < t.bonds.size(); ++k) {
    const auto& b = t.bonds[k];
    auto& dst = is_h(b[0]) || is_h(b[1]) ? bonds_h : bonds_a;
    dst.insert(dst.end(), {3 * b[0], 3 * b[1], bond_types[k]});
  }
  // Atom pairs one or two bonds apart, as a sorted list.
  std::vector<std::pair<U, U>> bonded;
  bonded.reserve(t.bonds.size() + angles.size());
  for (const auto& b : t.bonds) bonded.emplace_back(std::min(b[0], b[1]), std::max(b[0], b[1]));
  for (std::size_t k = 0; k < angles.size(); ++k) {
    const auto& a = angles[k];
    auto& dst = is_h(a[0]) || is_h(a[1]) || is_h(a[2]) ? angles_h : angles_a;
    dst.insert(dst.end(), {3 * a[0], 3 * a[1], 3 * a[2], angle_types[k]});
    bonded.emplace_back(std::min(a[0], a[2]), std::max(a[0], a[2]));
  }
  std::sort(bonded.begin(), bonded.end());
  bonded.erase(std::unique(bonded.begin(), bonded.end()), bonded.end());
  std::vector<std::int64_t> dih_h, dih_a;
  auto s = [](U i) { return static_cast<std::int64_t>(3 * i); };
  // Negation in unsigned arithmetic: no overflow whatever the index.
  auto neg = [](U i) { return static_cast<std::int64_t>(U{0} - 3 * i); };
  auto push_dih = [&](const Quad& q, std::array<std::int64_t, 5> e) {
    auto& dst = is_h(q[0]) || is_h(q[1]) || is_h(q[2]) || is_h(q[3]) ? dih_h : dih_a;
    dst.insert(dst.end(), e.begin(), e.end());
  };
  // A negative third index: the 1-4 pair is not computed for this term
  // (already counted, or the end atoms are bonded). The sign cannot sit on
  // atom 0, so such a term is written reversed.
  std::unordered_set<std::pair<U, U>, PairHash> seen_ends;
  seen_ends.reserve(dihedrals.size());
  for (std::size_t k = 0; k < dihedrals.size(); ++k) {
    const Quad& q = dihedrals[k];
    const std::pair<U, U> ends{std::min(q[0], q[3]), std::max(q[0], q[3])};
    const bool no14 =
        std::binary_search(bonded.begin(), bonded.end(), ends) || !seen_ends.insert(ends).second;
    const auto type = static_cast<std::int64_t>(dihedral_types[k]);
    if (!no14)
      push_dih(q, {s(q[0]), s(q[1]), s(q[2]), s(q[3]), type});
    else if (q[2] != 0)
      push_dih(q, {s(q[0]), s(q[1]), neg(q[2]), s(q[3]), type});
    else
      push_dih(q, {s(q[3]), s(q[2]), neg(q[1]), s(q[0]), type});
  }
  // Impropers: negative fourth index, and no 1-4 pair (negative third).
  for (std::size_t k = 0; k < impropers.size(); ++k) {
    const Quad& q = impropers[k];
    const auto type = static_cast<std::int64_t>(improper_types[k]);
    if (q[2] != 0 && q[3] != 0)
      push_dih(q, {s(q[0]), s(q[1]), neg(q[2]), neg(q[3]), type});
    else
      push_dih(q, {s(q[3]), s(q[2]), neg(q[1]), neg(q[0]), type});
  }

  const bool has_box = !t.box_dimensions.empty();
  // IFBOX from BOX_DIMENSIONS' angle: 90° rectangular, 109.4712190° (the
  // truncated octahedron, to 0.02° as ParmEd takes it) 2, any other a
  // general triclinic box; a topology read as general triclinic stays so
  // (a hexagonal cell's β is 90°).
  U ifbox = 0;
  if (has_box) {
    const double angle = t.box_dimensions[0];
    ifbox = t.ifbox == 3                          ? 3
            : std::abs(angle - 90.0) < 1e-4       ? 1
            : std::abs(angle - 109.4712190) <= 0.02 ? 2
                                                  : 3;
  }
  const U mbona = bonds_a.size() / 3, mtheta = angles_a.size() / 4, mphia = dih_a.size() / 5;
  std::vector<U> pointers = {
      n,
      ntypes,
      bonds_h.size() / 3,
      mbona,
      angles_h.size() / 4,
      mtheta,
      dih_h.size() / 5,
      mphia,
      0,
      0,
      excluded_list.size(),
      t.residue_labels.size(),
      mbona,
      mtheta,
      mphia,
      numbnd,
      numang,
      nptra,
      solty.size(),
      t.hbond_acoef.size(),
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      ifbox,
      nmxrs,
      0,
      0,
  };

  std::vector<float> charges_out;
  charges_out.reserve(n);
  for (float q : t.charges) charges_out.push_back(q * 18.2223f);
  std::vector<U> atomic_out;
  atomic_out.reserve(n);
  // A negative atomic number (no element) is written as 0.
  for (auto z : t.atomic_numbers) atomic_out.push_back(z > 0 ? static_cast<U>(z) : 0);

  return PrmtopSections{std::move(pointers),     std::move(atomic_out),
                        std::move(masses),       std::move(charges_out),
                        std::move(type_idx),     std::move(amber_types),
                        std::move(bond_k),       std::move(bond_eq),
                        std::move(bonds_h),      std::move(bonds_a),
                        std::move(angle_k),      std::move(angle_eq),
                        std::move(angles_h),     std::move(angles_a),
                        std::move(dih_k),        std::move(dih_per),
                        std::move(dih_phase),    std::move(scee),
                        std::move(scnb),         std::move(solty),
                        std::move(dih_h),        std::move(dih_a),
                        std::move(num_excluded), std::move(excluded_list),
                        std::move(nb_index),     std::move(lj_a),
                        std::move(lj_b),         std::move(lj14_a),
                        std::move(lj14_b),       std::move(tree),
                        std::move(join),         std::move(irotat),
                        std::move(solvent),      std::move(apm),
                        std::move(radius_set),   std::move(radii),
                        std::move(screen),       has_box};
}

// Writes the sections in the file's order.
std::string prmtop_format(const PrmtopTopology& t, const PrmtopSections& d) {
  std::string out = "%VERSION  VERSION_STAMP = V0001.000\n";
  // Readers such as MDAnalysis refuse a file whose second line is not the
  // title flag. The text is fixed by the record, so output stays identical
  // run to run.
  put_flag(out, "TITLE", "%FORMAT(20a4)");
  put_text(out, prmtop_title(t), 80, Align::Left);
  out += '\n';
  prmtop_write_unsigned_section(out, "POINTERS", d.pointers);
  prmtop_write_text_section(out, "ATOM_NAME", t.atom_names);
  prmtop_write_text_section(out, "RESIDUE_LABEL", t.residue_labels);
  prmtop_write_unsigned_section(out, "RESIDUE_POINTER", t.residue_pointers);
  prmtop_write_unsigned_section(out, "ATOMIC_NUMBER", d.atomic_numbers);
  prmtop_write_float_section(out, "MASS", d.masses);
  prmtop_write_float_section(out, "CHARGE", d.charges);
  prmtop_write_unsigned_section(out, "ATOM_TYPE_INDEX", d.atom_type_indices);
  prmtop_write_text_section(out, "AMBER_ATOM_TYPE", d.amber_types);
  prmtop_write_float_section(out, "BOND_FORCE_CONSTANT", d.bond_k);
  prmtop_write_float_section(out, "BOND_EQUIL_VALUE", d.bond_eq);
  prmtop_write_unsigned_section(out, "BONDS_INC_HYDROGEN", d.bonds_h);
  prmtop_write_unsigned_section(out, "BONDS_WITHOUT_HYDROGEN", d.bonds_a);
  prmtop_write_float_section(out, "ANGLE_FORCE_CONSTANT", d.angle_k);
  prmtop_write_float_section(out, "ANGLE_EQUIL_VALUE", d.angle_eq);
  prmtop_write_unsigned_section(out, "ANGLES_INC_HYDROGEN", d.angles_h);
  prmtop_write_unsigned_section(out, "ANGLES_WITHOUT_HYDROGEN", d.angles_a);
  prmtop_write_float_section(out, "DIHEDRAL_FORCE_CONSTANT", d.dih_k);
  prmtop_write_float_section(out, "DIHEDRAL_PERIODICITY", d.dih_per);
  prmtop_write_float_section(out, "DIHEDRAL_PHASE", d.dih_phase);
  prmtop_write_float_section(out, "SCEE_SCALE_FACTOR", d.scee);
  prmtop_write_float_section(out, "SCNB_SCALE_FACTOR", d.scnb);
  prmtop_write_float_section(out, "SOLTY", d.solty);
  prmtop_write_signed_section(out, "DIHEDRALS_INC_HYDROGEN", d.dih_h);
  prmtop_write_signed_section(out, "DIHEDRALS_WITHOUT_HYDROGEN", d.dih_a);
  prmtop_write_unsigned_section(out, "NUMBER_EXCLUDED_ATOMS", d.num_excluded);
  prmtop_write_unsigned_section(out, "EXCLUDED_ATOMS_LIST", d.excluded_list);
  prmtop_write_signed_section(out, "NONBONDED_PARM_INDEX", d.nb_index);
  prmtop_write_float_section(out, "LENNARD_JONES_ACOEF", d.lj_a);
  prmtop_write_float_section(out, "LENNARD_JONES_BCOEF", d.lj_b);
  prmtop_write_float_section(out, "LENNARD_JONES_14_ACOEF", d.lj14_a);
  prmtop_write_float_section(out, "LENNARD_JONES_14_BCOEF", d.lj14_b);
  prmtop_write_float_section(out, "HBOND_ACOEF", t.hbond_acoef);
  prmtop_write_float_section(out, "HBOND_BCOEF", t.hbond_bcoef);
  prmtop_write_float_section(out, "HBCUT", t.hbcut);
  prmtop_write_text_section(out, "TREE_CHAIN_CLASSIFICATION", d.tree);
  prmtop_write_unsigned_section(out, "JOIN_ARRAY", d.join);
  prmtop_write_unsigned_section(out, "IROTAT", d.irotat);
  if (d.has_box) {
    prmtop_write_unsigned_section(out, "SOLVENT_POINTERS", d.solvent);
    prmtop_write_unsigned_section(out, "ATOMS_PER_MOLECULE", d.atoms_per_molecule);
    prmtop_write_float_section(out, "BOX_DIMENSIONS", t.box_dimensions);
  }
  put_flag(out, "RADIUS_SET", "%FORMAT(1a80)");
  put_text(out, d.radius_set, 80, Align::Left);
  out += '\n';
  prmtop_write_float_section(out, "RADII", d.radii);
  prmtop_write_float_section(out, "SCREEN", d.screen);
  prmtop_write_unsigned_section(out, "IPOL", std::vector<U>{t.ipol});
  return out;
}

}  // namespace

StructResult<std::string> structure_render_prmtop(const PrmtopTopology& t) {
  auto sections = prmtop_derive_sections(t);
  if (!sections) return std::unexpected(std::move(sections.error()));
  return prmtop_format(t, *sections);
}

StructResult<void> structure_write_prmtop(const std::string& path, const PrmtopTopology& topology) {
  auto text = structure_render_prmtop(topology);
  if (!text) return structure_fail(text.error());
  return write_file_atomic(path, *text);
}

}  // namespace kelm::structure
