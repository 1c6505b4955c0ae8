#pragma once
// Readiness of an agent request on this machine, without running it: do the
// declared files exist and agree, does the target selection select atoms,
// are the force field and xTB there. Checks and issues are appended to the
// caller's lists; nothing here fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::cg {

struct ReadinessLists {
  std::vector<common::JsonValue> checks;
  std::vector<common::JsonValue> warnings;
  std::vector<common::JsonValue> errors;
};

// "file_exists" check, and "kelm_cg.source_missing" when the path is absent.
void cg_check_input_file_exists(const std::string& field, const std::string& path,
                                ReadinessLists& lists);

// `source` is the request's source object; `evaluation_path` the file the
// selection is evaluated on.
void cg_check_target_selection(const common::JsonValue& source,
                               const std::optional<std::string>& evaluation_path,
                               std::optional<std::uint64_t> coordinate_atoms,
                               ReadinessLists& lists);

// Manifest, file, atom-count, selection and template checks of a source
// section; fills `aa_atom_count` when it is still empty, and
// `coordinate_count` (when given) with the coordinate file's atoms if read.
void cg_check_source_manifest(const common::JsonValue& source, ReadinessLists& lists,
                              std::optional<std::uint64_t>& aa_atom_count,
                              std::optional<std::uint64_t>* coordinate_count = nullptr);

std::vector<std::string> cg_default_optimized_terms();

// A refusal the run is bound to give that these checks cannot find from
// their own layer: the caller above reads the inputs as its run does.
struct ReadinessRefusal {
  std::string name, code, field, path, message;
};
// For a reference-only NDX request whose NDX file reads and whose bonded
// terms are given: what its run refuses next, if anything.
using NdxReferenceCheck = std::function<std::optional<ReadinessRefusal>(
    const common::JsonValue& request, const std::vector<std::vector<std::size_t>>& bead_atoms)>;

// The report {checks, errors, summary, warnings} of a normalised request.
common::JsonValue cg_source_readiness_checks(const common::JsonValue& request,
                                             const NdxReferenceCheck& ndx_reference = {});

}  // namespace kelm::cg
