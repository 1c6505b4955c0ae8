#pragma once
// A PDB file of models, written frame by frame: for each frame its CRYST1
// (when it has a box), MODEL, the template's atoms at the frame's
// coordinates in the PDB writer's columns, ENDMDL; the template's bonds as
// CONECT records once and END when the file is closed. What the columns
// cannot hold is refused as the PDB writer refuses it ("use mmcif"), the
// template's names and residue numbers when the writer is made, a frame's
// coordinates and cell before any of that frame is written.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kelm/structure/structure.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/io/gro_traj.hpp"

namespace kelm::structure {

class PdbModelWriter {
 public:
  PdbModelWriter(PdbModelWriter&&) noexcept = default;
  PdbModelWriter& operator=(PdbModelWriter&&) noexcept = default;

  // Creates (truncating) the file for the template's atoms.
  static sylo::core::TrajResult<PdbModelWriter> create(const std::string& path,
                                                       StructureData tmpl);

  std::size_t n_atoms() const noexcept { return tmpl_.atoms.size(); }
  // One model; coordinates in Ångström.
  sylo::core::TrajResult<void> write_model(std::span<const sylo::core::Float3> coords,
                                           const sylo::core::FrameBox& box);
  sylo::core::TrajResult<void> flush();
  // CONECT and END, then the file is closed; nothing is written after.
  sylo::core::TrajResult<void> close();

 private:
  PdbModelWriter() = default;
  sylo::core::TrajError placed(const sylo::core::TrajError& e, bool at_frame) const;

  sylo::io::TextFileWriter out_;
  std::string path_;
  StructureData tmpl_;
  std::uint64_t models_ = 0;
  bool cells_written_ = false;  // a model before had its CRYST1
  bool closed_ = false;
};

}  // namespace kelm::structure
