// Module functions of the analysis family that work on NumPy arrays alone:
// binned 2-D statistics, nearest fill, lipid neighbour composition and
// chain order, Haar details, normal-mode projections and pseudo-trajectories.
#include <algorithm>
#include <cmath>
#include <limits>

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "binding/numpy.hpp"

namespace sylo::py {

namespace {

// The dtype and rank checks run inside with_arg, which is given the name Python callers use for
// the argument. What comes back is a layout of the caller's array, so the code below walks its
// buffer through strides and must not assume that the data is packed.
ArrayLayout array_arg(const char* name, PyObject* o, DType dt, int ndim) {
  return with_arg(name, [&] { return array_layout(expect_array(o, dt, ndim)); });
}

// T has to match the dtype that array_arg demanded for the same layout. There is no index check
// here, so callers validate shapes and indices before they read.
template <class T>
T at1(const ArrayLayout& a, std::int64_t i) {
  // Strides count bytes, not elements, so stepped views work: for every second item of an F64
  // array the stride is 16 and element 3 lies 48 bytes in.
  return element_at<T>(a, i * a.strides[0]);
}
template <class T>
T at2(const ArrayLayout& a, std::int64_t i, std::int64_t j) {
  // Each axis uses its own stride, so a transposed or Fortran-ordered array gives the same element
  // as a C-ordered one.
  return element_at<T>(a, i * a.strides[0] + j * a.strides[1]);
}
template <class T>
T at3(const ArrayLayout& a, std::int64_t i, std::int64_t j, std::int64_t k) {
  return element_at<T>(a, i * a.strides[0] + j * a.strides[1] + k * a.strides[2]);
}

// ---- binned_statistic_2d_array ----

// Bin of v among ascending edges: closed on the left, the last bin also
// holds its right edge; -1 when outside.
std::int64_t edge_bin(double v, const ArrayLayout& e) {
  // Callers guarantee at least two edges; the reads of the first and last edge and the result n -
  // 2 depend on that.
  const std::int64_t n = e.dims[0];
  if (v < at1<double>(e, 0) || v > at1<double>(e, n - 1)) return -1;
  // The search below would end at lo == n for this value and drop it. With edges 0, 1, 2, 3 a
  // value of 3 goes to bin 2 instead.
  if (v == at1<double>(e, n - 1)) return n - 2;
  // Binary search for the first edge greater than v: edges before lo are at most v, edges from hi
  // on are greater. With edges 0, 1, 2, 3 and v = 1, mid = 2 moves hi to 2, mid = 1 moves lo to 2,
  // and the result is bin 1.
  std::int64_t lo = 0, hi = n;
  while (lo < hi) {
    const std::int64_t mid = (lo + hi) / 2;
    if (v >= at1<double>(e, mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  // For ordinary numbers the tests above already exclude both ends. A NaN v compares false
  // everywhere, passes those tests, drives hi down to 0 and is turned into -1 here.
  if (lo == 0 || lo == n) return -1;
  return lo - 1;
}

// Works in two passes: the first adds each sample to its cell, the second reduces each cell to the
// chosen statistic. Returns a float32 grid and an int64 count grid, both of shape (nx, ny) with x
// as the first axis.
PyObject* binned_statistic_2d_array(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 6> params{{{"x", true},
                                                  {"y", true},
                                                  {"values", true},
                                                  {"x_edges", true},
                                                  {"y_edges", true},
                                                  {"statistic", true}}};
    auto a = bind("binned_statistic_2d_array()", params, args, kw);
    const ArrayLayout x = array_arg("x", a[0], DType::F64, 1);
    const ArrayLayout y = array_arg("y", a[1], DType::F64, 1);
    const ArrayLayout v = array_arg("values", a[2], DType::F64, 1);
    const ArrayLayout xe = array_arg("x_edges", a[3], DType::F64, 1);
    const ArrayLayout ye = array_arg("y_edges", a[4], DType::F64, 1);
    const std::string stat = arg_req("statistic", a[5], to_string);
    if (x.dims[0] != y.dims[0] || x.dims[0] != v.dims[0])
      throw_value_error("x, y, and values must have the same shape");
    // Two edges make one bin. This also protects edge_bin, which reads the first and last edge
    // without checking.
    if (xe.dims[0] < 2 || ye.dims[0] < 2)
      throw_value_error("bins must define at least one bin per dimension");
    // Eight bytes is the size of one F64, so a stepped view such as edges[::2], with a stride of
    // 16, is refused. The samples x, y and values may have any stride.
    if (xe.strides[0] != 8) throw_value_error("x_edges must be contiguous");
    if (ye.strides[0] != 8) throw_value_error("y_edges must be contiguous");
    // Unknown names must stop here, because the reduction below has no error branch: its last case
    // treats whatever is not min or max as the median.
    static const char* names[] = {"mean", "std", "median", "count", "sum", "min", "max"};
    if (std::find(std::begin(names), std::end(names), stat) == std::end(names))
      throw_value_error("statistic must be mean, std, median, count, sum, min, or max");
    const std::int64_t nx = xe.dims[0] - 1, ny = ye.dims[0] - 1;
    const std::size_t cells = static_cast<std::size_t>(nx * ny);
    // Squares are kept only for std and full value lists only for median, min and max, so the
    // other statistics need a fixed amount of memory per cell. The later branches index sq and
    // lists under the same conditions.
    const bool want_sq = stat == "std";
    const bool want_list = stat == "median" || stat == "min" || stat == "max";
    std::vector<std::int64_t> count(cells, 0);
    std::vector<double> sum(cells, 0.0), sq(want_sq ? cells : 0, 0.0);
    std::vector<std::vector<double>> lists(want_list ? cells : 0);
    for (std::int64_t i = 0; i < x.dims[0]; ++i) {
      const double xv = at1<double>(x, i), yv = at1<double>(y, i), val = at1<double>(v, i);
      // A sample with a NaN or infinity in any of its three numbers is left out entirely, so it
      // does not raise the count either.
      if (!std::isfinite(xv) || !std::isfinite(yv) || !std::isfinite(val)) continue;
      const std::int64_t bx = edge_bin(xv, xe);
      if (bx < 0) continue;
      const std::int64_t by = edge_bin(yv, ye);
      if (by < 0) continue;
      // Row-major cell index, matching the (nx, ny) shape given to the output arrays: with ny = 4,
      // bx = 2 and by = 1 the cell is 9.
      const std::size_t c = static_cast<std::size_t>(bx * ny + by);
      ++count[c];
      sum[c] += val;
      if (want_sq) sq[c] += val * val;
      if (want_list) lists[c].push_back(val);
    }
    // Cells without samples keep this NaN for mean, std, median, min and max. Sum and count
    // overwrite it for every cell, so an empty cell reads 0 there.
    std::vector<float> out(cells, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t c = 0; c < cells; ++c) {
      if (stat == "sum") {
        out[c] = static_cast<float>(sum[c]);
      } else if (stat == "count") {
        out[c] = static_cast<float>(count[c]);
      } else if (stat == "mean") {
        if (count[c] >= 1) out[c] = static_cast<float>(sum[c] / static_cast<double>(count[c]));
      } else if (stat == "std") {
        if (count[c] >= 1) {
          const double m = sum[c] / static_cast<double>(count[c]),
                       q = sq[c] / static_cast<double>(count[c]);
          // Population deviation, dividing by the count and not by count - 1: values 1 and 3 give
          // m = 2, q = 5 and a result of 1. Rounding can push q - m * m slightly below zero for
          // nearly equal values, and the clamp keeps that from becoming NaN.
          out[c] = static_cast<float>(std::sqrt(std::max(q - m * m, 0.0)));
        }
      } else if (!lists[c].empty()) {
        auto& l = lists[c];
        // Sorting puts the minimum first and the maximum last. An even count takes the mean of the
        // middle pair, so 1, 2, 3, 10 gives (2 + 3) * 0.5 = 2.5.
        std::sort(l.begin(), l.end());
        const std::size_t n = l.size();
        if (stat == "min")
          out[c] = static_cast<float>(l.front());
        else if (stat == "max")
          out[c] = static_cast<float>(l.back());
        else
          out[c] = static_cast<float>(n % 2 ? l[n / 2] : (l[n / 2 - 1] + l[n / 2]) * 0.5);
      }
    }
    Ref s = vec_to_array(std::move(out), {nx, ny});
    Ref cnt = vec_to_array(std::move(count), {nx, ny});
    // PyTuple_Pack takes its own references to both arrays, so the local owners may release theirs
    // on return.
    return checked(PyTuple_Pack(2, s.get(), cnt.get()));
  });
}

// ---- nearest_fill_grid_array ----

PyObject* nearest_fill_grid_array(PyObject*, PyObject* args, PyObject* kw) {
  // Gives each non-finite cell the value of the finite cell closest in index distance. Every empty
  // cell scans every candidate, so the cost is their product, and tiling makes the candidate list
  // nine times longer.
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"grid", true}, {"tile", true}}};
    auto a = bind("nearest_fill_grid_array()", params, args, kw);
    const ArrayLayout g = array_arg("grid", a[0], DType::F32, 2);
    const bool tile = arg_req("tile", a[1], to_bool);
    const std::int64_t rows = g.dims[0], cols = g.dims[1];
    // A packed row-major copy, so the caller's grid is not modified and cells can be indexed as r
    // * cols + c whatever the input strides.
    std::vector<float> out = array_row_major<float>(g);
    struct Src {
      std::int64_t r, c;
      float v;
    };
    std::vector<Src> filled;
    bool any_empty = false;
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < cols; ++c) {
        const float v = out[static_cast<std::size_t>(r * cols + c)];
        // Infinities count as empty just like NaN.
        if (std::isfinite(v))
          filled.push_back({r, c, v});
        else
          any_empty = true;
      }
    // A grid with no gaps, or with nothing to fill them from, is returned with its values
    // unchanged.
    if (any_empty && !filled.empty()) {
      // Candidate sources in the order that settles ties.
      std::vector<Src> cand;
      if (!tile) {
        cand = filled;
      } else {
        // Filled cells are listed row by row: each row's run is contiguous.
        std::vector<std::size_t> row_start(static_cast<std::size_t>(rows) + 1, 0);
        // Counts go one slot to the right so that the running sum turns them into start offsets.
        // Filled cells in rows 0, 0, 2 of three rows give 0, 2, 0, 1 and then 0, 2, 2, 3, so row 1
        // is the empty run from 2 to 2.
        for (const Src& s : filled) ++row_start[static_cast<std::size_t>(s.r) + 1];
        for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r)
          row_start[r + 1] += row_start[r];
        // Lists the copies in row-major order of the 3 x 3 tiled grid: all of one tiled row,
        // across its three column tiles, before the next row. Reordering these loops would change
        // which source wins a tie.
        for (std::int64_t bi = 0; bi < 3; ++bi)
          for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t bj = 0; bj < 3; ++bj)
              for (std::size_t k = row_start[static_cast<std::size_t>(r)];
                   k < row_start[static_cast<std::size_t>(r) + 1]; ++k)
                cand.push_back({bi * rows + r, bj * cols + filled[k].c, filled[k].v});
      }
      // With tiling, the cell is looked up in the middle copy, so it has neighbours past every
      // edge. In a row of 4 columns, column 3 becomes 7, and a source in column 0 has copies at 0,
      // 4 and 8; the last is at distance 1 instead of 3.
      const std::int64_t off_r = tile ? rows : 0, off_c = tile ? cols : 0;
      const std::vector<float> src = out;
      for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) {
          const std::size_t at = static_cast<std::size_t>(r * cols + c);
          if (std::isfinite(src[at])) continue;
          const std::int64_t pr = r + off_r, pc = c + off_c;
          std::int64_t best = std::numeric_limits<std::int64_t>::max();
          float value = src[at];
          for (const Src& s : cand) {
            const std::int64_t dr = pr - s.r, dc = pc - s.c, d = dr * dr + dc * dc;
            // The strict comparison keeps the earliest candidate among equal distances. Values
            // come from cand, which was fixed before any cell was written, so a filled gap never
            // serves as a source for another.
            if (d < best) {
              best = d;
              value = s.v;
            }
          }
          out[at] = value;
        }
    }
    return vec_to_array(std::move(out), {rows, cols});
  });
}

// ---- lipid_neighbour_composition_array ----

PyObject* lipid_neighbour_composition_array(PyObject*, PyObject* args, PyObject* kw) {
  // For each frame and residue, adds up the matrix entries of its neighbours by the label each
  // neighbour carries in that frame. The result has shape (frames, residues, label values).
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"matrix", true}, {"labels", true}, {"label_values", true}}};
    auto a = bind("lipid_neighbour_composition_array()", params, args, kw);
    const ArrayLayout m = array_arg("matrix", a[0], DType::I64, 3);
    const ArrayLayout l = array_arg("labels", a[1], DType::I64, 2);
    const ArrayLayout lv = array_arg("label_values", a[2], DType::I64, 1);
    if (m.dims[1] != m.dims[2])
      throw_value_error("neighbour_matrix must have shape (n_frames, n_residues, n_residues)");
    const std::int64_t F = m.dims[0], R = m.dims[1], L = lv.dims[0];
    // Labels have the residue axis first while the matrix has the frame axis first, which is why
    // they are read as (i, f) below.
    if (l.dims[0] != R || l.dims[1] != F)
      throw_value_error("labels must have shape (n_residues, n_frames)");
    std::vector<std::int32_t> counts(static_cast<std::size_t>(F * R * L), 0);
    for (std::int64_t f = 0; f < F; ++f)
      for (std::int64_t r = 0; r < R; ++r)
        for (std::int64_t i = 0; i < R; ++i) {
          const std::int64_t e = at3<std::int64_t>(m, f, r, i);
          // The entry itself is added, not 1, so a matrix holding contact counts gives weighted
          // sums. Zero entries skip the label search.
          if (e == 0) continue;
          const std::int64_t lab = at2<std::int64_t>(l, i, f);
          // A label missing from label_values is not counted at all. If a value is listed twice,
          // the break leaves the second column at zero.
          for (std::int64_t j = 0; j < L; ++j)
            if (at1<std::int64_t>(lv, j) == lab) {
              // The sum is formed in unsigned 32-bit arithmetic, which wraps by definition where
              // signed overflow would be undefined. An entry of -1 becomes 4294967295 and lowers
              // the count by 1.
              auto& c = counts[static_cast<std::size_t>((f * R + r) * L + j)];
              c = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) +
                                            static_cast<std::uint32_t>(e));
              break;
            }
        }
    return vec_to_array(std::move(counts), {F, R, L});
  });
}

// ---- lipid_scd_chunk_array ----

PyObject* lipid_scd_chunk_array(PyObject*, PyObject* args, PyObject* kw) {
  // Computes (3 cos^2 - 1) / 2 for the angle between each bond a to b and the axis, per frame.
  // Returns the float32 values with an int64 mask, both shaped (frames, bonds), where 0 marks
  // bonds that had no direction.
  return guard([&] {
    static constexpr std::array<Param, 6> params{{{"coords", true},
                                                  {"idx_a", true},
                                                  {"idx_b", true},
                                                  {"axis", true},
                                                  {"pbc", false},
                                                  {"box_lengths", false}}};
    auto a = bind("lipid_scd_chunk_array()", params, args, kw);
    const ArrayLayout c = array_arg("coords", a[0], DType::F64, 3);
    const ArrayLayout ia = array_arg("idx_a", a[1], DType::I64, 1);
    const ArrayLayout ib = array_arg("idx_b", a[2], DType::I64, 1);
    const ArrayLayout ax = array_arg("axis", a[3], DType::F64, 1);
    const std::string pbc = arg_or("pbc", a[4], to_string, std::string("none"));
    std::optional<ArrayLayout> box;
    // A box is checked for dtype and rank whenever it is given, but its shape matters only in
    // orthorhombic mode; with pbc 'none' its values are not used.
    if (!is_absent(a[5])) box = array_arg("box_lengths", a[5], DType::F64, 2);
    if (c.dims[2] != 3) throw_value_error("coords must have shape (n_frames, n_atoms, 3)");
    if (ia.dims[0] != ib.dims[0]) throw_value_error("idx_a and idx_b must have the same length");
    if (ax.dims[0] != 3) throw_value_error("axis must have length 3");
    if (pbc != "none" && pbc != "orthorhombic")
      throw_value_error("pbc must be 'none' or 'orthorhombic'");
    const bool ortho = pbc == "orthorhombic";
    const std::int64_t F = c.dims[0], N = c.dims[1], K = ia.dims[0];
    if (ortho) {
      if (!box) throw_value_error("pbc='orthorhombic' requires box");
      if (box->dims[0] != F || box->dims[1] != 3)
        throw_value_error("box must have shape (n_frames, 3)");
    }
    // The axis is used as given and is not normalised, so callers pass a unit vector if cs is to
    // be a cosine.
    const double axis[3] = {at1<double>(ax, 0), at1<double>(ax, 1), at1<double>(ax, 2)};
    std::vector<float> result(static_cast<std::size_t>(F * K), 0.0f);
    std::vector<std::int64_t> mask(static_cast<std::size_t>(F * K), 0);
    for (std::int64_t f = 0; f < F; ++f)
      for (std::int64_t k = 0; k < K; ++k) {
        const std::int64_t ai = at1<std::int64_t>(ia, k), bi = at1<std::int64_t>(ib, k);
        // Negative indices do not count from the end as in NumPy; they raise an error like those
        // at or above N.
        if (ai < 0 || ai >= N || bi < 0 || bi >= N)
          throw_value_error("bond index contains out-of-range atom index");
        double d[3];
        for (int e = 0; e < 3; ++e) d[e] = at3<double>(c, f, bi, e) - at3<double>(c, f, ai, e);
        // Minimum-image step, done per component before the length is taken: with a box length of
        // 10, a difference of 9 gives nearbyint(0.9) = 1 and becomes -1. A zero length is refused
        // first because it is the divisor.
        if (ortho) {
          double L[3];
          for (int e = 0; e < 3; ++e) {
            L[e] = at2<double>(*box, f, e);
            if (L[e] == 0.0) throw_value_error("box lengths must be non-zero for pbc");
          }
          // Nearest integer with ties to even (the default rounding mode).
          for (int e = 0; e < 3; ++e) d[e] -= std::nearbyint(d[e] / L[e]) * L[e];
        }
        // Floating-point addition is not associative, so regrouping these terms, or those of the
        // dot product below, can change the last bits of the result.
        const double r2 = d[2] * d[2] + (d[1] * d[1] + d[0] * d[0]);
        // Coinciding atoms would divide by zero. The bond keeps value 0 and mask 0, which sets it
        // apart from a real result of 0.
        if (r2 == 0.0) continue;
        const double cs = (d[2] * axis[2] + (d[1] * axis[1] + axis[0] * d[0])) / std::sqrt(r2);
        const std::size_t at = static_cast<std::size_t>(f * K + k);
        // A bond along the axis gives 1, one across it gives -0.5, and cs = 0.5 gives (0.75 - 1) *
        // 0.5 = -0.125. The sign of the bond direction drops out because cs is squared.
        result[at] = static_cast<float>((cs * 3.0 * cs - 1.0) * 0.5);
        mask[at] = 1;
      }
    Ref r = vec_to_array(std::move(result), {F, K});
    Ref m = vec_to_array(std::move(mask), {F, K});
    return checked(PyTuple_Pack(2, r.get(), m.get()));
  });
}

// ---- haar_details_array ----

PyObject* haar_details_array(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"series", true}}};
    auto a = bind("haar_details_array()", params, args, kw);
    const ArrayLayout s = array_arg("series", a[0], DType::F32, 1);
    const std::int64_t n = s.dims[0];
    // No pair can be formed from fewer than two samples, so the result is an empty (0, 0) array,
    // not an error.
    if (n < 2) return vec_to_array(std::vector<float>{}, {0, 0});
    std::int64_t levels = 0;
    // Counts how often the length can be halved, rounding down, while a pair remains: 10, 5, 2
    // gives three levels.
    for (std::int64_t m = n; m >= 2; m /= 2) ++levels;
    // The first level has the most details, and its length sets the width of every row. Later rows
    // are shorter and stay zero-padded on the right: for n = 10 they hold 5, 2 and 1 details.
    const std::int64_t width = n / 2;
    std::vector<float> out(static_cast<std::size_t>(levels * width), 0.0f);
    std::vector<double> approx;
    for (std::int64_t i = 0; i < n; ++i) approx.push_back(at1<float>(s, i));
    for (std::int64_t l = 0; l < levels; ++l) {
      // With an odd length the last value has no partner and is dropped from this level and all
      // later ones.
      const std::size_t k = approx.size() / 2;
      std::vector<double> next(k);
      for (std::size_t i = 0; i < k; ++i) {
        // Plain half sums and half differences, without the 1/sqrt(2) scaling of the orthonormal
        // Haar transform. The series 4, 2, 6, 8 gives details 1, -1 and averages 3, 7, then the
        // detail -2, so the rows are (1, -1) and (-2, 0).
        next[i] = (approx[2 * i] + approx[2 * i + 1]) * 0.5;
        out[static_cast<std::size_t>(l * width) + i] =
            static_cast<float>((approx[2 * i] - approx[2 * i + 1]) * 0.5);
      }
      // The averages become the input of the next level. They stay in double precision throughout;
      // only the stored details are rounded to float.
      approx.swap(next);
    }
    return vec_to_array(std::move(out), {levels, width});
  });
}

// ---- mode_corr_array ----

PyObject* mode_corr_array(PyObject*, PyObject* args, PyObject* kw) {
  // For each atom pair and mode, projects the relative displacement of the two atoms onto the unit
  // vector between their average positions. The output is shaped (pairs, modes).
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"vecs", true}, {"average_coords", true}, {"pairs", true}}};
    auto a = bind("mode_corr_array()", params, args, kw);
    const ArrayLayout v = array_arg("vecs", a[0], DType::F64, 2);
    const ArrayLayout ac = array_arg("average_coords", a[1], DType::F64, 2);
    const ArrayLayout p = array_arg("pairs", a[2], DType::I64, 2);
    if (ac.dims[1] != 3) throw_value_error("average_coords must be (n_atoms, 3)");
    if (p.dims[1] != 2) throw_value_error("pairs must have shape (n_pairs, 2)");
    const std::int64_t n_atoms = ac.dims[0], n_vecs = v.dims[0], n_pairs = p.dims[0];
    // Each mode is one row holding x, y, z of atom 0, then of atom 1 and so on, so atom p starts
    // at column 3 * p.
    if (v.dims[1] != 3 * n_atoms)
      throw_value_error("eigenvector feature size must match average_coords");
    std::vector<float> out(static_cast<std::size_t>(n_pairs * n_vecs), 0.0f);
    for (std::int64_t i = 0; i < n_pairs; ++i) {
      const std::int64_t pa = at2<std::int64_t>(p, i, 0), pb = at2<std::int64_t>(p, i, 1);
      // A pair with an index out of range is not an error here: its row stays at zero, as does
      // that of two atoms with the same average position. The output has no mask to tell these
      // from true zeros.
      if (pa < 0 || pb < 0 || pa >= n_atoms || pb >= n_atoms) continue;
      double d[3];
      for (int e = 0; e < 3; ++e) d[e] = at2<double>(ac, pb, e) - at2<double>(ac, pa, e);
      const double s = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
      if (s == 0.0) continue;
      const double len = std::sqrt(s);
      const double u[3] = {d[0] / len, d[1] / len, d[2] / len};
      for (std::int64_t m = 0; m < n_vecs; ++m) {
        double w[3];
        for (int e = 0; e < 3; ++e)
          w[e] = at2<double>(v, m, 3 * pb + e) - at2<double>(v, m, 3 * pa + e);
        // Positive when the mode moves the atoms apart: along u = (1, 0, 0), a shift of -0.1 for
        // the first atom and 0.2 for the second gives 0.3.
        out[static_cast<std::size_t>(i * n_vecs + m)] =
            static_cast<float>((w[0] * u[0] + w[1] * u[1]) + w[2] * u[2]);
      }
    }
    return vec_to_array(std::move(out), {n_pairs, n_vecs});
  });
}

// ---- mode_trajout_array ----

// Largest pseudo-trajectory built, in 64-bit floats (2 GiB).
constexpr std::uint64_t kTrajoutMaxValues = std::uint64_t{1} << 28;

PyObject* mode_trajout_array(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 6> params{{{"average_coords", true},
                                                  {"mode_vec", true},
                                                  {"pcmin", true},
                                                  {"pcmax", true},
                                                  {"nframes", true},
                                                  {"factor", true}}};
    auto a = bind("mode_trajout_array()", params, args, kw);
    const ArrayLayout ac = array_arg("average_coords", a[0], DType::F64, 2);
    const ArrayLayout mv = array_arg("mode_vec", a[1], DType::F64, 1);
    const double pcmin = arg_req("pcmin", a[2], to_double);
    const double pcmax = arg_req("pcmax", a[3], to_double);
    const std::uint64_t nframes = arg_req("nframes", a[4], to_u64);
    const double factor = arg_req("factor", a[5], to_double);
    if (ac.dims[1] != 3) throw_value_error("average_coords must be (n_atoms, 3)");
    const std::int64_t n_atoms = ac.dims[0];
    if (mv.dims[0] != 3 * n_atoms)
      throw_value_error("mode vector length must match average_coords");
    // At least two frames are made, which keeps the divisor frames - 1 above zero. Asking for 0 or
    // 1 frames yields the two end points.
    const std::uint64_t frames = std::max<std::uint64_t>(nframes, 2);
    const std::uint64_t per_frame = 3 * static_cast<std::uint64_t>(n_atoms);
    // Comparing against a quotient avoids the overflow that frames * per_frame could have for a
    // huge nframes. For 1000 atoms, per_frame is 3000 and up to 89478 frames pass. Zero atoms skip
    // the test because they would divide by zero.
    if (per_frame != 0 && frames > kTrajoutMaxValues / per_frame)
      throw_value_error("mode_trajout_array output of " + std::to_string(frames) + " frames x " +
                        std::to_string(n_atoms) + " atoms exceeds the limit of " +
                        std::to_string(kTrajoutMaxValues) + " values");
    std::vector<double> out(static_cast<std::size_t>(frames * per_frame), 0.0);
    for (std::uint64_t f = 0; f < frames; ++f) {
      // Steps evenly from pcmin to pcmax with both ends included: -2 to 2 over 5 frames with
      // factor 1 gives -2, -1, 0, 1, 2. The factor scales only the displacement along the mode,
      // not the average coordinates.
      const double c =
          ((static_cast<double>(f) * (pcmax - pcmin)) / static_cast<double>(frames - 1) + pcmin) *
          factor;
      for (std::int64_t at = 0; at < n_atoms; ++at)
        for (int k = 0; k < 3; ++k)
          out[static_cast<std::size_t>(f * per_frame) + static_cast<std::size_t>(3 * at + k)] =
              at1<double>(mv, 3 * at + k) * c + at2<double>(ac, at, k);
    }
    return vec_to_array(std::move(out), {static_cast<std::int64_t>(frames), n_atoms, 3});
  });
}

// CPython keeps a pointer to each PyMethodDef, so the table needs static storage. The part of each
// docstring before the "--" line is what Python reads as the text signature. The table has no null
// entry at its end because it is walked by range, not handed over whole.
PyMethodDef g_analysis_array_functions[] = {
    {"binned_statistic_2d_array", KWFN(binned_statistic_2d_array), METH_VARARGS | METH_KEYWORDS,
     "binned_statistic_2d_array(x, y, values, x_edges, y_edges, statistic)\n--\n\n"},
    {"nearest_fill_grid_array", KWFN(nearest_fill_grid_array), METH_VARARGS | METH_KEYWORDS,
     "nearest_fill_grid_array(grid, tile)\n--\n\n"},
    {"lipid_neighbour_composition_array", KWFN(lipid_neighbour_composition_array),
     METH_VARARGS | METH_KEYWORDS,
     "lipid_neighbour_composition_array(matrix, labels, label_values)\n--\n\n"},
    {"lipid_scd_chunk_array", KWFN(lipid_scd_chunk_array), METH_VARARGS | METH_KEYWORDS,
     "lipid_scd_chunk_array(coords, idx_a, idx_b, axis, pbc=\"none\", box_lengths=None)\n--\n\n"},
    {"haar_details_array", KWFN(haar_details_array), METH_VARARGS | METH_KEYWORDS,
     "haar_details_array(series)\n--\n\n"},
    {"mode_corr_array", KWFN(mode_corr_array), METH_VARARGS | METH_KEYWORDS,
     "mode_corr_array(vecs, average_coords, pairs)\n--\n\n"},
    {"mode_trajout_array", KWFN(mode_trajout_array), METH_VARARGS | METH_KEYWORDS,
     "mode_trajout_array(average_coords, mode_vec, pcmin, pcmax, nframes, factor)\n--\n\n"},
};

}  // namespace

void register_analysis_array_functions(PyObject* m) {
  // The loop variable must stay a reference: the address passed on has to be that of the static
  // table entry, not of a copy that ends with the iteration.
  for (auto& f : g_analysis_array_functions) py_module_add_function(m, &f);
}

}  // namespace sylo::py
