#pragma once
// Coarse-grained residues told by their names: the Martini molecules the CG
// builder places (lipids by their names and tail codes, waters, solvents,
// ions, the molecule library), so that their beads read no element (W is no
// tungsten, NC3 no nitrogen) and weigh nothing.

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

// The beads of the Martini molecule a residue name stands for, each name
// once; none for other names and for all-atom waters (SOL, HOH, TIP3).
std::optional<CoarseGrainedMolecule> martini_residue_beads(std::string_view resname);

// Tells which residues of one structure are coarse-grained: those whose name
// stands for a Martini molecule and every one of whose atom names is one of
// its beads (ASCII case aside). Residues are added in order.
class CoarseGrainedResidues {
 public:
  // Whether the name stands for a Martini molecule: only such residues can be.
  bool known(std::string_view resname) { return molecule(resname) != nullptr; }
  void add(std::string_view resname, std::span<const std::string_view> names);
  // Per residue added, in order: whether it is coarse-grained.
  std::vector<std::uint8_t> verdicts() const;

 private:
  const CoarseGrainedMolecule* molecule(std::string_view resname);

  std::unordered_map<std::string, std::optional<CoarseGrainedMolecule>> known_;
  std::string last_name_;
  const CoarseGrainedMolecule* last_ = nullptr;
  bool has_last_ = false;
  std::vector<std::uint8_t> kind_;  // 0 no, 1 yes, 2 an ion's names
  bool other_ = false;              // a residue of kind 1 was added
};

}  // namespace kelm::structure
