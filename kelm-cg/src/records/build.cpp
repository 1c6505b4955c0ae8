/*
 * Describes the JSON form of a membrane build request as constant tables, reads a request against
 * them, and provides the geometry and checks that work on the result. Field tables refer to record
 * specs, and the specs refer back to the tables, so cg_read_build_request can walk the whole tree
 * from kBuildRequestSpec and fill in omitted parts. The system part then goes through
 * build_system_from_value, which converts without judging, and build_validate_system, which
 * returns the first broken rule as text. Box vectors and cell angles should be derived after that
 * check. The last functions work separately: they check protein footprints, rotate points and pick
 * those that fall in a leaflet's height band.
 */
#include "kelm/cg/records/build.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "tables.hpp"
#include "../geometry/membrane_math.hpp"
#include "sylo/core/vec3.hpp"

namespace kelm::cg {

using namespace tables;

namespace {

// Optional without a default: its element must stand in the array form, and
// its schema node carries no "default".
constexpr JsonFieldSpec opt_bare(std::string_view key, const JsonType& t) {
  // The entry keeps the address of t, not a copy, so t has to be an object with static storage,
  // such as the namespace-scope types used below.
  return {key, &t, JsonPresence::Optional, nullptr, true, false, true, false};
}

// Widening to double keeps the float's exact value, so a default such as 0.15f is stored as about
// 0.150000006, not as the double 0.15. Casting it back to float gives the same 0.15f.
JsonValue f32_value(float f) { return JsonValue(static_cast<double>(f)); }
JsonValue f32x3(float x, float y, float z) {
  return JsonValue(JsonArray{f32_value(x), f32_value(y), f32_value(z)});
}

// A default record: the value its table reads from the empty object.
JsonValue read_empty(const JsonRecordSpec& spec) {
  // This works because the specs passed in have just def and nullable fields, so an empty object
  // satisfies them. If the read fails, the result is a bare empty object and no error reaches the
  // caller, so take care before adding a required field to one of those records.
  auto v = common::json_record_read(spec, "{}");
  return v ? std::move(*v) : JsonValue(JsonObject{});
}

// The tables store these functions rather than finished values. That lets a constexpr table name a
// default that has to be built at run time, such as a string, a list or a whole nested record.
JsonValue d_true() { return JsonValue(true); }
JsonValue d_false() { return JsonValue(false); }
JsonValue d_zero_f32() { return f32_value(0.0f); }
JsonValue d_one_f32() { return f32_value(1.0f); }
JsonValue d_zero3() { return f32x3(0.0f, 0.0f, 0.0f); }
JsonValue d_one_u64() { return JsonValue(std::uint64_t{1}); }
JsonValue d_zero_i32() { return JsonValue(0); }

// Beads, footprint, placement, components -----------------------------------

constexpr JsonFieldSpec kBeadFields[] = {req("name", kJsonString),
                                         def("offset_angstrom", kF32x3, d_zero3),
                                         def("charge_e", kJsonF32, d_zero_f32)};
JsonValue d_buffer5() { return f32_value(5.0f); }
// Centre and radius have no default value, so "not given" stays distinct from a number.
// validate_protein_footprints relies on that when it decides whether a radius is required.
constexpr JsonFieldSpec kFootprintFields[] = {nullable("center_angstrom", kF32x2),
                                              nullable("radius_angstrom", kJsonF32),
                                              def("buffer_angstrom", kJsonF32, d_buffer5)};
JsonValue d_cog() { return JsonValue("cog"); }
JsonValue d_fixed() { return JsonValue("fixed"); }
constexpr JsonFieldSpec kInsertedPlacementFields[] = {
    def("center_angstrom", kF32x3, d_zero3), def("center_method", kJsonString, d_cog),
    def("orientation", kJsonString, d_fixed), def("rotate_degrees_xyz", kF32x3, d_zero3)};
// The spec named here is defined further down and is const but not constexpr, so this constant
// expression can use its address but not its contents. That is what allows list and record types
// to be declared before the specs they point to.
constexpr JsonType kBeadListItem = common::json_record_type(kBuildBeadTemplateSpec);
constexpr JsonType kBuildBeadList = common::json_list_type(kBeadListItem);
constexpr JsonType kInsertedPlacementT = common::json_record_type(kInsertedPlacementSpec);
constexpr JsonType kFootprintT = common::json_record_type(kComponentFootprintSpec);
// An omitted placement becomes the complete default record, with its own fields filled in, rather
// than an empty object.
JsonValue d_placement() { return cg_inserted_placement_default(); }
// Just the name is required. The charge can be given as a number or through the source and
// topology keys; this table lets them stand together and does not rank them.
constexpr JsonFieldSpec kInsertedFields[] = {
    req("name", kJsonString),
    def("count", kJsonUsize, d_one_u64),
    opt("net_charge_e", kJsonF32),
    opt("charge_source", kJsonString),
    opt("charge_topology", kJsonString),
    def("charge_topologies", kStringList, d_empty_list),
    opt("charge_molecule_type", kJsonString),
    def("molecule_types", kStringList, d_empty_list),
    opt("coordinates", kJsonString),
    opt("format", kJsonString),
    opt("definition", kJsonString),
    def("beads", kBuildBeadList, d_empty_list),
    def("placement", kInsertedPlacementT, d_placement),
    opt("footprint", kFootprintT),
};

// Ions and solvent -----------------------------------------------------------

JsonValue d_four() { return f32_value(4.0f); }
JsonValue d_molar_mass() { return f32_value(18.01528f); }
JsonValue d_density() { return f32_value(996.69f); }
// An ion's charge is a whole number here, whereas beads and solvent components take a fractional
// one.
constexpr JsonFieldSpec kIonComponentFields[] = {req("name", kJsonString),
                                                 def("ratio", kJsonF32, d_one_f32),
                                                 def("charge_e", kJsonI32, d_zero_i32)};
constexpr JsonFieldSpec kSolventComponentFields[] = {
    req("name", kJsonString),
    def("ratio", kJsonF32, d_one_f32),
    def("mapping_ratio", kJsonF32, d_four),
    def("molar_mass_g_mol", kJsonF32, d_molar_mass),
    def("density_kg_m3", kJsonF32, d_density),
    def("charge_e", kJsonF32, d_zero_f32),
};
JsonValue d_add() { return JsonValue("add"); }
JsonValue d_salt() { return f32_value(0.15f); }
JsonValue d_na() { return JsonValue("Na+"); }
JsonValue d_cl() { return JsonValue("Cl-"); }
JsonValue d_plus_one() { return JsonValue(1); }
JsonValue d_minus_one() { return JsonValue(-1); }
constexpr JsonType kIonListItem = common::json_record_type(kIonComponentSpec);
constexpr JsonType kIonList = common::json_list_type(kIonListItem);
// The single cation and anion keys have defaults while the two lists start empty, so an omitted
// policy describes one Na+ and Cl- pair with charges 1 and -1. The sign is part of the stored
// charge, so a replacement anion needs a negative number.
constexpr JsonFieldSpec kIonPolicyFields[] = {
    def("neutralize", kJsonBool, d_false),
    def("salt_method", kJsonString, d_add),
    def("salt_molarity_mol_l", kJsonF32, d_salt),
    def("cation", kJsonString, d_na),
    def("anion", kJsonString, d_cl),
    def("cation_charge_e", kJsonI32, d_plus_one),
    def("anion_charge_e", kJsonI32, d_minus_one),
    def("cations", kIonList, d_empty_list),
    def("anions", kIonList, d_empty_list),
};
constexpr JsonType kSpeciesListItem = common::json_record_type(kSolventComponentSpec);
constexpr JsonType kSpeciesList = common::json_list_type(kSpeciesListItem);
// A zone's numbers carry no defaults, unlike the same keys in the solvent policy below, so a
// reader of the record can tell an omitted value from a chosen one.
constexpr JsonFieldSpec kSolventZoneFields[] = {
    opt_bare("name", kJsonString),
    opt("box_size_angstrom", kF32x3),
    opt("center_angstrom", kF32x3),
    opt("molarity_mol_l", kJsonF32),
    opt("salt_molarity_mol_l", kJsonF32),
    opt("solvent_per_lipid", kJsonF32),
    opt("solvent_per_lipid_cutoff", kJsonF32),
    def("species", kSpeciesList, d_empty_list),
};
JsonValue d_water() { return JsonValue("W"); }
JsonValue d_molarity() { return f32_value(55.56f); }
JsonValue d_264() { return f32_value(2.64f); }
JsonValue d_two() { return f32_value(2.0f); }
JsonValue d_half() { return f32_value(0.5f); }
constexpr JsonType kZoneT = common::json_record_type(kSolventZoneSpec);
constexpr JsonType kZoneList = common::json_list_type(kZoneT);
// The box size, centre and solvent_per_lipid may be null, which keeps "unset" apart from zero. The
// cutoff still has its default of 0.5 when solvent_per_lipid is unset.
constexpr JsonFieldSpec kSolventPolicyFields[] = {
    def("enabled", kJsonBool, d_false),
    def("name", kJsonString, d_water),
    def("molarity_mol_l", kJsonF32, d_molarity),
    def("mapping_ratio", kJsonF32, d_four),
    def("molar_mass_g_mol", kJsonF32, d_molar_mass),
    def("density_kg_m3", kJsonF32, d_density),
    nullable("box_size_angstrom", kF32x3),
    nullable("center_angstrom", kF32x3),
    def("excluded_bead_radius_angstrom", kJsonF32, d_264),
    def("grid_spacing_angstrom", kJsonF32, d_264),
    def("exclusion_buffer_angstrom", kJsonF32, d_two),
    nullable("solvent_per_lipid", kJsonF32),
    def("solvent_per_lipid_cutoff", kJsonF32, d_half),
    def("species", kSpeciesList, d_empty_list),
    def("zones", kZoneList, d_empty_list),
};
// Defaults nest: an omitted environment calls default_build_environment, which reads an empty
// object with kBuildEnvironmentSpec, which in turn calls this function for the ions and the next
// one for the solvent. A change to a default in a policy table therefore reaches requests that
// omit the whole environment.
JsonValue d_ions() { return default_ion_policy(); }
JsonValue d_solvent() { return default_solvent_policy(); }
constexpr JsonType kIonPolicyT = common::json_record_type(kIonPolicySpec);
constexpr JsonType kSolventPolicyT = common::json_record_type(kSolventPolicySpec);
constexpr JsonFieldSpec kEnvironmentFields[] = {def("ions", kIonPolicyT, d_ions),
                                                def("solvent", kSolventPolicyT, d_solvent)};

// System and outputs ---------------------------------------------------------

JsonValue d_deterministic() { return JsonValue("deterministic"); }
JsonValue d_grid() { return JsonValue("grid"); }
// Built as uint64_t because build_system_from_value accepts max_steps just from that storage type
// and otherwise keeps the struct's own value.
JsonValue d_hundred() { return JsonValue(std::uint64_t{100}); }
JsonValue d_tolerance() { return f32_value(0.01f); }
JsonValue d_quarter() { return f32_value(0.25f); }
// The table fixes types, not allowed values: any string passes as mode or candidate_source here.
// The permitted words, and the rules that tie mode, seed and source together, are in
// build_validate_system.
constexpr JsonFieldSpec kPlacementFields[] = {
    def("mode", kJsonString, d_deterministic),
    def("candidate_source", kJsonString, d_grid),
    nullable("random_seed", kJsonU64),
    def("relaxation", kJsonBool, d_true),
    def("max_steps", kJsonUsize, d_hundred),
    def("push_tolerance_angstrom", kJsonF32, d_tolerance),
    def("lipid_push_multiplier", kJsonF32, d_quarter),
    def("edge_push_multiplier", kJsonF32, d_half),
};
JsonValue d_martini3() { return JsonValue("martini3"); }
JsonValue d_orthorhombic() { return JsonValue("orthorhombic"); }
JsonValue d_xyz() { return JsonValue("xyz"); }
JsonValue d_placement_options() { return default_placement_options(); }
// Six numbers in the order unit_cell_vectors expects: three lengths, then the alpha, beta and
// gamma angles in degrees.
constexpr JsonType kF32x6 = common::json_fixed_type(kJsonF32, 6);
// Three rows of three, each row being one box vector.
constexpr JsonType kF32x3x3 = common::json_fixed_type(kF32x3, 3);
constexpr JsonType kPlacementT = common::json_record_type(kPlacementOptionsSpec);
// The box size is required even when a unit cell or box vectors are given. Those two may be null,
// and build_box_vectors falls back to the box size when both are unset.
constexpr JsonFieldSpec kSystemFields[] = {
    def("force_field", kJsonString, d_martini3),
    def("box_type", kJsonString, d_orthorhombic),
    def("pbc", kJsonString, d_xyz),
    req("box_size_angstrom", kF32x3),
    nullable("unit_cell_angstrom", kF32x6),
    nullable("box_vectors_angstrom", kF32x3x3),
    def("placement", kPlacementT, d_placement_options),
};
// The manifest path is required once an outputs object is written. Leaving out the whole object is
// different: it selects cg_build_outputs_default, which supplies a manifest path.
constexpr JsonFieldSpec kOutputsFields[] = {
    opt_bare("coordinates", kJsonString),
    opt("gro", kJsonString),
    opt("pdb", kJsonString),
    opt("cif", kJsonString),
    opt_bare("topology", kJsonString),
    opt("log", kJsonString),
    opt("snapshot", kJsonString),
    def("overwrite", kJsonBool, d_true),
    def("backup_existing", kJsonBool, d_false),
    req("manifest", kJsonString),
};

// Membranes, leaflets and regions --------------------------------------------

constexpr JsonFieldSpec kExclusionZoneFields[] = {opt_bare("name", kJsonString),
                                                  req("center_angstrom", kF32x2),
                                                  req("radius_angstrom", kJsonF32)};
// Amounts may be given as a count or as a fraction. Both are optional, and the table does not
// insist on one of them or forbid both.
constexpr JsonFieldSpec kLipidFields[] = {
    req("lipid", kJsonString),        opt("count", kJsonUsize),
    opt("fraction", kJsonF32),        opt("charge_e", kJsonF32),
    opt("radius_angstrom", kJsonF32), def("beads", kBuildBeadList, d_empty_list),
};

constexpr JsonType kF32x2List = common::json_list_type(kF32x2);
constexpr JsonFieldSpec kCircleFields[] = {req("center_angstrom", kF32x2),
                                           req("radius_angstrom", kJsonF32)};
// The key is the same as for a circle, but here it holds two radii, one for each axis, so a single
// number does not fit.
constexpr JsonFieldSpec kEllipseFields[] = {req("center_angstrom", kF32x2),
                                            req("radius_angstrom", kF32x2),
                                            def("rotate_degrees", kJsonF32, d_zero_f32)};
constexpr JsonFieldSpec kRectangleFields[] = {req("center_angstrom", kF32x2),
                                              req("size_angstrom", kF32x2),
                                              def("rotate_degrees", kJsonF32, d_zero_f32)};
constexpr JsonFieldSpec kPolygonFields[] = {req("points_angstrom", kF32x2List),
                                            opt("scale_xy", kF32x2),
                                            def("rotate_degrees", kJsonF32, d_zero_f32)};
const JsonRecordSpec kCircleSpec{"RegionGeometry::Circle", kCircleFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kEllipseSpec{"RegionGeometry::Ellipse", kEllipseFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kRectangleSpec{"RegionGeometry::Rectangle", kRectangleFields,
                                    JsonKeyPolicy::Reject};
const JsonRecordSpec kPolygonSpec{"RegionGeometry::Polygon", kPolygonFields, JsonKeyPolicy::Reject};
// The string in a geometry's "shape" key is matched with the first column and selects the record
// spec for the remaining fields. A new shape needs its own field table, a spec and a row here.
const common::JsonTagVariant kShapeVariants[] = {
    {"circle", "Circle", &kCircleSpec},
    {"ellipse", "Ellipse", &kEllipseSpec},
    {"rectangle", "Rectangle", &kRectangleSpec},
    {"polygon", "Polygon", &kPolygonSpec},
};
constexpr JsonType kGeometryT = common::json_tagged_type(kRegionGeometrySpec);
constexpr JsonFieldSpec kRegionFields[] = {opt_bare("name", kJsonString), req("role", kJsonString),
                                           req("geometry", kGeometryT)};
constexpr JsonType kExclusionListItem = common::json_record_type(kExclusionZoneSpec);
constexpr JsonType kExclusionList = common::json_list_type(kExclusionListItem);
constexpr JsonType kRegionListItem = common::json_record_type(kLeafletRegionSpec);
constexpr JsonType kRegionList = common::json_list_type(kRegionListItem);
constexpr JsonType kLipidListItem = common::json_record_type(kLipidComponentSpec);
constexpr JsonType kLipidList = common::json_list_type(kLipidListItem);
// An empty or missing regions or exclusions list reads as empty, but composition has to be
// present. The side is a free string at this stage; leaflet_band_place recognises "upper" and
// "lower" and keeps no point for other words.
constexpr JsonFieldSpec kLeafletFields[] = {
    req("name", kJsonString),
    req("side", kJsonString),
    opt("apl_angstrom2", kJsonF32),
    def("exclusions", kExclusionList, d_empty_list),
    def("regions", kRegionList, d_empty_list),
    req("composition", kLipidList),
};
JsonValue d_inside() { return JsonValue("inside"); }
JsonValue d_circle() { return JsonValue("circle"); }
JsonValue d_outer() { return default_string_outer(); }
JsonValue d_bead_exclusion() { return f32_value(1.32f); }
// The ways of placing the boundary (centre and radius, quantile, alpha radius, protein) are plain
// optional fields. The table does not check that the ones present suit the chosen mode or
// strategy.
constexpr JsonFieldSpec kBoundaryFields[] = {
    def("mode", kJsonString, d_inside),
    def("geometry", kJsonString, d_circle),
    def("radius_strategy", kJsonString, d_outer),
    opt("radius_quantile", kJsonF32),
    opt("protein", kJsonString),
    opt("center_angstrom", kF32x2),
    opt("radius_angstrom", kJsonF32),
    opt("alpha_radius_angstrom", kJsonF32),
    def("buffer_angstrom", kJsonF32, d_zero_f32),
    def("bead_exclusion_radius_angstrom", kJsonF32, d_bead_exclusion),
};
JsonValue d_twenty() { return f32_value(20.0f); }
constexpr JsonType kBoundaryT = common::json_record_type(kProteinBoundaryRequestSpec);
constexpr JsonType kLeafletListItem = common::json_record_type(kLeafletRequestSpec);
constexpr JsonType kLeafletList = common::json_list_type(kLeafletListItem);
constexpr JsonFieldSpec kMembraneFields[] = {
    req("name", kJsonString),
    opt("center_xy_angstrom", kF32x2),
    opt("size_xy_angstrom", kF32x2),
    def("center_z_angstrom", kJsonF32, d_zero_f32),
    def("solvate_voids", kJsonBool, d_true),
    def("solvent_exclusion_half_thickness_angstrom", kJsonF32, d_twenty),
    opt("protein_boundary", kBoundaryT),
    req("leaflets", kLeafletList),
};
constexpr JsonType kMembraneT = common::json_record_type(kMembraneRequestSpec);
// A layer wraps a complete membrane record and may add one solvent zone, using the same zone type
// as the solvent policy.
constexpr JsonFieldSpec kLayerFields[] = {req("membrane", kMembraneT), opt("solvent", kZoneT)};
JsonValue d_split() { return JsonValue("split"); }
// The default is a list with one entry, because distance_angstrom is a list even when one distance
// is meant. d_surface does the same for distance_type.
JsonValue d_fifty() { return JsonValue(JsonArray{f32_value(50.0f)}); }
JsonValue d_surface() { return JsonValue(JsonArray{JsonValue("surface")}); }
constexpr JsonType kF32List = common::json_list_type(kJsonF32);
constexpr JsonType kLayerListItem = common::json_record_type(kStackedMembraneLayerSpec);
constexpr JsonType kLayerList = common::json_list_type(kLayerListItem);
constexpr JsonFieldSpec kStackFields[] = {
    opt_bare("name", kJsonString),
    def("pbc", kJsonString, d_split),
    def("distance_angstrom", kF32List, d_fifty),
    def("distance_type", kStringList, d_surface),
    req("layers", kLayerList),
};

// The request ----------------------------------------------------------------

JsonValue d_build_schema() { return JsonValue(kBuildSchemaVersion); }
JsonValue d_membrane() { return JsonValue("membrane"); }
JsonValue d_environment() { return default_build_environment(); }
JsonValue d_outputs() { return cg_build_outputs_default(); }
constexpr JsonType kSystemT = common::json_record_type(kBuildSystemSpec);
constexpr JsonType kMembraneList = common::json_list_type(kMembraneT);
constexpr JsonType kStackListItem = common::json_record_type(kStackedMembranesRequestSpec);
constexpr JsonType kStackList = common::json_list_type(kStackListItem);
constexpr JsonType kInsertedListItem = common::json_record_type(kInsertedComponentSpec);
constexpr JsonType kInsertedList = common::json_list_type(kInsertedListItem);
constexpr JsonType kEnvironmentT = common::json_record_type(kBuildEnvironmentSpec);
constexpr JsonType kOutputsT = common::json_record_type(kBuildOutputsSpec);
// The root of the tree. The smallest request has a system and a membranes key; membranes must be
// present even if the work is described under stacked_membranes. Proteins and solutes share one
// record type, so a change to kInsertedFields affects both.
constexpr JsonFieldSpec kRequestFields[] = {
    def("schema_version", kJsonString, d_build_schema),
    opt_bare("run_id", kJsonString),
    def("mode", kJsonString, d_membrane),
    req("system", kSystemT),
    req("membranes", kMembraneList),
    def("stacked_membranes", kStackList, d_empty_list),
    def("proteins", kInsertedList, d_empty_list),
    def("solutes", kInsertedList, d_empty_list),
    def("environment", kEnvironmentT, d_environment),
    def("outputs", kOutputsT, d_outputs),
};

}  // namespace

// The specs are named by the types in the tables above, so they sit outside the unnamed namespace
// under names declared earlier. Each record spec uses the same Reject key policy; the first string
// is the record's name, not a JSON key.
const JsonRecordSpec kBuildBeadTemplateSpec{"BuildBeadTemplate", kBeadFields,
                                            JsonKeyPolicy::Reject};
const JsonRecordSpec kComponentFootprintSpec{"ComponentFootprint", kFootprintFields,
                                             JsonKeyPolicy::Reject};
const JsonRecordSpec kInsertedPlacementSpec{"InsertedPlacement", kInsertedPlacementFields,
                                            JsonKeyPolicy::Reject};
const JsonRecordSpec kInsertedComponentSpec{"InsertedComponent", kInsertedFields,
                                            JsonKeyPolicy::Reject};
const JsonRecordSpec kIonComponentSpec{"IonComponent", kIonComponentFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kSolventComponentSpec{"SolventComponent", kSolventComponentFields,
                                           JsonKeyPolicy::Reject};
const JsonRecordSpec kIonPolicySpec{"IonPolicy", kIonPolicyFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kSolventZoneSpec{"SolventZone", kSolventZoneFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kSolventPolicySpec{"SolventPolicy", kSolventPolicyFields,
                                        JsonKeyPolicy::Reject};
const JsonRecordSpec kBuildEnvironmentSpec{"BuildEnvironment", kEnvironmentFields,
                                           JsonKeyPolicy::Reject};
const JsonRecordSpec kPlacementOptionsSpec{"PlacementOptions", kPlacementFields,
                                           JsonKeyPolicy::Reject};
const JsonRecordSpec kBuildSystemSpec{"BuildSystem", kSystemFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kBuildOutputsSpec{"BuildOutputs", kOutputsFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kExclusionZoneSpec{"ExclusionZone", kExclusionZoneFields,
                                        JsonKeyPolicy::Reject};
const JsonRecordSpec kLipidComponentSpec{"LipidComponent", kLipidFields, JsonKeyPolicy::Reject};
// This is a tagged spec, not a record: it has no field table of its own, and the "shape" key
// chooses one of the variants.
const common::JsonTaggedSpec kRegionGeometrySpec{"RegionGeometry", "shape", kShapeVariants};
const JsonRecordSpec kLeafletRegionSpec{"LeafletRegion", kRegionFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kLeafletRequestSpec{"LeafletRequest", kLeafletFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kProteinBoundaryRequestSpec{"ProteinBoundaryRequest", kBoundaryFields,
                                                 JsonKeyPolicy::Reject};
const JsonRecordSpec kMembraneRequestSpec{"MembraneRequest", kMembraneFields,
                                          JsonKeyPolicy::Reject};
const JsonRecordSpec kStackedMembraneLayerSpec{"StackedMembraneLayer", kLayerFields,
                                               JsonKeyPolicy::Reject};
const JsonRecordSpec kStackedMembranesRequestSpec{"StackedMembranesRequest", kStackFields,
                                                  JsonKeyPolicy::Reject};
const JsonRecordSpec kBuildRequestSpec{"BuildRequest", kRequestFields, JsonKeyPolicy::Reject};

// Each call reads the empty object again and returns a separate value, so a caller may change the
// result without affecting later defaults. The same holds for the other functions here that use
// read_empty.
JsonValue default_ion_policy() { return read_empty(kIonPolicySpec); }
JsonValue default_solvent_policy() { return read_empty(kSolventPolicySpec); }
JsonValue default_build_environment() { return read_empty(kBuildEnvironmentSpec); }
JsonValue cg_inserted_placement_default() { return read_empty(kInsertedPlacementSpec); }
JsonValue default_placement_options() { return read_empty(kPlacementOptionsSpec); }
JsonValue default_string_outer() { return JsonValue("outer"); }

// Written out by hand because kOutputsFields requires a manifest, so an empty object would not
// satisfy that spec. The overwrite and backup_existing values repeat d_true and d_false from the
// table; change both places together, or an omitted outputs object will behave differently from a
// partly filled one.
JsonValue cg_build_outputs_default() {
  return JsonValue(JsonObject{{"coordinates", JsonValue("outputs/membrane.gro")},
                              {"topology", JsonValue("outputs/topol.top")},
                              {"overwrite", JsonValue(true)},
                              {"backup_existing", JsonValue(false)},
                              {"manifest", JsonValue("outputs/membrane_manifest.json")}});
}

// Checks form and fills in defaults, but not ranges or relations between fields. A successful
// result still needs build_system_from_value and build_validate_system for its system part.
common::JsonRecordResult<JsonValue> cg_read_build_request(std::string_view text) {
  return common::json_record_read(kBuildRequestSpec, text, {.eof_after_comma_is_value = true});
}

// Typed system record ---------------------------------------------------------

namespace {

// A JSON number may be held as a double, an unsigned integer or a negative integer, so all three
// are tried: 20 and 20.0 both give 20.0f. Null, text, booleans and a missing value give the
// fallback, which callers cannot tell from a real number of that size.
float as_f32(const JsonValue* v, float fallback = 0.0f) {
  if (!v) return fallback;
  if (const auto* d = std::get_if<double>(&v->storage())) return static_cast<float>(*d);
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return static_cast<float>(*u);
  if (const auto* i = std::get_if<common::JsonNegInt>(&v->storage()))
    return static_cast<float>(i->value);
  return fallback;
}

std::string as_text(const JsonValue* v, std::string fallback) {
  if (v)
    if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
  return fallback;
}

// Returns a value just when the array has exactly N elements. An element that is not a number
// becomes 0 instead of failing the whole array, so element types are left to the table read that
// comes first.
template <std::size_t N>
std::optional<std::array<float, N>> as_floats(const JsonValue* v) {
  if (!v) return std::nullopt;
  const auto* a = std::get_if<JsonArray>(&v->storage());
  if (!a || a->size() != N) return std::nullopt;
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = as_f32(&(*a)[i]);
  return out;
}

// An empty span counts as finite.
bool finite_all(std::span<const float> xs) {
  for (float x : xs)
    if (!std::isfinite(x)) return false;
  return true;
}
using detail::kDegToRad;
// 180 divided by pi, used to turn acos results into degrees.
constexpr float kRadToDegF = 57.29578f;

using sylo::core::vec3::dot;

}  // namespace

// Starts from the struct's own defaults and replaces a field when the key is present with a usable
// type. Nothing is rejected here, so run build_validate_system on the result before using it.
BuildSystem build_system_from_value(const JsonValue& v) {
  BuildSystem s;
  s.force_field = as_text(v.find("force_field"), s.force_field);
  s.box_type = as_text(v.find("box_type"), s.box_type);
  s.pbc = as_text(v.find("pbc"), s.pbc);
  if (auto b = as_floats<3>(v.find("box_size_angstrom"))) s.box_size_angstrom = *b;
  // Assigned directly, so a null, absent or wrongly sized cell leaves the optional empty. The box
  // size above instead keeps its earlier value in that case.
  s.unit_cell_angstrom = as_floats<6>(v.find("unit_cell_angstrom"));
  if (const auto* bv = v.find("box_vectors_angstrom")) {
    if (const auto* rows = std::get_if<JsonArray>(&bv->storage()); rows && rows->size() == 3) {
      Mat3f m{};
      // All three rows must convert before the matrix is stored. One bad row leaves the vectors
      // unset, so a half-filled matrix with a zero row does not get through.
      bool ok = true;
      for (std::size_t r = 0; r < 3; ++r) {
        auto row = as_floats<3>(&(*rows)[r]);
        ok = ok && row.has_value();
        if (row) m[r] = *row;
      }
      if (ok) s.box_vectors_angstrom = m;
    }
  }
  if (const auto* p = v.find("placement")) {
    auto& o = s.placement;
    o.mode = as_text(p->find("mode"), o.mode);
    o.candidate_source = as_text(p->find("candidate_source"), o.candidate_source);
    // The seed is taken just from an unsigned integer. Null or a negative number leaves it unset,
    // which build_validate_system then refuses in seeded mode.
    if (const auto* seed = p->find("random_seed"))
      if (const auto* u = std::get_if<std::uint64_t>(&seed->storage())) o.random_seed = *u;
    if (const auto* r = p->find("relaxation"))
      if (const auto* b = std::get_if<bool>(&r->storage())) o.relaxation = *b;
    if (const auto* m = p->find("max_steps"))
      if (const auto* u = std::get_if<std::uint64_t>(&m->storage())) o.max_steps = *u;
    o.push_tolerance_angstrom =
        as_f32(p->find("push_tolerance_angstrom"), o.push_tolerance_angstrom);
    o.lipid_push_multiplier = as_f32(p->find("lipid_push_multiplier"), o.lipid_push_multiplier);
    o.edge_push_multiplier = as_f32(p->find("edge_push_multiplier"), o.edge_push_multiplier);
  }
  return s;
}

// Builds vectors from lengths and angles with a along x, b in the xy plane and c with positive z.
// For the cell 10, 10, 10, 90, 90, 60 this gives a = (10, 0, 0), b = (5, 8.66, 0) and c = (0, 0,
// 10).
std::expected<Mat3f, std::string> unit_cell_vectors(const std::array<float, 6>& cell) {
  const float a = cell[0], b = cell[1], c = cell[2];
  const float s = std::sin(cell[5] * kDegToRad);
  // A gamma near 0 or 180 degrees makes a and b parallel, and the formula for cy divides by this
  // sine.
  if (std::fabs(s) <= 1e-6f)
    return std::unexpected(
        "system.unit_cell_angstrom gamma angle cannot define a stable unit cell");
  const float cg = std::cos(cell[5] * kDegToRad);
  const float cb = std::cos(cell[4] * kDegToRad);
  const float ca = std::cos(cell[3] * kDegToRad);
  const float cx = c * cb;
  // Follows from requiring that b and c meet at alpha: b·c = b(cx·cg + cy·s) must equal b·c·ca as
  // lengths, and cx is already c·cb, which leaves cy = c(ca - cb·cg)/s.
  const float cy = (ca - cb * cg) * c / s;
  // What remains of c's squared length after x and y is the squared height. It turns negative when
  // the three angles cannot meet: with c = 10 and angles 30, 30, 90, cx and cy are both 8.66, so
  // this is 100 - 75 - 75 = -50.
  const float cz2 = c * c - cx * cx - cy * cy;
  // The negated comparison also refuses NaN, for which a plain "<=" test would be false. It has to
  // come before the square root below.
  if (!(cz2 > 1e-6f))
    return std::unexpected("system.unit_cell_angstrom angles cannot define a non-zero volume");
  return Mat3f{Vec3f{a, 0.0f, 0.0f}, Vec3f{b * cg, b * s, 0.0f}, Vec3f{cx, cy, std::sqrt(cz2)}};
}

// Returns the text of the first rule that fails, or nullopt when the box type, periodicity, cell
// and vectors all pass. The cell and the vectors are checked independently, each if present.
std::optional<std::string> validate_unit_cell_angstrom(const BuildSystem& s) {
  if (s.box_type != "orthorhombic" && s.box_type != "triclinic")
    return "system.box_type must be orthorhombic or triclinic";
  // Spelling and order matter: "xy" is accepted and "yx" is not. parse_periodic_axes only searches
  // for letters, so this list is what limits the input.
  static constexpr std::string_view kPbc[] = {"xyz", "xy", "xz", "yz", "x", "y", "z", "none"};
  if (std::find(std::begin(kPbc), std::end(kPbc), s.pbc) == std::end(kPbc))
    return "system.pbc must be one of xyz, xy, xz, yz, x, y, z, none";
  const bool ortho = s.box_type == "orthorhombic";
  if (const auto& cell = s.unit_cell_angstrom) {
    for (int i = 0; i < 3; ++i)
      if (!std::isfinite((*cell)[i]) || !((*cell)[i] > 0.0f))
        return "system.unit_cell_angstrom lengths must be finite and > 0";
    for (int i = 3; i < 6; ++i)
      if (!std::isfinite((*cell)[i]) || !((*cell)[i] > 0.0f) || !((*cell)[i] < 180.0f))
        return "system.unit_cell_angstrom angles must be finite and between 0 and 180 degrees";
    // Each angle can be in range and still not combine into a cell, so the vectors are built once
    // just to see whether that succeeds. The finite checks above come first, so the message here
    // concerns the geometry.
    if (auto v = unit_cell_vectors(*cell); !v) return v.error();
    if (ortho)
      for (int i = 3; i < 6; ++i)
        if (!(std::fabs((*cell)[i] - 90.0f) <= 1e-4f))
          return "system.unit_cell_angstrom angles must be 90 for orthorhombic boxes";
  }
  if (const auto& m = s.box_vectors_angstrom) {
    for (const auto& row : *m)
      if (!finite_all(row)) return "system.box_vectors_angstrom values must be finite";
    // A zero vector would also fail the volume test below; testing it first gives the more precise
    // message.
    for (const auto& row : *m)
      if (dot(row, row) == 0.0f)
        return "system.box_vectors_angstrom vectors must have positive length";
    const Vec3f& A = (*m)[0];
    const Vec3f& B = (*m)[1];
    const Vec3f& C = (*m)[2];
    // The cross product of B and C. Its dot product with A is the signed volume, for example 1000
    // for a cube of side 10, and zero when the vectors lie in one plane.
    const Vec3f bxc{B[1] * C[2] - B[2] * C[1], B[2] * C[0] - B[0] * C[2],
                    B[0] * C[1] - B[1] * C[0]};
    // The absolute value means that left-handed vector sets are accepted as well.
    if (!(std::fabs(dot(A, bxc)) > 1e-6f))
      return "system.box_vectors_angstrom vectors must define a non-zero volume";
    if (ortho) {
      // The six off-diagonal entries. With these near zero, A lies along x, B along y and C along
      // z, so the same box with its vectors in another order is refused.
      const float off[] = {A[1], A[2], B[0], B[2], C[0], C[1]};
      for (float x : off)
        if (!(std::fabs(x) <= 1e-4f))
          return "system.box_vectors_angstrom must be axis-aligned for orthorhombic boxes";
    }
  }
  return std::nullopt;
}

// Checks the box size, then the cell, then placement, and stops at the first failure. The limits
// on max_steps apply just when relaxation is on, so a count of 0 is valid with relaxation off.
std::optional<std::string> build_validate_system(const BuildSystem& s) {
  for (float x : s.box_size_angstrom)
    if (!std::isfinite(x) || !(x > 0.0f))
      return "system.box_size_angstrom values must be finite and > 0";
  if (auto e = validate_unit_cell_angstrom(s)) return e;
  const auto& p = s.placement;
  if (p.mode != "deterministic" && p.mode != "seeded")
    return "system.placement.mode must be deterministic or seeded";
  if (p.candidate_source != "grid" && p.candidate_source != "random")
    return "system.placement.candidate_source must be grid or random";
  if (p.mode == "seeded" && !p.random_seed)
    return "system.placement.random_seed is required when system.placement.mode is seeded";
  // Together with the seed rule above, this means random candidates come with an explicit seed.
  if (p.candidate_source == "random" && p.mode == "deterministic")
    return "system.placement.candidate_source random requires system.placement.mode seeded";
  if (p.max_steps == 0 && p.relaxation)
    return "system.placement.max_steps must be > 0 when relaxation is enabled";
  if (p.relaxation && p.max_steps > kMaxRelaxationSteps)
    return fmt::format("system.placement.max_steps of {} is above the limit of {} relaxation steps",
                       p.max_steps, kMaxRelaxationSteps);
  // These compare only, but a non-finite value is refused too: an infinite
  // multiplier turns coordinates into NaN.
  const auto bound = [](float x, bool holds, std::string_view key,
                        std::string_view rule) -> std::optional<std::string> {
    // Tested before the rule because infinity satisfies "> 0" and ">= 0", so holds alone would let
    // it pass.
    if (!std::isfinite(x))
      return fmt::format("system.placement.{} must be finite and {}", key, rule);
    if (!holds) return fmt::format("system.placement.{} must be {}", key, rule);
    return std::nullopt;
  };
  if (auto e = bound(p.push_tolerance_angstrom, p.push_tolerance_angstrom > 0.0f,
                     "push_tolerance_angstrom", "> 0"))
    return e;
  if (auto e = bound(p.lipid_push_multiplier, p.lipid_push_multiplier >= 0.0f,
                     "lipid_push_multiplier", ">= 0"))
    return e;
  if (auto e = bound(p.edge_push_multiplier, p.edge_push_multiplier >= 0.0f, "edge_push_multiplier",
                     ">= 0"))
    return e;
  return std::nullopt;
}

// There are three outcomes: an error if the cell has no valid geometry, an empty optional if
// neither form was given, or the vectors.
std::expected<std::optional<Mat3f>, std::string> build_resolve_unit_cell(const BuildSystem& s) {
  // Explicit vectors win over a unit cell when both are set. build_box_vectors uses the same
  // order, and the two must stay in step.
  if (s.box_vectors_angstrom) return s.box_vectors_angstrom;
  if (s.unit_cell_angstrom) {
    auto v = unit_cell_vectors(*s.unit_cell_angstrom);
    if (!v) return std::unexpected(v.error());
    return std::optional<Mat3f>(*v);
  }
  // An empty result is not an error; it says that the box is described by its plain sizes alone.
  return std::optional<Mat3f>{};
}

// Fills in both descriptions of the box, deriving whichever one was not given. With neither given,
// a box of 10, 10, 20 gives diagonal vectors and the cell 10, 10, 20, 90, 90, 90.
std::expected<BuildBoxSummary, std::string> build_box_vectors(const BuildSystem& s) {
  BuildBoxSummary out{s.box_type, s.pbc, s.box_size_angstrom, {}, {}};
  const auto& L = s.box_size_angstrom;
  if (s.box_vectors_angstrom) {
    out.box_vectors_angstrom = *s.box_vectors_angstrom;
  } else if (s.unit_cell_angstrom) {
    auto v = unit_cell_vectors(*s.unit_cell_angstrom);
    if (!v) return std::unexpected(v.error());
    out.box_vectors_angstrom = *v;
  } else {
    out.box_vectors_angstrom =
        Mat3f{Vec3f{L[0], 0.0f, 0.0f}, Vec3f{0.0f, L[1], 0.0f}, Vec3f{0.0f, 0.0f, L[2]}};
  }
  // A given cell is passed on unchanged, which avoids rounding from a trip through vectors and
  // back. This also applies when explicit vectors supplied the matrix above.
  if (s.unit_cell_angstrom) {
    out.unit_cell_angstrom = *s.unit_cell_angstrom;
    return out;
  }
  const auto& [A, B, C] = out.box_vectors_angstrom;
  const float aa = dot(A, A), bb = dot(B, B), cc = dot(C, C);
  // Guards the divisions by length below. It can still trigger for a box size with a zero entry if
  // the system was not validated first.
  if (aa == 0.0f || bb == 0.0f || cc == 0.0f)
    return std::unexpected("box vectors must have positive length");
  const float a = std::sqrt(aa), b = std::sqrt(bb), c = std::sqrt(cc);
  // Rounding can push the cosine of nearly parallel vectors slightly past 1, where acos returns
  // NaN, so it is clamped first.
  auto angle = [](float cosine) { return std::acos(std::clamp(cosine, -1.0f, 1.0f)) * kRadToDegF; };
  // The angle order is the reverse of unit_cell_vectors: alpha lies between B and C, beta between
  // A and C, gamma between A and B. For A = (10, 0, 0) and B = (5, 8.66, 0), gamma is acos(50 /
  // 100), which is 60 degrees.
  out.unit_cell_angstrom = {
      a, b, c, angle(dot(B, C) / (b * c)), angle(dot(A, C) / (a * c)), angle(dot(A, B) / (a * b))};
  return out;
}

// Looks for each axis letter on its own, so "xz" gives true, false, true. An empty string gives
// three false values, like "none"; other spellings are not refused here.
std::array<bool, 3> parse_periodic_axes(std::string_view pbc) {
  if (pbc == "none") return {false, false, false};
  return {pbc.find('x') != std::string_view::npos, pbc.find('y') != std::string_view::npos,
          pbc.find('z') != std::string_view::npos};
}

// Works on the JSON list directly, and the index in a message counts from zero. A value that is
// not a list passes, as does a protein with no footprint.
std::optional<std::string> validate_protein_footprints(const JsonValue& proteins) {
  const auto* list = std::get_if<JsonArray>(&proteins.storage());
  if (!list) return std::nullopt;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const JsonValue& p = (*list)[i];
    const JsonValue* fp = p.find("footprint");
    if (!fp || fp->is_null()) continue;
    // The fallback repeats d_buffer5, so a footprint that did not pass through the table gets the
    // same buffer. Keep the two equal.
    const float buffer = as_f32(fp->find("buffer_angstrom"), 5.0f);
    if (!std::isfinite(buffer) || buffer < 0.0f)
      return fmt::format("proteins[{}].footprint.buffer_angstrom must be finite and >= 0", i);
    const JsonValue* radius = fp->find("radius_angstrom");
    // Null and missing are folded into one case, so the tests below need just a pointer check.
    if (radius && radius->is_null()) radius = nullptr;
    if (radius) {
      // A radius that is not a number reads as 0 here and is refused by the "> 0" test.
      const float r = as_f32(radius);
      if (!std::isfinite(r) || !(r > 0.0f))
        return fmt::format("proteins[{}].footprint.radius_angstrom must be finite and > 0", i);
    }
    if (auto centre = as_floats<2>(fp->find("center_angstrom"))) {
      if (!finite_all(*centre))
        return fmt::format("proteins[{}].footprint.center_angstrom values must be finite", i);
      const JsonValue* coords = p.find("coordinates");
      // A centre alone does not give the footprint's extent. Without coordinates the radius must
      // be stated; with them it may be left out.
      if ((!coords || coords->is_null()) && !radius)
        return fmt::format(
            "proteins[{}].footprint.radius_angstrom is required when center_angstrom is provided "
            "without "
            "coordinates",
            i);
    }
  }
  return std::nullopt;
}

// Rx(a) Ry(b) Rz(c) v: turned about z first, then y, then x (fixed axes).
Vec3f rotate_by_euler_degrees(const Vec3f& v, const Vec3f& degrees) {
  // The order matters. Turning (1, 0, 0) by (90, 0, 90) degrees goes to (0, 1, 0) about z and then
  // to (0, 0, 1) about x; with x first, the result would be (0, 1, 0).
  float x = v[0], y = v[1], z = v[2];
  {
    const float a = degrees[2] * kDegToRad, c = std::cos(a), s = std::sin(a);
    // Both new coordinates need the old pair, so they are held in separate variables before x and
    // y are overwritten. The two blocks below do the same.
    const float nx = c * x - s * y, ny = s * x + c * y;
    x = nx, y = ny;
  }
  {
    const float a = degrees[1] * kDegToRad, c = std::cos(a), s = std::sin(a);
    const float nx = c * x + s * z, nz = -s * x + c * z;
    x = nx, z = nz;
  }
  {
    const float a = degrees[0] * kDegToRad, c = std::cos(a), s = std::sin(a);
    const float ny = c * y - s * z, nz = s * y + c * z;
    y = ny, z = nz;
  }
  return {x, y, z};
}

// Moves a point as a rigid body: subtract the centre, rotate, then add the translation, so a point
// at the centre lands exactly on the translation. The moved point is returned if its height lies
// in the band of the given side.
std::optional<Vec3f> leaflet_band_place(const Vec3f& position, const Vec3f& centre,
                                        const Vec3f& rotate_degrees, const Vec3f& translation,
                                        float center_z, std::string_view side) {
  const Vec3f d{position[0] - centre[0], position[1] - centre[1], position[2] - centre[2]};
  const Vec3f r = rotate_by_euler_degrees(d, rotate_degrees);
  const float h = translation[2] + r[2];
  constexpr float kMargin = 1.32f;
  constexpr float kThickness = 18.0f;
  bool keep = false;
  // With center_z = 0, upper keeps heights between -1.32 and 19.32 and lower keeps those between
  // -19.32 and 1.32, ends excluded. Points within 1.32 of the middle therefore belong to both
  // leaflets. Another side name, or a NaN height, keeps nothing.
  if (side == "upper")
    keep = h > center_z - kMargin && h < (center_z + kThickness) + kMargin;
  else if (side == "lower")
    keep = h < center_z + kMargin && h > (center_z - kThickness) - kMargin;
  if (!keep) return std::nullopt;
  return Vec3f{translation[0] + r[0], translation[1] + r[1], h};
}

// Gives the moved point's xy position for use in the membrane plane. It relies on
// leaflet_band_place for the height test, so both functions keep the same points.
std::optional<std::array<float, 2>> leaflet_band_select(const Vec3f& position, const Vec3f& centre,
                                                        const Vec3f& rotate_degrees,
                                                        const Vec3f& translation, float center_z,
                                                        std::string_view side) {
  auto p = leaflet_band_place(position, centre, rotate_degrees, translation, center_z, side);
  if (!p) return std::nullopt;
  return std::array<float, 2>{(*p)[0], (*p)[1]};
}

}  // namespace kelm::cg
