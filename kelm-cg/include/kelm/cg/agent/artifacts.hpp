#pragma once
// Files a CG agent run leaves in its output directory and the artifact
// entries that list them: bonded statistics, the materialised force field
// and the Martini system topology.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/base/artifact_list.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

struct BondedReferenceStats;

// A path the request names: absolute as given, relative joined onto out_dir.
std::string cg_resolve_output_path(const std::string& out_dir, const std::string& path);

// name_bond_stats.json (bonds, in the serialiser's key order) when there are
// bonds; name_bonded_stats.json (sorted generic document) when there are
// angles or dihedrals. Each artifact is appended after its file is written.
std::expected<void, std::string> cg_write_bonded_stats_json(const std::string& name,
                                                            const std::string& out_dir,
                                                            CgArtifactList& artifacts,
                                                            const BondedReferenceStats& stats);

// With output.write_topology_top: the force field materialised when the
// request has a forcefield block, then name_martini.top including it and
// name_martini.itp.
std::expected<void, std::string> cg_write_forcefield_artifacts(const common::JsonValue& request,
                                                               const std::string& out_dir,
                                                               CgArtifactList& artifacts);

}  // namespace kelm::cg
