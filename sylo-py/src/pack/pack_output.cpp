// pack_write_output: a packed-structure dict (or any object with the same
// fields) read back, checked, and written with the structure writer; the
// LAMMPS typing of the dict, both ways.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "binding/args.hpp"
#include "binding/converters.hpp"
#include "binding/json_bridge.hpp"
#include "binding/numpy_c.hpp"
#include "io/writers.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/amber.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/lammps.hpp"
#include "kelm/structure/projection.hpp"
#include "pack/pack_tools.hpp"
#include "pack/pack_typing.hpp"
#include "sylo/core/compression.hpp"
#include "sylo/core/residue_bonds.hpp"

namespace sylo::py {

namespace st = kelm::structure;

// ---------------------------------------------------------------- typing
namespace {

// A term as the tuple (type, atom, atom, ...).
Ref term_tuple(const st::TypedTerm& t, std::size_t atoms) {
  Ref tup = checked(PyTuple_New(static_cast<Py_ssize_t>(atoms + 1)));
  PyTuple_SET_ITEM(tup.get(), 0, make_int(t.type).release());
  for (std::size_t k = 0; k < atoms; ++k)
    PyTuple_SET_ITEM(tup.get(), static_cast<Py_ssize_t>(k + 1), make_uint(t.atoms[k]).release());
  return tup;
}

struct TermKey {
  const char* key;
  const char* what;
  std::size_t atoms;
  std::vector<st::TypedTerm> st::TypedTopology::*list;
};
constexpr TermKey kTermKeys[] = {{"angles", "angle", 3, &st::TypedTopology::angles},
                                 {"dihedrals", "dihedral", 4, &st::TypedTopology::dihedrals},
                                 {"impropers", "improper", 4, &st::TypedTopology::impropers}};

constexpr const char* kCoeffsForm =
    "coeffs must map LAMMPS section names to {'style': str, 'lines': [(type, text), ...]}";

std::int32_t checked_i32(std::int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX)
    throw_error(PyExc_OverflowError, "value out of range for a 32-bit integer");
  return static_cast<std::int32_t>(v);
}
std::int32_t to_type(PyObject* o) { return checked_i32(to_i64(o)); }

// Items of a sequence that is not a str; RuntimeError `form` otherwise.
Ref items_of(PyObject* o, const char* form) {
  if (auto items = py_fast_sequence(o)) return std::move(*items);
  throw_runtime_error(form);
}

st::TypeSection read_section(PyObject* header, PyObject* value) {
  if (!PyUnicode_Check(header) || !PyMapping_Check(value) || PySequence_Check(value))
    throw_runtime_error(kCoeffsForm);
  st::TypeSection sec;
  sec.header = to_string(header);
  if (!st::lammps_type_section_known(sec.header))
    throw_runtime_error(fmt::format("coeffs section '{}' is not a LAMMPS type section "
                                    "(Masses, Pair Coeffs, Bond Coeffs, Angle Coeffs ...)",
                                    sec.header));
  if (auto style = py_get_optional_field(value, "style")) sec.style = to_string(style->get());
  auto lines = py_get_optional_field(value, "lines");
  if (!lines) return sec;
  Ref seq = items_of(lines->get(), kCoeffsForm);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Ref line = items_of(PySequence_Fast_GET_ITEM(seq.get(), i), kCoeffsForm);
    if (PySequence_Fast_GET_SIZE(line.get()) != 2) throw_runtime_error(kCoeffsForm);
    sec.lines.emplace_back(to_type(PySequence_Fast_GET_ITEM(line.get(), 0)),
                           to_string(PySequence_Fast_GET_ITEM(line.get(), 1)));
  }
  return sec;
}

}  // namespace

namespace {
bool atom_types_given(const st::StructureData& s) {
  for (const auto& a : s.atoms)
    if (!a.type.empty()) return true;
  return false;
}
// A sequence whose first item is a str: type texts, not LAMMPS type numbers.
bool holds_type_texts(PyObject* v) {
  if (PyUnicode_Check(v) || !PySequence_Check(v) || PySequence_Size(v) <= 0) {
    PyErr_Clear();
    return false;
  }
  Ref first(PySequence_GetItem(v, 0));
  if (!first) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(first.get());
}
}  // namespace

void py_put_typing(PyObject* dict, const st::StructureData& s) {
  static const st::TypedTopology kNone;
  const st::TypedTopology& t = s.typed ? *s.typed : kNone;
  auto i32 = [](std::int32_t v) { return make_int(v); };
  if (!s.typed && atom_types_given(s)) {
    // Without a LAMMPS typing, the force field's type texts.
    dict_set(dict, "atom_type", py_list(s.atoms, [](const st::StructureAtom& a) {
               return make_str(a.type);
             }));
  } else {
    dict_set(dict, "atom_type", py_list(t.atom_type, i32));
  }
  dict_set(dict, "bond_type", py_list(t.bond_type, i32));
  for (const auto& k : kTermKeys)
    dict_set(dict, k.key,
        py_list(t.*k.list, [&](const st::TypedTerm& term) { return term_tuple(term, k.atoms); }));
  Ref coeffs = checked(PyDict_New());
  for (const auto& sec : t.sections) {
    Ref entry = checked(PyDict_New());
    dict_set(entry.get(), "style", make_str(sec.style));
    dict_set(entry.get(), "lines", py_list(sec.lines, [](const std::pair<std::int32_t, std::string>& l) {
          Ref tup = checked(PyTuple_New(2));
          PyTuple_SET_ITEM(tup.get(), 0, make_int(l.first).release());
          PyTuple_SET_ITEM(tup.get(), 1, make_str(l.second).release());
          return tup;
        }));
    dict_set(coeffs.get(), sec.header.c_str(), std::move(entry));
  }
  dict_set(dict, "coeffs", std::move(coeffs));
}

std::optional<st::TypedTopology> py_read_typing(PyObject* result, std::size_t n_atoms,
                                                std::size_t n_bonds) {
  st::TypedTopology t;
  if (auto v = py_get_optional_field(result, "atom_type"); v && !holds_type_texts(v->get()))
    for (auto x : to_i64_vec(v->get())) t.atom_type.push_back(checked_i32(x));
  if (auto v = py_get_optional_field(result, "bond_type"))
    for (auto x : to_i64_vec(v->get())) t.bond_type.push_back(checked_i32(x));
  for (const auto& k : kTermKeys) {
    auto v = py_get_optional_field(result, k.key);
    if (!v) continue;
    const std::string form =
        fmt::format("{} entries must have a type and {} atom indices", k.what, k.atoms);
    Ref seq = items_of(v->get(), form.c_str());
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      auto entry = to_i64_vec(PySequence_Fast_GET_ITEM(seq.get(), i));
      if (entry.size() != k.atoms + 1) throw_runtime_error(form);
      st::TypedTerm term;
      term.type = checked_i32(entry[0]);
      for (std::size_t j = 0; j < k.atoms; ++j) {
        if (entry[j + 1] < 0 || static_cast<std::uint64_t>(entry[j + 1]) >= n_atoms)
          throw_runtime_error(fmt::format("{} index {} out of range for {} atoms", k.what,
                                          entry[j + 1], n_atoms));
        term.atoms[j] = static_cast<std::uint64_t>(entry[j + 1]);
      }
      (t.*k.list).push_back(term);
    }
  }
  if (auto v = py_get_optional_field(result, "coeffs")) {
    if (!PyMapping_Check(v->get()) || PyUnicode_Check(v->get()) || PySequence_Check(v->get()))
      throw_runtime_error(kCoeffsForm);
    Ref items = checked(PyMapping_Items(v->get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* kv = PyList_GET_ITEM(items.get(), i);
      t.sections.push_back(read_section(PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1)));
    }
  }
  if (t.atom_type.empty()) {
    const bool rest = !t.bond_type.empty() || !t.angles.empty() || !t.dihedrals.empty() ||
                      !t.impropers.empty() || !t.sections.empty();
    if (rest && n_atoms > 0)
      throw_runtime_error(
          "bond_type, angles, dihedrals, impropers and coeffs need atom_type, one type per atom");
    return std::nullopt;
  }
  if (t.atom_type.size() != n_atoms)
    throw_runtime_error(fmt::format("atom_type length mismatch: {}",
                                    column_length_detail(t.atom_type.size(), "coords", n_atoms, true)));
  if (!t.bond_type.empty() && t.bond_type.size() != n_bonds)
    throw_runtime_error(fmt::format(
        "bond_type length mismatch: {} values for {} bonds (bonds has {}); give one per bond, or "
        "an empty list for none",
        t.bond_type.size(), n_bonds, n_bonds));
  return t;
}


// ---------------------------------------------------------------- the dict

namespace {

constexpr const char* kCoordsForm = "coords must be a numpy array or list of 3-float rows";


std::vector<std::array<float, 3>> read_coords(PyObject* o) {
  std::vector<std::array<float, 3>> rows;
  if (PyArray_Check(o)) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_TYPE(a) == NPY_FLOAT32 && PyArray_NDIM(a) == 2) {
      if (PyArray_DIM(a, 1) != 3) throw_runtime_error("coords must be (N, 3) array");
      const auto n = PyArray_DIM(a, 0);
      const auto s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
      const char* base = static_cast<const char*>(PyArray_DATA(a));
      rows.resize(static_cast<std::size_t>(n));
      for (npy_intp i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) std::memcpy(&rows[i][k], base + i * s0 + k * s1, sizeof(float));
      return rows;
    }
  }
  auto seq = py_fast_sequence(o);
  if (!seq) throw_runtime_error(kCoordsForm);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq->get());
  rows.reserve(static_cast<std::size_t>(n));
  bool short_row = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto row = py_fast_sequence(PySequence_Fast_GET_ITEM(seq->get(), i));
    if (!row) throw_runtime_error(kCoordsForm);
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(row->get());
    std::array<float, 3> xyz{};
    for (Py_ssize_t k = 0; k < m; ++k) {
      PyObject* v = PySequence_Fast_GET_ITEM(row->get(), k);
      if (!PyNumber_Check(v) || PyUnicode_Check(v)) throw_runtime_error(kCoordsForm);
      double d = PyFloat_AsDouble(v);
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw_runtime_error(kCoordsForm);
      }
      if (k < 3) xyz[static_cast<std::size_t>(k)] = static_cast<float>(d);
    }
    if (m != 3) short_row = true;
    rows.push_back(xyz);
  }
  if (short_row) throw_runtime_error("coords rows must have 3 values");
  return rows;
}

std::vector<std::int32_t> to_i32_list(PyObject* o) {
  std::vector<std::int32_t> out;
  for (auto v : to_i64_vec(o)) {
    if (v < INT32_MIN || v > INT32_MAX)
      throw_error(PyExc_OverflowError, "value out of range for a 32-bit integer");
    out.push_back(static_cast<std::int32_t>(v));
  }
  return out;
}

template <typename F>
auto required(PyObject* obj, const char* key, F conv) {
  Ref v = py_get_required_field(obj, key);
  return conv(v.get());
}
template <typename F>
auto optional(PyObject* obj, const char* key, F conv) -> std::optional<decltype(conv(obj))> {
  auto v = py_get_optional_field(obj, key);
  if (!v) return std::nullopt;
  return conv(v->get());
}

// An atom column of the dict: none where it is absent or empty (as
// atom_table() gives a column the system lacks), else one value per atom.
template <typename F>
auto column(PyObject* obj, const char* key, std::size_t n, F conv)
    -> std::optional<decltype(conv(obj))> {
  auto v = py_get_column(obj, key);
  if (!v) return std::nullopt;
  auto values = conv(v->get());
  if (values.empty()) return std::nullopt;
  if (values.size() != n)
    throw_runtime_error(fmt::format("{} length mismatch: {}", key,
                                    column_length_detail(values.size(), "coords", n, true)));
  return values;
}

// Pairs of non-negative indices; anything else silently none, except a
// sequence of indices whose length is not 2.
std::vector<st::BondPair> read_bonds(PyObject* o) {
  auto seq = py_fast_sequence(o);
  if (!seq) return {};
  std::vector<std::vector<std::uint64_t>> entries;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq->get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    try {
      entries.push_back(to_u64_vec(PySequence_Fast_GET_ITEM(seq->get(), i)));
    } catch (const PyErrSet&) {
      PyErr_Clear();
      return {};
    }
  }
  std::vector<st::BondPair> bonds;
  for (const auto& e : entries) {
    if (e.size() != 2) throw_runtime_error("bond entries must have 2 indices");
    bonds.emplace_back(e[0], e[1]);
  }
  return bonds;
}

// The dict's box: three edge lengths, six values (lengths, then the angles
// alpha, beta, gamma in degrees) or three box vectors as rows, in Å. A
// rectangular box of six values or of a diagonal matrix is kept as its
// lengths, as three values are; zero lengths are no box.
struct PyBox {
  std::array<float, 3> lengths{};
  std::optional<st::BoxMatrix> matrix;
};

constexpr const char* kBoxForm =
    "box must be 3 lengths, 6 values (lengths and angles) or a 3x3 matrix";

std::vector<double> box_numbers(PyObject* seq) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  std::vector<double> v;
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, k);
    if (PyUnicode_Check(item) || PyBytes_Check(item)) throw_runtime_error(kBoxForm);
    const double d = PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw_runtime_error(kBoxForm);
    }
    v.push_back(d);
  }
  return v;
}

PyBox box_of_cell(const std::vector<double>& v) {
  PyBox box;
  if (v[0] == 0 && v[1] == 0 && v[2] == 0) return box;
  for (int k = 0; k < 3; ++k)
    if (!std::isfinite(v[k]) || !(v[k] > 0))
      throw_runtime_error(fmt::format(
          "box lengths {}, {} and {} must be positive finite numbers", v[0], v[1], v[2]));
  for (int k = 3; k < 6; ++k)
    if (!std::isfinite(v[k]) || !(v[k] > 0 && v[k] < 180))
      throw_runtime_error(fmt::format(
          "box angles {}, {} and {} must each lie between 0 and 180 degrees", v[3], v[4], v[5]));
  float cell[6];
  for (int k = 0; k < 6; ++k) cell[k] = static_cast<float>(v[k]);
  auto m = st::box_from_cell(cell);
  if (!m)
    throw_runtime_error(fmt::format(
        "box angles {}, {} and {} degrees make no cell: the box vectors would lie in one plane",
        v[3], v[4], v[5]));
  box.lengths = {cell[0], cell[1], cell[2]};
  const auto& r = *m;
  if (r[0][1] != 0 || r[0][2] != 0 || r[1][0] != 0 || r[1][2] != 0 || r[2][0] != 0 ||
      r[2][1] != 0)
    box.matrix = r;
  return box;
}

PyBox box_of_matrix(const st::BoxMatrix& m);

PyBox box_of_rows(PyObject* seq) {
  st::BoxMatrix m{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    auto row = py_fast_sequence(PySequence_Fast_GET_ITEM(seq, i));
    if (!row || PySequence_Fast_GET_SIZE(row->get()) != 3) throw_runtime_error(kBoxForm);
    const auto v = box_numbers(row->get());
    for (int k = 0; k < 3; ++k)
      m[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] = static_cast<float>(v[k]);
  }
  return box_of_matrix(m);
}

// lengths a, b, c and angles alpha, beta, gamma (degrees) of a box.
std::array<double, 6> box_shape(const PyBox& box) {
  if (!box.matrix) return {box.lengths[0], box.lengths[1], box.lengths[2], 90.0, 90.0, 90.0};
  return st::box_matrix_cell(*box.matrix);
}

// The table's cell where it gives one, the box taken from it; a box given
// beside it must be the same cell (its edges and angles), whatever its form.
std::optional<PyBox> table_cell_box(PyObject* result, const std::optional<PyBox>& box) {
  const auto cell = py_table_cell(result, "pack_write_output()");
  if (!cell) return std::nullopt;
  st::BoxMatrix m{};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) m[r][c] = (*cell)[3 * r + c];
  PyBox from_cell = box_of_matrix(m);
  if (box) {
    const auto a = box_shape(*box), b = box_shape(from_cell);
    bool same = true;
    for (std::size_t k = 0; k < 3; ++k)
      same = same && std::fabs(a[k] - b[k]) <= 1e-3 + 1e-5 * std::fabs(b[k]);
    for (std::size_t k = 3; k < 6; ++k) same = same && std::fabs(a[k] - b[k]) <= 1e-2;
    if (!same)
      throw_value_error(fmt::format(
          "pack_write_output(): 'box' and 'cell' give different cells (edges {:.4f}, {:.4f}, "
          "{:.4f} Å and angles {:.3f}, {:.3f}, {:.3f}° against {:.4f}, {:.4f}, {:.4f} Å and "
          "{:.3f}, {:.3f}, {:.3f}°); give one of them, or the same cell in both",
          a[0], a[1], a[2], a[3], a[4], a[5], b[0], b[1], b[2], b[3], b[4], b[5]));
  }
  return from_cell;
}

PyBox box_of_matrix(const st::BoxMatrix& m) {
  PyBox box;
  bool diagonal = true;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& a = m[i];
    box.lengths[i] = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    for (std::size_t k = 0; k < 3; ++k) diagonal = diagonal && (i == k || a[k] == 0.0f);
  }
  if (diagonal)
    box.lengths = {m[0][0], m[1][1], m[2][2]};
  else
    box.matrix = m;
  return box;
}

PyBox py_parse_box_lengths(PyObject* o) {
  auto seq = py_fast_sequence(o);
  if (!seq) throw_runtime_error(kBoxForm);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq->get());
  if (n == 3 && py_fast_sequence(PySequence_Fast_GET_ITEM(seq->get(), 0)))
    return box_of_rows(seq->get());
  if (n == 3) {
    const auto v = box_numbers(seq->get());
    return PyBox{{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])},
                 std::nullopt};
  }
  if (n == 6) return box_of_cell(box_numbers(seq->get()));
  throw_runtime_error(kBoxForm);
}

// Molecule ids where the dict gives none: the system's, as from_file numbers
// a file's (system_molecules): the components of the listed bonds,
// with those the residues and distances imply where the list is partial or
// empty, taken at the nearest image of the box, and each water's extra
// sites with its O (a TIP4P water whose bonds list O-H only is one
// molecule). Numbered from 1 in the order of each molecule's first atom.
std::vector<std::int32_t> default_molecule_ids(st::StructureData& data) {
  const std::size_t n = data.atoms.size();
  std::vector<std::int32_t> mol(n, 1);
  if (n == 0) return mol;
  // The projection takes its cell from the box vectors: a box of lengths
  // alone is given as its matrix for the while. Masses are left out of it:
  // molecules are told by names, elements and positions, as a file's are
  // read (a bead weighed by a mass column is still a bead of its residue).
  const std::optional<st::BoxMatrix> kept = data.box_matrix;
  if (!data.box_matrix && data.box != std::array<float, 3>{})
    data.box_matrix = st::BoxMatrix{{{data.box[0], 0, 0}, {0, data.box[1], 0}, {0, 0, data.box[2]}}};
  std::vector<std::optional<float>> masses(n);
  for (std::size_t i = 0; i < n; ++i) masses[i] = std::exchange(data.atoms[i].mass, std::nullopt);
  auto sys = st::structure_project_into_system(data);
  data.box_matrix = kept;
  for (std::size_t i = 0; i < n; ++i) data.atoms[i].mass = masses[i];
  std::vector<std::uint32_t> ids;
  if (!sys) {
    // Atoms the projection refuses (a coordinate that is no number) are the
    // writer's to name: numbered by their listed bonds until then.
    std::vector<core::Bond> bonds;
    for (const auto& [a, b] : data.bonds)
      bonds.emplace_back(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
    ids = core::bond_components(n, bonds);
  } else {
    ids = sys->molecule_id;
  }
  if (ids.size() == n)
    for (std::size_t i = 0; i < n; ++i) mol[i] = static_cast<std::int32_t>(ids[i]);
  return mol;
}

// A per-atom column that no format pack_write_output writes holds: refused
// before anything is written, naming the writer that takes it.
void refuse_unwritten_columns(PyObject* result) {
  static constexpr std::array<std::pair<const char*, const char*>, 2> kColumns{{
      {"velocities", "gro, g96, h5md, tng, cpt, trr and netcdf"},
      {"forces", "h5md, tng, trr and netcdf"},
  }};
  for (const auto& [key, formats] : kColumns) {
    auto v = py_get_column(result, key);
    if (!v || v->get() == Py_None) continue;
    const Py_ssize_t size = PyObject_Length(v->get());
    if (size < 0) PyErr_Clear();
    if (size == 0) continue;
    throw_runtime_error(fmt::format(
        "pack_write_output writes no {0}: no structure format it writes holds them; write a "
        "frame with its {0} through PyTrajectoryWriter, whose {1} formats hold them (an AMBER "
        "restart with velocities is not written), or leave the '{0}' key out",
        key, formats));
  }
}

bool py_record_kind_is_hetatm(std::string text) {
  return text.size() >= 3 && text.compare(0, 3, "HET") == 0;
}

Ref pack_write_output_impl(PyObject* result, const std::string& format, const std::string& path,
                           std::optional<float> scale, bool add_box_sides, float box_sides_fix,
                           bool write_conect, bool hexadecimal_indices) {
  refuse_unwritten_columns(result);
  auto coords = required(result, "coords", read_coords);
  const std::size_t n = coords.size();
  // Every atom's own: one value per row of coords.
  auto needed = [&](const char* key, auto conv) {
    auto values = required(result, key, conv);
    if (values.size() != n)
      throw_runtime_error(fmt::format("pack result arrays must have matching length: {} has {}",
                                      key, column_length_detail(values.size(), "coords", n, false)));
    return values;
  };
  auto names = needed("name", to_string_vec);
  auto elements = needed("element", to_string_vec);
  auto resnames = needed("resname", to_string_vec);
  auto resids = needed("resid", to_i32_list);
  auto chains = needed("chain", to_string_vec);
  auto segid = column(result, "segid", n, to_string_vec);
  auto charge = column(result, "charge", n, to_f64_vec);
  auto mol_id = column(result, "mol_id", n, to_i32_list);
  auto kinds = column(result, "record_kind", n, to_string_vec);
  auto codes = column(result, "insertion_code", n, to_string_vec);
  auto occupancy = column(result, "occupancy", n, to_f64_vec);
  auto b_factor = column(result, "b_factor", n, to_f64_vec);
  auto radius = column(result, "radius", n, to_f64_vec);
  auto mass = column(result, "mass", n, to_f64_vec);
  if (mass)
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite((*mass)[i]) || (*mass)[i] < 0.0)
        throw_runtime_error(
            fmt::format("mass {} of atom {} is not a finite number of 0 or more", (*mass)[i], i));
      if ((*mass)[i] > std::numeric_limits<float>::max())
        throw_runtime_error(fmt::format(
            "mass {} of atom {} is beyond the {} u a 32-bit float holds, which masses are kept in",
            (*mass)[i], i, std::numeric_limits<float>::max()));
    }

  st::StructureData data;
  data.atoms.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& a = data.atoms[i];
    a.name = names[i];
    a.element = elements[i];
    a.resname = resnames[i];
    a.resid = resids[i];
    st::structure_atom_set_chain(a, chains[i], U'A');
    a.segid = segid ? (*segid)[i] : std::string();
    a.charge = charge ? static_cast<float>((*charge)[i]) : 0.0f;
    a.mol_id = mol_id ? (*mol_id)[i] : 1;
    a.record_kind = kinds && py_record_kind_is_hetatm((*kinds)[i])
                        ? st::RecordKind::HETATM
                        : st::RecordKind::ATOM;
    a.coords = coords[i];
    // Given as it stands: the LAMMPS writer weighs a 0 by its element and says so.
    if (mass) a.mass = static_cast<float>((*mass)[i]);
    if (codes || occupancy || b_factor || radius) {
      auto& x = a.pdb.emplace();
      if (codes) {
        auto code = kelm::common::unicode_chars(kelm::common::unicode_trim((*codes)[i]));
        if (!code.empty()) x.insertion_code = code[0];
      }
      if (occupancy) x.occupancy = static_cast<float>((*occupancy)[i]);
      if (b_factor) x.b_factor = static_cast<float>((*b_factor)[i]);
      if (radius) x.radius = static_cast<float>((*radius)[i]);
    }
  }
  data.bonds = optional(result, "bonds", read_bonds).value_or(std::vector<st::BondPair>{});
  // atom_table()'s word that the bonds are a partial list (a PDB's CONECT
  // records): one True per atom, or a single bool.
  if (auto v = py_get_optional_field(result, "bonds_partial")) {
    if (PyBool_Check(v->get())) {
      data.bonds_partial = v->get() == Py_True;
    } else if (auto items = py_fast_sequence(v->get())) {
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items->get()); ++i)
        data.bonds_partial = data.bonds_partial ||
                             PyObject_IsTrue(PySequence_Fast_GET_ITEM(items->get(), i)) == 1;
    }
  }
  data.ter_after = optional(result, "ter_after", to_u64_vec).value_or(std::vector<std::uint64_t>{});
  // Indices past the last atom would give CONECT/TER records of atoms that
  // do not exist.
  for (const auto& [a, b] : data.bonds)
    for (auto idx : {a, b})
      if (idx >= n)
        throw_runtime_error(fmt::format("bond index {} out of range for {} atoms", idx, n));
  for (auto idx : data.ter_after)
    if (idx >= n)
      throw_runtime_error(fmt::format("ter_after index {} out of range for {} atoms", idx, n));
  // The box key, or the table's cell (atom_table()'s), which wins: the two
  // agree or the write is refused.
  const auto box_given = optional(result, "box", py_parse_box_lengths);
  if (auto box = table_cell_box(result, box_given) ; box || box_given) {
    const PyBox& b = box ? *box : *box_given;
    data.box = b.lengths;
    data.box_matrix = b.matrix;
  }
  data.typed = py_read_typing(result, n, data.bonds.size());
  if (!mol_id) {
    const auto ids = default_molecule_ids(data);
    for (std::size_t i = 0; i < n; ++i) data.atoms[i].mol_id = ids[i];
  }

  st::OutputSpec spec{path, format, scale};
  st::StructureWriteOptions opts;
  opts.add_box_sides = add_box_sides;
  opts.box_sides_fix = box_sides_fix;
  opts.write_conect = write_conect;
  opts.hexadecimal_indices = hexadecimal_indices;
  auto out = st::structure_write_file(data, spec, opts);
  if (!out) {
    if (out.error().kind() == st::StructureError::Kind::Io)
      refuse_uncreatable_output(path, out.error().to_string());
    // A format not written, or a compressed name, as the other writers name it.
    if (out.error().message().starts_with("unsupported output format") ||
        core::compressed_output_refusal(path))
      raise_unknown_format(out.error().to_string());
    throw_runtime_error(out.error().to_string());
  }
  Ref d = checked(PyDict_New());
  auto put = [&](const char* k, Ref v) {
    if (PyDict_SetItemString(d.get(), k, v.get()) < 0) throw PyErrSet{};
  };
  put("path", make_str(out->path));
  put("format", make_str(out->format));
  put("fallback_applied", make_bool(out->fallback_applied));
  // GRO and Gromos96 hold nanometres: a scale of 1 writes Ångström values
  // ten times too large for every reader.
  Ref warnings = checked(PyList_New(0));
  // Another format than the one asked is named where every change is.
  if (out->fallback_applied) {
    Ref w = make_str(fmt::format(
        "{} does not fit PDB columns ({}), so the structure was written as mmCIF to {} and no PDB "
        "was written",
        path, out->fallback_reason, out->path));
    if (PyList_Append(warnings.get(), w.get()) < 0) throw PyErrSet{};
  }
  if ((out->format == "gro" || out->format == "g96" || out->format == "gromos96") && scale &&
      *scale == 1.0f) {
    Ref w = make_str(fmt::format(
        "{} holds nanometres and was written at scale 1.0, so its coordinates and box are the "
        "Angstrom values, ten times too large; pass scale 0.1 to write nm",
        out->format == "gro" ? "GRO" : "Gromos96"));
    if (PyList_Append(warnings.get(), w.get()) < 0) throw PyErrSet{};
  }
  // XYZ holds no box: one given is left out, as the trajectory writer says.
  // A table's cell is the system's, not a box asked for: left out without a word.
  if (out->format == "xyz" && box_given &&
      (box_given->lengths != std::array<float, 3>{} || box_given->matrix)) {
    Ref w = make_str(xyz_box_left_out_warning(0));
    if (PyList_Append(warnings.get(), w.get()) < 0) throw PyErrSet{};
  }
  // A charge column is written by every format with a place for it (pqr,
  // mol2, lammps, crd's weighting); the others hold none, and a table's
  // charges are left out of them without a word, as its cell is of XYZ.
  for (const std::string& text : out->warnings) {
    Ref w = make_str(text);
    if (PyList_Append(warnings.get(), w.get()) < 0) throw PyErrSet{};
  }
  if (out->names_cut) {
    Ref w = make_str(*out->names_cut);
    if (PyList_Append(warnings.get(), w.get()) < 0) throw PyErrSet{};
  }
  put("warnings", std::move(warnings));
  // Masses of 0 written as element weights change what the run weighs: said
  // aloud as well. Only a LAMMPS write gives warnings: no other is weighed
  // for it again.
  if (!out->warnings.empty())
    if (auto zero = kelm::structure::lammps_zero_masses_warning(data);
        zero && std::find(out->warnings.begin(), out->warnings.end(), *zero) != out->warnings.end())
      warn_user(*zero);
  return d;
}

}  // namespace

PyObject* pack_write_output(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 8> params{{{"result", true},
                                                  {"format", true},
                                                  {"path", true},
                                                  {"scale", false},
                                                  {"add_box_sides", false},
                                                  {"box_sides_fix", false},
                                                  {"write_conect", false},
                                                  {"hexadecimal_indices", false}}};
    auto a = bind("pack_write_output()", params, args, kwargs);
    auto format = arg_req("format", a[1], to_string);
    auto path = arg_req("path", a[2], to_path);
    std::optional<float> scale;
    if (auto s = arg_opt("scale", a[3], to_double)) scale = static_cast<float>(*s);
    auto add_box_sides = arg_or("add_box_sides", a[4], to_bool, false);
    auto box_sides_fix = static_cast<float>(arg_or("box_sides_fix", a[5], to_double, 0.0));
    auto write_conect = arg_or("write_conect", a[6], to_bool, false);
    auto hex = arg_or("hexadecimal_indices", a[7], to_bool, false);
    return pack_write_output_impl(a[0], format, path, scale, add_box_sides, box_sides_fix,
                                  write_conect, hex)
        .release();
  });
}

}  // namespace sylo::py
