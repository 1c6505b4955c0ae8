#include "sylo/io/h5md.hpp"

#include "file_context.hpp"
#include "value_checks.hpp"
#include "sylo/core/box.hpp"
#include "sylo/io/frame_checks.hpp"
#include "h5md_file.hpp"
#include "h5_access.hpp"
#include "h5md_raw.hpp"
#include "stream_store.hpp"

#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sylo::io {

static_assert(std::is_same_v<hid_t, H5Id>, "H5Id must be the library's identifier type");

std::recursive_mutex& hdf5_mutex() {
  static std::recursive_mutex m;
  return m;
}

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

// Takes the lock; the first caller also silences the library's own error
// printing, since failures come back to callers as error values. It also
// keeps the library from closing files at process exit: a file whose close
// failed (a full disk) stays registered half torn down, and the library's
// exit-time close of it crashes. Writers close their files themselves.
Lock h5_lock() {
  Lock lock(hdf5_mutex());
  static const bool quiet = [] {
    H5dont_atexit();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    return true;
  }();
  (void)quiet;
  return lock;
}

herr_t collect_error(unsigned, const H5E_error2_t* e, void* data) {
  auto* out = static_cast<std::vector<std::string>*>(data);
  if (e && e->desc && *e->desc) out->emplace_back(e->desc);
  return 0;
}

// A failed system call is described with a time stamp, descriptors and
// buffer addresses; of those only the system's message is kept.
std::string h5_system_call_text(const std::string& d) {
  static constexpr std::string_view kMessage = "error message = '";
  const std::size_t at = d.find(": time = "), msg = d.find(kMessage);
  if (at == std::string::npos || msg == std::string::npos) return d;
  const std::size_t from = msg + kMessage.size(), end = d.find('\'', from);
  if (end == std::string::npos) return d;
  return d.substr(0, at) + ": " + d.substr(from, end - from);
}

// The library's text for the failure just reported: the outermost
// description, then the innermost one when it says more.
std::string h5_error_text() {
  std::vector<std::string> lines;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_error, &lines);
  H5Eclear2(H5E_DEFAULT);
  if (lines.empty()) return "unknown HDF5 failure";
  std::string text = lines.front();
  if (lines.size() > 1 && lines.back() != lines.front())
    text += ": " + h5_system_call_text(lines.back());
  return text;
}

TrajError h5_error() { return TrajError::parse("H5MD error: " + h5_error_text()); }

template <typename T = void>
std::unexpected<TrajError> h5_fail() {
  return std::unexpected<TrajError>(h5_error());
}

std::string dims_text(const std::vector<hsize_t>& dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

[[nodiscard]] TrajResult<std::vector<hsize_t>> dataset_dims(hid_t ds) {
  H5Object space(H5Dget_space(ds));
  if (!space.valid()) return h5_fail();
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0) return h5_fail();
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0)
    return h5_fail();
  return dims;
}

std::string object_path(hid_t id);

// Damaged layout messages can make the library copy past its own buffers:
// a compact or contiguous dataset must hold as many bytes as its shape needs,
// and so must every chunk. Returns the chunk index, through which filtered
// chunks are decoded by the check just before their first read.
[[nodiscard]] TrajResult<void> check_storage_layout(hid_t ds, bool old_chunk_layout);

[[nodiscard]] TrajResult<std::shared_ptr<detail::ChunkIndex>> check_storage(hid_t ds) {
  bool old_chunk_layout = false;
  auto index = detail::h5_chunk_index(ds, &old_chunk_layout);
  if (!index)
    return core::traj_fail(TrajError::parse("H5MD error: damaged chunk index of " +
                                            object_path(ds) + ": " + index.error()));
  if (auto ok = check_storage_layout(ds, old_chunk_layout); !ok) return core::traj_fail(ok.error());
  return std::move(*index);
}

[[nodiscard]] TrajResult<void> check_storage_layout(hid_t ds, bool old_chunk_layout) {
  H5Object dcpl(H5Dget_create_plist(ds));
  H5Object space(H5Dget_space(ds));
  H5Object type(H5Dget_type(ds));
  if (!dcpl.valid() || !space.valid() || !type.valid()) return h5_fail();
  const H5D_layout_t layout = H5Pget_layout(dcpl.get());
  const std::size_t size = H5Tget_size(type.get());
  auto damaged = [ds] {
    return core::traj_fail(TrajError::parse(
        "H5MD error: dataset storage does not match its shape: " + object_path(ds)));
  };
  if (layout == H5D_CHUNKED) {
    // Without filters every stored chunk holds exactly one chunk's bytes.
    // The chunk index walk sees to that for current layouts; the library
    // is asked chunk by chunk (a walk per chunk) only for the oldest.
    if (!old_chunk_layout || H5Pget_nfilters(dcpl.get()) != 0) return {};
    const int rank = H5Pget_chunk(dcpl.get(), 0, nullptr);
    if (rank <= 0 || rank > 32) return damaged();
    hsize_t chunk[32];
    if (H5Pget_chunk(dcpl.get(), rank, chunk) < 0) return h5_fail();
    unsigned __int128 bytes = size;
    for (int i = 0; i < rank; ++i) bytes *= chunk[i];
    hsize_t n = 0;
    if (H5Dget_num_chunks(ds, space.get(), &n) < 0) return h5_fail();
    for (hsize_t i = 0; i < n; ++i) {
      unsigned mask = 0;
      haddr_t addr = 0;
      hsize_t stored = 0;
      if (H5Dget_chunk_info(ds, space.get(), i, nullptr, &mask, &addr, &stored) < 0)
        return h5_fail();
      if (stored != bytes) return damaged();
    }
    return {};
  }
  if (layout != H5D_COMPACT && layout != H5D_CONTIGUOUS) return {};
  const hssize_t points = H5Sget_simple_extent_npoints(space.get());
  if (points < 0 || size == 0) return h5_fail();
  unsigned __int128 need = static_cast<unsigned __int128>(points) * size;
  const hsize_t have = H5Dget_storage_size(ds);
  const bool ok = layout == H5D_COMPACT ? have >= need : (have == 0 || have >= need);
  if (!ok) return damaged();
  return {};
}

std::string object_path(hid_t id) {
  const ssize_t n = H5Iget_name(id, nullptr, 0);
  if (n <= 0) return "?";
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  H5Iget_name(id, s.data(), s.size());
  s.resize(static_cast<std::size_t>(n));
  return s;
}

// Reads rows [first, first + rows) of a dataset whose other dimensions are
// tail, converting to mem_type.
[[nodiscard]] TrajResult<void> chunks_fault(hid_t ds, detail::ChunkIndex* chunks, hsize_t first,
                                            hsize_t rows) {
  if (!chunks) return {};
  if (auto fault = detail::h5_chunk_rows_fault(*chunks, first, rows))
    return core::traj_fail(
        TrajError::parse("H5MD error: damaged chunk of " + object_path(ds) + ": " + *fault));
  return {};
}

// Rows a dataset holds data for: rows past the last stored chunk exist only
// as fill values (a damaged or never-written extent) and are not frames.
// Without a walked index the library is asked, for datasets chunked by rows
// only whose stored chunks are exactly a leading run of rows.
std::size_t stored_rows(hid_t ds, const std::shared_ptr<detail::ChunkIndex>& chunks, hsize_t rows) {
  if (chunks) return static_cast<std::size_t>(detail::h5_chunk_rows_stored(*chunks, rows));
  H5Object dcpl(H5Dget_create_plist(ds));
  H5Object space(H5Dget_space(ds));
  if (rows == 0 || !dcpl.valid() || !space.valid() || H5Pget_layout(dcpl.get()) != H5D_CHUNKED)
    return rows;
  const int rank = H5Sget_simple_extent_ndims(space.get());
  hsize_t dims[32], chunk[32];
  if (rank < 1 || rank > 32 || H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0 ||
      H5Pget_chunk(dcpl.get(), rank, chunk) != rank)
    return rows;
  for (int i = 0; i < rank; ++i)
    if (chunk[i] == 0 || (i > 0 && chunk[i] < dims[i])) return rows;
  const hsize_t blocks = (rows + chunk[0] - 1) / chunk[0];
  std::vector<hsize_t> at(static_cast<std::size_t>(rank), 0);
  auto stored = [&](hsize_t block) {
    at[0] = block * chunk[0];
    unsigned mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    return H5Dget_chunk_info_by_coord(ds, at.data(), &mask, &addr, &size) >= 0 &&
           addr != HADDR_UNDEF;
  };
  hsize_t n = 0;
  if (H5Dget_num_chunks(ds, space.get(), &n) < 0 || n >= blocks || stored(blocks - 1)) {
    H5Eclear2(H5E_DEFAULT);
    return rows;
  }
  hsize_t lo = 0, hi = blocks - 1;  // the first block without a chunk, if the stored ones lead
  while (lo < hi) {
    const hsize_t mid = lo + (hi - lo) / 2;
    if (stored(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  H5Eclear2(H5E_DEFAULT);
  return lo == n ? static_cast<std::size_t>(std::min(rows, lo * chunk[0])) : rows;
}

// Reads of at most this many values convert through the buffer below.
constexpr hsize_t kSmallReadValues = 1024;

// The transfer properties of small reads: a conversion buffer of 16 bytes
// a value, made once (the library's defaults where it cannot be made).
hid_t small_read_transfer() {
  static const hid_t xfer = [] {
    const hid_t p = H5Pcreate(H5P_DATASET_XFER);
    if (p >= 0 && H5Pset_buffer(p, 16 * kSmallReadValues, nullptr, nullptr) >= 0) return p;
    if (p >= 0) H5Pclose(p);
    H5Eclear2(H5E_DEFAULT);
    return hid_t{H5P_DEFAULT};
  }();
  return xfer;
}

[[nodiscard]] TrajResult<void> read_rows(hid_t ds, detail::ChunkIndex* chunks, hid_t mem_type,
                                         hsize_t first, hsize_t rows,
                                         std::initializer_list<hsize_t> tail, void* out) {
  if (rows == 0) return {};
  if (auto ok = chunks_fault(ds, chunks, first, rows); !ok) return ok;
  std::vector<hsize_t> start{first}, count{rows};
  for (hsize_t t : tail) start.push_back(0), count.push_back(t);
  H5Object fspace(H5Dget_space(ds));
  if (!fspace.valid()) return h5_fail();
  if (H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(),
                          nullptr) < 0)
    return h5_fail();
  H5Object mspace(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr));
  if (!mspace.valid()) return h5_fail();
  // A read that converts types goes through a buffer the library zeroes
  // first, a megabyte unless told otherwise: small ones (a chunk's times)
  // take a small one.
  hsize_t values = rows;
  for (hsize_t t : tail) values *= t;
  const hid_t xfer = values <= kSmallReadValues ? small_read_transfer() : H5P_DEFAULT;
  if (H5Dread(ds, mem_type, mspace.get(), fspace.get(), xfer, out) < 0)
    return h5_fail();
  return {};
}

// Reads the given rows (increasing) in one read, packed in order: one
// block when they follow each other, one strided block when evenly spaced,
// else their runs joined into one selection.
[[nodiscard]] TrajResult<void> read_row_set(hid_t ds, detail::ChunkIndex* chunks, hid_t mem_type,
                                            std::span<const hsize_t> rows,
                                            std::initializer_list<hsize_t> tail, void* out) {
  if (rows.empty()) return {};
  const hsize_t n = rows.size();
  if (rows.back() - rows.front() + 1 == n)
    return read_rows(ds, chunks, mem_type, rows.front(), n, tail, out);
  std::vector<std::pair<hsize_t, hsize_t>> runs;  // first row, rows
  for (hsize_t r : rows) {
    if (!runs.empty() && runs.back().first + runs.back().second == r) {
      ++runs.back().second;
    } else {
      runs.emplace_back(r, 1);
    }
  }
  for (const auto& [first, count] : runs)
    if (auto ok = chunks_fault(ds, chunks, first, count); !ok) return ok;
  H5Object fspace(H5Dget_space(ds));
  if (!fspace.valid()) return h5_fail();
  std::vector<hsize_t> start{0}, stride{1}, count{1}, block{1};
  for (hsize_t t : tail) {
    start.push_back(0), stride.push_back(1), count.push_back(1), block.push_back(t);
  }
  const hsize_t gap = rows[1] - rows[0];
  bool even = true;
  for (std::size_t i = 1; i < rows.size() && even; ++i) even = rows[i] - rows[i - 1] == gap;
  if (even) {
    start[0] = rows.front(), stride[0] = gap, count[0] = n;
    if (H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, start.data(), stride.data(),
                            count.data(), block.data()) < 0)
      return h5_fail();
  } else {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      start[0] = runs[i].first, block[0] = runs[i].second;
      if (H5Sselect_hyperslab(fspace.get(), i == 0 ? H5S_SELECT_SET : H5S_SELECT_OR, start.data(),
                              stride.data(), count.data(), block.data()) < 0)
        return h5_fail();
    }
  }
  std::vector<hsize_t> mdims{n};
  mdims.insert(mdims.end(), tail);
  H5Object mspace(H5Screate_simple(static_cast<int>(mdims.size()), mdims.data(), nullptr));
  if (!mspace.valid()) return h5_fail();
  if (H5Dread(ds, mem_type, mspace.get(), fspace.get(), H5P_DEFAULT, out) < 0) return h5_fail();
  return {};
}

// As read_row_set for a series of `stored` rows of `width` bytes (tail
// the shape of one): a chunk's times and boxes cost a library read each,
// as much as a frame of positions, so rows are read ahead, as many as one
// small read holds (kSmallReadValues values), and taken from there. Rows
// asked for that span more come as read_row_set reads them, and so do all
// the rows asked for where the read ahead fails: they fail or not as they
// would on their own.
[[nodiscard]] TrajResult<void> read_row_set_ahead(H5mdRowsAhead& ahead, hid_t ds,
                                                  detail::ChunkIndex* chunks, hid_t mem_type,
                                                  std::size_t width, std::size_t stored,
                                                  std::span<const hsize_t> rows,
                                                  std::initializer_list<hsize_t> tail,
                                                  void* out) {
  if (rows.empty()) return {};
  hsize_t per_row = 1;
  for (hsize_t t : tail) per_row *= t;
  const std::size_t span =
      std::max<std::size_t>(1, kSmallReadValues / std::max<hsize_t>(per_row, 1));
  const std::size_t lo = rows.front(), hi = rows.back() + 1;
  if (hi > stored || hi - lo > span) return read_row_set(ds, chunks, mem_type, rows, tail, out);
  if (lo < ahead.first || hi > ahead.first + ahead.rows) {
    const std::size_t n = std::min(stored - lo, span);
    ahead.rows = 0;
    ahead.bytes.resize(n * width);
    if (!read_rows(ds, chunks, mem_type, lo, n, tail, ahead.bytes.data()))
      return read_row_set(ds, chunks, mem_type, rows, tail, out);
    ahead.first = lo;
    ahead.rows = n;
  }
  auto* to = static_cast<unsigned char*>(out);
  for (std::size_t k = 0; k < rows.size(); ++k)
    std::memcpy(to + k * width, ahead.bytes.data() + (rows[k] - ahead.first) * width, width);
  return {};
}

[[nodiscard]] TrajResult<void> read_all(hid_t ds, detail::ChunkIndex* chunks, hid_t mem_type,
                                        void* out) {
  if (auto ok = chunks_fault(ds, chunks, 0, ~hsize_t{0} / 2); !ok) return ok;
  if (H5Dread(ds, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) < 0) return h5_fail();
  return {};
}

// Refuses an object whose attribute messages or the heap objects they refer
// to are damaged, before the library decodes any of them.
[[nodiscard]] TrajResult<void> check_attributes(hid_t obj) {
  if (auto fault = detail::h5_attribute_fault(obj))
    return core::traj_fail(
        TrajError::parse("H5MD error: damaged attribute on " + object_path(obj) + ": " + *fault));
  return {};
}

constexpr std::size_t kMaxText = 4096;

// A string attribute's text: variable-length or fixed-length string, else
// an array of bytes cut at the first zero.
std::optional<std::string> read_text_attribute(hid_t attr) {
  H5Object type(H5Aget_type(attr));
  H5Object space(H5Aget_space(attr));
  if (!type.valid() || !space.valid()) return std::nullopt;
  const hssize_t points = H5Sget_simple_extent_npoints(space.get());
  if (points < 1 || static_cast<std::size_t>(points) > kMaxText) return std::nullopt;
  const H5T_class_t type_class = H5Tget_class(type.get());
  const std::size_t type_size = H5Tget_size(type.get());
  if (type_class == H5T_STRING) {
    if (H5Tis_variable_str(type.get()) > 0) {
      if (points != 1) return std::nullopt;
      H5Object mem(H5Tcopy(H5T_C_S1));
      H5Tset_size(mem.get(), H5T_VARIABLE);
      H5Tset_cset(mem.get(), H5Tget_cset(type.get()));
      char* p = nullptr;
      if (H5Aread(attr, mem.get(), &p) >= 0) {
        std::string text = p ? p : "";
        H5Dvlen_reclaim(mem.get(), space.get(), H5P_DEFAULT, &p);
        return text;
      }
      H5Eclear2(H5E_DEFAULT);
    } else {
      const std::size_t size = type_size;
      if (size == 0 || size * static_cast<std::size_t>(points) > kMaxText ||
          H5Aget_storage_size(attr) != size * static_cast<std::size_t>(points))
        return std::nullopt;
      std::vector<char> buf(size * static_cast<std::size_t>(points) + 1, '\0');
      if (size > 0 && H5Aread(attr, type.get(), buf.data()) >= 0) {
        std::string text(buf.data(), strnlen(buf.data(), size));
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
      }
      H5Eclear2(H5E_DEFAULT);
    }
    return std::nullopt;
  }
  if (type_class != H5T_INTEGER || type_size != 1 ||
      H5Aget_storage_size(attr) != static_cast<hsize_t>(points))
    return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(points));
  if (H5Aread(attr, H5T_NATIVE_UCHAR, bytes.data()) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  auto end = std::find(bytes.begin(), bytes.end(), 0);
  return std::string(bytes.begin(), end);
}

// One integer or floating-point value of at most eight bytes.
[[nodiscard]] TrajResult<void> check_number_attribute(hid_t attr) {
  H5Object type(H5Aget_type(attr));
  H5Object space(H5Aget_space(attr));
  if (!type.valid() || !space.valid()) return h5_fail();
  const H5T_class_t c = H5Tget_class(type.get());
  const std::size_t size = H5Tget_size(type.get());
  if ((c != H5T_INTEGER && c != H5T_FLOAT) || size == 0 || size > 8 ||
      H5Sget_simple_extent_npoints(space.get()) != 1 || H5Aget_storage_size(attr) != size)
    return core::traj_fail(
        TrajError::parse("H5MD error: unexpected attribute type on " + object_path(attr)));
  return {};
}

std::optional<float> lookup_in(std::string_view unit,
                               std::initializer_list<std::pair<std::string_view, float>> table) {
  const std::string n = io_h5md_normalize_unit(unit);
  for (const auto& [name, f] : table)
    if (n == name) return f;
  return std::nullopt;
}

// A frame without a box is stored as an all-NaN row, or left to the fill
// value (zero in files of other writers and in older ones of ours).
bool no_box_row(const float* v, int n) {
  return std::all_of(v, v + n, [](float x) { return x == 0.0f; }) ||
         std::all_of(v, v + n, [](float x) { return std::isnan(x); });
}

// Rows of n atoms (x, y, z) multiplied by `factor` in place; the first
// that holds a value not finite, and the refusal naming it. A row of
// nothing but NaN (a frame without the series' values, as writers leave
// them) passes.
struct RowRefusal {
  std::size_t row;
  TrajError error;
};
std::optional<RowRefusal> scale_rows(float* v, std::size_t rows, std::size_t n, float factor,
                                     std::string_view field) {
  std::optional<RowRefusal> refused;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = v + r * 3 * n;
    if (detail::scale_finite(row, 3 * n, factor) || refused) continue;
    if (std::all_of(row, row + 3 * n, [](float x) { return std::isnan(x); })) continue;
    if (const std::size_t i = detail::first_not_finite(row, 3 * n); i < 3 * n)
      refused = RowRefusal{r, detail::row_not_finite("H5MD", field, i / 3, static_cast<int>(i % 3),
                                                     row[i])};
  }
  return refused;
}

FrameBox box_from_lengths(const float* v, float factor) {
  if (no_box_row(v, 3)) return FrameBox::none();
  return FrameBox::orthorhombic(v[0] * factor, v[1] * factor, v[2] * factor);
}

FrameBox box_from_matrix(const float* m, float factor) {
  if (no_box_row(m, 9)) return FrameBox::none();
  float v[9];
  for (int i = 0; i < 9; ++i) v[i] = m[i] * factor;
  const float eps = 1e-5f;
  const bool ortho = std::abs(v[1]) < eps && std::abs(v[2]) < eps && std::abs(v[3]) < eps &&
                     std::abs(v[5]) < eps && std::abs(v[6]) < eps && std::abs(v[7]) < eps;
  if (ortho) return FrameBox::orthorhombic(v[0], v[4], v[8]);
  return FrameBox::triclinic({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
}

// A box row that is no box passes; in any other each value must be finite
// in Å, and the box they give a cell.
std::optional<TrajError> box_row_refusal(const float* v, int n, float factor) {
  if (no_box_row(v, n)) return std::nullopt;
  for (int k = 0; k < n; ++k)
    if (const float x = v[k] * factor; !std::isfinite(x))
      return detail::not_finite(
          fmt::format("H5MD box {}", kMatrixParts[n == 3 ? 4 * k : k]), x);
  const FrameBox box = n == 3 ? box_from_lengths(v, factor) : box_from_matrix(v, factor);
  if (auto fault = core::box_cell_fault(box, "H5MD box")) return TrajError::parse(std::move(*fault));
  return std::nullopt;
}

// A scalar step or time dataset: the interval of a fixed-step series,
// from its `offset` attribute (0 without one).
template <typename T>
[[nodiscard]] TrajResult<void> read_fixed_interval(hid_t ds, detail::ChunkIndex* chunks,
                                                   hid_t mem_type, T& interval, T& offset) {
  if (auto ok = read_all(ds, chunks, mem_type, &interval); !ok) return ok;
  if (auto ok = check_attributes(ds); !ok) return ok;
  offset = T{};
  if (H5Aexists(ds, "offset") > 0) {
    H5Object attr(H5Aopen(ds, "offset", H5P_DEFAULT));
    if (!attr.valid()) return h5_fail();
    if (auto ok = check_number_attribute(attr.get()); !ok) return ok;
    if (H5Aread(attr.get(), mem_type, &offset) < 0) return h5_fail();
  }
  H5Eclear2(H5E_DEFAULT);
  return {};
}

}  // namespace

H5Object& H5Object::operator=(H5Object&& o) noexcept {
  if (this != &o) {
    reset();
    id_ = o.id_;
    o.id_ = -1;
  }
  return *this;
}

void H5Object::reset() {
  if (id_ < 0) return;
  auto lock = h5_lock();
  H5Idec_ref(id_);
  id_ = -1;
}

// ---------------------------------------------------------------- units

std::string io_h5md_normalize_unit(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Left to right, replaced text never rescanned.
  auto replace_all = [&s](std::string_view from, std::string_view to) {
    std::string r;
    std::size_t pos = 0;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
      r.append(s, pos, at - pos);
      r.append(to);
      pos = at + from.size();
    }
    if (pos == 0) return;
    r.append(s, pos);
    s = std::move(r);
  };
  replace_all("\xC3\x85", "a");                       // Å
  replace_all("\xC3\xA5ngstr\xC3\xB6m", "angstrom");  // ångström
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(s, i, j - i);
    }
    i = j;
  }
  return out;
}

std::optional<float> io_h5md_length_unit_factor(std::string_view u) {
  return lookup_in(u, {{"a", 1.0f},
                       {"angstrom", 1.0f},
                       {"angstroms", 1.0f},
                       {"nm", 10.0f},
                       {"nanometer", 10.0f},
                       {"nanometers", 10.0f},
                       {"pm", 0.01f}});
}

std::optional<float> io_h5md_time_unit_factor(std::string_view u) {
  // AKMA: CHARMM's unit of time, which MDAnalysis's writer stamps on the times
  // of a DCD-backed run; the DCD reader's constant.
  return lookup_in(u, {{"ps", 1.0f}, {"fs", 0.001f}, {"ns", 1000.0f}, {"akma", 0.0488882129f}});
}

std::optional<float> io_h5md_velocity_unit_factor(std::string_view u) {
  return lookup_in(u, {{"a/ps", 1.0f},
                       {"a ps-1", 1.0f},
                       {"angstrom/ps", 1.0f},
                       {"angstrom ps-1", 1.0f},
                       {"angstroms ps-1", 1.0f},
                       {"nm/ps", 10.0f},
                       {"nm ps-1", 10.0f}});
}

std::optional<float> io_h5md_force_unit_factor(std::string_view u) {
  return lookup_in(
      u, {{"kj mol-1 a-1", 10.0f}, {"kj mol-1 angstrom-1", 10.0f}, {"kj mol-1 nm-1", 1.0f}});
}

// ---------------------------------------------------------------- opening steps

TrajResult<bool> io_h5md_link_exists(H5Id file, std::string_view path) {
  auto lock = h5_lock();
  std::string prefix;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j == i) break;
    prefix += '/';
    prefix.append(path.substr(i, j - i));
    const htri_t e = H5Lexists(file, prefix.c_str(), H5P_DEFAULT);
    if (e < 0) {
      // A component below a dataset: there is no such object.
      H5Eclear2(H5E_DEFAULT);
      return false;
    }
    if (e == 0) return false;
    // The library trusts the lengths in an object header it loads; the
    // next lookup (or the caller's open) loads this one.
    if (auto fault = detail::h5_link_target_fault(file, prefix.c_str()))
      return core::traj_fail(
          TrajError::parse("H5MD error: damaged object header at " + prefix + ": " + *fault));
    i = j;
  }
  return !prefix.empty();
}

TrajResult<float> io_h5md_read_unit_factor(H5Id dataset, float default_factor, UnitLookup lookup) {
  auto lock = h5_lock();
  if (auto ok = check_attributes(dataset); !ok) return core::traj_fail(ok.error());
  const htri_t has = H5Aexists(dataset, "unit");
  if (has <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return default_factor;
  }
  H5Object attr(H5Aopen(dataset, "unit", H5P_DEFAULT));
  if (!attr.valid()) {
    H5Eclear2(H5E_DEFAULT);
    return default_factor;
  }
  auto text = read_text_attribute(attr.get());
  if (!text)
    return core::traj_fail(TrajError::parse("unsupported H5MD unit attribute representation on " +
                                            object_path(dataset)));
  auto f = lookup(*text);
  if (!f)
    return core::traj_fail(TrajError::unsupported("unsupported H5MD unit '" + *text +
                                                  "' for dataset " + object_path(dataset)));
  return *f;
}

// The dataset at path. Chunks stored as they are (no filter) are read by
// the library straight into the caller's memory when it keeps no chunk
// cache for them: one copy of every frame fewer. Filtered chunks keep the
// cache, which holds a chunk once decoded.
H5Object open_uncached(H5Id file, const std::string& path) {
  H5Object ds(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
  if (!ds.valid()) return ds;
  H5Object dcpl(H5Dget_create_plist(ds.get()));
  if (!dcpl.valid() || H5Pget_layout(dcpl.get()) != H5D_CHUNKED || H5Pget_nfilters(dcpl.get()) != 0)
    return ds;
  H5Object dapl(H5Pcreate(H5P_DATASET_ACCESS));
  if (!dapl.valid() || H5Pset_chunk_cache(dapl.get(), H5D_CHUNK_CACHE_NSLOTS_DEFAULT, 0,
                                          H5D_CHUNK_CACHE_W0_DEFAULT) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return ds;
  }
  // Opened again once closed: a dataset open twice shares the cache of its
  // first opening.
  ds.reset();
  H5Object direct(H5Dopen2(file, path.c_str(), dapl.get()));
  if (direct.valid()) return direct;
  H5Eclear2(H5E_DEFAULT);
  return H5Object(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
}

// The dataset at path with its storage checked, or nothing when no link
// leads there.
[[nodiscard]] TrajResult<std::optional<H5mdSeries>> open_series(H5Id file,
                                                                const std::string& path) {
  auto exists = io_h5md_link_exists(file, path);
  if (!exists) return core::traj_fail(exists.error());
  if (!*exists) return std::optional<H5mdSeries>{};
  H5mdSeries s;
  s.dataset = open_uncached(file, path);
  if (!s.dataset.valid()) return h5_fail();
  auto chunks = check_storage(s.dataset.get());
  if (!chunks) return core::traj_fail(chunks.error());
  s.chunks = std::move(*chunks);
  return std::optional<H5mdSeries>{std::move(s)};
}

TrajResult<std::optional<H5mdSeries>> io_h5md_open_vectors(
    H5Id file, const std::string& path, std::string_view what, std::size_t expected_atoms,
    std::optional<std::size_t> frame_limit, float default_factor, UnitLookup lookup) {
  auto lock = h5_lock();
  auto opened = open_series(file, path);
  if (!opened || !*opened) return opened;
  H5mdSeries& s = **opened;
  auto dims = dataset_dims(s.dataset.get());
  if (!dims) return core::traj_fail(dims.error());
  if (dims->size() != 3 || (*dims)[2] != 3)
    return core::traj_fail(TrajError::parse(
        fmt::format("unexpected H5MD {} dataset shape: {}", what, dims_text(*dims))));
  if (expected_atoms != 0 && (*dims)[1] != expected_atoms)
    return core::traj_fail(TrajError::mismatch(fmt::format(
        "H5MD {} atom count {} does not match expected {}", what, (*dims)[1], expected_atoms)));
  if (frame_limit && (*dims)[0] != 0 && (*dims)[0] > *frame_limit)
    return core::traj_fail(TrajError::mismatch(fmt::format(
        "H5MD {} frame count {} exceeds position frames {}", what, (*dims)[0], *frame_limit)));
  if ((*dims)[0] == 0) return std::optional<H5mdSeries>{};
  auto factor = io_h5md_read_unit_factor(s.dataset.get(), default_factor, lookup);
  if (!factor) return core::traj_fail(factor.error());
  s.frames = stored_rows(s.dataset.get(), s.chunks, (*dims)[0]);
  s.factor = *factor;
  return opened;
}

TrajResult<H5mdSeries> io_h5md_open_required_vectors(H5Id file, const std::string& path,
                                                     std::string_view what, float default_factor) {
  auto s = io_h5md_open_vectors(file, path, what, 0, std::nullopt, default_factor,
                                io_h5md_length_unit_factor);
  if (!s) return core::traj_fail(s.error());
  if (!*s)
    return core::traj_fail(
        TrajError::parse(fmt::format("missing H5MD {} dataset: {}", what, path)));
  return std::move(**s);
}

TrajResult<std::optional<H5mdSeries>> io_h5md_open_time(H5Id file, const std::string& path,
                                                        std::string_view what, float default_factor,
                                                        UnitLookup lookup) {
  auto lock = h5_lock();
  auto opened = open_series(file, path);
  if (!opened || !*opened) return opened;
  H5mdSeries& s = **opened;
  auto dims = dataset_dims(s.dataset.get());
  if (!dims) return core::traj_fail(dims.error());
  if (dims->empty()) {
    if (auto ok = read_fixed_interval(s.dataset.get(), s.chunks.get(), H5T_NATIVE_DOUBLE,
                                      s.interval, s.offset);
        !ok)
      return core::traj_fail(ok.error());
    s.fixed_step = true;
    s.frames = std::numeric_limits<std::size_t>::max();
  } else if (dims->size() != 1) {
    return core::traj_fail(TrajError::parse(
        fmt::format("unexpected H5MD {} dataset shape: {}", what, dims_text(*dims))));
  } else if ((*dims)[0] == 0) {
    return std::optional<H5mdSeries>{};
  } else {
    s.frames = stored_rows(s.dataset.get(), s.chunks, (*dims)[0]);
  }
  auto factor = io_h5md_read_unit_factor(s.dataset.get(), default_factor, lookup);
  if (!factor) return core::traj_fail(factor.error());
  s.factor = *factor;
  return opened;
}

TrajResult<H5mdBox> io_h5md_read_box(H5Id file, const std::string& group_path,
                                     std::size_t position_frames) {
  auto lock = h5_lock();
  H5mdBox box;
  const std::string edges = group_path + "/box/edges";
  auto exists = io_h5md_link_exists(file, edges);
  if (!exists) return core::traj_fail(exists.error());
  if (!*exists) return box;
  H5Object edges_obj(H5Oopen(file, edges.c_str(), H5P_DEFAULT));
  if (!edges_obj.valid()) return h5_fail();
  // A dataset in place of the edges group is a box that holds for every frame.
  const bool is_static = H5Iget_type(edges_obj.get()) == H5I_DATASET;
  bool keyed = false;  // rows tied to steps or times: a series, whatever its length
  if (is_static) {
    box.dataset = std::move(edges_obj);
  } else {
    const std::string value = edges + "/value";
    auto has_value = io_h5md_link_exists(file, value);
    if (!has_value) return core::traj_fail(has_value.error());
    if (!*has_value) return box;
    box.dataset = H5Object(H5Dopen2(file, value.c_str(), H5P_DEFAULT));
    if (!box.dataset.valid()) return h5_fail();
    for (const char* key : {"/step", "/time"}) {
      auto has = io_h5md_link_exists(file, edges + key);
      if (!has) return core::traj_fail(has.error());
      keyed = keyed || *has;
    }
  }
  if (auto ok = check_storage(box.dataset.get()); !ok) {
    return core::traj_fail(ok.error());
  } else {
    box.chunks = std::move(*ok);
  }
  auto factor = io_h5md_read_unit_factor(box.dataset.get(), 10.0f, io_h5md_length_unit_factor);
  if (!factor) return core::traj_fail(factor.error());
  box.factor = *factor;
  auto dims = dataset_dims(box.dataset.get());
  if (!dims) return core::traj_fail(dims.error());
  const auto& d = *dims;
  auto bad_shape = [&] {
    return core::traj_fail(TrajError::parse("unexpected H5MD box dataset shape: " + dims_text(d)));
  };
  if (d.size() == 3 && d[1] == 3 && d[2] == 3 && !is_static) {
    box.layout = d[0] == 0 ? H5mdBoxLayout::None : H5mdBoxLayout::MatrixSeries;
    box.frames = stored_rows(box.dataset.get(), box.chunks, d[0]);
  } else if (d.size() == 2 && d[1] == 3) {
    if (is_static) {
      if (d[0] != 3) return bad_shape();
      box.layout = H5mdBoxLayout::Matrix;
    } else if (d[0] == 0) {
      box.layout = H5mdBoxLayout::None;
    } else if (d[0] == 3 && position_frames != 3 && !keyed) {
      box.layout = H5mdBoxLayout::Matrix;
    } else {
      // Time-dependent values: one row of edge lengths per frame.
      box.layout = H5mdBoxLayout::VectorSeries;
      box.frames = stored_rows(box.dataset.get(), box.chunks, d[0]);
    }
  } else if (d.size() == 1 && d[0] == 3) {
    box.layout = H5mdBoxLayout::Vector;
  } else {
    return bad_shape();
  }
  if (box.layout == H5mdBoxLayout::None) box.dataset.reset();
  return box;
}

TrajResult<std::size_t> io_h5md_atom_count(H5Id position_dataset) {
  auto lock = h5_lock();
  auto dims = dataset_dims(position_dataset);
  if (!dims) return core::traj_fail(dims.error());
  if (dims->size() < 2)
    return core::traj_fail(
        TrajError::parse("unexpected H5MD position dataset shape: " + dims_text(*dims)));
  return static_cast<std::size_t>((*dims)[1]);
}

// ---------------------------------------------------------------- reader

namespace {

// The shared open check, run before the library is handed a path: a
// special file is refused; a plain failure (a missing file) is left for the
// library to report in its own words. For writing, a link found at the
// path is replaced by a regular file first.
std::optional<TrajError> h5md_special_file(const std::string& path, bool writing,
                                           std::string_view format = "h5md") {
  auto f = writing ? core::create_stream_for_writing(path, core::FifoUse::Refuse)
                   : core::open_stream_for_reading(path, core::FifoUse::Refuse);
  if (f || f.error().kind == core::FileReadError::Kind::System) return std::nullopt;
  return detail::at_file(TrajError::parse(f.error().reason()), format, path);
}

// The file held open for reading: a special file is refused, and a plain
// failure (a missing file) reported in the library's words, as it reports them.
TrajResult<int> hold_file(const std::string& path, std::string_view format) {
  auto held = core::open_stream_for_reading(path, core::FifoUse::Refuse);
  if (held) return held->release();
  if (auto refused = h5md_special_file(path, false, format))
    return core::traj_fail(std::move(*refused));
  auto lock = h5_lock();
  if (H5Object(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)).valid())  // there now
    return core::traj_fail(detail::at_file(
        TrajError::parse("H5MD error: unable to open file: " + held.error().reason()), format,
        path));
  return core::traj_fail(detail::at_file(h5_error(), format, path));
}

// The frame count is the positions' stored rows, known without reading:
// the last row of the positions, of their steps and of their times must
// read, or the file is refused (a damaged dataset then fails here, not at
// every read after a count that promised its frames).
[[nodiscard]] TrajResult<void> check_last_rows(hid_t file, const std::string& group,
                                               const H5mdSeries& position, std::size_t n_frames,
                                               std::size_t n_atoms,
                                               const std::optional<H5mdSeries>& time,
                                               const std::string& path) {
  // The file is refused: no frame before the row can be read either.
  const auto at_row = [&path](TrajError e, std::size_t row) {
    return core::traj_fail(detail::at_file(std::move(e), "h5md", path, row, false));
  };
  if (n_frames > 0) {
    std::vector<float> row(n_atoms * 3);
    if (auto ok = read_rows(position.dataset.get(), position.chunks.get(), H5T_NATIVE_FLOAT,
                            n_frames - 1, 1, {n_atoms, 3}, row.data());
        !ok)
      return at_row(ok.error(), n_frames - 1);
  }
  if (time && !time->fixed_step && time->frames > 0) {
    double t = 0.0;
    if (auto ok = read_rows(time->dataset.get(), time->chunks.get(), H5T_NATIVE_DOUBLE,
                            time->frames - 1, 1, {}, &t);
        !ok)
      return at_row(ok.error(), time->frames - 1);
  }
  auto step = open_series(file, group + "/position/step");
  if (!step) return core::traj_fail(step.error());
  if (!*step) return {};
  auto dims = dataset_dims((*step)->dataset.get());
  if (!dims) return core::traj_fail(dims.error());
  if (dims->size() != 1) return {};  // a fixed-step series holds no rows
  const std::size_t rows = stored_rows((*step)->dataset.get(), (*step)->chunks, (*dims)[0]);
  if (rows == 0) return {};
  std::int64_t s = 0;
  if (auto ok = read_rows((*step)->dataset.get(), (*step)->chunks.get(), H5T_NATIVE_INT64,
                          rows - 1, 1, {}, &s);
      !ok)
    return at_row(ok.error(), rows - 1);
  return {};
}

// What ties a series' rows to the simulation: its group's `step` dataset,
// else its `time` (in ps). A scalar holds a fixed interval, from an
// optional `offset` attribute.
struct SeriesKeys {
  enum class Kind { None, Step, Time };
  Kind kind = Kind::None;
  std::string path;
  std::vector<std::int64_t> steps;
  std::vector<double> times;

  std::size_t size() const { return kind == Kind::Step ? steps.size() : times.size(); }
};

// Which of `step` and `time` the group holds.
struct KeyLinks {
  bool step = false;
  bool time = false;
};

[[nodiscard]] TrajResult<KeyLinks> key_links(hid_t file, const std::string& group) {
  KeyLinks k;
  auto step = io_h5md_link_exists(file, group + "/step");
  if (!step) return core::traj_fail(step.error());
  auto time = io_h5md_link_exists(file, group + "/time");
  if (!time) return core::traj_fail(time.error());
  k.step = *step;
  k.time = *time;
  return k;
}

// The kind two groups share, steps before times.
SeriesKeys::Kind shared_kind(const KeyLinks& a, const KeyLinks& b) {
  if (a.step && b.step) return SeriesKeys::Kind::Step;
  if (a.time && b.time) return SeriesKeys::Kind::Time;
  return SeriesKeys::Kind::None;
}

// The keys of the group's series; a fixed interval gives `rows` of them.
// An empty dataset gives none.
[[nodiscard]] TrajResult<SeriesKeys> read_keys(hid_t file, const std::string& group,
                                               const std::string& what, SeriesKeys::Kind kind,
                                               std::size_t rows) {
  SeriesKeys k;
  if (kind == SeriesKeys::Kind::None) return k;
  const bool step = kind == SeriesKeys::Kind::Step;
  k.path = group + (step ? "/step" : "/time");
  auto opened = open_series(file, k.path);
  if (!opened) return core::traj_fail(opened.error());
  if (!*opened) return k;
  const hid_t ds = (*opened)->dataset.get();
  detail::ChunkIndex* const chunks = (*opened)->chunks.get();
  auto dims = dataset_dims(ds);
  if (!dims) return core::traj_fail(dims.error());
  double factor = 1.0;
  if (!step) {
    auto f = io_h5md_read_unit_factor(ds, 1.0f, io_h5md_time_unit_factor);
    if (!f) return core::traj_fail(f.error());
    factor = *f;
  }
  if (dims->empty()) {
    if (step) {
      std::int64_t interval = 0, offset = 0;
      if (auto ok = read_fixed_interval(ds, chunks, H5T_NATIVE_INT64, interval, offset); !ok)
        return core::traj_fail(ok.error());
      k.steps.resize(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        std::int64_t at = 0;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(i), interval, &at) ||
            __builtin_add_overflow(at, offset, &k.steps[i]))
          return core::traj_fail(TrajError::parse(
              fmt::format("H5MD {} steps pass the 64-bit range at entry {}", k.path, i)));
      }
    } else {
      double interval = 0.0, offset = 0.0;
      if (auto ok = read_fixed_interval(ds, chunks, H5T_NATIVE_DOUBLE, interval, offset); !ok)
        return core::traj_fail(ok.error());
      k.times.resize(rows);
      for (std::size_t i = 0; i < rows; ++i)
        k.times[i] = (offset + static_cast<double>(i) * interval) * factor;
    }
  } else if (dims->size() != 1) {
    return core::traj_fail(TrajError::parse(fmt::format(
        "unexpected H5MD {}/{} dataset shape: {}", what, step ? "step" : "time",
        dims_text(*dims))));
  } else {
    const std::size_t n = stored_rows(ds, (*opened)->chunks, (*dims)[0]);
    if (n == 0) return k;
    if (step) {
      k.steps.resize(n);
      if (auto ok = read_rows(ds, chunks, H5T_NATIVE_INT64, 0, n, {}, k.steps.data()); !ok)
        return core::traj_fail(ok.error());
    } else {
      k.times.resize(n);
      if (auto ok = read_rows(ds, chunks, H5T_NATIVE_DOUBLE, 0, n, {}, k.times.data()); !ok)
        return core::traj_fail(ok.error());
      for (double& t : k.times) t *= factor;
    }
  }
  k.kind = kind;
  return k;
}

// Times read from two datasets name one moment when they agree to a few
// single-precision roundings.
bool same_time(double a, double b) {
  return std::abs(a - b) <= 1e-6 * std::max(std::abs(a), std::abs(b));
}

// Steps or times must cover every row of the values they belong to.
[[nodiscard]] TrajResult<void> check_keys_cover(const std::string& path, std::size_t entries,
                                                std::size_t rows, const std::string& value_path) {
  if (entries >= rows) return {};
  return core::traj_fail(TrajError::mismatch(fmt::format(
      "H5MD {} holds {} entries, fewer than the {} rows of {}", path, entries, rows, value_path)));
}

// Keys that match rows to frames must increase over the rows used (times
// by more than the rounding that makes two the same).
[[nodiscard]] TrajResult<void> check_keys_increase(const SeriesKeys& k, std::size_t rows) {
  const auto fail = [&](std::size_t i, auto value, auto before) {
    return core::traj_fail(TrajError::parse(fmt::format(
        "H5MD {} does not increase: entry {} is {} after {}", k.path, i, value, before)));
  };
  for (std::size_t i = 0; i < rows; ++i) {
    if (k.kind == SeriesKeys::Kind::Step) {
      if (i > 0 && k.steps[i] <= k.steps[i - 1]) return fail(i, k.steps[i], k.steps[i - 1]);
    } else if (!std::isfinite(k.times[i])) {
      return core::traj_fail(TrajError::parse(
          fmt::format("H5MD {} holds a time that is not a number at entry {}", k.path, i)));
    } else if (i > 0 && (!(k.times[i] > k.times[i - 1]) || same_time(k.times[i], k.times[i - 1]))) {
      return fail(i, k.times[i], k.times[i - 1]);
    }
  }
  return {};
}

// The row of each position frame in a series of `rows` rows, matched by
// keys: empty when row k is frame k throughout (keys equal row by row, as
// in files whose series share or copy the positions' steps), else kNoRow
// for frames whose key the series lacks.
[[nodiscard]] TrajResult<std::vector<std::size_t>> match_rows(const SeriesKeys& frames,
                                                              std::size_t n_frames,
                                                              const SeriesKeys& series,
                                                              std::size_t rows) {
  const bool step = frames.kind == SeriesKeys::Kind::Step;
  const auto equal = [&](std::size_t k, std::size_t r) {
    if (step) return frames.steps[k] == series.steps[r];
    const double a = frames.times[k], b = series.times[r];
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || same_time(a, b);
  };
  const std::size_t common = std::min(n_frames, rows);
  bool row_by_row = true;
  for (std::size_t k = 0; k < common && row_by_row; ++k) row_by_row = equal(k, k);
  if (row_by_row) return std::vector<std::size_t>{};
  if (auto ok = check_keys_increase(frames, n_frames); !ok) return core::traj_fail(ok.error());
  if (auto ok = check_keys_increase(series, rows); !ok) return core::traj_fail(ok.error());
  std::vector<std::size_t> out(n_frames, kNoRow);
  std::size_t r = 0;
  for (std::size_t k = 0; k < n_frames && r < rows; ++k) {
    const auto before = [&] {
      if (step) return series.steps[r] < frames.steps[k];
      return series.times[r] < frames.times[k] && !same_time(series.times[r], frames.times[k]);
    };
    while (r < rows && before()) ++r;
    if (r < rows && equal(k, r)) out[k] = r++;
  }
  return out;
}

// The positions' steps and times, where the file has them: steps and times
// cover every frame, times never go back (two frames may share a time).
// Steps that do not increase (MDAnalysis writes 0 for every frame of a
// trajectory that has no steps) leave the frames in the order stored, with
// their steps as written, and a notice; tying other series' rows to frames
// by such steps is refused where the rows are not the frames row by row.
using FrameKeys = std::array<SeriesKeys, 2>;  // steps, times
[[nodiscard]] TrajResult<FrameKeys> read_frame_keys(hid_t f, const std::string& group,
                                                    std::size_t n_frames, const KeyLinks& links,
                                                    std::optional<std::string>& notice) {
  FrameKeys keys;
  const std::string position = group + "/position";
  for (const SeriesKeys::Kind kind : {SeriesKeys::Kind::Step, SeriesKeys::Kind::Time}) {
    const bool step = kind == SeriesKeys::Kind::Step;
    if (!(step ? links.step : links.time)) continue;
    auto read = read_keys(f, position, "position", kind, n_frames);
    if (!read) return core::traj_fail(read.error());
    SeriesKeys& k = keys[step ? 0 : 1] = std::move(*read);
    if (k.kind == SeriesKeys::Kind::None) continue;  // empty: none
    if (auto ok = check_keys_cover(k.path, k.size(), n_frames, position + "/value"); !ok)
      return core::traj_fail(ok.error());
    if (step) {
      if (auto ok = check_keys_increase(k, n_frames); !ok)
        notice = fmt::format("{}: frames read in the order stored, with their steps as written",
                             ok.error().message());
      continue;
    }
    for (std::size_t i = 0; i < n_frames; ++i) {
      if (!std::isfinite(k.times[i]))
        return core::traj_fail(TrajError::parse(
            fmt::format("H5MD {} holds a time that is not a number at entry {}", k.path, i)));
      if (i > 0 && k.times[i] < k.times[i - 1] && !same_time(k.times[i], k.times[i - 1]))
        return core::traj_fail(TrajError::parse(fmt::format(
            "H5MD {} goes back: entry {} is {} after {}", k.path, i, k.times[i], k.times[i - 1])));
    }
  }
  return keys;
}

// Ties the rows of the velocity, force and box series to the position
// frames by their steps (or times).
[[nodiscard]] TrajResult<void> match_series(hid_t f, const std::string& group,
                                            std::size_t n_frames, FrameKeys& frame_keys,
                                            const KeyLinks& frame_links,
                                            const KeyLinks& vel_links, const KeyLinks& frc_links,
                                            std::optional<H5mdSeries>& velocity,
                                            std::optional<H5mdSeries>& force, H5mdBox& box) {
  // rows_out stays empty where row k is frame k; returns whether keys matched.
  const auto match = [&](const char* name, std::size_t rows, const KeyLinks& links,
                         std::vector<std::size_t>& rows_out) -> TrajResult<bool> {
    const SeriesKeys::Kind kind = shared_kind(frame_links, links);
    if (kind == SeriesKeys::Kind::None) return false;
    auto series = read_keys(f, group + "/" + name, name, kind, rows);
    if (!series) return core::traj_fail(series.error());
    SeriesKeys& frames = frame_keys[kind == SeriesKeys::Kind::Step ? 0 : 1];
    if (frames.kind == SeriesKeys::Kind::None) {
      auto read = read_keys(f, group + "/position", "position", kind, n_frames);
      if (!read) return core::traj_fail(read.error());
      frames = std::move(*read);
    }
    if (series->kind == SeriesKeys::Kind::None || frames.kind == SeriesKeys::Kind::None)
      return false;
    if (auto ok = check_keys_cover(frames.path, frames.size(), n_frames,
                                   group + "/position/value");
        !ok)
      return core::traj_fail(ok.error());
    if (auto ok =
            check_keys_cover(series->path, series->size(), rows, group + "/" + name + "/value");
        !ok)
      return core::traj_fail(ok.error());
    // A key past the values would name a frame's values the series lacks.
    if (series->size() > rows)
      return core::traj_fail(TrajError::mismatch(
          fmt::format("H5MD {} holds {} entries, more than the {} rows of {}", series->path,
                      series->size(), rows, group + "/" + name + "/value")));
    auto matched = match_rows(frames, n_frames, *series, rows);
    if (!matched) return core::traj_fail(matched.error());
    rows_out = std::move(*matched);
    return true;
  };
  // Empty step and time datasets match nothing: the row rule holds, with
  // its frame limit.
  const auto vectors = [&](const char* name, std::optional<H5mdSeries>& s,
                           const KeyLinks& links) -> TrajResult<void> {
    if (!s) return {};
    auto keyed = match(name, s->frames, links, s->rows);
    if (!keyed) return core::traj_fail(keyed.error());
    if (!*keyed && s->frames > n_frames)
      return core::traj_fail(TrajError::mismatch(fmt::format(
          "H5MD {} frame count {} exceeds position frames {}", name, s->frames, n_frames)));
    return {};
  };
  if (auto ok = vectors("velocity", velocity, vel_links); !ok) return ok;
  if (auto ok = vectors("force", force, frc_links); !ok) return ok;
  if (box.layout == H5mdBoxLayout::VectorSeries || box.layout == H5mdBoxLayout::MatrixSeries) {
    auto links = key_links(f, group + "/box/edges");
    if (!links) return core::traj_fail(links.error());
    if (auto ok = match("box/edges", box.frames, *links, box.rows); !ok)
      return core::traj_fail(ok.error());
  }
  return {};
}

}  // namespace

H5mdReader::~H5mdReader() {
  c_ = Content{};  // the library's handles first: they read the descriptor
  if (fd_ >= 0) ::close(fd_);
}

TrajResult<std::unique_ptr<H5mdReader>> io_h5md_open(const std::string& path) {
  // The file is held open by the reader and handed to the library through
  // its descriptor.
  auto held = hold_file(path, "h5md");
  if (!held) return core::traj_fail(std::move(held.error()));
  std::unique_ptr<H5mdReader> r(new H5mdReader());
  r->fd_ = *held;
  r->path_ = path;
  r->key_.take(io_file_identity(r->fd_));
  r->read_as_ = r->key_.identity();
  auto content = detail::placed(H5mdReader::load(r->fd_, path), "h5md", path);
  if (!content) return core::traj_fail(std::move(content.error()));
  r->c_ = std::move(*content);
  r->n_atoms_ = r->c_.n_atoms;
  if (r->c_.notice)
    r->notices_.push_back(
        detail::at_file(TrajError::parse(*r->c_.notice), "h5md", path).message());
  return r;
}

std::optional<std::size_t> H5mdReader::n_frames_hint() const {
  if (key_.holds(io_file_identity(fd_))) return c_.n_frames;
  return std::nullopt;
}

TrajResult<void> H5mdReader::current(bool rewind) {
  return detail::h5_take_in_changed(fd_, key_, read_as_, c_, n_atoms_, cursor_, path_, "H5MD",
                                    "h5md", rewind, load);
}

TrajResult<void> H5mdReader::rewind() {
  if (auto ok = current(true); !ok) return ok;
  cursor_ = 0;
  return {};
}

TrajResult<H5mdReader::Content> H5mdReader::load(int fd, const std::string& path) {
  auto lock = h5_lock();
  Content c;
  auto file = detail::h5_open_descriptor(fd, path);
  if (!file) return core::traj_fail(std::move(file.error()));
  c.file = std::move(*file);
  const hid_t f = c.file.get();

  // The conventional group, else the first particle group with positions.
  std::string group = "/particles/system";
  auto has_system = io_h5md_link_exists(f, group + "/position/value");
  if (!has_system) return core::traj_fail(has_system.error());
  if (!*has_system) {
    auto has_particles = io_h5md_link_exists(f, "/particles");
    if (!has_particles) return core::traj_fail(has_particles.error());
    if (*has_particles) {
      H5G_info_t info{};
      if (H5Gget_info_by_name(f, "/particles", &info, H5P_DEFAULT) >= 0) {
        for (hsize_t i = 0; i < info.nlinks; ++i) {
          char name[1024] = {};
          if (H5Lget_name_by_idx(f, "/particles", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name,
                                 H5P_DEFAULT) < 0)
            continue;
          const std::string candidate = std::string("/particles/") + name;
          auto ok = io_h5md_link_exists(f, candidate + "/position/value");
          if (!ok) return core::traj_fail(ok.error());
          if (*ok) {
            group = candidate;
            break;
          }
        }
      }
      H5Eclear2(H5E_DEFAULT);
    }
  }
  c.group = group;

  auto pos = io_h5md_open_required_vectors(f, group + "/position/value", "position", 10.0f);
  if (!pos) return core::traj_fail(pos.error());
  c.position = std::move(*pos);
  auto time = io_h5md_open_time(f, group + "/position/time", "position/time", 1.0f,
                                io_h5md_time_unit_factor);
  if (!time) return core::traj_fail(time.error());
  c.time = std::move(*time);
  auto dims = dataset_dims(c.position.dataset.get());
  if (!dims) return core::traj_fail(dims.error());
  c.n_frames = stored_rows(c.position.dataset.get(), c.position.chunks, (*dims)[0]);
  auto atoms = io_h5md_atom_count(c.position.dataset.get());
  if (!atoms) return core::traj_fail(atoms.error());
  c.n_atoms = *atoms;
  auto box = io_h5md_read_box(f, group, c.n_frames);
  if (!box) return core::traj_fail(box.error());
  c.box = std::move(*box);
  // A series with steps (or times) of its own may hold other frames than
  // the positions, more of them too; without, row k is frame k.
  auto frame_links = key_links(f, group + "/position");
  if (!frame_links) return core::traj_fail(frame_links.error());
  auto vel_links = key_links(f, group + "/velocity");
  if (!vel_links) return core::traj_fail(vel_links.error());
  auto frc_links = key_links(f, group + "/force");
  if (!frc_links) return core::traj_fail(frc_links.error());
  const auto frame_limit = [&](const KeyLinks& links) -> std::optional<std::size_t> {
    if (shared_kind(*frame_links, links) == SeriesKeys::Kind::None) return c.n_frames;
    return std::nullopt;
  };
  auto vel = io_h5md_open_vectors(f, group + "/velocity/value", "velocity", c.n_atoms,
                                  frame_limit(*vel_links), 10.0f, io_h5md_velocity_unit_factor);
  if (!vel) return core::traj_fail(vel.error());
  c.velocity = std::move(*vel);
  auto frc = io_h5md_open_vectors(f, group + "/force/value", "force", c.n_atoms,
                                  frame_limit(*frc_links), 1.0f, io_h5md_force_unit_factor);
  if (!frc) return core::traj_fail(frc.error());
  c.force = std::move(*frc);
  if (auto ok = check_last_rows(f, group, c.position, c.n_frames, c.n_atoms, c.time, path);
      !ok)
    return core::traj_fail(ok.error());
  if (c.time && !c.time->fixed_step)
    if (auto ok = check_keys_cover(group + "/position/time", c.time->frames, c.n_frames,
                                   group + "/position/value");
        !ok)
      return core::traj_fail(ok.error());
  auto frame_keys = read_frame_keys(f, group, c.n_frames, *frame_links, c.notice);
  if (!frame_keys) return core::traj_fail(frame_keys.error());
  if (auto ok = match_series(f, group, c.n_frames, *frame_keys, *frame_links, *vel_links,
                             *frc_links, c.velocity, c.force, c.box);
      !ok)
    return core::traj_fail(ok.error());
  // Frames carry the positions' steps.
  if (SeriesKeys& steps = (*frame_keys)[0]; steps.kind == SeriesKeys::Kind::Step) {
    steps.steps.resize(c.n_frames);
    c.steps = std::move(steps.steps);
  }
  return c;
}

namespace {
// count frames of positions from frame P into out, each value times pf. A
// target too large for the caches is read frame by frame, each scaled and
// tested while the read has left it in them; a smaller one is read in one
// piece and passed over once. The finite test rides on the pass that
// scales, or is that pass where nothing is scaled: the first frame (from
// 0) that holds a value not finite is `refused`, its error returned.
// Scaled frames stop there; frames taken as they stand are all read
// first, so that a failed read of a later one outranks the refusal, as it
// does when the piece is read whole.
TrajResult<void> read_positions(const H5mdSeries& position, std::size_t P, std::size_t count,
                                std::size_t N, float pf, float* out, std::size_t& refused) {
  std::size_t bytes = 0;
  const bool by_frame =
      count > 1 && !__builtin_mul_overflow(count, 12 * N, &bytes) && detail::worth_streaming(bytes);
  const std::size_t step = by_frame ? 1 : count;
  std::optional<TrajError> bad;
  for (std::size_t j = 0; j < count; j += step) {
    float* const at = out + j * N * 3;
    if (auto ok = read_rows(position.dataset.get(), position.chunks.get(), H5T_NATIVE_FLOAT, P + j,
                            step, {N, 3}, at);
        !ok)
      return ok;
    if (bad || detail::scale_finite(at, step * N * 3, pf)) continue;
    for (std::size_t k = 0; k < step; ++k) {
      const float* row = at + k * N * 3;
      const std::size_t i = detail::first_not_finite(row, 3 * N);
      if (i == 3 * N) continue;
      refused = j + k;
      bad = detail::row_not_finite("H5MD", "position", i / 3, static_cast<int>(i % 3), row[i]);
      break;
    }
    if (bad && pf != 1.0f) break;
  }
  if (bad) return core::traj_fail(std::move(*bad));
  return {};
}
}  // namespace

TrajResult<std::size_t> io_h5md_read_into_buffer(H5mdReader& r, std::size_t max_frames,
                                                 std::span<float> out) {
  if (auto ok = r.current(); !ok) return core::traj_fail(std::move(ok.error()));
  const auto at_frame = [&r](TrajError e) {
    return core::traj_fail(detail::at_file(std::move(e), "h5md", r.path_, r.cursor_));
  };
  const std::size_t N = r.n_atoms_;
  const std::size_t P = r.cursor_;
  if (N == 0 || P >= r.c_.n_frames || out.size() < 3 * N) return std::size_t{0};
  const std::size_t count = std::min({max_frames, out.size() / (3 * N), r.c_.n_frames - P});
  if (count == 0) return std::size_t{0};
  auto lock = h5_lock();
  std::size_t refused = 0;
  if (auto ok = read_positions(r.c_.position, P, count, N, r.c_.position.factor, out.data(),
                               refused);
      !ok) {
    r.cursor_ = P + refused;  // the reader stays at the frame refused
    return at_frame(ok.error());
  }
  r.cursor_ = P + count;
  return count;
}

// A chunk is read in one piece: a failure names its first frame.
TrajResult<std::size_t> H5mdReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& builder) {
  if (auto ok = current(); !ok) return core::traj_fail(std::move(ok.error()));
  auto n = read_frames(max_frames, builder);  // leaves the cursor on the chunk's first frame
  return detail::placed(std::move(n), "h5md", path_, cursor_);
}

TrajResult<std::size_t> H5mdReader::read_frames(std::size_t max_frames,
                                                FrameChunkBuilder& builder) {
  builder.reset(n_atoms_, max_frames);
  const std::size_t P = cursor_;
  if (P >= c_.n_frames) return std::size_t{0};
  const std::size_t count = std::min(std::max<std::size_t>(max_frames, 1), c_.n_frames - P);
  const std::size_t R = P + count;
  const std::size_t N = n_atoms_;
  auto lock = h5_lock();

  // Positions go straight into the caller's (frames, atoms, 3) target where
  // it has one, else through the reader's scratch into records; both take
  // the factor as they are read.
  float* const triples = builder.triples_for(count);
  const float pf = c_.position.factor;
  if (!triples) scratch_.resize(count * N * 3);
  // A value not finite refuses its frame; the reader stays there.
  const auto refuse = [&](std::size_t j, TrajError e) {
    cursor_ = P + j;
    return core::traj_fail(std::move(e));
  };
  std::size_t refused = 0;
  if (auto ok = read_positions(c_.position, P, count, N, pf, triples ? triples : scratch_.data(),
                               refused);
      !ok)
    return refuse(refused, std::move(ok.error()));

  std::vector<float> times;
  if (builder.include_time && c_.time) {
    if (c_.time->fixed_step) {
      for (std::size_t k = P; k < R; ++k)
        times.push_back(
            static_cast<float>(c_.time->offset + static_cast<double>(k) * c_.time->interval) *
            c_.time->factor);
    } else if (P < c_.time->frames) {
      const std::size_t n = std::min(c_.time->frames, R) - P;
      std::vector<double> raw(n);
      std::vector<hsize_t> at(n);
      std::iota(at.begin(), at.end(), hsize_t{P});
      if (auto ok = read_row_set_ahead(c_.time->ahead, c_.time->dataset.get(),
                                       c_.time->chunks.get(), H5T_NATIVE_DOUBLE, sizeof(double),
                                       c_.time->frames, at, {}, raw.data());
          !ok)
        return core::traj_fail(ok.error());
      for (double t : raw) times.push_back(static_cast<float>(t) * c_.time->factor);
    }
    for (std::size_t j = 0; j < times.size(); ++j)
      if (!std::isfinite(times[j])) return refuse(j, detail::not_finite("H5MD time", times[j]));
  }

  // The rows of a series that frames [P, R) take, in `rows`, and where
  // frame j's row stands among them (kNoRow: the frame has none). Row k is
  // frame k up to the series' end, unless its steps tie rows to frames.
  std::vector<hsize_t> rows;
  const auto series_rows = [&](const std::vector<std::size_t>& tied, std::size_t frames) {
    rows.clear();
    std::vector<std::size_t> slot(count, kNoRow);
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t r = tied.empty() ? (P + j < frames ? P + j : kNoRow) : tied[P + j];
      if (r == kNoRow) continue;
      slot[j] = rows.size();
      rows.push_back(r);
    }
    return slot;
  };

  std::vector<FrameBox> boxes;
  if (builder.include_box && c_.box.layout != H5mdBoxLayout::None) {
    const hid_t ds = c_.box.dataset.get();
    switch (c_.box.layout) {
      case H5mdBoxLayout::Vector: {
        float v[3];
        if (auto ok = read_all(ds, c_.box.chunks.get(), H5T_NATIVE_FLOAT, v); !ok)
          return core::traj_fail(ok.error());
        if (auto bad = box_row_refusal(v, 3, c_.box.factor)) return refuse(0, std::move(*bad));
        boxes.assign(count, box_from_lengths(v, c_.box.factor));
        break;
      }
      case H5mdBoxLayout::Matrix: {
        float m[9];
        if (auto ok = read_all(ds, c_.box.chunks.get(), H5T_NATIVE_FLOAT, m); !ok)
          return core::traj_fail(ok.error());
        if (auto bad = box_row_refusal(m, 9, c_.box.factor)) return refuse(0, std::move(*bad));
        boxes.assign(count, box_from_matrix(m, c_.box.factor));
        break;
      }
      case H5mdBoxLayout::VectorSeries:
      case H5mdBoxLayout::MatrixSeries: {
        const auto slot = series_rows(c_.box.rows, c_.box.frames);
        if (rows.empty()) break;
        const bool matrix = c_.box.layout == H5mdBoxLayout::MatrixSeries;
        const std::size_t w = matrix ? 9 : 3;
        std::vector<float> raw(rows.size() * w);
        auto ok = matrix ? read_row_set_ahead(c_.box.ahead, ds, c_.box.chunks.get(),
                                              H5T_NATIVE_FLOAT, 4 * w, c_.box.frames, rows,
                                              {3, 3}, raw.data())
                         : read_row_set_ahead(c_.box.ahead, ds, c_.box.chunks.get(),
                                              H5T_NATIVE_FLOAT, 4 * w, c_.box.frames, rows, {3},
                                              raw.data());
        if (!ok) return core::traj_fail(ok.error());
        boxes.assign(count, FrameBox::none());
        for (std::size_t j = 0; j < count; ++j) {
          if (slot[j] == kNoRow) continue;
          const float* v = raw.data() + w * slot[j];
          if (auto bad = box_row_refusal(v, static_cast<int>(w), c_.box.factor))
            return refuse(j, std::move(*bad));
          boxes[j] = matrix ? box_from_matrix(v, c_.box.factor) : box_from_lengths(v, c_.box.factor);
        }
        break;
      }
      case H5mdBoxLayout::None:
        break;
    }
  }

  // Frame j's place among the rows read, kNoRow for none.
  auto read_extra = [&](const std::optional<H5mdSeries>& s, bool wanted, std::vector<Float3>& out,
                        std::string_view field) -> TrajResult<std::vector<std::size_t>> {
    out.clear();
    if (!wanted || !s) return std::vector<std::size_t>(count, kNoRow);
    auto slot = series_rows(s->rows, s->frames);
    out.resize(rows.size() * N);
    if (auto ok = read_row_set(s->dataset.get(), s->chunks.get(), H5T_NATIVE_FLOAT, rows, {N, 3},
                               out.data());
        !ok)
      return core::traj_fail(ok.error());
    if (auto bad = scale_rows(reinterpret_cast<float*>(out.data()), rows.size(), N, s->factor, field))
      return refuse(static_cast<std::size_t>(std::find(slot.begin(), slot.end(), bad->row) -
                                             slot.begin()),
                    std::move(bad->error));
    return slot;
  };
  auto vel_at = read_extra(c_.velocity, builder.include_velocities, vel_scratch_, "velocity");
  if (!vel_at) return core::traj_fail(vel_at.error());
  auto frc_at = read_extra(c_.force, builder.include_forces, force_scratch_, "force");
  if (!frc_at) return core::traj_fail(frc_at.error());

  for (std::size_t j = 0; j < count; ++j) {
    const FrameBox box = j < boxes.size() ? boxes[j] : FrameBox::none();
    const std::optional<float> t = j < times.size() ? std::optional<float>(times[j]) : std::nullopt;
    if (triples) {
      builder.begin_frame_triples(box, t);
    } else {
      auto* out = builder.begin_frame_overwrite(box, t).data();
      const float* src = scratch_.data() + j * N * 3;
      for (std::size_t a = 0; a < N; ++a)
        out[a] = core::Float4{src[3 * a], src[3 * a + 1], src[3 * a + 2], 1.0f};
    }
    if (!c_.steps.empty()) builder.set_step(c_.steps[P + j]);
    std::optional<std::span<const Float3>> vel, frc;
    if (const std::size_t at = (*vel_at)[j]; at != kNoRow)
      vel = std::span<const Float3>(vel_scratch_).subspan(at * N, N);
    if (const std::size_t at = (*frc_at)[j]; at != kNoRow)
      frc = std::span<const Float3>(force_scratch_).subspan(at * N, N);
    if (auto ok = builder.set_extras(vel, frc, std::nullopt); !ok)
      return core::traj_fail(ok.error());
  }
  cursor_ = R;
  return count;
}

TrajResult<std::optional<std::size_t>> H5mdReader::read_into_buffer(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices, std::span<float> out) {
  // Selections go through chunks.
  if (!atom_indices.empty()) return std::optional<std::size_t>{};
  auto n = io_h5md_read_into_buffer(*this, max_frames, out);
  if (!n) return core::traj_fail(std::move(n.error()));
  return std::optional<std::size_t>(*n);
}

TrajResult<std::size_t> H5mdReader::skip_frames(std::size_t n) {
  if (auto ok = current(); !ok) return core::traj_fail(std::move(ok.error()));
  const std::size_t left = cursor_ < c_.n_frames ? c_.n_frames - cursor_ : 0;
  const std::size_t k = std::min(n, left);
  cursor_ += k;
  return k;
}

// ---------------------------------------------------------------- writer

namespace {

[[nodiscard]] TrajResult<H5Object> create_group(hid_t loc, const char* name) {
  H5Object lcpl(H5Pcreate(H5P_LINK_CREATE));
  if (!lcpl.valid() || H5Pset_create_intermediate_group(lcpl.get(), 1) < 0) return h5_fail();
  H5Object g(H5Gcreate2(loc, name, lcpl.get(), H5P_DEFAULT, H5P_DEFAULT));
  if (!g.valid()) return h5_fail();
  return g;
}

// An empty dataset that grows by rows; rows never written read as `fill`
// (a float) where one is given.
[[nodiscard]] TrajResult<H5Object> create_extendible(hid_t group, const char* name, hid_t type,
                                                     std::initializer_list<hsize_t> tail,
                                                     const float* fill = nullptr) {
  std::vector<hsize_t> dims{0}, maxdims{H5S_UNLIMITED}, chunk{1};
  for (hsize_t t : tail) dims.push_back(t), maxdims.push_back(t), chunk.push_back(t);
  H5Object space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), maxdims.data()));
  if (!space.valid()) return h5_fail();
  H5Object dcpl(H5Pcreate(H5P_DATASET_CREATE));
  if (!dcpl.valid() || H5Pset_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data()) < 0)
    return h5_fail();
  if (fill && H5Pset_fill_value(dcpl.get(), H5T_NATIVE_FLOAT, fill) < 0) return h5_fail();
  H5Object ds(H5Dcreate2(group, name, type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
  if (!ds.valid()) return h5_fail();
  return ds;
}

[[nodiscard]] TrajResult<H5Object> vlen_utf8_type() {
  H5Object t(H5Tcopy(H5T_C_S1));
  if (!t.valid() || H5Tset_size(t.get(), H5T_VARIABLE) < 0 ||
      H5Tset_cset(t.get(), H5T_CSET_UTF8) < 0)
    return h5_fail();
  return t;
}

[[nodiscard]] TrajResult<void> write_int_attribute(hid_t obj, const char* name,
                                                   std::span<const std::int32_t> values,
                                                   bool scalar) {
  const hsize_t n = values.size();
  H5Object space(scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr));
  if (!space.valid()) return h5_fail();
  H5Object attr(H5Acreate2(obj, name, H5T_STD_I32LE, space.get(), H5P_DEFAULT, H5P_DEFAULT));
  if (!attr.valid() || H5Awrite(attr.get(), H5T_NATIVE_INT32, values.data()) < 0) return h5_fail();
  return {};
}

[[nodiscard]] TrajResult<void> append_rows(hid_t ds, std::size_t index, hid_t mem_type,
                                           std::initializer_list<hsize_t> tail, const void* data) {
  std::vector<hsize_t> dims{static_cast<hsize_t>(index) + 1}, start{static_cast<hsize_t>(index)},
      count{1};
  for (hsize_t t : tail) dims.push_back(t), start.push_back(0), count.push_back(t);
  if (H5Dset_extent(ds, dims.data()) < 0) return h5_fail();
  H5Object fspace(H5Dget_space(ds));
  if (!fspace.valid()) return h5_fail();
  if (H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(),
                          nullptr) < 0)
    return h5_fail();
  H5Object mspace(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr));
  if (!mspace.valid()) return h5_fail();
  if (H5Dwrite(ds, mem_type, mspace.get(), fspace.get(), H5P_DEFAULT, data) < 0) return h5_fail();
  return {};
}

}  // namespace

TrajResult<void> io_h5md_write_string_attribute(H5Id object, const char* name, const char* value) {
  auto lock = h5_lock();
  auto type = vlen_utf8_type();
  if (!type) return core::traj_fail(type.error());
  H5Object space(H5Screate(H5S_SCALAR));
  if (!space.valid()) return h5_fail();
  H5Object attr(H5Acreate2(object, name, type->get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
  if (!attr.valid() || H5Awrite(attr.get(), type->get(), &value) < 0) return h5_fail();
  return {};
}

TrajResult<void> io_h5md_write_unit_attribute(H5Id dataset, const char* value) {
  return io_h5md_write_string_attribute(dataset, "unit", value);
}

TrajResult<void> io_h5md_write_metadata(H5Id file) {
  auto lock = h5_lock();
  auto h5md = create_group(file, "/h5md");
  if (!h5md) return core::traj_fail(h5md.error());
  auto author = create_group(h5md->get(), "author");
  if (!author) return core::traj_fail(author.error());
  auto creator = create_group(h5md->get(), "creator");
  if (!creator) return core::traj_fail(creator.error());
  auto modules = create_group(h5md->get(), "modules");
  if (!modules) return core::traj_fail(modules.error());
  auto units = create_group(modules->get(), "units");
  if (!units) return core::traj_fail(units.error());
  const std::int32_t v11[2] = {1, 1};
  if (auto ok = write_int_attribute(h5md->get(), "version", v11, false); !ok) return ok;
  if (auto ok = io_h5md_write_string_attribute(author->get(), "name", "kelm-md"); !ok) return ok;
  if (auto ok = io_h5md_write_string_attribute(creator->get(), "name", "kelm-md"); !ok) return ok;
  if (auto ok = io_h5md_write_string_attribute(creator->get(), "version", "0.4.29"); !ok) return ok;
  const std::int32_t v10[2] = {1, 0};
  if (auto ok = write_int_attribute(units->get(), "version", v10, false); !ok) return ok;
  return io_h5md_write_string_attribute(units->get(), "system", "SI");
}

TrajResult<H5Object> io_h5md_create_step_dataset(H5Id group, const char* name) {
  auto lock = h5_lock();
  return create_extendible(group, name, H5T_STD_I64LE, {});
}

TrajResult<H5Object> io_h5md_create_time_dataset(H5Id group, const char* name, const char* unit) {
  auto lock = h5_lock();
  auto ds = create_extendible(group, name, H5T_IEEE_F64LE, {});
  if (!ds) return ds;
  if (auto ok = io_h5md_write_unit_attribute(ds->get(), unit); !ok)
    return core::traj_fail(ok.error());
  return ds;
}

TrajResult<H5Object> io_h5md_create_vector_dataset(H5Id group, const char* name,
                                                   std::size_t n_atoms, const char* unit) {
  auto lock = h5_lock();
  auto ds = create_extendible(group, name, H5T_IEEE_F32LE, {static_cast<hsize_t>(n_atoms), 3});
  if (!ds) return ds;
  if (auto ok = io_h5md_write_unit_attribute(ds->get(), unit); !ok)
    return core::traj_fail(ok.error());
  return ds;
}

TrajResult<H5Object> io_h5md_create_box_dataset(H5Id group, const char* name, const char* unit,
                                                const float* fill) {
  auto lock = h5_lock();
  auto ds = create_extendible(group, name, H5T_IEEE_F32LE, {3, 3}, fill);
  if (!ds) return ds;
  if (auto ok = io_h5md_write_unit_attribute(ds->get(), unit); !ok)
    return core::traj_fail(ok.error());
  return ds;
}

TrajResult<void> io_h5md_write_box_attributes(H5Id box_group) {
  auto lock = h5_lock();
  auto type = vlen_utf8_type();
  if (!type) return core::traj_fail(type.error());
  const hsize_t three = 3;
  H5Object space(H5Screate_simple(1, &three, nullptr));
  if (!space.valid()) return h5_fail();
  H5Object attr(
      H5Acreate2(box_group, "boundary", type->get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
  const char* periodic[3] = {"periodic", "periodic", "periodic"};
  if (!attr.valid() || H5Awrite(attr.get(), type->get(), periodic) < 0) return h5_fail();
  const std::int32_t dim = 3;
  return write_int_attribute(box_group, "dimension", std::span(&dim, 1), true);
}

TrajResult<void> io_h5md_append_step(H5Id dataset, std::size_t index, std::int64_t step) {
  auto lock = h5_lock();
  return append_rows(dataset, index, H5T_NATIVE_INT64, {}, &step);
}

TrajResult<void> io_h5md_append_time(H5Id dataset, std::size_t index, double time) {
  auto lock = h5_lock();
  return append_rows(dataset, index, H5T_NATIVE_DOUBLE, {}, &time);
}

TrajResult<void> io_h5md_append_vectors(H5Id dataset, std::size_t index,
                                        std::span<const Float3> values, float scale,
                                        std::vector<float>& scratch) {
  scratch.resize(values.size() * 3);
  for (std::size_t i = 0; i < values.size(); ++i) {
    scratch[3 * i] = values[i].x * scale;
    scratch[3 * i + 1] = values[i].y * scale;
    scratch[3 * i + 2] = values[i].z * scale;
  }
  auto lock = h5_lock();
  return append_rows(dataset, index, H5T_NATIVE_FLOAT, {static_cast<hsize_t>(values.size()), 3},
                     scratch.data());
}

TrajResult<void> io_h5md_append_box(H5Id dataset, std::size_t index, const float (&matrix)[9]) {
  auto lock = h5_lock();
  return append_rows(dataset, index, H5T_NATIVE_FLOAT, {3, 3}, matrix);
}

namespace {

// A failed creation, write, flush or close of an output is an Io error
// placed at the file (the library's own failures come as Parse).
template <class T>
TrajResult<T> output_failure(TrajResult<T>&& r, const std::string& path) {
  if (!r && r.error().is(TrajError::Kind::Parse))
    return core::traj_fail(detail::at_file(TrajError::io(r.error().message()), "h5md", path));
  return detail::placed(std::move(r), "h5md", path);
}

}  // namespace

H5mdWriter::~H5mdWriter() { (void)io_h5md_close_writer(*this); }

TrajResult<std::unique_ptr<H5mdWriter>> io_h5md_create_writer(const std::string& path,
                                                              std::size_t n_atoms) {
  if (n_atoms == 0)
    return core::traj_fail(TrajError::invalid("H5MD writer requires at least one atom"));
  // One frame of one vector dataset is one chunk, and HDF5 caps a chunk
  // below 4 GiB.
  constexpr std::uint64_t kChunkAtoms = (std::uint64_t{1} << 32) / (3 * sizeof(float));
  if (auto refused = detail::atom_count_refusal("H5MD writer atom count", n_atoms))
    return core::traj_fail(std::move(*refused));
  if (auto refused =
          detail::atom_count_refusal("H5MD writer atom count", n_atoms, kChunkAtoms,
                                     ": one frame's chunk would exceed HDF5's 4 GiB chunk limit"))
    return core::traj_fail(std::move(*refused));
  if (auto refused = h5md_special_file(path, true)) return core::traj_fail(std::move(*refused));
  return output_failure(H5mdWriter::create_file(path, n_atoms), path);
}

TrajResult<std::unique_ptr<H5mdWriter>> H5mdWriter::create_file(const std::string& path,
                                                                std::size_t n_atoms) {
  auto lock = h5_lock();
  std::unique_ptr<H5mdWriter> w(new H5mdWriter());
  w->path_ = path;
  w->n_atoms_ = n_atoms;
  w->file_ = H5Object(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  if (!w->file_.valid()) return h5_fail();
  const hid_t f = w->file_.get();
  if (auto ok = io_h5md_write_metadata(f); !ok) return core::traj_fail(ok.error());

  auto position = create_group(f, "/particles/system/position");
  if (!position) return core::traj_fail(position.error());
  auto box = create_group(f, "/particles/system/box");
  if (!box) return core::traj_fail(box.error());
  auto value = io_h5md_create_vector_dataset(position->get(), "value", n_atoms, "nm");
  if (!value) return core::traj_fail(value.error());
  w->position_ = std::move(*value);
  if (auto ok = io_h5md_write_box_attributes(box->get()); !ok) return core::traj_fail(ok.error());
  w->frames_ = 0;
  return w;
}

TrajResult<void> io_h5md_write_frame(H5mdWriter& w, std::span<const Float3> coords,
                                     const FrameBox& box, std::uint64_t step,
                                     std::optional<float> time,
                                     std::optional<std::span<const Float3>> velocities,
                                     std::optional<std::span<const Float3>> forces) {
  const std::size_t N = w.n_atoms_;
  auto count_error = [N](const char* what, std::size_t n) {
    return core::traj_fail(TrajError::mismatch(
        fmt::format("{} atom count {} does not match writer atom count {}", what, n, N)));
  };
  if (coords.size() != N) return count_error("coordinate", coords.size());
  if (velocities && velocities->size() != N) return count_error("velocity", velocities->size());
  if (forces && forces->size() != N) return count_error("force", forces->size());
  // Rows of NaN only, as a read gives a frame without velocities (forces),
  // are a frame without them.
  if (io_rows_absent(velocities)) velocities.reset();
  if (io_rows_absent(forces)) forces.reset();
  if (auto refused = io_step_refusal("H5MD", step)) return core::traj_fail(std::move(*refused));
  if (!w.steps_.empty() && static_cast<std::int64_t>(step) <= w.steps_.back() &&
      w.steps_.back() == std::numeric_limits<std::int64_t>::max())
    return core::traj_fail(TrajError::invalid(
        fmt::format("H5MD step after {} does not fit in i64", w.steps_.back())));
  if (auto refused = io_time_refusal(time)) return core::traj_fail(std::move(*refused));
  if (time && !w.times_.empty() && static_cast<double>(*time) < w.times_.back())
    return core::traj_fail(TrajError::invalid(fmt::format(
        "H5MD frame time {} ps goes back on the {} ps of the frame before: the times of an "
        "H5MD file never go back",
        *time, w.times_.back())));
  if (auto refused = io_values_refusal(coords, box, velocities, forces))
    return core::traj_fail(std::move(*refused));
  return output_failure(w.append_frame(coords, box, step, time, velocities, forces), w.path_);
}

TrajResult<void> H5mdWriter::create_step_time(bool in_box) {
  const hid_t f = file_.get();
  const char* home = in_box ? "/particles/system/box/edges" : "/particles/system/position";
  H5Object group(H5Gopen2(f, home, H5P_DEFAULT));
  if (!group.valid()) {
    auto made = create_group(f, home);
    if (!made) return core::traj_fail(made.error());
    group = std::move(*made);
  }
  auto step = io_h5md_create_step_dataset(group.get(), "step");
  if (!step) return core::traj_fail(step.error());
  auto time = io_h5md_create_time_dataset(group.get(), "time", "ps");
  if (!time) return core::traj_fail(time.error());
  step_ = std::move(*step);
  time_ = std::move(*time);
  return {};
}

TrajResult<void> H5mdWriter::create_box_edges() {
  const hid_t f = file_.get();
  const bool first = !step_.valid();
  auto edges = create_group(f, "/particles/system/box/edges");
  if (!edges) return core::traj_fail(edges.error());
  // The first frame has a box: step and time live in box/edges, linked
  // from the positions; a box that comes later links them from there.
  if (first) {
    if (auto ok = create_step_time(true); !ok) return ok;
  } else if (H5Lcreate_hard(f, "/particles/system/position/step", f,
                            "/particles/system/box/edges/step", H5P_DEFAULT, H5P_DEFAULT) < 0 ||
             H5Lcreate_hard(f, "/particles/system/position/time", f,
                            "/particles/system/box/edges/time", H5P_DEFAULT, H5P_DEFAULT) < 0) {
    return h5_fail();
  }
  // Frames before the first box read as NaN rows, as later frames without one are written.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto value = io_h5md_create_box_dataset(edges->get(), "value", "nm", first ? nullptr : &nan);
  if (!value) return core::traj_fail(value.error());
  box_ = std::move(*value);
  if (first && (H5Lcreate_hard(f, "/particles/system/box/edges/step", f,
                               "/particles/system/position/step", H5P_DEFAULT, H5P_DEFAULT) < 0 ||
                H5Lcreate_hard(f, "/particles/system/box/edges/time", f,
                               "/particles/system/position/time", H5P_DEFAULT, H5P_DEFAULT) < 0))
    return h5_fail();
  return {};
}

TrajResult<void> H5mdWriter::create_block(const char* group, const char* unit, H5Object& step,
                                          H5Object& time, H5Object& value) {
  auto g = create_group(file_.get(), group);
  if (!g) return core::traj_fail(g.error());
  auto s = io_h5md_create_step_dataset(g->get(), "step");
  if (!s) return core::traj_fail(s.error());
  auto t = io_h5md_create_time_dataset(g->get(), "time", "ps");
  if (!t) return core::traj_fail(t.error());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto v = create_extendible(g->get(), "value", H5T_IEEE_F32LE,
                             {static_cast<hsize_t>(n_atoms_), 3}, &nan);
  if (!v) return core::traj_fail(v.error());
  if (auto ok = io_h5md_write_unit_attribute(v->get(), unit); !ok) return ok;
  step = std::move(*s);
  time = std::move(*t);
  value = std::move(*v);
  return {};
}

TrajResult<void> H5mdWriter::append_block(H5Object& step, H5Object& time, H5Object& value,
                                          std::size_t row, std::span<const Float3> values,
                                          float scale) {
  const std::size_t i = frames_;
  if (auto ok = io_h5md_append_step(step.get(), row, steps_[i]); !ok) return ok;
  if (auto ok = io_h5md_append_time(time.get(), row, times_[i]); !ok) return ok;
  return io_h5md_append_vectors(value.get(), row, values, scale, scratch_);
}

TrajResult<void> H5mdWriter::append_frame(std::span<const Float3> coords, const FrameBox& box,
                                          std::uint64_t step, std::optional<float> time,
                                          std::optional<std::span<const Float3>> velocities,
                                          std::optional<std::span<const Float3>> forces) {
  H5mdWriter& w = *this;
  // Readers take an H5MD file's steps as increasing (io_h5md_write_frame
  // refuses times that go back): a step that does not increase on the
  // last is written as the last + 1, as the TNG writer does.
  auto s = static_cast<std::int64_t>(step);
  if (!w.steps_.empty() && s <= w.steps_.back()) s = w.steps_.back() + 1;
  // A frame without a time is written with its step as its time (ps) while
  // no frame before had a time of its own, else with the time before.
  double t = static_cast<double>(time ? *time : static_cast<float>(s));
  if (!time && w.timed_) t = w.times_.back();
  const std::size_t i = w.frames_;

  auto lock = h5_lock();
  if (!box.is_none() && !w.box_.valid()) {
    if (auto ok = create_box_edges(); !ok) return ok;
  } else if (!w.step_.valid()) {
    if (auto ok = create_step_time(false); !ok) return ok;
  }
  if (velocities && !w.vel_value_.valid())
    if (auto ok = create_block("/particles/system/velocity", "nm ps-1", w.vel_step_, w.vel_time_,
                               w.vel_value_);
        !ok)
      return ok;
  if (forces && !w.force_value_.valid())
    if (auto ok = create_block("/particles/system/force", "kJ mol-1 nm-1", w.force_step_,
                               w.force_time_, w.force_value_);
        !ok)
      return ok;
  w.steps_.push_back(s);
  w.times_.push_back(t);
  const bool timed = w.timed_;
  w.timed_ = timed || time.has_value();
  // A failed frame is not counted: the next one writes the same rows again.
  const auto undo = [&](TrajResult<void> r) {
    if (!r) w.steps_.pop_back(), w.times_.pop_back(), w.timed_ = timed;
    return r;
  };
  if (auto ok = io_h5md_append_step(w.step_.get(), i, s); !ok) return undo(ok);
  if (auto ok = io_h5md_append_time(w.time_.get(), i, t); !ok) return undo(ok);
  if (auto ok = io_h5md_append_vectors(w.position_.get(), i, coords, 0.1f, w.scratch_); !ok)
    return undo(ok);
  // Once the box series exists, a frame without a box is a NaN row: the
  // series then has a value for every step it shares with the positions.
  if (w.box_.valid()) {
    float m[9] = {};
    if (box.is_none()) {
      std::fill(m, m + 9, std::numeric_limits<float>::quiet_NaN());
    } else if (auto* o = box.as_orthorhombic()) {
      m[0] = o->lx * 0.1f, m[4] = o->ly * 0.1f, m[8] = o->lz * 0.1f;
    } else {
      const auto v = box.values();
      for (int k = 0; k < 9; ++k) m[k] = v[static_cast<std::size_t>(k)] * 0.1f;
    }
    if (auto ok = io_h5md_append_box(w.box_.get(), i, m); !ok) return undo(ok);
  }
  // A series holds the frames that have it (a failed frame's rows are
  // written again by the next).
  if (velocities)
    if (auto ok = append_block(w.vel_step_, w.vel_time_, w.vel_value_, w.vel_rows_, *velocities,
                               0.1f);
        !ok)
      return undo(ok);
  if (forces)
    if (auto ok = append_block(w.force_step_, w.force_time_, w.force_value_, w.force_rows_,
                               *forces, 1.0f);
        !ok)
      return undo(ok);
  w.vel_rows_ += velocities.has_value();
  w.force_rows_ += forces.has_value();
  w.frames_ = i + 1;
  return {};
}

TrajResult<void> io_h5md_flush(H5mdWriter& w) {
  auto lock = h5_lock();
  if (!w.file_.valid()) return {};
  if (H5Fflush(w.file_.get(), H5F_SCOPE_LOCAL) < 0)
    return output_failure(TrajResult<void>(core::traj_fail(h5_error())), w.path_);
  return {};
}

TrajResult<void> io_h5md_close_writer(H5mdWriter& w) {
  auto lock = h5_lock();
  std::optional<TrajError> failed;
  const auto close = [&](H5Object& o, herr_t (*closer)(hid_t)) {
    if (!o.valid()) return;
    // A failed close is not retried: the library keeps such an object
    // half torn down.
    if (closer(o.release()) < 0 && !failed) failed = h5_error();
  };
  for (H5Object* d : {&w.step_, &w.time_, &w.position_, &w.box_, &w.vel_step_, &w.vel_time_,
                      &w.vel_value_, &w.force_step_, &w.force_time_, &w.force_value_})
    close(*d, H5Dclose);
  close(w.file_, H5Fclose);
  if (failed) return output_failure(TrajResult<void>(core::traj_fail(std::move(*failed))), w.path_);
  return {};
}

// ---------------------------------------------------------------- shared access

namespace detail {

H5Lock h5_library_lock() { return h5_lock(); }

TrajError h5_library_error() { return h5_error(); }

std::optional<float> h5_unit_factor(std::string_view unit,
                                    std::initializer_list<std::pair<std::string_view, float>> table) {
  return lookup_in(unit, table);
}

TrajResult<H5Object> h5_open_descriptor(int fd, const std::string& path) {
  auto lock = h5_lock();
  if (auto fault = h5_root_fault(fd))
    return core::traj_fail(TrajError::parse("H5MD error: damaged object header at /: " + *fault));
  const H5Object access(h5_descriptor_access(fd));
  if (!access.valid()) return h5_fail();
  H5Object file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access.get()));
  if (!file.valid()) return h5_fail();
  return file;
}

TrajResult<H5HeldFile> h5_open_held(const std::string& path, std::string_view format) {
  auto fd = hold_file(path, format);
  if (!fd) return core::traj_fail(std::move(fd.error()));
  H5HeldFile held;
  held.fd = *fd;
  auto file = placed(h5_open_descriptor(held.fd, path), format, path);
  if (!file) {
    ::close(held.fd);
    return core::traj_fail(std::move(file.error()));
  }
  held.file = std::move(*file);
  return held;
}

TrajResult<std::optional<H5mdSeries>> h5_open_dataset(H5Id file, const std::string& path) {
  auto lock = h5_lock();
  return open_series(file, path);
}

TrajResult<std::vector<std::uint64_t>> h5_dataset_dims(H5Id dataset) {
  auto lock = h5_lock();
  auto dims = dataset_dims(dataset);
  if (!dims) return core::traj_fail(std::move(dims.error()));
  return std::vector<std::uint64_t>(dims->begin(), dims->end());
}

std::size_t h5_stored_rows(const H5mdSeries& s, std::uint64_t rows) {
  auto lock = h5_lock();
  return stored_rows(s.dataset.get(), s.chunks, rows);
}

TrajResult<void> h5_read_rows(const H5mdSeries& s, H5Id mem_type, std::uint64_t first,
                              std::uint64_t rows, std::initializer_list<hsize_t> tail,
                              void* out) {
  auto lock = h5_lock();
  return read_rows(s.dataset.get(), s.chunks.get(), mem_type, first, rows, tail, out);
}

TrajResult<std::optional<std::string>> h5_text_attribute(H5Id object, const char* name) {
  auto lock = h5_lock();
  if (auto ok = check_attributes(object); !ok) return core::traj_fail(std::move(ok.error()));
  if (H5Aexists(object, name) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return std::optional<std::string>{};
  }
  H5Object attr(H5Aopen(object, name, H5P_DEFAULT));
  if (!attr.valid()) return h5_fail();
  auto text = read_text_attribute(attr.get());
  if (!text)
    return core::traj_fail(TrajError::parse(
        fmt::format("unsupported attribute representation of {} on {}", name, object_path(object))));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace detail

}  // namespace sylo::io
