#include "sylo/io/netcdf.hpp"

#include <fcntl.h>
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <tuple>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "file_context.hpp"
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

TrajError nc_error(int status, std::string_view what) {
  return TrajError::parse(fmt::format("NetCDF error: {}: {}", what, nc_strerror(status)));
}

std::optional<std::string> text_attribute(int ncid, int var, const char* name) {
  nc_type type{};
  std::size_t len = 0;
  if (nc_inq_att(ncid, var, name, &type, &len) != NC_NOERR || type != NC_CHAR) return std::nullopt;
  std::string s(len, '\0');
  if (len > 0 && nc_get_att_text(ncid, var, name, s.data()) != NC_NOERR) return std::nullopt;
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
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

constexpr int kNoDim = -2;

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

NetcdfReader::~NetcdfReader() {
  close_handle();
  if (fd_ >= 0) ::close(fd_);
}

void NetcdfReader::close_handle() noexcept {
  if (ncid_ < 0) return;
  auto lock = nc_lock();
  nc_close(ncid_);
  ncid_ = -1;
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
  close_handle();
  char head[8] = {};
  if (::pread(fd_, head, sizeof head, 0) < 4 ||
      !(std::memcmp(head, "CDF", 3) == 0 || std::memcmp(head, "\x89HDF", 4) == 0))
    return fail(TrajError::parse("not a NetCDF file (it begins with neither CDF nor HDF5's mark)"));
  if (std::memcmp(head, "CDF\x05", 4) == 0)
    return fail(TrajError::unsupported(
        "a NetCDF CDF-5 (64-bit data) file, a form AMBER does not write: convert it to the "
        "64-bit offset form first (nccopy -k 2 in.nc out.nc)"));
  auto lock = nc_lock();
  int id = -1;
  if (int s = nc_open(path_.c_str(), NC_NOWRITE, &id); s != NC_NOERR)
    return fail(nc_error(s, "cannot open"));
  ncid_ = id;
  const auto conv = text_attribute(id, NC_GLOBAL, "Conventions");
  if (!conv || (conv->find("AMBER") == std::string::npos))
    return fail(TrajError::parse(fmt::format(
        "not an AMBER NetCDF file: its Conventions attribute is {}, not AMBER or AMBERRESTART",
        conv ? fmt::format("'{}'", *conv) : std::string("absent"))));
  restart_ = conv->find("AMBERRESTART") != std::string::npos;
  const auto dim_len = [&](const char* name) -> std::optional<std::size_t> {
    int d = -1;
    std::size_t len = 0;
    if (nc_inq_dimid(id, name, &d) != NC_NOERR || nc_inq_dimlen(id, d, &len) != NC_NOERR)
      return std::nullopt;
    return len;
  };
  const auto atoms = dim_len("atom");
  if (!atoms) return fail(TrajError::parse("AMBER NetCDF file has no atom dimension"));
  const auto frames = dim_len("frame");
  if (!restart_ && !frames)
    return fail(TrajError::parse("AMBER NetCDF trajectory has no frame dimension"));
  int frame_dim = kNoDim;
  if (frames) nc_inq_dimid(id, "frame", &frame_dim);
  // A variable of `rank_rest` dimensions after the frame one (restarts and
  // files without a frame dimension hold it without).
  const auto var = [&](const char* name, int rank_rest, Var& out, const char* unit_of,
                       const UnitTable& units) -> TrajResult<bool> {
    out = {};
    int v = -1;
    if (nc_inq_varid(id, name, &v) != NC_NOERR) return false;
    int ndims = 0;
    int dims[NC_MAX_VAR_DIMS];
    nc_inq_varndims(id, v, &ndims);
    nc_inq_vardimid(id, v, dims);
    const bool framed = ndims > 0 && dims[0] == frame_dim;
    // A restart's time may stand in a dimension of its own, of length 1.
    std::size_t one = 0;
    const bool time_of_one = !framed && rank_rest == 0 && ndims == 1 &&
                             nc_inq_dimlen(id, dims[0], &one) == NC_NOERR && one == 1;
    if ((ndims != rank_rest + (framed ? 1 : 0) && !time_of_one) ||
        (!framed && !restart_ && frame_dim != kNoDim))
      return traj_fail(TrajError::parse(
          fmt::format("AMBER NetCDF variable {} has {} dimensions", name, ndims)));
    double scale = 1.0;
    nc_type type{};
    std::size_t len = 0;
    if (nc_inq_att(id, v, "scale_factor", &type, &len) == NC_NOERR && len == 1 &&
        type != NC_CHAR)
      nc_get_att_double(id, v, "scale_factor", &scale);
    const auto unit = text_attribute(id, v, "units");
    auto f = unit_factor(unit, units);
    if (!f)
      return traj_fail(TrajError::parse(fmt::format(
          "AMBER NetCDF {} are in '{}', not a unit of {} this reader knows", name, *unit,
          unit_of)));
    out = Var{v, scale * *f};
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
  for (auto got : {var("time", 0, time_, "time", times),
                   var("cell_lengths", 1, lengths_, "length", lengths),
                   var("cell_angles", 1, angles_, "angle", degrees),
                   var("velocities", 2, velocities_, "velocity", speeds),
                   var("forces", 2, forces_, "force", forces)})
    if (!got) return fail(std::move(got.error()));
  auto c = var("coordinates", 2, coords_, "length", lengths);
  if (!c) return fail(std::move(c.error()));
  if (!*c) return fail(TrajError::parse("AMBER NetCDF file has no coordinates variable"));
  if (lengths_.id < 0 || angles_.id < 0) lengths_ = angles_ = {};  // a box needs both
  n_atoms_ = *atoms;
  n_frames_ = frames ? *frames : 1;
  framed_ = frame_dim != kNoDim;
  return {};
}

TrajResult<void> NetcdfReader::load(std::size_t f, IndexedFrame& out, Wants wants) {
  auto lock = nc_lock();
  const std::size_t n = n_atoms_;
  const std::size_t start3[3] = {f, 0, 0}, count3[3] = {1, n, 3};
  const std::size_t* start = framed_ ? start3 : start3 + 1;
  const std::size_t* count = framed_ ? count3 : count3 + 1;
  const auto rows = [&](const Var& v, std::vector<Float3>& dst,
                        const char* what) -> TrajResult<void> {
    dst.resize(n);
    if (int s = nc_get_vara_float(ncid_, v.id, start, count, &dst[0].x); s != NC_NOERR)
      return traj_fail(nc_error(s, fmt::format("reading {}", what)));
    if (v.scale != 1.0)
      for (auto& p : dst) {
        p.x = static_cast<float>(p.x * v.scale);
        p.y = static_cast<float>(p.y * v.scale);
        p.z = static_cast<float>(p.z * v.scale);
      }
    return {};
  };
  static_assert(sizeof(Float3) == 3 * sizeof(float));
  if (auto ok = rows(coords_, out.xyz, "coordinates"); !ok) return ok;
  if (wants.velocities && velocities_.id >= 0)
    if (auto ok = rows(velocities_, out.velocities, "velocities"); !ok) return ok;
  if (wants.forces && forces_.id >= 0)
    if (auto ok = rows(forces_, out.forces, "forces"); !ok) return ok;
  out.time.reset();
  if (time_.id >= 0) {
    double t = 0;
    const std::size_t ts[1] = {f}, tc[1] = {1};
    if (int s = framed_ ? nc_get_vara_double(ncid_, time_.id, ts, tc, &t)
                        : nc_get_var_double(ncid_, time_.id, &t);
        s != NC_NOERR)
      return traj_fail(nc_error(s, "reading time"));
    out.time = static_cast<float>(t * time_.scale);
  }
  out.box = FrameBox::none();
  if (lengths_.id >= 0) {
    double l[3], a[3];
    const std::size_t cs[2] = {f, 0}, cc[2] = {1, 3};
    const std::size_t* s0 = framed_ ? cs : cs + 1;
    const std::size_t* c0 = framed_ ? cc : cc + 1;
    if (int s = nc_get_vara_double(ncid_, lengths_.id, s0, c0, l); s != NC_NOERR)
      return traj_fail(nc_error(s, "reading cell_lengths"));
    if (int s = nc_get_vara_double(ncid_, angles_.id, s0, c0, a); s != NC_NOERR)
      return traj_fail(nc_error(s, "reading cell_angles"));
    const float cell[6] = {static_cast<float>(l[0] * lengths_.scale),
                           static_cast<float>(l[1] * lengths_.scale),
                           static_cast<float>(l[2] * lengths_.scale),
                           static_cast<float>(a[0] * angles_.scale),
                           static_cast<float>(a[1] * angles_.scale),
                           static_cast<float>(a[2] * angles_.scale)};
    if (cell[0] != 0.0f || cell[1] != 0.0f || cell[2] != 0.0f) {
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

NetcdfWriter::~NetcdfWriter() {
  if (ncid_ < 0) return;
  auto lock = nc_lock();
  nc_close(ncid_);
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
  if (int s = nc_create(path.c_str(), NC_CLOBBER | NC_64BIT_OFFSET, &id); s != NC_NOERR)
    return traj_fail(detail::at_file(nc_error(s, "cannot create"), "netcdf", path));
  w->ncid_ = id;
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
  for (auto e : {differs(has_box, w.box_, "box"), differs(time.has_value(), w.time_, "time"),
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
    const auto cell = io_box_cell(box);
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
  const int c = nc_close(w.ncid_);
  w.ncid_ = -1;
  if (s == NC_NOERR) s = c;
  if (s != NC_NOERR)
    return traj_fail(detail::at_file(nc_error(s, "closing"), "netcdf", w.path_));
  return {};
}

}  // namespace sylo::io
