#pragma once
// Coarse-grained residues told by their names: the molecules a higher layer
// knows (the CG builder's Martini tables) reach the structure readers
// through one lookup, installed once before any read, so that their beads
// read no element (W is no tungsten, NC3 no nitrogen) and weigh nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelm::structure {

struct CoarseGrainedMolecule {
  std::vector<std::string> beads;  // bead names, as the tables write them
  // One bead whose names are also an all-atom ion's (NA of NA, CL of CL):
  // coarse-grained only beside another coarse-grained residue.
  bool ion = false;
};

using CoarseGrainedLookup = std::optional<CoarseGrainedMolecule> (*)(std::string_view resname);

// Installs the lookup (none: no residue is coarse-grained). It answers a
// name the same way every time: its answers are kept for the process.
void set_coarse_grained_lookup(CoarseGrainedLookup lookup) noexcept;

// Tells which residues of one structure are coarse-grained: those whose name
// the lookup knows and every one of whose atom names is one of its beads
// (ASCII case aside). Residues are added in order; each name is looked up
// once a process (past a few thousand names, once a structure).
class CoarseGrainedResidues {
 public:
  CoarseGrainedResidues();
  // Whether a lookup is installed: without one every verdict is no.
  bool active() const noexcept { return lookup_ != nullptr; }
  // Whether the lookup knows the name: only such residues can be.
  bool known(std::string_view resname) { return lookup_ && molecule(resname); }
  void add(std::string_view resname, std::span<const std::string_view> names);
  // Per residue added, in order: whether it is coarse-grained.
  std::vector<std::uint8_t> verdicts() const;

 private:
  const CoarseGrainedMolecule* molecule(std::string_view resname);

  CoarseGrainedLookup lookup_;
  std::unordered_map<std::string, std::optional<CoarseGrainedMolecule>> known_;
  std::string last_name_;
  const CoarseGrainedMolecule* last_ = nullptr;
  bool has_last_ = false;
  std::vector<std::uint8_t> kind_;  // 0 no, 1 yes, 2 an ion's names
  bool other_ = false;              // a residue of kind 1 was added
};

}  // namespace kelm::structure
