#pragma once
// Shared constructor options of the transport and correlation plan classes:
// grouping, lag settings, decimation, time binning, length scale, axis.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "sylo/engine/correlators/lag.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"

namespace sylo::py {

// A sequence of non-negative ints; a str is refused.
std::vector<std::uint64_t> to_u64_list_nostr(PyObject* o);
// A sequence of numbers as 64-bit floats; a str is refused.
std::vector<double> to_f64_list_nostr(PyObject* o);
// The `charges` argument: a sequence of numbers, or None or "topology" for
// the system's own at each run (what the catalog's "charges": "topology" means).
std::optional<std::vector<double>> charges_arg(PyObject* o);
// Whether the `charges` argument is the word "topology".
bool charges_named_topology(PyObject* o);
// A tuple of exactly N items (ValueError naming both lengths otherwise).
std::array<std::uint64_t, 2> to_u64_tuple2(PyObject* o);
std::array<std::uint64_t, 4> to_u64_tuple4(PyObject* o);
std::array<double, 3> to_f64_tuple3_exact(PyObject* o);

// The five lag options close every signature that takes them.
inline constexpr std::array<Param, 5> kLagParams{{{"lag_mode", false},
                                                  {"max_lag", false},
                                                  {"memory_budget_bytes", false},
                                                  {"multi_tau_m", false},
                                                  {"multi_tau_levels", false}}};

template <std::size_t N>
constexpr std::array<Param, N + 5> with_lag_params(const std::array<Param, N>& own) {
  std::array<Param, N + 5> all{};
  for (std::size_t i = 0; i < N; ++i) all[i] = own[i];
  for (std::size_t i = 0; i < 5; ++i) all[N + i] = kLagParams[i];
  return all;
}

// The five lag options, extracted (conversions only) in signature order.
struct LagArgs {
  std::optional<std::string> lag_mode;
  std::optional<std::uint64_t> max_lag, memory_budget_bytes, multi_tau_m, multi_tau_levels;
  // a points at the first of the five bound arguments.
  static LagArgs extract(PyObject* const* a);
  // Parses the mode and stores the values (multi-tau floors included).
  void apply(engine::LagOptions& o) const;
};

// frame_decimation, dt_decimation, time_binning, extracted in that order.
struct TimeArgs {
  std::optional<engine::FrameDecimation> frame_decimation;
  std::optional<engine::DtDecimation> dt_decimation;
  std::optional<std::array<double, 2>> time_binning;
  static TimeArgs extract(PyObject* const* a);
  // Zero strides would divide by zero: refused here with ValueError.
  void check() const;
  double tolerance() const { return time_binning ? (*time_binning)[0] : 1e-5; }
  // Stores the three options into a transport plan.
  template <class Plan>
  void apply(Plan& plan) const {
    plan.frame_decimation = frame_decimation;
    plan.dt_decimation = dt_decimation;
    plan.time_tolerance = tolerance();
  }
};

// group_by text (default when left out; None refused) parsed, and the
// selection shared into a GroupSpec.
engine::GroupSpec group_spec_of(core::Selection sel, const std::string& group_by);

}  // namespace sylo::py
