#pragma once
// `groups(system)` of the plans that group atoms: what names each result
// column's group, in column order.

#include <array>
#include <string>

#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"

namespace sylo::py {

// One dict per group: "segid", "chain", "resid", "resname",
// "insertion_code" (None where the group's atoms differ) and, for
// group_by="atom", "atom".
Ref group_labels_list(const engine::GroupSpec& spec, const core::System& system);
Ref group_labels_list(const engine::Groups& groups, engine::GroupBy by,
                      const core::System& system);

// Class C provides static group_spec(const Engine&), its GroupSpec (or a
// reference to it), and, where its result keeps only some of those groups,
// static Groups listed_groups(const PlanPayload<Engine>&, const Engine&,
// const core::System&), the groups it keeps.
template <class C>
PyObject* plan_groups(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 1> params{{{"system", true}}};
    static const std::string qual = std::string(C::name) + ".groups()";
    auto a = bind(qual.c_str(), params, args, kw);
    auto plan_obj = use_instance<C>(self);
    auto sys = with_arg("system", [&] { return use_instance<PySystemClass>(a[0]); });
    check_held_selections(self, a[0]);
    auto plan = plan_obj->plan.shared();
    auto system = sys->system.shared();
    if constexpr (requires { C::listed_groups(*plan_obj, *plan, *system); })
      return group_labels_list(C::listed_groups(*plan_obj, *plan, *system),
                               C::group_spec(*plan).group_by, *system);
    else
      return group_labels_list(C::group_spec(*plan), *system);
  });
}

template <class C>
PyMethodDef groups_method_def() {
  return {"groups", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&plan_groups<C>)),
          METH_VARARGS | METH_KEYWORDS,
          "groups($self, system)\n--\n\nThe groups of the result's columns, in column order: one "
          "dict per group with its segid, chain, resid, resname and insertion_code (\"\" where it "
          "has none; None where its atoms differ) and, with group_by=\"atom\", the atom's index."};
}

// run and groups.
template <class C>
PyMethodDef* grouped_plan_methods() {
  static PyMethodDef m[] = {
      plan_methods<C>()[0], groups_method_def<C>(), {nullptr, nullptr, 0, nullptr}};
  return m;
}

}  // namespace sylo::py
