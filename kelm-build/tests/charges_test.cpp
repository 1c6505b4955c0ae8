// Charge tables and net-charge estimates of the built chain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelm/build/charges.hpp"
#include "kelm/structure/dispatch.hpp"

namespace charges_test {

using namespace kelm::build;
namespace fs = std::filesystem;

namespace {

// Owns one scratch directory for the length of a test: the destructor deletes it with everything
// inside. Two copies would both delete the same path, so the tests hand it on by reference.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp needs the six trailing X characters and overwrites them in place, so the template is
    // kept in a writable string and passed through data().
    std::string t = (fs::temp_directory_path() / "kelm_build_charges_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const char* name, const std::string& text) const {
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the path is returned. Using a name again overwrites the earlier file.
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

// Residues HEA (2 atoms), MID (2), MID (2), TAI (1).
std::string training(const TempDir& d) {
  kelm::structure::StructureData s;
  const char* res[] = {"HEA", "HEA", "MID", "MID", "MID", "MID", "TAI"};
  const int ids[] = {1, 1, 2, 2, 3, 3, 4};
  for (int k = 0; k < 7; ++k) {
    BuiltAtom a;
    // Even k gives C1 and odd k gives C2, so both MID residues hold the same two names (k = 2, 3
    // and k = 4, 5) and can be averaged by name. TAI, at k = 6, has only C1.
    a.name = k % 2 ? "C2" : "C1";
    a.element = "C";
    a.resname = res[k];
    a.resid = ids[k];
    a.coords = {1.5f * static_cast<float>(k), 0, 0};
    s.atoms.push_back(a);
  }
  const std::string p = (d.path / "train.pdb").string();
  EXPECT_TRUE(
      kelm::structure::structure_write_file(s, kelm::structure::OutputSpec{p, "", std::nullopt}));
  return p;
}

// `extra` follows an existing member, so it must be empty or start with a comma.
std::string manifest(const std::string& extra) {
  return R"({"schema_version": "kelm-build.charge-manifest.v1")" + extra + "}";
}

// Indexes count from 1 in the atom order of training(). The residue sums are HEA 0.3, first MID
// -0.3, second MID 0.4 and TAI 0.5.
const char* kAtoms =
    R"(, "atom_charges": [{"index": 1, "charge_e": 0.1}, {"index": 2, "charge_e": 0.2},
  {"index": 3, "charge_e": -0.1}, {"index": 4, "charge_e": -0.2}, {"index": 5, "charge_e": 0.3}, {"index": 6, "charge_e": 0.1},
  {"index": 7, "charge_e": 0.5}])";

}  // namespace

TEST(BuildCharges, ManifestLoadingAndTemplateTable) {
  TempDir d;
  const auto train = training(d);
  // The version is compared without trimming, and the message quotes the refused text with its
  // leading space.
  EXPECT_EQ(build_load_charge_manifest(
                d.file("v.json", R"({"schema_version": " kelm-build.charge-manifest.v1"})"))
                .error()
                .to_string(),
            "invalid config: unsupported charge manifest version ' kelm-build.charge-manifest.v1'");
  EXPECT_EQ(build_load_charge_manifest(d.file("bad.json", "{")).error().kind(),
            kelm::build::BuildError::Kind::Parse);
  EXPECT_EQ(build_load_charge_manifest((d.path / "missing.json").string()).error().kind(),
            kelm::build::BuildError::Kind::Io);

  auto table = build_load_training_templates(train, d.file("m.json", manifest(kAtoms)));
  ASSERT_TRUE(table) << table.error().to_string();
  EXPECT_FLOAT_EQ(table->at({"MID", "C1"}), 0.1f);  // mean of -0.1 and 0.3
  EXPECT_FLOAT_EQ(table->at({"TAI", "C1"}), 0.5f);
  // Without atom charges the training file is never read.
  auto empty = build_load_training_templates((d.path / "nowhere.pdb").string(),
                                             d.file("e.json", manifest("")));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Fewer charges than atoms: the rest stay out.
  auto few = build_load_training_templates(
      train, d.file("f.json", manifest(R"(, "atom_charges": [{"index": 1, "charge_e": 1.0}])")));
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 1u);
}

TEST(BuildCharges, ManifestNetChargeRules) {
  TempDir d;
  const auto train = training(d);
  auto load = [&](const char* name, const std::string& extra) {
    return *build_load_charge_manifest(d.file(name, manifest(extra)));
  };
  const auto atoms = load("a.json", kAtoms);
  // Rule 1: every name in the template map (HEA 0.3, MID 0.05, TAI 0.5).
  auto r1 = build_scale_manifest_charges(atoms, train, {"HEA", "MID", "MID", "MID", "TAI"}, 4);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->charge_derivation, "charge_manifest.atom_charges.sequence_template_map");
  // 0.3 + 3 * 0.05 + 0.5 = 0.95, where MID is the sum of its averaged atoms: C1 0.1 and C2 -0.05.
  EXPECT_NEAR(*r1->net_charge_e, 0.95f, 1e-5f);
  // Rule 3 with atom charges: one unknown name repeated ten times: m·8 + h + t.
  auto r3 = build_scale_manifest_charges(atoms, train, std::vector<std::string>(10, "XXX"), 4);
  // The factor 8 comes from the ten names less two ends, not from the last argument, 4. The middle
  // charge is the third residue's own; the MID average of 0.05 would give 1.2 instead of 4.0.
  EXPECT_EQ(r3->charge_derivation, "charge_manifest.atom_charges.scaled_from_training_oligomer");
  // Ranges 1-2, 3-4, 5-6, 7: head 0.3, middle (position 2) 0.4, tail 0.5.
  EXPECT_NEAR(*r3->net_charge_e, 0.4f * 8 + 0.3f + 0.5f, 1e-5f);

  const auto scalars = load(
      "s.json",
      R"(, "head_charge_e": 1.0, "repeat_charge_e": 0.5, "tail_charge_e": -1.0, "net_charge_e": 7.0)");
  // 1.0 + 0.5 - 1.0 = 0.5. The declared 7.0 is not used while the names match the training roles.
  auto roles = build_scale_manifest_charges(scalars, train, {"HEA", "MID", "TAI"}, 4);
  EXPECT_EQ(roles->charge_derivation, "charge_manifest.repeat_scalars.sequence_roles");
  EXPECT_FLOAT_EQ(*roles->net_charge_e, 0.5f);
  // One repeated name gives 1.0 + 2 * 0.5 - 1.0 = 1.0 from its four entries. Counting by the last
  // argument, 9, would give 3.5.
  auto scaled = build_scale_manifest_charges(scalars, train, {"ZZZ", "ZZZ", "ZZZ", "ZZZ"}, 9);
  EXPECT_EQ(scaled->charge_derivation, "charge_manifest.repeat_scalars");
  EXPECT_FLOAT_EQ(*scaled->net_charge_e, 1.0f);
  // Two different unknown names fit neither the roles nor the single-name scaling, so the declared
  // total is taken.
  auto declared = build_scale_manifest_charges(scalars, train, {"ZZZ", "YYY", "ZZZ", "YYY"}, 4);
  EXPECT_EQ(declared->charge_derivation, "charge_manifest.net_charge_e");
  EXPECT_FLOAT_EQ(*declared->net_charge_e, 7.0f);
  // Two names against a last argument of 4 yield the default summary, although the manifest
  // declares 7.0; the case above had four names.
  auto none = build_scale_manifest_charges(scalars, train, {"ZZZ", "YYY"}, 4);
  EXPECT_EQ(*none, ChainChargeSummary{});
}
}  // namespace charges_test
