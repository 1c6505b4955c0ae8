/*
 * Turns a net charge into whole-number changes of cation and anion counts. A policy read from JSON
 * supplies the method and the valences; the system-wide and the per-zone function both round the
 * charge up to a number of counter-ions and split that number between adding one kind and removing
 * the other. A separate step then spreads a signed change over several species by their ratios. A
 * negative delta means ions to take away.
 */
#include "kelm/cg/membrane/neutralize.hpp"
#include "kelm/common/json_access.hpp"

#include <cmath>
#include <limits>

namespace kelm::cg {
namespace {

using common::JsonValue;

constexpr std::int64_t kMaxDelta = std::numeric_limits<std::int64_t>::max();

// ceil(|q| / |v|) in single precision, saturated into the signed delta range
// (deltas are negated, so the count stays within it).
std::int64_t counterions_needed(float q, std::int32_t v) {
  // A zero valence cannot cancel charge and would divide by zero, and a NaN or infinite charge has
  // no usable count, so both ask for no ions.
  if (v == 0 || !std::isfinite(q)) return 0;
  const float m = std::ceil(std::fabs(q) / std::fabs(static_cast<float>(v)));
  if (!(m > 0.0f)) return 0;
  // The bound is 2^63 as a float; casting a value at or above it to int64 is undefined, so it
  // saturates first.
  if (m >= 9.2233720368547758e18f) return kMaxDelta;
  return static_cast<std::int64_t>(m);
}

struct Deltas {
  std::int64_t counter, co;  // along the counter-ion kind, along the other kind
};

Deltas split_by_method(std::string_view method, std::int64_t m) {
  // For m = 5 this adds 3 counter-ions and removes 2 of the other kind; the odd ion goes to the
  // adding side.
  if (method == "mean") return {m / 2 + (m % 2), -(m / 2)};  // (m + 1) / 2 without overflow
  if (method == "remove") return {0, -m};
  // A method name other than the two above falls through to pure addition.
  return {m, 0};
}

float number_or(const JsonValue* v, float fallback) {
  if (!v) return fallback;
  if (const auto* d = std::get_if<double>(&v->storage())) return static_cast<float>(*d);
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return static_cast<float>(*u);
  if (const auto* i = std::get_if<common::JsonNegInt>(&v->storage()))
    return static_cast<float>(i->value);
  return fallback;
}

std::int32_t i32_of(const JsonValue* v, std::int32_t fallback) {
  if (!v) return fallback;
  // A value held as a double is not accepted here, unlike in number_or, and gives the fallback;
  // integers outside the int32 range are clamped.
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage()))
    return static_cast<std::int32_t>(std::min<std::uint64_t>(*u, INT32_MAX));
  if (const auto* i = std::get_if<common::JsonNegInt>(&v->storage()))
    return static_cast<std::int32_t>(std::max<std::int64_t>(i->value, INT32_MIN));
  return fallback;
}

using common::json_str_or;

std::vector<IonComponent> components_of(const JsonValue* v) {
  std::vector<IonComponent> out;
  if (const auto* a = v ? std::get_if<common::JsonArray>(&v->storage()) : nullptr)
    for (const auto& c : *a)
      out.push_back({json_str_or(c.find("name"), ""), number_or(c.find("ratio"), 1.0f),
                     i32_of(c.find("charge_e"), 0)});
  return out;
}

}  // namespace

IonPolicy ion_policy_from_value(const JsonValue& v) {
  IonPolicy p;
  if (const auto* b = v.find("neutralize"))
    if (const auto* f = std::get_if<bool>(&b->storage())) p.neutralize = *f;
  p.salt_method = json_str_or(v.find("salt_method"), p.salt_method);
  p.salt_molarity_mol_l = number_or(v.find("salt_molarity_mol_l"), p.salt_molarity_mol_l);
  p.cation = json_str_or(v.find("cation"), p.cation);
  p.anion = json_str_or(v.find("anion"), p.anion);
  p.cation_charge_e = i32_of(v.find("cation_charge_e"), p.cation_charge_e);
  p.anion_charge_e = i32_of(v.find("anion_charge_e"), p.anion_charge_e);
  p.cations = components_of(v.find("cations"));
  p.anions = components_of(v.find("anions"));
  return p;
}

NeutralizationSummary build_neutralize_counts(const IonPolicy& policy,
                                              std::optional<float> net_charge) {
  NeutralizationSummary s;
  s.salt_method = policy.salt_method;
  s.enabled = policy.neutralize;
  if (!policy.neutralize) {
    s.residual_charge_e = net_charge;
    return s;
  }
  if (!net_charge) return s;
  const float q = *net_charge;
  // The negated tests also catch NaN, which is treated as neutral, like zero.
  if (!(q < 0.0f) && !(q > 0.0f)) {
    s.residual_charge_e = 0.0f;
    return s;
  }
  const bool negative = q < 0.0f;
  const std::int32_t v = negative ? policy.cation_charge_e : policy.anion_charge_e;
  const std::int64_t m = counterions_needed(q, v);
  const Deltas d = split_by_method(policy.salt_method, m);
  s.cation_delta = negative ? d.counter : d.co;
  s.anion_delta = negative ? d.co : d.counter;
  s.counterion = negative ? policy.cation : policy.anion;
  s.counterion_charge_e = v;
  s.counterion_count = static_cast<std::uint64_t>(m);
  // Rounding up can overshoot: q = -3 with a +2 cation and pure addition gives m = 2 and a
  // residual of -3 + 4 = +1.
  s.residual_charge_e =
      q + static_cast<float>(policy.cation_charge_e) * static_cast<float>(s.cation_delta) +
      static_cast<float>(policy.anion_charge_e) * static_cast<float>(s.anion_delta);
  return s;
}

ZoneNeutralization zone_neutralize_counts(const IonPolicy& policy,
                                          std::span<const IonComponent> cations,
                                          std::span<const IonComponent> anions, float q) {
  ZoneNeutralization z;
  if (!(std::fabs(q) > 0.00001f)) return z;
  const bool negative = q < 0.0f;
  const auto species = negative ? cations : anions;
  // The first listed species fixes the valence for the zone; the policy's charge is used just when
  // the list is empty.
  const std::int32_t v = !species.empty()
                             ? species.front().charge_e
                             : (negative ? policy.cation_charge_e : policy.anion_charge_e);
  if (!species.empty()) z.counterion = species.front().name;
  const Deltas d = split_by_method(policy.salt_method, counterions_needed(q, v));
  z.cation_delta = negative ? d.counter : d.co;
  z.anion_delta = negative ? d.co : d.counter;
  z.counterion_charge_e = v;
  return z;
}

void distribute_ion_delta(std::span<std::int64_t> counts, std::span<const IonComponent> species,
                          std::int64_t delta) {
  // The minimum int64 has no positive counterpart, so negating it below would overflow.
  if (counts.empty() || delta == 0 || delta == std::numeric_limits<std::int64_t>::min()) return;
  if (species.size() <= 1) {
    counts[0] += delta;
    return;
  }
  const std::size_t n = std::min(counts.size(), species.size());
  float w = 0.0f;
  for (std::size_t k = 0; k < n; ++k) w += species[k].ratio;
  if (!(w > 1.0f)) w = 1.0f;
  const bool adding = delta > 0;
  const std::int64_t units = adding ? delta : -delta;
  // Ions are placed one at a time on the species furthest below its share, or taken from the one
  // furthest above it. With ratios 3:1, empty counts and delta 4, the picks are first, second,
  // first, first, giving 3 and 1. Later species win ties.
  for (std::int64_t u = 0; u < units; ++u) {
    std::int64_t h = 0;
    for (std::size_t k = 0; k < n; ++k)
      if (counts[k] >= 1) h += counts[k];
    const float hf = h < 2 ? 1.0f : static_cast<float>(h);
    std::size_t choice = 0;
    float best = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      const float share = species[k].ratio / w, held = static_cast<float>(counts[k]) / hf;
      const float score = adding ? share - held : held - share;
      if (k == 0 || !(best > score)) {
        choice = k;
        best = score;
      }
    }
    counts[choice] += adding ? 1 : -1;
  }
}

}  // namespace kelm::cg
