/*
 * Scores candidate parameter vectors against reference data, where a lower objective is better.
 * For distributions, each value becomes a synthetic histogram on its target's own grid, the
 * histograms are compared with the reference ones, and the distances are aggregated per kind and
 * joined by terms for the widths. DistributionObjective::evaluate follows the same steps as
 * distribution_objective_evaluate with reused buffers, so a change to value order, grids or
 * matching has to be made in both. The remaining code scores values directly against target
 * statistics, passes named candidates to an evaluator, and adds structural metric penalties to the
 * bonded score.
 */
#include "kelm/cg/fit/objectives.hpp"
#include "kelm/cg/fit/bounds.hpp"
#include "../base/cg_helpers.hpp"
#include "sylo/core/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

using detail::kInf;

// Takes the first bin as the width of them all, so the edges have to be evenly spaced; with fewer
// than two edges the width is 1.
double bin_width(const ReferenceDistributionTarget& t) {
  return t.bin_edges.size() >= 2 ? t.bin_edges[1] - t.bin_edges[0] : 1.0;
}

bool same_members(const std::vector<std::vector<std::uint64_t>>& a,
                  const std::vector<std::vector<std::uint64_t>>& b) {
  // Order counts, both of the groups and inside each group: {1, 2} does not match {2, 1}.
  return a == b;
}

// Values 3 and 4 give 5 with l2 and 7 without; an empty list gives 0, so a kind with no targets
// adds nothing.
double aggregate(const std::vector<double>& values, bool l2) {
  double s = 0.0;
  for (double v : values) s += l2 ? v * v : v;
  return l2 ? std::sqrt(s) : s;
}

// Null stands for both a missing value and one stored as another type, which lets callers keep
// their default in either case.
const double* number_ptr(const JsonValue* v) {
  return v ? std::get_if<double>(&v->storage()) : nullptr;
}
const bool* flag_of(const JsonValue* v) { return v ? std::get_if<bool>(&v->storage()) : nullptr; }

}  // namespace

// ------------------------------------------------------------ statistics

ObjectiveEvaluation StatisticsObjective::evaluate(std::span<const double> values) {
  const std::size_t n = std::min({targets_.size(), values.size(), bounds_.size()});
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double span = bounds_[i].max - bounds_[i].min;
    // Equal bounds would divide by zero, and infinite ones can give NaN, which std::max would hand
    // back unchanged as its first argument; hence the separate test.
    span = std::isnan(span) ? 1e-9 : std::max(span, 1e-9);
    const double d = (values[i] - targets_[i]) / span;
    sum += d * d;
  }
  // The mean is taken over all the values passed in, not over the n compared ones; the floor of 1
  // makes an empty input score 0 instead of 0/0.
  return completed_objective_evaluation(
      sum / static_cast<double>(std::max<std::size_t>(values.size(), 1)));
}

// ----------------------------------------------------------- distributions

namespace {

// Grid and synthetic-sample spread of a candidate value on a target's own
// grid; false when the grid would need more than kMaxCandidateBins bins.
struct CandidateGrid {
  // The range and width defaults are replaced by candidate_grid; model_width is kept apart from
  // spread because spread is widened to at least one bin, while the width terms need the figure
  // before that.
  double lo = 0.0, hi = 180.0, width = 1.0, spread = 0.0;
  double model_width = 0.0;  // standard deviation the candidate stands for
};

constexpr double kSqrt12 = 3.4641016151377544;

bool candidate_grid(const ReferenceDistributionTarget& target, double value,
                    std::optional<double> force_constant, CandidateGrid& g) {
  // Without a force constant the candidate keeps the target's width. With
  // one, its thermal width; the evenly spaced samples span sqrt(12) widths,
  // which gives them that standard deviation.
  double spread = target.std;
  g.model_width = target.std;
  // A zero, negative or non-finite force constant counts as none, so the candidate then keeps the
  // target's width.
  if (force_constant && std::isfinite(*force_constant) && *force_constant > 0.0) {
    const double k = *force_constant;
    double w = cg_thermal_width(target.kind, target.units, value, k);
    switch (target.kind) {
      case ReferenceTargetKind::Bond:
        w = std::clamp(w, 1e-6, 10.0);
        break;
      case ReferenceTargetKind::Angle:
        w = std::clamp(w, 1e-4, 180.0);
        break;
      case ReferenceTargetKind::Dihedral:
        w = std::clamp(w, 1e-4, 360.0);
        break;
      case ReferenceTargetKind::Constraint:
        // A constraint has no thermal width; its spread is raised to one bin further down, so its
        // samples still cover a bin's length.
        w = 0.0;
        break;
    }
    // std::clamp passes NaN through, so the fallback to the target's width has to come after the
    // switch.
    if (std::isnan(w)) w = target.std;
    g.model_width = w;
    spread = kSqrt12 * w;
  }
  g.width = bin_width(target);
  // fmax also drops a NaN spread in favour of the bin width, as happens when the target's std is
  // NaN and no force constant is given.
  g.spread = std::fmax(spread, g.width);
  g.lo = 0.0;
  g.hi = 180.0;
  // Dihedrals run from -180 to 180 and angles from 0 to 180; bonds and constraints run from 0 to
  // the target's last edge, or to 3 when it has no edges.
  if (target.kind == ReferenceTargetKind::Dihedral)
    g.lo = -180.0;
  else if (target.kind != ReferenceTargetKind::Angle)
    g.hi = target.bin_edges.empty() ? 3.0 : target.bin_edges.back();
  // Counts the bins before anything is allocated: an angle grid of width 2 needs 180 / 2 = 90. A
  // width that is zero, negative or non-finite is counted as 1, and a NaN quotient fails the
  // comparison, so that grid is refused too.
  const double quotient =
      (g.hi - g.lo) / ((std::isfinite(g.width) && g.width > 0.0) ? g.width : 1.0);
  return quotient <= static_cast<double>(kMaxCandidateBins);
}

// The width part of the distribution objective: per bond, angle and
// dihedral target, how far the candidate's width lies from the
// reference's (bonds scaled as their EMDs), which histograms coarser than
// the widths cannot show. Aggregated per kind like the EMDs.
struct WidthTerms {
  std::vector<double> bonds, angles, dihedrals;
  void add(const ReferenceDistributionTarget& reference, double model, double bond_factor) {
    // Constraints have no width to compare, and a non-finite reference width would spoil the whole
    // sum, so both add no term.
    if (reference.kind == ReferenceTargetKind::Constraint || !std::isfinite(reference.std))
      return;
    const double d = std::fabs(model - reference.std);
    if (reference.kind == ReferenceTargetKind::Bond)
      bonds.push_back(d * bond_factor);
    else if (reference.kind == ReferenceTargetKind::Angle)
      angles.push_back(d);
    else
      dihedrals.push_back(d);
  }
};

// Needs e.objective to be set, as bonded_emd_objective_terms does. The "objective" metric is
// rewritten together with the objective so that the two stay equal.
ObjectiveEvaluation with_width_terms(ObjectiveEvaluation e, const WidthTerms& w, bool l2) {
  const double b = aggregate(w.bonds, l2), a = aggregate(w.angles, l2),
               d = aggregate(w.dihedrals, l2);
  const double total = *e.objective + b + a + d;
  e.objective = total;
  e.metrics["objective"] = total;
  e.metrics["bonds_width"] = b;
  e.metrics["angles_width"] = a;
  e.metrics["dihedrals_width"] = d;
  return e;
}

// n samples evenly spaced over spread * (n - 1) / n, centred on the value
// (the value alone for fewer than two).
void synthetic_samples(double value, std::uint64_t n, double spread, std::vector<double>& out) {
  if (n < 2) {
    out.assign(1, value);
    return;
  }
  // With value 10, n = 4 and spread 4, the centre is 1.5 and the samples are 8.5, 9.5, 10.5 and
  // 11.5: steps of spread / n, with the mean on the value.
  out.resize(n);
  const double dn = static_cast<double>(n);
  const double centre = (dn - 1.0) / 2.0;
  for (std::uint64_t i = 0; i < n; ++i)
    out[i] = value + ((static_cast<double>(i) - centre) / dn) * spread;
}

}  // namespace

// Passes on the target's kind, label, beads and members, because match_and_score_targets pairs a
// candidate with its reference by kind and members. The sample count and bin width are the
// target's as well, so the two histograms can be compared bin by bin.
ReferenceDistributionTarget candidate_target_distribution(const ReferenceDistributionTarget& target,
                                                          double value,
                                                          std::optional<double> force_constant) {
  CandidateGrid g;
  if (!candidate_grid(target, value, force_constant, g)) {
    // A grid this fine comes only from crafted edges: no histogram, so
    // the target scores +inf instead of exhausting memory.
    ReferenceDistributionTarget t;
    t.kind = target.kind;
    t.label = target.label;
    t.beads = target.beads;
    t.members = target.members;
    t.units = target.units;
    t.periodic = target.periodic;
    t.mean = value;
    t.domain = {g.lo, g.hi};
    return t;
  }
  std::vector<double> samples;
  synthetic_samples(value, target.samples, g.spread, samples);
  return build_distribution_target(target.kind, target.label, target.beads, target.members, samples,
                                   target.units, target.periodic, g.lo, g.hi, g.width);
}

// Takes one value per target off the front of cursor, which is a reference, so the caller finds it
// advanced past the values used. Once it is empty, the remaining targets are centred on their own
// means. No force constant is read, so each model keeps its target's width.
std::vector<ReferenceDistributionTarget> model_bond_targets(
    std::span<const ReferenceDistributionTarget> targets, std::span<const double>& cursor) {
  std::vector<ReferenceDistributionTarget> out;
  out.reserve(targets.size());
  for (const auto& t : targets) {
    double centre = t.mean;
    if (!cursor.empty()) {
      centre = cursor.front();
      cursor = cursor.subspan(1);
    }
    out.push_back(candidate_target_distribution(t, centre, std::nullopt));
  }
  return out;
}

namespace {

double probabilities_emd(const std::vector<double>& p, double w, bool periodic,
                         const std::vector<double>& q) {
  // An empty histogram is how a refused grid arrives here; the infinite distance makes such a
  // candidate lose to one with a finite score.
  if (p.empty() || q.empty()) return kInf;
  const std::size_t m = std::min(p.size(), q.size());
  if (!periodic) {
    // c is the probability still to be carried to later bins, and each bin adds the cost of
    // carrying it one width further. For p = {1, 0, 0}, q = {0, 0, 1} and w = 1, c runs 1, 1, 0
    // and the distance is 2, the two bins between the peaks.
    double c = 0.0, emd = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      c += p[j] - q[j];
      emd += std::fabs(c) * w;
    }
    return emd;
  }
  double best = kInf;
  bool any = false;
  for (std::size_t s = 0; s < m; ++s) {
    double c = 0.0, emd = 0.0;
    for (std::size_t j = 0, k = s; k < m; ++j, ++k) {
      c += p[j] - q[k];
      emd += std::fabs(c) * w;
    }
    for (std::size_t j = m - s, k = 0; k < s; ++j, ++k) {
      c += p[j] - q[k];
      emd += std::fabs(c) * w;
    }
    if (std::isnan(emd)) continue;
    if (!any || emd < best) best = emd;
    any = true;
  }
  return any ? best : kInf;
}

// Aggregates of a comparison from the scaled and plain EMDs of its terms.
void aggregate_terms(const std::vector<double>& c, const std::vector<double>& b,
                     const std::vector<double>& cb, const std::vector<double>& a,
                     const std::vector<double>& d, TargetSetComparison& out) {
  // Constraints and bonds are aggregated a second time as one list because under L2 the parts do
  // not add up: 3 and 4 give 5, not 7. The total uses that joint figure. The raw fields must be
  // filled before this call, since raw_total sums them.
  out.constraints = aggregate(c, out.use_l2);
  out.bonds = aggregate(b, out.use_l2);
  out.constraints_bonds = aggregate(cb, out.use_l2);
  out.angles = aggregate(a, out.use_l2);
  out.dihedrals = aggregate(d, out.use_l2);
  out.total = out.constraints_bonds + out.angles + out.dihedrals;
  out.raw_total = out.raw_constraints + out.raw_bonds + out.raw_angles + out.raw_dihedrals;
}

}  // namespace

// Bin width and periodicity are taken from the reference alone, so the candidate has to be built
// on the reference's grid for the result to mean anything.
double target_emd(const ReferenceDistributionTarget& reference,
                  const ReferenceDistributionTarget& candidate) {
  return probabilities_emd(reference.probabilities, bin_width(reference), reference.periodic,
                           candidate.probabilities);
}

// Appends one term per reference target to terms and returns the unscaled sum. Candidates that
// match no reference are ignored, and of several that match, the first one counts.
double match_and_score_targets(std::span<const ReferenceDistributionTarget> reference,
                               std::span<const ReferenceDistributionTarget> candidate,
                               std::vector<TargetComparisonTerm>& terms) {
  double sum = 0.0;
  for (const auto& r : reference) {
    // Stays infinite when no candidate matches, which makes the sum infinite as well.
    double emd = kInf;
    for (const auto& c : candidate)
      if (c.kind == r.kind && same_members(c.members, r.members)) {
        emd = target_emd(r, c);
        break;
      }
    terms.push_back({r.beads, r.members, emd, r.kind});
    sum += emd;
  }
  return sum;
}

TargetSetComparison compare_target_sets(const ReferenceTargetSet& reference,
                                        const ReferenceTargetSet& candidate,
                                        TargetComparisonOptions options) {
  TargetSetComparison out;
  out.bonds_to_angles_factor = options.bonds_to_angles_factor;
  out.use_l2 = options.use_l2;
  out.raw_constraints =
      match_and_score_targets(reference.constraints, candidate.constraints, out.terms);
  out.raw_bonds = match_and_score_targets(reference.bonds, candidate.bonds, out.terms);
  out.raw_angles = match_and_score_targets(reference.angles, candidate.angles, out.terms);
  out.raw_dihedrals = match_and_score_targets(reference.dihedrals, candidate.dihedrals, out.terms);
  std::vector<double> c, b, cb, a, d;
  // The factor puts lengths on the scale of angles: with a factor of 500, a bond EMD of 0.02
  // counts as 10, as much as an angle EMD of 10. The raw sums above stay unscaled.
  for (const auto& t : out.terms) {
    switch (t.kind) {
      case ReferenceTargetKind::Constraint:
        c.push_back(t.emd * options.bonds_to_angles_factor);
        cb.push_back(c.back());
        break;
      case ReferenceTargetKind::Bond:
        b.push_back(t.emd * options.bonds_to_angles_factor);
        cb.push_back(b.back());
        break;
      case ReferenceTargetKind::Angle:
        a.push_back(t.emd);
        break;
      case ReferenceTargetKind::Dihedral:
        d.push_back(t.emd);
        break;
    }
  }
  aggregate_terms(c, b, cb, a, d, out);
  return out;
}

// The objective is the scaled total; the raw figures are there for reporting and do not enter it.
// The separate bond and constraint figures are likewise informative, since the total holds their
// joint aggregate.
ObjectiveEvaluation bonded_emd_objective_terms(const TargetSetComparison& c) {
  ObjectiveEvaluation e;
  e.objective = c.total;
  e.metrics = {{"objective", c.total},
               {"constraints_bonds_emd", c.constraints_bonds},
               {"constraints_emd", c.constraints},
               {"bonds_emd", c.bonds},
               {"angles_emd", c.angles},
               {"dihedrals_emd", c.dihedrals},
               {"raw_constraints_emd", c.raw_constraints},
               {"raw_bonds_emd", c.raw_bonds},
               {"raw_angles_emd", c.raw_angles},
               {"raw_dihedrals_emd", c.raw_dihedrals},
               {"bonds_to_angles_factor", c.bonds_to_angles_factor}};
  return e;
}

ReferenceTargetSet candidate_distributions(const ReferenceTargetSet& reference,
                                           std::span<const double> values) {
  ReferenceTargetSet out;
  out.version = reference.version;
  out.bin_config = reference.bin_config;
  // Values are laid out as one per constraint, then a centre and a force constant for each bond,
  // angle and dihedral. One constraint, two bonds and one angle take 7 values, the angle's at
  // indices 5 and 6. When the values run out, a target falls back to its own mean and no force
  // constant.
  std::size_t cursor = 0;
  for (const auto& t : reference.constraints) {
    const double x = cursor < values.size() ? values[cursor++] : t.mean;
    out.constraints.push_back(candidate_target_distribution(t, x, std::nullopt));
  }
  auto walk = [&](const std::vector<ReferenceDistributionTarget>& in,
                  std::vector<ReferenceDistributionTarget>& dst) {
    for (const auto& t : in) {
      const double x = cursor < values.size() ? values[cursor++] : t.mean;
      std::optional<double> k;
      if (cursor < values.size()) k = values[cursor++];
      dst.push_back(candidate_target_distribution(t, x, k));
    }
  };
  walk(reference.bonds, out.bonds);
  walk(reference.angles, out.angles);
  walk(reference.dihedrals, out.dihedrals);
  return out;
}

ObjectiveEvaluation distribution_objective_evaluate(const ReferenceTargetSet& reference,
                                                    std::span<const double> values) {
  const TargetComparisonOptions options;
  ObjectiveEvaluation e = bonded_emd_objective_terms(
      compare_target_sets(reference, candidate_distributions(reference, values), options));
  // Each reference term meets the first candidate of its kind and members.
  WidthTerms widths;
  // Starts behind the constraints, which take one value each and have no width term. From there
  // the walk has to read values exactly as candidate_distributions does, or widths and histograms
  // would describe different parameters.
  std::size_t cursor = reference.constraints.size();
  for (const auto* list : {&reference.bonds, &reference.angles, &reference.dihedrals}) {
    std::vector<double> model;
    for (const auto& t : *list) {
      const double x = cursor < values.size() ? values[cursor++] : t.mean;
      std::optional<double> k;
      if (cursor < values.size()) k = values[cursor++];
      CandidateGrid g;
      // The result can be ignored: model_width is set before the bin count is judged, so it holds
      // even for a refused grid.
      candidate_grid(t, x, k, g);
      model.push_back(g.model_width);
    }
    for (const auto& r : *list) {
      // Ends at r itself at the latest, because r is an element of the list being searched.
      std::size_t j = 0;
      while (!((*list)[j].kind == r.kind && (*list)[j].members == r.members)) ++j;
      widths.add(r, model[j], options.bonds_to_angles_factor);
    }
  }
  return with_width_terms(std::move(e), widths, options.use_l2);
}

DistributionObjective::DistributionObjective(ReferenceTargetSet targets)
    : targets_(std::move(targets)) {
  // Reference target i of a list is scored against the first candidate of
  // its kind and members; candidates come in reference order.
  const std::vector<ReferenceDistributionTarget>* lists[] = {&targets_.constraints, &targets_.bonds,
                                                             &targets_.angles, &targets_.dihedrals};
  // Stores, per list, the index of the candidate each reference target is scored against, so
  // evaluate need not search. Targets with equal kind and members share the first one's index: if
  // the third repeats the first, its entry is 0. The table holds only as long as targets_ is left
  // unchanged.
  for (int l = 0; l < 4; ++l) {
    const auto& list = *lists[l];
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Needs no end check, since j = i always matches.
      std::size_t j = 0;
      while (!(list[j].kind == list[i].kind && list[j].members == list[i].members)) ++j;
      match_[l].push_back(j);
    }
  }
}

// The comparison of compare_target_sets(targets, candidate_distributions(...))
// computed without building whole candidate targets: only the histograms
// the EMD reads, in the same order and arithmetic.
ObjectiveEvaluation DistributionObjective::evaluate(std::span<const double> values) {
  const std::vector<ReferenceDistributionTarget>* lists[] = {&targets_.constraints, &targets_.bonds,
                                                             &targets_.angles, &targets_.dihedrals};
  std::size_t cursor = 0;
  // The factor and the L2 choice are the defaults of TargetSetComparison here, while
  // distribution_objective_evaluate takes those of TargetComparisonOptions; the two agree only as
  // long as these defaults do.
  TargetSetComparison out;
  std::vector<double> c, b, cb, a, d;
  WidthTerms widths;
  // Has to keep the order of lists, because both are indexed by l.
  double* raw[] = {&out.raw_constraints, &out.raw_bonds, &out.raw_angles, &out.raw_dihedrals};
  for (int l = 0; l < 4; ++l) {
    const auto& list = *lists[l];
    // The buffers are members that grow but do not shrink, which saves allocation between lists
    // and calls. They also make evaluate unfit for concurrent calls on one object. Entries past
    // list.size() may be left over from a longer list and are not read.
    probabilities_.resize(std::max(probabilities_.size(), list.size()));
    model_widths_.resize(std::max(model_widths_.size(), list.size()));
    for (std::size_t j = 0; j < list.size(); ++j) {
      const auto& t = list[j];
      const double x = cursor < values.size() ? values[cursor++] : t.mean;
      std::optional<double> k;
      // Constraints, at l = 0, have no force constant; reading one would shift all the values
      // after it.
      if (l > 0 && cursor < values.size()) k = values[cursor++];
      CandidateGrid g;
      const bool fits = candidate_grid(t, x, k, g);
      model_widths_[j] = g.model_width;
      if (!fits) {
        // The slot may still hold the histogram of an earlier list or call; emptied, it scores as
        // infinite.
        probabilities_[j].clear();
        continue;
      }
      synthetic_samples(x, t.samples, g.spread, samples_);
      histogram_probabilities(samples_, g.lo, g.hi, g.width, edges_, probabilities_[j]);
    }
    // Scoring waits until the whole list has its histograms, as match_ may send several targets to
    // one slot.
    double sum = 0.0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& r = list[i];
      const double emd = probabilities_emd(r.probabilities, bin_width(r), r.periodic,
                                           probabilities_[match_[l][i]]);
      // Runs for constraints too, where add returns without a term.
      widths.add(r, model_widths_[match_[l][i]], out.bonds_to_angles_factor);
      sum += emd;
      switch (r.kind) {
        case ReferenceTargetKind::Constraint:
          c.push_back(emd * out.bonds_to_angles_factor);
          cb.push_back(c.back());
          break;
        case ReferenceTargetKind::Bond:
          b.push_back(emd * out.bonds_to_angles_factor);
          cb.push_back(b.back());
          break;
        case ReferenceTargetKind::Angle:
          a.push_back(emd);
          break;
        case ReferenceTargetKind::Dihedral:
          d.push_back(emd);
          break;
      }
    }
    *raw[l] = sum;
  }
  aggregate_terms(c, b, cb, a, d, out);
  return with_width_terms(bonded_emd_objective_terms(out), widths, out.use_l2);
}

// --------------------------------------------------------- named records

std::vector<NamedParameter> collect_named_parameters(std::span<const ParameterBound> bounds,
                                                     std::span<const double> values,
                                                     std::span<const double> normalized) {
  // Values without a bound, and bounds without a value, get no record. A missing normalized value
  // is reported as 0.
  const std::size_t k = std::min(values.size(), bounds.size());
  std::vector<NamedParameter> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i)
    out.push_back({bounds[i].name, values[i], i < normalized.size() ? normalized[i] : 0.0,
                   bounds[i].min, bounds[i].max});
  return out;
}

NamedCandidate build_candidate_record(std::span<const double> values,
                                      std::span<const ParameterBound> bounds) {
  NamedCandidate c;
  // The plain list keeps all the values, even those beyond the bounds that get no named entry.
  c.parameters.assign(values.begin(), values.end());
  c.normalized_parameters = normalize_parameters(values, bounds);
  c.named_parameters = collect_named_parameters(bounds, values, c.normalized_parameters);
  return c;
}

std::vector<NamedCandidate> collect_candidate_records(std::span<const std::vector<double>> values,
                                                      std::span<const ParameterBound> bounds) {
  std::vector<NamedCandidate> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(build_candidate_record(v, bounds));
  return out;
}

// The plain lists and the named entries carry the same numbers twice, so a reader can go by
// position or by name.
JsonValue named_candidate_value(const NamedCandidate& c) {
  auto list = [](const std::vector<double>& v) {
    JsonArray a;
    for (double x : v) a.emplace_back(x);
    return JsonValue(std::move(a));
  };
  JsonArray named;
  for (const auto& p : c.named_parameters)
    named.emplace_back(JsonObject{{"name", JsonValue(p.name)},
                                  {"value", JsonValue(p.value)},
                                  {"normalized_value", JsonValue(p.normalized_value)},
                                  {"min", JsonValue(p.min)},
                                  {"max", JsonValue(p.max)}});
  return JsonValue(JsonObject{{"parameters", list(c.parameters)},
                              {"normalized_parameters", list(c.normalized_parameters)},
                              {"named_parameters", JsonValue(std::move(named))}});
}

ObjectiveEvaluation NamedEvaluatorObjective::evaluate(std::span<const double> values) {
  return evaluator_.evaluate(build_candidate_record(values, bounds_));
}

std::vector<ObjectiveEvaluation> NamedEvaluatorObjective::evaluate_batch(
    std::span<const std::vector<double>> candidates) {
  // The records keep the order of the candidates and go to the evaluator in a single batch call.
  const auto named = collect_candidate_records(candidates, bounds_);
  return evaluator_.evaluate_batch(named);
}

// ------------------------------------------------------ structural metrics

MetricScoringSettings metric_scoring_from_value(const JsonValue* block) {
  // Starts from the defaults and overwrites just the fields that are present with the right type:
  // an rg_weight given as a string leaves the default weight. A missing block, or one that is not
  // an object, gives the defaults throughout.
  MetricScoringSettings s;
  if (!block || !block->is_object()) return s;
  if (const auto* d = number_ptr(block->find("rg_weight"))) s.rg_weight = *d;
  if (const auto* d = number_ptr(block->find("sasa_weight"))) s.sasa_weight = *d;
  if (const auto* d = number_ptr(block->find("missing_metric_penalty")))
    s.missing_metric_penalty = *d;
  if (const auto* b = flag_of(block->find("require_rg"))) s.require_rg = *b;
  if (const auto* b = flag_of(block->find("require_sasa"))) s.require_sasa = *b;
  return s;
}

std::string normalize_metric_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  // Steps by character, not by byte, so a multi-byte character turns into a single underscore.
  // Runs are not merged: "Rg-mean nm" becomes "rg_mean_nm", but "Rg (mean) nm" becomes
  // "rg__mean__nm", which no longer matches.
  for (std::size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    const std::size_t len = sylo::core::utf8_lead_len(c);
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else
      out += '_';
    // The min keeps i from passing the end when the last character is cut short.
    i += std::min(len, key.size() - i);
  }
  return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool matches(StructuralMetric metric, std::string_view key, bool want_std) {
  if (metric == StructuralMetric::Rg) {
    // The stem must be the whole key or follow an underscore: "protein_rg_mean_nm" matches,
    // "xrg_mean_nm" does not. The sasa test is looser, taking the word anywhere as long as the
    // ending fits.
    const std::string_view stem = want_std ? "rg_std_nm" : "rg_mean_nm";
    return key == stem || (key.size() > stem.size() && ends_with(key, stem) &&
                           key[key.size() - stem.size() - 1] == '_');
  }
  return key.find("sasa") != std::string_view::npos &&
         ends_with(key, want_std ? "std_nm2" : "mean_nm2");
}

std::optional<double> find_metric(const std::map<std::string, double>& metrics,
                                  StructuralMetric metric, bool want_std) {
  // The map is sorted by its raw keys, so when several keys fit, the first in that order with a
  // finite value is returned. Normalization serves the comparison and does not change the order.
  for (const auto& [k, v] : metrics)
    if (std::isfinite(v) && matches(metric, normalize_metric_key(k), want_std)) return v;
  return std::nullopt;
}

}  // namespace

std::optional<double> find_metric_mean(const std::map<std::string, double>& metrics,
                                       StructuralMetric metric) {
  return find_metric(metrics, metric, false);
}

// Returns the weighted penalty for one metric and writes its parts to record. A missing reference
// costs something only if the metric is required, but once there is a reference, a missing
// candidate is charged whatever required says. With a weight of zero or less, nothing is looked up
// or recorded.
double structural_metric_term(StructuralMetric metric,
                              const std::map<std::string, double>& reference,
                              const std::map<std::string, double>& candidate, double weight,
                              bool required, double penalty,
                              std::map<std::string, double>& record) {
  const std::string name = metric == StructuralMetric::Rg ? "rg" : "sasa";
  const std::string unit = metric == StructuralMetric::Rg ? "nm" : "nm2";
  if (weight <= 0.0) return 0.0;
  const auto ref = find_metric_mean(reference, metric);
  if (!ref) {
    if (!required) return 0.0;
    record[name + "_missing_reference_penalty"] = penalty * weight;
    return penalty * weight;
  }
  record[name + "_reference_mean_" + unit] = *ref;
  const auto cand = find_metric_mean(candidate, metric);
  if (!cand) {
    record[name + "_missing_penalty"] = penalty * weight;
    return penalty * weight;
  }
  // Without a usable spread the scale is 5% of the reference, at least 0.01. For a reference of 2
  // that is 0.1, so a candidate of 2.3 is 3 scales off and costs 9 times the weight. A reference
  // spread above 1e-12 replaces this scale even when it is smaller; the threshold avoids dividing
  // by almost zero.
  double scale = std::max(0.05 * std::fabs(*ref), 0.01);
  if (const auto s = find_metric(reference, metric, true); s && *s > 1e-12) scale = *s;
  const double error = *cand - *ref;
  const double scaled = error / scale;
  const double contribution = scaled * scaled * weight;
  record[name + "_candidate_mean_" + unit] = *cand;
  record[name + "_error_" + unit] = error;
  record[name + "_scale_" + unit] = scale;
  record[name + "_scaled_error"] = scaled;
  record[name + "_weight"] = weight;
  record[name + "_objective"] = contribution;
  return contribution;
}

ObjectiveEvaluation combined_objective(const TargetSetComparison& comparison,
                                       const std::map<std::string, double>& reference,
                                       const std::map<std::string, double>& candidate,
                                       const MetricScoringSettings& s) {
  ObjectiveEvaluation e = bonded_emd_objective_terms(comparison);
  // Both calls write straight into e.metrics, so missing-value penalties are recorded there as
  // well.
  double d = structural_metric_term(StructuralMetric::Rg, reference, candidate, s.rg_weight,
                                    s.require_rg, s.missing_metric_penalty, e.metrics);
  d += structural_metric_term(StructuralMetric::Sasa, reference, candidate, s.sasa_weight,
                              s.require_sasa, s.missing_metric_penalty, e.metrics);
  // The extra metrics appear only when there is something to add; otherwise the record stays that
  // of the bonded score. The bonded part is saved under its own name because "objective" now holds
  // the sum.
  if (d > 0.0) {
    const double h = e.objective.value_or(0.0);
    e.objective = h + d;
    e.metrics["objective"] = h + d;
    e.metrics["bonded_emd_objective"] = h;
    e.metrics["structural_metric_objective"] = d;
  }
  return e;
}

std::map<std::string, double> finite_metrics(const std::map<std::string, double>& metrics) {
  std::map<std::string, double> out;
  // The input is already sorted, so the end is the right hint for each insertion.
  for (const auto& [k, v] : metrics)
    if (std::isfinite(v)) out.emplace_hint(out.end(), k, v);
  return out;
}

}  // namespace kelm::cg
