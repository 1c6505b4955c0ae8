/*
 * Feeds short engine outputs to the ORCA, Psi4 and xtb parsers, compares the fields and JSON they
 * yield, and then checks how charges are moved between atoms. The parsers take a path and the text
 * as separate arguments, so the output file itself need not exist, while qm_inspect_dispatch reads
 * the path and picks the parser by engine name. The charge test wraps one JSON block at a time and
 * compares compact JSON strings, so key order and number spelling count as much as the values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fake_engines.hpp"
#include "kelm/qm/adapters.hpp"
#include "kelm/qm/contract.hpp"

namespace parsers_test {

using namespace kelm::qm;
using kelm::common::json_parse;
using kelm::common::json_write_compact;
using qm_fakes::FakeBin;

TEST(OrcaParser, MarkersSectionsAndGeometry) {
  FakeBin f;
  const std::string out = f.root() + "/job.out";
  // The geometry is looked up beside the output: the text below holds no coordinates, so the three
  // atoms can come from job.xyz alone, found through the path job.out.
  FakeBin::write(f.root() + "/job.xyz", "3\ncomment\nO 0 0 0.1\nH 0 0.75 -0.4\nH 0 -0.75 -0.4\n");
  // One text holds the sections together with near misses of their markers, so a looser match
  // shows up as an extra warning, error or table. The first line ends in CRLF.
  const std::string text =
      "  SCF CONVERGED AFTER 8 CYCLES\r\n"
      "HURRAY\n"
      "FINAL SINGLE POINT ENERGY  -76.1\n"
      "WARNINGS\n"
      "Warning: small basis\n"
      "note WARNINGS later\n"
      "the geometry WARNING: odd\n"
      "CHELPG charges follow\n"
      "MULLIKEN ATOMIC CHARGES\n"
      "--------\n"
      "   0 O :   -0.500000\n"
      "   1 H :    0.500000\n"
      "Sum of atomic charges:   -0.0000000\n"
      "\n"
      "LOEWDIN ATOMIC CHARGES\n"
      "   0 O :   -0.300000\n"
      "\n"
      "HIRSHFELD ANALYSIS\n"
      "\n"
      "  ATOM     CHARGE      SPIN\n"
      "   0 C   -0.100000    0.000000\n"
      "   1 H    0.100000    0.000000\n"
      "\n"
      "VIBRATIONAL FREQUENCIES\n"
      "   6:     -120.50 cm**-1\n"
      "   7:      165.20 cm**-1\n"
      "\n"
      "CHEMICAL SHIELDING SUMMARY (ppm)\n"
      " Nucleus  Element    Isotropic     Anisotropy\n"
      " -------  -------  ------------   ------------\n"
      "     0       O          300.5         40.0\n"
      "     1       H           30.25        x\n"
      "\n"
      "*** ORCA-CIS/TD-DFT FINISHED WITHOUT ERROR ***\n"
      "****ORCA TERMINATED NORMALLY****\n"
      "FINAL SINGLE POINT ENERGY  -76.2\n";
  auto r = qm_parse_orca_output(out, text);
  EXPECT_EQ(r.status, "ok");
  // The termination banner outranks the earlier SCF CONVERGED line, which is also present.
  EXPECT_EQ(r.convergence_status, std::optional<std::string>("terminated_normally"));
  // Two energies are printed, -76.1 and -76.2. The last one stands, even though it follows the
  // termination banner.
  EXPECT_EQ(r.final_energy_hartree, std::optional<double>(-76.2));
  // A warning needs the word with its colon, in either case and anywhere in the line; the bare
  // WARNINGS heading and "note WARNINGS later" are left out.
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"Warning: small basis", "the geometry WARNING: odd"}));
  // "FINISHED WITHOUT ERROR" contains the word ERROR but must not count as a fatal line.
  EXPECT_TRUE(r.fatal_errors.empty());
  // Mulliken, Loewdin and Hirshfeld, in text order. The CHELPG line has no table and adds no
  // entry.
  ASSERT_EQ(r.charge_analysis.size(), 3u);
  EXPECT_EQ(r.charge_analysis[0].model, "mulliken");
  EXPECT_EQ(r.charge_analysis[0].atom_charges_e, (std::vector<double>{-0.5, 0.5}));
  // The printed sum is -0.0000000 and its sign is kept. Comparing with == could not show this,
  // since -0.0 equals 0.0.
  EXPECT_TRUE(std::signbit(*r.charge_analysis[0].total_charge_e));
  // Without a "Sum of atomic charges" line the Loewdin total stays empty; it is not filled with
  // the -0.3 of the single row.
  EXPECT_EQ(r.charge_analysis[1].total_charge_e, std::nullopt);
  EXPECT_EQ(r.charge_analysis[2].model, "hirshfeld");
  // The Hirshfeld table prints no sum either, yet has a total: -0.1 + 0.1 = 0.0.
  EXPECT_EQ(r.charge_analysis[2].total_charge_e, std::optional<double>(0.0));
  EXPECT_EQ(r.frequencies_cm1, (std::vector<double>{-120.5, 165.2}));
  // Imaginary modes are the negative values: of -120.5 and 165.2, one.
  EXPECT_EQ(r.imaginary_frequency_count, std::optional<std::uint64_t>(1));
  ASSERT_EQ(r.nmr_shielding.size(), 2u);
  // The anisotropy column of atom 1 reads "x". The row is kept and just that field is left empty.
  EXPECT_EQ(r.nmr_shielding[1].anisotropy_ppm, std::nullopt);
  ASSERT_TRUE(r.optimized_geometry);
  EXPECT_EQ(r.optimized_geometry->size(), 3u);

  auto rec = json_write_compact(qm_inspection_record(r));
  // No grid data appears in the text, so the esp object is present with its three fields null,
  // which differs from esp itself being null.
  EXPECT_NE(rec.find(R"("esp":{"grid_path":null,"point_count":null,"potential_unit":null})"),
            std::string::npos);
  // The 20 characters reach just past the opening bracket, which pins charge_analysis as the first
  // key and a list.
  EXPECT_EQ(rec.substr(0, 20), R"({"charge_analysis":[)");

  // Fatal lines, empty sections, a short geometry file, a nan energy.
  FakeBin::write(f.root() + "/job.xyz", "3\nc\nO 0 0 0\nH 0 0 1\n");
  // job.xyz now announces 3 atoms but holds 2 rows, and the frequency heading is the very end of
  // the text, with no newline or rows after it.
  auto e = qm_parse_orca_output(
      out,
      "ORCA finished by error termination in SCF\nFINAL SINGLE POINT ENERGY nan\n"
      "VIBRATIONAL FREQUENCIES");
  EXPECT_EQ(e.status, "error");
  EXPECT_EQ(e.fatal_errors.size(), 1u);
  EXPECT_TRUE(e.frequencies_cm1.empty());
  // A heading without rows gives a count of 0, not an empty optional: the section was seen and
  // held no imaginary mode.
  EXPECT_EQ(e.imaginary_frequency_count, std::optional<std::uint64_t>(0));
  // A geometry file with fewer rows than its header states is refused whole; the two good rows are
  // not returned.
  EXPECT_FALSE(e.optimized_geometry);
  // JSON has no NaN, so the energy must come out as null.
  EXPECT_TRUE(qm_inspection_record(e).find("final_energy_hartree")->is_null());
}

TEST(OtherParsers, Psi4AndXtbMarkers) {
  // The last energy line with a number stands; a later table header does not clear it.
  auto p = qm_parse_psi4_output(
      "p.out",
      "  Total Energy =  -76.02 extra\nFinal Energy = -76.03\nSCF has converged\n"
      "RESP fit\nWARNING: x\nStep     Total Energy     Delta E\n");
  EXPECT_EQ(p.final_energy_hartree, std::optional<double>(-76.03));
  EXPECT_FALSE(p.optimized_geometry);
  EXPECT_EQ(p.convergence_status, std::optional<std::string>("scf_converged"));
  EXPECT_TRUE(p.esp);
  EXPECT_EQ(p.warnings.size(), 1u);
  // The geometry of the last "Final optimized geometry" block, in Angstrom
  // only; a Z-matrix block (no Cartesian rows) leaves it empty.
  const std::string block =
      "    Final optimized geometry and variables:\n    Molecular point group: c2v\n\n"
      "    Geometry (in Angstrom), charge = 0, multiplicity = 1:\n\n";
  // Two blocks, of one and of two atoms. A size of 2 rather than 3 shows that the later block
  // replaces the earlier one, and the blank line ends it before "Removing x".
  auto g = qm_parse_psi4_output("g.out",
                                block + "    O  0.0 0.0 0.5\n" + block +
                                    "    O  0.0 0.0 0.07\n    H -0.0 0.75 -0.56\n\n\tRemoving x\n");
  ASSERT_TRUE(g.optimized_geometry);
  ASSERT_EQ(g.optimized_geometry->size(), 2u);
  EXPECT_EQ((*g.optimized_geometry)[1].element, "H");
  EXPECT_EQ((*g.optimized_geometry)[1].y, 0.75);
  EXPECT_EQ((*g.optimized_geometry)[0].z, 0.07);
  EXPECT_FALSE(
      qm_parse_psi4_output("z.out", block + "    H\n    H   1   0.712\n").optimized_geometry);
  std::string bohr = block;
  // Just the unit word changes, so the missing geometry below is due to the unit and not to the
  // rows.
  bohr.replace(bohr.find("Angstrom"), 8, "Bohr");
  EXPECT_FALSE(qm_parse_psi4_output("b.out", bohr + "    O  0.0 0.0 0.5\n").optimized_geometry);
  // "abnormal termination of xtb" contains the success marker "normal termination of xtb" as a
  // substring, so a plain search would report success here.
  auto x =
      qm_parse_xtb_output("x.out", "  | TOTAL ENERGY  -5.07 Eh |\nabnormal termination of xtb\n");
  EXPECT_EQ(x.status, "error");
  EXPECT_EQ(x.convergence_status, std::nullopt);
  // The energy is still read from a failed run, from between the table bars.
  EXPECT_EQ(x.final_energy_hartree, std::optional<double>(-5.07));
  auto ok = qm_parse_xtb_output("x.out", "normal termination of xtb\n");
  EXPECT_EQ(ok.convergence_status, std::optional<std::string>("terminated_normally"));

  FakeBin f;
  FakeBin::write(f.root() + "/e.out", "");
  // Engine names are matched with their case: "ORCA" is refused.
  EXPECT_EQ(qm_inspect_dispatch(f.root() + "/e.out", "ORCA").error(),
            "unsupported engine for inspect-output: ORCA");
  // An empty file is no error: status is "ok", single values are null and lists are empty. The
  // psi4 imaginary count is null here, unlike the 0 ORCA gives after a bare heading.
  EXPECT_EQ(
      json_write_compact(qm_inspection_record(*qm_inspect_dispatch(f.root() + "/e.out", "psi4"))),
      R"({"charge_analysis":[],"convergence_status":null,"engine":"psi4","esp":null,"fatal_errors":[],)"
      R"("final_energy_hartree":null,"frequencies_cm1":[],"imaginary_frequency_count":null,"nmr_shielding":[],)"
      R"("optimized_geometry":null,"path":")" +
          f.root() +
          R"(/e.out","schema_version":"kelm-qm.agent.v1",)"
          R"("status":"ok","warnings":[]})");
  FakeBin::write(f.root() + "/bad.out", "\xff\xfe");
  EXPECT_EQ(qm_inspect_dispatch(f.root() + "/bad.out", "xtb").error(),
            "stream did not contain valid UTF-8");
  // Both the file and the engine are wrong, and the error is not the engine one: the file is read
  // before the name is judged.
  EXPECT_FALSE(
      qm_inspect_dispatch(f.root() + "/none.out", "nope").error().starts_with("unsupported"));
}

TEST(ChargeProjection, RulesSetsAndDroppedParts) {
  const std::vector<double> q = {0.5, -0.75, 0.25};
  // Puts the block under the charge_projection key. The block must be valid JSON, because the
  // parse result is dereferenced unchecked; w, when given, collects the messages about dropped
  // parts.
  auto project = [&](const std::string& block, std::vector<std::string>* w = nullptr,
                     const std::vector<double>& charges = {0.5, -0.75, 0.25}) {
    return qm_apply_charge_projection(*json_parse(R"({"charge_projection":)" + block + "}"),
                                      charges, w);
  };
  // Expected values are compact JSON. In the first case atom 0 gives 0.5 in halves: -0.75 + 0.25 =
  // -0.5 and 0.25 + 0.25 = 0.5. In the third, "x" and 2.0 are not integers and drop out of the
  // targets, and weights 2,2 scale to 0.5,0.5. Weights 0,0 stay as they are: the source still goes
  // to 0.0 and the targets keep their own charges.
  struct Case {
    std::string block, projected, sets, rules;
  } cases[] = {
      {R"({"redistribution":[{"source_atom":0,"target_atoms":[1,2]}]})", "[0.0,-0.5,0.5]", "[]",
       R"([{"source_atom":0,"target_atoms":[1,2],"weights":[0.5,0.5],"source_charge_e":0.5}])"},
      // An empty weight list means equal shares.
      {R"({"redistribution":[{"source_atom":0,"target_atoms":[1,2],"weights":[]}]})",
       "[0.0,-0.5,0.5]", "[]",
       R"([{"source_atom":0,"target_atoms":[1,2],"weights":[0.5,0.5],"source_charge_e":0.5}])"},
      {R"({"redistribution":[{"source_atom":0,"target_atoms":[1,"x",2.0,2],"weights":[2,2]}]})",
       "[0.0,-0.5,0.5]", "[]",
       R"([{"source_atom":0,"target_atoms":[1,2],"weights":[0.5,0.5],"source_charge_e":0.5}])"},
      {R"({"redistribution":[{"source_atom":0,"target_atoms":[1,2],"weights":[0,0]}]})",
       "[0.0,-0.75,0.25]", "[]",
       R"([{"source_atom":0,"target_atoms":[1,2],"weights":[0.0,0.0],"source_charge_e":0.5}])"},
      // A set keeping the source ignores the rule; one holding some targets renormalises.
      {R"({"redistribution":[{"source_atom":0,"target_atoms":[1,2],"weights":[0.25,0.75]}],)"
       R"("deployable_sets":[{"name":"keep","atom_indices":[0,1]},{"name":"part","atom_indices":[1,1,-1],"role":"mid"},)"
       R"({"name":"none","atom_indices":[]}]})",
       "[0.0,-0.625,0.625]",
       R"([{"name":"keep","atom_indices":[0,1],"charges_e":[0.5,-0.75],"role":null},)"
       R"({"name":"part","atom_indices":[1,1],"charges_e":[-0.25,-0.25],"role":"mid"},)"
       R"({"name":"none","atom_indices":[],"charges_e":[],"role":null}])",
       R"([{"source_atom":0,"target_atoms":[1,2],"weights":[0.25,0.75],"source_charge_e":0.5}])"},
      // Chained rules: B is zeroed, C receives B's fitted charge.
      {R"({"redistribution":[{"source_atom":0,"target_atoms":[1]},{"source_atom":1,"target_atoms":[2]}]})",
       "[0.0,0.0,-0.5]", "[]",
       R"([{"source_atom":0,"target_atoms":[1],"weights":[1.0],"source_charge_e":0.5},)"
       R"({"source_atom":1,"target_atoms":[2],"weights":[1.0],"source_charge_e":-0.75}])"},
  };
  for (const auto& c : cases) {
    auto p = project(c.block);
    ASSERT_TRUE(p) << c.block;
    // With weights 0.25 and 0.75 the targets become -0.75 + 0.125 = -0.625 and 0.25 + 0.375 =
    // 0.625. In the chain, atom 2 gets 0.25 - 0.75 = -0.5, from the fitted -0.75 and not from a
    // value already changed by the first rule.
    EXPECT_EQ(json_write_compact(*p->find("projected_charges_e")), c.projected) << c.block;
    // Set "part" omits source 0 and holds target 1 but not 2, so atom 1 takes the full 0.5: -0.75
    // + 0.5 = -0.25. Index -1 is dropped, and the repeated index stays repeated.
    EXPECT_EQ(json_write_compact(*p->find("deployable_sets")), c.sets) << c.block;
    EXPECT_EQ(json_write_compact(*p->find("redistribution")), c.rules) << c.block;
  }
  // A block that is not an object acts as one without settings: charges pass through unchanged
  // under the policy "explicit".
  auto defaults = project("[1]");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(
      json_write_compact(*defaults),
      R"({"policy":"explicit","projected_charges_e":[0.5,-0.75,0.25],"deployable_sets":[],"redistribution":[],)"
      R"("provenance":{"deployable_projection":"set_aware_redistribute_only_omitted_sources",)"
      R"("indexing":"zero_based atom indices into atom_charges_e","retained_source_policy":"preserve",)"
      R"("source":"engine.settings.charge_projection"}})");
  // Called directly because the lambda adds the key every time; without the key there is no
  // projection at all.
  EXPECT_FALSE(qm_apply_charge_projection(*json_parse("{}"), q));

  // What is dropped is reported.
  std::vector<std::string> w;
  auto p = project(
      R"({"redistribution":[{"source_atom":7,"target_atoms":[1]},{"source_atom":0,"target_atoms":[1,2],)"
      R"("weights":[1,"x"]}],"deployable_sets":[{"name":"far","atom_indices":[9]},{"atom_indices":[1]}]})",
      &w);
  ASSERT_TRUE(p);
  // Messages carry the position in the input list, rules before sets. Weights [1,"x"] lose the
  // non-number first, which leaves 1 weight for 2 targets.
  EXPECT_EQ(
      w,
      (std::vector<std::string>{
          "charge_projection.redistribution[0] dropped: source_atom 7 is not below the 3 charges",
          "charge_projection.redistribution[1] dropped: 1 weights for 2 targets",
          "charge_projection.deployable_sets[0] dropped: atom index 9 is not below the 3 charges",
          "charge_projection.deployable_sets[1] dropped: name is not a string"}));
  w.clear();
  // Under the policy "error", a set that keeps a redistributed source (atom 0) makes the whole
  // projection fail, with one message.
  EXPECT_FALSE(project(
      R"({"retained_source_policy":"error","redistribution":[{"source_atom":0,"target_atoms":[1]}],)"
      R"("deployable_sets":[{"name":"s","atom_indices":[0]}]})",
      &w));
  EXPECT_EQ(w.size(), 1u);
  // The policy word is case-sensitive: "Error" does not trigger the refusal.
  EXPECT_TRUE(project(
      R"({"retained_source_policy":"Error","redistribution":[{"source_atom":0,"target_atoms":[1]}],)"
      R"("deployable_sets":[{"name":"s","atom_indices":[0]}]})"));
  // A target outside the charges fails the whole projection, whereas a source outside them, as
  // above, costs just its own rule.
  EXPECT_FALSE(project(R"({"redistribution":[{"source_atom":0,"target_atoms":[5]}]})", &w));
}
}  // namespace parsers_test
