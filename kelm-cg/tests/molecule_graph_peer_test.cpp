// Our SMILES reading and ring perception against RDKit's, from the stored
// references of tests/python/reference/make_smiles_reference.py and
// make_smiles_verdicts.py.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sylo/testing/support.hpp"
#include "kelm/cg/graph/molecule_graph.hpp"

namespace molecule_graph_peer_test {

using namespace kelm::cg;
namespace fs = std::filesystem;

namespace {

fs::path fixtures() { return sylo::testing::fixtures_dir(); }

// Neighbouring separators give empty fields, but an empty text gives no fields at all. An empty
// ring or bond column therefore means "none" and not one blank entry.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(sep, start);
    // For the last field `end` is npos; npos - start is still larger than what remains, and substr
    // cuts it to the end of the text.
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::vector<std::uint32_t> numbers(const std::string& s, char sep) {
  std::vector<std::uint32_t> out;
  for (const auto& f : split(s, sep)) out.push_back(static_cast<std::uint32_t>(std::stoul(f)));
  return out;
}

// `elements` and `coords` run in step, one entry per atom, and `bonds` holds zero-based indices
// into them.
struct Mol2Molecule {
  std::vector<std::string> elements;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bonds;
  std::vector<std::array<float, 3>> coords;
};

// The ATOM and BOND sections of a multi-molecule mol2 file.
std::vector<Mol2Molecule> read_mol2(const fs::path& path) {
  std::ifstream in(path);
  std::vector<Mol2Molecule> out;
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.starts_with("@<TRIPOS>")) {
      // Takes the section name without trailing blanks or a carriage return. For ATOM the last
      // kept character is at index 12, so 12 - 8 = 4 characters are taken from index 9.
      section = line.substr(9, line.find_last_not_of(" \r") - 8);
      if (section == "MOLECULE") out.emplace_back();
      continue;
    }
    std::istringstream f(line);
    if (section == "ATOM") {
      std::string id, name, type;
      float x, y, z;
      if (!(f >> id >> name >> x >> y >> z >> type)) continue;
      // A mol2 type may carry a suffix, as in C.ar, which is cut off; a type without a dot is kept
      // whole.
      out.back().elements.push_back(type.substr(0, type.find('.')));
      out.back().coords.push_back({x, y, z});
    } else if (section == "BOND") {
      std::uint64_t id, a, b;
      if (!(f >> id >> a >> b)) continue;
      // Atom numbers in the file start at 1. The id column is read but not stored, so the indices
      // fit only when atoms are listed in number order.
      out.back().bonds.emplace_back(a - 1, b - 1);
    }
  }
  return out;
}

}  // namespace

TEST(MoleculeGraphPeer, SmilesAgreeWithRdkit) {
  std::ifstream in(fs::path(KELM_CG_REFERENCE_DIR) / "smiles_rdkit.txt");
  ASSERT_TRUE(in) << "smiles_rdkit.txt missing";
  std::string line;
  std::size_t checked = 0;
  while (std::getline(in, line)) {
    auto f = split(line, '\t');
    if (f[0] != "smiles") continue;
    ASSERT_EQ(f.size(), 6u) << line;
    const std::string& text = f[1];
    SCOPED_TRACE(text);
    auto g = molecule_graph_from_smiles(text);
    ASSERT_TRUE(g) << g.error();
    const auto atoms = split(f[3], ';');
    ASSERT_EQ(g->atoms().size(), atoms.size());
    // Hydrogens are counted through the bonds because the graph holds them as atoms of their own;
    // hydrogen_count leaves out the implicit ones.
    std::vector<std::uint32_t> hydrogens(atoms.size(), 0);
    for (const auto& b : g->bonds()) {
      if (g->atoms()[b.second].element == 1) ++hydrogens[b.first];
      if (g->atoms()[b.first].element == 1) ++hydrogens[b.second];
    }
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      auto v = split(atoms[i], ',');
      const auto& a = g->atoms()[i];
      EXPECT_EQ(a.element, std::stoi(v[0])) << "atom " << i;
      EXPECT_EQ(a.formal_charge, std::stoi(v[1])) << "atom " << i;
      EXPECT_EQ(hydrogens[i], std::stoul(v[2])) << "atom " << i;
      EXPECT_EQ(a.in_ring, v[3] == "1") << "atom " << i;
    }
    // Aromatic bonds are compared where the row's flag is 1. Our pairs are put smaller index
    // first, while reference pairs are used as stored and so must already be in that order.
    if (f[2] == "1") {
      std::set<std::pair<std::uint32_t, std::uint32_t>> ours, theirs;
      for (const auto& b : g->bonds())
        if (b.order == BondOrder::Aromatic)
          ours.emplace(std::min(b.first, b.second), std::max(b.first, b.second));
      for (const auto& p : split(f[4], ';')) {
        auto ab = numbers(p, '-');
        theirs.emplace(ab[0], ab[1]);
      }
      EXPECT_EQ(ours, theirs);
    }
    // Sorting drops the starting atom and the direction, so rings compare as sets of atoms.
    // Reference rings are not sorted here and must be stored ascending.
    std::set<std::vector<std::uint32_t>> ours, theirs;
    for (auto r : find_rings(*g, 3)) {
      std::sort(r.begin(), r.end());
      ours.insert(r);
    }
    for (const auto& r : split(f[5], ';')) theirs.insert(numbers(r, ' '));
    EXPECT_EQ(ours, theirs);
    ++checked;
  }
  // A table cut short would otherwise pass with few or no rows compared.
  EXPECT_GE(checked, 430u);
}

// Which texts name a molecule (valence, charge, Kekule form): RDKit's
// verdict, save the rows where the script records that ours parts from it.
TEST(MoleculeGraphPeer, SmilesVerdictsAgreeWithRdkit) {
  std::ifstream in(fs::path(KELM_CG_REFERENCE_DIR) / "smiles_verdicts_rdkit.txt");
  ASSERT_TRUE(in) << "smiles_verdicts_rdkit.txt missing";
  std::string line;
  std::size_t accepted = 0, refused = 0;
  while (std::getline(in, line)) {
    auto f = split(line, '\t');
    if (f[0] != "verdict") continue;
    ASSERT_EQ(f.size(), 4u) << line;
    auto g = molecule_graph_from_smiles(f[1]);
    EXPECT_EQ(g.has_value(), f[3] == "accept")
        << f[1] << " (RDKit: " << f[2] << ")" << (g ? "" : ": " + g.error());
    (f[3] == "accept" ? accepted : refused) += 1;
  }
  // With a floor on both outcomes, a table holding one kind of verdict cannot pass.
  EXPECT_GE(accepted, 150u);
  EXPECT_GE(refused, 40u);
}

TEST(MoleculeGraphPeer, GeometricAromaticityAgreesWithRdkit) {
  const fs::path path = fixtures() / "peer" / "mol2" / "Molecules.mol2";
  if (!fs::exists(path)) GTEST_SKIP() << "shared fixtures not found";
  const auto molecules = read_mol2(path);
  ASSERT_EQ(molecules.size(), 200u);
  std::ifstream in(fs::path(KELM_CG_REFERENCE_DIR) / "smiles_rdkit.txt");
  std::string line;
  std::size_t checked = 0;
  while (std::getline(in, line)) {
    auto f = split(line, '\t');
    if (f[0] != "mol2") continue;
    const auto& m = molecules.at(std::stoul(f[1]));
    auto g = molecule_graph_from_atoms(m.elements, m.bonds, &m.coords);
    const auto ring = numbers(f[2], ' ');
    std::size_t aromatic = 0;
    // A six-membered ring counts as aromatic when six aromatic bonds have both ends in it; five or
    // fewer mean no. binary_search needs the ring's atoms in ascending order in the table.
    for (const auto& b : g.bonds())
      if (b.order == BondOrder::Aromatic && std::binary_search(ring.begin(), ring.end(), b.first) &&
          std::binary_search(ring.begin(), ring.end(), b.second))
        ++aromatic;
    EXPECT_EQ(aromatic == 6, f[3] == "1") << "molecule " << f[1] << " ring " << f[2];
    ++checked;
  }
  // An absent reference table would skip the loop, and this count is what reports it.
  EXPECT_EQ(checked, 200u);
}
}  // namespace molecule_graph_peer_test
