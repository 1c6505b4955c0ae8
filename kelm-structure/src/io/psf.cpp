// CHARMM, NAMD and X-PLOR protein structure files (PSF): the atoms and the
// bonds. Angles, dihedrals, impropers and the later sections are not read.

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/read_notices.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::structure {

namespace {

using detail::parse_err;

// Fixed columns of the first five fields: atom number, segment id, residue
// id, residue name, atom name, each followed by one blank; the atom type,
// charge and mass after them are read as white-space separated words.
struct PsfColumns {
  std::size_t id_end;
  std::size_t width;  // of the four text fields
};
constexpr PsfColumns kStandard{8, 4};  // (I8,1X,A4,1X,A4,1X,A4,1X,A4,...)
constexpr PsfColumns kExtended{10, 8};  // EXT: (I10,1X,A8,1X,A8,1X,A8,1X,A8,...)

struct PsfAtomFields {
  std::string_view id, segid, resid, resname, name, type, charge, mass;
};

// The line cut at the layout's columns, when it is written in them: blanks
// where the separators stand, a number and a residue field that read.
std::optional<PsfAtomFields> fixed_fields(std::string_view line, const PsfColumns& c) {
  const std::size_t name_end = c.id_end + 4 * (c.width + 1);
  if (line.size() <= name_end) return std::nullopt;
  PsfAtomFields f;
  f.id = ws_trim(line.substr(0, c.id_end));
  std::string_view* text[4] = {&f.segid, &f.resid, &f.resname, &f.name};
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t sep = c.id_end + k * (c.width + 1);
    if (line[sep] != ' ') return std::nullopt;
    *text[k] = ws_trim(line.substr(sep + 1, c.width));
  }
  if (line[name_end] != ' ' || !parse_i32(f.id) || !parse_residue_number(f.resid) ||
      f.resname.empty() || f.name.empty())
    return std::nullopt;
  Tokens<3> rest(line.substr(name_end));
  if (rest.count < 3 || !parse_f32(rest[1]) || !parse_f32(rest[2])) return std::nullopt;
  f.type = rest[0];
  f.charge = rest[1];
  f.mass = rest[2];
  return f;
}

// Words of a line written without fixed columns (NAMD and X-PLOR files
// with wide fields); every field then holds a word.
std::optional<PsfAtomFields> word_fields(std::string_view line) {
  Tokens<8> t(line);
  if (t.count < 8) return std::nullopt;
  return PsfAtomFields{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]};
}

// "<count> !NAME..." opens a section; none for any other line.
struct SectionHead {
  std::uint64_t count;
  std::string_view name;  // without the "!"
};

std::optional<SectionHead> section_head(std::string_view line) {
  WhitespaceSplitter s(line);
  auto first = s.next();
  if (!first) return std::nullopt;
  auto count = parse_count(*first);
  // "!NGRP NST2" and "!NUMLP NUMLPH" put more numbers before the name.
  for (auto tok = s.next(); tok; tok = s.next()) {
    if (tok->starts_with('!')) {
      if (!count) return std::nullopt;
      std::string_view name = tok->substr(1);
      name = name.substr(0, name.find(':'));
      return SectionHead{*count, name};
    }
    if (!parse_count(*tok)) return std::nullopt;
  }
  return std::nullopt;
}

// A line of the form of a section's head, "<words> !NAME...", whatever its
// words: their first that is no count, where one is not.
struct SectionLabel {
  std::string_view name;
  std::optional<std::string_view> bad_count;
};

std::optional<SectionLabel> section_label(std::string_view line) {
  WhitespaceSplitter s(line);
  std::optional<std::string_view> bad;
  bool any = false;
  for (auto tok = s.next(); tok; tok = s.next()) {
    if (tok->starts_with("!N") || tok->starts_with("!MOLNT")) {
      if (!any) return std::nullopt;
      std::string_view name = tok->substr(1);
      return SectionLabel{name.substr(0, name.find(':')), bad};
    }
    any = true;
    if (!bad && !parse_count(*tok)) bad = *tok;
  }
  return std::nullopt;
}

// Atom ids a record of the sections after the bonds holds, where each
// record is a fixed number of them; 0 for the others (not checked).
std::uint64_t record_width(std::string_view name) {
  if (name == "NTHETA") return 3;
  if (name == "NPHI" || name == "NIMPHI") return 4;
  if (name == "NDON" || name == "NACC") return 2;
  if (name == "NCRTERM") return 8;
  return 0;
}

std::string_view record_word(std::string_view name) {
  if (name == "NATOM") return "atoms";
  if (name == "NBOND") return "bonds";
  if (name == "NTHETA") return "angles";
  if (name == "NPHI") return "dihedrals";
  if (name == "NIMPHI") return "impropers";
  if (name == "NDON") return "donors";
  if (name == "NACC") return "acceptors";
  return "cross-terms";
}

// Per atom, the mass of its Drude particle: the atom of its residue named
// D and its name (DOH2 of OH2, CHARMM's naming) that weighs less than 1 u.
// A Drude PSF takes that mass off the heavy atom's (C 11.611), so the two
// together weigh the element.
std::vector<float> drude_masses(const std::vector<StructureAtom>& atoms) {
  std::vector<float> out(atoms.size(), 0.0f);
  const auto same_residue = [&](std::size_t a, std::size_t b) {
    return atoms[a].segid == atoms[b].segid && atoms[a].resid == atoms[b].resid &&
           atoms[a].resname == atoms[b].resname;
  };
  const auto drude = [](const StructureAtom& a) {
    return a.name.size() > 1 && a.name[0] == 'D' && a.mass && *a.mass > 0.0f && *a.mass < 1.0f;
  };
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t begin = 0, end = 0; begin < atoms.size(); begin = end) {
    bool any = false;
    for (end = begin; end < atoms.size() && same_residue(begin, end); ++end)
      any = any || drude(atoms[end]);
    if (!any) continue;
    by_name.clear();
    for (std::size_t i = begin; i < end; ++i) by_name.emplace(atoms[i].name, i);
    for (std::size_t d = begin; d < end; ++d)
      if (drude(atoms[d]))
        if (auto it = by_name.find(std::string_view(atoms[d].name).substr(1));
            it != by_name.end())
          out[it->second] += *atoms[d].mass;
  }
  return out;
}

}  // namespace

StructResult<StructureData> structure_read_psf(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  LineCursor cur(*bytes);
  auto fail = [&](StructureError e) {
    return structure_fail(structure_error_in_file(path, at_line(cur, std::move(e))));
  };

  StructureData data;
  bool header = false, extended = false;
  bool atoms_read = false, bonds_read = false;
  // The section whose records are being counted against its head: atoms or
  // bonds past the count read, or a section after the bonds; `width` atom
  // ids a record (0: a line a record), `held` the ids or lines met.
  struct OpenSection {
    std::string_view name;
    std::uint64_t count, width, held;
  };
  std::optional<OpenSection> open;
  const auto close_open = [&]() -> StructResult<void> {
    if (!open) return {};
    const OpenSection o = *std::exchange(open, std::nullopt);
    const std::uint64_t width = std::max<std::uint64_t>(o.width, 1);
    const std::uint64_t records = o.held / width + (o.held % width != 0);
    // Found at the next head: the file is named, not that line.
    const auto refuse = [&](std::string text) {
      return structure_fail(structure_error_in_file(path, parse_err(std::move(text))));
    };
    if (records > o.count)
      return refuse(fmt::format("psf !{} section declares {} {} but holds {}", o.name, o.count,
                                record_word(o.name), records));
    if (o.width != 0 && o.held != o.count * o.width && o.name != "NBOND")
      return refuse(fmt::format("psf !{} section ends after {} of {} {}", o.name, records,
                                o.count, record_word(o.name)));
    return {};
  };
  for (;;) {
    auto next = cur.next();
    if (!next) return structure_fail(structure_error_in_file(path, next.error()));
    if (!*next) break;
    const std::string_view line = **next;
    if (is_blank(line)) continue;
    if (!header) {
      Tokens<16> words(line);
      if (words[0] != "PSF")
        return fail(parse_err("not a PSF file: the first line does not begin with PSF"));
      header = true;
      for (std::size_t k = 1; k < std::min<std::size_t>(words.count, 16); ++k)
        extended = extended || words[k] == "EXT";
      continue;
    }
    // Every count a section head gives is a count, whichever section it opens.
    if (auto label = section_label(line); label && label->bad_count)
      return fail(parse_err(fmt::format("psf !{} count '{}' is not a non-negative integer",
                                        label->name, sylo::core::capped_value(*label->bad_count))));
    auto head = section_head(line);
    if (!head) {
      // A record past its section's count: counted, and refused at the next head.
      if (open) {
        if (open->width == 0) {
          ++open->held;
        } else {
          WhitespaceSplitter words(line);
          while (auto w = words.next()) {
            if (!parse_count(*w))
              return fail(parse_err(fmt::format("bad psf !{} atom '{}'", open->name,
                                                sylo::core::capped_value(*w))));
            ++open->held;
          }
        }
      }
      continue;
    }
    if (auto refused = close_open(); !refused) return structure_fail(std::move(refused.error()));
    if (bonds_read) {
      // The sections after the bonds are not read; their records are counted.
      if (const std::uint64_t width = record_width(head->name))
        open = OpenSection{head->name, head->count, width, 0};
      continue;
    }
    if (head->name == "NTITLE") {
      for (std::uint64_t k = 0; k < head->count; ++k) {
        auto title = cur.next();
        if (!title) return structure_fail(structure_error_in_file(path, title.error()));
        if (!*title) return fail(parse_err("psf file ends inside its title"));
      }
      continue;
    }
    if (head->name == "NATOM") {
      const std::uint64_t n = head->count;
      std::vector<std::string> labels;
      data.atoms.reserve(std::min<std::uint64_t>(n, cur.remaining_bytes() / 40 + 1));
      while (data.atoms.size() < n) {
        auto l = cur.next();
        if (!l) return structure_fail(structure_error_in_file(path, l.error()));
        if (!*l || section_head(**l))
          return fail(parse_err(fmt::format("psf !NATOM section ends after {} of {} atoms",
                                            data.atoms.size(), n)));
        if (is_blank(**l)) continue;
        auto f = fixed_fields(**l, extended ? kExtended : kStandard);
        if (!f) f = word_fields(**l);
        if (!f) return fail(parse_err("bad psf atom line"));
        auto residue = parse_residue_number(f->resid);
        if (!residue)
          return fail(parse_err(fmt::format("bad psf residue id '{}'",
                                            sylo::core::capped_value(f->resid))));
        auto charge = parse_f32(f->charge);
        auto mass = parse_f32(f->mass);
        if (!parse_i32(f->id) || !charge || !mass) return fail(parse_err("bad psf atom line"));
        for (const auto& [what, v, text] : {std::tuple{"charge", *charge, f->charge},
                                            std::tuple{"mass", *mass, f->mass}})
          if (auto refused = nonfinite_value(cur, what, v, text))
            return structure_fail(structure_error_in_file(path, std::move(*refused)));
        StructureAtom a;
        a.segid = std::string(f->segid);
        // A PSF has no chain column: a one-letter segment names the chain.
        if (f->segid.size() == 1 && static_cast<unsigned char>(f->segid[0]) > ' ' &&
            static_cast<unsigned char>(f->segid[0]) < 0x80)
          a.chain = static_cast<char32_t>(f->segid[0]);
        a.resid = residue->number;
        a.resname = std::string(f->resname);
        a.name = std::string(f->name);
        a.charge = *charge;
        a.mass = *mass;
        a.type = std::string(f->type);
        // X-PLOR types are names (CT1, HA); CHARMM's numbers say nothing
        // of the element, which the atom name and the mass then decide.
        labels.emplace_back(parse_i32(f->type) ? f->name : f->type);
        if (residue->insertion_code) a.pdb.emplace().insertion_code = residue->insertion_code;
        data.atoms.push_back(std::move(a));
      }
      const std::vector<float> drude = drude_masses(data.atoms);
      for (std::size_t i = 0; i < data.atoms.size(); ++i)
        data.atoms[i].element =
            sylo::core::element_symbol_from_type(labels[i], *data.atoms[i].mass + drude[i])
                .value_or("");
      atoms_read = true;
      open = OpenSection{"NATOM", n, 0, n};
      continue;
    }
    if (head->name == "NBOND") {
      if (!atoms_read) return fail(parse_err("psf !NBOND section comes before !NATOM"));
      // A count no file could hold reads to the file's end and fails there.
      const std::uint64_t want = head->count > UINT64_MAX / 2 ? UINT64_MAX : head->count * 2;
      std::vector<std::uint64_t> ids;
      ids.reserve(std::min<std::uint64_t>(want, cur.remaining_bytes() / 4 + 1));
      while (ids.size() < want) {
        auto l = cur.next();
        if (!l) return structure_fail(structure_error_in_file(path, l.error()));
        if (!*l || section_head(**l))
          return fail(parse_err(fmt::format("psf !NBOND section ends after {} of {} bonds",
                                            ids.size() / 2, head->count)));
        WhitespaceSplitter words(**l);
        while (auto w = words.next()) {
          auto id = parse_count(*w);
          if (!id) return fail(parse_err(fmt::format("bad psf bond atom '{}'",
                                                     sylo::core::capped_value(*w))));
          if (*id == 0 || *id > data.atoms.size())
            return fail(parse_err(fmt::format("psf bond atom {} outside 1..{}", *id,
                                              data.atoms.size())));
          ids.push_back(*id - 1);
        }
      }
      if (ids.size() != want)
        return fail(parse_err(fmt::format("psf !NBOND section holds more than {} bonds",
                                          head->count)));
      for (std::size_t k = 0; k < want; k += 2) data.bonds.emplace_back(ids[k], ids[k + 1]);
      bonds_read = true;
      open = OpenSection{"NBOND", head->count, 2, want};
      continue;
    }
  }
  if (auto refused = close_open(); !refused) return structure_fail(std::move(refused.error()));
  if (!header) return structure_fail(structure_error_in_file(path, parse_err("empty psf file")));
  if (!atoms_read)
    return structure_fail(structure_error_in_file(path, parse_err("psf file has no !NATOM section")));
  if (data.atoms.empty())
    return structure_fail(structure_error_in_file(path, parse_err("psf file holds no atoms")));
  // A file that ends before its bonds' section is cut there (every writer
  // gives the section, "0 !NBOND" where there are none): read as peers read
  // it, without bonds, and said.
  if (!bonds_read)
    sylo::core::read_notice(fmt::format(
        "PSF file {} ends after its !NATOM section, without its !NBOND section: it may be cut, "
        "and it is read without bonds",
        path));
  data.charges_given = true;
  return data;
}

}  // namespace kelm::structure
