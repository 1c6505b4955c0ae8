/*
 * Gives every plan's `finalize` one return type, so code behind the loop handles a single
 * `PlanOutput` whichever analysis ran. Each alternative is a plain aggregate that owns its numbers
 * in flat vectors, with scalar counts and shapes stored beside them. The aggregates have no
 * constructors or checks, so whoever fills one must keep the vector lengths and the counts in
 * step. A consumer picks the alternative by type or by variant index, which makes the order of the
 * list part of the contract.
 */
#pragma once
// The single result type of every analysis plan: 30 variants, order fixed
// (the variant index is the tag).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sylo/core/frame.hpp"

namespace sylo::engine {

namespace out {
using F = std::vector<float>;
using U64 = std::vector<std::uint64_t>;
using U32 = std::vector<std::uint32_t>;
using I32 = std::vector<std::int32_t>;
using Texts = std::vector<std::string>;
using Flags = std::vector<std::uint8_t>;  // one byte per flag (0 or 1)

// As the first alternative, this is what a default-constructed `PlanOutput` holds: index 0 with no
// values.
struct Series {
  F values;
};
struct Matrix {
  F data;
  std::size_t rows = 0, cols = 0;
};
struct Histogram {
  F centers;
  U64 counts;
};
struct PairDistribution {
  // A member called `std` does not hide the namespace: a name before `::` is looked up only among
  // namespaces, types and templates, so `std::size_t` below still resolves.
  F centers, mean, std;
  U64 counts;
  std::size_t frames = 0;
};
struct NeighborList {
  U64 offsets;
  U32 indices;
  U32 counts;
  std::size_t frames = 0;
};
struct Rdf {
  F r, g_r;
  U64 counts;
  F integral;
};
struct SurfaceDetail {
  F total, atom_area, volume, residue_area;
  // Signed, unlike the 32-bit index columns, so negative residue numbers fit.
  I32 residue_ids;
  std::size_t frames = 0, n_atoms = 0, n_residues = 0;
};
struct PersistenceLength {
  F bond_autocorrelation, fit;
  float lb = 0, lp = 0, kuhn_length = 0;
};
struct TimeSeries {
  F time, data;
  std::size_t rows = 0, cols = 0;
};
// Copying a `PlanOutput` that holds this duplicates every column, so pass it on by move. After a
// move construction the source's vectors are empty but `n_frames` and `n_atoms` keep their old
// numbers, so the source must not be read as a trajectory.
struct Trajectory {
  F coords;
  std::vector<core::FrameBox> box;
  F time_ps;
  std::size_t n_frames = 0, n_atoms = 0;
};
struct Dielectric {
  F time, rot_sq, trans_sq, rot_trans;
  float dielectric_rot = 0, dielectric_total = 0, mu_avg = 0;
};
struct Current {
  F conductivity_time, conductivity, time, md_sq, mj_sq, md_mj;
  // Shape of `conductivity` alone; that curve also has its own time column, so its length need not
  // match `time`.
  std::size_t conductivity_rows = 0, conductivity_cols = 0;
  float dielectric_rot = 0, dielectric_total = 0, mu_avg = 0;
  // Empty means no value was stored, which a reader can tell apart from a stored 0.
  std::optional<float> conductivity_static;
};
struct Bundle {
  Texts labels;
  F time, reference_axis;
  F top, bottom, mid, direction;
  F length, distance, z_shift, tilt, radial_tilt, lateral_tilt;
  F kink, kink_angle, kink_radial, kink_lateral;
  std::size_t frames = 0, axes = 0;
  // Starts at 1, not 0, because 1 leaves lengths unchanged whether a reader multiplies or divides
  // by it.
  float length_scale = 1;
  bool used_box = false, has_kink = false, use_z_reference = false, mass_weighted = false;
};
struct WaterOrder {
  F coordinate, order, dipole;
  U64 counts;
  std::string dipole_unit;
  std::size_t axis = 0;
  // The braces zero the pair; without them a plain local `WaterOrder` would start with
  // indeterminate floats here.
  std::array<float, 2> bounds{};
  float slice_width = 0;
  std::size_t n_frames = 0;
  bool used_box = false;
  float length_scale = 1;
};
struct Helix {
  Texts labels;
  F time;
  I32 fragment_start, fragment_end;
  F radius, twist, rise, length, dipole, rmsd, ca_phi, phi, psi, hb3, hb4, hb5, ellipticity;
  // Whole bytes give contiguous storage with `data()`, which the packed `std::vector<bool>` does
  // not offer.
  Flags fragment_mask;
  F residue_rmsd;
  F helicity_fraction, jca_ha;
  std::size_t frames = 0, residues = 0;
  bool fit = false, check_each_frame = false, used_box = false;
  float length_scale = 1;
};
struct HelixOrientation {
  Texts labels;
  F time;
  F axis, center, residue_vector, normal;
  F rise, radius, twist, bending, tilt, rotation, theta1, theta2, theta3;
  std::size_t frames = 0, residues = 0;
  bool use_sidechain = false, incremental = false, used_box = false;
  float length_scale = 1;
};
struct HydrationOrder {
  F sg_grid, sk_grid;
  U64 counts;
  F interface_lower, interface_upper;
  // A vector, so the number of dimensions can vary and starts at none, whereas `Grid` fixes three.
  std::vector<std::size_t> dims;
  F bounds;
  float bin_width = 0;
  std::size_t axis = 0;
  std::array<std::size_t, 2> plane_axes{};
  std::size_t n_frames = 0;
  bool used_box = false;
  float length_scale = 1;
  std::size_t interface_blocks = 0;
  std::optional<float> interface_threshold;
  std::size_t block_size = 0;
  float sg_mean = 0, sk_mean = 0;
};
// Many neighbouring fields share a type, so reordering them would silently change what a
// positional brace list fills; assigning by name avoids that.
struct SolventOrientation {
  F cos_theta1, cos_theta1_distribution, abs_cos_theta2, abs_cos_theta2_distribution, r,
      mean_cos_theta1, mean_p2_theta2, cumulative_r, cumulative_cos_theta1, cumulative_p2_theta2,
      count_density;
  U64 counts;
  std::size_t window_count = 0;
  float average_shell_size = 0, window_mean_cos_theta1 = 0, window_mean_p2_theta2 = 0;
  std::array<float, 2> r_window{};
  float cbin = 0, rbin = 0, r_profile_max = 0;
  bool use_vector23 = false, use_com = false, used_box = false;
  std::size_t n_frames = 0, n_reference_positions = 0;
  float length_scale = 1;
};
struct SolventPolarization {
  F r, cumulative_count;
  U64 shell_count;
  F shell_count_per_frame;
  std::string dipole_unit;
  float average_shell_size = 0, average_dipole = 0, dipole_std = 0, average_radial_dipole = 0,
        average_radial_polarization = 0;
  std::size_t window_count = 0;
  std::array<float, 2> r_window{};
  float bin_width = 0, r_hist_max = 0, refdip = 0;
  bool use_com = false, used_box = false;
  std::size_t reference_atom = 0, n_frames = 0;
  float length_scale = 1;
};
struct Potential {
  F coordinate, charge_density, field, potential;
  std::size_t axis = 0;
  std::array<float, 2> bounds{};
  float slice_width = 0;
  std::size_t n_frames = 0;
  bool used_box = false, centered = false, symmetrized = false, corrected = false;
  float length_scale = 1;
  std::size_t discard_start = 0, discard_end = 0;
};
// Two curves with separate abscissas, so `r` and `q` may differ in length.
struct StructureFactor {
  F r, g_r, q, s_q;
};
struct VanHove {
  F time, time_sqrt, r, matrix;
  U64 counts;
  std::size_t rows = 0, cols = 0;
  float r_bin = 0, r_max = 0;
};
struct Mdmat {
  Texts labels;
  F mean_matrix, time, frame_matrices;
  U32 distinct_contact_atoms;
  F mean_contact_atoms, contact_ratio;
  U32 residue_atom_counts;
  F mean_contact_atoms_per_residue_atom;
  std::size_t frames = 0, residues = 0;
  float truncate = 0;
  bool used_box = false;
  float length_scale = 1;
};
struct DensityMap {
  F axis1, axis2, matrix;
  std::string unit;
  std::array<float, 4> bounds{};
  std::array<float, 2> bin_width{};
  std::array<std::size_t, 2> plane_axes{};
  std::size_t average_axis = 0, n_frames = 0;
  bool used_box = false;
  float length_scale = 1;
};
struct Grid {
  F mean, std;
  U32 first, last, min, max;
  std::array<std::size_t, 3> dims{};
};
struct HydrophobicDefect {
  F mean;
  U32 first, last, min, max;
  U32 frame_counts;
  F frame_area, frame_volume;
  U32 frame_cluster_count, frame_largest_cluster, max_lifetime;
  std::array<std::size_t, 3> dims{};
  std::array<float, 2> z_bounds{};
  // Held in double, unlike the float scalars around it: 0.1 narrowed to float becomes about
  // 0.1000000015.
  double voxel_size = 0;
};
struct LipidTable {
  F values;
  I32 residue_ids;
  // A column here, not the scalar frame count that `frames` is in records such as `Bundle` and
  // `Helix`.
  U64 frames;
  std::string kind;
  std::size_t n_rows = 0, n_cols = 0;
};
struct FlipFlop {
  I32 events;
  Texts success;
  I32 residue_ids;
  // An untouched record reads as 0 events by 4 columns, so the width is known even when there are
  // no events.
  std::size_t n_events = 0, n_columns = 4;
};
struct Pca {
  F eigenvalues, eigenvectors;
  std::size_t rows = 0, cols = 0;
};
struct Cluster {
  // Signed, so a label can be negative, while `centroids` and `sizes` cannot.
  I32 labels;
  U32 centroids, sizes;
  std::string method;
  std::size_t n_frames = 0;
};
}  // namespace out

using PlanOutput =
    std::variant<out::Series, out::Matrix, out::Histogram, out::PairDistribution, out::NeighborList,
                 out::Rdf, out::SurfaceDetail, out::PersistenceLength, out::TimeSeries,
                 out::Trajectory, out::Dielectric, out::Current, out::Bundle, out::WaterOrder,
                 out::Helix, out::HelixOrientation, out::HydrationOrder, out::SolventOrientation,
                 out::SolventPolarization, out::Potential, out::StructureFactor, out::VanHove,
                 out::Mdmat, out::DensityMap, out::Grid, out::HydrophobicDefect, out::LipidTable,
                 out::FlipFlop, out::Pca, out::Cluster>;

// Catches an added or removed alternative, not a reordered one: swapping `NeighborList` (4) and
// `Rdf` (5) still counts 30 but exchanges their tags. A new alternative belongs at the end, with
// this number raised, since inserting it earlier shifts every later index.
static_assert(std::variant_size_v<PlanOutput> == 30);

}  // namespace sylo::engine
