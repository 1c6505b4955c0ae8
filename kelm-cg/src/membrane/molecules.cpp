/*
 * Supplies coarse-grained molecule templates from static tables of bead names, positions and
 * charges, and turns solvent requests into fully specified species. A molecule name is normalized
 * to a key, then tried against hard-coded water models, a keyed view of the bead library, the
 * solvent name table and the amino acids; the first hit yields a template with beads, mapping
 * ratio, molar mass and density. Solvent resolution builds on that lookup, filling request fields
 * left at their defaults from the template and falling back to a single bead when no template is
 * found. A separate path gathers the distinct bead names that a residue name may stand for. The
 * tables are constant and the functions keep no changing state between calls.
 */
#include "kelm/cg/membrane/molecules.hpp"

#include "kelm/cg/membrane/collection_helpers.hpp"

#include <algorithm>
#include <cmath>

#include "kelm/cg/membrane/ions.hpp"
#include "kelm/cg/membrane/lipids.hpp"
#include "kelm/cg/membrane/solvents.hpp"
#include "sylo/core/ascii.hpp"

namespace kelm::cg {
namespace {

// Beads and entries, in table order; entries sharing a bead list point at one array.
constexpr BuiltinBeadSpec kARGBeads[] = {{"BB", 2.5f, 0.0f, 0.0f, 0.0f},
                                         {"SC1", 0.0f, 0.0f, 0.0f, 0.0f},
                                         {"SC2", -2.5f, 1.25f, 0.0f, 1.0f}};
// Each row holds a bead name, three coordinates and, last, the bead's charge. A one-bead molecule
// sits at the origin.
constexpr BuiltinBeadSpec kGLYBeads[] = {{"BB", 0.0f, 0.0f, 0.0f, 0.0f}};
// Sixteen library entries share this array, from ALA to GLH, so an edit here changes them all.
// ASPP, ASH, GLUP and GLH use it because its beads are neutral, while ASP and GLU need the -1 of
// kASPBeads.
constexpr BuiltinBeadSpec kALABeads[] = {{"BB", 2.5f, 0.0f, 0.0f, 0.0f},
                                         {"SC1", -2.5f, 0.0f, 0.0f, 0.0f}};
constexpr BuiltinBeadSpec kASPBeads[] = {{"BB", 2.5f, 0.0f, 0.0f, 0.0f},
                                         {"SC1", -2.5f, 0.0f, 0.0f, -1.0f}};
// Same geometry as kARGBeads but with no charge on SC2, which is what separates LSN and LYN from
// LYS.
constexpr BuiltinBeadSpec kLSNBeads[] = {{"BB", 2.5f, 0.0f, 0.0f, 0.0f},
                                         {"SC1", 0.0f, 0.0f, 0.0f, 0.0f},
                                         {"SC2", -2.5f, 1.25f, 0.0f, 0.0f}};
constexpr BuiltinBeadSpec kPHEBeads[] = {{"BB", 2.5f, 0.0f, 0.0f, 0.0f},
                                         {"SC1", 0.0f, 0.0f, 0.0f, 0.0f},
                                         {"SC2", -2.5f, 1.25f, 0.0f, 0.0f},
                                         {"SC3", -2.5f, -1.25f, 0.0f, 0.0f}};
// The +1 total is split as 0.5 on each of SC2 and SC3; the positions match kPHEBeads, which serves
// the neutral histidine names.
constexpr BuiltinBeadSpec kHSPBeads[] = {{"BB", 2.5f, 0.0f, 0.0f, 0.0f},
                                         {"SC1", 0.0f, 0.0f, 0.0f, 0.0f},
                                         {"SC2", -2.5f, 1.25f, 0.0f, 0.5f},
                                         {"SC3", -2.5f, -1.25f, 0.0f, 0.5f}};
constexpr BuiltinBeadSpec kTYRBeads[] = {{"BB", 2.5f, 1.25f, 0.0f, 0.0f},
                                         {"SC1", 2.5f, 0.0f, 0.0f, 0.0f},
                                         {"SC2", 0.0f, -1.25f, 0.0f, 0.0f},
                                         {"SC3", 0.0f, 1.25f, 0.0f, 0.0f},
                                         {"SC4", -2.5f, 0.0f, 0.0f, 0.0f}};
// The first five beads repeat kTYRBeads; SC5 is the addition.
constexpr BuiltinBeadSpec kTRPBeads[] = {
    {"BB", 2.5f, 1.25f, 0.0f, 0.0f},   {"SC1", 2.5f, 0.0f, 0.0f, 0.0f},
    {"SC2", 0.0f, -1.25f, 0.0f, 0.0f}, {"SC3", 0.0f, 1.25f, 0.0f, 0.0f},
    {"SC4", -2.5f, 0.0f, 0.0f, 0.0f},  {"SC5", -2.5f, 1.25f, 0.0f, 0.0f}};
// These coordinates average to zero on each axis, within rounding: in x, 1.053333 - 1.046667 -
// 0.006667 is about 0. Not every array is centred this way; the x values of kADENBeads, for one,
// add up to 2.01.
constexpr BuiltinBeadSpec kBENZBeads[] = {{"R1", 1.053333f, 0.54f, 1.01f, 0.0f},
                                          {"R2", -1.046667f, -1.06f, 0.46f, 0.0f},
                                          {"R3", -0.006667f, 0.52f, -1.47f, 0.0f}};
constexpr BuiltinBeadSpec kENAPHBeads[] = {
    {"C1", -2.011667f, 1.79f, 1.791667f, 0.0f},  {"R2", -0.781667f, 1.97f, -0.458333f, 0.0f},
    {"R3", 1.288333f, 1.4f, -1.858333f, 0.0f},   {"R4", 0.348333f, -0.4f, -0.288333f, 0.0f},
    {"R5", -0.551667f, -2.21f, 1.271667f, 0.0f}, {"R6", 1.708333f, -2.55f, -0.458333f, 0.0f}};
// Bead names repeat here: A, B, C and VS each occur twice, once per half of the molecule. A name
// therefore does not identify one bead, and code that collects names sees four where the template
// has eight beads.
constexpr BuiltinBeadSpec kSUCRBeads[] = {
    {"A", 0.0125f, 0.0f, -1.5f, 0.0f},   {"B", -2.9875f, 1.6f, -1.5f, 0.0f},
    {"C", -2.9875f, -1.6f, -1.5f, 0.0f}, {"VS", -2.0875f, 0.0f, -1.5f, 0.0f},
    {"A", 0.0125f, 0.0f, 1.5f, 0.0f},    {"B", 3.2125f, 0.0f, 3.1f, 0.0f},
    {"C", 3.2125f, 0.0f, -0.1f, 0.0f},   {"VS", 1.6125f, 0.0f, 1.5f, 0.0f}};
constexpr BuiltinBeadSpec kGLYLBeads[] = {{"P01", 0.0f, 0.0f, 0.0f, 0.0f}};
constexpr BuiltinBeadSpec kPUTBeads[] = {{"P01", 0.845f, 0.265f, -1.305f, 0.0f},
                                         {"P02", -0.845f, -0.265f, 1.305f, 0.0f}};
constexpr BuiltinBeadSpec kSPERBeads[] = {{"P01", -1.913333f, 1.44f, 1.24f, 0.0f},
                                          {"C01", 0.556667f, 0.43f, -0.52f, 0.0f},
                                          {"P02", 1.356667f, -1.87f, -0.72f, 0.0f}};
constexpr BuiltinBeadSpec kTREHBeads[] = {{"S01", 1.518889f, 1.028889f, -3.302222f, 0.0f},
                                          {"S02", -0.601111f, 0.118889f, -2.552222f, 0.0f},
                                          {"P01", 3.128889f, 2.118889f, -1.632222f, 0.0f},
                                          {"S03", 0.768889f, 1.548889f, -1.012222f, 0.0f},
                                          {"P02", 0.148889f, -0.501111f, -0.152222f, 0.0f},
                                          {"S04", -1.071111f, -2.081111f, 2.857778f, 0.0f},
                                          {"P03", -3.341111f, -1.601111f, 2.047778f, 0.0f},
                                          {"S05", -1.441111f, -0.041111f, 1.497778f, 0.0f},
                                          {"S06", 0.888889f, -0.591111f, 2.247778f, 0.0f}};
// SI1 and SI2 carry 0.5 each, so the molecule totals +1. The longer variants down to kC12Beads
// keep that split and add neutral beads.
constexpr BuiltinBeadSpec kC1Beads[] = {{"SI1", 0.583333f, 1.193333f, -1.246667f, 0.5f},
                                        {"SI2", 1.103333f, -1.336667f, 0.563333f, 0.5f},
                                        {"SI3", -1.686667f, 0.143333f, 0.683333f, 0.0f}};
constexpr BuiltinBeadSpec kC2Beads[] = {{"SI1", -0.923333f, -1.44f, 0.34f, 0.5f},
                                        {"SI2", 0.246667f, 1.25f, 1.51f, 0.5f},
                                        {"SI3", 0.676667f, 0.19f, -1.85f, 0.0f}};
constexpr BuiltinBeadSpec kC4Beads[] = {{"SI1", 0.195f, 0.8575f, 0.36f, 0.5f},
                                        {"SI2", 0.175f, 0.3075f, -2.75f, 0.5f},
                                        {"SI3", -2.015f, -1.0225f, -0.9f, 0.0f},
                                        {"SI4", 1.645f, -0.1425f, 3.29f, 0.0f}};
constexpr BuiltinBeadSpec kC8Beads[] = {{"SI1", -0.024f, -0.126f, -1.246f, 0.5f},
                                        {"SI2", -0.384f, 0.554f, -4.306f, 0.5f},
                                        {"SI3", 1.706f, 2.164f, -2.566f, 0.0f},
                                        {"SI4", -0.374f, -1.036f, 1.974f, 0.0f},
                                        {"SI5", -0.924f, -1.556f, 6.144f, 0.0f}};
constexpr BuiltinBeadSpec kC12Beads[] = {{"SI1", -2.796667f, -0.673333f, 1.111667f, 0.5f},
                                         {"SI2", -3.056667f, -3.103333f, -0.888333f, 0.5f},
                                         {"SI3", -5.616667f, -2.003333f, 0.601667f, 0.0f},
                                         {"SI4", 0.453333f, -0.563333f, 0.521667f, 0.0f},
                                         {"SI5", 3.503333f, 2.336667f, 0.861667f, 0.0f},
                                         {"SI6", 7.513333f, 4.006667f, -2.208333f, 0.0f}};
constexpr BuiltinBeadSpec kBF4Beads[] = {{"BF4", 0.0f, 0.0f, 0.0f, -1.0f}};
// The whole -1 sits on BB1, as in the three other D* arrays that follow.
constexpr BuiltinBeadSpec kDABeads[] = {{"BB1", 3.763286f, 2.446571f, -1.334143f, -1.0f},
                                        {"BB2", 0.090286f, 2.472571f, -1.380143f, 0.0f},
                                        {"BB3", -0.081714f, 2.518571f, 0.504857f, 0.0f},
                                        {"SC1", -0.662714f, -0.461429f, 0.439857f, 0.0f},
                                        {"SC2", -2.681714f, -1.596429f, 0.689857f, 0.0f},
                                        {"SC3", -1.106714f, -3.858429f, 0.689857f, 0.0f},
                                        {"SC4", 0.679286f, -1.521429f, 0.389857f, 0.0f}};
constexpr BuiltinBeadSpec kDCBeads[] = {{"BB1", 2.7885f, -2.466333f, -1.192167f, -1.0f},
                                        {"BB2", 1.6795f, 1.035667f, -1.238167f, 0.0f},
                                        {"BB3", 1.6675f, 1.210667f, 0.646833f, 0.0f},
                                        {"SC1", -0.7175f, 0.005667f, 0.474833f, 0.0f},
                                        {"SC2", -2.3535f, 1.495667f, 0.713833f, 0.0f},
                                        {"SC3", -3.0645f, -1.281333f, 0.594833f, 0.0f}};
constexpr BuiltinBeadSpec kDGBeads[] = {
    {"BB1", 1.150286f, -4.445286f, -1.345f, -1.0f}, {"BB2", 2.312286f, -0.961286f, -1.391f, 0.0f},
    {"BB3", 2.405286f, -0.809286f, 0.494f, 0.0f},   {"SC1", -0.242714f, 0.662714f, 0.429f, 0.0f},
    {"SC2", -0.700714f, 3.580714f, 0.748f, 0.0f},   {"SC3", -3.296714f, 2.182714f, 0.682f, 0.0f},
    {"SC4", -1.627714f, -0.210286f, 0.383f, 0.0f}};
constexpr BuiltinBeadSpec kDTBeads[] = {
    {"BB1", -0.804167f, 3.557833f, -1.184f, -1.0f}, {"BB2", -1.966167f, 0.073833f, -1.23f, 0.0f},
    {"BB3", -2.059167f, -0.078167f, 0.655f, 0.0f},  {"SC1", 0.555833f, -0.516167f, 0.483f, 0.0f},
    {"SC2", 1.033833f, -2.668167f, 0.723f, 0.0f},   {"SC3", 3.239833f, -0.369167f, 0.553f, 0.0f}};
constexpr BuiltinBeadSpec kADENBeads[] = {
    {"N1", -2.0f, 0.0f, 0.0f, 0.0f},   {"N2", 0.68f, 0.0f, 0.0f, 0.0f},
    {"N3", 1.9f, 0.8f, 0.0f, 0.0f},    {"N4", 2.3f, -2.35f, 0.0f, 0.0f},
    {"N5", -0.87f, -1.5f, 0.0f, 0.0f}, {"N6", 0.0f, -0.75f, 0.0f, 0.0f}};
constexpr BuiltinBeadSpec kCYTOBeads[] = {{"N1", -1.7f, 0.0f, 0.0f, 0.0f},
                                          {"N2", 0.85f, 0.0f, 0.0f, 0.0f},
                                          {"N3", 1.2f, -1.6f, 0.0f, 0.0f},
                                          {"N4", 1.7f, -2.95f, 0.0f, 0.0f}};
constexpr BuiltinBeadSpec kGUANBeads[] = {
    {"N1", -2.7f, 0.0f, 0.0f, 0.0f}, {"N2", 2.96f, 0.0f, 0.0f, 0.0f},
    {"N3", 1.4f, -1.2f, 0.0f, 0.0f}, {"N4", 2.13f, -4.34f, 0.0f, 0.0f},
    {"N5", 0.13f, 0.0f, 0.0f, 0.0f}, {"N6", 0.6f, -1.0f, 0.0f, 0.0f}};
constexpr BuiltinBeadSpec kTHYMBeads[] = {{"N1", -2.0f, 0.0f, 0.0f, 0.0f},
                                          {"N2", 0.86f, 0.0f, 0.0f, 0.0f},
                                          {"N3", 1.3f, -1.7f, 0.0f, 0.0f},
                                          {"N4", 1.51f, -3.57f, 0.0f, 0.0f},
                                          {"N5", -0.08f, -2.44f, 0.0f, 0.0f}};
constexpr BuiltinBeadSpec kURACBeads[] = {{"N1", -2.0f, 0.0f, 0.0f, 0.0f},
                                          {"N2", 0.9f, 0.0f, 0.0f, 0.0f},
                                          {"N3", 1.3f, -1.7f, 0.0f, 0.0f},
                                          {"N4", 1.54f, -3.58f, 0.0f, 0.0f},
                                          {"N5", -0.3f, -2.0f, 0.0f, 0.0f}};
// Two beads of -0.41 and two of +0.41 cancel to a neutral molecule.
// martini3_amino_acid_library_lookup hard-codes four bead indices for this entry, so a change in
// bead count must be made there as well.
constexpr BuiltinBeadSpec kWT4Beads[] = {{"WN1", -2.8675f, -0.835f, 0.0275f, -0.41f},
                                         {"WN2", 0.1525f, 1.195f, -2.4325f, -0.41f},
                                         {"WP1", 1.9725f, -1.925f, 0.1775f, 0.41f},
                                         {"WP2", 0.7425f, 1.565f, 2.2275f, 0.41f}};
constexpr BuiltinBeadSpec kNaWBeads[] = {{"NaW", 0.0f, 0.0f, 0.0f, 1.0f}};
constexpr BuiltinBeadSpec kClWBeads[] = {{"ClW", 0.0f, 0.0f, 0.0f, -1.0f}};
// Each entry gives a lookup name, a qualified library name and its beads. Lookup scans from the
// top and ignores case, so two names that differ only in case would hide the later one. Aliases
// such as MIM and C1 are separate entries with the same qualified name and beads.
constexpr LibraryEntry kLibrary[] = {
    {"ARG", "martini3_amino_acid_library.ARG", kARGBeads},
    {"LYS", "martini3_amino_acid_library.LYS", kARGBeads},
    {"GLY", "martini3_amino_acid_library.GLY", kGLYBeads},
    {"ALA", "martini3_amino_acid_library.ALA", kALABeads},
    {"CYS", "martini3_amino_acid_library.CYS", kALABeads},
    {"VAL", "martini3_amino_acid_library.VAL", kALABeads},
    {"LEU", "martini3_amino_acid_library.LEU", kALABeads},
    {"ILE", "martini3_amino_acid_library.ILE", kALABeads},
    {"MET", "martini3_amino_acid_library.MET", kALABeads},
    {"PRO", "martini3_amino_acid_library.PRO", kALABeads},
    {"HYP", "martini3_amino_acid_library.HYP", kALABeads},
    {"ASN", "martini3_amino_acid_library.ASN", kALABeads},
    {"GLN", "martini3_amino_acid_library.GLN", kALABeads},
    {"THR", "martini3_amino_acid_library.THR", kALABeads},
    {"SER", "martini3_amino_acid_library.SER", kALABeads},
    {"ASPP", "martini3_amino_acid_library.ASPP", kALABeads},
    {"ASH", "martini3_amino_acid_library.ASH", kALABeads},
    {"GLUP", "martini3_amino_acid_library.GLUP", kALABeads},
    {"GLH", "martini3_amino_acid_library.GLH", kALABeads},
    {"ASP", "martini3_amino_acid_library.ASP", kASPBeads},
    {"GLU", "martini3_amino_acid_library.GLU", kASPBeads},
    {"LSN", "martini3_amino_acid_library.LSN", kLSNBeads},
    {"LYN", "martini3_amino_acid_library.LYN", kLSNBeads},
    {"PHE", "martini3_amino_acid_library.PHE", kPHEBeads},
    {"HIS", "martini3_amino_acid_library.HIS", kPHEBeads},
    {"HIE", "martini3_amino_acid_library.HIE", kPHEBeads},
    {"HSE", "martini3_amino_acid_library.HSE", kPHEBeads},
    {"HSD", "martini3_amino_acid_library.HSD", kPHEBeads},
    {"HID", "martini3_amino_acid_library.HID", kPHEBeads},
    {"HSP", "martini3_amino_acid_library.HSP", kHSPBeads},
    {"HIP", "martini3_amino_acid_library.HIP", kHSPBeads},
    {"TYR", "martini3_amino_acid_library.TYR", kTYRBeads},
    {"TRP", "martini3_amino_acid_library.TRP", kTRPBeads},
    {"BENZ", "martini3_small_molecule_library.BENZ", kBENZBeads},
    {"TOLU", "martini3_small_molecule_library.TOLU", kBENZBeads},
    {"ENAPH", "martini3_small_molecule_library.ENAPH", kENAPHBeads},
    {"SUCR", "martini3_sugar_library.SUCR", kSUCRBeads},
    {"SUCROSE", "martini3_sugar_library.SUCR", kSUCRBeads},
    {"GLYL", "martini2_bacterial_membrane_osmolyte_library.GLYL", kGLYLBeads},
    {"PUT", "martini2_bacterial_membrane_osmolyte_library.PUT", kPUTBeads},
    {"SPER", "martini2_bacterial_membrane_osmolyte_library.SPER", kSPERBeads},
    {"UREA", "martini2_bacterial_membrane_osmolyte_library.UREA", kGLYLBeads},
    {"TREH", "martini2_bacterial_membrane_osmolyte_library.TREH", kTREHBeads},
    {"C1", "ionic_liquid_tutorial_library.MIM", kC1Beads},
    {"MIM", "ionic_liquid_tutorial_library.MIM", kC1Beads},
    {"C2", "ionic_liquid_tutorial_library.EIM", kC2Beads},
    {"EIM", "ionic_liquid_tutorial_library.EIM", kC2Beads},
    {"C4", "ionic_liquid_tutorial_library.BIM", kC4Beads},
    {"BIM", "ionic_liquid_tutorial_library.BIM", kC4Beads},
    {"C8", "ionic_liquid_tutorial_library.OIM", kC8Beads},
    {"OIM", "ionic_liquid_tutorial_library.OIM", kC8Beads},
    {"C12", "ionic_liquid_tutorial_library.DIM", kC12Beads},
    {"DIM", "ionic_liquid_tutorial_library.DIM", kC12Beads},
    {"BF4", "ionic_liquid_tutorial_library.BF4", kBF4Beads},
    {"DA", "martini2_dna_tutorial_library.DA", kDABeads},
    {"DC", "martini2_dna_tutorial_library.DC", kDCBeads},
    {"DG", "martini2_dna_tutorial_library.DG", kDGBeads},
    {"DT", "martini2_dna_tutorial_library.DT", kDTBeads},
    {"ADEN", "martini3_nucleobase_library.ADEN", kADENBeads},
    {"CYTO", "martini3_nucleobase_library.CYTO", kCYTOBeads},
    {"GUAN", "martini3_nucleobase_library.GUAN", kGUANBeads},
    {"THYM", "martini3_nucleobase_library.THYM", kTHYMBeads},
    {"URAC", "martini3_nucleobase_library.URAC", kURACBeads},
    {"WT4", "sirah.WT4", kWT4Beads},
    {"NaW", "sirah.NaW", kNaWBeads},
    {"ClW", "sirah.ClW", kClWBeads},
};
// Fails the build when an entry is added or dropped without updating the count, which catches
// accidental edits to the table.
static_assert(std::size(kLibrary) == 66);

// kLibrary mixes amino acids with other molecules, so this list decides which names count as
// residues. Each name needs a kLibrary entry of its own: builtin_molecule_template skips a name
// whose lookup fails. The order here is the order amino_acid_residue_names returns.
constexpr std::string_view kAminoAcids[] = {
    "GLY", "ALA", "CYS",  "VAL", "LEU",  "ILE", "MET", "PRO", "HYP", "ASN", "GLN",
    "THR", "SER", "ASPP", "ASH", "GLUP", "GLH", "ASP", "GLU", "ARG", "LYS", "LSN",
    "LYN", "PHE", "HIS",  "HIE", "HSE",  "HSD", "HID", "HSP", "HIP", "TYR", "TRP"};

using sylo::core::ascii_iequals;

// These two values serve twice: as the properties of the water templates, and as the request
// defaults that resolve_solvent_species compares against. Changing one also changes which requests
// count as left at the default.
constexpr float kWaterMass = 18.01528f;
constexpr float kWaterDensity = 996.69f;

// Shared builder for the water models, which differ in residue name, beads and mapping alone. The
// default mapping of 1 suits models with explicit atoms; martini_water passes larger ratios.
CgMoleculeTemplate water(std::string residue, std::initializer_list<BuildBeadTemplate> beads,
                         float mapping = 1.0f) {
  return CgMoleculeTemplate{std::move(residue), beads, mapping, kWaterMass, kWaterDensity};
}

// The residue name is a parameter because the same beads are offered as SOL and as TIP3. The
// charges cancel: -0.834 + 2 * 0.417 = 0.
CgMoleculeTemplate tip3p(std::string r) {
  return water(std::move(r), {{"OW", {0, 0, 0}, -0.834f},
                              {"HW1", {0.74f, 0.64f, 0}, 0.417f},
                              {"HW2", {-0.74f, 0.64f, 0}, 0.417f}});
}
// The negative charge sits on MW, 0.32 from the origin between the two hydrogens, and OW carries
// none: 2 * 0.52 - 1.04 = 0.
CgMoleculeTemplate tip4p(std::string r) {
  return water(std::move(r), {{"OW", {0, 0, 0}, 0.0f},
                              {"HW1", {0.74f, 0.64f, 0}, 0.52f},
                              {"HW2", {-0.74f, 0.64f, 0}, 0.52f},
                              {"MW", {0, 0.32f, 0}, -1.04f}});
}
// OW is neutral here too; the two LP beads balance the hydrogens, each pair holding 0.241 per
// bead.
CgMoleculeTemplate tip5p(std::string r) {
  return water(std::move(r), {{"OW", {0, 0, 0}, 0.0f},
                              {"HW1", {0.74f, 0.64f, 0}, 0.241f},
                              {"HW2", {-0.74f, 0.64f, 0}, 0.241f},
                              {"LP1", {0.2f, 0.2f, 0}, -0.241f},
                              {"LP2", {-0.2f, -0.2f, 0}, -0.241f}});
}

// Exact, case-sensitive comparison, so the literals passed in must be spelled the way
// normalize_molecule_key produces keys.
bool key_in(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// One row of the keyed library view: any spelling in keys leads to the entry called library_name.
// The kLibrary entries hold no mass or density, so the row supplies them. An initializer_list does
// not own its elements; the rows work because they are initialized in place in a static array,
// which keeps the backing arrays alive.
struct LibraryKey {
  std::initializer_list<std::string_view> keys;
  std::string_view library_name;
  float molar_mass, density;
};

// Expects an already normalized key. Returns nullopt when nothing matches, which lets
// builtin_molecule_template go on to its next source.
std::optional<CgMoleculeTemplate> fixed_key_template(const std::string& key) {
  if (auto w = martini_water(key)) return w;
  if (key_in(key, {"SOL", "SOLTIP3", "TIP3SOL", "SOLTIP3P", "TIP3PSOL"})) return tip3p("SOL");
  if (key_in(key, {"TIP3", "TIP3P"})) return tip3p("TIP3");
  // The TP3 and CHARMM variants use the positions and charges of tip3p but other bead names, so
  // they are spelled out instead of sharing that helper. CHARMMTIP3 even keeps the residue name
  // TIP3, and its beads are OH2, H1 and H2 instead of OW, HW1 and HW2.
  if (key_in(key, {"TP3", "AMBERTIP3", "AMBERTIP3P"}))
    return water("TP3", {{"O", {0, 0, 0}, -0.834f},
                         {"H1", {0.74f, 0.64f, 0}, 0.417f},
                         {"H2", {-0.74f, 0.64f, 0}, 0.417f}});
  if (key_in(key, {"CHARMMTIP3", "CHARMMTIP3P"}))
    return water("TIP3", {{"OH2", {0, 0, 0}, -0.834f},
                          {"H1", {0.74f, 0.64f, 0}, 0.417f},
                          {"H2", {-0.74f, 0.64f, 0}, 0.417f}});
  if (key_in(key, {"SOLTIP4", "TIP4SOL", "SOLTIP4P", "TIP4PSOL"})) return tip4p("SOL");
  if (key_in(key, {"TIP4", "TIP4P"})) return tip4p("TIP4");
  if (key_in(key, {"SOLTIP5", "TIP5SOL", "SOLTIP5P", "TIP5PSOL"})) return tip5p("SOL");
  if (key_in(key, {"TIP5", "TIP5P"})) return tip5p("TIP5");
  // O is neutral and EPW holds the balancing charge: 2 * 0.679142 = 1.358284.
  if (key == "OPC")
    return water("OPC", {{"O", {0, 0, 0}, 0.0f},
                         {"H1", {0.54f, 0.686f, 0}, 0.679142f},
                         {"H2", {-0.54f, 0.686f, 0}, 0.679142f},
                         {"EPW", {0, 0.16f, 0}, -1.358284f}});
  // Aliases collapse onto one residue name: MIM gives a template named C1, and SUCROSE one named
  // SUCR. library_name must match a kLibrary entry and be two to five characters long, or
  // library_template returns nullopt and the row has no effect.
  static const LibraryKey kKeys[] = {
      {{"C1", "MIM"}, "C1", 97.14f, 1000.0f},
      {{"C2", "EIM"}, "C2", 111.16f, 1000.0f},
      {{"C4", "BIM"}, "C4", 139.22f, 1000.0f},
      {{"C8", "OIM"}, "C8", 196.33f, 1000.0f},
      {{"C12", "DIM"}, "C12", 252.44f, 1000.0f},
      {{"BF4"}, "BF4", 86.8f, 1000.0f},
      {{"DA"}, "DA", 331.22f, 1000.0f},
      {{"DC"}, "DC", 307.2f, 1000.0f},
      {{"DG"}, "DG", 347.22f, 1000.0f},
      {{"DT"}, "DT", 322.21f, 1000.0f},
      {{"ADEN"}, "ADEN", 135.13f, 1000.0f},
      {{"CYTO"}, "CYTO", 111.1f, 1000.0f},
      {{"GUAN"}, "GUAN", 151.13f, 1000.0f},
      {{"THYM"}, "THYM", 126.11f, 1000.0f},
      {{"URAC"}, "URAC", 112.09f, 1000.0f},
      {{"BENZ"}, "BENZ", 78.114f, 876.5f},
      {{"TOLU"}, "TOLU", 92.141f, 866.9f},
      {{"ENAPH"}, "ENAPH", 156.228f, 992.0f},
      {{"SUCR", "SUCROSE"}, "SUCR", 342.3f, 1587.0f},
      {{"TREH"}, "TREH", 342.3f, 1587.0f},
      {{"GLYL"}, "GLYL", 92.094f, 1261.0f},
      {{"PUT"}, "PUT", 88.15f, 877.0f},
      {{"SPER"}, "SPER", 145.25f, 925.0f},
      {{"UREA"}, "UREA", 60.056f, 1320.0f},
      {{"WT4"}, "WT4", 200.0f, 996.69f},
  };
  for (const auto& row : kKeys)
    if (key_in(key, row.keys))
      return library_template(row.library_name, row.molar_mass, row.density);
  return std::nullopt;
}

std::vector<BuildBeadTemplate> beads_of(const LibraryEntry& e) {
  return collect_template_beads(e.beads);
}

// Gives the net charge; an empty list gives 0. Partial charges add up, so a molecule with 0.5 on
// two beads yields 1.
float charge_sum(const std::vector<BuildBeadTemplate>& beads) {
  float q = 0.0f;
  for (const auto& b : beads) q += b.charge_e;
  return q;
}

// A request default is replaced by the molecule's own value.
float molecule_value(float given, float request_default, const CgMoleculeTemplate* t, float own) {
  // Without a template the given value always stands. A caller who deliberately asks for the
  // default cannot be told apart from one who left it alone: a mapping of 4 becomes 1 for a
  // three-site water, while 3.5 is kept. Near 18 and 997 neighbouring floats lie more than 1e-6
  // apart, so for mass and density the test amounts to exact equality.
  return (t && std::fabs(given - request_default) <= 1e-6f) ? own : given;
}

}  // namespace

// Builds one-bead waters in which the bead and the residue share the key as their name. The
// mapping ratio is what sets them apart, for example 4 for W and 2 for TW.
std::optional<CgMoleculeTemplate> martini_water(const std::string& key) {
  for (const auto& [k, mapping] :
       {std::pair<std::string_view, float>{"W", 4.0f}, {"SW", 3.0f}, {"TW", 2.0f}, {"WF", 4.0f}})
    if (key == k) return water(std::string(k), {{std::string(k), {0, 0, 0}, 0.0f}}, mapping);
  return std::nullopt;
}

// The span views the static table, so it stays valid for the whole run and copies nothing.
std::span<const LibraryEntry> library_entries() { return kLibrary; }

// Returns a pointer into the static table, which callers must not free, or nullptr for an unknown
// name.
const LibraryEntry* library_entry_lookup(std::string_view name) {
  for (const auto& e : kLibrary)
    if (ascii_iequals(e.name, name)) return &e;
  return nullptr;
}

// Mass and density come from the caller, and the mapping ratio is always 1. The residue name takes
// the table's spelling, so a name given in another case comes back as the table writes it.
std::optional<CgMoleculeTemplate> library_template(std::string_view name, float molar_mass,
                                                   float density) {
  // The length check comes before the lookup, so an entry with a longer name is refused even
  // though it exists: SUCROSE has seven characters and is reached through SUCR.
  if (name.size() < 2 || name.size() > 5) return std::nullopt;
  const LibraryEntry* e = library_entry_lookup(name);
  if (!e) return std::nullopt;
  return CgMoleculeTemplate{std::string(e->name), beads_of(*e), 1.0f, molar_mass, density};
}

// Yields bonds for WT4 alone, in any letter case; every other name, known or not, gives an empty
// list.
std::vector<LibraryBond> martini3_amino_acid_library_lookup(std::string_view name) {
  const LibraryEntry* e = library_entry_lookup(name);
  if (!e || e->name != "WT4") return {};
  std::vector<LibraryBond> out;
  // Starting j at i + 1 visits each pair once and never bonds a bead to itself: 01, 02, 03, 12,
  // 13, 23, six bonds among four beads. All share the same two parameters.
  for (std::uint64_t i = 0; i < 4; ++i)
    for (std::uint64_t j = i + 1; j < 4; ++j) out.push_back({i, j, 0.45f, 4184.0f});
  return out;
}

std::vector<std::string_view> amino_acid_residue_names() {
  return {std::begin(kAminoAcids), std::end(kAminoAcids)};
}

// The order of the sources decides which one wins when a name fits several. The lipid tail parser
// comes first and sees the name as given; the later steps use the normalized key.
std::optional<CgMoleculeTemplate> builtin_molecule_template(std::string_view name) {
  if (auto t = parse_lipid_tail_code(name)) return t;
  const std::string key = normalize_molecule_key(name);
  if (auto t = fixed_key_template(key)) return t;
  if (auto t = solvent_name_table(key)) return t;
  // Amino acids come last, so an earlier table can claim the same key. The match against the key
  // is exact, although the library lookup after it ignores case.
  for (auto aa : kAminoAcids)
    if (aa == key)
      if (const LibraryEntry* e = library_entry_lookup(aa))
        return CgMoleculeTemplate{key, beads_of(*e), 1.0f, kWaterMass, kWaterDensity};
  return std::nullopt;
}

// Unlike builtin_molecule_template, this does not stop at the first hit: it merges the bead names
// from every source that recognizes the name. The result lists each such name once, in the order
// first seen, so kSUCRBeads adds A, B, C and VS at most once.
std::optional<structure::CoarseGrainedMolecule> coarse_grained_residue_beads(
    std::string_view resname) {
  structure::CoarseGrainedMolecule m;
  const auto take = [&](const std::vector<BuildBeadTemplate>& beads) {
    for (const auto& b : beads)
      if (std::find(m.beads.begin(), m.beads.end(), b.name) == m.beads.end())
        m.beads.push_back(b.name);
  };
  const std::string key = normalize_molecule_key(resname);
  // A name that normalizes to nothing is rejected before any source is asked, including those that
  // take the raw name.
  if (key.empty()) return std::nullopt;
  if (auto t = lipid_template(resname, "martini3")) take(t->beads);
  if (auto t = parse_lipid_tail_code(resname)) take(t->beads);
  if (auto t = martini_water(key)) take(t->beads);
  if (auto t = solvent_name_table(key)) take(t->beads);
  if (const LibraryEntry* e = library_entry_lookup(resname)) take(beads_of(*e));
  // Ions are a last resort, tried when no other source gave a bead, so the ion flag is never set
  // here for a residue found elsewhere. If there are no ion beads either, the flagged result is
  // dropped by the next check.
  if (m.beads.empty()) {
    for (std::string_view b : ion_bead_names(resname)) m.beads.emplace_back(b);
    m.ion = true;
  }
  if (m.beads.empty()) return std::nullopt;
  return m;
}

// With a template, its beads are returned with their own charges and the charge argument is not
// used. Without one, a single bead at the origin carries the whole charge.
std::vector<BuildBeadTemplate> solvent_component_beads(std::string_view name,
                                                       const CgMoleculeTemplate* tmpl,
                                                       float charge) {
  if (tmpl) return tmpl->beads;
  // The bead name is cut to five characters, so a key of ABCDEFG gives ABCDE. An empty key would
  // leave the bead nameless, hence the SOL fallback.
  std::string bead = normalize_molecule_key(name).substr(0, 5);
  if (bead.empty()) bead = "SOL";
  return {BuildBeadTemplate{std::move(bead), {0, 0, 0}, charge}};
}

// Completes one request. An unknown name is not an error: the request keeps its own values and
// name and gets the single fallback bead.
SolventSpecies resolve_solvent_species(const SolventComponentFields& s) {
  const auto t = builtin_molecule_template(s.name);
  // Points into the local t, so it is valid only inside this function; the name and beads are
  // copied into the result.
  const CgMoleculeTemplate* tp = t ? &*t : nullptr;
  SolventSpecies r;
  // A charge of zero means not given, so it cannot force a charged template to neutral: with
  // kBF4Beads a request of 0 resolves to -1. A nonzero request wins here but leaves the template's
  // bead charges as they are.
  r.charge_e = (s.charge_e == 0.0f && tp) ? charge_sum(tp->beads) : s.charge_e;
  // The 4.0 is the request's default mapping ratio and must stay in step with it. For a template
  // with ratio 3, a request of 4 becomes 3 and a request of 5 stays 5.
  r.mapping_ratio = molecule_value(s.mapping_ratio, 4.0f, tp, tp ? tp->mapping_ratio : 0.0f);
  r.molar_mass_g_mol =
      molecule_value(s.molar_mass_g_mol, kWaterMass, tp, tp ? tp->molar_mass_g_mol : 0.0f);
  r.density_kg_m3 =
      molecule_value(s.density_kg_m3, kWaterDensity, tp, tp ? tp->density_kg_m3 : 0.0f);
  r.name = tp ? tp->residue_name : s.name;
  r.beads = solvent_component_beads(s.name, tp, r.charge_e);
  r.ratio = s.ratio;
  return r;
}

// Keeps the input order and copies each ratio unchanged; the ratios are not scaled to add up to 1.
std::vector<SolventSpecies> resolve_solvent_species(
    std::span<const SolventComponentFields> components) {
  std::vector<SolventSpecies> out;
  for (const auto& c : components) out.push_back(resolve_solvent_species(c));
  return out;
}

// An explicit species list takes over completely, and the policy is then ignored. Only with an
// empty list does the policy's molecule become the sole component.
std::vector<SolventSpecies> resolve_solvent_components(
    const SolventComponentFields& policy, std::span<const SolventComponentFields> species) {
  std::vector<SolventSpecies> out;
  if (!species.empty()) {
    return resolve_solvent_species(species);
  }
  // Works on a copy, since the policy is const and its ratio and charge must be overridden.
  // Zeroing the charge makes resolve_solvent_species sum the template's beads; a policy molecule
  // with no template therefore ends up neutral.
  SolventComponentFields one = policy;
  one.ratio = 1.0f;
  one.charge_e = 0.0f;  // the policy's molecule carries its own charge
  out.push_back(resolve_solvent_species(one));
  out.back().ratio = 1.0f;
  return out;
}

}  // namespace kelm::cg
