/*
 * Streams frames of one fixed set of atoms into a multi-model PDB file. The template given to
 * create is checked and stripped of its coordinates and cell, and each write_model then overwrites
 * both in place, checks the result and appends one model to the output buffer. Data refusals come
 * before the buffer is touched. close ends the file with the CONECT records and END, after which
 * write_model is refused.
 */
#include "kelm/structure/pdb_models.hpp"

#include <fmt/format.h>

#include "internal.hpp"
#include "sylo/io/frame_checks.hpp"

namespace kelm::structure {

using sylo::core::FrameBox;
using sylo::core::TrajError;
using sylo::core::TrajResult;

namespace {

// The writer's PDB options: decimal serials and residue numbers, CONECT.
PdbWriteOptions model_options(bool box) {
  PdbWriteOptions o;
  o.add_box_sides = box;
  o.write_conect = true;
  return o;
}

// Only the Io kind survives the crossing; every other kind becomes invalid.
TrajError core_error(const StructureError& e) {
  if (e.kind() == StructureError::Kind::Io) return TrajError::io(e.message());
  return TrajError::invalid(e.message());
}

}  // namespace

// The frame number is the count of models already written, so it starts at 0: a failure on the
// third frame says "frame 2", though its record would read MODEL 3.
TrajError PdbModelWriter::placed(const TrajError& e, bool at_frame) const {
  std::string text = fmt::format("pdb error: {}: ", path_);
  if (at_frame) text += fmt::format("frame {}: ", models_);
  return TrajError(e.kind(), text + e.message());
}

TrajResult<PdbModelWriter> PdbModelWriter::create(const std::string& path, StructureData tmpl) {
  PdbModelWriter w;
  // Set ahead of the first check, because placed puts it in every message.
  w.path_ = path;
  if (tmpl.atoms.empty())
    return sylo::core::traj_fail(
        w.placed(TrajError::invalid("PDB trajectory writer requires at least one atom"), false));
  // Atom count and residue numbers hold for every frame: the coordinates
  // checked here are zero.
  for (StructureAtom& a : tmpl.atoms) a.coords = {0.0f, 0.0f, 0.0f};
  // Checked before the file is created, so a refused template leaves the path untouched.
  if (auto refused = pdb_check(tmpl, model_options(false)))
    return sylo::core::traj_fail(w.placed(core_error(*refused), false));
  tmpl.box_matrix.reset();
  tmpl.box = {0.0f, 0.0f, 0.0f};
  auto out = sylo::io::TextFileWriter::create(path);
  if (!out) return sylo::core::traj_fail(w.placed(out.error(), false));
  w.out_ = std::move(*out);
  w.tmpl_ = std::move(tmpl);
  return w;
}

TrajResult<void> PdbModelWriter::write_model(std::span<const sylo::core::Float3> coords,
                                             const FrameBox& box) {
  if (closed_) return sylo::core::traj_fail(placed(TrajError::invalid("writer is closed"), false));
  const std::size_t n = tmpl_.atoms.size();
  if (coords.size() != n)
    return sylo::core::traj_fail(placed(
        TrajError::mismatch(fmt::format("PDB frame has {} atoms, the writer {}", coords.size(), n)),
        true));
  if (auto refused = sylo::io::io_values_refusal(coords, box))
    return sylo::core::traj_fail(placed(*refused, true));
  for (std::size_t i = 0; i < n; ++i) tmpl_.atoms[i].coords = {coords[i].x, coords[i].y, coords[i].z};
  // Both forms of the cell are cleared first, since at most one branch below sets one; otherwise a
  // frame would inherit the previous frame's cell.
  tmpl_.box_matrix.reset();
  tmpl_.box = {0.0f, 0.0f, 0.0f};
  if (const auto* o = box.as_orthorhombic()) {
    tmpl_.box = {o->lx, o->ly, o->lz};
  } else if (const auto* t = box.as_triclinic()) {
    tmpl_.box_matrix = BoxMatrix{
        {{t->m[0], t->m[1], t->m[2]}, {t->m[3], t->m[4], t->m[5]}, {t->m[6], t->m[7], t->m[8]}}};
  }
  // A model without a box after models with cells: the zero cell, which
  // reads as none, where the earlier model's would be taken for it.
  const PdbWriteOptions o = model_options(!box.is_none() || cells_written_);
  if (auto refused = pdb_check(tmpl_, o))
    return sylo::core::traj_fail(placed(core_error(*refused), true));
  if (o.add_box_sides)
    if (auto refused = cryst1_refusal(tmpl_, 1.0f, 0.0f, sylo::io::forms::kPdbCellLength))
      return sylo::core::traj_fail(placed(core_error(*refused), true));
  try {
    std::string& buf = out_.buffer();
    // Before its MODEL record, where readers take a frame's cell from.
    if (o.add_box_sides) write_cryst1(buf, tmpl_, 1.0f, 0.0f);
    // The width is a minimum: model 10000 takes five columns and lengthens the line.
    fmt::format_to(std::back_inserter(buf), "MODEL     {:>4}\n", models_ + 1);
    pdb_append_atoms(buf, tmpl_, o);
    buf += "ENDMDL\n";
    if (auto ok = out_.commit(); !ok) return sylo::core::traj_fail(placed(ok.error(), true));
  } catch (const std::bad_alloc&) {
    return sylo::core::traj_fail(TrajError::io("out of memory"));
  }
  // Reached only after a successful commit, so a refused frame uses up no model number.
  ++models_;
  // Stays set once true: for frames with no box, a cell, then no box, the first gets no CRYST1 and
  // the other two do.
  cells_written_ = cells_written_ || o.add_box_sides;
  return {};
}

TrajResult<void> PdbModelWriter::flush() {
  if (closed_) return {};
  if (auto ok = out_.flush(); !ok) return sylo::core::traj_fail(placed(ok.error(), false));
  return {};
}

TrajResult<void> PdbModelWriter::close() {
  if (closed_) return {};
  // Set before the work, so a second close returns at once and END is not appended twice, even if
  // the first failed.
  closed_ = true;
  try {
    std::string& buf = out_.buffer();
    pdb_append_conect(buf, tmpl_, false);
    buf += "END\n";
  } catch (const std::bad_alloc&) {
    return sylo::core::traj_fail(TrajError::io("out of memory"));
  }
  if (auto ok = out_.close(); !ok) return sylo::core::traj_fail(placed(ok.error(), false));
  return {};
}

}  // namespace kelm::structure
