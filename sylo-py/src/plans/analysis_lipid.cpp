// Lipid membrane family: the per-lipid table plans, flip-flop events and
// hydrophobic packing defects.
#include "binding/module.hpp"
#include "plans/plan_class.hpp"
#include "sylo/core/utf8.hpp"
#include "sylo/engine/plans/analysis/hydrophobic_defect.hpp"
#include "sylo/engine/plans/analysis/lipid.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"

namespace sylo::py {

namespace {

// ---- conversions ----

// A (rows, cols) int8 leaflet matrix, copied in logical row-major order.
struct LeafletMatrix {
  // Labels are stored flat, so row r and column c sit at r * cols + c; in a matrix of 3 rows and 4
  // columns, row 2 and column 1 is element 9. The vector owns its data, so a plan that takes it
  // over does not depend on the caller's array.
  std::vector<std::int8_t> labels;
  // Rows stand for residues, as the residue_ids check in FlipFlopClass shows. Both counts are
  // plain integers and stay readable after labels has been moved out, which the constructors below
  // rely on when they move the labels first and copy the counts afterwards.
  std::uint64_t rows = 0, cols = 0;
};
// Turns the Python argument into a LeafletMatrix. The array must be int8 with two dimensions, and
// all the work runs inside with_arg so that a conversion error can be tied to the argument name.
LeafletMatrix leaflets_arg(PyObject* o) {
  return with_arg("leaflets", [&] {
    const ArrayLayout a = array_layout(expect_array(o, DType::I8, 2));
    // The copy is made through the array layout because a NumPy array may be strided or
    // transposed. The labels then match the r * cols + c rule whatever the memory order of the
    // input was.
    return LeafletMatrix{array_row_major<std::int8_t>(a), static_cast<std::uint64_t>(a.dims[0]),
                         static_cast<std::uint64_t>(a.dims[1])};
  });
}

// An absent argument becomes nullopt, which keeps "not given" apart from a selection that was
// given. Callers run the engine's configure step only in the second case.
std::optional<core::Selection> opt_selection_arg(const char* name, PyObject* o) {
  if (is_absent(o)) return std::nullopt;
  return selection_arg(name, o);
}

// The leaflet and defect plans refuse a bad length_scale themselves, when a run starts.
std::optional<double> unchecked_length_scale_arg(PyObject* o) {
  // No range is tested here, in contrast to the length_scale_opt call used by most other classes.
  // DefectClass puts its own lower and upper bounds around the result, while LeafletClass passes
  // it on as it is.
  return arg_opt("length_scale", o, to_double);
}

// Builds a Python list of ints from 32-bit values. The list is created at its final size with
// empty slots, so it must not reach Python code before the loop has filled them; an empty vector
// gives an empty list.
Ref int_list(const std::vector<std::int32_t>& v) {
  Ref l = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  // PyList_SET_ITEM steals the reference it is given. The release() call hands ownership to the
  // list; keeping it in the Ref as well would drop the same reference twice.
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), make_int(v[i]).release());
  return l;
}

// Converts the result shared by the table plans into a dict with values, residue_ids, frames and
// kind. It consumes the output, since the value matrix is moved into the array instead of being
// left in the plan output.
Ref lipid_table_dict(engine::PlanOutput&& out) {
  // get_if gives null when the variant holds another alternative. That case ends here, before any
  // Python object has been created.
  auto* t = std::get_if<engine::out::LipidTable>(&out);
  if (!t) unexpected_output();
  // The flat vector is checked against its claimed shape before it becomes a two-dimensional
  // array. A table of 3 rows and 5 columns, for example, has to come with 15 values.
  const std::uint64_t dims[2] = {t->n_rows, t->n_cols};
  if (!shape_fits(t->values.size(), dims)) throw_runtime_error("failed to build lipid matrix");
  Ref d = checked(PyDict_New());
  // Moving values leaves n_rows and n_cols untouched, so the order in which these arguments are
  // evaluated does not matter.
  dict_set(d.get(), "values",
           vec_to_array(std::move(t->values), {static_cast<std::int64_t>(t->n_rows),
                                               static_cast<std::int64_t>(t->n_cols)}));
  dict_set(d.get(), "residue_ids", int_list(t->residue_ids));
  // Frame numbers go through make_uint and so need their own loop; int_list takes signed 32-bit
  // values. The same rule of filling slots by stolen references applies.
  Ref frames = checked(PyList_New(static_cast<Py_ssize_t>(t->frames.size())));
  for (std::size_t i = 0; i < t->frames.size(); ++i)
    PyList_SET_ITEM(frames.get(), static_cast<Py_ssize_t>(i), make_uint(t->frames[i]).release());
  dict_set(d.get(), "frames", std::move(frames));
  dict_set(d.get(), "kind", make_str(t->kind));
  return d;
}

// Follows the same steps as lipid_table_dict for the flip-flop result: check the variant, check
// the shape, then move the matrix. The events matrix has one row per event and n_columns entries
// in each row.
Ref flip_flop_dict(engine::PlanOutput&& out) {
  auto* f = std::get_if<engine::out::FlipFlop>(&out);
  if (!f) unexpected_output();
  const std::uint64_t dims[2] = {f->n_events, f->n_columns};
  if (!shape_fits(f->events.size(), dims)) throw_runtime_error("failed to build flip-flop events");
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "events",
           vec_to_array(std::move(f->events), {static_cast<std::int64_t>(f->n_events),
                                               static_cast<std::int64_t>(f->n_columns)}));
  // Success is a list of strings, not of booleans, so Python callers have to compare text. It is
  // kept apart from events because that is a single numeric array and cannot hold strings.
  Ref success = checked(PyList_New(static_cast<Py_ssize_t>(f->success.size())));
  for (std::size_t i = 0; i < f->success.size(); ++i)
    PyList_SET_ITEM(success.get(), static_cast<Py_ssize_t>(i), make_str(f->success[i]).release());
  dict_set(d.get(), "success", std::move(success));
  dict_set(d.get(), "residue_ids", int_list(f->residue_ids));
  return d;
}

// Shared frame of the table classes: run returns the lipid table dict.
template <class Self, class Engine>
struct LipidTableClass : PlanClassBase<Engine> {
  // The table plans switch this on. FlipFlopClass works from a ready leaflet matrix without a
  // selection, and sets it to false.
  static constexpr bool with_frame_indices = true;
  // Self is still incomplete when this base is instantiated. Naming Self::tp_new inside a function
  // body works because member bodies are instantiated on use, when the derived class is complete;
  // a static data member initialised from it would not have that delay.
  static newfunc constructor() { return &Self::tp_new; }
  static PyMethodDef* methods() { return plan_methods<Self>(); }
  // Derived classes inherit this conversion, so an engine plan may use this base only if its
  // output is the LipidTable alternative. FlipFlopClass and DefectClass return other shapes and
  // therefore bring their own convert.
  static Ref convert(engine::PlanOutput&& out) { return lipid_table_dict(std::move(out)); }
};

// ---- leaflets, areas, heights, tilt ----

struct LeafletClass : LipidTableClass<LeafletClass, engine::LipidLeafletPlan> {
  // The text given to bind in tp_new repeats this name by hand. A rename has to change both, or
  // argument errors will speak of a different class from the one Python sees.
  static constexpr const char* name = "PyLipidLeafletPlan";
  static constexpr const char* signature =
      "(selection, midplane_selection=None, midplane_cutoff=0.0, bins=1, length_scale=None)";
  // Converts the arguments, builds the engine plan, then wraps it in a new Python object. The
  // whole body sits inside guard because the helpers throw and a C++ exception must not travel
  // through the Python C API that calls tp_new.
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // The position in this table is the index into a below, so entry 2 is read as a[2].
      // Inserting or moving a parameter means renumbering those reads and updating the signature
      // text as well.
      static constexpr std::array<Param, 5> params{{{"selection", true},
                                                    {"midplane_selection", false},
                                                    {"midplane_cutoff", false},
                                                    {"bins", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyLipidLeafletPlan.__new__()", params, args, kw);
      // Arguments are converted in declaration order before the plan is constructed. With several
      // bad arguments the earliest one decides which error the caller gets.
      core::Selection s = selection_arg("selection", a[0]);
      auto mid = opt_selection_arg("midplane_selection", a[1]);
      // Zero and negative turn the midplane class off; NaN and infinities mean nothing.
      double cutoff = check_float("midplane_cutoff", arg_or("midplane_cutoff", a[2], to_double, 0.0));
      std::uint64_t bins = check_maximum("bins", arg_or("bins", a[3], to_u64, std::uint64_t{1}),
                                         engine::kMaxLipidGridBins);
      auto scale = unchecked_length_scale_arg(a[4]);
      engine::LipidLeafletPlan plan(std::move(s));
      engine::lipid_leaflet_plan_set_bins(plan, bins);
      // The cutoff has an effect only together with a midplane selection. With midplane_cutoff=5.0
      // and no selection the value is still checked, but then dropped, and the plan stays as it
      // would be without it.
      if (mid) engine::lipid_leaflet_plan_configure(plan, std::move(*mid), cutoff);
      // When length_scale is absent, the field keeps the value the engine plan was constructed
      // with.
      if (scale) plan.length_scale = *scale;
      return new_plan<LeafletClass>(type, std::move(plan));
    });
  }
};

// Takes the leaflet assignment as input instead of computing it. The matrix normally has to
// describe the same residues as the selection, but this constructor compares neither of its
// dimensions with the selection.
struct AreaClass : LipidTableClass<AreaClass, engine::LipidAreaPlan> {
  static constexpr const char* name = "PyLipidAreaPlan";
  static constexpr const char* signature = "(selection, leaflets, length_scale=None)";
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 3> params{
          {{"selection", true}, {"leaflets", true}, {"length_scale", false}}};
      auto a = bind("PyLipidAreaPlan.__new__()", params, args, kw);
      core::Selection s = selection_arg("selection", a[0]);
      LeafletMatrix m = leaflets_arg(a[1]);
      auto scale = length_scale_opt(a[2]);
      engine::LipidAreaPlan plan(std::move(s));
      // Labels, n_rows and n_cols form one unit: the vector is flat and can be read correctly only
      // with the column count it was copied with. Set all three from the same LeafletMatrix.
      plan.leaflets = std::move(m.labels);
      plan.n_rows = m.rows;
      plan.n_cols = m.cols;
      // Here an omitted scale is written as 1.0, which leaves lengths unchanged under
      // multiplication. LeafletClass differs in that it does not touch the field when the argument
      // is missing.
      plan.length_scale = scale.value_or(1.0);
      return new_plan<AreaClass>(type, std::move(plan));
    });
  }
};

// Uses two required selections, one for the membrane and one for the atoms whose height is wanted.
// Both have the same C++ type, so exchanging them in the engine constructor call would compile
// without a warning.
struct ZPositionClass : LipidTableClass<ZPositionClass, engine::LipidZPositionPlan> {
  static constexpr const char* name = "PyLipidZPositionPlan";
  static constexpr const char* signature =
      "(membrane_selection, height_selection, bins=1, length_scale=None)";
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 4> params{{{"membrane_selection", true},
                                                    {"height_selection", true},
                                                    {"bins", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyLipidZPositionPlan.__new__()", params, args, kw);
      core::Selection m = selection_arg("membrane_selection", a[0]);
      core::Selection h = selection_arg("height_selection", a[1]);
      // An omitted bins argument means a single bin. The upper limit is tested before the value
      // reaches the engine, and the limit is the same constant that the other gridded lipid plans
      // use.
      std::uint64_t bins = check_maximum("bins", arg_or("bins", a[2], to_u64, std::uint64_t{1}),
                                         engine::kMaxLipidGridBins);
      auto scale = length_scale_opt(a[3]);
      engine::LipidZPositionPlan plan(std::move(m), std::move(h));
      engine::lipid_z_position_plan_configure(plan, bins);
      if (scale) plan.length_scale = *scale;
      return new_plan<ZPositionClass>(type, std::move(plan));
    });
  }
};

// The smallest of the table classes: one selection, a scale that defaults to 1.0 and no configure
// step. It is a good pattern to follow when adding a plan without optional parts.
struct ZThicknessClass : LipidTableClass<ZThicknessClass, engine::LipidZThicknessPlan> {
  static constexpr const char* name = "PyLipidZThicknessPlan";
  static constexpr const char* signature = "(selection, length_scale=None)";
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 2> params{{{"selection", true}, {"length_scale", false}}};
      auto a = bind("PyLipidZThicknessPlan.__new__()", params, args, kw);
      core::Selection s = selection_arg("selection", a[0]);
      auto scale = length_scale_opt(a[1]);
      engine::LipidZThicknessPlan plan(std::move(s));
      plan.length_scale = scale.value_or(1.0);
      return new_plan<ZThicknessClass>(type, std::move(plan));
    });
  }
};

struct ZAngleClass : LipidTableClass<ZAngleClass, engine::LipidZAnglePlan> {
  static constexpr const char* name = "PyLipidZAnglePlan";
  static constexpr const char* signature = "(atom_a, atom_b, degrees=True, length_scale=None)";
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 4> params{
          {{"atom_a", true}, {"atom_b", true}, {"degrees", false}, {"length_scale", false}}};
      auto a = bind("PyLipidZAnglePlan.__new__()", params, args, kw);
      // The atoms of the pair are passed on in the order the caller gave them, atom_a first. Keep
      // that order, since the two selections cannot be told apart by type.
      core::Selection sa = selection_arg("atom_a", a[0]);
      core::Selection sb = selection_arg("atom_b", a[1]);
      // Degrees are the default, so a caller who wants radians has to pass degrees=False.
      bool degrees = arg_or("degrees", a[2], to_bool, true);
      auto scale = length_scale_opt(a[3]);
      engine::LipidZAnglePlan plan(std::move(sa), std::move(sb));
      plan.degrees = degrees;
      plan.length_scale = scale.value_or(1.0);
      return new_plan<ZAngleClass>(type, std::move(plan));
    });
  }
};

// ---- dynamics and neighbours ----

struct MsdClass : LipidTableClass<MsdClass, engine::LipidMsdPlan> {
  static constexpr const char* name = "PyLipidMsdPlan";
  static constexpr const char* signature =
      "(selection, com_removal_selection=None, length_scale=None)";
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 3> params{
          {{"selection", true}, {"com_removal_selection", false}, {"length_scale", false}}};
      auto a = bind("PyLipidMsdPlan.__new__()", params, args, kw);
      core::Selection s = selection_arg("selection", a[0]);
      // The reference selection is optional. Without it the configure call further down is skipped
      // and the plan stays as its constructor left it.
      auto ref = opt_selection_arg("com_removal_selection", a[1]);
      auto scale = length_scale_opt(a[2]);
      engine::LipidMsdPlan plan(std::move(s));
      if (ref) engine::lipid_msd_plan_configure(plan, std::move(*ref));
      if (scale) plan.length_scale = *scale;
      return new_plan<MsdClass>(type, std::move(plan));
    });
  }
};

// Normals are optional and arrive as a three-dimensional float32 array. They are validated in two
// stages, type and rank during conversion, and the size of the last axis just before the plan is
// configured.
struct SccClass : LipidTableClass<SccClass, engine::LipidSccPlan> {
  static constexpr const char* name = "PyLipidSccPlan";
  static constexpr const char* signature = "(selection, normals=None, length_scale=None)";
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 3> params{
          {{"selection", true}, {"normals", false}, {"length_scale", false}}};
      auto a = bind("PyLipidSccPlan.__new__()", params, args, kw);
      core::Selection s = selection_arg("selection", a[0]);
      // The layout describes the caller's array and holds no copy of the numbers. The copy is made
      // by array_row_major below, while the argument tuple still keeps the array alive.
      std::optional<ArrayLayout> normals;
      if (!is_absent(a[1]))
        normals =
            with_arg("normals", [&] { return array_layout(expect_array(a[1], DType::F32, 3)); });
      auto scale = length_scale_opt(a[2]);
      engine::LipidSccPlan plan(std::move(s));
      if (normals) {
        // The last axis holds the three components of a vector. Shape (128, 50, 3) is accepted as
        // 128 residues and 50 frames, 19200 floats in all, whereas (128, 3, 50) has the right rank
        // but is refused.
        if (normals->dims[2] != 3)
          throw_value_error("normals must have shape (n_residues, n_frames, 3)");
        // The flat copy is passed with the residue count first and the frame count second,
        // matching the row-major order. Swapping the two counts would keep the total size and
        // still assign vectors to the wrong residue and frame.
        engine::lipid_scc_plan_configure(plan, array_row_major<float>(*normals),
                                         static_cast<std::uint64_t>(normals->dims[0]),
                                         static_cast<std::uint64_t>(normals->dims[1]));
      }
      if (scale) plan.length_scale = *scale;
      return new_plan<SccClass>(type, std::move(plan));
    });
  }
};

// Derives directly from PlanClassBase because its result is an event list and not a lipid table.
// That is why constructor, methods and convert are spelled out at the end of the class.
struct FlipFlopClass : PlanClassBase<engine::LipidFlipFlopPlan> {
  static constexpr const char* name = "PyLipidFlipFlopPlan";
  static constexpr const char* signature = "(leaflets, residue_ids=None, frame_cutoff=1)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 3> params{
          {{"leaflets", true}, {"residue_ids", false}, {"frame_cutoff", false}}};
      auto a = bind("PyLipidFlipFlopPlan.__new__()", params, args, kw);
      LeafletMatrix m = leaflets_arg(a[0]);
      // Ids are read as 64-bit integers so that a value too large for the engine's 32-bit ids can
      // still be recognised. Reading them straight into 32 bits would leave nothing to compare.
      auto ids64 = arg_opt("residue_ids", a[1], to_i64_vec);
      // An event lasts at least one frame.
      std::uint64_t cutoff =
          check_count("frame_cutoff", arg_or("frame_cutoff", a[2], to_u64, std::uint64_t{1}));
      std::vector<std::int32_t> ids;
      if (ids64) {
        for (std::int64_t v : *ids64) {
          // The bounds themselves are allowed: 2147483647 passes and 2147483648 raises
          // OverflowError. Without this test the cast would turn the second value into a negative
          // id.
          if (v < INT32_MIN || v > INT32_MAX)
            throw_error(PyExc_OverflowError, "out of range integral type conversion attempted");
          ids.push_back(static_cast<std::int32_t>(v));
        }
        // One id is needed for each matrix row. The test runs after the loop, so an id out of
        // range is reported ahead of a wrong length, and an empty list is accepted only for a
        // matrix with no rows.
        if (ids.size() != m.rows) throw_value_error("residue_ids length must match leaflets rows");
      } else {
        // Without residue_ids the row numbers serve as ids, so 4 rows get 0, 1, 2 and 3. The ids
        // in the result are then row indices and not residue numbers from a topology.
        for (std::uint64_t i = 0; i < m.rows; ++i) ids.push_back(static_cast<std::int32_t>(i));
      }
      auto plan = engine::lipid_flip_flop_plan_configure(std::move(m.labels), m.rows, m.cols,
                                                         std::move(ids), cutoff);
      return new_plan<FlipFlopClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<FlipFlopClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return flip_flop_dict(std::move(out)); }
};

// The three contact plans share their arguments.
template <class Self, class Engine>
struct ContactClass : LipidTableClass<Self, Engine> {
  // The defaults in this text are repeated as literals in tp_new. Changing the cutoff of 10.0 in
  // one place only would make the documented signature disagree with the behaviour.
  static constexpr const char* signature = "(selection, cutoff=10.0, length_scale=None)";
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 3> params{
          {{"selection", true}, {"cutoff", false}, {"length_scale", false}}};
      // The name lives in the derived class, so the text is assembled at run time. Each
      // instantiation has its own static string, built on its first call and kept alive
      // afterwards, which keeps the c_str() pointer valid for bind.
      static const std::string qual = std::string(Self::name) + ".__new__()";
      auto a = bind(qual.c_str(), params, args, kw);
      core::Selection s = selection_arg("selection", a[0]);
      double cutoff = arg_or("cutoff", a[1], to_double, 10.0);
      auto scale = length_scale_opt(a[2]);
      // Any engine type used with this template must be constructible from one selection and have
      // cutoff and length_scale fields.
      Engine plan(std::move(s));
      plan.cutoff = cutoff;
      plan.length_scale = scale.value_or(1.0);
      // Self, not this template, is passed on, so the new object belongs to the concrete plan
      // class.
      return new_plan<Self>(type, std::move(plan));
    });
  }
};
// Supplies just the Python name; the arguments and construction come from ContactClass and the
// computation from the engine type. The two classes after it work the same way.
struct NeighbourClass : ContactClass<NeighbourClass, engine::LipidNeighbourPlan> {
  static constexpr const char* name = "PyLipidNeighbourPlan";
};
struct NeighbourMatrixClass : ContactClass<NeighbourMatrixClass, engine::LipidNeighbourMatrixPlan> {
  static constexpr const char* name = "PyLipidNeighbourMatrixPlan";
};
struct LargestClusterClass : ContactClass<LargestClusterClass, engine::LipidLargestClusterPlan> {
  static constexpr const char* name = "PyLipidLargestClusterPlan";
};

// ---- membrane structure ----

struct RegistrationClass : LipidTableClass<RegistrationClass, engine::LipidRegistrationPlan> {
  static constexpr const char* name = "PyLipidRegistrationPlan";
  static constexpr const char* signature =
      "(upper_selection, lower_selection, leaflets, bins=1, gaussian_sd=0.0, length_scale=None)";
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 6> params{{{"upper_selection", true},
                                                    {"lower_selection", true},
                                                    {"leaflets", true},
                                                    {"bins", false},
                                                    {"gaussian_sd", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyLipidRegistrationPlan.__new__()", params, args, kw);
      // Upper and lower are told apart by position alone. They must reach the engine constructor
      // in this order.
      core::Selection up = selection_arg("upper_selection", a[0]);
      core::Selection low = selection_arg("lower_selection", a[1]);
      LeafletMatrix m = leaflets_arg(a[2]);
      std::uint64_t bins = check_maximum("bins", arg_or("bins", a[3], to_u64, std::uint64_t{1}),
                                         engine::kMaxLipidGridBins);
      // The value is first checked as a float and then against the engine's maximum. The second
      // result is discarded because that call matters only for the error it may raise.
      double sd = check_float("gaussian_sd", arg_or("gaussian_sd", a[4], to_double, 0.0));
      (void)check_maximum("gaussian_sd", std::optional<double>(sd), engine::kRegistrationMaxSd);
      auto scale = length_scale_opt(a[5]);
      engine::LipidRegistrationPlan plan(std::move(up), std::move(low));
      plan.leaflets = std::move(m.labels);
      plan.n_rows = m.rows;
      plan.n_cols = m.cols;
      engine::lipid_registration_plan_configure(plan, bins);
      // Zero and negative widths are stored alike as 0.0, since the maximum test does not stop
      // negative numbers. For example, -2.5 becomes 0.0 while 1.5 is kept.
      plan.gaussian_sd = sd > 0.0 ? sd : 0.0;
      if (scale) plan.length_scale = *scale;
      return new_plan<RegistrationClass>(type, std::move(plan));
    });
  }
};

// Needs a cutoff even without a midplane, so the plan comes from a factory function that takes the
// selection and the cutoff together. The midplane part remains an optional second step.
struct CurvedLeafletClass : LipidTableClass<CurvedLeafletClass, engine::LipidCurvedLeafletPlan> {
  static constexpr const char* name = "PyLipidCurvedLeafletPlan";
  static constexpr const char* signature =
      "(selection, cutoff=15.0, midplane_selection=None, midplane_cutoff=0.0, length_scale=None)";
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 5> params{{{"selection", true},
                                                    {"cutoff", false},
                                                    {"midplane_selection", false},
                                                    {"midplane_cutoff", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyLipidCurvedLeafletPlan.__new__()", params, args, kw);
      core::Selection s = selection_arg("selection", a[0]);
      double cutoff = arg_or("cutoff", a[1], to_double, 15.0);
      auto mid = opt_selection_arg("midplane_selection", a[2]);
      // This cutoff belongs to the midplane selection and is separate from the cutoff above, which
      // defaults to 15.0. It is used only if midplane_selection was given.
      double mid_cutoff =
          check_float("midplane_cutoff", arg_or("midplane_cutoff", a[3], to_double, 0.0));
      auto scale = length_scale_opt(a[4]);
      auto plan = engine::lipid_curved_leaflet_plan_new(std::move(s), cutoff);
      if (mid) engine::lipid_curved_leaflet_plan_configure(plan, std::move(*mid), mid_cutoff);
      if (scale) plan.length_scale = *scale;
      return new_plan<CurvedLeafletClass>(type, std::move(plan));
    });
  }
};

// Combines the two kinds of input seen above: a ready leaflet matrix copied into the plan, and a
// bin count that goes through the engine's configure function.
struct MembraneThicknessClass
    : LipidTableClass<MembraneThicknessClass, engine::LipidMembraneThicknessPlan> {
  static constexpr const char* name = "PyLipidMembraneThicknessPlan";
  static constexpr const char* signature = "(selection, leaflets, bins=1, length_scale=None)";
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 4> params{
          {{"selection", true}, {"leaflets", true}, {"bins", false}, {"length_scale", false}}};
      auto a = bind("PyLipidMembraneThicknessPlan.__new__()", params, args, kw);
      core::Selection s = selection_arg("selection", a[0]);
      LeafletMatrix m = leaflets_arg(a[1]);
      std::uint64_t bins = check_maximum("bins", arg_or("bins", a[2], to_u64, std::uint64_t{1}),
                                         engine::kMaxLipidGridBins);
      auto scale = length_scale_opt(a[3]);
      engine::LipidMembraneThicknessPlan plan(std::move(s));
      plan.leaflets = std::move(m.labels);
      plan.n_rows = m.rows;
      plan.n_cols = m.cols;
      engine::lipid_membrane_thickness_plan_configure(plan, bins);
      if (scale) plan.length_scale = *scale;
      return new_plan<MembraneThicknessClass>(type, std::move(plan));
    });
  }
};

// ---- hydrophobic defects ----

std::array<double, 2> f64_pair(PyObject* o) {
  // Only a tuple or a subclass of it is accepted, so a list of two numbers is refused. The check
  // has to come first because the PyTuple_GET macros below do not test the object's type.
  if (!PyTuple_Check(o)) refuse_conversion(o, "tuple");
  const Py_ssize_t n = PyTuple_GET_SIZE(o);
  if (n != 2)
    throw_value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
  // Elements in a braced list are evaluated from left to right, so a bad first element is reported
  // before a bad second one. The pair is returned as given; this function does not sort or compare
  // the two values.
  return {to_double(PyTuple_GET_ITEM(o, 0)), to_double(PyTuple_GET_ITEM(o, 1))};
}

// Has the most options of the lipid plans and returns a grid result, so it does not use the shared
// table base. Text options are translated to engine enums here, which means that the engine plan
// receives no free-form strings.
struct DefectClass : PlanClassBase<engine::HydrophobicDefectPlan> {
  static constexpr const char* name = "PyHydrophobicDefectPlan";
  static constexpr const char* signature =
      "(lipid_selection, reference_selection, voxel_size=1.0, z_bounds=None, probe_radius=None, "
      "defect_radius=None, length_scale=None, grid_mode=\"voxel_centers\", leaflet=\"both\", "
      "midplane_selection=None, leaflet_bins=1)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 11> params{{{"lipid_selection", true},
                                                     {"reference_selection", true},
                                                     {"voxel_size", false},
                                                     {"z_bounds", false},
                                                     {"probe_radius", false},
                                                     {"defect_radius", false},
                                                     {"length_scale", false},
                                                     {"grid_mode", false},
                                                     {"leaflet", false},
                                                     {"midplane_selection", false},
                                                     {"leaflet_bins", false}}};
      auto a = bind("PyHydrophobicDefectPlan.__new__()", params, args, kw);
      core::Selection lip = selection_arg("lipid_selection", a[0]);
      core::Selection ref = selection_arg("reference_selection", a[1]);
      // The smallest accepted voxel edge is 0.1, so 0.05 is refused. The lower limit matters
      // because the number of voxels grows with the cube of the inverse edge: halving it gives
      // about eight times as many.
      double voxel = check_minimum("voxel_size", arg_or("voxel_size", a[2], to_double, 1.0), 0.1);
      auto zb = arg_opt("z_bounds", a[3], f64_pair);
      auto probe = arg_opt("probe_radius", a[4], to_double);
      auto defect = arg_opt("defect_radius", a[5], to_double);
      // The inner call runs first and applies the lower limit of 1e-6, then the outer one applies
      // the maximum. Both work on an optional, so an omitted scale passes through as absent and
      // the plan keeps its own value.
      auto scale = check_maximum(
          "length_scale", check_minimum("length_scale", unchecked_length_scale_arg(a[6]), 1e-6),
          engine::kMaxGridLengthScale);
      // Only the conversion to text happens here. The spelling is judged after all arguments have
      // been converted, so a bad leaflet_bins is reported before an unknown grid_mode.
      std::string mode = arg_or("grid_mode", a[7], to_string, std::string("voxel_centers"));
      std::string leaflet = arg_or("leaflet", a[8], to_string, std::string("both"));
      auto mid = opt_selection_arg("midplane_selection", a[9]);
      std::uint64_t bins = check_maximum(
          "leaflet_bins", arg_or("leaflet_bins", a[10], to_u64, std::uint64_t{1}),
          engine::kMaxLipidGridBins);
      engine::HydrophobicDefectPlan plan(std::move(lip), std::move(ref));
      plan.voxel_size = voxel;
      // An absent pair is assigned as well, which leaves the plan without explicit bounds.
      plan.z_bounds = zb;
      // Three spellings lead to each mode. The comparison is exact and case-sensitive, so
      // "Centers" ends in the error branch, where the text is passed through capped_value before
      // it is quoted.
      if (mode == "voxel_centers" || mode == "voxel-centers" || mode == "centers")
        plan.grid_mode = engine::DefectGridMode::VoxelCenters;
      else if (mode == "lattice_nodes" || mode == "lattice-nodes" || mode == "nodes")
        plan.grid_mode = engine::DefectGridMode::LatticeNodes;
      else
        throw_value_error("unknown hydrophobic_defects grid_mode '" + core::capped_value(mode) +
                          "'");
      // "all" is accepted as another word for "both". The upper and lower leaflets have a single
      // spelling each.
      if (leaflet == "both" || leaflet == "all")
        plan.leaflet = engine::DefectLeaflet::Both;
      else if (leaflet == "upper")
        plan.leaflet = engine::DefectLeaflet::Upper;
      else if (leaflet == "lower")
        plan.leaflet = engine::DefectLeaflet::Lower;
      else
        throw_value_error("unknown hydrophobic_defects leaflet '" + core::capped_value(leaflet) +
                          "'");
      if (mid) engine::hydrophobic_defect_plan_configure(plan, std::move(*mid));
      engine::hydrophobic_defect_plan_set_leaflet_bins(plan, bins);
      // The radii and the scale are written only when given, so None and an omitted argument both
      // keep the engine's values.
      if (probe) plan.probe_radius = *probe;
      if (defect) plan.defect_radius = *defect;
      if (scale) plan.length_scale = *scale;
      return new_plan<DefectClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<DefectClass>(); }
  // The per-voxel results leave as one-dimensional arrays, with the grid size given separately in
  // dims. A caller who wants a three-dimensional grid has to reshape them.
  static Ref convert(engine::PlanOutput&& out) {
    auto* h = std::get_if<engine::out::HydrophobicDefect>(&out);
    if (!h) unexpected_output();
    Ref d = checked(PyDict_New());
    Ref dims = checked(PyList_New(3));
    for (int i = 0; i < 3; ++i) PyList_SET_ITEM(dims.get(), i, make_uint(h->dims[i]).release());
    dict_set(d.get(), "dims", std::move(dims));
    dict_set(d.get(), "voxel_size", make_float(h->voxel_size));
    Ref zb = checked(PyList_New(2));
    // The bounds come back as a list of two floats although they are passed in as a tuple. They
    // have to be converted to a tuple before they can be reused as the z_bounds argument.
    for (int i = 0; i < 2; ++i) PyList_SET_ITEM(zb.get(), i, make_float(h->z_bounds[i]).release());
    dict_set(d.get(), "z_bounds", std::move(zb));
    dict_set(d.get(), "mean", vec_to_array1(std::move(h->mean)));
    dict_set(d.get(), "first", vec_to_array1(std::move(h->first)));
    dict_set(d.get(), "last", vec_to_array1(std::move(h->last)));
    dict_set(d.get(), "min", vec_to_array1(std::move(h->min)));
    dict_set(d.get(), "max", vec_to_array1(std::move(h->max)));
    dict_set(d.get(), "frame_counts", vec_to_array1(std::move(h->frame_counts)));
    dict_set(d.get(), "frame_area", vec_to_array1(std::move(h->frame_area)));
    dict_set(d.get(), "frame_volume", vec_to_array1(std::move(h->frame_volume)));
    dict_set(d.get(), "frame_cluster_count", vec_to_array1(std::move(h->frame_cluster_count)));
    dict_set(d.get(), "frame_largest_cluster", vec_to_array1(std::move(h->frame_largest_cluster)));
    dict_set(d.get(), "max_lifetime", vec_to_array1(std::move(h->max_lifetime)));
    return d;
  }
};

}  // namespace

// The classes above have internal linkage, so this function is their way out of the file. A new
// plan class must be added here, or Python will not find it in the module.
void register_lipid_plans(PyObject* m) {
  py_add_class<DefectClass>(m);
  py_add_class<LeafletClass>(m);
  py_add_class<CurvedLeafletClass>(m);
  py_add_class<ZPositionClass>(m);
  py_add_class<ZThicknessClass>(m);
  py_add_class<ZAngleClass>(m);
  py_add_class<AreaClass>(m);
  py_add_class<FlipFlopClass>(m);
  py_add_class<NeighbourClass>(m);
  py_add_class<NeighbourMatrixClass>(m);
  py_add_class<LargestClusterClass>(m);
  py_add_class<MembraneThicknessClass>(m);
  py_add_class<RegistrationClass>(m);
  py_add_class<MsdClass>(m);
  py_add_class<SccClass>(m);
}

}  // namespace sylo::py
