// Solvent, neighbour, atom-map and native-contact classes.
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/contacts.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"
#include "sylo/engine/plans/geometry/solvent.hpp"

namespace sylo::py {

namespace {

// Builds engine plans for closest-atom, solvent shell, neighbour search, atom map and native
// contact analyses from Python arguments, and reshapes two kinds of output into dictionaries.
// ClosestFamily and CutoffFamily each hold the parameter table and build shared by their members,
// which add a name and, where needed, extra hooks. A plan's build runs first and yields the
// configured engine plan; convert, where defined, later consumes the plan's output.
// add_solvent_class makes the classes available by name.
struct ClosestAtomClass : GeometryClass<ClosestAtomClass, engine::ClosestAtomPlan, true, false> {
  static constexpr const char* name = "PyClosestAtomPlan";
  static constexpr const char* signature = "(selection, point, pbc=\"none\")";
  static constexpr std::array<Param, 3> params{
      {{"selection", true}, {"point", true}, {"pbc", false}}};
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    p.selection = selection_arg("selection", a[0]);
    p.point = check_floats("point", arg_req("point", a[1], to_f64_tuple3));
    p.pbc = pbc_arg(pbc_text(a[2]));
    return p;
  }
};

// (target, probe, n_solvents, pbc="none")
template <class Self, class EngineT, bool MatrixOut>
struct ClosestFamily : GeometryClass<Self, EngineT, true, MatrixOut> {
  static constexpr const char* signature = "(target, probe, n_solvents, pbc=\"none\")";
  static constexpr std::array<Param, 4> params{
      {{"target", true}, {"probe", true}, {"n_solvents", true}, {"pbc", false}}};
  // Shared build for plans that have target, probe, n_solvents and pbc members. Self must define
  // short_name, which is passed to the limit check together with the argument name.
  static EngineT build(const std::array<PyObject*, 4>& a) {
    EngineT p;
    p.target = selection_arg("target", a[0]);
    p.probe = selection_arg("probe", a[1]);
    // Kept as a 64-bit value until the limit check has passed, so the check sees the number the
    // caller gave.
    const std::uint64_t n = arg_req("n_solvents", a[2], to_u64);
    // Each frame's output holds n_solvents rows whatever the atoms: the
    // histogram ceiling bounds it.
    if (auto p = engine::given_bins_problem(Self::short_name, "n_solvents", n))
      throw_value_error(*p);
    // Here p is the plan again; the p in the if above was a separate optional message whose scope
    // ended with that statement.
    p.n_solvents = static_cast<std::size_t>(n);
    p.pbc = pbc_arg(pbc_text(a[3]));
    return p;
  }
};
struct ClosestClass : ClosestFamily<ClosestClass, engine::ClosestPlan, true> {
  static constexpr const char* name = "PyClosestPlan";
  // Required by ClosestFamily::build. It is separate from the Python class name, so the limit
  // message is built from this shorter word.
  static constexpr const char* short_name = "closest";
};
// Shares its arguments with ClosestClass but replaces two hooks: chunk sizing, and conversion of
// the output to a dictionary.
struct ClosestCoordsClass : ClosestFamily<ClosestCoordsClass, engine::ClosestCoordsPlan, true> {
  static constexpr const char* name = "PyClosestCoordsPlan";
  static constexpr const char* short_name = "closest_coords";
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    ChunkSelection s;  // the layout is built by init
    const std::size_t n = p.target.size() + p.probe.size();
    // With both selections empty the default count is left in place instead of being set to zero.
    // Otherwise target and probe sizes are added, so 10 and 300 atoms give 310.
    if (n != 0) s.count = n;
    return s;
  }
  // Takes ownership of the output and moves its buffers into arrays. The dictionary has the keys
  // coords, box and time_ps on every successful return; the last two hold None when there is no
  // usable data.
  static Ref convert(engine::PlanOutput&& out) {
    // get_if returns null when the variant holds another kind of output, which is treated as an
    // error.
    auto* t = std::get_if<engine::out::Trajectory>(&out);
    if (!t) unexpected_output();
    // Coordinates stay flattened per frame: 5 frames of 2 atoms become an array of shape (5, 6),
    // not (5, 2, 3).
    const std::size_t cols = 3 * t->n_atoms;
    // The shape passed below is derived from n_frames and n_atoms, so the buffer must hold exactly
    // that many values.
    if (t->coords.size() != t->n_frames * cols)
      throw_runtime_error("failed to build closest coords");
    Ref dict = checked(PyDict_New());
    const auto frames = static_cast<std::int64_t>(t->n_frames);
    dict_set(dict.get(), "coords",
             vec_to_array(std::move(t->coords), {frames, static_cast<std::int64_t>(cols)}));
    // Box lengths are returned only if there is at least one frame, one box per frame, and
    // orthorhombic edges for each box. A single box of another shape turns the whole entry into
    // None, because three lengths could not describe it.
    bool boxes = t->n_frames != 0 && t->box.size() == t->n_frames;
    for (const auto& b : t->box) boxes = boxes && core::orthorhombic_edges(b);
    if (boxes) {
      std::vector<float> lengths;
      lengths.reserve(3 * t->n_frames);
      for (const auto& b : t->box) {
        // Dereferencing o below relies on the loop above, which has already found edges for each
        // of these boxes.
        const auto o = core::orthorhombic_edges(b);
        lengths.insert(lengths.end(), {o->lx, o->ly, o->lz});
      }
      dict_set(dict.get(), "box", vec_to_array(std::move(lengths), {frames, 3}));
    } else {
      dict_set(dict.get(), "box", Ref::borrow(Py_None));
    }
    // Times are used only when there is one per frame. With zero frames and no times the sizes
    // match, so the result is an empty array here, whereas box is None.
    if (t->time_ps.size() == t->n_frames)
      dict_set(dict.get(), "time_ps", vec_to_array1(std::move(t->time_ps)));
    else
      dict_set(dict.get(), "time_ps", Ref::borrow(Py_None));
    return dict;
  }
};

// (target, probe, cutoff, pbc="none")
template <class Self, class EngineT, bool MatrixOut>
struct CutoffFamily : GeometryClass<Self, EngineT, true, MatrixOut> {
  static constexpr const char* signature = "(target, probe, cutoff, pbc=\"none\")";
  static constexpr std::array<Param, 4> params{
      {{"target", true}, {"probe", true}, {"cutoff", true}, {"pbc", false}}};
  // Shared build for plans that have target, probe, cutoff and pbc members. The cutoff is
  // validated before pbc is interpreted. A cutoff of exactly 0 is within the accepted range.
  static EngineT build(const std::array<PyObject*, 4>& a) {
    EngineT p;
    p.target = selection_arg("target", a[0]);
    p.probe = selection_arg("probe", a[1]);
    // A cutoff below zero or NaN would find nothing: refused.
    p.cutoff = check_float("cutoff", arg_req("cutoff", a[2], to_double), FloatRange::NonNegative);
    p.pbc = pbc_arg(pbc_text(a[3]));
    return p;
  }
};
// Needs no short_name, since CutoffFamily::build does not use one.
struct WatershellClass : CutoffFamily<WatershellClass, engine::WatershellPlan, false> {
  static constexpr const char* name = "PyWatershellPlan";
};
struct SearchNeighborsClass
    : CutoffFamily<SearchNeighborsClass, engine::SearchNeighborsPlan, false> {
  static constexpr const char* name = "PySearchNeighborsPlan";
};
// Takes the same arguments as SearchNeighborsClass, but its engine plan produces a neighbour list
// made of several arrays, so it needs its own convert.
struct SearchNeighborListClass
    : CutoffFamily<SearchNeighborListClass, engine::SearchNeighborListPlan, false> {
  static constexpr const char* name = "PySearchNeighborListPlan";
  // The three vectors are moved out of the output, which must not be read afterwards. frames is a
  // plain number and becomes a Python integer, not an array.
  static Ref convert(engine::PlanOutput&& out) {
    auto* nl = std::get_if<engine::out::NeighborList>(&out);
    if (!nl) unexpected_output();
    Ref dict = checked(PyDict_New());
    dict_set(dict.get(), "offsets", vec_to_array1(std::move(nl->offsets)));
    dict_set(dict.get(), "indices", vec_to_array1(std::move(nl->indices)));
    dict_set(dict.get(), "counts", vec_to_array1(std::move(nl->counts)));
    dict_set(dict.get(), "frames", make_uint(nl->frames));
    return dict;
  }
};

// Takes two selections and a pbc mode like the atom-pair distance classes, but sets the matrix
// flag to true.
struct AtomMapClass : GeometryClass<AtomMapClass, engine::AtomMapPlan, true, true> {
  static constexpr const char* name = "PyAtomMapPlan";
  static constexpr const char* signature = "(sel_a, sel_b, pbc=\"none\")";
  static constexpr std::array<Param, 3> params{{{"sel_a", true}, {"sel_b", true}, {"pbc", false}}};
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    p.sel_a = selection_arg("sel_a", a[0]);
    p.sel_b = selection_arg("sel_b", a[1]);
    p.pbc = pbc_arg(pbc_text(a[2]));
    return p;
  }
};

// Compares contacts with a reference. sel_b is optional, and leaving it out means contacts within
// sel_a.
struct NativeContactsClass
    : GeometryClass<NativeContactsClass, engine::NativeContactsPlan, true, false> {
  static constexpr const char* name = "PyNativeContactsPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b=None, reference=\"frame0\", cutoff=7.0, pbc=\"none\", min_cutoff=None)";
  static constexpr std::array<Param, 6> params{{{"sel_a", true},
                                                {"sel_b", false},
                                                {"reference", false},
                                                {"cutoff", false},
                                                {"pbc", false},
                                                {"min_cutoff", false}}};
  // Converts the Python objects in parameter order, then leaves interpretation and range checks to
  // py_native_contacts_plan_new.
  static Engine build(const std::array<PyObject*, 6>& a) {
    core::Selection sel_a = selection_arg("sel_a", a[0]);
    std::optional<core::Selection> sel_b;
    // An empty optional records that sel_b was not given, which is different from a selection that
    // contains no atoms.
    if (!is_absent(a[1])) sel_b = selection_arg("sel_b", a[1]);
    std::string reference = arg_or("reference", a[2], to_string, std::string("frame0"));
    // Only converted to a number here; the range check comes in the helper, after reference and
    // pbc have been interpreted.
    const double cutoff = arg_or("cutoff", a[3], to_double, 7.0);
    std::string pbc = pbc_text(a[4]);
    // NaN and infinities name no distance.
    std::optional<double> min_cutoff = check_float("min_cutoff", arg_opt("min_cutoff", a[5], to_double));
    return py_native_contacts_plan_new(std::move(sel_a), std::move(sel_b), reference, cutoff, pbc,
                                       min_cutoff);
  }
  // Assembles the plan from converted values. The selections are taken by value so that they can
  // be moved into the plan.
  static Engine py_native_contacts_plan_new(core::Selection sel_a,
                                            std::optional<core::Selection> sel_b,
                                            const std::string& reference, double cutoff,
                                            const std::string& pbc,
                                            std::optional<double> min_cutoff) {
    Engine p;
    p.reference_mode = reference_arg(reference);
    p.pbc = pbc_arg(pbc);
    // Must come before sel_a is moved on the next line: when sel_b is missing this copies sel_a,
    // and a moved-from selection would no longer hold its atoms.
    p.sel_b = sel_b ? std::move(*sel_b) : sel_a;
    p.sel_a = std::move(sel_a);
    // Without a min_cutoff the engine's default stays in the plan. A given value of 3 is stored as
    // 3, and -2 is stored as 0.
    if (min_cutoff)
      p.min_cutoff = *min_cutoff > 0.0 ? *min_cutoff : 0.0;  // NaN and negatives become 0
    p.cutoff = check_float("cutoff", cutoff, FloatRange::NonNegative);
    // Compares the indices, not whether sel_b was given, so passing the same selection twice has
    // the same effect as omitting sel_b. Both members must already be set.
    p.same_selection = p.sel_a.indices == p.sel_b.indices;
    return p;
  }
};

}  // namespace

// A class missing from this list cannot be added through this function, even if it is defined
// above.
bool add_solvent_class(PyObject* m, std::string_view name) {
  return add_class_named<ClosestAtomClass, SearchNeighborsClass, SearchNeighborListClass,
                         WatershellClass, ClosestClass, ClosestCoordsClass, NativeContactsClass,
                         AtomMapClass>(m, name);
}

}  // namespace sylo::py
