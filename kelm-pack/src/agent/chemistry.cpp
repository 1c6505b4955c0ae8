// The request's chemistry catalog, salt formulas and compositions, salt
// resolution and the counter-ion choice.

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/pack/chemistry.hpp"
#include "kelm/pack/support.hpp"
#include "values.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;

namespace {

// Gives the member only in its object form; a null pointer stands for both an absent `neutralize`
// and the plain true/false form, so callers need one test.
const JsonValue* neutralize_object(const JsonValue& ions_request) {
  const JsonValue* n = member(ions_request, "neutralize");
  return n && n->is_object() ? n : nullptr;
}

// The ion choice exists only in the object form. It is read whether or not neutralization is
// enabled, so the two questions stay separate.
std::optional<std::string> neutralize_with(const JsonValue& ions_request) {
  if (const JsonValue* n = neutralize_object(ions_request)) return opt_text_of(member(*n, "with"));
  return std::nullopt;
}

// Absent, not a list and empty all count as false. A true result is also what makes the later
// `std::get<JsonArray>` on the same value valid, since that call throws on any other kind.
bool non_empty_list(const JsonValue* v) {
  if (!v) return false;
  const auto* a = std::get_if<JsonArray>(&v->storage());
  return a && !a->empty();
}

std::string fail_text(const PackError& e) { return e.to_string(); }

}  // namespace

// A plain boolean is the answer itself; otherwise the answer is the boolean `enabled`. An object
// without a boolean `enabled` counts as off, so one that holds only `with` does not switch
// neutralization on.
bool pack_neutralize_enabled(const JsonValue& ions_request) {
  const JsonValue* n = member(ions_request, "neutralize");
  if (!n) return false;
  if (const bool* b = std::get_if<bool>(&n->storage())) return *b;
  if (const JsonValue* e = member(*n, "enabled"))
    if (const bool* b = std::get_if<bool>(&e->storage())) return *b;
  return false;
}

// Builds the ions first and the salts second, because custom salt formulas and salt validation
// both need the validated ion registry. The first failure ends the load and no partial catalog is
// returned.
PackResult<ChemistryCatalog> pack_load_chemistry_catalog(const JsonValue& ions_request) {
  const JsonValue* catalog = member(ions_request, "catalog");
  const JsonValue* custom_ions = catalog ? member(*catalog, "ions") : nullptr;
  const JsonValue* custom_salts = catalog ? member(*catalog, "salts") : nullptr;
  // Any ion-related member is enough to load the registries, even with neutralization off. A
  // request with none of them gets an empty catalog without touching the registry files, so it
  // cannot fail on them.
  const bool wanted = pack_neutralize_enabled(ions_request) || neutralize_with(ions_request) ||
                      member(ions_request, "salt") || member(ions_request, "salt_molar") ||
                      member(ions_request, "cation") || member(ions_request, "anion") ||
                      non_empty_list(custom_ions) || non_empty_list(custom_salts);
  if (!wanted) return ChemistryCatalog{};

  auto ion_entries = pack_load_ion_registry();
  if (!ion_entries) return std::unexpected(ion_entries.error());
  // Custom ions join the registry entries before validation, so they pass through the same checks
  // and custom salts can refer to them.
  if (non_empty_list(custom_ions))
    for (const auto& c : std::get<JsonArray>(custom_ions->storage()))
      ion_entries->push_back(pack_custom_ion_entry(c));
  auto ions = pack_validate_ion_registry(std::move(*ion_entries));
  if (!ions) return std::unexpected(ions.error());

  auto salt_entries = pack_load_salt_registry();
  if (!salt_entries) return std::unexpected(salt_entries.error());
  if (non_empty_list(custom_salts))
    for (const auto& c : std::get<JsonArray>(custom_salts->storage())) {
      SaltRegistryEntry e;
      e.name = text_of(c.find("name"));
      e.aliases = texts_of(c.find("aliases"));
      e.species = counts_of(c.find("species"));
      // A given formula is taken as written. Without one it is derived from the species, which
      // also means that a species the ion registry rejects ends the load here, before the salts
      // are validated.
      if (auto f = opt_text_of(member(c, "formula"))) {
        e.formula = *f;
      } else {
        auto built = pack_salt_formula_from_species(*ions, e.species);
        if (!built) return std::unexpected(built.error());
        e.formula = std::move(*built);
      }
      salt_entries->push_back(std::move(e));
    }
  auto salts = pack_validate_salt_registry(std::move(*salt_entries), *ions);
  if (!salts) return std::unexpected(salts.error());
  return ChemistryCatalog{std::move(*ions), std::move(*salts)};
}

// Cation symbols come first, then anion symbols, each followed by its count unless that is 1. With
// symbols Mg (charge +2, count 1) and Cl (charge -1, count 2) the pieces are "Mg" and "Cl2",
// giving "MgCl2".
PackResult<std::string> pack_salt_formula_from_species(const IonRegistry& ions,
                                                       const SaltSpecies& species) {
  if (auto ok = pack_salt_species_check(ions, species); !ok) return std::unexpected(ok.error());
  std::vector<std::string> positive, negative;
  for (const auto& [name, count] : species) {
    const auto rec = pack_ion_registry_lookup(ions, name);  // known: checked above
    std::string piece = rec->formula_symbol;
    if (count != 1) piece += std::to_string(count);
    (rec->charge_e > 0 ? positive : negative).push_back(std::move(piece));
  }
  // The species map is ordered by species name; sorting the pieces makes the formula follow the
  // symbols instead, so two names for the same ion do not change the order.
  std::sort(positive.begin(), positive.end());
  std::sort(negative.begin(), negative.end());
  std::string out;
  for (const auto& p : positive) out += p;
  for (const auto& p : negative) out += p;
  return out;
}

// Finds the smallest neutral combination by giving each ion the other's charge, divided by their
// greatest common divisor. Charges +2 and -1 give counts 1 and 2; +2 and -2 have divisor 2 and
// give 1 and 1.
PackResult<SaltSpecies> pack_salt_species_from_pair(const IonRegistry& ions,
                                                    std::string_view cation,
                                                    std::string_view anion) {
  const auto c = pack_ion_registry_lookup(ions, cation);
  if (!c) return invalid_config(fmt::format("unsupported cation '{}'",
                                            sylo::core::capped_value(cation)));
  const auto a = pack_ion_registry_lookup(ions, anion);
  if (!a) return invalid_config(fmt::format("unsupported anion '{}'",
                                            sylo::core::capped_value(anion)));
  // Both sign checks must precede the unsigned conversions below: a negative cation charge would
  // wrap to a huge value, and a zero charge would give a zero count.
  if (c->charge_e < 1)
    return invalid_config(fmt::format("cation '{}' must have positive charge",
                                      sylo::core::capped_value(cation)));
  if (a->charge_e >= 0)
    return invalid_config(fmt::format("anion '{}' must have negative charge",
                                      sylo::core::capped_value(anion)));
  const auto qc = static_cast<std::uint64_t>(c->charge_e);
  const auto qa = static_cast<std::uint64_t>(
      -static_cast<std::int64_t>(a->charge_e));  // |i32 min| fits in 64 bits
  const std::uint64_t g = std::gcd(qc, qa);
  SaltSpecies out;
  // The keys are the caller's texts, so an alias stays an alias. The two keys cannot coincide,
  // because one text looks up one record and the charges have opposite signs.
  out[std::string(cation)] = qa / g;
  out[std::string(anion)] = qc / g;
  return out;
}

// Tries the registry's formulas first and otherwise reads the text symbol by symbol. The symbol
// scan is case-sensitive, while the registry lookup ignores case and white space.
PackResult<SaltSpecies> pack_parse_salt_formula(std::string_view formula, const IonRegistry& ions,
                                                const SaltRegistry& salts) {
  if (auto known = pack_salt_formula_lookup(salts.by_formula, formula))
    return std::move(known->species);

  std::string compact;
  // Each character is trimmed as a text of its own, and one that vanishes is white space. This
  // drops spaces inside the formula too, including those outside ASCII.
  for (char32_t c : unicode_chars(formula))
    if (!unicode_trim(unicode_char_text(c)).empty()) unicode_append(compact, c);
  if (compact.empty()) return invalid_config("salt.formula cannot be empty");

  std::vector<std::string> poly = pack_formula_multi_symbols(ions);
  // Longer symbols are tried first, so the error names the longest one found in the formula; the
  // stable sort keeps key order among equal lengths.
  std::stable_sort(poly.begin(), poly.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // This must run before the scan, which knows only a capital, lower-case letters and digits. It
  // would read a group such as SO4 as one S and four O.
  for (const auto& sym : poly)
    if (compact.find(sym) != std::string::npos)
      return invalid_config(
          fmt::format("salt.formula '{}' references polyatomic symbol '{}'; use salt.name or "
                      "salt.species instead",
                      sylo::core::capped_value(formula), sylo::core::capped_value(sym)));

  SaltSpecies out;
  std::size_t i = 0;
  while (i < compact.size()) {
    // Each round takes one symbol and its count, so "MgCl2" yields Mg with 1, then Cl with 2. A
    // leading digit, a bracket, a charge sign or a lower-case start is refused here.
    if (!(compact[i] >= 'A' && compact[i] <= 'Z'))
      return invalid_config(fmt::format("invalid salt.formula '{}'",
                                        sylo::core::capped_value(formula)));
    const std::size_t s0 = i++;
    while (i < compact.size() && compact[i] >= 'a' && compact[i] <= 'z') ++i;
    const std::string sym = compact.substr(s0, i - s0);
    std::uint64_t count = 0;
    const std::size_t d0 = i;
    while (i < compact.size() && compact[i] >= '0' && compact[i] <= '9') {
      const auto digit = static_cast<std::uint64_t>(compact[i] - '0');
      // A count that does not fit in 64 bits is an error instead of wrapping to a small number.
      if (__builtin_mul_overflow(count, 10u, &count) ||
          __builtin_add_overflow(count, digit, &count))
        return invalid_config(fmt::format("invalid count in salt.formula '{}'",
                                          sylo::core::capped_value(formula)));
      ++i;
    }
    // Only missing digits mean one. A written 0 stays 0 and reaches the species check below.
    if (i == d0) count = 1;
    std::optional<PackError> symbol_error;
    // Ambiguity takes precedence over the lookup, so such a symbol is reported as ambiguous
    // whether or not the map holds it.
    if (ions.ambiguous_formula_symbols.contains(sym))
      symbol_error = PackError::invalid_config(
          fmt::format("salt.formula symbol '{}' is ambiguous; use salt.species instead",
                      sylo::core::capped_value(sym)));
    auto it = ions.by_formula_symbol.find(sym);
    if (!symbol_error && it == ions.by_formula_symbol.end())
      symbol_error =
          PackError::invalid_config(fmt::format("unsupported salt.formula symbol '{}'",
                                                sylo::core::capped_value(sym)));
    if (symbol_error)
      return invalid_config(fmt::format("{} in '{}'", fail_text(*symbol_error),
                                        sylo::core::capped_value(formula)));
    // A repeated symbol adds to its earlier count, which starts at zero: "NaClNa" gives 2 for Na
    // and 1 for Cl. The sum is guarded against overflow separately from the single counts.
    std::uint64_t& slot = out[it->second];
    if (__builtin_add_overflow(slot, count, &slot))
      return invalid_config(fmt::format("invalid count in salt.formula '{}'",
                                        sylo::core::capped_value(formula)));
  }
  if (auto ok = pack_salt_species_check(ions, out); !ok) return std::unexpected(ok.error());
  return out;
}

// An empty optional means that the request asks for no salt, which is not an error. Otherwise the
// record always carries a formula, and its concentration comes from the request alone.
PackResult<std::optional<SaltRecord>> pack_resolve_salt(const JsonValue& ions_request,
                                                        const ChemistryCatalog& catalog) {
  const JsonValue* salt = member(ions_request, "salt");
  const JsonValue* salt_molar = member(ions_request, "salt_molar");
  const auto cation = opt_text_of(member(ions_request, "cation"));
  const auto anion = opt_text_of(member(ions_request, "anion"));
  if (salt) {
    if (salt_molar || cation || anion)
      return invalid_config(
          "use either ions.salt or legacy ions.salt_molar/cation/anion, not both");
    const auto name = opt_text_of(member(*salt, "name"));
    const auto formula = opt_text_of(member(*salt, "formula"));
    const JsonValue* species = member(*salt, "species");
    const int given = int(name.has_value()) + int(formula.has_value()) + int(species != nullptr);
    if (given > 1)
      return invalid_config("ions.salt accepts exactly one of name, formula, or species");
    if (given == 0) return invalid_config("ions.salt requires name, formula, or species");
    SaltRecord out;
    if (name) {
      auto it = catalog.salts.by_alias.find(pack_registry_key(*name));
      if (it == catalog.salts.by_alias.end())
        return invalid_config(fmt::format("unsupported salt.name '{}'",
                                          sylo::core::capped_value(*name)));
      out = it->second;
    } else if (formula) {
      // A registry match brings its name and its own formula spelling. A parsed formula has no
      // name and keeps the request's text, white space included.
      if (auto known = pack_salt_formula_lookup(catalog.salts.by_formula, *formula)) {
        out = std::move(*known);
      } else {
        auto parsed = pack_parse_salt_formula(*formula, catalog.ions, catalog.salts);
        if (!parsed) return std::unexpected(parsed.error());
        out.formula = *formula;
        out.species = std::move(*parsed);
      }
    } else {
      out.species = counts_of(species);
      auto built = pack_salt_formula_from_species(catalog.ions, out.species);
      if (!built) return std::unexpected(built.error());
      out.formula = std::move(*built);
    }
    // Clears whatever concentration the catalog record held, so a request without `molar` leaves
    // it empty.
    out.molar.reset();
    if (auto m = opt_number_of(member(*salt, "molar"))) out.molar = static_cast<float>(*m);
    if (!out.formula) {
      auto built = pack_salt_formula_from_species(catalog.ions, out.species);
      if (!built) return std::unexpected(built.error());
      out.formula = std::move(*built);
    }
    return std::optional<SaltRecord>(std::move(out));
  }
  // In the older form only `salt_molar` asks for salt; `cation` or `anion` alone adds none, though
  // both can still steer the counter-ion choice.
  if (!salt_molar) return std::optional<SaltRecord>();
  auto species =
      pack_salt_species_from_pair(catalog.ions, cation.value_or("Na+"), anion.value_or("Cl-"));
  if (!species) return std::unexpected(species.error());
  auto built = pack_salt_formula_from_species(catalog.ions, *species);
  if (!built) return std::unexpected(built.error());
  return std::optional<SaltRecord>(SaltRecord{std::nullopt, std::move(*built), std::move(*species),
                                              static_cast<float>(number_of(salt_molar))});
}

// Looks in order at `neutralize.with`, the ions of the resolved salt, and the `cation` or `anion`
// member with its default. `negative_system` asks for a cation, otherwise an anion is chosen.
PackResult<std::string> pack_resolve_neutralizing_ion(const JsonValue& ions_request,
                                                      const ChemistryCatalog& catalog,
                                                      bool negative_system) {
  if (auto with = neutralize_with(ions_request)) {
    const auto rec = pack_ion_registry_lookup(catalog.ions, *with);
    if (!rec)
      return invalid_config(fmt::format("unsupported neutralize.with ion species '{}'",
                                        sylo::core::capped_value(*with)));
    // An explicit choice of the wrong sign is an error, with no fall-through to the salt. An ion
    // of charge zero fails in both directions.
    if (negative_system && rec->charge_e < 1)
      return invalid_config("neutralize.with must be a cation for negatively charged systems");
    if (!negative_system && rec->charge_e >= 0)
      return invalid_config("neutralize.with must be an anion for positively charged systems");
    return *with;
  }
  auto salt = pack_resolve_salt(ions_request, catalog);
  if (!salt) return std::unexpected(salt.error());
  // Species are visited in ascending key order and the first of the needed sign wins, so a salt
  // with both "K+" and "Na+" gives "K+" to a negative system.
  if (*salt)
    for (const auto& [name, count] : (*salt)->species) {
      const auto rec = pack_ion_registry_lookup(catalog.ions, name);
      if (!rec) continue;
      if (negative_system ? rec->charge_e >= 1 : rec->charge_e < 0) return name;
    }
  // Reached when there is no salt, or when none of its ions has the needed sign.
  if (negative_system) return opt_text_of(member(ions_request, "cation")).value_or("Na+");
  return opt_text_of(member(ions_request, "anion")).value_or("Cl-");
}

// Works on magnitudes only; the caller picks an ion of the opposite sign. Partial ions round up,
// so a net charge of -3 with z = 2 gives ceil(1.5 - 0.001) = 2. A zero ion charge or a non-finite
// net charge gives none.
std::optional<std::uint64_t> pack_counterion_count(double net, std::int32_t z) {
  if (z == 0 || !std::isfinite(net)) return std::nullopt;
  // A charge summed in single precision carries noise of a few 1e-7 e per
  // atom; the tolerance keeps a neutral or integral system from gaining an ion.
  const double n = std::ceil(std::fabs(net) / std::fabs(static_cast<double>(z)) - 0.001);
  // A net charge within the tolerance lands here: 0.0005 with z = 1 gives ceil(-0.0005), which is
  // zero ions.
  if (n <= 0.0) return 0;
  // Counts above the largest signed 32-bit value give none; the bound also keeps the conversion
  // from double within range.
  if (n > 2147483647.0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace kelm::pack::agent
