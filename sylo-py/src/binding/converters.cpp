/*
 * Turns result vectors into Python arrays, tuples and dicts, and option strings into engine enums.
 * Where a result comes with rows and columns, the shape is compared with the vector's length
 * before an array is laid over it, and a mismatch raises RuntimeError. The vectors are moved into
 * their arrays, so a value derived from one has to be computed before that move. Half-built
 * results are held in Ref, so an exception part way releases them on its way to the entry guard.
 */
#include "binding/converters.hpp"

#include <array>

#include "sylo/core/unicode_text.hpp"

namespace sylo::py {

namespace {
// The product may wrap, so a match alone does not prove the shape: rows = cols = 2^32 wraps to 0
// and matches an empty vector. Callers pair this with layout_ok, which sees the full product and
// refuses that shape.
bool product_matches(std::uint64_t rows, std::uint64_t cols, std::size_t len) {
  return rows * cols == static_cast<std::uint64_t>(len);  // modulo 2^64 by design
}
// Works in 128 bits, where the product of two 64-bit factors cannot overflow, and bounds the
// element count by the largest signed 64-bit value, since array shapes are signed.
bool layout_ok(std::uint64_t rows, std::uint64_t cols) {
  unsigned __int128 p = static_cast<unsigned __int128>(rows) * cols;
  return p <= static_cast<unsigned __int128>(INT64_MAX);
}
std::int64_t i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }
}  // namespace

// The dict takes its own reference, and the one in `value` is dropped on return, so callers hand
// over a fresh Ref and forget it. On failure the C API has already set the error, hence PyErrSet
// and not a new message.
void dict_set(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PyErrSet{};
}

// PyList_SET_ITEM steals the reference, so each string is released from its Ref. Slots not yet
// filled are NULL, which list deallocation accepts if a later string fails.
Ref string_list(const std::vector<std::string>& v) {
  Ref l = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), make_str(v[i]).release());
  return l;
}

// Both checks must come before the move, as they read the vector's size. A 2 x 3 matrix needs
// exactly 6 values, laid out row by row.
Ref matrix_to_array(std::vector<float>&& data, std::uint64_t rows, std::uint64_t cols) {
  if (!product_matches(rows, cols, data.size())) throw_runtime_error("matrix shape mismatch");
  if (!layout_ok(rows, cols)) throw_runtime_error("invalid matrix shape");
  return vec_to_array(std::move(data), {i64(rows), i64(cols)});
}

// Returns (time, data). Only `data` is compared with the shape; the length of `time` is taken as
// the caller gives it. PyTuple_Pack adds its own references, so both Refs may drop theirs at the
// end.
Ref timeseries_to_arrays(std::vector<float>&& time, std::vector<float>&& data, std::uint64_t rows,
                         std::uint64_t cols) {
  if (!product_matches(rows, cols, data.size())) throw_runtime_error("timeseries shape mismatch");
  Ref t = vec_to_array1(std::move(time));
  if (!layout_ok(rows, cols)) throw_runtime_error("invalid timeseries shape");
  Ref d = vec_to_array(std::move(data), {i64(rows), i64(cols)});
  return checked(PyTuple_Pack(2, t.get(), d.get()));
}

Ref histogram_to_tuple(std::vector<float>&& centers, std::vector<std::uint64_t>&& counts) {
  Ref c = vec_to_array1(std::move(centers));
  Ref n = vec_to_array1(std::move(counts));
  return checked(PyTuple_Pack(2, c.get(), n.get()));
}

// The per-cell arrays stay flat and their lengths are not compared with the dims, which go out
// beside them as a list of three ints.
Ref grid_to_dict(GridPayload&& g) {
  Ref d = checked(PyDict_New());
  Ref dims = checked(PyList_New(3));
  for (int i = 0; i < 3; ++i) PyList_SET_ITEM(dims.get(), i, make_uint(g.dims[i]).release());
  dict_set(d.get(), "dims", std::move(dims));
  dict_set(d.get(), "mean", vec_to_array1(std::move(g.mean)));
  dict_set(d.get(), "std", vec_to_array1(std::move(g.std)));
  dict_set(d.get(), "first", vec_to_array1(std::move(g.first)));
  dict_set(d.get(), "last", vec_to_array1(std::move(g.last)));
  dict_set(d.get(), "min", vec_to_array1(std::move(g.min)));
  dict_set(d.get(), "max", vec_to_array1(std::move(g.max)));
  return d;
}

Ref pca_to_dict(std::vector<float>&& eigenvalues, std::vector<float>&& eigenvectors,
                std::uint64_t rows, std::uint64_t cols) {
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "eigenvalues", vec_to_array1(std::move(eigenvalues)));
  // The full 128-bit product is compared, so a wrapped product cannot pass as a match. A throw
  // here discards the dict that already holds the eigenvalues.
  const unsigned __int128 n = static_cast<unsigned __int128>(rows) * cols;
  if (n != eigenvectors.size() || !layout_ok(rows, cols))
    throw_runtime_error("invalid pca eigenvector shape");
  dict_set(d.get(), "eigenvectors", vec_to_array(std::move(eigenvectors), {i64(rows), i64(cols)}));
  return d;
}

Ref cluster_to_dict(ClusterPayload&& c) {
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "labels", vec_to_array1(std::move(c.labels)));
  dict_set(d.get(), "centroids", vec_to_array1(std::move(c.centroids)));
  dict_set(d.get(), "sizes", vec_to_array1(std::move(c.sizes)));
  dict_set(d.get(), "method", make_str(c.method));
  dict_set(d.get(), "n_frames", make_uint(c.n_frames));
  return d;
}

Ref dielectric_to_dict(DielectricPayload&& p) {
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "time", vec_to_array1(std::move(p.time)));
  dict_set(d.get(), "rot_sq", vec_to_array1(std::move(p.rot_sq)));
  dict_set(d.get(), "trans_sq", vec_to_array1(std::move(p.trans_sq)));
  dict_set(d.get(), "rot_trans", vec_to_array1(std::move(p.rot_trans)));
  dict_set(d.get(), "dielectric_rot", make_float(p.dielectric_rot));
  dict_set(d.get(), "dielectric_total", make_float(p.dielectric_total));
  dict_set(d.get(), "mu_avg", make_float(p.mu_avg));
  return d;
}

Ref bondi_ffv_to_dict(BondiFfvPayload&& p) {
  // The division test comes before the multiplication so that rows * 6 cannot wrap. With 13
  // values, 13 / 6 is 2: rows = 3 fails the second test, and rows = 2 fails the third because 12
  // is not 13.
  if (p.cols != 6 || p.rows > p.data.size() / 6 || p.rows * 6 != p.data.size())
    throw_runtime_error("invalid bondi_ffv shape");
  const std::size_t rows = static_cast<std::size_t>(p.rows);
  std::array<std::vector<float>, 6> col;
  for (std::size_t k = 0; k < 6; ++k) {
    col[k].resize(rows);
    // Splits the frame-by-frame data into one vector per column: column 3 of frame 1 is at 6 * 1 +
    // 3 = 9.
    for (std::size_t i = 0; i < rows; ++i) col[k][i] = p.data[6 * i + k];
  }
  // Swapping with an empty vector gives the interleaved memory back now, before the converted
  // copies are made; clear() would keep the capacity.
  std::vector<float>().swap(p.data);
  // Returns a scaled copy and leaves its input alone. It has to run before the source column is
  // moved into its array, or it would read a vector already given away.
  auto scaled = [](const std::vector<float>& v, float by, bool divide) {
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = divide ? v[i] / by : v[i] * by;
    return out;
  };
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "time", vec_to_array1(std::move(p.time)));
  // 1000 Å^3 make 1 nm^3, so 2500 becomes 2.5.
  std::vector<float> total_nm3 = scaled(col[0], 1000.0f, true);
  dict_set(d.get(), "total_volume_a3", vec_to_array1(std::move(col[0])));
  dict_set(d.get(), "total_volume_nm3", vec_to_array1(std::move(total_nm3)));
  std::vector<float> vdw_nm3 = scaled(col[1], 1000.0f, true);
  dict_set(d.get(), "vdw_volume_a3", vec_to_array1(std::move(col[1])));
  dict_set(d.get(), "vdw_volume_nm3", vec_to_array1(std::move(vdw_nm3)));
  dict_set(d.get(), "raw_free_volume_a3", vec_to_array1(std::move(col[2])));
  // The same series is given as a fraction and as a percentage: 0.25 becomes 25.
  std::vector<float> free_percent = scaled(col[3], 100.0f, false);
  dict_set(d.get(), "raw_free_volume_fraction", vec_to_array1(std::move(col[3])));
  dict_set(d.get(), "raw_free_volume_percent", vec_to_array1(std::move(free_percent)));
  std::vector<float> ffv_percent = scaled(col[4], 100.0f, false);
  dict_set(d.get(), "fractional_free_volume", vec_to_array1(std::move(col[4])));
  dict_set(d.get(), "fractional_free_volume_percent", vec_to_array1(std::move(ffv_percent)));
  dict_set(d.get(), "density_g_cm3", vec_to_array1(std::move(col[5])));
  dict_set(d.get(), "bondi_scale", make_float(p.bondi_scale));
  dict_set(d.get(), "molar_mass_dalton", make_float(p.molar_mass));
  dict_set(d.get(), "probe_radius", make_float(p.probe_radius));
  dict_set(d.get(), "ninsert_per_nm3", checked(PyLong_FromUnsignedLongLong(p.ninsert_per_nm3)));
  dict_set(d.get(), "seed", make_int(p.seed));
  dict_set(d.get(), "reference", make_str("Bondi 1964; Lourenco et al. 2013"));
  return d;
}

// The conductivity matrix has its own time axis, separate from the `time` that goes with the other
// series. Its shape is checked before any Python object is made.
Ref current_to_dict(CurrentPayload&& p) {
  if (!product_matches(p.rows, p.cols, p.conductivity.size()) || !layout_ok(p.rows, p.cols))
    throw_runtime_error("current conductivity shape mismatch");
  Ref cond = vec_to_array(std::move(p.conductivity), {i64(p.rows), i64(p.cols)});
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "conductivity_time", vec_to_array1(std::move(p.conductivity_time)));
  dict_set(d.get(), "conductivity", std::move(cond));
  dict_set(d.get(), "time", vec_to_array1(std::move(p.time)));
  dict_set(d.get(), "md_sq", vec_to_array1(std::move(p.md_sq)));
  dict_set(d.get(), "mj_sq", vec_to_array1(std::move(p.mj_sq)));
  dict_set(d.get(), "md_mj", vec_to_array1(std::move(p.md_mj)));
  dict_set(d.get(), "dielectric_rot", make_float(p.dielectric_rot));
  dict_set(d.get(), "dielectric_total", make_float(p.dielectric_total));
  dict_set(d.get(), "mu_avg", make_float(p.mu_avg));
  // The key is present even without a value, as None, so Python code can read it without testing
  // for the key.
  dict_set(d.get(), "conductivity_static",
           p.conductivity_static ? make_float(*p.conductivity_static) : Ref::borrow(Py_None));
  return d;
}

// Each row holds phi and psi in turn, so an odd column count would leave a phi without its psi and
// is refused. The outputs are row by row with cols / 2 values per row, which `residues` reports.
RamaSplit rama_split(const std::vector<float>& data, std::uint64_t rows, std::uint64_t cols) {
  unsigned __int128 p = static_cast<unsigned __int128>(rows) * cols;
  if (p != data.size()) throw_runtime_error("rama output shape mismatch");
  if (cols % 2 != 0) throw_runtime_error("rama output must have even column count");
  RamaSplit out;
  const std::uint64_t half = cols / 2;
  out.residues = half;
  out.phi.reserve(rows * half);
  out.psi.reserve(rows * half);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t k = 0; k < half; ++k) {
      // With cols = 4, row 1 and k = 1 read phi at 4 + 2 = 6 and psi at 7. The size check above
      // keeps these indexes within the data.
      out.phi.push_back(data[r * cols + 2 * k]);
      out.psi.push_back(data[r * cols + 2 * k + 1]);
    }
  return out;
}

// Surrounding blanks and ASCII case are ignored, so " Z " gives 2. The result is the index of the
// axis, and anything else is a ValueError, unlike the RuntimeError of the parsers below.
int parse_axis(const std::string& s) {
  std::string t(core::unicode_trim(s));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "x") return 0;
  if (t == "y") return 1;
  if (t == "z") return 2;
  throw_value_error("axis must be one of x, y, or z");
}

// The engine owns the accepted names; its error text is passed on as a RuntimeError.
engine::GroupBy parse_group_by(const std::string& s) {
  auto r = engine::parse_group_by(s);
  if (!r) throw_runtime_error(r.error().to_string());
  return *r;
}

// Matching is exact, without trimming or case folding: "FFT" is refused. Both spellings of
// multi_tau are accepted, though the message lists one.
engine::LagMode parse_lag_mode(const std::string& s) {
  if (s == "auto") return engine::LagMode::Auto;
  if (s == "multi_tau" || s == "multi-tau") return engine::LagMode::MultiTau;
  if (s == "ring") return engine::LagMode::Ring;
  if (s == "fft") return engine::LagMode::Fft;
  throw_runtime_error("lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'");
}

// A new mode needs a branch here and a place in the message, which spells out the accepted names
// by hand.
engine::MatrixMode parse_matrix_mode(const std::string& s) {
  if (s == "dist") return engine::MatrixMode::Dist;
  if (s == "covar") return engine::MatrixMode::Covar;
  if (s == "mwcovar") return engine::MatrixMode::MwCovar;
  if (s == "correl") return engine::MatrixMode::Correl;
  throw_runtime_error("mode must be 'dist', 'covar', 'mwcovar', or 'correl'");
}

engine::PairwiseRmsdMetric parse_rmsd_metric(const std::string& s) {
  if (s == "rms") return engine::PairwiseRmsdMetric::Rms;
  if (s == "nofit") return engine::PairwiseRmsdMetric::NoFit;
  if (s == "dme") return engine::PairwiseRmsdMetric::Dme;
  throw_runtime_error("metric must be 'rms', 'nofit', or 'dme'");
}

}  // namespace sylo::py
