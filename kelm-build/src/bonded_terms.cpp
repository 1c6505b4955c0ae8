/*
 * Gives a new set of bonds its bond, angle, dihedral and improper parameters by looking up
 * matching terms in a source topology. build_generate_bonded_terms files the source terms under
 * two kinds of key, one from atom names with types and one from types alone, then enumerates the
 * terms implied by the new bonds and looks each up, name key first. Keys are put in a canonical
 * order so that a term matches whichever end it is read from. The first term without a match ends
 * the work with an error naming its atoms.
 */
#include "kelm/build/bonded_terms.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "ascii_text.hpp"

namespace kelm::build {

using kelm::structure::PrmtopTopology;

namespace {

// A name that is missing or blank becomes "X", so atoms without names share keys instead of
// failing here.
std::string name_part(const std::vector<std::string>& names, std::uint64_t i) {
  std::string t = i < names.size() ? trim(names[i]) : std::string();
  return t.empty() ? std::string("X") : t;
}

// Name and type joined by a colon, with the name repeated when the type is blank: "CA" with type
// "CT" gives "CA:CT", without one "CA:CA". Source and new atoms must both go through this function
// for their keys to meet.
std::string atom_label(const std::vector<std::string>& names, const std::vector<std::string>& types,
                       std::uint64_t i) {
  const std::string name = name_part(names, i);
  std::string type = i < types.size() ? trim(types[i]) : std::string();
  return name + ":" + (type.empty() ? name : type);
}

std::string type_label(const std::vector<std::string>& types, std::uint64_t i) {
  std::string type = i < types.size() ? trim(types[i]) : std::string();
  return type.empty() ? std::string("X") : type;
}

// The array length picks the key builder at compile time: two atoms make a bond, three an angle
// and four a dihedral. Impropers also have four atoms but another symmetry, so they go through
// improper_key_of.
template <std::size_t K, typename LabelFn>
LabelKey key_of(const std::array<std::uint64_t, K>& idx, LabelFn&& label) {
  if constexpr (K == 2)
    return build_bond_type_key(label(idx[0]), label(idx[1]));
  else if constexpr (K == 3)
    return build_angle_type_key(label(idx[0]), label(idx[1]), label(idx[2]));
  else
    return build_dihedral_type_key(label(idx[0]), label(idx[1]), label(idx[2]), label(idx[3]));
}

template <typename LabelFn>
LabelKey improper_key_of(const Quad& q, LabelFn&& label) {
  return build_improper_type_key(label(q[0]), label(q[1]), label(q[2]), label(q[3]));
}

// A term beyond the end of the type list gets index 1.
std::uint64_t param_at(const std::vector<std::uint64_t>& types, std::size_t p) {
  return p < types.size() ? types[p] : 1;
}

// Single-index tables for bonds and angles: named keeps the first; typed
// turns ambiguous when a later term disagrees.
struct SingleTables {
  std::map<LabelKey, std::uint64_t> named;
  std::map<LabelKey, std::optional<std::uint64_t>> typed;  // nullopt: ambiguous

  void add(LabelKey named_key, LabelKey type_key, std::uint64_t idx) {
    named.try_emplace(std::move(named_key), idx);
    auto [it, fresh] = typed.try_emplace(std::move(type_key), idx);
    // Once reset, the entry stays ambiguous, since an empty optional fails the middle test.
    // Indices 3, 5, 3 under one type key end as nullopt, and find then reports no match for that
    // key rather than picking one.
    if (!fresh && it->second && *it->second != idx) it->second.reset();
  }
  std::optional<std::uint64_t> find(const LabelKey& named_key, const LabelKey& type_key) const {
    if (auto it = named.find(named_key); it != named.end()) return it->second;
    if (auto it = typed.find(type_key); it != typed.end() && it->second) return it->second;
    return std::nullopt;
  }
};

// Multi-index tables for dihedrals and impropers; both keep distinct indices.
struct MultiTables {
  // One set of atoms can carry several parameter indices, as when a torsion is a sum of terms, so
  // indices are gathered in the order first seen.
  std::map<LabelKey, std::vector<std::uint64_t>> named, typed;

  static void push_distinct(std::vector<std::uint64_t>& v, std::uint64_t idx) {
    if (std::find(v.begin(), v.end(), idx) == v.end()) v.push_back(idx);
  }
  void add(LabelKey named_key, LabelKey type_key, std::uint64_t idx) {
    push_distinct(named[std::move(named_key)], idx);
    push_distinct(typed[std::move(type_key)], idx);
  }
  // The type key is tried only when the name key is absent. The pointer refers into the table, so
  // it must not outlive it.
  const std::vector<std::uint64_t>* find(const LabelKey& named_key,
                                         const LabelKey& type_key) const {
    if (auto it = named.find(named_key); it != named.end()) return &it->second;
    if (auto it = typed.find(type_key); it != typed.end()) return &it->second;
    return nullptr;
  }
};

}  // namespace

LabelKey build_bond_type_key(const std::string& a, const std::string& b) {
  return a <= b ? LabelKey{a, b} : LabelKey{b, a};
}
// Reading the angle from the other end gives the same key, with the middle label staying in the
// middle: H-O-C and C-O-H both become {C, O, H}.
LabelKey build_angle_type_key(const std::string& a, const std::string& b, const std::string& c) {
  LabelKey f{a, b, c}, r{c, b, a};
  return std::min(f, r);
}
LabelKey build_dihedral_type_key(const std::string& a, const std::string& b, const std::string& c,
                                 const std::string& d) {
  LabelKey f{a, b, c, d}, r{d, c, b, a};
  return std::min(f, r);
}
// b is the centre and leads the key; the other three are sorted, so their order does not matter.
// Labels D, B, C, A give {B, A, C, D}.
LabelKey build_improper_type_key(const std::string& a, const std::string& b, const std::string& c,
                                 const std::string& d) {
  LabelKey outer{a, c, d};
  std::sort(outer.begin(), outer.end());
  return LabelKey{b, outer[0], outer[1], outer[2]};
}

// Extends each bond j-k by a neighbour at either end. The test l != i drops three-membered rings,
// where both ends would be one atom. Only exact repeats are removed, so a bond should be listed in
// one direction: in the chain 0-1-2-3, bond 1-2 gives {0,1,2,3}, while 2-1 would give {3,2,1,0}.
std::vector<Quad> build_enumerate_proper_dihedrals(const NeighbourLists& nbrs,
                                                   const BondList& bonds) {
  std::vector<Quad> out;
  static const std::vector<std::size_t> kNone;
  for (const auto& [j, k] : bonds) {
    if (k >= nbrs.size()) continue;
    const auto& nj = j < nbrs.size() ? nbrs[j] : kNone;
    for (std::size_t i : nj) {
      if (i == k) continue;
      for (std::size_t l : nbrs[k])
        if (l != j && l != i) out.push_back({i, j, k, l});
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each choice of three neighbours around an atom makes one term, with the centre in second place
// as build_improper_type_key expects. Four neighbours give four terms; fewer than three give none.
std::vector<Quad> build_enumerate_impropers(const NeighbourLists& nbrs) {
  std::vector<Quad> out;
  for (std::size_t c = 0; c < nbrs.size(); ++c) {
    const auto& l = nbrs[c];
    if (l.size() < 3) continue;
    for (std::size_t p = 0; p < l.size(); ++p)
      for (std::size_t q = p + 1; q < l.size(); ++q)
        for (std::size_t r = q + 1; r < l.size(); ++r) out.push_back({l[p], c, l[q], l[r]});
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> build_transfer_atom_labels(const std::vector<std::uint64_t>& atoms,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (auto a : atoms) out.push_back(atom_label(names, types, a));
  return out;
}

kelm::build::BuildError build_missing_term_typing_error(std::string_view kind,
                                                        const std::vector<std::uint64_t>& atoms,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<std::string>& types) {
  return kelm::build::BuildError::invalid_config(
      fmt::format("source topology does not provide {} typing for transferred term {}", kind,
                  fmt::join(build_transfer_atom_labels(atoms, names, types), " - ")));
}

// The result runs parallel to bonds. A name match wins; otherwise a type match counts only when it
// is not ambiguous, the same rule as in SingleTables::find.
kelm::build::BuildResult<std::vector<std::uint64_t>> build_transfer_bond_type_indices(
    const std::vector<std::array<std::uint64_t, 2>>& bonds, const std::vector<std::string>& names,
    const std::vector<std::string>& types, const std::map<LabelKey, std::uint64_t>& label_pairs,
    const std::map<LabelKey, std::optional<std::uint64_t>>& type_pairs) {
  std::vector<std::uint64_t> out;
  out.reserve(bonds.size());
  for (const auto& b : bonds) {
    if (auto it = label_pairs.find(
            key_of(b, [&](std::uint64_t i) { return atom_label(names, types, i); }));
        it != label_pairs.end()) {
      out.push_back(it->second);
      continue;
    }
    if (auto it = type_pairs.find(key_of(b, [&](std::uint64_t i) { return type_label(types, i); }));
        it != type_pairs.end() && it->second) {
      out.push_back(*it->second);
      continue;
    }
    return kelm::build::build_fail(
        build_missing_term_typing_error("bond", {b[0], b[1]}, names, types));
  }
  return out;
}

kelm::build::BuildResult<TransferredBondedTerms> build_generate_bonded_terms(
    const PrmtopTopology& src, const std::vector<std::string>& names, std::uint64_t n,
    const std::vector<std::string>& types, const std::vector<std::array<std::uint64_t, 2>>& bonds) {
  auto src_label = [&](std::uint64_t i) {
    return atom_label(src.atom_names, src.amber_atom_types, i);
  };
  auto src_type = [&](std::uint64_t i) { return type_label(src.amber_atom_types, i); };
  auto our_label = [&](std::uint64_t i) { return atom_label(names, types, i); };
  auto our_type = [&](std::uint64_t i) { return type_label(types, i); };
  auto fail = [&](std::string_view kind, std::vector<std::uint64_t> atoms) {
    return kelm::build::build_fail(build_missing_term_typing_error(kind, atoms, names, types));
  };

  TransferredBondedTerms out;
  BondList bl;
  for (const auto& b : bonds) bl.emplace_back(b[0], b[1]);
  const auto nbrs = build_adjacency_lists(static_cast<std::size_t>(n), bl);

  SingleTables bond_tables;
  for (std::size_t p = 0; p < src.bonds.size(); ++p)
    bond_tables.add(key_of(src.bonds[p], src_label), key_of(src.bonds[p], src_type),
                    param_at(src.bond_types, p));
  auto bond_types =
      build_transfer_bond_type_indices(bonds, names, types, bond_tables.named, bond_tables.typed);
  if (!bond_types) return kelm::build::build_fail(bond_types.error());
  out.bonds = bonds;
  out.bond_types = std::move(*bond_types);

  // Without source angles none are produced and none are reported missing; with at least one, each
  // angle implied by the new bonds must find a match or the whole call fails. Dihedrals and
  // impropers below follow the same rule, whereas each new bond needs a match in any case.
  if (!src.angles.empty()) {
    SingleTables t;
    for (std::size_t p = 0; p < src.angles.size(); ++p)
      t.add(key_of(src.angles[p], src_label), key_of(src.angles[p], src_type),
            param_at(src.angle_types, p));
    for (std::size_t c = 0; c < nbrs.size(); ++c)
      for (std::size_t u = 0; u < nbrs[c].size(); ++u)
        for (std::size_t v = u + 1; v < nbrs[c].size(); ++v) {
          // Neighbour lists are sorted, so the lower-numbered end atom comes first and each angle
          // appears once.
          const std::array<std::uint64_t, 3> a{nbrs[c][u], c, nbrs[c][v]};
          const auto idx = t.find(key_of(a, our_label), key_of(a, our_type));
          if (!idx) return fail("angle", {a[0], a[1], a[2]});
          out.angles.push_back(a);
          out.angle_types.push_back(*idx);
        }
  }

  if (!src.dihedrals.empty()) {
    MultiTables t;
    for (std::size_t p = 0; p < src.dihedrals.size(); ++p)
      t.add(key_of(src.dihedrals[p], src_label), key_of(src.dihedrals[p], src_type),
            param_at(src.dihedral_types, p));
    for (const auto& q : build_enumerate_proper_dihedrals(nbrs, bl)) {
      const auto* idx = t.find(key_of(q, our_label), key_of(q, our_type));
      if (!idx) return fail("dihedral", {q[0], q[1], q[2], q[3]});
      // The quad is repeated once per index, keeping the two lists parallel: indices {4, 7} add
      // two dihedrals with the same atoms.
      for (auto i : *idx) {
        out.dihedrals.push_back(q);
        out.dihedral_types.push_back(i);
      }
    }
  }

  if (!src.impropers.empty()) {
    MultiTables t;
    for (std::size_t p = 0; p < src.impropers.size(); ++p)
      t.add(improper_key_of(src.impropers[p], src_label),
            improper_key_of(src.impropers[p], src_type), param_at(src.improper_types, p));
    for (const auto& q : build_enumerate_impropers(nbrs)) {
      const auto* idx = t.find(improper_key_of(q, our_label), improper_key_of(q, our_type));
      if (!idx) return fail("improper", {q[0], q[1], q[2], q[3]});
      for (auto i : *idx) {
        out.impropers.push_back(q);
        out.improper_types.push_back(i);
      }
    }
  }
  return out;
}

}  // namespace kelm::build
