#pragma once
// Per-atom identity columns and the read interface that the selection
// evaluator uses.

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sylo::core {

// The first six columns hold one entry per atom; the atom count is the
// length of `name`. The last four are optional: empty where the source has
// none, else one entry per atom. Texts are ids into the owning System's
// StringInterner.
struct AtomTable {
  std::vector<std::uint32_t> name;
  std::vector<std::uint32_t> resname;
  std::vector<std::int32_t> resid;
  std::vector<std::uint32_t> chain;
  std::vector<std::uint32_t> element;
  std::vector<float> mass;  // unified atomic mass units
  std::vector<float> charge;                  // e, where the source gives charges
  std::vector<std::uint32_t> segid;           // segment ids
  std::vector<std::uint32_t> insertion_code;  // the empty text for a residue without one
  std::vector<std::uint32_t> type;  // force-field atom types, as the file writes them (case kept)
  // Empty, or one per atom: the file's occupancy and B-factor (Å²), where it
  // has those columns (PDB, PDBQT, mmCIF).
  std::vector<float> occupancy;
  std::vector<float> b_factor;
  // Empty, or one per atom: 1 where the residue name as the file gives it
  // holds a lower-case letter (the column of names above is upper-cased;
  // `protein` takes only upper-case names, as MDAnalysis's list does).
  std::vector<std::uint8_t> resname_lower;
  // Empty, or one per atom: the atom and residue names as the source gives
  // them (Na+, MeOH, Ar), where any differs from its upper-cased text in
  // `name` or `resname`. Lookups (selections, the residue tables, typing)
  // compare the upper-cased columns, so they ignore ASCII case; the atom
  // table and the writers give these.
  std::vector<std::uint32_t> name_given;
  std::vector<std::uint32_t> resname_given;

  std::size_t n_atoms() const noexcept { return name.size(); }

  friend bool operator==(const AtomTable&, const AtomTable&) = default;
};

// The given-case column beside `upper` (ids of the upper-cased texts):
// empty where no text(i) holds a lower-case ASCII letter, else the id of
// each text(i) as given, interned where it is new.
template <class Interner, class TextOf>
std::vector<std::uint32_t> given_case_ids(Interner& strings, const std::vector<std::uint32_t>& upper,
                                          TextOf text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    const std::string_view t = text(i);
    bool lower = false;
    for (char c : t) lower = lower || (c >= 'a' && c <= 'z');
    if (!lower) {
      if (!out.empty()) out[i] = upper[i];
      continue;
    }
    if (out.empty()) out.assign(upper.begin(), upper.end());
    out[i] = strings.intern(t);
  }
  return out;
}

// The flags of resname_lower for names as given: empty where none holds a
// lower-case ASCII letter.
template <class Names>
std::vector<std::uint8_t> resname_lower_flags_of(const Names& names) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  for (const auto& name : names) {
    for (char c : std::string_view(name))
      if (c >= 'a' && c <= 'z') {
        if (out.empty()) out.assign(std::size(names), 0);
        out[i] = 1;
        break;
      }
    ++i;
  }
  return out;
}

// What the selection evaluator reads of a System.
class AtomTableView {
 public:
  virtual ~AtomTableView() = default;
  virtual std::size_t n_atoms() const = 0;
  virtual std::span<const std::uint32_t> name_ids() const = 0;
  virtual std::span<const std::uint32_t> resname_ids() const = 0;
  virtual std::span<const std::int32_t> resids() const = 0;
  virtual std::span<const std::uint32_t> chain_ids() const = 0;
  virtual std::span<const std::uint32_t> element_ids() const = 0;
  // Optional columns: empty when the system has none.
  virtual std::span<const std::uint32_t> segid_ids() const = 0;
  virtual std::span<const std::uint32_t> insertion_code_ids() const = 0;
  virtual std::span<const std::uint32_t> type_ids() const = 0;
  // One per atom, 1 where its residue name was given with a lower-case
  // letter; empty when none was.
  virtual std::span<const std::uint8_t> resname_lower_flags() const { return {}; }
  // Id of the ASCII-upper-cased text; a text not seen before is interned
  // and its new id matches no atom.
  virtual std::uint32_t id_of(std::string_view text) = 0;
  // Text of an id, or none when the id is unknown.
  virtual std::optional<std::string_view> text_of(std::uint32_t id) const = 0;

 protected:
  AtomTableView() = default;
  AtomTableView(const AtomTableView&) = default;
  AtomTableView(AtomTableView&&) = default;
  AtomTableView& operator=(const AtomTableView&) = default;
  AtomTableView& operator=(AtomTableView&&) = default;
};

}  // namespace sylo::core
