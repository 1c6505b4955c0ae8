// Docking interaction class: one table row per receptor-ligand event.
#include "binding/module.hpp"
#include "correlation/register.hpp"
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/analysis/docking.hpp"

namespace sylo::py {

namespace {

// Builds a docking plan from a receptor, a ligand and fourteen options, and hands its result out
// as a matrix. tp_new reads the eleven numeric thresholds in one loop, gives the first four to the
// engine's factory function and writes the other seven to fields of the plan it returns. The
// parameter table, the defaults and the value array are tied together by position only, so a
// reordering in one has to be repeated in the others and in the signature text.
struct DockingClass : PlanClassBase<engine::DockingPlan> {
  static constexpr const char* name = "PyDockingPlan";
  static constexpr const char* signature =
      "(receptor, ligand, close_contact_cutoff=4.0, hydrophobic_cutoff=4.0, "
      "hydrogen_bond_cutoff=3.5, "
      "clash_cutoff=2.5, salt_bridge_cutoff=5.5, halogen_bond_cutoff=5.5, "
      "metal_coordination_cutoff=3.5, "
      "cation_pi_cutoff=6.0, pi_pi_cutoff=7.5, hbond_min_angle_deg=120.0, "
      "donor_hydrogen_cutoff=1.25, "
      "allow_missing_hydrogen=False, length_scale=1.0, max_events_per_frame=20000)";
  static constexpr bool with_frame_indices = true;

  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 16> params{{{"receptor", true},
                                                     {"ligand", true},
                                                     {"close_contact_cutoff", false},
                                                     {"hydrophobic_cutoff", false},
                                                     {"hydrogen_bond_cutoff", false},
                                                     {"clash_cutoff", false},
                                                     {"salt_bridge_cutoff", false},
                                                     {"halogen_bond_cutoff", false},
                                                     {"metal_coordination_cutoff", false},
                                                     {"cation_pi_cutoff", false},
                                                     {"pi_pi_cutoff", false},
                                                     {"hbond_min_angle_deg", false},
                                                     {"donor_hydrogen_cutoff", false},
                                                     {"allow_missing_hydrogen", false},
                                                     {"length_scale", false},
                                                     {"max_events_per_frame", false}}};
      auto a = bind("PyDockingPlan.__new__()", params, args, kw);
      core::Selection receptor = selection_arg("receptor", a[0]);
      core::Selection ligand = selection_arg("ligand", a[1]);
      // defaults[i] belongs to params[i + 2], since the two selections come first. For example
      // defaults[9], 120.0, is for hbond_min_angle_deg in slot 11, and defaults[10], 1.25, is for
      // donor_hydrogen_cutoff in slot 12. The signature repeats these numbers for Python's help,
      // so change both together.
      static constexpr double defaults[] = {4.0, 4.0, 3.5, 2.5,   5.5, 5.5,
                                            3.5, 6.0, 7.5, 120.0, 1.25};
      double v[11];
      // Taking the name from params means a conversion error names the argument that was read. The
      // loop ends at slot 12; the three options after it are not all doubles and are read
      // separately.
      for (std::size_t i = 0; i < 11; ++i)
        v[i] = arg_or(params[i + 2].name, a[i + 2], to_double, defaults[i]);
      // arg_or calls its converter with the object alone, while to_bool_as also wants a type name,
      // so the lambda supplies it.
      const bool allow_missing = arg_or(
          "allow_missing_hydrogen", a[13], [](PyObject* o) { return to_bool_as(o, "PyBool"); },
          false);
      const double length_scale = arg_or("length_scale", a[14], to_double, 1.0);
      const std::uint64_t max_events =
          arg_or("max_events_per_frame", a[15], to_u64, std::uint64_t{20000});
      // The factory takes the close contact, hydrophobic, hydrogen bond and clash cutoffs, v[0] to
      // v[3], in that order. All four are doubles, so a swap would compile without complaint.
      Engine p = unwrap(
          engine::docking_plan_new(std::move(receptor), std::move(ligand), v[0], v[1], v[2], v[3]));
      // From here v[4] to v[10] follow the order of the parameter table, not any order the
      // compiler could check.
      p.salt_bridge_cutoff = v[4];
      p.halogen_bond_cutoff = v[5];
      p.metal_coordination_cutoff = v[6];
      p.cation_pi_cutoff = v[7];
      p.pi_pi_cutoff = v[8];
      p.hbond_min_angle_deg = v[9];
      p.donor_hydrogen_cutoff = v[10];
      p.allow_missing_hydrogen = allow_missing;
      p.length_scale = length_scale;
      p.max_events_per_frame = max_events;
      return new_plan<DockingClass>(type, std::move(p));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<DockingClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return matrix_output(std::move(out)); }
};

}  // namespace

void register_docking_plan(PyObject* m) { py_add_class<DockingClass>(m); }

}  // namespace sylo::py
