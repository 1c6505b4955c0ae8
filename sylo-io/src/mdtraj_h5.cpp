/*
 * Reads MDTraj's HDF5 trajectories and tells them apart from H5MD files. Opening checks the file
 * once through a held descriptor, then load_opened gathers the coordinates and the optional time,
 * cell and velocity datasets into one Content. The public moves (rewind, skip_frames, read_chunk)
 * first call current, which deals with a file changed since it was read, and then work from that
 * Content and the shared cursor_. read_frames reads a batch of rows in bulk, then scales, tests
 * and hands on one frame at a time. Lengths leave here in Å, times in ps and angles in degrees.
 * Failures pass through mdtraj_relabelled, so that they name HDF5 and not H5MD.
 */
#include "sylo/io/mdtraj_h5.hpp"

#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "file_context.hpp"
#include "value_checks.hpp"
#include "h5_access.hpp"
#include "sylo/io/pdb_traj.hpp"

namespace sylo::io {

using core::Float3;
using core::FrameBox;
using core::FrameChunkBuilder;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

namespace {

constexpr std::string_view kMdtrajFormat = "h5";

// The library's failures read as HDF5's here, not H5MD's.
TrajError mdtraj_relabelled(TrajError e) {
  // The first occurrence is replaced wherever it stands in the message, and the error keeps its
  // kind: "H5MD error: x" becomes "HDF5 error: x". A message without the mark comes back as it
  // was.
  constexpr std::string_view h5md = "H5MD error: ";
  const std::size_t at = e.message().find(h5md);
  if (at == std::string::npos) return e;
  std::string text = e.message();
  text.replace(at, h5md.size(), "HDF5 error: ");
  return TrajError(e.kind(), std::move(text));
}

// Relabels before the path and the frame, where one is given, are added, so a path that holds the
// mark's text is not rewritten.
TrajError mdtraj_placed(TrajError e, const std::string& path,
                 std::optional<std::size_t> frame = std::nullopt) {
  return detail::at_file(mdtraj_relabelled(std::move(e)), kMdtrajFormat, path, frame);
}

// The file held open and the library's handle on it, released in that order.
struct MdtrajHeldFile {
  detail::H5HeldFile h;
  MdtrajHeldFile() = default;
  MdtrajHeldFile(const MdtrajHeldFile&) = delete;
  MdtrajHeldFile& operator=(const MdtrajHeldFile&) = delete;
  ~MdtrajHeldFile() {
    // The library's handle reads through the descriptor, so it is let go before the descriptor is
    // closed.
    h.file.reset();
    // A negative fd means nothing is owned here: the open failed, or the descriptor was handed on,
    // as io_mdtraj_h5_open does with its swap.
    if (h.fd >= 0) ::close(h.fd);
  }
};

// Fills a caller's object because MdtrajHeldFile can be neither copied nor moved, and so cannot be
// returned inside a TrajResult.
TrajResult<void> mdtraj_open_held(MdtrajHeldFile& out, const std::string& path) {
  auto held = detail::h5_open_held(path, kMdtrajFormat);
  if (!held) return traj_fail(mdtraj_relabelled(std::move(held.error())));
  out.h = std::move(*held);
  return {};
}

// Factor to picoseconds. The names H5MD knows are tried first, then MDTraj's spelled-out ones: 500
// femtoseconds times 0.001 is 0.5 ps. An unknown name gives none, which mdtraj_series turns into a
// refusal.
std::optional<float> mdtraj_time_factor(std::string_view u) {
  if (auto f = io_h5md_time_unit_factor(u)) return f;
  return detail::h5_unit_factor(u, {{"picosecond", 1.0f},
                    {"picoseconds", 1.0f},
                    {"femtosecond", 0.001f},
                    {"femtoseconds", 0.001f},
                    {"nanosecond", 1000.0f},
                    {"nanoseconds", 1000.0f}});
}

// Factor to Å/ps, looked up in the same two steps: 0.5 nanometers/picosecond times 10 is 5 Å/ps.
std::optional<float> mdtraj_velocity_factor(std::string_view u) {
  if (auto f = io_h5md_velocity_unit_factor(u)) return f;
  return detail::h5_unit_factor(u, {{"nanometers/picosecond", 10.0f},
                    {"nanometer/picosecond", 10.0f},
                    {"angstroms/picosecond", 1.0f},
                    {"angstrom/picosecond", 1.0f}});
}

// Factor to degrees: pi/2 radians times 180/pi is 90.
std::optional<float> mdtraj_angle_factor(std::string_view u) {
  return detail::h5_unit_factor(u, {{"degrees", 1.0f},
                    {"degree", 1.0f},
                    {"deg", 1.0f},
                    {"radians", static_cast<float>(180.0 / std::numbers::pi)},
                    {"radian", static_cast<float>(180.0 / std::numbers::pi)},
                    {"rad", static_cast<float>(180.0 / std::numbers::pi)}});
}

// A dataset of `rank` dimensions, the last ones `tail` (0: any), its
// factor from its `units` attribute (MDTraj's units by default), its
// frames the rows stored. None when the file has no such dataset.
TrajResult<std::optional<H5mdSeries>> mdtraj_series(H5Id file, const std::string& name,
                                                  std::initializer_list<std::uint64_t> tail,
                                                  float default_factor, UnitLookup units) {
  auto opened = detail::h5_open_dataset(file, name);
  // Passes on both a failure and an absent dataset; the callers tell them apart by testing the
  // result first and the optional inside it second.
  if (!opened || !*opened) return opened;
  // A reference into opened, so the factor and frame count set below are part of what is returned.
  H5mdSeries& s = **opened;
  auto dims = detail::h5_dataset_dims(s.dataset.get());
  if (!dims) return traj_fail(std::move(dims.error()));
  // One dimension for the frames plus the tail. With tail {0, 3}, dims [100, 22, 3] fit: the rank
  // is 3, the 0 accepts 22 atoms, and 3 equals 3.
  bool fits = dims->size() == 1 + tail.size();
  // Testing fits in the loop's condition keeps a dataset of the wrong rank from being indexed past
  // its dimensions.
  for (std::size_t k = 0; fits && k < tail.size(); ++k)
    fits = tail.begin()[k] == 0 || (*dims)[1 + k] == tail.begin()[k];
  if (!fits)
    return traj_fail(TrajError::parse(
        fmt::format("unexpected MDTraj {} dataset shape: [{}]", name, fmt::join(*dims, ", "))));
  auto unit = detail::h5_text_attribute(s.dataset.get(), "units");
  if (!unit) return traj_fail(std::move(unit.error()));
  // The default holds where the units attribute is absent. A unit that is present but unknown is
  // refused below, since falling back would scale the values wrongly without a word.
  s.factor = default_factor;
  if (*unit) {
    auto f = units(**unit);
    if (!f)
      return traj_fail(TrajError::unsupported(
          fmt::format("unsupported MDTraj unit '{}' for dataset {}", **unit, name)));
    s.factor = *f;
  }
  s.frames = detail::h5_stored_rows(s, (*dims)[0]);
  return opened;
}

// Lengths of zeros or NaN only are a frame without a cell.
bool mdtraj_no_cell(const float* lengths) {
  // Zeros and NaN may be mixed: {0, NaN, 0} is no cell, while {0, 0, 5} is one and goes on to be
  // checked.
  return std::all_of(lengths, lengths + 3, [](float v) { return v == 0.0f || std::isnan(v); });
}

// The frame's box (the lengths and angles finite); a cell that makes none
// is refused.
TrajResult<FrameBox> mdtraj_cell_box(const float* lengths, float length_factor,
                                     const float* angles, float mdtraj_angle_factor) {
  // Decided from the lengths alone, before the angles are looked at, so a frame without a cell may
  // hold any angles.
  if (mdtraj_no_cell(lengths)) return FrameBox::none();
  float cell[6];
  for (int k = 0; k < 3; ++k) {
    cell[k] = lengths[k] * length_factor;
    // mdtraj_angle_factor is the float parameter here; it hides the function of the same name. The
    // six values stand as three lengths in Å, then three angles in degrees.
    cell[3 + k] = angles[k] * mdtraj_angle_factor;
  }
  return io_cell_box(cell, "MDTraj cell");
}

}  // namespace

TrajResult<H5Content> io_h5_content(const std::string& path) {
  MdtrajHeldFile held;
  if (auto ok = mdtraj_open_held(held, path); !ok) return traj_fail(std::move(ok.error()));
  const H5Id f = held.h.file.get();
  // The order decides: the first link found wins. A file with both /h5md and /topology is taken as
  // H5MD, and one with /topology and /particles as MDTraj.
  for (const auto& [link, kind] : {std::pair{"/h5md", H5Content::H5md},
                                   std::pair{"/topology", H5Content::Mdtraj},
                                   std::pair{"/particles", H5Content::H5md}}) {
    auto has = io_h5md_link_exists(f, link);
    if (!has) return traj_fail(mdtraj_placed(std::move(has.error()), path));
    if (*has) return kind;
  }
  return traj_fail(mdtraj_placed(
      TrajError::parse("the HDF5 file holds neither an h5md group (H5MD) nor a topology dataset "
                       "(MDTraj's HDF5 layout)"),
      path));
}

MdtrajH5Reader::~MdtrajH5Reader() {
  c_ = Content{};  // the library's handles first: they read the descriptor
  if (fd_ >= 0) ::close(fd_);
}

// The loader that current hands to h5_take_in_changed. It makes a new library handle on a
// descriptor already open and returns a fresh Content, leaving the reader's members alone.
TrajResult<MdtrajH5Reader::Content> MdtrajH5Reader::load(int fd, const std::string& path) {
  auto file = detail::h5_open_descriptor(fd, path);
  if (!file) return traj_fail(std::move(file.error()));
  return load_opened(std::move(*file), path);
}

// Checks the datasets and collects them in a local Content, returned only when all of it has
// passed, so a failure never yields a half-filled one. /coordinates must be there; the other
// datasets may be absent, but one that is present must have the right shape, unit and row count.
TrajResult<MdtrajH5Reader::Content> MdtrajH5Reader::load_opened(H5Object file,
                                                                const std::string& path) {
  Content c;
  c.file = std::move(file);
  const H5Id f = c.file.get();
  // The default factor takes MDTraj's nanometers to Å: 0.15 becomes 1.5.
  auto coords = mdtraj_series(f, "/coordinates", {0, 3}, 10.0f, io_h5md_length_unit_factor);
  if (!coords) return traj_fail(std::move(coords.error()));
  if (!*coords) return traj_fail(TrajError::parse("missing MDTraj /coordinates dataset"));
  c.coordinates = std::move(**coords);
  auto dims = detail::h5_dataset_dims(c.coordinates.dataset.get());
  if (!dims) return traj_fail(std::move(dims.error()));
  // Index 1 is there because mdtraj_series has just accepted three dimensions: frames, atoms, 3.
  c.n_atoms = static_cast<std::size_t>((*dims)[1]);
  c.n_frames = c.coordinates.frames;
  // An empty tail asks for one dimension: a single time for a frame.
  auto time = mdtraj_series(f, "/time", {}, 1.0f, mdtraj_time_factor);
  if (!time) return traj_fail(std::move(time.error()));
  c.time = std::move(*time);
  auto lengths = mdtraj_series(f, "/cell_lengths", {3}, 10.0f, io_h5md_length_unit_factor);
  if (!lengths) return traj_fail(std::move(lengths.error()));
  auto angles = mdtraj_series(f, "/cell_angles", {3}, 1.0f, mdtraj_angle_factor);
  if (!angles) return traj_fail(std::move(angles.error()));
  // With one of the two missing, both members stay empty and the frames have no box. The one
  // present has still been checked for shape and unit above.
  if (*lengths && *angles) {  // a box needs both
    c.lengths = std::move(*lengths);
    c.angles = std::move(*angles);
  }
  // Comes after /coordinates because its atom count is part of the shape asked for here.
  auto velocities = mdtraj_series(f, "/velocities", {c.n_atoms, 3}, 10.0f, mdtraj_velocity_factor);
  if (!velocities) return traj_fail(std::move(velocities.error()));
  c.velocities = std::move(*velocities);
  // Each per-frame dataset holds a row for every frame of /coordinates, as
  // MDTraj writes it and refuses it otherwise.
  for (const auto& [series, name] : {std::pair{&c.time, "/time"},
                                     std::pair{&c.lengths, "/cell_lengths"},
                                     std::pair{&c.angles, "/cell_angles"},
                                     std::pair{&c.velocities, "/velocities"}})
    if (*series && (*series)->frames != c.n_frames)
      return traj_fail(TrajError::parse(
          fmt::format("MDTraj {} holds {} rows where /coordinates holds {} frames", name,
                      (*series)->frames, c.n_frames)));
  // The frame count is known without reading: the last frame must read,
  // or the file is refused here rather than at every read after a count
  // that promised its frames.
  if (c.n_frames > 0 && c.n_atoms > 0) {
    // The guard above keeps n_frames - 1 from wrapping below zero. The values read are dropped;
    // what counts is that the read succeeds.
    std::vector<float> row(c.n_atoms * 3);
    if (auto ok = detail::h5_read_rows(c.coordinates, H5T_NATIVE_FLOAT, c.n_frames - 1, 1,
                                       {c.n_atoms, 3}, row.data());
        !ok)
      return traj_fail(detail::at_file(mdtraj_relabelled(std::move(ok.error())), kMdtrajFormat, path,
                                       c.n_frames - 1, false));
  }
  return c;
}

// Opens, checks and loads a file. Until the swap below, held owns the descriptor; from then on the
// reader's destructor closes it, on the failing returns too.
TrajResult<std::unique_ptr<MdtrajH5Reader>> io_mdtraj_h5_open(const std::string& path) {
  try {
    MdtrajHeldFile held;
    if (auto ok = mdtraj_open_held(held, path); !ok) return traj_fail(std::move(ok.error()));
    std::unique_ptr<MdtrajH5Reader> r(new MdtrajH5Reader());
    r->path_ = path;
    std::swap(r->fd_, held.h.fd);
    // Taken before the contents are read, so a change made during the load is not covered by an
    // identity taken after it.
    r->key_.take(io_file_identity(r->fd_));
    r->read_as_ = r->key_.identity();
    // The handle the open checked the file with reads on: no second open.
    auto content = MdtrajH5Reader::load_opened(std::move(held.h.file), path);
    if (!content) return traj_fail(mdtraj_placed(std::move(content.error()), path));
    r->c_ = std::move(*content);
    r->n_atoms_ = r->c_.n_atoms;
    // read_frames takes addresses inside its per-atom buffers and relies on at least one atom.
    if (r->n_atoms_ == 0) return traj_fail(mdtraj_placed(TrajError::parse("no atoms in MDTraj /coordinates"), path));
    return r;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

// The count is given only while the descriptor's identity still matches the key; a changed file
// gives none rather than a stale number.
std::optional<std::size_t> MdtrajH5Reader::n_frames_hint() const {
  if (key_.holds(io_file_identity(fd_))) return c_.n_frames;
  return std::nullopt;
}

// Has to run before c_ or cursor_ is used, as rewind, skip_frames and read_chunk do, since the
// contents may be replaced when the file has changed.
TrajResult<void> MdtrajH5Reader::current(bool rewind) {
  auto ok = detail::h5_take_in_changed(fd_, key_, read_as_, c_, n_atoms_, cursor_, path_, "MDTraj",
                                       kMdtrajFormat, rewind, load);
  if (!ok) return traj_fail(mdtraj_relabelled(std::move(ok.error())));
  return {};
}

TrajResult<void> MdtrajH5Reader::rewind() {
  if (auto ok = current(true); !ok) return ok;
  // Reached only once current has succeeded, so a failed rewind does not send the reader to frame
  // 0.
  cursor_ = 0;
  return {};
}

TrajResult<std::size_t> MdtrajH5Reader::skip_frames(std::size_t n) {
  if (auto ok = current(); !ok) return traj_fail(std::move(ok.error()));
  // The inner min keeps the subtraction from wrapping if the cursor lies past the end. With 10
  // frames and the cursor at 7, skipping 5 moves 3 and returns 3; at the end it returns 0.
  const std::size_t k = std::min(n, c_.n_frames - std::min(cursor_, c_.n_frames));
  cursor_ += k;
  return k;
}

TrajResult<std::size_t> MdtrajH5Reader::read_chunk(std::size_t max_frames,
                                                   FrameChunkBuilder& builder) {
  if (auto ok = current(); !ok) return traj_fail(std::move(ok.error()));
  try {
    auto n = read_frames(max_frames, builder);
    // cursor_ is read after read_frames has set it, so the message names the refused frame. Where
    // a bulk read failed, it is still the batch's first frame.
    if (!n) return traj_fail(mdtraj_placed(std::move(n.error()), path_, cursor_));
    return n;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

// Brings in the batch's rows for the wanted datasets first, then goes frame by frame. Returns the
// number of frames added, 0 at the end of the file.
TrajResult<std::size_t> MdtrajH5Reader::read_frames(std::size_t max_frames,
                                                    FrameChunkBuilder& builder) {
  // Reset before the test for the end, so a caller that gets 0 also has an emptied builder.
  builder.reset(n_atoms_, max_frames);
  const std::size_t P = cursor_;
  if (P >= c_.n_frames) return std::size_t{0};
  // A max_frames of 0 still reads one frame. With 100 frames and the cursor at 95, asking for 10
  // reads 5.
  const std::size_t count = std::min(std::max<std::size_t>(max_frames, 1), c_.n_frames - P);
  const std::size_t N = n_atoms_;
  // Rows of a series for frames [P, P + count): as many as it holds.
  const auto held = [&](const std::optional<H5mdSeries>& s) -> std::size_t {
    // An absent dataset gives 0, which the loops below take as "no value for this frame".
    if (!s || P >= s->frames) return 0;
    return std::min(count, s->frames - P);
  };
  // One flat row of floats: axis k of atom a in frame j is at 3 * (j * N + a) + k. With N = 2, y
  // of atom 1 in frame 1 is at 10.
  scratch_.resize(count * N * 3);
  if (auto ok = detail::h5_read_rows(c_.coordinates, H5T_NATIVE_FLOAT, P, count, {N, 3},
                                     scratch_.data());
      !ok)
    return traj_fail(std::move(ok.error()));
  // A dataset the builder does not ask for is not read, and so its values are not checked either.
  const std::size_t n_times = builder.include_time ? held(c_.time) : 0;
  times_.resize(n_times);
  if (n_times > 0)
    if (auto ok = detail::h5_read_rows(*c_.time, H5T_NATIVE_DOUBLE, P, n_times, {}, times_.data());
        !ok)
      return traj_fail(std::move(ok.error()));
  const std::size_t n_cells =
      builder.include_box ? std::min(held(c_.lengths), held(c_.angles)) : 0;
  // All the lengths come first, then all the angles. With 4 cells, frame 2 has its lengths at 6
  // and its angles at 3 * (4 + 2) = 18.
  cells_.resize(n_cells * 6);
  if (n_cells > 0) {
    if (auto ok = detail::h5_read_rows(*c_.lengths, H5T_NATIVE_FLOAT, P, n_cells, {3},
                                       cells_.data());
        !ok)
      return traj_fail(std::move(ok.error()));
    if (auto ok = detail::h5_read_rows(*c_.angles, H5T_NATIVE_FLOAT, P, n_cells, {3},
                                       cells_.data() + n_cells * 3);
        !ok)
      return traj_fail(std::move(ok.error()));
  }
  const std::size_t n_vel = builder.include_velocities ? held(c_.velocities) : 0;
  bool vel_finite = true;
  velocities_.resize(n_vel * N);
  if (n_vel > 0) {
    if (auto ok = detail::h5_read_rows(*c_.velocities, H5T_NATIVE_FLOAT, P, n_vel, {N, 3},
                                       velocities_.data());
        !ok)
      return traj_fail(std::move(ok.error()));
    // One answer for the whole batch: false says some frame holds a bad velocity, not which.
    // refused then searches frame by frame, so the frames before the bad one are still accepted.
    vel_finite = detail::scale_finite(&velocities_.data()->x, 3 * velocities_.size(),
                                      c_.velocities->factor);
  }
  const float pf = c_.coordinates.factor;
  // A value not finite as handed out refuses its frame; the reader stays there.
  // Each frame is scaled and tested just before its copy, while the caches hold it.
  const auto refused = [&](std::size_t j, bool coords_finite) -> std::optional<TrajError> {
    // These values are already scaled in the loop below, so the test and the message concern the
    // number handed out. The flat index gives atom and axis: 7 is atom 2, axis 1 (y).
    const float* src = scratch_.data() + j * N * 3;
    if (!coords_finite)
      if (const std::size_t i = detail::first_not_finite(src, 3 * N); i < 3 * N)
        return detail::row_not_finite("MDTraj", "coordinate", i / 3, static_cast<int>(i % 3),
                                      src[i]);
    if (j < n_vel && !vel_finite) {
      const float* v = &velocities_[j * N].x;
      if (const std::size_t i = detail::first_not_finite(v, 3 * N); i < 3 * N)
        return detail::row_not_finite("MDTraj", "velocity", i / 3, static_cast<int>(i % 3), v[i]);
    }
    // The same float arithmetic as where the time is handed out below; a double time too large for
    // a float is caught here as infinite.
    if (j < n_times)
      if (const float t = static_cast<float>(times_[j]) * c_.time->factor; !std::isfinite(t))
        return detail::not_finite("MDTraj time", t);
    if (j < n_cells) {
      const float* l = cells_.data() + 3 * j;
      const float* a = cells_.data() + 3 * (n_cells + j);
      // NaN lengths that mean "no cell" must not be refused as bad values, so such a frame skips
      // both tests.
      if (!mdtraj_no_cell(l))
        for (int k = 0; k < 3; ++k) {
          if (const float v = l[k] * c_.lengths->factor; !std::isfinite(v))
            return detail::not_finite(fmt::format("MDTraj cell length {}", "abc"[k]), v);
          if (const float v = a[k] * c_.angles->factor; !std::isfinite(v))
            return detail::not_finite(
                fmt::format("MDTraj cell angle {}", std::array{"alpha", "beta", "gamma"}[k]), v);
        }
    }
    return std::nullopt;
  };
  for (std::size_t j = 0; j < count; ++j) {
    // A cell that makes no box is kept as an error for now and reported only if refused finds
    // nothing, so a NaN length is named as such rather than as a bad cell.
    auto box = j < n_cells ? mdtraj_cell_box(cells_.data() + 3 * j, c_.lengths->factor,
                                             cells_.data() + 3 * (n_cells + j), c_.angles->factor)
                           : TrajResult<FrameBox>(FrameBox::none());
    std::optional<float> t;
    if (j < n_times) t = static_cast<float>(times_[j]) * c_.time->factor;
    auto* out = builder.begin_frame_overwrite(box ? *box : FrameBox::none(), t).data();
    float* const src = scratch_.data() + j * N * 3;
    // Scales the frame in place, so it must run once for each frame, and before both the copy and
    // refused.
    const bool coords_finite = detail::scale_finite(src, 3 * N, pf);
    for (std::size_t a = 0; a < N; ++a)
      out[a] = core::Float4{src[3 * a], src[3 * a + 1], src[3 * a + 2], 1.0f};
    std::optional<TrajError> bad = refused(j, coords_finite);
    if (!bad && !box) bad = std::move(box.error());
    if (bad) {
      // With P = 20 and j = 3 the cursor becomes 23: the next read starts at the refused frame,
      // not at the batch's first.
      cursor_ = P + j;
      return traj_fail(std::move(*bad));
    }
    std::optional<std::span<const Float3>> vel;
    if (j < n_vel) vel = std::span<const Float3>(velocities_).subspan(j * N, N);
    if (auto ok = builder.set_extras(vel, std::nullopt, std::nullopt); !ok)
      return traj_fail(ok.error());
  }
  // Moved only after the last frame is in; a failed bulk read or set_extras leaves the cursor at
  // P.
  cursor_ = P + count;
  return count;
}

// Returns the text of /topology as stored, without parsing it. The file is opened for this call
// alone and released at its end.
TrajResult<std::string> io_mdtraj_h5_topology(const std::string& path) {
  try {
    MdtrajHeldFile held;
    if (auto ok = mdtraj_open_held(held, path); !ok) return traj_fail(std::move(ok.error()));
    auto opened = detail::h5_open_dataset(held.h.file.get(), "/topology");
    if (!opened) return traj_fail(mdtraj_placed(std::move(opened.error()), path));
    if (!*opened)
      return traj_fail(mdtraj_placed(TrajError::parse("the file holds no MDTraj /topology dataset"), path));
    // Borrowed from opened, which has to stay alive until the read is done.
    const H5Id ds = (*opened)->dataset.get();
    // Held for the direct HDF5 calls below. type and space are declared after it, so they are
    // released while the lock is still held.
    auto lock = detail::h5_library_lock();
    H5Object type(H5Dget_type(ds));
    H5Object space(H5Dget_space(ds));
    if (!type.valid() || !space.valid()) return traj_fail(mdtraj_placed(detail::h5_library_error(), path));
    const hssize_t points = H5Sget_simple_extent_npoints(space.get());
    const std::size_t size = H5Tget_size(type.get());
    // MDTraj writes the text as one fixed-length string.
    if (H5Tget_class(type.get()) != H5T_STRING || H5Tis_variable_str(type.get()) > 0 ||
        points < 1 || size == 0)
      return traj_fail(mdtraj_placed(
          TrajError::parse("MDTraj /topology is not a fixed-length string dataset"), path));
    constexpr std::size_t kMaxBytes = std::size_t{1} << 31;
    // Divides rather than multiplies so that the test itself cannot overflow; points is at least 1
    // by now. For 2 strings the limit is 2^30 bytes each.
    if (size > kMaxBytes / static_cast<std::size_t>(points))
      return traj_fail(mdtraj_placed(TrajError::parse("MDTraj /topology exceeds 2 GiB"), path));
    // Room for all the strings and not just the first, because H5S_ALL makes the read fill the
    // whole dataset.
    std::string bytes(size * static_cast<std::size_t>(points), '\0');
    if (H5Dread(ds, type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()) < 0)
      return traj_fail(mdtraj_placed(detail::h5_library_error(), path));
    // The search is bounded by size because a fixed-length string that fills its width may have no
    // NUL.
    bytes.resize(strnlen(bytes.data(), size));  // the first string, to its first NUL
    return bytes;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

}  // namespace sylo::io
