/*
 * Checks the element lookups from several sides: exact symbol to mass, number to record, and the
 * looser guesses from a mass, a type label or free text. Most tests walk a list of inputs paired
 * with the wanted answer and print the input on failure. An input that names no element must give
 * the empty answer of its lookup: mass 0, a null record or nullopt. The tests share no state and
 * can run in any order.
 */
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "sylo/core/elements.hpp"

namespace elements_test {

using namespace sylo::core;

TEST(Elements, MassBySymbolIsCaseSensitive) {
  // This lookup neither trims nor folds case: " C" and "cl" weigh 0, although
  // element_lookup_symbol accepts blanks and any case. "D" is known here too, but "d" is not.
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
    // A reference, not a copy: the lookups below must return the address of this very record, so a
    // second table with equal contents would fail.
    const ElementRecord& e = table[k];
    EXPECT_EQ(e.atomic_number, k + 1);
    EXPECT_EQ(element_by_number(static_cast<int>(k + 1)), &e);
    EXPECT_EQ(element_by_symbol(e.symbol), &e);
    EXPECT_EQ(element_mass_by_symbol(e.symbol), static_cast<float>(e.mass));
    // Weights do not strictly rise with atomic number: tellurium (about 127.6) comes just before
    // iodine (126.904). A drop of less than 4 is therefore allowed, and the first record only has
    // to weigh more than 0.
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
  // Deuterium has atomic number 1 as well, so the search by number must still arrive at hydrogen.
  EXPECT_EQ(element_by_number(1)->symbol, "H");
  EXPECT_EQ(element_lookup_symbol(" d "), "D");
}

TEST(Elements, SymbolFromMass) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A match has to be close and unique. Argon is accepted at 0.002 off, while 14.027 is refused at
  // 0.02 from nitrogen's 14.007, so the tolerance lies between the two. 35.5 misses chlorine's
  // 35.45 by 0.05.
  const std::pair<float, std::optional<std::string>> cases[] = {
      {55.845f, "Fe"},       {79.904f, "Br"},       {39.948f, "Ar"},  // 0.002 from 39.95
      {28.0855f, "Si"},      {26.9815f, "Al"},      {12.011f, "C"},
      {1.008f, "H"},         {1.5f, std::nullopt},  {14.027f, std::nullopt},  // CH2: 0.02 from N
      {15.035f, std::nullopt}, {32.0f, std::nullopt}, {35.5f, std::nullopt},  // rounded masses
      {247.0f, std::nullopt},  // Cm and Bk alike
      {0.0f, std::nullopt},    {nan, std::nullopt},
  };
  for (const auto& [mass, sym] : cases) EXPECT_EQ(element_symbol_from_mass(mass), sym) << mass;
}

TEST(Elements, SymbolFromTypeLabelAndMass) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The same label can change its element with the mass: "CA" is C at 12.011, Ca at 40.078, and Ca
  // again at the 1.0 placeholder. For the first-letter rule, "CH4" is 4.032 above carbon and
  // passes, "CX" is 4.189 above and fails, and "CL" at 11.9 fails for lying below carbon.
  // "opls_066" at 16.043 is only 0.044 above oxygen yet has no element, so the o of that prefix
  // does not count as a first letter.
  const std::tuple<const char*, float, std::optional<std::string>> cases[] = {
      // Martini beads, OPLS and AMBER types, element symbols: a symbol in
      // any case names its element only within 1 u of its weight.
      {"Na", 72.0f, std::nullopt}, {"Nd", 72.0f, std::nullopt}, {"Ca", 72.0f, std::nullopt},
      {"Sc", 12.011f, "C"}, {"opls_135", 12.011f, "C"}, {"opls_140", 1.008f, "H"},
      {"opls_164", 18.998f, "F"}, {"opls_066", 16.043f, std::nullopt}, {"CT", 12.011f, "C"},
      {"HO", 1.008f, "H"}, {"NA", 14.007f, "N"}, {"CA", 12.011f, "C"}, {"Fe", 55.845f, "Fe"},
      {"FE", 55.845f, "Fe"}, {"Ho", 1.008f, "H"},
      {"Ar", 39.948f, "Ar"}, {"CA", 40.078f, "Ca"}, {"NA", 22.99f, "Na"}, {"HO", 164.93f, "Ho"},
      {"D", 2.014f, "D"}, {"D", 0.4f, std::nullopt},
      // No mass (NaN, or the 1.0 placeholder): a symbol alone decides.
      {" Si ", 1.0f, "Si"}, {"CA", 1.0f, "Ca"}, {"fe", nan, "Fe"}, {"CT", 1.0f, std::nullopt},
      {"", 1.0f, std::nullopt}, {"opls_140", 1.0f, std::nullopt},
      // The first letter of H, C, N, O, P, S up to 4.1 u above its weight.
      {"CH2", 14.027f, "C"}, {"CH3", 15.035f, "C"}, {"CH4", 16.043f, "C"}, {"OH", 17.007f, "O"},
      {"c3", 12.011f, "C"}, {"CX", 16.2f, std::nullopt}, {"CL", 11.9f, std::nullopt},
      // Else the mass alone; a massless site has no element.
      {"", 39.948f, "Ar"}, {"SOD", 22.99f, "Na"}, {"", 14.027f, std::nullopt},
      {"T3", 50.0f, std::nullopt}, {"LP", 0.0f, std::nullopt}, {"OM", 0.0f, std::nullopt},
      {"opls_", 15.999f, "O"}, {"_1", 15.999f, "O"},
  };
  for (const auto& [label, mass, sym] : cases)
    EXPECT_EQ(element_symbol_from_type(label, mass), sym) << label << " " << mass;
}

TEST(Elements, SymbolFromText) {
  // The first two ASCII letters are taken wherever they stand, skipping digits, signs and other
  // bytes, and cased like a symbol: "é-O_2w" gives "Ow". The result is not checked against the
  // table, so "Ow", "Ox" and "Hb" are expected answers.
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
  // Unlike guess_element_from_name, which turns "OW" into "Ow", this lookup answers only with
  // symbols that exist.
  EXPECT_EQ(element_lookup_symbol("OW"), std::nullopt);
  EXPECT_EQ(element_lookup_symbol(""), std::nullopt);
  EXPECT_EQ(element_first_letter("CA"), "C");
  // Leading digits are skipped and one letter is kept, even where two would form a symbol, as in
  // "CA" above.
  EXPECT_EQ(element_first_letter("1hb2"), "H");
  EXPECT_EQ(element_first_letter("12"), std::nullopt);
}
}  // namespace elements_test
