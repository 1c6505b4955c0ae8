#include "sylo/core/elements.hpp"

#include <array>
#include <cmath>

#include "sylo/core/unicode_text.hpp"

namespace sylo::core {

namespace {

struct ElementEntry {
  std::string_view symbol;
  float mass;
};

constexpr std::array<ElementEntry, 17> kElements = {{
    {"H", 1.008f},
    {"He", 4.0026f},
    {"C", 12.011f},
    {"N", 14.007f},
    {"O", 15.999f},
    {"F", 18.998f},
    {"Na", 22.99f},
    {"Mg", 24.305f},
    {"P", 30.974f},
    {"S", 32.06f},
    {"Cl", 35.45f},
    {"K", 39.098f},
    {"Ca", 40.078f},
    {"Fe", 55.845f},
    {"Zn", 65.38f},
    {"Br", 79.904f},
    {"I", 126.904f},
}};

// Candidates of the reverse lookup, in order of preference on a tie.
constexpr std::array<std::string_view, 11> kMassCandidates = {"H",  "C",  "N", "O",  "P", "S",
                                                              "Cl", "Na", "K", "Ca", "Mg"};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

float element_mass_by_symbol(std::string_view symbol) {
  for (const auto& e : kElements)
    if (e.symbol == symbol) return e.mass;
  return 0.0f;
}

std::optional<std::string> element_symbol_from_mass(float mass) {
  std::optional<std::string_view> best;
  float best_d = 0.0f;
  for (auto sym : kMassCandidates) {
    float d = std::fabs(mass - element_mass_by_symbol(sym));
    if (!(d < 1.0f)) continue;  // also rejects NaN
    if (!best || d < best_d) {
      best = sym;
      best_d = d;
    }
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

std::optional<std::string> guess_element_from_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!is_ascii_letter(c)) continue;
    out.push_back(out.empty() ? to_upper(c) : to_lower(c));
    if (out.size() == 2) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> normalize_element_field(std::string_view text) {
  return guess_element_from_name(text);
}

std::optional<std::string_view> element_lookup_symbol(std::string_view text) {
  std::string_view t = unicode_trim(text);
  if (t.empty() || t.size() > 2) return std::nullopt;
  for (const auto& e : kElements) {
    if (e.symbol.size() != t.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < t.size(); ++k)
      same = same && to_upper(t[k]) == to_upper(e.symbol[k]);
    if (same) return e.symbol;
  }
  return std::nullopt;
}

std::optional<std::string> element_first_letter(std::string_view text) {
  for (char c : text)
    if (is_ascii_letter(c)) return std::string(1, to_upper(c));
  return std::nullopt;
}

}  // namespace sylo::core
