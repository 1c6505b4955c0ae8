#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "helpers.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/formats.hpp"
#include "kelm/structure/projection.hpp"

namespace pdb_test {

namespace ks = kelm::structure;
using ks::testing::ScratchDir;
using ks::testing::slurp;

namespace {

// A standard ATOM record.
std::string atom_line(int serial, const char* name, const char* resname, char chain, int resid,
                      float x, float y, float z, const char* element = "", char alt = ' ') {
  return fmt::format(
      "ATOM  {:>5} {:<4}{}{:>3} {}{:>4}    {:>8.3f}{:>8.3f}{:>8.3f}  1.00  0.00          {:>2}\n",
      serial, name, alt, resname, chain, resid, x, y, z, element);
}

ks::ParsedPdb parse(const std::string& text, ks::PdbReadOptions o = {}) {
  auto r = ks::structure_parse_pdb(text, o);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : ks::ParsedPdb{};
}

ks::StructureAtom make_atom(std::string name, std::string resname, int resid,
                            std::array<float, 3> xyz, std::string element = "C") {
  ks::StructureAtom a;
  a.name = std::move(name);
  a.resname = std::move(resname);
  a.resid = resid;
  a.coords = xyz;
  a.element = std::move(element);
  return a;
}

ks::StructureAtom with_extras(float occupancy, float b_factor) {
  ks::StructureAtom a = make_atom("C", "LIG", 1, {0, 0, 0});
  a.pdb.emplace();
  a.pdb->occupancy = occupancy, a.pdb->b_factor = b_factor;
  return a;
}

}  // namespace

TEST(PdbRead, ModelsTerAndConect) {
  std::string text;
  for (int m = 1; m <= 3; ++m) {
    text += fmt::format("MODEL     {}\n", m);
    text += atom_line(1, "N", "ALA", 'A', 1, m, 0, 0);
    text += atom_line(2, "CA", "ALA", 'A', 1, m, 1, 0);
    text += "ENDMDL\n";
  }
  text += "CONECT    1    2\n";
  ks::PdbReadOptions first{true, false, true, false, true};
  auto one = parse(text, first);
  EXPECT_EQ(one.atoms.size(), 2u);
  // CONECT after the last ENDMDL (bilayers, NMR entries) bonds the atoms
  // read: the first model's, or each model's.
  using Bonds = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(one.bonds, (Bonds{{0, 1}}));
  auto all = parse(text, {true, false, true, false, false});
  ASSERT_EQ(all.atoms.size(), 6u);
  EXPECT_EQ(all.atoms[4].x, 3.0f);
  EXPECT_EQ(all.bonds, (Bonds{{0, 1}, {2, 3}, {4, 5}}));
  // Records after the first model are passed over, but for CONECT.
  EXPECT_EQ(parse(text + "ATOM  xxxxx\nTER\n", first).ter_after, std::vector<std::size_t>{});

  // TER before any atom adds nothing; two TERs after one atom add one entry.
  std::string ter = "TER\n" + atom_line(1, "O", "HOH", 'W', 1, 0, 0, 0) + "TER\nTER\n" +
                    atom_line(2, "O", "HOH", 'W', 2, 0, 0, 0) +
                    "CONECT    1    2    1\nCONECT    2    1\n";
  auto t = parse(ter);
  EXPECT_EQ(t.ter_after, (std::vector<std::size_t>{0}));
  EXPECT_EQ(t.atoms.size(), 2u);
  EXPECT_EQ(t.bonds, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));

  // END, and ENDMDL without MODEL, close a frame that holds atoms, as VMD
  // writes frames: the structure is the first, and CONECT bonds its atoms.
  // PDBQT's ENDROOT and ENDBRANCH, and records with more than blanks after
  // END, are not END.
  auto frame = [](int f) {
    return atom_line(1, "N", "ALA", 'A', 1, f, 0, 0) + atom_line(2, "CA", "ALA", 'A', 1, f, 1, 0);
  };
  const std::string conect = "CONECT    1    2\n";
  const std::string ligand = "ROOT\n" + atom_line(1, "C1", "LIG", 'A', 1, 1, 0, 0) +
                             "ENDROOT\nBRANCH   1   2\n" +
                             atom_line(2, "O1", "LIG", 'A', 1, 1, 1, 0) +
                             "ENDBRANCH   1   2\nTORSDOF 1\n";
  struct Case {
    std::string text;
    std::size_t first, all;  // atoms of the first frame, of every frame
    Bonds bonds;             // of the first frame
  } frames[] = {
      {frame(1) + "END\n" + frame(2) + "END\n" + frame(3) + "END\n" + conect, 2, 6, {{0, 1}}},
      {frame(1) + "ENDMDL\n" + frame(2) + "ENDMDL\n" + frame(3) + "ENDMDL\nEND\n" + conect, 2, 6,
       {{0, 1}}},
      {conect + frame(1) + "END   \n" + frame(2), 2, 4, {{0, 1}}},
      // One frame: its last atoms of a serial take it.
      {frame(1) + "ENDX\n" + frame(2) + "END frame\n" + frame(3) + conect, 6, 6, {{4, 5}}},
      {ligand + conect, 2, 2, {{0, 1}}},
  };
  for (const auto& c : frames) {
    auto one = parse(c.text, first);
    EXPECT_EQ(one.atoms.size(), c.first) << c.text;
    EXPECT_EQ(one.atoms[0].x, 1.0f) << c.text;
    EXPECT_EQ(one.bonds, c.bonds) << c.text;
    auto every = parse(c.text, {true, false, true, false, false});
    EXPECT_EQ(every.atoms.size(), c.all) << c.text;
    Bonds each;  // the same serials in every frame
    for (std::size_t k = 0; k < c.all; k += c.first) each.emplace_back(k, k + 1);
    if (c.first == 2) {
      EXPECT_EQ(every.bonds, each) << c.text;
    }
  }
}

TEST(PdbRead, FilesJoinedWithCat) {
  // Blocks closed by END, ENDMDL or MODEL, up to the end of the first model,
  // that do not all repeat the first's atoms (count, names, residue names)
  // are files joined with `cat`: one structure of all their atoms, each
  // file's CONECT records, residue numbers and alternate locations its own.
  // Blocks that repeat it are frames (the first is the structure); atoms
  // that no END closes after them are a frame cut short where they repeat
  // the structure's first atoms, not part of it, and another file otherwise.
  using Bonds = std::vector<std::pair<std::size_t, std::size_t>>;
  auto block = [](int n, float x0, const char* resname = "ALA", int resid = 1) {
    std::string t;
    for (int k = 0; k < n; ++k)
      t += atom_line(k + 1, fmt::format("C{}", k + 1).c_str(), resname, 'A', resid, x0 + k, 0, 0);
    return t;
  };
  const std::string receptor = block(4, 0) + "CONECT    1    2\nEND\n";
  const std::string ligand = block(3, 10, "LIG") + "CONECT    1    3\nEND\n";
  // Atom 2 of a block at locations A and B: the block keeps two atoms.
  const std::string n_a = atom_line(1, "N", "SER", 'A', 1, 0, 0, 0),
                    ca_a = atom_line(2, "CA", "SER", 'A', 1, 1, 0, 0, "", 'A'),
                    ca_b = atom_line(3, "CA", "SER", 'A', 1, 2, 0, 0, "", 'B');
  struct Case {
    std::string text;
    std::vector<float> xs;  // of the structure's atoms
    Bonds bonds;
  } cases[] = {
      {receptor + ligand, {0, 1, 2, 3, 10, 11, 12}, {{0, 1}, {4, 6}}},
      {block(4, 0) + "ENDMDL\n" + block(3, 10) + "ENDMDL\n", {0, 1, 2, 3, 10, 11, 12}, {}},
      // A record after END follows the block before it.
      {block(2, 0) + "END\nCONECT    1    2\n" + block(1, 5) + "END\n" + block(2, 7) +
           "CONECT    1    2\nEND\n",
       {0, 1, 5, 7, 8},
       {{0, 1}, {3, 4}}},
      {block(4, 0) + "END\n" + block(3, 10) + "END\n" + block(2, 20), {0, 1, 2, 3, 10, 11, 12}, {}},
      // The first model is one more block, the models after it frames.
      {receptor + ligand + "MODEL 1\n" + block(7, 30) + "ENDMDL\nMODEL 2\n" + block(7, 40) +
           "ENDMDL\n",
       {0, 1, 2, 3, 10, 11, 12, 30, 31, 32, 33, 34, 35, 36},
       {{0, 1}, {4, 6}}},
      {block(3, 0, "LIG") + "END\nMODEL 1\n" + block(3, 10, "XYZ") + "ENDMDL\nEND\n",
       {0, 1, 2, 10, 11, 12}, {}},
      {block(3, 0) + "END\nMODEL 1\n" + block(3, 10) + "ENDMDL\nEND\n", {0, 1, 2}, {}},
      {block(3, 0) + "MODEL 1\n" + block(3, 10, "XYZ") + "ENDMDL\nEND\n", {0, 1, 2, 10, 11, 12},
       {}},
      // One count, other atoms: files joined, a last one without END too.
      {block(3, 0, "LIG") + "END\n" + block(3, 10, "XYZ") + "END\n", {0, 1, 2, 10, 11, 12}, {}},
      {receptor + block(2, 10, "LIG"), {0, 1, 2, 3, 10, 11}, {{0, 1}}},
      // One count: frames, CONECT records bonding the first.
      {block(3, 0) + "END\n" + block(3, 1) + "END\n" + block(3, 2) + "CONECT    1    3\nEND\n",
       {0, 1, 2},
       {{0, 2}}},
      {n_a + ca_a + ca_b + "END\n" + atom_line(1, "N", "SER", 'B', 2, 5, 0, 0) +
           atom_line(2, "CA", "SER", 'B', 2, 6, 0, 0) + "END\n",
       {0, 1}, {}},
      {n_a + ca_a + ca_b + "END\n" + block(2, 5) + "END\n", {0, 1, 5, 6}, {}},
      {block(4, 0) + "END\n" + block(3, 10), {0, 1, 2, 3}, {}},  // the second cut short
      // Each file's locations are its own: the B atom of the second is kept.
      {n_a + ca_a + "END\n" + ca_b + "END\n", {0, 1, 2}, {}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.text, {true, false, true, false, true});
    std::vector<float> xs;
    for (const auto& a : p.atoms) xs.push_back(a.x);
    EXPECT_EQ(xs, c.xs) << c.text;
    EXPECT_EQ(p.bonds, c.bonds) << c.text;
  }
  // Read whole, the files are the same models, each with its own bonds.
  auto all = parse(receptor + ligand + receptor, {true, false, true, false, false});
  EXPECT_EQ(all.atoms.size(), 11u);
  EXPECT_EQ(all.bonds, (Bonds{{0, 1}, {4, 6}, {7, 8}}));
  // Residue numbers go on within a file, not across files.
  auto wrapped = parse(block(2, 0, "SOL", 9999) + "END\n" + block(1, 5, "LIG", 0) + "END\n", {});
  std::vector<std::int32_t> resids;
  for (const auto& a : wrapped.atoms) resids.push_back(a.resid);
  EXPECT_EQ(resids, (std::vector<std::int32_t>{9999, 9999, 0}));
  // Every route that reads PDB files.
  ScratchDir dir;
  const std::string path = dir.write("complex.pdb", receptor + ligand);
  auto reg = ks::structure_read_file(path, {});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->atoms.size(), 7u);
  EXPECT_EQ(reg->bonds, (std::vector<ks::BondPair>{{0, 1}, {4, 6}}));
  auto sys = ks::system_from_structure_file(path);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->atoms.resid.size(), 7u);
}

TEST(PdbRead, ResidueNumbersThatDoNotRead) {
  // Asterisks (VMD past 9999) and blanks go on from the residue before, as
  // OpenMM and MDTraj read them: a new residue at a change of residue name,
  // chain or insertion code, at a TER, or where an atom name comes again in
  // the residue. Hybrid-36 keeps its numbers.
  struct Row {
    const char* name;
    const char* resname;
    char chain;
    const char* resid;  // columns 23-27 (number and insertion code)
  };
  auto text = [](std::initializer_list<Row> rows) {
    std::string t;
    for (const Row& r : rows) {
      if (std::string_view(r.name) == "TER") {
        t += "TER\n";
        continue;
      }
      std::string l = atom_line(1, r.name, r.resname, r.chain, 1, 0, 0, 0);
      l.replace(22, 5, fmt::format("{:>5}", r.resid));
      t += l;
    }
    return t;
  };
  // Water residues with the numbers given, each of the atoms named.
  auto waters = [&](std::initializer_list<const char*> resids,
                    std::initializer_list<const char*> names) {
    std::string t;
    for (const char* r : resids)
      for (const char* n : names) t += text({{n, "SOL", 'W', r}});
    return t;
  };
  struct Case {
    std::string text;
    std::vector<std::int32_t> resids;
    bool numbered_or_asterisks = false;  // read alike with required fields
  } cases[] = {
      {waters({"9998 ", "9999 ", "**** ", "**** ", "     "}, {"O"}),
       {9998, 9999, 10000, 10001, 10002}},
      {waters({"9999 ", "**** ", "**** "}, {"OW", "HW1", "HW2"}),
       {9999, 9999, 9999, 10000, 10000, 10000, 10001, 10001, 10001},
       true},
      // From 1 at the start; residue name, chain, insertion code and TER
      // part residues; a number again stands for itself.
      {text({{"N", "ALA", 'A', "     "}, {"CA", "ALA", 'A', "     "}, {"N", "GLY", 'A', "     "},
             {"N", "GLY", 'B', "     "}, {"CA", "GLY", 'B', "    A"}, {"TER", "", ' ', ""},
             {"C", "GLY", 'B', "    A"}, {"N", "SER", 'B', "   7 "}, {"CA", "SER", 'B', "   7 "},
             {"N", "THR", 'B', "xx   "}}),
       {1, 1, 2, 3, 4, 5, 7, 7, 8}},
      {text({{"N", "ALA", 'A', "9999 "}, {"N", "GLY", 'A', "A000 "}, {"N", "SER", 'A', "A001 "},
             {"N", "THR", 'A', "**** "}, {"CA", "THR", 'A', "**** "}, {"N", "THR", 'A', "**** "}}),
       {9999, 10000, 10001, 10002, 10002, 10003},
       true},
      {text({{"N", "ALA", 'A', "   5 "}, {"CA", "ALA", 'A', "**** "}, {"C", "ALA", 'A', "     "}}),
       {5, 5, 5}},
  };
  ks::PdbReadOptions req{true, false, true, true, true};
  for (const auto& c : cases) {
    std::vector<std::int32_t> got;
    for (const auto& a : parse(c.text).atoms) got.push_back(a.resid);
    EXPECT_EQ(got, c.resids) << c.text;
    if (!c.numbered_or_asterisks) continue;
    std::vector<std::int32_t> strict;
    for (const auto& a : parse(c.text, req).atoms) strict.push_back(a.resid);
    EXPECT_EQ(strict, c.resids) << c.text;
  }
  // Every route that reads PDB residue numbers.
  ScratchDir dir;
  const std::string path = dir.write("wrapped.pdb", cases[1].text);
  auto reg = ks::structure_read_file(path, {});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->atoms[6].resid, 10001);
  auto sys = ks::system_from_structure_file(path);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->atoms.resid[6], 10001);
}

TEST(PdbRead, VmdHexadecimalResidueNumbers) {
  // VMD writes residues 10000-65535 as four hexadecimal digits: once 2710
  // follows 9999, every later residue field of that model is hexadecimal,
  // in either case, as MDTraj reads them. A decimal wrap (9999, 0, 1), 2710
  // after another number, and hybrid-36 keep their readings.
  auto rows = [](std::initializer_list<const char*> resids) {
    std::string t;
    int k = 0;
    for (const char* r : resids) {
      std::string l = atom_line(++k, "C", "ALA", 'A', 1, 0, 0, 0);
      t += l.replace(22, 4, fmt::format("{:>4}", r));
    }
    return t;
  };
  struct Case {
    std::string text;
    std::vector<std::int32_t> resids;
  } cases[] = {
      {rows({"9998", "9999", "2710", "2711", "2af8"}), {9998, 9999, 10000, 10001, 11000}},
      {rows({"9999", "2710", "2AF8", "A000", "a000"}), {9999, 10000, 11000, 40960, 40960}},
      {rows({"9999", "2710", "ffff", "****"}), {9999, 10000, 65535, 65536}},
      {rows({"9998", "9999", "0", "1", "2710"}), {9998, 9999, 10000, 10001, 12710}},
      {rows({"9997", "2710", "2711"}), {9997, 2710, 2711}},
      {rows({"9999", "2715"}), {9999, 12715}},
      {rows({"9999", "A000", "A001"}), {9999, 10000, 10001}},
      // Per model: the second model's 2710 follows no 9999.
      {"MODEL 1\n" + rows({"9999", "2710", "2af8"}) + "ENDMDL\nMODEL 2\n" + rows({"2710"}) +
           "ENDMDL\n",
       {9999, 10000, 11000, 2710}},
  };
  for (bool required : {false, true}) {
    for (const auto& c : cases) {
      std::vector<std::int32_t> got;
      for (const auto& a : parse(c.text, {true, false, true, required, false}).atoms)
        got.push_back(a.resid);
      EXPECT_EQ(got, c.resids) << c.text;
    }
  }
  // Outside that rule a lower-case hexadecimal field is no number.
  EXPECT_EQ(ks::structure_parse_pdb(rows({"9998", "2af8"}), {true, false, true, true, false})
                .error()
                .to_string(),
            "parse error: line 2: invalid resid '2af8'");
}

TEST(PdbRead, ExtraPointsAreMassless) {
  // An element column EP or LP, in any case, is a massless site without an
  // element, whatever its name (OM would be oxygen); the writer writes an
  // atom without an element as EP, which reads back the same.
  std::string t = atom_line(1, "OW", "SWM", 'W', 1, 0, 0, 0, "O");
  for (const char* col : {"EP", "ep", "LP", "Lp"})
    t += atom_line(2, "OM", "SWM", 'W', 1, 0, 0, 0, col);
  t += atom_line(3, "CA", "CAL", 'W', 2, 0, 0, 0, "CA");
  ScratchDir dir;
  auto data = ks::structure_read_file(dir.write("ep.pdb", t), {});
  ASSERT_TRUE(data);
  std::vector<std::string> elements;
  for (const auto& a : data->atoms) elements.push_back(a.element);
  EXPECT_EQ(elements, (std::vector<std::string>{"O", "", "", "", "", "Ca"}));
  auto sys = ks::system_from_structure_file(dir.file("ep.pdb"));
  ASSERT_TRUE(sys);
  EXPECT_FLOAT_EQ(sys->atoms.mass[0], 15.999f);
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(sys->atoms.mass[i], 0.0f);
  ASSERT_TRUE(ks::structure_write_pdb(*data, dir.file("out.pdb"), {}));
  const std::string out = slurp(dir.file("out.pdb"));
  EXPECT_EQ(out.substr(out.find('\n') + 77, 2), "EP");
  auto back = ks::structure_read_file(dir.file("out.pdb"), {});
  ASSERT_TRUE(back);
  for (std::size_t i = 0; i < data->atoms.size(); ++i)
    EXPECT_EQ(back->atoms[i].element, data->atoms[i].element) << i;
}

TEST(PdbRead, FieldsDefaultsAndElements) {
  // Alternate locations: only A is kept, and serial fall-backs count kept atoms.
  std::string text = atom_line(1, "N", "GLY", ' ', 1, 1, 2, 3, "", 'A') +
                     atom_line(2, "N", "GLY", ' ', 1, 1, 2, 3, "", 'B');
  text += "ATOM  xxxxx  CA  GLY     1       1.000   2.000   3.000\n";  // exactly 54 bytes
  auto p = parse(text);
  ASSERT_EQ(p.atoms.size(), 2u);
  EXPECT_EQ(p.atoms[1].serial, 2);
  EXPECT_EQ(p.atoms[1].occupancy, 1.0f);
  EXPECT_EQ(p.atoms[1].b_factor, 0.0f);
  EXPECT_EQ(p.atoms[1].segid, "");
  EXPECT_EQ(p.atoms[1].element, "C");  // a name in a residue of several atoms: first letter

  // An element column that names no element leaves it to the name; PDBQT
  // reads the AutoDock type from columns 78-79.
  auto qt_line = [](const char* name, const char* type) {
    std::string l = fmt::format("ATOM      1 {:<4} LIG A   1       0.000   0.000   0.000  1.00  0.00"
                                "    -0.300",
                                name);
    l.resize(77, ' ');
    return l + type + "\n";
  };
  std::string oa = qt_line("O1", "");
  oa.resize(76);
  EXPECT_EQ(parse(oa + "OA\n").atoms[0].element, "O");
  std::string qt = qt_line("C1", "A") + qt_line("CL1", "Cl") + qt_line("BR", "Br") +
                   qt_line("ZN", "Zn") + qt_line("N1", "NA") + qt_line("H1", "HD") +
                   qt_line("S1", "SA") + qt_line("O1", "OA") + qt_line("FE", "Fe") +
                   qt_line("OW", "W");
  auto qp = parse(qt, ks::pdbqt_read_options());
  std::vector<std::string> got;
  for (const auto& a : qp.atoms) got.push_back(a.element);
  EXPECT_EQ(got, (std::vector<std::string>{"C", "Cl", "Br", "Zn", "N", "H", "S", "O", "Fe", "O"}));
  EXPECT_EQ(qp.atoms[0].formal_charge, "");
  // Monatomic ions keep their two-letter symbol.
  std::string ions =
      atom_line(1, "NA", "NA", 'A', 1, 0, 0, 0) + atom_line(2, "CL", "CL", 'A', 2, 0, 0, 0) +
      atom_line(3, "CA", "ALA", 'A', 3, 0, 0, 0) + atom_line(4, "CB", "ALA", 'A', 3, 0, 0, 0);
  auto ion = parse(ions);
  EXPECT_EQ(ion.atoms[0].element, "Na");
  EXPECT_EQ(ion.atoms[1].element, "Cl");
  EXPECT_EQ(ion.atoms[2].element, "C");

  auto file = ks::structure_atom_from_pdb_line(p.atoms[0]);
  EXPECT_EQ(file.resname, "GLY");
  EXPECT_EQ(file.chain, U'A');  // blank chain
  ASSERT_TRUE(file.pdb);
  EXPECT_FALSE(file.pdb->formal_charge);
  EXPECT_EQ(file.pdb->alt_loc, U'A');
  auto blank = p.atoms[0];
  blank.resname = "   ";
  EXPECT_EQ(ks::structure_atom_from_pdb_line(blank).resname, "");  // as OpenMM and gemmi read it
}

TEST(PdbRead, Errors) {
  struct Case {
    std::string text;
    bool require;
    const char* message;
  } cases[] = {
      {"ATOM      1  N   ALA A   1                        \n", false, "parse error: invalid x ''"},
      {"ATOM      1  N   ALA A   1       1.00\n", false, "parse error: missing y field"},
      {"ATOM      1  N   ALA A   1       1.000\n", false, "parse error: invalid y ''"},
      {"ATOM      1  N   ALA A  ab       1.000   2.000   3.000\n", true,
       "parse error: invalid resid 'ab'"},
      {"ATOM     zz  N   ALA A   1       1.000   2.000   3.000\n", true,
       "parse error: invalid serial 'zz'"},
      {"ATOM         N   ALA A   1       1.000   2.000   3.000\n", true,
       "parse error: missing serial field"},
      {"ATOM      1\n", true, "parse error: missing name field"},
      {"REMARK nothing\nEND\n", false, "parse error: no atoms found in PDB"},
  };
  // Errors of a line name it.
  for (const auto& c : cases) {
    ks::PdbReadOptions o;
    o.require_fields = c.require;
    auto r = ks::structure_parse_pdb(c.text, o);
    ASSERT_FALSE(r) << c.text;
    std::string want = c.message;
    if (!want.ends_with("no atoms found in PDB")) want.insert(13, "line 1: ");
    EXPECT_EQ(r.error().to_string(), want);
  }
  // The file's error names the file once, and the line.
  ScratchDir dir;
  const std::string bad = dir.write("bad.pdb", "REMARK\n" + cases[0].text);
  auto r = ks::structure_read_pdb(bad, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(ks::fmt_structure_error(r.error()), "parse error: " + bad + ": line 2: invalid x ''");
  auto missing = ks::structure_read_pdb(dir.file("none.pdb"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ks::StructureError::Kind::Io);
  const std::string u =
      dir.write("u.pdb", atom_line(1, "N", "ALA", 'A', 1, 0, 0, 0) + "\xFF\n");
  auto utf = ks::structure_read_pdb(u, {});
  ASSERT_FALSE(utf);
  EXPECT_EQ(utf.error().to_string(),
            "io error: " + u + ": line 2: stream did not contain valid UTF-8");
  // Coordinates that the float syntax reads but no atom can stand at.
  for (const char* field : {"     nan", "     inf", "   -1e40"}) {
    std::string line = atom_line(1, "N", "ALA", 'A', 1, 0, 0, 0);
    line.replace(38, 8, field);
    auto nf = ks::structure_parse_pdb(line, {});
    ASSERT_FALSE(nf) << field;
    EXPECT_EQ(nf.error().to_string(),
              fmt::format("parse error: line 1: y coordinate '{}' is not a finite number",
                          std::string_view(field).substr(std::string_view(field).rfind(' ') + 1)));
  }
  // A quoted value is cut.
  std::string long_x = "ATOM      1  N   ALA A   1    " + std::string(300, 'x');
  EXPECT_LT(ks::structure_parse_pdb(long_x, {}).error().to_string().size(), 300u);
}

TEST(PdbRead, OtherProgramsConventions) {
  // CHARMM/NAMD residue names fill columns 18-21.
  std::string charmm = "ATOM      1  P   POPCX   1       0.000   0.000   0.000  1.00  0.00      MEMB\n"
                       "ATOM      2  OH2 TIP3X   2       0.000   0.000   0.000  1.00  0.00      TIP3\n";
  auto c = parse(charmm);
  EXPECT_EQ(c.atoms[0].resname, "POPC");
  EXPECT_EQ(c.atoms[1].resname, "TIP3");
  EXPECT_EQ(c.atoms[1].chain, U'X');

  // Overflowed serials take the atom's position, also with required fields;
  // CONECT records cannot name them. Other text is still refused.
  ks::PdbReadOptions req{true, false, true, true, true};
  for (const char* over : {"*****", "186a0", "A0000"}) {
    std::string t = atom_line(99999, "OW", "SOL", 'A', 1, 0, 0, 0);
    std::string o = atom_line(1, "OW", "SOL", 'A', 2, 0, 0, 0);
    o.replace(6, 5, over);
    t += o + o + fmt::format("CONECT99999{}\n", over);
    auto p = parse(t, req);
    ASSERT_EQ(p.atoms.size(), 3u) << over;
    EXPECT_EQ(p.atoms[1].serial, 2) << over;
    EXPECT_EQ(p.atoms[2].serial, 3) << over;
    EXPECT_TRUE(p.bonds.empty()) << over;
  }
  std::string junk = atom_line(1, "OW", "SOL", 'A', 1, 0, 0, 0);
  junk.replace(6, 5, "  1#2");
  EXPECT_EQ(ks::structure_parse_pdb(junk, req).error().to_string(),
            "parse error: line 1: invalid serial '1#2'");

  // Residue numbers wrapping at 9999 go on counting, per model.
  std::string wrapped;
  for (int m = 1; m <= 2; ++m) {
    wrapped += fmt::format("MODEL     {}\n", m);
    for (int r : {9998, 9999, 9999, 0, 1, 9999, 1, 5})
      wrapped += atom_line(1, "OW", "SOL", 'A', r, 0, 0, 0);
    wrapped += "ENDMDL\n";
  }
  std::vector<std::int32_t> resids;
  for (const auto& a : parse(wrapped, {true, false, true, false, false}).atoms)
    resids.push_back(a.resid);
  const std::vector<std::int32_t> one = {9998, 9999, 9999, 10000, 10001, 19999, 20001, 20005};
  std::vector<std::int32_t> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(resids, both);

  // Alternate locations: A (or blank) where an atom has it, else its first
  // location; TER marks move to the last atom kept; a bad line counts only
  // when it is kept.
  std::string alt = atom_line(1, "N", "SER", 'A', 1, 0, 0, 0) +
                    atom_line(2, "CA", "SER", 'A', 1, 1, 0, 0, "", 'B') +
                    atom_line(3, "CA", "SER", 'A', 1, 2, 0, 0, "", 'A') +
                    atom_line(4, "OG", "SER", 'A', 1, 3, 0, 0, "", 'B') +
                    "ATOM      5  OG CSER A   1       x.xxx   0.000   0.000\n"
                    "TER\n";
  auto a = parse(alt);
  ASSERT_EQ(a.atoms.size(), 3u);
  EXPECT_EQ(a.atoms[1].x, 2.0f);
  EXPECT_EQ(a.atoms[2].x, 3.0f);
  EXPECT_EQ(a.atoms[2].alt_loc, U'B');
  EXPECT_EQ(a.ter_after, std::vector<std::size_t>{2});
  std::string bad_kept = atom_line(1, "N", "SER", 'A', 1, 0, 0, 0) +
                         "ATOM      5  OG CSER A   1       x.xxx   0.000   0.000\n";
  EXPECT_EQ(ks::structure_parse_pdb(bad_kept, {}).error().to_string(),
            "parse error: line 2: invalid x 'x.xxx'");

  // Locations A and C naming different residues (microheterogeneity): the
  // residue of the first located atom's kept location stays, whole; atoms
  // without a location stay.
  std::string micro = atom_line(1, "N", "GLY", 'A', 1, 0, 0, 0) +
                      atom_line(2, "N", "LEU", 'A', 2, 1, 0, 0, "", 'C') +
                      atom_line(3, "N", "ILE", 'A', 2, 2, 0, 0, "", 'A') +
                      atom_line(4, "CA", "ILE", 'A', 2, 3, 0, 0, "", 'A') +
                      atom_line(5, "CA", "LEU", 'A', 2, 4, 0, 0, "", 'C') +
                      atom_line(6, "CD1", "LEU", 'A', 2, 5, 0, 0, "", 'C') +
                      atom_line(7, "CG1", "ILE", 'A', 2, 6, 0, 0, "", 'A') +
                      atom_line(8, "O", "HOH", 'A', 2, 7, 0, 0) +
                      atom_line(9, "N", "ALA", 'A', 3, 8, 0, 0, "", 'B') +
                      atom_line(10, "N", "ALA", 'A', 3, 9, 0, 0, "", 'C');
  std::vector<std::pair<std::string, float>> kept;
  for (const auto& at : parse(micro).atoms) kept.emplace_back(at.name + at.resname, at.x);
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, float>>{{"NGLY", 0},
                                                              {"NILE", 2},
                                                              {"CAILE", 3},
                                                              {"CG1ILE", 6},
                                                              {"OHOH", 7},
                                                              {"NALA", 8}}));

  // The registry reads the same atoms.
  ScratchDir dir;
  auto reg = ks::structure_read_file(dir.write("alt.pdb", alt), {});
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->atoms.size(), 3u);
  EXPECT_EQ(reg->atoms[2].pdb->alt_loc, U'B');
}

TEST(PdbWrite, ResidueNameColumnsAndWrappedNumbers) {
  ScratchDir dir;
  ks::StructureData d;
  d.atoms = {make_atom("P", "POPC", 9999, {0, 0, 0}), make_atom("OW", "SOL", 10000, {0, 0, 0}),
             make_atom("OW", "SOL", 10001, {0, 0, 0})};
  d.ter_after = {0};
  ASSERT_TRUE(ks::structure_write_pdb(d, dir.file("w.pdb"), {}));
  const std::string text = slurp(dir.file("w.pdb"));
  EXPECT_NE(text.find("ATOM      1  P   POPCA9999"), std::string::npos) << text;
  EXPECT_NE(text.find("TER       2      POPCA9999"), std::string::npos) << text;
  EXPECT_NE(text.find("ATOM      3  OW  SOL A   0"), std::string::npos) << text;
  auto back = ks::structure_read_pdb(dir.file("w.pdb"), {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->atoms[0].resname, "POPC");
  EXPECT_EQ(back->atoms[1].resid, 10000);
  EXPECT_EQ(back->atoms[2].resid, 10001);
}

TEST(PdbRead, ConectLayouts) {
  std::string atoms;
  for (int i = 1; i <= 3; ++i) atoms += atom_line(i, "C", "LIG", 'A', 1, i, 0, 0);
  ks::PdbReadOptions fixed;
  fixed.conect_fixed_columns = true;
  EXPECT_EQ(parse(atoms + "CONECT    1    2    3\n", fixed).bonds,
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {0, 2}}));
  // White-space form skips unreadable tokens.
  EXPECT_EQ(parse(atoms + "CONECT 1 x 3\n").bonds,
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));

  // Five-digit serials run together in standard records; they are still read.
  std::string many;
  for (int i = 1; i <= 10002; ++i) many += atom_line(i % 100000, "C", "LIG", 'A', 1, 0, 0, 0);
  auto p = parse(many + "CONECT1000010001 9999\n");
  EXPECT_EQ(p.bonds,
            (std::vector<std::pair<std::size_t, std::size_t>>{{9998, 9999}, {9999, 10000}}));
}

TEST(PdbWrite, RecordLayout) {
  ks::StructureData s;
  s.atoms.push_back(make_atom("CA", "ALA", 5, {1, 2, 3}, "c"));
  ks::StructureAtom b = make_atom("HD21", "ASN", -999, {-1.5f, 9999.0f, 0}, "CL");
  b.record_kind = ks::RecordKind::HETATM;
  b.segid = "SEGMENTX";
  b.pdb = ks::PdbAtomExtras{};
  b.pdb->formal_charge = "-";
  b.pdb->occupancy = 0.5f;
  b.pdb->alt_loc = U'B';
  b.pdb->insertion_code = U'J';
  s.atoms.push_back(b);
  s.atoms.push_back(make_atom("O", "HOH", 9999, {0, 0, 0}, ""));  // no element: EP
  s.atoms.back().chain = U' ';
  s.atoms.back().pdb = ks::PdbAtomExtras{};
  s.atoms.back().pdb->formal_charge = "2+";
  s.atoms.push_back(make_atom("FE", "HEM", 1, {0, 0, 0}, "FE"));
  s.atoms.push_back(make_atom("NA", "HEM", 1, {0, 0, 0}, "N"));
  s.ter_after = {1};
  s.bonds = {{0, 1}, {2, 0}, {0, 1}};
  ScratchDir dir;
  ks::PdbWriteOptions o;
  o.write_conect = true;
  o.add_box_sides = true;
  o.box_sides_fix = 2.0f;
  ASSERT_TRUE(ks::structure_write_pdb(s, dir.file("a.pdb"), o));
  EXPECT_EQ(slurp(dir.file("a.pdb")),
            "CRYST1    2.000    2.000    2.000  90.00  90.00  90.00 P 1           1\n"
            "ATOM      1  CA  ALA A   5       1.000   2.000   3.000  1.00  0.00           C  \n"
            "HETATM    2 HD21BASN A-999J     -1.5009999.000   0.000  0.50  0.00      SEGMCl -\n"
            "TER       3      ASN A-999J\n"
            "ATOM      4  O   HOH A9999       0.000   0.000   0.000  1.00  0.00          EP2+\n"
            "ATOM      5 FE   HEM A   1       0.000   0.000   0.000  1.00  0.00          Fe  \n"
            "ATOM      6  NA  HEM A   1       0.000   0.000   0.000  1.00  0.00           N  \n"
            "CONECT    1    2    2    4\n"
            "CONECT    2    1    1\n"
            "CONECT    4    1\n"
            "END\n");

  ks::StructureData empty;
  ASSERT_TRUE(ks::structure_write_pdb(empty, dir.file("e.pdb"), {}));
  EXPECT_EQ(slurp(dir.file("e.pdb")), "END\n");
}

TEST(PdbWrite, TerSerialsAndHexadecimal) {
  ks::StructureData s;
  for (int i = 0; i < 18; ++i)
    s.atoms.push_back(make_atom("C", "LIG", i < 9 ? 255 : -5, {float(i), 0, 0}));
  s.ter_after = {2, 5};
  s.bonds = {{9, 15}};
  ScratchDir dir;
  ks::PdbWriteOptions o;
  ASSERT_TRUE(ks::structure_write_pdb(s, dir.file("t.pdb"), o));
  std::string text = slurp(dir.file("t.pdb"));
  EXPECT_NE(text.find("ATOM      3  C   LIG A 255       2.000"), std::string::npos);
  EXPECT_NE(text.find("TER       4      LIG A 255\nATOM      5"), std::string::npos);
  EXPECT_NE(text.find("TER       8      LIG A 255\nATOM      9"), std::string::npos);

  o.hexadecimal_indices = true;
  o.write_conect = true;
  ASSERT_TRUE(ks::structure_write_pdb(s, dir.file("h.pdb"), o));
  text = slurp(dir.file("h.pdb"));
  EXPECT_NE(text.find("ATOM      C  C   LIG A  -5"), std::string::npos);
  EXPECT_NE(text.find("ATOM      1  C   LIG A  FF"), std::string::npos);
  EXPECT_NE(text.find("CONECT    C   12\n"), std::string::npos);

  // Our own hexadecimal file reads back: serials, residue numbers and bonds.
  for (bool require : {false, true}) {
    ks::PdbReadOptions r;
    r.require_fields = require;
    auto back = ks::structure_read_pdb(dir.file("h.pdb"), r);
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_EQ(back->atoms.size(), 18u);
    EXPECT_EQ(back->atoms[0].resid, 255);
    EXPECT_EQ(back->atoms[17].resid, -5);
    EXPECT_EQ(back->bonds, (std::vector<ks::BondPair>{{9, 15}}));
    EXPECT_EQ(back->ter_after, (std::vector<std::uint64_t>{2, 5}));
  }
  // Hybrid-36 numbering ("A0000" after 99999) is not hexadecimal: decimal
  // serials keep their meaning, and residue numbers A000 on count from
  // 10000 (also where fields are required).
  std::string h36 =
      atom_line(10, "C", "LIG", 'A', 9998, 0, 0, 0) + atom_line(16, "C", "LIG", 'A', 9999, 0, 0, 0);
  h36 += "ATOM  A0000  C   LIG AA000       0.000   0.000   0.000\n"
         "ATOM  A0001  C   LIG AA001       0.000   0.000   0.000\n"
         "ATOM  A0002  C   LIG AZZZZ       0.000   0.000   0.000\n"
         "ATOM  A0003  C   LIG Aa000       0.000   0.000   0.000\nCONECT   10   16\n";
  for (bool require : {false, true}) {
    ks::PdbReadOptions r;
    r.require_fields = require;
    auto hybrid = parse(h36, r);
    EXPECT_EQ(hybrid.bonds, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));
    std::vector<std::int32_t> resids;
    for (const auto& a : hybrid.atoms) resids.push_back(a.resid);
    EXPECT_EQ(resids, (std::vector<std::int32_t>{9998, 9999, 10000, 10001, 1223055, 1223056}));
  }

  auto sys = ks::system_from_structure_file(dir.file("h.pdb"));
  ASSERT_TRUE(sys) << sys.error().to_string();
  EXPECT_EQ(sys->atoms.resid[0], 255);
  EXPECT_EQ(sys->bonds.size(), 1u);
}

TEST(PdbWrite, Limits) {
  ScratchDir dir;
  ks::StructureData s;
  s.atoms.assign(99999, make_atom("C", "LIG", 1, {0, 0, 0}));
  ks::PdbWriteOptions o;
  ASSERT_TRUE(ks::structure_write_pdb(s, dir.file("ok.pdb"), o));
  auto back = ks::structure_read_pdb(dir.file("ok.pdb"), {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->atoms.size(), 99999u);

  s.atoms.push_back(make_atom("C", "LIG", 1, {0, 0, 0}));
  auto refused = ks::structure_write_pdb(s, dir.file("big.pdb"), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid structure data: pdb atom count exceeds fixed-column width; use mmcif");
  EXPECT_FALSE(std::filesystem::exists(dir.file("big.pdb")));
  o.hexadecimal_indices = true;
  EXPECT_TRUE(ks::structure_write_pdb(s, dir.file("big.pdb"), o));
  // TER records take serials: 99997 atoms and two TER records fill them.
  o.hexadecimal_indices = false;
  s.atoms.resize(99997);
  s.ter_after = {0, 1, 2};
  EXPECT_EQ(ks::structure_write_pdb(s, dir.file("big.pdb"), o).error().message(),
            "pdb serials of 99997 atoms and 3 TER records exceed fixed-column width; use mmcif");
  s.ter_after = {0, 1};
  EXPECT_TRUE(ks::structure_write_pdb(s, dir.file("big.pdb"), o));

  struct Case {
    ks::StructureAtom atom;
    bool strict;
    const char* message;
  } cases[] = {
      {make_atom("C", "LIG", 10000, {0, 0, 0}), true,
       "pdb residue id '10000' exceeds fixed-column width; use mmcif"},
      {make_atom("C", "LIG", -1000, {0, 0, 0}), false,
       "pdb residue id '-1000' exceeds fixed-column width; use mmcif"},
      {make_atom("C", "LIGA", 1, {0, 0, 0}), true,
       "pdb-strict residue name 'LIGA' exceeds 3 characters; preserve residue templates or use "
       "mmcif"},
      {make_atom("CARBO", "LIG", 1, {0, 0, 0}), true,
       "pdb-strict atom name 'CARBO' exceeds 4 characters; use mmcif"},
      {make_atom("C", "LIG", 1, {0, 0, 0}, "Cxx"), true,
       "pdb-strict element 'Cxx' exceeds 2 characters; use mmcif"},
      {make_atom("C", "LIG", 1, {0, 10000.0f, 0}), true,
       "pdb-strict y coordinate '10000' of atom 1, outside -999.999 to 9999.999 Å, exceeds "
       "fixed-column width; use mmcif"},
      // No mode widens a coordinate past its eight columns.
      {make_atom("C", "LIG", 1, {0, 0, -1000.0f}), false,
       "pdb z coordinate '-1000' of atom 1, outside -999.999 to 9999.999 Å, exceeds "
       "fixed-column width; use mmcif"},
      // Occupancies and B-factors keep their six columns too; no format
      // holds one that is not a finite number.
      {with_extras(1e30f, 0.0f), false,
       "pdb occupancy '1e+30' of atom 1, outside -99.99 to 999.99, exceeds fixed-column width; "
       "use mmcif"},
      {with_extras(1.0f, -100.0f), true,
       "pdb-strict B-factor '-100' of atom 1, outside -99.99 to 999.99, exceeds fixed-column "
       "width; use mmcif"},
      {with_extras(NAN, 0.0f), false, "pdb occupancy nan of atom 1 is not a finite number"},
      {with_extras(1.0f, -INFINITY), false, "pdb B-factor -inf of atom 1 is not a finite number"},
  };
  for (const auto& c : cases) {
    ks::StructureData one;
    one.atoms = {make_atom("C", "LIG", -999, {0, 0, 0}), c.atom};
    ks::PdbWriteOptions w;
    w.strict = c.strict;
    auto r = ks::structure_write_pdb(one, dir.file("c.pdb"), w);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  ks::PdbWriteOptions both;
  both.strict = both.hexadecimal_indices = true;
  auto r = ks::structure_write_pdb(ks::StructureData{}, dir.file("x.pdb"), both);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("pdb-strict does not support hexadecimal"), std::string::npos);
}

TEST(PdbFixtures, AdkOpen) {
  KS_FIXTURE(path, "peer/adk_open.pdb");
  auto s = ks::structure_read_pdb(path, {true, false, true, false, false});
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->atoms.size(), 3341u);
  const auto& first = s->atoms.front();
  EXPECT_EQ(first.name, "N");
  EXPECT_EQ(first.resname, "MET");
  EXPECT_EQ(first.resid, 1);
  EXPECT_EQ(first.chain, U'A');
  EXPECT_EQ(first.segid, "4AKE");
  EXPECT_FLOAT_EQ(first.coords[0], -11.921f);
  EXPECT_FLOAT_EQ(first.pdb->b_factor.value(), 38.38f);
  const auto& last = s->atoms.back();
  EXPECT_EQ(last.name, "OT2");
  EXPECT_EQ(last.resid, 214);
  EXPECT_FLOAT_EQ(last.coords[2], 21.494f);
  std::map<std::string, int> elements;
  for (const auto& a : s->atoms) ++elements[a.element];
  EXPECT_EQ(elements, (std::map<std::string, int>{
                          {"C", 1040}, {"H", 1685}, {"N", 289}, {"O", 320}, {"S", 7}}));
  // Its CRYST1 (80.017 Å, 60/60/90: a rhombic dodecahedron) is the box.
  ASSERT_TRUE(s->box_matrix);
  const auto& m = *s->box_matrix;
  EXPECT_FLOAT_EQ(m[0][0], 80.017f);
  EXPECT_EQ(m[0][1], 0.0f);
  EXPECT_NEAR(m[1][1], 80.017f, 1e-3f);
  EXPECT_NEAR(m[2][0], 40.0085f, 1e-3f);
  EXPECT_NEAR(m[2][1], 40.0085f, 1e-3f);
  EXPECT_NEAR(m[2][2], 56.5806f, 1e-3f);
}

TEST(PdbFixtures, CobrotoxinAndPdbqt) {
  KS_FIXTURE(cobra, "peer/cobrotoxin.pdb");
  auto sys = ks::system_from_structure_file(cobra);
  ASSERT_TRUE(sys) << sys.error().to_string();
  ASSERT_EQ(sys->n_atoms(), 19385u);
  std::map<std::string, int> elements;
  for (auto id : sys->atoms.element) ++elements[std::string(sys->text_or_empty(id))];
  // TIP4P virtual sites (MW) have no element of their own.
  EXPECT_EQ(elements, (std::map<std::string, int>{{"", 4612},
                                                  {"C", 277},
                                                  {"CL", 11},
                                                  {"H", 9662},
                                                  {"N", 97},
                                                  {"NA", 8},
                                                  {"O", 4710},
                                                  {"S", 8}}));
  EXPECT_EQ(sys->text_or_empty(sys->atoms.chain[0]), "A");
  EXPECT_FLOAT_EQ(sys->atoms.mass.back(), 35.45f);  // the last atom is a chloride ion
  EXPECT_FLOAT_EQ(sys->positions0->back().x, 35.265f);

  KS_FIXTURE(qt, "peer/pdbqt_inputpdbqt.pdbqt");
  auto s = ks::structure_read_file(qt);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->atoms.size(), 1805u);
  EXPECT_EQ(s->atoms[0].resname, "PRO");
  EXPECT_EQ(s->atoms[0].resid, 2);
  EXPECT_EQ(s->atoms[1].element,
            "H");  // the "HD" type sits one column right of the element columns
  EXPECT_EQ(s->atoms.back().chain, U'B');
  EXPECT_EQ(s->atoms.back().resid, 99);
  EXPECT_FLOAT_EQ(s->atoms.back().coords[1], 3.791f);
  EXPECT_TRUE(s->ter_after.empty());  // the pdbqt read records no TER
}
}  // namespace pdb_test
