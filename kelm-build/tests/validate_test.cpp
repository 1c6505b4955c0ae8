// Request validation: settings, the issue collection's sections and order,
// target-mode normalisation, resolution with derived paths and digests, the
// preflight-cache status, the deep preflight behind a build double, and the
// validation entry's documents.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "kelm/build/agent.hpp"
#include "kelm/build/documents.hpp"
#include "kelm/build/validate.hpp"
#include "kelm/common/json.hpp"

namespace kelm::build::validate_test {
namespace {

namespace fs = std::filesystem;
using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

// Owns one scratch directory for the life of a test. Names passed to file() are relative to it,
// and the destructor deletes the whole tree, including whatever the tested code wrote there.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kelm_validate_test_XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the directory, so it needs a
    // writable buffer, and a unique name comes back for tests that run side by side.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(std::string_view name, std::string_view text) const {
    const fs::path p = path_ / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Writing the same name again replaces the content, which ForceFieldHandOff
    // uses to swap force fields. Parent folders are not created.
    std::ofstream(p) << text;
    return p.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The adjacency pairs matter to many expectations: A-B is listed but B-A is not, and HC may stand
// before A. HC has just a tail junction, so it can only begin a chain. The artifact names are
// relative, and Fixture writes neither of those files; a test that needs ff.xml creates it.
constexpr std::string_view kBundle = R"({
  "schema_version": "polymer-param-source.bundle.v1", "bundle_id": "t",
  "training_context": {"mode": "oligomer", "training_oligomer_n": 3},
  "unit_library": {
    "A": {"template_resname": "AAA", "junctions": {"head": "jh", "tail": "jt"}},
    "B": {"template_resname": "BBB", "junctions": {"head": "jh", "tail": "jt"}},
    "HC": {"template_resname": "HCP", "junctions": {"tail": "jt"}}
  },
  "junction_library": {
    "jh": {"attach_atom": {"scope": "unit", "selector": "name N1"}, "bond_order": 1},
    "jt": {"attach_atom": {"scope": "unit", "selector": "name C2"}, "bond_order": 1}
  },
  "capabilities": {"supported_target_modes": ["linear_homopolymer", "linear_sequence_polymer", "star_polymer", "polymer_graph"],
                   "supported_conformation_modes": ["extended", "random_walk"],
                   "supported_tacticity_modes": ["inherit", "training"], "supported_termini_policies": ["default"],
                   "sequence_token_support": {"tokens": [], "allowed_adjacencies": [["A", "B"], ["A", "A"], ["B", "B"], ["HC", "A"]]}},
  "artifacts": {"source_coordinates": "training.pdb", "forcefield_ref": "ff.xml"}
})";

// Members are initialised in the order they are declared, and each needs the one before: the
// directory must exist before the bundle is written, and the file must exist before it is loaded.
// Reordering them would read members that are not yet built.
struct Fixture {
  TempDir dir;
  std::string bundle_path = dir.file("bundle.json", kBundle);
  JsonValue bundle = *build_load_source_bundle(bundle_path);

  // Builds the request as raw text so that tests can inject any fragment. The target is a complete
  // JSON value, while artifacts and realization are member lists without their braces. The extra
  // text lands after the artifacts object, so a non-empty one must begin with a comma.
  std::string text(
      std::string_view target, std::string_view extra = "",
      std::string_view artifacts =
          R"("coordinates": "out/poly.pdb", "build_manifest": "out/m.json", "charge_manifest": "out/c.json")",
      std::string_view realization = R"("conformation_mode": "extended")") const {
    // Doubled braces are literal braces for fmt; the single pairs are the slots for the arguments.
    // The key order here also matters, because EnvelopeSectionsInOrder edits members by position.
    return fmt::format(R"({{"schema_version": "kelm-build.agent.v1", "request_id": "r-1.x",
            "source_ref": {{"bundle_id": "t", "bundle_path": "{}"}}, "target": {},
            "realization": {{{}}}, "artifacts": {{{}}}{}}})",
                       bundle_path, target, realization, artifacts, extra);
  }
  // An empty view means "use the default of text()". The realization is looked at when artifacts
  // are given too, so a test that changes the realization must pass both.
  JsonValue request(std::string_view target, std::string_view extra = "",
                    std::string_view artifacts = "", std::string_view realization = "") const {
    auto r = artifacts.empty() ? build_parse_request_json(text(target, extra))
             : realization.empty()
                 ? build_parse_request_json(text(target, extra, artifacts))
                 : build_parse_request_json(text(target, extra, artifacts, realization));
    // A parse error is recorded as a test failure without stopping the test; the null value
    // returned then lets the caller carry on to its own checks.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : JsonValue();
  }
};

// The baseline target: with the default request around it, it raises no issue, so any issue in a
// test that uses it comes from what the test added.
constexpr std::string_view kLinear =
    R"({"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 3})";

// Flattens each issue to "code path message", so one vector comparison checks content and order
// together. An issue without a path leaves two spaces in a row, as in "E_UNKNOWN_TOKEN  sequence
// token".
std::vector<std::string> codes(const std::vector<ErrorDetail>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.code + " " + i.path.value_or("") + " " + i.message);
  return out;
}

// Settings are matched exactly: a capital letter, a trailing blank or an empty string is refused,
// and the message quotes the value as given.
TEST(BuildValidationSettings, Parsers) {
  EXPECT_EQ(build_parse_validation_depth("Deep").error().message,
            "unsupported validation depth 'Deep'; expected 'shallow' or 'deep'");
  EXPECT_EQ(build_parse_validation_depth("deep ").error().path, "/validation/depth");
  EXPECT_EQ(
      build_parse_cache_mode("none").error().message,
      "unsupported validation cache_mode 'none'; expected 'off', 'record', 'prefer', or 'require'");
  EXPECT_EQ(*build_parse_cache_mode("require"), "require");
  EXPECT_EQ(build_parse_qc_policy("").error().message,
            "unsupported qc_policy ''; expected 'strict' or 'salvage'");
}

TEST(BuildIssueCollection, EnvelopeSectionsInOrder) {
  Fixture f;
  EXPECT_TRUE(build_collect_request_issues(f.request(kLinear), f.bundle).empty());
  JsonValue req = f.request(kLinear);
  // Members are reached by position: 0 is schema_version and 2 is source_ref, in the order text()
  // writes them. Editing after parsing puts both wrong values straight in front of the collector.
  std::get<JsonObject>(req.storage())[0].second = JsonValue("kelm-build.agent.v0");
  auto& ref = std::get<JsonObject>(req.storage())[2].second;
  // Position 0 inside source_ref is bundle_id; the bundle on disk still says "t".
  std::get<JsonObject>(ref.storage())[0].second = JsonValue("other");
  EXPECT_EQ(
      codes(build_collect_request_issues(req, f.bundle)),
      (std::vector<std::string>{
          "E_CONFIG_VERSION /schema_version unsupported schema 'kelm-build.agent.v0'; expected "
          "kelm-build.agent.v1",
          "E_SOURCE_ID /source_ref/bundle_id /source_ref/bundle_id does not match bundle_id"}));
  struct Row {
    std::string_view validation;
    std::vector<std::string> issues;
  };
  // Shared by two rows. The folder is required whenever the mode differs from 'off', and that
  // includes a mode that is itself unknown.
  const std::string dir_issue =
      "E_INVALID_REQUEST /validation/cache_dir /validation/cache_dir is required when "
      "validation.cache_mode is not 'off'";
  // The third row shows that an empty cache_dir counts as present. In the last row 'none' is
  // refused and, not being 'off', also triggers the folder issue, in that order.
  const Row rows[] = {
      {R"({"cache_mode": "prefer"})", {dir_issue}},
      {R"({"cache_mode": "off"})", {}},
      {R"({"cache_mode": "prefer", "cache_dir": ""})", {}},
      {R"({"cache_mode": "none"})",
       {"E_INVALID_REQUEST /validation/cache_mode unsupported validation cache_mode 'none'; "
        "expected 'off', 'record', "
        "'prefer', or 'require'",
        dir_issue}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(
        codes(build_collect_request_issues(
            f.request(kLinear, fmt::format(R"(, "validation": {})", r.validation)), f.bundle)),
        r.issues)
        << r.validation;
}

TEST(BuildIssueCollection, DigestAndCollisions) {
  Fixture f;
  const std::string digest = *build_file_sha256_digest(f.bundle_path);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto with_digest = [&](std::string_view d) {
    std::string t = f.text(kLinear);
    // Replacing zero characters inserts the digest member just before bundle_path, so the rest of
    // the request stays as it was.
    t.replace(t.find(R"("bundle_path")"), 0, fmt::format(R"("bundle_digest": "{}", )", d));
    return build_collect_request_issues(*build_parse_request_json(t), f.bundle);
  };
  EXPECT_TRUE(with_digest(digest).empty());
  // The first 7 characters are the "sha256:" prefix, kept in lower case so that just the hex part
  // differs. The comparison is case-sensitive, so upper-case hex of the right digest is still a
  // mismatch.
  EXPECT_EQ(with_digest("sha256:" + upper.substr(7))[0].code, "E_SOURCE_DIGEST");
  const auto issues = [&](std::string_view artifacts) {
    return codes(build_collect_request_issues(f.request(kLinear, "", artifacts), f.bundle));
  };
  const std::string collision = "E_OUTPUT_COLLISION /artifacts output artifact paths must differ";
  // There are two clashes here, a.pdb twice and x twice, yet a single issue is raised for the
  // whole set of paths.
  EXPECT_EQ(
      issues(
          R"("coordinates": "a.pdb", "build_manifest": "a.pdb", "charge_manifest": "c.json", "inpcrd": "x", "topology": "x")"),
      (std::vector<std::string>{collision}));
  // At this stage paths are compared as written, so "out/a.pdb" and "./out/a.pdb" count as
  // different. Resolution compares them after normalising, as the clash case in
  // DerivedPathsWarningsAndCollisionMend shows.
  EXPECT_TRUE(
      issues(
          R"("coordinates": "out/a.pdb", "build_manifest": "./out/a.pdb", "charge_manifest": "c.json")")
          .empty());
  // The bundle's force field is missing: its file is unreadable and raises nothing here.
  EXPECT_TRUE(
      issues(
          R"("coordinates": "a.pdb", "build_manifest": "b.json", "charge_manifest": "c.json", "forcefield_ref": "f.xml")")
          .empty());
}

TEST(BuildIssueCollection, TargetTokensAndTermini) {
  Fixture f;
  const auto issues = [&](std::string_view target, std::string_view extra = "") {
    return codes(build_collect_request_issues(f.request(target, extra), f.bundle));
  };
  // Issues are neither merged nor cut short: the required-field checks run to the end, then
  // expanding the target reports the missing core_token a second time and the empty sequence after
  // it.
  EXPECT_EQ(issues(R"({"mode": "star_polymer"})"),
            (std::vector<std::string>{
                "E_INVALID_TARGET /target/core_token star_polymer requires core_token",
                "E_INVALID_TARGET /target/core_junctions star_polymer requires core_junctions",
                "E_INVALID_TARGET /target/arm_sequence star_polymer requires arm_sequence",
                "E_INVALID_TARGET /target/arm_repeat_count arm_repeat_count must be >= 1",
                "E_INVALID_TARGET /target/core_token star_polymer requires core_token",
                "E_INVALID_TARGET /target target expands to an empty sequence"}));
  const auto seq = issues(R"({"mode": "sequence_polymer"})");
  // Stops the test before the indexing below if fewer issues come back.
  ASSERT_GE(seq.size(), 4u);
  EXPECT_TRUE(seq[0].starts_with(
      "E_UNSUPPORTED_TARGET /target/mode target mode 'sequence_polymer' unsupported"));
  EXPECT_EQ(
      seq[1],
      "E_UNSUPPORTED_TARGET /target/mode source bundle does not advertise requested target mode");
  // The same refusal of the mode comes back from later steps, so positions 0, 2 and 3 hold equal
  // text around the capability issue at 1.
  EXPECT_EQ(seq[2], seq[0]);
  EXPECT_EQ(seq[3], seq[0]);
  // Without a graph the neighbours are checked in order; a graph edge B->A passes.
  EXPECT_EQ(issues(R"({"mode": "linear_sequence_polymer", "sequence": ["B", "A", "zz"]})"),
            (std::vector<std::string>{
                "E_UNKNOWN_TOKEN  sequence token 'zz' not present in source token libraries",
                "E_UNKNOWN_TOKEN /target/sequence/2 sequence token 'zz' not present in source "
                "unit_library",
                "E_INVALID_TARGET /target/sequence unsupported token adjacency 'B-A'",
                "E_INVALID_TARGET /target/sequence unsupported token adjacency 'A-zz'",
                "E_UNKNOWN_TOKEN /target/sequence/2 sequence token 'zz' not present in source "
                "token libraries"}));
  // The pair B, A that is refused above passes here. The difference is 'zz': with all tokens known
  // the graph can be expanded, and its edges are checked instead of the raw neighbours.
  EXPECT_TRUE(issues(R"({"mode": "linear_sequence_polymer", "sequence": ["B", "A"]})").empty());
  // Termini: a missing value is the default; "Default" is no policy of a linear target.
  EXPECT_TRUE(issues(kLinear).empty());
  // Policy names are case-sensitive, so the head is refused while the lower-case tail is accepted.
  EXPECT_EQ(
      issues(
          R"({"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 2, "termini": {"head": "Default", "tail": "default"}})"),
      (std::vector<std::string>{
          "E_UNSUPPORTED_TERMINI /target/termini/head unsupported termini policy 'Default'"}));
  // The same "Default" raises nothing for a polymer_graph target, whose termini are not held to
  // the linear policy list.
  EXPECT_EQ(
      issues(
          R"({"mode": "polymer_graph", "graph_nodes": [{"id": "a", "token": "A"}], "termini": {"head": "Default"}})")
          .size(),
      0u);
  // The mode name itself is known, so the sole issue is that the bundle offers just inherit and
  // training. Compare 'Training' in RequiredFieldsByMode, which raises two.
  EXPECT_EQ(
      issues(
          R"({"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 2, "stereochemistry": {"mode": "isotactic"}})"),
      (std::vector<std::string>{"E_UNSUPPORTED_STEREOCHEMISTRY /target/stereochemistry/mode source "
                                "bundle does not advertise requested stereochemistry mode"}));
  // Two overrides give one issue, since the objection is to the list as a whole for a target that
  // is not a graph.
  EXPECT_EQ(
      issues(
          kLinear,
          R"(, "port_cap_overrides": [{"node_id": "a", "port": "p", "cap": {"token": "A"}}, {"node_id": "a", "port": "q", "cap": {"token": "A"}}])"),
      (std::vector<std::string>{"E_INVALID_TARGET /port_cap_overrides port_cap_overrides are only "
                                "supported for polymer_graph requests"}));
}

TEST(BuildIssueCollection, RequiredFieldsByMode) {
  Fixture f;
  const auto issues = [&](std::string_view target) {
    return codes(build_collect_request_issues(f.request(target), f.bundle));
  };
  // A present n_repeat wins even when it is 0: total_units 5 does not step in for it. The next
  // check leaves n_repeat out, and then total_units is enough.
  EXPECT_EQ(
      issues(
          R"({"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 0, "total_units": 5})")
          .at(0),
      "E_INVALID_TARGET /target/n_repeat n_repeat or total_units must be >= 1");
  EXPECT_TRUE(
      issues(R"({"mode": "linear_homopolymer", "repeat_unit": "A", "total_units": 5})").empty());
  std::string text(kBundle);
  // This must match kBundle character for character, line break and indentation included, and
  // starts at the comma so that the JSON left behind stays valid. If the texts drift apart, find
  // returns npos and erase throws std::out_of_range.
  const std::string_view support = R"(,
                   "sequence_token_support": {"tokens": [], "allowed_adjacencies": [["A", "B"], ["A", "A"], ["B", "B"], ["HC", "A"]]})";
  text.erase(text.find(support), support.size());
  const JsonValue plain = *build_deserialize_source_bundle(text);
  // With neither a sequence in the request nor token support in the bundle, both issues are
  // reported; the first does not hide the second.
  const auto both = codes(
      build_collect_request_issues(f.request(R"({"mode": "linear_sequence_polymer"})"), plain));
  ASSERT_GE(both.size(), 2u);
  EXPECT_EQ(both[0], "E_INVALID_TARGET /target/sequence linear_sequence_polymer requires sequence");
  EXPECT_EQ(both[1],
            "E_UNSUPPORTED_TARGET /target/sequence source bundle does not advertise sequence token "
            "support");
  // Two separate checks fail on the capital T: the bundle does not list 'Training', and it is no
  // known mode either.
  EXPECT_EQ(
      codes(build_collect_request_issues(
          f.request(
              R"({"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 2, "stereochemistry": {"mode": "Training"}})"),
          f.bundle)),
      (std::vector<std::string>{"E_UNSUPPORTED_STEREOCHEMISTRY /target/stereochemistry/mode source "
                                "bundle does not advertise requested stereochemistry mode",
                                "E_UNSUPPORTED_STEREOCHEMISTRY /target/stereochemistry/mode "
                                "unsupported stereochemistry mode 'Training'"}));
}

TEST(BuildResolve, ForceFieldHandOff) {
  Fixture f;
  const std::string_view arts =
      R"("coordinates": "o.pdb", "build_manifest": "m.json", "charge_manifest": "c.json", "forcefield_ref": "o.ffxml")";
  // The bundle names ff.xml relative to its own folder, so writing it here makes it readable for
  // the calls below. An empty root element is treated as a placeholder.
  f.dir.file("ff.xml", "<ForceField />");
  // Asking for a force field output by name makes a placeholder an error, because there would be
  // nothing to hand off.
  EXPECT_EQ(
      codes(build_collect_request_issues(f.request(kLinear, "", arts), f.bundle)),
      (std::vector<std::string>{
          "E_UNSUPPORTED_TARGET /artifacts/forcefield_ref /artifacts/forcefield_ref requires a "
          "non-placeholder .ffxml: forcefield_ref is an empty <ForceField/> placeholder"}));
  // Without that explicit output the same placeholder is a warning: resolution succeeds and leaves
  // forcefield_ref out of the artifacts.
  auto placeholder = build_resolve_request(f.request(kLinear), f.bundle, {}, nullptr);
  ASSERT_TRUE(placeholder.has_value());
  EXPECT_EQ(placeholder->artifacts.find("forcefield_ref"), nullptr);
  ASSERT_EQ(placeholder->warnings.size(), 1u);
  EXPECT_EQ(placeholder->warnings[0].code, "W_PLACEHOLDER_FORCEFIELD");
  EXPECT_EQ(placeholder->warnings[0].path, "/source_ref/bundle_path");
  // Replaces the file under the same name. The loaded bundle needs no reload, as the force field
  // is read again on each resolution.
  f.dir.file("ff.xml",
             "<ForceField><AtomTypes><Type name=\"a\"/></AtomTypes><Residues><Residue "
             "name=\"A\"><Atom name=\"C\"/>"
             "</Residue></Residues><NonbondedForce/></ForceField>");
  auto usable = build_resolve_request(f.request(kLinear), f.bundle, {}, nullptr);
  EXPECT_TRUE(usable->warnings.empty());
  // The output path is derived from the coordinates path out/poly.pdb by changing its extension.
  EXPECT_EQ(std::get<std::string>(usable->artifacts.find("forcefield_ref")->storage()),
            "out/poly.ffxml");
  // The source path is resolved against the bundle's folder, not the working directory.
  EXPECT_EQ(usable->source_forcefield_ref, (f.dir.path() / "ff.xml").string());
  // A usable force field alone does not make topology transfer supported.
  EXPECT_FALSE(std::get<bool>(
      usable->resolved_inputs.find("topology_transfer")->find("supported")->storage()));
}

TEST(BuildIssueCollection, RealizationRelaxAndPolicy) {
  Fixture f;
  const std::string_view arts =
      R"("coordinates": "o.pdb", "build_manifest": "m.json", "charge_manifest": "c.json")";
  // Passes the artifacts explicitly because request() takes a realization just when artifacts are
  // given.
  const auto issues = [&](std::string_view realization, std::string_view extra = "") {
    return codes(
        build_collect_request_issues(f.request(kLinear, extra, arts, realization), f.bundle));
  };
  // A seed is supplied, so what remains is the missing ensemble size.
  EXPECT_EQ(issues(R"("conformation_mode": "ensemble", "seed": 1)"),
            (std::vector<std::string>{"E_INVALID_TARGET /realization/ensemble_size ensemble "
                                      "realization requires ensemble_size >= 1"}));
  EXPECT_EQ(
      issues(R"("conformation_mode": "random_walk")"),
      (std::vector<std::string>{
          "E_MISSING_SEED /realization/seed random_walk realization requires explicit seed"}));
  // The step limit is inclusive: 100000 would pass and 100001 is the first value refused. The step
  // scale must be strictly positive, so 0 fails. Both issues are reported in one pass.
  EXPECT_EQ(
      issues(
          R"("conformation_mode": "extended", "relax": {"mode": "targeted_stearic", "steps": 100001, "step_scale": 0})"),
      (std::vector<std::string>{
          "E_INVALID_TARGET /realization/relax/steps /realization/relax/steps must be <= 100000",
          "E_INVALID_TARGET /realization/relax/step_scale /realization/relax/step_scale must be > 0"}));
  // The default torsion is checked before the overrides. The override list then gets an issue as a
  // whole, and its entry 0 is still examined: 'Fixed_deg' fails on case alone, and the edge id is
  // looked up in the graph compiled from the linear target.
  EXPECT_EQ(
      issues(
          R"("conformation_mode": "extended")",
          R"(, "conformer_policy": {"default_torsion": "fixed_deg", "edge_overrides": [{"edge_id": "nope", "torsion_mode": "Fixed_deg"}]})"),
      (std::vector<std::string>{"E_INVALID_TARGET /conformer_policy/default_torsion_deg fixed_deg "
                                "default_torsion requires default_torsion_deg",
                                "E_INVALID_TARGET /conformer_policy/edge_overrides edge_overrides "
                                "are only supported for polymer_graph requests",
                                "E_INVALID_TARGET /conformer_policy/edge_overrides/0/torsion_mode "
                                "unsupported torsion_mode 'Fixed_deg'",
                                "E_INVALID_TARGET /conformer_policy/edge_overrides/0/edge_id "
                                "edge_id 'nope' not present in compiled graph"}));
}

TEST(BuildNormalizeTargetMode, TerminalAwarePromotion) {
  Fixture f;
  std::string text(kBundle);
  const std::string_view pairs = R"([["A", "B"], ["A", "A"], ["B", "B"], ["HC", "A"]])";
  // Leaves A with HC in front of it and B behind it, and no A-A pair. That is the shape that makes
  // a plain homopolymer of A count as one with terminal tokens.
  text.replace(text.find(pairs), pairs.size(), R"([["HC", "A"], ["A", "B"]])");
  const JsonValue aware = *build_deserialize_source_bundle(text);
  // The leading blank in " A" does not prevent the promotion, so the token is trimmed before it is
  // looked up.
  auto n = build_normalize_target_mode(
      f.request(R"({"mode": "linear_homopolymer", "repeat_unit": " A", "n_repeat": 5})"), aware);
  ASSERT_TRUE(n.has_value());
  const JsonValue* target = n->request.find("target");
  EXPECT_EQ(std::get<std::string>(target->find("mode")->storage()), "linear_sequence_polymer");
  // The sequence keeps the requested length of 5 residues. The two ends are taken out of that
  // number rather than added to it, which leaves 5 - 2 = 3 repeat units in the summary.
  EXPECT_EQ(std::get<JsonArray>(target->find("sequence")->storage()).size(), 5u);
  EXPECT_EQ(n->warnings.at(0).code, "W_TERMINAL_SEQUENCE_AUTOPROMOTED");
  EXPECT_EQ(std::get<std::uint64_t>(n->summary.find("resolved_repeat_units")->storage()), 3u);
  // Two residues are used up by the two ends, 2 - 2 = 0, so no repeat unit would be left.
  auto two = build_normalize_target_mode(
      f.request(R"({"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 2})"), aware);
  EXPECT_EQ(
      two.error().at(0).message,
      "terminal-aware target residue count must leave at least one repeat unit after termini");
  // The size limit is applied to the count, and the request is refused instead of being expanded
  // into a sequence of that length.
  auto huge = build_normalize_target_mode(
      f.request(
          R"({"mode": "linear_homopolymer", "repeat_unit": "A", "total_units": 1000000000000000})"),
      aware);
  EXPECT_EQ(huge.error().at(0).message, "target expands to more than 1000000 residues");
  // Naming a terminus turns the promotion off. The length 3 would have left one repeat unit, so
  // the null summary comes from the explicit head, not from the size.
  auto plain = build_normalize_target_mode(
      f.request(
          R"({"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 3, "termini": {"head": "HC"}})"),
      aware);
  EXPECT_TRUE(plain->summary.is_null());
}

TEST(BuildResolve, DerivedPathsWarningsAndCollisionMend) {
  Fixture f;
  // Both termini are spelled out to draw their warnings, and the relax mode is set so that a path
  // for the coordinates before relaxation is derived.
  auto r = build_resolve_request(
      f.request(
          R"({"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 3, "termini": {"head": "default", "tail": "default"}})",
          "",
          R"("coordinates": "out/poly.pdb", "build_manifest": "out/m.json", "charge_manifest": "out/c.json")",
          R"("conformation_mode": "extended", "relax": {"mode": "graph_spring"})"),
      f.bundle, {}, nullptr);
  ASSERT_TRUE(r.has_value()) << codes(r.error())[0];
  // Returns a marker for a missing key, so that absence can be compared like a path and std::get
  // is not applied to a null pointer.
  const auto path = [&](std::string_view key) {
    const JsonValue* v = r->artifacts.find(key);
    return v ? std::get<std::string>(v->storage()) : std::string("<absent>");
  };
  // Present because the request relaxes the structure; DigestsKeyAndPaths has no relax block and
  // finds no such path.
  EXPECT_EQ(path("raw_coordinates"), "out/poly.raw.pdb");
  EXPECT_EQ(path("inpcrd"), "out/poly.inpcrd");
  EXPECT_EQ(path("topology"), "out/poly.prmtop");
  EXPECT_EQ(path("topology_graph"), "out/poly.topology.json");
  // This is an extended build, not an ensemble, and the bundle's ff.xml was not written, so
  // neither of these two outputs is derived.
  EXPECT_EQ(path("ensemble_manifest"), "<absent>");
  EXPECT_EQ(path("forcefield_ref"), "<absent>");
  EXPECT_EQ(build_derive_output_path("poly.pdb", ".prmtop"), "poly.prmtop");
  // A file name that starts with its sole dot has no extension in std::filesystem terms, so the
  // suffix is appended instead of replacing ".pdb".
  EXPECT_EQ(build_derive_output_path("out/.pdb", ".prmtop"), "out/.pdb.prmtop");
  // One warning for each end where "default" was written out. A later change that adds a warning
  // for the missing force field would show up here.
  ASSERT_EQ(r->warnings.size(), 2u);
  EXPECT_EQ(r->warnings[0].path, "/target/termini/head");
  EXPECT_EQ(r->warnings[1].path, "/target/termini/tail");
  const JsonValue* termini = r->resolved_inputs.find("resolved_termini_policy");
  // The resolved policy is stored under its own name, not as the word used in the request.
  EXPECT_EQ(std::get<std::string>(termini->find("head")->storage()), "source_default");
  EXPECT_EQ(r->bundle_digest, *build_file_sha256_digest(f.bundle_path));
  EXPECT_TRUE(r->expanded_graph.has_value());

  // A derived topology would land on the charge manifest written in the request.
  auto clash = build_resolve_request(
      f.request(
          kLinear, "",
          R"("coordinates": "out/poly.pdb", "build_manifest": "out/m.json", "charge_manifest": "./out//poly.prmtop")"),
      f.bundle, {}, nullptr);
  ASSERT_FALSE(clash.has_value());
  // After normalising, "./out//poly.prmtop" equals the derived "out/poly.prmtop". The request's
  // own paths do not clash, so the check has to run again once the derived paths are known.
  EXPECT_EQ(codes(clash.error()),
            (std::vector<std::string>{
                "E_OUTPUT_COLLISION /artifacts output artifact paths must differ"}));
}

TEST(BuildPreflightCache, DigestsKeyAndPaths) {
  Fixture f;
  // The cache mode and folder for the status are passed straight to build_preflight_cache_status;
  // the validation block varies the request text alone. That keeps the two effects apart in the
  // digests below.
  const auto status_of = [&](std::string_view artifacts, std::string_view validation,
                             std::optional<std::string_view> dir) {
    auto r = build_resolve_request(
        f.request(kLinear, fmt::format(R"(, "validation": {})", validation), artifacts), f.bundle,
        {}, nullptr);
    EXPECT_TRUE(r.has_value());
    return build_preflight_cache_status(r->normalized_request, r->resolved_inputs, "record", dir,
                                        true, "ready", std::nullopt);
  };
  const auto text = [](const JsonValue& s, std::string_view key) {
    return std::get<std::string>(s.find(key)->storage());
  };
  const JsonValue a = status_of(
      R"("coordinates": "a/p.pdb", "build_manifest": "a/m.json", "charge_manifest": "a/c.json")",
      R"({"cache_mode": "record", "cache_dir": "cache"})", "cache");
  // Differs from the first request in its output paths and cache settings, not in what is to be
  // built.
  const JsonValue b = status_of(
      R"("coordinates": "b/q.pdb", "build_manifest": "b/m.json", "charge_manifest": "b/c.json")",
      R"({"cache_mode": "prefer", "cache_dir": "elsewhere"})", std::nullopt);
  // The input digest ignores where results go and how they are cached, so both requests can share
  // a record. The request digest covers those settings and therefore differs.
  EXPECT_EQ(text(a, "input_digest"), text(b, "input_digest"));
  EXPECT_NE(text(a, "request_digest"), text(b, "request_digest"));
  // The key is a 24-character prefix, "kelm-build-preflight-v1" and a separator, followed by 64
  // hex digits. The request digest is "sha256:" and 64 digits, 7 + 64 = 71.
  EXPECT_EQ(text(a, "cache_key").size(), 88u);
  EXPECT_EQ(text(a, "request_digest").size(), 71u);
  EXPECT_EQ(text(a, "record_path"),
            "cache/" + build_cache_dir_name(text(a, "cache_key")) + "/record.json");
  // The folder name keeps the key's digits and puts an underscore where the key has its separator
  // at position 23.
  EXPECT_EQ(build_cache_dir_name(text(a, "cache_key")),
            "kelm-build-preflight-v1_" + text(a, "cache_key").substr(24));
  const JsonValue* paths = a.find("artifact_paths");
  // Cached artifacts are placed under the cache folder, not at the paths the request gave.
  EXPECT_EQ(std::get<std::string>(paths->find("inpcrd")->storage()).substr(0, 6), "cache/");
  EXPECT_EQ(paths->find("raw_coordinates"), nullptr);
  // Without a cache folder there is no place for a record, so the member is left out instead of
  // being empty.
  EXPECT_EQ(b.find("record_path"), nullptr);
  // The digest is taken over the compact text, which for an empty object is exactly "{}".
  EXPECT_EQ(build_json_sha256_digest(JsonValue(JsonObject{})), build_sha256_digest("{}"));

  JsonValue doc =
      *kelm::common::json_parse(R"({"x.pdb": ["x.pdb", {"k": "x.pdb "}], "y": "x.pdb"})");
  // A value is replaced when the whole string matches, at any depth. Object keys stay, and "x.pdb
  // " with its trailing blank is left alone.
  build_rewrite_json_strings(doc, {{"x.pdb", "z.pdb"}});
  EXPECT_EQ(build_json_value_to_compact_string(doc),
            R"({"x.pdb":["z.pdb",{"k":"x.pdb "}],"y":"z.pdb"})");
}

// The deep preflight with the builder replaced by a double.
PreflightHooks double_hooks(bool fail_qc, int* calls) {
  // Starts from the default hooks, so the steps around the builder run for real and just the build
  // itself is replaced.
  PreflightHooks h = build_default_preflight_hooks();
  // The counter is captured as a pointer, so the caller's int must outlive the hooks.
  h.build_from_graph =
      [fail_qc, calls](const PreflightBuildInput& in) -> kelm::build::BuildResult<BuiltPolymer> {
    ++*calls;
    // The scratch folder must already exist when the builder is called, since a real builder
    // writes its coordinates there.
    EXPECT_TRUE(fs::is_directory(fs::path(in.output_coordinates).parent_path()));
    EXPECT_TRUE(fs::path(in.output_coordinates)
                    .parent_path()
                    .filename()
                    .string()
                    .starts_with("kelm_build_preflight_"));
    BuiltPolymer b;
    for (int i = 0; i < 3; ++i) {
      kelm::structure::StructureAtom a;
      a.name = i == 1 ? "C2" : "C1";
      a.element = "C";
      a.resid = i + 1;
      // Atoms sit at x = 0, 1.5 and 3.0. With fail_qc the last one moves to 13.0, which stretches
      // the junction from 1.5 to 11.5.
      a.coords = {1.5f * static_cast<float>(i) + (fail_qc && i == 2 ? 10.0f : 0.0f), 0.0f, 0.0f};
      b.structure.atoms.push_back(a);
    }
    b.structure.bonds = {{0, 1}};
    b.step_length_angstrom = 1.5f;
    // The values agree with atoms 1 and 2 above: C2 in residue 2 and C1 in residue 3, expected 1.5
    // apart. If the atoms are changed, this record has to follow.
    b.qc_context.junction_bonds.push_back({"e#1", "C2", "C1", 2, 3, 1, 2, 1.5f});
    // The report comes from the real QC code, so a failing case fails by its geometry and not by a
    // flag set here.
    b.qc = build_qc_report(b.structure.atoms, b.structure.bonds, b.qc_context);
    return b;
  };
  return h;
}

std::string example_request(const std::string& bundle_path, std::string_view mode,
                            std::string_view depth, std::string_view cache_mode = "off") {
  JsonValue req = build_agent_example_request(mode, bundle_path).value();
  auto& o = std::get<JsonObject>(req.storage());
  // The example may bring its own validation block. Appending without removing it first would
  // leave two members with the same key.
  std::erase_if(o, [](const kelm::common::JsonMember& m) { return m.first == "validation"; });
  // The folder is always given, so a cache mode such as 'record' does not fail for lack of one.
  o.emplace_back("validation", JsonValue(JsonObject{{"depth", JsonValue(depth)},
                                                    {"cache_mode", JsonValue(cache_mode)},
                                                    {"cache_dir", JsonValue("cache")}}));
  return build_json_value_to_compact_string(req);
}

// Scratch folders of this process only: other test processes run the same
// request at the same time.
std::size_t scratch_dirs() {
  // The process id is closed by an underscore, so that id 12 does not also count the folders of id
  // 123.
  const std::string mine =
      "kelm_build_preflight_polymer_build_50mer_" + std::to_string(::getpid()) + "_";
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().starts_with(mine)) ++n;
  return n;
}

TEST(BuildValidateEntry, DocumentsAndDeepPreflight) {
  TempDir dir;
  const std::string bundle = (dir.path() / "src" / "bundle.json").string();
  // Also creates the src folder, which TempDir does not do.
  ASSERT_TRUE(build_agent_write_example_files(bundle).has_value());

  // Text that does not parse still yields a complete document: exit code 2, one error and an empty
  // warnings array.
  auto [bad_code, bad] = build_validate_agent_request("not json");
  EXPECT_EQ(bad_code, 2);
  // Compares the variant index with that of a known array, so a wrong type shows as a failed
  // expectation before std::get would throw.
  EXPECT_EQ(bad.find("errors")->storage().index(), JsonValue(JsonArray{}).storage().index());
  EXPECT_EQ(std::get<JsonArray>(bad.find("errors")->storage()).size(), 1u);
  EXPECT_EQ(std::get<std::string>(
                std::get<JsonArray>(bad.find("errors")->storage())[0].find("code")->storage()),
            "E_CONFIG_VALIDATION");
  EXPECT_TRUE(std::get<JsonArray>(bad.find("warnings")->storage()).empty());

  // Taken before the runs below, so folders already there do not disturb the comparison at the
  // end.
  const std::size_t before = scratch_dirs();
  int calls = 0;
  auto [shallow_code, shallow] = build_validate_agent_request(
      example_request(bundle, "random_walk", "shallow", "record"), double_hooks(false, &calls));
  ASSERT_EQ(shallow_code, 0) << build_json_value_to_string(shallow);
  // A shallow validation stops before the builder, and so has nothing to store: the cache state is
  // "not_recorded" even though the mode asks for a record.
  EXPECT_EQ(calls, 0);
  // On success the errors member is absent, not an empty array.
  EXPECT_EQ(shallow.find("errors"), nullptr);
  EXPECT_EQ(std::get<std::string>(shallow.find("preflight_cache")->find("state")->storage()),
            "not_recorded");
  EXPECT_EQ(std::get<std::string>(shallow.find("preflight")->find("mode")->storage()), "shallow");

  auto [deep_code, deep] = build_validate_agent_request(
      example_request(bundle, "random_walk", "deep"), double_hooks(false, &calls));
  ASSERT_EQ(deep_code, 0) << build_json_value_to_string(deep);
  const JsonValue* pre = deep.find("preflight");
  ASSERT_TRUE(std::get<bool>(pre->find("executed")->storage())) << build_json_value_to_string(*pre);
  {
    // The counter is shared with the shallow run, so 1 means that the deep run made the first and
    // sole call.
    EXPECT_EQ(calls, 1);
    EXPECT_NE(pre->find("qc"), nullptr);
    EXPECT_NE(pre->find("solver_cleanup"), nullptr);  // random_walk runs the spring clean-up
  }
  EXPECT_EQ(std::get<std::string>(deep.find("preflight_cache")->find("state")->storage()),
            "disabled");

  // The double moves its last atom by 10, so the build returns normally and the failure comes from
  // the QC verdict. That is reported as an error with exit code 2.
  auto [qc_code, qc] = build_validate_agent_request(example_request(bundle, "extended", "deep"),
                                                    double_hooks(true, &calls));
  {
    ASSERT_EQ(qc_code, 2) << build_json_value_to_string(qc);
    const auto& errors = std::get<JsonArray>(qc.find("errors")->storage());
    EXPECT_TRUE(std::get<std::string>(errors.at(0).find("message")->storage())
                    .starts_with("preflight QC failed after synthetic topology cleanup: invalid "
                                 "config: build QC failed: "));
  }
  // The scratch folders are gone after the successful deep run and after the one that failed QC.
  EXPECT_EQ(scratch_dirs(), before);
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
}

// A training oligomer with a severe overlap is unreliable: with a usable force
// field the preflight is skipped before any folder is made; without one the
// gate refuses the request.
TEST(BuildDeepPreflight, TrainingSourceGate) {
  TempDir dir;
  std::string pdb;
  const auto atom = [&](int i, const char* name, int resid, float x) {
    // PDB is read by column, so the widths and blanks matter: the residue number ends at column 26
    // and x fills columns 31 to 38. Changing a width shifts the fields after it.
    pdb += fmt::format(
        "ATOM  {:5d}  {:<3s} UNI A{:4d}    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00           C\n", i,
        name, resid, x, 0.0f, 0.0f);
  };
  atom(1, "C1", 1, 0.0f);
  atom(2, "C1", 2, 3.0f);
  atom(3, "C1", 3, 6.0f);
  // Placed 0.3 from C1 of the same residue at 6.0, which is the severe overlap. The C1 atoms
  // themselves are 3.0 apart.
  atom(4, "C2", 3, 6.3f);
  dir.file("t.pdb", pdb + "END\n");
  // Has what a usable force field needs here: the atom type, a residue template for UNI with both
  // atoms, and the nonbonded parameters. An empty root would count as a placeholder and offer no
  // fallback.
  dir.file("ff.xml", R"(<ForceField>
 <AtomTypes><Type name="CT" class="CT" element="C" mass="12.01"/></AtomTypes>
 <Residues><Residue name="UNI"><Atom name="C1" type="CT" charge="0.0"/><Atom name="C2" type="CT" charge="0.0"/></Residue></Residues>
 <NonbondedForce coulomb14scale="0.8333333" lj14scale="0.5"><Atom type="CT" sigma="0.34" epsilon="0.4577"/></NonbondedForce>
</ForceField>)");
  // The two bundles differ in forcefield_ref alone, so the different outcomes below come from that
  // one member.
  const auto bundle_text = [](bool with_ff) {
    return fmt::format(R"({{"schema_version": "polymer-param-source.bundle.v1", "bundle_id": "t",
          "training_context": {{"mode": "oligomer", "training_oligomer_n": 3}},
          "unit_library": {{"u": {{"template_resname": "UNI", "junctions": {{"head": "j", "tail": "j"}}}}}},
          "junction_library": {{"j": {{"attach_atom": {{"scope": "unit", "selector": "name C1"}}, "bond_order": 1}}}},
          "capabilities": {{"supported_target_modes": ["linear_homopolymer"], "supported_conformation_modes": ["extended"],
                           "supported_tacticity_modes": ["inherit"]}},
          "artifacts": {{"source_coordinates": "t.pdb"{}}}}})",
                       with_ff ? R"(, "forcefield_ref": "ff.xml")" : "");
  };
  int calls = 0;
  const std::size_t before = scratch_dirs();
  for (bool with_ff : {true, false}) {
    const std::string path = dir.file(with_ff ? "ff.json" : "plain.json", bundle_text(with_ff));
    const JsonValue bundle = *build_load_source_bundle(path);
    const JsonValue req = *build_parse_request_json(fmt::format(
        R"({{"request_id": "polymer-build-50mer-gate", "source_ref": {{"bundle_id": "t", "bundle_path": "{}"}},
                "target": {{"mode": "linear_homopolymer", "repeat_unit": "u", "n_repeat": 3}},
                "realization": {{"conformation_mode": "extended"}},
                "artifacts": {{"coordinates": "o.pdb", "build_manifest": "m.json", "charge_manifest": "c.json"}}}})",
        path));
    auto resolution = build_resolve_request(req, bundle, {}, nullptr);
    // Resolution succeeds for both bundles; the unreliable source is judged in the deep preflight,
    // not here.
    ASSERT_TRUE(resolution.has_value()) << codes(resolution.error()).at(0);
    auto summary = build_deep_preflight(req, bundle, *resolution, double_hooks(false, &calls));
    if (with_ff) {
      ASSERT_TRUE(summary.has_value()) << codes(summary.error()).at(0);
      // Skipping is a success with executed set to false and a reason, so callers must look at the
      // flag and not just at the presence of a summary.
      EXPECT_FALSE(std::get<bool>(summary->find("executed")->storage()));
      EXPECT_EQ(std::get<std::string>(summary->find("reason")->storage()),
                "geometry/QC preflight skipped because training source was marked 'unreliable' and "
                "fallback "
                "parameter source 'forcefield_ref' was selected");
      // The residue count comes from the target, n_repeat 3, and is reported even though nothing
      // was built; the QC section is left out.
      EXPECT_EQ(std::get<std::uint64_t>(summary->find("target_residue_count")->storage()), 3u);
      EXPECT_EQ(summary->find("qc"), nullptr);
    } else {
      // With no force field to fall back on, the same training source ends in an error.
      ASSERT_FALSE(summary.has_value());
      EXPECT_EQ(summary.error().at(0).code, "E_SOURCE_UNRELIABLE");
      EXPECT_TRUE(summary.error().at(0).message.starts_with("training source is unreliable: "))
          << summary.error().at(0).message;
    }
  }
  // Neither the skip nor the refusal reached the builder.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(scratch_dirs(), before);
}

}  // namespace
}  // namespace kelm::build::validate_test
