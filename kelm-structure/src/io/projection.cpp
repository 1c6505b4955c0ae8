// Structure files and records into the core System.

#include "kelm/structure/projection.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kelm/structure/amber.hpp"
#include "kelm/structure/content.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/water_sites.hpp"
#include "sylo/io/mdtraj_h5.hpp"
#include "sylo/io/netcdf.hpp"

namespace kelm::structure {

using sylo::core::System;

namespace {

// Standard weight of an element text in any letter case ("FE" is iron); 0
// for a text that names no element.
float element_weight(std::string_view element) {
  if (element.empty()) return 0.0f;
  if (const float m = sylo::core::element_mass_by_symbol(element); m > 0.0f) return m;
  auto symbol = sylo::core::element_lookup_symbol(element);
  return symbol ? sylo::core::element_mass_by_symbol(*symbol) : 0.0f;
}

bool has_ascii_lower(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return c >= 'a' && c <= 'z'; });
}

// What a column's text came to, for the few texts (up to 7 bytes) a column
// last saw, by their exact bytes: files repeat a handful of names molecule
// after molecule, and hashing each into the interner again costs more than
// the rest of the projection.
template <typename Value>
class RecentTexts {
 public:
  template <typename Make>
  const Value& get(std::string_view text, Make make) {
    if (text.size() > 7) return spare_ = make(text);
    std::uint64_t key = std::uint64_t{1} << 63 | std::uint64_t{text.size()} << 56;
    for (std::size_t k = 0; k < text.size(); ++k)
      key |= std::uint64_t{static_cast<unsigned char>(text[k])} << (8 * k);
    Slot& s = slots_[(key * 0x9E3779B97F4A7C15ull) >> 56];
    if (s.key != key) s = Slot{key, make(text)};
    return s.value;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;  // 0: empty (a key has its top bit set)
    Value value{};
  };
  std::array<Slot, 256> slots_{};
  Value spare_{};
};

// An atom or residue name's upper-cased id.
struct Name {
  std::uint32_t id = 0;
  bool lower = false;  // a lower-case letter in the name as given
};

struct Element {
  std::uint32_t id = 0;
  float weight = 0.0f;
};

// What the projection reads of an atom, the same for the atom records of
// every reader and for a PDB's lines read straight into columns.
struct RecordAtoms {
  const std::vector<StructureAtom>& atoms;
  std::size_t size() const { return atoms.size(); }
  std::string_view name(std::size_t i) const { return atoms[i].name; }
  std::string_view resname(std::size_t i) const { return atoms[i].resname; }
  std::int32_t resid(std::size_t i) const { return atoms[i].resid; }
  char32_t chain(std::size_t i) const { return atoms[i].chain; }
  std::string_view long_chain(std::size_t i) const { return atoms[i].long_chain; }
  std::string_view element(std::size_t i) const { return atoms[i].element; }
  std::optional<float> mass(std::size_t i) const { return atoms[i].mass; }
  sylo::core::Float4 position(std::size_t i) const {
    const auto& c = atoms[i].coords;
    return {c[0], c[1], c[2], 1.0f};
  }
  float charge(std::size_t i) const { return atoms[i].charge; }
  std::string_view segid(std::size_t i) const { return atoms[i].segid; }
  char32_t insertion_code(std::size_t i) const {
    const auto& x = atoms[i].pdb;
    return x && x->insertion_code ? *x->insertion_code : U' ';
  }
  std::string_view type(std::size_t i) const { return atoms[i].type; }
  std::optional<float> occupancy(std::size_t i) const {
    return atoms[i].pdb ? atoms[i].pdb->occupancy : std::nullopt;
  }
  std::optional<float> b_factor(std::size_t i) const {
    return atoms[i].pdb ? atoms[i].pdb->b_factor : std::nullopt;
  }
  std::int32_t mol_id(std::size_t i) const { return atoms[i].mol_id; }
};

// A PDB's atom lines as the PDB reader makes records of them: a blank
// residue name empty, a blank chain A, occupancy and B on every atom.
struct PdbLineAtoms {
  const std::vector<PdbAtomLine>& atoms;
  std::size_t size() const { return atoms.size(); }
  std::string_view name(std::size_t i) const { return atoms[i].name; }
  std::string_view resname(std::size_t i) const {
    const std::string_view r = atoms[i].resname;
    // A name whose first byte is printable ASCII is not blank.
    const unsigned char c = r.empty() ? 0 : static_cast<unsigned char>(r[0]);
    if (c > 0x20 && c < 0x80) return r;
    return is_blank(r) ? std::string_view() : r;
  }
  std::int32_t resid(std::size_t i) const { return atoms[i].resid; }
  char32_t chain(std::size_t i) const { return atoms[i].chain == U' ' ? U'A' : atoms[i].chain; }
  std::string_view long_chain(std::size_t) const { return {}; }
  std::string_view element(std::size_t i) const { return atoms[i].element; }
  std::optional<float> mass(std::size_t) const { return std::nullopt; }
  sylo::core::Float4 position(std::size_t i) const {
    return {atoms[i].x, atoms[i].y, atoms[i].z, 1.0f};
  }
  float charge(std::size_t i) const { return atoms[i].partial_charge.value_or(0.0f); }
  std::string_view segid(std::size_t i) const { return atoms[i].segid; }
  char32_t insertion_code(std::size_t i) const { return atoms[i].insertion_code; }
  std::string_view type(std::size_t) const { return {}; }
  std::optional<float> occupancy(std::size_t i) const { return atoms[i].occupancy; }
  std::optional<float> b_factor(std::size_t i) const { return atoms[i].b_factor; }
  std::int32_t mol_id(std::size_t) const { return 1; }
};

// A GRO's atoms as parsed, read as their records would be: no chain of
// its own, coordinates in Å. Released once their columns are made, before
// the bonds and molecules are worked out.
struct GroLineAtoms {
  std::vector<GroAtom>& atoms;
  void release() const { std::vector<GroAtom>().swap(atoms); }
  std::size_t size() const { return atoms.size(); }
  std::string_view name(std::size_t i) const { return atoms[i].name; }
  std::string_view resname(std::size_t i) const { return atoms[i].resname; }
  std::int32_t resid(std::size_t i) const { return atoms[i].resid; }
  char32_t chain(std::size_t) const { return GroAtom::chain; }
  std::string_view long_chain(std::size_t) const { return {}; }
  std::string_view element(std::size_t i) const { return gro_atom_element(atoms[i]); }
  std::optional<float> mass(std::size_t) const { return std::nullopt; }
  sylo::core::Float4 position(std::size_t i) const {
    const GroAtom& a = atoms[i];
    return {a.x * 10.0f, a.y * 10.0f, a.z * 10.0f, 1.0f};
  }
  float charge(std::size_t) const { return 0.0f; }
  std::string_view segid(std::size_t) const { return {}; }
  char32_t insertion_code(std::size_t) const { return U' '; }
  std::string_view type(std::size_t) const { return {}; }
  std::optional<float> occupancy(std::size_t) const { return std::nullopt; }
  std::optional<float> b_factor(std::size_t) const { return std::nullopt; }
  std::int32_t mol_id(std::size_t) const { return 1; }
};

// What the projection reads beside the atoms.
struct ProjectedExtras {
  std::span<const BondPair> bonds;
  std::span<const std::uint64_t> ter_after;
  bool bonds_partial = false;
  const std::optional<BoxMatrix>& box_matrix;
  bool charges_given = false;
  bool molecules_from_bonds = false;
};

// The optional segment and insertion-code columns: present when any atom
// has one, interned after every other text so that the ids of names,
// residue names, chains and elements do not depend on them.
template <typename Atoms>
void project_segments_and_codes(const Atoms& atoms, sylo::core::StringInterner& strings,
                                sylo::core::AtomTable& table) {
  const std::size_t n = atoms.size();
  auto has_code = [&](std::size_t i) {
    const char32_t c = atoms.insertion_code(i);
    return c != U' ' && c != U'\0';
  };
  bool any_segid = false, any_code = false, any_type = false;
  for (std::size_t i = 0; i < n && !any_segid; ++i) any_segid = !ws_trim(atoms.segid(i)).empty();
  for (std::size_t i = 0; i < n && !any_code; ++i) any_code = has_code(i);
  if (any_segid) {
    table.segid.reserve(n);
    RecentTexts<std::uint32_t> segids;
    for (std::size_t i = 0; i < n; ++i)
      table.segid.push_back(segids.get(atoms.segid(i), [&](std::string_view t) {
        return strings.intern_upper(ws_trim(t));
      }));
  }
  if (any_code) {
    table.insertion_code.reserve(n);
    std::string code;
    for (std::size_t i = 0; i < n; ++i) {
      code.clear();
      if (has_code(i)) append_utf8(code, atoms.insertion_code(i));
      table.insertion_code.push_back(strings.intern(code));  // as the file writes it
    }
  }
  for (std::size_t i = 0; i < n && !any_type; ++i) any_type = !atoms.type(i).empty();
  if (any_type) {
    table.type.reserve(n);
    for (std::size_t i = 0; i < n; ++i) table.type.push_back(strings.intern(atoms.type(i)));
  }
}

template <typename Atoms>
StructResult<System> project_atoms(const Atoms& atoms, const ProjectedExtras& data,
                                   bool with_positions) {
  const std::size_t n = atoms.size();
  if (n == 0)
    return structure_fail(
        StructureError::invalid_data("cannot project empty molecule into system"));

  sylo::core::StringInterner strings = sylo::core::string_interner_new();
  sylo::core::AtomTable table;
  table.name.reserve(n);
  table.resname.reserve(n);
  table.resid.reserve(n);
  table.chain.reserve(n);
  table.element.reserve(n);
  table.mass.reserve(n);
  std::vector<sylo::core::Float4> positions;
  positions.reserve(n);
  // Texts are interned in atom order, name, residue name, chain, element,
  // so ids stay first-seen; the memos only skip lookups of texts seen.
  RecentTexts<Name> names;
  RecentTexts<Name> resnames;
  bool names_lower = false;
  RecentTexts<Element> elements;
  std::string chain;
  std::optional<std::uint32_t> last_chain;
  for (std::size_t i = 0; i < n; ++i) {
    const Name& name = names.get(atoms.name(i), [&](std::string_view t) {
      const std::string_view given = ws_trim(t);
      return Name{strings.intern_upper(given), has_ascii_lower(given)};
    });
    table.name.push_back(name.id);
    names_lower = names_lower || name.lower;
    const Name& res = resnames.get(atoms.resname(i), [&](std::string_view t) {
      const std::string_view given = ws_trim(t);
      return Name{strings.intern_upper(given), has_ascii_lower(given)};
    });
    table.resname.push_back(res.id);
    // One per atom, 0 where the name has no lower-case letter; none at all
    // where no name has one.
    if (res.lower) {
      if (table.resname_lower.empty()) table.resname_lower.assign(n, 0);
      table.resname_lower[i] = 1;
    }
    table.resid.push_back(atoms.resid(i));
    // The chain whole and as written: chains A and a, or A and AA, differ.
    const char32_t c = atoms.chain(i);
    if (const std::string_view whole = atoms.long_chain(i);
        !last_chain ||
        (i > 0 && (atoms.chain(i - 1) != c || atoms.long_chain(i - 1) != whole))) {
      chain.clear();
      if (!whole.empty()) chain = whole;
      else if (c != U' ') append_utf8(chain, c);
      last_chain = strings.intern(chain);
    }
    table.chain.push_back(*last_chain);
    const Element& element = elements.get(atoms.element(i), [&](std::string_view t) {
      const std::string_view e = ws_trim(t);
      return Element{strings.intern_upper(e), element_weight(e)};
    });
    table.element.push_back(element.id);
    // The file's own mass (LAMMPS Masses, a PSF) where it gives one.
    const std::optional<float> mass = atoms.mass(i);
    table.mass.push_back(mass ? *mass : element.weight);
    positions.push_back(atoms.position(i));
  }
  if (data.charges_given) {
    table.charge.reserve(n);
    for (std::size_t i = 0; i < n; ++i) table.charge.push_back(atoms.charge(i));
  }
  project_segments_and_codes(atoms, strings, table);
  // Occupancy and B where the file has those columns; an atom without
  // them has what the writers write for none.
  auto extra_column = [&](std::vector<float>& column, auto field, float none) {
    bool any = false;
    for (std::size_t i = 0; i < n && !any; ++i) any = field(i).has_value();
    if (!any) return;
    column.reserve(n);
    for (std::size_t i = 0; i < n; ++i) column.push_back(field(i).value_or(none));
  };
  extra_column(table.occupancy, [&](std::size_t i) { return atoms.occupancy(i); }, 1.0f);
  extra_column(table.b_factor, [&](std::size_t i) { return atoms.b_factor(i); }, 0.0f);
  // The names as the file gives them, beside the upper-cased ones lookups
  // compare, where any holds a lower-case letter.
  auto given = [&](std::vector<std::uint32_t>& column, auto text) {
    RecentTexts<std::uint32_t> ids;
    column.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      column.push_back(
          ids.get(text(i), [&](std::string_view t) { return strings.intern(ws_trim(t)); }));
  };
  if (names_lower) given(table.name_given, [&](std::size_t i) { return atoms.name(i); });
  if (!table.resname_lower.empty())
    given(table.resname_given, [&](std::size_t i) { return atoms.resname(i); });

  // Molecule ids: the atoms' own when they differ; else the components of
  // the bonds, with those the residues imply where the file lists some or
  // none (a PDB's CONECT, a GRO): TER records part no bonded atoms.
  std::vector<std::uint32_t> molecule_ids;
  bool uniform = true;
  for (std::size_t i = 0; i < n && uniform; ++i) uniform = atoms.mol_id(i) == atoms.mol_id(0);
  if (!uniform && !data.molecules_from_bonds) {
    molecule_ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      molecule_ids.push_back(static_cast<std::uint32_t>(atoms.mol_id(i)));
  }

  // What the source holds beyond the columns, where it can let it go.
  if constexpr (requires { atoms.release(); }) atoms.release();

  std::vector<std::pair<std::size_t, std::size_t>> bonds;
  bonds.reserve(data.bonds.size());
  for (auto [i, j] : data.bonds) {
    // Indices beyond the machine size cannot name an atom; keep them out of range.
    auto clamp = [](std::uint64_t v) {
      return v > static_cast<std::uint64_t>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(v);
    };
    bonds.emplace_back(clamp(i), clamp(j));
  }

  std::optional<std::vector<sylo::core::Float4>> pos0;
  if (with_positions) pos0 = std::move(positions);
  // The file's cell, where it is one: a box of zeros (GROMACS's "no box"),
  // an edge of length 0 or vectors of no volume are none.
  std::optional<std::array<float, 9>> cell;
  if (pos0.has_value() && data.box_matrix.has_value()) {
    std::array<float, 9> rows{};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) rows[3 * r + c] = (*data.box_matrix)[r][c];
    const auto box = sylo::core::FrameBox::triclinic(rows);
    const bool zero = std::ranges::all_of(rows, [](float v) { return v == 0.0f; });
    if (!zero && !sylo::core::box_open_axis(box) && !sylo::core::box_cell_fault(box, "cell"))
      cell = rows;
  }
  System sys = sylo::core::system_new(std::move(table), std::move(strings), std::move(pos0));
  sys.positions0_cell = cell;
  // A file that lists no bonds (GRO, mmCIF, XYZ, CRD, PQR …) holds no full
  // list either: its bonds are implied as a PDB's beside its CONECT are.
  sys.bonds_partial = data.bonds_partial || data.bonds.empty();
  for (std::uint64_t t : data.ter_after)
    if (t < n) sys.ter_after.push_back(static_cast<std::uint32_t>(t));
  sylo::core::system_clear_named_water_sites(sys);
  if (auto r = sylo::core::system_set_bonds(sys, bonds, molecule_ids); !r)
    return structure_fail(structure_error_from_core(r.error()));
  // Without the file's ids: the one rule, at the file's positions (a PSF
  // without any: its names alone).
  if (molecule_ids.empty())
    sys.molecule_id = sylo::core::system_molecules(sys, sylo::core::system_positions0_view(sys));
  if (auto r = sylo::core::system_check_positions0(sys); !r)
    return structure_fail(structure_error_from_core(r.error()));
  return sys;
}

// A PDB (or PDBQT) read into a System from its lines.
StructResult<System> project_pdb_file(const std::string& path, const PdbReadOptions& opts) {
  auto read = structure_read_pdb_lines(path, opts);
  if (!read) return structure_fail(std::move(read.error()));
  const ParsedPdb& parsed = read->parsed;
  std::vector<BondPair> bonds(parsed.bonds.begin(), parsed.bonds.end());
  const std::vector<std::uint64_t> ter_after(parsed.ter_after.begin(), parsed.ter_after.end());
  return project_atoms(PdbLineAtoms{parsed.atoms},
                       ProjectedExtras{bonds, ter_after, true, read->box_matrix,
                                       read->charges_given},
                       true);
}

}  // namespace

StructResult<System> structure_project_into_system(const StructureData& data,
                                                   bool with_positions) {
  return project_atoms(RecordAtoms{data.atoms},
                       ProjectedExtras{data.bonds, data.ter_after, data.bonds_partial,
                                       data.box_matrix, data.charges_given,
                                       data.molecules_from_bonds},
                       with_positions);
}

StructResult<System> system_from_pdb_file(const std::string& path, bool require_fields) {
  return project_pdb_file(path, PdbReadOptions{true, false, true, require_fields, true});
}

namespace {

// The names from_file reads, as its refusal lists them.
constexpr std::string_view kSystemFormats =
    "pdb, ent, brk, pdbqt, gro, cif, pdbx, mmcif, mol2, xyz, txyz, tinker, arc, pqr, crd, cor, "
    "g96, gromos96, lmp, lammps, lammps-data, data, prmtop, parm7, top, topo, psf, xpsf, vpsf, h5";

bool amber_coordinates_name(std::string_view key) {
  return key == "inpcrd" || key == "rst7" || key == "rst" || key == "amber" || key == "restrt" ||
         key == "ncrst";
}

// An AMBER ASCII restart under CHARMM's extension, as the crd reader tells it.
bool crd_holds_amber_restart(const std::string& path) {
  auto bytes = read_file_bytes(path);
  return bytes && crd_text_is_amber_restart(*bytes);  // a failed read: the reader reports it
}

StructResult<System> project_file(const std::string& path, std::string_view key) {
  StructureReadOptions opts;
  opts.format = std::string(key);
  auto data = structure_read_file(path, opts);
  if (!data) return structure_fail(data.error());
  return structure_project_into_system(*data);
}

}  // namespace

namespace {

StructResult<System> from_file_refusal(std::string message) {
  return structure_fail(StructureError::parse(std::move(message)));
}

std::string amber_coordinates_refusal(const std::string& path) {
  return fmt::format(
      "{}: AMBER coordinates hold no topology: give from_file the .prmtop, and open this file "
      "as a trajectory beside its system (open_trajectory_auto(path, system) or "
      "PyTrajectory.open_inpcrd)",
      path);
}

std::string from_file_trajectory_refusal(std::string_view key, const std::string& path,
                               std::string_view what) {
  return fmt::format(
      "unsupported structure or topology format '{}': {} is {}, which holds no topology: read "
      "the system from its structure or topology file and open this file beside it with "
      "open_trajectory_auto(path, system)",
      key, path, what);
}

// The same for a file of trajectory content; a NetCDF file the trajectory
// reader does not take either (no AMBER frames: cpptraj's data sets, a
// companion of velocities alone) is named with its reason, not sent there.
std::string content_trajectory_refusal(std::string_view key, const std::string& path,
                                       FileContent content) {
  if (content == FileContent::Netcdf)
    if (auto reader = sylo::io::io_netcdf_open(path); !reader)
      return fmt::format(
          "unsupported structure or topology format '{}': {} is a NetCDF file that holds no "
          "system, and no AMBER trajectory or restart that open_trajectory_auto reads ({})",
          key, path, reader.error().message());
  return from_file_trajectory_refusal(key, path, file_content_description(content));
}

// The text readers by the names of their formats: what a refusal calls the
// reader, and one name for all of a reader's names.
struct TextReader {
  std::string_view label, family;
};

std::optional<TextReader> text_reader_of(std::string_view key) {
  static constexpr std::pair<std::string_view, TextReader> kReaders[] = {
      {"pdb", {"PDB", "pdb"}},        {"ent", {"PDB", "pdb"}},
      {"brk", {"PDB", "pdb"}},        {"pdbqt", {"PDBQT", "pdb"}},
      {"gro", {"GRO", "gro"}},        {"xyz", {"XYZ", "xyz"}},
      {"txyz", {"Tinker XYZ", "txyz"}}, {"tinker", {"Tinker XYZ", "txyz"}},
      {"arc", {"Tinker XYZ", "txyz"}}, {"cif", {"mmCIF", "cif"}},
      {"pdbx", {"mmCIF", "cif"}},     {"mmcif", {"mmCIF", "cif"}},
      {"mol2", {"mol2", "mol2"}},     {"g96", {"Gromos96", "g96"}},
      {"gromos96", {"Gromos96", "g96"}}, {"lmp", {"LAMMPS data", "lammps"}},
      {"lammps", {"LAMMPS data", "lammps"}}, {"lammps-data", {"LAMMPS data", "lammps"}},
      {"data", {"LAMMPS data", "lammps"}}, {"pqr", {"PQR", "pdb"}},  // PQR lines are PDB's
      {"crd", {"CHARMM coordinate", "crd"}}, {"cor", {"CHARMM coordinate", "crd"}},
      {"psf", {"PSF", "psf"}},
  };
  for (const auto& [k, r] : kReaders)
    if (k == key) return r;
  return std::nullopt;
}

// What the text formats first lines show are called in a refusal.
std::string_view text_format_description(std::string_view format) {
  static constexpr std::pair<std::string_view, std::string_view> kWhat[] = {
      {"cif", "an mmCIF file"}, {"pdb", "a PDB file"}, {"gro", "a GRO file"},
      {"g96", "a Gromos96 file"}, {"xyz", "an XYZ file"}, {"txyz", "a Tinker XYZ file"},
      {"lammps", "a LAMMPS data file"}};
  for (const auto& [k, what] : kWhat)
    if (k == format) return what;
  return "a file";
}

// A read by a text reader (`key` the format name it was asked for) that
// failed on a file whose first bytes show another format: that format, and
// the format= that reads it, before the reader's own error; the error as it
// is otherwise.
StructResult<System> shown_otherwise(StructResult<System>&& read, const std::string& path,
                                     std::string_view key) {
  if (read) return std::move(read);
  const std::optional<TextReader> reader = text_reader_of(key);
  if (!reader) return std::move(read);
  const FileContent content = structure_file_content(path);
  std::string what;
  std::string_view format;
  switch (content) {
    case FileContent::Mol2:
      format = "mol2";
      break;
    case FileContent::Prmtop:
    case FileContent::OldPrmtop:
      format = "prmtop";
      break;
    case FileContent::Psf:
      format = "psf";
      break;
    case FileContent::CharmmCrd:
      format = "crd";
      break;
    case FileContent::Hdf5:
      if (auto h5 = sylo::io::io_h5_content(path); h5 && *h5 == sylo::io::H5Content::H5md)
        return from_file_refusal(from_file_trajectory_refusal(key, path, "an H5MD trajectory"));
      else if (h5)
        what = "an MDTraj HDF5 trajectory", format = "h5";
      break;
    case FileContent::Text:
      if (auto shown = structure_file_text_format(path)) {
        format = *shown;
        what = text_format_description(*shown);
      }
      break;
    default:
      if (file_content_is_trajectory(content))
        return from_file_refusal(
            content_trajectory_refusal(key, path, content));
      break;
  }
  if (format.empty() || format == reader->family) return std::move(read);
  if (what.empty()) what = file_content_description(content);
  const std::string_view label = reader->label;
  const bool vowel = label.starts_with("XYZ") || label.starts_with("mmCIF");
  return from_file_refusal(fmt::format(
      "{} holds {} by its first bytes, not {} {} file: read it with PySystem.from_file(path, "
      "format=\"{}\") (the {} reader: {})",
      path, what, vowel ? "an" : "a", label, format, label, read.error().message()));
}

}  // namespace

StructResult<System> system_from_structure_file(const std::string& path,
                                                std::optional<std::string_view> format) {
  std::string key;
  const bool by_name = !format || ws_trim(*format).empty();
  if (!by_name) {
    key = sylo::core::ascii_lower(ws_trim(*format));
  } else {
    key = structure_format_key(path).value_or("");
  }
  // Other names of formats read here: VMD's and OpenMM's PSF names, an
  // AMBER topology and restart by other names, CHARMM's coordinates.
  if (key == "xpsf" || key == "vpsf") key = "psf";
  else if (key == "topo") key = "prmtop";
  else if (key == "cor") key = "crd";
  else if (key == "crds") key = "rst7";

  // As the registry and the trajectory reader read it: a garbled serial or
  // residue number takes its fall-back rather than refusing the file.
  if (key == "pdb" || key == "ent" || key == "brk")
    return shown_otherwise(system_from_pdb_file(path, false), path, key);
  if (key == "pdbqt") {
    return shown_otherwise(project_pdb_file(path, pdbqt_read_options()), path, key);
  }
  if (key == "gro") {
    // Projected from the parsed lines: no atom records beside them.
    auto read = structure_read_gro_atoms(path, /*strict=*/true);
    if (!read) return shown_otherwise(structure_fail(read.error()), path, key);
    return project_atoms(GroLineAtoms{read->atoms},
                         ProjectedExtras{{}, {}, false, read->box_matrix, false}, true);
  }
  if (key == "prmtop" || key == "parm7" || key == "top")
    return system_from_prmtop_file(path);  // "top" is an AMBER topology here
  if (key == "h5") {
    // MDTraj's trajectories carry their topology; an H5MD file holds none.
    auto content = sylo::io::io_h5_content(path);
    if (!content) return structure_fail(structure_error_from_core(content.error()));
    if (*content == sylo::io::H5Content::H5md)
      return from_file_refusal(fmt::format(
          "{} is an H5MD trajectory, which holds no topology: give from_file the system's "
          "structure file",
          path));
    auto data = structure_read_mdtraj_h5(path);
    if (!data) return structure_fail(data.error());
    return structure_project_into_system(*data);
  }
  if (key == "psf") {
    auto data = structure_read_psf(path);
    if (!data) return shown_otherwise(structure_fail(data.error()), path, key);
    return structure_project_into_system(*data, /*with_positions=*/false);
  }
  if (amber_coordinates_name(key) || (key == "crd" && crd_holds_amber_restart(path))) {
    // Another program's restart under AMBER's names says what it is.
    const FileContent content = structure_file_content(path);
    if (const std::string_view h = file_content_restart_hint(content); !h.empty())
      return from_file_refusal(fmt::format("{} is {}", path, h));
    return from_file_refusal(amber_coordinates_refusal(path));
  }
  if (structure_format_readable(key)) return shown_otherwise(project_file(path, key), path, key);
  if (auto err = structure_compressed_file_error(path)) return structure_fail(std::move(*err));
  // A format known for what it holds names the file and the way to read it.
  if (const std::string_view hint = structure_not_read_hint(key); !hint.empty()) {
    const FileContent content = structure_file_content(path);
    if (file_content_is_trajectory(content))
      return from_file_refusal(content_trajectory_refusal(key, path, content));
    return from_file_refusal(
        fmt::format("unsupported structure or topology format '{}': {} is {}", key, path, hint));
  }
  if (!by_name)
    return from_file_refusal(fmt::format("unsupported structure or topology format '{}' for {}; expected "
                              "one of: {}",
                              key, path, kSystemFormats));
  // A name that names nothing read here is read as what the file holds.
  const FileContent content = structure_file_content(path);
  switch (content) {
    case FileContent::Prmtop:
    case FileContent::OldPrmtop:
      return system_from_prmtop_file(path);
    case FileContent::Psf:
      return system_from_structure_file(path, "psf");
    case FileContent::CharmmCrd:
      return project_file(path, "crd");
    case FileContent::Mol2:
      return project_file(path, "mol2");
    case FileContent::Hdf5:
      // H5MD or MDTraj's layout; else NetCDF-4, which holds frames alone.
      if (sylo::io::io_h5_content(path)) return system_from_structure_file(path, "h5");
      return from_file_refusal(from_file_trajectory_refusal(
          key, path, "a NetCDF-4 file (an AMBER NetCDF trajectory or restart)"));
    case FileContent::AmberRestart:
      return from_file_refusal(amber_coordinates_refusal(path));
    case FileContent::Text:
      // Records that show their format (a PDB named frame.pdb.1): read so.
      if (auto shown = structure_file_text_format(path))
        return system_from_structure_file(path, std::string(*shown));
      break;
    case FileContent::AmoebaRestart:
    case FileContent::CharmmRestart:
      return from_file_refusal(fmt::format("{} is {}", path, file_content_restart_hint(content)));
    default:
      break;
  }
  if (file_content_is_trajectory(content))
    return from_file_refusal(content_trajectory_refusal(key, path, content));
  std::string told = fmt::format(
      "unsupported structure or topology format '{}' for {}: {}; expected one of: {}", key, path,
      file_content_unnamed_hint(content, !key.empty(),
                                "pdb, pdbqt, gro, cif, xyz, txyz, pqr, g96, lammps-data",
                                "h5"),
      kSystemFormats);
  // No file to tell the format by (none there, a folder): an Io error, so
  // that a caller tells the path's state first.
  if (content == FileContent::Unreadable)
    return structure_fail(StructureError::io(std::move(told)));
  return from_file_refusal(std::move(told));
}

std::string_view structure_not_read_hint(std::string_view key) {
  for (std::string_view t : {"nc", "ncdf", "netcdf", "ncrst", "mdcrd", "trj", "dcd", "xtc", "trr",
                             "tng", "cpt", "h5md"})
    if (key == t)
      return "a trajectory, which holds no topology: read the system from its structure or "
             "topology file and open this file beside it with open_trajectory_auto(path, system)";
  if (key == "tpr")
    return "a GROMACS run input, which is not read: write its structure with gmx editconf -f "
           "topol.tpr -o conf.gro and read that";
  if (key == "itp")
    return "a GROMACS include file (the molecule types a topology includes), which is not read: "
           "convert the topology that includes it with ParmEd (parmed.load_file(top, "
           "xyz=gro).save('system.prmtop')) and read the .prmtop, or give the system's .gro file "
           "for its atoms alone";
  if (key == "dms")
    return "a Desmond DMS file, which is not read: convert it with OpenMM's DesmondDMSFile "
           "(openmm.app.PDBFile.writeFile of its topology and positions) and read the PDB";
  if (key == "mmtf")
    return "an MMTF file, which is not read: convert it with chemfiles (read it, write .cif or "
           ".pdb) and read that";
  return {};
}

}  // namespace kelm::structure
