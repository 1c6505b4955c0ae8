/*
 * Runs build requests written as JSON text through the reader and the gate, and compares the exact
 * message of the rule that refuses them. Small helpers assemble the text, so a case spells out
 * little more than the part it is about, and one function turns either outcome into a string that
 * is empty on a pass. The second test calls single field checks directly with a path of its own,
 * which reaches them without a whole request. Both share the constant that ends the
 * unknown-solvent message.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelm/cg/contract/build_documents.hpp"
#include "kelm/cg/records/build.hpp"
#include "kelm/cg/membrane/request_gate.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg::membrane_request_gate_test {
namespace {

// Spliced unchanged into larger requests, so it must stay one complete object without a trailing
// comma.
const std::string kLeaflet =
    R"({"name":"u","side":"upper","composition":[{"lipid":"POPC","count":2}]})";
const std::string kLower =
    R"({"name":"l","side":"lower","composition":[{"lipid":"POPC","count":2}]})";
// A membrane that passes the gate, with one upper and one lower leaflet. Cases about other parts
// use it so that the membrane rules stay quiet.
const std::string kMembrane = R"({"name":"m","leaflets":[)" + kLeaflet + "," + kLower + "]}";

// A request from its placement options, membranes and the remaining members.
std::string request(const std::string& placement, const std::string& membranes,
                    const std::string& rest = "") {
  // The placement argument is the inside of its object, the membranes argument the inside of its
  // array, and the last one whole members. That last one gets its comma here, because an empty
  // string must not leave a dangling one.
  return R"({"system":{"box_size_angstrom":[100,100,100],"placement":{)" + placement +
         R"(}},"membranes":[)" + membranes + "]" + (rest.empty() ? "" : "," + rest) + "}";
}

// A bilayer whose upper leaflet takes `extra`.
std::string leaflet_with(const std::string& extra) {
  // No composition is added here, so the argument has to carry it along with the part under test.
  // The upper leaflet comes first, which makes its path leaflets[0] in the expected messages.
  return R"({"name":"m","leaflets":[{"name":"u","side":"upper",)" + extra + "}," + kLower + "]}";
}

std::string solvent(const std::string& fields) {
  // The flag is fixed, so a case about a disabled solvent has to write out its own environment.
  return R"("environment":{"solvent":{"enabled":true)" + (fields.empty() ? "" : "," + fields) +
         "}}";
}

// Folds three outcomes into one string: empty for a pass, the gate's message as it is, and a
// reader failure with a prefix in front, so that text the reader already rejects cannot be
// mistaken for a rule of the gate.
std::string gate(const std::string& text) {
  auto r = cg_read_build_request(text);
  if (!r) return "read: " + r.error().message;
  auto v = build_validate_request(*r);
  if (!v) return v.error();
  // A non-fatal check, because this function returns a string and a fatal one can only leave a
  // void function.
  EXPECT_EQ(*v, *r) << "a passing request comes back unchanged";
  return "";
}

// Follows the quoted name in the expected messages, hence the leading space. A malformed tail code
// has a different message, so the two kinds of bad name stay apart.
const std::string kNoSolvent =
    " is no solvent of the molecule library (W, TIP3P, OCT, CHLOROFORM, ...; the build "
    "capabilities list them as known_solvents): give a known name";

// The early cases pin the order by breaking several rules at once. The second has a wrong schema
// version, a wrong mode, a zero box edge and no membranes, and reports the version; the next two
// each drop the leading fault and report the mode, then the box. Moving a rule in the gate changes
// which message such a request gets.
TEST(BuildRequestGate, RulesInOrder) {
  struct Case {
    std::string text;
    // Empty when the request must pass. It is compared whole, so wording, index and path are all
    // part of the expectation.
    std::string message;
  };
  // 1e39 is beyond the largest float, about 3.4e38, so it serves to reach the finite checks from
  // JSON, which has no literal for infinity. Other rules can win over it: a two-point polygon
  // holding 1e39 reports too few points. The solvent's own name is checked while something still
  // falls back to it: a zone with species replaces it, but adding an empty zone {} brings XYZ back
  // and the request fails. The cation Na with charge 0 passes on the charge of its name, while Cl
  // fails because that charge is negative.
  const Case cases[] = {
      {request("", kMembrane), ""},
      {R"({"schema_version":"kelm-cg.build.v2","mode":"pack","system":{"box_size_angstrom":[0,1,1]},"membranes":[]})",
       "schema_version must be kelm-cg.build.v1, got kelm-cg.build.v2"},
      {R"({"mode":"pack","system":{"box_size_angstrom":[0,1,1]},"membranes":[]})",
       "build mode must be membrane"},
      {R"({"system":{"box_size_angstrom":[0,1,1]},"membranes":[]})",
       "system.box_size_angstrom values must be finite and > 0"},
      // Seeded without a seed fails even for grid candidates; a padded word is no word.
      {request(R"("mode":"seeded","candidate_source":"grid")", kMembrane),
       "system.placement.random_seed is required when system.placement.mode is seeded"},
      {request(R"("mode":" seeded")", kMembrane),
       "system.placement.mode must be deterministic or seeded"},
      {request(R"("max_steps":0,"relaxation":false)", kMembrane), ""},
      {request(R"("lipid_push_multiplier":1e39)", kMembrane),
       "system.placement.lipid_push_multiplier must be finite and >= 0"},
      // Content: an enabled solvent alone is enough.
      {request("", ""),
       "build request must contain membranes, inserted components, or enabled solvent"},
      {request("", "", solvent("")), ""},
      {request("", kMembrane, R"("outputs":{"manifest":" "})"),
       "outputs.manifest must not be empty"},
      {request("", kMembrane, R"("outputs":{"manifest":"m.json","gro":""})"),
       "outputs.gro must not be empty"},
      {request("", kMembrane,
               R"("outputs":{"manifest":"m.json","overwrite":false,"backup_existing":true})"),
       "outputs.backup_existing requires outputs.overwrite to be true"},
      {request("", kMembrane, R"("proteins":[{"name":"p","count":0}])"),
       "proteins[0].count must be > 0"},
      {request("", kMembrane, R"("solutes":[{"name":"s","definition":""}])"),
       "solutes[0].definition must not be empty"},
      // A component's name names what it places; a protein of a footprint alone places nothing.
      {request("", kMembrane, R"("solutes":[{"name":"s","count":3}])"),
       "solutes[0].name 's' is no molecule of the library (ARG, DMSO, SUCR, ...; the build "
       "capabilities list them as known_solutes and known_solvents): give a known name, or its "
       "coordinates, definition or beads"},
      {request("", kMembrane, R"("solutes":[{"name":"arg","count":3},{"name":"sucrose"}])"), ""},
      {request("", kMembrane, R"("solutes":[{"name":"s","beads":[{"name":"B"}]}])"), ""},
      {request("", kMembrane, R"("solutes":[{"name":" ","beads":[{"name":"B"}]}])"),
       "solutes[0].name must not be empty"},
      {request("", kMembrane, R"("proteins":[{"name":"","coordinates":"p.pdb"}])"),
       "proteins[0].name must not be empty"},
      {request("", kMembrane, R"("proteins":[{"name":"p"}])"), ""},
      {request("", kMembrane, R"("proteins":[{"name":"p","footprint":{"center_angstrom":[1,2]}}])"),
       "proteins[0].footprint.radius_angstrom is required when center_angstrom is provided without "
       "coordinates"},
      {request(
           "", kMembrane,
           R"("proteins":[{"name":"p","coordinates":"p.pdb","footprint":{"center_angstrom":[1,2]}}])"),
       ""},
      {request("", kMembrane, R"("solutes":[{"name":"s","placement":{"orientation":"Fixed"}}])"),
       "solutes[0].placement.orientation must be fixed or seeded_random"},
      {request("", kMembrane,
               R"("solutes":[{"name":"s","placement":{"orientation":"seeded_random"}}])"),
       "solutes[0].placement.orientation seeded_random requires system.placement.mode seeded"},
      {request("", kMembrane, R"("proteins":[{"name":"p","charge_topologies":["a.itp","b.itp"]}])"),
       "proteins[0].charge_topologies length must match resolved molecule_types length"},
      {request("", kMembrane,
               R"("proteins":[{"name":"p","beads":[{"name":"BB","charge_e":1e39}]}])"),
       "proteins[0].beads[0].charge_e must be finite"},
      // Membranes: indices are zero-based.
      {request("", kMembrane + R"(,{"name":"n","leaflets":[)" + kLeaflet +
                       R"(,{"name":"l","side":"top","composition":[]}]})"),
       "membranes[1].leaflets[1].side must be upper or lower"},
      {request("", R"({"name":"m","leaflets":[]})"), "membranes[0].leaflets cannot be empty"},
      // One bilayer per membrane: a second upper leaflet is refused, whatever follows.
      {request("", R"({"name":"m","leaflets":[)" + kLeaflet + "," + kLeaflet + "," + kLeaflet +
                       "]}"),
       "membranes[0].leaflets[1].side upper repeats the side of membranes[0].leaflets[0]: a "
       "membrane holds one upper and one lower leaflet (stacked_membranes builds more layers)"},
      // One leaflet alone is no membrane, whichever side it is, in either order.
      {request("", R"({"name":"m","leaflets":[)" + kLeaflet + "]}"),
       "membranes[0] holds only an upper leaflet: a membrane holds one upper and one lower "
       "leaflet (add a lower leaflet)"},
      {request("", kMembrane + R"(,{"name":"n","leaflets":[)" + kLower + "]}"),
       "membranes[1] holds only a lower leaflet: a membrane holds one upper and one lower "
       "leaflet (add an upper leaflet)"},
      {request("", R"({"name":"m","leaflets":[)" + kLower + "," + kLeaflet + "]}"), ""},
      {request("", R"({"name":"m","protein_boundary":{"geometry":"hull"},"leaflets":[)" + kLeaflet +
                       "]}"),
       "membranes[0].protein_boundary.geometry must be circle, convex_hull, concave_hull, or "
       "alpha_shape"},
      {request(
           "",
           leaflet_with(
               R"("regions":[{"role":"hole","geometry":{"shape":"polygon","points_angstrom":[[0,0],[1e39,1]]}}],"composition":[{"lipid":"POPC"}])")),
       "membranes[0].leaflets[0].regions[0].points_angstrom must contain at least three points"},
      {request(
           "",
           leaflet_with(
               R"("regions":[{"role":"patch","geometry":{"shape":"ellipse","center_angstrom":[0,0],"radius_angstrom":[1,0]}}],"composition":[{"lipid":"POPC"}])")),
       "membranes[0].leaflets[0].regions[0].radius_angstrom values must be finite and > 0"},
      {request(
           "",
           leaflet_with(
               R"("exclusions":[{"center_angstrom":[1e39,0],"radius_angstrom":0}],"composition":[{"lipid":"POPC"}])")),
       "membranes[0].leaflets[0].exclusions[0].radius_angstrom must be finite and > 0"},
      {request("", leaflet_with(R"("composition":[{"lipid":"POPC","fraction":0}])")), ""},
      {request("", leaflet_with(R"("composition":[{"lipid":"POPC","fraction":-0.1}])")),
       "membranes[0].leaflets[0].composition[0].fraction must be >= 0"},
      {request("", leaflet_with(R"("composition":[{"lipid":"POPC","fraction":1e39}])")),
       "membranes[0].leaflets[0].composition[0].fraction must be finite and >= 0"},
      // Ions: a known name with charge 0 takes the name's charge.
      {request("", kMembrane, R"("environment":{"ions":{"cations":[{"name":"Na","charge_e":0}]}})"),
       ""},
      {request("", kMembrane, R"("environment":{"ions":{"cations":[{"name":"Cl","charge_e":0}]}})"),
       "environment.ions.cations[0].charge_e must be positive"},
      {request("", kMembrane, R"("environment":{"ions":{"cations":[{"name":"Zz","charge_e":2}]}})"),
       ""},
      {request("", kMembrane, R"("environment":{"ions":{"anions":[{"name":"Qq"}]}})"),
       "environment.ions.anions[0].charge_e must be negative"},
      {request("", kMembrane, R"("environment":{"ions":{"salt_method":"Add"}})"),
       "environment.ions.salt_method must be add, remove, or mean"},
      // Solvent rules run only when the solvent is enabled.
      {request(
           "", kMembrane,
           R"("environment":{"solvent":{"name":"","grid_spacing_angstrom":0,"solvent_per_lipid_cutoff":2}})"),
       ""},
      {request("", kMembrane, solvent(R"("name":"  ")")),
       "environment.solvent.name must not be empty"},
      {request("", kMembrane, solvent(R"("name":"fatty-acid:CdCC")")),
       "environment.solvent.name has an invalid generated solvent tail code; expected "
       "hydrocarbon:<tailcode>, "
       "fattyacid:<tailcode>, monoglyceride:<tailcode>, diglyceride:<tailcode>,<tailcode>, "
       "triglyceride:<tailcode>,<tailcode>,<tailcode>, bmp2:<tailcode>,<tailcode>, "
       "bmp3:<tailcode>,<tailcode>, "
       "cardiolipin:<tailcode>,<tailcode>,<tailcode>,<tailcode>, or "
       "sphingolipid:<head>,<tailcode>,<tailcode> with "
       "C/c/D/T/t/F codes"},
      // A solvent placed by its name is one the molecule library knows, in any
      // of the written forms it takes; a name a species list replaces is not placed.
      {request("", kMembrane, solvent(R"("name":"martini_water")")),
       "environment.solvent.name 'martini_water'" + kNoSolvent},
      {request("", kMembrane, solvent(R"("name":"tip-3p")")), ""},
      {request("", kMembrane, solvent(R"("name":"Chloroform")")), ""},
      {request("", kMembrane, solvent(R"("name":"hydrocarbon:CCCC")")), ""},
      {request("", kMembrane, solvent(R"("name":"XYZ","species":[{"name":"W"}])")), ""},
      {request("", kMembrane, solvent(R"("name":"XYZ","zones":[{"species":[{"name":"OCT"}]}])")),
       ""},
      {request("", kMembrane, solvent(R"("name":"XYZ","zones":[{"species":[{"name":"OCT"}]},{}])")),
       "environment.solvent.name 'XYZ'" + kNoSolvent},
      {request("", kMembrane, solvent(R"("species":[{"name":"W"},{"name":"HEXANE"}])")),
       "environment.solvent.species[1].name 'HEXANE'" + kNoSolvent},
      {request("", kMembrane, solvent(R"("zones":[{},{"species":[{"name":"my-solvent"}]}])")),
       "environment.solvent.zones[1].species[0].name 'my-solvent'" + kNoSolvent},
      {request("", kMembrane, R"("environment":{"solvent":{"name":"martini_water"}})"), ""},
      {request("", kMembrane, solvent(R"("grid_spacing_angstrom":0)")),
       "environment.solvent.grid_spacing_angstrom must be finite and > 0"},
      {request("", kMembrane,
               solvent(R"("species":[{"name":"W"},{"name":"HC-CCC","mapping_ratio":0}])")),
       "environment.solvent.species[1].mapping_ratio must be finite and > 0"},
      {request("", kMembrane, solvent(R"("zones":[{"species":[{"name":"hc:CX"}]}])")),
       "environment.solvent.zones[0].species[0].name has an invalid generated solvent tail code; "
       "expected "
       "hydrocarbon:<tailcode>, fattyacid:<tailcode>, monoglyceride:<tailcode>, "
       "diglyceride:<tailcode>,<tailcode>, "
       "triglyceride:<tailcode>,<tailcode>,<tailcode>, bmp2:<tailcode>,<tailcode>, "
       "bmp3:<tailcode>,<tailcode>, "
       "cardiolipin:<tailcode>,<tailcode>,<tailcode>,<tailcode>, or "
       "sphingolipid:<head>,<tailcode>,<tailcode> with "
       "C/c/D/T/t/F codes"},
      {request("", kMembrane,
               solvent(R"("zones":[{"name":"a"},{"solvent_per_lipid_cutoff":1.5}])")),
       "environment.solvent.zones[1].solvent_per_lipid_cutoff must be finite and between 0 and 1"},
  };
  // Non-fatal, so one failing case does not hide the later ones; the request text is printed
  // because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(gate(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace kelm::cg::membrane_request_gate_test

namespace kelm::cg::membrane_request_gate_test {
namespace {

// Each check returns a message, or nothing on success. Mapping success to the empty string lets
// both fit one comparison. The path in front of a message is the caller's, which is why bare
// letters serve here.
TEST(BuildRequestFieldChecks, EntryRules) {
  // Starts with a space because the path goes in front; otherwise it is the text the first test
  // expects for a bad tail code.
  const std::string bad_code_tail =
      " has an invalid generated solvent tail code; expected hydrocarbon:<tailcode>, "
      "fattyacid:<tailcode>, "
      "monoglyceride:<tailcode>, diglyceride:<tailcode>,<tailcode>, "
      "triglyceride:<tailcode>,<tailcode>,<tailcode>, "
      "bmp2:<tailcode>,<tailcode>, bmp3:<tailcode>,<tailcode>, "
      "cardiolipin:<tailcode>,<tailcode>,<tailcode>,<tailcode>, "
      "or sphingolipid:<head>,<tailcode>,<tailcode> with C/c/D/T/t/F codes";
  struct Case {
    const char* name;
    std::string message;
  };
  // The list type is spelled out because nested braces have no type to deduce. The prefix is
  // matched in either case and with different separators: HC-CCC passes, while fa_cdcc is
  // recognised and then fails on the lowercase d, which is no code. The X in hc:CXC fails the same
  // way.
  for (const Case& c : std::initializer_list<Case>{
           {"hydrocarbon:CCCC", ""},
           {"HC-CCC", ""},
           {"W", ""},
           {"martini_water", ""},  // no tail code: the library decides, not this rule
           {"hc:CXC", "P" + bad_code_tail},
           {"fa_cdcc", "P" + bad_code_tail},
           {"dg:CCCC-x_y", "P" + bad_code_tail},  // cut at ':' although '-' and '_' follow
       })
    EXPECT_EQ(validate_generated_solvent_name("P", c.name).value_or(""), c.message) << c.name;

  // Fields left out take whatever the record reader gives them, so a case names just what it is
  // about. A fatal check is no option in a lambda that returns a value, so the literals passed in
  // must be readable as a species.
  auto species = [](const std::string& fields) {
    auto v = common::json_record_read(kSolventComponentSpec, fields);
    EXPECT_TRUE(v);
    return *v;
  };
  // Two blanks count as empty, and the name is what gets reported although the ratio is 0.
  EXPECT_EQ(validate_solvent_species("S", species(R"({"name":"  ","ratio":0})")).value_or(""),
            "S.name must not be empty");
  // Negative zero compares equal to zero, so it fails the > 0 rule just as 0 does.
  EXPECT_EQ(
      validate_solvent_species("S", species(R"({"name":"W","density_kg_m3":-0.0})")).value_or(""),
      "S.density_kg_m3 must be finite and > 0");
  EXPECT_EQ(validate_solvent_species("S", species(R"({"name":"W","charge_e":1e39})")).value_or(""),
            "S.charge_e must be finite");

  // Every name the capabilities offer as a known solvent is one (the
  // generated-molecule patterns aside).
  for (std::string_view name : supported_molecule_names())
    if (name.find('<') == std::string_view::npos) {
      // A name added to the advertised list but not accepted by the check fails here, with the
      // name printed.
      EXPECT_EQ(validate_known_solvent("S", name).value_or(""), "") << name;
    }
  // Near misses must not match by a part of the name: NaW and W2 both contain the known W. Empty
  // and blank names get this same message here, whereas the gate reports a blank solvent name as
  // one that must not be empty.
  for (std::string_view name : {"", " ", "NaW", "HEXANE", "W2", "XYZ"})
    EXPECT_EQ(validate_known_solvent("S", name).value_or(""),
              "S '" + std::string(name) + "'" + kNoSolvent)
        << name;

  // Serves proteins and solutes alike: the list name and index are separate arguments of the
  // checks, so one record can be tested under either path.
  auto component = [](const std::string& fields) {
    auto v = common::json_record_read(kInsertedComponentSpec, fields);
    EXPECT_TRUE(v) << fields;
    return *v;
  };
  // Without charge topologies there is no length to match, so two molecule types pass.
  EXPECT_FALSE(validate_component_charge_fields(
      "proteins", 0, component(R"({"name":"p","molecule_types":["a","b"]})")));
  EXPECT_EQ(validate_component_charge_fields(
                "solutes", 2,
                component(R"({"name":"p","charge_topologies":["a","b"],"molecule_types":["a"]})"))
                .value_or(""),
            "solutes[2].charge_topologies length must match resolved molecule_types length");
  // The entry holds one blank, which counts as empty, as it does for names.
  EXPECT_EQ(validate_component_charge_fields("proteins", 0,
                                             component(R"({"name":"p","molecule_types":[" "]})"))
                .value_or(""),
            "proteins[0].molecule_types entries must not be empty");
  // The first bead is valid, so the path must name bead 1 and not stop at the component.
  EXPECT_EQ(validate_component_beads(
                "proteins", 1, component(R"({"name":"p","beads":[{"name":"A"},{"name":""}]})"))
                .value_or(""),
            "proteins[1].beads[1].name must not be empty");
  EXPECT_EQ(validate_component_placement(
                "proteins", 0, component(R"({"name":"p","placement":{"center_method":"com"}})"))
                .value_or(""),
            "proteins[0].placement.center_method must be cog or none");
}

}  // namespace
}  // namespace kelm::cg::membrane_request_gate_test
