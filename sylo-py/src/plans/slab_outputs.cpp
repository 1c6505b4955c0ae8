#include "plans/slab_outputs.hpp"

#include <array>

#include "binding/converters.hpp"
#include "binding/numpy.hpp"

namespace sylo::py {

const char* axis_letter(std::size_t axis) { return axis == 0 ? "x" : axis == 1 ? "y" : "z"; }

namespace {
Ref letters(std::array<std::size_t, 2> axes) {
  Ref l = checked(PyList_New(2));
  for (int i = 0; i < 2; ++i) PyList_SET_ITEM(l.get(), i, make_str(axis_letter(axes[i])).release());
  return l;
}
Ref two_floats(float a, float b) { return vec_to_array1(std::vector<float>{a, b}); }
}  // namespace

Ref density_map_output_to_dict(engine::out::DensityMap&& m) {
  const std::uint64_t rows = m.axis1.size(), cols = m.axis2.size();
  const std::uint64_t dims[2] = {rows, cols};
  if (!shape_fits(m.matrix.size(), dims)) throw_runtime_error("density map shape mismatch");
  Ref matrix = vec_to_array(std::move(m.matrix), {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)});
  Ref bounds = vec_to_array(std::vector<float>(m.bounds.begin(), m.bounds.end()), {2, 2});
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "axis1", vec_to_array1(std::move(m.axis1)));
  dict_set(d.get(), "axis2", vec_to_array1(std::move(m.axis2)));
  dict_set(d.get(), "matrix", std::move(matrix));
  dict_set(d.get(), "plane_axes", letters(m.plane_axes));
  dict_set(d.get(), "average_axis", make_str(axis_letter(m.average_axis)));
  dict_set(d.get(), "unit", make_str(m.unit));
  dict_set(d.get(), "n_frames", make_uint(m.n_frames));
  dict_set(d.get(), "bounds", std::move(bounds));
  dict_set(d.get(), "bin_width", two_floats(m.bin_width[0], m.bin_width[1]));
  dict_set(d.get(), "used_box", make_bool(m.used_box));
  dict_set(d.get(), "length_scale", make_float(m.length_scale));
  return d;
}

Ref potential_output_to_dict(engine::out::Potential&& p) {
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "coordinate", vec_to_array1(std::move(p.coordinate)));
  dict_set(d.get(), "charge_density", vec_to_array1(std::move(p.charge_density)));
  dict_set(d.get(), "field", vec_to_array1(std::move(p.field)));
  dict_set(d.get(), "potential", vec_to_array1(std::move(p.potential)));
  dict_set(d.get(), "axis", make_str(axis_letter(p.axis)));
  dict_set(d.get(), "bounds", two_floats(p.bounds[0], p.bounds[1]));
  dict_set(d.get(), "slice_width", make_float(p.slice_width));
  dict_set(d.get(), "n_frames", make_uint(p.n_frames));
  dict_set(d.get(), "used_box", make_bool(p.used_box));
  dict_set(d.get(), "centered", make_bool(p.centered));
  dict_set(d.get(), "symmetrized", make_bool(p.symmetrized));
  dict_set(d.get(), "corrected", make_bool(p.corrected));
  dict_set(d.get(), "length_scale", make_float(p.length_scale));
  dict_set(d.get(), "discard_start", make_uint(p.discard_start));
  dict_set(d.get(), "discard_end", make_uint(p.discard_end));
  return d;
}

Ref water_order_output_to_dict(engine::out::WaterOrder&& w) {
  const std::uint64_t rows = w.dipole.size() / 3;
  const std::uint64_t dims[2] = {rows, 3};
  if (!shape_fits(w.dipole.size(), dims)) throw_runtime_error("h2order dipole shape mismatch");
  Ref dipole = vec_to_array(std::move(w.dipole), {static_cast<std::int64_t>(rows), 3});
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "coordinate", vec_to_array1(std::move(w.coordinate)));
  dict_set(d.get(), "order", vec_to_array1(std::move(w.order)));
  dict_set(d.get(), "dipole", std::move(dipole));
  dict_set(d.get(), "counts", vec_to_array1(std::move(w.counts)));
  dict_set(d.get(), "axis", make_str(axis_letter(w.axis)));
  dict_set(d.get(), "bounds", two_floats(w.bounds[0], w.bounds[1]));
  dict_set(d.get(), "slice_width", make_float(w.slice_width));
  dict_set(d.get(), "n_frames", make_uint(w.n_frames));
  dict_set(d.get(), "used_box", make_bool(w.used_box));
  dict_set(d.get(), "length_scale", make_float(w.length_scale));
  dict_set(d.get(), "dipole_unit", make_str(w.dipole_unit));
  return d;
}

}  // namespace sylo::py
