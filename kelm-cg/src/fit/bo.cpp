/*
 * Minimises an objective inside box bounds with a fixed number of evaluations, using Bayesian
 * optimisation. Candidates come first from the initial guesses, then from startup samples, then
 * from a Gaussian process surrogate scored by expected improvement, with a uniform draw when the
 * surrogate yields none. Each evaluation becomes a JSON record in the history and a reduced entry
 * in a parallel list at the same index, and the surrogate trains on that list. Checkpoints hold
 * the history, the best point and the random generator, so a resumed run rebuilds the reduced list
 * and carries on at the next index.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "kelm/cg/fit/gp.hpp"
#include "kelm/cg/fit/optimizers.hpp"
#include "records.hpp"
#include "../base/cg_helpers.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

using detail::kInf;

// What the surrogate needs of one record.
struct Seen {
  std::vector<double> normalized;
  // Empty when the record has no numeric objective. It may still hold a non-finite number, so
  // readers go through finite().
  std::optional<double> objective;
};

Seen seen_of(const JsonValue& rec) {
  Seen s;
  if (const auto* n = rec.find("normalized_parameters"))
    if (const auto* a = std::get_if<JsonArray>(&n->storage()))
      for (const auto& e : *a) {
        // Whole numbers can sit in the integer alternative of the storage, so both are tried.
        // Anything else becomes NaN instead of being skipped, which keeps later coordinates at
        // their own index.
        if (const auto* d = std::get_if<double>(&e.storage()))
          s.normalized.push_back(*d);
        else if (const auto* u = std::get_if<std::uint64_t>(&e.storage()))
          s.normalized.push_back(static_cast<double>(*u));
        else
          s.normalized.push_back(std::nan(""));
      }
  if (const auto* o = rec.find("objective")) {
    if (const auto* d = std::get_if<double>(&o->storage()))
      s.objective = *d;
    else if (const auto* u = std::get_if<std::uint64_t>(&o->storage()))
      s.objective = static_cast<double>(*u);
    else if (const auto* i = std::get_if<common::JsonNegInt>(&o->storage()))
      s.objective = static_cast<double>(i->value);
  }
  return s;
}

bool finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

// Largest finite objective of the history (total order).
std::optional<double> largest_finite(const std::vector<Seen>& seen) {
  std::optional<double> m;
  for (const auto& s : seen)
    if (finite(s.objective) && (!m || !total_order_less(*s.objective, *m))) m = s.objective;
  return m;
}

// Euclidean distance in normalized space from r to its nearest selected record, or kInf when none
// is selected. Only coordinates that both points have are compared.
double min_distance_to_selected(const Seen& r, const std::vector<Seen>& seen,
                                const std::set<std::size_t>& selected) {
  double best = kInf;
  for (std::size_t id : selected) {
    const auto& o = seen[id].normalized;
    const std::size_t n = std::min(o.size(), r.normalized.size());
    double s = 0.0;
    for (std::size_t d = 0; d < n; ++d) s += (r.normalized[d] - o[d]) * (r.normalized[d] - o[d]);
    // std::min keeps its first argument when the comparison fails, so a NaN distance leaves best
    // unchanged.
    best = std::min(best, std::sqrt(s));
  }
  return best;
}

// Chooses the history indices that train the surrogate. Up to max_points records are all used;
// beyond that the choice is a union of the lowest finite objectives, the newest records and a
// spread-out group, and the result never exceeds max_points.
std::vector<std::size_t> training_indices(const std::vector<Seen>& seen, const BoSettings& s) {
  const std::size_t c = seen.size();
  std::vector<std::size_t> out;
  if (c <= s.max_points) {
    for (std::size_t i = 0; i < c; ++i) out.push_back(i);
    return out;
  }
  std::set<std::size_t> set;
  std::vector<std::pair<std::size_t, double>> finite_objectives;
  for (std::size_t i = 0; i < c; ++i)
    if (finite(seen[i].objective)) finite_objectives.emplace_back(i, *seen[i].objective);
  std::stable_sort(
      finite_objectives.begin(), finite_objectives.end(),
      [](const auto& a, const auto& b) { return total_order_less(a.second, b.second); });
  for (std::size_t i = 0; i < finite_objectives.size() && i < s.keep_best; ++i)
    set.insert(finite_objectives[i].first);
  // With c = 100 and keep_recent = 20 this adds 80 to 99. The comparison keeps the unsigned
  // subtraction from wrapping when the history is shorter than keep_recent.
  for (std::size_t i = c > s.keep_recent ? c - s.keep_recent : 0; i < c; ++i) set.insert(i);
  if (s.keep_diverse > 0) {
    set.insert(0);
    // The goal is a size for the whole set, not an extra amount: with 30 indices already selected
    // and keep_diverse = 20, at most index 0 is added. Otherwise each round adds the record whose
    // nearest selected neighbour is farthest away.
    const std::size_t goal = std::min<std::size_t>(s.keep_diverse, c);
    while (set.size() < goal) {
      std::optional<std::size_t> pick;
      double far = -kInf;
      for (std::size_t i = 0; i < c; ++i) {
        if (set.contains(i)) continue;
        const double d = min_distance_to_selected(seen[i], seen, set);
        // The >= lets the later index win a tie.
        if (!pick || d >= far) pick = i, far = d;
      }
      if (!pick) break;
      set.insert(*pick);
    }
  }
  for (std::size_t id : set) {
    if (out.size() >= s.max_points) break;
    out.push_back(id);
  }
  return out;
}

// The candidate is in parameter units, while mean and sigma are the surrogate's prediction at that
// point.
struct Proposal {
  std::vector<double> candidate;
  double acquisition = 0.0, mean = 0.0, sigma = 0.0;
};

// Fits the surrogate to the chosen records and returns the pool point with the highest expected
// improvement. The result is empty when the fit fails or no point gets a usable score, and bo_run
// then draws at random.
std::optional<Proposal> propose(std::span<const ParameterBound> bounds,
                                const std::vector<Seen>& seen, const std::vector<double>& best,
                                std::uint64_t candidates, const BoSettings& s, OptimizerRng& rng) {
  const auto ids = training_indices(seen, s);
  double penalty = 1e12;
  if (s.failure.penalty)
    penalty = *s.failure.penalty;
  else if (const auto m = largest_finite(seen))
    penalty = std::fabs(*m) * 10.0 + 1.0;
  std::vector<std::vector<double>> points;
  std::vector<double> values;
  for (std::size_t id : ids) {
    if (finite(seen[id].objective)) {
      points.push_back(seen[id].normalized);
      values.push_back(*seen[id].objective);
    } else if (s.failure.handling == BoFailureHandling::Penalize) {
      points.push_back(seen[id].normalized);
      values.push_back(penalty);
    }
  }
  const auto model = gp_fit(points, values, s.noise_variance);
  if (!model) return std::nullopt;
  double y_best = kInf;
  for (double y : values)
    if (!std::isnan(y)) y_best = std::min(y_best, y);
  const std::size_t dims = bounds.size();
  std::vector<double> incumbent;
  for (std::size_t d = 0; d < std::min(dims, best.size()); ++d) {
    // The floor avoids a division by zero for a parameter whose min equals its max; its coordinate
    // then becomes 0.
    const double w = std::max(bounds[d].max - bounds[d].min, 1e-12);
    incumbent.push_back(std::clamp((best[d] - bounds[d].min) / w, 0.0, 1.0));
  }
  std::optional<Proposal> chosen;
  std::vector<double> chosen_unit;
  // The first point is the box centre, every fourth one after it perturbs the best point so far,
  // and the rest are random. A pool of 512 holds 1 centre, 127 perturbed and 384 random points.
  for (std::uint64_t j = 0; j < candidates; ++j) {
    std::vector<double> u;
    if (j == 0)
      u.assign(dims, 0.5);
    else if (j % 4 == 0)
      u = collect_perturbed_unit_point(incumbent, rng);
    else
      u = bo_random_unit_point(dims, rng);
    const auto [mu, sigma] = gp_predict(*model, u);
    const double a = expected_improvement(mu, sigma, y_best, s.logarithmic_acquisition);
    // A NaN score accepted as the first choice could never be beaten, because comparisons with NaN
    // are false.
    if (std::isnan(a)) continue;
    if (!chosen || a > chosen->acquisition) {
      chosen = Proposal{{}, a, mu, sigma};
      chosen_unit = std::move(u);
    }
  }
  if (!chosen) return std::nullopt;
  const std::size_t n = std::min(dims, chosen_unit.size());
  // Maps back to parameter units: 0.25 within bounds 2 to 6 becomes 3. The clamp keeps a perturbed
  // point from leaving the bounds.
  for (std::size_t d = 0; d < n; ++d)
    chosen->candidate.push_back(bounds[d].min + (bounds[d].max - bounds[d].min) *
                                                    std::clamp(chosen_unit[d], 0.0, 1.0));
  return chosen;
}

// Appends without looking for an existing key, and std::get throws unless rec is an object.
void set_member(JsonValue& rec, const char* key, double v) {
  std::get<JsonObject>(rec.storage()).emplace_back(key, JsonValue(v));
}

}  // namespace

// The default is the parameter count held between 5 and 15, plus 1: 3 parameters give 6 and 40
// give 16. The result is at least 1 and never above the budget, where a budget of 0 counts as 1.
std::uint64_t bo_startup_count(const BoSettings& s, std::size_t parameters, std::uint64_t budget) {
  const std::uint64_t p = parameters;
  const std::uint64_t n = s.n_startup_trials
                              ? std::max<std::uint64_t>(*s.n_startup_trials, 1)
                              : std::min<std::uint64_t>(std::max<std::uint64_t>(p, 5), 15) + 1;
  return std::min(n, std::max<std::uint64_t>(budget, 1));
}

// The default is 128 per parameter held between 512 and 8192: 2 parameters give 512, 10 give 1280
// and 100 give 8192.
std::uint64_t bo_candidate_count(const BoSettings& s, std::size_t parameters) {
  if (s.n_candidates) return std::max<std::uint64_t>(*s.n_candidates, 1);
  const std::uint64_t p = parameters;
  // Saturates instead of wrapping, so a huge count still ends at the upper limit.
  const std::uint64_t scaled = p > UINT64_MAX / 128 ? UINT64_MAX : 128 * p;
  return std::min<std::uint64_t>(std::max<std::uint64_t>(scaled, 512), 8192);
}

// The budget counts restored records too: with a budget of 100 and 40 records from a checkpoint,
// 60 evaluations remain.
OptimizerOutcome bo_run(std::span<const ParameterBound> bounds, CgObjective& objective,
                        std::span<const InitialCandidate> candidates, std::uint64_t budget,
                        const BoSettings& s, std::string_view objective_name, std::uint64_t seed) {
  budget = std::max<std::uint64_t>(budget, 1);
  const std::size_t dims = bounds.size();
  OptimizerRng rng = chacha_rng_from_seed(seed);
  std::vector<JsonValue> history;
  std::vector<Seen> seen;
  std::vector<double> best(dims);
  // The box centre stands in as the best point until an evaluation scores below kInf.
  for (std::size_t d = 0; d < dims; ++d) best[d] = (bounds[d].min + bounds[d].max) / 2.0;
  double w_best = kInf;
  std::uint64_t last_checkpoint = 0;
  if (s.checkpoint_path && s.resume_from_checkpoint) {
    if (auto st = bo_load_checkpoint(*s.checkpoint_path, s.logarithmic_acquisition, seed, bounds,
                                     objective_name, s.evaluator_signature)) {
      history = std::move(st->evaluations);
      best = std::move(st->best_parameters);
      w_best = st->best_value;
      // Restoring the generator along with the history lets later draws continue the saved
      // sequence instead of starting again from the seed.
      rng = st->rng;
      last_checkpoint = history.size();
    }
  }
  history.reserve(std::max<std::uint64_t>(budget, history.size()));
  seen.reserve(history.capacity());
  for (const auto& r : history) seen.push_back(seen_of(r));

  const std::uint64_t startup = bo_startup_count(s, dims, budget);
  const auto guesses = clamped_initial_candidates(candidates, bounds, startup);
  const std::uint64_t pool = bo_candidate_count(s, dims);

  while (history.size() < budget) {
    // The phase follows from the history length alone, so a resumed run enters the right one. With
    // 2 guesses and a startup count of 6, indices 0 and 1 are guesses, 2 to 5 are startup samples,
    // and 6 onward ask the surrogate.
    const std::uint64_t c = history.size();
    std::vector<double> candidate;
    std::string phase;
    std::optional<Proposal> proposal;
    if (c < guesses.size()) {
      candidate = guesses[c];
      phase = "initial_guess";
    } else if (c < startup) {
      candidate = lhs_startup_point(bounds, c, startup, rng);
      phase = "startup_lhs";
    } else {
      proposal = propose(bounds, seen, best, pool, s, rng);
      if (proposal) {
        candidate = proposal->candidate;
        phase = "gp_log_ei";
      } else {
        candidate = sample_uniform_in_bounds(bounds, rng);
        phase = "fallback_random";
      }
    }
    const ObjectiveEvaluation eval = objective.evaluate(candidate);
    // A failed evaluation is scored, not dropped. Without a configured penalty the score follows
    // the best value so far, so a best of 2.5 gives 26.
    double failure = 1e12;
    if (s.failure.penalty)
      failure = *s.failure.penalty;
    else if (std::isfinite(w_best))
      failure = std::fabs(w_best) * 10.0 + 1.0;
    else if (const auto m = largest_finite(seen))
      failure = std::fabs(*m) * 10.0 + 1.0;
    const double v = (eval.objective && std::isfinite(*eval.objective)) ? *eval.objective : failure;
    // Strict, so a tie keeps the earlier point.
    if (w_best > v) {
      best = candidate;
      w_best = v;
    }
    JsonValue rec = scored_record(c, candidate, bounds, v, seed, phase, eval);
    if (proposal) {
      set_member(rec, "acquisition_value", proposal->acquisition);
      set_member(rec, "predicted_mean", proposal->mean);
      set_member(rec, "predicted_sigma", proposal->sigma);
    }
    // Reads the finished record the same way as restored ones, and must run before the record is
    // moved into the history.
    seen.push_back(seen_of(rec));
    history.push_back(std::move(rec));
    if (s.checkpoint_path && s.checkpoint_interval_evaluations > 0 &&
        history.size() - last_checkpoint >= s.checkpoint_interval_evaluations) {
      bo_save_checkpoint(s.checkpoint_path, bounds, objective_name, seed, s, history, best, w_best,
                         rng);
      last_checkpoint = history.size();
    }
  }
  // Also reached when the checkpoint interval is 0, so that setting turns off only the saves
  // inside the loop.
  bo_save_checkpoint(s.checkpoint_path, bounds, objective_name, seed, s, history, best, w_best,
                     rng);
  // No stopping rule but the budget: the search never claims convergence.
  return {std::move(best), w_best, std::move(history), false};
}

}  // namespace kelm::cg
