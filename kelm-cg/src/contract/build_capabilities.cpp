// The membrane builder's capability document and example request: fixed
// documents built from literals and the builder's name tables.
#include <iterator>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/contract/build_documents.hpp"
#include "kelm/cg/membrane/lipids.hpp"
#include "kelm/cg/membrane/molecules.hpp"
#include "../records/tables.hpp"
#include "../base/cg_helpers.hpp"

namespace kelm::cg {

using namespace tables;

namespace {

// This is the first block of the list that supported_molecule_names returns, and its order is the
// order readers see. It is a literal, not drawn from the template library, so it has to be kept in
// step by hand. Many molecules appear under a short code and a longer name, such as SUCR and
// SUCROSE. Entries with a colon are patterns to fill in, not names to use as they stand.
constexpr std::string_view kFixedSolvents[] = {
    "W", "SW", "TW", "WF", "SOL", "SOL-TIP3", "SOL-TIP4", "SOL-TIP5", "TIP3", "TIP4", "TIP5",
    "CHARMM-TIP3", "TP3", "OPC", "DMSO", "DMS", "ACN", "HEX", "OCT", "DOD", "HD", "HEXADECANE",
    "HXE", "HEXENE", "OCE", "OCTENE", "DOE", "DODECENE", "HXY", "HEXYNE", "OCY", "OCTYNE", "HXD14",
    "HEXADIENE", "OCD912", "OCTADECADIENE", "DCE", "DICHLOROETHANE", "CLF", "CHLOROFORM", "TCM",
    "TETRACHLOROMETHANE", "TCE", "TRICHLOROETHYLENE", "TFEOL", "TFE", "TRIFLUOROETHANOL", "MEO",
    "METHANOL", "ETO", "ETHANOL", "IPO", "ISOPROPANOL", "PRO", "PROPANOL", "BTO", "BUTANOL", "HXO",
    "HEXANOL", "HPO", "HEPTANOL", "OCO", "OCTANOL", "ETH", "DIETHYL-ETHER", "DISH",
    "DIISOPROPYL-ETHER", "DXE", "GLYME", "DIMETHOXYETHANE", "TXE", "TRIGLYME", "DISS",
    "DIISOPROPYL-SULFIDE", "PPN", "ACETONE", "BTN", "BUTANONE", "ANN", "ACETYLACETONE", "HXN",
    "HEXA-2-ONE", "HPN", "HEPTA-2-ONE", "BTA", "BUTANAL", "HXA", "HEXANAL", "HPA", "HEPTANAL",
    "MEA", "METHYL-ACETATE", "ETA", "ETHYL-ACETATE", "IBA", "ISO-BUTYL-ACETATE", "TBA",
    "T-BUTYL-ACETATE", "NBA", "N-BUTYL-ACETATE", "DEI", "DIETHYLAMINE", "TMI", "TRIMETHYLAMINE",
    "PPI", "PROPYLAMINE", "NDI", "DIMETHYLETHYLAMINE", "BTI", "BUTYLAMINE", "PTI", "PENTYLAMINE",
    "HXI", "HEXYLAMINE", "HPI", "HEPTYLAMINE", "OCI", "OCTYLAMINE", "ACAC", "ACETIC-ACID", "PRAC",
    "PROPANOIC-ACID", "DMFD", "DIMETHYLFORMAMIDE", "DMAD", "DIMETHYLACETAMIDE", "BENZ", "TOLU",
    "ENAPH", "SUCR", "SUCROSE", "GLYL", "PUT", "SPER", "UREA", "TREH", "C1", "C2", "C4", "C8",
    "C12", "BF4", "DA", "DC", "DG", "DT", "ADEN", "CYTO", "GUAN", "THYM", "URAC", "WT4",
    // The generated-molecule patterns close the first block.
    "hydrocarbon:<tailcode>", "fattyacid:<tailcode>", "monoglyceride:<tailcode>",
    "diglyceride:<tailcode>,<tailcode>", "triglyceride:<tailcode>,<tailcode>,<tailcode>",
    "bmp2:<tailcode>,<tailcode>", "bmp3:<tailcode>,<tailcode>",
    "cardiolipin:<tailcode>,<tailcode>,<tailcode>,<tailcode>",
    "sphingolipid:<head>,<tailcode>,<tailcode>"};

// The second block of the same list, kept apart from the first so that the generated patterns stay
// between the two. Moving names from one array to the other changes their position in the
// published document.
constexpr std::string_view kTailAndLipidLike[] = {
    "C16",  "C20",  "C24",  "IC1",  "IC2",  "IC3",  "IC4",  "IC5",  "IC6",  "IC7",  "IC8",  "IC9",
    "OA",   "LA",   "LNA",  "MA",   "PA",   "SA",   "MO",   "ML",   "MLN",  "MS",   "MP",   "MM",
    "MLA",  "DTDG", "DJDG", "DUDG", "DMDG", "MPDG", "MSDG", "PMDG", "SMDG", "DPDG", "DSDG", "PSDG",
    "DKDG", "DBDG", "DXDG", "DCDG", "DRDG", "DYDG", "DODG", "DVDG", "YODG", "OEDG", "DGDG", "DEDG",
    "DNDG", "DLDG", "DFDG", "DADG", "DDDG", "PYDG", "PODG", "SODG", "PEDG", "PLDG", "SLDG", "PIDG",
    "PFDG", "PQDG", "PADG", "SADG", "PDDG", "SDDG", "OLDG", "ODDG", "LFDG", "TO",   "TL",   "TLN",
    "TS",   "TP",   "TM",   "TLA",  "DO2B", "DO3B", "TMCL", "TOCL", "BCER", "BSM",  "CCER", "CSM",
    "KCER", "KSM",  "MCER", "MSM",  "NCER", "NSM",  "OCER", "OSM",  "PCER", "PSM",  "SCER", "SSM",
    "UCER", "USM",  "XCER", "XSM"};

// Repeats the nine patterns that close kFixedSolvents, so that the document can also offer them as
// a list of their own. A new pattern has to be entered in both arrays or the two lists will
// disagree.
constexpr std::string_view kGeneratedSolvents[] = {
    "hydrocarbon:<tailcode>",
    "fattyacid:<tailcode>",
    "monoglyceride:<tailcode>",
    "diglyceride:<tailcode>,<tailcode>",
    "triglyceride:<tailcode>,<tailcode>,<tailcode>",
    "bmp2:<tailcode>,<tailcode>",
    "bmp3:<tailcode>,<tailcode>",
    "cardiolipin:<tailcode>,<tailcode>,<tailcode>,<tailcode>",
    "sphingolipid:<head>,<tailcode>,<tailcode>"};

// Spellings that differ only in case are separate entries here, such as NA and Na, and CL and Cl
// among the anions; folding case would merge them.
constexpr std::string_view kCations[] = {"SOD", "NA",  "Na", "NA+",  "NaW", "K",
                                         "MG",  "TMA", "CA", "NC3+", "CA+"};
// BF4 is also among the fixed solvents, so it is published under both headings.
constexpr std::string_view kAnions[] = {"CLA", "CL",  "Cl",  "CL-", "ClW",  "BR", "IOD",
                                        "ACE", "BF4", "PF6", "SCN", "CLO4", "NO3"};

// The advertised origins of a charge. A build result's charge_sources can hold further strings,
// because the assembly adds each lipid's template label to the same list.
constexpr std::string_view kChargeSources[] = {
    "lipid_template.net_charge_e",     "request_lipid.charge_e",
    "request_lipid.beads.charge_e",    "single_bead_fallback.charge_e",
    "inserted_component.net_charge_e", "inserted_component.charge_topology.gromacs_atoms",
    "solute_template.net_charge_e"};

// Each entry ends at a comma, not at the end of a line: neighbouring literals without a comma
// between them join into one string, as the two pieces ending in "post-relaxation confinement" do.
// A forgotten comma would merge two features without a compile error, because the array's size is
// deduced. A piece that continues on the next line keeps its trailing space, or the words would
// run together.
constexpr std::string_view kImplementedNow[] = {
    "agent-first request/result/event schemas",
    "protein/solute-only inserted-component builds without membranes",
    "APL-derived leaflet lipid counts",
    "asymmetric leaflet composition inputs",
    "deterministic rectangular leaflet placement",
    "optional seeded random membrane leaflet candidate placement",
    "deterministic pair and edge point relaxation",
    "per-leaflet placement quality metrics",
    "circular protein/hole exclusion masks",
    "typed leaflet regions for holes and patches: circle, ellipse, rectangle, polygon",
    "region-constrained lipid placement with in-loop relaxation projection and post-relaxation "
    "confinement",
    "exact axis-aligned rectangle region union area planning",
    "exact circle region union area planning, including clipped circle unions and unclipped "
    "circle/rotated-rectangle "
    "pairs",
    "exact ellipse region union area planning for disjoint clipped ellipses, ellipse/axis-aligned "
    "rectangle pairs, "
    "unclipped oriented-ellipse/rotated-rectangle pairs, clipped circle/axis-aligned ellipse "
    "pairs, and unclipped "
    "circle/oriented-ellipse pairs",
    "exact multiple-circle plus axis-aligned rectangle region union area planning",
    "exact multiple-circle plus multiple axis-aligned rectangles region union area planning",
    "exact circle or ellipse plus multiple axis-aligned rectangles region union area planning",
    "exact multiple mutually disjoint ellipses plus multiple axis-aligned rectangles region union "
    "area planning",
    "exact circle plus multiple mutually disjoint ellipses region union area planning",
    "exact ellipse plus multiple mutually disjoint circles region union area planning",
    "exact multiple mutually disjoint circles plus multiple convex polygons region union area "
    "planning",
    "exact circle plus mutually disjoint mixed secondary shapes region union area planning",
    "exact ellipse plus mutually disjoint mixed secondary shapes region union area planning",
    "exact rectangle plus mutually disjoint mixed secondary shapes region union area planning",
    "exact convex polygon plus mutually disjoint mixed secondary shapes region union area planning",
    "exact circle or ellipse plus multiple convex polygons region union area planning",
    "exact circle plus overlapping convex polygons and polygon-disjoint ellipses region union area "
    "planning",
    "exact ellipse plus overlapping convex polygons and polygon-disjoint circles region union area "
    "planning",
    "exact circle plus overlapping convex polygons and polygon-disjoint mixed secondary shapes "
    "region union area "
    "planning",
    "exact ellipse plus overlapping convex polygons and polygon-disjoint mixed secondary shapes "
    "region union area "
    "planning",
    "exact circle or ellipse plus multiple actual-disjoint simple non-convex polygons using exact "
    "pair-overlap proofs",
    "exact convex polygon/rotated-rectangle region union area planning",
    "exact simple polygon region union area planning",
    "exact rectangle plus simple non-convex polygon region union area planning",
    "exact mixed-shape region component partitioning using exact pair-disjoint proofs",
    "overlay-backed polygonized boolean region union area planning for overlapping mixed "
    "curve/polygon regions before "
    "grid fallback",
    "adaptive mixed-shape region union area planning with reported error estimates",
    "conservative boundary-band error bounds for remaining grid-estimated mixed region unions",
    "leaflet area method and error metadata in placement metrics",
    "polygon scale_xy and rotate_degrees transforms",
    "membrane-local xy domains via center_xy_angstrom and size_xy_angstrom",
    "APL count planning from region-adjusted leaflet area",
    "membrane void solvation policy via membranes[].solvate_voids",
    "mixed solvent and mixed ion ratios with coarse mapping counts",
    "automatic circular exclusion masks from protein coordinates",
    "library-backed multi-bead Martini diacyl with LTF release tail tables, named LTF "
    "single-chain/monoglyceride/diglyceride/triglyceride, generated sphingomyelin, and sterol "
    "templates",
    "atomistic SOL water aliases for TIP3/TIP4/TIP5 residue-name output",
    "case-sensitive atomistic Na/Cl ion aliases while preserving Martini NA/CL names",
    "library-backed standard Martini 3 solvents including DMSO, ACN, alkanes, alkenes, alkynes, "
    "dienes, haloalkanes, "
    "alcohols, ethers, sulfides, ketones, aldehydes, esters, amines, carboxylic acids, and amides, "
    "reusable as "
    "coordinate-less inserted solutes",
    "format-aware coordinate emission via outputs.coordinates plus explicit "
    "outputs.gro/outputs.pdb/outputs.cif",
    "output overwrite and backup policy via outputs.overwrite and outputs.backup_existing",
    "orthorhombic unit-cell metadata in result box_meta",
    "resolved unit-cell and box-vector coordinate output from system box metadata",
    "explicit PBC metadata via system.pbc",
    "orthorhombic minimum-image placement exclusion checks for enabled system.pbc axes",
    "box-vector minimum-image placement exclusion checks for triclinic unit cells",
    "scaled triclinic XY membrane subdomain basis for explicit size_xy_angstrom deterministic "
    "leaflet placement",
    "scaled triclinic XY membrane subdomain basis for seeded random leaflet candidate placement",
    "scaled triclinic XY constrained leaflet patch and hole clipping for placement, projection, "
    "and diagnostics",
    "adaptive far-image triclinic wrapped-region queries for heavily clipped rotated polygon "
    "constraints",
    "Gromacs molecule-count topology emission",
    "structured build log emission via outputs.log",
    "machine-readable request/result snapshot emission via outputs.snapshot",
    "template/component charge accounting",
    "bead charge derivation from explicit bead charges or total charge spread",
    "Martini amino-acid and tutorial small-molecule solute library templates for coordinate-less "
    "flooding",
    "tail-code generated hydrocarbon and fatty-acid solvent/flood molecules",
    "library-backed Martini water, atomistic multi-site water, and single-bead ion defaults",
    "bead-charge balance deltas in result contract",
    "free-volume solvent count planning and deterministic W/ion emission",
    "solvent_per_lipid solvent count planning for stacked membrane solvent slabs",
    "multi-zone phase-separated solvation via environment.solvent.zones[]",
    "stacked membrane expansion via stacked_membranes[].layers[] with derived z-centers, solvent "
    "slabs, and box height",
    "nanodisc interior clipping via membranes[].protein_boundary derived from inserted protein "
    "coordinates",
    "convex-hull protein boundary clipping via membranes[].protein_boundary.geometry",
    "concave-hull protein boundary clipping via membranes[].protein_boundary.geometry",
    "alpha-shape protein boundary clipping, including disconnected component footprints, via "
    "membranes[].protein_boundary.geometry and alpha_radius_angstrom",
    "buffered non-circular protein boundary placement constraints via "
    "protein_boundary.buffer_angstrom",
    "exact buffered convex-polygon protein boundary area planning",
    "exact unbuffered overlapping simple multipolygon protein boundary area planning",
    "overlay-backed overlapping multipolygon, nested-hole, and buffered polygon protein-boundary "
    "area planning",
    "multi-moleculetype inserted components via molecule_types[] and charge_topologies[]",
    "local Gromacs #include expansion for inserted-component charge topology parsing",
    "deterministic non-overlapping flood placement for repeated inserted solutes/components",
    "optional seeded placement mode for solvent and inserted-component candidate queues",
    "optional seeded random candidate source for solvent and inserted-component placement",
    "optional seeded_random orientation for inserted components",
    "bounded seeded local kick/retry expansion for dense solvent candidate queues",
    "bounded staggered grid-squeeze passes for dense solvent/ion candidate queues",
    "bounded seeded local kick/retry expansion for inserted-component flood centers",
    "bounded staggered grid-squeeze passes for dense inserted-component flood placement",
    "neutralization count planning",
    "salt neutralization methods: add, remove, mean"};

// Takes C arrays, std::array and vectors alike, since std::size and the range loop work on all of
// them. The order of the names is kept and nothing is removed.
template <typename Names>
JsonValue strings(const Names& names) {
  JsonArray out;
  out.reserve(std::size(names));
  // Each view is copied into a string of its own, so the document does not depend on the lifetime
  // of the table it was built from.
  for (const auto& n : names) out.emplace_back(std::string(n));
  return JsonValue(std::move(out));
}

// Copies the characters into a string before wrapping them, so the value does not refer back to
// the caller's view.
JsonValue text(std::string_view s) { return JsonValue(std::string(s)); }
// Forces a floating-point value. Lengths, areas and fractions go through this helper, while a
// count such as max_steps is built from an unsigned integer, because JSON values here keep
// integers and doubles as different types.
JsonValue f64(double d) { return JsonValue(d); }
using detail::f32;
// Sorts the members by key, so the order in which the literals below are written is free and can
// follow the reader's convenience. Nested objects are built through this helper as well.
JsonValue object(JsonObject members) { return common::json_sorted(JsonValue(std::move(members))); }

}  // namespace

// Joins three blocks: the fixed names, the tail and lipid-like names, and the amino acid residues.
// The views from the first two point at string literals and stay valid for the whole program.
std::vector<std::string_view> supported_molecule_names() {
  std::vector<std::string_view> names(std::begin(kFixedSolvents), std::end(kFixedSolvents));
  names.insert(names.end(), std::begin(kTailAndLipidLike), std::end(kTailAndLipidLike));
  // Only this block comes from a table kept elsewhere, so it follows changes there by itself. The
  // blocks are joined without looking for repeats, so a name held by two of them is listed twice.
  const auto residues = amino_acid_residue_names();
  names.insert(names.end(), residues.begin(), residues.end());
  return names;
}

// Builds the inner sections first and then places them in the outer object. It takes no input and
// reads only tables and literals, so it describes the builder and not any particular request.
JsonValue cg_build_capabilities_document() {
  JsonArray solutes;
  // The solute names are read from the library, so an entry added there shows up here without an
  // edit, unlike the solvent names.
  for (const auto& entry : library_entries()) solutes.emplace_back(std::string(entry.name));

  // The rule texts in this section are prose for the reader of the document; changing them changes
  // no behaviour, so they must be edited along with the code they describe.
  JsonValue charge = object({
      {"core", text("kelm-common::charge")},
      {"sources", strings(kChargeSources)},
      {"charge_resolution_rule",
       text("explicit bead charges define molecule charge; total charge overrides are spread over "
            "generated/template beads; inserted components can derive charge from GROMACS [ atoms "
            "] or known "
            "solute templates; explicit bead lists or inserted charge totals with mismatched "
            "derived charge are "
            "rejected")},
      {"neutralization", text("salt_method add inserts counterions, remove removes coions, mean "
                              "splits the correction between "
                              "insertion and removal")},
  });
  // The first three entries are values, but the salt entry is text: it names the request field
  // that holds the molarity and is not a number to compute with. A reader must not expect every
  // default to be numeric.
  JsonValue defaults = object({
      {"solvent", text("W")},
      {"solvent_molarity_mol_l", f32(55.56f)},
      {"solvent_mapping_ratio", f32(4.0f)},
      {"salt_molarity_mol_l", text("environment.ions.salt_molarity_mol_l")},
  });
  // With the defaults above, the stated rule gives about 8365 W beads for a free volume of 1000
  // cubic nanometres: that is 1e-21 litres, which at 55.56 mol/l holds about 33459 water
  // molecules, and four of them share one bead. The known_solvents list already contains the
  // generated patterns, which are then listed again by themselves.
  JsonValue solvation = object({
      {"core_rule", text("free volume = box volume - emitted bead sphere volumes; solvent count = "
                         "round(Avogadro * free volume "
                         "* molarity / mapping_ratio)")},
      {"defaults", std::move(defaults)},
      {"mixed_species", text("environment.solvent.species[] and "
                             "environment.ions.cations[]/anions[] accept explicit ratios, mapping "
                             "ratios, and charges")},
      {"known_solvents", strings(supported_molecule_names())},
      {"generated_solvents", strings(kGeneratedSolvents)},
      {"known_cations", strings(kCations)},
      {"known_anions", strings(kAnions)},
      {"zones", text("environment.solvent.zones[] inherit top-level solvent and ion defaults and "
                     "can override "
                     "center_angstrom, box_size_angstrom, molarity_mol_l, salt_molarity_mol_l, and "
                     "species[] for "
                     "phase-separated solvation")},
  });
  // The short lists here and below are written as std::array with a stated size because the
  // strings template cannot deduce its parameter from a bare braced list. The number has to be
  // raised when an entry is added.
  JsonValue membrane = object({
      {"status", text("basic_membrane_coordinates_and_charge")},
      {"reference_implementation", text("external membrane builder")},
      {"implemented_now", strings(kImplementedNow)},
      {"planned",
       strings(std::array<std::string_view, 1>{"broader reference lipid/library coverage"})},
  });
  // The lipid names come from the builder's own name table, so this section needs no edit when a
  // lipid is added there.
  JsonValue lipids = object({
      {"force_fields", strings(std::array<std::string_view, 2>{"martini3", "default"})},
      {"known_lipids", strings(lipid_name_table())},
  });
  // The schema version is the same constant that the example request carries, so the two documents
  // cannot drift apart on it.
  return object({
      {"schema_version", text(kBuildSchemaVersion)},
      {"tool", text("kelm-cg build")},
      {"schema_targets", strings(std::array<std::string_view, 3>{"request", "result", "event"})},
      {"modes", strings(std::array<std::string_view, 1>{"membrane"})},
      {"membrane", std::move(membrane)},
      {"known_solutes", JsonValue(std::move(solutes))},
      {"charge", std::move(charge)},
      {"solvation", std::move(solvation)},
      {"lipid_templates", std::move(lipids)},
  });
}

// Returns a complete request whose numbers depend on one another: the centres follow from the box,
// and the lipid counts from the box area, the keep-outs and the area per lipid. Changing one of
// them means working the others out again.
JsonValue cg_build_example_request() {
  // Writes a point as a two-element array of doubles, so whole numbers such as 60 are held as
  // floating-point like every other length.
  auto xy = [](double x, double y) { return JsonValue(JsonArray{f64(x), f64(y)}); };
  // Fractions: each leaflet holds the lipids that fill its free area at
  // 64 Å² a lipid (217 above, beside the hole and the footprint; 225 below).
  // The bilayer, its keep-outs and its water stand about the middle of the
  // 120 x 120 x 140 Å box, so the written coordinates lie in the box.
  auto lipid = [](std::string_view name, double fraction) {
    // Gives a share of the leaflet instead of a count. The shares in each leaflet of this example
    // add up to 1: 0.8 and 0.2 above, 1.0 below.
    return object({{"lipid", text(name)}, {"fraction", f64(fraction)}});
  };
  // The box area is 120 x 120 = 14400 Å². The footprint of radius 10 takes about 314 and the hole
  // of radius 8 about 201, leaving 13885, which at 64 Å² a lipid is 216.95, or 217. The two discs
  // may simply be subtracted because they do not overlap: their centres are 24 Å apart and their
  // radii add up to 18.
  JsonValue upper = object({
      {"name", text("upper")},
      {"side", text("upper")},
      {"apl_angstrom2", f64(64.0)},
      {"composition", JsonValue(JsonArray{lipid("POPC", 0.8), lipid("POPG", 0.2)})},
      {"exclusions", JsonValue(JsonArray{object({{"name", text("protein-footprint")},
                                                 {"center_angstrom", xy(60.0, 60.0)},
                                                 {"radius_angstrom", f64(10.0)}})})},
      {"regions", JsonValue(JsonArray{object({
                      {"name", text("inspection-hole")},
                      {"role", text("hole")},
                      {"geometry", object({{"shape", text("circle")},
                                           {"center_angstrom", xy(84.0, 60.0)},
                                           {"radius_angstrom", f64(8.0)}})},
                  })})},
  });
  // With no exclusions or regions the whole 14400 Å² is free, and 14400 / 64 gives exactly 225
  // lipids. The leaflets therefore differ in count as well as in composition.
  JsonValue lower = object({
      {"name", text("lower")},
      {"side", text("lower")},
      {"apl_angstrom2", f64(64.0)},
      {"composition", JsonValue(JsonArray{lipid("POPC", 1.0)})},
  });
  // The centre is half of each box edge: 60 of 120 in the plane and 70 of 140 in height. A box of
  // another size needs new values here, in the solvent centre and in the upper leaflet's
  // keep-outs.
  JsonValue membrane = object({
      {"name", text("bilayer")},
      {"center_xy_angstrom", xy(60.0, 60.0)},
      {"center_z_angstrom", f64(70.0)},
      {"leaflets", JsonValue(JsonArray{std::move(upper), std::move(lower)})},
  });
  // The step limit is an unsigned integer while the tolerance is a double; writing the limit
  // through f64 would give the value another type.
  JsonValue system = object({
      {"box_size_angstrom", JsonValue(JsonArray{f64(120.0), f64(120.0), f64(140.0)})},
      {"force_field", text("martini3")},
      {"placement", object({{"max_steps", JsonValue(std::uint64_t{100})},
                            {"push_tolerance_angstrom", f64(0.01)},
                            {"relaxation", JsonValue(true)}})},
  });
  // The solvent is centred on the same point as the membrane, which keeps the water in the same
  // box as the bilayer. POPG is an anionic lipid, so the upper leaflet gives the neutralize flag
  // something to balance.
  JsonValue environment = object({
      {"ions",
       object({{"anion", text("Cl-")}, {"cation", text("Na+")}, {"neutralize", JsonValue(true)}})},
      {"solvent", object({{"enabled", JsonValue(true)},
                          {"center_angstrom",
                           JsonValue(JsonArray{f64(60.0), f64(60.0), f64(70.0)})}})},
  });
  // The proteins array is present but empty, so no footprint is derived from a structure; the
  // protein-sized gap in the upper leaflet comes from its exclusion entry alone. The output paths
  // are relative, so where the files land depends on how the reader of the request resolves them.
  return object({
      {"schema_version", text(kBuildSchemaVersion)},
      {"run_id", text("membrane-001")},
      {"mode", text("membrane")},
      {"system", std::move(system)},
      {"membranes", JsonValue(JsonArray{std::move(membrane)})},
      {"proteins", JsonValue(JsonArray{})},
      {"environment", std::move(environment)},
      {"outputs", object({{"coordinates", text("outputs/membrane.gro")},
                          {"topology", text("outputs/topol.top")},
                          {"manifest", text("outputs/membrane_manifest.json")}})},
  });
}

}  // namespace kelm::cg
