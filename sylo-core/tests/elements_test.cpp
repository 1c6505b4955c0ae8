#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sylo/core/elements.hpp"

namespace elements_test {

using namespace sylo::core;

TEST(Elements, MassBySymbolIsCaseSensitive) {
  const std::pair<const char*, float> cases[] = {
      {"H", 1.008f},   {"He", 4.0026f}, {"C", 12.011f}, {"Cl", 35.45f},
      {"Ca", 40.078f}, {"I", 126.904f}, {"Zn", 65.38f}, {"CA", 0.0f},
      {"cl", 0.0f},    {" C", 0.0f},    {"D", 2.014f},  {"d", 0.0f},   {"", 0.0f},
  };
  for (auto [sym, mass] : cases) EXPECT_EQ(element_mass_by_symbol(sym), mass) << sym;
}

TEST(Elements, OneTableOfAllElements) {
  const auto table = element_table();
  ASSERT_EQ(table.size(), 118u);
  for (std::size_t k = 0; k < table.size(); ++k) {
    const ElementRecord& e = table[k];
    EXPECT_EQ(e.atomic_number, k + 1);
    EXPECT_EQ(element_by_number(static_cast<int>(k + 1)), &e);
    EXPECT_EQ(element_by_symbol(e.symbol), &e);
    EXPECT_EQ(element_mass_by_symbol(e.symbol), static_cast<float>(e.mass));
    EXPECT_GT(e.mass, k == 0 ? 0.0 : table[k - 1].mass - 4.0) << e.symbol;  // no typo-sized jumps back
  }
  EXPECT_EQ(element_by_number(0), nullptr);
  EXPECT_EQ(element_by_number(119), nullptr);
  EXPECT_EQ(element_mass_by_symbol("Si"), 28.085f);
  EXPECT_EQ(element_mass_by_symbol("Og"), 294.0f);
  EXPECT_EQ(element_lookup_symbol("SI"), "Si");
  // Deuterium keeps its own symbol beside hydrogen, outside the table.
  ASSERT_NE(element_by_symbol("D"), nullptr);
  EXPECT_EQ(element_by_symbol("D")->atomic_number, 1);
  EXPECT_EQ(element_by_number(1)->symbol, "H");
  EXPECT_EQ(element_lookup_symbol(" d "), "D");
}

TEST(Elements, SymbolFromMass) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, std::optional<std::string>> cases[] = {
      {1.5f, "H"},     {13.0f, "C"},          {0.0f, std::nullopt},
      {0.1f, "H"},     {31.5f, "P"},          {39.6f, "Ca"},
      {23.6f, "Na"},   {50.0f, std::nullopt}, {nan, std::nullopt},
      {24.305f, "Mg"}, {35.45f, "Cl"},        {55.845f, std::nullopt},  // Fe is never guessed
  };
  for (const auto& [mass, sym] : cases) EXPECT_EQ(element_symbol_from_mass(mass), sym) << mass;
}

TEST(Elements, SymbolFromText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  cl ", "Cl"}, {"123", std::nullopt}, {"h", "H"},       {"C1'", "C"},
      {"CA", "Ca"},    {"OW", "Ow"},          {"OXT", "Ox"},    {"N", "N"},
      {"1HB", "Hb"},   {"", std::nullopt},    {"é-O_2w", "Ow"},
  };
  for (const auto& [text, sym] : cases) {
    EXPECT_EQ(guess_element_from_name(text), sym) << text;
    EXPECT_EQ(normalize_element_field(text), sym) << text;
  }
}

TEST(Elements, HelpersForNameBasedGuessing) {
  EXPECT_EQ(element_lookup_symbol(" CL "), "Cl");
  EXPECT_EQ(element_lookup_symbol("ca"), "Ca");
  EXPECT_EQ(element_lookup_symbol("h"), "H");
  EXPECT_EQ(element_lookup_symbol("OW"), std::nullopt);
  EXPECT_EQ(element_lookup_symbol(""), std::nullopt);
  EXPECT_EQ(element_first_letter("CA"), "C");
  EXPECT_EQ(element_first_letter("1hb2"), "H");
  EXPECT_EQ(element_first_letter("12"), std::nullopt);
}
}  // namespace elements_test
