/*
 * Finds the smallest atom distance between each pair of residues in a frame and averages these
 * over the run into a symmetric matrix, optionally keeping the frame matrices and counting contact
 * atoms. init groups the selection into residues and sizes the accumulators, frame_matrix adds
 * frames to them, and finalize divides by the frame count. For a split run, take_partial hands
 * over one plan's accumulators and absorb_partial adds them to another plan set up with the same
 * selection and options. Parts have to be absorbed in run order, because kept frames are appended.
 * finalize moves the kept frames out, so a new run begins with init.
 */
#include "sylo/engine/plans/analysis/mdmat.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "sylo/core/box.hpp"
#include "sylo/core/source.hpp"
#include "plan_math.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

}  // namespace

core::TrajResult<void> MdmatPlan::init(const core::System& sys, Device) {
  frame_matrices_.clear();
  frame_times_.clear();
  frame_timed_.clear();
  sums_.clear();
  contact_counts_.clear();
  frames_ = 0;
  had_box_ = false;
  residues_.clear();
  system_atoms_ = sys.n_atoms();
  if (!detail::finite_positive(truncate))
    return traj_fail(TrajError::parse("mdmat truncate must be finite and > 0"));
  if (!detail::finite_positive(length_scale))
    return traj_fail(TrajError::parse("mdmat length_scale must be finite and > 0"));
  const auto sel = selection.view();
  if (auto r = core::io_check_selection_bounds(sel, sys.n_atoms()); !r) return r;
  if (!sel.empty()) {
    std::unordered_map<std::uint32_t, std::uint64_t> slot;
    // Maps an atom to its position in the selection. emplace keeps the first position of a
    // duplicate, so a repeated atom is not entered twice.
    for (std::size_t i = 0; i < sel.size(); ++i) slot.emplace(sel[i], i);
    const auto& t = sys.atoms;
    const std::size_t n = sys.n_atoms();
    // A column too short for the atom yields 0, so grouping falls back on the remaining columns.
    auto key = [&](std::size_t a) {
      return std::tuple{a < t.chain.size() ? t.chain[a] : 0u, a < t.resid.size() ? t.resid[a] : 0,
                        a < t.resname.size() ? t.resname[a] : 0u};
    };
    // A residue is an unbroken run of atoms with equal keys. The same key appearing again after
    // another residue starts a new entry, and residues follow system order, not selection order.
    for (std::size_t start = 0; start < n;) {
      std::size_t end = start + 1;
      while (end < n && key(end) == key(start)) ++end;
      MdmatResidue r;
      for (std::size_t a = start; a < end; ++a)
        if (auto it = slot.find(static_cast<std::uint32_t>(a)); it != slot.end()) {
          // Both indices are kept because a chunk may hold the whole system or just the selected
          // atoms; frame_matrix picks the one that fits.
          r.atom_indices.push_back(a);
          r.chunk_slots.push_back(it->second);
        }
      if (!r.atom_indices.empty()) {
        const auto [chain, resid, resname] = key(start);
        const auto name = sys.strings.text_of(resname);
        r.label = std::string(name ? *name : "RES") + ":" + std::to_string(resid);
        residues_.push_back(std::move(r));
      }
      start = end;
    }
  }
  const std::size_t R = residues_.size();
  sums_.assign(R * R, 0.0);
  // One row per residue and one column per selection slot, counting the frames in which that atom
  // touched the residue.
  if (include_contacts) contact_counts_.assign(R * sel.size(), 0);
  return {};
}

core::TrajResult<void> MdmatPlan::frame_matrix(const core::FrameChunk& chunk, bool selected) {
  const std::size_t R = residues_.size();
  if (R == 0 || chunk.n_frames == 0) return {};
  const std::size_t n_sel = selection.size();
  if (chunk.n_atoms != (selected ? n_sel : system_atoms_))
    return traj_fail(TrajError::mismatch("mdmat chunk does not match its atom selection"));
  // Distances are compared in coordinate units, so the cutoff is converted once: truncate 1.5 with
  // length_scale 0.1 becomes 15, and 225 squared.
  const double thr = truncate / length_scale;
  const double thr2 = thr * thr;
  // Without contacts this is 0, so the skip below depends on best alone.
  const double reach2 = include_contacts ? thr2 : 0.0;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const core::FrameBox box = chunk.frame_box(f);
    if (!box.is_none()) had_box_ = true;
    auto image = core::MinimumImage::of(box);
    if (!image) return traj_fail(image.error());
    const bool cell = image->triclinic();
    const bool timed = chunk.frame_timed(f);
    const float label = timed ? (*chunk.time_ps)[f] : static_cast<float>(frames_);
    float* fm = nullptr;
    if (include_frames) {
      // Growing the vector can move its storage, so fm is taken afterwards. The zero fill also
      // supplies the diagonal, which the pair loop never writes.
      frame_matrices_.resize(frame_matrices_.size() + R * R, 0.0f);
      frame_times_.push_back(label);
      frame_timed_.push_back(timed ? 1 : 0);
      fm = frame_matrices_.data() + frame_matrices_.size() - R * R;
    }
    // Flags are reset per frame so that an atom touching a residue through several partners counts
    // once in that frame.
    if (include_contacts) contact_flags_.assign(R * n_sel, 0);
    const auto frame = chunk.frame_coords(f);
    auto pos = [&](const MdmatResidue& r, std::size_t k) -> const core::Float4& {
      return frame[selected ? r.chunk_slots[k] : r.atom_indices[k]];
    };
    for (std::size_t i = 0; i < R; ++i)
      for (std::size_t j = i + 1; j < R; ++j) {
        const MdmatResidue& ri = residues_[i];
        const MdmatResidue& rj = residues_[j];
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t a = 0; a < ri.atom_indices.size(); ++a) {
          const core::Float4& pa = pos(ri, a);
          for (std::size_t b = 0; b < rj.atom_indices.size(); ++b) {
            const core::Float4& pb = pos(rj, b);
            core::Vec3d d{static_cast<double>(pb.x) - pa.x, static_cast<double>(pb.y) - pa.y,
                          static_cast<double>(pb.z) - pa.z};
            double d2;
            if (cell) {
              // A pair whose every image is as long as the pair's minimum and
              // the contact distance changes neither.
              const core::Vec3d df = image->fractions(d);
              const double low = image->floor2(df);
              // Both tests are needed: with best at 4 and reach2 at 9, a pair whose floor is 6
              // cannot lower the minimum but may still be a contact, so it is measured.
              if (low >= best && low >= reach2) continue;
              d2 = image->length2(d, df);
            } else {
              d = image->apply(d);
              d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            }
            best = std::min(best, d2);
            if (include_contacts && d2 < thr2) {
              // Row i marks atoms of residue j and row j marks atoms of residue i, so each row
              // lists foreign atoms near that residue.
              contact_flags_[i * n_sel + rj.chunk_slots[b]] = 1;
              contact_flags_[j * n_sel + ri.chunk_slots[a]] = 1;
            }
          }
        }
        // The root and the scaling are applied once per residue pair, after the search over
        // squared distances.
        const float D = static_cast<float>(std::sqrt(best) * length_scale);
        sums_[i * R + j] += D;
        sums_[j * R + i] += D;
        if (fm) fm[i * R + j] = fm[j * R + i] = D;
      }
    if (include_contacts)
      for (std::size_t k = 0; k < contact_flags_.size(); ++k)
        contact_counts_[k] += contact_flags_[k];
    ++frames_;
  }
  return {};
}

core::TrajResult<PlanPartial> MdmatPlan::take_partial() {
  PlanPartial p;
  p.put("frames", frames_);
  p.put("had_box", std::uint64_t{had_box_ ? 1u : 0u});
  // sums_ is left empty here, so init has to run before this plan accepts more frames.
  p.put("sums", std::exchange(sums_, {}));
  p.put("contact_counts", std::vector<std::uint64_t>(contact_counts_.begin(), contact_counts_.end()));
  p.put("frame_matrices", std::vector<double>(frame_matrices_.begin(), frame_matrices_.end()));
  p.put("frame_times", std::vector<double>(frame_times_.begin(), frame_times_.end()));
  p.put("frame_timed", std::exchange(frame_timed_, {}));
  return p;
}

core::TrajResult<void> MdmatPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader in(part, "mdmat");
  const std::size_t R = residues_.size();
  // Each field is read and its size checked before an accumulator changes, so a malformed part is
  // refused without leaving half of it added.
  auto frames = in.count("frames");
  if (!frames) return traj_fail(frames.error());
  auto box = in.count("had_box");
  if (!box) return traj_fail(box.error());
  auto sums = in.sums("sums", sums_.size());
  if (!sums) return traj_fail(sums.error());
  auto contacts = in.counts("contact_counts", contact_counts_.size());
  if (!contacts) return traj_fail(contacts.error());
  // A plan that keeps no frames expects these three fields to be empty.
  const std::size_t kept = include_frames ? static_cast<std::size_t>(*frames) : 0;
  auto matrices = in.sums("frame_matrices", kept * R * R);
  if (!matrices) return traj_fail(matrices.error());
  auto times = in.sums("frame_times", kept);
  if (!times) return traj_fail(times.error());
  auto timed = in.counts("frame_timed", kept);
  if (!timed) return traj_fail(timed.error());
  if (auto r = add_into(sums_, **sums, "mdmat"); !r) return r;
  for (std::size_t k = 0; k < contact_counts_.size(); ++k)
    contact_counts_[k] += static_cast<std::uint32_t>((**contacts)[k]);
  for (double v : **matrices) frame_matrices_.push_back(static_cast<float>(v));
  // frames_ still holds the count before this part, so it may only be advanced after the loop.
  // With 100 frames already absorbed, an untimed third frame of the part is labelled 102.
  for (std::size_t k = 0; k < kept; ++k) {
    // A frame without a time is labelled by its place in the whole run.
    const bool has_time = (**timed)[k] != 0;
    frame_times_.push_back(has_time ? static_cast<float>((**times)[k])
                                    : static_cast<float>(frames_ + k));
    frame_timed_.push_back(has_time ? 1 : 0);
  }
  frames_ += *frames;
  had_box_ = had_box_ || *box != 0;
  return {};
}

core::TrajResult<PlanOutput> MdmatPlan::finalize() {
  const std::size_t R = residues_.size(), n_sel = selection.size();
  out::Mdmat m;
  for (const auto& r : residues_) m.labels.push_back(r.label);
  // With no frames the factor is 0, which gives a zero matrix instead of a division by zero.
  const double inv = frames_ ? 1.0 / static_cast<double>(frames_) : 0.0;
  m.mean_matrix.reserve(R * R);
  for (double s : sums_) m.mean_matrix.push_back(static_cast<float>(s * inv));
  if (include_contacts) {
    for (std::size_t i = 0; i < R; ++i) {
      std::uint32_t distinct = 0;
      double total = 0.0;
      for (std::size_t s = 0; s < n_sel; ++s) {
        const std::uint32_t c = contact_counts_[i * n_sel + s];
        // distinct counts atoms that touched the residue at least once, total their contacts over
        // the frames. One atom touching in both of 2 frames and another in one give distinct 2,
        // mean 1.5 and ratio 1.33.
        distinct += c != 0;
        total += c;
      }
      const double mean = frames_ ? total / static_cast<double>(frames_) : 0.0;
      const std::size_t atoms = residues_[i].atom_indices.size();
      m.distinct_contact_atoms.push_back(distinct);
      m.mean_contact_atoms.push_back(static_cast<float>(mean));
      // A residue without contacts gets ratio 1 by convention, which avoids 0 / 0.
      m.contact_ratio.push_back(mean == 0.0 ? 1.0f : static_cast<float>(distinct / mean));
      m.residue_atom_counts.push_back(static_cast<std::uint32_t>(atoms));
      m.mean_contact_atoms_per_residue_atom.push_back(
          atoms ? static_cast<float>(mean / static_cast<double>(atoms)) : 0.0f);
    }
  }
  m.time = std::move(frame_times_);
  m.frame_matrices = std::move(frame_matrices_);
  // A moved-from vector has an unspecified state, so the clears make it definitely empty.
  frame_times_.clear();
  frame_matrices_.clear();
  frame_timed_.clear();
  m.frames = static_cast<std::size_t>(frames_);
  m.residues = R;
  m.truncate = static_cast<float>(truncate);
  m.length_scale = static_cast<float>(length_scale);
  m.used_box = had_box_;
  return PlanOutput{std::move(m)};
}

}  // namespace sylo::engine
