#include "sylo/io/netcdf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <netcdf.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>
#include <tuple>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "file_context.hpp"
#include "mapped_reads.hpp"
#include "netcdf_classic.hpp"
#include "stream_store.hpp"
#include "h5_access.hpp"
#include "sylo/io/amber_traj.hpp"
#include "sylo/io/frame_checks.hpp"
#include "sylo/io/pdb_traj.hpp"

// The build names the package's version (pyproject.toml's); builds outside
// it (the fuzz scripts) write none they know.
#ifndef SYLO_PACKAGE_VERSION
#define SYLO_PACKAGE_VERSION "unknown"
#endif

namespace sylo::io {

using core::Float3;
using core::FrameBox;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

namespace {

// NetCDF-4 files are HDF5 files: the library's calls take the lock every
// HDF5 call runs under.
detail::H5Lock nc_lock() { return detail::h5_library_lock(); }

// A positive status is the system's errno (a full disk, a size limit): an
// Io error, as every other writer's.
TrajError nc_error(int status, std::string_view what) {
  std::string text = fmt::format("NetCDF error: {}: {}", what, nc_strerror(status));
  return status > 0 ? TrajError::io(std::move(text)) : TrajError::parse(std::move(text));
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The factor taking a value in `unit` to the module's, none for a unit not
// known; an absent unit is the convention's.
using UnitTable = std::initializer_list<std::pair<std::string_view, double>>;

std::optional<double> unit_factor(const std::optional<std::string>& unit, UnitTable known) {
  if (!unit || unit->empty()) return known.begin()->second;
  const std::string u = lower(*unit);
  for (const auto& [name, f] : known)
    if (u == name || u == std::string(name) + "s") return f;
  return std::nullopt;
}

}  // namespace

std::array<double, 6> io_box_cell(const FrameBox& box) {
  const auto m = box.values();
  if (box.as_orthorhombic()) return {m[0], m[1], m[2], 90.0, 90.0, 90.0};
  const auto len = [&](int r) {
    return std::sqrt(double(m[3 * r]) * m[3 * r] + double(m[3 * r + 1]) * m[3 * r + 1] +
                     double(m[3 * r + 2]) * m[3 * r + 2]);
  };
  const auto angle = [&](int r, int s) {
    const double d = double(m[3 * r]) * m[3 * s] + double(m[3 * r + 1]) * m[3 * s + 1] +
                     double(m[3 * r + 2]) * m[3 * s + 2];
    const double l = len(r) * len(s);
    return l > 0 ? std::acos(std::clamp(d / l, -1.0, 1.0)) * 180.0 / 3.14159265358979323846 : 90.0;
  };
  return {len(0), len(1), len(2), angle(1, 2), angle(0, 2), angle(0, 1)};
}

// ---------------------------------------------------------------- reader

namespace {

// The words of a Conventions attribute, split at commas and blanks.
bool holds_word(std::string_view text, std::string_view word) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto is_sep = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < text.size() && is_sep(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_sep(text[j])) ++j;
    if (text.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

// The fill value the classic format gives an unwritten entry of `type`.
double default_fill(int type) {
  switch (type) {
    case detail::kCdfByte: return -127;
    case detail::kCdfShort: return -32767;
    case detail::kCdfInt: return -2147483647;
    case detail::kCdfFloat: return static_cast<double>(9.9692099683868690e+36f);
    default: return 9.9692099683868690e+36;
  }
}

// A big-endian float to host order, times mul plus add (in double, as a
// float read and scaled is): Mode 0 none, 1 times mul, 2 and plus add.
template <int Mode>
inline float turned(const void* src, double mul, double add, std::uint32_t& nonfinite) {
  std::uint32_t u;
  std::memcpy(&u, src, 4);
  u = __builtin_bswap32(u);
  float x;
  std::memcpy(&x, &u, 4);
  if constexpr (Mode == 1) x = static_cast<float>(x * mul);
  if constexpr (Mode == 2) x = static_cast<float>(x * mul + add);
  if constexpr (Mode != 0) std::memcpy(&u, &x, 4);
  nonfinite |= static_cast<std::uint32_t>((u & 0x7f800000u) == 0x7f800000u);
  return x;
}

// Big-endian floats to host order, times mul plus add, a vector or one at
// a time (the same floats either way), noting any value not finite.
template <int Mode>
struct Turner {
  double mul, add;
  std::uint32_t nonfinite = 0;
#if defined(__SSSE3__)
  __m128i acc = _mm_setzero_si128();
  __m128 operator()(__m128i bits) {
    __m128 x = _mm_castsi128_ps(bits);
    if constexpr (Mode != 0) {
      const __m128d m = _mm_set1_pd(mul);
      __m128d lo = _mm_mul_pd(_mm_cvtps_pd(x), m), hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), m);
      if constexpr (Mode == 2) {
        const __m128d a = _mm_set1_pd(add);
        lo = _mm_add_pd(lo, a), hi = _mm_add_pd(hi, a);
      }
      x = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    }
    detail::note_nonfinite(_mm_castps_si128(x), acc);
    return x;
  }
#endif
  float operator()(std::uint32_t u) {
    u = __builtin_bswap32(u);  // turned() takes the stored order
    return turned<Mode>(&u, mul, add, nonfinite);
  }
  // The index of the first of the n values at out not finite, n where all are.
  std::size_t first_bad(const float* out, std::size_t n) {
#if defined(__SSSE3__)
    nonfinite |= static_cast<std::uint32_t>(_mm_movemask_epi8(acc) != 0);
#endif
    if (!nonfinite) return n;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(out[i])) return i;
    return n;
  }
};

// The n floats at p turned in place; the index of the first value not
// finite, n where all are.
template <int Mode>
std::size_t turn_in_place(float* p, std::size_t n, double mul, double add) {
  Turner<Mode> t{mul, add};
  detail::store_words<true, false>(p, p, n, t, t);
  return t.first_bad(p, n);
}

// The n big-endian floats at src turned into out, past the caches where
// Past; as turn_in_place.
template <int Mode, bool Past>
std::size_t turn_from(const unsigned char* src, float* out, std::size_t n, double mul, double add) {
  Turner<Mode> t{mul, add};
  detail::store_words<true, Past>(src, out, n, t, t);
  return t.first_bad(out, n);
}

// The n floats at src (3 an atom) turned into x, y, z, 1 lanes at dst.
template <int Mode>
std::size_t turn_to_lanes(const unsigned char* __restrict src, float* __restrict dst, std::size_t n,
                          double mul, double add) {
  std::uint32_t nonfinite = 0;
  for (std::size_t a = 0; a < n / 3; ++a) {
    dst[4 * a] = turned<Mode>(src + 12 * a, mul, add, nonfinite);
    dst[4 * a + 1] = turned<Mode>(src + 12 * a + 4, mul, add, nonfinite);
    dst[4 * a + 2] = turned<Mode>(src + 12 * a + 8, mul, add, nonfinite);
    dst[4 * a + 3] = 1.0f;
  }
  if (!nonfinite) return n;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(dst[4 * (i / 3) + i % 3])) return i;
  return n;
}

// The count big-endian floats at `at` in fd read through `piece` and turned
// into out, written past the caches: the index of the first value not
// finite, count where all are.
template <int Mode>
TrajResult<std::size_t> stream_turned(int fd, std::uint64_t at, std::vector<unsigned char>& piece, float* out,
                          std::size_t count, double mul, double add) {
  constexpr std::size_t kPiece = std::size_t{1} << 19;
  piece.resize(kPiece);
  Turner<Mode> t{mul, add};
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(kPiece / 4, count - done);
    if (auto ok = detail::cdf_pread(fd, at + 4 * done, 4 * n, piece.data()); !ok)
      return traj_fail(std::move(ok.error()));
    detail::store_words<true, true>(piece.data(), out + done, n, t, t);
    done += n;
  }
  return t.first_bad(out, count);
}

}  // namespace

NetcdfReader::~NetcdfReader() {
  if (map_) ::munmap(const_cast<unsigned char*>(map_), map_size_);
  if (fd_ >= 0) ::close(fd_);
}

void NetcdfReader::map_file(std::uint64_t size) {
  if (size < (std::uint64_t{1} << 20) || size == map_size_ ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max()))
    return;
  void* m = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) return;
  (void)::madvise(m, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  if (map_) ::munmap(const_cast<unsigned char*>(map_), map_size_);
  map_ = static_cast<const unsigned char*>(m);
  map_size_ = static_cast<std::size_t>(size);
  detail::mapped_reads_prepare();
}

// The mapping of a file cut under it given up (reads go through the file
// from here on), and the refusal of what was read from it.
TrajError NetcdfReader::drop_mapping() {
  TrajError e = detail::mapped_file_cut(map_size_, fd_);
  ::munmap(const_cast<unsigned char*>(map_), map_size_);
  map_ = nullptr;
  map_size_ = 0;
  return e;
}

const unsigned char* NetcdfReader::mapped(std::uint64_t at, std::uint64_t n) const {
  if (!map_ || at > map_size_ || n > map_size_ - at) return nullptr;
  // A file cut since it was mapped would fault on the pages it lost.
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < at + n) return nullptr;
  return map_ + at;
}

std::optional<FileIdentity> NetcdfReader::identity_now() const { return io_file_identity(fd_); }

TrajResult<std::unique_ptr<NetcdfReader>> io_netcdf_open(const std::string& path) {
  try {
    if (path.find('\0') != std::string::npos)
      return traj_fail(detail::at_file(TrajError::io("path holds a NUL byte"), "netcdf", path));
    std::unique_ptr<NetcdfReader> r(new NetcdfReader(path));
    r->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (r->fd_ < 0)
      return traj_fail(detail::at_file(TrajError::io(detail::errno_text(errno)), "netcdf", path));
    if (auto ok = r->open_file(); !ok) return traj_fail(std::move(ok.error()));
    return r;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

TrajResult<void> NetcdfReader::take_in() {
  const auto fail = [&](TrajError e) { return traj_fail(placed(std::move(e), {})); };
  char head[8] = {};
  if (::pread(fd_, head, sizeof head, 0) < 4 ||
      !(std::memcmp(head, "CDF", 3) == 0 || std::memcmp(head, "\x89HDF", 4) == 0))
    return fail(TrajError::parse("not a NetCDF file (it begins with neither CDF nor HDF5's mark)"));
  if (std::memcmp(head, "CDF\x05", 4) == 0)
    return fail(TrajError::unsupported(
        "a NetCDF CDF-5 (64-bit data) file, a form AMBER does not write: convert it to the "
        "64-bit offset form first (nccopy -k 2 in.nc out.nc)"));
  // NetCDF-4 files are HDF5 files, whose library a damaged one can bring
  // down: AMBER's convention is the classic form.
  if (std::memcmp(head, "\x89HDF", 4) == 0)
    return fail(TrajError::unsupported(
        "a NetCDF-4 (HDF5-based) file, a form AMBER does not write: convert it to the "
        "64-bit offset form first (nccopy -k 2 in.nc out.nc)"));
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return fail(TrajError::io(detail::errno_text(errno)));
  auto parsed = detail::cdf_read_header(fd_, static_cast<std::uint64_t>(st.st_size));
  if (!parsed) return fail(std::move(parsed.error()));
  const detail::CdfHeader& h = *parsed;
  file_size_ = h.file_size;
  map_file(file_size_);

  const auto conv = detail::cdf_attr_text(detail::cdf_attr(h.global, "Conventions"));
  if (!conv || !(holds_word(*conv, "AMBER") || holds_word(*conv, "AMBERRESTART")))
    return fail(TrajError::parse(fmt::format(
        "not an AMBER NetCDF file: its Conventions attribute is {}, not AMBER or AMBERRESTART",
        conv ? fmt::format("'{}'", *conv) : std::string("absent"))));
  restart_ = holds_word(*conv, "AMBERRESTART");
  if (auto laid = detail::cdf_check_layout(h); !laid) return fail(std::move(laid.error()));
  const auto atom_dim = h.dim("atom");
  if (!atom_dim) return fail(TrajError::parse("AMBER NetCDF file has no atom dimension"));
  const auto frame_dim = h.dim("frame");
  if (!restart_ && !frame_dim)
    return fail(TrajError::parse("AMBER NetCDF trajectory has no frame dimension"));
  const std::uint64_t n_atoms = h.dims[*atom_dim].length;
  // Frames past the header's count or the file's end are not there.
  const std::uint64_t frame_len = frame_dim ? h.dims[*frame_dim].length : 1;
  // A variable of `rest` (its dimensions after the frame one; restarts and
  // files without a frame dimension hold it without).
  const auto var = [&](const char* name, std::initializer_list<std::uint64_t> rest, Var& out,
                       const char* unit_of, const UnitTable& units) -> TrajResult<bool> {
    out = {};
    out.name = name;
    const detail::CdfVar* v = h.var(name);
    if (!v) return false;
    const std::size_t ndims = v->dims.size();
    const bool framed = frame_dim && ndims > 0 && v->dims[0] == *frame_dim;
    // A restart's time may stand in a dimension of its own, of length 1.
    const bool time_of_one = !framed && rest.size() == 0 && ndims == 1 && h.dims[v->dims[0]].length == 1;
    if ((ndims != rest.size() + (framed ? 1 : 0) && !time_of_one) ||
        (!framed && !restart_ && frame_dim))
      return traj_fail(TrajError::parse(
          fmt::format("AMBER NetCDF variable {} has {} dimensions", name, ndims)));
    if (!time_of_one) {
      std::size_t k = framed ? 1 : 0;
      for (const std::uint64_t want : rest) {
        const std::uint64_t got = h.dims[v->dims[k++]].length;
        if (got != (want == 0 ? n_atoms : want))
          return traj_fail(TrajError::parse(fmt::format(
              "AMBER NetCDF variable {} has a dimension of {} where {} are needed", name, got,
              want == 0 ? n_atoms : want)));
      }
    }
    if (v->type == detail::kCdfChar)
      return traj_fail(TrajError::parse(fmt::format("AMBER NetCDF variable {} holds text, not numbers", name)));
    out.present = true;
    out.type = v->type;
    out.begin = v->begin;
    if (!framed) {
      out.bytes = v->bytes;
    } else if (v->record) {
      out.bytes = v->bytes;
      out.stride = h.recsize;
    } else {
      out.bytes = frame_len > 0 ? v->bytes / frame_len : 0;
      out.stride = out.bytes;
    }
    const auto number = [&](const char* attr) -> TrajResult<std::optional<double>> {
      const detail::CdfAttr* a = detail::cdf_attr(v->attrs, attr);
      if (!a) return std::optional<double>();
      auto x = detail::cdf_attr_number(a);
      if (!x || !std::isfinite(*x))
        return traj_fail(TrajError::parse(fmt::format(
            "AMBER NetCDF variable {} has a {} that is not one finite number", name, attr)));
      return x;
    };
    auto scale = number("scale_factor");
    if (!scale) return traj_fail(std::move(scale.error()));
    // The stored value times the factor, whatever its sign (LAMMPS and
    // cpptraj write negative ones); zero puts every value at the offset,
    // and one whose size is below the smallest normal float makes every
    // value zero.
    if (*scale && !(std::fabs(**scale) >= std::numeric_limits<float>::min()))
      return traj_fail(TrajError::parse(fmt::format(
          "AMBER NetCDF variable {} has scale_factor {}: a scale factor must be a number of either "
          "sign whose size is at least {} (the smallest normal 32-bit float)",
          name, **scale, std::numeric_limits<float>::min())));
    auto offset = number("add_offset");
    if (!offset) return traj_fail(std::move(offset.error()));
    const auto unit = detail::cdf_attr_text(detail::cdf_attr(v->attrs, "units"));
    auto f = unit_factor(unit, units);
    if (!f)
      return traj_fail(TrajError::parse(fmt::format(
          "AMBER NetCDF {} are in '{}', not a unit of {} this reader knows", name, *unit,
          unit_of)));
    out.scale = scale->value_or(1.0) * *f;
    out.offset = offset->value_or(0.0) * *f;
    const auto fill = detail::cdf_attr_number(detail::cdf_attr(v->attrs, "_FillValue"));
    out.fill = fill ? *fill : default_fill(v->type);
    return true;
  };
  // The first unit of each table is the convention's, taken where the
  // variable names none.
  const UnitTable lengths = {{"angstrom", 1.0}, {"nanometer", 10.0}, {"nm", 10.0}};
  const UnitTable times = {{"picosecond", 1.0}, {"ps", 1.0},        {"femtosecond", 1e-3},
                           {"fs", 1e-3},        {"nanosecond", 1e3}, {"ns", 1e3}};
  const UnitTable degrees = {{"degree", 1.0}};
  const UnitTable speeds = {{"angstrom/picosecond", 1.0}, {"nanometer/picosecond", 10.0}};
  const UnitTable forces = {
      {"kilocalorie/mole/angstrom", kKcalPerAngstromInKjPerNm},
      {"kilocalories/mole/angstrom", kKcalPerAngstromInKjPerNm},
      {"kilojoule/mole/nanometer", 1.0},
      {"kilojoules/mole/nanometer", 1.0},
      {"kilojoule/mole/angstrom", 10.0}};
  for (auto got : {var("time", {}, time_, "time", times),
                   var("cell_lengths", {3}, lengths_, "length", lengths),
                   var("cell_angles", {3}, angles_, "angle", degrees),
                   var("velocities", {0, 3}, velocities_, "velocity", speeds),
                   var("forces", {0, 3}, forces_, "force", forces)})
    if (!got) return fail(std::move(got.error()));
  auto c = var("coordinates", {0, 3}, coords_, "length", lengths);
  if (!c) return fail(std::move(c.error()));
  if (!*c) {
    // A run's velocities or forces written apart (sander's -v/-frc files, which
    // cpptraj reads beside the coordinates as mdvel/mdfrc).
    if (velocities_.present || forces_.present)
      return fail(TrajError::parse(fmt::format(
          "AMBER NetCDF file holds {} and no coordinates: a companion of a run's trajectory, "
          "which is not read (read the run's coordinates file)",
          velocities_.present && forces_.present ? "velocities and forces"
          : velocities_.present                  ? "velocities"
                                                 : "forces")));
    return fail(TrajError::parse("AMBER NetCDF file has no coordinates variable"));
  }
  if (!lengths_.present || !angles_.present) lengths_ = angles_ = {};  // a box needs both
  n_atoms_ = static_cast<std::size_t>(n_atoms);
  broken_.reset();
  if (coords_.bytes == 0) {
    n_frames_ = 0;
    return {};
  }
  // The frames whose every variable lies whole in the file: one cut inside
  // its cell or velocities is as cut short as one cut inside its coordinates.
  const std::uint64_t size = h.file_size;
  const auto whole_of = [&](const Var& v) -> std::uint64_t {
    const std::uint64_t end0 = v.begin + v.bytes;
    if (end0 < v.begin || end0 > size) return 0;
    return v.stride == 0 ? UINT64_MAX : (size - end0) / v.stride + 1;
  };
  std::uint64_t whole =
      std::min<std::uint64_t>(whole_of(coords_), coords_.stride == 0 ? 1 : UINT64_MAX);
  const char* cut = coords_.name;
  for (const Var* v : {&time_, &lengths_, &angles_, &velocities_, &forces_})
    if (v->present && v->bytes > 0)
      if (const std::uint64_t w = whole_of(*v); w < whole) whole = w, cut = v->name;
  const bool streaming = h.streaming && frame_dim && h.dims[*frame_dim].record;
  const std::uint64_t declared = coords_.stride == 0 ? 1 : streaming ? whole : frame_len;
  n_frames_ = static_cast<std::size_t>(std::min(declared, whole));
  // The file ends inside the frame after its whole ones: bytes of that
  // record are there (a writer stopped in it, a copy cut short), or the
  // header counts that frame and no more. A header counting frames past
  // that, none of whose bytes are there, is damaged.
  bool begun = false;
  if (coords_.stride != 0 && coords_.stride == h.recsize && whole < UINT64_MAX / coords_.stride) {
    std::uint64_t first = coords_.begin;
    for (const Var* v : {&time_, &lengths_, &angles_, &velocities_, &forces_})
      if (v->present && v->stride == coords_.stride) first = std::min(first, v->begin);
    begun = first + whole * coords_.stride < size;
  }
  const bool cut_last = whole > 0 && (begun || declared == whole + 1);
  if (cut_last && (declared > whole || streaming))
    cut_.found(n_frames_, fmt::format("the file ends in its {} ({} bytes){}", cut, size,
                                      declared > whole + 1
                                          ? fmt::format(", where the header counts {} frames", declared)
                                          : std::string()));
  else if (declared > whole)
    broken_ = TrajError::parse(fmt::format(
        "the NetCDF header counts {} frames; the file ({} bytes) ends before frame {}'s {}",
        declared, size, whole, cut));
  return {};
}

bool NetcdfReader::place(const Var& v, std::size_t f, std::uint64_t& at) const {
  std::uint64_t step = 0;
  return !__builtin_mul_overflow(std::uint64_t{f}, v.stride, &step) &&
         !__builtin_add_overflow(v.begin, step, &at) && at <= file_size_ &&
         v.bytes <= file_size_ - at;
}

TrajResult<void> NetcdfReader::floats(const Var& v, std::size_t f, std::size_t count, float* out,
                                      bool lanes) {
  const std::size_t width = detail::cdf_type_size(v.type);
  std::uint64_t at = 0;
  if (v.bytes != count * width || !place(v, f, at))
    return traj_fail(TrajError::parse(fmt::format("NetCDF {} of this frame lie past the file's end", v.name)));
  std::size_t bad = count;
  const int mode = v.scale == 1.0 && v.offset == 0.0 ? 0 : v.offset == 0.0 ? 1 : 2;
  // Floats of a mapped file are turned straight from its pages: no copy.
  const unsigned char* m = v.type == detail::kCdfFloat ? mapped(at, v.bytes) : nullptr;
  if (m) {
    // A cut of the file while its pages are read reads zeros there, and
    // the values are refused.
    const detail::MappedRead read(map_, map_size_);
    if (lanes) {
      bad = mode == 0   ? turn_to_lanes<0>(m, out, count, 1.0, 0.0)
            : mode == 1 ? turn_to_lanes<1>(m, out, count, v.scale, 0.0)
                        : turn_to_lanes<2>(m, out, count, v.scale, v.offset);
    } else if (stream_coords_) {
      // A chunk too large for the caches, written past them.
      bad = mode == 0   ? turn_from<0, true>(m, out, count, 1.0, 0.0)
            : mode == 1 ? turn_from<1, true>(m, out, count, v.scale, 0.0)
                        : turn_from<2, true>(m, out, count, v.scale, v.offset);
    } else {
      bad = mode == 0   ? turn_from<0, false>(m, out, count, 1.0, 0.0)
            : mode == 1 ? turn_from<1, false>(m, out, count, v.scale, 0.0)
                        : turn_from<2, false>(m, out, count, v.scale, v.offset);
    }
    if (read.cut()) return traj_fail(drop_mapping());
  } else if (v.type == detail::kCdfFloat && !lanes && stream_coords_) {
    // A chunk too large for the caches: read in pieces that stay in them,
    // each turned on its way out past the caches.
    auto got = mode == 0   ? stream_turned<0>(fd_, at, raw_, out, count, 1.0, 0.0)
               : mode == 1 ? stream_turned<1>(fd_, at, raw_, out, count, v.scale, 0.0)
                           : stream_turned<2>(fd_, at, raw_, out, count, v.scale, v.offset);
    if (!got) return traj_fail(std::move(got.error()));
    bad = *got;
  } else if (v.type == detail::kCdfFloat && !lanes) {
    // Read where the values go and turned there: one pass over them.
    if (auto ok = detail::cdf_pread(fd_, at, v.bytes, out); !ok) return ok;
    bad = mode == 0   ? turn_in_place<0>(out, count, 1.0, 0.0)
          : mode == 1 ? turn_in_place<1>(out, count, v.scale, 0.0)
                      : turn_in_place<2>(out, count, v.scale, v.offset);
  } else if (v.type == detail::kCdfFloat) {
    raw_.resize(v.bytes);
    if (auto ok = detail::cdf_pread(fd_, at, v.bytes, raw_.data()); !ok) return ok;
    bad = mode == 0   ? turn_to_lanes<0>(raw_.data(), out, count, 1.0, 0.0)
          : mode == 1 ? turn_to_lanes<1>(raw_.data(), out, count, v.scale, 0.0)
                      : turn_to_lanes<2>(raw_.data(), out, count, v.scale, v.offset);
  } else {
    raw_.resize(v.bytes);
    if (auto ok = detail::cdf_pread(fd_, at, v.bytes, raw_.data()); !ok) return ok;
    for (std::size_t i = 0; i < count; ++i) {
      // Taken to float first, then scaled, as a float read of it is.
      const double x = static_cast<float>(detail::cdf_value(v.type, raw_.data() + i * width));
      const float y = static_cast<float>(v.offset == 0.0 ? x * v.scale : x * v.scale + v.offset);
      out[lanes ? 4 * (i / 3) + i % 3 : i] = y;
      if (lanes && i % 3 == 2) out[4 * (i / 3) + 3] = 1.0f;
      if (bad == count && !std::isfinite(y)) bad = i;
    }
  }
  if (bad < count)
    return traj_fail(TrajError::parse(fmt::format(
        "AMBER NetCDF variable {} holds {} at index [{}, {}, {}], not a finite number", v.name,
        out[lanes ? 4 * (bad / 3) + bad % 3 : bad], f, bad / 3, bad % 3)));
  return {};
}

TrajResult<void> NetcdfReader::load_coords(std::size_t f, float* out, bool lanes) {
  return floats(coords_, f, 3 * n_atoms_, out, lanes);
}

// False where the values lie past the file's end.
TrajResult<bool> NetcdfReader::doubles(const Var& v, std::size_t f, std::size_t count, double* out) {
  const std::size_t width = detail::cdf_type_size(v.type);
  std::uint64_t at = 0;
  if (v.bytes != count * width || !place(v, f, at)) return false;
  unsigned char b[8 * 3];
  if (at >= near_at_ && v.bytes <= near_len_ && at - near_at_ <= near_len_ - v.bytes)
    std::memcpy(b, near_.data() + (at - near_at_), v.bytes);
  else if (auto ok = detail::cdf_pread(fd_, at, v.bytes, b); !ok)
    return traj_fail(std::move(ok.error()));
  for (std::size_t i = 0; i < count; ++i) out[i] = detail::cdf_value(v.type, b + i * width);
  return true;
}

TrajResult<void> NetcdfReader::load(std::size_t f, IndexedFrame& out, Wants wants) {
  const std::size_t n = n_atoms_;
  static_assert(sizeof(core::Float3) == 3 * sizeof(float));
  const auto rows = [&](const Var& v, std::vector<Float3>& dst) -> TrajResult<void> {
    dst.resize(n);
    return floats(v, f, 3 * n, &dst[0].x);
  };
  if (wants.coords)
    if (auto ok = rows(coords_, out.xyz); !ok) return ok;
  if (wants.velocities && velocities_.present)
    if (auto ok = rows(velocities_, out.velocities); !ok) return ok;
  if (wants.forces && forces_.present)
    if (auto ok = rows(forces_, out.forces); !ok) return ok;
  // Time and cell lie side by side in a record: one read brings them all.
  // Where it fails, each is read alone and says why.
  near_len_ = 0;
  std::uint64_t lo = file_size_, hi = 0;
  for (const Var* v : {&time_, &lengths_, &angles_}) {
    std::uint64_t at = 0;
    if (!v->present || !place(*v, f, at)) continue;
    lo = std::min(lo, at);
    hi = std::max(hi, at + v->bytes);
  }
  if (hi > lo && hi - lo <= near_.size() && detail::cdf_pread(fd_, lo, hi - lo, near_.data()))
    near_at_ = lo, near_len_ = hi - lo;
  out.time.reset();
  if (time_.present) {
    // An entry never written holds the fill value: the frame has no time.
    double t = 0;
    auto got = doubles(time_, f, 1, &t);
    if (!got) return traj_fail(std::move(got.error()));
    const bool unwritten = t == time_.fill || (std::isnan(t) && std::isnan(time_.fill));
    if (*got && !unwritten) {
      const double ps = time_.offset == 0.0 ? t * time_.scale : t * time_.scale + time_.offset;
      if (!std::isfinite(static_cast<float>(ps)))
        return traj_fail(TrajError::parse(fmt::format(
            "AMBER NetCDF variable {} holds {} at index [{}], not a finite number", time_.name, ps,
            f)));
      out.time = static_cast<float>(ps);
    }
  }
  out.box = FrameBox::none();
  if (lengths_.present) {
    double l[3], a[3];
    bool unwritten = false;
    for (auto [v, dst] : {std::pair{&lengths_, l}, std::pair{&angles_, a}}) {
      auto got = doubles(*v, f, 3, dst);
      if (!got) return traj_fail(std::move(got.error()));
      if (!*got)
        return traj_fail(TrajError::parse(fmt::format("NetCDF {} of this frame lie past the file's end", v->name)));
      // A cell never written holds fill values, as a time does: no box.
      for (int k = 0; k < 3; ++k) unwritten = unwritten || dst[k] == v->fill;
      if (unwritten) break;
      for (int k = 0; k < 3; ++k) {
        dst[k] = v->offset == 0.0 ? dst[k] * v->scale : dst[k] * v->scale + v->offset;
        if (!std::isfinite(dst[k]) || !std::isfinite(static_cast<float>(dst[k])))
          return traj_fail(TrajError::parse(fmt::format(
              "AMBER NetCDF variable {} holds {} at index [{}, {}], not a finite number", v->name,
              dst[k], f, k)));
      }
    }
    if (unwritten) return {};
    const float cell[6] = {static_cast<float>(l[0]), static_cast<float>(l[1]),
                           static_cast<float>(l[2]), static_cast<float>(a[0]),
                           static_cast<float>(a[1]), static_cast<float>(a[2])};
    if (core::lengths_open_axis(cell[0], cell[1], cell[2])) {
      open_axis_.tell(fmt::format("NetCDF file {}", path_), f,
                      fmt::format("lengths {}, {} and {} Å and angles {}, {} and {} degrees",
                                  cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]));
    } else if (cell[0] != 0.0f || cell[1] != 0.0f || cell[2] != 0.0f) {
      auto b = io_cell_box(cell);
      if (!b) return traj_fail(std::move(b.error()));
      out.box = *b;
    }
  }
  return {};
}

// ---------------------------------------------------------------- writer

namespace {
// The cell as the reader takes it from the stored lengths and angles must be
// one: a cell it refuses is refused before the frame is written.
std::optional<TrajError> netcdf_cell_refusal(const FrameBox& box, std::size_t frame) {
  if (box.is_none()) return std::nullopt;
  const auto c = io_box_cell(box);
  const float cell[6] = {static_cast<float>(c[0]), static_cast<float>(c[1]),
                         static_cast<float>(c[2]), static_cast<float>(c[3]),
                         static_cast<float>(c[4]), static_cast<float>(c[5])};
  if (cell[0] == 0.0f && cell[1] == 0.0f && cell[2] == 0.0f) return std::nullopt;
  if (auto b = io_cell_box(cell); !b)
    return TrajError::invalid(fmt::format(
        "NetCDF frame {} box (lengths {}, {}, {} Å, angles {}, {}, {} degrees) is no cell its "
        "readers take back: {}",
        frame, cell[0], cell[1], cell[2], cell[3], cell[4], cell[5], b.error().message()));
  return std::nullopt;
}
}  // namespace

namespace {
// The descriptors this process has open (none where /proc is not there).
std::set<int> open_descriptors() {
  std::set<int> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd != own) out.insert(static_cast<int>(fd));
    }
    ::closedir(d);
  }
  return out;
}
}  // namespace

NetcdfWriter::~NetcdfWriter() {
  if (ncid_ < 0) return;
  auto lock = nc_lock();
  (void)release();
}

int NetcdfWriter::release() noexcept {
  const int id = std::exchange(ncid_, -1);
  const int s = nc_close(id);
  const int fd = std::exchange(lib_fd_, -1);
  if (s == NC_NOERR || fd < 0) return s;
  // A close that fails to write its buffers (a full disk) may return with
  // the file still open; the library closes it only once its writes go
  // through, so they are sent to /dev/null: the file is let go of (the
  // caller takes it back to what it held) and no descriptor stays open.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != lib_dev_ || st.st_ino != lib_ino_) return s;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return s;
  if (::dup3(null, fd, O_CLOEXEC) == fd) (void)nc_close(id);
  ::close(null);
  return s;
}

TrajResult<std::unique_ptr<NetcdfWriter>> io_netcdf_create_writer(const std::string& path,
                                                                  std::size_t n_atoms) {
  if (n_atoms == 0)
    return traj_fail(TrajError::invalid("NetCDF trajectory writer requires at least one atom"));
  if (auto refused = detail::atom_count_refusal("NetCDF trajectory writer atom count", n_atoms))
    return traj_fail(std::move(*refused));
  if (path.find('\0') != std::string::npos)
    return traj_fail(detail::at_file(TrajError::io("path holds a NUL byte"), "netcdf", path));
  std::unique_ptr<NetcdfWriter> w(new NetcdfWriter());
  w->path_ = path;
  w->n_atoms_ = n_atoms;
  auto lock = nc_lock();
  int id = -1;
  const std::set<int> before = open_descriptors();
  if (int s = nc_create(path.c_str(), NC_CLOBBER | NC_64BIT_OFFSET, &id); s != NC_NOERR)
    return traj_fail(detail::at_file(nc_error(s, "cannot create"), "netcdf", path));
  w->ncid_ = id;
  // The library's own descriptor: the one on the new file it opened.
  struct stat made {};
  if (::stat(path.c_str(), &made) == 0)
    for (const int fd : open_descriptors()) {
      struct stat st {};
      if (!before.contains(fd) && ::fstat(fd, &st) == 0 && st.st_dev == made.st_dev &&
          st.st_ino == made.st_ino) {
        w->lib_fd_ = fd;
        w->lib_dev_ = st.st_dev;
        w->lib_ino_ = st.st_ino;
      }
    }
  return w;
}

TrajResult<void> NetcdfWriter::define(bool box, bool time, bool velocities, bool forces) {
  const int id = ncid_;
  int s = NC_NOERR;
  const auto step = [&](int r) {
    if (s == NC_NOERR) s = r;
  };
  int frame = -1, spatial = -1, atom = -1, cell_spatial = -1, cell_angular = -1, label = -1;
  step(nc_def_dim(id, "frame", NC_UNLIMITED, &frame));
  step(nc_def_dim(id, "spatial", 3, &spatial));
  step(nc_def_dim(id, "atom", n_atoms_, &atom));
  if (box) {
    step(nc_def_dim(id, "cell_spatial", 3, &cell_spatial));
    step(nc_def_dim(id, "cell_angular", 3, &cell_angular));
    step(nc_def_dim(id, "label", 5, &label));
  }
  const auto text = [&](int var, const char* name, std::string_view value) {
    step(nc_put_att_text(id, var, name, value.size(), value.data()));
  };
  text(NC_GLOBAL, "Conventions", "AMBER");
  text(NC_GLOBAL, "ConventionVersion", "1.0");
  text(NC_GLOBAL, "program", "sylo_py");
  text(NC_GLOBAL, "programVersion", SYLO_PACKAGE_VERSION);
  text(NC_GLOBAL, "title", "sylo_py trajectory");
  int spatial_var = -1, cs_var = -1, ca_var = -1;
  step(nc_def_var(id, "spatial", NC_CHAR, 1, &spatial, &spatial_var));
  if (time) {
    step(nc_def_var(id, "time", NC_FLOAT, 1, &frame, &time_var_));
    text(time_var_, "units", "picosecond");
  }
  const int xyz_dims[3] = {frame, atom, spatial};
  step(nc_def_var(id, "coordinates", NC_FLOAT, 3, xyz_dims, &coords_var_));
  text(coords_var_, "units", "angstrom");
  if (box) {
    step(nc_def_var(id, "cell_spatial", NC_CHAR, 1, &cell_spatial, &cs_var));
    const int ang_dims[2] = {cell_angular, label};
    step(nc_def_var(id, "cell_angular", NC_CHAR, 2, ang_dims, &ca_var));
    const int ld[2] = {frame, cell_spatial}, ad[2] = {frame, cell_angular};
    step(nc_def_var(id, "cell_lengths", NC_DOUBLE, 2, ld, &lengths_var_));
    text(lengths_var_, "units", "angstrom");
    step(nc_def_var(id, "cell_angles", NC_DOUBLE, 2, ad, &angles_var_));
    text(angles_var_, "units", "degree");
  }
  if (velocities) {
    // Stored in AMBER's own unit, as sander stores them: readers that take
    // the numbers as they stand (cpptraj) and readers that apply the scale
    // factor both see Å/ps.
    step(nc_def_var(id, "velocities", NC_FLOAT, 3, xyz_dims, &vel_var_));
    text(vel_var_, "units", "angstrom/picosecond");
    step(nc_put_att_float(id, vel_var_, "scale_factor", NC_FLOAT, 1, &kAmberVelocityScale));
  }
  if (forces) {
    step(nc_def_var(id, "forces", NC_FLOAT, 3, xyz_dims, &frc_var_));
    text(frc_var_, "units", "kilocalorie/mole/angstrom");
  }
  step(nc_enddef(id));
  step(nc_put_var_text(id, spatial_var, "xyz"));
  if (box) {
    step(nc_put_var_text(id, cs_var, "abc"));
    step(nc_put_var_text(id, ca_var, "alphabeta gamma"));
  }
  if (s != NC_NOERR) return traj_fail(nc_error(s, "writing the header"));
  defined_ = true;
  box_ = box;
  time_ = time;
  velocities_ = velocities;
  forces_ = forces;
  return {};
}

TrajResult<void> io_netcdf_write_frame(NetcdfWriter& w, std::span<const Float3> coords,
                                       const FrameBox& box, std::optional<float> time,
                                       std::optional<std::span<const Float3>> velocities,
                                       std::optional<std::span<const Float3>> forces) {
  const auto fail = [&](TrajError e) {
    return traj_fail(detail::at_file(std::move(e), "netcdf", w.path_));
  };
  if (w.ncid_ < 0) return fail(TrajError::io("writer is closed"));
  const std::size_t n = w.n_atoms_;
  const auto size_off = [&](std::optional<std::span<const Float3>> r) {
    return r && r->size() != n;
  };
  if (coords.size() != n || size_off(velocities) || size_off(forces))
    return fail(TrajError::mismatch(
        fmt::format("NetCDF frame rows do not match the writer's {} atoms", n)));
  if (auto refused = io_time_refusal(time)) return fail(std::move(*refused));
  // Rows of NaN only are what a read gives a frame without them, which a
  // NetCDF file cannot hold beside frames with them.
  for (const auto& [rows, what] : {std::pair{velocities, "velocities"}, std::pair{forces, "forces"}})
    if (io_rows_absent(rows))
      return fail(TrajError::invalid(fmt::format(
          "NetCDF frame {} {} are NaN only (a frame without {}, as a read gives it): a NetCDF "
          "file holds {} in every frame or in none, so give them in every frame, or {}=None in "
          "every frame",
          w.frames_, what, what, what, what)));
  if (auto refused = io_values_refusal(coords, box, velocities, forces))
    return fail(std::move(*refused));
  if (auto refused = netcdf_cell_refusal(box, w.frames_)) return fail(std::move(*refused));
  const bool has_box = !std::holds_alternative<FrameBox::None>(box.value);
  auto lock = nc_lock();
  if (!w.defined_) {
    if (auto ok = w.define(has_box, time.has_value(), velocities.has_value(), forces.has_value());
        !ok)
      return fail(std::move(ok.error()));
  }
  const auto differs = [&](bool now, bool first, const char* what) -> std::optional<TrajError> {
    if (now == first) return std::nullopt;
    return TrajError::invalid(fmt::format(
        "NetCDF frame {} {} {}, the first frame {}: a NetCDF file keeps the first frame's "
        "variables",
        w.frames_, now ? "has" : "has no", what, first ? "had" : "had none"));
  };
  // A frame without a box in a file of cells holds the zero cell, which
  // reads as none (as the all-zero box is written).
  for (auto e : {differs(has_box || w.box_, w.box_, "box"), differs(time.has_value(), w.time_, "time"),
                 differs(velocities.has_value(), w.velocities_, "velocities"),
                 differs(forces.has_value(), w.forces_, "forces")})
    if (e) return fail(std::move(*e));
  const std::size_t f = w.frames_;
  int s = NC_NOERR;
  const auto step = [&](int r) {
    if (s == NC_NOERR) s = r;
  };
  const std::size_t start[3] = {f, 0, 0}, count[3] = {1, n, 3};
  step(nc_put_vara_float(w.ncid_, w.coords_var_, start, count, &coords[0].x));
  // Rows divided by the file's unit: velocities by AMBER's, forces from
  // kJ mol⁻¹ nm⁻¹ to kcal mol⁻¹ Å⁻¹.
  std::vector<float> scaled;
  const auto put_scaled = [&](int var, std::span<const Float3> rows, double unit) {
    scaled.resize(3 * n);
    for (std::size_t a = 0; a < n; ++a) {
      scaled[3 * a] = static_cast<float>(rows[a].x / unit);
      scaled[3 * a + 1] = static_cast<float>(rows[a].y / unit);
      scaled[3 * a + 2] = static_cast<float>(rows[a].z / unit);
    }
    step(nc_put_vara_float(w.ncid_, var, start, count, scaled.data()));
  };
  if (velocities) put_scaled(w.vel_var_, *velocities, kAmberVelocityScale);
  if (forces) put_scaled(w.frc_var_, *forces, kKcalPerAngstromInKjPerNm);
  if (w.box_) {
    const auto cell =
        has_box ? io_box_cell(box) : std::array<double, 6>{0.0, 0.0, 0.0, 90.0, 90.0, 90.0};
    const std::size_t cs[2] = {f, 0}, cc[2] = {1, 3};
    step(nc_put_vara_double(w.ncid_, w.lengths_var_, cs, cc, cell.data()));
    step(nc_put_vara_double(w.ncid_, w.angles_var_, cs, cc, cell.data() + 3));
  }
  if (time) {
    const std::size_t ts[1] = {f}, tc[1] = {1};
    step(nc_put_vara_float(w.ncid_, w.time_var_, ts, tc, &*time));
  }
  if (s != NC_NOERR) return fail(nc_error(s, fmt::format("writing frame {}", f)));
  ++w.frames_;
  return {};
}

TrajResult<void> io_netcdf_flush(NetcdfWriter& w) {
  if (w.ncid_ < 0 || !w.defined_) return {};
  auto lock = nc_lock();
  if (int s = nc_sync(w.ncid_); s != NC_NOERR)
    return traj_fail(detail::at_file(nc_error(s, "flushing"), "netcdf", w.path_));
  return {};
}

TrajResult<void> io_netcdf_close_writer(NetcdfWriter& w) {
  if (w.ncid_ < 0) return {};
  auto lock = nc_lock();
  int s = NC_NOERR;
  // A file given no frame still gets its header, so that it reads as empty.
  if (!w.defined_)
    if (auto ok = w.define(false, true, false, false); !ok) s = NC_EINVAL;
  const int c = w.release();
  if (s == NC_NOERR) s = c;
  if (s != NC_NOERR)
    return traj_fail(detail::at_file(nc_error(s, "closing"), "netcdf", w.path_));
  return {};
}

}  // namespace sylo::io
