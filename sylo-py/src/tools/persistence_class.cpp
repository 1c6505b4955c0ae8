// PyPersistenceLengthPlan: registered with the tool functions.
#include "binding/module.hpp"
#include "plans/geometry_support.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/polymer/polymer.hpp"

namespace sylo::py {

namespace {

struct PersistenceLengthClass : PlanClassBase<engine::PersistenceLengthPlan> {
  static constexpr const char* name = "PyPersistenceLengthPlan";
  static constexpr const char* signature = "(selection)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 1> params{{{"selection", true}}};
      auto a = bind("PyPersistenceLengthPlan.__new__()", params, args, kw);
      Engine plan;
      plan.selection = selection_arg("selection", a[0]);
      return new_plan<PersistenceLengthClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<PersistenceLengthClass>(); }
  static Ref convert(engine::PlanOutput&& out) {
    auto* p = std::get_if<engine::out::PersistenceLength>(&out);
    if (!p) unexpected_output();
    Ref d = checked(PyDict_New());
    dict_set(d.get(), "bond_autocorrelation", vec_to_array1(std::move(p->bond_autocorrelation)));
    dict_set(d.get(), "lb", make_float(p->lb));
    dict_set(d.get(), "lp", make_float(p->lp));
    dict_set(d.get(), "fit", vec_to_array1(std::move(p->fit)));
    dict_set(d.get(), "kuhn_length", make_float(p->kuhn_length));
    return d;
  }
};

}  // namespace

bool add_persistence_length_class(PyObject* m, std::string_view name) {
  return add_class_named<PersistenceLengthClass>(m, name);
}

}  // namespace sylo::py
