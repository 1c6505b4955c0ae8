// GENCAN: bound-constrained minimisation of the packing penalty with
// truncated-Newton directions inside the current face and spectral
// projected-gradient steps to leave it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "pack_internal.hpp"

namespace kelm::pack::detail {

namespace {

// Ignores a NaN on either side and returns NaN only if both are. A running maximum that starts at
// 0 therefore stays a number even when some components are NaN.
inline float nanmax(float a, float b) {
  return std::isnan(b) ? a : (std::isnan(a) ? b : std::max(a, b));
}

// Sums over the shorter length, so vectors of different size are cut rather than read past the
// end.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float norm2(const std::vector<float>& a) { return std::sqrt(dot(a, a)); }

// Exponent form with three digits after the point: 0.25 -> "2.500e-1".
}  // namespace

// fmt writes a sign and at least two exponent digits, so 100 comes out as "1.000e+02". The plus
// sign and leading zeros are removed to give "1.000e2", and one digit is kept so that 1 gives
// "1.000e0". Text without an 'e', as for inf or nan, is returned unchanged.
std::string format_exp3(float v) {
  std::string t = fmt::format("{:.3e}", v);
  const auto e = t.find('e');
  if (e == std::string::npos) return t;
  std::string ex = t.substr(e + 1);
  const bool neg = !ex.empty() && ex[0] == '-';
  if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.erase(0, 1);
  while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
  return t.substr(0, e + 1) + (neg ? "-" : "") + ex;
}

namespace {

std::string debug_opt(std::optional<std::size_t> v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

// Working state of one pack_gencan call. It is filled there by position, so a field added or moved
// here must be matched in that initialiser. Trial points share st.coords, trig and ws, so these
// describe the point applied last, which need not be the best one.
struct Ctx {
  RunState& st;
  const std::vector<AtomRadii>& radii;
  std::vector<MoleculeLayout> layouts;
  std::vector<std::size_t> active_atoms;
  bool has_active_list = false;
  std::vector<float> lo, hi;
  bool include_overlap;
  float fbins, rmax;
  ObjectiveWorkspace ws;
  GencanStats c;
  std::size_t n = 0;

  // Written by apply and read by variable_gradient, so a gradient must be taken before another
  // point is applied.
  std::vector<AngleTrig> trig;  // of the point applied last
  void apply(const std::vector<float>& x) {
    pack_expand_coordinates(x, st.placements, layouts, st.atoms, st.coords, &trig, false);
  }
  // The atoms of the active molecules take the positions of the point applied last.
  void sync_atoms() {
    for (const auto& L : layouts)
      if (L.active)
        for (auto a : L.atoms) st.atoms[a].coords = st.coords[a];
  }
  // Evaluates whatever st.coords holds, so apply must come first. The per-atom gradient is reset
  // to zero on each gradient call; a value-only call returns before that and costs no gradient
  // work.
  ObjectiveValue eval(bool grad) {
    const ObjectiveInputs in{st.atoms, st.coords, radii, layouts,
                             has_active_list ? &active_atoms : nullptr};
    const ObjectiveOptions opt{st.box.pbc, st.use_short, include_overlap, fbins, rmax};
    if (!grad) return pack_objective_value(in, opt, ws);
    ws.gradient.assign(st.atoms.size(), Vec3f{0.0f, 0.0f, 0.0f});
    return pack_objective_gradient(in, opt, ws);
  }
  // Applies x and evaluates with gradient (counting obj).
  ObjectiveValue at_with_gradient(const std::vector<float>& x, std::vector<float>& g) {
    apply(x);
    ++c.obj;
    const auto v = eval(true);
    variable_gradient(ws.gradient, x, layouts, g, &trig);
    return v;
  }
  // Counted apart from gradient evaluations, in obj_only. The line searches use this for their
  // trials.
  float at_value(const std::vector<float>& x) {
    apply(x);
    ++c.obj_only;
    return eval(false).value;
  }
  std::vector<float> project(const std::vector<float>& x, const std::vector<float>& d, float t) {
    return project_step(x, d, t, lo, hi);
  }
};

// Truncated-Newton direction inside the face of the free variables.
std::vector<float> inner_cg(Ctx& cx, const std::vector<float>& x, const std::vector<float>& g,
                            const std::vector<std::uint8_t>& free, std::size_t nfree, float pg_sup,
                            float pg_sup0, float slope, float intercept, float delta) {
  // Runs conjugate gradients on H s = -g over the free variables, where H is only ever seen
  // through gradient differences. The components of bound variables stay 0. The result can be all
  // zeros, which the caller notices as a slope of 0 and answers with the projected-gradient
  // direction.
  const std::size_t n = cx.n;
  std::size_t maxcg;
  float eps;
  if (nfree == 0) {
    maxcg = 20;
    eps = 0.1f;
  } else {
    const float m0 = std::max(pg_sup0, 1e-12f);
    // kappa grows from 0 at the starting gradient size to 1 at 1e-6, on a log scale, and blends a
    // small iteration budget with the full count of free variables. From pg_sup0 1 to pg_sup 1e-3
    // it is -3 / -6 = 0.5; with 12 free variables the budget is 0.5 * 12 + 0.5 * 10.79 = 11.4, cut
    // to 11.
    float kappa = 1.0f;
    const float L2 = std::log10(1e-6f / m0);
    if (pg_sup > 0.0f && std::isfinite(L2) && std::fabs(L2) > 1e-12f)
      kappa = std::min(1.0f, std::max(0.0f, std::log10(pg_sup / m0) / L2));
    if (!std::isfinite(kappa)) kappa = 1.0f;
    const float nf = static_cast<float>(nfree);
    const float w = std::max(10.0f * std::log10(std::max(nf, 1.0f)), 1.0f);
    const float vf = std::min(std::max(kappa * nf + (1.0f - kappa) * w, 1.0f), nf);
    std::uint64_t v;
    // The negated test also catches NaN. Converting a float of 2^64 or more to uint64 is undefined
    // in C++, so that case is handled before the cast. The result is then held between 1 and 20.
    if (!(vf > 0.0f))
      v = 0;
    else if (vf >= 18446744073709551616.0f)
      v = std::numeric_limits<std::uint64_t>::max();
    else
      v = static_cast<std::uint64_t>(vf);
    maxcg = v == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(v, 20));
    // The tolerance follows the line in log space that pack_gencan fits on its first iteration,
    // then is held between 1e-5 and 0.1. The linear solve thus gets tighter as the projected
    // gradient shrinks.
    const float e = pg_sup > 0.0f ? std::pow(10.0f, std::log10(pg_sup) * slope + intercept) : 1e-5f;
    eps = std::isfinite(e) ? std::min(0.1f, std::max(1e-5f, e)) : 0.1f;
  }
  std::vector<float> s(n, 0.0f), s_saved(n, 0.0f), r(n, 0.0f), p(n, 0.0f), Hp(n, 0.0f), xt(n, 0.0f),
      gt;
  const std::size_t mg = std::min(free.size(), g.size());
  float gg = 0.0f;
  for (std::size_t i = 0; i < mg; ++i)
    if (free[i]) gg += g[i] * g[i];
  // Used below to test the angle between s and g. sts * thr > gts * gts means the cosine between
  // them is under 1e-6 in size.
  const float thr = 1e-12f * std::max(gg, 0.0f);
  float rr = 0.0f;
  for (std::size_t i = 0; i < n; ++i)
    if (free[i]) {
      r[i] = -g[i];
      p[i] = -g[i];
      rr += r[i] * r[i];
    }
  if (std::sqrt(rr) < 1e-6f) return s;
  // Relative to the first residual, which is the gradient on the free variables.
  const float tol = std::max(std::min(1.0f, std::max(1e-8f, eps)), 1e-8f) * std::sqrt(rr);
  float q = 0.0f, maxdec = 0.0f;
  int small = 0;
  std::size_t kcg = 0;
  while (kcg < maxcg) {
    s_saved = s;
    ++cx.c.hess_vec;
    ++cx.c.cg_iters;
    float xmax = 0.0f, pmax = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      xmax = nanmax(xmax, std::fabs(x[i]));
      pmax = nanmax(pmax, std::fabs(p[i]));
    }
    // Scales the probe step to the size of x and p: xmax 100 and pmax 2 give 1e-5 / 2 = 5e-6. The
    // floors keep t positive and the division finite when x or p is all zeros.
    const float t = std::max(1e-7f * xmax, 1e-10f) / std::max(pmax, 1e-20f);
    for (std::size_t i = 0; i < n; ++i) xt[i] = p[i] * t + x[i];
    ++cx.c.eval_grad;
    cx.at_with_gradient(xt, gt);
    const std::size_t mh = std::min({gt.size(), n, g.size()});
    // Forward difference of gradients along p, which approximates the Hessian times p at the cost
    // of one gradient evaluation. It also leaves st.coords at the probe point.
    for (std::size_t i = 0; i < mh; ++i) Hp[i] = (gt[i] - g[i]) / t;
    float pHp = 0.0f, rp = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
      if (free[i]) pHp += p[i] * Hp[i];
    // Without clearly positive curvature the step length rr / pHp means nothing, so the direction
    // found so far is kept. On the first pass that is zero.
    if (pHp <= 1e-8f) break;
    for (std::size_t i = 0; i < n; ++i)
      if (free[i]) rp += r[i] * p[i];
    ++kcg;
    const float alpha = rr / pHp;
    for (std::size_t i = 0; i < n; ++i)
      if (free[i]) {
        s[i] = p[i] * alpha + s[i];
        r[i] = r[i] - Hp[i] * alpha;
      }
    float smax = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
      if (free[i]) smax = nanmax(smax, std::fabs(s[i]));
    // The direction has reached the trust radius. It is shrunk so that its largest free component
    // equals delta, and the iteration ends there.
    if (smax >= delta) {
      if (smax > 0.0f)
        for (std::size_t i = 0; i < n; ++i)
          if (free[i]) s[i] *= delta / smax;
      break;
    }
    float rr_new = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
      if (free[i]) rr_new += r[i] * r[i];
    if (std::sqrt(rr_new) < tol) break;
    float gts = 0.0f, sts = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
      if (free[i]) {
        gts += g[i] * s[i];
        sts += s[i] * s[i];
      }
    // The last update made s point uphill or almost at right angles to the gradient, so the
    // previous iterate is returned instead.
    if (sts > 0.0f && (gts > 0.0f || sts * thr > gts * gts)) {
      s = s_saved;
      break;
    }
    // Value of the quadratic model after the step. With q 0, rr and rp 4 and pHp 2, alpha is 2 and
    // q_new is 2 * 2 + 0 - 4 * 2 = -4, a decrease of 4.
    const float q_new = pHp * ((alpha * 0.5f) * alpha) + q - rp * alpha;
    bool moved = false;
    for (std::size_t i = 0; i < n && !moved; ++i)
      if (free[i] && std::fabs(p[i] * alpha) > std::max(1e-10f * std::fabs(s[i]), 1e-20f))
        moved = true;
    if (!moved) break;
    const float dec = q - q_new;
    if (std::isfinite(dec)) {
      maxdec = std::max(maxdec, dec);
      // Stops on the fifth decrease in a row that is at most 1e-4 of the best one seen. A larger
      // decrease resets the count.
      if (maxdec > 0.0f && dec <= 1e-4f * maxdec) {
        if (++small > 4) break;
      } else {
        small = 0;
      }
    }
    // Needs the old rr, so it must be computed before rr takes the new value.
    const float beta = rr_new / rr;
    for (std::size_t i = 0; i < n; ++i)
      if (free[i]) p[i] = p[i] * beta + r[i];
    rr = rr_new;
    q = q_new;
  }
  return s;
}

struct Step {
  std::vector<float> x;
  float f;
};

// Tries the full step, or amax if that is shorter, then either lengthens it while the value keeps
// falling or shortens it until the decrease is sufficient. An empty result makes pack_gencan fall
// back to the projected-gradient search. gtd must be negative.
std::optional<Step> inner_line_search(Ctx& cx, const std::vector<float>& x,
                                      const std::vector<float>& d, float gtd, float f, float amax) {
  auto trial = [&](float a) {
    Step t{cx.project(x, d, a), 0.0f};
    ++cx.c.ls_trials;
    t.f = cx.at_value(t.x);
    return t;
  };
  float alpha = std::min(amax, 1.0f);
  Step cur = trial(alpha);
  bool extrapolate = false;
  if (amax > 1.0f) {
    if (cur.f <= f + (alpha * 1e-4f) * gtd) {
      ++cx.c.eval_grad;
      std::vector<float> g1;
      cx.at_with_gradient(cur.x, g1);
      // The step is already good enough; this asks whether the function still falls steeply there.
      // With gtd -4, a new slope of -3 is below -2 and the step is extended, while -1 accepts it
      // as it is.
      if (dot(g1, d) < 0.5f * gtd)
        extrapolate = true;
      else
        return cur;
    }
  } else {
    // The trial already sits where the first variable meets its bound, so any decrease at all is
    // reason to look further along the projected path.
    extrapolate = cur.f < f;
  }
  if (extrapolate) {
    Step best = cur;
    int c = 1;
    for (;;) {
      // Doubles the step but stops once exactly at amax before going past it: with amax 3 the
      // steps are 1, 2, 3, 6, 12. Beyond amax, project holds variables at their bounds, so the
      // path bends along them.
      alpha = alpha < amax ? std::min(amax, 2.0f * alpha) : 2.0f * alpha;
      std::vector<float> xn = cx.project(x, d, alpha);
      bool differs = false;
      const std::size_t m = std::min(xn.size(), best.x.size());
      for (std::size_t i = 0; i < m && !differs; ++i)
        if (std::fabs(xn[i] - best.x[i]) > std::max(1e-10f * std::fabs(best.x[i]), 1e-20f))
          differs = true;
      // Once the projected point no longer changes, longer steps would only evaluate the same
      // place again.
      if (!differs) return best;
      ++cx.c.ls_trials;
      const float fn = cx.at_value(xn);
      if (fn < best.f) {
        best = {std::move(xn), fn};
        if (c >= 39) return best;
        ++c;
      } else {
        return best;
      }
    }
  }
  int trials = 1, shrinks = 0;
  for (;;) {
    if (cur.f <= f + (alpha * 1e-4f) * gtd) return cur;
    // Gives up after 40 trials, counting the first one.
    if (trials > 39) return std::nullopt;
    float an;
    if (alpha < 0.1f) {
      an = 0.5f * alpha;
    } else {
      // Minimiser of the parabola through f, the slope gtd and the trial value. With alpha 1, f
      // 10, gtd -2 and a trial of 11, q2 is (1 + 2) * 2 = 6 and cand is 2 / 6 = 0.33. Candidates
      // under 0.1 or over 0.9 * alpha are replaced by halving.
      const float q2 = ((cur.f - f) - gtd * alpha) * 2.0f;
      const float cand = q2 > 0.0f ? (alpha * (-gtd) * alpha) / q2 : 0.5f * alpha;
      an = (cand >= 0.1f && cand <= 0.9f * alpha) ? cand : 0.5f * alpha;
    }
    if (!(an > 0.0f) || !std::isfinite(an)) return std::nullopt;
    ++shrinks;
    bool moves = false;
    const std::size_t m = std::min(cx.n, d.size());
    for (std::size_t i = 0; i < m && !moves; ++i)
      if (std::fabs(d[i] * an) > std::max(1e-10f * std::fabs(x[i]), 1e-20f)) moves = true;
    // The shift is lost against the size of x in every variable; after more than three reductions,
    // further ones are pointless.
    if (!moves && shrinks > 3) return std::nullopt;
    cur = trial(an);
    ++trials;
    alpha = an;
  }
}

// Nonmonotone backtracking: the value is compared with f_ref, not f, so a step may raise f as long
// as it stays below the worst recent value by the required margin. The interpolation still uses f,
// the true value at x.
std::optional<Step> spg_line_search(Ctx& cx, const std::vector<float>& x,
                                    const std::vector<float>& d, float gtd, float f, float f_ref) {
  if (gtd >= 0.0f) return std::nullopt;
  float alpha = 1.0f;
  for (int i = 0; i < 40; ++i) {
    ++cx.c.ls_trials;
    std::vector<float> xn = cx.project(x, d, alpha);
    const float fn = cx.at_value(xn);
    if (fn <= f_ref + (alpha * 1e-4f) * gtd) return Step{std::move(xn), fn};
    if (i >= 3 && alpha < 1e-12f) return std::nullopt;
    const float q2 = ((fn - f) - gtd * alpha) * 2.0f;
    const float cand = q2 > 0.0f ? (alpha * (-gtd) * alpha) / q2 : 0.5f * alpha;
    // The new step must lie between 0.1 and 0.9 of the old one. With alpha 1, gtd -1 and a rise of
    // 9, cand is 1 / 20 = 0.05, so 0.5 is used instead.
    alpha = (cand > 0.9f * alpha || cand < 0.1f * alpha) ? 0.5f * alpha : cand;
  }
  return std::nullopt;
}

}  // namespace

PackResult<ObjectiveValue> pack_gencan(const PackConfig& cfg, RunState& st,
                                       const std::vector<AtomRadii>& radii, bool include_overlap,
                                       std::optional<std::size_t> active_spec,
                                       std::optional<std::size_t> active_mol, bool stream,
                                       GencanStats* stats_out) {
  // With nothing placed there is nothing to move. This return and the error returns leave
  // stats_out untouched.
  if (st.placements.empty()) return ObjectiveValue{};
  auto layouts = pack_build_molecule_layouts(cfg.structures, st.atoms, st.mol_struct, st.templates,
                                             active_spec, active_mol);
  if (!layouts) return pack_fail(layouts.error());
  Ctx cx{st,
         radii,
         std::move(*layouts),
         {},
         false,
         {},
         {},
         include_overlap,
         cfg.fbins.value_or(kSqrt3f),
         0.0f,
         {},
         {},
         0,
         {}};
  // Variables and bounds are built from the same layouts and placements, so index i means the same
  // variable in x, lo, hi and g.
  std::vector<float> x = gather_variables(cx.layouts, st.placements);
  std::tie(cx.lo, cx.hi) = variable_bounds(cx.layouts, st.placements);
  cx.n = x.size();
  const std::size_t n = cx.n;
  if (env_switch("KELM_PACK_TRACE_CALLS"))
    fmt::print(stderr, "gencan call active_spec={} active_mol={} include_overlap={} nvars={}\n",
               debug_opt(active_spec), debug_opt(active_mol), include_overlap, n);
  const std::uint64_t maxit = cfg.gencan_maxit.value_or(20);
  const bool trace_stats = env_switch("KELM_PACK_TRACE_GENCAN_STATS");
  const float precision = cfg.precision.value_or(0.01f);
  for (const auto& r : radii) cx.rmax = nanmax(cx.rmax, r.radius);
  cx.ws.bind(st.atoms, cx.layouts);
  std::deque<float> recent;
  {
    std::size_t n_active = 0;
    for (const auto& L : cx.layouts) n_active += L.active ? 1 : 0;
    // A list is built only when some but not all molecules are active. Otherwise eval passes a
    // null list.
    if (n_active > 0 && n_active < cx.layouts.size()) {
      cx.has_active_list = true;
      for (std::size_t a = 0; a < st.atoms.size(); ++a) {
        // mol_id counts from 1 while layouts are indexed from 0, so id 3 maps to index 2. Ids
        // below 1 are treated as 1.
        const std::size_t m =
            static_cast<std::size_t>(std::max<std::int32_t>(st.atoms[a].mol_id, 1) - 1);
        if (m < cx.layouts.size() && cx.layouts[m].active) cx.active_atoms.push_back(a);
      }
    }
  }
  std::vector<float> g;
  // Compares the analytic gradient with central differences for at most the first 20 variables.
  // The points lie 1e-4 to either side, hence the division by 2e-4.
  if (cfg.chkgrad) {
    cx.at_with_gradient(x, g);
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 20); ++i) {
      std::vector<float> xp = x, xm = x;
      xp[i] = x[i] + 1e-4f;
      xm[i] = x[i] - 1e-4f;
      const float fp = cx.at_value(xp);
      const float fm = cx.at_value(xm);
      const float fd = (fp - fm) / 0.0002f;
      const float err =
          std::fabs(fd - g[i]) / std::max(std::max(std::fabs(fd), std::fabs(g[i])), 1e-6f);
      worst = nanmax(worst, err);
    }
    if (worst > 0.01f) {
      cx.sync_atoms();
      return invalid_config("chkgrad failed: max relative error " + format_exp3(worst));
    }
    // The probes left st.coords at a shifted point, so the start point is applied again.
    cx.apply(x);
  }
  const auto t0 = Clock::now();
  std::optional<std::vector<float>> x_prev, g_prev;
  float pg_sup0 = 0.0f, slope = 0.0f, intercept = -5.0f;
  for (std::uint64_t k = 0; k < maxit; ++k) {
    cx.c.iters = k + 1;
    // The searches of the previous iteration may have ended on a rejected trial, so x must be
    // applied again before it is evaluated.
    cx.apply(x);
    ++cx.c.obj;
    const std::uint64_t ms = elapsed_ms(Clock::now() - t0);
    const ObjectiveValue v = cx.eval(true);
    variable_gradient(cx.ws.gradient, x, cx.layouts, g, &cx.trig);
    const float f = v.value;
    // Both the overlap and the constraint violation must be within precision; the weighted total
    // in f plays no part in this test.
    if (precision >= v.overlap && precision >= v.constraint) break;
    std::vector<float> pg(n, 0.0f);
    std::vector<std::uint8_t> free(n, 1);
    const std::size_t m = std::min({g.size(), x.size(), cx.lo.size(), cx.hi.size()});
    // Projected gradient: the move left after a unit step against g is clipped to the bounds. With
    // x 1, hi 1.5 and g -2, the target 3 is clipped to 1.5 and pg is 0.5. A variable held at its
    // bound by the gradient gets 0.
    for (std::size_t i = 0; i < m; ++i)
      pg[i] = std::min(cx.hi[i], std::max(cx.lo[i], x[i] - g[i])) - x[i];
    std::size_t nfree = 0;
    float pg2 = 0.0f, pg2free = 0.0f, pg_sup = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const bool fr = i < cx.lo.size() && i < cx.hi.size() && cx.lo[i] < x[i] && x[i] < cx.hi[i];
      nfree += fr ? 1 : 0;
      pg2 += pg[i] * pg[i];
      if (fr) pg2free += pg[i] * pg[i];
      pg_sup = nanmax(pg_sup, std::fabs(pg[i]));
    }
    const float pg_norm = std::sqrt(pg2);
    if (stream)
      event_gencan_iteration(true, k, maxit, ms, f, v.overlap, v.constraint, pg_sup, pg_norm);
    if (k == 0) {
      slope = 0.0f;
      pg_sup0 = std::max(pg_sup, 1e-12f);
      const float L = std::log10(1e-4f / pg_sup0);
      // Fits the line that inner_cg uses for its tolerance, through 0.1 at the starting gradient
      // and 1e-5 at 1e-4. For pg_sup0 1, L is -4, slope 1 and intercept -1, so a gradient of 0.01
      // gives 1e-3.
      if (std::isfinite(L) && std::fabs(L) > 1e-12f) {
        slope = -4.0f / L;
        intercept = -1.0f - std::log10(pg_sup0) * slope;
      } else {
        intercept = -5.0f;
      }
    }
    if (pg_sup <= 1e-6f || pg_norm < 1e-6f) break;
    const float xnorm = n == 0 ? 1.0f : std::max(norm2(x), 1.0f);
    float sts = 0.0f, sty = 0.0f;
    if (x_prev) {
      const std::size_t mm = std::min({x.size(), x_prev->size(), g.size(), g_prev->size()});
      for (std::size_t i = 0; i < mm; ++i) {
        const float s = x[i] - (*x_prev)[i], y = g[i] - (*g_prev)[i];
        sts += s * s;
        sty += s * y;
      }
    }
    // Stays in the current face while the free variables hold more than about 1% of the squared
    // projected gradient. Otherwise a projected-gradient step lets variables leave their bounds.
    const bool inner = !(0.010000004f * pg2 >= pg2free);
    float sigma;
    // Spectral step length from the last move s and gradient change y: sts 4 and sty 2 give 2.
    // Without a previous point or positive curvature along s, the size of x over that of the
    // projected gradient is used.
    if (x_prev && !(sty <= 0.0f))
      sigma = std::fabs(sts / sty);
    else
      sigma = xnorm / std::sqrt(std::max(pg2, 1e-12f));
    if (k == 0 && cfg.gencan_step) sigma = std::fabs(*cfg.gencan_step);
    // Negative because project is handed the gradient itself and the step must go downhill.
    const float t = -std::min(std::max(sigma, 1e-10f), 1e10f);
    std::vector<float> x_spg = cx.project(x, g, t);
    std::vector<float> d_spg(n, 0.0f);
    for (std::size_t i = 0; i < std::min(n, x_spg.size()); ++i) d_spg[i] = x_spg[i] - x[i];
    std::vector<float> d;
    float delta = 0.0f;
    if (inner) {
      // The trust radius is ten times the length of the last step, so a move of 0.5 allows 5. The
      // first iteration has no last step and uses a tenth of the size of x instead.
      delta = k == 0 ? std::max(0.1f * xnorm, 0.01f)
                     : std::max(10.0f * std::sqrt(std::max(sts, 0.0f)), 0.01f);
      std::vector<std::uint8_t> mask(n, 1);
      for (std::size_t i = 0; i < std::min({n, cx.lo.size(), cx.hi.size()}); ++i)
        mask[i] = (cx.lo[i] < x[i] && x[i] < cx.hi[i]) ? 1 : 0;
      d = inner_cg(cx, x, g, mask, nfree, pg_sup, pg_sup0, slope, intercept, delta);
    } else {
      d = d_spg;
    }
    float gtd = dot(g, d);
    // A zero or uphill direction from inner_cg is replaced by the projected-gradient one. If that
    // does not descend either, the loop ends at the current x.
    if (gtd >= 0.0f) {
      d = d_spg;
      gtd = dot(g, d);
      if (gtd >= 0.0f) break;
    }
    if (inner) {
      if (gtd > (norm2(g) * -1e-6f) * norm2(d)) {
        d = d_spg;
        gtd = dot(g, d);
        if (gtd >= 0.0f) break;
      }
      float dinf = 0.0f;
      for (float v2 : d) dinf = nanmax(dinf, std::fabs(v2));
      // inner_cg already keeps within delta, but d may have been replaced by d_spg, which is not
      // bounded by it. The slope must be recomputed after scaling.
      if (dinf > delta && dinf > 0.0f) {
        for (auto& v2 : d) v2 *= delta / dinf;
        gtd = dot(g, d);
      }
    }
    float f_ref = f;
    for (float r : recent) f_ref = nanmax(f_ref, r);
    std::optional<Step> step;
    if (inner) {
      bool fallback = gtd >= 0.0f;
      if (!fallback) {
        float amax = INFINITY;
        const std::size_t mm = std::min({n, d.size(), cx.lo.size(), cx.hi.size()});
        for (std::size_t i = 0; i < mm; ++i) {
          // Longest step before some variable meets a bound: x 1, hi 3 and d 0.5 allow 4. If no
          // bound limits the move, amax becomes 1.
          if (d[i] > 0.0f)
            amax = std::min(amax, (cx.hi[i] - x[i]) / d[i]);
          else if (d[i] < 0.0f)
            amax = std::min(amax, (cx.lo[i] - x[i]) / d[i]);
        }
        amax = std::isfinite(amax) ? std::max(amax, 0.0f) : 1.0f;
        if (amax == 0.0f)
          fallback = true;
        else {
          step = inner_line_search(cx, x, d, gtd, f, amax);
          if (!step) fallback = true;
        }
      }
      // The fallback uses d_spg with its own slope, not gtd, which belongs to the rejected
      // direction.
      if (fallback) {
        const float gts = dot(g, d_spg);
        if (gts < 0.0f) step = spg_line_search(cx, x, d_spg, gts, f, f_ref);
      }
    } else {
      step = spg_line_search(cx, x, d, gtd, f, f_ref);
    }
    if (!step) break;
    // Keeps the values of the last ten accepted steps, from which f_ref is taken.
    if (recent.size() == 10) recent.pop_front();
    recent.push_back(step->f);
    // Saved before x is replaced, so that x_prev and g_prev belong to the same point when the next
    // iteration forms its differences.
    x_prev = x;
    g_prev = g;
    x = std::move(step->x);
    if (cfg.iprint1 && *cfg.iprint1 > 0 && static_cast<std::int32_t>(k) % *cfg.iprint1 == 0)
      fmt::print(stderr, "gencan iter {} f={:.6f} pg={:.6f}\n", k, step->f, pg_norm);
  }
  // Evaluates the final x once more, because the last trial in st.coords may be a rejected one.
  // sync_atoms must follow, so that the atoms receive these positions.
  const ObjectiveValue fin = cx.at_with_gradient(x, g);
  cx.sync_atoms();
  if (trace_stats)
    fmt::print(
        stderr,
        "gencan stats active_spec={} active_mol={} include_overlap={} iters={} obj={} obj_only={} "
        "eval_grad={} hess_vec={} cg_iters={} ls_trials={}\n",
        debug_opt(active_spec), debug_opt(active_mol), include_overlap, cx.c.iters, cx.c.obj,
        cx.c.obj_only, cx.c.eval_grad, cx.c.hess_vec, cx.c.cg_iters, cx.c.ls_trials);
  if (stats_out) *stats_out = cx.c;
  return fin;
}

}  // namespace kelm::pack::detail
