// Fluctuation classes (RMSF, B-factors, displacement tensors) and
// per-residue RMSD.
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/rms.hpp"

namespace sylo::py {

namespace {

// Shared by each FluctFamily class, whose constructors take the same single required argument.
constexpr std::array<Param, 1> kSelectionOnly{{{"selection", true}}};

// Self supplies the Python name used in argument errors, EngineT the plan to fill, and MatrixOut
// is passed on to GeometryClass. A derived class therefore adds only its name.
template <class Self, class EngineT, bool MatrixOut>
struct FluctFamily : GeometryClass<Self, EngineT, true, MatrixOut> {
  static constexpr const char* signature = "(selection)";
  static constexpr const std::array<Param, 1>& params = kSelectionOnly;
  static EngineT build(const std::array<PyObject*, 1>& a) {
    EngineT p;
    // Some engine plans keep their selection inside a nested rmsf member, others hold it directly.
    // The test is made at compile time on EngineT, and the branch not taken is never instantiated,
    // so it may name a member the type lacks.
    if constexpr (requires { p.rmsf; })
      p.rmsf.selection = atoms_arg(Self::name, "selection", a[0]);
    else
      p.selection = atoms_arg(Self::name, "selection", a[0]);
    return p;
  }
};

struct RmsfClass : FluctFamily<RmsfClass, engine::RmsfPlan, false> {
  static constexpr const char* name = "PyRmsfPlan";
};
struct BfactorsClass : FluctFamily<BfactorsClass, engine::BfactorsPlan, false> {
  static constexpr const char* name = "PyBfactorsPlan";
};
struct AtomicFluctClass : FluctFamily<AtomicFluctClass, engine::AtomicFluctPlan, false> {
  static constexpr const char* name = "PyAtomicFluctPlan";
};
// The one member of the family that passes true for MatrixOut.
struct AtomicAdpClass : FluctFamily<AtomicAdpClass, engine::AtomicAdpPlan, true> {
  static constexpr const char* name = "PyAtomicAdpPlan";
};

struct RmsdPerResClass : GeometryClass<RmsdPerResClass, engine::RmsdPerResPlan, true, true> {
  static constexpr const char* name = "PyRmsdPerResPlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", align=True)";
  static constexpr std::array<Param, 3> params{
      {{"selection", true}, {"reference", false}, {"align", false}}};
  // The reference text is turned into a mode only after align has been converted, so if both would
  // fail, align is reported first.
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    p.selection = atoms_arg(name, "selection", a[0]);
    const std::string ref = arg_or("reference", a[1], to_string, std::string("topology"));
    p.align = arg_or("align", a[2], to_bool, true);
    p.reference_mode = reference_arg(ref);
    return p;
  }
  // (residue ids as int32, the (frames, residues) matrix)
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return plan_run_with<RmsdPerResClass>(self, args, kw, "run",
                                          [](Engine& p, engine::PlanOutput&& out) {
                                            Ref m = matrix_output(std::move(out));
                                            // Copied, because the array takes over the vector it
                                            // is given; the plan's own residue_ids stay intact.
                                            std::vector<std::int32_t> ids = p.residue_ids;
                                            Ref ids_arr = vec_to_array1(std::move(ids));
                                            // PyTuple_Pack takes its own references, so both Refs
                                            // may release theirs on return.
                                            return checked(PyTuple_Pack(2, ids_arr.get(), m.get()));
                                          });
  }
  static PyMethodDef* methods() {
    // Static because the interpreter keeps pointers into the table; the null entry marks its end.
    static PyMethodDef m[] = {
        {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run)),
         METH_VARARGS | METH_KEYWORDS,
         "run($self, traj, system, chunk_frames=None, device=\"auto\", frame_indices=None)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr}};
    return m;
  }
};

}  // namespace

bool add_rms_class(PyObject* m, std::string_view name) {
  return add_class_named<RmsfClass, BfactorsClass, AtomicFluctClass, AtomicAdpClass,
                         RmsdPerResClass>(m, name);
}

}  // namespace sylo::py
