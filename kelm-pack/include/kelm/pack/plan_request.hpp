#pragma once
// The members of a checked build request that planning, the MD-ready package
// and the manifest read, taken from the JSON once.

#include <optional>
#include <string>

#include "kelm/common/json.hpp"

namespace kelm::pack::agent {

// What box resolution reads of the request's environment: the box, and the
// solvent and morphology the box depends on.
struct BoxRequest {
  BoxRequest() = default;
  // Reads an environment record; implicit so a caller holding it can pass it.
  BoxRequest(const kelm::common::JsonValue& environment);  // NOLINT(google-explicit-constructor)

  std::string mode;
  std::string shape = "cubic";
  std::optional<float> padding;
  std::string solvent_mode;
  std::string morphology_mode;
  std::optional<float> target_density;
};

struct PlanRequest {
  // Reads a checked request; implicit so a caller holding the JSON can pass it.
  PlanRequest(const kelm::common::JsonValue& request);  // NOLINT(google-explicit-constructor)

  const kelm::common::JsonValue& request;  // whole: input resolution, field paths, digest
  kelm::common::JsonValue run_id;          // as given; null when absent

  BoxRequest box;                                               // from environment
  kelm::common::JsonValue ions{kelm::common::JsonObject{}};     // {} when absent
  kelm::common::JsonValue outputs{kelm::common::JsonObject{}};  // {} when absent

  // environment.morphology: the object and its mode as given (a null stays
  // null); its mode as text and target density are in `box`.
  std::optional<kelm::common::JsonValue> morphology;
  kelm::common::JsonValue morphology_mode_value;
  std::optional<std::string> alignment_axis;

  std::optional<kelm::common::JsonValue> box_size;  // environment.box.size_angstrom, unparsed

  kelm::common::JsonValue solvent_model;  // as given; null when absent
  std::optional<std::string> solvent_model_name;

  bool neutralize = false;
  std::optional<std::string> neutralize_with;  // only from an object-form `neutralize`
  std::optional<std::string> cation, anion;

  // outputs: the flags as given (a null stays present), and the resolved paths.
  std::optional<kelm::common::JsonValue> write_conect, preserve_topology_graph;
  std::string coordinates_path;
  std::string manifest_path;
  std::string output_format;
  std::string md_package_path;
};

}  // namespace kelm::pack::agent
