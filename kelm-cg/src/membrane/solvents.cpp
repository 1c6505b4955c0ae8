/*
 * Serves coarse-grained solvent data from two constant tables: one with names, bulk properties and
 * beads per solvent, and one with the bonds of the solvents that have more than one bead. A name
 * lookup turns a row of the first into a molecule template laid out along x, and a bond lookup
 * turns a row of the second into index pairs that refer to the bead order of that template. The
 * row code joins the two tables, so an alias has to go through the name lookup before its bonds
 * can be asked for.
 */
#include "kelm/cg/membrane/solvents.hpp"

#include <array>
#include <initializer_list>

namespace kelm::cg {
namespace {

struct SolventBead {
  std::string_view name;
  // Offset along x in angstrom. Neighbouring offsets differ by ten times the nm length in kBonds:
  // HD has C1 at -7.125 and C2 at -2.375, which are 4.75 apart, and its first bond is 0.475.
  float x;
};

struct SolventRow {
  // Becomes the residue name of the template and is also the name that kBonds rows are found by.
  std::string_view code;
  std::string_view keys[3];  // unused slots empty
  // Copied into the template unchanged. The ratio is 1 in every row except MEO, where it is 2.
  float mapping_ratio, molar_mass_g_mol, density_kg_m3;
  // The order matters: bond presets refer to beads by position, so swapping two beads here changes
  // what the bonds connect.
  SolventBead beads[4];  // unused slots have an empty name
};

constexpr SolventRow kSolvents[] = {
    {"ACAC", {"ACAC", "ACETICACID"}, 1.0f, 60.05f, 1049.0f, {{"CO", 0.0f}}},
    {"ACN", {"ACN"}, 1.0f, 41.05f, 786.0f, {{"ACN", 0.0f}}},
    {"ANN", {"ANN", "ACETYLACETONE"}, 1.0f, 100.12f, 975.0f, {{"R1", -1.75f}, {"R2", 1.75f}}},
    {"BTA", {"BTA", "BUTANAL"}, 1.0f, 72.11f, 800.0f, {{"C1", -1.55f}, {"N2", 1.55f}}},
    {"BTI", {"BTI", "BUTYLAMINE"}, 1.0f, 73.14f, 740.0f, {{"C1", -1.55f}, {"N2", 1.55f}}},
    {"BTN", {"BTN", "BUTANONE"}, 1.0f, 72.11f, 805.0f, {{"CO", 0.0f}}},
    {"BTO", {"BTO", "BUTANOL"}, 1.0f, 74.12f, 810.0f, {{"C1", -1.55f}, {"O2", 1.55f}}},
    {"CLF", {"CLF", "CHLOROFORM"}, 1.0f, 119.38f, 1489.0f, {{"CX", 0.0f}}},
    {"DCE", {"DCE", "DICHLOROETHANE"}, 1.0f, 98.96f, 1250.0f, {{"CX", 0.0f}}},
    {"DEI", {"DEI", "DIETHYLAMINE"}, 1.0f, 73.14f, 707.0f, {{"N1", 0.0f}}},
    {"DISH",
     {"DISH", "DIISOPROPYLETHER"},
     1.0f,
     102.18f,
     724.0f,
     {{"C1", -3.55f}, {"O2", 0.0f}, {"C3", 3.55f}}},
    {"DISS",
     {"DISS", "DIISOPROPYLSULFIDE"},
     1.0f,
     118.24f,
     830.0f,
     {{"C1", -3.6f}, {"S2", 0.0f}, {"C3", 3.6f}}},
    {"DMAD", {"DMA", "DMAD", "DIMETHYLACETAMIDE"}, 1.0f, 87.12f, 937.0f, {{"CNO", 0.0f}}},
    {"DMFD", {"DMF", "DMFD", "DIMETHYLFORMAMIDE"}, 1.0f, 73.09f, 944.0f, {{"CNO", 0.0f}}},
    {"DMSO", {"DMS", "DMSO"}, 1.0f, 78.13f, 1095.0f, {{"S1", 0.0f}, {"O2", 3.0f}}},
    {"DOD", {"DOD"}, 1.0f, 170.34f, 750.0f, {{"C1", -4.75f}, {"C2", 0.0f}, {"C3", 4.75f}}},
    {"DOE",
     {"DOE", "DODECENE"},
     1.0f,
     168.32f,
     758.0f,
     {{"D1", -4.725f}, {"C2", -0.025f}, {"C3", 4.725f}}},
    {"DXE",
     {"DXE", "GLYME", "DIMETHOXYETHANE"},
     1.0f,
     90.12f,
     868.0f,
     {{"R1", -1.65f}, {"R2", 1.65f}}},
    {"ETA", {"ETA", "ETHYLACETATE"}, 1.0f, 88.11f, 902.0f, {{"R1", -1.55f}, {"R2", 1.55f}}},
    {"ETH", {"ETH", "DIETHYLETHER"}, 1.0f, 74.12f, 713.0f, {{"CO", 0.0f}}},
    {"ETO", {"ETO", "ETHANOL"}, 1.0f, 46.07f, 789.0f, {{"ETO", 0.0f}}},
    {"HD",
     {"HD", "HEXADECANE"},
     1.0f,
     226.44f,
     773.0f,
     {{"C1", -7.125f}, {"C2", -2.375f}, {"C3", 2.325f}, {"C4", 7.075f}}},
    {"HEX", {"HEX"}, 1.0f, 86.18f, 655.0f, {{"C1", -2.025f}, {"C2", 2.025f}}},
    {"HPA", {"HPA", "HEPTANAL"}, 1.0f, 114.19f, 817.0f, {{"C1", -2.275f}, {"R2", 2.275f}}},
    {"HPI", {"HPI", "HEPTYLAMINE"}, 1.0f, 115.22f, 775.0f, {{"C1", -2.3f}, {"N2", 2.3f}}},
    {"HPN",
     {"HPN", "HEPTA2ONE", "HEPTANONE"},
     1.0f,
     114.19f,
     819.0f,
     {{"C1", -2.25f}, {"R2", 2.25f}}},
    {"HPO", {"HPO", "HEPTANOL"}, 1.0f, 116.2f, 822.0f, {{"C1", -2.3f}, {"R2", 2.3f}}},
    {"HXA", {"HXA", "HEXANAL"}, 1.0f, 100.16f, 815.0f, {{"C1", -1.925f}, {"R2", 1.925f}}},
    {"HXD14", {"HXD14", "HEXADIENE"}, 1.0f, 82.15f, 680.0f, {{"D1", -1.925f}, {"D2", 1.925f}}},
    {"HXE", {"HXE", "HEXENE"}, 1.0f, 84.16f, 673.0f, {{"D1", -1.975f}, {"C2", 1.975f}}},
    {"HXI", {"HXI", "HEXYLAMINE"}, 1.0f, 101.19f, 766.0f, {{"C1", -1.925f}, {"N2", 1.925f}}},
    {"HXN", {"HXN", "HEXA2ONE", "HEXANONE"}, 1.0f, 100.16f, 811.0f, {{"C1", -1.9f}, {"R2", 1.9f}}},
    {"HXO", {"HXO", "HEXANOL"}, 1.0f, 102.17f, 819.0f, {{"C1", -1.925f}, {"R2", 1.925f}}},
    {"HXY", {"HXY", "HEXYNE"}, 1.0f, 82.15f, 715.0f, {{"T1", -1.95f}, {"C2", 1.95f}}},
    {"IBA", {"IBA", "ISOBUTYLACETATE"}, 1.0f, 116.16f, 871.0f, {{"R1", -1.875f}, {"R2", 1.875f}}},
    {"IPO", {"IPO", "ISOPROPANOL"}, 1.0f, 60.1f, 786.0f, {{"IPO", 0.0f}}},
    {"MEA", {"MEA", "METHYLACETATE"}, 1.0f, 74.08f, 932.0f, {{"CO", 0.0f}}},
    {"MEO", {"MEO", "METHANOL"}, 2.0f, 32.04f, 792.0f, {{"MEO", 0.0f}}},
    {"NBA", {"NBA", "NBUTYLACETATE"}, 1.0f, 116.16f, 882.0f, {{"R1", -2.025f}, {"R2", 2.025f}}},
    {"NDI", {"NDI", "DIMETHYLETHYLAMINE"}, 1.0f, 73.14f, 680.0f, {{"N1", 0.0f}}},
    {"OCD912",
     {"OCD912", "OCTADECADIENE"},
     1.0f,
     252.48f,
     790.0f,
     {{"C1", -7.35f}, {"C2", -2.45f}, {"C3", 2.45f}, {"C4", 7.35f}}},
    {"OCE", {"OCE", "OCTENE"}, 1.0f, 112.21f, 715.0f, {{"D1", -2.35f}, {"C2", 2.35f}}},
    {"OCI",
     {"OCI", "OCTYLAMINE"},
     1.0f,
     129.25f,
     782.0f,
     {{"C1", -3.9f}, {"C2", 0.0f}, {"NC", 3.5f}}},
    {"OCO", {"OCO", "OCTANOL"}, 1.0f, 130.23f, 824.0f, {{"C1", -3.7f}, {"C2", 0.2f}, {"PC", 3.7f}}},
    {"OCT", {"OCT"}, 1.0f, 114.23f, 703.0f, {{"C1", -2.375f}, {"C2", 2.375f}}},
    {"OCY", {"OCY", "OCTYNE"}, 1.0f, 110.2f, 746.0f, {{"T1", -2.34f}, {"C2", 2.34f}}},
    {"PPI", {"PPI", "PROPYLAMINE"}, 1.0f, 59.11f, 719.0f, {{"N1", 0.0f}}},
    {"PPN", {"PPN", "ACETONE"}, 1.0f, 58.08f, 784.0f, {{"CO", 0.0f}}},
    {"PRAC", {"PRAC", "PROPANOICACID"}, 1.0f, 74.08f, 993.0f, {{"CO", 0.0f}}},
    {"PRO", {"PRO", "PROP", "PROPANOL"}, 1.0f, 60.1f, 803.0f, {{"PRO", 0.0f}}},
    {"PTI", {"PTI", "PENTYLAMINE"}, 1.0f, 87.17f, 755.0f, {{"C1", -1.7f}, {"N2", 1.7f}}},
    {"TBA",
     {"TBA", "TBUTYLACETATE", "TERTBUTYLACETATE"},
     1.0f,
     116.16f,
     867.0f,
     {{"R1", -1.88f}, {"R2", 1.88f}}},
    {"TCE", {"TCE", "TRICHLOROETHYLENE"}, 1.0f, 131.39f, 1460.0f, {{"CX", 0.0f}}},
    {"TCM",
     {"TCM", "TETRACHLOROMETHANE", "CARBONTETRACHLORIDE"},
     1.0f,
     153.82f,
     1594.0f,
     {{"CX", 0.0f}}},
    {"TFEOL",
     {"TFE", "TFEOL", "TRIFLUOROETHANOL"},
     1.0f,
     100.04f,
     1383.0f,
     {{"CO", -1.5f}, {"CX", 1.5f}}},
    {"TMI", {"TMI", "TRIMETHYLAMINE"}, 1.0f, 59.11f, 671.0f, {{"N1", 0.0f}}},
    {"TXE",
     {"TXE", "TRIGLYME"},
     1.0f,
     178.23f,
     986.0f,
     {{"R1", -3.3f}, {"R2", 0.0f}, {"R3", 3.3f}}},
};
// Stops the build if a row is added or lost without the count being changed too.
static_assert(std::size(kSolvents) == 57);

// Bonds of a linear chain: slot i joins bead i to bead i + 1, so four beads need three slots. No
// bead indices are stored because the slot position gives them.
struct BondRow {
  std::string_view name;
  float bonds[3][2];  // length nm, force constant; unused slots zero
};

// Each name must equal a code in kSolvents, not one of its aliases. Solvents with a single bead,
// such as ACN, have no row.
constexpr BondRow kBonds[] = {
    {"HD", {{0.475f, 3800.0f}, {0.47f, 3800.0f}, {0.475f, 3800.0f}}},
    {"OCD912", {{0.49f, 3800.0f}, {0.49f, 3800.0f}, {0.49f, 3800.0f}}},
    {"DOD", {{0.475f, 3800.0f}, {0.475f, 3800.0f}}},
    {"DOE", {{0.47f, 3800.0f}, {0.475f, 3800.0f}}},
    {"DISH", {{0.355f, 5000.0f}, {0.355f, 5000.0f}}},
    {"DISS", {{0.36f, 5000.0f}, {0.36f, 5000.0f}}},
    {"OCO", {{0.39f, 5000.0f}, {0.35f, 5000.0f}}},
    {"OCI", {{0.39f, 5000.0f}, {0.35f, 5000.0f}}},
    {"TXE", {{0.33f, 7000.0f}, {0.33f, 7000.0f}}},
    {"DMSO", {{0.3f, 8000.0f}}},
    {"HXD14", {{0.385f, 5000.0f}}},
    {"TFEOL", {{0.3f, 5000.0f}}},
    {"HEX", {{0.405f, 5000.0f}}},
    {"OCT", {{0.475f, 3800.0f}}},
    {"HXE", {{0.395f, 5000.0f}}},
    {"OCE", {{0.47f, 3800.0f}}},
    {"HXY", {{0.39f, 5000.0f}}},
    {"OCY", {{0.468f, 3800.0f}}},
    {"BTO", {{0.31f, 7000.0f}}},
    {"HXO", {{0.385f, 7000.0f}}},
    {"HPO", {{0.46f, 7000.0f}}},
    {"DXE", {{0.33f, 7000.0f}}},
    {"ANN", {{0.35f, 7000.0f}}},
    {"HXN", {{0.38f, 7000.0f}}},
    {"HPN", {{0.45f, 7000.0f}}},
    {"BTA", {{0.31f, 7000.0f}}},
    {"HXA", {{0.385f, 7000.0f}}},
    {"HPA", {{0.455f, 7000.0f}}},
    {"ETA", {{0.31f, 7000.0f}}},
    {"IBA", {{0.375f, 3500.0f}}},
    {"TBA", {{0.376f, 7000.0f}}},
    {"NBA", {{0.405f, 7000.0f}}},
    {"BTI", {{0.31f, 7000.0f}}},
    {"PTI", {{0.34f, 7000.0f}}},
    {"HXI", {{0.385f, 7000.0f}}},
    {"HPI", {{0.46f, 7000.0f}}},
};

}  // namespace

// Finds a solvent by any of its keys and builds its template. The comparison is exact, case
// included, so the caller must pass the key in the upper-case spelling of the table. An unknown
// key gives nullopt.
std::optional<CgMoleculeTemplate> solvent_name_table(std::string_view key) {
  // The bounds are the shortest and longest keys in the table, HD with 2 characters and
  // CARBONTETRACHLORIDE with 19. Widen them when adding a key outside that range, or it can never
  // be found.
  if (key.size() < 2 || key.size() > 19) return std::nullopt;
  for (const auto& row : kSolvents)
    for (std::string_view k : row.keys)
      if (!k.empty() && k == key) {
        // The bead list starts empty here and is filled below. The residue name is the row code,
        // not the key that matched: ACETONE gives PPN.
        CgMoleculeTemplate t{
            std::string(row.code), {}, row.mapping_ratio, row.molar_mass_g_mol, row.density_kg_m3};
        // Unused slots are skipped by their empty name. Beads lie on the x axis and carry zero
        // charge.
        for (const auto& b : row.beads)
          if (!b.name.empty()) t.beads.push_back({std::string(b.name), {b.x, 0.0f, 0.0f}, 0.0f});
        return t;
      }
  return std::nullopt;
}

// Lists codes and aliases together in table order. The views point into the constant table, so
// they stay valid for the life of the program.
std::vector<std::string_view> solvent_table_keys() {
  std::vector<std::string_view> out;
  for (const auto& row : kSolvents)
    for (std::string_view k : row.keys)
      if (!k.empty()) out.push_back(k);
  return out;
}

// Takes the row code, so TFEOL has a bond while its alias TFE gives an empty list. An empty result
// therefore means either a single bead or a name that is not a code.
std::vector<BondPreset> solvent_bond_presets(std::string_view name) {
  std::vector<BondPreset> out;
  // Covers the name lengths in kBonds, from HD to OCD912; a longer code would need a higher limit.
  if (name.size() < 2 || name.size() > 6) return out;
  for (const auto& row : kBonds) {
    if (row.name != name) continue;
    // A zero length marks an unused slot. HD yields 0-1 at 0.475, 1-2 at 0.47 and 2-3 at 0.475,
    // while DOD stops at two bonds.
    for (unsigned i = 0; i < 3; ++i)
      if (row.bonds[i][0] != 0.0f) out.push_back({row.bonds[i][0], row.bonds[i][1], i, i + 1});
    // Names in kBonds are unique, so no later row can match.
    break;
  }
  return out;
}

}  // namespace kelm::cg
