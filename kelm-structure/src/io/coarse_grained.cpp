/*
 * Decides residue by residue whether the names in a structure are those of Martini beads. A
 * residue name is turned into the list of bead names its molecule may hold, gathered from sorted
 * tables and from tail codes spelled out in the name itself. The collector caches these lists by
 * name, tests each residue's atom names against them and stores a provisional kind. Ions stay
 * undecided until the other residues are known, so the verdicts are to be asked for after the last
 * residue is added.
 */
#include "kelm/structure/coarse_grained.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "sylo/core/ascii.hpp"
#include "sylo/core/unicode_text.hpp"

namespace kelm::structure {

namespace {

// Declared ahead of the table include below, whose rows are of this type. Rows share bead sets by
// index, so a set's position in kMartiniBeadSets must not shift without the rows following.
struct MartiniName {
  std::string_view name;
  std::uint16_t beads;  // index into kMartiniBeadSets
  // Set on a key row to keep prefixed_tail_beads from reading the same name as a tail code.
  bool tail_code = false;
};

#include "martini_bead_table.inc"

std::string_view bead_trimmed(std::string_view t) noexcept {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// ASCII letters and digits, letters upper-cased: the key the builder looks
// waters, solvents, ions and tail-code molecules up by.
std::string molecule_key(std::string_view name) {
  std::string key;
  for (char c : name)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      key.push_back(c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c);
  return key;
}

// Binary search: rows must be sorted by name in byte order, or names that are present can be
// missed. Matching is exact, so callers upper-case or reduce the name first. Returns null when
// there is no such row.
template <std::size_t N>
const MartiniName* find_row(const MartiniName (&rows)[N], std::string_view name) {
  const auto it = std::lower_bound(std::begin(rows), std::end(rows), name,
                                   [](const MartiniName& r, std::string_view n) { return r.name < n; });
  return it != std::end(rows) && it->name == name ? &*it : nullptr;
}

// Keeps the first occurrence and its place, so several sources can be merged into one list without
// duplicates.
void add_bead(std::vector<std::string>& beads, std::string name) {
  if (std::find(beads.begin(), beads.end(), name) == beads.end()) beads.push_back(std::move(name));
}

// A null row adds nothing, which lets callers pass a find_row result straight in.
void add_set(std::vector<std::string>& beads, const MartiniName* row) {
  if (!row) return;
  std::string_view set = kMartiniBeadSets[row->beads];
  while (!set.empty()) {
    // Both min calls handle the last name, where find gives npos: "PO4" is cut at 3, and 3
    // characters rather than 4 are removed.
    const std::size_t cut = std::min(set.find(' '), set.size());
    add_bead(beads, std::string(set.substr(0, cut)));
    set.remove_prefix(std::min(cut + 1, set.size()));
  }
}

// One chain of a tail code: a bead per letter (C/c, D, T, t, F), named by
// its letter, its place from 1 and the chain's label (C1A, D2A ...).
bool add_chain(std::vector<std::string>& beads, std::string_view code, std::string_view label) {
  if (code.empty()) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    // A bad letter leaves the beads of the letters before it in the list, so a caller must drop
    // the whole list on false.
    if (c != 'C' && c != 'c' && c != 'D' && c != 'T' && c != 't' && c != 'F') return false;
    add_bead(beads, std::string(1, c == 'c' ? 'C' : c) + std::to_string(i + 1) + std::string(label));
  }
  return true;
}

// The pieces of a tail list cut at ',' and '+', each trimmed: exactly n,
// none empty.
std::optional<std::vector<std::string_view>> tail_list(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end to close the last piece. A trailing comma therefore yields an extra
  // empty piece, and the list is refused.
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == ',' || text[i] == '+') {
      out.push_back(sylo::core::unicode_trim_strict(text.substr(start, i - start)));
      start = i + 1;
    }
  if (out.size() != n || std::any_of(out.begin(), out.end(), [](auto p) { return p.empty(); }))
    return std::nullopt;
  return out;
}

// Adds head, linker and both chains of one sphingolipid. On false the list may be partly filled
// and is not to be used.
bool add_sphingolipid(std::vector<std::string>& beads, std::string_view head_text,
                      std::string_view sphingoid, std::string_view acyl) {
  const std::string head = molecule_key(head_text);
  const auto fixed = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view b : names) add_bead(beads, std::string(b));
  };
  if (head == "CER") fixed({"COH"});
  else if (head == "PC") fixed({"NC3", "PO4"});
  else if (head == "PE") fixed({"NH3", "PO4"});
  else if (head == "PG") fixed({"GL0", "PO4"});
  else if (head == "PA") fixed({"PO4"});
  else if (head == "PS") fixed({"CNO", "PO4"});
  else if (head.size() == 2 && head[0] == 'P' &&
           (head[1] == 'I' || (head[1] >= '1' && head[1] <= '7'))) {
    // Inositol heads: the ring and PO4, then the head's own phosphates.
    fixed({"C1", "C2", "C3", "C4", "PO4"});
    // Indexed by the head's digit less one: P3 takes entry 2, "345", and gains P3, P4 and P5,
    // while PI gains none.
    static constexpr std::array<std::string_view, 7> kPhosphates{"3", "34", "345", "4",
                                                                 "5", "45", "35"};
    if (head[1] != 'I')
      for (char p : kPhosphates[static_cast<std::size_t>(head[1] - '1')])
        add_bead(beads, std::string("P") + p);
  } else {
    return false;
  }
  fixed({"OH1", "AM2"});
  return add_chain(beads, sphingoid, "A") && add_chain(beads, acyl, "B");
}

// Family-prefixed tail-code names (dg:CDCC,CCCC, sm:PC,TCCC,CDCC ...): the
// family word, then ':', '/', '_' or '-' (the first of these kinds found),
// then the family's chains.
std::vector<std::string> prefixed_tail_beads(std::string_view name) {
  const std::string_view t = sylo::core::unicode_trim_strict(name);
  // The kind of separator counts before its position: "fatty-acid:CCCC" is cut at the colon, so
  // the family word keeps its hyphen.
  std::size_t at = std::string_view::npos;
  for (char sep : {':', '/', '_', '-'})
    if ((at = t.find(sep)) != std::string_view::npos) break;
  if (at == std::string_view::npos) return {};
  const std::string word = sylo::core::ascii_lower(sylo::core::unicode_trim_strict(t.substr(0, at)));
  const std::string_view rest = sylo::core::unicode_trim_strict(t.substr(at + 1));
  // chains must equal the number of "|" entries in layout, since each of them takes the next code
  // without a bounds check.
  struct Family {
    std::initializer_list<std::string_view> words;
    std::size_t chains;
    // Fixed beads, then "|A" for chain A and so on, in the order written.
    std::initializer_list<std::string_view> layout;
  };
  static const Family kFamilies[] = {
      {{"hc", "hydrocarbon"}, 1, {"|A"}},
      {{"fa", "fattyacid", "fatty-acid"}, 1, {"COO", "|A"}},
      {{"mg", "monoglyceride", "mono-glyceride"}, 1, {"DOH", "GL1", "|A"}},
      {{"dg", "diglyceride", "di-glyceride"}, 2, {"COH", "GL1", "GL2", "|A", "|B"}},
      {{"tg", "triglyceride", "tri-glyceride"}, 3, {"GL1", "GL2", "GL3", "|A", "|B", "|C"}},
      {{"bmp2"}, 2, {"PO4", "OH1", "GL1", "|A", "OH2", "GL2", "|B"}},
      {{"bmp3"}, 2, {"PO4", "GL1", "OH1", "|A", "GL2", "OH2", "|B"}},
      {{"cl", "cardiolipin", "cardio-lipin"},
       4,
       {"GLC", "PO41", "GL11", "GL21", "|A1", "|B1", "PO42", "GL12", "GL22", "|A2", "|B2"}},
  };
  std::vector<std::string> beads;
  if (word == "sm" || word == "sphingolipid" || word == "sphingo-lipid") {
    const auto parts = tail_list(rest, 3);
    if (!parts || !add_sphingolipid(beads, (*parts)[0], (*parts)[1], (*parts)[2])) return {};
    return beads;
  }
  for (const Family& f : kFamilies) {
    if (std::find(f.words.begin(), f.words.end(), word) == f.words.end()) continue;
    // A one-chain family takes the rest uncut, so a comma or plus in it is refused later by
    // add_chain as an unknown letter.
    std::vector<std::string_view> codes{rest};
    if (f.chains > 1) {
      const auto parts = tail_list(rest, f.chains);
      if (!parts) return {};
      codes = *parts;
    }
    std::size_t chain = 0;
    for (std::string_view piece : f.layout) {
      if (!piece.starts_with('|')) {
        add_bead(beads, std::string(piece));
      } else if (!add_chain(beads, codes[chain++], piece.substr(1))) {
        return {};
      }
    }
    return beads;
  }
  return {};
}

}  // namespace

// Merges what the full name, the tail code and the reduced key each give, so the result can hold
// more beads than one source lists. Empty when none of them knows the name.
std::optional<CoarseGrainedMolecule> martini_residue_beads(std::string_view resname) {
  const std::string key = molecule_key(resname);
  if (key.empty()) return std::nullopt;
  CoarseGrainedMolecule m;
  const std::string upper = sylo::core::ascii_upper(resname);
  if (const MartiniName* row = find_row(kMartiniByName, upper)) {
    add_set(m.beads, row);
  } else {
    // A phospholipid: two letters of tail code, two of head, then .GL, .ET
    // or nothing.
    std::string_view base = upper, suffix;
    // The suffix is taken before base is shortened and goes back onto the head: DPPC.GL looks up
    // tail DP and head PC.GL. Beads are added only if both are found.
    if (base.ends_with(".GL") || base.ends_with(".ET"))
      suffix = base.substr(base.size() - 3), base.remove_suffix(3);
    if (base.size() == 4) {
      const MartiniName* tail = find_row(kMartiniTails, base.substr(0, 2));
      const MartiniName* head =
          tail ? find_row(kMartiniHeads, std::string(base.substr(2)).append(suffix)) : nullptr;
      if (head) {
        add_set(m.beads, head);
        add_set(m.beads, tail);
      }
    }
  }
  // The key has lost its separators ("dg:CDCC,CCCC" becomes DGCDCCCCCC), so the prefixed reading
  // below works from resname instead.
  const MartiniName* by_key = find_row(kMartiniByKey, key);
  if (!by_key || !by_key->tail_code)
    for (std::string& b : prefixed_tail_beads(resname)) add_bead(m.beads, std::move(b));
  add_set(m.beads, by_key);
  // Ions are tried last, so a name that also fits a molecule is never marked as an ion.
  if (m.beads.empty()) {
    add_set(m.beads, find_row(kMartiniIonsByKey, key));
    m.ion = true;
  }
  if (m.beads.empty()) return std::nullopt;
  return m;
}

// Unknown names are cached as well, as empty entries that come back as null. The pointer refers
// into known_, so it must not outlive this object.
const CoarseGrainedMolecule* CoarseGrainedResidues::molecule(std::string_view resname) {
  resname = bead_trimmed(resname);
  // Runs of equally named residues skip the map. has_last_ is needed because a null last_ is also
  // a valid answer.
  if (has_last_ && resname == last_name_) return last_;
  auto it = known_.find(std::string(resname));
  if (it == known_.end())
    it = known_.emplace(std::string(resname), martini_residue_beads(resname)).first;
  last_name_.assign(resname);
  last_ = it->second ? &*it->second : nullptr;
  has_last_ = true;
  return last_;
}

// Kind 0 is no match, 1 a molecule and 2 an ion. One entry is stored per call, even for a residue
// without atoms, so indices follow the order of the calls.
void CoarseGrainedResidues::add(std::string_view resname, std::span<const std::string_view> names) {
  std::uint8_t kind = 0;
  if (!names.empty())
    if (const CoarseGrainedMolecule* m = molecule(resname)) {
      // Every atom name must be a listed bead, but listed beads may be absent from the residue. An
      // empty list would pass all_of, hence the check above.
      const bool beads = std::all_of(names.begin(), names.end(), [&](std::string_view n) {
        n = bead_trimmed(n);
        return std::any_of(m->beads.begin(), m->beads.end(),
                           [&](const std::string& b) { return sylo::core::ascii_iequals(n, b); });
      });
      if (beads) kind = m->ion ? 2 : 1;
    }
  other_ = other_ || kind == 1;
  kind_.push_back(kind);
}

std::vector<std::uint8_t> CoarseGrainedResidues::verdicts() const {
  std::vector<std::uint8_t> out(kind_.size());
  // An ion counts only once some molecule has matched, before or after it: kinds 2, 1, 0 give 1,
  // 1, 0.
  for (std::size_t r = 0; r < kind_.size(); ++r) out[r] = kind_[r] == 1 || (kind_[r] == 2 && other_);
  return out;
}

}  // namespace kelm::structure
