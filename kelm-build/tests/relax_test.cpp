// Targeted steric relaxation, report merge and the synthetic bonded cleanup.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "kelm/build/relax.hpp"
#include "kelm/structure/dispatch.hpp"

namespace relax_test {

using namespace kelm::build;
namespace fs = std::filesystem;

namespace {

// Drives the relaxation code on a few atoms whose overlaps can be computed by hand. The tests go
// from the helpers for hop distances and bond lengths, through the targeted steric pass and the
// merging of two reports, to the entry points that choose a mode and may fall back to the targeted
// pass. Relaxation moves atoms in place and records its work in a RelaxReport, so tests start from
// fresh atoms whenever they compare runs.
BuiltAtom carbon(float x, float y, float z, int resid = 1) {
  BuiltAtom a;
  a.name = "C";
  a.element = "C";
  a.coords = {x, y, z};
  a.resid = resid;
  return a;
}

// Two bonded C-C dimers whose facing carbons sit 2.0 Å apart.
std::vector<BuiltAtom> dimers() {
  return {carbon(-1.53f, 0, 0), carbon(0, 0, 0), carbon(2.0f, 0, 0, 2), carbon(3.53f, 0, 0, 2)};
}
// The facing carbons 1 and 2 are left unbonded, so their 2.0 Å gap counts as an overlap rather
// than a bond.
const BondList kDimerBonds{{0, 1}, {2, 3}};

float dist(const BuiltAtom& a, const BuiltAtom& b) {
  return std::hypot(a.coords[0] - b.coords[0], a.coords[1] - b.coords[1],
                    a.coords[2] - b.coords[2]);
}

}  // namespace

TEST(BuildRelax, HopDistancesAndBondRestore) {
  const BondList chain{{0, 1}, {1, 2}, {2, 3}, {3, 4}};
  // Index 9 lies outside the five atoms and is ignored. With a limit of 2 hops, atoms 3 and 4 get
  // no value.
  const auto hops = build_bond_hop_distances(5, build_adjacency_lists(5, chain), {0, 9}, 2);
  EXPECT_EQ(hops, (std::vector<std::optional<std::uint64_t>>{0, 1, 2, std::nullopt, std::nullopt}));
  // Having a hop value is what makes an atom movable; the distance itself does not matter here.
  EXPECT_EQ(build_movable_atom_list(hops), (std::vector<std::uint64_t>{0, 1, 2}));
  std::vector<Point3> p{{0, 0, 0}, {2, 0, 0}};
  const std::vector<BondRest> rest{{0, 1, 1.5f}};
  build_restore_bond_lengths(p, rest, {std::nullopt, 1},
                             1.0f);  // only atom 1 moves: two passes of err/2
  // The bond starts 0.5 Å too long. The first pass moves atom 1 by 0.25 to 1.75, the second by
  // half of the remaining 0.25 to 1.625. Atom 0 has no hop value and must stay put.
  EXPECT_NEAR(p[1][0], 1.625f, 1e-5f);
  EXPECT_FLOAT_EQ(p[0][0], 0.0f);
}

TEST(BuildRelax, TargetedStericRemovesOverlapsKeepingBonds) {
  auto atoms = dimers();
  RelaxReport r;
  build_targeted_steric_relax(
      r, atoms, kDimerBonds, RelaxSpec{"targeted_steric", std::nullopt, std::nullopt, std::nullopt},
      std::string("raw.pdb"));
  EXPECT_EQ(r.mode, "targeted_steric");
  // The spec leaves the step count unset, so this is the default budget.
  EXPECT_EQ(r.steps_requested, 64u);
  // Just the facing pair is closer than 0.9 × 3.4 = 3.06 Å; the next nearest unbonded pairs are
  // 3.53 Å apart.
  EXPECT_EQ(r.initial_overlap_pairs, 1u);
  EXPECT_NEAR(r.initial_max_clash, 1.06f, 1e-5f);  // 0.9 × 3.4 − 2.0
  EXPECT_EQ(r.final_overlap_pairs, 0u);
  EXPECT_GT(r.steps_executed, 0u);
  // The outer carbons do not overlap but are bonded to atoms that do, so they may move too and the
  // bonds can keep their length.
  EXPECT_EQ(r.movable_atom_count, 4u);
  EXPECT_EQ(r.raw_coordinates, std::optional<std::string>("raw.pdb"));
  EXPECT_NEAR(dist(atoms[0], atoms[1]), 1.53f, 0.05f);
  EXPECT_NEAR(dist(atoms[2], atoms[3]), 1.53f, 0.05f);
  EXPECT_GT(r.max_atom_displacement_angstrom, 0.0f);

  // No work: no overlap, or a budget of 0.
  auto clear = dimers();
  // Atom 2 goes to 30 and the next line puts atom 3 at 31.53, which keeps the 1.53 Å bond. Nothing
  // overlaps, so no atom is selected to move.
  clear[2].coords[0] = clear[3].coords[0] = 30.0f;
  clear[3].coords[0] = 31.53f;
  RelaxReport c;
  build_targeted_steric_relax(c, clear, kDimerBonds, RelaxSpec{}, std::nullopt);
  EXPECT_EQ(c.steps_executed, 0u);
  EXPECT_EQ(c.movable_atom_count, 0u);
  auto stuck = dimers();
  RelaxReport z;
  // An explicit 0 is a real budget, unlike an unset value that takes the default. The overlap is
  // still counted, but the coordinates must stay exactly as they were.
  build_targeted_steric_relax(z, stuck, kDimerBonds, RelaxSpec{"", 0, std::nullopt, std::nullopt},
                              std::nullopt);
  EXPECT_EQ(z.final_overlap_pairs, 1u);
  EXPECT_EQ(stuck[2].coords, dimers()[2].coords);

  // Coincident atoms separate the same way on every run.
  std::vector<BuiltAtom> twin{carbon(0, 0, 0), carbon(0, 0, 0, 2)};
  auto twin2 = twin;
  RelaxReport t1, t2;
  build_targeted_steric_relax(t1, twin, {}, RelaxSpec{}, std::nullopt);
  build_targeted_steric_relax(t2, twin2, {}, RelaxSpec{}, std::nullopt);
  EXPECT_EQ(twin[0].coords, twin2[0].coords);
  EXPECT_GT(dist(twin[0], twin[1]), 0.1f);
}

TEST(BuildRelax, SummaryMergesBaseAndFallback) {
  RelaxReport b;
  b.mode = "graph_spring";
  b.steps_requested = 10;
  b.steps_executed = 4;
  b.final_overlap_pairs = 3;
  b.final_max_clash = 0.5f;
  b.termination_reason = "max_steps";
  b.fallback_mode = "old";
  RelaxReport f;
  f.mode = "targeted_steric";
  f.steps_requested = 96;
  f.steps_executed = 7;
  f.final_overlap_pairs = 0;
  f.movable_atom_count = 12;
  // Steps add up, 10 + 96 and 4 + 7. The base's final overlaps become the pre-fallback count, and
  // the fallback supplies the final one. Displacement comes from the two point lists: atom 0 moves
  // by (3, 4, 0), which is 5 Å, and atom 1 not at all, so the RMS is the root of 25 / 2.
  const auto m = build_summarize_relax(b, f, {{0, 0, 0}, {1, 0, 0}}, {{3, 4, 0}, {1, 0, 0}});
  EXPECT_EQ(m.mode, "graph_spring");
  EXPECT_EQ(m.steps_requested, 106u);
  EXPECT_EQ(m.steps_executed, 11u);
  EXPECT_EQ(m.fallback_mode, "targeted_steric");
  EXPECT_EQ(m.pre_fallback_overlap_pairs, 3u);
  EXPECT_EQ(m.final_overlap_pairs, 0u);
  EXPECT_EQ(m.termination_reason, "max_steps");  // the fallback has none
  EXPECT_EQ(m.movable_atom_count, 12u);
  EXPECT_FLOAT_EQ(m.max_atom_displacement_angstrom, 5.0f);
  EXPECT_NEAR(m.rms_displacement, std::sqrt(25.0f / 2.0f), 1e-5f);
}

TEST(BuildRelax, SyntheticCleanupSkipsAndSmallChains) {
  const fs::path dir = fs::temp_directory_path() / "kelm_build_relax_XXXXXX";
  std::string tmpl = dir.string();
  const fs::path d = ::mkdtemp(tmpl.data());
  kelm::structure::StructureData train;
  // Six carbons make three residues of C1 and C2. The zigzag step of 1.25 by 0.88 Å gives
  // neighbours about 1.53 Å apart, a normal carbon-carbon length.
  for (int k = 0; k < 6; ++k) {
    auto a = carbon(1.25f * static_cast<float>(k), k % 2 ? 0.88f : 0.0f, 0, k / 2 + 1);
    a.name = k % 2 ? "C2" : "C1";
    a.resname = "ETH";
    train.atoms.push_back(a);
  }
  const std::string tpath = (d / "t.pdb").string();
  ASSERT_TRUE(kelm::structure::structure_write_file(
      train, kelm::structure::OutputSpec{tpath, "", std::nullopt}));

  BuiltPolymer small;
  // Residue 1 keeps both its atoms and residue 2 has one, so the two names in the resname lists
  // match the number of residues.
  small.structure.atoms = {train.atoms[0], train.atoms[1], train.atoms[2]};
  small.structure.atoms[2].resid = 2;
  small.structure.bonds = {{0, 1}, {1, 2}};
  small.template_resnames = {"ETH", "ETH"};
  small.applied_resnames = {"ETH", "ETH"};
  BuildQcReport qc;
  const auto out = build_synthetic_bonded_cleanup(small, BuildQcContext{}, qc, tpath, std::nullopt);
  ASSERT_TRUE(out.report);
  // A report is still returned when nothing has to be done. It shows the budget of 720 steps with
  // none run, and the movable count and energy stay unset because no minimisation took place.
  EXPECT_EQ(out.report->termination_reason, "not_needed");
  EXPECT_EQ(out.report->steps_requested, 720u);
  EXPECT_EQ(out.report->steps_executed, 0u);
  EXPECT_FALSE(out.report->movable_atom_count);
  EXPECT_FALSE(out.report->initial_energy_kcal_mol);

  auto bad = small;
  // One applied name for two residues makes the metadata inconsistent. Cleanup then gives no
  // report and explains itself in the message, without failing the call.
  bad.applied_resnames.pop_back();
  const auto skipped =
      build_synthetic_bonded_cleanup(bad, BuildQcContext{}, qc, tpath, std::nullopt);
  EXPECT_FALSE(skipped.report);
  EXPECT_EQ(skipped.message,
            "synthetic bonded cleanup skipped because synthetic topology could not be built: "
            "invalid config: built polymer residue metadata is inconsistent");
  fs::remove_all(d);
}

TEST(BuildRelax, OverlapStatusSummary) {
  // With no structure and no report there is no evidence either way, so the status must not be
  // read as free of overlaps.
  const auto none = build_overlap_status_summary(nullptr, nullptr, nullptr);
  EXPECT_EQ(none.status, "not_evaluated");
  EXPECT_FALSE(none.may_report_no_overlaps);
  EXPECT_FALSE(none.report_source);
  EXPECT_EQ(none.metric, "vdw_overlap_pairs_excluding_1_2_and_1_3");
  RelaxReport relax, cleanup;
  relax.final_overlap_pairs = 3;
  relax.final_max_clash = 0.2f;
  // The cleanup report is present but still at its defaults, so the summary passes over it and
  // takes its figures from the relax report.
  const auto r = build_overlap_status_summary(nullptr, &cleanup, &relax);
  EXPECT_EQ(r.status, "remaining");
  EXPECT_EQ(r.report_source, "relax");
  EXPECT_EQ(r.overlap_pairs, 3u);
  // A fresh count: two hydrogens 2.1 Å apart overlap by 0.06 at scale 0.9; 2.2 Å apart they do not.
  BuiltPolymer p;
  BuiltAtom h;
  h.element = "H";
  // With a hydrogen radius of 1.2 Å the contact distance is 0.9 × 2.4 = 2.16 Å, so 2.1 Å overlaps
  // by 0.06 and 2.2 Å is clear.
  p.structure.atoms = {h, h};
  p.structure.atoms[1].coords = {2.1f, 0, 0};
  const auto f = build_overlap_status_summary(&p, nullptr, nullptr);
  EXPECT_EQ(f.report_source, "final_structure");
  EXPECT_EQ(f.overlap_pairs, 1u);
  EXPECT_NEAR(*f.max_overlap_angstrom, 0.06f, 1e-5f);
  p.structure.atoms[1].coords = {2.2f, 0, 0};
  const auto c = build_overlap_status_summary(&p, nullptr, nullptr);
  EXPECT_EQ(c.status, "clear");
  EXPECT_TRUE(c.may_report_no_overlaps);
  // A clear result gives an explicit 0, not an unset value.
  EXPECT_EQ(c.max_overlap_angstrom, 0.0f);

  RelaxReport rep;
  rep.mode = "targeted_steric";
  rep.steps_requested = 96;
  const auto m = build_relax_metadata_from_report(rep);
  EXPECT_EQ(m.steps_requested, 96u);
  EXPECT_FALSE(m.raw_coordinates);
}

TEST(BuildRelax, UserRelaxModes) {
  // Two residues of one carbon pair each, the facing carbons 2.0 Å apart, linked C2 -> C1.
  auto make = [] {
    BuiltPolymer p;
    p.structure.atoms = dimers();
    p.structure.atoms[0].name = "C1";
    p.structure.atoms[1].name = "C2";
    p.structure.atoms[2].name = "C1";
    p.structure.atoms[3].name = "C2";
    // The link between the residues is absent from the bond list. It is known through the graph's
    // edge alone, so atoms 1 and 2 still count as nonbonded in the overlap check.
    p.structure.bonds = {{0, 1}, {2, 3}};
    return p;
  };
  // The attach names carry stray spaces and have to match atoms C2 and C1 after trimming.
  const RelaxGraph graph{{"n0", "n1"}, {{0, 1, " C2", "C1 "}}, "n0", false};

  auto a = make(), b = make();
  RelaxReport direct;
  build_targeted_steric_relax(direct, b.structure.atoms, kDimerBonds,
                              RelaxSpec{"targeted_stearic", 40, std::nullopt, std::nullopt},
                              std::nullopt);
  // The misspelled mode must do the same work as a direct targeted run, so the step counts are
  // compared, and the report has to show the proper spelling.
  const auto typo = build_user_relax(
      a, graph, 1.5f, RelaxSpec{"targeted_stearic", 40, std::nullopt, std::nullopt}, std::nullopt);
  EXPECT_EQ(typo.mode, "targeted_steric");
  EXPECT_EQ(typo.steps_executed, direct.steps_executed);

  // Graph spring on two linked residues.
  auto g = make();
  const auto r = build_user_relax(
      g, graph, 1.5f, RelaxSpec{"graph_spring", std::nullopt, std::nullopt, std::nullopt},
      std::nullopt);
  EXPECT_EQ(r.mode, "graph_spring");
  EXPECT_EQ(r.initial_overlap_pairs, 1u);
  EXPECT_EQ(r.final_overlap_pairs, 0u);
  EXPECT_GE(r.steps_executed, 1u);
  // The link's rest length (1.5 Å) holds the unbonded attach atoms inside their contact
  // distance, so the spring run leaves the overlap and the targeted fallback removes it.
  EXPECT_EQ(r.fallback_mode, "targeted_steric");
  // The merged request is the default 64 steps of the spring run plus 64 for the fallback.
  EXPECT_EQ(r.steps_requested, 64u + 64u);
  EXPECT_NEAR(dist(g.structure.atoms[0], g.structure.atoms[1]), 1.53f, 0.05f);

  // Steps 0 leaves the overlap, so the targeted fallback runs with clamped settings.
  auto z = make();
  const auto f = build_user_relax(z, graph, 1.5f, RelaxSpec{"graph_spring", 0, 0.8f, std::nullopt},
                                  std::nullopt);
  EXPECT_EQ(f.fallback_mode, "targeted_steric");
  // The fallback's budget follows the requested steps but has a floor, so a request of 0 becomes
  // 24 and the overlap can still be removed.
  EXPECT_EQ(f.fallback_steps_requested, 24u);
  EXPECT_EQ(f.pre_fallback_overlap_pairs, 1u);
  auto big = make();
  EXPECT_EQ(build_user_relax(big, graph, 1.5f, RelaxSpec{"x", 0, 0.1f, std::nullopt}, std::nullopt)
                .fallback_steps_requested,
            24u);
  auto many = make();
  // Places the second dimer at 0.5 and 2.03, only half an ångström from atom 1, with its own bond
  // still 1.53 Å long.
  many.structure.atoms[2].coords[0] = many.structure.atoms[3].coords[0] = 0.5f;
  many.structure.atoms[3].coords[0] = 2.03f;
  const auto m = build_user_relax(many, RelaxGraph{}, 1.5f,
                                  RelaxSpec{"x", 200, std::nullopt, std::nullopt}, std::nullopt);
  // The fallback runs when the spring pass leaves overlaps, which this test does not insist on. If
  // it does run, the 200 requested steps are capped at 128.
  if (m.fallback_mode) {
    EXPECT_EQ(m.fallback_steps_requested, 128u);
  }

  BuiltPolymer empty;
  // With no atoms the call returns at zero steps with no fallback, even though the graph still
  // names two nodes.
  const auto e = build_user_relax(empty, graph, 1.5f, RelaxSpec{}, std::nullopt);
  EXPECT_EQ(e.mode, "graph_spring");
  EXPECT_EQ(e.steps_executed, 0u);
  EXPECT_FALSE(e.fallback_mode);

  // Already clear: one step still runs.
  auto clear = make();
  for (int k = 2; k < 4; ++k) clear.structure.atoms[k].coords[0] += 10.0f;
  EXPECT_EQ(build_user_relax(clear, RelaxGraph{}, 1.5f, RelaxSpec{}, std::nullopt).steps_executed,
            1u);
}

TEST(BuildRelax, AutoSpringOnlyForSampledLayouts) {
  BuiltPolymer p;
  p.structure.atoms = dimers();
  p.structure.bonds = {{0, 1}, {2, 3}};
  p.step_length_angstrom = 1.5f;
  BuildQcReport qc;
  qc.inter_residue_bond_count = 77;  // a stored report that must survive untouched modes
  // Mode names are matched exactly, so the upper-case spelling is treated like the extended and
  // aligned modes and leaves atoms and QC report untouched.
  for (const char* mode : {"extended", "aligned", "RANDOM_WALK"}) {
    const auto before = p.structure.atoms;
    const auto out = build_auto_spring_relax(p, RelaxGraph{}, mode, BuildQcContext{}, qc);
    EXPECT_FALSE(out.report) << mode;
    EXPECT_EQ(out.elapsed_ms, 0u);
    EXPECT_EQ(p.structure.atoms, before);
    EXPECT_EQ(qc.inter_residue_bond_count, 77u);
  }
  // This mode does trigger the spring run. The QC report passed in is then replaced, and the
  // default context's junction count of 0 takes the place of 77.
  const auto out = build_auto_spring_relax(p, RelaxGraph{}, "ensemble", BuildQcContext{}, qc);
  ASSERT_TRUE(out.report);
  EXPECT_EQ(out.report->mode, "graph_spring");
  EXPECT_EQ(qc.inter_residue_bond_count, 0u);  // refreshed from the relaxed chain
}
}  // namespace relax_test
