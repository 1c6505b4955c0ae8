#pragma once
// Streaming an all-atom trajectory through a bead mapping: bead centres,
// virtual sites, periodic repair, Rg, surface and bonded samples per frame,
// and optionally the mapped trajectory written in one of seven formats.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kelm/cg/records/bonded_stats.hpp"
#include "kelm/cg/mapped/frame.hpp"
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/cg/topology/bonded_groups.hpp"

namespace kelm::cg {

struct MappedSasaSettings {
  std::optional<std::vector<double>> radii_nm;
  double probe_radius_nm = 0.26;
  std::uint64_t n_sphere_points = 960;  // 0: no surface
  double fallback_radius_nm = 0.235;
};

struct MappedTrajectorySettings {
  std::string path;
  std::optional<std::string> format;
  std::optional<std::string> topology;
  std::optional<std::string> topology_format;
  std::optional<std::uint64_t> start, stop, stride, chunk_frames;
  std::optional<float> length_scale;  // DCD input only
  std::optional<std::string> target_selection;
  std::optional<std::vector<std::uint64_t>> atom_indices;
  bool mass_weighted = false;
  bool make_whole = false;
  MappedSasaSettings sasa;
};

struct MappedTrajectoryResult {
  std::optional<SeriesSummary> rg_summary;    // nm
  std::optional<SeriesSummary> sasa_summary;  // nm²
  std::vector<BondStatistic> bond_stats;      // nm
  std::vector<AngleStatistic> angle_stats;
  std::vector<DihedralStatistic> dihedral_stats;
  std::vector<BondedGroupSeries> constraint_series, bond_series, angle_series,
      dihedral_series;                      // Å, degrees
  std::optional<MappedCoords> first_frame;  // Å
  std::uint64_t frames_read = 0;
  std::uint64_t frames_written = 0;
};

// Lower-cased format name from `format` (when not blank) or the path's
// extension.
std::expected<std::string, std::string> infer_trajectory_format(
    const std::string& path, const std::optional<std::string>& format);

// What a mapping of the trajectory at `settings.path` refuses before it
// reads a frame: target atoms it cannot pick, or beads indexing atoms past
// them. Nothing when the beads fit, or when the trajectory cannot be opened
// (its own checks report that).
std::optional<std::string> cg_trajectory_bead_refusal(
    const MappedTrajectorySettings& settings, const std::vector<std::vector<std::uint64_t>>& beads);

// Reads `bead_names` (the physical beads) and `bead_atoms`, whose entries
// are positions in the target atom list.
std::expected<MappedTrajectoryResult, std::string> cg_map_trajectory(
    const std::string& input, const std::optional<std::string>& output,
    const CgBeadMapping& mapping, const MappedTrajectorySettings& settings,
    const BondedTermGroups& terms);

}  // namespace kelm::cg
