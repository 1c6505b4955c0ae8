/*
 * Maps an atom trajectory onto beads: it reads frames in chunks, computes bead centres and virtual
 * sites, can write the mapped frames, and gathers bonded, gyration and surface samples. Settings
 * are resolved first, from format and reader to target atoms, bead indices, radii and masses, and
 * only then is the output created and the frame loop entered. Coordinates are handled as angstroms
 * and converted to nanometres for gyration, surface and bond statistics. The separate bead check
 * repeats the first of these steps without reading frames through the loop.
 */
#include "kelm/cg/mapped/extract.hpp"

#include "kelm/cg/base/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <variant>

#include "kelm/cg/mapped/beads.hpp"
#include "kelm/cg/mapped/list_builders.hpp"
#include "kelm/cg/mapped/whole.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/projection.hpp"
#include "sylo/core/compression.hpp"
#include "sylo/core/source.hpp"
#include "sylo/core/system.hpp"
#include "sylo/io/cpt.hpp"
#include "sylo/io/dcd.hpp"
#include "sylo/io/g96_traj.hpp"
#include "sylo/io/gro_traj.hpp"
#include "sylo/io/h5md.hpp"
#include "sylo/io/pdb_traj.hpp"
#include "sylo/io/tng.hpp"
#include "sylo/io/trr.hpp"
#include "sylo/io/xtc.hpp"
#include "sylo/io/xyz_traj.hpp"
#include "../base/cg_helpers.hpp"

namespace kelm::cg {

namespace {

namespace core = sylo::core;
namespace io = sylo::io;

constexpr double kAngstromToNm = 0.1;
// In nanometres; used when the configured fallback is not finite and positive.
constexpr double kDefaultFallbackRadius = 0.235;

using detail::ascii_lower;

// For readers that already arrive in a unique_ptr, where only the pointer type changes. Overload
// resolution prefers this more specialised template; the generic one below would try to wrap the
// pointer itself.
template <class R>
std::unique_ptr<core::FrameSource> boxed(std::unique_ptr<R>&& r) {
  return std::move(r);
}
// Readers returned by value are moved to the heap so that both kinds end up behind the same
// interface.
template <class R>
std::unique_ptr<core::FrameSource> boxed(R&& r) {
  return std::make_unique<R>(std::move(r));
}

// Brings each reader's own result type down to one type with a text error, so open_reader can list
// formats one per line.
template <class R>
std::expected<std::unique_ptr<core::FrameSource>, std::string> opened(core::TrajResult<R>&& r) {
  if (!r) return std::unexpected(r.error().to_string());
  return boxed(std::move(*r));
}

// Format names are matched exactly and in lower case, the form infer_trajectory_format returns.
// The scale reaches the DCD reader alone; the other formats ignore it.
std::expected<std::unique_ptr<core::FrameSource>, std::string> open_reader(
    const std::string& format, const std::string& path, float scale) {
  // Checked before the format is looked at, so a compressed file is reported as such and not as a
  // parse failure from some reader.
  if (auto c = core::compression_of_file(path))
    return std::unexpected(
        core::TrajError::parse(core::compressed_input_message(path, *c)).to_string());
  if (format == "xtc") return opened(io::io_xtc_open(path));
  if (format == "dcd") return opened(io::io_dcd_open(path, scale));
  if (format == "gro") return opened(io::io_gro_open(path));
  if (format == "g96") return opened(io::io_g96_open(path));
  if (format == "tng") return opened(io::io_tng_open(path));
  if (format == "cpt") return opened(io::io_cpt_open(path));
  if (format == "trr") return opened(io::io_trr_open(path));
  if (format == "pdb" || format == "ent" || format == "pdbqt")
    return opened(io::io_pdb_traj_open(path));
  if (format == "xyz") return opened(io::io_xyz_traj_open(path));
  if (format == "h5md") return opened(io::io_h5md_open(path));
  return std::unexpected(fmt::format("unsupported trajectory format: {}", format));
}

// The open output: one routine per format serves this path and the
// trajectory API alike.
class MappedWriter {
 public:
  // The format comes from the path's extension alone, since no explicit format is passed on. The
  // point count n is fixed here, before any frame is known, so callers need the mapped count in
  // advance.
  static std::expected<MappedWriter, std::string> create(const std::string& path, std::size_t n) {
    if (auto refused = core::compressed_output_refusal(path)) return std::unexpected(*refused);
    auto format = infer_trajectory_format(path, std::nullopt);
    if (!format) return std::unexpected(format.error());
    MappedWriter w;
    w.kind_ = *format;
    // Stores the opened writer in w and moves w out, so it can run only once per create call. Each
    // branch below returns its result at once.
    auto take = [&](auto&& r) -> std::expected<MappedWriter, std::string> {
      if (!r) return std::unexpected(r.error().to_string());
      w.writer_ = std::move(*r);
      return std::move(w);
    };
    if (*format == "xtc") return take(io::io_xtc_create_writer(path, n));
    if (*format == "dcd") return take(io::io_dcd_create_writer(path, n, 0));
    if (*format == "gro") return take(io::io_gro_create_writer(path, n));
    if (*format == "g96") return take(io::io_g96_create_writer(path, n));
    if (*format == "cpt") return take(io::io_cpt_create_writer(path, n));
    if (*format == "trr") return take(io::io_trr_create_writer(path, n));
    if (*format == "h5md") return take(io::io_h5md_create_writer(path, n));
    return std::unexpected(
        fmt::format("unsupported mapped trajectory output format: {}; expected xtc, dcd, gro, g96, "
                    "cpt, trr, or h5md",
                    *format));
  }

  const std::string& kind() const { return kind_; }

  std::expected<void, std::string> write(const MappedCoords& pos, const core::FrameBox& box,
                                         std::uint64_t step, std::optional<float> time) {
    const std::size_t n = pos.size();
    // Views the array of three-float points as one run of floats, so two beads give six values.
    // This relies on the points being contiguous and unpadded.
    std::span<const float> flat(reinterpret_cast<const float*>(pos.data()), n * 3);
    // Some writers take flat floats and others Float3, so both forms are prepared. The member
    // buffer keeps its capacity between frames.
    f3_.resize(n);
    for (std::size_t i = 0; i < n; ++i) f3_[i] = {pos[i][0], pos[i][1], pos[i][2]};
    std::span<const core::Float3> f3(f3_);
    // Dispatches on the stored writer type; DCD and H5MD writers are held by pointer, hence the
    // extra dereference. The last branch covers the empty state and reports success without
    // writing, so a new writer type needs its own branch both here and in close.
    core::TrajResult<void> r = std::visit(
        [&](auto& w) -> core::TrajResult<void> {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, io::XtcWriter>)
            return io::io_xtc_write_frame(w, flat, n, box, step, time);
          else if constexpr (std::is_same_v<W, io::TrrWriter>)
            return io::io_trr_write_frame(w, flat, n, box, step, time, std::nullopt, std::nullopt,
                                          std::nullopt);
          else if constexpr (std::is_same_v<W, std::unique_ptr<io::DcdWriter>>)
            return io::io_dcd_write_frame(*w, flat, n, box, step, time);
          else if constexpr (std::is_same_v<W, io::GroTrajWriter>)
            return io::io_gro_write_frame(w, f3, box, step, time);
          else if constexpr (std::is_same_v<W, io::Gromos96Writer>)
            return io::io_g96_write_frame(w, f3, box, step, time);
          else if constexpr (std::is_same_v<W, io::CptWriter>)
            return io::io_cpt_write_frame(
                w, io::CptFrameInput{f3, box, step, time, std::nullopt, std::nullopt});
          else if constexpr (std::is_same_v<W, std::unique_ptr<io::H5mdWriter>>)
            return io::io_h5md_write_frame(*w, f3, box, step, time, std::nullopt, std::nullopt);
          else
            return {};
        },
        writer_);
    if (!r) return std::unexpected(r.error().to_string());
    return {};
  }

  // Every kind is finished and closed explicitly so a failure to complete
  // the file is reported rather than lost at release.
  std::expected<void, std::string> close() {
    core::TrajResult<void> r = std::visit(
        [&](auto& w) -> core::TrajResult<void> {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, io::XtcWriter>)
            return io::io_xtc_close_writer(w);
          else if constexpr (std::is_same_v<W, io::TrrWriter>)
            return io::io_trr_close_writer(w);
          else if constexpr (std::is_same_v<W, std::unique_ptr<io::DcdWriter>>)
            return io::io_dcd_close_writer(*w);
          else if constexpr (std::is_same_v<W, io::GroTrajWriter>)
            return io::io_gro_close_writer(w);
          else if constexpr (std::is_same_v<W, io::Gromos96Writer>)
            return io::io_g96_close_writer(w);
          else if constexpr (std::is_same_v<W, io::CptWriter>)
            return io::io_cpt_close_writer(w);
          else if constexpr (std::is_same_v<W, std::unique_ptr<io::H5mdWriter>>)
            return io::io_h5md_close_writer(*w);
          else
            return {};
        },
        writer_);
    // Releases the writer even when finishing failed. The error is already held in r, and a second
    // close then finds the empty state and succeeds.
    writer_ = std::monostate{};
    if (!r) return std::unexpected(r.error().to_string());
    return {};
  }

 private:
  std::string kind_;
  // The empty state holds before create stores a writer and again after close.
  std::variant<std::monostate, io::XtcWriter, std::unique_ptr<io::DcdWriter>, io::GroTrajWriter,
               io::Gromos96Writer, io::CptWriter, io::TrrWriter, std::unique_ptr<io::H5mdWriter>>
      writer_;
  std::vector<core::Float3> f3_;
};

// Precondition: s.topology is set, as it is dereferenced untested. With wrap null, the error is
// the bare cause; otherwise wrap adds the caller's context.
std::expected<core::System, std::string> read_topology(const MappedTrajectorySettings& s,
                                                       std::string (*wrap)(std::string_view)) {
  std::optional<std::string_view> fmt_name;
  // A view into a string owned by s, so s must outlive the read.
  if (s.topology_format) fmt_name = *s.topology_format;
  auto sys = structure::system_from_structure_file(*s.topology, fmt_name);
  if (!sys) {
    const std::string cause = structure::fmt_structure_error(sys.error());
    return std::unexpected(wrap ? wrap(cause) : cause);
  }
  return std::move(*sys);
}

// Turns variable-length member keys into fixed arrays of N indices and multiplies each sample by
// scale. With a scale of 0.1, a bond sample of 4.7 angstroms becomes 0.47 nm.
template <std::size_t N>
std::map<std::array<std::uint64_t, N>, std::vector<double>> as_samples(
    std::map<std::vector<std::size_t>, std::vector<double>>&& members, double scale) {
  std::map<std::array<std::uint64_t, N>, std::vector<double>> out;
  for (auto& [key, values] : members) {
    // Keys of another length are dropped; a longer one would overrun k in the copy below.
    if (key.size() != N) continue;
    std::array<std::uint64_t, N> k{};
    std::copy(key.begin(), key.end(), k.begin());
    for (double& v : values) v *= scale;
    out[k] = std::move(values);
  }
  return out;
}

// A std::string can hold a NUL, but C file calls stop at the first one and would open a different,
// shorter path.
bool has_nul(const std::optional<std::string>& s) {
  return s && s->find('\0') != std::string::npos;
}

// The atoms of a trajectory of n_atoms atoms that the beads index: the
// given indices, the topology's selection, or all of them.
std::expected<std::vector<std::uint64_t>, std::string> target_atoms(
    const MappedTrajectorySettings& s, std::size_t n_atoms) {
  // Explicit indices take precedence, and target_selection is then not consulted. Order and
  // duplicates are kept, because bead index i means the i-th entry of this list.
  if (s.atom_indices) {
    if (s.atom_indices->empty())
      return std::unexpected(std::string("trajectory_source.atom_indices must not be empty"));
    for (std::uint64_t i : *s.atom_indices)
      if (i >= n_atoms)
        return std::unexpected(fmt::format(
            "trajectory_source.atom_indices contains index {} but trajectory has {} atoms", i,
            n_atoms));
    return *s.atom_indices;
  }
  if (!s.target_selection) return cg_default_target_atoms(n_atoms);
  if (!s.topology)
    return std::unexpected(std::string("trajectory_source.target_selection requires topology"));
  auto sys = read_topology(s, &cg_err_selection_topology);
  if (!sys) return std::unexpected(sys.error());
  // The selection yields topology indices, which can only be applied to the trajectory if both
  // have the same number of atoms.
  if (sys->n_atoms() != n_atoms)
    return std::unexpected(fmt::format(
        "topology atom count {} does not match trajectory atom count {}", sys->n_atoms(), n_atoms));
  auto sel = core::system_select(*sys, *s.target_selection);
  if (!sel) return std::unexpected(cg_err_target_selection(sel.error().to_string()));
  if (sel->size() == 0)
    return std::unexpected(std::string("trajectory_source.target_selection selected no atoms"));
  return cg_widen_selection(std::vector<std::uint32_t>(sel->view().begin(), sel->view().end()));
}

}  // namespace

// A given format wins over the extension, so " XTC " yields "xtc" whatever the path ends in. A
// blank format counts as not given.
std::expected<std::string, std::string> infer_trajectory_format(
    const std::string& path, const std::optional<std::string>& format) {
  if (format && !common::unicode_trim(*format).empty())
    return ascii_lower(std::string(common::unicode_trim(*format)));
  const auto ext = core::format_extension(path);
  if (!ext || ext->empty())
    return std::unexpected(std::string("trajectory format could not be inferred from path"));
  return ascii_lower(std::string(*ext));
}

// Reports only problems with the target atoms or bead indices. If the path, format or reader
// fails, it returns nullopt and leaves that error to cg_map_trajectory, so nullopt does not mean
// that the trajectory could be opened.
std::optional<std::string> cg_trajectory_bead_refusal(const MappedTrajectorySettings& s,
                                                      const BeadAtomLists& beads) {
  if (has_nul(s.path) || has_nul(s.topology)) return std::nullopt;
  auto format = infer_trajectory_format(s.path, s.format);
  if (!format) return std::nullopt;
  auto reader = open_reader(*format, s.path, s.length_scale.value_or(1.0f));
  if (!reader) return std::nullopt;
  auto targets = target_atoms(s, (*reader)->n_atoms());
  if (!targets) return targets.error();
  if (auto b = bead_selection_indices(beads, *targets); !b) return b.error();
  return std::nullopt;
}

std::expected<MappedTrajectoryResult, std::string> cg_map_trajectory(
    const std::string& input, const std::optional<std::string>& output,
    const CgBeadMapping& mapping, const MappedTrajectorySettings& s,
    const BondedTermGroups& terms) {
  if (has_nul(input) || has_nul(output) || has_nul(s.topology))
    return std::unexpected(std::string("trajectory path must not contain a NUL byte"));
  auto format = infer_trajectory_format(input, s.format);
  if (!format) return std::unexpected(format.error());
  auto reader = open_reader(*format, input, s.length_scale.value_or(1.0f));
  if (!reader) return std::unexpected(reader.error());
  // Refers to the object owned by reader, which must stay alive until the frame loop ends.
  core::FrameSource& source = **reader;
  const std::size_t n_atoms = source.n_atoms();

  auto targets = target_atoms(s, n_atoms);
  if (!targets) return std::unexpected(targets.error());
  // From here on, bead lists hold trajectory atom indices, so masses and coordinates can be
  // indexed with them directly.
  auto beads = bead_selection_indices(mapping.bead_atoms, *targets);
  if (!beads) return std::unexpected(beads.error());
  const std::size_t n_beads = mapping.bead_names.size();
  // The number of points per output frame, virtual sites included. Both the radii and the writer
  // need it before the first frame is mapped.
  const std::size_t n_mapped = cg_mapped_coordinate_count(n_beads, terms);

  // Surface radii (nm).
  const double fallback =
      (std::isfinite(s.sasa.fallback_radius_nm) && s.sasa.fallback_radius_nm > 0.0)
          ? s.sasa.fallback_radius_nm
          : kDefaultFallbackRadius;
  std::vector<double> radii;
  if (s.sasa.radii_nm) {
    const auto& r = *s.sasa.radii_nm;
    // With 10 beads and 12 mapped points, a list of 10 or 12 radii is accepted; a list of 10 is
    // padded with the fallback further down.
    if (r.size() != n_mapped && r.size() != n_beads)
      return std::unexpected(
          fmt::format("trajectory_source.sasa.radii_nm length must match mapped coordinate count "
                      "{} or physical bead count {}",
                      n_mapped, n_beads));
    for (std::size_t i = 0; i < r.size(); ++i)
      if (!(std::isfinite(r[i]) && r[i] > 0.0))
        return std::unexpected(fmt::format(
            "trajectory_source.sasa.radii_nm[{}] must be finite and greater than zero", i));
    radii = r;
  } else {
    // The topology is only a help here: if it cannot be read or its atom count differs, radii come
    // from the bead names instead. Mass weighting below treats the same failures as errors.
    std::optional<core::System> top;
    if (s.topology)
      if (auto sys = read_topology(s, nullptr); sys && sys->n_atoms() == n_atoms)
        top = std::move(*sys);
    radii = top ? bead_radii_from_atoms(
                      BeadAtomLists(beads->begin(),
                                    beads->begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(beads->size(), n_beads))),
                      *top, fallback)
                : bead_radii_from_names(mapping.bead_names, fallback);
    if (top && radii.size() < n_beads) radii.resize(n_beads, fallback);
  }
  if (radii.size() < n_mapped) radii.resize(n_mapped, fallback);
  // Computed once and reused for each frame. If no points come back, the surface step is skipped
  // and its series stays empty.
  const auto sphere = cg_sasa_sphere_points(s.sasa.n_sphere_points);

  // Mass weights.
  std::optional<BeadWeights> weights;
  std::optional<std::vector<double>> bead_masses;
  if (s.mass_weighted) {
    if (!s.topology)
      return std::unexpected(std::string("mass-weighted bead centers require topology"));
    auto sys = read_topology(s, &cg_err_mass_weighted_topology);
    if (!sys) return std::unexpected(sys.error());
    if (sys->n_atoms() != n_atoms)
      return std::unexpected(
          fmt::format("topology atom count {} does not match trajectory atom count {}",
                      sys->n_atoms(), n_atoms));
    // Beads, masses and counts all use trajectory numbering here. Dividing by the share count
    // keeps shared atoms from being counted twice: an atom of mass 12 in two beads adds 6 to each
    // bead mass.
    weights = bead_atom_weights(*beads, sys->atoms.mass, bead_share_counts(*beads, n_atoms));
    bead_masses.emplace();
    for (const auto& w : *weights) {
      double m = 0.0;
      for (float x : w) m += x;
      bead_masses->push_back(m);
    }
  }

  // Atom pairs serve the repair before centres are taken, bead pairs the one after virtual sites
  // are built.
  std::vector<ConnectionPair> atom_pairs, bead_pairs;
  if (s.make_whole) {
    // Called even without a topology, so an error it reports still ends the mapping.
    auto pairs = cg_atom_connection_pairs({s.topology, s.topology_format, s.atom_indices}, n_atoms);
    if (!pairs) return std::unexpected(pairs.error());
    // Without a topology there is nothing to follow at atom level.
    if (s.topology) atom_pairs = std::move(*pairs);
    bead_pairs = cg_bead_connection_pairs(terms);
  }

  // A larger chunk costs memory: at four floats per atom, 128 frames of 100,000 atoms take about
  // 205 MB of coordinates.
  const std::size_t chunk = std::max<std::uint64_t>(s.chunk_frames.value_or(128), 1);
  core::FrameChunkBuilder builder = core::FrameChunkBuilder::with_capacity(n_atoms, chunk);

  // Created only after the settings above have passed, so a request refused by them does not touch
  // the output path.
  std::optional<MappedWriter> writer;
  if (output) {
    auto w = MappedWriter::create(*output, n_mapped);
    if (!w) return std::unexpected(w.error());
    writer = std::move(*w);
  }

  // Each set is sized from the same group list that later fills and collects it, so the sets must
  // stay paired with their groups.
  ValueLists constraint_v = cg_empty_value_lists(terms.constraint_groups.size());
  ValueLists bond_v = cg_empty_value_lists(terms.bond_groups.size());
  ValueLists angle_v = cg_empty_value_lists(terms.angle_groups.size());
  ValueLists dihedral_v = cg_empty_value_lists(terms.dihedral_groups.size());
  std::vector<double> rg_series, sasa_series;

  MappedTrajectoryResult result;
  const std::uint64_t start = s.start.value_or(0);
  const std::optional<std::uint64_t> stop = s.stop;
  // At least 1, because the frame test takes a remainder by it.
  const std::uint64_t stride = std::max<std::uint64_t>(s.stride.value_or(1), 1);
  std::vector<float> frame_atoms;
  std::vector<std::array<float, 3>> nm_pos;

  while (true) {
    auto got = source.read_chunk(chunk, builder);
    if (!got) return std::unexpected(got.error().to_string());
    if (*got == 0) break;
    const std::size_t frames = builder.n_frames;
    for (std::size_t f = 0; f < frames; ++f) {
      // frames_read grows only after the whole chunk is done, which makes idx the frame's position
      // in the full trajectory.
      const std::uint64_t idx = result.frames_read + f;
      // Start 10, stop 20 and stride 4 select frames 10, 14 and 18. Testing idx < start first
      // keeps the unsigned subtraction from wrapping.
      if (idx < start || (stop && idx >= *stop) || (idx - start) % stride != 0) continue;
      const core::FrameBox box = f < builder.boxes.size() ? builder.boxes[f] : core::FrameBox{};
      // The optional tells the repair steps that a frame has no box, while the writer always
      // receives a box, default-built if need be.
      const std::optional<core::FrameBox> frame_box =
          f < builder.boxes.size() ? std::optional<core::FrameBox>(box) : std::nullopt;
      // Frames lie one after another in the chunk, so with 100 atoms, frame 2 starts at entry 200.
      // The pointer is good only until the builder is filled again.
      const float* lanes = reinterpret_cast<const float*>(builder.coords.data() + f * n_atoms);
      // Must come before the centres are taken: in a box of length 100, bonded atoms at 1 and 99
      // would otherwise average to 50, the middle of the box, instead of its edge. The work is
      // done on a copy, and lanes then points into frame_atoms.
      if (s.make_whole && !atom_pairs.empty()) {
        frame_atoms.assign(lanes, lanes + 4 * n_atoms);
        auto whole = make_frame_atoms_whole(frame_atoms, atom_pairs, frame_box);
        if (!whole) return std::unexpected(whole.error());
        frame_atoms = std::move(*whole);
        lanes = frame_atoms.data();
      }
      MappedCoords pos =
          weighted_bead_centres(*beads, 0, weights ? &*weights : nullptr, lanes, n_atoms);
      // Bead atom lists and bead names are counted separately, so this fixes the number of
      // physical beads at n_beads before sites are built. Added entries are zero.
      pos.resize(n_beads);
      if (auto vs = cg_build_virtual_sites(pos, terms, bead_masses ? &*bead_masses : nullptr); !vs)
        return std::unexpected(vs.error());
      // A second repair at bead level, since whole beads can still lie on opposite sides of the
      // box. It replaces pos before anything is stored, measured or written.
      if (s.make_whole) {
        auto whole = make_molecules_whole(pos, bead_pairs, frame_box);
        if (!whole) return std::unexpected(whole.error());
        pos = std::move(*whole);
      }
      // The first selected frame, not the first in the file, kept in the units of pos.
      if (!result.first_frame) result.first_frame = pos;

      // Rg and surface in nm, like the radii and probe.
      nm_pos.resize(pos.size());
      for (std::size_t i = 0; i < pos.size(); ++i)
        for (int k = 0; k < 3; ++k) nm_pos[i][k] = static_cast<float>(pos[i][k] * kAngstromToNm);
      if (auto rg = cg_frame_radius_of_gyration(nm_pos, bead_masses ? &*bead_masses : nullptr))
        cg_push_finite(rg_series, *rg);
      if (sphere) {
        // Only physical beads enter the surface, so virtual sites add no area. The minimum also
        // keeps both iterator ranges within their vectors.
        const std::size_t n = std::min({nm_pos.size(), n_beads, radii.size()});
        MappedCoords head(nm_pos.begin(), nm_pos.begin() + static_cast<std::ptrdiff_t>(n));
        std::vector<double> head_r(radii.begin(), radii.begin() + static_cast<std::ptrdiff_t>(n));
        if (auto area = cg_frame_sasa(head, head_r, s.sasa.probe_radius_nm, *sphere))
          cg_push_finite(sasa_series, *area);
      }
      // Measured on the repaired coordinates, so a bond across the box edge does not come out as
      // nearly a box length. Lengths stay unscaled here.
      cg_measure_bonds(constraint_v, terms.constraint_groups, pos);
      cg_measure_bonds(bond_v, terms.bond_groups, pos);
      cg_measure_angles(angle_v, terms.angle_groups, pos);
      cg_measure_dihedrals(dihedral_v, terms.dihedral_groups, pos);

      if (writer) {
        // Raised when a second selected frame turns up, after the first has already been written.
        if (writer->kind() == "cpt" && result.frames_written >= 1)
          return std::unexpected(
              std::string("mapped trajectory output format cpt supports exactly one selected "
                          "frame; use start/stop/stride "
                          "to select one frame"));
        // Stays empty when the source gave no time, so the writer can tell an unknown time from
        // time zero.
        std::optional<float> time;
        if (builder.time_seen && f < builder.time_ps.size()) time = builder.time_ps[f];
        // The step written is the frame's index in the input, so the selection 10, 14, 18 keeps
        // those numbers in the output.
        if (auto w = writer->write(pos, box, idx, time); !w) return std::unexpected(w.error());
        ++result.frames_written;
      }
    }
    result.frames_read += frames;
    // Reading stops at chunk boundaries: with stop 200 and chunks of 128, two full chunks are read
    // and frames_read ends at 256.
    if (stop && result.frames_read >= *stop) break;
  }
  // A failure to finish the file fails the whole call, and the samples gathered so far are not
  // returned.
  if (writer)
    if (auto c = writer->close(); !c) return std::unexpected(c.error());

  // Constraint samples are moved because this is their last use; they get a series but no
  // statistics.
  result.constraint_series =
      cg_collect_group_series(terms.constraint_groups, std::move(constraint_v));
  // Bond, angle and dihedral samples are copied here because the statistics below consume the
  // originals. Moving them at this point would leave the statistics empty.
  result.bond_series = cg_collect_group_series(terms.bond_groups, ValueLists(bond_v));
  result.angle_series = cg_collect_group_series(terms.angle_groups, ValueLists(angle_v));
  result.dihedral_series = cg_collect_group_series(terms.dihedral_groups, ValueLists(dihedral_v));
  // Only bond samples are rescaled, to nanometres; angles and dihedrals keep their values through
  // a scale of 1. The key lengths 2, 3 and 4 are the numbers of beads in a bond, angle and
  // dihedral.
  auto stats = cg_summarize_bonded_samples(
      as_samples<2>(cg_member_value_map(MemberKeyKind::Bond, terms.bond_groups, std::move(bond_v)),
                    kAngstromToNm),
      as_samples<3>(
          cg_member_value_map(MemberKeyKind::Angle, terms.angle_groups, std::move(angle_v)), 1.0),
      as_samples<4>(cg_member_value_map(MemberKeyKind::Dihedral, terms.dihedral_groups,
                                        std::move(dihedral_v)),
                    1.0));
  result.bond_stats = std::move(stats.bonds);
  result.angle_stats = std::move(stats.angles);
  result.dihedral_stats = std::move(stats.dihedrals);
  result.rg_summary = cg_series_summary(std::move(rg_series));
  result.sasa_summary = cg_series_summary(std::move(sasa_series));
  return result;
}

}  // namespace kelm::cg
