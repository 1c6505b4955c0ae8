// Mean residue distance matrix class and its result dictionary.
#include "binding/module.hpp"
#include "correlation/register.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/mdmat.hpp"

namespace sylo::py {

namespace {

// The fourteen keys of the residue-matrix result, in order.
Ref mdmat_to_dict(engine::out::Mdmat&& m) {
  // Signed 64-bit copies, because the array shapes below are passed in that type.
  const auto R = static_cast<std::int64_t>(m.residues), F = static_cast<std::int64_t>(m.frames);
  // The matrix arrives as one flat vector, so 4 residues must bring 16 values. The test runs
  // before the dictionary exists and before any vector is moved out of m.
  if (m.mean_matrix.size() != static_cast<std::size_t>(R * R))
    throw_runtime_error("invalid mdmat mean-matrix shape");
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "labels", string_list(m.labels));
  dict_set(d.get(), "mean_matrix", vec_to_array(std::move(m.mean_matrix), {R, R}));
  // An empty frame_matrices stands for "not kept": time and frame_matrices then both become None,
  // whatever m.time holds. Otherwise the flat vector must hold one R x R block per frame, for
  // example 10 frames of 4 residues give 160 values.
  if (!m.frame_matrices.empty()) {
    if (m.frame_matrices.size() != static_cast<std::size_t>(F * R * R))
      throw_runtime_error("invalid mdmat frame-matrix shape");
    dict_set(d.get(), "time", vec_to_array1(std::move(m.time)));
    dict_set(d.get(), "frame_matrices", vec_to_array(std::move(m.frame_matrices), {F, R, R}));
  } else {
    dict_set(d.get(), "time", Ref::borrow(Py_None));
    dict_set(d.get(), "frame_matrices", Ref::borrow(Py_None));
  }
  dict_set(d.get(), "frames", make_uint(m.frames));
  dict_set(d.get(), "residues", make_uint(m.residues));
  dict_set(d.get(), "truncate", make_float(m.truncate));
  dict_set(d.get(), "used_box", Ref::borrow(m.used_box ? Py_True : Py_False));
  dict_set(d.get(), "length_scale", make_float(m.length_scale));
  // One vector decides for all five contact keys, so they are either all arrays or all None. The
  // flag has to be taken before the first put, which moves distinct_contact_atoms away; testing
  // empty() later would read a moved-from vector.
  const bool contacts = !m.distinct_contact_atoms.empty();
  // Moves from v only when contacts is true. The keys are set in either case, so callers can look
  // them up without testing for them.
  auto put = [&](const char* key, auto&& v) {
    dict_set(d.get(), key, contacts ? vec_to_array1(std::move(v)) : Ref::borrow(Py_None));
  };
  put("distinct_contact_atoms", std::move(m.distinct_contact_atoms));
  put("mean_contact_atoms", std::move(m.mean_contact_atoms));
  put("contact_ratio", std::move(m.contact_ratio));
  put("residue_atom_counts", std::move(m.residue_atom_counts));
  put("mean_contact_atoms_per_residue_atom", std::move(m.mean_contact_atoms_per_residue_atom));
  return d;
}

struct MdmatClass : PlanClassBase<engine::MdmatPlan> {
  static constexpr const char* name = "PyMdmatPlan";
  static constexpr const char* signature =
      "(selection, truncate=1.5, include_contacts=False, include_frames=False, length_scale=None)";
  static constexpr bool with_frame_indices = true;
  // The argument helpers report bad input by throwing, while the interpreter calls this through a
  // plain C function pointer, so the whole body runs inside guard.
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // The positions in this table are the indices into a below and must also follow the
      // signature text; a new parameter has to be added in all three places.
      static constexpr std::array<Param, 5> params{{{"selection", true},
                                                    {"truncate", false},
                                                    {"include_contacts", false},
                                                    {"include_frames", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyMdmatPlan.__new__()", params, args, kw);
      Engine plan;
      plan.selection = selection_arg("selection", a[0]);
      plan.truncate = arg_or("truncate", a[1], to_double, 1.5);
      plan.include_contacts = arg_or("include_contacts", a[2], to_bool, false);
      plan.include_frames = arg_or("include_frames", a[3], to_bool, false);
      // Left out or None gives an empty optional and so a scale of 1.0, in line with the None
      // shown in the signature.
      plan.length_scale = arg_opt("length_scale", a[4], to_double).value_or(1.0);
      return new_plan<MdmatClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<MdmatClass>(); }
  // Reports which atoms the plan needs from each chunk. Without an io_selection the
  // default-constructed ChunkSelection is returned untouched; with one, count and the index list
  // are filled from the same range and so agree.
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    ChunkSelection s;
    if (auto io = p.io_selection()) {
      s.count = io->size();
      s.indices.emplace(io->begin(), io->end());
    }
    return s;
  }
  // get_if gives null when the output holds another alternative, so the test must precede the
  // dereference. The matrices are moved, not copied, into the dictionary.
  static Ref convert(engine::PlanOutput&& out) {
    auto* m = std::get_if<engine::out::Mdmat>(&out);
    if (!m) unexpected_output();
    return mdmat_to_dict(std::move(*m));
  }
};

}  // namespace

void register_mdmat_plan(PyObject* m) { py_add_class<MdmatClass>(m); }

}  // namespace sylo::py
