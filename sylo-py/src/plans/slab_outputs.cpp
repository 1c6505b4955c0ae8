/*
 * Turns engine results for density maps, potential profiles, water order and hydration order into
 * Python dicts. Each converter takes its result as an rvalue and moves the large vectors into
 * arrays, so the caller should treat the result as spent. Flat grids are first checked against
 * their dimensions, and a mismatch raises a runtime error before any dict exists. One-dimensional
 * vectors and scalars are passed on without such a check. Axis numbers become letters through
 * axis_letter, which the water and hydration converters share with the other two.
 */
#include "plans/slab_outputs.hpp"

#include <array>

#include "binding/converters.hpp"
#include "binding/numpy.hpp"
#include "plans/geometry_support.hpp"

namespace sylo::py {

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* axis_letter(std::size_t axis) { return axis == 0 ? "x" : axis == 1 ? "y" : "z"; }

namespace {
// Builds a list of two axis letters: {0, 2} gives ["x", "z"].
Ref letters(std::array<std::size_t, 2> axes) {
  Ref l = checked(PyList_New(2));
  // PyList_SET_ITEM takes over the reference, hence the release; without it the string would be
  // decremented twice. A new list starts with null slots, so both must be filled before the list
  // is handed out.
  for (int i = 0; i < 2; ++i) PyList_SET_ITEM(l.get(), i, make_str(axis_letter(axes[i])).release());
  return l;
}
}  // namespace

Ref density_map_output_to_dict(engine::out::DensityMap&& m) {
  // The sizes are taken now because axis1 and axis2 are moved away further down.
  const std::uint64_t rows = m.axis1.size(), cols = m.axis2.size();
  const std::uint64_t dims[2] = {rows, cols};
  // The matrix needs one value for each pair of axis entries: 50 entries in axis1 and 40 in axis2
  // call for 2000 values, shaped as 50 rows of 40.
  if (!shape_fits(m.matrix.size(), dims)) throw_runtime_error("density map shape mismatch");
  Ref matrix = vec_to_array(std::move(m.matrix),
                            {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)});
  // The bounds are copied into a float vector instead of being moved, and laid out as two rows of
  // two, so four values are expected.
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

// All arrays are one-dimensional and take their length from their own vector, so there is no shape
// to verify and the lengths are not compared with each other.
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
  // The division rounds down, and the check below catches any remainder: 7 values give 2 rows, and
  // 2 times 3 is 6, not 7, so the result is rejected. With 12 values the array has 4 rows of 3.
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

Ref hydration_order_output_to_dict(engine::out::HydrationOrder&& h) {
  // Copies at most three dimensions. Entries missing from h.dims stay 0 and entries past the third
  // are ignored, so the code below can index d without looking at the length of h.dims again.
  std::uint64_t d[3] = {0, 0, 0};
  for (std::size_t k = 0; k < 3 && k < h.dims.size(); ++k) d[k] = h.dims[k];
  const std::uint64_t blocks = h.interface_blocks;
  // The interface grids span the two plane axes. With d = {40, 50, 60} and plane_axes = {0, 1}, p
  // is 40 and q is 50, so 10 blocks need 20000 values in each interface vector. An index of 3 or
  // more falls back to dimension 0, which keeps the read inside d.
  const std::uint64_t p = d[h.plane_axes[0] < 3 ? h.plane_axes[0] : 0];
  const std::uint64_t q = d[h.plane_axes[1] < 3 ? h.plane_axes[1] : 0];
  const std::uint64_t grid_dims[3] = {d[0], d[1], d[2]};
  const std::uint64_t iface_dims[3] = {blocks, p, q};
  const std::uint64_t bounds_dims[2] = {3, 2};
  // The shape checks all run before anything is moved or any Python object is created. The one on
  // bounds also has to precede the loop below, which reads h.bounds[0], [2] and [4].
  if (!shape_fits(h.sg_grid.size(), grid_dims))
    throw_runtime_error("invalid hydorder sg grid shape");
  if (!shape_fits(h.sk_grid.size(), grid_dims))
    throw_runtime_error("invalid hydorder sk grid shape");
  if (!shape_fits(h.counts.size(), grid_dims))
    throw_runtime_error("invalid hydorder count grid shape");
  if (!shape_fits(h.bounds.size(), bounds_dims))
    throw_runtime_error("invalid hydorder bounds shape");
  if (!shape_fits(h.interface_lower.size(), iface_dims))
    throw_runtime_error("invalid hydorder lower interface shape");
  if (!shape_fits(h.interface_upper.size(), iface_dims))
    throw_runtime_error("invalid hydorder upper interface shape");
  auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  std::vector<float> centres[3];
  for (int k = 0; k < 3; ++k) {
    const float lower = h.bounds[2 * k];
    for (std::uint64_t i = 0; i < d[k]; ++i) {
      // Gives the middle of bin i, with one bin width shared by the three axes. For a lower bound
      // of 2.0 and a width of 0.5, bin 0 is centred at 2.25 and bin 3 at 3.75.
      const float offset = (static_cast<float>(i) + 0.5f) * h.bin_width;
      centres[k].push_back(offset + lower);
    }
  }
  // Built from the local copy and not from h.dims, so the list has three entries whatever the
  // length of the source.
  Ref dims = checked(PyList_New(3));
  for (int k = 0; k < 3; ++k) PyList_SET_ITEM(dims.get(), k, make_uint(d[k]).release());
  Ref dict = checked(PyDict_New());
  dict_set(dict.get(), "sg_mean", make_float(h.sg_mean));
  dict_set(dict.get(), "sk_mean", make_float(h.sk_mean));
  dict_set(dict.get(), "sg_grid",
           vec_to_array(std::move(h.sg_grid), {i64(d[0]), i64(d[1]), i64(d[2])}));
  dict_set(dict.get(), "sk_grid",
           vec_to_array(std::move(h.sk_grid), {i64(d[0]), i64(d[1]), i64(d[2])}));
  dict_set(dict.get(), "counts",
           vec_to_array(std::move(h.counts), {i64(d[0]), i64(d[1]), i64(d[2])}));
  dict_set(dict.get(), "x", vec_to_array1(std::move(centres[0])));
  dict_set(dict.get(), "y", vec_to_array1(std::move(centres[1])));
  dict_set(dict.get(), "z", vec_to_array1(std::move(centres[2])));
  dict_set(dict.get(), "dims", std::move(dims));
  // Bounds can be moved only now, since the bin centres were computed from their lower values.
  dict_set(dict.get(), "bounds", vec_to_array(std::move(h.bounds), {3, 2}));
  dict_set(dict.get(), "bin_width", make_float(h.bin_width));
  dict_set(dict.get(), "axis", make_str(axis_letter(h.axis)));
  dict_set(dict.get(), "plane_axes", letters(h.plane_axes));
  dict_set(dict.get(), "n_frames", make_uint(h.n_frames));
  dict_set(dict.get(), "used_box", make_bool(h.used_box));
  dict_set(dict.get(), "length_scale", make_float(h.length_scale));
  dict_set(dict.get(), "interface_lower",
           vec_to_array(std::move(h.interface_lower), {i64(blocks), i64(p), i64(q)}));
  dict_set(dict.get(), "interface_upper",
           vec_to_array(std::move(h.interface_upper), {i64(blocks), i64(p), i64(q)}));
  dict_set(dict.get(), "interface_blocks", make_uint(blocks));
  // A missing threshold becomes None. Py_NewRef adds the reference that the Ref will later give
  // up, so the count of None stays balanced.
  dict_set(dict.get(), "interface_threshold",
           h.interface_threshold ? make_float(*h.interface_threshold) : Ref(Py_NewRef(Py_None)));
  dict_set(dict.get(), "block_size", make_uint(h.block_size));
  return dict;
}

}  // namespace sylo::py
