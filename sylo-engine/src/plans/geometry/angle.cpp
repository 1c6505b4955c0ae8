/*
 * Turns atom groups into per-frame angles, dihedrals, displacement vectors and centres. A plan
 * reduces its groups to centres, applies the periodic setting where it has one, and appends floats
 * to a buffer that init empties and finalize hands over. The multi-group and vector plans can read
 * packed chunks holding just the atoms in io_indices; init builds that list along with the group
 * positions inside it, so it must run before process_chunk_selected, which checks the caller's
 * list against it. DihedralRmsPlan also keeps reference angles, taken from the topology or the
 * first frame seen.
 */
#include "sylo/engine/plans/geometry/angle.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "sylo/core/box.hpp"
#include "sylo/core/centers.hpp"
#include "sylo/engine/plans/analysis/contract.hpp"
#include "sylo/engine/plans/geometry/kernels.hpp"

namespace sylo::engine {

namespace {

using core::TrajError;
using core::TrajResult;
using core::Vec3d;

// Stops at the first selection with an index outside n and returns that error.
[[nodiscard]] TrajResult<void> check_all(std::span<const core::Selection> sels, std::size_t n) {
  for (const auto& s : sels)
    if (auto r = check_group_bounds(s.view(), n); !r) return r;
  return {};
}

// The vertex is b: both arms start there and are imaged separately before the angle is taken. If
// imaging changes nothing, a (1, 0, 0), b (0, 0, 0), c (0, 1, 0) is a right angle.
float angle_of(const Vec3d& a, const Vec3d& b, const Vec3d& c, const FrameImage& image,
               bool degrees) {
  return core::vector_angle(image.apply(sub3(a, b)), image.apply(sub3(c, b)), degrees);
}

}  // namespace

// -------------------------------------------------------------------- AnglePlan

TrajResult<void> AnglePlan::init(const core::System& sys, Device) {
  values.clear();
  masses_ = padded_masses(sys);
  const core::Selection s[3] = {sel_a, sel_b, sel_c};
  if (auto r = check_all(s, sys.n_atoms()); !r) return r;
  return refuse_weightless("angle", s, sys, mass_weighted);
}

TrajResult<void> AnglePlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                          Device) {
  const core::Selection s[3] = {sel_a, sel_b, sel_c};
  // Checked per chunk because a chunk can hold a different number of atoms than the topology; the
  // same indices also read masses_.
  if (auto r = check_all(s, std::min(chunk.n_atoms, masses_.size())); !r) return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    Vec3d c[3];
    // The centre calls receive no periodic setting. Imaging acts only on the differences between
    // finished centres, in angle_of.
    for (int k = 0; k < 3; ++k)
      c[k] = core::center_of_selection_in_frame(chunk, f, s[k].view(), masses_, mass_weighted);
    auto image = pbc_image_for(pbc, chunk, f);
    if (!image) return core::traj_fail(std::move(image.error()));
    values.push_back(angle_of(c[0], c[1], c[2], *image, degrees));
  }
  return {};
}

TrajResult<PlanOutput> AnglePlan::finalize() {
  // exchange hands over the buffer and leaves values empty in one step.
  return PlanOutput(out::Series{std::exchange(values, {})});
}

// ----------------------------------------------------------------- DihedralPlan

TrajResult<void> DihedralPlan::init(const core::System& sys, Device) {
  values.clear();
  masses_ = padded_masses(sys);
  const core::Selection s[4] = {sel_a, sel_b, sel_c, sel_d};
  if (auto r = check_all(s, sys.n_atoms()); !r) return r;
  return refuse_weightless("dihedral", s, sys, mass_weighted);
}

TrajResult<void> DihedralPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                             Device) {
  const core::Selection s[4] = {sel_a, sel_b, sel_c, sel_d};
  if (auto r = check_all(s, std::min(chunk.n_atoms, masses_.size())); !r) return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    Vec3d c[4];
    for (int k = 0; k < 4; ++k)
      c[k] = core::center_of_selection_in_frame(chunk, f, s[k].view(), masses_, mass_weighted);
    // Gets the chunk and frame number as well as the centres, since the periodic setting is
    // resolved inside this call. An error there ends the chunk, with the values of earlier frames
    // already appended.
    auto v = geom_dihedral(c[0], c[1], c[2], c[3], pbc, &chunk, f, degrees, range360);
    if (!v) return core::traj_fail(std::move(v.error()));
    values.push_back(*v);
  }
  return {};
}

TrajResult<PlanOutput> DihedralPlan::finalize() {
  return PlanOutput(out::Series{std::exchange(values, {})});
}

// -------------------------------------------------------------- MultiGroupPlan

template <std::size_t N>
TrajResult<void> MultiGroupPlan<N>::init(const core::System& sys, Device) {
  values.clear();
  n_frames = 0;
  selected_io = true;
  GroupLayoutBuilder b;
  group_local.clear();
  group_local.reserve(groups.size());
  for (const auto& g : groups) {
    std::array<std::vector<std::uint32_t>, N> local;
    for (std::size_t k = 0; k < N; ++k) local[k] = b.add(g[k].view());
    group_local.push_back(std::move(local));
  }
  // Taken only after the last add, when the list covers every group.
  io_indices = b.take_indices();
  io_masses = masses_of(sys, io_indices);
  // Emptied so that the first whole-frame chunk rebuilds the table from the current system.
  full_masses_.clear();
  for (const auto& g : groups)
    if (auto r = refuse_weightless(N == 3 ? "multi_angle" : "multi_dihedral", g, sys,
                                   mass_weighted);
        !r)
      return r;
  return {};
}

template <std::size_t N>
TrajResult<void> MultiGroupPlan<N>::run_frames(const core::FrameChunk& chunk, bool selected) {
  // With no groups the frames are still counted, so finalize returns n_frames rows of zero
  // columns. The box is not consulted in this case.
  if (groups.empty()) {
    n_frames += chunk.n_frames;
    return {};
  }
  const std::span<const float> masses = selected ? std::span<const float>(io_masses) : full_masses_;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // The image depends on the frame alone, so it is fetched once and reused for every group.
    auto image = pbc_image_for(pbc, chunk, f);
    if (!image) return core::traj_fail(std::move(image.error()));
    for (std::size_t g = 0; g < groups.size(); ++g) {
      Vec3d c[N];
      for (std::size_t k = 0; k < N; ++k) {
        const std::span<const std::uint32_t> pos =
            selected ? std::span<const std::uint32_t>(group_local[g][k]) : groups[g][k].view();
        c[k] = core::center_of_selection_in_frame(chunk, f, pos, masses, mass_weighted);
      }
      // A compile-time branch is needed: the dihedral arm reads c[3], which does not exist when N
      // is 3.
      if constexpr (N == 3)
        values.push_back(angle_of(c[0], c[1], c[2], *image, degrees));
      else
        values.push_back(dihedral_of_points(c[0], c[1], c[2], c[3], &*image, degrees, range360));
    }
  }
  // Added once the whole chunk has succeeded, so an error return leaves the count where it was.
  n_frames += chunk.n_frames;
  return {};
}

template <std::size_t N>
TrajResult<void> MultiGroupPlan<N>::process_chunk_selected(const core::FrameChunk& chunk,
                                                           std::span<const std::uint32_t> sel,
                                                           const core::System&, Device) {
  if (auto r = check_selected_io(N == 3 ? "multi_angle" : "multi_dihedral", sel, io_indices); !r)
    return r;
  return run_frames(chunk, true);
}

template <std::size_t N>
TrajResult<void> MultiGroupPlan<N>::process_chunk(const core::FrameChunk& chunk,
                                                  const core::System& sys, Device) {
  // Built on first use, so runs that only see packed chunks never pay for the full mass table.
  if (full_masses_.empty()) full_masses_ = padded_masses(sys);
  // io_indices was gathered from every group in init, so this single check stands in for one check
  // per group.
  if (auto r = check_group_bounds(io_indices, std::min(chunk.n_atoms, full_masses_.size())); !r)
    return r;
  return run_frames(chunk, false);
}

template <std::size_t N>
TrajResult<PlanOutput> MultiGroupPlan<N>::finalize() {
  return PlanOutput(
      out::Matrix{std::exchange(values, {}), static_cast<std::size_t>(n_frames), groups.size()});
}

// The member templates are defined in this source file, so other translation units can link only
// against the sizes instantiated here. A further size would also need new branches, since the code
// treats anything other than 3 as a dihedral.
template struct MultiGroupPlan<3>;
template struct MultiGroupPlan<4>;

MultiAnglePlan multi_angle_plan_configure(std::vector<std::array<core::Selection, 3>> triplets,
                                          bool mass_weighted, PbcMode pbc, bool degrees) {
  MultiAnglePlan p;
  p.groups = std::move(triplets);
  p.mass_weighted = mass_weighted;
  p.pbc = pbc;
  p.degrees = degrees;
  return p;
}

// Fills the settings for both dihedral group plans, which have the same field names but are
// separate types to the caller.
template <class P>
static P dihedral_groups_plan(std::vector<std::array<core::Selection, 4>> groups,
                              bool mass_weighted, PbcMode pbc, bool degrees, bool range360) {
  P p;
  p.groups = std::move(groups);
  p.mass_weighted = mass_weighted;
  p.pbc = pbc;
  p.degrees = degrees;
  p.range360 = range360;
  return p;
}

MultiDihedralPlan multi_dihedral_plan_configure(std::vector<std::array<core::Selection, 4>> groups,
                                                bool mass_weighted, PbcMode pbc, bool degrees,
                                                bool range360) {
  return dihedral_groups_plan<MultiDihedralPlan>(std::move(groups), mass_weighted, pbc, degrees,
                                                 range360);
}

PermuteDihedralsPlan permute_dihedrals_plan_configure(
    std::vector<std::array<core::Selection, 4>> groups, bool mass_weighted, PbcMode pbc,
    bool degrees, bool range360) {
  return dihedral_groups_plan<PermuteDihedralsPlan>(std::move(groups), mass_weighted, pbc, degrees,
                                                    range360);
}

// -------------------------------------------------------------- DihedralRmsPlan

DihedralRmsPlan dihedral_rms_plan_configure(std::vector<std::array<core::Selection, 4>> groups,
                                            ReferenceMode reference, bool mass_weighted,
                                            PbcMode pbc, bool degrees, bool range360) {
  DihedralRmsPlan p;
  p.groups = std::move(groups);
  p.reference = reference;
  p.mass_weighted = mass_weighted;
  p.pbc = pbc;
  p.degrees = degrees;
  p.range360 = range360;
  return p;
}

// FirstFrame mode leaves reference_values unset for process_chunk to fill. Otherwise the reference
// angles are computed here from the topology coordinates, one per group and in group order.
TrajResult<void> DihedralRmsPlan::init(const core::System& sys, Device) {
  values.clear();
  reference_values.reset();
  masses_ = padded_masses(sys);
  for (const auto& g : groups)
    if (auto r = check_all(g, sys.n_atoms()); !r) return r;
  for (const auto& g : groups)
    if (auto r = refuse_weightless("dihedral_rms", g, sys, mass_weighted); !r) return r;
  if (reference == ReferenceMode::FirstFrame) return {};
  if (!sys.positions0) return core::traj_fail(TrajError::mismatch("no topology reference coords"));
  const auto& ref = *sys.positions0;
  std::vector<float> refs;
  refs.reserve(groups.size());
  for (const auto& g : groups) {
    // The topology coordinates have their own length, so the groups are checked against it as well
    // as against n_atoms.
    if (auto r = check_all(g, ref.size()); !r) return r;
    Vec3d c[4];
    for (int k = 0; k < 4; ++k)
      c[k] = core::center_of_selection_in_coords(ref, g[k].view(), masses_, mass_weighted);
    // The null image means the reference angles are computed without periodic imaging, as no frame
    // is involved at this point.
    refs.push_back(dihedral_of_points(c[0], c[1], c[2], c[3], nullptr, degrees, range360));
  }
  reference_values = std::move(refs);
  return {};
}

// Overwrites out with one dihedral per group. process_chunk passes scratch_, so its storage is
// reused from frame to frame.
TrajResult<void> DihedralRmsPlan::dihedrals_of(const core::FrameChunk& chunk, std::size_t f,
                                               std::vector<float>& out) const {
  out.clear();
  auto image = pbc_image_for(pbc, chunk, f);
  if (!image) return core::traj_fail(std::move(image.error()));
  for (const auto& g : groups) {
    Vec3d c[4];
    for (int k = 0; k < 4; ++k)
      c[k] = core::center_of_selection_in_frame(chunk, f, g[k].view(), masses_, mass_weighted);
    out.push_back(dihedral_of_points(c[0], c[1], c[2], c[3], &*image, degrees, range360));
  }
  return {};
}

TrajResult<void> DihedralRmsPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                Device) {
  // No groups means no deviation: each frame reports 0. Returning here also keeps the mean below
  // from dividing by zero groups.
  if (groups.empty()) {
    values.insert(values.end(), chunk.n_frames, 0.0f);
    return {};
  }
  for (const auto& g : groups)
    if (auto r = check_all(g, std::min(chunk.n_atoms, masses_.size())); !r) return r;
  // An empty chunk cannot supply the reference, so the wait continues. Once captured, frame 0
  // still passes through the loop below and is compared with itself.
  if (!reference_values && reference == ReferenceMode::FirstFrame) {
    if (chunk.n_frames == 0) return {};
    std::vector<float> refs;
    if (auto r = dihedrals_of(chunk, 0, refs); !r) return r;
    reference_values = std::move(refs);
  }
  if (!reference_values) return core::traj_fail(TrajError::mismatch("reference not initialized"));
  // The period has to be in the same unit as the stored angles, which the degrees flag decides in
  // dihedrals_of.
  const double period = degrees ? 360.0 : 6.283185307179586;
  const auto& ref = *reference_values;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = dihedrals_of(chunk, f, scratch_); !r) return r;
    double sum = 0.0;
    for (std::size_t i = 0; i < scratch_.size(); ++i) {
      // Wraps the difference to within half a period of zero, so angles on either side of the cut
      // count as close. In degrees, 170 against -170 is 340; adding 180 gives 520, fmod leaves
      // 160, and subtracting 180 gives -20.
      double d = std::fmod(static_cast<double>(scratch_[i]) - ref[i] + period / 2, period);
      // fmod keeps the sign of its first argument. For -170 against 170 it returns -160, which
      // becomes 200 here and 20 after the shift back.
      if (d < 0) d += period;
      d -= period / 2;
      sum += d * d;
    }
    values.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(groups.size()))));
  }
  return {};
}

TrajResult<PlanOutput> DihedralRmsPlan::finalize() {
  return PlanOutput(out::Series{std::exchange(values, {})});
}

// ------------------------------------------------------------------- VectorPlan

TrajResult<void> VectorPlan::init(const core::System&, Device) {
  GroupLayoutBuilder b;
  a_local = b.add(sel_a.view());
  b_local = b.add(sel_b.view());
  io_indices = b.take_indices();
  values.clear();
  n_frames = 0;
  return {};
}

TrajResult<void> VectorPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                    std::span<const std::uint32_t> sel,
                                                    const core::System& sys, Device) {
  if (auto r = check_selected_io("vector", sel, io_indices); !r) return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // The positions are local to the packed chunk, while sys.atoms.mass is the system's own table;
    // io_indices is passed along to connect the two.
    const Vec3d ca = center_of_group_in_selected_frame(chunk, f, a_local, io_indices,
                                                       sys.atoms.mass, mass_weighted);
    const Vec3d cb = center_of_group_in_selected_frame(chunk, f, b_local, io_indices,
                                                       sys.atoms.mass, mass_weighted);
    // The vector points from group a to group b.
    Vec3d d = sub3(cb, ca);
    // Only the orthorhombic mode wraps; under any other setting the plain difference is stored.
    if (pbc == PbcMode::Orthorhombic) {
      auto l = frame_box_lengths(chunk, f);
      if (!l) return core::traj_fail(std::move(l.error()));
      wrap_orthorhombic(d, *l);
    }
    for (int k = 0; k < 3; ++k) values.push_back(static_cast<float>(d[k]));
    ++n_frames;
  }
  return {};
}

// Whole frames come only when both groups are empty: origin centres.
TrajResult<void> VectorPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                           Device) {
  if (!io_indices.empty())
    return core::traj_fail(TrajError::invalid("vector reads selected atoms only"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // The result is zero whatever the box, but the lengths are still requested so that a frame
    // without a usable box fails here as it does in process_chunk_selected.
    if (pbc == PbcMode::Orthorhombic)
      if (auto l = frame_box_lengths(chunk, f); !l) return core::traj_fail(std::move(l.error()));
    values.insert(values.end(), 3, 0.0f);
    ++n_frames;
  }
  return {};
}

TrajResult<PlanOutput> VectorPlan::finalize() {
  return PlanOutput(out::Matrix{std::exchange(values, {}), static_cast<std::size_t>(n_frames), 3});
}

// -------------------------------------------------------------- MultiVectorPlan

MultiVectorPlan multi_vector_plan_configure(std::vector<VectorCommand> commands) {
  MultiVectorPlan p;
  // Runs before commands is moved into the plan. A single orthorhombic Between command is enough
  // to set uses_pbc; Center commands have no say in it.
  for (const auto& c : commands)
    if (const auto* b = std::get_if<VectorCommand::Between>(&c.value);
        b && b->pbc == PbcMode::Orthorhombic)
      p.uses_pbc = true;
  p.commands = std::move(commands);
  return p;
}

// Reserves room for three floats per command and frame: 2 commands and a hint of 1000 reserve
// 6000. It uses commands.size(), so the commands must already be in place.
void MultiVectorPlan::set_frame_hint(std::optional<std::size_t> hint) {
  if (!hint) return;
  const std::size_t per = commands.size() * 3;
  // Dividing instead of multiplying keeps *hint * per from wrapping round to a small, wrong size.
  if (per != 0 && *hint > values.max_size() / per) return;
  try {
    values.reserve(*hint * per);
  } catch (...) {
    // A hint too large to honour reserves nothing.
  }
}

// Translates the commands into Local entries, in the same order, whose groups are positions in one
// shared io_indices list. Command order therefore fixes the column order of the output.
TrajResult<void> MultiVectorPlan::init(const core::System&, Device) {
  GroupLayoutBuilder b;
  local_commands.clear();
  local_commands.reserve(commands.size());
  for (const auto& c : commands) {
    Local l;
    if (const auto* ce = std::get_if<VectorCommand::Center>(&c.value)) {
      l.a = b.add(ce->group.view());
      l.mass_weighted = ce->mass_weighted;
    } else {
      // std::get throws if the command holds neither alternative, so a new kind of command needs
      // its own branch here.
      const auto& be = std::get<VectorCommand::Between>(c.value);
      l.a = b.add(be.group_a.view());
      l.b = b.add(be.group_b.view());
      l.between = true;
      l.mass_weighted = be.mass_weighted;
      l.pbc = be.pbc;
    }
    local_commands.push_back(std::move(l));
  }
  io_indices = b.take_indices();
  // clear keeps the capacity, so space reserved by set_frame_hint survives init.
  values.clear();
  n_frames = 0;
  return {};
}

TrajResult<void> MultiVectorPlan::run_frames(const core::FrameChunk& chunk,
                                             const core::System& sys) {
  // Without commands the frames are still counted, giving a matrix with rows but no columns.
  if (commands.empty()) {
    n_frames += chunk.n_frames;
    return {};
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    for (const Local& c : local_commands) {
      const Vec3d ca = center_of_group_in_selected_frame(chunk, f, c.a, io_indices, sys.atoms.mass,
                                                         c.mass_weighted);
      // A Center command outputs this value as it stands. A Between command replaces it with the
      // vector from group a to group b.
      Vec3d v = ca;
      if (c.between) {
        const Vec3d cb = center_of_group_in_selected_frame(chunk, f, c.b, io_indices,
                                                           sys.atoms.mass, c.mass_weighted);
        v = sub3(cb, ca);
        // The pbc setting belongs to the command, so wrapped and unwrapped vectors can share a
        // row.
        if (c.pbc == PbcMode::Orthorhombic) {
          auto l = frame_box_lengths(chunk, f);
          if (!l) return core::traj_fail(std::move(l.error()));
          wrap_orthorhombic(v, *l);
        }
      }
      for (int k = 0; k < 3; ++k) values.push_back(static_cast<float>(v[k]));
    }
    ++n_frames;
  }
  return {};
}

TrajResult<void> MultiVectorPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                         std::span<const std::uint32_t> sel,
                                                         const core::System& sys, Device) {
  if (auto r = check_selected_io("multi_vector", sel, io_indices); !r) return r;
  return run_frames(chunk, sys);
}

// Whole frames come only when no command has an atom: every group is empty.
TrajResult<void> MultiVectorPlan::process_chunk(const core::FrameChunk& chunk,
                                                const core::System& sys, Device) {
  // Local positions only make sense in a packed chunk; in a whole frame they would pick other
  // atoms.
  if (!io_indices.empty())
    return core::traj_fail(TrajError::invalid("multi_vector reads selected atoms only"));
  return run_frames(chunk, sys);
}

// Each command takes three adjacent columns, so command i starts at column 3 * i.
TrajResult<PlanOutput> MultiVectorPlan::finalize() {
  return PlanOutput(out::Matrix{std::exchange(values, {}), static_cast<std::size_t>(n_frames),
                                commands.size() * 3});
}

// ------------------------------------------------------------------- CenterPlan

TrajResult<void> CenterPlan::init(const core::System& sys, Device) {
  out.clear();
  n_frames = 0;
  masses_ = padded_masses(sys);
  if (auto r = check_group_bounds(selection.view(), sys.n_atoms()); !r) return r;
  return refuse_weightless("center_of_mass", selection, sys, weighted_,
                           "use PyCenterOfGeometryPlan");
}

TrajResult<void> CenterPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                           Device) {
  // The limit is the shorter of frame and mass table, because the same index reads both.
  if (auto r = check_group_bounds(selection.view(), std::min(chunk.n_atoms, masses_.size())); !r)
    return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec3d c =
        core::center_of_selection_in_frame(chunk, f, selection.view(), masses_, weighted_);
    // Three floats per frame, matching the column count declared in finalize.
    for (int k = 0; k < 3; ++k) out.push_back(static_cast<float>(c[k]));
    ++n_frames;
  }
  return {};
}

TrajResult<PlanOutput> CenterPlan::finalize() {
  return PlanOutput(out::Matrix{std::exchange(out, {}), static_cast<std::size_t>(n_frames), 3});
}

}  // namespace sylo::engine
