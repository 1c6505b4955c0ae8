#include "kelm/cg/source/residues.hpp"

#include <gtest/gtest.h>

using namespace kelm::cg;
using kelm::structure::StructureAtom;

namespace {

StructureAtom atom(std::string name, std::string resname, char32_t chain, int resid, float x = 0, float y = 0,
                   float z = 0) {
    StructureAtom a;
    a.name = std::move(name);
    a.resname = std::move(resname);
    a.chain = chain;
    a.resid = resid;
    a.coords = {x, y, z};
    return a;
}

}  // namespace

TEST(SourceResidues, Grouping) {
    auto r = group_source_residues({atom("N", "ALA", U'A', 1), atom("CA", " ALA ", U'A', 1), atom("N", "GLY", U'A', 2),
                                    atom("C", "ALA", U' ', 1), atom("X", "", U'B', 1), atom("Y", "ALA", U'B', 1)});
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], (SourceResidue{"ALA", {0, 1, 3}, U'A', 1}));
    EXPECT_EQ(r[1].name, "GLY");
    EXPECT_EQ(r[2], (SourceResidue{"MOL", {4}, U'B', 1}));
    EXPECT_EQ(r[3].atom_indices, std::vector<std::uint64_t>{5});
    EXPECT_TRUE(group_source_residues({}).empty());
}

TEST(SourceResidues, GroupOperations) {
    std::vector<StructureAtom> atoms{atom(" C1", "M", U'A', 1, 0, 0, 0), atom("C2", "M", U'A', 1, 2, 4, 6),
                                     atom("C3", "M", U'A', 1), atom("C", "M", U'A', 1)};
    EXPECT_EQ(bead_centroid({}, atoms), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(bead_centroid({0, 1}, atoms), (std::array<float, 3>{1, 2, 3}));
    std::vector<kelm::structure::BondPair> bonds{{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 0}};
    using NamePair = std::pair<std::string, std::string>;
    EXPECT_EQ(bonds_within_atom_group({0, 1}, atoms, bonds), (std::vector<NamePair>{{"C1", "C2"}}));
    EXPECT_EQ(bonds_within_atom_group({0, 3}, atoms, bonds), (std::vector<NamePair>{{"C", "C1"}}));
    EXPECT_TRUE(atom_group_is_connected({0, 1, 2}, bonds));
    // without the middle bond: 2 reaches 0 only through atom 3 outside the group
    EXPECT_FALSE(atom_group_is_connected({0, 1, 2}, {{0, 1}, {2, 3}, {3, 0}}));
    EXPECT_TRUE(atom_group_is_connected({2}, {}));
}
