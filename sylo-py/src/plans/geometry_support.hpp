// What the geometry plan classes share: output converters, the chunk-size
// hint of plans that read selected atoms, option parsing and index groups.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "binding/module.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::py {

inline Ref series_output(engine::PlanOutput&& out) {
  auto* s = std::get_if<engine::out::Series>(&out);
  if (!s) unexpected_output();
  return vec_to_array1(std::move(s->values));
}

inline Ref matrix_output(engine::PlanOutput&& out) {
  auto* m = std::get_if<engine::out::Matrix>(&out);
  if (!m) unexpected_output();
  return matrix_to_array(std::move(m->data), m->rows, m->cols);
}

inline Ref two_floats(float a, float b) { return vec_to_array1(std::vector<float>{a, b}); }

// Argument readers with the texts of the plan constructors.
inline bool pybool(PyObject* o) { return to_bool_as(o, "PyBool"); }
// A PyBool argument, `def` when not given.
inline bool flag(const char* name, PyObject* o, bool def) { return arg_or(name, o, pybool, def); }
// The parameter table of a four-argument constructor.
using P4 = std::array<Param, 4>;
inline std::string pbc_text(PyObject* o) {
  return arg_or("pbc", o, to_string, std::string("none"));
}

// (selection)
inline constexpr std::array<Param, 1> kSelection{{{"selection", true}}};

// The trajectory result dictionary: "coords" (frames, atoms, 3), "box"
// (frames, 3) when every frame has an orthorhombic box else None, "time_ps"
// (frames,) when every frame has a time else None.
Ref trajectory_dict(engine::PlanOutput&& out);

// Chunks are sized by the atoms a plan really reads.
template <class P>
ChunkSelection geometry_chunk_selection(const P& p) {
  ChunkSelection s;
  if (auto io = p.io_selection()) {
    s.count = io->size();
    s.indices.emplace(io->begin(), io->end());
  }
  return s;
}

// Plans that read only a selection's atoms once it is not empty.
inline ChunkSelection selected_chunk(const core::Selection& s) {
  ChunkSelection c;
  if (!s.empty()) {
    c.count = s.size();
    c.indices.emplace(s.view().begin(), s.view().end());
  }
  return c;
}

// Frame of the geometry classes: Self provides name, signature, params and
// build(bound arguments) -> engine plan; Series or Matrix output; chunks
// sized by the selected atoms.
template <class Self, class EngineT, bool Frames, bool MatrixOut>
struct GeometryClass : PlanClassBase<EngineT> {
  static constexpr bool with_frame_indices = Frames;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static const std::string qual = std::string(Self::name) + ".__new__()";
      auto a = bind(qual.c_str(), Self::params, args, kw);
      return new_plan<Self>(type, Self::build(a));
    });
  }
  static newfunc constructor() { return &Self::tp_new; }
  static PyMethodDef* methods() { return plan_methods<Self>(); }
  static ChunkSelection chunk_selection(const EngineT& p, std::string_view) {
    return geometry_chunk_selection(p);
  }
  static Ref convert(engine::PlanOutput&& out) {
    if constexpr (MatrixOut)
      return matrix_output(std::move(out));
    else
      return series_output(std::move(out));
  }
};

// The trajectory-dictionary twin of the plain class Plain: the same
// signature and arguments; its engine plan wraps Plain's as `inner`.
template <class Self, class Plain, class EngineT>
struct TrajectoryTwin : GeometryClass<Self, EngineT, true, false> {
  static constexpr const char* signature = Plain::signature;
  static constexpr const auto& params = Plain::params;
  template <std::size_t N>
  static EngineT build(const std::array<PyObject*, N>& a) {
    EngineT p;
    p.inner = Plain::build(a);
    return p;
  }
  static Ref convert(engine::PlanOutput&& out) { return trajectory_dict(std::move(out)); }
};

inline engine::PbcMode pbc_arg(const std::string& text) {
  return engine::pbc_mode(parse_pbc(text));
}

// The pbc of the angle and dihedral plans: "auto" (the default), the
// minimum image in each frame's box of any shape, besides the two above.
inline constexpr const char* kImagePbcDefault = "auto";
inline std::string image_pbc_text(PyObject* o) {
  return arg_or("pbc", o, to_string, std::string(kImagePbcDefault));
}
inline engine::PbcMode image_pbc_arg(const std::string& text) {
  if (text == "auto") return engine::PbcMode::Auto;
  if (text == "orthorhombic") return engine::PbcMode::Orthorhombic;
  if (text == "none") return engine::PbcMode::None;
  throw_runtime_error("pbc must be 'auto', 'orthorhombic' or 'none'");
}

inline engine::ReferenceMode reference_arg(const std::string& text) {
  return parse_reference(text) == ReferenceSource::Frame0 ? engine::ReferenceMode::FirstFrame
                                                          : engine::ReferenceMode::Topology;
}

// A sequence (not a str) of index groups, each a sequence of 32-bit indices.
std::vector<std::vector<std::uint32_t>> index_groups_arg(const char* name, PyObject* o);

// A sequence (not a str) of groups of unsigned 64-bit positions (no argument
// prefix: wrap with arg_opt).
std::vector<std::vector<std::uint64_t>> position_groups(PyObject* o);

// A sequence of 4-tuples of PySelection objects.
std::vector<std::array<core::Selection, 4>> selection_groups_arg(const char* name, PyObject* o);

// A selection over the given indices, kept as given (order and repeats).
core::Selection index_selection(std::string text, std::vector<std::uint32_t> indices);

// Adds the first of the classes C whose name is `name`; false when none is.
template <class... C>
bool add_class_named(PyObject* m, std::string_view name) {
  auto add = [&]<class K>(K*) {
    if (name != K::name) return false;
    py_add_class<K>(m);
    return true;
  };
  return (add(static_cast<C*>(nullptr)) || ...);
}

// Class families register through these: each adds the class named `name`
// and returns true, or returns false when the name is not one of its own.
bool add_geometry_distance_class(PyObject* m, std::string_view name);
bool add_geometry_angle_class(PyObject* m, std::string_view name);
bool add_solvent_class(PyObject* m, std::string_view name);
bool add_torsion_class(PyObject* m, std::string_view name);
bool add_secondary_structure_class(PyObject* m, std::string_view name);
bool add_pucker_class(PyObject* m, std::string_view name);
bool add_align_class(PyObject* m, std::string_view name);
bool add_rms_class(PyObject* m, std::string_view name);
bool add_frame_measure_class(PyObject* m, std::string_view name);
bool add_average_class(PyObject* m, std::string_view name);
bool add_image_class(PyObject* m, std::string_view name);
bool add_transform_class(PyObject* m, std::string_view name);
bool add_edit_class(PyObject* m, std::string_view name);
bool add_cell_class(PyObject* m, std::string_view name);
bool add_persistence_length_class(PyObject* m, std::string_view name);
bool add_rmsd_class(PyObject* m, std::string_view name);
bool add_core_shape_class(PyObject* m, std::string_view name);

// The array functions that open the geometry names.
void register_geometry_array_functions(PyObject* m);

}  // namespace sylo::py
