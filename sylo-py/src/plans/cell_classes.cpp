// Cell, crystal-symmetry, ion-randomisation and strip classes.
#include <cmath>

#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/cell.hpp"
#include "sylo/engine/plans/geometry/ions.hpp"
#include "sylo/engine/plans/geometry/solvent.hpp"
#include "sylo/engine/plans/geometry/structure.hpp"

namespace sylo::py {

namespace {

// A tuple of exactly three non-negative integers.
std::array<std::uint64_t, 3> repeats_arg(PyObject* o) {
  // The type test, the length test and the three conversions all run inside with_arg, so errors
  // from any of them are tied to the argument name repeats.
  return with_arg("repeats", [&] {
    // Has to come first: the PyTuple_GET_SIZE and PyTuple_GET_ITEM macros below do no type check
    // of their own. A list such as [2, 2, 1] is refused here, even though its items would convert.
    if (!PyTuple_Check(o)) refuse_conversion(o, "tuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    if (n != 3)
      throw_value_error(
          fmt::format("expected tuple of length {}, but got tuple of length {}", 3, n));
    // The items are borrowed from the tuple, so there is nothing to release. A braced list is
    // evaluated left to right, so with two bad items the first one is reported.
    return std::array<std::uint64_t, 3>{to_u64(PyTuple_GET_ITEM(o, 0)),
                                        to_u64(PyTuple_GET_ITEM(o, 1)),
                                        to_u64(PyTuple_GET_ITEM(o, 2))};
  });
}

// Flat runs of numbers, one per operation (not yet checked).
std::vector<std::vector<double>> symmetry_ops_arg(PyObject* o) {
  {
    // A str also passes PySequence_Check, so it is turned away before that test; otherwise it
    // would be iterated character by character.
    if (PyUnicode_Check(o)) refuse_str_as_sequence();
    if (!PySequence_Check(o)) refuse_conversion(o, "Sequence");
    std::vector<std::vector<double>> ops;
    Ref it(PyObject_GetIter(o));
    // A null iterator means Python has already set an exception, so PyErrSet signals that one
    // instead of making a new message.
    if (!it) throw PyErrSet{};
    while (PyObject* item = PyIter_Next(it.get())) {
      // PyIter_Next returns a new reference. The Ref owns it, so it is released even when
      // to_f64_vec throws on this item.
      Ref hold(item);
      ops.push_back(to_f64_vec(item));
    }
    // PyIter_Next returns null both at the end and on failure. Without this check, an iterator
    // that raises halfway would yield a shortened list as if it were complete.
    if (PyErr_Occurred()) throw PyErrSet{};
    return ops;
  }
}

// 9 values: [R | 0]; 12: [R | t] row by row; 16: an affine 4x4 whose first
// twelve values are taken.
std::vector<engine::SymmetryOp> symmetry_ops_checked(const std::vector<std::vector<double>>& raw) {
  // An empty list is not the same as leaving the argument out: build calls this function only when
  // a value was given, so None leaves the operations unset while [] raises.
  if (raw.empty()) throw_runtime_error("symmetry_ops must contain at least one transform");
  std::vector<engine::SymmetryOp> ops;
  ops.reserve(raw.size());
  for (const auto& v : raw) {
    engine::SymmetryOp op{};
    if (v.size() == 9) {
      // The target has three rows of four, so index 4 * r + c never touches 3, 7 and 11, the
      // translation column, which keeps the zeros from the empty braces above. For r = 1, c = 2,
      // v[5] goes to op[6].
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) op[4 * r + c] = v[3 * r + c];
    } else if (v.size() == 12 || v.size() == 16) {
      // The size test short-circuits, so v[12] to v[15] are read only when they exist. The
      // comparisons sit inside a negation so that a NaN, which fails every <=, is rejected as
      // well. A last value of 1.0000000001 passes, while 1.001 raises.
      if (v.size() == 16 && !(std::fabs(v[12]) <= 1e-9 && std::fabs(v[13]) <= 1e-9 &&
                              std::fabs(v[14]) <= 1e-9 && std::fabs(v[15] - 1.0) <= 1e-9))
        throw_runtime_error("4x4 symmetry op must be affine with last row [0,0,0,1]");
      // Both layouts start with the same twelve row-ordered values, so one copy serves them; for
      // 16 values the last row has just been checked and carries nothing more.
      std::copy_n(v.begin(), 12, op.begin());
    } else {
      throw_runtime_error("each symmetry op must have 9 (3x3), 12 (3x4), or 16 (4x4) values");
    }
    ops.push_back(op);
  }
  return ops;
}

[[noreturn]] void bad_pbc() { throw_runtime_error("pbc must be 'orthorhombic' or 'none'"); }

struct ReplicateCellClass
    : GeometryClass<ReplicateCellClass, engine::ReplicateCellPlan, true, false> {
  static constexpr const char* name = "PyReplicateCellPlan";
  static constexpr const char* signature = "(selection, repeats, pbc=\"orthorhombic\")";
  // The position in this table is the index used in build, and the signature text lists the same
  // order. A new argument has to be added in all three, along with the array sizes.
  static constexpr std::array<Param, 3> params{
      {{"selection", true}, {"repeats", true}, {"pbc", false}}};
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    p.selection = selection_arg("selection", a[0]);
    p.repeats = repeats_arg(a[1]);
    const std::string pbc = arg_or("pbc", a[2], to_string, std::string("orthorhombic"));
    // Tested ahead of the general check because 'none' is a known word that this plan cannot take,
    // so it gets its own message. The text is only checked; it is not stored in the plan.
    if (pbc == "none") throw_runtime_error("replicate_cell requires pbc='orthorhombic'");
    if (pbc != "orthorhombic") bad_pbc();
    return p;
  }
};

struct XtalSymmClass : GeometryClass<XtalSymmClass, engine::XtalSymmPlan, true, false> {
  static constexpr const char* name = "PyXtalSymmPlan";
  static constexpr const char* signature =
      "(selection, repeats, pbc=\"orthorhombic\", symmetry_ops=None)";
  static constexpr std::array<Param, 4> params{
      {{"selection", true}, {"repeats", true}, {"pbc", false}, {"symmetry_ops", false}}};
  static Engine build(const std::array<PyObject*, 4>& a) {
    core::Selection selection = selection_arg("selection", a[0]);
    const auto repeats = repeats_arg(a[1]);
    const std::string pbc = arg_or("pbc", a[2], to_string, std::string("orthorhombic"));
    auto raw = arg_opt("symmetry_ops", a[3], symmetry_ops_arg);
    std::optional<std::vector<engine::SymmetryOp>> ops;
    // The contents are checked once all four arguments have been converted, but before pbc is
    // judged. A malformed operation is therefore reported ahead of an unknown pbc word.
    if (raw) ops = symmetry_ops_checked(*raw);
    // 'none' is accepted only together with explicit operations. The word itself is not handed to
    // the engine, so with operations given, 'none' and 'orthorhombic' build the same plan.
    if (pbc == "none") {
      if (!ops) throw_runtime_error("xtalsymm requires pbc='orthorhombic'");
    } else if (pbc != "orthorhombic") {
      bad_pbc();
    }
    return engine::xtal_symm_plan_set_ops(
        engine::xtal_symm_plan_configure(std::move(selection), repeats), std::move(ops));
  }
};

struct VolumeClass : GeometryClass<VolumeClass, engine::VolumePlan, true, false> {
  static constexpr const char* name = "PyVolumePlan";
  static constexpr const char* signature = "()";
  static constexpr std::array<Param, 0> params{};
  static Engine build(const std::array<PyObject*, 0>&) { return Engine{}; }
};

// The order here fixes the indices a[0] to a[6] that RandomizeIonsClass::build reads, and
// kIonSignature repeats the same order and states the defaults that build applies.
constexpr std::array<Param, 7> kIonParams{{{"selection", true},
                                           {"seed", false},
                                           {"around", false},
                                           {"by", false},
                                           {"overlap", false},
                                           {"noimage", false},
                                           {"max_attempts", false}}};

constexpr const char* kIonSignature =
    "(selection, seed=None, around=None, by=0.0, overlap=0.0, noimage=False, max_attempts=1000)";

struct RandomizeIonsClass
    : GeometryClass<RandomizeIonsClass, engine::RandomizeIonsPlan, true, false> {
  static constexpr const char* name = "PyRandomizeIonsPlan";
  static constexpr const char* signature = kIonSignature;
  static constexpr const std::array<Param, 7>& params = kIonParams;
  static Engine build(const std::array<PyObject*, 7>& a) {
    core::Selection selection = selection_arg("selection", a[0]);
    // The seed stays optional all the way to the engine, so a missing seed is passed on as missing
    // and not replaced by a fixed number here.
    const auto seed = arg_opt("seed", a[1], to_u64);
    std::optional<core::Selection> around;
    // selection_arg runs only when a value is present; otherwise around stays empty and the plan
    // is configured without it.
    if (!is_absent(a[2])) around = selection_arg("around", a[2]);
    const double by = arg_or("by", a[3], to_double, 0.0);
    // Negative and NaN act as 0 in the plan; an infinite overlap means nothing.
    const double overlap = *refuse_infinity("overlap", arg_or("overlap", a[4], to_double, 0.0));
    const bool noimage = arg_or("noimage", a[5], to_bool, false);
    const std::uint64_t max_attempts = arg_or("max_attempts", a[6], to_u64, std::uint64_t{1000});
    auto p = engine::randomize_ions_plan_new(std::move(selection), seed);
    // The plan is moved into each step and the result assigned back, so p must not be read between
    // the move and the assignment.
    p = engine::randomize_ions_plan_configure(std::move(p), std::move(around), by, overlap,
                                              noimage);
    return engine::randomize_ions_plan_set_max_attempts(std::move(p), max_attempts);
  }
};

// Adds only a Python name and an engine type. The argument list and its parsing are in
// RandomizeIonsClass, so changes to them belong there.
struct RandomizeIonsTrajectoryClass
    : TrajectoryTwin<RandomizeIonsTrajectoryClass, RandomizeIonsClass,
                     engine::RandomizeIonsTrajectoryPlan> {
  static constexpr const char* name = "PyRandomizeIonsTrajectoryPlan";
};

// The selection alone; the trajectory form reads only its atoms.
template <class Self, class EngineT, bool Trajectory>
struct StripFamily : GeometryClass<Self, EngineT, true, false> {
  static constexpr const char* signature = "(selection)";
  static constexpr const std::array<Param, 1>& params = kSelection;
  static EngineT build(const std::array<PyObject*, 1>& a) {
    EngineT p;
    p.selection = selection_arg("selection", a[0]);
    return p;
  }
  // The constraint leaves this out for StripClass, whose Trajectory flag is false, so only the
  // trajectory form states which atoms it needs.
  static ChunkSelection chunk_selection(const EngineT& p, std::string_view) requires Trajectory {
    return selected_chunk(p.selection);
  }
  // The flag also picks the Python result: a trajectory dict for the trajectory form, the series
  // output for the other. The output is consumed either way.
  static Ref convert(engine::PlanOutput&& out) {
    if constexpr (Trajectory)
      return trajectory_dict(std::move(out));
    else
      return series_output(std::move(out));
  }
};
struct StripClass : StripFamily<StripClass, engine::StripPlan, false> {
  static constexpr const char* name = "PyStripPlan";
};
struct StripTrajectoryClass : StripFamily<StripTrajectoryClass, engine::StripTrajectoryPlan, true> {
  static constexpr const char* name = "PyStripTrajectoryPlan";
};

}  // namespace

// The classes are local to this unnamed namespace, so one that is missing from this list cannot be
// added to a module from elsewhere.
bool add_cell_class(PyObject* m, std::string_view name) {
  return add_class_named<RandomizeIonsClass, RandomizeIonsTrajectoryClass, ReplicateCellClass,
                         VolumeClass, XtalSymmClass, StripClass, StripTrajectoryClass>(m, name);
}

}  // namespace sylo::py
