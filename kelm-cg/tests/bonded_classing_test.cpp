/*
 * Pins how bonded terms (bonds, angles, dihedrals) are sorted into labelled classes, starting from
 * template classes and a JSON block that may override them. Most tests feed the same four-bead
 * template through either the full classifier, which also yields a summary, or the patch editor,
 * which yields classes alone. Expected error texts are compared whole, so message wording and the
 * order of checks are both part of the contract. The last test covers how bead connections are
 * derived from ordered groups.
 */
#include "kelm/cg/source/bonded_classing.hpp"

#include <gtest/gtest.h>

#include "kelm/common/json_read.hpp"

namespace bonded_classing_test {

using namespace kelm::cg;
using kelm::cg::BondedTermGroup;
using kelm::cg::BondedTermGroups;
using kelm::common::json_write_compact;
using kelm::common::JsonValue;
using Members = std::vector<std::vector<std::size_t>>;

namespace {

JsonValue json(std::string_view text) {
  auto v = kelm::common::json_parse(text);
  // A parse failure is recorded without stopping the test, and the caller then gets a default
  // value to work on.
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue{};
}

// Bonds A [0,1],[1,2]; B [2,3]; angle class [0,1,2],[1,2,3]; dihedral [0,1,2,3].
BondedTermGroups templ() {
  // Describes the linear chain 0-1-2-3, which has 3 bonds, 2 angles and 1 dihedral. The counts
  // expected below follow from these numbers, so a change here shifts many of them.
  BondedTermGroups t;
  t.bond_groups = {{{{0, 1}, {1, 2}}, "bond.A"}, {{{2, 3}}, "bond.B"}};
  t.angle_groups = {{{{0, 1, 2}, {1, 2, 3}}, "angle.A"}};
  t.dihedral_groups = {{{{0, 1, 2, 3}}, "dihedral.A"}};
  return t;
}

std::string classify_error(std::string_view block, BondedTermGroups t = templ(),
                           std::uint64_t n = 4) {
  // The classifier takes a pointer, so the parsed block needs a name that lives through the call.
  const JsonValue b = json(block);
  auto r = cg_classify_bonded_terms(&b, std::move(t), n);
  // Success maps to "ok", which lets a table row expect either a message or acceptance.
  return r ? std::string("ok") : r.error();
}

}  // namespace

TEST(BondedClassing, AutoModeAndSummary) {
  // A null block selects auto mode, and the template classes come back unchanged.
  auto r = cg_classify_bonded_terms(nullptr, templ(), 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->classes, templ());
  // class_counts counts groups while raw_instance_counts counts members: bonds give 2 classes but
  // 3 instances, since bond.A holds two.
  EXPECT_EQ(
      json_write_compact(r->summary),
      R"({"base":"auto","class_counts":{"angles":1,"bonds":2,"dihedrals":1},"class_source":"template",)"
      R"("enabled":true,"mode":"auto","raw_instance_counts":{"angles":2,"bonds":3,"dihedrals":1},)"
      R"("source":"template_role_order","unclassified_counts":{"angles":0,"bonds":0,"dihedrals":0},"warnings":[]})");
  // A tuple and its reverse name the same term, and the lexicographically smaller one is chosen.
  // With equal ends the inner beads decide: 1,3,2,1 reversed is 1,2,3,1, and 2 is below 3.
  // Comparing only the ends would miss this.
  EXPECT_EQ(canonical_members({1, 3, 2, 1}), (std::vector<std::uint64_t>{1, 2, 3, 1}));
  EXPECT_EQ(canonical_members({4, 0, 4}), (std::vector<std::uint64_t>{4, 0, 4}));
  EXPECT_EQ(canonical_bond_members({5, 2}), (std::vector<std::uint64_t>{2, 5}));
}

TEST(BondedClassing, ExplicitMode) {
  const JsonValue b = json(R"({"mode": "explicit", "bonds": [{"label": " X ", "members": [[2, 1]]}],
                                 "on_unclassified": "singleton"})");
  auto r = cg_classify_bonded_terms(&b, templ(), 4);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->classes.bond_groups.size(), 3u);
  // The listed [2, 1] matches the template bond [1, 2] but is stored as written, and the label is
  // trimmed.
  EXPECT_EQ(r->classes.bond_groups[0], (BondedTermGroup{{{2, 1}}, "X"}));
  // Each bond left unlisted becomes a class of its own, named from its bead indices.
  EXPECT_EQ(r->classes.bond_groups[1], (BondedTermGroup{{{0, 1}}, "bond.singleton.0_1"}));
  EXPECT_EQ(r->classes.bond_groups[2], (BondedTermGroup{{{2, 3}}, "bond.singleton.2_3"}));
  // The singleton policy also reaches kinds the block never lists: the one template angle class
  // with two members becomes two classes.
  EXPECT_EQ(r->classes.angle_groups.size(), 2u);

  // nothing listed, default policy: the template classes again
  const JsonValue none = json(R"({"mode": "explicit"})");
  auto same = cg_classify_bonded_terms(&none, templ(), 4);
  EXPECT_EQ(same->classes, templ());
  // The summary reports the mode that was asked for, even though the resulting classes equal the
  // template.
  EXPECT_EQ(json_write_compact(*same->summary.find("class_source")), "\"explicit\"");

  const JsonValue drop =
      json(R"({"mode": "explicit", "bonds": [{"label": "X", "members": [[0, 1]]}],
                                    "on_unclassified": "drop"})");
  auto dropped = cg_classify_bonded_terms(&drop, templ(), 4);
  // Dropped terms are still counted: one of 3 bonds is listed, leaving 2, and both angles and the
  // dihedral are left over too.
  EXPECT_EQ(json_write_compact(*dropped->summary.find("unclassified_counts")),
            R"({"angles":2,"bonds":2,"dihedrals":1})");

  const JsonValue allow = json(R"({"mode": "explicit", "on_duplicate_member": "allow",
        "angles": [{"label": "a", "members": [[0, 1, 2]]}, {"label": "b", "members": [[2, 1, 0], [1, 2, 3]]}]})");
  auto kept = cg_classify_bonded_terms(&allow, templ(), 4);
  ASSERT_TRUE(kept);
  // The angle 0-1-2 sits in both classes, once reversed. With allow, both entries stay and neither
  // is rewritten to a canonical direction.
  EXPECT_EQ(kept->classes.angle_groups[1].members, (Members{{2, 1, 0}, {1, 2, 3}}));
  // Bonds and dihedrals are not listed here, yet they count as 0 under the default policy, unlike
  // under drop.
  EXPECT_EQ(json_write_compact(*kept->summary.find("unclassified_counts")),
            R"({"angles":0,"bonds":0,"dihedrals":0})");
}

TEST(BondedClassing, ExplicitErrors) {
  // Some rows hold several faults to fix which one is reported first: a bad on_duplicate_member
  // wins over a blank label. An index outside the range is reported before absence from the graph,
  // and the upper bound in 0..4 is exclusive, so bead 4 is refused. The last row passes because
  // the reversed dihedral [3, 2, 1, 0] covers the generated one.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"({"mode": "Auto"})",
       "mapping.bonded_classing.mode must be auto, explicit, or patch, got 'Auto'"},
      {R"({"mode": "explicit", "on_duplicate_member": "x", "bonds": [{"label": " ", "members": []}]})",
       "mapping.bonded_classing.on_duplicate_member must be error or allow, got 'x'"},
      {R"({"mode": "explicit", "dihedrals": [{"label": "  ", "members": [[0, 1, 2, 3]]}]})",
       "mapping.bonded_classing.dihedrals[0].label must not be empty"},
      {R"({"mode": "explicit", "bonds": [{"label": "x", "members": []}]})",
       "mapping.bonded_classing.bonds class has no members"},
      {R"({"mode": "explicit", "bonds": [{"label": "x", "members": [[3, 4]]}]})",
       "mapping.bonded_classing.bonds member [3, 4] has bead index 4 outside 0..4"},
      {R"({"mode": "explicit", "bonds": [{"label": "x", "members": [[0, 3]]}]})",
       "mapping.bonded_classing.bonds member [0, 3] is not present in the generated CG bonded "
       "graph"},
      {R"({"mode": "explicit", "angles": [{"label": "a", "members": [[1, 2, 3]]}, {"label": "b", "members": [[3, 2, 1]]}]})",
       "mapping.bonded_classing.angles member [3, 2, 1] is assigned to more than one class"},
      {R"({"mode": "explicit", "on_unclassified": "keep"})",
       "mapping.bonded_classing.on_unclassified must be auto, singleton, drop, or error, got "
       "'keep'"},
      {R"({"mode": "explicit", "on_unclassified": "error", "bonds": [{"label": "x", "members": [[0, 1], [1, 2], [2, 3]]}],
            "angles": [{"label": "a", "members": [[0, 1, 2], [1, 2, 3]]}]})",
       "mapping.bonded_classing.on_unclassified=error but generated dihedrals remain unclassified"},
      {R"({"mode": "explicit", "on_unclassified": "error", "bonds": [{"label": "x", "members": [[0, 1], [1, 2], [2, 3]]}],
            "angles": [{"label": "a", "members": [[0, 1, 2], [1, 2, 3]]}],
            "dihedrals": [{"label": "d", "members": [[3, 2, 1, 0]]}]})",
       "ok"},
  };
  for (auto [block, message] : rows) EXPECT_EQ(classify_error(block), message) << block;
}

TEST(BondedClassing, PatchEdits) {
  // The template is taken by value, so edits from one call never reach the next. Blocks go
  // straight to the editor and need no mode key.
  auto patch = [](std::string_view block, BondedTermGroups t = templ()) {
    return cg_apply_bonded_class_edits(json(block), std::move(t), 4);
  };
  // merge: members follow list order, new class at the end
  auto merged = patch(R"({"merge": [{"label": " M ", "from": ["bond.B", "bond.A"]}]})");
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->bond_groups.size(), 1u);
  // The block names bond.B first, yet the members of bond.A lead: order comes from the class list,
  // not from the request.
  EXPECT_EQ(merged->bond_groups[0], (BondedTermGroup{{{0, 1}, {1, 2}, {2, 3}}, "M"}));
  // split into one target, remainder after it under the source label
  BondedTermGroups chain;
  chain.bond_groups = {{{{1, 2}, {2, 3}, {3, 4}}, "bond.S"}, {{{0, 1}}, "bond.Z"}};
  // The bead count is 5 because this chain uses bead 4. Taking [3, 2] out of bond.S removes its
  // stored [2, 3] and leaves [1, 2] and [3, 4].
  auto split = cg_apply_bonded_class_edits(
      json(R"({"split": [{"from": "bond.S", "into": [{"label": "T", "members": [[3, 2]]}]}]})"),
      chain, 5);
  ASSERT_TRUE(split) << split.error();
  // The split class leaves its old slot and its parts are appended, so the untouched bond.Z moves
  // to the front.
  EXPECT_EQ(split->bond_groups[0].name, "bond.Z");
  EXPECT_EQ(split->bond_groups[1], (BondedTermGroup{{{3, 2}}, "T"}));
  EXPECT_EQ(split->bond_groups[2], (BondedTermGroup{{{1, 2}, {3, 4}}, "bond.S"}));
  // rename after merge finds the merged class; a rename to angle. stays in the bond list
  auto renamed = patch(R"({"merge": [{"label": "bond.M", "from": ["bond.A", "bond.B"]}],
                             "rename": [{"from": "bond.M", "to": "angle.N"}]})");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->bond_groups[0].name, "angle.N");
  // unlabelled classes are never addressed
  auto bare = templ();
  // Both bond classes now carry the name bond.A, and only the flag tells them apart, so the rename
  // must change the first alone.
  bare.bond_groups[1].has_label = false;
  bare.bond_groups[1].name = "bond.A";
  auto only_labelled = patch(R"({"rename": [{"from": "bond.A", "to": "bond.R"}]})", bare);
  EXPECT_EQ(only_labelled->bond_groups[0].name, "bond.R");
  EXPECT_EQ(only_labelled->bond_groups[1].name, "bond.A");

  // Missing labels of one merge are gathered into a single message. A blank rename target is
  // reported before an unknown source, and an index outside the range before absence from the
  // source class. In the last row the merged class stays among the bonds, so looking up angle.N by
  // its prefix searches the angles and fails.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"({"base": "template"})", "mapping.bonded_classing.patch base must be auto"},
      {R"({"merge": [{"label": "m", "from": ["bond.A", "bond.X", "bond.B", "bond.Y"]}]})",
       "mapping.bonded_classing.patch requested bonds class label does not exist: bond.X, bond.Y"},
      {R"({"merge": [{"label": "m", "from": ["bond.A", "angle.A"]}]})",
       "mapping.bonded_classing.merge[0].from must reference one term kind"},
      {R"({"merge": [{"label": "m", "from": ["bonds.A"]}]})",
       "mapping.bonded_classing.patch class label must start with bond., angle., or dihedral.: "
       "bonds.A"},
      {R"({"merge": [{"label": " ", "from": ["bond.A"]}]})",
       "mapping.bonded_classing.merge[0].label must not be empty"},
      {R"({"merge": [{"label": "m", "from": ["bond.A"]}, {"label": " ", "from": ["bond.A"]}]})",
       "mapping.bonded_classing.merge[1].label must not be empty"},
      {R"({"merge": [{"label": "m", "from": []}]})",
       "mapping.bonded_classing.merge[0].from must not be empty"},
      {R"({"split": [{"from": "bond.A", "into": [{"label": "t", "members": [[1, 2, 3]]}]}]})",
       "mapping.bonded_classing.split member [1, 2, 3] has wrong tuple length for bonds"},
      {R"({"split": [{"from": "bond.A", "into": [{"label": "t", "members": [[2, 1]]}, {"label": "u", "members": [[1, 2]]}]}]})",
       "mapping.bonded_classing.split member [1, 2] appears in more than one split target"},
      {R"({"split": [{"from": "bond.A", "into": [{"label": "t", "members": [[2, 3]]}]}]})",
       "mapping.bonded_classing.split member [2, 3] is not in source class"},
      {R"({"split": [{"from": "bond.A", "into": [{"label": "t", "members": [[2, 9]]}]}]})",
       "mapping.bonded_classing.bonds member [2, 9] has bead index 9 outside 0..4"},
      {R"({"split": [{"from": "bond.A", "into": [{"label": "t", "members": []}]}]})",
       "mapping.bonded_classing.split target class has no members"},
      {R"({"split": [{"from": "bond.A", "into": [{"label": "", "members": [[0, 1]]}]}]})",
       "mapping.bonded_classing.split[0].into[0].label must not be empty"},
      {R"({"split": [{"from": "bond.Q", "into": []}]})",
       "mapping.bonded_classing.patch requested bonds class label does not exist: bond.Q"},
      {R"({"rename": [{"from": "bond.Q", "to": "  "}]})",
       "mapping.bonded_classing.rename[0].to must not be empty"},
      {R"({"rename": [{"from": "angle.Q", "to": "x"}]})",
       "mapping.bonded_classing.patch requested angles class label does not exist: angle.Q"},
      {R"({"merge": [{"label": "angle.N", "from": ["bond.A"]}], "rename": [{"from": "angle.N", "to": "x"}]})",
       "mapping.bonded_classing.patch requested angles class label does not exist: angle.N"},
  };
  for (auto [block, message] : rows) {
    auto r = patch(block);
    // Stops the test on an unexpected success, before the error is read.
    ASSERT_FALSE(r) << block;
    EXPECT_EQ(r.error(), message) << block;
  }
  auto dup = templ();
  // This is the reverse of [0, 1, 2] in angle.A, so it counts as a duplicate. An empty patch still
  // validates the classes it was given.
  dup.angle_groups.push_back({{{2, 1, 0}}, "angle.B"});
  EXPECT_EQ(patch("{}", dup).error(), "mapping.bonded_classing produced duplicate angle member");
  auto empty = templ();
  empty.dihedral_groups[0].members.clear();
  EXPECT_EQ(patch("{}", empty).error(), "generated bonded class has no dihedral members");
  // The same patch checks are reached through the classifier when mode is patch.
  EXPECT_EQ(classify_error(R"({"mode": "patch", "base": "x"})"),
            "mapping.bonded_classing.patch base must be auto");
}

TEST(BondedClassing, RoleOrderConnections) {
  using P = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Neighbours within a group are linked, and the last bead of a group is linked to the first of
  // the next non-empty one: {0, 1}, {}, {2, 3} adds the pair 1-2 across the gap. Each pair puts
  // its smaller index first, and the list is sorted without duplicates. A bead shared at a
  // boundary yields the self pair {1, 1}, which is kept.
  const std::pair<std::vector<std::vector<std::uint64_t>>, P> rows[] = {
      {{}, {}},
      {{{}, {}}, {}},
      {{{3, 1, 2}}, {{1, 2}, {1, 3}}},
      {{{0, 1}, {}, {2, 3}}, {{0, 1}, {1, 2}, {2, 3}}},
      {{{0, 1}, {1, 2}}, {{0, 1}, {1, 1}, {1, 2}}},
      {{{5}, {4}}, {{4, 5}}},
      {{{0, 1, 0, 1}}, {{0, 1}}},
  };
  for (const auto& [groups, want] : rows) EXPECT_EQ(cg_role_order_connections(groups), want);
}
}  // namespace bonded_classing_test
