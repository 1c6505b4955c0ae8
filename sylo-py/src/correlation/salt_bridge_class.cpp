// Salt-bridge plan class: its run reads the pair tables from the engine
// plan beside the distance series.
#include "binding/module.hpp"
#include "correlation/groups_method.hpp"
#include "correlation/options.hpp"
#include "correlation/register.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/salt_bridge.hpp"

namespace sylo::py {

namespace {

// Turns the engine's numeric pair class into the text that Python sees. A code above 2 gives
// "unknown" instead of an error, so a run still returns its result if the engine adds a class that
// has no text here.
const char* pair_class_text(std::uint8_t c) {
  switch (c) {
    case 0:
      return "plus_plus";
    case 1:
      return "min_min";
    case 2:
      return "plus_min";
    default:
      return "unknown";
  }
}

// This class has its own run because its result comes from two places: the distance series is in
// the engine's output, while the pair tables are left on the plan itself. A converter that is
// handed only the output could not reach those tables.
struct SaltBridgeClass : PlanClassBase<engine::SaltBridgePlan> {
  static constexpr const char* name = "PySaltBridgePlan";
  static constexpr const char* signature =
      "(selection, charges=None, group_by=\"atom\", truncate=None, contact_cutoff=None, "
      "length_scale=None)";
  static constexpr bool with_frame_indices = true;

  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 6> params{{{"selection", true},
                                                    {"charges", false},
                                                    {"group_by", false},
                                                    {"truncate", false},
                                                    {"contact_cutoff", false},
                                                    {"length_scale", false}}};
      auto a = bind("PySaltBridgePlan.__new__()", params, args, kw);
      Engine plan;
      plan.selection = selection_arg("selection", a[0]);
      auto charges = charges_arg(a[1]);
      // Charges left out at construction are not an error: the plan is marked to take them from
      // the system, and its own list stays unset until then.
      const bool from_system = !charges;
      if (charges) plan.charges = std::move(*charges);
      const std::string group_by = arg_or("group_by", a[2], to_string, std::string("atom"));
      plan.truncate = arg_opt("truncate", a[3], to_double);
      plan.contact_cutoff = arg_opt("contact_cutoff", a[4], to_double);
      // An absent length_scale becomes 1.0 at once, while truncate and contact_cutoff stay empty,
      // because run later tests them to decide which keys the result has.
      plan.length_scale = arg_opt("length_scale", a[5], to_double).value_or(1.0);
      plan.group_by = parse_group_by(group_by);
      return new_plan<SaltBridgeClass>(type, std::move(plan), from_system,
                                       charges_named_topology(a[1]));
    });
  }

  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> Ref {
      static constexpr std::array<Param, 5> params{{{"traj", true},
                                                    {"system", true},
                                                    {"chunk_frames", false},
                                                    {"device", false},
                                                    {"frame_indices", false}}};
      auto a = bind("PySaltBridgePlan.run()", params, args, kw);
      auto plan_obj = use_instance<SaltBridgeClass>(self);
      auto traj = with_arg("traj", [&] { return use_instance<PyTrajectoryClass>(a[0]); });
      auto sys = with_arg("system", [&] { return use_instance<PySystemClass>(a[1]); });
      auto chunk = arg_opt("chunk_frames", a[2], to_u64);
      std::string device = arg_or("device", a[3], to_string, std::string("auto"));
      auto frames = arg_opt("frame_indices", a[4], to_frame_index_vec);
      // The exclusive hold lasts to the end of the run, past the engine call. The run writes
      // charges and pair tables into the plan and the code below reads the tables back, so letting
      // go earlier could mix in tables from another run.
      auto plan = plan_obj->plan.exclusive();
      ReaderUse reader(*traj);
      // The system is held only inside this lambda and is released once the engine returns;
      // building the Python result needs the plan but no longer the system.
      engine::PlanOutput out = [&] {
        auto system = sys->system.shared();
        // Must come before the dispatch, which works from the charges stored on the plan.
        charges_for_run<SaltBridgeClass>(*plan_obj, *plan, *system);
        return run_dispatch(*plan, *reader, *system, chunk, device, std::move(frames));
      }();
      auto* ts = std::get_if<engine::out::TimeSeries>(&out);
      if (!ts) unexpected_output();
      const engine::SaltBridgePlan& p = *plan;
      // The flat buffer is later shaped as rows by cols, so its length has to agree first: 10 rows
      // of 3 pairs need exactly 30 values.
      if (ts->rows * ts->cols != ts->data.size())
        throw_runtime_error("invalid saltbr distance shape");
      // The pair count sets the length of the class list and the first dimension of
      // pair_group_index. The loop below reads pair_class at each index under it, so that table
      // must be at least as long.
      const auto P = static_cast<std::int64_t>(p.pair_group_index.size());
      // Pairs are laid end to end for a two-column array: (0, 1) and (0, 2) become 0, 1, 0, 2 with
      // shape (2, 2).
      std::vector<std::uint32_t> pairs;
      pairs.reserve(p.pair_group_index.size() * 2);
      for (const auto& pr : p.pair_group_index) pairs.insert(pairs.end(), pr.begin(), pr.end());
      // Fractions start at zero and are divided only when there are rows, which avoids 0/0 on an
      // empty run. A count of 25 over 100 rows gives 0.25.
      std::vector<float> fraction(p.contact_count.size(), 0.0f);
      if (ts->rows > 0)
        for (std::size_t i = 0; i < fraction.size(); ++i)
          fraction[i] = static_cast<float>(p.contact_count[i]) / static_cast<float>(ts->rows);
      // PyList_SET_ITEM takes over the reference it is given, hence the release() on each new
      // string.
      Ref classes = checked(PyList_New(P));
      for (std::int64_t i = 0; i < P; ++i)
        PyList_SET_ITEM(
            classes.get(), i,
            make_str(pair_class_text(p.pair_class[static_cast<std::size_t>(i)])).release());
      const auto rows = static_cast<std::int64_t>(ts->rows),
                 cols = static_cast<std::int64_t>(ts->cols);
      Ref d = checked(PyDict_New());
      dict_set(d.get(), "time", vec_to_array1(std::move(ts->time)));
      dict_set(d.get(), "distance", vec_to_array(std::move(ts->data), {rows, cols}));
      dict_set(d.get(), "group_labels", string_list(p.group_labels));
      // Tables that belong to the plan are copied, since the plan outlives this call and keeps
      // them; the series buffers are local to the run and can be moved out.
      dict_set(d.get(), "group_charge", vec_to_array1(std::vector<double>(p.group_charge)));
      dict_set(d.get(), "pair_group_index", vec_to_array(std::move(pairs), {P, 2}));
      dict_set(d.get(), "pair_labels", string_list(p.pair_labels));
      dict_set(d.get(), "pair_class", std::move(classes));
      dict_set(d.get(), "min_distance", vec_to_array1(std::vector<float>(p.min_distance)));
      if (p.truncate) dict_set(d.get(), "truncate", make_float(*p.truncate));
      // Without a cutoff the three contact keys are absent from the dictionary, not None, so
      // Python code has to test for them.
      if (p.contact_cutoff) {
        dict_set(d.get(), "contact_cutoff", make_float(*p.contact_cutoff));
        dict_set(d.get(), "contact_count",
                 vec_to_array1(std::vector<std::uint64_t>(p.contact_count)));
        dict_set(d.get(), "contact_fraction", vec_to_array1(std::move(fraction)));
      }
      return d;
    });
  }

  static void take_charges(Engine& plan, std::vector<double> q) { plan.charges = std::move(q); }
  static newfunc constructor() { return &tp_new; }
  // Selection and grouping are separate fields on this plan, so the spec is put together on each
  // call and returned by value. There is no stored spec to refer to.
  static engine::GroupSpec group_spec(const Engine& p) {
    return engine::GroupSpec{p.selection, std::nullopt, p.group_by};
  }
  // The charged groups, which group_labels and pair_group_index name, by
  // the charges a run would take.
  static engine::Groups listed_groups(const PlanPayload<Engine>& payload, const Engine& p,
                                      const core::System& system) {
    // Charges taken from the system are kept in a local list and not written to the plan, so
    // listing groups leaves the plan as it was.
    const std::vector<double> q =
        payload.charges_from_system ? system_charges(name, system, payload.charges_topology)
                                    : p.charges;
    return unwrap(engine::salt_bridge_groups(p.selection, p.group_by, system, q));
  }
  // The table is static because Python keeps pointers into it for as long as the type exists; the
  // null row marks its end.
  static PyMethodDef* methods() {
    static PyMethodDef m[] = {{"run", KWFN(run), METH_VARARGS | METH_KEYWORDS,
                               "run($self, traj, system, chunk_frames=None, device=\"auto\", "
                               "frame_indices=None)\n--\n\n"},
                              groups_method_def<SaltBridgeClass>(),
                              {nullptr, nullptr, 0, nullptr}};
    return m;
  }
};

}  // namespace

void register_salt_bridge_plan(PyObject* m) { py_add_class<SaltBridgeClass>(m); }

}  // namespace sylo::py
