// Reading AMBER prmtop files. Data lines are cut by the fixed-width fields
// of the section's %FORMAT line: real topologies write four-character names
// and eight-digit integers without gaps between them. A value that does not
// parse is an error, since skipping it would shift every later value.

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sylo/core/read_notices.hpp"

#include "kelm/structure/amber.hpp"
#include "kelm/structure/content.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/pdb_gro.hpp"

namespace kelm::structure {

namespace {

enum class Kind : std::uint8_t {
  Text,
  Unsigned,
  Signed32,
  Signed64,
  Float,
  RadiusSet,
  Ipol,
  Ignored
};

enum class Slot : std::uint8_t {
  None,
  Pointers,
  AtomName,
  ResidueLabel,
  ResiduePointer,
  ResidueChainId,
  ResidueNumber,
  AtomicNumber,
  Mass,
  Charge,
  AtomTypeIndex,
  AmberAtomType,
  Radii,
  Screen,
  BondsH,
  BondsA,
  BondK,
  BondEq,
  AnglesH,
  AnglesA,
  AngleK,
  AngleEq,
  DihedralsH,
  DihedralsA,
  DihedralK,
  DihedralPer,
  DihedralPhase,
  Scee,
  Scnb,
  Solty,
  NumExcluded,
  ExcludedList,
  NbIndex,
  LjA,
  LjB,
  Lj14A,
  Lj14B,
  HbA,
  HbB,
  HbCut,
  TreeChain,
  JoinArray,
  Irotat,
  SolventPointers,
  AtomsPerMolecule,
  BoxDimensions,
  RadiusSet,
  Ipol,
};

struct SectionInfo {
  std::string_view name;
  Kind kind;
  Slot slot;
};

constexpr SectionInfo kSections[] = {
    {"POINTERS", Kind::Unsigned, Slot::Pointers},
    {"ATOM_NAME", Kind::Text, Slot::AtomName},
    {"RESIDUE_LABEL", Kind::Text, Slot::ResidueLabel},
    {"RESIDUE_POINTER", Kind::Unsigned, Slot::ResiduePointer},
    {"RESIDUE_CHAINID", Kind::Text, Slot::ResidueChainId},
    {"RESIDUE_NUMBER", Kind::Signed32, Slot::ResidueNumber},
    {"ATOMIC_NUMBER", Kind::Signed32, Slot::AtomicNumber},
    {"MASS", Kind::Float, Slot::Mass},
    {"CHARGE", Kind::Float, Slot::Charge},
    {"ATOM_TYPE_INDEX", Kind::Unsigned, Slot::AtomTypeIndex},
    {"AMBER_ATOM_TYPE", Kind::Text, Slot::AmberAtomType},
    {"RADII", Kind::Float, Slot::Radii},
    {"SCREEN", Kind::Float, Slot::Screen},
    {"BONDS_INC_HYDROGEN", Kind::Unsigned, Slot::BondsH},
    {"BONDS_WITHOUT_HYDROGEN", Kind::Unsigned, Slot::BondsA},
    {"BOND_FORCE_CONSTANT", Kind::Float, Slot::BondK},
    {"BOND_EQUIL_VALUE", Kind::Float, Slot::BondEq},
    {"ANGLES_INC_HYDROGEN", Kind::Unsigned, Slot::AnglesH},
    {"ANGLES_WITHOUT_HYDROGEN", Kind::Unsigned, Slot::AnglesA},
    {"ANGLE_FORCE_CONSTANT", Kind::Float, Slot::AngleK},
    {"ANGLE_EQUIL_VALUE", Kind::Float, Slot::AngleEq},
    {"DIHEDRALS_INC_HYDROGEN", Kind::Signed64, Slot::DihedralsH},
    {"DIHEDRALS_WITHOUT_HYDROGEN", Kind::Signed64, Slot::DihedralsA},
    {"DIHEDRAL_FORCE_CONSTANT", Kind::Float, Slot::DihedralK},
    {"DIHEDRAL_PERIODICITY", Kind::Float, Slot::DihedralPer},
    {"DIHEDRAL_PHASE", Kind::Float, Slot::DihedralPhase},
    {"SCEE_SCALE_FACTOR", Kind::Float, Slot::Scee},
    {"SCNB_SCALE_FACTOR", Kind::Float, Slot::Scnb},
    {"SOLTY", Kind::Float, Slot::Solty},
    {"NUMBER_EXCLUDED_ATOMS", Kind::Unsigned, Slot::NumExcluded},
    {"EXCLUDED_ATOMS_LIST", Kind::Unsigned, Slot::ExcludedList},
    {"NONBONDED_PARM_INDEX", Kind::Signed64, Slot::NbIndex},
    {"LENNARD_JONES_ACOEF", Kind::Float, Slot::LjA},
    {"LENNARD_JONES_BCOEF", Kind::Float, Slot::LjB},
    {"LENNARD_JONES_14_ACOEF", Kind::Float, Slot::Lj14A},
    {"LENNARD_JONES_14_BCOEF", Kind::Float, Slot::Lj14B},
    {"HBOND_ACOEF", Kind::Float, Slot::HbA},
    {"HBOND_BCOEF", Kind::Float, Slot::HbB},
    {"HBCUT", Kind::Float, Slot::HbCut},
    {"TREE_CHAIN_CLASSIFICATION", Kind::Text, Slot::TreeChain},
    {"JOIN_ARRAY", Kind::Unsigned, Slot::JoinArray},
    {"IROTAT", Kind::Unsigned, Slot::Irotat},
    {"SOLVENT_POINTERS", Kind::Unsigned, Slot::SolventPointers},
    {"ATOMS_PER_MOLECULE", Kind::Unsigned, Slot::AtomsPerMolecule},
    {"BOX_DIMENSIONS", Kind::Float, Slot::BoxDimensions},
    {"RADIUS_SET", Kind::RadiusSet, Slot::RadiusSet},
    {"IPOL", Kind::Ipol, Slot::Ipol},
};

const SectionInfo* find_section(std::string_view name) {
  for (const auto& s : kSections)
    if (s.name == name) return &s;
  return nullptr;
}

// A Fortran edit descriptor of one repeated field, such as "(10I8)",
// "(5E16.8)", "(20a4)" or "(1a80)": fields a line, their width in
// characters and the letter of their kind.
struct FieldFormat {
  std::size_t per_line = 1;
  std::size_t width = 0;
  char letter = 'a';  // lower case
  bool numeric() const { return letter != 'a'; }
};

// The format a %FORMAT line states; none when it states no single
// repeated field.
std::optional<FieldFormat> format_fields(std::string_view line) {
  auto open = line.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // The parenthesis that closes the first, past one nested pair.
  std::size_t close = std::string_view::npos;
  for (std::size_t k = open + 1, depth = 0; k < line.size() && close == std::string_view::npos; ++k)
    if (line[k] == '(') {
      ++depth;
    } else if (line[k] == ')') {
      if (depth == 0) close = k;
      else --depth;
    }
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view spec = ws_trim(line.substr(open + 1, close - open - 1));
  std::size_t i = 0;
  while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') ++i;  // repeat count
  if (i >= spec.size()) return std::nullopt;
  std::size_t per_line = 1;
  if (i > 0) std::from_chars(spec.data(), spec.data() + i, per_line);
  // A repeated field may stand in parentheses of its own: 5(E16.8).
  if (spec[i] == '(' && spec.back() == ')') {
    spec = ws_trim(spec.substr(i + 1, spec.size() - i - 2));
    i = 0;
    if (spec.empty()) return std::nullopt;
  }
  char letter = static_cast<char>(spec[i] | 0x20);
  if (letter != 'a' && letter != 'i' && letter != 'e' && letter != 'f' && letter != 'd' &&
      letter != 'g')
    return std::nullopt;
  ++i;
  std::size_t j = i;
  while (j < spec.size() && spec[j] >= '0' && spec[j] <= '9') ++j;
  if (j == i) return std::nullopt;
  std::size_t width = 0;
  std::from_chars(spec.data() + i, spec.data() + j, width);
  if (j < spec.size() && spec[j] == '.') {
    ++j;
    while (j < spec.size() && spec[j] >= '0' && spec[j] <= '9') ++j;
  }
  if (j != spec.size() || width == 0 || per_line == 0) return std::nullopt;
  return FieldFormat{per_line, width, letter};
}

std::string_view rtrim_line(std::string_view s) {
  while (!s.empty()) {
    std::size_t w = 0;
    // Last character: step back over continuation bytes.
    std::size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    w = ws_len_at(s, k);
    if (w == 0 || k + w != s.size()) break;
    s.remove_suffix(w);
  }
  return s;
}

// What one section of the file holds, for the counts the format gives it.
struct SectionHeld {
  std::string name;
  std::size_t line = 0;  // of its first %FLAG
  std::uint64_t values = 0;
  std::uint64_t lines_with_values = 0;
  std::optional<FieldFormat> format;  // its last %FORMAT
  bool text = false;
  bool cut = false;  // the file ends, without a line feed, in one of its lines
  std::vector<std::uint64_t> counts;  // its integers, where other counts rest on them
};

// Whether other sections' counts rest on the section's values.
bool counts_section(std::string_view name);

struct Raw {
  std::vector<SectionHeld> sections;  // in the order of the file
  std::vector<std::uint64_t> pointers;
  std::vector<std::uint64_t> bonds_h, bonds_a, angles_h, angles_a, num_excluded, excluded;
  std::vector<std::int64_t> dihedrals_h, dihedrals_a;
  bool got[64] = {};   // sections that gave a value
  bool seen[64] = {};  // sections whose %FLAG the file holds, blank or not
};

class Reader {
 public:
  explicit Reader(PrmtopTopology& t) : t_(t) {}

  // One line of the file, its number `at`; `cut` when it is the last and
  // the file does not end with a line feed, as a file cut short ends.
  StructResult<void> line(std::string_view l, std::size_t at, bool cut = false) {
    if (l.starts_with("%FLAG")) {
      Tokens<2> tok(l);
      name_ = tok.count >= 2 ? std::string(tok[1]) : std::string();
      // AMOEBA's multipoles and its own bonded lists replace the terms
      // read here: reading the rest would give a system without them.
      if (name_.starts_with("AMOEBA_"))
        return structure_fail(StructureError::parse(
            "an AMOEBA topology (AMOEBA_ sections), which is not read: ParmEd reads it "
            "(parmed.load_file(path, xyz=restart)); save its atoms there as a PDB or PSF "
            "(.save('system.pdb')) and read that"));
      section_ = find_section(name_);
      if (section_) raw.seen[static_cast<int>(section_->slot)] = true;
      format_.reset();
      held_ = held_index(at);
      return {};
    }
    if (l.starts_with("%FORMAT")) {
      format_ = format_fields(l);
      // Without its field the section's values cannot be cut from its lines.
      if (!format_)
        return structure_fail(StructureError::parse(fmt::format(
            "amber prmtop %FORMAT line {}{} states no field of a kind and width ('{}', where "
            "the format writes one as (10I8), (5E16.8) or (20a4)): the file is damaged",
            at, held_ != kNoSection ? fmt::format(" of %FLAG {}", raw.sections[held_].name) : "",
            sylo::core::capped_value(rtrim_line(l)))));
      if (held_ != kNoSection) raw.sections[held_].format = format_;
      return {};
    }
    // Comment lines of the format.
    if (l.starts_with("%COMMENT")) return {};
    if (held_ == kNoSection) return {};
    SectionHeld& held = raw.sections[held_];
    const std::uint64_t before = held.values;
    cut_ = cut;
    held.cut = held.cut || cut;
    // Names and text are padded to their width: the line a cut file ends
    // in, cut inside a field, leaves a part of one.
    if (cut && format_ && !format_->numeric())
      if (const std::size_t part = char_count(l) % format_->width; part != 0) {
        std::string_view rest = l;
        while (char_count(rest) > part) rest.remove_prefix(first_chars(rest, 1).size());
        return partial_field(rest, at, held);
      }
    auto r = section_ ? kept_line(l, at, held) : skipped_line(l, at, held);
    if (held.values > before) ++held.lines_with_values;
    return r;
  }

  // The section the file ends in.
  const std::string& section_name() const { return name_; }
  // One value of a section read in the layout before %FLAG sections.
  StructResult<void> old_layout_value(std::string_view section, std::string_view field) {
    if (section_ == nullptr || section_->name != section) {
      name_ = std::string(section);
      section_ = find_section(section);
    }
    const std::string_view v = ws_trim(field);
    if (section_->kind != Kind::Text && v.empty()) return invalid(field);
    return value(v);
  }

  // NSPM, the second solvent pointer read.
  std::uint64_t solvent_molecules() const {
    return t_.solvent_pointers.size() >= 2 ? t_.solvent_pointers[1] : 0;
  }

  Raw raw;

 private:
  static constexpr std::size_t kNoSection = static_cast<std::size_t>(-1);

  // The record of the section a %FLAG line opens: a section met again adds
  // to its first.
  std::size_t held_index(std::size_t at) {
    for (std::size_t k = 0; k < raw.sections.size(); ++k)
      if (raw.sections[k].name == name_) return k;
    SectionHeld h;
    h.name = name_;
    h.line = at;
    h.text = section_ && section_->kind == Kind::Text;
    raw.sections.push_back(std::move(h));
    return raw.sections.size() - 1;
  }

  // A field shorter than its format's width where the file ends without a
  // line feed is the rest of one cut off: the value it reads as is not the
  // file's.
  StructResult<void> partial_field(std::string_view field, std::size_t at,
                                   const SectionHeld& held) const {
    return structure_fail(StructureError::parse(fmt::format(
        "amber prmtop %FLAG {} (line {}) ends its line {} in part of a field: '{}' is {} of the "
        "{} characters its %FORMAT gives each value: the file is cut short or damaged",
        held.name, held.line, at, sylo::core::capped_value(field), char_count(field),
        format_->width)));
  }

  // A data line of a section the reader keeps.
  StructResult<void> kept_line(std::string_view l, std::size_t at, SectionHeld& held) {
    if (section_->kind == Kind::RadiusSet) {
      auto toks = collect_whitespace_tokens(l);
      if (toks.empty()) return {};
      std::string joined;
      for (std::size_t i = 0; i < toks.size(); ++i) {
        if (i) joined += ' ';
        joined += toks[i];
      }
      t_.radius_set = std::move(joined);
      return {};
    }
    const bool counts = counts_section(held.name);
    auto take = [&](std::string_view v) -> StructResult<void> {
      if (auto r = value(v); !r) return r;
      ++held.values;
      if (counts)
        if (auto n = parse_count(v)) held.counts.push_back(*n);
      return {};
    };
    if (!format_) {
      for (auto tok : collect_whitespace_tokens(l))
        if (auto r = take(tok); !r) return r;
      return {};
    }
    std::string_view rest = rtrim_line(l);
    const bool text = section_->kind == Kind::Text;
    while (!rest.empty()) {
      std::string_view field = first_chars(rest, format_->width);
      rest.remove_prefix(field.size());
      std::string_view v = ws_trim(field);
      if (!text && v.empty()) return invalid(field);
      if (!text && cut_ && field.size() < format_->width) return partial_field(field, at, held);
      if (auto r = take(v); !r) return r;
    }
    return {};
  }

  // A data line of a section the reader skips: its values counted, a
  // numeric one's in whole fields, and the counts other sections rest on
  // kept.
  StructResult<void> skipped_line(std::string_view l, std::size_t at, SectionHeld& held) {
    const bool counts = counts_section(held.name);
    auto take = [&](std::string_view v) {
      ++held.values;
      if (counts)
        if (auto n = parse_count(v)) held.counts.push_back(*n);
    };
    if (!format_) {
      for (auto tok : collect_whitespace_tokens(l)) take(tok);
      return {};
    }
    if (!format_->numeric()) return {};
    std::string_view rest = rtrim_line(l);
    while (!rest.empty()) {
      std::string_view field = first_chars(rest, format_->width);
      rest.remove_prefix(field.size());
      if (cut_ && field.size() < format_->width) return partial_field(field, at, held);
      if (std::string_view v = ws_trim(field); !v.empty()) take(v);
    }
    return {};
  }

  StructResult<void> invalid(std::string_view tok) const {
    return structure_fail(
        StructureError::parse(fmt::format("amber prmtop invalid {} value '{}'", name_, tok)));
  }

  StructResult<void> value(std::string_view tok) {
    const Slot s = section_->slot;
    raw.got[static_cast<int>(s)] = true;
    switch (section_->kind) {
      case Kind::Text: {
        std::string v(tok);
        switch (s) {
          case Slot::AtomName:
            t_.atom_names.push_back(std::move(v));
            break;
          case Slot::ResidueLabel:
            t_.residue_labels.push_back(std::move(v));
            break;
          case Slot::ResidueChainId:
            t_.residue_chain_ids.push_back(std::move(v));
            break;
          case Slot::AmberAtomType:
            t_.amber_atom_types.push_back(std::move(v));
            break;
          case Slot::TreeChain:
            t_.tree_chain_classification.push_back(std::move(v));
            break;
          default:
            break;
        }
        return {};
      }
      case Kind::Unsigned:
      case Kind::Ipol: {
        auto v = parse_count(tok);
        if (!v) return invalid(tok);
        std::vector<std::uint64_t>* dst = nullptr;
        switch (s) {
          case Slot::Pointers:
            dst = &raw.pointers;
            break;
          case Slot::ResiduePointer:
            dst = &t_.residue_pointers;
            break;
          case Slot::AtomTypeIndex:
            dst = &t_.atom_type_indices;
            break;
          case Slot::BondsH:
            dst = &raw.bonds_h;
            break;
          case Slot::BondsA:
            dst = &raw.bonds_a;
            break;
          case Slot::AnglesH:
            dst = &raw.angles_h;
            break;
          case Slot::AnglesA:
            dst = &raw.angles_a;
            break;
          case Slot::NumExcluded:
            dst = &raw.num_excluded;
            break;
          case Slot::ExcludedList:
            dst = &raw.excluded;
            break;
          case Slot::JoinArray:
            dst = &t_.join_array;
            break;
          case Slot::Irotat:
            dst = &t_.irotat;
            break;
          case Slot::SolventPointers:
            dst = &t_.solvent_pointers;
            break;
          case Slot::AtomsPerMolecule:
            dst = &t_.atoms_per_molecule;
            break;
          case Slot::Ipol:
            t_.ipol = *v;
            return {};
          default:
            return {};
        }
        dst->push_back(*v);
        return {};
      }
      case Kind::Signed32: {
        auto v = parse_i32(tok);
        if (!v) return invalid(tok);
        (s == Slot::ResidueNumber ? t_.residue_numbers : t_.atomic_numbers).push_back(*v);
        return {};
      }
      case Kind::Signed64: {
        auto v = parse_i64(tok);
        if (!v) return invalid(tok);
        (s == Slot::NbIndex      ? t_.nonbonded_parm_index
         : s == Slot::DihedralsH ? raw.dihedrals_h
                                 : raw.dihedrals_a)
            .push_back(*v);
        return {};
      }
      case Kind::Float: {
        auto v = parse_f32(tok);
        if (!v) return invalid(tok);
        float f = *v;
        if (!std::isfinite(f))
          return structure_fail(StructureError::parse(
              sylo::core::value_not_finite(fmt::format("amber prmtop {} value", name_), tok)
                  .message()));
        std::vector<float>* dst = nullptr;
        switch (s) {
          case Slot::Mass:
            dst = &t_.masses;
            break;
          case Slot::Charge:
            f = f / 18.2223f;
            dst = &t_.charges;
            break;
          case Slot::Radii:
            dst = &t_.radii;
            break;
          case Slot::Screen:
            dst = &t_.screen;
            break;
          case Slot::BondK:
            dst = &t_.bond_force_constants;
            break;
          case Slot::BondEq:
            dst = &t_.bond_equil_values;
            break;
          case Slot::AngleK:
            dst = &t_.angle_force_constants;
            break;
          case Slot::AngleEq:
            dst = &t_.angle_equil_values;
            break;
          case Slot::DihedralK:
            dst = &t_.dihedral_force_constants;
            break;
          case Slot::DihedralPer:
            dst = &t_.dihedral_periodicities;
            break;
          case Slot::DihedralPhase:
            dst = &t_.dihedral_phases;
            break;
          case Slot::Scee:
            dst = &t_.scee_scale_factors;
            break;
          case Slot::Scnb:
            dst = &t_.scnb_scale_factors;
            break;
          case Slot::Solty:
            dst = &t_.solty;
            break;
          case Slot::LjA:
            dst = &t_.lennard_jones_acoef;
            break;
          case Slot::LjB:
            dst = &t_.lennard_jones_bcoef;
            break;
          case Slot::Lj14A:
            dst = &t_.lennard_jones_14_acoef;
            break;
          case Slot::Lj14B:
            dst = &t_.lennard_jones_14_bcoef;
            break;
          case Slot::HbA:
            dst = &t_.hbond_acoef;
            break;
          case Slot::HbB:
            dst = &t_.hbond_bcoef;
            break;
          case Slot::HbCut:
            dst = &t_.hbcut;
            break;
          case Slot::BoxDimensions:
            dst = &t_.box_dimensions;
            break;
          default:
            return {};
        }
        dst->push_back(f);
        return {};
      }
      default:
        return {};
    }
  }

  PrmtopTopology& t_;
  std::string name_;
  const SectionInfo* section_ = nullptr;
  std::optional<FieldFormat> format_;
  std::size_t held_ = kNoSection;
  bool cut_ = false;
};

using detail::parse_err;

template <typename T>
void fill_to(std::vector<T>& v, std::size_t n, const T& value) {
  if (v.size() < n) v.resize(n, value);
}

[[nodiscard]] StructResult<std::size_t> build_bonds(PrmtopTopology& t,
                                                    const std::vector<std::uint64_t>& raw,
                                                    std::string_view name) {
  if (raw.size() % 3 != 0)
    return structure_fail(
        parse_err(fmt::format("amber prmtop {} entry count is not divisible by 3", name)));
  std::size_t added = 0;
  for (std::size_t k = 0; k + 2 < raw.size(); k += 3) {
    std::uint64_t i = raw[k] / 3, j = raw[k + 1] / 3;
    if (i == j) continue;
    t.bonds.push_back({std::min(i, j), std::max(i, j)});
    t.bond_types.push_back(raw[k + 2]);
    ++added;
  }
  return added;
}

[[nodiscard]] StructResult<void> build_angles(PrmtopTopology& t,
                                              const std::vector<std::uint64_t>& raw) {
  if (raw.size() % 4 != 0)
    return structure_fail(parse_err("amber prmtop angle entry count is not divisible by 4"));
  for (std::size_t k = 0; k + 3 < raw.size(); k += 4) {
    t.angles.push_back({raw[k] / 3, raw[k + 1] / 3, raw[k + 2] / 3});
    t.angle_types.push_back(raw[k + 3]);
  }
  return {};
}

std::uint64_t abs_u(std::int64_t v) {
  return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
}

// A negative fourth index marks an improper; a negative third index only
// says that the term's 1-4 pair is not computed again.
[[nodiscard]] StructResult<void> build_dihedrals(PrmtopTopology& t,
                                                 const std::vector<std::int64_t>& raw) {
  if (raw.size() % 5 != 0)
    return structure_fail(parse_err("amber prmtop dihedral entry count is not divisible by 5"));
  for (std::size_t k = 0; k + 4 < raw.size(); k += 5) {
    std::array<std::uint64_t, 4> q{abs_u(raw[k]) / 3, abs_u(raw[k + 1]) / 3, abs_u(raw[k + 2]) / 3,
                                   abs_u(raw[k + 3]) / 3};
    std::uint64_t type = abs_u(raw[k + 4]);
    if (raw[k + 3] < 0) {
      t.impropers.push_back(q);
      t.improper_types.push_back(type);
    } else {
      t.dihedrals.push_back(q);
      t.dihedral_types.push_back(type);
    }
  }
  return {};
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// A count a section holds by the format, and what gives it.
struct WantedCount {
  std::uint64_t count;
  std::string from;
};

constexpr std::string_view kPointerNames[] = {
    "NATOM", "NTYPES", "NBONH", "MBONA",  "NTHETH", "MTHETA", "NPHIH",  "MPHIA",  "NHPARM", "NPARM",
    "NNB",   "NRES",   "NBONA", "NTHETA", "NPHIA",  "NUMBND", "NUMANG", "NPTRA", "NATYP",  "NPHB"};

// Sections of factor × a pointer's values; the bonded lists without
// hydrogen may hold the M pointer's or the N pointer's (which adds the
// constraint terms).
struct PointerCount {
  std::string_view section;
  std::size_t pointer;
  std::uint64_t factor = 1;
  std::size_t or_pointer = 0;  // 0: none
};
constexpr PointerCount kPointerCounts[] = {
    // NATOM
    {"ATOM_NAME", 0}, {"CHARGE", 0}, {"ATOMIC_NUMBER", 0}, {"MASS", 0}, {"ATOM_TYPE_INDEX", 0},
    {"NUMBER_EXCLUDED_ATOMS", 0}, {"AMBER_ATOM_TYPE", 0}, {"TREE_CHAIN_CLASSIFICATION", 0},
    {"JOIN_ARRAY", 0}, {"IROTAT", 0}, {"RADII", 0}, {"SCREEN", 0}, {"POLARIZABILITY", 0},
    {"ATOM_NUMBER", 0}, {"ATOM_OCCUPANCY", 0}, {"ATOM_BFACTOR", 0},
    // NRES
    {"RESIDUE_LABEL", 11}, {"RESIDUE_POINTER", 11}, {"RESIDUE_NUMBER", 11},
    {"RESIDUE_CHAINID", 11},
    // NUMBND, NUMANG, NPTRA, NATYP, NPHB, NNB
    {"BOND_FORCE_CONSTANT", 15}, {"BOND_EQUIL_VALUE", 15}, {"ANGLE_FORCE_CONSTANT", 16},
    {"ANGLE_EQUIL_VALUE", 16}, {"DIHEDRAL_FORCE_CONSTANT", 17}, {"DIHEDRAL_PERIODICITY", 17},
    {"DIHEDRAL_PHASE", 17}, {"SCEE_SCALE_FACTOR", 17}, {"SCNB_SCALE_FACTOR", 17}, {"SOLTY", 18},
    {"HBOND_ACOEF", 19}, {"HBOND_BCOEF", 19}, {"HBCUT", 19}, {"EXCLUDED_ATOMS_LIST", 10},
    // The bonded lists: 3, 4 and 5 values a term.
    {"BONDS_INC_HYDROGEN", 2, 3}, {"BONDS_WITHOUT_HYDROGEN", 3, 3, 12},
    {"ANGLES_INC_HYDROGEN", 4, 4}, {"ANGLES_WITHOUT_HYDROGEN", 5, 4, 13},
    {"DIHEDRALS_INC_HYDROGEN", 6, 5}, {"DIHEDRALS_WITHOUT_HYDROGEN", 7, 5, 14},
};

// Sections of a fixed count.
constexpr std::pair<std::string_view, std::uint64_t> kFixedCounts[] = {
    {"SOLVENT_POINTERS", 3},          {"BOX_DIMENSIONS", 4},       {"IPOL", 1},
    {"CAP_INFO", 1},                  {"CAP_INFO2", 4},            {"CMAP_COUNT", 2},
    {"CHARMM_CMAP_COUNT", 2},         {"CHARMM_UREY_BRADLEY_COUNT", 2},
    {"CHARMM_NUM_IMPROPERS", 1},      {"CHARMM_NUM_IMPR_TYPES", 1},
};

// Sections of factor × the k-th value of another section.
struct CountedBy {
  std::string_view section, source;
  std::size_t k;
  std::uint64_t factor;
  std::string_view what;
};
constexpr CountedBy kCountedBy[] = {
    {"ATOMS_PER_MOLECULE", "SOLVENT_POINTERS", 1, 1, "NSPM"},
    {"CMAP_RESOLUTION", "CMAP_COUNT", 1, 1, "its second value"},
    {"CMAP_INDEX", "CMAP_COUNT", 0, 6, "6 × its first value"},
    {"CHARMM_CMAP_RESOLUTION", "CHARMM_CMAP_COUNT", 1, 1, "its second value"},
    {"CHARMM_CMAP_INDEX", "CHARMM_CMAP_COUNT", 0, 6, "6 × its first value"},
    {"CHARMM_UREY_BRADLEY", "CHARMM_UREY_BRADLEY_COUNT", 0, 3, "3 × its first value"},
    {"CHARMM_UREY_BRADLEY_FORCE_CONSTANT", "CHARMM_UREY_BRADLEY_COUNT", 1, 1, "its second value"},
    {"CHARMM_UREY_BRADLEY_EQUIL_VALUE", "CHARMM_UREY_BRADLEY_COUNT", 1, 1, "its second value"},
    {"CHARMM_IMPROPERS", "CHARMM_NUM_IMPROPERS", 0, 5, "5 × its value"},
    {"CHARMM_IMPROPER_FORCE_CONSTANT", "CHARMM_NUM_IMPR_TYPES", 0, 1, "its value"},
    {"CHARMM_IMPROPER_PHASE", "CHARMM_NUM_IMPR_TYPES", 0, 1, "its value"},
};

// The CMAP grids: map k of a resolution's side squared.
constexpr std::pair<std::string_view, std::string_view> kCmapGrids[] = {
    {"CMAP_PARAMETER_", "CMAP_RESOLUTION"}, {"CHARMM_CMAP_PARAMETER_", "CHARMM_CMAP_RESOLUTION"}};

bool counts_section(std::string_view name) {
  return std::any_of(std::begin(kCountedBy), std::end(kCountedBy),
                     [&](const CountedBy& c) { return c.source == name; }) ||
         std::any_of(std::begin(kCmapGrids), std::end(kCmapGrids),
                     [&](const auto& g) { return g.second == name; });
}

// The counts a section holds; none where neither POINTERS nor another
// section tells (a pointer the file lacks tells nothing). A pointer of 0 is
// a count like any other: over a section of values it is damage.
std::vector<WantedCount> wanted_counts(const SectionHeld& s, const Raw& raw) {
  std::vector<WantedCount> out;
  const std::string_view n = s.name;
  const auto section = [&](std::string_view name) -> const SectionHeld* {
    for (const auto& e : raw.sections)
      if (e.name == name) return &e;
    return nullptr;
  };
  for (const PointerCount& c : kPointerCounts) {
    if (c.section != n) continue;
    const std::size_t pointers[2] = {c.pointer, c.or_pointer};
    for (std::size_t j = 0; j < (c.or_pointer ? 2u : 1u); ++j) {
      const std::size_t i = pointers[j];
      if (i >= raw.pointers.size()) continue;
      const std::uint64_t v = saturating_mul(raw.pointers[i], c.factor);
      out.push_back({v, c.factor == 1 ? fmt::format("POINTERS give {} ({})", v, kPointerNames[i])
                                      : fmt::format("POINTERS give {} ({} × {})", v, c.factor,
                                                    kPointerNames[i])});
    }
  }
  if (n == "NONBONDED_PARM_INDEX" || n.starts_with("LENNARD_JONES_")) {
    if (raw.pointers.size() > 1) {
      const std::uint64_t k = raw.pointers[1];
      const bool square = n == "NONBONDED_PARM_INDEX";
      const std::uint64_t v =
          square ? saturating_mul(k, k) : (k >= (1ull << 32) ? UINT64_MAX : k * (k + 1) / 2);
      out.push_back({v, fmt::format("POINTERS give {} ({})", v,
                                    square ? "NTYPES × NTYPES" : "NTYPES × (NTYPES + 1) / 2")});
    }
  }
  for (const auto& [name, v] : kFixedCounts)
    if (name == n) out.push_back({v, fmt::format("the format gives {}", v)});
  for (const CountedBy& c : kCountedBy) {
    const SectionHeld* source = c.section == n ? section(c.source) : nullptr;
    if (!source || c.k >= source->counts.size()) continue;
    const std::uint64_t v = saturating_mul(source->counts[c.k], c.factor);
    out.push_back({v, fmt::format("{} gives {} ({})", c.source, v, c.what)});
  }
  for (const auto& [prefix, resolutions] : kCmapGrids) {
    if (!n.starts_with(prefix)) continue;
    const std::string_view digits = n.substr(prefix.size());
    std::size_t k = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
    const SectionHeld* res = section(resolutions);
    if (ec != std::errc() || end != digits.data() + digits.size() || k < 1 || !res ||
        k > res->counts.size())
      continue;
    const std::uint64_t side = res->counts[k - 1];
    const std::uint64_t v = saturating_mul(side, side);
    out.push_back({v, fmt::format("{} gives {} ({} × {})", resolutions, v, side, side)});
  }
  return out;
}

// Every section holds what the format gives it: a section cut short (a
// file cut inside it) or one holding more is refused, naming it. A bonded
// list counted by two pointers (MBONA and NBONA …) holds both counts.
std::optional<StructureError> section_count_refusal(const Raw& raw) {
  for (const SectionHeld& s : raw.sections) {
    const auto wanted = wanted_counts(s, raw);
    const auto differs = std::find_if(wanted.begin(), wanted.end(),
                                      [&](const WantedCount& w) { return w.count != s.values; });
    if (differs == wanted.end()) continue;
    const std::uint64_t want = differs->count;
    if (s.text) {
      // A blank section is types or names not given; blank names at the
      // end of the last line are lost to its trailing blanks, so a text
      // section of its lines in full is whole, unless the file ends in it.
      if (s.values == 0) continue;
      if (s.values < want && s.format && !s.cut &&
          s.lines_with_values == want / s.format->per_line + (want % s.format->per_line != 0))
        continue;
    }
    // A file of no solvent types may leave SOLTY empty.
    if (s.name == "SOLTY" && s.values == 0 && want == 1) continue;
    return StructureError::parse(fmt::format(
        "amber prmtop %FLAG {} (line {}) holds {}{} values, where {}: {}", s.name, s.line,
        s.values < want ? "only " : "", s.values, differs->from,
        s.values < want ? "the file is cut short or damaged"
                        : "the section or POINTERS is damaged"));
  }
  return std::nullopt;
}

// The line of the file's %FLAG POINTERS, 0 where it has none (or is in the
// layout before %FLAG sections, where POINTERS follow the title).
std::size_t pointers_line(const Raw& raw) {
  for (const SectionHeld& s : raw.sections)
    if (s.name == "POINTERS") return s.line;
  return 0;
}

// Every topology gives its counts in POINTERS: without them no section can
// be told cut short or damaged.
std::optional<StructureError> missing_pointers_refusal(const Raw& raw) {
  if (!raw.pointers.empty()) return std::nullopt;
  if (const std::size_t line = pointers_line(raw))
    return StructureError::parse(fmt::format(
        "amber prmtop %FLAG POINTERS (line {}) holds no values, where the format gives 31 "
        "counts (NATOM, NTYPES …): the file is damaged",
        line));
  return StructureError::parse(
      "amber prmtop has no %FLAG POINTERS section, which every topology holds: its counts "
      "(NATOM, NTYPES …) are missing, so no section can be checked whole: the file is damaged "
      "or not a whole topology");
}

// POINTERS 20-30: flags of the format's few values, and counts that cannot
// pass the atoms or need perturbation.
std::optional<StructureError> pointer_flags_refusal(const Raw& raw, std::uint64_t largest_residue) {
  const auto& p = raw.pointers;
  const std::size_t line = pointers_line(raw);
  const std::string where =
      line ? fmt::format("amber prmtop %FLAG POINTERS (line {})", line) : "amber prmtop POINTERS";
  auto refuse = [&](std::size_t i, std::string_view name, std::string_view allowed) {
    return StructureError::parse(fmt::format(
        "{} gives {} {} (value {}), where {}: the section is damaged", where, name, p[i],
        i + 1, allowed));
  };
  constexpr std::string_view kPerturbed[] = {"NBPER", "NGPER", "NDPER", "MBPER", "MGPER", "MDPER"};
  if (p.size() > 20 && p[20] > 1) return refuse(20, "IFPERT", "the format gives 0 or 1");
  for (std::size_t k = 0; k < 6; ++k)
    if (p.size() > 21 + k && p[21 + k] != 0 && p[20] == 0)
      return refuse(21 + k, kPerturbed[k], "IFPERT 0 (no perturbation) gives 0");
  if (p.size() > 27 && p[27] > 3)
    return refuse(27, "IFBOX", "the format gives 0 (no box), 1 (a rectangular box), 2 (a "
                               "truncated octahedron) or 3 (a general triclinic box)");
  constexpr int kBox = static_cast<int>(Slot::BoxDimensions);
  if (p.size() > 27 && p[27] != 0 && !raw.seen[kBox] && !raw.got[kBox])
    return StructureError::parse(fmt::format(
        "{} gives IFBOX {} (value 28), a periodic box, where the file holds no %FLAG "
        "BOX_DIMENSIONS section: the file is damaged",
        where, p[27]));
  if (p.size() > 28 && p[28] > p[0])
    return refuse(28, "NMXRS", fmt::format("NATOM {} bounds a residue's atoms", p[0]));
  if (p.size() > 28 && p[28] < largest_residue)
    return refuse(28, "NMXRS",
                  fmt::format("the largest residue (RESIDUE_POINTER) holds {} atoms", largest_residue));
  if (p.size() > 29 && p[29] > 1) return refuse(29, "IFCAP", "the format gives 0 or 1");
  if (p.size() > 30 && p[30] > p[0])
    return refuse(30, "NUMEXTRA", fmt::format("NATOM {} bounds the extra points", p[0]));
  return std::nullopt;
}

StructResult<PrmtopTopology> finish(PrmtopTopology t, Raw& raw, std::uint64_t min_atoms) {
  if (auto refused = missing_pointers_refusal(raw)) return structure_fail(std::move(*refused));
  if (auto refused = section_count_refusal(raw)) return structure_fail(std::move(*refused));
  const auto m = static_cast<std::size_t>(min_atoms);
  if (t.atom_names.empty()) t.atom_names.assign(m, "X");
  // Residues as RESIDUE_POINTER starts them, named MOL without labels
  // (as cpptraj reads them, unnamed); labels without pointers, or neither
  // where NRES counts several residues, place no atom in its residue.
  const std::uint64_t nres = raw.pointers.size() > 11 ? raw.pointers[11] : 0;
  if (t.residue_pointers.empty() && t.residue_labels.size() > 1)
    return structure_fail(parse_err(fmt::format(
        "amber prmtop has no %FLAG RESIDUE_POINTER section: its {} residues (RESIDUE_LABEL) "
        "start at no atom",
        t.residue_labels.size())));
  if (t.residue_labels.empty() && t.residue_pointers.empty() && nres > 1)
    return structure_fail(parse_err(fmt::format(
        "amber prmtop has neither %FLAG RESIDUE_LABEL nor %FLAG RESIDUE_POINTER, where POINTERS "
        "give {} residues (NRES)",
        nres)));
  if (t.residue_labels.empty())
    t.residue_labels.assign(std::max<std::size_t>(t.residue_pointers.size(), 1), "MOL");
  if (t.residue_pointers.empty()) t.residue_pointers.push_back(1);
  if (t.atomic_numbers.empty()) t.atomic_numbers.assign(m, 0);
  t.masses_given = t.masses.size();
  if (t.masses.empty()) t.masses.assign(m, 12.0f);
  if (t.charges.empty()) t.charges.assign(m, 0.0f);
  if (t.atom_type_indices.empty()) {
    std::size_t k = std::max(m, t.atom_names.size());
    for (std::size_t i = 0; i < k; ++i) t.atom_type_indices.push_back(i + 1);
  }
  // A file without the section takes the names as types; one whose section
  // is blank has blank types, as ParmEd and cpptraj read it.
  const bool types_given = raw.seen[static_cast<int>(Slot::AmberAtomType)];
  if (t.amber_atom_types.empty() && !types_given)
    for (const auto& nm : t.atom_names) t.amber_atom_types.emplace_back(first_chars(nm, 4));
  if (t.radii.empty()) t.radii.assign(m, 1.5f);
  if (t.screen.empty()) t.screen.assign(m, 0.8f);

  fill_to(t.atom_names, m, std::string("X"));
  fill_to(t.atomic_numbers, m, 0);
  fill_to(t.masses, m, 12.0f);
  fill_to(t.charges, m, 0.0f);
  while (t.atom_type_indices.size() < m)
    t.atom_type_indices.push_back(t.atom_type_indices.size() + 1);
  fill_to(t.amber_atom_types, m, std::string(types_given ? "" : "X"));
  fill_to(t.radii, m, 1.5f);
  fill_to(t.screen, m, 0.8f);

  auto nbonh = build_bonds(t, raw.bonds_h, "BONDS_INC_HYDROGEN");
  if (!nbonh) return structure_fail(nbonh.error());
  auto mbona = build_bonds(t, raw.bonds_a, "BONDS_WITHOUT_HYDROGEN");
  if (!mbona) return structure_fail(mbona.error());
  if (auto r = build_angles(t, raw.angles_h); !r) return structure_fail(r.error());
  if (auto r = build_angles(t, raw.angles_a); !r) return structure_fail(r.error());
  if (auto r = build_dihedrals(t, raw.dihedrals_h); !r) return structure_fail(r.error());
  if (auto r = build_dihedrals(t, raw.dihedrals_a); !r) return structure_fail(r.error());

  std::size_t p = 0;
  std::uint64_t next = 0;
  for (std::uint64_t n : raw.num_excluded) {
    std::size_t end =
        n > raw.excluded.size() - p ? raw.excluded.size() : p + static_cast<std::size_t>(n);
    t.excluded_atoms.emplace_back(raw.excluded.begin() + static_cast<std::ptrdiff_t>(p),
                                  raw.excluded.begin() + static_cast<std::ptrdiff_t>(end));
    next += end - p;
    p = end;
  }
  while (t.excluded_atoms.size() < t.atom_names.size()) t.excluded_atoms.emplace_back();

  if (!raw.pointers.empty()) {
    auto ptr = [&](std::size_t i) -> std::uint64_t {
      return i < raw.pointers.size() ? raw.pointers[i] : 0;
    };
    std::uint64_t largest_type = 0;
    for (auto v : t.atom_type_indices) largest_type = std::max(largest_type, v);
    struct Check {
      std::string_view name;
      std::size_t pos;
      std::uint64_t found;
    };
    const Check checks[] = {
        {"NATOM", 0, t.atom_names.size()},
        {"NTYPES", 1, largest_type},
        {"NBONH", 2, *nbonh},
        {"MBONA", 3, *mbona},
        {"NRES", 11, t.residue_labels.size()},
        {"NUMBND", 15, t.bond_force_constants.size()},
        {"NUMANG", 16, t.angle_force_constants.size()},
        {"NPTRA", 17, t.dihedral_force_constants.size()},
        {"NATYP", 18, t.solty.empty() ? 1u : t.solty.size()},
        {"NPHB", 19, t.hbond_acoef.size()},
        {"NEXT", 10, next},
    };
    const bool atoms_given = raw.seen[static_cast<int>(Slot::AtomName)];
    for (const auto& c : checks) {
      std::uint64_t want = ptr(c.pos);
      // NATOM 0 over sections that hold atoms is no count of them.
      if (want == 0 && !(c.name == "NATOM" && atoms_given)) continue;
      // Types that no atom uses are legal: type indices need only lie
      // within NTYPES, which then sizes the Lennard-Jones tables.
      if (c.name == "NTYPES") {
        if (c.found > want)
          return structure_fail(parse_err(fmt::format(
              "amber prmtop atom type index {} exceeds NTYPES {}", c.found, want)));
        t.ntypes = want;
      } else if (want != c.found) {
        return structure_fail(parse_err(fmt::format(
            "amber prmtop {} length mismatch: got {}, expected {}", c.name, c.found, want)));
      }
    }
    // The largest residue as RESIDUE_POINTER starts them; pointers out of
    // order or past the atoms are the projection's to refuse.
    std::uint64_t largest_residue = 0;
    const std::uint64_t natom = t.atom_names.size();
    for (std::size_t k = 0; k < t.residue_pointers.size(); ++k) {
      const std::uint64_t start = t.residue_pointers[k];
      const std::uint64_t end =
          k + 1 < t.residue_pointers.size() ? t.residue_pointers[k + 1] : natom + 1;
      if (start >= 1 && end > start && end <= natom + 1)
        largest_residue = std::max(largest_residue, end - start);
    }
    if (auto refused = pointer_flags_refusal(raw, largest_residue))
      return structure_fail(std::move(*refused));
    t.ifbox = ptr(27);
    // IFBOX decides, as ParmEd and cpptraj read it: no box at 0.
    if (t.ifbox == 0) t.box_dimensions.clear();
  }
  // One number per residue, as every per-residue section holds.
  if (raw.seen[static_cast<int>(Slot::ResidueNumber)] && t.residue_numbers.size() != t.residue_labels.size())
    return structure_fail(parse_err(fmt::format(
        "amber prmtop RESIDUE_NUMBER length mismatch: got {}, expected {}",
        t.residue_numbers.size(), t.residue_labels.size())));
  return t;
}

// The layout before %FLAG sections: a title line, then the sections in a
// fixed order, each from a new line in fixed-width fields (integers 12 of 6
// columns a line, reals 5 of 16, names 20 of 4); a section of no values
// still takes its one (blank) line.
class OldLayout {
 public:
  OldLayout(std::string_view text, Reader& reader) : lines_(text), reader_(reader) {}

  StructResult<void> skip_line() {
    auto l = lines_.next();
    if (!l) return structure_fail(l.error());
    return {};
  }

  // `count` values of `section` in fields of `width` characters, `per_line`
  // a line.
  StructResult<void> read(std::string_view section, std::uint64_t count, std::size_t width,
                          std::size_t per_line) {
    if (count == 0) return skip_line();
    std::uint64_t done = 0;
    while (done < count) {
      auto l = lines_.next();
      if (!l) return structure_fail(l.error());
      if (!*l)
        return structure_fail(parse_err(fmt::format(
            "amber prmtop (layout before %FLAG sections) ends in {} after {} of its {} values",
            section, done, count)));
      std::string_view rest = **l;
      for (std::size_t k = 0; k < per_line && done < count; ++k, ++done) {
        const std::string_view field = first_chars(rest, width);
        rest.remove_prefix(field.size());
        if (auto r = reader_.old_layout_value(section, field); !r) return r;
      }
    }
    return {};
  }
  StructResult<void> ints(std::string_view section, std::uint64_t count) {
    return read(section, count, 6, 12);
  }
  StructResult<void> reals(std::string_view section, std::uint64_t count) {
    return read(section, count, 16, 5);
  }
  StructResult<void> names(std::string_view section, std::uint64_t count) {
    return read(section, count, 4, 20);
  }

 private:
  LineCursor lines_;
  Reader& reader_;
};

StructResult<void> read_old_layout(std::string_view text, Reader& reader) {
  OldLayout f(text, reader);
  if (auto r = f.skip_line(); !r) return r;  // the title
  if (auto r = f.ints("POINTERS", 30); !r) return r;
  const auto& p = reader.raw.pointers;
  const std::uint64_t natom = p[0], ntypes = p[1], nres = p[11];
  const std::uint64_t pairs = ntypes > (1ull << 32) ? UINT64_MAX : ntypes * (ntypes + 1) / 2;
  struct Section {
    std::string_view name;
    std::uint64_t count;
    char kind;  // i, r or a
  };
  const Section sections[] = {
      {"ATOM_NAME", natom, 'a'},
      {"CHARGE", natom, 'r'},
      {"MASS", natom, 'r'},
      {"ATOM_TYPE_INDEX", natom, 'i'},
      {"NUMBER_EXCLUDED_ATOMS", natom, 'i'},
      {"NONBONDED_PARM_INDEX", saturating_mul(ntypes, ntypes), 'i'},
      {"RESIDUE_LABEL", nres, 'a'},
      {"RESIDUE_POINTER", nres, 'i'},
      {"BOND_FORCE_CONSTANT", p[15], 'r'},
      {"BOND_EQUIL_VALUE", p[15], 'r'},
      {"ANGLE_FORCE_CONSTANT", p[16], 'r'},
      {"ANGLE_EQUIL_VALUE", p[16], 'r'},
      {"DIHEDRAL_FORCE_CONSTANT", p[17], 'r'},
      {"DIHEDRAL_PERIODICITY", p[17], 'r'},
      {"DIHEDRAL_PHASE", p[17], 'r'},
      {"SOLTY", p[18], 'r'},
      {"LENNARD_JONES_ACOEF", pairs, 'r'},
      {"LENNARD_JONES_BCOEF", pairs, 'r'},
      {"BONDS_INC_HYDROGEN", saturating_mul(p[2], 3), 'i'},
      {"BONDS_WITHOUT_HYDROGEN", saturating_mul(p[12], 3), 'i'},
      {"ANGLES_INC_HYDROGEN", saturating_mul(p[4], 4), 'i'},
      {"ANGLES_WITHOUT_HYDROGEN", saturating_mul(p[13], 4), 'i'},
      {"DIHEDRALS_INC_HYDROGEN", saturating_mul(p[6], 5), 'i'},
      {"DIHEDRALS_WITHOUT_HYDROGEN", saturating_mul(p[14], 5), 'i'},
      {"EXCLUDED_ATOMS_LIST", p[10], 'i'},
      {"HBOND_ACOEF", p[19], 'r'},
      {"HBOND_BCOEF", p[19], 'r'},
      {"HBCUT", p[19], 'r'},
      {"AMBER_ATOM_TYPE", natom, 'a'},
      {"TREE_CHAIN_CLASSIFICATION", natom, 'a'},
      {"JOIN_ARRAY", natom, 'i'},
      {"IROTAT", natom, 'i'},
  };
  for (const Section& s : sections) {
    auto r = s.kind == 'a'   ? f.names(s.name, s.count)
             : s.kind == 'r' ? f.reals(s.name, s.count)
                             : f.ints(s.name, s.count);
    if (!r) return r;
  }
  if (p[27] == 0) return {};  // IFBOX: no periodic box
  if (auto r = f.ints("SOLVENT_POINTERS", 3); !r) return r;
  if (auto r = f.ints("ATOMS_PER_MOLECULE", reader.solvent_molecules()); !r) return r;
  return f.reals("BOX_DIMENSIONS", 4);  // beta, then the three lengths
}

}  // namespace

StructResult<PrmtopTopology> structure_parse_prmtop(std::string_view text,
                                                    std::uint64_t min_atoms) {
  PrmtopTopology t;
  Reader reader(t);
  if (prmtop_text_is_old_layout(text)) {
    if (auto r = read_old_layout(text, reader); !r) return structure_fail(r.error());
    return finish(std::move(t), reader.raw, min_atoms);
  }
  LineCursor lines(text);
  std::string_view last;
  for (;;) {
    auto l = lines.next();
    if (!l) return structure_fail(l.error());
    if (!*l) break;
    last = **l;
    const bool cut = lines.at_end() && !text.ends_with('\n');
    // A header line the file ends inside ("%FORM") is no data; a %FLAG
    // line still names the section.
    if (cut && last.starts_with("%") && !last.starts_with("%FLAG")) break;
    if (auto r = reader.line(**l, lines.line_number(), cut); !r) return structure_fail(r.error());
  }
  // Every section's values, none too, take a line after its header: a
  // file that ends in a header was cut there.
  if (last.starts_with("%"))
    return structure_fail(parse_err(fmt::format(
        "amber prmtop ends in the header of %FLAG {} ('{}'): the file is cut short",
        sylo::core::capped_value(reader.section_name()), sylo::core::capped_value(last))));
  return finish(std::move(t), reader.raw, min_atoms);
}

bool prmtop_text_is_old_layout(std::string_view text) noexcept {
  const bool has_flag = text.starts_with("%FLAG") || text.find("\n%FLAG") != std::string_view::npos;
  return !has_flag && structure_content_of(text) == FileContent::OldPrmtop;
}

void prmtop_tell_defaults(std::string_view text, std::string_view path, const PrmtopTopology& t) {
  const auto has = [&](std::string_view flag) {
    return text.starts_with(flag) || text.find(fmt::format("\n{}", flag)) != std::string_view::npos;
  };
  // The masses and charges every topology holds: a file without them is
  // read without them, which weighs and charges it as no run did.
  for (const auto& [flag, what] : {std::pair{"MASS", "masses"}, std::pair{"CHARGE", "charges"}})
    if (has("%FLAG ATOM_NAME") && !has(fmt::format("%FLAG {}", flag)))
      sylo::core::read_notice(fmt::format(
          "{}: the topology has no %FLAG {} section, which every topology holds: its atoms are "
          "read without {} (ParmEd reads no topology without it): the file is damaged or not a "
          "whole topology",
          path, flag, what));
  if (has("%FLAG ATOM_NAME") && !has("%FLAG ATOMIC_NUMBER"))
    sylo::core::read_notice(fmt::format(
        "{}: the topology has no %FLAG ATOMIC_NUMBER section (files before AMBER 12 have none): "
        "its elements are taken from the masses and names, as ParmEd and cpptraj take them",
        path));
  if (t.ifbox == 0 && has("%FLAG BOX_DIMENSIONS"))
    sylo::core::read_notice(fmt::format(
        "{}: POINTERS give IFBOX 0 (no box) beside a %FLAG BOX_DIMENSIONS section: the topology "
        "is read without a box, as ParmEd and cpptraj read it",
        path));
  if (has("%FLAG ATOM_NAME") && !has("%FLAG RESIDUE_LABEL")) {
    const std::size_t n = t.residue_labels.size();
    sylo::core::read_notice(fmt::format(
        "{}: the topology has no %FLAG RESIDUE_LABEL section: its {} residue{} (RESIDUE_POINTER) "
        "{} read with the name MOL",
        path, n, n == 1 ? "" : "s", n == 1 ? "is" : "are"));
  }
}

StructResult<PrmtopTopology> structure_read_prmtop_with(const std::string& path,
                                                        std::uint64_t min_atoms) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  auto t = structure_parse_prmtop(*bytes, min_atoms);
  if (!t) return structure_fail(structure_error_in_file(path, t.error()));
  prmtop_tell_defaults(*bytes, path, *t);
  return t;
}

StructResult<PrmtopTopology> structure_read_prmtop(const std::string& path) {
  return structure_read_prmtop_with(path, 0);
}

}  // namespace kelm::structure
