// A structure kept as columns: its atoms made again as read, and its frames
// rendered in pieces byte for byte as the whole text.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "kelm/structure/compact.hpp"
#include "kelm/structure/dispatch.hpp"

namespace kelm::structure {
namespace {

// Entry i belongs to atom i. The compact form is used beside a separate array of positions, both
// by CompactAtoms and by structure_render_pieces, so order and count must match the structure it
// was made from.
std::vector<sylo::core::Float3> positions_of(const StructureData& s) {
  std::vector<sylo::core::Float3> out;
  for (const StructureAtom& a : s.atoms) out.push_back({a.coords[0], a.coords[1], a.coords[2]});
  return out;
}

// Atoms of every kind the PDB and GRO writers tell apart, enough of them that
// each text passes several pieces.
StructureData varied_structure(std::size_t n) {
  StructureData s;
  // The small moduli make the fields fall together in many mixtures. Atom 104 divides by 2, 8 and
  // 13, so it has extras with occupancy 0.5 and alternate location B; atom 105 is odd and has no
  // extras at all.
  for (std::size_t i = 0; i < n; ++i) {
    StructureAtom a;
    a.coords = {0.125f * static_cast<float>(i % 800), -3.5f + static_cast<float>(i % 97),
                static_cast<float>(i) * 1e-3f};
    a.name = i % 3 == 0 ? "CA" : i % 3 == 1 ? "FE" : "HG21";
    a.element = i % 3 == 1 ? "FE" : i % 5 == 0 ? "" : "C";
    a.resname = i % 7 == 0 ? "HEM" : "ALA";
    // The quotient is cast before 20 is taken off, since the unsigned value would wrap below zero.
    // Atoms 0 to 3 get residue -20, and with 30000 atoms the last residue is 7479, which fits the
    // columns of both PDB and GRO.
    a.resid = static_cast<std::int32_t>(i / 4) - 20;
    a.chain = i < n / 2 ? U'A' : U'B';
    a.segid = i % 11 == 0 ? "PROT" : "";
    a.record_kind = i % 7 == 0 ? RecordKind::HETATM : RecordKind::ATOM;
    if (i % 4 == 2) a.mass = 12.5f;
    if (i % 2 == 0) {
      PdbAtomExtras x;
      x.occupancy = i % 8 == 0 ? 0.5f : 1.0f;
      x.b_factor = static_cast<float>(i % 500) * 0.25f;
      if (i % 13 == 0) x.alt_loc = U'B';
      if (i % 17 == 0) x.insertion_code = U'C';
      if (i % 19 == 0) x.formal_charge = "2+";
      a.pdb = x;
    }
    s.atoms.push_back(a);
    if (i % 1000 == 999) s.ter_after.push_back(i);
    // The check on i > 0 keeps i - 1 from wrapping. The bonds made are 4-5, 9-10, 14-15 and so on.
    if (i > 0 && i % 5 == 0) s.bonds.emplace_back(i - 1, i);
  }
  s.box_matrix = BoxMatrix{{{60.0f, 0.0f, 0.0f}, {10.0f, 55.0f, 0.0f}, {0.0f, 5.0f, 70.0f}}};
  return s;
}

// Keeps the pieces apart instead of joining them on arrival, so a test can check their number and
// where each one ends before text() puts them together.
struct Rendered {
  StructResult<void> result;
  std::vector<std::string> pieces;
  std::string text() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
};

Rendered render_in_pieces(const StructureData& s, const std::string& format,
                          const StructureWriteOptions& opts) {
  Rendered r;
  const CompactStructure c = CompactStructure::from(s);
  // The piece is a view, so it is copied into a string that outlives the call. The empty return
  // value reports success and lets rendering go on.
  const TextSpill spill = [&](std::string_view piece) -> StructResult<void> {
    r.pieces.emplace_back(piece);
    return {};
  };
  r.result = structure_render_pieces(c, positions_of(s), OutputSpec{"x", format, std::nullopt},
                                     opts, spill);
  return r;
}

TEST(CompactStructure, AtomsComeBackAsRead) {
  KS_FIXTURE(pdb, "peer/adk_open.pdb");
  KS_FIXTURE(gro, "peer/adk_oplsaa.gro");
  KS_FIXTURE(pqr, "peer/adk_open.pqr");
  for (const std::string& path : {pdb, gro, pqr}) {
    SCOPED_TRACE(path);
    auto read = structure_read_file(path);
    ASSERT_TRUE(read) << read.error().message();
    const CompactStructure c = CompactStructure::from(*read);
    const std::vector<sylo::core::Float3> xyz = positions_of(*read);
    const CompactAtoms atoms(c, xyz);
    ASSERT_EQ(atoms.size(), read->atoms.size());
    // Backwards, so that every atom is asked for out of its block's order.
    for (std::size_t i = atoms.size(); i-- > 0;) ASSERT_EQ(atoms[i], read->atoms[i]) << i;
    // With its atoms cleared, the structure read must equal rest(): bonds, box, TER positions and
    // the like have to survive outside the atom columns.
    StructureData rest = *read;
    rest.atoms.clear();
    EXPECT_EQ(c.rest(), rest);
  }
}

TEST(CompactStructure, PiecesMakeTheWholeText) {
  const StructureData s = varied_structure(30000);
  StructureWriteOptions opts;
  opts.add_box_sides = true;
  for (const bool conect : {false, true})
    for (const std::string format : {"pdb", "ent", "pdb-strict", "gro"}) {
      SCOPED_TRACE(format + (conect ? " with CONECT" : ""));
      opts.write_conect = conect;
      auto whole = structure_render_text(s, OutputSpec{"x", format, std::nullopt}, opts);
      ASSERT_TRUE(whole) << whole.error().message();
      const Rendered r = render_in_pieces(s, format, opts);
      ASSERT_TRUE(r.result) << r.result.error().message();
      // More than one piece is required, as a single piece would make the comparison with the
      // whole text prove nothing about joining.
      EXPECT_GT(r.pieces.size(), 1u);
      for (const std::string& p : r.pieces) EXPECT_EQ(p.back(), '\n');
      EXPECT_EQ(r.text(), *whole);
    }
}

TEST(CompactStructure, RefusalsComeBeforeAnyPiece) {
  StructureData far = varied_structure(3000);
  far.atoms[2500].coords[1] = 1e6f;
  StructureData low = varied_structure(3000);
  low.atoms[2999].resid = -10000;
  StructureData nan = varied_structure(3000);
  nan.atoms[2000].coords[2] = std::numeric_limits<float>::quiet_NaN();
  // The bad atoms stand late, at 2000, 2500 and 2999 of 3000, so a renderer that checked while it
  // wrote could have handed out earlier atoms first. Both routes must give the same error.
  const struct {
    const StructureData* s;
    std::string format;
  } cases[] = {{&far, "pdb"}, {&far, "gro"}, {&low, "gro"}, {&nan, "pdb"}, {&far, "xyz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto whole = structure_render_text(*c.s, OutputSpec{"x", c.format, std::nullopt}, {});
    const Rendered r = render_in_pieces(*c.s, c.format, {});
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.pieces.empty());
    ASSERT_FALSE(whole);
    EXPECT_EQ(r.result.error(), whole.error());
  }
}

TEST(CompactStructure, AFailedPieceStopsTheText) {
  const StructureData s = varied_structure(30000);
  const CompactStructure c = CompactStructure::from(s);
  // A text of this size takes several pieces, so a second call would show here if the first
  // failure were passed over. The error must come back unchanged.
  int calls = 0;
  const TextSpill spill = [&](std::string_view) -> StructResult<void> {
    ++calls;
    return structure_fail(StructureError::io("No space left on device"));
  };
  auto r = structure_render_pieces(c, positions_of(s), OutputSpec{"x", "pdb", std::nullopt}, {},
                                   spill);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StructureError::io("No space left on device"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kelm::structure
