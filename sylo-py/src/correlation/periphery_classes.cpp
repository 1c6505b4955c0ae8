// Wavelet and chirality plan classes.
#include "binding/module.hpp"
#include "correlation/register.hpp"
#include "plans/geometry_support.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/periphery.hpp"

namespace sylo::py {

namespace {

// Couples the engine's wavelet plan to a Python type: tp_new fills the plan from the arguments,
// and convert turns what a run yields into a Python object.
struct WaveletClass : PlanClassBase<engine::WaveletPlan> {
  static constexpr const char* name = "PyWaveletPlan";
  static constexpr const char* signature = "(sel_a, sel_b, mass_weighted=False, pbc=\"none\")";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // The order here fixes the meaning of a[0] to a[3] and has to match the signature string.
      static constexpr std::array<Param, 4> params{
          {{"sel_a", true}, {"sel_b", true}, {"mass_weighted", false}, {"pbc", false}}};
      auto a = bind("PyWaveletPlan.__new__()", params, args, kw);
      Engine plan;
      plan.sel_a = selection_arg("sel_a", a[0]);
      plan.sel_b = selection_arg("sel_b", a[1]);
      plan.mass_weighted = arg_or("mass_weighted", a[2], to_bool, false);
      // The default is the text "none", so an omitted pbc takes the same path through parse_pbc as
      // one given by the caller.
      const std::string pbc = arg_or("pbc", a[3], to_string, std::string("none"));
      plan.pbc = parse_pbc(pbc);
      return new_plan<WaveletClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<WaveletClass>(); }
  // The output is passed on whole as an rvalue; matrix_output does the conversion for both classes
  // here, so a change to it affects both.
  static Ref convert(engine::PlanOutput&& out) { return matrix_output(std::move(out)); }
};

// A sequence (not a str) of 4-tuples of PySelection objects.
std::vector<std::array<core::Selection, 4>> selection_groups(PyObject* o) {
  // Must come before the sequence test, which a str would pass.
  if (PyUnicode_Check(o)) refuse_str_as_sequence();
  if (!PySequence_Check(o)) refuse_conversion(o, "Sequence");
  // Owns the list or tuple whose borrowed items the loop reads, including a temporary list made
  // from another kind of sequence.
  Ref seq(checked(PySequence_Fast(o, "expected a sequence")));
  std::vector<std::array<core::Selection, 4>> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    // The container may be a list, but each group inside it must be a tuple.
    if (!PyTuple_Check(item)) refuse_conversion(item, "PyTuple");
    // Has to precede the inner loop, which reads items 0 to 3 with the unchecked PyTuple_GET_ITEM;
    // a group of three selections ends here with ValueError.
    if (PyTuple_GET_SIZE(item) != 4)
      throw_value_error(fmt::format("expected tuple of length {}, but got tuple of length {}", 4,
                                    PyTuple_GET_SIZE(item)));
    std::array<core::Selection, 4> g;
    for (Py_ssize_t k = 0; k < 4; ++k) {
      // u lasts for one pass of the loop, so the group stores its own core::Selection built from
      // it. The tuple order is kept: item k becomes g[k].
      auto u = use_instance<PySelectionClass>(PyTuple_GET_ITEM(item, k));
      g[static_cast<std::size_t>(k)] = core::Selection(*u);
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Takes groups of four selections instead of two separate ones, and has no pbc argument.
struct CheckChiralityClass : PlanClassBase<engine::CheckChiralityPlan> {
  static constexpr const char* name = "PyCheckChiralityPlan";
  static constexpr const char* signature = "(groups, mass_weighted=False)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 2> params{{{"groups", true}, {"mass_weighted", false}}};
      auto a = bind("PyCheckChiralityPlan.__new__()", params, args, kw);
      Engine plan;
      // The one required argument. An error in any group aborts the conversion, so no partly
      // filled plan reaches new_plan.
      plan.groups = arg_req("groups", a[0], selection_groups);
      plan.mass_weighted = arg_or("mass_weighted", a[1], to_bool, false);
      return new_plan<CheckChiralityClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<CheckChiralityClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return matrix_output(std::move(out)); }
};

}  // namespace

// Separate steps, so each class can be added to a module without the other.
void register_wavelet_plan(PyObject* m) { py_add_class<WaveletClass>(m); }
void register_check_chirality_plan(PyObject* m) { py_add_class<CheckChiralityClass>(m); }

}  // namespace sylo::py
