/*
 * Turns a structure's atoms into one column per field and rebuilds atoms from those columns on
 * demand. Text fields become ids into one table of distinct strings, and a column whose atoms
 * agree holds a single value. Coordinates are not put in the columns: the indexed view fills a
 * block of atoms from them and adds each atom's coordinates itself.
 */
#include "kelm/structure/compact.hpp"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <utility>

namespace kelm::structure {

namespace {

// Values equal bit for bit: a float column keeps -0.0 and each NaN as given.
template <typename T>
bool same_value(const T& a, const T& b) {
  return a == b;
}
bool same_value(const float& a, const float& b) {
  // Under == a column of identical NaNs would never count as uniform, and 0.0 would absorb -0.0.
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
bool same_value(const std::optional<float>& a, const std::optional<float>& b) {
  return a.has_value() == b.has_value() && (!a || same_value(*a, *b));
}

// Adds atom i's value (atoms in order, from 0) to a column of n atoms.
template <typename T>
void column_push(CompactColumn<T>& c, std::size_t i, std::size_t n, const T& v) {
  if (i == 0) {
    c.shared = v;
    return;
  }
  // No values yet means that every atom so far equals the shared one. For 5, 5, 5, 7 the first
  // three store nothing more; at i = 3 the column becomes three copies of 5, then 7 is appended.
  // An atom skipped or pushed out of order would shift the values after it.
  if (c.values.empty()) {
    if (same_value(v, c.shared)) return;
    c.values.reserve(n);
    c.values.assign(i, c.shared);
  }
  c.values.push_back(v);
}

}  // namespace

CompactStructure CompactStructure::from(StructureData data) {
  CompactStructure s;
  const std::size_t n = data.atoms.size();
  s.n_atoms_ = n;
  std::unordered_map<std::string, std::uint32_t> ids;
  // Each field's text of the atom before and its id: neighbours mostly share
  // a residue name, an element, an empty segment id.
  struct Last {
    // Points into data.atoms, so the atoms must stay in place until the loop ends.
    const std::string* text = nullptr;
    std::uint32_t id = 0;
  };
  const auto text_id = [&](const std::string& t, Last& last) {
    if (last.text && *last.text == t) return last.id;
    // The id is the table's size before the push, hence the index the new text gets.
    auto [it, fresh] = ids.try_emplace(t, static_cast<std::uint32_t>(s.texts_.size()));
    if (fresh) s.texts_.push_back(t);
    last = {&t, it->second};
    return it->second;
  };
  Last name, element, resname, long_chain, segid, type, charge;
  for (std::size_t i = 0; i < n; ++i) {
    const StructureAtom& a = data.atoms[i];
    column_push(s.name_, i, n, text_id(a.name, name));
    column_push(s.element_, i, n, text_id(a.element, element));
    column_push(s.resname_, i, n, text_id(a.resname, resname));
    column_push(s.long_chain_, i, n, text_id(a.long_chain, long_chain));
    column_push(s.segid_, i, n, text_id(a.segid, segid));
    column_push(s.type_, i, n, text_id(a.type, type));
    column_push(s.resid_, i, n, a.resid);
    column_push(s.mol_id_, i, n, a.mol_id);
    column_push(s.chain_, i, n, a.chain);
    column_push(s.charge_, i, n, a.charge);
    column_push(s.record_kind_, i, n, static_cast<std::uint8_t>(a.record_kind));
    column_push(s.mass_, i, n, a.mass);
    column_push(s.has_pdb_, i, n, static_cast<std::uint8_t>(a.pdb.has_value()));
    const PdbAtomExtras none;
    const PdbAtomExtras& x = a.pdb ? *a.pdb : none;
    // kNone marks an absent formal charge, distinct from an empty text, which gets an id.
    column_push(s.formal_charge_, i, n, x.formal_charge ? text_id(*x.formal_charge, charge) : kNone);
    column_push(s.occupancy_, i, n, x.occupancy);
    column_push(s.b_factor_, i, n, x.b_factor);
    column_push(s.radius_, i, n, x.radius);
    column_push(s.alt_loc_, i, n, x.alt_loc);
    column_push(s.insertion_code_, i, n, x.insertion_code);
  }
  // Swapping with an empty vector frees the atoms' storage, which clear() would keep.
  std::vector<StructureAtom>().swap(data.atoms);
  s.rest_ = std::move(data);
  return s;
}

void CompactStructure::fill(std::size_t i, StructureAtom& a) const {
  a.name = texts_[name_.at(i)];
  a.element = texts_[element_.at(i)];
  a.resname = texts_[resname_.at(i)];
  a.long_chain = texts_[long_chain_.at(i)];
  a.segid = texts_[segid_.at(i)];
  a.type = texts_[type_.at(i)];
  a.resid = resid_.at(i);
  a.mol_id = mol_id_.at(i);
  a.chain = chain_.at(i);
  a.charge = charge_.at(i);
  a.record_kind = static_cast<RecordKind>(record_kind_.at(i));
  a.mass = mass_.at(i);
  if (!has_pdb_.at(i)) {
    // The caller's atom may be a reused slot still holding another atom's extras.
    a.pdb.reset();
    return;
  }
  PdbAtomExtras& x = a.pdb ? *a.pdb : a.pdb.emplace();
  if (const std::uint32_t q = formal_charge_.at(i); q != kNone)
    x.formal_charge = texts_[q];
  else
    x.formal_charge.reset();
  x.occupancy = occupancy_.at(i);
  x.b_factor = b_factor_.at(i);
  x.radius = radius_.at(i);
  x.alt_loc = alt_loc_.at(i);
  x.insertion_code = insertion_code_.at(i);
}

const StructureAtom& CompactAtoms::operator[](std::size_t i) const {
  // Unsigned subtraction wraps for i below first_, so this one test catches both sides, and an
  // empty block too. Loading another block overwrites atoms returned by reference earlier.
  if (i - first_ >= block_.size()) {
    first_ = i - i % kBlock;
    block_.resize(std::min(kBlock, s_->size() - first_));
    for (std::size_t k = 0; k < block_.size(); ++k) {
      const std::size_t at = first_ + k;
      StructureAtom& a = block_[k];
      s_->fill(at, a);
      a.coords = coords(at);
    }
  }
  return block_[i - first_];
}

}  // namespace kelm::structure
