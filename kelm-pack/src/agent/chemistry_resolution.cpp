// Chemistry of one box without packing: salt formula units, counter-ions,
// water count and the template files of the solvent and the ions.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kelm/pack/agent.hpp"
#include "kelm/pack/chemistry.hpp"
#include "kelm/pack/planning.hpp"
#include "values.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack::agent {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

namespace {

constexpr double kAvogadro = 6.02214076e23;
constexpr double kWaterPerAngstrom3 = 0.033422881218;
// Share of the free volume that is filled with water. It scales the water count only; the salt
// count below uses the whole box volume.
constexpr double kWaterFillFraction = 0.8;

// Nearest integer, halves away from zero; negative and NaN give 0, beyond
// the u64 range its largest value.
std::uint64_t nearest_count(double v) {
  // The test is written as a negation so that NaN, for which every comparison is false, also
  // returns 0.
  if (!(v > 0.0)) return 0;
  const double r = std::round(v);
  // The bound is 2^64, since the largest u64 has no exact double. Casting a double of 2^64 or more
  // to u64 is undefined, so this test must come before the cast.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

JsonValue f32(float v) { return JsonValue(static_cast<double>(v)); }
JsonValue opt_f32(std::optional<float> v) { return v ? f32(*v) : JsonValue(); }
JsonValue opt_text(const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(); }

// Walks the map in key order, so equal counts give the same member order on each run.
JsonValue count_map(const std::map<std::string, std::uint64_t>& m) {
  JsonObject o;
  for (const auto& [k, n] : m) o.emplace_back(k, JsonValue(n));
  return o;
}

}  // namespace

PackResult<JsonValue> pack_chemistry_resolve(const JsonValue& request) {
  // The request's neutralize, salt and catalog members are its ion request;
  // it has no legacy salt fields.
  const JsonValue& ion_request = request;
  // Loaded first because the salt, the neutralizing ion and the ion templates are all resolved
  // against this one catalog.
  auto catalog = pack_load_chemistry_catalog(ion_request);
  if (!catalog) return std::unexpected(catalog.error());

  const JsonValue null_value;
  const JsonValue* size = request.find("box_size_angstrom");
  auto box = pack_parse_box_size(size ? *size : null_value);
  if (!box) return std::unexpected(box.error());
  const auto [x, y, z] = *box;
  // A missing or negative occupied volume counts as 0, so it can never enlarge the space for
  // water.
  const double occupied =
      std::max(0.0, opt_number_of(member(request, "occupied_volume_angstrom3")).value_or(0.0));
  // The edges are widened before multiplying, so the product is not rounded to float. One cubic
  // angstrom is 1e-27 litre: a 50 x 50 x 50 box has 125000 cubic angstroms, or 1.25e-22 litre.
  const double volume = static_cast<double>(x) * static_cast<double>(y) * static_cast<double>(z);
  const double litres = volume * 1e-27;

  auto salt = pack_resolve_salt(ion_request, *catalog);
  if (!salt) return std::unexpected(salt.error());

  // Units stay 0 when there is no salt or no molarity. For 0.15 molar in 1.25e-22 litre the
  // product is about 11.29, which rounds to 11 formula units.
  std::uint64_t units = 0;
  if (*salt && (*salt)->molar)
    units = nearest_count(static_cast<double>(*(*salt)->molar) * litres * kAvogadro);
  std::map<std::string, std::uint64_t> salt_ion_counts, ion_counts;
  // Each species gets its number per formula unit times the units: 11 units of a salt with two of
  // one ion give 22. With 0 units the species are still entered with count 0, and so still get a
  // template below.
  if (*salt)
    for (const auto& [species, n] : (*salt)->species) {
      std::uint64_t total = 0;
      if (__builtin_mul_overflow(n, units, &total) || total > kMaxMolecules)
        return invalid_config(
            fmt::format("salt ion count of '{}' exceeds {}",
                        sylo::core::capped_value(species), kMaxMolecules));
      salt_ion_counts[species] = total;
      ion_counts[species] = total;
    }

  const bool enabled = pack_neutralize_enabled(ion_request);
  const auto net = opt_number_of(member(request, "solute_net_charge_e"));
  // The charge is narrowed to float once, and the neutralization and the reported values all use
  // that float. When neutralization is off, the residual stays equal to the solute's charge, or
  // null if none was given.
  const std::optional<float> net_f =
      net ? std::optional<float>(static_cast<float>(*net)) : std::nullopt;
  JsonValue counterion, counterion_charge;
  std::uint64_t counterion_count = 0;
  float applied = 0.0f;
  std::optional<float> residual = net_f;
  std::vector<std::string> warnings;
  if (enabled) {
    if (!net_f) return invalid_config("solute_net_charge_e is required when neutralize=true");
    const float charge = *net_f;
    // A charge this close to zero needs no ion: the counterion stays null, its count 0, and no ion
    // is looked up.
    if (std::fabs(charge) < 1e-8f) {
      residual = 0.0f;
    } else {
      auto name = pack_resolve_neutralizing_ion(ion_request, *catalog, charge < 0.0f);
      if (!name) return std::unexpected(name.error());
      const auto rec = pack_ion_registry_lookup(catalog->ions, *name);
      if (!rec) return invalid_config(fmt::format("unsupported ion species '{}'",
                                                  sylo::core::capped_value(*name)));
      const std::int32_t q = rec->charge_e;
      const auto n = neutralizing_ion_count(charge, q);
      if (!n) return std::unexpected(n.error());
      // The applied charge has the sign of the ion. A solute of -3 with two ions of +2 gives 4
      // applied and a residual of +1, which is reported as a warning and not as an error.
      applied = static_cast<float>(q) * static_cast<float>(*n);
      residual = charge + applied;
      // The slot may already hold salt ions of the same species, so the limit applies to the sum.
      // Only ion_counts grows here; salt_ion_counts keeps the salt's share alone.
      std::uint64_t& slot = ion_counts[*name];
      if (__builtin_add_overflow(slot, *n, &slot) || slot > kMaxMolecules)
        return invalid_config(fmt::format("ion count of '{}' exceeds {}",
                                          sylo::core::capped_value(*name), kMaxMolecules));
      counterion = JsonValue(*name);
      counterion_charge = JsonValue(static_cast<std::int64_t>(q));
      counterion_count = *n;
      if (std::fabs(*residual) > 1e-8f)
        warnings.push_back(fmt::format("neutralization with {} leaves residual charge {:+.3f} e",
                                       *name, *residual));
    }
  }

  // A given count is used as it stands and must already be stored as an unsigned integer, since
  // std::get throws on another type. Otherwise 125000 cubic angstroms with nothing occupied give
  // about 3342.29, so 3342 waters. An occupied volume larger than the box gives 0.
  std::uint64_t water_count = 0;
  if (const JsonValue* given = member(request, "water_count"))
    water_count = std::get<std::uint64_t>(given->storage());
  else
    water_count =
        nearest_count(std::max(0.0, volume - occupied) * kWaterPerAngstrom3 * kWaterFillFraction);

  JsonValue salt_record;
  if (*salt) {
    const SaltRecord& s = **salt;
    // The molarity that the rounded unit count really yields: 11 units in 1.25e-22 litre are about
    // 0.146 molar where 0.15 was asked. It stays null for 0 units, and the test on litres prevents
    // a division by zero.
    JsonValue achieved;
    if (litres > 0.0 && units != 0)
      achieved = JsonValue(static_cast<double>(units) / kAvogadro / litres);
    salt_record = JsonObject{
        {"achieved_molar", achieved},        {"formula", opt_text(s.formula)},
        {"formula_units", JsonValue(units)}, {"molar", opt_f32(s.molar)},
        {"name", opt_text(s.name)},          {"species", count_map(s.species)},
    };
  }

  JsonObject ion_templates;
  for (const auto& [species, n] : ion_counts)
    ion_templates.emplace_back(species,
                               JsonValue(pack_resolve_ion_template(catalog->ions, species)));
  // Collects the template paths of the request's own catalog ions. Entries without a record are
  // passed over, and if a species occurs twice the later entry replaces the earlier one.
  std::map<std::string, std::string> custom;
  if (const JsonValue* cat = member(request, "catalog"))
    if (const JsonValue* list = member(*cat, "ions"))
      if (const auto* a = std::get_if<JsonArray>(&list->storage()))
        for (const auto& ion : *a)
          if (auto rec = pack_lookup_catalog_ion(catalog->ions, ion))
            custom.insert_or_assign(rec->species, rec->template_path);
  JsonObject custom_ions;
  for (auto& [species, path] : custom)
    custom_ions.emplace_back(species, JsonValue(std::move(path)));
  JsonArray warning_values;
  for (auto& w : warnings) warning_values.emplace_back(std::move(w));

  const std::string solvent_model = text_of(request.find("solvent_model"));
  // Members are listed alphabetically here and in the nested objects; keep that order when adding
  // one.
  return JsonValue(JsonObject{
      {"box_size", JsonValue(JsonArray{f32(x), f32(y), f32(z)})},
      {"box_volume_angstrom3", JsonValue(volume)},
      {"box_volume_liter", JsonValue(litres)},
      {"custom_ions", JsonValue(std::move(custom_ions))},
      {"ion_counts", count_map(ion_counts)},
      {"neutralization", JsonValue(JsonObject{
                             {"applied_charge_e", f32(applied)},
                             {"counterion", counterion},
                             {"counterion_charge_e", counterion_charge},
                             {"counterion_count", JsonValue(counterion_count)},
                             {"enabled", JsonValue(enabled)},
                             {"residual_charge_e", opt_f32(residual)},
                             {"solute_net_charge_e", opt_f32(net_f)},
                         })},
      {"salt", salt_record},
      {"salt_ion_counts", count_map(salt_ion_counts)},
      {"solvent_model", JsonValue(solvent_model)},
      {"templates",
       JsonValue(JsonObject{{"ions", JsonValue(std::move(ion_templates))},
                            {"solvent", JsonValue(pack_data_template_path(solvent_model))}})},
      {"warnings", JsonValue(std::move(warning_values))},
      {"water_count", JsonValue(water_count)},
  });
}

// Text entry point: the reader must accept the request before pack_chemistry_resolve sees it, and
// errors from either step are returned unchanged.
PackResult<JsonValue> pack_resolve_chemistry_json(std::string_view text) {
  auto request = pack_read_chemistry_resolve_request(text);
  if (!request) return std::unexpected(request.error());
  return pack_chemistry_resolve(*request);
}

}  // namespace kelm::pack::agent
