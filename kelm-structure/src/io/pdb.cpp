// PDB and PDBQT: fixed-column reading and writing.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/io/last_frame_cut.hpp"
#include "internal.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/element_guess.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/page_advice.hpp"
#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/read_notices.hpp"

namespace kelm::structure {

using sylo::core::TrajError;
using sylo::core::TrajResult;

namespace {

using detail::starts_with;

TrajError split_field_error(std::string_view name) {
  return TrajError::parse(fmt::format("{} field splits a multi-byte character", name));
}

// fixed_column_field, cut at once where the field's ends and the bytes
// about its bounds are plain ASCII, as they nearly always are.
[[gnu::always_inline]] inline Field column_field(std::string_view line, std::size_t start,
                                                 std::size_t end) noexcept {
  const std::size_t size = line.size();
  if (start >= size) return fixed_column_field(line, start, end);
  const auto* s = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t e = std::min(end, size);
  std::size_t b = start, f = e;
  while (b < f && s[b] == ' ') ++b;
  while (f > b && s[f - 1] == ' ') --f;
  const auto plain = [](unsigned char c) { return c > 0x20 && c < 0x80; };
  if (s[start] >= 0x80 || (e < size && s[e] >= 0x80) || (b < f && !(plain(s[b]) && plain(s[f - 1]))))
    return fixed_column_field(line, start, end);
  return {FieldState::Present, line.substr(b, f - b)};
}

// Whether the first `n` bytes of a line (all of a shorter one) are ASCII.
bool ascii_prefix(std::string_view line, std::size_t n) noexcept {
  n = std::min(n, line.size());
  std::size_t i = 0;
  for (std::uint64_t w; i + 8 <= n; i += 8)
    if (std::memcpy(&w, line.data() + i, 8), w & 0x8080808080808080ull) return false;
  for (; i < n; ++i)
    if (static_cast<unsigned char>(line[i]) >= 0x80) return false;
  return true;
}

// The character at column `n` (from 0): the byte there where the line's
// first `n` + 1 bytes are known to be ASCII.
inline std::optional<char32_t> column_char(std::string_view line, std::size_t n, bool ascii) {
  if (!ascii) return nth_char_of_line(line, n);
  return n < line.size() ? std::optional<char32_t>(static_cast<unsigned char>(line[n]))
                         : std::nullopt;
}

// Whether a line is the record `name` (its first bytes).
template <std::size_t N>
[[gnu::always_inline]] inline bool record_is(std::string_view line, const char (&name)[N]) {
  if (line.size() < N - 1) return false;
  for (std::size_t k = 0; k + 1 < N; ++k)
    if (line[k] != name[k]) return false;
  return true;
}

// The bytes of columns [start, end) where the line holds them all and no
// multi-byte character touches their bounds; false sends the field to the
// general readers.
[[gnu::always_inline]] inline bool whole_ascii_field(std::string_view line, std::size_t start,
                                                     std::size_t end, const char*& b,
                                                     const char*& e) noexcept {
  if (end > line.size()) return false;
  if (end < line.size() && static_cast<unsigned char>(line[end]) >= 0x80) return false;
  b = line.data() + start;
  e = line.data() + end;
  return true;
}

// A plain decimal between blanks (as "  52.020"), read as parse_f32 reads
// it; false for any other text, which the general readers judge.
[[gnu::always_inline]] inline bool plain_decimal_field(std::string_view line, std::size_t start,
                                                       std::size_t end, float& out) noexcept {
  const char *p, *e;
  if (!whole_ascii_field(line, start, end, p, e)) return false;
  while (p < e && *p == ' ') ++p;
  while (e > p && e[-1] == ' ') --e;
  return sylo::core::plain_decimal_f32(p, e, out);
}

// A field of digits alone between blanks, as int_field reads it: its
// decimal and hexadecimal readings. False for any other text.
[[gnu::always_inline]] inline bool digits_field(std::string_view line, std::size_t start,
                                                std::size_t end, std::int32_t& dec,
                                                std::int32_t& hex) noexcept {
  const char *p, *e;
  if (!whole_ascii_field(line, start, end, p, e)) return false;
  while (p < e && *p == ' ') ++p;
  while (e > p && e[-1] == ' ') --e;
  if (p == e) return false;
  std::int32_t d = 0, h = 0;  // at most 5 digits
  for (; p < e; ++p) {
    if (*p < '0' || *p > '9') return false;
    d = d * 10 + (*p - '0');
    h = h * 16 + (*p - '0');
  }
  dec = d;
  hex = h;
  return true;
}

// Text field into `out`: empty when the line ends before `start`.
[[nodiscard]] TrajResult<void> text_field(std::string_view line, std::size_t start,
                                          std::size_t end, std::string_view name, bool required,
                                          ColumnText& out) {
  Field f = column_field(line, start, end);
  if (f.state == FieldState::Split) return sylo::core::traj_fail(split_field_error(name));
  if (f.state == FieldState::Absent) {
    if (required)
      return sylo::core::traj_fail(TrajError::parse(fmt::format("missing {} field", name)));
    out.clear();
    return {};
  }
  out.assign(f.text);
  return {};
}

[[nodiscard]] TrajResult<float> required_f32(std::string_view line, std::size_t start,
                                             std::size_t end, std::string_view name) {
  Field f = column_field(line, start, end);
  if (f.state == FieldState::Split) return sylo::core::traj_fail(split_field_error(name));
  if (f.state == FieldState::Absent)
    return sylo::core::traj_fail(TrajError::parse(fmt::format("missing {} field", name)));
  auto v = parse_f32(f.text);
  if (!v)
    return sylo::core::traj_fail(TrajError::parse(
        fmt::format("invalid {} '{}'", name, sylo::core::capped_value(f.text))));
  if (!std::isfinite(*v))
    return sylo::core::traj_fail(sylo::core::coordinate_not_finite(name, f.text));
  return *v;
}

// A field that is absent or no number gives `fallback`; one that reads as a
// number must be finite.
// A value beside the coordinates: `fallback` where blank or unreadable, and
// where not finite (`not_finite` set), so that the atom still reads.
float optional_f32(std::string_view line, std::size_t start, std::size_t end, float fallback,
                   bool& not_finite) {
  Field f = column_field(line, start, end);
  if (!f.present()) return fallback;
  auto v = parse_f32(f.text);
  if (!v) return fallback;
  not_finite = !std::isfinite(*v);
  return not_finite ? fallback : *v;
}

bool asterisks(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c == '*'; });
}

// Serials that programs write once atoms pass 99,999: asterisks, lower-case
// hexadecimal and hybrid-36. Such an atom takes its position as serial.
bool overflowed_serial(std::string_view t) {
  if (t.empty()) return false;
  auto all = [&](std::size_t from, auto pred) {
    return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(from), t.end(), pred);
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (asterisks(t)) return true;
  if (all(0, [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); })) return true;
  if (t.size() != 5) return false;
  if (upper(t[0])) return all(1, [&](char c) { return digit(c) || upper(c); });
  if (lower(t[0])) return all(1, [&](char c) { return digit(c) || lower(c); });
  return false;
}

// A residue number in hybrid-36: after 9999 come A000 ... ZZZZ (10000 on),
// then a000 ... zzzz.
std::optional<std::int32_t> hybrid36_resid(std::string_view t) {
  if (t.size() != 4) return std::nullopt;
  const bool upper = t[0] >= 'A' && t[0] <= 'Z', lower = t[0] >= 'a' && t[0] <= 'z';
  if (!upper && !lower) return std::nullopt;
  std::int32_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (upper && c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else if (lower && c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else
      return std::nullopt;
    v = v * 36 + d;
  }
  constexpr std::int32_t block = 26 * 36 * 36 * 36;  // values of one letter case
  return v - 10 * 36 * 36 * 36 + 10000 + (lower ? block : 0);
}

// Hexadecimal digits of either case.
std::optional<std::int32_t> hex_any_case(std::string_view t) {
  if (t.empty() || t.size() > 7) return std::nullopt;
  std::int32_t v = 0;
  for (char c : t) {
    const char u = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    if (u >= '0' && u <= '9')
      v = v * 16 + (u - '0');
    else if (u >= 'A' && u <= 'F')
      v = v * 16 + (u - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

// An integer field with the hexadecimal reading that our own writer's
// hexadecimal mode needs. `dec` is the decimal value, `hex` the value of an
// upper-case hexadecimal text, `h36` that of a hybrid-36 residue number,
// `vmd` that of a residue number VMD writes in hexadecimal past 9999.
struct IntField {
  std::optional<std::int32_t> dec;
  std::optional<std::int32_t> hex;
  std::optional<std::int32_t> h36;
  std::optional<std::int32_t> vmd;
};

// `hex_below` keeps hybrid-36 numbering (which starts at "A0000" for serials
// and "A000" for residue numbers) from being taken for plain hexadecimal.
[[nodiscard]] TrajResult<IntField> int_field(std::string_view line, std::size_t start,
                                             std::size_t end, std::string_view name, bool required,
                                             std::int32_t hex_below, bool& hex_seen,
                                             bool overflow_ok = false, bool hybrid36 = false,
                                             bool vmd_hex = false) {
  Field f = column_field(line, start, end);
  if (f.state == FieldState::Split) return sylo::core::traj_fail(split_field_error(name));
  IntField out;
  if (!f.present() || f.text.empty()) {
    if (required)
      return sylo::core::traj_fail(TrajError::parse(fmt::format("missing {} field", name)));
    return out;
  }
  if (vmd_hex && (out.vmd = hex_any_case(f.text))) return out;
  if (f.text.size() <= 7) {
    // Digits alone, as nearly every field is: both readings at once.
    std::int64_t dec = 0, hex = 0;
    bool digits = true;
    for (char c : f.text) {
      digits = digits && c >= '0' && c <= '9';
      dec = dec * 10 + (c - '0');
      hex = hex * 16 + (c - '0');
    }
    if (digits) {
      out.dec = static_cast<std::int32_t>(dec);
      out.hex = static_cast<std::int32_t>(hex);
      return out;
    }
  }
  out.dec = parse_i32(f.text);
  out.hex = parse_hex_i32(f.text);
  if (hybrid36 && !out.dec) out.h36 = hybrid36_resid(f.text);
  if (!out.dec) {
    if (out.hex && (hex_seen || *out.hex < hex_below)) {
      hex_seen = true;  // decimal digits never hold A-F: the file is hexadecimal
    } else if (required && !out.h36 && !(hybrid36 && asterisks(f.text)) &&
               !(overflow_ok && overflowed_serial(f.text))) {
      return sylo::core::traj_fail(TrajError::parse(
          fmt::format("invalid {} '{}'", name, sylo::core::capped_value(f.text))));
    }
  }
  return out;
}

std::optional<std::int32_t> conect_number(std::string_view text, bool hex) {
  return hex ? parse_hex_i32(text) : parse_i32(text);
}

// Serials of a CONECT line read from its five-column fields; false when a
// non-blank field does not read or text follows column 36.
bool conect_fixed_serials(std::string_view line, bool hex,
                          std::vector<std::optional<std::int32_t>>& out) {
  out.clear();
  for (std::size_t k = 0; k < 6; ++k) {
    Field f = fixed_column_field(line, 6 + 5 * k, 11 + 5 * k);
    if (f.state == FieldState::Split) return false;
    if (!f.present() || f.text.empty()) {
      out.emplace_back();
      continue;
    }
    auto v = conect_number(f.text, hex);
    if (!v) return false;
    out.push_back(v);
  }
  return line.size() <= 36 || is_blank(line.substr(36));
}

std::vector<std::pair<std::size_t, std::size_t>> conect_bonds(
    const std::vector<std::string_view>& lines,
    const std::unordered_map<std::int32_t, std::size_t>& serial_index, bool fixed_columns,
    bool hex) {
  std::vector<std::pair<std::size_t, std::size_t>> bonds;
  std::vector<std::optional<std::int32_t>> serials;
  for (std::string_view line : lines) {
    bool use_fixed = fixed_columns;
    if (!use_fixed) {
      // Standard fixed-column CONECT records run five-column serials
      // together ("CONECT1000010001"); such a line cannot be split at
      // white space and is read by its columns when they all read.
      WhitespaceSplitter s(line);
      auto first = s.next();
      bool glued = !first || *first != "CONECT";
      while (auto t = s.next()) glued = glued || t->size() > 5;
      std::vector<std::optional<std::int32_t>> probe;
      if (glued && conect_fixed_serials(line, hex, probe)) use_fixed = true;
    }
    if (use_fixed) {
      if (!conect_fixed_serials(line, hex, serials)) {
        // Unreadable fields are simply unusable.
        serials.clear();
        for (std::size_t k = 0; k < 6; ++k) {
          Field f = fixed_column_field(line, 6 + 5 * k, 11 + 5 * k);
          serials.push_back(f.present() ? conect_number(f.text, hex) : std::nullopt);
        }
      }
    } else {
      serials.clear();
      WhitespaceSplitter s(line);
      s.next();
      while (auto t = s.next())
        if (auto v = conect_number(*t, hex)) serials.push_back(v);
    }
    if (serials.empty() || !serials[0]) continue;
    auto it = serial_index.find(*serials[0]);
    if (it == serial_index.end()) continue;
    std::size_t a = it->second;
    for (std::size_t k = 1; k < serials.size(); ++k) {
      if (!serials[k]) continue;
      auto jt = serial_index.find(*serials[k]);
      if (jt == serial_index.end() || jt->second == a) continue;
      bonds.emplace_back(std::min(a, jt->second), std::max(a, jt->second));
    }
  }
  std::sort(bonds.begin(), bonds.end());
  bonds.erase(std::unique(bonds.begin(), bonds.end()), bonds.end());
  return bonds;
}

// What an atom line tells beyond its PdbAtomLine and number fields.
struct ParsedAtomLine {
  bool no_element = false;  // element column X, EP or LP: no element, whatever the name
  NamePlacement placement = NamePlacement::Unknown;
};

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether a name begins with two letters that spell an element symbol.
bool two_letter_element(std::string_view name) {
  return name.size() >= 2 && ascii_letter(name[0]) && ascii_letter(name[1]) &&
         sylo::core::element_lookup_symbol(name.substr(0, 2));
}

// Where the name of columns 13-16 starts: column 13 for a name shorter than
// four characters that begins with a letter there, column 14 for one after
// a blank column 13.
NamePlacement name_placement(std::string_view line) {
  const auto at = [&](std::size_t k) { return k < line.size() ? line[k] : ' '; };
  if (ascii_letter(at(12)) && at(15) == ' ') return NamePlacement::Column13;
  if (at(12) == ' ' && ascii_letter(at(13))) return NamePlacement::Column14;
  return NamePlacement::Unknown;
}

// The elements of the last few element columns met: a file repeats a
// handful of them, each judged once.
class ElementColumnMemo {
 public:
  const std::optional<ColumnText>& get(std::string_view text) {
    if (text.size() <= ColumnText::kCapacity) {
      for (const Entry& e : entries_)
        if (e.used && e.text == text) return e.element;
    }
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    auto element = element_of_column(text);
    e.element = element ? std::optional<ColumnText>(*element) : std::nullopt;
    // A text too long to hold is judged again next time.
    e.used = text.size() <= ColumnText::kCapacity;
    e.text = text;
    return e.element;
  }

 private:
  struct Entry {
    ColumnText text;
    std::optional<ColumnText> element;
    bool used = false;
  };
  std::array<Entry, 4> entries_{};
  std::size_t next_ = 0;
};

// One ATOM or HETATM line; serial and residue number are settled by the caller.
// `vmd_hex`: the residue numbers of this model are VMD's hexadecimal.
// The atom's fields go to `a` and its number fields to `serial_field` and
// `resid_field` (empty as given), in place: built in a returned value, they
// would be stored a byte at a time and read back whole at once, which stalls.
[[nodiscard]] TrajResult<ParsedAtomLine> parse_atom_line(std::string_view line, bool hetatm,
                                                         char32_t alt, bool req, bool pdbqt_types,
                                                         bool& hex_seen, bool vmd_hex,
                                                         bool ascii, PdbAtomLine& a,
                                                         IntField& serial_field,
                                                         IntField& resid_field,
                                                         ElementColumnMemo& elements) {
  ParsedAtomLine out;
  a.hetatm = hetatm;
  a.alt_loc = alt;
  // Each field read at once where it is plain digits or a plain decimal,
  // as nearly every field is; else by the general readers, in the same
  // order, which give the value or the error.
  std::int32_t dec = 0, hex = 0;
  if (digits_field(line, 6, 11, dec, hex)) {
    serial_field.dec = dec;
    serial_field.hex = hex;
  } else {
    auto serial = int_field(line, 6, 11, "serial", req, 0xA0000, hex_seen, true);
    if (!serial) return sylo::core::traj_fail(serial.error());
    serial_field = *serial;
  }
  if (ascii && line.size() > 21) {
    // ASCII columns 1-27: neither field is cut or split.
    a.name = column_field(line, 12, 16).text;
    a.resname = column_field(line, 17, 21).text;
  } else {
    if (auto name = text_field(line, 12, 16, "name", req, a.name); !name)
      return sylo::core::traj_fail(name.error());
    // Columns 18-21: CHARMM and NAMD write four-character residue names.
    if (auto resname = text_field(line, 17, 21, "resname", req, a.resname); !resname)
      return sylo::core::traj_fail(resname.error());
  }
  a.chain = column_char(line, 21, ascii).value_or(U' ');
  if (!vmd_hex && digits_field(line, 22, 26, dec, hex)) {
    resid_field.dec = dec;
    resid_field.hex = hex;
  } else {
    auto resid = int_field(line, 22, 26, "resid", req, 0xA000, hex_seen, false, true, vmd_hex);
    if (!resid) return sylo::core::traj_fail(resid.error());
    resid_field = *resid;
  }
  a.insertion_code = column_char(line, 26, ascii).value_or(U' ');
  static constexpr std::size_t kStart[3] = {30, 38, 46};
  static constexpr std::string_view kAxis[3] = {"x", "y", "z"};
  float xyz[3];
  for (int k = 0; k < 3; ++k) {
    if (plain_decimal_field(line, kStart[k], kStart[k] + 8, xyz[k])) continue;
    auto v = required_f32(line, kStart[k], kStart[k] + 8, kAxis[k]);
    if (!v) return sylo::core::traj_fail(v.error());
    xyz[k] = *v;
  }
  a.x = xyz[0];
  a.y = xyz[1];
  a.z = xyz[2];
  if (!plain_decimal_field(line, 54, 60, a.occupancy))
    a.occupancy = optional_f32(line, 54, 60, 1.0f, a.occupancy_not_finite);
  if (!plain_decimal_field(line, 60, 66, a.b_factor))
    a.b_factor = optional_f32(line, 60, 66, 0.0f, a.b_factor_not_finite);
  if (pdbqt_types) {
    // PDBQT: the partial charge in columns 71-76, no segment id.
    Field q = column_field(line, 70, 76);
    if (q.present()) a.partial_charge = parse_f32(q.text);
    if (a.partial_charge && !std::isfinite(*a.partial_charge))
      return sylo::core::traj_fail(sylo::core::value_not_finite("partial charge", q.text));
  } else {
    Field seg = column_field(line, 72, 76);
    if (seg.present()) a.segid = seg.text;
  }
  Field elem = column_field(line, 76, 78);
  Field charge = column_field(line, 78, 80);
  if (charge.present() && !pdbqt_types) a.formal_charge = charge.text;
  // An element column (PDB) or AutoDock type (PDBQT, columns 78-79) that
  // names an element decides, as does a PDB element column of no element
  // (X, unknown; EP and LP, extra points and lone pairs); otherwise the
  // atom name does.
  if (pdbqt_types) {
    Field type = column_field(line, 77, 80);
    std::optional<std::string> from_column;
    if (type.present()) from_column = element_from_type_column(type.text, true);
    if (from_column) a.element = *from_column;
  } else if (elem.present()) {
    const std::optional<ColumnText>& from_column = elements.get(elem.text);
    out.no_element = from_column && from_column->empty();
    if (from_column) a.element = *from_column;
  }
  out.placement = name_placement(line);
  return out;
}

// Residue numbers that do not read (asterisks, as VMD writes past 9999, or
// a blank) go on from the residue before, as OpenMM and MDTraj read them:
// such an atom starts a new residue at a change of residue name, chain or
// insertion code, after a TER, or where its name is already in the residue
// it would join; a new residue takes the number before it plus one (after a
// TER too, where those two start again at 1 and so merge with residue 1),
// and one at the start of the file (or of a model) is 1.
void continue_unnumbered_resids(ParsedPdb& out, const std::vector<IntField>& resids,
                                const std::vector<std::size_t>& models, bool hex) {
  const auto numbered = [&](const IntField& r) { return r.dec || r.h36 || r.vmd || (hex && r.hex); };
  if (std::ranges::all_of(resids, numbered)) return;
  const std::size_t n = out.atoms.size();
  std::vector<std::uint8_t> ter(n, 0);
  for (std::size_t t : out.ter_after)
    if (t < n) ter[t] = 1;
  // Names by the ordinal of the residue they were last met in.
  std::unordered_map<std::string_view, std::size_t> seen;
  std::size_t residue = 0;
  for (std::size_t i = 0; i < n; ++i) {
    PdbAtomLine& a = out.atoms[i];
    const PdbAtomLine* b = i > 0 && models[i] == models[i - 1] ? &out.atoms[i - 1] : nullptr;
    const bool same = b && !ter[i - 1] && a.resname == b->resname && a.chain == b->chain &&
                      a.insertion_code == b->insertion_code;
    const IntField& r = resids[i];
    if (numbered(r)) {
      if (!same || a.resid != b->resid) ++residue;
    } else {
      auto it = seen.find(a.name);
      if (same && !(it != seen.end() && it->second == residue)) {
        a.resid = b->resid;
      } else {
        ++residue;
        a.resid = !b ? 1 : b->resid == INT32_MAX ? b->resid : b->resid + 1;
      }
    }
    seen[a.name] = residue;
  }
}

// How many blocks of atoms, from the start of `text`, make the structure
// (sylo::core::PdbJoinedBlocks): 1 where they are frames, else every block
// that END, ENDMDL or MODEL closes until the first model has ended, and the
// atoms that nothing closes at the end unless they are a frame.
std::size_t joined_structure_blocks(std::string_view text) {
  sylo::core::PdbJoinedBlocks blocks;
  bool in_model = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool model = starts_with(line, "MODEL");
    if (model || starts_with(line, "ENDMDL") || sylo::core::pdb_is_end_record(line)) {
      if (blocks.open_has_atoms()) {
        blocks.close();
        if (in_model) return blocks.structure_blocks();
      }
      in_model = in_model || model;
    } else if (starts_with(line, "ATOM") || starts_with(line, "HETATM")) {
      blocks.add(line);
    }
  }
  if (blocks.open_has_atoms() && !blocks.open_is_frame()) blocks.close();
  return std::max<std::size_t>(blocks.structure_blocks(), 1);
}

// Whether an ATOM or HETATM line stands in `text`.
bool holds_atom_lines(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(at, nl - at);
    if (starts_with(line, "ATOM") || starts_with(line, "HETATM")) return true;
    at = nl + 1;
  }
  return false;
}

// A residue number's hybrid-36 text (four characters, 10000 on).
std::string hybrid36_text(std::int32_t v) {
  constexpr std::int32_t block = 26 * 36 * 36 * 36;
  const bool lower = v >= 10000 + block;
  std::int32_t n = v - 10000 - (lower ? block : 0) + 10 * 36 * 36 * 36;
  std::string t(4, '0');
  for (int k = 3; k >= 0; --k, n /= 36) {
    const int d = n % 36;
    t[static_cast<std::size_t>(k)] =
        static_cast<char>(d < 10 ? '0' + d : (lower ? 'a' : 'A') + (d - 10));
  }
  return t;
}

// Hybrid-36 residue fields that do not follow the numbers before them.
struct Hybrid36Runs {
  struct Field {
    std::size_t atom;
    std::int32_t value;
    std::optional<std::int64_t> before;  // none: the first of its model, chain or TER
  };
  std::vector<Field> not_run, off_run;

  // The notices, naming the first such record of each kind.
  void tell(ParsedPdb& out) const {
    const auto record = [&](const Field& f) {
      const PdbAtomLine& a = out.atoms[f.atom];
      std::string chain;
      append_utf8(chain, a.chain);
      return fmt::format("the residue field '{}' of {} {} ({}, chain {})", hybrid36_text(f.value),
                         a.hetatm ? "HETATM" : "ATOM", a.serial, a.resname.view(), chain);
    };
    const auto more = [](std::size_t n) {
      return n > 1 ? fmt::format(" (and {} more record{} so)", n - 1, n > 2 ? "s" : "")
                   : std::string();
    };
    if (!not_run.empty()) {
      const Field& f = not_run.front();
      out.notices.push_back(fmt::format(
          "{} reads in hybrid-36 as {}, which does not go on from residue {} before it (a writer "
          "turns to hybrid-36 past 9999): read as residue {}, going on from the residue before as "
          "a field that does not read does{}",
          record(f), f.value, *f.before, out.atoms[f.atom].resid, more(not_run.size())));
    }
    if (!off_run.empty()) {
      const Field& f = off_run.front();
      const std::string after =
          f.before ? fmt::format("neither residue {} before it nor the one after", *f.before)
                   : std::string("the first residue of its model, chain or TER, where a run of "
                                 "hybrid-36 numbers starts at A000 (10000)");
      out.notices.push_back(fmt::format("{} reads in hybrid-36 as {}, {}: kept as written{}",
                                        record(f), f.value, after, more(off_run.size())));
    }
  }
};

}  // namespace

TrajResult<ParsedPdb> structure_parse_pdb(std::string_view text, const PdbReadOptions& opts) {
  ParsedPdb out;
  sylo::core::reserve_advised(out.atoms, std::min<std::size_t>(text.size() / 70 + 1, 1u << 22));
  std::vector<IntField> serials, resids;
  // CONECT records, each with the model of the atoms it follows (none when
  // those were not read).
  std::vector<std::string_view> conect_lines;
  std::vector<std::size_t> conect_models;
  std::size_t conect_model = 0;
  constexpr std::size_t kUnread = SIZE_MAX;
  // Per atom: 0 where a column gives the element, else 1 + where its name
  // starts (NamePlacement).
  std::vector<std::uint8_t> element_from_name;
  // A short name from column 13 that is no two-letter element (N, CB, OH2)
  // was met: the file writes every name from column 13, as CHARMM does, and
  // column 13 says nothing of the element.
  bool left_aligned = false;
  // Per atom: model ordinal, and the parse error of a line at a location
  // other than A or blank, which counts only when that line is kept.
  std::vector<std::size_t> models;
  std::vector<std::optional<TrajError>> deferred;
  sylo::core::PdbAltLocs alt_locs;
  ElementColumnMemo element_columns;
  // The atom lines, and whether one may have a location: a column 17 that
  // is not blank, or text of other alphabets before it.
  std::vector<std::string_view> atom_lines;
  bool located = false;
  // The lists kept per atom sized at once, as the atoms are: grown by
  // doubling, each would touch twice the fresh pages it ends with.
  const std::size_t expected = out.atoms.capacity();
  sylo::core::reserve_advised(serials, expected);
  sylo::core::reserve_advised(resids, expected);
  element_from_name.reserve(expected);
  sylo::core::reserve_advised(models, expected);
  sylo::core::reserve_advised(atom_lines, expected);
  std::size_t model = 0;
  bool in_model = false, model_seen = false, hex_seen = false;
  // VMD writes residue numbers 10000-65535 as four hexadecimal digits: once
  // 2710 follows 9999, every later residue field of that model is so.
  std::size_t vmd_model = kUnread;
  std::optional<std::int32_t> last_resid;  // decimal reading of the last atom's field
  // With the first model read, only CONECT records still count: programs
  // write them after the last ENDMDL.
  bool models_done = false;
  // END, ENDMDL and MODEL close a block of atoms. Until the first model has
  // ended, blocks are files joined with `cat` unless they repeat the first
  // (VMD writes frames so): one structure, each block a model of its own for
  // alternate locations, residue numbers and CONECT records.
  // `structure_blocks` counts the blocks it takes (decided at the first
  // block closed), `closed_blocks` those closed so far.
  LineCursor cur(text);
  bool frame_atoms = false, blocks_joined = false;
  std::optional<std::size_t> structure_blocks;
  std::size_t closed_blocks = 0;
  const auto close_frame = [&] {
    if (opts.first_model_only) models_done = true;
    ++model;
    frame_atoms = false;
  };
  const auto close_leading_block = [&] {
    if (!structure_blocks) {
      const bool more = holds_atom_lines(text.substr(text.size() - cur.remaining_bytes()));
      structure_blocks = more ? joined_structure_blocks(text) : 1;
      blocks_joined = *structure_blocks > 1;
    }
    if (++closed_blocks < *structure_blocks) {
      ++model;
      frame_atoms = false;
      return;
    }
    close_frame();
  };
  const bool req = opts.require_fields;
  const auto on_line = [&](const TrajError& e) {
    return sylo::core::error_at_line(e, cur.line_number());
  };
  for (;;) {
    auto next = cur.next();
    if (!next) return sylo::core::traj_fail(on_line(TrajError::io(next.error().message())));
    if (!*next) break;
    std::string_view line = **next;

    // Atom lines first: no other record begins as they do.
    const bool hetatm = record_is(line, "HETATM");
    const bool atom_line = hetatm || record_is(line, "ATOM");
    if (atom_line && models_done) {
      conect_model = kUnread;
      continue;
    }
    if (!atom_line) {
      if (record_is(line, "CONECT")) {
        if (opts.read_conect) {
          conect_lines.push_back(line);
          conect_models.push_back(conect_model);
        }
        continue;
      }
      if (models_done) continue;
      if (record_is(line, "MODEL")) {
        // It closes the atoms before it.
        if (!model_seen && frame_atoms) {
          close_leading_block();
          if (models_done) continue;
        }
        in_model = true;
        if (opts.first_model_only && model_seen) {
          models_done = true;
          continue;
        }
        model_seen = true;
        ++model;
        continue;
      }
      if (record_is(line, "ENDMDL")) {
        if (opts.first_model_only && model_seen) {
          models_done = true;
          continue;
        }
        if (!model_seen && frame_atoms) close_leading_block();
        in_model = false;
        continue;
      }
      if (sylo::core::pdb_is_end_record(line)) {
        if (frame_atoms) model_seen ? close_frame() : close_leading_block();
        continue;
      }
    }
    if (model_seen && !in_model) {
      // Atoms after an ENDMDL that no MODEL opens are a model of their own.
      if (!atom_line) continue;
      in_model = true;
      ++model;
    }
    if (!atom_line && record_is(line, "TER")) {
      // Kept for residue numbering; dropped at the end without record_ter.
      if (!out.atoms.empty()) out.ter_after.push_back(out.atoms.size() - 1);
      continue;
    }
    // The file ending in this line, without its line feed, before column 54
    // (the z field's end), or in the record name of an atom line: the
    // structure is cut, as the trajectory reader holds a first frame.
    const bool unfed = cur.at_end() && !text.ends_with('\n');
    const std::string_view record = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    const bool cut_name = !atom_line && !record.empty() &&
                          (std::string_view("ATOM").starts_with(record) ||
                           std::string_view("HETATM").starts_with(record));
    if (unfed && (cut_name || (atom_line && record.size() < 54)))
      return sylo::core::traj_fail(on_line(sylo::io::io_first_frame_cut(
          "the file ends in its atom lines")));
    if (!atom_line) continue;

    frame_atoms = true;
    conect_model = model;
    // Columns 1-27 in ASCII, as nearly every line is: characters are bytes.
    const bool ascii = ascii_prefix(line, 27);
    char32_t alt = column_char(line, 16, ascii).value_or(U' ');
    const bool primary = alt == U' ' || alt == U'A';
    // Locations are sorted out at the end, where some line has one.
    atom_lines.push_back(line);
    located = located || alt != U' ' || (!ascii && !ascii_prefix(line, 17));
    const bool same_model = !models.empty() && models.back() == model;
    models.push_back(model);
    PdbAtomLine& atom = out.atoms.emplace_back();
    IntField& serial = serials.emplace_back();
    IntField& resid = resids.emplace_back();
    auto a = parse_atom_line(line, hetatm, alt, req, opts.pdbqt_types, hex_seen,
                             vmd_model == model, ascii, atom, serial, resid, element_columns);
    if (a && vmd_model != model && !hex_seen && same_model && last_resid == 9999 &&
        resid.dec == 2710) {
      vmd_model = model;
      resid.vmd = 0x2710;
    }
    last_resid = a ? resid.dec : std::nullopt;
    if (!a && primary) return sylo::core::traj_fail(on_line(a.error()));
    if (!a) {
      deferred.resize(out.atoms.size());
      deferred.back() = on_line(a.error());
      atom = PdbAtomLine{};
      serial = IntField{};
      resid = IntField{};
      element_from_name.push_back(0);
      continue;
    }
    left_aligned = left_aligned || (a->placement == NamePlacement::Column13 &&
                                    !two_letter_element(atom.name));
    element_from_name.push_back(
        atom.element.empty() && !a->no_element ? 1 + static_cast<std::uint8_t>(a->placement) : 0);
  }
  if (located)
    for (std::size_t k = 0; k < atom_lines.size(); ++k) alt_locs.add(atom_lines[k], models[k]);

  if (alt_locs.any_other()) {
    // One atom per location group; TER marks move to the last atom kept.
    const auto keep = alt_locs.keep();
    for (std::size_t i = 0; i < keep.size() && i < deferred.size(); ++i)
      if (keep[i] && deferred[i]) return sylo::core::traj_fail(std::move(*deferred[i]));
    std::vector<std::size_t> kept_upto(keep.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < keep.size(); ++i) {
      if (keep[i]) {
        if (n != i) out.atoms[n] = std::move(out.atoms[i]);
        serials[n] = serials[i];
        resids[n] = resids[i];
        element_from_name[n] = element_from_name[i];
        models[n] = models[i];
        ++n;
      }
      kept_upto[i] = n;
    }
    out.atoms.resize(n);
    serials.resize(n);
    resids.resize(n);
    element_from_name.resize(n);
    models.resize(n);
    std::vector<std::size_t> ter;
    for (std::size_t t : out.ter_after)
      if (kept_upto[t] > 0) ter.push_back(kept_upto[t] - 1);
    out.ter_after = std::move(ter);
  }

  if (out.atoms.empty()) return sylo::core::traj_fail(TrajError::parse("no atoms found in PDB"));

  // Fallback serial: the position among the atoms kept. Set in the pass
  // below that reads residue numbers, one walk over the atoms.
  const auto plain_numbers = [&](std::size_t i) {
    out.atoms[i].serial = serials[i].dec.value_or(static_cast<std::int32_t>(i + 1));
    out.atoms[i].resid = resids[i].dec.value_or(1);
  };
  Hybrid36Runs hybrid36;
  if (hex_seen) {
    // Hexadecimal indices: serials and non-negative residue numbers are
    // upper-case hexadecimal; negative residue numbers stay decimal.
    for (std::size_t i = 0; i < out.atoms.size(); ++i) {
      plain_numbers(i);
      if (serials[i].hex) out.atoms[i].serial = *serials[i].hex;
      if (resids[i].vmd) out.atoms[i].resid = *resids[i].vmd;
      else if (resids[i].hex) out.atoms[i].resid = *resids[i].hex;
    }
  } else {
    // Four-column residue numbers wrap from 9999 to 0 in large systems:
    // each step away from 9999 continues the count by 10000. Hybrid-36
    // numbers (A000 after 9999) and VMD's hexadecimal ones (2710 after
    // 9999) stand for themselves.
    // A writer turns to hybrid-36 past 9999: a hybrid-36 field after a
    // number below 9999 is none (XXXX, ZZZZ written for "unknown") and
    // goes on from the residue before, as a field that does not read does;
    // one after 9999 that is neither the number before nor one more is
    // kept as written. Both are told, naming the first such record. A
    // model, a chain or a TER starts afresh, as after 9999.
    std::int64_t offset = 0;
    bool after_9999 = false;  // the last readable number was 9999
    std::optional<std::int64_t> before;  // the last number read in this run of atoms
    std::size_t ter_at = 0;
    for (std::size_t i = 0; i < out.atoms.size(); ++i) {
      plain_numbers(i);
      if (i > 0 && models[i] != models[i - 1]) offset = 0, after_9999 = false;
      while (ter_at < out.ter_after.size() && out.ter_after[ter_at] < i) ++ter_at;
      if (i == 0 || models[i] != models[i - 1] || out.atoms[i].chain != out.atoms[i - 1].chain ||
          (ter_at > 0 && out.ter_after[ter_at - 1] == i - 1))
        before.reset();
      if (resids[i].h36 && !resids[i].vmd) {
        const std::int64_t v = *resids[i].h36, prev = before.value_or(9999);
        if (prev < 9999) {
          hybrid36.not_run.push_back({i, *resids[i].h36, prev});
          resids[i].h36.reset();
          continue;
        }
        if (v != prev && v != prev + 1) hybrid36.off_run.push_back({i, *resids[i].h36, before});
      }
      if (auto v = resids[i].vmd ? resids[i].vmd : resids[i].h36) {
        out.atoms[i].resid = *v;
        before = *v;
        after_9999 = false;
        continue;
      }
      const auto raw = resids[i].dec;
      if (raw && after_9999 && *raw != 9999) offset += 10000;
      if (raw) {
        out.atoms[i].resid = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(*raw + offset, INT32_MIN, INT32_MAX));
        before = out.atoms[i].resid;
      }
      after_9999 = raw && *raw == 9999;
    }
  }
  continue_unnumbered_resids(out, resids, models, hex_seen);
  hybrid36.tell(out);

  if (left_aligned)
    for (auto& f : element_from_name)
      if (f == 1 + static_cast<std::uint8_t>(NamePlacement::Column13)) f = 1;
  assign_elements_from_names(out.atoms, element_from_name, "");

  if (opts.read_conect && !conect_lines.empty()) {
    // Every frame read holds the same serials: the records bond the atoms
    // of each (one serial map when a single model is read). Files joined
    // with `cat` number their atoms apart: a record bonds the atoms of the
    // block it follows.
    const bool per_model =
        blocks_joined || (!opts.first_model_only && models.front() != models.back());
    std::unordered_map<std::int32_t, std::size_t> serial_index;
    std::vector<std::string_view> own;
    for (std::size_t begin = 0; begin < out.atoms.size();) {
      std::size_t end = out.atoms.size();
      if (per_model)
        for (end = begin + 1; end < out.atoms.size() && models[end] == models[begin];) ++end;
      serial_index.clear();
      serial_index.reserve((end - begin) * 2);
      for (std::size_t i = begin; i < end; ++i) serial_index[out.atoms[i].serial] = i;
      own.clear();
      for (std::size_t k = 0; blocks_joined && k < conect_lines.size(); ++k)
        if (conect_models[k] == models[begin]) own.push_back(conect_lines[k]);
      auto bonds = conect_bonds(blocks_joined ? own : conect_lines, serial_index,
                                opts.conect_fixed_columns, hex_seen);
      out.bonds.insert(out.bonds.end(), bonds.begin(), bonds.end());
      begin = end;
    }
  }
  if (!opts.record_ter) out.ter_after.clear();
  std::sort(out.ter_after.begin(), out.ter_after.end());
  out.ter_after.erase(std::unique(out.ter_after.begin(), out.ter_after.end()), out.ter_after.end());
  return out;
}

namespace {

// The atom of a line, filled in place (atoms are large: a list of them is
// built without moving each).
void fill_atom_from_pdb_line(StructureAtom& a, const PdbAtomLine& line) {
  a.coords = {line.x, line.y, line.z};
  a.name = line.name.view();
  a.element = line.element.view();
  a.segid = line.segid.view();
  a.resid = line.resid;
  // A blank residue field stays blank, as OpenMM, gemmi and chemfiles read it.
  a.resname = is_blank(line.resname) ? std::string_view() : line.resname.view();
  a.chain = line.chain == U' ' ? U'A' : line.chain;
  a.charge = line.partial_charge.value_or(0.0f);
  a.mol_id = 1;
  a.record_kind = line.hetatm ? RecordKind::HETATM : RecordKind::ATOM;
  PdbAtomExtras x;
  if (!is_blank(line.formal_charge)) x.formal_charge = std::string(line.formal_charge.view());
  x.occupancy = line.occupancy;
  x.b_factor = line.b_factor;
  x.alt_loc = line.alt_loc;
  x.insertion_code = line.insertion_code;
  a.pdb = std::move(x);
}

}  // namespace

StructureAtom structure_atom_from_pdb_line(PdbAtomLine line) {
  StructureAtom a;
  fill_atom_from_pdb_line(a, line);
  return a;
}

StructResult<std::optional<BoxMatrix>> structure_cell_box(const float (&v)[6],
                                                          std::string_view path,
                                                          std::string_view subject) {
  static constexpr std::string_view names[6] = {"a", "b", "c", "alpha", "beta", "gamma"};
  for (int k = 0; k < 6; ++k)
    if (!std::isfinite(v[k]))
      return structure_fail(StructureError::parse(
          fmt::format("{} {} {} is not a finite number", subject, names[k], v[k])));
  if (sylo::core::pdb_cryst1_means_no_cell(v[0], v[1], v[2], v[3], v[4], v[5]))
    return std::optional<BoxMatrix>();
  const auto cell_text = [&] {
    return fmt::format("{} lengths {}, {} and {} Å, angles {}, {} and {} degrees", subject, v[0],
                       v[1], v[2], v[3], v[4], v[5]);
  };
  if (v[0] >= 0.0f && v[1] >= 0.0f && v[2] >= 0.0f &&
      (v[0] == 0.0f || v[1] == 0.0f || v[2] == 0.0f)) {
    // An open axis (a two-dimensional run): the atoms read, without a box.
    sylo::core::read_notice(fmt::format(
        "{}: {} have an edge of no length (an open axis), which makes no cell: read as no box",
        path, cell_text()));
    return std::optional<BoxMatrix>();
  }
  const double cell[6] = {v[0], v[1], v[2], v[3], v[4], v[5]};
  if (auto fault = sylo::core::cell_lengths_fault(cell, subject))
    return structure_fail(StructureError::parse(std::move(*fault)));
  auto m = box_from_cell(v);
  if (!m)
    return structure_fail(
        StructureError::parse(fmt::format("{} are singular: they span no volume", cell_text())));
  return std::optional<BoxMatrix>(*m);
}

namespace {

// The first CRYST1 record's cell: none where the file has none or its
// fields do not read as numbers (as the trajectory reader takes it).
// `text` is one the parse has read whole, valid UTF-8: its lines are cut
// here as LineCursor cuts them, without checking it again.
StructResult<std::optional<BoxMatrix>> pdb_structure_cell(std::string_view text,
                                                          const std::string& path) {
  std::size_t line_number = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    nl = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!starts_with(line, "CRYST1")) continue;
    static constexpr std::size_t starts[6] = {6, 15, 24, 33, 40, 47};
    static constexpr std::size_t ends[6] = {15, 24, 33, 40, 47, 54};
    float v[6];
    for (int k = 0; k < 6; ++k) {
      const std::size_t end = std::min(ends[k], std::max(line.size(), starts[k]));
      std::optional<float> x;
      if (end > starts[k]) {
        Field f = fixed_column_field(line, starts[k], end);
        if (f.present() && !f.text.empty()) x = parse_f32(f.text);
      }
      if (!x) return std::optional<BoxMatrix>();
      v[k] = *x;
    }
    auto box = structure_cell_box(v, path, "CRYST1 cell");
    if (!box) return structure_fail(sylo::core::error_at_line(std::move(box.error()), line_number));
    return box;
  }
  return std::optional<BoxMatrix>();
}

}  // namespace

StructResult<PdbFileRead> structure_read_pdb_lines(const std::string& path,
                                                   const PdbReadOptions& opts) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  auto parsed = structure_parse_pdb(*bytes, opts);
  if (!parsed) return structure_fail(structure_error_in_file(path, parsed.error()));
  PdbFileRead out;
  DefaultedValues defaulted;
  for (const PdbAtomLine& line : parsed->atoms) {
    out.charges_given = out.charges_given || line.partial_charge;
    defaulted.occupancy += line.occupancy_not_finite;
    defaulted.b_factor += line.b_factor_not_finite;
  }
  auto box = pdb_structure_cell(*bytes, path);
  if (!box) return structure_fail(structure_error_in_file(path, box.error()));
  out.box_matrix = *box;
  defaulted.notice(path);
  for (const std::string& n : parsed->notices) sylo::core::read_notice(fmt::format("{}: {}", path, n));
  out.parsed = std::move(*parsed);
  return out;
}

StructResult<StructureData> structure_read_pdb(const std::string& path,
                                               const PdbReadOptions& opts) {
  auto read = structure_read_pdb_lines(path, opts);
  if (!read) return structure_fail(std::move(read.error()));
  ParsedPdb& parsed = read->parsed;
  StructureData data;
  data.atoms.reserve(parsed.atoms.size());
  data.charges_given = read->charges_given;
  for (auto& line : parsed.atoms) fill_atom_from_pdb_line(data.atoms.emplace_back(), line);
  data.bonds.reserve(parsed.bonds.size());
  for (auto [i, j] : parsed.bonds) data.bonds.emplace_back(i, j);
  data.ter_after.assign(parsed.ter_after.begin(), parsed.ter_after.end());
  data.bonds_partial = true;
  data.box_matrix = read->box_matrix;
  return data;
}

void DefaultedValues::notice(std::string_view path) const {
  std::string told;
  for (auto [what, n, as] : {std::tuple{"occupancy", occupancy, "1"},
                             std::tuple{"B-factor", b_factor, "0"},
                             std::tuple{"radius", radius, "none (written as 0.0000)"}}) {
    if (n == 0) continue;
    told += fmt::format("{}the {} of {} atom{} is not finite, read as {}", told.empty() ? "" : "; ",
                        what, n, n == 1 ? "" : "s", as);
  }
  if (negative_radius != 0)
    told += fmt::format("{}the radius of {} atom{} is negative, read as none (written as 0.0000)",
                        told.empty() ? "" : "; ", negative_radius, negative_radius == 1 ? "" : "s");
  if (!told.empty())
    sylo::core::read_notice(fmt::format("{}: {} (a value beside the coordinates)", path, told));
}

// ---------------------------------------------------------------- writing

BoxMatrix output_box_vectors(const StructureData& data, float d) {
  if (data.box_matrix) return *data.box_matrix;
  BoxMatrix m{};
  m[0][0] = data.box[0] + d;
  m[1][1] = data.box[1] + d;
  m[2][2] = data.box[2] + d;
  return m;
}

namespace {

float norm3(const std::array<float, 3>& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

float angle_deg(const std::array<float, 3>& u, const std::array<float, 3>& v, float lu, float lv) {
  if (lu <= 1e-8f || lv <= 1e-8f) return 90.0f;
  float c = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (lu * lv);
  c = std::clamp(c, -1.0f, 1.0f);
  return std::acos(c) * 57.29578f;
}

std::string hex_upper(std::uint64_t v) { return fmt::format("{:X}", v); }

void put_index(std::string& out, std::int64_t v, std::size_t width, bool hex) {
  if (hex && v >= 0)
    put_text(out, hex_upper(static_cast<std::uint64_t>(v)), width, Align::Right);
  else
    put_int(out, v, width);
}

void put_chain(std::string& out, char32_t chain) { append_utf8(out, chain == U' ' ? U'A' : chain); }

std::string pdb_element_text(std::string_view element) {
  std::string_view t = ws_trim(element);
  std::string out;
  auto c0 = nth_char_of_line(t, 0);
  if (!c0) return out;
  char32_t a = *c0;
  if (a >= U'a' && a <= U'z') a -= 32;
  append_utf8(out, a);
  if (auto c1 = nth_char_of_line(t, 1)) {
    char32_t b = *c1;
    if (b >= U'A' && b <= U'Z') b += 32;
    append_utf8(out, b);
  }
  return out;
}

}  // namespace

std::string pdb_resname_columns(std::string_view resname) {
  std::string out;
  std::string_view four = pdb_name_kept(resname);
  if (four.size() > 3) {
    out = four;
  } else {
    put_column(out, first_bytes_whole(resname, 3), 3, Align::Right);
    out += ' ';
  }
  return out;
}

namespace {

// The element column's text: the element, EP for an atom without an element
// or a mass (a virtual site), which readers take for no element rather than
// guess one from the name; one with a mass of its own (a united-atom CH2)
// is left blank.
std::string pdb_element_column(const StructureAtom& a) {
  std::string element = pdb_element_text(a.element);
  if (element.empty() && !(a.mass && *a.mass > 0.0f)) element = "EP";
  // A name no table knows, of no element: blank, so that it reads back so
  // (X would read as no element of any atom, EP as a site).
  if (element == sylo::core::kUnknownElement &&
      sylo::core::guess_element(a.name, a.resname, false) == sylo::core::kUnknownElement)
    element.clear();
  return element;
}

// Columns 13-16: a name of four characters fills them, a shorter one starts
// at 13 where its element has two letters (FE, CL) and at 14 otherwise
// (" CA ", " N  "), so that readers tell calcium from an alpha carbon.
void put_atom_name(std::string& out, std::string_view name, std::string_view element) {
  const std::string written = pdb_atom_name_written(name);
  const bool two_letters = element.size() == 2 && element != "EP";
  if (written.size() <= 3 && !two_letters) out += ' ';
  put_column(out, written, two_letters ? 4 : 3, Align::Left);
}

// The TER records a PDB of the structure carries: the source's where it has
// any; else, where its molecule ids part it, one after each polymer
// molecule (one holding a protein or nucleic residue), as cpptraj writes
// them, so that tleap and others end each chain there. A structure all of
// one molecule gets none.
std::vector<std::uint64_t> pdb_ter_after(const StructureData& data, AtomRange atoms) {
  if (!data.ter_after.empty()) return data.ter_after;
  std::vector<std::uint64_t> out;
  const std::size_t n = atoms.size();
  bool parted = false;
  for (std::size_t i = 1; i < n && !parted; ++i) parted = atoms.mol_id(i) != atoms.mol_id(0);
  if (!parted) return out;
  bool polymer = false, residue_polymer = false;
  std::string_view residue;
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::string_view r = atoms.resname(i); i == 0 || r != residue) {
      residue = r;
      residue_polymer = polymer_residue_name(r);
    }
    polymer = polymer || residue_polymer;
    if (i + 1 == n || atoms.mol_id(i + 1) != atoms.mol_id(i)) {
      if (polymer) out.push_back(i);
      polymer = false;
    }
  }
  return out;
}

// The TER records the writer gives: the entries of `ters` its walk
// alongside the atoms reaches. Each takes a serial of its own.
std::size_t pdb_ter_records(std::span<const std::uint64_t> ters, std::size_t n_atoms) {
  std::size_t ter = 0;
  for (std::size_t i = 0; i < n_atoms && ter < ters.size(); ++i)
    if (ters[ter] == i) ++ter;
  return ter;
}

// Each atom's serial: its position plus the TER records before it.
std::vector<std::uint64_t> pdb_atom_serials(std::span<const std::uint64_t> ters, std::size_t n_atoms) {
  std::vector<std::uint64_t> serials(n_atoms);
  std::uint64_t next = 1;
  std::size_t ter = 0;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    serials[i] = next++;
    if (ter < ters.size() && ters[ter] == i) ++ter, ++next;
  }
  return serials;
}

}  // namespace

std::optional<StructureError> pdb_check(const StructureData& data, const PdbWriteOptions& o) {
  return pdb_check(data, data.atoms, o);
}

std::optional<StructureError> pdb_check(const StructureData& data, AtomRange atoms,
                                        const PdbWriteOptions& o) {
  auto refuse = [](std::string msg) {
    return std::optional<StructureError>(StructureError::invalid_data(std::move(msg)));
  };
  if (o.strict && o.hexadecimal_indices)
    return refuse(
        "pdb-strict does not support hexadecimal atom or residue indices; use mmcif for larger "
        "systems");
  // Every writer mode keeps coordinates in their eight columns (8.3): a wider
  // field would shift the rest of the record past what fixed-column readers
  // take. The test is on the value written, after the scale.
  sylo::io::ValueForm coord_form = sylo::io::forms::kPdbCoordinate;
  coord_form.format = o.strict ? "pdb-strict" : "pdb";
  const sylo::io::ValueCheck coord_check(coord_form);
  static constexpr std::string_view axes[3] = {"x", "y", "z"};
  // Occupancy and B-factor likewise keep their six columns (6.2); no file
  // holds one that is not a finite number.
  sylo::io::ValueForm occ_form{coord_form.format, "occupancy", "", 6, 2, 0.0, true};
  sylo::io::ValueForm b_form = occ_form;
  b_form.label = "B-factor";
  const sylo::io::ValueCheck occ_check(occ_form), b_check(b_form);
  auto values = [&](std::size_t i) -> std::optional<StructureError> {
    const StructureAtom& a = atoms[i];
    // Column 22 is one byte: a chain of another alphabet would shift the rest.
    if (a.chain >= 0x80)
      return refuse(fmt::format(
          "{} chain '{}' of atom {} takes {} bytes where its column holds one; use mmcif",
          coord_form.format, utf8_of(a.chain), i, utf8_of(a.chain).size()));
    for (int k = 0; k < 3; ++k)
      if (const float v = a.coords[k] * o.scale; !coord_check.holds(v))
        return structure_refusal(coord_check.refusal(v, axes[k], i));
    if (!a.pdb) return std::nullopt;
    for (auto [v, check, label] : {std::tuple{a.pdb->occupancy, &occ_check, occ_form.label},
                                   {a.pdb->b_factor, &b_check, b_form.label}}) {
      if (!v) continue;
      if (!std::isfinite(*v))
        return refuse(fmt::format("{} {} {} of atom {} is not a finite number", coord_form.format,
                                  label, *v, i));
      if (!check->holds(*v)) return structure_refusal(check->refusal(*v, {}, i));
    }
    return std::nullopt;
  };
  const std::size_t n = atoms.size();
  // TER records take serials too.
  const std::size_t records = n + pdb_ter_records(pdb_ter_after(data, atoms), n);
  if (o.hexadecimal_indices) {
    // Hexadecimal columns still hold five serial and four residue digits;
    // wider values would shift every later column of the record.
    if (records > 0xFFFFF)
      return refuse("pdb atom count exceeds hexadecimal fixed-column width; use mmcif");
    for (std::size_t i = 0; i < n; ++i) {
      const StructureAtom& a = atoms[i];
      if (a.resid < -999 || a.resid > 0xFFFF)
        return refuse(
            fmt::format("pdb residue id '{}' exceeds fixed-column width; use mmcif", a.resid));
      if (auto e = values(i)) return e;
    }
    return std::nullopt;
  }
  if (n > 99999) return refuse("pdb atom count exceeds fixed-column width; use mmcif");
  if (records > 99999)
    return refuse(fmt::format(
        "pdb serials of {} atoms and {} TER records exceed fixed-column width; use mmcif", n,
        records - n));
  for (std::size_t i = 0; i < n; ++i) {
    const StructureAtom& a = atoms[i];
    // Above 9999 the column holds the last four digits, as readers expect.
    if (a.resid < -999 || (o.strict && a.resid > 9999))
      return refuse(
          fmt::format("pdb residue id '{}' exceeds fixed-column width; use mmcif", a.resid));
    if (!o.strict) {
      if (auto e = values(i)) return e;
      continue;
    }
    std::string_view resname = ws_trim(a.resname), name = ws_trim(a.name),
                     element = ws_trim(a.element), segid = ws_trim(a.segid);
    if (resname.size() > 3)
      return refuse(
          fmt::format("pdb-strict residue name '{}' exceeds 3 characters; preserve residue "
                      "templates or use mmcif",
                      resname));
    if (name.size() > 4)
      return refuse(fmt::format("pdb-strict atom name '{}' exceeds 4 characters; use mmcif", name));
    if (element.size() > 2)
      return refuse(
          fmt::format("pdb-strict element '{}' exceeds 2 characters; use mmcif", element));
    if (segid.size() > 4)
      return refuse(fmt::format("pdb-strict segid '{}' exceeds 4 characters; use mmcif", segid));
    if (a.pdb && a.pdb->formal_charge && ws_trim(*a.pdb->formal_charge).size() > 2)
      return refuse("pdb-strict formal charge exceeds 2 characters; use mmcif");
    if (auto e = values(i)) return e;
  }
  return std::nullopt;
}

void pdb_write_conect_line(std::string& out, std::uint64_t serial,
                           std::span<const std::uint64_t> partners, bool hex) {
  out += "CONECT";
  put_index(out, static_cast<std::int64_t>(serial), 5, hex);
  for (std::size_t k = 0; k < partners.size() && k < 4; ++k)
    put_index(out, static_cast<std::int64_t>(partners[k]), 5, hex);
  out += '\n';
}

std::optional<StructureError> cryst1_refusal(const StructureData& data, float scale, float d,
                                             const sylo::io::ValueForm& form) {
  static constexpr std::string_view names[3] = {"a", "b", "c"};
  const BoxMatrix m = output_box_vectors(data, d);
  const float lengths[3] = {norm3(m[0]) * scale, norm3(m[1]) * scale, norm3(m[2]) * scale};
  if (auto refused = sylo::io::io_line_refusal(form, form, lengths, names))
    return structure_refusal(*refused);
  return std::nullopt;
}

void write_cryst1(std::string& out, const StructureData& data, float scale, float d) {
  BoxMatrix m = output_box_vectors(data, d);
  float la = norm3(m[0]), lb = norm3(m[1]), lc = norm3(m[2]);
  float alpha = angle_deg(m[1], m[2], lb, lc);
  float beta = angle_deg(m[0], m[2], la, lc);
  float gamma = angle_deg(m[0], m[1], la, lb);
  out += "CRYST1";
  put_fixed(out, la * scale, 3, 9);
  put_fixed(out, lb * scale, 3, 9);
  put_fixed(out, lc * scale, 3, 9);
  put_fixed(out, alpha, 2, 7);
  put_fixed(out, beta, 2, 7);
  put_fixed(out, gamma, 2, 7);
  out += " P 1           1\n";
}

namespace {

StructResult<void> pdb_atoms_to(TextOut& to, AtomRange atoms, std::span<const std::uint64_t> ters,
                                const PdbWriteOptions& o) {
  std::string& out = to.text;
  const bool hex = o.hexadecimal_indices;
  std::size_t ter = 0;
  std::int64_t serial = 0;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const StructureAtom& a = atoms[i];
    const std::string element = pdb_element_column(a);
    out += a.record_kind == RecordKind::HETATM ? "HETATM" : "ATOM  ";
    put_index(out, ++serial, 5, hex);
    out += ' ';
    put_atom_name(out, a.name, element);
    out += (a.pdb && a.pdb->alt_loc && ascii_alnum(*a.pdb->alt_loc))
               ? static_cast<char>(*a.pdb->alt_loc)
               : ' ';
    const std::string resname = pdb_resname_columns(a.resname);
    out += resname;
    put_chain(out, a.chain);
    const std::int64_t resid = pdb_resid_column(a.resid, hex);
    put_index(out, resid, 4, hex);
    const char code = (a.pdb && a.pdb->insertion_code && ascii_alnum(*a.pdb->insertion_code))
                          ? static_cast<char>(*a.pdb->insertion_code)
                          : ' ';
    out += code;
    out += "   ";
    for (int k = 0; k < 3; ++k) put_fixed(out, a.coords[k] * o.scale, 3, 8);
    float occ = a.pdb && a.pdb->occupancy ? *a.pdb->occupancy : 1.0f;
    float bfac = a.pdb && a.pdb->b_factor ? *a.pdb->b_factor : 0.0f;
    put_fixed(out, occ, 2, 6);
    put_fixed(out, bfac, 2, 6);
    out += "      ";
    put_column(out, first_bytes_whole(ws_trim(a.segid), 4), 4, Align::Left);
    put_column(out, first_bytes_whole(element, 2), 2, Align::Right);
    std::string_view charge;
    if (a.pdb && a.pdb->formal_charge)
      charge = first_bytes_whole(ws_trim(*a.pdb->formal_charge), 2);
    put_column(out, charge, 2, Align::Right);
    out += '\n';

    if (ter < ters.size() && ters[ter] == i) {
      ++ter;
      out += "TER   ";
      put_index(out, ++serial, 5, hex);
      out += "      ";
      out += resname;
      put_chain(out, a.chain);
      put_index(out, resid, 4, hex);
      if (code != ' ') out += code;
      out += '\n';
    }
    if (auto ok = to.due(); !ok) return ok;
  }
  return {};
}

StructResult<void> pdb_conect_to(TextOut& to, const StructureData& data, std::size_t n_atoms,
                                 std::span<const std::uint64_t> ters, bool hex) {
  std::string& out = to.text;
  if (data.bonds.empty()) return {};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ends;
  ends.reserve(data.bonds.size() * 2);
  for (auto [i, j] : data.bonds) {
    ends.emplace_back(i, j);
    ends.emplace_back(j, i);
  }
  std::sort(ends.begin(), ends.end());
  const std::vector<std::uint64_t> serials = pdb_atom_serials(ters, n_atoms);
  // An index past the atoms (which no reader resolves) numbered on after them.
  const std::uint64_t past = pdb_ter_records(ters, n_atoms) + 1;
  auto serial_of = [&](std::uint64_t i) { return i < serials.size() ? serials[i] : i + past; };
  std::vector<std::uint64_t> partners;
  for (std::size_t k = 0; k < ends.size();) {
    std::uint64_t atom = ends[k].first;
    partners.clear();
    for (; k < ends.size() && ends[k].first == atom; ++k) partners.push_back(serial_of(ends[k].second));
    for (std::size_t g = 0; g < partners.size(); g += 4)
      pdb_write_conect_line(out, serial_of(atom),
                            std::span<const std::uint64_t>(partners).subspan(
                                g, std::min<std::size_t>(4, partners.size() - g)),
                            hex);
    if (auto ok = to.due(); !ok) return ok;
  }
  return {};
}

}  // namespace

void pdb_append_atoms(std::string& out, const StructureData& data, const PdbWriteOptions& o) {
  TextOut to;
  to.text.swap(out);
  (void)pdb_atoms_to(to, data.atoms, pdb_ter_after(data, data.atoms), o);  // gathered whole: nothing fails
  out.swap(to.text);
}

void pdb_append_conect(std::string& out, const StructureData& data, bool hex) {
  TextOut to;
  to.text.swap(out);
  (void)pdb_conect_to(to, data, data.atoms.size(), pdb_ter_after(data, data.atoms), hex);
  out.swap(to.text);
}

StructResult<void> structure_write_pdb(const StructureData& data, const std::string& path,
                                       const PdbWriteOptions& o) {
  auto text = structure_render_pdb(data, o);
  if (!text) return structure_fail(std::move(text.error()));
  return write_file_atomic(path, *text);
}

StructResult<std::string> structure_render_pdb(const StructureData& data,
                                               const PdbWriteOptions& o) {
  TextOut to;
  if (auto ok = pdb_render_to(to, data, data.atoms, o); !ok)
    return structure_fail(std::move(ok.error()));
  return std::move(to.text);
}

StructResult<void> pdb_render_to(TextOut& to, const StructureData& data, AtomRange atoms,
                                 const PdbWriteOptions& o) {
  if (auto err = pdb_check(data, atoms, o)) return structure_fail(std::move(*err));
  // A box the structure has is written as it is; add_box_sides widens it
  // (and gives one of its margin to a structure without).
  const bool cryst1 = o.add_box_sides || structure_box_given(data);
  const float d = o.add_box_sides ? o.box_sides_fix : 0.0f;
  if (cryst1) {
    sylo::io::ValueForm cell = sylo::io::forms::kPdbCellLength;
    cell.format = o.strict ? "pdb-strict" : "pdb";
    if (auto err = structure_cell_refusal(data, d)) return structure_fail(std::move(*err));
    if (auto err = cryst1_refusal(data, o.scale, d, cell)) return structure_fail(std::move(*err));
  }
  const bool hex = o.hexadecimal_indices;
  std::string& out = to.text;
  out.reserve(to.spill ? TextOut::kPiece + 256 : atoms.size() * 81 + 200);
  if (cryst1) write_cryst1(out, data, o.scale, d);

  const std::vector<std::uint64_t> ters = pdb_ter_after(data, atoms);
  if (auto ok = pdb_atoms_to(to, atoms, ters, o); !ok) return ok;
  if (o.write_conect)
    if (auto ok = pdb_conect_to(to, data, atoms.size(), ters, hex); !ok) return ok;
  out += "END\n";
  return to.flush();
}

}  // namespace kelm::structure
