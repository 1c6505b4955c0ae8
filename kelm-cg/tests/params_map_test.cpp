// The bonded parameter map: plain, classed and source-driven forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "target_support.hpp"
#include "kelm/cg/params/bonded_map.hpp"
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/common/json_read.hpp"

namespace params_map_test {

using namespace kelm::cg;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

namespace {

// Expectations compare this text rather than parsed values, so key order, the trailing .0 of a
// double and the last printed digit are all part of what a test pins.
std::string compact(const JsonValue& v) { return kelm::common::json_write_compact(v); }

// The mapping block is optional on purpose. Without it the document reports mapping_mode
// "small_molecule_auto"; with it the mode named here, "template", is passed through.
JsonValue request(bool mapping) {
  JsonObject r{{"name", "ethanol"}, {"smiles", "CCO"}};
  if (mapping) r.emplace_back("mapping", JsonObject{{"mode", "template"}});
  return r;
}

using kelm::cg::test_support::target;

}  // namespace

TEST(BondedMap, PlainEntries) {
  // The pair (5,2) is given against the order of its statistic (2,5), so the match has to ignore
  // direction. The second pair has no statistic at all and has to fall back to defaults.
  const std::vector<BeadPair> bonds = {{5, 2}, {0, 1}};
  const std::vector<BondStatistic> stats = {{2, 5, 4.0, 0.5, 7}};
  auto entries = map_bond_entry(bonds, stats);
  // Three numberings meet in one entry. beads_zero_based keeps the caller's order [5,2],
  // itp_atoms_one_based adds one to give [6,3], and the parameter names put the smaller bead
  // first, bond_2_5. The mean of 4.0 angstrom becomes 0.4 nm, while the parameter name stays in
  // angstrom. The force 4.0 equals 1 / 0.5², with 0.5 the std of the statistic.
  EXPECT_EQ(
      compact(entries[0]),
      R"({"beads_zero_based":[5,2],"itp_atoms_one_based":[6,3],"itp_section":"bonds",)"
      R"("itp_values":{"force":4.0,"funct":1,"length_nm":0.4},)"
      R"("parameter_names":{"force":"bond_2_5_force","length_angstrom":"bond_2_5_length_angstrom"},)"
      R"("source_stat":{"bead_i":2,"bead_j":5,"mean":4.0,"samples":7,"std":0.5}})");
  // With no statistic the bond gets force 1250 and a length of 4.7 angstrom. The odd last digit is
  // what 4.7 * 0.1 gives in double arithmetic; dividing by 10 would print 0.47 and fail the
  // comparison.
  EXPECT_EQ(compact(*entries[1].find("itp_values")),
            R"({"force":1250.0,"funct":1,"length_nm":0.47000000000000003})");
  // The key stays in the entry with a JSON null. Dereferencing the result of find relies on that,
  // since an absent key gives a null pointer.
  EXPECT_EQ(compact(*entries[1].find("source_stat")), "null");

  // Fitted values are looked up by parameter name, so the key must use the sorted form bond_2_5
  // although the bond was passed as (5,2).
  const std::vector<std::pair<std::string, double>> fitted = {{"bond_2_5_force", 30.0}};
  entries = map_bond_entry(bonds, stats, fitted);
  // A fitted force replaces that one number. The length has no fitted value and still comes from
  // the statistic.
  EXPECT_EQ(compact(*entries[0].find("itp_values")), R"({"force":30.0,"funct":1,"length_nm":0.4})");
  // source_stat goes on reporting the measured numbers, so a reader of the map can tell a fitted
  // value from its origin.
  EXPECT_EQ(compact(*entries[0].find("source_stat")),
            R"({"bead_i":2,"bead_j":5,"mean":4.0,"samples":7,"std":0.5})");

  // The phase is the mean turned by half a circle: -60 + 180 = 120. A periodic dihedral of
  // multiplicity 1 has its minimum 180 degrees from its phase, so the energy is lowest at the
  // measured -60.
  const std::vector<DihedralStatistic> dih = {{0, 1, 2, 3, -60.0, 3.0, 2}};
  EXPECT_EQ(compact(*map_dihedral_entry(dih)[0].find("itp_values")),
            R"({"force":100.0,"funct":1,"multiplicity":1,"phase_deg":120.0})");
  // A NaN mean cannot be written as a JSON number. It has to come out as null in both itp_values
  // and source_stat, while the force still gets a value.
  const std::vector<AngleStatistic> ang = {
      {2, 0, 1, std::numeric_limits<double>::quiet_NaN(), 5.0, 2}};
  // Unlike the bond names, the angle name keeps the beads as given, 2_0_1, because the middle bead
  // is the vertex and sorting would describe another angle.
  EXPECT_EQ(
      compact(map_angle_entry(ang)[0]),
      R"({"beads_zero_based":[2,0,1],"itp_atoms_one_based":[3,1,2],"itp_section":"angles",)"
      R"("itp_values":{"angle_deg":null,"force":400.0,"funct":2},)"
      R"("parameter_names":{"angle_deg":"angle_2_0_1_angle_deg","force":"angle_2_0_1_force"},)"
      R"("source_stat":{"bead_i":2,"bead_j":0,"bead_k":1,"mean_deg":null,"samples":2,"std_deg":5.0}})");
}

TEST(BondedMap, PlainDocument) {
  const std::vector<BeadPair> bonds = {{0, 1}};
  // A null target set selects the plain form: no classing block, no constraints list and no
  // bead_count, even though the count 2 is passed in. The itp file name is built from the
  // request's name.
  const auto doc = cg_bonded_parameter_map(request(false), 2, bonds, {}, nullptr);
  EXPECT_EQ(
      compact(doc),
      R"({"angles":[],"bonds":[{"beads_zero_based":[0,1],"itp_atoms_one_based":[1,2],"itp_section":"bonds",)"
      R"("itp_values":{"force":1250.0,"funct":1,"length_nm":0.47000000000000003},)"
      R"("parameter_names":{"force":"bond_0_1_force","length_angstrom":"bond_0_1_length_angstrom"},)"
      R"("source_stat":null}],"dihedrals":[],"itp":"ethanol_martini.itp","mapping_mode":"small_molecule_auto",)"
      R"("name":"ethanol","repeat_smiles":null,"schema_version":"kelm-cg.bonded-parameter-map.v1",)"
      R"("smiles":"CCO","source":null,"units":{"angle":"degree","angle_force":"kJ mol^-1 rad^-2",)"
      R"("bond_force":"kJ mol^-1 nm^-2","bond_length":"nm","dihedral_force":"kJ mol^-1","dihedral_phase":"degree"}})");
}

TEST(BondedMap, ClassedDocumentAndEntries) {
  ReferenceTargetSet set;
  // The label "c" becomes the stem of the parameter name, giving c_length_nm.
  set.constraints.push_back(target(ReferenceTargetKind::Constraint, {{0, 1}}, 0.3, 0.0, "nm", "c"));
  // One class with three members and no label. It yields a single entry whose parameters are named
  // after the first member, bond_1_2, and are shared by the other two.
  set.bonds.push_back(
      target(ReferenceTargetKind::Bond, {{1, 2}, {2, 3}, {3, 4}}, 4.7, 0.5, "angstrom"));
  // A class without members adds one to the class count and nothing to the raw instance count.
  set.bonds.push_back(target(ReferenceTargetKind::Bond, {}, 0.47, 0.02, "nm"));
  set.angles.push_back(target(ReferenceTargetKind::Angle, {{0, 1, 2}}, 120.0, 5.0, "deg", ""));
  set.dihedrals.push_back(
      target(ReferenceTargetKind::Dihedral, {{0, 1, 2, 3}}, -60.0, 3.0, "deg", "d"));
  // The unit in a fitted name decides the conversion: 5.0 angstrom is written as 0.5 nm, whereas
  // 0.31 is already in nm. A constraint has no force parameter, so c_force matches nothing and its
  // force stays 0.0.
  const std::vector<std::pair<std::string, double>> fitted = {
      {"bond_1_2_length_angstrom", 5.0}, {"c_length_nm", 0.31}, {"c_force", 9.0}};
  // The bond and statistic lists are empty, so whatever appears in the document has to come from
  // the target set.
  const auto doc = cg_bonded_parameter_map(request(true), 5, {}, {}, &set, fitted);
  std::vector<std::string> keys;
  for (const auto& [k, v] : std::get<JsonObject>(doc.storage())) keys.push_back(k);
  // Compared with the plain form, bead_count, bonded_parameter_classing and constraints are added.
  // The list is in the order in which the object iterates, which is alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"angles", "bead_count", "bonded_parameter_classing",
                                            "bonds", "constraints", "dihedrals", "itp",
                                            "mapping_mode", "name", "repeat_smiles",
                                            "schema_version", "smiles", "source", "units"}));
  EXPECT_EQ(compact(*doc.find("mapping_mode")), "\"template\"");
  EXPECT_EQ(compact(*doc.find("bead_count")), "5");
  // class_counts counts targets and raw_instance_counts sums their members, so the two bond
  // classes with 3 and 0 members give 2 and 3.
  EXPECT_EQ(
      compact(*doc.find("bonded_parameter_classing")),
      R"({"class_counts":{"angles":1,"bonds":2,"constraints":1,"dihedrals":1},"class_source":"reference_targets",)"
      R"("enabled":true,"raw_instance_counts":{"angles":1,"bonds":3,"constraints":1,"dihedrals":1}})");

  const auto& constraint = std::get<kelm::common::JsonArray>(doc.find("constraints")->storage())[0];
  EXPECT_EQ(compact(*constraint.find("parameter_names")), R"({"length_nm":"c_length_nm"})");
  EXPECT_EQ(compact(*constraint.find("itp_values")), R"({"force":0.0,"funct":1,"length_nm":0.31})");
  EXPECT_EQ(compact(*constraint.find("itp_section")), "\"constraints\"");
  const auto& bonds = std::get<kelm::common::JsonArray>(doc.find("bonds")->storage());
  EXPECT_EQ(compact(*bonds[0].find("parameter_names")),
            R"({"force":"bond_1_2_force","length_angstrom":"bond_1_2_length_angstrom"})");
  EXPECT_EQ(compact(*bonds[0].find("itp_values")), R"({"force":4.0,"funct":1,"length_nm":0.5})");
  // A target without a label reports null, while the angle further down, labelled with an empty
  // string, reports "". The two must stay distinct.
  EXPECT_EQ(compact(*bonds[0].find("class_label")), "null");
  EXPECT_EQ(compact(*bonds[0].find("members_zero_based")), "[[1,2],[2,3],[3,4]]");
  EXPECT_EQ(compact(*bonds[1].find("members_zero_based")), "[]");
  const auto& angle = std::get<kelm::common::JsonArray>(doc.find("angles")->storage())[0];
  EXPECT_EQ(compact(*angle.find("class_label")), "\"\"");
  EXPECT_EQ(compact(*angle.find("itp_values")), R"({"angle_deg":120.0,"force":400.0,"funct":2})");
  const auto& dih = std::get<kelm::common::JsonArray>(doc.find("dihedrals")->storage())[0];
  EXPECT_EQ(compact(*dih.find("parameter_names")),
            R"({"force":"d_force","phase_deg":"d_phase_deg"})");
  EXPECT_EQ(compact(*dih.find("itp_values")),
            R"({"force":100.0,"funct":1,"multiplicity":1,"phase_deg":120.0})");
  // The whole target is embedded unchanged, so source_target keeps the mean of -60 beside the
  // phase of 120.
  EXPECT_EQ(*dih.find("source_target"), reference_target_to_json(set.dihedrals[0]));

  // A bond-kind target standing in the constraints list keeps its force name.
  const auto odd = bonded_map_bonds_json(set.bonds[0], {}, true);
  EXPECT_EQ(compact(*odd.find("itp_section")), "\"constraints\"");
  EXPECT_NE(odd.find("parameter_names")->find("force"), nullptr);
}

TEST(BondedMap, SourceDrivenProvenance) {
  CgMappingResult model;
  model.beads.resize(3);
  // Beads 0, 1 and 2 form an L with both arms 4.7 long, which gives bond lengths of 0.47 nm and a
  // right angle at bead 1.
  model.beads[0].coord = {0, 0, 0};
  model.beads[1].coord = {4.7, 0, 0};
  model.beads[2].coord = {4.7, 4.7, 0};
  model.mapping.connections = {{0, 1}, {1, 2}};
  model.provenance = JsonObject{{"kind", "test"}};
  kelm::cg::BondedTermGroups terms;
  // The pair (2,9) points past the three beads. It must survive as a member but contribute no
  // sample.
  terms.bond_groups.push_back({{{0, 1}, {1, 2}, {2, 9}}, "b"});
  // An empty group name turns into a missing label, not into an empty one.
  terms.angle_groups.push_back({{{0, 1, 2}}, ""});
  terms.dihedral_groups.push_back({{}, ""});

  const auto set = cg_source_reference_targets(model, terms);
  ASSERT_EQ(set.bonds.size(), 1u);
  EXPECT_EQ(set.bonds[0].members.size(), 3u);
  // Two samples from three members, because (2,9) could not be measured.
  EXPECT_EQ(set.bonds[0].samples, 2u);
  // Bead coordinates are single precision, so 4.7 carries an error of about 2e-7 before it is
  // scaled to nm. The tolerance has to leave room for that.
  EXPECT_NEAR(set.bonds[0].mean, 0.47, 1e-7);
  EXPECT_EQ(set.bonds[0].units, "nm");
  // 301 edges bound 300 bins.
  EXPECT_EQ(set.bonds[0].bin_edges.size(), 301u);
  // A class reports the beads of its first member as its own.
  EXPECT_EQ(set.bonds[0].beads, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_NEAR(set.angles[0].mean, 90.0, 1e-9);
  EXPECT_FALSE(set.angles[0].label);
  EXPECT_TRUE(set.dihedrals[0].periodic);
  EXPECT_EQ(set.dihedrals[0].beads.size(), 0u);
  // With no samples the mean is 0.0 rather than NaN, and the domain still follows from the
  // dihedral kind.
  EXPECT_EQ(set.dihedrals[0].mean, 0.0);
  EXPECT_EQ(set.dihedrals[0].domain, (std::array<double, 2>{-180.0, 180.0}));

  // With terms but no target set, the classes are built from the model. The raw bond count is 3
  // because members are counted whether or not they could be measured.
  auto doc = cg_bonded_parameter_provenance(request(false), model, &terms, {}, nullptr);
  EXPECT_EQ(compact(*doc.find("bonded_parameter_classing")),
            R"({"class_counts":{"angles":1,"bonds":1,"constraints":0,"dihedrals":1},)"
            R"("class_source":"source_mapping.bonded_terms","enabled":true,)"
            R"("raw_instance_counts":{"angles":1,"bonds":3,"constraints":0,"dihedrals":0},)"
            R"("reference_distribution_available":false})");
  EXPECT_EQ(compact(*doc.find("mapping_provenance")), R"({"kind":"test"})");
  EXPECT_EQ(compact(*doc.find("source_mapping_templates")), "null");

  // A run's own target set wins over the model's terms.
  ReferenceTargetSet own;
  // The set passed here is empty, so what counts is that the pointer is not null, not that the set
  // has targets.
  doc = cg_bonded_parameter_provenance(request(false), model, &terms, {}, &own);
  EXPECT_EQ(compact(*doc.find("bonded_parameter_classing")->find("class_source")),
            "\"reference_targets\"");
  // The availability flag is absent in this form, not true; readers must test for the key.
  EXPECT_EQ(doc.find("bonded_parameter_classing")->find("reference_distribution_available"),
            nullptr);

  // Neither: the plain form with both mapping keys.
  doc = cg_bonded_parameter_provenance(request(false), model, nullptr, {}, nullptr);
  EXPECT_EQ(doc.find("bead_count"), nullptr);
  // Without terms the bonds come from the model's two mapping connections.
  EXPECT_EQ(std::get<kelm::common::JsonArray>(doc.find("bonds")->storage()).size(), 2u);
  EXPECT_NE(doc.find("source_mapping_templates"), nullptr);
}

TEST(BondedTermSets, TopologyBeadBondsAndDefaults) {
  kelm::cg::MoleculeTopology mol;
  // Topology atoms count from one. The group name keeps those numbers and adds the function type,
  // bond_3_4_f1, while the members are shifted to zero-based {2,3}.
  mol.bonds.push_back({3, 4, 1});
  mol.constraints.push_back({3, 4, 1});
  mol.angles.push_back({0, 1, 2, 2});
  mol.virtual_sites.push_back({"2", 7, 1, {1, 2}, {0.5f, 0.5f}});
  const auto groups = kelm::cg::convert_topology_bonded_terms(mol);
  ASSERT_EQ(groups.bond_groups.size(), 1u);
  EXPECT_EQ(groups.bond_groups[0].name, "bond_3_4_f1");
  EXPECT_EQ(groups.bond_groups[0].members, (std::vector<std::vector<std::size_t>>{{2, 3}}));
  EXPECT_EQ(groups.constraint_groups[0].name, "constraint_3_4_f1");
  // Atom 0 stays 0 instead of wrapping round to a huge unsigned index, so (0,1,2) becomes (0,0,1).
  EXPECT_EQ(groups.angle_groups[0].members[0], (std::vector<std::size_t>{0, 0, 1}));
  ASSERT_EQ(groups.virtual_sites.size(), 1u);
  EXPECT_EQ(groups.virtual_sites[0].site, 6u);
  EXPECT_EQ(groups.virtual_sites[0].defining_atoms, (std::vector<std::size_t>{0, 1}));
  // Exact comparison works because 0.5 is the same number in single and double precision.
  EXPECT_EQ(groups.virtual_sites[0].weights, (std::vector<double>{0.5, 0.5}));

  const auto beads = kelm::cg::cg_bonded_groups_from_bonds(3, {{0, 1}, {1, 2}});
  ASSERT_EQ(beads.bond_groups.size(), 2u);
  // Names made from bead bonds are zero-based, unlike the one-based names made from a topology.
  EXPECT_EQ(beads.bond_groups[1].name, "bond_1_2");

  ReferenceTargetSet set;
  // An angle needs three beads. The four-bead member is cut to its first three and the two-bead
  // member is dropped.
  set.angles.push_back(
      target(ReferenceTargetKind::Angle, {{1, 2, 3, 4}, {5, 6}}, 0.0, 0.0, "deg", "a"));
  // A target that has no members still gives a group, an empty one, whereas an empty set gives no
  // groups.
  set.bonds.push_back(target(ReferenceTargetKind::Bond, {}, 0.0, 0.0, "nm"));
  const auto terms = default_extraction_terms(set);
  ASSERT_EQ(terms.angle_groups.size(), 1u);
  EXPECT_EQ(terms.angle_groups[0].members, (std::vector<std::vector<std::size_t>>{{1, 2, 3}}));
  EXPECT_EQ(terms.angle_groups[0].name, "a");
  ASSERT_EQ(terms.bond_groups.size(), 1u);
  EXPECT_TRUE(terms.bond_groups[0].members.empty());
  EXPECT_TRUE(default_extraction_terms({}).bond_groups.empty());
}
}  // namespace params_map_test
