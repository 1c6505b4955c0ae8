#include "sylo/io/dcd.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <smmintrin.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include "file_context.hpp"
#include "mapped_reads.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/read_notices.hpp"
#include "stream_store.hpp"
#include "value_checks.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/io/frame_checks.hpp"

namespace sylo::io {

using core::Float3;
using core::Float4;

namespace {

static_assert(std::endian::native == std::endian::little, "DCD codec assumes a little-endian host");

constexpr std::size_t kBufferSize = std::size_t{1} << 20;

TrajError fill_error() { return TrajError::io("failed to fill whole buffer"); }

std::uint32_t load_u32(const unsigned char* p, bool swap) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

std::uint64_t load_u64(const unsigned char* p, bool swap) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return swap ? __builtin_bswap64(v) : v;
}

std::uint64_t load_marker(const unsigned char* p, unsigned size, bool swap) {
  return size == 8 ? load_u64(p, swap) : load_u32(p, swap);
}

// The bytes load_marker reads as v.
void store_marker(unsigned char* p, std::uint64_t v, unsigned size, bool swap) {
  if (size == 8) {
    if (swap) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  } else {
    std::uint32_t w = static_cast<std::uint32_t>(v);
    if (swap) w = __builtin_bswap32(w);
    std::memcpy(p, &w, 4);
  }
}

float swapped_float(float f) {
  return std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(f)));
}

}  // namespace

// ---------------------------------------------------------------- input

namespace detail {

DcdInput::~DcdInput() {
  if (fd_ >= 0) ::close(fd_);
}

TrajResult<void> DcdInput::open(const std::string& path) {
  // Frames are found by position: a FIFO will not do.
  auto f = core::open_stream_for_reading(path, core::FifoUse::Refuse);
  if (!f) {
    if (f.error().kind == core::FileReadError::Kind::System)
      return core::traj_fail(TrajError::io_errno(f.error().code));
    return core::traj_fail(TrajError::io(f.error().reason()));
  }
  fd_ = f->release();
  buf_.resize(kBufferSize);
  return {};
}

TrajResult<std::size_t> DcdInput::read_some(void* dst, std::size_t n) {
  auto* out = static_cast<unsigned char*>(dst);
  std::size_t done = 0;
  if (pos_ == end_ && map_ && file_pos_ <= map_limit_ && n <= map_limit_ - file_pos_) {
    std::memcpy(out, map_ + file_pos_, n);
    file_pos_ += n;
    return n;
  }
  while (done < n) {
    if (pos_ < end_) {
      const std::size_t k = std::min(n - done, end_ - pos_);
      std::memcpy(out + done, buf_.data() + pos_, k);
      pos_ += k;
      done += k;
      continue;
    }
    // Large remainders go straight into the destination: one copy only.
    const bool direct = n - done >= std::min(buf_.size() / 2, refill_);
    unsigned char* target = direct ? out + done : buf_.data();
    const std::size_t want = direct ? n - done : std::max(std::min(buf_.size(), refill_), n - done);
    auto got = pread_some(file_pos_, target, want);
    if (!got) return core::traj_fail(got.error());
    if (*got == 0) break;
    file_pos_ += *got;
    if (direct) {
      done += *got;
    } else {
      pos_ = 0;
      end_ = *got;
    }
  }
  return done;
}

TrajResult<std::size_t> DcdInput::pread_some(std::uint64_t offset, void* dst, std::size_t n) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return core::traj_fail(TrajError::io_errno(errno));
  }
}

TrajResult<std::size_t> DcdInput::pread_full(std::uint64_t offset, void* dst, std::size_t n) const {
  auto* out = static_cast<unsigned char*>(dst);
  std::size_t done = 0;
  while (done < n) {
    auto got = pread_some(offset + done, out + done, n - done);
    if (!got) return core::traj_fail(got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

TrajResult<void> DcdInput::seek(std::uint64_t offset) {
  file_pos_ = offset;
  pos_ = end_ = 0;
  return {};
}

TrajResult<std::uint64_t> DcdInput::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return core::traj_fail(TrajError::io_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace detail

// ---------------------------------------------------------------- header tests

std::optional<std::size_t> io_dcd_header_frame_count(std::span<const unsigned char> header,
                                                     bool swap) {
  if (header.size() < 8 || std::memcmp(header.data(), "CORD", 4) != 0) return std::nullopt;
  const auto n = static_cast<std::int32_t>(load_u32(header.data() + 4, swap));
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

bool io_dcd_header_is_charmm(std::span<const unsigned char> header, bool swap) {
  if (header.size() < 84) return false;
  return static_cast<std::int32_t>(load_u32(header.data() + 80, swap)) > 0;
}

bool io_dcd_header_has_unitcell(std::span<const unsigned char> header, bool swap) {
  // Only CHARMM headers define word 10 as the unit-cell flag; in X-PLOR
  // headers those bytes belong to a 64-bit timestep.
  if (!io_dcd_header_is_charmm(header, swap)) return false;
  return load_u32(header.data() + 44, swap) != 0;
}

std::int32_t io_dcd_header_version(std::span<const unsigned char> header, bool swap) {
  if (header.size() < 84) return 0;
  return static_cast<std::int32_t>(load_u32(header.data() + 80, swap));
}

DcdCell io_dcd_header_cell(std::span<const unsigned char> header, bool swap) {
  const std::int32_t version = io_dcd_header_version(header, swap);
  if (version >= 25) return DcdCell::shape_matrix;
  return version > 0 ? DcdCell::charmm : DcdCell::plain;
}

namespace {

// A cell record's angle: a cosine, or degrees short of 180; any other value
// is no angle.
bool dcd_angle_held(double x) { return std::abs(x) <= 1.0 || (x > 1.0 && x < 180.0); }

FrameBox unitcell_box(const double (&v)[6], DcdCell layout, float scale) {
  const double s = static_cast<double>(scale);
  double a, b, c, alpha, beta, gamma;
  if (layout == DcdCell::shape_matrix) {
    // CHARMM 25 and later: the lower triangle of the symmetric shape matrix
    // h11 h21 h22 h31 h32 h33; its rows are the box vectors.
    const double e[3][3] = {{v[0], v[1], v[3]}, {v[1], v[2], v[4]}, {v[3], v[4], v[5]}};
    const auto dot = [&](int i, int j) {
      return e[i][0] * e[j][0] + e[i][1] * e[j][1] + e[i][2] * e[j][2];
    };
    a = std::sqrt(dot(0, 0)), b = std::sqrt(dot(1, 1)), c = std::sqrt(dot(2, 2));
    const auto angle = [](double d, double lu, double lv) {
      return std::acos(std::clamp(d / (lu * lv), -1.0, 1.0));
    };
    alpha = angle(dot(1, 2), b, c), beta = angle(dot(0, 2), a, c), gamma = angle(dot(0, 1), a, b);
  } else {
    if (layout == DcdCell::charmm) {
      a = v[0], gamma = v[1], b = v[2], beta = v[3], alpha = v[4], c = v[5];
    } else {
      a = v[0], b = v[1], c = v[2], alpha = v[3], beta = v[4], gamma = v[5];
    }
    const auto to_rad = [](double x) {
      if (!dcd_angle_held(x)) return std::numeric_limits<double>::quiet_NaN();
      return std::abs(x) <= 1.0 ? std::acos(x) : x * 0.017453292519943295;
    };
    alpha = to_rad(alpha), beta = to_rad(beta), gamma = to_rad(gamma);
  }
  a *= s, b *= s, c *= s;
  // Lengths are tested as the 32-bit floats they become: 1e300 is no box, not inf.
  for (double len : {a, b, c})
    if (!std::isfinite(static_cast<float>(len)) || !(len > 1e-6)) return FrameBox::none();
  if (!std::isfinite(alpha) || !std::isfinite(beta) || !std::isfinite(gamma))
    return FrameBox::none();
  // Rectangular only where each angle is 90 degrees to within 1e-6 rad: a
  // cell written at 90.01 degrees reads back at 90.01, as other readers give it.
  const double half_pi = std::acos(0.0);
  if (std::abs(alpha - half_pi) < 1e-6 && std::abs(beta - half_pi) < 1e-6 &&
      std::abs(gamma - half_pi) < 1e-6)
    return FrameBox::orthorhombic(static_cast<float>(a), static_cast<float>(b),
                                  static_cast<float>(c));
  const double sg = std::sin(gamma);
  if (std::abs(sg) < 1e-8) return FrameBox::none();
  const double cx = c * std::cos(beta);
  const double cy = c * (std::cos(alpha) - std::cos(beta) * std::cos(gamma)) / sg;
  const double w = c * c - cx * cx - cy * cy;
  if (!std::isfinite(w) || !(w > 0.0)) return FrameBox::none();
  auto f = [](double x) { return static_cast<float>(x); };
  return FrameBox::triclinic(
      {f(a), 0.0f, 0.0f, f(b * std::cos(gamma)), f(b * sg), 0.0f, f(cx), f(cy), f(std::sqrt(w))});
}

}  // namespace

FrameBox io_dcd_unitcell_to_box(const double (&v)[6], DcdCell layout, float scale) {
  // A box that is no cell (left-handed, or of no volume as its floats
  // stand) is no box either.
  const FrameBox box = unitcell_box(v, layout, scale);
  if (core::box_cell_fault(box, "DCD unit cell")) return FrameBox::none();
  return box;
}

std::expected<FrameBox, std::string> io_dcd_unitcell_read(const double (&v)[6], DcdCell layout,
                                                           float scale) {
  using Refused = std::unexpected<std::string>;
  const double s = static_cast<double>(scale);
  const auto record = [&] {
    return fmt::format("DCD unit cell record ({}, {}, {}, {}, {}, {})", v[0], v[1], v[2], v[3],
                       v[4], v[5]);
  };
  // Edges in the header's order (a shape matrix's rows); hypot keeps a
  // row of 1e300 finite. A finite edge no 32-bit float holds is refused,
  // as a volume past one is; one not finite or not positive makes no cell.
  double edges[3];
  if (layout == DcdCell::shape_matrix) {
    edges[0] = std::hypot(v[0], v[1], v[3]);
    edges[1] = std::hypot(v[1], v[2], v[4]);
    edges[2] = std::hypot(v[3], v[4], v[5]);
  } else if (layout == DcdCell::charmm) {
    edges[0] = v[0], edges[1] = v[2], edges[2] = v[5];
  } else {
    edges[0] = v[0], edges[1] = v[1], edges[2] = v[2];
  }
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  for (const double e : edges)
    if (std::isfinite(e * s) && e * s > kFloatMax)
      return Refused(fmt::format("{} has an edge of {:g} Å, beyond the {} Å a 32-bit float holds",
                                 record(), e * s, std::numeric_limits<float>::max()));
  // A shape matrix whose rows are each a vector but span no volume (three
  // equal rows, say) is no cell and no "no box" either: it is refused.
  if (layout == DcdCell::shape_matrix) {
    const double e[3][3] = {{v[0], v[1], v[3]}, {v[1], v[2], v[4]}, {v[3], v[4], v[5]}};
    double len[3];
    for (int i = 0; i < 3; ++i) len[i] = std::sqrt(e[i][0] * e[i][0] + e[i][1] * e[i][1] + e[i][2] * e[i][2]);
    const double det = e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) -
                       e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
                       e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
    bool cell_edges = true;
    for (const double l : len)
      cell_edges = cell_edges && std::isfinite(static_cast<float>(l * s)) && l * s > 1e-6;
    if (cell_edges && !(std::fabs(det) > 1e-6 * len[0] * len[1] * len[2]))
      return Refused(fmt::format(
          "DCD unit cell shape matrix (h11 {}, h21 {}, h22 {}, h31 {}, h32 {}, h33 {}) is "
          "singular: its rows span no volume, which is no cell",
          v[0], v[1], v[2], v[3], v[4], v[5]));
  }
  FrameBox box = io_dcd_unitcell_to_box(v, layout, scale);
  // Versions 1-24 and X-PLOR files: a record that is no box in the header's
  // order is read in the other, unless an angle of the header's order is
  // no angle (a cosine past ±1, degrees of 180 or more): one value damaged
  // is not another order, and read so it would be an edge.
  const std::size_t first = layout == DcdCell::charmm ? 1 : 3;  // gamma, or alpha
  const bool angles_held = dcd_angle_held(v[first]) && dcd_angle_held(v[first == 1 ? 3 : 4]) &&
                           dcd_angle_held(v[first == 1 ? 4 : 5]);
  if (box.is_none() && layout != DcdCell::shape_matrix && angles_held)
    box = io_dcd_unitcell_to_box(
        v, layout == DcdCell::charmm ? DcdCell::plain : DcdCell::charmm, scale);
  // A cell past the range the geometry holds: its volume is no 32-bit float.
  if (!box.is_none()) {
    std::array<float, 9> m = box.values();
    if (const auto* o = box.as_orthorhombic()) m = {o->lx, 0, 0, 0, o->ly, 0, 0, 0, o->lz};
    const double det = double{m[0]} * (double{m[4]} * m[8] - double{m[5]} * m[7]) -
                       double{m[1]} * (double{m[3]} * m[8] - double{m[5]} * m[6]) +
                       double{m[2]} * (double{m[3]} * m[7] - double{m[4]} * m[6]);
    if (!std::isfinite(static_cast<float>(det)))
      return Refused(fmt::format(
          "{} makes a cell whose volume, {:g} Å³, passes the largest 32-bit float: its edges are "
          "past what a cell can be",
          record(), det));
  }
  return box;
}

// ---------------------------------------------------------------- reader

DcdReader::~DcdReader() {
  if (map_) ::munmap(const_cast<unsigned char*>(map_), map_size_);
}

TrajResult<std::unique_ptr<DcdReader>> io_dcd_open(const std::string& path, float length_scale) {
  return detail::placed(DcdReader::open_file(path, length_scale), "dcd", path);
}

TrajResult<std::unique_ptr<DcdReader>> DcdReader::open_file(const std::string& path,
                                                            float length_scale) {
  std::unique_ptr<DcdReader> r(new DcdReader());
  r->path_ = path;
  r->length_scale_ = length_scale;
  auto& in = r->in_;
  if (auto ok = in.open(path); !ok) return core::traj_fail(ok.error());
  r->key_.take(io_file_identity(in.fd()));
  auto layout = r->read_layout();
  if (!layout) return core::traj_fail(layout.error());
  r->adopt(*layout);
  if (auto ok = in.seek(r->first_frame_offset_); !ok) return core::traj_fail(ok.error());
  if (12 * static_cast<std::uint64_t>(r->n_atoms_) >= (std::uint64_t{1} << 18)) in.set_refill(4096);
  if (const auto& id = r->key_.identity()) r->map_file(id->size);
  return r;
}

// Large files are also mapped, so that frames are converted straight from
// the page cache. Reading falls back to copies where the mapping does not
// reach (a file that grew since).
void DcdReader::map_file(std::uint64_t size) {
  if (size < (std::uint64_t{1} << 20) || size <= map_size_ ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max()))
    return;
  void* m = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, in_.fd(), 0);
  if (m == MAP_FAILED) return;
  ::madvise(m, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  if (map_) ::munmap(const_cast<unsigned char*>(map_), map_size_);
  in_.set_map(nullptr, 0);
  map_ = static_cast<const unsigned char*>(m);
  map_size_ = static_cast<std::size_t>(size);
  detail::mapped_reads_prepare();
}

DcdReader::Layout DcdReader::layout() const {
  return Layout{marker_size_, swap_bytes_,         cell_layout_,   has_unitcell_,
                n_atoms_,     first_frame_offset_, n_frames_hint_, istart_,
                nsavc_,       delta_ps_,           free_atoms_,    four_d_,
                cell_bytes_};
}

void DcdReader::adopt(const Layout& l) {
  marker_size_ = l.marker_size, swap_bytes_ = l.swap_bytes;
  cell_layout_ = l.cell_layout, has_unitcell_ = l.has_unitcell;
  n_atoms_ = l.n_atoms, first_frame_offset_ = l.first_frame_offset;
  n_frames_hint_ = l.n_frames;
  istart_ = l.istart, nsavc_ = l.nsavc, delta_ps_ = l.delta_ps;
  free_atoms_ = l.free_atoms;
  four_d_ = l.four_d;
  cell_bytes_ = l.cell_bytes;
  geometry_ = l.geometry();
  fixed_ready_ = false;
}

std::optional<DcdReader::Geometry> DcdReader::Layout::geometry() const {
  if (!cell_bytes) return std::nullopt;
  return Geometry{marker_size,      first_frame_offset, n_atoms, free_atoms.size(),
                  four_d ? 4u : 3u, *cell_bytes};
}

std::uint64_t DcdReader::Geometry::frame_bytes(std::size_t k) const {
  const std::uint64_t atoms = k == 0 || n_free == 0 ? n_atoms : n_free;
  const std::uint64_t ms = marker_size;
  return (cell_bytes > 0 ? cell_bytes + 2 * ms : 0) + records * (4 * atoms + 2 * ms);
}

std::uint64_t DcdReader::Geometry::frame_start(std::size_t k) const {
  if (k == 0) return first_frame_offset;
  return first_frame_offset + frame_bytes(0) + (k - 1) * frame_bytes(1);
}

std::size_t DcdReader::Geometry::whole_frames(std::uint64_t size) const {
  const std::uint64_t first = frame_bytes(0);
  if (size < first_frame_offset || size - first_frame_offset < first) return 0;
  return static_cast<std::size_t>(1 + (size - first_frame_offset - first) / frame_bytes(1));
}

namespace {
// The AKMA unit of time in ps, in which CHARMM, VMD and MDAnalysis read DELTA.
constexpr double kAkmaTimePs = 0.0488882129;
}  // namespace

std::optional<float> DcdReader::frame_time(std::size_t k) const noexcept {
  const auto step = frame_step(k);
  if (!step || !(delta_ps_ > 0.0)) return std::nullopt;
  const auto t = static_cast<float>(static_cast<double>(*step) * delta_ps_);
  if (!std::isfinite(t)) return std::nullopt;
  return t;
}

std::optional<std::int64_t> DcdReader::frame_step(std::size_t k) const noexcept {
  if (nsavc_ <= 0) return std::nullopt;
  std::int64_t step = 0;
  if (k > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(k), std::int64_t{nsavc_}, &step) ||
      __builtin_add_overflow(step, std::int64_t{istart_}, &step))
    return std::nullopt;
  return step;
}

// The header records from the start of the file, read through the input
// with small refills (the marker size and byte order are set as found).
TrajResult<DcdReader::Layout> DcdReader::read_layout() {
  auto& in = in_;
  in.set_map(nullptr, 0);
  struct SmallRefills {
    detail::DcdInput& in;
    std::size_t bytes;
    ~SmallRefills() { in.set_refill(bytes); }
  } small{in, in.refill()};
  in.set_refill(512);
  if (auto ok = in.seek(0); !ok) return core::traj_fail(ok.error());
  Layout l;
  unsigned char first[8];
  auto got = in.read_some(first, 8);
  if (!got) return core::traj_fail(got.error());
  if (*got < 8) return core::traj_fail(fill_error());

  std::uint64_t header_len = 0;
  const auto is_header_len = [](std::uint64_t v) { return v == 84 || v == 164; };
  if (std::uint64_t v = load_u64(first, false); is_header_len(v)) {
    marker_size_ = 8, swap_bytes_ = false, header_len = v;
  } else if (std::uint64_t ls = load_u64(first, true); is_header_len(ls)) {
    marker_size_ = 8, swap_bytes_ = true, header_len = ls;
  } else {
    if (auto ok = in.seek(0); !ok) return core::traj_fail(ok.error());
    auto g4 = in.read_some(first, 4);
    if (!g4) return core::traj_fail(g4.error());
    if (*g4 < 4) return core::traj_fail(fill_error());
    if (std::uint32_t m = load_u32(first, false); is_header_len(m)) {
      marker_size_ = 4, swap_bytes_ = false, header_len = m;
    } else if (std::uint32_t ms = load_u32(first, true); is_header_len(ms)) {
      marker_size_ = 4, swap_bytes_ = true, header_len = ms;
    } else {
      return core::traj_fail(TrajError::unsupported("unsupported DCD record marker"));
    }
  }
  l.marker_size = marker_size_, l.swap_bytes = swap_bytes_;

  unsigned char header[164];
  auto gh = in.read_some(header, header_len);
  if (!gh) return core::traj_fail(gh.error());
  if (*gh < header_len) return core::traj_fail(fill_error());
  auto trailer = read_marker();
  if (!trailer) return core::traj_fail(trailer.error());
  if (*trailer != header_len)
    return core::traj_fail(TrajError::parse("DCD header record length mismatch"));
  const std::span<const unsigned char> hdr(header, header_len);
  l.cell_layout = io_dcd_header_cell(hdr, swap_bytes_);
  l.has_unitcell = io_dcd_header_has_unitcell(hdr, swap_bytes_);
  // Word k of the header lies at bytes 4 + 4k: the start step, the save
  // interval, the fixed-atom count and (CHARMM only, as the cell flag) the
  // 4-D flag.
  const auto word = [&](int k) {
    return static_cast<std::int32_t>(load_u32(header + 4 + 4 * k, swap_bytes_));
  };
  l.istart = word(1), l.nsavc = word(2);
  // Word 9, the timestep in AKMA units: a float in CHARMM headers, a double
  // over words 9 and 10 in X-PLOR ones. Zero or less (what writers given no
  // times put there) gives the frames no time.
  if (io_dcd_header_is_charmm(hdr, swap_bytes_)) {
    float delta = 0.0f;
    const std::uint32_t bits = load_u32(header + 40, swap_bytes_);
    std::memcpy(&delta, &bits, 4);
    l.delta_ps = delta;
  } else {
    double delta = 0.0;
    const std::uint64_t bits = load_u64(header + 40, swap_bytes_);
    std::memcpy(&delta, &bits, 8);
    l.delta_ps = delta;
  }
  l.delta_ps = std::isfinite(l.delta_ps) && l.delta_ps > 0.0 ? l.delta_ps * kAkmaTimePs : 0.0;
  const std::int32_t n_fixed = word(8);
  l.four_d = l.cell_layout != DcdCell::plain && word(11) != 0;

  auto title = read_marker();
  if (!title) return core::traj_fail(title.error());
  const std::uint64_t title_at = in.position();
  if (auto ok = skip_record(*title); !ok) {
    // Some writers give the title record a length that disagrees with its
    // line count; the count of 80-byte lines then decides, as in the
    // established readers, provided the trailing marker confirms it.
    if (ok.error().message() != "record length mismatch" || *title < 4 || (*title - 4) % 80 != 0)
      return core::traj_fail(ok.error());
    if (auto sk = in.seek(title_at); !sk) return core::traj_fail(sk.error());
    unsigned char lb[4];
    auto gl = in.read_some(lb, 4);
    if (!gl) return core::traj_fail(gl.error());
    if (*gl < 4) return core::traj_fail(fill_error());
    const auto lines = static_cast<std::int32_t>(load_u32(lb, swap_bytes_));
    if (lines < 0 || lines > 10000) return core::traj_fail(ok.error());
    if (auto sk = skip_record(80 * static_cast<std::uint64_t>(lines), *title); !sk)
      return core::traj_fail(sk.error());
  }

  auto lead = read_marker();
  if (!lead) return core::traj_fail(lead.error());
  if (*lead != 4) return core::traj_fail(TrajError::parse("unexpected natoms record length"));
  unsigned char nbuf[4];
  auto gn = in.read_some(nbuf, 4);
  if (!gn) return core::traj_fail(gn.error());
  if (*gn < 4) return core::traj_fail(fill_error());
  const auto natoms = static_cast<std::int32_t>(load_u32(nbuf, swap_bytes_));
  auto tail = read_marker();
  if (!tail) return core::traj_fail(tail.error());
  if (*tail != 4) return core::traj_fail(TrajError::parse("natoms record length mismatch"));
  if (natoms < 1) return core::traj_fail(TrajError::parse("invalid natoms"));
  l.n_atoms = static_cast<std::size_t>(natoms);

  if (n_fixed != 0) {
    if (n_fixed < 0 || n_fixed >= natoms)
      return core::traj_fail(TrajError::parse(
          fmt::format("invalid DCD fixed atom count {} for {} atoms", n_fixed, natoms)));
    // The free atoms' 1-based numbers, one record.
    const auto n_free = static_cast<std::size_t>(natoms - n_fixed);
    auto lead_free = read_marker();
    if (!lead_free) return core::traj_fail(lead_free.error());
    if (*lead_free != 4 * static_cast<std::uint64_t>(n_free))
      return core::traj_fail(TrajError::parse(fmt::format(
          "unexpected DCD free atom record length {} for {} free atoms", *lead_free, n_free)));
    auto size = in.size();
    if (!size) return core::traj_fail(size.error());
    if (*size < in.position() || *size - in.position() < 4 * static_cast<std::uint64_t>(n_free))
      return core::traj_fail(fill_error());
    try {
      l.free_atoms.resize(n_free);
    } catch (const std::bad_alloc&) {
      return core::traj_fail(TrajError::io("cannot allocate the DCD free atom list"));
    }
    auto gf = in.read_some(l.free_atoms.data(), 4 * n_free);
    if (!gf) return core::traj_fail(gf.error());
    if (*gf < 4 * n_free) return core::traj_fail(fill_error());
    for (std::uint32_t& a : l.free_atoms) {
      const auto number = static_cast<std::int32_t>(swap_bytes_ ? __builtin_bswap32(a) : a);
      if (number < 1 || number > natoms)
        return core::traj_fail(TrajError::parse(fmt::format(
            "DCD free atom number {} is outside 1 to {}", number, natoms)));
      a = static_cast<std::uint32_t>(number - 1);
    }
    auto tail_free = read_marker();
    if (!tail_free) return core::traj_fail(tail_free.error());
    if (*tail_free != *lead_free)
      return core::traj_fail(TrajError::parse("DCD free atom record length mismatch"));
  }
  l.first_frame_offset = in.position();

  // Writers do not always settle the header's count, and a file can end
  // short of it: the count is the number of whole frames that fill the rest
  // of the file exactly, and unknown (found by reading) when they do not.
  auto first_marker = read_marker_opt();
  if (!first_marker) {
    // Part of a marker: reading the first frame tells.
  } else if (!*first_marker) {
    l.n_frames = 0;
  } else {
    // Every frame has the size the first one's first record gives.
    const std::uint64_t m = **first_marker;
    const std::uint64_t rec = 4 * static_cast<std::uint64_t>(natoms);
    const bool cell_length = m == 24 || m == 48;
    const bool is_cell = l.has_unitcell ? cell_length : (m != rec && cell_length);
    if (is_cell || m == rec) l.cell_bytes = is_cell ? m : 0;
    auto size = in.size();
    if (!size) return core::traj_fail(size.error());
    if (const auto g = l.geometry()) {
      const std::size_t whole = g->whole_frames(*size);
      if (whole > 0 && g->frame_start(whole) == *size) l.n_frames = whole;
    }
  }
  return l;
}

std::optional<std::size_t> DcdReader::n_frames_hint() const {
  if (key_.holds(io_file_identity(in_.fd()))) return n_frames_hint_;
  return std::nullopt;
}

// A file that changed since it was last read has its header read again:
// another atom count is refused; frames laid out as before stay where they
// were, else the file is passed again from its first frame up to `target`.
TrajResult<void> DcdReader::revalidate(std::size_t target, bool rewind) {
  const auto now = io_file_identity(in_.fd());
  if (key_.holds(now)) return {};
  const Layout before = layout();
  const std::uint64_t at = in_.position();
  key_.take(now);
  auto after = read_layout();
  std::optional<TrajError> refused;
  if (!after)
    refused = detail::at_file(std::move(after.error()), "dcd", path_);
  else if (after->n_atoms != n_atoms_)
    refused = detail::atom_count_changed("DCD", "dcd", path_, after->n_atoms, n_atoms_, rewind);
  if (refused) {
    adopt(before);
    key_.forget();  // refused again by every call while it stays so
    (void)in_.seek(at);
    return core::traj_fail(std::move(*refused));
  }
  if (now) map_file(now->size);
  const bool same_frames = after->frames_as(before);
  adopt(*after);
  if (same_frames) {
    // Frames lie where they lay: the position holds unless the file now ends before it.
    if (auto ok = in_.seek(at); !ok) return ok;
    if (now && at > now->size)
      return core::traj_fail(detail::at_file(core::io_position_lost(), "dcd", path_));
    return {};
  }
  if (auto ok = in_.seek(first_frame_offset_); !ok) return ok;
  next_frame_ = 0;
  if (target == 0) return {};
  auto k = skip_frames_checked(target);
  if (!k) return core::traj_fail(std::move(k.error()));
  if (*k < target)
    return core::traj_fail(detail::at_file(core::io_position_lost(), "dcd", path_));
  return {};
}

TrajResult<std::optional<std::uint64_t>> DcdReader::read_marker_opt() {
  unsigned char b[8];
  auto got = in_.read_some(b, marker_size_);
  if (!got) return core::traj_fail(got.error());
  if (*got == 0) return std::optional<std::uint64_t>{};
  // Part of a marker: the file ends inside a record.
  if (*got < marker_size_) return core::traj_fail(fill_error());
  return std::optional<std::uint64_t>{load_marker(b, marker_size_, swap_bytes_)};
}

TrajResult<std::uint64_t> DcdReader::read_marker() {
  if (marker_size_ != 4 && marker_size_ != 8)
    return core::traj_fail(TrajError::unsupported("unsupported DCD marker size"));
  auto m = read_marker_opt();
  if (!m) return core::traj_fail(m.error());
  if (!*m) return core::traj_fail(fill_error());
  return **m;
}

TrajResult<void> DcdReader::skip_record(std::uint64_t length,
                                        std::optional<std::uint64_t> trailer_value) {
  unsigned char scratch[256];
  std::uint64_t left = length;
  while (left > 0) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof scratch));
    auto got = in_.read_some(scratch, k);
    if (!got) return core::traj_fail(got.error());
    if (*got < k) return core::traj_fail(fill_error());
    left -= k;
  }
  auto trailer = read_marker();
  if (!trailer) return core::traj_fail(trailer.error());
  if (*trailer != trailer_value.value_or(length))
    return core::traj_fail(TrajError::parse("record length mismatch"));
  return {};
}

TrajResult<FrameBox> DcdReader::read_unitcell(std::uint64_t length) {
  unsigned char raw[48];
  auto got = in_.read_some(raw, length);
  if (!got) return core::traj_fail(got.error());
  if (*got < length) return core::traj_fail(fill_error());
  auto trailer = read_marker();
  if (!trailer) return core::traj_fail(trailer.error());
  if (*trailer != length)
    return core::traj_fail(TrajError::parse("unitcell record length mismatch"));
  double v[6];
  for (int i = 0; i < 6; ++i) {
    if (length == 24) {
      v[i] = static_cast<double>(std::bit_cast<float>(load_u32(raw + 4 * i, swap_bytes_)));
    } else {
      v[i] = std::bit_cast<double>(load_u64(raw + 8 * i, swap_bytes_));
    }
  }
  auto box = io_dcd_unitcell_read(v, cell_layout_, length_scale_);
  if (!box) return core::traj_fail(TrajError::parse(std::move(box.error())));
  // Zero lengths (in either order) are the no box of engines run without
  // one; any other record that makes no cell is told, once per reader.
  const auto zeros = [&](std::initializer_list<int> at) {
    return std::all_of(at.begin(), at.end(), [&](int k) { return v[k] == 0.0; });
  };
  const bool no_box = cell_layout_ == DcdCell::shape_matrix
                          ? zeros({0, 1, 2, 3, 4, 5})
                          : zeros({0, 2, 5}) || zeros({0, 1, 2});
  if (box->is_none() && !no_box && !cell_told_) {
    cell_told_ = true;
    core::read_notice(fmt::format(
        "DCD file {}: frame {}: its unit cell record ({}, {}, {}, {}, {}, {}) makes no cell (an "
        "edge not finite or of 1e-6 Å or less, an angle not a cosine nor degrees below 180, or "
        "edges of no volume or left-handed): the frame is read without a box, as is every later "
        "frame whose cell makes none",
        path_, next_frame_, v[0], v[1], v[2], v[3], v[4], v[5]));
  }
  return *box;
}

namespace {
// Which checks a frame's Y/Z markers and trailers get, reading or skipping.
struct FrameTexts {
  const char* axis_marker;
  const char* trailer;
};
constexpr FrameTexts kReadTexts{"unexpected float record length", "float record length mismatch"};
constexpr FrameTexts kSkipTexts{"unexpected DCD coordinate record length",
                                "record length mismatch"};
}  // namespace

// Start of a frame: the first marker, an optional unit cell and the X
// marker, for X records of `rec` bytes. False at a quiet end of data.
TrajResult<bool> DcdReader::read_frame_head(CellMode cell, std::uint64_t rec) {
  FrameBox& box = frame_box_;
  box = FrameBox::none();
  auto first = read_marker_opt();
  if (!first) return core::traj_fail(first.error());
  if (!*first) return false;
  std::uint64_t m = **first;
  const bool cell_length = m == 24 || m == 48;
  // The header's flag decides when a cell record and an X record have the
  // same length (6 or 12 atoms); without a flag the X length wins.
  const bool is_cell = has_unitcell_ ? cell_length : (m != rec && cell_length);
  if (is_cell) {
    if (cell == CellMode::Decode) {
      auto b = read_unitcell(m);
      if (!b) return core::traj_fail(b.error());
      box = *b;
    } else if (auto ok = skip_record(m); !ok) {
      return core::traj_fail(ok.error());
    }
    // The file ending after the cell record ends it inside a frame.
    auto next = read_marker();
    if (!next) return core::traj_fail(next.error());
    m = *next;
    if (m != rec)
      return core::traj_fail(TrajError::parse("unexpected DCD coordinate record length"));
  } else if (m != rec) {
    return core::traj_fail(TrajError::parse("unexpected DCD coordinate record length"));
  }
  return true;
}

// Checks the markers after coordinate record `axis` (of `rec` bytes), in
// file order: the trailer, then (unless it is the frame's last) the next
// record's leading marker.
TrajResult<void> DcdReader::check_markers(const unsigned char* bytes, std::size_t have, int axis,
                                          CellMode cell, std::uint64_t rec) const {
  const std::size_t ms = marker_size_;
  const FrameTexts& texts = cell == CellMode::Skip ? kSkipTexts : kReadTexts;
  if (have < ms) return core::traj_fail(fill_error());
  if (load_marker(bytes, ms, swap_bytes_) != rec)
    return core::traj_fail(TrajError::parse(texts.trailer));
  if (axis == records() - 1) return {};
  if (have < 2 * ms) return core::traj_fail(fill_error());
  if (load_marker(bytes + ms, ms, swap_bytes_) != rec)
    return core::traj_fail(TrajError::parse(texts.axis_marker));
  return {};
}

bool DcdReader::cut_at(std::uint64_t at) {
  // A file that ends inside its first frame holds no frame: refused.
  if (!geometry_ || next_frame_ == 0) return false;
  auto size = in_.size();
  if (!size || at >= *size) return false;
  const std::uint64_t bytes = geometry_->frame_bytes(next_frame_);
  if (!io_runs_past_end(at, bytes, *size)) return false;
  // What is there begins the frame: its first marker, as far as it is there.
  const std::uint64_t first =
      geometry_->cell_bytes > 0 ? geometry_->cell_bytes : 4 * static_cast<std::uint64_t>(record_atoms());
  unsigned char want[8], got[8];
  store_marker(want, first, marker_size_, swap_bytes_);
  auto have = in_.pread_some(at, got, marker_size_);
  if (!have || std::memcmp(got, want, *have) != 0) return false;
  (void)in_.seek(at);
  const std::uint64_t cell = geometry_->cell_bytes > 0 ? geometry_->cell_bytes + 2 * marker_size_ : 0;
  cut_.tell(path_, next_frame_,
            fmt::format("the file ends {} bytes into its {}-byte frame, in its {}", *size - at, bytes,
                        *size - at < cell ? "unit cell record" : "coordinates"));
  return true;
}

TrajResult<DcdReader::FrameRead> DcdReader::read_frame(CellMode cell) {
  // A later frame of a fixed-atom file needs the first frame's positions.
  if (next_frame_ > 0 && !free_atoms_.empty() && !fixed_ready_)
    if (auto ok = load_first_frame(cell); !ok) return core::traj_fail(std::move(ok.error()));
  const std::uint64_t at = in_.position();
  auto fr = read_frame_records(cell);
  if (!fr && cut_at(at)) return FrameRead{};
  fr = detail::placed(std::move(fr), "dcd", path_, next_frame_);
  if (fr && fr->complete) {
    if (!free_atoms_.empty()) spread_free_atoms();
    ++next_frame_;
  }
  return fr;
}

TrajResult<void> DcdReader::load_first_frame(CellMode cell) {
  const std::uint64_t at = in_.position();
  const std::size_t frame = next_frame_;
  next_frame_ = 0;
  (void)in_.seek(first_frame_offset_);
  auto fr = detail::placed(read_frame_records(cell), "dcd", path_, std::size_t{0});
  if (fr && fr->complete) spread_free_atoms();
  next_frame_ = frame;
  (void)in_.seek(at);
  if (!fr) return core::traj_fail(std::move(fr.error()));
  if (!fr->complete)  // the file no longer holds its first frame
    return core::traj_fail(detail::at_file(core::io_position_lost(), "dcd", path_));
  return {};
}

void DcdReader::spread_free_atoms() {
  const std::size_t plane = 4 * n_atoms_;
  if (next_frame_ == 0) {
    // Every atom: the positions the fixed ones keep.
    fixed_planes_.resize(3 * plane);
    for (int axis = 0; axis < 3; ++axis)
      std::memcpy(fixed_planes_.data() + axis * plane, planes_[axis], plane);
    fixed_ready_ = true;
    return;
  }
  for (int axis = 0; axis < 3; ++axis) {
    unsigned char* dst = fixed_planes_.data() + axis * plane;
    const unsigned char* src = planes_[axis];
    for (std::size_t i = 0; i < free_atoms_.size(); ++i)
      std::memcpy(dst + 4 * std::size_t{free_atoms_[i]}, src + 4 * i, 4);
    planes_[axis] = dst;
  }
}

// Walks one frame. The coordinate records (with the markers between them)
// are fetched in a single read into frame_, then validated in order.
TrajResult<DcdReader::FrameRead> DcdReader::read_frame_records(CellMode cell) {
  FrameRead result;
  // The frame's markers and cell come from the mapping too, as far as the
  // file reaches now; one size check per frame guards against a file that
  // shrank since it was mapped.
  std::uint64_t mapped_end = 0;
  if (map_) {
    auto size = in_.size();
    if (!size) return core::traj_fail(size.error());
    mapped_end = std::min<std::uint64_t>(*size, map_size_);
    in_.set_map(map_, mapped_end);
  }
  const std::size_t ms = marker_size_;
  const std::size_t payload = 4 * record_atoms();
  const auto n_records = static_cast<std::size_t>(records());
  auto head = read_frame_head(cell, payload);
  if (!head) return core::traj_fail(head.error());
  if (!*head) return result;
  result.box = frame_box_;

  // X | tX | mY | Y | tY | mZ | Z | tZ, and | mW | W | tW in 4-D files.
  const std::size_t total = n_records * payload + (2 * n_records - 1) * ms;
  const auto check_all = [&](const unsigned char* bytes, std::size_t have) -> TrajResult<void> {
    std::size_t off = payload;
    for (int axis = 0; axis < records(); ++axis) {
      if (auto ok = check_markers(bytes + off, have > off ? have - off : 0, axis, cell, payload);
          !ok)
        return ok;
      off += 2 * ms + payload;
    }
    for (int axis = 0; axis < 3; ++axis) planes_[axis] = bytes + axis * (payload + 2 * ms);
    return {};
  };

  // From the mapped file when the frame lies within it (and the file has
  // not shrunk since): no copy of the records at all.
  const std::uint64_t x_at = in_.position();
  if (map_ && x_at + total <= mapped_end) {
    if (auto ok = check_all(map_ + x_at, total); !ok) return core::traj_fail(ok.error());
    if (auto ok = in_.seek(x_at + total); !ok) return core::traj_fail(ok.error());
    result.complete = true;
    return result;
  }

  std::size_t want = total;
  if (frame_.size() * sizeof(float) < total) {
    // Never allocate more than the file can still supply: a corrupt atom
    // count must not turn into a huge allocation.
    auto size = in_.size();
    if (!size) return core::traj_fail(size.error());
    const std::uint64_t pos = in_.position();
    const std::uint64_t left = *size > pos ? *size - pos : 0;
    if (left < total) want = static_cast<std::size_t>(left);
    try {
      frame_.resize((want + sizeof(float) - 1) / sizeof(float));
    } catch (const std::bad_alloc&) {
      return core::traj_fail(TrajError::io("cannot allocate DCD frame buffer"));
    }
  }
  auto got = in_.read_some(frame_.data(), want);
  if (!got) return core::traj_fail(got.error());
  if (auto ok = check_all(reinterpret_cast<const unsigned char*>(frame_.data()), *got); !ok)
    return core::traj_fail(ok.error());
  result.complete = true;
  return result;
}

// Reads a frame and hands its raw coordinates to sink(xs, ys, zs, count),
// which stores them and says whether every value it stored is surely
// finite. A frame that holds one that is not is refused, and the reader
// stays at its start: the frames before it read, and reading it again
// refuses it again. A sink that stores only some atoms is given them as
// `which`, so that the refusal names one it stored.
template <typename Sink>
TrajResult<DcdReader::FrameRead> DcdReader::read_frame_into(CellMode cell, Sink&& sink,
                                                            std::span<const std::size_t> which) {
  const std::uint64_t at = in_.position();
  const std::size_t frame = next_frame_;
  // The frame may be read from the mapping, its records handed on without a
  // copy: a cut of the file meanwhile reads zeros, and the frame is refused.
  const detail::MappedRead read(map_, map_size_);
  auto fr = read_frame(cell);
  in_.set_map(nullptr, 0);  // no read outside a frame's touches the mapping
  if (read.cut()) return core::traj_fail(drop_mapping(at, frame));
  if (!fr || !fr->complete) return fr;
  const bool finite = sink(planes_[0], planes_[1], planes_[2], n_atoms_);
  std::optional<TrajError> refused;
  if (!finite) refused = frame_refusal(at, which);
  if (read.cut()) return core::traj_fail(drop_mapping(at, frame));
  if (refused) return core::traj_fail(std::move(*refused));
  return fr;
}

TrajError DcdReader::drop_mapping(std::uint64_t at, std::size_t frame) {
  TrajError e = detail::at_file(detail::mapped_file_cut(map_size_, in_.fd()), "dcd", path_, frame);
  in_.set_map(nullptr, 0);
  ::munmap(const_cast<unsigned char*>(map_), map_size_);
  map_ = nullptr;
  map_size_ = 0;
  // The first frame's positions a fixed-atom file keeps may hold zeros.
  fixed_ready_ = false;
  next_frame_ = frame;
  (void)in_.seek(at);
  return e;
}

// The first value of the frame read last (of the atoms `which`, or all of
// them when empty) that is not finite as it is handed out, if there is one.
std::optional<TrajError> DcdReader::frame_refusal(std::uint64_t at,
                                                  std::span<const std::size_t> which) {
  const std::size_t count = which.empty() ? n_atoms_ : which.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = which.empty() ? k : which[k];
    const auto [x, y, z] = delivered(i);
    const float v[3] = {x, y, z};
    const int axis = !std::isfinite(x) ? 0 : !std::isfinite(y) ? 1 : !std::isfinite(z) ? 2 : 3;
    if (axis == 3) continue;
    const std::size_t frame = next_frame_ - 1;
    (void)in_.seek(at);
    next_frame_ = frame;
    return detail::at_file(detail::row_not_finite("DCD", "coordinate", i, axis, v[axis]), "dcd",
                           path_, frame);
  }
  return std::nullopt;
}

namespace {
// Value i of a coordinate record (unaligned in general).
inline float plane_value(const unsigned char* plane, std::size_t i) {
  float v;
  std::memcpy(&v, plane + 4 * i, 4);
  return v;
}

// A float's bits without its sign. NaN and the infinities, and nothing
// else, have every exponent bit set: their magnitudes are those of at least
// kExponentBits.
constexpr std::uint32_t kMagnitudeBits = 0x7fffffffu;
constexpr std::uint32_t kExponentBits = 0x7f800000u;

inline std::uint32_t magnitude(float v) { return std::bit_cast<std::uint32_t>(v) & kMagnitudeBits; }

// The finite test of the copy loops, a sum of every value: NaN and the
// infinities reach it and stay, so a finite sum proves every value finite
// (three adds a vector of atoms, no more than the loops' loads cost). A sum
// that is not finite may also come of finite values too large to add:
// frame_refusal then decides by each value.
struct FiniteTest {
  __m128 sum = _mm_setzero_ps();
  float tail = 0.0f;
  void see(__m128 x, __m128 y, __m128 z) {
    sum = _mm_add_ps(sum, _mm_add_ps(x, _mm_add_ps(y, z)));
  }
  void see(float x, float y, float z) { tail += x + y + z; }
  bool finite() const {
    float lanes[4];
    _mm_storeu_ps(lanes, sum);
    return std::isfinite(lanes[0] + lanes[1] + lanes[2] + lanes[3] + tail);
  }
};

// Native-order planes of x, y and z into records (x, y, z, 1), four atoms
// per step through a 4x4 transpose. True when every value is finite.
bool planes_to_records(const unsigned char* xs, const unsigned char* ys, const unsigned char* zs,
                       std::size_t count, float* dst) {
  std::size_t i = 0;
  FiniteTest test;
  const __m128 ones = _mm_set1_ps(1.0f);
  for (; i + 4 <= count; i += 4) {
    __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(xs + 4 * i));
    __m128 y = _mm_loadu_ps(reinterpret_cast<const float*>(ys + 4 * i));
    __m128 z = _mm_loadu_ps(reinterpret_cast<const float*>(zs + 4 * i));
    test.see(x, y, z);
    __m128 w = ones;
    _MM_TRANSPOSE4_PS(x, y, z, w);
    _mm_storeu_ps(dst + 4 * i, x);
    _mm_storeu_ps(dst + 4 * i + 4, y);
    _mm_storeu_ps(dst + 4 * i + 8, z);
    _mm_storeu_ps(dst + 4 * i + 12, w);
  }
  for (; i < count; ++i) {
    const float x = plane_value(xs, i), y = plane_value(ys, i), z = plane_value(zs, i);
    test.see(x, y, z);
    dst[4 * i] = x;
    dst[4 * i + 1] = y;
    dst[4 * i + 2] = z;
    dst[4 * i + 3] = 1.0f;
  }
  return test.finite();
}

// The same into packed x, y, z triples, four atoms (three vectors) per
// step: each plane is permuted once, then blends pick the lanes, which keeps
// the shuffle unit (the bottleneck of a transpose) at one op per vector.
// Streamed, for output far larger than the caches (a chunk of many frames),
// the lines are written without being read in first; the few atoms before
// dst + 3 * i is 16-byte aligned go by themselves.
template <bool Streamed>
bool interleave_planes(const unsigned char* xs, const unsigned char* ys, const unsigned char* zs,
                       std::size_t count, float* dst) {
  FiniteTest test;
  const auto one = [&](std::size_t i) {
    const float x = plane_value(xs, i), y = plane_value(ys, i), z = plane_value(zs, i);
    test.see(x, y, z);
    dst[3 * i] = x;
    dst[3 * i + 1] = y;
    dst[3 * i + 2] = z;
  };
  const auto store = [](float* at, __m128 v) {
    if constexpr (Streamed) _mm_stream_ps(at, v);
    else _mm_storeu_ps(at, v);
  };
  std::size_t i = 0;
  if constexpr (Streamed)
    for (; i < count && (reinterpret_cast<std::uintptr_t>(dst + 3 * i) & 15) != 0; ++i) one(i);
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(xs + 4 * i));
    const __m128 y = _mm_loadu_ps(reinterpret_cast<const float*>(ys + 4 * i));
    const __m128 z = _mm_loadu_ps(reinterpret_cast<const float*>(zs + 4 * i));
    test.see(x, y, z);
    const __m128 a = _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 2, 3, 0));            // x0 x3 x2 x1
    const __m128 b = _mm_shuffle_ps(y, y, _MM_SHUFFLE(2, 3, 0, 1));            // y1 y0 y3 y2
    const __m128 c = _mm_shuffle_ps(z, z, _MM_SHUFFLE(3, 0, 1, 2));            // z2 z1 z0 z3
    store(dst + 3 * i, _mm_blend_ps(_mm_blend_ps(a, b, 0x2), c, 0x4));      // x0 y0 z0 x1
    store(dst + 3 * i + 4, _mm_blend_ps(_mm_blend_ps(b, c, 0x2), a, 0x4));  // y1 z1 x2 y2
    store(dst + 3 * i + 8, _mm_blend_ps(_mm_blend_ps(c, a, 0x2), b, 0x4));  // z2 x3 y3 z3
  }
  for (; i < count; ++i) one(i);
  if constexpr (Streamed) _mm_sfence();
  return test.finite();
}

bool planes_to_triples(const unsigned char* xs, const unsigned char* ys, const unsigned char* zs,
                       std::size_t count, float* dst) {
  return interleave_planes<false>(xs, ys, zs, count, dst);
}

bool planes_to_triples_streamed(const unsigned char* xs, const unsigned char* ys,
                                const unsigned char* zs, std::size_t count, float* dst) {
  return interleave_planes<true>(xs, ys, zs, count, dst);
}
}  // namespace

// Atom i of the frame read last as it is handed out: byte-swapped and scaled.
std::array<float, 3> DcdReader::delivered(std::size_t i) const {
  float x = plane_value(planes_[0], i), y = plane_value(planes_[1], i),
        z = plane_value(planes_[2], i);
  if (swap_bytes_) x = swapped_float(x), y = swapped_float(y), z = swapped_float(z);
  const float s = length_scale_;
  if (s != 1.0f) x *= s, y *= s, z *= s;
  return {x, y, z};
}

// Converts a block of raw values (file byte order, unscaled) and stores
// them; true when every value stored is finite.
template <typename Store>
bool DcdReader::convert_block(const unsigned char* xs, const unsigned char* ys,
                              const unsigned char* zs, std::size_t count, Store&& store) const {
  const float s = length_scale_;
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    float x = plane_value(xs, i), y = plane_value(ys, i), z = plane_value(zs, i);
    if (swap_bytes_) x = swapped_float(x), y = swapped_float(y), z = swapped_float(z);
    if (s != 1.0f) x *= s, y *= s, z *= s;
    largest = std::max({largest, magnitude(x), magnitude(y), magnitude(z)});
    store(i, x, y, z);
  }
  return largest < kExponentBits;
}

// The atoms `which` of the frame read last, in that order, to emit(k, x, y,
// z); true when every value emitted is finite.
template <typename Emit>
bool DcdReader::emit_atoms(std::span<const std::size_t> which, Emit&& emit) const {
  std::uint32_t largest = 0;
  for (std::size_t k = 0; k < which.size(); ++k) {
    const auto [x, y, z] = delivered(which[k]);
    largest = std::max({largest, magnitude(x), magnitude(y), magnitude(z)});
    emit(k, x, y, z);
  }
  return largest < kExponentBits;
}

template <class Body>
auto DcdReader::call(Body&& body) -> decltype(body()) {
  if (auto ok = revalidate(next_frame_, false); !ok) return core::traj_fail(std::move(ok.error()));
  return body();
}

TrajResult<std::size_t> DcdReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& builder) {
  return call([&] { return read_frames(max_frames, builder); });
}

// The frames of a chunk, up to max_frames: each frame's coordinate blocks
// go to a sink new_sink() makes for it; its step is noted once it is whole.
template <typename NewSink>
TrajResult<std::size_t> DcdReader::chunk_frames(std::size_t max_frames, CellMode cell,
                                                FrameChunkBuilder& builder, NewSink&& new_sink) {
  std::size_t frames = 0;
  while (frames < max_frames) {
    auto fr = read_frame_into(cell, new_sink());
    if (!fr) return core::traj_fail(fr.error());
    if (!fr->complete) break;
    if (const auto step = frame_step(next_frame_ - 1)) builder.set_step(*step);
    ++frames;
  }
  return frames;
}

TrajResult<std::size_t> DcdReader::read_frames(std::size_t max_frames, FrameChunkBuilder& builder) {
  builder.reset(n_atoms_, max_frames);
  if (max_frames == 0) return std::size_t{0};
  const CellMode cell = builder.include_box ? CellMode::Decode : CellMode::Skip;
  if (builder.triples_for(max_frames)) return read_frames_triples(max_frames, cell, builder);
  // The frame is begun once its records are read, with the box known.
  return chunk_frames(max_frames, cell, builder, [&] {
    return [this, &builder](const unsigned char* xs, const unsigned char* ys,
                            const unsigned char* zs, std::size_t count) {
      const auto time = frame_time(next_frame_ - 1);
      Float4* dst = builder.begin_frame_overwrite(frame_box_, time).data();
      if (!swap_bytes_ && length_scale_ == 1.0f)
        return planes_to_records(xs, ys, zs, count, reinterpret_cast<float*>(dst));
      return convert_block(xs, ys, zs, count, [dst](std::size_t i, float x, float y, float z) {
        dst[i] = Float4{x, y, z, 1.0f};
      });
    };
  });
}

// As read_frames, the coordinates written once as packed triples into the
// builder's target, the way read_into writes them.
TrajResult<std::size_t> DcdReader::read_frames_triples(std::size_t max_frames, CellMode cell,
                                                       FrameChunkBuilder& builder) {
  // Chunks that outgrow the caches before they are read are written past them.
  const bool streamed = detail::worth_streaming(12 * n_atoms_ * max_frames);
  return chunk_frames(max_frames, cell, builder, [&] {
    return [this, &builder, streamed](const unsigned char* xs, const unsigned char* ys,
                                      const unsigned char* zs, std::size_t count) {
      float* dst = builder.begin_frame_triples(frame_box_, frame_time(next_frame_ - 1));
      if (!swap_bytes_ && length_scale_ == 1.0f)
        return (streamed ? planes_to_triples_streamed : planes_to_triples)(xs, ys, zs, count, dst);
      return convert_block(xs, ys, zs, count, [dst](std::size_t i, float x, float y, float z) {
        dst[3 * i] = x, dst[3 * i + 1] = y, dst[3 * i + 2] = z;
      });
    };
  });
}

TrajResult<void> DcdReader::cache_selection(std::span<const std::uint32_t> selection) {
  if (selection.size() == cached_selection_.size() &&
      std::equal(selection.begin(), selection.end(), cached_selection_.begin()))
    return {};
  auto idx = core::io_selection_to_indices(selection, n_atoms_);
  if (!idx) return core::traj_fail(idx.error());
  selection_indices_ = std::move(*idx);
  cached_selection_.assign(selection.begin(), selection.end());
  return {};
}

TrajResult<std::size_t> DcdReader::read_chunk_selected(std::size_t max_frames,
                                                       std::span<const std::uint32_t> atom_indices,
                                                       FrameChunkBuilder& builder) {
  return call([&] { return read_frames_selected(max_frames, atom_indices, builder); });
}

TrajResult<std::size_t> DcdReader::read_frames_selected(std::size_t max_frames,
                                                        std::span<const std::uint32_t> atom_indices,
                                                        FrameChunkBuilder& builder) {
  if (auto ok = cache_selection(atom_indices); !ok) return core::traj_fail(ok.error());
  const std::size_t m = selection_indices_.size();
  builder.reset(m, max_frames);
  if (max_frames == 0) return std::size_t{0};
  const CellMode cell = builder.include_box ? CellMode::Decode : CellMode::Skip;
  const bool triples = builder.triples_for(max_frames) != nullptr;
  const auto sink = [&](const unsigned char*, const unsigned char*, const unsigned char*,
                        std::size_t) {
    if (triples) {
      float* out = builder.begin_frame_triples(frame_box_, frame_time(next_frame_ - 1));
      return emit_atoms(selection_indices_, [out](std::size_t k, float x, float y, float z) {
        out[3 * k] = x, out[3 * k + 1] = y, out[3 * k + 2] = z;
      });
    }
    Float4* out = builder.begin_frame_overwrite(frame_box_, frame_time(next_frame_ - 1)).data();
    return emit_atoms(selection_indices_, [out](std::size_t k, float x, float y, float z) {
      out[k] = Float4{x, y, z, 1.0f};
    });
  };
  std::size_t frames = 0;
  while (frames < max_frames) {
    auto fr = read_frame_into(cell, sink, selection_indices_);
    if (!fr) return core::traj_fail(fr.error());
    if (!fr->complete) break;
    if (const auto step = frame_step(next_frame_ - 1)) builder.set_step(*step);
    ++frames;
  }
  return frames;
}

TrajResult<std::size_t> DcdReader::skip_frames(std::size_t n) {
  return call([&] { return skip_frames_checked(n); });
}

// Frames are passed by their size: every frame has the size the header and
// the first frame give (frames after the first hold only the free atoms of
// a fixed-atom file), so the frame to stand at begins where that size puts
// it, and the file's length (asked once) tells how many whole frames it
// holds. Nothing of the passed frames is read: a read checks the markers of
// the frame it reads. A frame cut short at the end, and any file whose size
// does not yet tell its frames, are passed by their markers.
TrajResult<std::size_t> DcdReader::skip_frames_checked(std::size_t n) {
  if (n == 0) return std::size_t{0};
  std::size_t skipped = 0;
  std::uint64_t at = in_.position();
  if (const auto& l = geometry_) {
    auto size = in_.size();
    if (!size) return core::traj_fail(size.error());
    const std::size_t whole = l->whole_frames(*size);
    skipped = next_frame_ < whole ? std::min(n, whole - next_frame_) : 0;
    next_frame_ += skipped;
    at = l->frame_start(next_frame_);
    if (skipped == n || at >= *size) {
      if (auto ok = in_.seek(std::min(at, *size)); !ok) return core::traj_fail(ok.error());
      return skipped;
    }
  }
  while (skipped < n) {
    auto more = detail::placed(skip_frame(at), "dcd", path_, next_frame_);
    if (!more && cut_at(at)) break;
    if (!more) {
      (void)in_.seek(at);
      return core::traj_fail(more.error());
    }
    if (!*more) break;
    ++next_frame_;
    ++skipped;
  }
  // What follows is read from the mapping (or a refill) where it begins.
  if (auto ok = in_.seek(at); !ok) return core::traj_fail(ok.error());
  return skipped;
}

// The checks a read without the cell makes, without touching the
// coordinates: the frame's markers and cell record by small positional
// reads. `at` moves on to the next frame; false at the end of data.
TrajResult<bool> DcdReader::skip_frame(std::uint64_t& at) {
  const std::size_t ms = marker_size_;
  const std::uint64_t rec = 4 * static_cast<std::uint64_t>(record_atoms());
  unsigned char head[3 * 8 + 48];
  auto got = in_.pread_full(at, head, 3 * ms + 48);
  if (!got) return core::traj_fail(got.error());
  const std::size_t have = *got;
  if (have == 0) return false;
  if (have < ms) return core::traj_fail(fill_error());
  std::uint64_t m = load_marker(head, marker_size_, swap_bytes_);
  std::uint64_t x_at = at + ms;
  const bool cell_length = m == 24 || m == 48;
  if (has_unitcell_ ? cell_length : (m != rec && cell_length)) {
    // The cell payload and its trailer, then the X record's marker.
    const std::size_t c = static_cast<std::size_t>(m);
    if (have < 2 * ms + c) return core::traj_fail(fill_error());
    if (load_marker(head + ms + c, marker_size_, swap_bytes_) != m)
      return core::traj_fail(TrajError::parse("record length mismatch"));
    if (have < 3 * ms + c) return core::traj_fail(fill_error());
    m = load_marker(head + 2 * ms + c, marker_size_, swap_bytes_);
    x_at = at + 3 * ms + c;
  }
  if (m != rec) return core::traj_fail(TrajError::parse("unexpected DCD coordinate record length"));
  // Each record's trailer with the next one's leading marker.
  unsigned char bytes[16];
  for (int axis = 0; axis < records(); ++axis) {
    const std::uint64_t trailer = x_at + (axis + 1) * rec + 2 * static_cast<std::uint64_t>(axis) * ms;
    auto g = in_.pread_full(trailer, bytes, axis == records() - 1 ? ms : 2 * ms);
    if (!g) return core::traj_fail(g.error());
    if (auto ok = check_markers(bytes, *g, axis, CellMode::Skip, rec); !ok)
      return core::traj_fail(ok.error());
  }
  at = x_at + records() * (rec + 2 * ms) - ms;
  return true;
}

TrajResult<std::size_t> io_dcd_read_into_buffer(DcdReader& r, std::size_t max_frames,
                                                std::span<float> out) {
  return r.call([&] { return DcdReader::read_into(r, max_frames, out); });
}

TrajResult<std::size_t> DcdReader::read_into(DcdReader& r, std::size_t max_frames,
                                             std::span<float> out) {
  const std::size_t per = 3 * r.n_atoms_;
  const std::size_t limit = std::min(out.size() / per, max_frames);
  // An array larger than the caches is written past them, as read_chunk's is.
  const bool streamed = detail::worth_streaming(4 * per * limit);
  std::size_t frames = 0;
  while (frames < limit) {
    float* dst = out.data() + frames * per;
    auto fr = r.read_frame_into(
        DcdReader::CellMode::Skip,
        [&](const unsigned char* xs, const unsigned char* ys, const unsigned char* zs,
            std::size_t count) {
          if (!r.swap_bytes_ && r.length_scale_ == 1.0f)
            return (streamed ? planes_to_triples_streamed : planes_to_triples)(xs, ys, zs, count,
                                                                                dst);
          return r.convert_block(xs, ys, zs, count,
                                 [dst](std::size_t i, float x, float y, float z) {
                                   dst[3 * i] = x, dst[3 * i + 1] = y, dst[3 * i + 2] = z;
                                 });
        });
    if (!fr) return core::traj_fail(fr.error());
    if (!fr->complete) break;
    ++frames;
  }
  return frames;
}

TrajResult<std::size_t> io_dcd_read_into_buffer_selected(DcdReader& r, std::size_t max_frames,
                                                         std::span<const std::uint32_t> selection,
                                                         std::span<float> out) {
  return r.call([&] { return DcdReader::read_into_selected(r, max_frames, selection, out); });
}

TrajResult<std::size_t> DcdReader::read_into_selected(DcdReader& r, std::size_t max_frames,
                                                      std::span<const std::uint32_t> selection,
                                                      std::span<float> out) {
  if (auto ok = r.cache_selection(selection); !ok) return core::traj_fail(ok.error());
  const std::size_t m = r.selection_indices_.size();
  if (m == 0 || out.size() < 3 * m) return std::size_t{0};
  const std::size_t per = 3 * m;
  const std::size_t limit = std::min(out.size() / per, max_frames);
  std::size_t frames = 0;
  while (frames < limit) {
    float* dst = out.data() + frames * per;
    auto fr = r.read_frame_into(
        DcdReader::CellMode::Skip,
        [&](const unsigned char*, const unsigned char*, const unsigned char*, std::size_t) {
          const auto store = [dst](std::size_t k, float x, float y, float z) {
            dst[3 * k] = x, dst[3 * k + 1] = y, dst[3 * k + 2] = z;
          };
          return r.emit_atoms(r.selection_indices_, store);
        },
        r.selection_indices_);
    if (!fr) return core::traj_fail(fr.error());
    if (!fr->complete) break;
    ++frames;
  }
  return frames;
}

TrajResult<void> DcdReader::rewind() { return io_dcd_rewind(*this); }

TrajResult<std::optional<std::size_t>> DcdReader::read_into_buffer(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices, std::span<float> out) {
  auto n = atom_indices.empty()
               ? io_dcd_read_into_buffer(*this, max_frames, out)
               : io_dcd_read_into_buffer_selected(*this, max_frames, atom_indices, out);
  if (!n) return core::traj_fail(std::move(n.error()));
  return std::optional<std::size_t>(*n);
}

TrajResult<void> io_dcd_rewind(DcdReader& r) {
  // Checked as it stands: a file of another atom count is refused here.
  if (auto ok = r.revalidate(0, true); !ok) return ok;
  auto ok = r.in_.seek(r.first_frame_offset_);
  if (ok) r.next_frame_ = 0;
  return ok;
}

// ---------------------------------------------------------------- writer

DcdWriter::~DcdWriter() { (void)io_dcd_close_writer(*this); }

TrajResult<void> DcdWriter::drain() {
  std::size_t off = 0;
  while (off < buf_.size()) {
    const ssize_t k = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (k < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off));
      return core::traj_fail(TrajError::io_errno(err));
    }
    off += static_cast<std::size_t>(k);
  }
  buf_.clear();
  return {};
}

TrajResult<void> DcdWriter::write_bytes(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (buf_.size() + n > kBufferSize) {
    if (auto ok = drain(); !ok) return ok;
  }
  buf_.insert(buf_.end(), p, p + n);
  return {};
}

TrajResult<void> DcdWriter::write_record(const void* data, std::size_t n) {
  if (static_cast<std::uint64_t>(n) >= (std::uint64_t{1} << 32))
    return core::traj_fail(TrajError::invalid("DCD record payload too large"));
  const auto marker = static_cast<std::uint32_t>(n);
  if (auto ok = write_bytes(&marker, 4); !ok) return ok;
  if (auto ok = write_bytes(data, n); !ok) return ok;
  return write_bytes(&marker, 4);
}

TrajResult<void> DcdWriter::write_header(std::size_t n_frames, std::size_t n_atoms) {
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (n_frames > kMax) return core::traj_fail(TrajError::invalid("too many frames for DCD header"));
  unsigned char header[84] = {};
  std::memcpy(header, "CORD", 4);
  auto put = [&header](int word, std::int32_t v) { std::memcpy(header + 4 + 4 * word, &v, 4); };
  put(0, static_cast<std::int32_t>(n_frames));
  put(2, 1);   // save interval: peer readers divide by it
  put(10, 1);  // every frame carries a unit cell
  put(19, 24);
  if (auto ok = write_record(header, sizeof header); !ok) return ok;

  unsigned char title[84];
  const std::int32_t lines = 1;
  std::memcpy(title, &lines, 4);
  std::memset(title + 4, ' ', 80);
  std::memcpy(title + 4, "KELM_MD_DCD", 11);
  if (auto ok = write_record(title, sizeof title); !ok) return ok;

  if (n_atoms > kMax) return core::traj_fail(TrajError::invalid("too many atoms for DCD header"));
  const auto natoms = static_cast<std::int32_t>(n_atoms);
  return write_record(&natoms, 4);
}

TrajResult<std::unique_ptr<DcdWriter>> io_dcd_create_writer(const std::string& path,
                                                            std::size_t n_atoms,
                                                            std::size_t n_frames) {
  // Refused before the file is created; the header's own check stays for
  // its other callers.
  if (auto refused =
          detail::atom_count_refusal("too many atoms for DCD header: atom count", n_atoms))
    return core::traj_fail(std::move(*refused));
  std::unique_ptr<DcdWriter> w(new DcdWriter());
  // The header's count is settled in place on flush: a FIFO will not do.
  auto f = core::create_stream_for_writing(path, core::FifoUse::Refuse, 0644);
  if (!f) {
    const auto& e = f.error();
    return core::traj_fail(detail::open_refusal(TrajError::Kind::Io, "dcd", e, ""));
  }
  w->fd_ = f->release();
  w->path_ = path;
  w->buf_.reserve(kBufferSize);
  w->n_atoms_ = n_atoms;
  if (auto ok = w->write_header(n_frames, n_atoms); !ok) {
    (void)w->drain();
    ::close(w->fd_);
    w->fd_ = -1;
    if (ok.error().is(TrajError::Kind::Io))
      return core::traj_fail(detail::at_file(std::move(ok.error()), "dcd", path));
    return core::traj_fail(ok.error());
  }
  return w;
}

namespace {
// The edge of the largest cube whose volume a 32-bit float holds (about
// 6.98e12 Å): the writer's bound on each edge of a cell.
const double kDcdLargestEdge = std::cbrt(static_cast<double>(std::numeric_limits<float>::max()));

std::array<double, 6> encode_box(const FrameBox& box) {
  float a = 0.0f, b = 0.0f, c = 0.0f, alpha = 90.0f, beta = 90.0f, gamma = 90.0f;
  if (auto* o = box.as_orthorhombic()) {
    a = o->lx, b = o->ly, c = o->lz;
  } else if (auto* t = box.as_triclinic()) {
    const auto& m = t->m;
    auto len = [](const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    auto angle = [](const float* u, const float* v, float lu, float lv) {
      const float p = lu * lv;
      if (!(p > 0.0f)) return 90.0f;
      const float d = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / p;
      return std::acos(std::clamp(d, -1.0f, 1.0f)) * 57.29578f;
    };
    const float* A = m.data();
    const float* B = m.data() + 3;
    const float* C = m.data() + 6;
    a = len(A), b = len(B), c = len(C);
    alpha = angle(B, C, b, c);
    beta = angle(A, C, a, c);
    gamma = angle(A, B, a, b);
  } else {
    return {0, 0, 0, 0, 0, 0};
  }
  if (!(a > 0.0f) || !(b > 0.0f) || !(c > 0.0f)) return {0, 0, 0, 0, 0, 0};
  auto cosd = [](float deg) { return static_cast<double>(std::cos(deg * 0.017453292f)); };
  return {a, cosd(gamma), b, cosd(beta), cosd(alpha), c};
}
}  // namespace

namespace {
// Times are 32-bit floats: the timesteps of a frame's time over its step may
// differ by this much (relative) and still be one timestep.
constexpr double kDeltaTolerance = 1e-6;
constexpr auto kI32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
}  // namespace

void DcdClock::unusable(std::string reason) {
  if (usable) why = std::move(reason);
  usable = false;
}

void DcdClock::note(std::size_t frame, std::uint64_t step, std::optional<float> time) {
  if (time) timed = true;
  if (!usable) return;
  if (!time) {
    unusable(fmt::format("frame {} was given no time", frame));
    return;
  }
  if (frame == 0) {
    first_step = step;
  } else if (frame == 1) {
    if (step <= first_step)
      unusable(fmt::format("the steps do not increase (frame 1 step {} after {})", step,
                           first_step));
    interval = step - first_step;
  } else if (step <= last_step || step - last_step != interval) {
    unusable(fmt::format("the steps are not evenly spaced (frame {} step {} after {}, {} apart "
                         "before)",
                         frame, step, last_step, interval));
  }
  if (usable && (step > kI32Max || interval > kI32Max))
    unusable(fmt::format("frame {} step {} lies beyond the {} a DCD header holds", frame,
                         std::max(step, interval), kI32Max));
  last_step = step;
  if (step == 0) {
    if (*time != 0.0f)
      unusable(fmt::format("frame {} at {} ps has step 0, whose time is 0", frame, *time));
    return;
  }
  const double delta = static_cast<double>(*time) / static_cast<double>(step);
  delta_min = has_delta ? std::min(delta_min, delta) : delta;
  delta_max = has_delta ? std::max(delta_max, delta) : delta;
  delta_last = delta;
  has_delta = true;
  if (!usable) return;
  const auto akma = static_cast<float>(delta / kAkmaTimePs);
  if (!(delta > 0.0) || !std::isfinite(akma) || !(akma > 0.0f))
    unusable(fmt::format("frame {} at {} ps and step {} gives a timestep of {} ps", frame, *time,
                         step, delta));
  else if (delta_max - delta_min > kDeltaTolerance * delta)
    unusable(fmt::format("frame {} at {} ps is not its step {} times the timestep of the frames "
                         "before ({} ps)",
                         frame, *time, step, frame == 0 ? delta : (delta == delta_max ? delta_min : delta_max)));
}

void DcdClock::words(std::int32_t& istart, std::int32_t& nsavc, float& delta,
                             std::size_t frames) const {
  // Without a usable clock the header says what a writer given no times says.
  istart = 0;
  nsavc = 1;
  delta = 0.0f;
  if (!usable || frames == 0 || !has_delta || !(delta_last > 0.0)) return;
  if (delta_max - delta_min > kDeltaTolerance * delta_last) return;
  if (first_step > kI32Max || interval > kI32Max) return;
  const auto akma = static_cast<float>(delta_last / kAkmaTimePs);
  if (!std::isfinite(akma) || !(akma > 0.0f)) return;
  istart = static_cast<std::int32_t>(first_step);
  nsavc = frames > 1 ? static_cast<std::int32_t>(interval) : 1;
  delta = akma;
}

TrajResult<void> io_dcd_write_frame(DcdWriter& w, std::span<const float> coords, std::size_t n,
                                    const FrameBox& box, std::uint64_t step,
                                    std::optional<float> time) {
  if (n != w.n_atoms_)
    return core::traj_fail(TrajError::mismatch(
        fmt::format("frame atom count {} does not match writer atom count {}", n, w.n_atoms_)));
  if (coords.size() < 3 * n)
    return core::traj_fail(TrajError::mismatch(fmt::format(
        "frame atom count {} does not match writer atom count {}", coords.size() / 3, w.n_atoms_)));
  if (auto refused = io_time_refusal(time)) return core::traj_fail(std::move(*refused));
  if (auto refused = io_values_refusal(coords.first(3 * n), box))
    return core::traj_fail(std::move(*refused));
  if (w.fd_ < 0) return core::traj_fail(TrajError::io("DCD writer is closed"));
  const auto at_file = [&w](TrajError e) {
    return core::traj_fail(detail::at_file(std::move(e), "dcd", w.path_));
  };
  const auto cell = encode_box(box);
  // The record as the reader decodes it (version 24, CHARMM order) must be a
  // cell: one it reads as none would be read in the other order, or as no box.
  if (!box.is_none() && box.values() != FrameBox::none().values()) {
    const double v[6] = {cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]};
    if (io_dcd_unitcell_to_box(v, DcdCell::charmm, 1.0f).is_none())
      return core::traj_fail(TrajError::invalid(fmt::format(
          "DCD frame {} box (a {}, b {}, c {} Å, cos gamma {}, cos beta {}, cos alpha {}) is no "
          "cell a DCD reader takes back: give three independent box vectors, or no box",
          w.frames_written_, cell[0], cell[2], cell[5], cell[1], cell[3], cell[4])));
    // Nor one the reader refuses (a volume past a 32-bit float).
    if (auto read_back = io_dcd_unitcell_read(v, DcdCell::charmm, 1.0f); !read_back)
      return core::traj_fail(TrajError::invalid(fmt::format(
          "DCD frame {} box is no cell a DCD reader takes back: {}", w.frames_written_,
          read_back.error())));
    // Each edge on its own within the largest cube whose volume a 32-bit
    // float holds: one edge of 1e30 Å beside two of 30 is no cell either.
    const double edges[3] = {cell[0], cell[2], cell[5]};
    for (int k = 0; k < 3; ++k)
      if (!(edges[k] <= kDcdLargestEdge))
        return core::traj_fail(TrajError::invalid(fmt::format(
            "DCD frame {} box edge {} of {:g} Å is past {:.4g} Å, the edge of the largest cube "
            "whose volume a 32-bit float holds, which bounds each edge of a cell the writer "
            "writes",
            w.frames_written_, "abc"[k], edges[k], kDcdLargestEdge)));
  }
  if (auto ok = w.write_record(cell.data(), sizeof(double) * 6); !ok) return at_file(ok.error());
  w.axis_.resize(n);
  for (int axis = 0; axis < 3; ++axis) {
    for (std::size_t i = 0; i < n; ++i) w.axis_[i] = coords[3 * i + static_cast<std::size_t>(axis)];
    if (auto ok = w.write_record(w.axis_.data(), n * sizeof(float)); !ok)
      return at_file(ok.error());
  }
  w.clock_.note(w.frames_written_, step, time);
  ++w.frames_written_;
  return {};
}

TrajResult<void> io_dcd_flush(DcdWriter& w) {
  if (w.fd_ < 0) return {};
  if (auto ok = w.drain(); !ok)
    return core::traj_fail(detail::at_file(std::move(ok.error()), "dcd", w.path_));
  // The header's frame count always tells the frames actually in the file;
  // words 0 to 9 of the header record's payload are rewritten together.
  std::int32_t words[10] = {};
  words[0] = static_cast<std::int32_t>(std::min<std::size_t>(
      w.frames_written_, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  float delta = 0.0f;
  w.clock_.words(words[1], words[2], delta, w.frames_written_);
  std::memcpy(&words[9], &delta, 4);
  if (::pwrite(w.fd_, words, sizeof words, 8) != static_cast<ssize_t>(sizeof words))
    return core::traj_fail(detail::at_file(TrajError::io_errno(errno), "dcd", w.path_));
  return {};
}

TrajResult<void> io_dcd_close_writer(DcdWriter& w) {
  if (w.fd_ < 0) return {};
  auto flushed = io_dcd_flush(w);
  const int fd = std::exchange(w.fd_, -1);
  if (::close(fd) != 0 && flushed)
    return core::traj_fail(detail::at_file(TrajError::io_errno(errno), "dcd", w.path_));
  return flushed;
}

}  // namespace sylo::io
