#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "helpers.hpp"
#include "kelm/structure/amber.hpp"
#include "kelm/structure/formats.hpp"
#include "kelm/structure/projection.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/interner.hpp"

namespace projection_test {

namespace ks = kelm::structure;
using ks::testing::ScratchDir;

namespace {

ks::StructureData atoms_data(int n) {
  ks::StructureData s;
  for (int i = 0; i < n; ++i) {
    ks::StructureAtom a;
    a.name = " ca ";
    a.element = "C";
    a.resname = "ala";
    a.resid = i;
    a.coords = {float(i), 0, 0};
    s.atoms.push_back(a);
  }
  return s;
}

std::string text(const sylo::core::System& s, std::uint32_t id) {
  return std::string(s.text_or_empty(id));
}

}  // namespace

TEST(Projection, ColumnsAndMasses) {
  auto s = atoms_data(3);
  s.atoms[1].chain = U' ';
  s.atoms[2].element = "cl";
  auto sys = ks::structure_project_into_system(s);
  ASSERT_TRUE(sys) << sys.error().to_string();
  EXPECT_EQ(text(*sys, sys->atoms.name[0]), "CA");
  EXPECT_EQ(text(*sys, sys->atoms.resname[0]), "ALA");
  EXPECT_EQ(text(*sys, sys->atoms.chain[0]), "A");
  EXPECT_EQ(text(*sys, sys->atoms.chain[1]), "");
  EXPECT_EQ(text(*sys, sys->atoms.element[2]), "CL");
  EXPECT_FLOAT_EQ(sys->atoms.mass[0], 12.011f);
  EXPECT_FLOAT_EQ(sys->atoms.mass[2], 35.45f);  // any letter case: mmCIF writes "CL"
  EXPECT_EQ(sys->atoms.resid[2], 2);
  ASSERT_TRUE(sys->positions0);
  EXPECT_EQ(sys->positions0->at(2), (sylo::core::Float4{2, 0, 0, 1}));

  auto empty = ks::structure_project_into_system({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(),
            "invalid structure data: cannot project empty molecule into system");
  s.bonds = {{0, 3}};
  auto bad = ks::structure_project_into_system(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "invalid structure data: bond index outside system atom count");
}

TEST(Projection, RepeatedTextsKeepTheirIds) {
  // Texts of every length around the short ones a column remembers, in
  // any case, padded or not, many more than it remembers, repeated: each
  // atom's texts are its own, with ids in first-seen order.
  ks::StructureData s;
  for (int round = 0; round < 3; ++round)
    for (int k = 0; k < 700; ++k) {
      ks::StructureAtom& a = s.atoms.emplace_back();
      a.name = std::string(static_cast<std::size_t>(k % 10), static_cast<char>('a' + k % 26));
      if (k % 7 == 0) a.name = " " + a.name + " ";
      if (k % 11 == 0) a.name += std::to_string(k);
      a.resname = k % 3 ? fmt::format("R{}", k % 40) : fmt::format("r{}", k % 40);
      a.chain = static_cast<char32_t>(U'A' + (k / 50) % 3);
      a.element = k % 4 ? "C" : (k % 8 ? "cl" : "");
      a.resid = k;
    }
  auto sys = ks::structure_project_into_system(s);
  ASSERT_TRUE(sys) << sys.error().to_string();
  sylo::core::StringInterner ref;
  std::vector<std::uint8_t> lower;
  for (std::size_t i = 0; i < s.atoms.size(); ++i) {
    const ks::StructureAtom& a = s.atoms[i];
    std::string chain;
    ks::append_utf8(chain, a.chain);
    const std::uint32_t ids[] = {ref.intern_upper(ks::ws_trim(a.name)),
                                 ref.intern_upper(a.resname), ref.intern_upper(chain),
                                 ref.intern_upper(a.element)};
    const std::uint32_t got[] = {sys->atoms.name[i], sys->atoms.resname[i], sys->atoms.chain[i],
                                 sys->atoms.element[i]};
    ASSERT_EQ(std::vector<std::uint32_t>(std::begin(got), std::end(got)),
              std::vector<std::uint32_t>(std::begin(ids), std::end(ids)))
        << "atom " << i << " '" << a.name << "'";
    // Lookups compare the upper-cased ids; the names stay as given.
    EXPECT_EQ(sys->name_given(i), ks::ws_trim(a.name)) << "atom " << i;
    EXPECT_EQ(sys->resname_given(i), a.resname) << "atom " << i;
    lower.push_back(a.resname[0] == 'r');
    const float weight = a.element.empty() ? 0.0f : a.element == "C" ? 12.011f : 35.45f;
    EXPECT_FLOAT_EQ(sys->atoms.mass[i], weight);
  }
  EXPECT_EQ(sys->atoms.resname_lower, lower);
  // No lower-case residue name: no column.
  for (auto& a : s.atoms) a.resname = "SOL";
  auto upper = ks::structure_project_into_system(s);
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->atoms.resname_lower.empty());
  EXPECT_TRUE(upper->atoms.resname_given.empty());
}

TEST(Projection, OptionalColumns) {
  auto s = atoms_data(3);
  // Nothing given: no charges, segments or codes, whatever the records hold.
  auto plain = ks::structure_project_into_system(s);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->atoms.charge.empty());
  EXPECT_TRUE(plain->atoms.segid.empty());
  EXPECT_TRUE(plain->atoms.insertion_code.empty());

  s.charges_given = true;
  s.atoms[0].charge = -0.5f;
  s.atoms[1].segid = " proa ";
  s.atoms[2].pdb.emplace().insertion_code = U'b';
  s.atoms[1].pdb.emplace().insertion_code = U' ';  // a blank column is no code
  s.atoms[2].mass = 13.5f;                         // the file's own mass wins
  auto sys = ks::structure_project_into_system(s, /*with_positions=*/false);
  ASSERT_TRUE(sys) << sys.error().to_string();
  EXPECT_EQ(sys->atoms.charge, (std::vector<float>{-0.5f, 0.0f, 0.0f}));
  ASSERT_EQ(sys->atoms.segid.size(), 3u);
  EXPECT_EQ(text(*sys, sys->atoms.segid[0]), "");
  EXPECT_EQ(text(*sys, sys->atoms.segid[1]), "PROA");
  ASSERT_EQ(sys->atoms.insertion_code.size(), 3u);
  EXPECT_EQ(text(*sys, sys->atoms.insertion_code[1]), "");
  EXPECT_EQ(text(*sys, sys->atoms.insertion_code[2]), "b");  // as the file writes it
  EXPECT_FLOAT_EQ(sys->atoms.mass[2], 13.5f);
  EXPECT_FALSE(sys->positions0);
  // The other texts keep the ids they have without the new columns.
  EXPECT_EQ(sys->atoms.chain, plain->atoms.chain);
  EXPECT_EQ(sys->atoms.element, plain->atoms.element);
}

TEST(Projection, MoleculeIds) {
  // A ligand cut by a TER record, a water and an ion, no bond listed: the
  // molecules are what the implied bonds join, the TER parting none.
  ks::StructureData parts;
  for (auto [name, element, resname, x, y] :
       {std::tuple{"C1", "C", "LIG", 0.2f, 0.0f}, {"C2", "C", "LIG", 1.7f, 0.0f},
        {"O", "O", "HOH", 5.0f, 0.0f}, {"H1", "H", "HOH", 5.96f, 0.0f},
        {"H2", "H", "HOH", 4.76f, 0.93f}, {"NA", "NA", "NA", 10.0f, 0.0f}}) {
    ks::StructureAtom a;
    a.name = name;
    a.element = element;
    a.resname = resname;
    a.resid = resname == std::string_view("LIG") ? 1 : resname == std::string_view("HOH") ? 2 : 3;
    a.coords = {x, y, 0.0f};
    parts.atoms.push_back(a);
  }
  parts.ter_after = {0, 4};
  parts.bonds_partial = true;
  auto joined = ks::structure_project_into_system(parts);
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(joined->molecule_id, (std::vector<std::uint32_t>{1, 1, 2, 2, 2, 3}));
  // C2 across the x face of the file's cell: joined at the nearest image.
  parts.atoms[1].coords[0] = 28.9f;
  auto open = ks::structure_project_into_system(parts);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->molecule_id, (std::vector<std::uint32_t>{1, 2, 3, 3, 3, 4}));
  parts.box_matrix = ks::BoxMatrix{{{30, 0, 0}, {0, 30, 0}, {0, 0, 30}}};
  auto cell = ks::structure_project_into_system(parts);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->molecule_id, joined->molecule_id);
  ASSERT_TRUE(cell->positions0_cell);
  EXPECT_EQ((*cell->positions0_cell)[4], 30.0f);

  // Two chains' cysteines parted by a TER record, their SG 2.05 Å apart:
  // the disulfide makes them one molecule.
  ks::StructureData bridged;
  for (auto [name, element, chain, x] : {std::tuple{"CB", "C", U'A', 0.0f}, {"SG", "S", U'A', 1.8f},
                                         {"SG", "S", U'B', 3.85f}, {"CB", "C", U'B', 5.65f}}) {
    ks::StructureAtom a;
    a.name = name;
    a.element = element;
    a.resname = "CYS";
    a.chain = chain;
    a.resid = chain == U'A' ? 1 : 2;
    a.coords = {x, 0.0f, 0.0f};
    bridged.atoms.push_back(a);
  }
  bridged.ter_after = {1};
  bridged.bonds_partial = true;
  auto bridge = ks::structure_project_into_system(bridged);
  ASSERT_TRUE(bridge) << bridge.error().to_string();
  EXPECT_EQ(bridge->molecule_id, (std::vector<std::uint32_t>{1, 1, 1, 1}));

  auto s = atoms_data(6);
  s.ter_after = {1, 3};
  s.bonds = {{0, 5}};  // every bond listed: its components, TER or not
  auto bonded = ks::structure_project_into_system(s);
  ASSERT_TRUE(bonded);
  EXPECT_EQ(bonded->molecule_id, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 1}));

  auto three = atoms_data(3);
  three.atoms[2].mol_id = 2;
  three.bonds = {{1, 2}};
  auto own = ks::structure_project_into_system(three);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->molecule_id, (std::vector<std::uint32_t>{1, 1, 2}));
}

TEST(Projection, FromFileFormats) {
  ScratchDir dir;
  // Garbled or missing serials and residue numbers take their fall-backs,
  // as the registry and the trajectory reader read them.
  std::string pdb =
      "ATOM      1  N   ALA A   x       1.000   2.000   3.000  1.00  0.00\n"
      "ATOM    3$8  CA  ALA A           1.000   2.000   3.000  1.00  0.00\n";
  auto sys = ks::system_from_structure_file(dir.write("a.pdb", pdb));
  ASSERT_TRUE(sys) << sys.error().to_string();
  EXPECT_EQ(sys->atoms.resid, (std::vector<std::int32_t>{1, 1}));
  EXPECT_FLOAT_EQ(sys->atoms.mass[1], 12.011f);

  auto by_format = ks::system_from_structure_file(dir.file("a.pdb"), " PDBQT ");
  ASSERT_TRUE(by_format);
  // Records that show their format, under a name that tells nothing: read
  // as what they hold; text its first lines do not tell: refused.
  for (const char* name : {"a.mdp", "noext", "frame.pdb.1"}) {
    auto r = ks::system_from_structure_file(dir.write(name, pdb));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->n_atoms(), 2u);
  }
  for (auto [name, key] : {std::pair{"a.mdp", "mdp"}, {"noext", ""}}) {
    auto r = ks::system_from_structure_file(dir.write(name, "integrator = md\nnsteps = 10\n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("parse error: unsupported structure or topology format '{}' for {}: it "
                          "holds text whose first lines name no format: if it is one of pdb, "
                          "pdbqt, gro, cif, xyz, txyz, pqr, g96, lammps-data, give format=; "
                          "expected one of: pdb, ent, brk, pdbqt, gro, cif, pdbx, mmcif, mol2, "
                          "xyz, txyz, tinker, arc, pqr, crd, cor, g96, gromos96, lmp, lammps, "
                          "lammps-data, data, prmtop, parm7, top, topo, psf, xpsf, vpsf, h5",
                          key, dir.file(name)));
  }
  // AMBER coordinates alone, by name or by what a .crd holds, are no topology.
  const std::string restart = "ACE\n    2  0.0000000E+00\n   1.0   2.0   3.0   4.0   5.0   6.0\n";
  for (auto [name, format] : {std::pair{"a.inpcrd", ""}, {"a.rst7", ""}, {"a.crd", ""},
                              {"a.txt", "rst"}, {"b.txt", " Amber "}}) {
    auto r = ks::system_from_structure_file(dir.write(name, restart),
                                            *format ? std::optional<std::string_view>(format)
                                                    : std::nullopt);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), "parse error: " + dir.file(name) +
                                         ": AMBER coordinates hold no topology: give from_file "
                                         "the .prmtop, and open this file as a trajectory beside "
                                         "its system (open_trajectory_auto(path, system) or "
                                         "PyTrajectory.open_inpcrd)")
        << name;
  }
  // The PDB archive's .ent is PDB.
  auto ent = ks::system_from_structure_file(dir.write("a.ent", pdb));
  ASSERT_TRUE(ent) << ent.error().to_string();
  EXPECT_EQ(ent->n_atoms(), 2u);
  // GRO is read strictly: a missing box line is an error.
  auto gro = ks::system_from_structure_file(
      dir.write("a.gro", "t\n1\n    1SOL     OW    1   0.126   1.624   1.679\n"));
  ASSERT_FALSE(gro);
  EXPECT_EQ(gro.error().to_string(),
            "parse error: " + dir.file("a.gro") + ": GRO missing box line");
}

TEST(Projection, GroFixtureMasses) {
  KS_FIXTURE(box, "engine/box.gro");
  auto water = ks::system_from_structure_file(box);
  ASSERT_TRUE(water) << water.error().to_string();
  ASSERT_EQ(water->n_atoms(), 1044u);
  for (std::size_t i = 0; i < water->n_atoms(); ++i)
    EXPECT_FLOAT_EQ(water->atoms.mass[i], i % 3 == 0 ? 15.999f : 1.008f);

  KS_FIXTURE(adk, "peer/adk_oplsaa.gro");
  auto sys = ks::system_from_structure_file(adk);
  ASSERT_TRUE(sys) << sys.error().to_string();
  ASSERT_EQ(sys->n_atoms(), 47681u);
  std::map<std::string, int> elements;
  std::map<std::string, float> masses;
  for (std::size_t i = 0; i < sys->n_atoms(); ++i) {
    std::string e = text(*sys, sys->atoms.element[i]);
    ++elements[e];
    masses[e] = sys->atoms.mass[i];
  }
  // MW is the TIP4P virtual site, of no element; the sodium ions sit alone
  // in their residues.
  EXPECT_EQ(
      elements,
      (std::map<std::string, int>{
          {"", 11084}, {"C", 1040}, {"H", 23853}, {"N", 289}, {"NA", 4}, {"O", 11404}, {"S", 7}}));
  EXPECT_FLOAT_EQ(masses["C"], 12.011f);
  EXPECT_FLOAT_EQ(masses["N"], 14.007f);
  EXPECT_FLOAT_EQ(masses["S"], 32.06f);
  EXPECT_FLOAT_EQ(masses["NA"], 22.99f);
  EXPECT_FLOAT_EQ(masses[""], 0.0f);
  EXPECT_EQ(text(*sys, sys->atoms.name[1]), "H1");
  EXPECT_FLOAT_EQ(sys->positions0->front().x, 52.02f);
  // Molecules from the implied bonds: the protein, four ions and each
  // TIP4P water with its MW site.
  ASSERT_EQ(sys->molecule_id.size(), sys->n_atoms());
  EXPECT_EQ(*std::ranges::max_element(sys->molecule_id), 1u + 4u + 11084u);
}

// from_file projects a GRO's parsed lines straight into columns: the System
// is the one its atom records project into, text for text.
TEST(Projection, GroLinesProjectAsTheirRecords) {
  ScratchDir dir;
  const std::string small = dir.write(
      "small.gro",
      "odd names, a wrapped residue number, short lines\n6\n"
      "99999SOL     OW    1   0.126   1.624   1.679\n"
      "99999SOL    HW1    2   0.190   1.661   1.747\n"
      "    0SOL    HW2    3   0.177   1.568   1.613\n"
      "    0SOL     MW    4   0.140   1.617   1.680\n"
      "1 Na 123 1.5 1.5 1.5\n"
      "    2lig     C1    6   0.500   0.500   0.500\n"
      "   3.00000   3.00000   3.00000   0.00000   0.00000   0.50000   0.00000   0.00000   0.10000\n");
  KS_FIXTURE(box, "engine/box.gro");
  KS_FIXTURE(adk, "peer/adk_oplsaa.gro");
  for (const std::string& path : {small, box, adk}) {
    SCOPED_TRACE(path);
    auto lines = ks::system_from_structure_file(path);
    ASSERT_TRUE(lines) << lines.error().to_string();
    auto records = ks::structure_read_gro(path, true);
    ASSERT_TRUE(records) << records.error().to_string();
    auto projected = ks::structure_project_into_system(*records);
    ASSERT_TRUE(projected) << projected.error().to_string();
    const auto& a = *lines;
    const auto& b = *projected;
    // Every column, ids and all, and the texts the ids stand for.
    EXPECT_TRUE(a.atoms == b.atoms);
    ASSERT_EQ(a.strings.size(), b.strings.size());
    for (std::uint32_t id = 0; id < a.strings.size(); ++id) EXPECT_EQ(text(a, id), text(b, id));
    ASSERT_TRUE(a.positions0 && b.positions0);
    ASSERT_EQ(a.positions0->size(), b.positions0->size());
    for (std::size_t i = 0; i < a.positions0->size(); ++i) {
      const auto p = (*a.positions0)[i], q = (*b.positions0)[i];
      EXPECT_TRUE(p.x == q.x && p.y == q.y && p.z == q.z && p.w == q.w) << i;
    }
    EXPECT_EQ(a.positions0_cell, b.positions0_cell);
    EXPECT_EQ(a.bonds, b.bonds);
    EXPECT_EQ(a.molecule_id, b.molecule_id);
    EXPECT_EQ(a.bonds_partial, b.bonds_partial);
  }
  // The small file's own readings: X for a name without a letter, the
  // residue number on past its wrap, the box in Å.
  auto s = ks::system_from_structure_file(small);
  ASSERT_TRUE(s);
  EXPECT_EQ(text(*s, s->atoms.element[4]), "X");
  EXPECT_EQ(s->atoms.resid[2], 100000);
  EXPECT_FLOAT_EQ((*s->positions0_cell)[7], 1.0f);
}

TEST(Projection, TopFileIsAnAmberTopology) {
  KS_FIXTURE(parm, "peer/Amber/ace_mbondi3.parm7");
  ScratchDir dir;
  std::filesystem::copy_file(parm, dir.file("system.top"));
  auto top = ks::structure_read_prmtop(parm);
  ASSERT_TRUE(top) << top.error().to_string();
  auto sys = ks::system_from_structure_file(dir.file("system.top"));
  ASSERT_TRUE(sys) << sys.error().to_string();
  EXPECT_EQ(sys->n_atoms(), top->atom_names.size());
  EXPECT_EQ(sys->gb_radius.size(), sys->n_atoms());
}
}  // namespace projection_test
