// Force-field XML subset: sections, units, errors, resolution and lookups.
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/build/ffxml.hpp"

namespace ffxml_test {

using namespace kelm::build;

namespace {

// The attribute text is joined directly to the tag name, so a non-empty value must begin with a
// space.
std::string ff(const std::string& body, const std::string& attrs = "") {
  return "<ForceField" + attrs + ">" + body + "</ForceField>";
}

// Several entries are odd on purpose: a padded type name, a type defined twice, an empty type
// beside a filled class, and a torsion whose term numbers skip 2. H1 has no residue charge, so its
// charge has to come from the nonbonded entry.
const char* kSmall = R"(<ForceField>
 <Info><Anything/></Info>
 <AtomTypes>
  <Type name=" CT " class="CT" element="C" mass="12.01"/>
  <Type name="HC" class="HC" element="H" mass="1.008"/>
  <Type name="HC" class="HC" element="H" mass="1.5"/>
 </AtomTypes>
 <Residues>
  <Residue name="ETH">
   <Atom name="C1" type="CT" charge="-0.3"/>
   <Atom name="H1" type="HC"/>
   <Bond atomName1="C1" atomName2="H1"/><ExternalBond atomName="C1"/><AllowPatch name="x"/>
  </Residue>
 </Residues>
 <NonbondedForce coulomb14scale="0.5" lj14scale="0.5">
  <UseAttributeFromResidue name="charge"/>
  <Atom type="CT" sigma="0.34" epsilon="0.4184"/>
  <Atom class="HC" sigma="0.25" epsilon="0.0656" charge="0.1"/>
 </NonbondedForce>
 <HarmonicBondForce>
  <Bond class1="CT" type2="HC" length="0.109" k="100000"/>
  <Bond type1="CT" class2="HC" length="0.110" k="200000"/>
 </HarmonicBondForce>
 <HarmonicAngleForce><Angle type1="" class1="CT" type2="CT" class3="HC" angle="1.9" k="418.4"/></HarmonicAngleForce>
 <PeriodicTorsionForce>
  <Proper class1="*" class2="CT" class3="CT" class4="" periodicity1="3" phase1="0" k1="0.6276" periodicity3="1" phase3="3.14" k3="1"/>
  <Improper class1="CT" class2="HC" class3="HC" class4="CT" periodicity1="2" phase1="3.14159" k1="4.6"/>
 </PeriodicTorsionForce>
</ForceField>)";

}  // namespace

TEST(BuildFfxml, ReadsSubsetInAmberUnits) {
  auto m = build_parse_ffxml(kSmall);
  ASSERT_TRUE(m) << m.error().to_string();
  // The padded name is stored trimmed, so references to CT from residues and force entries can
  // find it.
  EXPECT_EQ(m->atom_types.count("CT"), 1u);
  EXPECT_FLOAT_EQ(m->atom_types.at("HC").mass, 1.5f);  // the later definition wins
  // The file gives multipliers while the model stores divisors: 1 / 0.5 = 2.
  EXPECT_FLOAT_EQ(m->scee, 2.0f);
  EXPECT_FLOAT_EQ(m->scnb, 2.0f);
  EXPECT_TRUE(m->charges_from_residues);
  // Lengths go from nm to Å, so 0.34 becomes 3.4, and energies go from kJ to kcal by the factor
  // 0.23900574.
  EXPECT_FLOAT_EQ(m->nonbonded_by_type.at("CT").sigma, 3.4f);
  EXPECT_FLOAT_EQ(m->nonbonded_by_type.at("CT").epsilon, 0.4184f * 0.23900574f);
  ASSERT_EQ(m->bonds.size(), 2u);
  // Both units change: 100000 times 0.23900574 for the energy, divided by 100 for nm² to Å², gives
  // about 239.006, within the tolerance.
  EXPECT_NEAR(m->bonds[0].k, 239.0f, 0.01f);  // the file's k in kcal/mol/Å², not halved here
  EXPECT_FLOAT_EQ(m->bonds[0].length, 1.09f);
  EXPECT_EQ(m->angles[0].keys[0],
            FfxmlAtomKey{FfxmlAny{}});        // empty type does not fall back to class
  // The terms are packed, so an index into them is not the number in the attribute name: terms[1]
  // comes from periodicity3, whose value is 1.
  ASSERT_EQ(m->propers[0].terms.size(), 2u);  // periodicity 1 and 3 with a gap
  EXPECT_FLOAT_EQ(m->propers[0].terms[1].periodicity, 1.0f);
  EXPECT_EQ(m->propers[0].keys[0], FfxmlAtomKey{FfxmlAny{}});

  // An empty force field is valid and keeps the default scale. What it lacks is reported when an
  // atom is looked up, not while parsing.
  auto empty = build_parse_ffxml("<ForceField/>");
  ASSERT_TRUE(empty);
  EXPECT_FLOAT_EQ(empty->scee, 1.2f);
  EXPECT_FALSE(empty->charges_from_residues);
  EXPECT_EQ(build_resolve_ffxml_atom(*empty, "ETH", "C1", std::nullopt).error().message(),
            "ffxml is missing residue template 'ETH'");
}

TEST(BuildFfxml, ErrorTable) {
  // Unknown elements are refused, not skipped, so a file that uses more than the subset cannot
  // load with terms silently dropped. Names are trimmed, but the mass ' 12' and the attribute name
  // ' charge' are not. A torsion term numbered 7 is not read, so that entry counts as having no
  // terms, while a term that has begun must be complete: periodicity2 without phase2 is an error.
  const std::pair<std::string, std::string> cases[] = {
      {"<forcefield/>", "ffxml root element must be <ForceField>"},
      {ff("<Extra/>"), "unsupported ffxml section 'Extra'"},
      {ff("<AtomTypes><Foo/></AtomTypes>"), "unsupported ffxml AtomTypes entry 'Foo'"},
      {ff("<Residues><Residue name='R'><Extra/></Residue></Residues>"),
       "unsupported ffxml Residue entry 'Extra'"},
      {ff("<Residues><Foo/></Residues>"), "unsupported ffxml Residues entry 'Foo'"},
      {ff("<Residues><Residue><Atom name='A' type='T'/></Residue></Residues>"),
       "ffxml element 'Residue' is missing required attribute 'name'"},
      {ff("<AtomTypes><Type name='a' element='C' mass=' 12'/></AtomTypes>"),
       "ffxml attribute 'Type.mass' must be numeric"},
      {ff("<AtomTypes><Type name='a' mass='12'/></AtomTypes>"),
       "ffxml element 'Type' is missing required attribute 'element'"},
      {ff("<Residues><Residue name='R'><Atom name='A' type='T' charge='x'/></Residue></Residues>"),
       "ffxml residue atom charge must be numeric"},
      {ff("<NonbondedForce coulomb14scale='abc'/>"),
       "ffxml NonbondedForce coulomb14scale must be numeric"},
      {ff("<NonbondedForce lj14scale='1/2'/>"), "ffxml NonbondedForce lj14scale must be numeric"},
      {ff("<NonbondedForce><Atom type='T' sigma='1' epsilon='1' charge='q'/></NonbondedForce>"),
       "ffxml NonbondedForce atom charge must be numeric"},
      {ff("<NonbondedForce><UseAttributeFromResidue name=' charge'/></NonbondedForce>"),
       "unsupported ffxml UseAttributeFromResidue ' charge'"},
      {ff("<NonbondedForce><Foo/></NonbondedForce>"),
       "unsupported ffxml NonbondedForce entry 'Foo'"},
      {ff("<HarmonicBondForce><Angle/></HarmonicBondForce>"),
       "unsupported ffxml HarmonicBondForce entry 'Angle'"},
      {ff("<HarmonicAngleForce><Bond/></HarmonicAngleForce>"),
       "unsupported ffxml HarmonicAngleForce entry 'Bond'"},
      {ff("<PeriodicTorsionForce><Foo/></PeriodicTorsionForce>"),
       "unsupported ffxml PeriodicTorsionForce entry 'Foo'"},
      {ff("<PeriodicTorsionForce><Proper periodicity7='1' phase7='0' "
          "k7='1'/></PeriodicTorsionForce>"),
       "ffxml torsion entry must provide at least one periodicity/phase/k term"},
      {ff("<PeriodicTorsionForce><Proper periodicity2='1' k2='1'/></PeriodicTorsionForce>"),
       "ffxml element 'Proper' is missing required attribute 'phase2'"},
      {ff("<PeriodicTorsionForce><Proper periodicity1='x' phase1='0' "
          "k1='1'/></PeriodicTorsionForce>"),
       "ffxml torsion periodicity must be numeric"},
      {ff("<PeriodicTorsionForce><Proper periodicity1='1' phase1='p' "
          "k1='1'/></PeriodicTorsionForce>"),
       "ffxml torsion phase must be numeric"},
      {ff("<PeriodicTorsionForce><Improper periodicity1='1' phase1='0' "
          "k1='k'/></PeriodicTorsionForce>"),
       "ffxml torsion k must be numeric"},
  };
  for (const auto& [text, msg] : cases) {
    auto r = build_parse_ffxml(text);
    ASSERT_FALSE(r) << text;
    // The text from to_string carries the kind as a prefix, whereas message() elsewhere in these
    // tests does not.
    EXPECT_EQ(r.error().to_string(), "invalid config: " + msg) << text;
  }
  // Malformed XML and document type declarations are parse failures of the reader.
  for (const char* bad :
       {"<ForceField>", "<!DOCTYPE x [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><ForceField/>"})
    EXPECT_TRUE(build_parse_ffxml(bad).error().message().starts_with("failed to parse ffxml: "))
        << bad;
  // Non-positive scales leave the defaults.
  EXPECT_FLOAT_EQ(
      build_parse_ffxml(ff("<NonbondedForce coulomb14scale='0' lj14scale='-1'/>"))->scee, 1.2f);
  // An unreadable file has its own error kind, so callers can tell it from bad content.
  EXPECT_EQ(build_read_ffxml("/nonexistent/ff.xml").error().kind(),
            kelm::build::BuildError::Kind::Io);
}

TEST(BuildFfxml, NumberGrammar) {
  // The whole text must be a number: surrounding spaces, a bare exponent mark, hexadecimal and a
  // partial word such as infin all fail. Infinity and nan are accepted, so a value that parses is
  // not necessarily finite.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},   {"-1.5e3", true},    {".5", true},  {"5.", true},    {"+2E-2", true},
      {"INF", true}, {"-Infinity", true}, {"nan", true}, {"", false},     {" 1", false},
      {"1 ", false}, {"1e", false},       {".", false},  {"0x10", false}, {"infin", false}};
  for (const auto& [t, ok] : cases) EXPECT_EQ(ffxml_parse_number(t).has_value(), ok) << t;
  EXPECT_FLOAT_EQ(*ffxml_parse_number("-1.5e3"), -1500.0f);
}

TEST(BuildFfxml, ResolvesAtomsAndMatchesBestEntry) {
  auto m = build_parse_ffxml(kSmall);
  ASSERT_TRUE(m);
  // The atom name is trimmed before the lookup.
  auto c = build_resolve_ffxml_atom(*m, "ETH", " C1 ", std::nullopt);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_FLOAT_EQ(c->charge, -0.3f);
  // A charge passed by the caller wins over the residue's -0.3.
  EXPECT_EQ(build_resolve_ffxml_atom(*m, "ETH", "C1", 0.25f)->charge, 0.25f);
  auto h = build_resolve_ffxml_atom(*m, "ETH", "H1", std::nullopt);
  ASSERT_TRUE(h);
  // The order is caller, residue, then nonbonded entry. The file asks for charges from residues,
  // yet H1 has none there and still gets 0.1 from the entry.
  EXPECT_FLOAT_EQ(h->charge, 0.1f);  // from the class-keyed nonbonded entry
  EXPECT_FLOAT_EQ(h->sigma, 2.5f);
  EXPECT_EQ(build_resolve_ffxml_atom(*m, "ETH", "X9", std::nullopt).error().message(),
            "ffxml residue 'ETH' is missing atom 'X9'");

  // Both bonds score 3; the later wins, in either atom order.
  EXPECT_EQ(ffxml_find_bond(*m, *c, *h), &m->bonds[1]);
  EXPECT_EQ(ffxml_find_bond(*m, *h, *c), &m->bonds[1]);
  EXPECT_EQ(ffxml_find_bond(*m, *h, *h), nullptr);
  // Read forwards, the third key HC would meet the carbon and fail. Reversed, the atoms are C, C,
  // H and fit the keys any, CT, HC.
  EXPECT_EQ(ffxml_find_angle(*m, *h, *c, *c), &m->angles[0]);  // reversed orientation
  EXPECT_EQ(ffxml_find_torsion(m->propers, *h, *c, *c, *h, false), &m->propers[0]);
  // Improper: keys 1 and 2 fixed, 3 and 4 in either order.
  EXPECT_EQ(ffxml_find_torsion(m->impropers, *c, *h, *c, *h, true), &m->impropers[0]);
  // Reversed, these atoms would be C, H, C, H, which matched just above. Getting nothing shows
  // that impropers are not tried backwards as bonds and angles are.
  EXPECT_EQ(ffxml_find_torsion(m->impropers, *h, *c, *h, *c, true), nullptr);

  auto missing = build_parse_ffxml(
      ff("<AtomTypes><Type name='T' element='C' mass='12'/></AtomTypes>"
         "<Residues><Residue name='R'><Atom name='A' type='T'/><Atom name='B' "
         "type='U'/></Residue></Residues>"
         "<NonbondedForce><Atom type='T' sigma='0.3' epsilon='0.1'/></NonbondedForce>"));
  // Parsing does not check references between sections: type U has no definition and T has no
  // charge anywhere, yet the model loads. The two lookups below report each gap, the second naming
  // the residue and atom that refer to U.
  ASSERT_TRUE(missing);
  EXPECT_EQ(build_resolve_ffxml_atom(*missing, "R", "A", std::nullopt).error().message(),
            "ffxml nonbonded parameters are missing charge for atom type 'T'");
  EXPECT_EQ(build_resolve_ffxml_atom(*missing, "R", "B", std::nullopt).error().message(),
            "ffxml atom type 'U' referenced by 'R:B' is missing");
}
}  // namespace ffxml_test
