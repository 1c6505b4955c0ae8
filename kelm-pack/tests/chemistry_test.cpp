/*
 * Drives the ion, salt, box and request checks of the pack code with small JSON texts and compares
 * the results as plain strings. Helpers parse the text, read it into a request value, load a
 * chemistry catalog for that request and pass both on to the resolver under test, so the catalog
 * must be loaded from the same request that is then resolved. Failures are turned into strings as
 * well, which lets one table hold good and bad inputs side by side. The shared state is the
 * process environment: it names the data directory and has to be set before a catalog is loaded.
 * The later tests go through the JSON entry point instead and check the finished counts, charges
 * and volumes.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "kelm/pack/agent.hpp"
#include "kelm/pack/chemistry.hpp"

namespace chemistry_test {

using namespace kelm::pack::agent;
using namespace kelm::common;

namespace {

// Bad JSON marks the test as failed but does not stop it: the caller gets a default JsonValue and
// carries on, so the first message to look at is the one that shows the text.
JsonValue parse(std::string_view text) {
  auto v = json_parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// Reads an IonRequest the way a request's environment.ions is read.
JsonValue ions(std::string_view text) {
  // Reading through the record type makes a misspelt or mistyped fixture fail here, with its text,
  // instead of surfacing later as an odd resolver result.
  auto v = pack_read_value(kelm::common::json_record_type(kIonRequest), parse(text));
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : JsonValue();
}

// The "ERR " prefix keeps a failure from being mistaken for a returned ion name in the same
// expected column.
std::string text(const kelm::pack::PackResult<std::string>& r) {
  return r ? *r : "ERR " + r.error().to_string();
}

// Points the pack code at the source tree's data for each test and clears the two registry
// variables, so values inherited from the shell cannot change the expected strings.
class PackChemistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELM_MD_PACK_DATA_DIR", KELM_PACK_SOURCE_DATA_DIR, 1);
    ::unsetenv("KELM_MD_ION_REGISTRY");
    ::unsetenv("KELM_MD_SALT_REGISTRY");
  }
  // The environment outlives a test, so the directory is removed again for tests that set their
  // own.
  void TearDown() override { ::unsetenv("KELM_MD_PACK_DATA_DIR"); }

  // "name|formula|species counts" of the resolved salt, "none", or "ERR <text>".
  static std::string resolve(std::string_view ion_request) {
    // The same request value feeds the catalog load and the salt resolution, because a request can
    // carry its own catalog entries.
    const JsonValue req = ions(ion_request);
    auto cat = pack_load_chemistry_catalog(req);
    if (!cat) return "ERR " + cat.error().to_string();
    auto salt = pack_resolve_salt(req, *cat);
    if (!salt) return "ERR " + salt.error().to_string();
    // Two levels are unpacked here: the outer result says whether resolution failed, the inner one
    // whether the request asks for a salt at all. A request of {} succeeds and yields "none".
    if (!*salt) return "none";
    std::string out =
        fmt::format("{}|{}|", (*salt)->name.value_or("-"), (*salt)->formula.value_or("-"));
    // Each count is followed by a space, so expected strings without a molar value end in one.
    // Sodium chloride at 0.15 gives "nacl|NaCl|Cl-:1 Na+:1 @0.15", and the same salt without molar
    // stops after "Na+:1 ".
    for (const auto& [k, n] : (*salt)->species) out += fmt::format("{}:{} ", k, n);
    if ((*salt)->molar) out += fmt::format("@{}", *(*salt)->molar);
    return out;
  }
};

// Holds a bare "catalog" member, not a whole object, so it must be spliced in after a comma inside
// a request. The doubled braces are fmt escapes. The template reuses the chloride file from the
// data directory.
const std::string kSo4 = fmt::format(
    R"("catalog":{{"ions":[{{"species":"SO4 2-","template":"{}/cl-.pdb","formula_symbol":"SO4","charge_e":-2,"mass_amu":96.06}}]}})",
    KELM_PACK_SOURCE_DATA_DIR);

TEST_F(PackChemistry, SaltResolution) {
  const std::string so4(kSo4);
  // Charge sums decide several rows: CaCl gives 2 - 1 = 1 and is refused, while two Na+ and one
  // SO4 2- give 2 - 2 = 0. The count 4294967297 is 2^32 + 1; cut to 32 bits it would become 1 and
  // look neutral against one Cl-, so the sum has to be kept wider. The legacy salt_molar fills in
  // Na+ and Cl- when no ions are named, but a cation without salt_molar asks for no salt.
  const struct {
    std::string request;
    std::string expected;
  } cases[] = {
      {R"({"salt":{"name":" NaCl ","molar":0.15}})", "nacl|NaCl|Cl-:1 Na+:1 @0.15"},
      {R"({"salt":{"formula":"Na Cl"}})", "nacl|NaCl|Cl-:1 Na+:1 "},
      {R"({"salt":{"formula":"KNaCl2"}})", "-|KNaCl2|Cl-:2 K+:1 Na+:1 "},
      {R"({"salt":{"formula":"KBr"}})",
       "ERR invalid config: invalid config: unsupported salt.formula symbol 'Br' in 'KBr'"},
      {R"({"salt":{"formula":"naBr"}})", "ERR invalid config: invalid salt.formula 'naBr'"},
      {R"({"salt":{"formula":"CaCl"}})",
       "ERR invalid config: salt formula/species must be charge neutral"},
      {R"({"salt":{"formula":"NaCl99999999999999999999"}})",
       "ERR invalid config: invalid count in salt.formula 'NaCl99999999999999999999'"},
      {R"({"salt":{"formula":"Na2SO4"},)" + so4 + "}",
       "ERR invalid config: salt.formula 'Na2SO4' references polyatomic symbol 'SO4'; use "
       "salt.name or salt.species "
       "instead"},
      {R"({"salt":{"species":{"Ca2+":1,"Cl-":2}}})", "-|CaCl2|Ca2+:1 Cl-:2 "},
      {R"({"salt":{"species":{"Na+":2,"SO4 2-":1}},)" + so4 + "}", "-|Na2SO4|Na+:2 SO4 2-:1 "},
      // Cations come first although Br- sorts before K+.
      {fmt::format(
           R"({{"salt":{{"species":{{"Br-":1,"K+":1}}}},"catalog":{{"ions":[{{"species":"Br-","template":"{}/cl-.pdb","formula_symbol":"Br","charge_e":-1,"mass_amu":79.9}}]}}}})",
           KELM_PACK_SOURCE_DATA_DIR),
       "-|KBr|Br-:1 K+:1 "},
      {R"({"salt":{"species":{"Na+":4294967297,"Cl-":1}}})",
       "ERR invalid config: salt formula/species must be charge neutral"},
      {R"({"salt":{"species":{"Na+":1}}})",
       "ERR invalid config: salt must include at least one cation and one anion"},
      {R"({"salt":{"molar":0.1}})",
       "ERR invalid config: ions.salt requires name, formula, or species"},
      {R"({"salt":{"name":"nacl","species":{"Na+":1,"Cl-":1}}})",
       "ERR invalid config: ions.salt accepts exactly one of name, formula, or species"},
      {R"({"salt":{"name":"nacl"},"salt_molar":0})",
       "ERR invalid config: use either ions.salt or legacy ions.salt_molar/cation/anion, not both"},
      {R"({"salt":{"name":"seawater"}})", "ERR invalid config: unsupported salt.name 'seawater'"},
      {R"({"salt_molar":0.2})", "-|NaCl|Cl-:1 Na+:1 @0.2"},
      {R"({"salt_molar":0.2,"cation":"Ca2+"})", "-|CaCl2|Ca2+:1 Cl-:2 @0.2"},
      {R"({"salt_molar":0.2,"cation":"Cl-"})",
       "ERR invalid config: cation 'Cl-' must have positive charge"},
      {R"({"salt_molar":0.2,"anion":"Fe"})", "ERR invalid config: unsupported anion 'Fe'"},
      {R"({"cation":"K+"})", "none"},
      {R"({})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.request), c.expected) << c.request;
}

// Calls the formula parser, the pair builder and the lookup helpers directly, so their own results
// and messages are seen without the salt resolver around them.
TEST_F(PackChemistry, SaltFormulas) {
  // Builds a catalog member holding just the species named in the argument, so each row chooses
  // which extra ions exist.
  auto custom = [](std::string_view ions) {
    std::string out;
    // The first element fixes the tuple type and the braced one after it converts to that type, so
    // a new row needs no type name but must keep the order species, symbol, charge.
    for (auto [species, symbol, charge] : {std::tuple{"NH4+", "NH4", 1}, {"H2PO4-", "H2PO4", -1}}) {
      if (ions.find(species) == std::string_view::npos) continue;
      // The leading comma is written only once something precedes the entry, which keeps the JSON
      // array valid for whichever subset is chosen.
      out += fmt::format(
          R"({}{{"species":"{}","template":"{}/na+.pdb","formula_symbol":"{}","charge_e":{},"mass_amu":18.0}})",
          out.empty() ? "" : ",", species, KELM_PACK_SOURCE_DATA_DIR, symbol, charge);
    }
    // Na2+ takes the symbol Na that the registry's Na+ already uses, which is what makes "NaBr2"
    // ambiguous.
    if (ions.find("Na2+") != std::string_view::npos)
      out += fmt::format(
          R"({}{{"species":"Na2+","template":"{}/na+.pdb","formula_symbol":"Na","charge_e":2,"mass_amu":23.0}})",
          out.empty() ? "" : ",", KELM_PACK_SOURCE_DATA_DIR);
    return std::string(R"("catalog":{"ions":[)") + out + "]}";
  };
  // The formula goes into the request as well as to the parser. A request without ion chemistry
  // loads an empty catalog, so the salt member is what brings in the registries.
  auto formula = [&](std::string_view text, std::string_view ions = "") {
    std::string body = fmt::format(R"({{"salt":{{"formula":"{}"}}{}{}}})", text,
                                   ions.empty() ? "" : ",", ions.empty() ? "" : custom(ions));
    // The parameter named ions hides the helper of the same name, hence the qualified call.
    const JsonValue req = chemistry_test::ions(body);
    auto cat = pack_load_chemistry_catalog(req);
    if (!cat) return "ERR " + cat.error().to_string();
    // The parser gets the raw text, including outer and inner spaces, so the quoted formula in an
    // error can be checked character by character.
    auto parsed = pack_parse_salt_formula(text, cat->ions, cat->salts);
    if (!parsed) return "ERR " + parsed.error().to_string();
    std::string out;
    for (const auto& [k, n] : *parsed) out += fmt::format("{}:{} ", k, n);
    return out;
  };
  // NaClNa proves that repeated symbols add up: two Na+ and one Cl- leave a charge of 1, whereas
  // keeping just the last count would look neutral. The count 18446744073709551615 is 2^64 - 1,
  // which parses and then fails the charge check; one more no longer fits and is an invalid count.
  // A zero count is refused, and an ideographic space counts as blank, so that formula is empty.
  const struct {
    std::string_view text, ions, expected;
  } cases[] = {
      {" Na Cl ", "", "Cl-:1 Na+:1 "},  // the registry salt, by its lookup key
      {"Cl2Ca", "", "Ca2+:1 Cl-:2 "},
      {"Ca Cl 2", "", "Ca2+:1 Cl-:2 "},
      {"NaClNa", "", "ERR invalid config: salt formula/species must be charge neutral"},
      {"Na0Cl", "", "ERR invalid config: salt.species counts must be > 0"},
      {"Na18446744073709551615Cl", "",
       "ERR invalid config: salt formula/species must be charge neutral"},
      {"Na18446744073709551616Cl", "",
       "ERR invalid config: invalid count in salt.formula 'Na18446744073709551616Cl'"},
      {"NH4H2PO4", "NH4+ H2PO4-",
       "ERR invalid config: salt.formula 'NH4H2PO4' references polyatomic symbol 'H2PO4'; use "
       "salt.name or "
       "salt.species instead"},
      {"NaBr2", "Na2+",
       "ERR invalid config: invalid config: salt.formula symbol 'Na' is ambiguous; use "
       "salt.species instead in "
       "'NaBr2'"},
      {"Ca  Xx", "",
       "ERR invalid config: invalid config: unsupported salt.formula symbol 'Xx' in 'Ca  Xx'"},
      {"ÄCl", "", "ERR invalid config: invalid salt.formula 'ÄCl'"},
      {" \u3000", "", "ERR invalid config: salt.formula cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(formula(c.text, c.ions), c.expected) << c.text;

  // Asking for neutralization is enough to load the registries without naming a salt. The
  // assertion stops the test on failure because the lambda and the lookups below dereference the
  // catalog.
  auto cat = pack_load_chemistry_catalog(ions(R"({"neutralize":true})"));
  ASSERT_TRUE(cat);
  // Errors carry no "ERR " prefix here, so the expected strings are the exact text of the error.
  auto pair = [&](std::string_view cation, std::string_view anion) {
    auto r = pack_salt_species_from_pair(cat->ions, cation, anion);
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& [k, n] : *r) out += fmt::format("{}:{} ", k, n);
    return out;
  };
  // The smallest neutral ratio is chosen: one Ca2+ at +2 needs two Cl- at -1.
  EXPECT_EQ(pair("Ca2+", "Cl-"), "Ca2+:1 Cl-:2 ");
  // Both arguments are wrong in this call, which pins the order: an unknown anion is reported
  // before the sign of the cation is.
  EXPECT_EQ(pair("Cl-", "Xx-"), "invalid config: unsupported anion 'Xx-'");
  EXPECT_EQ(pair("Cl-", "Cl-"), "invalid config: cation 'Cl-' must have positive charge");
  // Spaces do not affect the match, so "Na Cl" finds the entry for NaCl.
  EXPECT_EQ(pack_salt_formula_lookup(cat->salts.by_formula, "Na Cl")->name, "nacl");
  // A lookup needs the whole formula; "NaCl2" must not fall back to the NaCl entry it begins with.
  EXPECT_FALSE(pack_salt_formula_lookup(cat->salts.by_formula, "NaCl2"));
  // Keys are lower case and drop Unicode blanks too, here a no-break space inside the name and an
  // ideographic space after it.
  EXPECT_EQ(pack_salt_lookup_key(" Na\u00a0Cl\u3000"), "nacl");
}

TEST_F(PackChemistry, NeutralizingIon) {
  const struct {
    std::string request;
    bool negative;
    std::string expected;
  } cases[] = {
      {R"({"salt":{"species":{"Ca2+":1,"Cl-":2}}})", false, "Cl-"},
      {R"({"salt":{"species":{"Ca2+":1,"Cl-":2}}})", true, "Ca2+"},
      {R"({"neutralize":true})", true, "Na+"},
      {R"({"neutralize":true,"anion":"Br-"})", false, "Br-"},
      {R"({"neutralize":{"with":" k+ "}})", true, " k+ "},
      {R"({"neutralize":{"with":"K+"}})", false,
       "ERR invalid config: neutralize.with must be an anion for positively charged systems"},
      {R"({"neutralize":{"with":"Cl-"}})", true,
       "ERR invalid config: neutralize.with must be a cation for negatively charged systems"},
      {R"({"neutralize":{"with":"Xe"}})", true,
       "ERR invalid config: unsupported neutralize.with ion species 'Xe'"},
      {R"({"neutralize":true,"salt":{"molar":1}})", true,
       "ERR invalid config: ions.salt requires name, formula, or species"},
  };
  for (const auto& c : cases) {
    const JsonValue req = ions(c.request);
    auto cat = pack_load_chemistry_catalog(req);
    // The streamed error is evaluated only when the assertion fails, so reading it is valid there.
    ASSERT_TRUE(cat) << cat.error().to_string();
    EXPECT_EQ(text(pack_resolve_neutralizing_ion(req, *cat, c.negative)), c.expected) << c.request;
  }
}

// Uses no fixture because the data directory has to be one that cannot be read.
TEST(PackChemistryCatalog, NoIonChemistryReadsNoFile) {
  ::setenv("KELM_MD_PACK_DATA_DIR", "/nonexistent/pack-data", 1);
  // Neutralization given as an object but switched off counts as no ion chemistry, so the load
  // succeeds with no species.
  auto empty = pack_load_chemistry_catalog(ions(R"({"neutralize":{"enabled":false}})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ions.species_names.empty());
  // The same directory with neutralization on must fail. This shows that the success above came
  // from skipping the files and not from finding them.
  auto failed = pack_load_chemistry_catalog(ions(R"({"neutralize":true})"));
  ASSERT_FALSE(failed);
  // Only the start of the message is compared; what follows it is left open.
  EXPECT_TRUE(failed.error().to_string().starts_with("invalid config: failed to read ion registry"))
      << failed.error().to_string();
  ::unsetenv("KELM_MD_PACK_DATA_DIR");
}

// The count is the size of net / z rounded up, after a tiny excess is dropped: -3.2 with z = 1
// needs 4 ions and 2.5 with z = -2 is 1.25, so 2. An excess of 0.0000038 over three adds nothing.
// Signs are not compared, as -3 with z = -2 still gives 2. A zero z, or a count as large as 1e12,
// yields no value.
TEST(PackChemistryCatalog, CounterionCountToleratesSummationNoise) {
  const struct {
    double net;
    std::int32_t z;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {-2.4e-7, 1, 0}, {0.0, -1, 0},           {-3.0000038, 1, 3},
      {-3.0, 1, 3},    {2.5, -2, 2},           {-3.0, -2, 2},
      {-3.2, 1, 4},    {5.0, 0, std::nullopt}, {-1e12, 1, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pack_counterion_count(c.net, c.z), c.expected) << c.net << " " << c.z;
}

// One number makes a cube and three give the edges; two are refused. Edges are stored as float, so
// 1e39 is a fine double but overflows to infinity and fails the finite check. Each edge is tested
// by itself: -10, -10, 10 has a positive volume and must still be rejected, with the index of the
// first bad edge in the message.
TEST(PackRequestReaders, BoxSize) {
  const struct {
    std::string_view json;
    std::string expected;
  } cases[] = {
      {"40", "40 40 40"},
      {"[34.5, 40, 1e3]", "34.5 40 1000"},
      {"[30, 40]", "invalid config: environment.box.size_angstrom must be a number or 3-vector"},
      {R"([30, "40", 50])", "invalid config: size_angstrom[1] must be numeric"},
      {R"("40")", "invalid config: environment.box.size_angstrom must be a number or 3-vector"},
      {"1e39", "invalid config: size_angstrom must be a finite number > 0"},
      {"0", "invalid config: size_angstrom must be a finite number > 0"},
      {"[-10, -10, 10]", "invalid config: size_angstrom[0] must be a finite number > 0"},
      {"[10, 10, 1e300]", "invalid config: size_angstrom[2] must be a finite number > 0"},
  };
  for (const auto& c : cases) {
    auto r = pack_parse_box_size(parse(c.json));
    // Sizes and errors share one string, so the unpacking of the result happens only on success.
    EXPECT_EQ(r ? fmt::format("{} {} {}", (*r)[0], (*r)[1], (*r)[2]) : r.error().to_string(),
              c.expected)
        << c.json;
  }
}

TEST(PackRequestReaders, PrmtopPathAndAxis) {
  // The extension decides, ignoring case. A name that merely starts with a dot, such as ".prmtop",
  // has no extension, and "prmtop7" is not a prefix match. The first pair fixes the type for the
  // braced ones after it.
  for (auto [path, expected] : {std::pair{"a/b.prmtop", true},
                                {"B.PrmTop", true},
                                {"x.prmtop7", false},
                                {"dir/prmtop", false},
                                {".prmtop", false},
                                {"a.parm7", true},
                                {"a.PARM7", true}})
    EXPECT_EQ(pack_is_prmtop_path(path), expected) << path;
  // Blanks and case are ignored and a sign is optional; the result is a unit vector along one
  // axis.
  EXPECT_EQ(*pack_parse_alignment_axis(" -Y "), (std::array<float, 3>{0, -1, 0}));
  EXPECT_EQ(*pack_parse_alignment_axis("+z"), (std::array<float, 3>{0, 0, 1}));
  auto bad = pack_parse_alignment_axis("xy");
  ASSERT_FALSE(bad);
  // The error carries a JSON pointer to the field, which a caller can use to locate the bad value.
  EXPECT_EQ(bad.error().path, "/environment/morphology/alignment_axis");
}

// A valid request with `patch` merged into its text, read, then checked.
std::vector<std::string> issues(std::string_view body) {
  // The body must at least be readable. A request that cannot be read fails here and returns an
  // empty list, so a row that expects no issues cannot pass by accident.
  auto req = pack_read_request_from_value(parse(body));
  EXPECT_TRUE(req) << body << ": " << (req ? "" : req.error().message);
  std::vector<std::string> out;
  if (req)
    for (const auto& d : pack_agent_validate_fields(*req))
      out.push_back(fmt::format("{} {} {}", d.code, d.path.value_or("-"), d.message));
  return out;
}

// The inputs argument is a bare member such as "solute":{...}, while outputs and env are complete
// objects. The schema version is fixed, so the row with a wrong version writes its whole text
// itself.
std::string request(std::string_view inputs, std::string_view outputs, std::string_view env) {
  return fmt::format(
      R"({{"schema_version":"kelm-pack.agent.v1",{},"outputs":{},"environment":{}}})", inputs,
      outputs, env);
}

constexpr std::string_view kSolute = R"("solute":{"path":"p.pdb","topology":"p.prmtop"})";
constexpr std::string_view kOut = R"({"coordinates":"out/a.pdb","manifest":"out/m.json"})";
constexpr std::string_view kEnvPad =
    R"({"box":{"mode":"padding","padding_angstrom":10},"solvent":{"mode":"explicit","model":"tip3p"},"ions":{"neutralize":true,"salt":{"name":"nacl","molar":0.15}}})";

TEST_F(PackChemistry, RequestChecks) {
  using V = std::vector<std::string>;
  // The unchanged base request must give no issue; otherwise the rows below could not tie an issue
  // to the part they change.
  EXPECT_EQ(issues(request(kSolute, kOut, kEnvPad)), V{});

  // Lists are compared whole, so the order and number of issues matter. Validation goes on after a
  // fault: a wrong schema version is reported together with the box, morphology and component
  // faults. In the last row 18446744073709551615 + 1 would wrap to 0 in 64 bits and slip under the
  // limit.
  const struct {
    std::string body;
    V expected;
  } cases[] = {
      // Paths naming one file through "." or the PDB target's mmCIF fallback.
      {request(kSolute, R"({"coordinates":"out/a.pdb","manifest":"out/./a.pdb"})", kEnvPad),
       {"E_CONFIG_VALIDATION /outputs/manifest outputs.coordinates and outputs.manifest must "
        "differ"}},
      {request(kSolute, R"({"coordinates":"out/a.pdb","manifest":"out/a.cif"})", kEnvPad),
       {"E_CONFIG_VALIDATION /outputs/manifest outputs.coordinates and outputs.manifest must "
        "differ"}},
      {request(kSolute, R"({"coordinates":"out/a.gro","manifest":"out/a.cif"})", kEnvPad), {}},
      {request(kSolute,
               R"({"coordinates":"out/a.pdb","manifest":"m.json","md_package":"out/x/../a.pdb"})",
               kEnvPad),
       {"E_CONFIG_VALIDATION /outputs/md_package /outputs/md_package must differ from "
        "outputs.coordinates and "
        "outputs.manifest"}},
      {request(kSolute, R"({"coordinates":"","manifest":""})", kEnvPad),
       {"E_CONFIG_VALIDATION /outputs/coordinates /outputs/coordinates cannot be empty",
        "E_CONFIG_VALIDATION /outputs/manifest /outputs/manifest cannot be empty",
        "E_CONFIG_VALIDATION /outputs/manifest outputs.coordinates and outputs.manifest must "
        "differ"}},
      {request(kSolute, R"({"coordinates":"a.","manifest":"m.json"})", kEnvPad),
       {"E_CONFIG_VALIDATION /outputs/format unsupported output format ''"}},
      {request(kSolute, R"({"coordinates":"a.PDB","manifest":"m.json","format":"PDB"})", kEnvPad),
       {"E_CONFIG_VALIDATION /outputs/format unsupported output format 'PDB'"}},
      {request(
           R"("solute":{"path":" ","kind":"virus"})", kOut,
           R"({"box":{"mode":"cube","shape":"round"},"solvent":{"mode":"explicit"},"ions":{"neutralize":{"with":"Xe"},"cation":"na+","anion":"Na+","salt_molar":-1}})"),
       {"E_CONFIG_VALIDATION /environment/box/mode unsupported box mode 'cube'",
        "E_CONFIG_VALIDATION /environment/box/shape unsupported box shape 'round'",
        "E_CONFIG_VALIDATION /environment/solvent/model explicit solvent mode requires "
        "solvent.model",
        "E_CONFIG_VALIDATION /environment/ions/anion anion must have negative charge",
        "E_CONFIG_VALIDATION /environment/ions/salt_molar salt_molar must be >= 0",
        "E_CONFIG_VALIDATION /environment/ions/neutralize/with unsupported neutralize.with ion "
        "species 'Xe'",
        "E_CONFIG_VALIDATION /environment/ions/salt invalid config: anion 'Na+' must have negative "
        "charge",
        "E_CONFIG_VALIDATION /solute/path /solute/path cannot be empty",
        "E_CONFIG_VALIDATION /solute/kind unsupported solute kind 'virus'"}},
      {fmt::format(
           R"({{"schema_version":"v0","polymer_build":{{"build_manifest":"b.json"}},{},"outputs":{},"environment":{}}})",
           kSolute, kOut,
           R"({"box":{"mode":"padding","padding_angstrom":0},"solvent":{"mode":"none"},"morphology":{"mode":"single_chain_solution","alignment_axis":"w","target_density_g_cm3":0}})"),
       {"E_CONFIG_VERSION /schema_version unsupported schema_version 'v0'; expected "
        "kelm-pack.agent.v1",
        "E_CONFIG_VALIDATION /components provide exactly one of components, solute, or "
        "polymer_build",
        "E_CONFIG_VALIDATION /environment/box/padding_angstrom padding mode requires positive "
        "padding_angstrom",
        "E_CONFIG_VALIDATION /environment/morphology/target_density_g_cm3 target_density_g_cm3 "
        "must be > 0",
        "E_UNSUPPORTED_FEATURE /environment/morphology/target_density_g_cm3 target_density_g_cm3 "
        "is only executable "
        "for bulk morphologies",
        "E_CONFIG_VALIDATION /environment/morphology/alignment_axis alignment_axis must be one of "
        "x, y, z, -x, -y, -z",
        "E_CONFIG_VALIDATION /polymer_build/build_manifest failed to read build manifest: b.json: "
        "No such file or "
        "directory",
        "E_CONFIG_VALIDATION /components single_chain_solution requires exactly one total "
        "component instance"}},
      {request(
           R"("components":[{"name":"a","count":2,"source":{"kind":"artifact","artifact":{"path":"a.pdb","kind":"protein"}}},{"name":" ","count":0,"source":{"kind":"artifact","artifact":{"path":"b.pdb","kind":"polymer_chain"}}}])",
           kOut,
           R"({"box":{"mode":"padding","padding_angstrom":5},"solvent":{"mode":"none"},"morphology":{"mode":"backbone_aligned_bulk"}})"),
       {"E_CONFIG_VALIDATION /environment/box/mode backbone_aligned_bulk requires fixed_size box "
        "mode",
        "E_CONFIG_VALIDATION /environment/box/size_angstrom backbone_aligned_bulk requires "
        "size_angstrom or "
        "target_density_g_cm3",
        "E_CONFIG_VALIDATION /environment/morphology/alignment_axis backbone_aligned_bulk requires "
        "alignment_axis",
        "E_CONFIG_VALIDATION /components/0/source/artifact/kind backbone_aligned_bulk requires "
        "polymer_chain "
        "components",
        "E_CONFIG_VALIDATION /components/1/name component name cannot be empty",
        "E_CONFIG_VALIDATION /components/1/count component count must be >= 1"}},
      // Instance totals are summed without wrapping.
      {request(
           R"("components":[{"name":"a","count":18446744073709551615,"source":{"kind":"artifact","artifact":{"path":"a.pdb"}}},{"name":"b","count":1,"source":{"kind":"artifact","artifact":{"path":"b.pdb"}}}])",
           kOut, R"({"box":{"mode":"fixed_size","size_angstrom":40},"solvent":{"mode":"none"}})"),
       {"E_CONFIG_VALIDATION /components total component instances exceed 2147483647",
        "E_CONFIG_VALIDATION /components single_chain_solution requires exactly one total "
        "component instance"}},
  };
  for (const auto& c : cases) EXPECT_EQ(issues(c.body), c.expected) << c.body;
}

}  // namespace

namespace {

// Comparing the written text also checks number kinds, since a real prints as 3.0 and an integer
// as 3, as well as the order of the keys.
std::string compact(const JsonValue& v) { return json_write_compact(v); }

// Runs whole requests through the JSON entry point against the same source data, again with the
// registry variables cleared.
class PackChemistryResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELM_MD_PACK_DATA_DIR", KELM_PACK_SOURCE_DATA_DIR, 1);
    ::unsetenv("KELM_MD_ION_REGISTRY");
    ::unsetenv("KELM_MD_SALT_REGISTRY");
  }
  void TearDown() override { ::unsetenv("KELM_MD_PACK_DATA_DIR"); }
  // An unexpected error is reported together with the request; the default value returned then has
  // none of the keys a test looks up.
  static JsonValue resolve(std::string_view text) {
    auto r = pack_resolve_chemistry_json(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r ? *r : JsonValue();
  }
  // Returns "ok" on success, so a request that should be refused shows up as a plain string
  // mismatch.
  static std::string error(std::string_view text) {
    auto r = pack_resolve_chemistry_json(text);
    return r ? "ok" : r.error().to_string();
  }
};

// The 50 Å cube holds 125000 Å^3, or 1.25e-22 litres. At 0.15 molar that is 0.15 x 6.02214076e23 x
// 1.25e-22 = 11.29, cut to 11 formula units. A solute charge of -3 adds three Na+, giving 14 Na+
// and 11 Cl-.
TEST_F(PackChemistryResolve, WorkedExample) {
  const JsonValue r = resolve(
      R"({"box_size_angstrom":50,"salt":{"name":"nacl","molar":0.15},"neutralize":true,"solute_net_charge_e":-3})");
  EXPECT_EQ(compact(*r.find("ion_counts")), R"({"Cl-":11,"Na+":14})");
  // The salt counts leave out the neutralizing ions, so the difference from ion_counts is exactly
  // the three added Na+.
  EXPECT_EQ(compact(*r.find("salt_ion_counts")), R"({"Cl-":11,"Na+":11})");
  EXPECT_EQ(compact(*r.find("water_count")), "3342");
  EXPECT_EQ(
      compact(*r.find("neutralization")),
      R"({"applied_charge_e":3.0,"counterion":"Na+","counterion_charge_e":1,"counterion_count":3,)"
      R"("enabled":true,"residual_charge_e":0.0,"solute_net_charge_e":-3.0})");
  const JsonValue& salt = *r.find("salt");
  // Whole ions miss the requested value: 11 units in this volume give about 0.1461 molar, not
  // 0.15. The tolerance only absorbs rounding in the division. std::get throws if the number is
  // not stored as a double.
  EXPECT_NEAR(std::get<double>(salt.find("achieved_molar")->storage()),
              11 / 6.02214076e23 / 1.25e-22, 1e-12);
  EXPECT_EQ(compact(*salt.find("formula_units")), "11");
  EXPECT_EQ(
      compact(*r.find("templates")->find("ions")),
      fmt::format(R"({{"Cl-":"{0}/cl-.pdb","Na+":"{0}/na+.pdb"}})", KELM_PACK_SOURCE_DATA_DIR));
  EXPECT_EQ(compact(*r.find("box_volume_angstrom3")), "125000.0");
  EXPECT_EQ(compact(*r.find("warnings")), "[]");
}

// Replaces the directory chosen by the fixture with an unreadable one, so success shows that a box
// without ions opens no registry. The solvent path is still put together from that directory.
TEST_F(PackChemistryResolve, BoxOnlyReadsNoRegistry) {
  ::setenv("KELM_MD_PACK_DATA_DIR", "/nonexistent/pack-data", 1);
  const JsonValue r = resolve(R"({"box_size_angstrom":[30,30,10.1]})");
  // The edge 10.1 passes through float and returns as 10.100000381469727, and the volume follows
  // from that value: 30 x 30 x 10.100000381469727 = 9090.000343322754. Without a solute charge the
  // residual is null, not zero.
  EXPECT_EQ(
      compact(r),
      R"({"box_size":[30.0,30.0,10.100000381469727],"box_volume_angstrom3":9090.000343322754,)"
      R"("box_volume_liter":9.090000343322754e-24,"custom_ions":{},"ion_counts":{},)"
      R"("neutralization":{"applied_charge_e":0.0,"counterion":null,"counterion_charge_e":null,)"
      R"("counterion_count":0,"enabled":false,"residual_charge_e":null,"solute_net_charge_e":null},)"
      R"("salt":null,"salt_ion_counts":{},"solvent_model":"tip3p",)"
      R"("templates":{"ions":{},"solvent":"/nonexistent/pack-data/tip3p.pdb"},"warnings":[],"water_count":243})");
}

// Neutralizing ions round up, so the residual can change sign: a charge of 1.5 takes two Cl- and
// leaves -0.5, and -3 takes two Ca2+ and leaves +1. A charge of 5e-9 counts as neutral and names
// no counterion, while -2.4e-7 still names Na+ with a count of 0. A salt without molar gives 0
// units. An occupied volume of 2000 in a box of 1000 gives 0 waters, not a negative count.
TEST_F(PackChemistryResolve, NeutralisationAndCounts) {
  const struct {
    std::string request;
    std::string key;
    std::string expected;
  } cases[] = {
      {R"({"box_size_angstrom":30,"neutralize":false,"solute_net_charge_e":2.5})", "neutralization",
       R"({"applied_charge_e":0.0,"counterion":null,"counterion_charge_e":null,"counterion_count":0,"enabled":false,"residual_charge_e":2.5,"solute_net_charge_e":2.5})"},
      {R"({"box_size_angstrom":30,"neutralize":true,"solute_net_charge_e":5e-9})", "neutralization",
       R"({"applied_charge_e":0.0,"counterion":null,"counterion_charge_e":null,"counterion_count":0,"enabled":true,"residual_charge_e":0.0,"solute_net_charge_e":4.999999969612645e-9})"},
      // A summed charge a hair off neutral or integral gains no extra ion.
      {R"({"box_size_angstrom":30,"neutralize":true,"solute_net_charge_e":-2.4e-7})", "ion_counts",
       R"({"Na+":0})"},
      {R"({"box_size_angstrom":30,"neutralize":true,"solute_net_charge_e":-3.0000038})",
       "ion_counts", R"({"Na+":3})"},
      {R"({"box_size_angstrom":30,"neutralize":true,"solute_net_charge_e":1.5})", "warnings",
       R"(["neutralization with Cl- leaves residual charge -0.500 e"])"},
      {R"({"box_size_angstrom":30,"neutralize":{"with":"Ca2+"},"solute_net_charge_e":-3})",
       "warnings", R"(["neutralization with Ca2+ leaves residual charge +1.000 e"])"},
      {R"({"box_size_angstrom":30,"salt":{"formula":"KCl"}})", "salt",
       R"({"achieved_molar":null,"formula":"KCl","formula_units":0,"molar":null,"name":"kcl","species":{"Cl-":1,"K+":1}})"},
      {R"({"box_size_angstrom":50,"salt":{"name":"nacl","molar":0.15},"neutralize":true,"solute_net_charge_e":2})",
       "ion_counts", R"({"Cl-":13,"Na+":11})"},
      {R"({"box_size_angstrom":30,"water_count":0,"occupied_volume_angstrom3":5})", "water_count",
       "0"},
      {R"({"box_size_angstrom":10,"occupied_volume_angstrom3":2000})", "water_count", "0"},
      {R"({"box_size_angstrom":10,"solvent_model":"odd"})", "solvent_model", R"("odd")"},
  };
  for (const auto& c : cases) {
    const JsonValue r = resolve(c.request);
    const JsonValue* v = r.find(c.key);
    // A missing key becomes "absent", which reports a mismatch where dereferencing the null result
    // would crash.
    EXPECT_EQ(v ? compact(*v) : "absent", c.expected) << c.request;
  }
  // Two custom entries differ only in case and name the same ion. The later one wins with both its
  // spelling and its template.
  const JsonValue custom = resolve(fmt::format(
      R"({{"box_size_angstrom":10,"catalog":{{"ions":[{{"species":"Zn2+","template":"{0}/ca2+.pdb","formula_symbol":"Zn","charge_e":2,"mass_amu":65.38}},{{"species":"zn2+","template":"{0}/mg2+.pdb","formula_symbol":"Zn","charge_e":2,"mass_amu":65.38}}]}}}})",
      KELM_PACK_SOURCE_DATA_DIR));
  EXPECT_EQ(compact(*custom.find("custom_ions")),
            fmt::format(R"({{"zn2+":"{}/mg2+.pdb"}})", KELM_PACK_SOURCE_DATA_DIR));
}

// Several requests are wrong in more than one way, which fixes the order in which problems are
// reported.
TEST_F(PackChemistryResolve, Failures) {
  EXPECT_TRUE(
      error(R"({"neutralize":true})").starts_with("parse error: missing field `box_size_angstrom`"))
      << error(R"({"neutralize":true})");
  EXPECT_TRUE(error("[").starts_with("parse error: "));
  EXPECT_EQ(error(R"({"box_size_angstrom":30,"neutralize":true})"),
            "invalid config: solute_net_charge_e is required when neutralize=true");
  // The solute charge is missing here too, but the unusable box size is reported first.
  EXPECT_EQ(error(R"({"box_size_angstrom":"x","neutralize":true})"),
            "invalid config: environment.box.size_angstrom must be a number or 3-vector");
  // An unknown salt name likewise comes before the missing solute charge.
  EXPECT_EQ(error(R"({"box_size_angstrom":30,"salt":{"name":"brine"},"neutralize":true})"),
            "invalid config: unsupported salt.name 'brine'");
  EXPECT_EQ(
      error(R"({"box_size_angstrom":30,"neutralize":{"with":"Cl-"},"solute_net_charge_e":-1})"),
      "invalid config: neutralize.with must be a cation for negatively charged systems");
  // Counts that would wrap or exceed the molecule limit are refused.
  EXPECT_EQ(error(R"({"box_size_angstrom":1e12,"salt":{"name":"nacl","molar":1}})"),
            "invalid config: salt ion count of 'Cl-' exceeds 2147483647");
  // Charge -3e12 would take 3e12 sodium ions, far past the limit, so the request fails instead of
  // returning a shortened count.
  EXPECT_EQ(error(R"({"box_size_angstrom":30,"neutralize":true,"solute_net_charge_e":-3e12})"),
            "invalid config: neutralizing ion count exceeds 2147483647");
}

}  // namespace
}  // namespace chemistry_test
