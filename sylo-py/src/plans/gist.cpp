// GIST classes: water counts and orientations per voxel around a solute.
#include "binding/module.hpp"
#include "plans/geometry_support.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/gist/direct/direct.hpp"
#include "sylo/engine/plans/analysis/gist/grid.hpp"

#include <cmath>

namespace sylo::py {

namespace {

// The grid builders refuse zero and negative spacings, cutoffs and paddings; what
// they let through that means nothing is refused here.
double gist_scale_arg(PyObject* o) {
  // The default passes through the same range check as a given value, so the check covers both
  // paths.
  return check_float("length_scale", arg_or("length_scale", o, to_double, 1.0),
                     FloatRange::Positive);
}
double gist_padding_arg(PyObject* o) {
  const double padding = arg_or("padding", o, to_double, 0.5);
  // Only NaN is handed to check_float here; other values go back as given and are left to the grid
  // builder. NaN needs its own test because comparisons with it are false, so an ordinary bound
  // check can let it through.
  if (std::isnan(padding)) check_float("padding", padding);
  return padding;
}

// Reads a sequence of truth values into one byte each, so [True, False, True] becomes 1, 0, 1. The
// str test comes first because PySequence_Fast would accept a str and split it into characters.
// The items are borrowed from `seq`, which therefore has to stay alive until the loop ends.
std::vector<std::uint8_t> to_flag_vec(PyObject* o) {
  if (PyUnicode_Check(o)) refuse_str_as_sequence();
  Ref seq(PySequence_Fast(o, "argument must be a sequence"));
  if (!seq) refuse_conversion(o, "Sequence");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    out.push_back(to_bool(PySequence_Fast_GET_ITEM(seq.get(), i)) ? 1 : 0);
  return out;
}

// Accepts a tuple of exactly three unsigned integers; a list of three is refused as the wrong
// type, and a tuple of another length with a value error. The length test has to precede
// PyTuple_GET_ITEM, which does no bounds checking.
std::array<std::uint64_t, 3> to_u64_tuple3(PyObject* o) {
  if (!PyTuple_Check(o)) refuse_conversion(o, "tuple");
  const Py_ssize_t n = PyTuple_GET_SIZE(o);
  if (n != 3)
    throw_value_error(fmt::format("expected tuple of length {}, but got tuple of length {}", 3, n));
  return {to_u64(PyTuple_GET_ITEM(o, 0)), to_u64(PyTuple_GET_ITEM(o, 1)),
          to_u64(PyTuple_GET_ITEM(o, 2))};
}

// Count and orientation arrays from the voxel matrix; element [ix, iy, iz]
// is voxel (ix, iy, iz) since the voxels run z fastest.
Ref gist_arrays(engine::PlanOutput&& out, const engine::GistGridState& g, const char* shape_msg,
                const char* count_msg, const char* orient_msg) {
  // Each matrix row is one voxel: its count first, then one value per orientation bin. The rows
  // are split into two float arrays, and the origin and frame count are added from the grid state,
  // which gives the tuple (counts, orientations, origin, frames). GistDirectClass picks these
  // items out by position, so their order has to stay.
  auto* m = std::get_if<engine::out::Matrix>(&out);
  if (!m) unexpected_output();
  const std::uint64_t n = g.voxels(), bins = g.orientation_bins;
  // This test guards the unchecked indexing below: it ties the row count to the voxels and the row
  // width to the bins plus the count column.
  if (m->rows != n || m->cols != bins + 1) throw_runtime_error(shape_msg);
  std::vector<float> counts(static_cast<std::size_t>(n)),
      orient(static_cast<std::size_t>(n * bins));
  for (std::size_t v = 0; v < n; ++v) {
    // With 12 bins a row is 13 wide, so voxel 2 has its count at 26 and its bin 3 at 26 + 1 + 3 =
    // 30. That bin lands at 2 * 12 + 3 = 27 in `orient`, which has no count column.
    counts[v] = m->data[v * (bins + 1)];
    for (std::size_t b = 0; b < bins; ++b) orient[v * bins + b] = m->data[v * (bins + 1) + 1 + b];
  }
  const std::uint64_t cdims[3] = {g.dims[0], g.dims[1], g.dims[2]};
  const std::uint64_t odims[4] = {g.dims[0], g.dims[1], g.dims[2], bins};
  // The buffers were sized from voxels() while the arrays are shaped by dims, so the two are
  // compared before either array is built.
  if (!shape_fits(counts.size(), cdims)) throw_runtime_error(count_msg);
  if (!shape_fits(orient.size(), odims)) throw_runtime_error(orient_msg);
  auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  Ref c = vec_to_array(std::move(counts), {i64(g.dims[0]), i64(g.dims[1]), i64(g.dims[2])});
  Ref o =
      vec_to_array(std::move(orient), {i64(g.dims[0]), i64(g.dims[1]), i64(g.dims[2]), i64(bins)});
  Ref origin = checked(Py_BuildValue("(ddd)", g.origin[0], g.origin[1], g.origin[2]));
  Ref frames = make_uint(g.n_frames);
  // PyTuple_Pack takes its own reference to each item, so the local Refs can drop theirs on
  // return.
  return checked(PyTuple_Pack(4, c.get(), o.get(), origin.get(), frames.get()));
}

// Streams the trajectory through the class's plan (no frame_indices: the
// plan selects its frames) and hands plan and output to `make_result`.
template <class C, class F>
PyObject* gist_run(PyObject* self, PyObject* args, PyObject* kw, const char* qualname,
                   F&& make_result) {
  // The body runs inside guard, which the other entry points use as well, so the argument readers
  // may throw freely. Both GIST classes share this sequence and differ only in the class C, the
  // name used in messages and the result builder.
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 4> params{
        {{"traj", true}, {"system", true}, {"chunk_frames", false}, {"device", false}}};
    auto a = bind(qualname, params, args, kw);
    auto obj = use_instance<C>(self);
    auto traj = with_arg("traj", [&] { return use_instance<PyTrajectoryClass>(a[0]); });
    auto sys = with_arg("system", [&] { return use_instance<PySystemClass>(a[1]); });
    auto chunk = arg_opt("chunk_frames", a[2], to_u64);
    std::string device = arg_or("device", a[3], to_string, std::string("auto"));
    // The arguments are converted before the plan is taken for exclusive use, so a refused
    // argument leaves it untouched. The hold lasts until `make_result` has returned, because the
    // result is read from the state the run left in the plan as well as from the output.
    auto plan = obj->plan.exclusive();
    ReaderUse reader(*traj);
    engine::PlanOutput out = [&] {
      // The shared hold on the system ends with this lambda, before the result arrays are built.
      // run_dispatch is called directly here, without the charge and chunk selection steps of
      // run_plan_on.
      auto system = sys->system.shared();
      return run_dispatch(*plan, *reader, *system, chunk, device, std::nullopt);
    }();
    return make_result(*obj, *plan, std::move(out));
  });
}

PyMethodDef gist_run_method(PyCFunctionWithKeywords fn) {
  // Python calls the function with three arguments because of METH_KEYWORDS, though the table
  // field has the two-argument type; the step through void (*)() makes the change of type
  // explicit. The "--" line in the text ends the signature that Python shows for the method.
  return {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
          METH_VARARGS | METH_KEYWORDS,
          "run($self, traj, system, chunk_frames=None, device=\"auto\")\n--\n\n"};
}

// Python class for the plan that counts waters and bins their orientations. The constructor fixes
// the grid, the frames and the frame limit; run then streams a trajectory and returns the
// four-item tuple of gist_arrays. It has its own run method in place of plan_methods, since the
// result needs the plan as well as the output.
struct GistGridClass : PlanClassBase<engine::GistGridPlan> {
  static constexpr const char* name = "PyGistGridPlan";
  static constexpr const char* signature =
      "(oxygen_indices, hydrogen1_indices, hydrogen2_indices, orientation_valid, solute_selection, "
      "spacing, "
      "orientation_bins=12, length_scale=1.0, padding=0.5, origin=None, dims=None, "
      "frame_indices=None, "
      "max_frames=None)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // The position in this table is the index into `a` below, so `spacing`, sixth here, is read
      // as a[5]. Adding or moving a parameter means changing the reads and the signature text
      // together.
      static constexpr std::array<Param, 13> params{{{"oxygen_indices", true},
                                                     {"hydrogen1_indices", true},
                                                     {"hydrogen2_indices", true},
                                                     {"orientation_valid", true},
                                                     {"solute_selection", true},
                                                     {"spacing", true},
                                                     {"orientation_bins", false},
                                                     {"length_scale", false},
                                                     {"padding", false},
                                                     {"origin", false},
                                                     {"dims", false},
                                                     {"frame_indices", false},
                                                     {"max_frames", false}}};
      auto a = bind("PyGistGridPlan.__new__()", params, args, kw);
      auto ox = arg_req("oxygen_indices", a[0], to_u32_vec);
      auto h1 = arg_req("hydrogen1_indices", a[1], to_u32_vec);
      auto h2 = arg_req("hydrogen2_indices", a[2], to_u32_vec);
      auto valid = arg_req("orientation_valid", a[3], to_flag_vec);
      core::Selection solute = selection_arg("solute_selection", a[4]);
      double spacing = *refuse_infinity("spacing", arg_req("spacing", a[5], to_double));
      std::uint64_t bins = arg_or("orientation_bins", a[6], to_u64, std::uint64_t{12});
      double scale = gist_scale_arg(a[7]);
      double padding = gist_padding_arg(a[8]);
      auto origin = check_floats("origin", arg_opt("origin", a[9], to_f64_tuple3));
      auto dims = arg_opt("dims", a[10], to_u64_tuple3);
      auto frames = arg_opt("frame_indices", a[11], to_frame_index_vec);
      auto max_frames = arg_opt("max_frames", a[12], to_u64);
      // Either both are given and the grid is used as stated, or neither is and the builder works
      // it out from the spacing and padding. One alone is refused, which also makes it enough to
      // test `origin` below before both are dereferenced. With an explicit grid the padding is
      // still converted and checked, but it is not passed on.
      if (origin.has_value() != dims.has_value())
        throw_runtime_error("gist grid requires both origin+dims or neither");
      auto plan = origin ? unwrap(engine::gist_grid_plan_new(
                               std::move(ox), std::move(h1), std::move(h2), std::move(valid),
                               std::move(solute), *origin, *dims, spacing, bins))
                         : unwrap(engine::gist_grid_plan_new_padded(
                               std::move(ox), std::move(h1), std::move(h2), std::move(valid),
                               std::move(solute), spacing, padding, bins));
      // The builders take neither the scale nor the frame limit, so both are set on the finished
      // plan before it is moved into the Python object.
      plan.length_scale = scale;
      plan.max_frames = max_frames;
      // Without the argument the setter is not called at all, which differs from passing an empty
      // list.
      if (frames) {
        std::vector<std::uint64_t> wanted;
        for (std::int64_t f : *frames) {
          // The sign is tested before the cast, since -1 would turn into 18446744073709551615. For
          // [0, 5, -1] the constructor fails on the third value, before the list reaches the plan
          // and before an object is made.
          if (f < 0) throw_runtime_error("gist frame_indices must be non-negative");
          wanted.push_back(static_cast<std::uint64_t>(f));
        }
        engine::gist_grid_plan_set_frame_indices(plan, std::move(wanted));
      }
      return new_plan<GistGridClass>(type, std::move(plan));
    });
  }
  // The plan is handed over as the grid state, so dims, origin and frame count are those that hold
  // after the run.
  static Ref convert_with(engine::GistGridPlan& plan, engine::PlanOutput&& out) {
    return gist_arrays(std::move(out), plan, "gist grid output shape mismatch",
                       "invalid gist count shape", "invalid gist orientation shape");
  }
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return gist_run<GistGridClass>(self, args, kw, "PyGistGridPlan.run()",
                                   [](auto&, auto& plan, auto&& out) {
                                     return convert_with(plan, std::move(out));
                                   });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() {
    // The type keeps a pointer to this table, so it has to be static; the null entry marks its
    // end.
    static PyMethodDef m[] = {gist_run_method(&run), {nullptr, nullptr, 0, nullptr}};
    return m;
  }
};

// Reads a sequence of five-item tuples: two unsigned 32-bit integers, then three doubles, as in
// (3, 7, 0.1, 0.3, 0.5). An inner list is refused, and so is a tuple of another length. An empty
// sequence gives an empty vector.
std::vector<engine::GistException> to_exceptions(PyObject* o) {
  if (PyUnicode_Check(o)) refuse_str_as_sequence();
  Ref seq(PySequence_Fast(o, "argument must be a sequence"));
  if (!seq) refuse_conversion(o, "Sequence");
  std::vector<engine::GistException> out;
  // PySequence_Fast returns a list as itself, not as a copy, so reading the size on each pass
  // follows the list's current length.
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.get()); ++k) {
    PyObject* t = PySequence_Fast_GET_ITEM(seq.get(), k);
    if (!PyTuple_Check(t)) refuse_conversion(t, "tuple");
    if (PyTuple_GET_SIZE(t) != 5)
      throw_value_error(fmt::format("expected tuple of length {}, but got tuple of length {}", 5,
                                    PyTuple_GET_SIZE(t)));
    out.push_back({to_u32(PyTuple_GET_ITEM(t, 0)), to_u32(PyTuple_GET_ITEM(t, 1)),
                   to_double(PyTuple_GET_ITEM(t, 2)), to_double(PyTuple_GET_ITEM(t, 3)),
                   to_double(PyTuple_GET_ITEM(t, 4))});
  }
  return out;
}

// Copies the vector before handing it over, because vec_to_array1 is given a vector to consume and
// the plan has to keep its own.
template <class T>
Ref list_array(const std::vector<T>& v) {
  return vec_to_array1(std::vector<T>(v));
}

// Python class for the plan that adds direct energies to the voxel counts. It shares gist_run and
// gist_arrays with the grid class, but declares Engine, Payload and getset itself instead of
// deriving from PlanClassBase. The result is a tuple of 16 items whose length and order do not
// depend on the recording flags.
struct GistDirectClass {
  using Engine = engine::GistDirectPlan;
  using Payload = PlanPayload<engine::GistDirectPlan>;  // the record flags stand in the plan
  static PyGetSetDef* getset() { return nullptr; }
  static constexpr const char* name = "PyGistDirectPlan";
  static constexpr const char* signature =
      "(oxygen_indices, hydrogen1_indices, hydrogen2_indices, orientation_valid, water_offsets, "
      "water_atoms, "
      "solute_indices, charges, sigmas, epsilons, exceptions, spacing, cutoff, periodic, "
      "orientation_bins=12, "
      "length_scale=1.0, padding=0.5, frame_indices=None, max_frames=None, "
      "record_frame_energies=False, "
      "record_pme_frame_totals=False)";
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // As in the grid class, the order here gives the indices into `a`: `cutoff` is a[12] and the
      // last flag is a[20].
      static constexpr std::array<Param, 21> params{{{"oxygen_indices", true},
                                                     {"hydrogen1_indices", true},
                                                     {"hydrogen2_indices", true},
                                                     {"orientation_valid", true},
                                                     {"water_offsets", true},
                                                     {"water_atoms", true},
                                                     {"solute_indices", true},
                                                     {"charges", true},
                                                     {"sigmas", true},
                                                     {"epsilons", true},
                                                     {"exceptions", true},
                                                     {"spacing", true},
                                                     {"cutoff", true},
                                                     {"periodic", true},
                                                     {"orientation_bins", false},
                                                     {"length_scale", false},
                                                     {"padding", false},
                                                     {"frame_indices", false},
                                                     {"max_frames", false},
                                                     {"record_frame_energies", false},
                                                     {"record_pme_frame_totals", false}}};
      auto a = bind("PyGistDirectPlan.__new__()", params, args, kw);
      auto ox = arg_req("oxygen_indices", a[0], to_u32_vec);
      auto h1 = arg_req("hydrogen1_indices", a[1], to_u32_vec);
      auto h2 = arg_req("hydrogen2_indices", a[2], to_u32_vec);
      auto valid = arg_req("orientation_valid", a[3], to_flag_vec);
      auto offsets32 = arg_req("water_offsets", a[4], to_u32_vec);
      auto water_atoms = arg_req("water_atoms", a[5], to_u32_vec);
      auto solute = arg_req("solute_indices", a[6], to_u32_vec);
      auto charges = arg_req("charges", a[7], to_f64_vec);
      auto sigmas = arg_req("sigmas", a[8], to_f64_vec);
      auto epsilons = arg_req("epsilons", a[9], to_f64_vec);
      auto exceptions = arg_req("exceptions", a[10], to_exceptions);
      double spacing = *refuse_infinity("spacing", arg_req("spacing", a[11], to_double));
      double cutoff = *refuse_infinity("cutoff", arg_req("cutoff", a[12], to_double));
      bool periodic = arg_req("periodic", a[13], to_bool);
      std::uint64_t bins = arg_or("orientation_bins", a[14], to_u64, std::uint64_t{12});
      double scale = gist_scale_arg(a[15]);
      double padding = gist_padding_arg(a[16]);
      auto frames = arg_opt("frame_indices", a[17], to_frame_index_vec);
      auto max_frames = arg_opt("max_frames", a[18], to_u64);
      bool rec_frames = arg_or("record_frame_energies", a[19], to_bool, false);
      bool rec_pme = arg_or("record_pme_frame_totals", a[20], to_bool, false);
      // The offsets are read as 32-bit integers, but the builder takes 64-bit ones; widening keeps
      // each value and the order.
      std::vector<std::uint64_t> offsets(offsets32.begin(), offsets32.end());
      // The builder takes padding and bins before the cutoff, unlike the Python signature.
      // Spacing, padding and cutoff are all doubles, and charges, sigmas and epsilons are all
      // vectors of doubles, so two swapped arguments would still compile.
      auto plan = unwrap(engine::gist_direct_plan_new(
          std::move(ox), std::move(h1), std::move(h2), std::move(valid), std::move(offsets),
          std::move(water_atoms), std::move(solute), std::move(charges), std::move(sigmas),
          std::move(epsilons), exceptions, spacing, padding, bins, cutoff, periodic));
      plan.length_scale = scale;
      // Both flags have to be on the plan before a run; convert_with reads them back afterwards to
      // decide which arrays to fill.
      plan.record_frame_energies = rec_frames;
      plan.record_pme_frame_totals = rec_pme;
      plan.max_frames = max_frames;
      if (frames) {
        std::vector<std::uint64_t> wanted;
        for (std::int64_t f : *frames) {
          if (f < 0) throw_runtime_error("gist frame_indices must be non-negative");
          wanted.push_back(static_cast<std::uint64_t>(f));
        }
        engine::gist_grid_plan_set_frame_indices(plan, std::move(wanted));
      }
      // Only the cell is given, so the payload's two charge flags keep their false defaults: this
      // plan got its charges as a constructor argument.
      return create_instance<GistDirectClass>(
          Payload{UseCell<engine::GistDirectPlan>(std::move(plan))},
          type);
    });
  }
  static Ref convert_with(engine::GistDirectPlan& plan_ref, engine::PlanOutput&& out) {
    auto* plan = &plan_ref;
    // Building the grid part first means an output of the wrong shape is refused before the
    // energies are copied.
    Ref grid = gist_arrays(std::move(out), *plan, "gist direct output shape mismatch",
                           "invalid gist direct count shape",
                           "invalid gist direct orientation shape");
    auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    const auto& d = plan->dims;
    // The energies are copied, not moved, so the plan still holds them after the result is
    // returned. Unlike the counts, they stay in double precision.
    Ref esw = vec_to_array(std::vector<double>(plan->energy_sw_direct),
                           {i64(d[0]), i64(d[1]), i64(d[2])});
    Ref eww = vec_to_array(std::vector<double>(plan->energy_ww_direct),
                           {i64(d[0]), i64(d[1]), i64(d[2])});
    const bool rf = plan->record_frame_energies, rp = plan->record_pme_frame_totals;
    // Slots 0 and 1 hold counts and orientations, 2 and 3 the energy grids, 4 and 5 origin and
    // frame count, 6 and 7 the totals. Slots 8 to 13 are filled with record_frame_energies, 14 and
    // 15 with record_pme_frame_totals. A part that was not recorded becomes an empty array of the
    // same element type, so later positions do not shift. PyTuple_GET_ITEM only borrows, hence the
    // new references for the items taken from `grid`.
    Ref items[16] = {
        Ref(Py_NewRef(PyTuple_GET_ITEM(grid.get(), 0))),
        Ref(Py_NewRef(PyTuple_GET_ITEM(grid.get(), 1))),
        std::move(esw),
        std::move(eww),
        Ref(Py_NewRef(PyTuple_GET_ITEM(grid.get(), 2))),
        Ref(Py_NewRef(PyTuple_GET_ITEM(grid.get(), 3))),
        make_float(plan->direct_sw_total),
        make_float(plan->direct_ww_total),
        rf ? list_array(plan->direct_sw_frame) : vec_to_array1(std::vector<double>{}),
        rf ? list_array(plan->direct_ww_frame) : vec_to_array1(std::vector<double>{}),
        rf ? list_array(plan->frame_offsets) : vec_to_array1(std::vector<std::uint64_t>{}),
        rf ? list_array(plan->frame_cells) : vec_to_array1(std::vector<std::uint32_t>{}),
        rf ? list_array(plan->frame_sw) : vec_to_array1(std::vector<double>{}),
        rf ? list_array(plan->frame_ww) : vec_to_array1(std::vector<double>{}),
        rp ? list_array(plan->pme_sw_frame) : vec_to_array1(std::vector<double>{}),
        rp ? list_array(plan->pme_ww_frame) : vec_to_array1(std::vector<double>{})};
    Ref tuple = checked(PyTuple_New(16));
    // PyTuple_SET_ITEM takes over the reference it is given, so each Ref has to release its own;
    // otherwise the object would be released twice.
    for (int i = 0; i < 16; ++i) PyTuple_SET_ITEM(tuple.get(), i, items[i].release());
    return tuple;
  }
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return gist_run<GistDirectClass>(self, args, kw, "PyGistDirectPlan.run()",
                                     [](auto&, auto& plan, auto&& out) {
                                       return convert_with(plan, std::move(out));
                                     });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() {
    static PyMethodDef m[] = {gist_run_method(&run), {nullptr, nullptr, 0, nullptr}};
    return m;
  }
};

}  // namespace

// Tries the two names in turn and stops at the first match; another name adds nothing and returns
// false.
bool add_gist_class(PyObject* m, std::string_view name) {
  return add_class_named<GistGridClass, GistDirectClass>(m, name);
}

}  // namespace sylo::py
