#pragma once
// The JSON build document: a whole peptide build in one document, its
// reader, and the build it describes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/pep/model.hpp"

namespace kelm::pep {

struct ChainDef {
  std::string id;
  std::vector<std::string> residues;
  std::optional<std::string> preset;
  friend bool operator==(const ChainDef&, const ChainDef&) = default;
};

// Fields in declared order; this order is also the positional (array) form.
struct BuildSpec {
  std::vector<std::string> residues;
  std::vector<ChainDef> chains;
  std::optional<std::string> preset;
  std::optional<std::vector<double>> phi;
  std::optional<std::vector<double>> psi;
  std::optional<std::vector<double>> omega;
  bool oxt = false;
  bool detect_ss = false;
  std::vector<std::string> mutations;
  std::optional<std::string> output;
  std::optional<std::string> format;
  friend bool operator==(const BuildSpec&, const BuildSpec&) = default;
};

// The document text; errors end in " at line L column C".
[[nodiscard]] PepResult<BuildSpec> pep_deserialize_build_spec(std::string_view text);
// The file at `path`, which must be a regular file of UTF-8 text.
[[nodiscard]] PepResult<BuildSpec> pep_read_build_spec(const std::string& path);
PepResult<PepStructure> pep_build_from_spec(const BuildSpec& spec);

}  // namespace kelm::pep
