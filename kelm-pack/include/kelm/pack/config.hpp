#pragma once
// The packing job: configuration, structure and constraint records, their
// normalisation and validation, restart files and per-atom radii.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kelm/common/chacha.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/pack/error.hpp"
#include "kelm/structure/dispatch.hpp"
#include "sylo/core/constraints.hpp"

namespace kelm::pack {

using Vec3f = std::array<float, 3>;
using kelm::structure::OutputSpec;
using sylo::core::ConstraintMode;
using sylo::core::ConstraintSpec;
using sylo::core::ShapeSpec;

struct BoxSpec {
  Vec3f size{};
  std::string shape = "orthorhombic";
  friend bool operator==(const BoxSpec&, const BoxSpec&) = default;
};

struct AtomOverride {
  std::vector<std::uint64_t> indices;  // 1-based
  std::optional<float> radius, fscale, short_radius, short_radius_scale;
};

struct AtomConstraintSpec {
  std::vector<std::uint64_t> indices;  // 1-based
  ConstraintSpec constraint;
};

struct StructureSpec {
  std::string path;
  std::uint64_t count = 1;
  std::optional<std::string> name{}, topology{}, restart_from{}, restart_to{};
  std::optional<std::vector<Vec3f>> fixed_eulers{};
  std::optional<std::string> chain{};
  bool changechains = false;
  std::optional<std::string> segid{};
  bool connect = true;
  std::optional<std::string> format{};
  bool rotate = true;
  bool fixed = false;
  std::optional<std::vector<Vec3f>> positions{};
  std::optional<Vec3f> translate{};
  bool center = true;
  std::optional<float> min_distance{};
  std::optional<std::int32_t> resnumbers{};
  std::optional<std::uint64_t> maxmove{}, nloop{}, nloop0{};
  std::vector<ConstraintSpec> constraints{};
  std::optional<float> radius{}, fscale{}, short_radius{}, short_radius_scale{};
  std::vector<AtomOverride> atom_overrides{};
  std::vector<AtomConstraintSpec> atom_constraints{};
  std::optional<std::array<std::array<float, 2>, 3>> rot_bounds{};
};

struct PackConfig {
  BoxSpec box;
  std::vector<StructureSpec> structures;
  std::optional<std::uint64_t> seed, max_attempts;
  std::optional<float> min_distance;
  std::optional<std::string> filetype;
  bool add_box_sides = true;
  std::optional<float> add_box_sides_fix;
  bool add_amber_ter = false, amber_ter_preserve = false, hexadecimal_indices = false;
  bool ignore_conect = false, non_standard_conect = false;
  bool pbc = false;
  std::optional<Vec3f> pbc_min, pbc_max;
  std::optional<std::uint64_t> maxit, nloop, nloop0;
  bool avoid_overlap = true, packall = false, check = false;
  std::optional<float> sidemax, discale, precision;
  bool chkgrad = false;
  std::optional<std::int32_t> iprint1, iprint2;
  std::optional<std::uint64_t> gencan_maxit;
  std::optional<float> gencan_step;
  bool use_short_tol = false;
  std::optional<float> short_tol_dist, short_tol_scale, movefrac;
  bool movebadrandom = false, disable_movebad = false;
  std::optional<std::uint64_t> maxmove;
  bool randominitialpoint = false;
  std::optional<float> fbins, writeout;
  bool writebad = false;
  std::optional<std::string> restart_from, restart_to;
  std::optional<std::uint64_t> relax_steps;
  std::optional<float> relax_step;
  std::optional<std::string> write_crd;
  std::optional<OutputSpec> output;
};

inline constexpr float kSqrt3f = 1.7320508f;

// Reading from JSON text (object or positional forms); nothing is checked
// beyond the shape and kinds of the values.
[[nodiscard]] kelm::common::JsonReadResult<PackConfig> pack_config_from_json(std::string_view text);
kelm::common::JsonReadResult<PackConfig> pack_read_config(kelm::common::JsonTextReader& r);
[[nodiscard]] kelm::common::JsonReadResult<StructureSpec> pack_read_structure_spec(
    kelm::common::JsonTextReader& r);
[[nodiscard]] kelm::common::JsonReadResult<AtomOverride> pack_read_atom_override(
    kelm::common::JsonTextReader& r);
kelm::common::JsonReadResult<AtomConstraintSpec> pack_read_atom_constraint_spec(
    kelm::common::JsonTextReader& r);
[[nodiscard]] kelm::common::JsonReadResult<ConstraintSpec> pack_read_constraint_spec(
    kelm::common::JsonTextReader& r);

// The canonical compact JSON text: every field in declaration order, absent
// values as null. A NaN or infinite float is refused with
// "{key} is not a finite number" (it could not be read back).
[[nodiscard]] std::expected<std::string, std::string> pack_config_to_json(const PackConfig& config);

// First failing rule of the job, or success.
[[nodiscard]] PackResult<void> pack_validate_config(const PackConfig& config);
// A validated copy with the box folded to orthorhombic, the periodic box
// applied, the engine defaults filled and the output format resolved.
[[nodiscard]] PackResult<PackConfig> pack_normalize_config(const PackConfig& config);

// A float token: sign, digits with an optional point, optional exponent, or
// inf/infinity/nan in any case; the nearest 32-bit float.
std::optional<float> pack_parse_f32_token(std::string_view token);

// A Packmol-style input file's text as a configuration (not normalised).
[[nodiscard]] PackResult<PackConfig> pack_parse_inp(std::string_view text);
// One constraint line (keyword, shape name, numbers) with the given mode.
[[nodiscard]] PackResult<ConstraintSpec> pack_parse_constraint_line(
    const std::vector<std::string_view>& tokens, ConstraintMode mode);

// One restart line: centre x, y, z and the three angles.
using RestartRow = std::array<float, 6>;
[[nodiscard]] PackResult<std::vector<RestartRow>> pack_read_restart_file(const std::string& path);
// Written to a temporary file beside the target and renamed into place.
[[nodiscard]] PackResult<void> pack_write_restart_file(const std::string& path,
                                                       const std::vector<RestartRow>& rows);
// One restart line without its line feed.
std::string pack_format_restart_line(const RestartRow& row);

struct AtomRadii {
  float radius = 1.0f;
  float fscale = 1.0f;
  float short_radius = 0.0f;
  float short_radius_scale = 1.0f;
  bool has_short = false;
  friend bool operator==(const AtomRadii&, const AtomRadii&) = default;
};

[[nodiscard]] PackResult<std::vector<AtomRadii>> pack_check_atom_radii(
    const PackConfig& config, const StructureSpec& structure, std::size_t atom_count, float scale);
std::vector<AtomRadii> pack_scale_radii(const std::vector<AtomRadii>& radii, float scale);

// Ceiling on the atoms of one packing job, 2^24: a run keeps a few hundred
// bytes per atom in its records, grid and optimiser, so this is already a
// few GB of working memory.
inline constexpr std::uint64_t kMaxPackedAtoms = std::uint64_t{1} << 24;
// Refuses a job of more atoms than the ceiling, naming both numbers.
[[nodiscard]] PackResult<void> pack_check_atom_count(std::uint64_t total_atoms);

// What one copy of a structure needs: a lower bound of the volume it keeps
// to itself (spheres of its atoms' radii that no other molecule may enter),
// its atom count and the largest radius of its atoms.
struct CopyNeeds {
  double volume = 0.0;
  std::uint64_t atoms = 1;
  float max_radius = 0.0f;
};
// Refuses a job that cannot fit before anything is allocated for it: more
// atoms than the ceiling; the copies of a structure whose spheres outgrow the
// region of an "inside" box, cube or sphere constraint (grown by the largest
// radius); or, in a periodic job, the free molecules outgrowing the box.
// Fixed structures take no room; a free structure of a non-periodic job
// without such a constraint is bounded by nothing and is not weighed.
[[nodiscard]] PackResult<void> pack_check_capacity(const PackConfig& config,
                                                   const std::vector<CopyNeeds>& needs);
// The same lower bound for one copy of a template: the summed volume of a
// set of its atom spheres that do not overlap each other.
double pack_excluded_volume_bound(const std::vector<std::array<float, 3>>& coords,
                                  const std::vector<AtomRadii>& radii);
sylo::core::Quaternion pack_random_quaternion(kelm::common::ChaCha12& rng);

}  // namespace kelm::pack
