// Surface-area classes: PySurfPlan (lcpo, sasa, bbox) and PyMolSurfPlan
// (sasa, bbox), with the detailed sampled-sphere result as a tuple.
#include "binding/module.hpp"
#include "correlation/register.hpp"
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"
#include "sylo/engine/plans/analysis/surf.hpp"

namespace sylo::py {

// Both constructors go through here, so they accept the same three names. An unknown name raises a
// runtime error, not the ValueError that a bad sphere point count gives.
engine::RadiiMode py_parse_radii_mode(std::string_view text) {
  auto mode = engine::parse_radii_mode(text);
  if (!mode) throw_runtime_error("radii_mode must be 'gb', 'parse', or 'vdw'");
  return *mode;
}

// (total, atom areas (frames, atoms), volume, residue areas (frames,
// residues), residue ids, n_frames, n_atoms); None for each empty list but
// the totals.
Ref py_surface_detail_to_tuple(engine::out::SurfaceDetail d) {
  Ref total = vec_to_array1(std::move(d.total));
  // None depends on the list being empty, not on which options were asked for. Moving the lists
  // out leaves the plain counts in d intact, so they can shape the arrays here and still be
  // returned below.
  Ref atoms = d.atom_area.empty() ? Ref::borrow(Py_None)
                                  : matrix_to_array(std::move(d.atom_area), d.frames, d.n_atoms);
  Ref volume = d.volume.empty() ? Ref::borrow(Py_None) : vec_to_array1(std::move(d.volume));
  Ref residues = d.residue_area.empty()
                     ? Ref::borrow(Py_None)
                     : matrix_to_array(std::move(d.residue_area), d.frames, d.n_residues);
  Ref ids = d.residue_ids.empty() ? Ref::borrow(Py_None) : vec_to_array1(std::move(d.residue_ids));
  Ref frames = make_uint(d.frames), n_atoms = make_uint(d.n_atoms);
  // PyTuple_Pack takes its own reference to each item, so the local Refs keep theirs and drop them
  // as usual; a release() here would leak.
  return checked(PyTuple_Pack(7, total.get(), atoms.get(), volume.get(), residues.get(), ids.get(),
                              frames.get(), n_atoms.get()));
}

namespace {

float narrow(double v) { return static_cast<float>(v); }

// A negative probe radius acts as 0 in the engine; NaN and infinities mean nothing.
float probe_radius_arg(PyObject* o) {
  // No range is passed to the check, so a negative radius gets through, unlike nbrcut, which has
  // to be positive. The check sees the double, before it is narrowed to float.
  return narrow(check_float("probe_radius", arg_or("probe_radius", o, to_double, 1.4)));
}
// The offset is signed: it may shrink the radii.
float offset_arg(PyObject* o) {
  return narrow(check_float("offset", arg_or("offset", o, to_double, 0.0)));
}

// LCPO's radii are the atoms' own plus the 1.4 Å probe (what cpptraj's surf
// uses); the sampled spheres take the probe from probe_radius instead.
constexpr double kLcpoOffset = 1.4;

// Values are read as doubles and then narrowed one by one, keeping order and length. Whether the
// length suits the selection is not checked here.
std::vector<float> radii_list(PyObject* o) {
  refuse_str_list(o);
  std::vector<double> v = to_f64_vec(o);
  return std::vector<float>(v.begin(), v.end());
}

// The sphere is built whole before the first frame: a count no machine can
// hold is refused at construction.
void sphere_points_check(std::string_view plan, std::uint64_t n) {
  // The engine helper returns a message only when the count is unacceptable. Both constructors
  // call this right after reading the count, before any plan exists.
  if (auto p = engine::given_count_problem(plan, "n_sphere_points", n, engine::kMaxSpherePoints))
    throw_value_error(*p);
}

// The settings both constructors read, in the order of their own signature.
struct SurfArgs {
  core::Selection selection;
  std::string algorithm;
  float probe_radius = 1.4f;
  std::uint64_t n_sphere_points = 64;
  // Empty means that no radii were given, which stays distinct from a list of length zero.
  std::optional<std::vector<float>> radii;
  // PyMolSurfPlan has no nbrcut argument, so its plans carry the 2.5 set here.
  float offset = 0.0f, nbrcut = 2.5f;
  std::optional<core::Selection> solute;
  std::string radii_mode;
  bool atom_area = false, volume = false, residue_area = false;
};

// The settings other than the selections and the radii.
void fill_settings(engine::SurfPlan& p, const SurfArgs& a, engine::SurfaceAlgorithm algorithm,
                   engine::RadiiMode mode) {
  // Reads none of the members that the constructors move away (selection, solute, radii), so it
  // may be called after the selection has gone. A MolSurfPlan also binds to the SurfPlan
  // reference, which lets both classes share these assignments; a new common setting belongs here.
  p.algorithm = algorithm;
  p.probe_radius = a.probe_radius;
  p.offset = a.offset;
  p.nbrcut = a.nbrcut;
  engine::surf_plan_with_sphere_points(p, a.n_sphere_points);
  p.radii_mode = mode;
  p.atom_area = a.atom_area;
  p.volume = a.volume;
  p.residue_area = a.residue_area;
}

// The engine answers with either a plain series, which becomes one array, or a detailed result,
// which becomes the seven-item tuple. Python callers therefore get one of two return types from
// the same method.
Ref surf_output(engine::PlanOutput&& out) {
  if (auto* s = std::get_if<engine::out::Series>(&out)) return vec_to_array1(std::move(s->values));
  if (auto* d = std::get_if<engine::out::SurfaceDetail>(&out))
    return py_surface_detail_to_tuple(std::move(*d));
  unexpected_output();
}

// Chunks sized by the selection when the plan will read only its atoms.
ChunkSelection surf_chunk_selection(const engine::SurfPlan& p) {
  // With a solute selection or LCPO the plan needs atoms outside its selection, so the default
  // value is returned and the chunk is not sized by the selection. Sizing by it would count too
  // few atoms per frame.
  if (p.solute_selection || p.algorithm == engine::SurfaceAlgorithm::Lcpo) return {};
  return selected_chunk(p.selection);
}

// Arguments are first gathered in a SurfArgs, then the algorithm name is resolved, and only then
// is the engine plan built, so a bad argument raises before there is a plan to hand over.
struct SurfClass : PlanClassBase<engine::SurfPlan> {
  static constexpr const char* name = "PySurfPlan";
  static constexpr const char* signature =
      "(selection, algorithm=\"lcpo\", probe_radius=1.4, n_sphere_points=64, radii=None, "
      "offset=None, nbrcut=2.5, "
      "solute_selection=None, radii_mode=\"gb\", atom_area=False, volume=False, "
      "residue_area=False)";
  static constexpr bool with_frame_indices = true;
  // The position of each entry is the index used on a[] in tp_new, so adding or moving one means
  // renumbering the reads and changing the signature text too. The same name can sit elsewhere in
  // the sibling class: solute_selection is 7 here and 10 in MolSurfClass.
  static constexpr std::array<Param, 12> params{{{"selection", true},
                                                 {"algorithm", false},
                                                 {"probe_radius", false},
                                                 {"n_sphere_points", false},
                                                 {"radii", false},
                                                 {"offset", false},
                                                 {"nbrcut", false},
                                                 {"solute_selection", false},
                                                 {"radii_mode", false},
                                                 {"atom_area", false},
                                                 {"volume", false},
                                                 {"residue_area", false}}};

  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      auto a = bind("PySurfPlan.__new__()", params, args, kw);
      SurfArgs s;
      s.selection = selection_arg("selection", a[0]);
      s.algorithm = arg_or("algorithm", a[1], pystring, std::string("lcpo"));
      s.probe_radius = probe_radius_arg(a[2]);
      s.n_sphere_points = arg_or("n_sphere_points", a[3], to_u64, std::uint64_t{64});
      sphere_points_check("surf", s.n_sphere_points);
      s.radii = arg_opt("radii", a[4], radii_list);
      // Index 5, the offset, is skipped at this point because its default depends on the
      // algorithm, which is not yet resolved.
      s.nbrcut = narrow(check_float("nbrcut", arg_or("nbrcut", a[6], to_double, 2.5),
                                    FloatRange::Positive));
      s.solute = opt_selection_arg("solute_selection", a[7]);
      s.radii_mode = arg_or("radii_mode", a[8], pystring, std::string("gb"));
      s.atom_area = arg_or("atom_area", a[9], pybool, false);
      s.volume = arg_or("volume", a[10], pybool, false);
      s.residue_area = arg_or("residue_area", a[11], pybool, false);
      // Each branch either sets alg or throws, so it has a value by the time the offset is chosen.
      // An absent offset becomes 1.4 for lcpo and 0 for sasa and bbox, while an explicit 0.0 with
      // lcpo stays 0 and so leaves the probe out of the radii.
      engine::SurfaceAlgorithm alg;
      if (s.algorithm == "bbox")
        alg = engine::SurfaceAlgorithm::Bbox;
      else if (s.algorithm == "lcpo")
        alg = engine::SurfaceAlgorithm::Lcpo;
      else if (s.algorithm == "sasa")
        alg = engine::SurfaceAlgorithm::Sasa;
      else
        throw_runtime_error("algorithm must be 'bbox', 'lcpo', or 'sasa'");
      // None, the signature's default, stands for the algorithm's own.
      s.offset = is_absent(a[5]) ? narrow(alg == engine::SurfaceAlgorithm::Lcpo ? kLcpoOffset : 0.0)
                                 : offset_arg(a[5]);
      const engine::RadiiMode mode = py_parse_radii_mode(s.radii_mode);
      engine::SurfPlan p;
      p.selection = std::move(s.selection);
      fill_settings(p, s, alg, mode);
      // Radii and solute are handed over as optionals even when empty, so the engine helpers are
      // told that nothing was given.
      engine::surf_plan_with_radii(p, std::move(s.radii));
      engine::surf_plan_configure(p, std::move(s.solute));
      return new_plan<SurfClass>(type, std::move(p));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<SurfClass>(); }
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return surf_chunk_selection(p);
  }
  static Ref convert(engine::PlanOutput&& out) { return surf_output(std::move(out)); }
};

// Shares the settings, chunk sizing and output conversion of SurfClass but differs at the Python
// side: the default algorithm is sasa, lcpo is refused, and there is no nbrcut.
struct MolSurfClass : PlanClassBase<engine::MolSurfPlan> {
  static constexpr const char* name = "PyMolSurfPlan";
  static constexpr const char* signature =
      "(selection, algorithm=\"sasa\", probe_radius=1.4, n_sphere_points=64, radii=None, "
      "offset=0.0, "
      "radii_mode=\"gb\", atom_area=False, volume=False, residue_area=False, "
      "solute_selection=None)";
  static constexpr bool with_frame_indices = true;
  // After offset the order departs from SurfClass: radii_mode is 6 here and 8 there, so read lines
  // cannot be copied between the two constructors unchanged.
  static constexpr std::array<Param, 11> params{{{"selection", true},
                                                 {"algorithm", false},
                                                 {"probe_radius", false},
                                                 {"n_sphere_points", false},
                                                 {"radii", false},
                                                 {"offset", false},
                                                 {"radii_mode", false},
                                                 {"atom_area", false},
                                                 {"volume", false},
                                                 {"residue_area", false},
                                                 {"solute_selection", false}}};

  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      auto a = bind("PyMolSurfPlan.__new__()", params, args, kw);
      SurfArgs s;
      s.selection = selection_arg("selection", a[0]);
      s.algorithm = arg_or("algorithm", a[1], pystring, std::string("sasa"));
      s.probe_radius = probe_radius_arg(a[2]);
      s.n_sphere_points = arg_or("n_sphere_points", a[3], to_u64, std::uint64_t{64});
      sphere_points_check("molsurf", s.n_sphere_points);
      s.radii = arg_opt("radii", a[4], radii_list);
      // The offset can be read in sequence here, since its default is 0 for both algorithms.
      s.offset = offset_arg(a[5]);
      s.radii_mode = arg_or("radii_mode", a[6], pystring, std::string("gb"));
      s.atom_area = arg_or("atom_area", a[7], pybool, false);
      s.volume = arg_or("volume", a[8], pybool, false);
      s.residue_area = arg_or("residue_area", a[9], pybool, false);
      s.solute = opt_selection_arg("solute_selection", a[10]);
      // The engine's enum also has Lcpo, but that name ends in the error branch, so a plan of this
      // class never carries it.
      engine::SurfaceAlgorithm alg;
      if (s.algorithm == "bbox")
        alg = engine::SurfaceAlgorithm::Bbox;
      else if (s.algorithm == "sasa")
        alg = engine::SurfaceAlgorithm::Sasa;
      else
        throw_runtime_error("algorithm must be 'bbox' or 'sasa'");
      const engine::RadiiMode mode = py_parse_radii_mode(s.radii_mode);
      // Selection and solute go in when the plan is created, so there is no later configure step
      // as in SurfClass.
      engine::MolSurfPlan p =
          engine::mol_surf_plan_new(std::move(s.selection), std::move(s.solute));
      fill_settings(p, s, alg, mode);
      engine::mol_surf_plan_with_radii(p, std::move(s.radii));
      return new_plan<MolSurfClass>(type, std::move(p));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<MolSurfClass>(); }
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return surf_chunk_selection(p);
  }
  static Ref convert(engine::PlanOutput&& out) { return surf_output(std::move(out)); }
};

}  // namespace

// These two names have no row in add_correlation_class, so registration has to try this function
// as well to find them.
bool add_surf_class(PyObject* m, std::string_view name) {
  return add_class_named<SurfClass, MolSurfClass>(m, name);
}

}  // namespace sylo::py
