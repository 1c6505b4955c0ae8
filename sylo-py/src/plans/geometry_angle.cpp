// Angle, dihedral and multi-group measurement classes.
#include <fmt/format.h>

#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/angle.hpp"
#include "sylo/engine/plans/geometry/distance.hpp"

namespace sylo::py {

namespace {

// Measures over three selections, with the flags at indices 3 to 5. MultiAngleClass reuses this
// parameter table, so a change here also shifts the indices its build reads.
struct AngleClass : GeometryClass<AngleClass, engine::AnglePlan, true, false> {
  static constexpr const char* name = "PyAnglePlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, sel_c, mass_weighted=False, pbc=\"auto\", degrees=True)";
  static constexpr std::array<Param, 6> params{{{"sel_a", true},
                                                {"sel_b", true},
                                                {"sel_c", true},
                                                {"mass_weighted", false},
                                                {"pbc", false},
                                                {"degrees", false}}};
  static Engine build(const std::array<PyObject*, 6>& a) {
    Engine p;
    // atoms_arg is given the class name as well as the argument name; name here is the static
    // member above, not a local.
    p.sel_a = atoms_arg(name, "sel_a", a[0]);
    p.sel_b = atoms_arg(name, "sel_b", a[1]);
    p.sel_c = atoms_arg(name, "sel_c", a[2]);
    p.mass_weighted = arg_or("mass_weighted", a[3], to_bool, false);
    // The text is fetched in argument order but turned into a mode last, so a wrong type for
    // degrees is raised before image_pbc_arg judges the word.
    std::string pbc = image_pbc_text(a[4]);
    p.degrees = arg_or("degrees", a[5], to_bool, true);
    p.pbc = image_pbc_arg(pbc);
    return p;
  }
};

// Has one selection more than AngleClass, so every flag sits one place later: mass_weighted is
// index 4 here and 3 there. range360 is added at the end.
struct DihedralClass : GeometryClass<DihedralClass, engine::DihedralPlan, true, false> {
  static constexpr const char* name = "PyDihedralPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, sel_c, sel_d, mass_weighted=False, pbc=\"auto\", degrees=True, "
      "range360=False)";
  static constexpr std::array<Param, 8> params{{{"sel_a", true},
                                                {"sel_b", true},
                                                {"sel_c", true},
                                                {"sel_d", true},
                                                {"mass_weighted", false},
                                                {"pbc", false},
                                                {"degrees", false},
                                                {"range360", false}}};
  static Engine build(const std::array<PyObject*, 8>& a) {
    Engine p;
    p.sel_a = atoms_arg(name, "sel_a", a[0]);
    p.sel_b = atoms_arg(name, "sel_b", a[1]);
    p.sel_c = atoms_arg(name, "sel_c", a[2]);
    p.sel_d = atoms_arg(name, "sel_d", a[3]);
    p.mass_weighted = arg_or("mass_weighted", a[4], to_bool, false);
    std::string pbc = image_pbc_text(a[5]);
    p.degrees = arg_or("degrees", a[6], to_bool, true);
    p.range360 = arg_or("range360", a[7], to_bool, false);
    // Comes after both remaining flags have been converted, so type errors in them take precedence
    // over an unknown pbc word.
    p.pbc = image_pbc_arg(pbc);
    return p;
  }
};

struct MultiAngleClass : GeometryClass<MultiAngleClass, engine::MultiAnglePlan, true, true> {
  static constexpr const char* name = "PyMultiAnglePlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, sel_c, mass_weighted=False, pbc=\"auto\", degrees=True)";
  // A copy of the table in AngleClass, with the same names and order. What differs is the meaning
  // of the first three: each is a list of index groups here, not one selection.
  static constexpr std::array<Param, 6> params = AngleClass::params;
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    ChunkSelection s;  // the layout is built by init
    std::size_t n = 0;
    // Adds up the group sizes over all triplets. Sizes 1, 1, 1 and 2, 1, 1 give 3 + 4 = 7. An atom
    // that occurs in several groups is counted each time, so this is a number of entries and not
    // of distinct atoms.
    for (const auto& t : p.groups)
      for (const auto& g : t) n += g.size();
    // With no entries the count keeps its initial state instead of being set to 0.
    if (n != 0) s.count = n;
    return s;
  }
  static Engine build(const std::array<PyObject*, 6>& a) {
    auto ga = index_groups_arg("sel_a", a[0]);
    auto gb = index_groups_arg("sel_b", a[1]);
    auto gc = index_groups_arg("sel_c", a[2]);
    bool mass_weighted = arg_or("mass_weighted", a[3], to_bool, false);
    std::string pbc = image_pbc_text(a[4]);
    bool degrees = arg_or("degrees", a[5], to_bool, true);
    // Must precede the loop, which indexes gb and gc by the length of ga. Lengths 3, 3 and 2 pass
    // the first comparison and fail the second, so they raise. Three empty lists match and go on
    // to make an empty set of triplets.
    if (ga.size() != gb.size() || gb.size() != gc.size())
      throw_value_error("multi-angle selections must have matching lengths");
    const engine::PbcMode mode = image_pbc_arg(pbc);
    std::vector<std::array<core::Selection, 3>> triplets;
    triplets.reserve(ga.size());
    // Group i of each list forms triplet i, so the lists pair up by position and are not combined
    // crosswise: two groups in each give two triplets, not eight. The groups are moved out,
    // leaving the lists unusable afterwards.
    for (std::size_t i = 0; i < ga.size(); ++i)
      triplets.push_back({index_selection("__indices__", std::move(ga[i])),
                          index_selection("__indices__", std::move(gb[i])),
                          index_selection("__indices__", std::move(gc[i]))});
    return engine::multi_angle_plan_configure(std::move(triplets), mass_weighted, mode, degrees);
  }
};

// The defaults differ from the angle classes: mass weighting is on and pbc is "none". The pbc word
// also goes through pbc_text and pbc_arg, not the image variants, so the two sets of helpers
// should not be swapped.
struct MultiDistanceClass
    : GeometryClass<MultiDistanceClass, engine::MultiDistancePlan, true, true> {
  static constexpr const char* name = "PyMultiDistancePlan";
  static constexpr const char* signature = "(sel_a, sel_b, mass_weighted=True, pbc=\"none\")";
  static constexpr std::array<Param, 4> params{
      {{"sel_a", true}, {"sel_b", true}, {"mass_weighted", false}, {"pbc", false}}};
  static Engine build(const std::array<PyObject*, 4>& a) {
    auto ga = index_groups_arg("sel_a", a[0]);
    auto gb = index_groups_arg("sel_b", a[1]);
    bool mass_weighted = arg_or("mass_weighted", a[2], to_bool, true);
    std::string pbc = pbc_text(a[3]);
    // Guards the loop below, which reads gb at each index of ga. It runs after all four arguments
    // have been fetched, but before the pbc word becomes a mode.
    if (ga.size() != gb.size())
      throw_value_error("multi-distance selections must have matching lengths");
    const engine::PbcMode mode = pbc_arg(pbc);
    std::vector<std::pair<core::Selection, core::Selection>> pairs;
    pairs.reserve(ga.size());
    // Pairs the groups by position: lists of three groups each give three distances, not nine.
    for (std::size_t i = 0; i < ga.size(); ++i)
      pairs.emplace_back(index_selection("__indices__", std::move(ga[i])),
                         index_selection("__indices__", std::move(gb[i])));
    return engine::multi_distance_plan_new(std::move(pairs), mass_weighted, mode);
  }
};

// (groups, mass_weighted=False, pbc="auto", degrees=True, range360=False)
template <class Self, class EngineT>
struct DihedralGroupsClass : GeometryClass<Self, EngineT, true, true> {
  static constexpr const char* signature =
      "(groups, mass_weighted=False, pbc=\"auto\", degrees=True, range360=False)";
  // Both derived classes share this table, the signature and build, so an argument added here
  // appears in both at once.
  static constexpr std::array<Param, 5> params{{{"groups", true},
                                                {"mass_weighted", false},
                                                {"pbc", false},
                                                {"degrees", false},
                                                {"range360", false}}};
  static ChunkSelection chunk_selection(const EngineT& p, std::string_view) {
    ChunkSelection s;
    std::size_t n = 0;
    // The same kind of sum as in MultiAngleClass: two dihedrals built from four single atoms each
    // give 8, even when they share atoms.
    for (const auto& q : p.groups)
      for (const auto& g : q) n += g.size();
    if (n != 0) s.count = n;
    return s;
  }
  static EngineT build(const std::array<PyObject*, 5>& a) {
    // One argument holds all the groups, already put together for each dihedral, so there are no
    // parallel lists whose lengths need comparing.
    auto groups = selection_groups_arg("groups", a[0]);
    bool mass_weighted = arg_or("mass_weighted", a[1], to_bool, false);
    std::string pbc = image_pbc_text(a[2]);
    bool degrees = arg_or("degrees", a[3], to_bool, true);
    bool range360 = arg_or("range360", a[4], to_bool, false);
    const engine::PbcMode mode = image_pbc_arg(pbc);
    // Picks the engine factory at compile time. Every engine type other than MultiDihedralPlan
    // takes the second branch, so a third class built on this template would need a branch of its
    // own.
    if constexpr (std::is_same_v<EngineT, engine::MultiDihedralPlan>)
      return engine::multi_dihedral_plan_configure(std::move(groups), mass_weighted, mode, degrees,
                                                   range360);
    else
      return engine::permute_dihedrals_plan_configure(std::move(groups), mass_weighted, mode,
                                                      degrees, range360);
  }
};
struct MultiDihedralClass
    : DihedralGroupsClass<MultiDihedralClass, engine::MultiDihedralPlan> {
  static constexpr const char* name = "PyMultiDihedralPlan";
};
struct PermuteDihedralsClass
    : DihedralGroupsClass<PermuteDihedralsClass, engine::PermuteDihedralsPlan> {
  static constexpr const char* name = "PyPermuteDihedralsPlan";
};

// Takes the same groups as DihedralGroupsClass, but with reference inserted at index 1, which
// moves each flag one place on; this is why it has its own table and build.
struct DihedralRmsClass : GeometryClass<DihedralRmsClass, engine::DihedralRmsPlan, true, false> {
  static constexpr const char* name = "PyDihedralRmsPlan";
  static constexpr const char* signature =
      "(groups, reference=\"topology\", mass_weighted=False, pbc=\"auto\", degrees=True, "
      "range360=False)";
  static constexpr std::array<Param, 6> params{{{"groups", true},
                                                {"reference", false},
                                                {"mass_weighted", false},
                                                {"pbc", false},
                                                {"degrees", false},
                                                {"range360", false}}};
  static Engine build(const std::array<PyObject*, 6>& a) {
    auto groups = selection_groups_arg("groups", a[0]);
    std::string reference = arg_or("reference", a[1], to_string, std::string("topology"));
    bool mass_weighted = arg_or("mass_weighted", a[2], to_bool, false);
    std::string pbc = image_pbc_text(a[3]);
    bool degrees = arg_or("degrees", a[4], to_bool, true);
    bool range360 = arg_or("range360", a[5], to_bool, false);
    // Both words are interpreted only after every argument has been converted. The reference comes
    // first, so if both are unknown, that is the one reported.
    const engine::ReferenceMode ref = reference_arg(reference);
    const engine::PbcMode mode = image_pbc_arg(pbc);
    return engine::dihedral_rms_plan_configure(std::move(groups), ref, mass_weighted, mode, degrees,
                                               range360);
  }
};

struct MultiVectorClass : GeometryClass<MultiVectorClass, engine::MultiVectorPlan, true, true> {
  static constexpr const char* name = "PyMultiVectorPlan";
  static constexpr const char* signature = "(commands)";
  static constexpr std::array<Param, 1> params{{{"commands", true}}};
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    ChunkSelection s;
    std::size_t n = 0;
    // A command holds one of several alternatives, and get_if gives null for those it does not
    // hold, so at most one branch adds to the sum. A centre of 3 atoms and a between of 2 and 4
    // give 3 + 6 = 9.
    for (const auto& c : p.commands) {
      if (const auto* ce = std::get_if<engine::VectorCommand::Center>(&c.value))
        n += ce->group.size();
      if (const auto* b = std::get_if<engine::VectorCommand::Between>(&c.value))
        n += b->group_a.size() + b->group_b.size();
    }
    if (n != 0) s.count = n;
    return s;
  }
  // Holds one command as plain C++ values between the two passes of build. The pbc word stays as
  // text because only commands that are not center_only turn it into a mode.
  struct Raw {
    std::vector<std::uint32_t> a, b;
    bool mass_weighted, center_only;
    std::string pbc;
  };
  static Engine build(const std::array<PyObject*, 1>& a) {
    // First pass: every tuple is converted under the argument name commands before any engine
    // command is made, so a bad tuple at the end raises before any pbc word is interpreted.
    std::vector<Raw> raw = with_arg("commands", [&] {
      PyObject* o = a[0];
      // Same order as for other sequences: a str would pass the sequence test, so it has to be
      // caught first.
      if (PyUnicode_Check(o)) refuse_str_as_sequence();
      if (!PySequence_Check(o)) refuse_conversion(o, "Sequence");
      std::vector<Raw> out;
      Ref it(PyObject_GetIter(o));
      if (!it) throw PyErrSet{};
      while (PyObject* item = PyIter_Next(it.get())) {
        // Owns the new reference from PyIter_Next, so the item is released at the end of the round
        // and also when a conversion below throws.
        Ref hold(item);
        // The size and item macros that follow do not check the type, so nothing but a tuple may
        // get past this line.
        if (!PyTuple_Check(item)) refuse_conversion(item, "tuple");
        const Py_ssize_t n = PyTuple_GET_SIZE(item);
        if (n != 5)
          throw_value_error(
              fmt::format("expected tuple of length {}, but got tuple of length {}", 5, n));
        // The two bool members have no initial value, so r must be filled completely before it is
        // stored. If a conversion throws, r is dropped and never reaches out.
        Raw r;
        r.a = to_u32_vec(PyTuple_GET_ITEM(item, 0));
        r.b = to_u32_vec(PyTuple_GET_ITEM(item, 1));
        r.mass_weighted = to_bool(PyTuple_GET_ITEM(item, 2));
        r.pbc = to_string(PyTuple_GET_ITEM(item, 3));
        r.center_only = to_bool(PyTuple_GET_ITEM(item, 4));
        out.push_back(std::move(r));
      }
      // Tells a failed iterator from a finished one, as both end the loop with a null item.
      if (PyErr_Occurred()) throw PyErrSet{};
      return out;
    });
    std::vector<engine::VectorCommand> cmds;
    cmds.reserve(raw.size());
    for (Raw& r : raw) {
      // A centre needs only the first group. The second group and the pbc word must still have
      // converted in the first pass, but they are not used here, and the continue skips the
      // reading of the word.
      if (r.center_only) {
        cmds.push_back(
            {engine::VectorCommand::Center{index_selection("", std::move(r.a)), r.mass_weighted}});
        continue;
      }
      // Runs per command, so each one may have its own pbc mode. An unknown word stops the whole
      // build, including commands already made.
      const engine::PbcMode mode = pbc_arg(r.pbc);
      cmds.push_back({engine::VectorCommand::Between{index_selection("", std::move(r.a)),
                                                     index_selection("", std::move(r.b)),
                                                     r.mass_weighted, mode}});
    }
    return engine::multi_vector_plan_configure(std::move(cmds));
  }
};

}  // namespace

// MultiDihedralClass and PermuteDihedralsClass are listed as separate types although they share a
// template, because each has its own Python name and engine plan.
bool add_geometry_angle_class(PyObject* m, std::string_view name) {
  return add_class_named<AngleClass, DihedralClass, MultiAngleClass, MultiDistanceClass,
                         MultiDihedralClass, PermuteDihedralsClass, DihedralRmsClass,
                         MultiVectorClass>(m, name);
}

}  // namespace sylo::py
