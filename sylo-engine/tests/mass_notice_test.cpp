// The notice of a run's atoms of mass 0: kept only inside a scope, one text
// for all notes, massless water sites excepted.
#include <gtest/gtest.h>

#include "sylo/engine/mass_notice.hpp"

namespace mass_notice_test {

using namespace sylo;
using namespace sylo::engine;

namespace {

// A water with a massless MW, then a ligand whose X2 and LP1 weigh 0 too. The name, resname and
// mass arrays run in parallel, one entry per atom.
core::System water_and_ligand() {
  core::System s;
  const std::uint32_t sol = s.id_of("SOL"), lig = s.id_of("LIG");
  for (const char* n : {"OW", "HW1", "MW", "C1", "X2", "LP1"}) s.atoms.name.push_back(s.id_of(n));
  s.atoms.resname = {sol, sol, sol, lig, lig, lig};
  s.atoms.mass = {16.0f, 1.0f, 0.0f, 12.0f, 0.0f, 0.0f};
  return s;
}

TEST(MassNotice, OneTextPerScopeWaterSitesExcepted) {
  const core::System sys = water_and_ligand();
  const std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5}, water{0, 1, 2};
  note_massless_atoms("rg", all, sys, "pass mass_weighted=False");  // no scope: dropped
  {
    MassNoticeScope scope;
    note_massless_atoms("rg", water, sys, "pass mass_weighted=False");
    // The only weightless atom here is MW in SOL, which is exempt, so nothing is kept.
    EXPECT_FALSE(scope.text());
    note_massless_atoms("distance", all, sys, "pass mass_weighted=False");
    // A later note in the same scope leaves the first text standing. In that text MW counts among
    // the 6 selected atoms but not among the 2 named.
    note_massless_atoms("distance", std::vector<std::uint32_t>{4}, sys, "");
    EXPECT_EQ(*scope.text(),
              "distance: 2 of the 6 selected atoms weigh 0 (named X2, LP1), so its mass-weighted "
              "result leaves them out; give them masses or pass mass_weighted=False");
    {
      MassNoticeScope inner;
      note_massless_atoms("msd", std::vector<std::uint32_t>{3, 4}, sys, "");
      // One atom switches the wording to the singular, and an empty hint ends the sentence after
      // the mass advice.
      EXPECT_EQ(*inner.text(),
                "msd: 1 of the 2 selected atoms weighs 0 (named X2), so its mass-weighted result "
                "leaves it out; give it a mass");
    }
    EXPECT_EQ(scope.text()->substr(0, 13), "distance: 2 o");
  }
  EXPECT_TRUE(is_massless_water_site("EPW", "TIP4"));
  // Both names must fit: MW outside a water residue is not exempt.
  EXPECT_FALSE(is_massless_water_site("MW", "LIG"));
  EXPECT_FALSE(is_massless_water_site("OW", "SOL"));
}

}  // namespace

}  // namespace mass_notice_test
