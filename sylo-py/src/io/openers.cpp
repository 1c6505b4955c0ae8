/*
 * Turns a path, a system and an optional format name into an open trajectory reader for Python.
 * The format comes from the given name, else from the path's extension, else from what the file
 * holds; open_kind then runs the matching reader. When a reader fails, the file's first bytes are
 * looked at again and another format found there leads the message. The openers for a single
 * format skip the naming step and go to open_kind directly. The system's box and atom count travel
 * along for the AMBER text readers.
 */
#include "io/openers.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "io/classes.hpp"
#include "io/mol2_frames.hpp"
#include "kelm/structure/content.hpp"
#include "sylo/core/compression.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/io/amber_traj.hpp"
#include "sylo/io/cpt.hpp"
#include "sylo/io/dcd.hpp"
#include "sylo/io/frame_checks.hpp"
#include "sylo/io/g96_traj.hpp"
#include "sylo/io/gro_traj.hpp"
#include "sylo/io/h5md.hpp"
#include "sylo/io/lammps_dump.hpp"
#include "sylo/io/mdtraj_h5.hpp"
#include "sylo/io/netcdf.hpp"
#include "sylo/io/pdb_traj.hpp"
#include "sylo/io/tng.hpp"
#include "sylo/io/trr.hpp"
#include "sylo/io/xtc.hpp"
#include "sylo/io/xyz_traj.hpp"

namespace sylo::py {

namespace {

using kelm::structure::FileContent;

// The name a reader kind goes by in messages.
std::string_view reader_label(ReaderKind kind) {
  // PDBQT files are opened with the Pdb kind, so their messages say PDB too; a kind without a case
  // gets the general word.
  switch (kind) {
    case ReaderKind::Dcd: return "DCD";
    case ReaderKind::Xtc: return "XTC";
    case ReaderKind::Gro: return "GRO";
    case ReaderKind::Gromos96: return "Gromos96";
    case ReaderKind::H5md: return "H5MD";
    case ReaderKind::MdtrajH5: return "MDTraj HDF5";
    case ReaderKind::Tng: return "TNG";
    case ReaderKind::Cpt: return "GROMACS checkpoint";
    case ReaderKind::Trr: return "TRR";
    case ReaderKind::Pdb: return "PDB";
    case ReaderKind::Xyz: return "XYZ";
    case ReaderKind::Tinker: return "Tinker XYZ";
    case ReaderKind::LammpsDump: return "LAMMPS dump";
    case ReaderKind::AmberRestart: return "AMBER restart";
    case ReaderKind::Mdcrd: return "mdcrd";
    case ReaderKind::Netcdf: return "NetCDF";
    case ReaderKind::Mol2: return "mol2";
    default: return "trajectory";
  }
}

// What a file that a reader failed to open holds by its first bytes, where
// that is another format than the reader's: the format and the way to open
// it; empty otherwise (the reader's own failure then stands alone).
std::string other_content_hint(ReaderKind kind, const std::string& path) {
  // The content is looked up from the path, apart from the reader that failed, so the hint does
  // not depend on how far that reader came.
  const FileContent c = kelm::structure::structure_file_content(path);
  // AMBER's text readers name the text formats they meet themselves.
  const bool amber_text = kind == ReaderKind::AmberRestart || kind == ReaderKind::Mdcrd;
  // A binary reader's failure on text or an empty file says what the file is.
  const bool binary = kind == ReaderKind::Xtc || kind == ReaderKind::Trr ||
                      kind == ReaderKind::Dcd || kind == ReaderKind::Tng ||
                      kind == ReaderKind::Cpt || kind == ReaderKind::Netcdf ||
                      kind == ReaderKind::H5md || kind == ReaderKind::MdtrajH5;
  // For a text reader an empty file goes on to the default case of the switch below.
  if (binary && c == FileContent::Empty) return fmt::format("{} is empty, not {}", path, reader_label(kind));
  if (amber_text && (c == FileContent::Prmtop || c == FileContent::OldPrmtop ||
                     c == FileContent::Psf || c == FileContent::CharmmCrd || c == FileContent::Mol2))
    return {};
  // kind is the reader the content calls for and format its name for open_trajectory_auto. An
  // empty what falls back to the general description of the content. An empty opener leaves
  // open_trajectory_auto as the only advice, as for mol2, which has no method of its own on
  // PyTrajectory.
  struct Way {
    ReaderKind kind;
    std::string_view what, opener, format;
  };
  std::optional<Way> way;
  switch (c) {
    case FileContent::Xtc: way = Way{ReaderKind::Xtc, {}, "open_xtc", "xtc"}; break;
    case FileContent::Trr: way = Way{ReaderKind::Trr, {}, "open_trr", "trr"}; break;
    case FileContent::Dcd: way = Way{ReaderKind::Dcd, {}, "open_dcd", "dcd"}; break;
    case FileContent::Tng: way = Way{ReaderKind::Tng, {}, "open_tng", "tng"}; break;
    case FileContent::Cpt: way = Way{ReaderKind::Cpt, {}, "open_cpt", "cpt"}; break;
    case FileContent::Netcdf: way = Way{ReaderKind::Netcdf, {}, "open_netcdf", "nc"}; break;
    case FileContent::AmberRestart:
      way = Way{ReaderKind::AmberRestart, {}, "open_inpcrd", "rst7"};
      break;
    case FileContent::Mdcrd: way = Way{ReaderKind::Mdcrd, {}, "open_mdcrd", "mdcrd"}; break;
    case FileContent::Mol2: way = Way{ReaderKind::Mol2, {}, {}, "mol2"}; break;
    case FileContent::Hdf5: {
      const auto h5 = io::io_h5_content(path);
      // For the NetCDF reader the message below would call a NetCDF-4 file "not NetCDF", so that
      // reader's own error is left to stand.
      if (!h5) {
        // HDF5 of neither layout: NetCDF-4, which AMBER does not write.
        if (kind == ReaderKind::Netcdf) return {};
        return fmt::format(
            "{} holds a NetCDF-4 (HDF5-based) file, not {}: convert it to the 64-bit offset form "
            "(nccopy -k 2 in.nc out.nc) and open that with PyTrajectory.open_netcdf(path, system)",
            path, reader_label(kind));
      }
      way = *h5 == io::H5Content::H5md
                ? Way{ReaderKind::H5md, "an H5MD trajectory", "open_h5md", "h5md"}
                : Way{ReaderKind::MdtrajH5, "an MDTraj HDF5 trajectory", {}, "h5"};
      break;
    }
    case FileContent::Prmtop:
    case FileContent::OldPrmtop:
    case FileContent::Psf:
    case FileContent::CharmmCrd:
      return fmt::format(
          "{} holds {}, not {}, and no frames to stream: read it with PySystem.from_file and open "
          "the trajectory beside it",
          path, kelm::structure::file_content_description(c), reader_label(kind));
    // Text is sorted in steps. The AMBER text readers keep their own error, and a binary reader is
    // told when the first lines show no format. A format of frames then names its opener, while
    // mmCIF and LAMMPS data files are sent to PySystem.from_file. Text that fits none of these
    // gives no hint.
    case FileContent::Text:
      if (amber_text) return {};
      if (binary) {
        if (const auto shown = kelm::structure::structure_file_text_format(path); !shown)
          return fmt::format("{} holds text of no format its first lines tell, not {}", path,
                             reader_label(kind));
      }
      if (const auto shown = kelm::structure::structure_file_text_format(path)) {
        // The text formats of frames, by the format their first lines show.
        static constexpr std::pair<std::string_view, Way> kText[] = {
            {"pdb", {ReaderKind::Pdb, "a PDB file", "open_pdb", "pdb"}},
            {"gro", {ReaderKind::Gro, "a GRO file", "open_gro", "gro"}},
            {"g96", {ReaderKind::Gromos96, "a Gromos96 file", "open_g96", "g96"}},
            {"xyz", {ReaderKind::Xyz, "an XYZ file", "open_xyz", "xyz"}},
            {"txyz", {ReaderKind::Tinker, "a Tinker XYZ file", {}, "arc"}}};
        // The keys differ, so at most one entry sets way; a format outside the table leaves it
        // empty and goes on to the structure formats below.
        for (const auto& [key, text_way] : kText)
          if (key == *shown) way = text_way;
        if (way) break;
      }
      // An empty optional compares unequal to both names, so text of no known format needs no test
      // of its own here.
      if (const auto shown = kelm::structure::structure_file_text_format(path);
          shown == "cif" || shown == "lammps") {
        return fmt::format(
            "{} holds {} by its first bytes, not {}, and no frames to stream: read it with "
            "PySystem.from_file and open the trajectory beside it",
            path, shown == "cif" ? "an mmCIF file" : "a LAMMPS data file", reader_label(kind));
      }
      return {};
    // Only content with a restart hint is named here; for the rest the reader's error stands
    // alone.
    default:
      if (const std::string_view h = kelm::structure::file_content_restart_hint(c); !h.empty())
        return fmt::format("{} is {}", path, h);
      return {};
  }
  // Each break out of the switch has set way, so it is read without a check. A reader that failed
  // on its own format, such as the XTC reader on a damaged XTC file, gets no hint.
  if (way->kind == kind) return {};
  const std::string what(way->what.empty() ? kelm::structure::file_content_description(c)
                                           : way->what);
  // With run.xtc holding TRR frames, the advice reads: open it with PyTrajectory.open_trr(path,
  // system) or open_trajectory_auto(path, system, format="trr"). The opener part carries its own "
  // or ", so leaving it out still gives a whole sentence.
  return fmt::format("{} holds {} by its first bytes, not {}: open it with {}"
                     "open_trajectory_auto(path, system, format=\"{}\")",
                     path, what, reader_label(kind),
                     way->opener.empty()
                         ? std::string()
                         : fmt::format("PyTrajectory.{}(path, system) or ", way->opener),
                     way->format);
}

// A reader's failure to open a file; where the file's content shows another
// format, that format and the way to open it come first.
[[noreturn]] void raise_open_failure(ReaderKind kind, const std::string& path,
                                     const core::TrajError& e) {
  // Without a hint the reader's error is raised as it is. With one, the message is the hint
  // followed by the reader's label and its own words in brackets, and it goes out through
  // raise_unknown_format instead of raise_traj_error.
  const std::string hint = other_content_hint(kind, path);
  if (hint.empty()) raise_traj_error(e);
  raise_unknown_format(core::TrajError::parse(
      fmt::format("{} (the {} reader: {})", hint, reader_label(kind), e.message())).to_string());
}

// Takes the result of a reader that comes as a unique_ptr and turns it into a pointer to the base
// class. A failure raises here, so open_kind has no error results to handle. This overload is the
// more specialised one, so it is chosen over the next for pointer results.
template <class R>
std::unique_ptr<core::FrameSource> boxed(ReaderKind kind, const std::string& path,
                                         core::TrajResult<std::unique_ptr<R>>&& r) {
  if (!r) raise_open_failure(kind, path, r.error());
  return std::move(*r);
}
// Takes a reader returned by value and moves it to the heap, so that both styles of open function
// end in the same owning pointer.
template <class R>
std::unique_ptr<core::FrameSource> boxed(ReaderKind kind, const std::string& path,
                                         core::TrajResult<R>&& r) {
  if (!r) raise_open_failure(kind, path, r.error());
  return std::make_unique<R>(std::move(*r));
}

// Raises when the content has a restart hint and returns without effect otherwise. It has to run
// before the AMBER restart reader is tried, or that reader's parse failure would be reported in
// place of the program the file belongs to.
void refuse_foreign_restart(const std::string& path) {
  const std::string_view hint =
      kelm::structure::file_content_restart_hint(kelm::structure::structure_file_content(path));
  if (!hint.empty())
    raise_traj_error(core::TrajError::parse(fmt::format("{} is {}", path, hint)));
}

// `topology` decides what a tiny AMBER text file's counts cannot tell, and
// gives its box to an AMBER text file that holds none.
TrajectoryReader open_kind(ReaderKind kind, const std::string& path, float length_scale,
                           std::size_t system_atoms, const TopologyBox& topology = {}) {
  // The path's state and compression are checked before a reader runs, so their messages come
  // ahead of a parse failure. open_trajectory_by_format has made both checks by the time it calls
  // here, but the openers for a single format rely on these.
  refuse_unopenable_input(path);
  refuse_compressed_input(path);
  // length_scale reaches only the DCD reader, system_atoms only the mdcrd reader, and topology
  // only the AMBER restart and mdcrd readers. The other kinds ignore them, so callers may pass
  // defaults there.
  switch (kind) {
    case ReaderKind::Dcd:
      return {kind, boxed(kind, path, io::io_dcd_open(path, length_scale)), path};
    case ReaderKind::Xtc:
      return {kind, boxed(kind, path, io::io_xtc_open(path)), path};
    case ReaderKind::Gro:
      return {kind, boxed(kind, path, io::io_gro_open(path)), path};
    case ReaderKind::Gromos96:
      return {kind, boxed(kind, path, io::io_g96_open(path)), path};
    case ReaderKind::H5md:
      return {kind, boxed(kind, path, io::io_h5md_open(path)), path};
    case ReaderKind::MdtrajH5:
      return {kind, boxed(kind, path, io::io_mdtraj_h5_open(path)), path};
    case ReaderKind::Tng:
      return {kind, boxed(kind, path, io::io_tng_open(path)), path};
    case ReaderKind::Cpt:
      return {kind, boxed(kind, path, io::io_cpt_open(path)), path};
    case ReaderKind::Trr:
      return {kind, boxed(kind, path, io::io_trr_open(path)), path};
    case ReaderKind::Pdb:
      return {kind, boxed(kind, path, io::io_pdb_traj_open(path)), path};
    case ReaderKind::Xyz:
      return {kind, boxed(kind, path, io::io_xyz_traj_open(path)), path};
    case ReaderKind::Tinker:
      return {kind, boxed(kind, path, io::io_xyz_traj_open(path, io::XyzLayout::Tinker)), path};
    case ReaderKind::LammpsDump:
      return {kind, boxed(kind, path, io::io_lammps_dump_open(path)), path};
    // When the content is NetCDF, the returned kind is Netcdf too and not the one asked for, so
    // the kind stored with the reader matches the reader in use.
    case ReaderKind::AmberRestart:
      // A restart named as AMBER names its ASCII ones may hold NetCDF, or
      // be another program's restart that no reader here takes.
      if (io::io_amber_file_content(path) == io::AmberContent::Netcdf)
        return {ReaderKind::Netcdf, boxed(ReaderKind::Netcdf, path, io::io_netcdf_open(path)), path};
      refuse_foreign_restart(path);
      return {kind,
              boxed(kind, path,
                    io::io_amber_restart_open(path, topology.has_box, topology.box,
                                              topology.has_box_given, topology.triclinic)),
              path};
    // The mdcrd format records no atom count, so the count of the system is needed to tell where
    // one frame ends and the next begins.
    case ReaderKind::Mdcrd:
      return {kind,
              boxed(kind, path,
                    io::io_mdcrd_open(path, system_atoms, topology.has_box, topology.box,
                                      topology.has_box_given, topology.triclinic)),
              path};
    case ReaderKind::Netcdf:
      return {kind, boxed(kind, path, io::io_netcdf_open(path)), path};
    case ReaderKind::Mol2:
      return {kind, boxed(kind, path, open_mol2_frames(path)), path};
    default:
      break;
  }
  throw_runtime_error("unsupported: trajectory format not available in this build");
}

}  // namespace

// Starts from the system's has_box and an empty box, and fills the box only if its six numbers
// pass all tests. For {30, 30, 0, 90, 90, 90} the third edge is not above 0, so the box stays none
// while has_box keeps what the system says.
TopologyBox topology_box_of(const core::System& system) {
  TopologyBox t{system.has_box, core::FrameBox::none()};
  // A topology's box that makes no cell (zero or negative edges, angles of
  // no volume) is not given.
  if (system.topology_box) {
    const auto& c = *system.topology_box;
    const float cell[6] = {c[0], c[1], c[2], c[3], c[4], c[5]};
    const bool finite = std::all_of(c.begin(), c.end(), [](float v) { return std::isfinite(v); });
    // Three NaN angles set triclinic without giving a box: for {40, 40, 40, NaN, NaN, NaN} finite
    // is false, so t.box stays none and only the flag tells the AMBER readers about the shape.
    t.triclinic = std::isnan(c[3]) && std::isnan(c[4]) && std::isnan(c[5]);
    if (auto box = io::io_cell_box(cell);
        finite && box && c[0] > 0 && c[1] > 0 && c[2] > 0 && !io::io_cell_refusal(*box))
      t.box = *box;
  }
  return t;
}

namespace {

// Where the file is, for another process to open it as this one did.
TrajectoryOrigin origin_of(const std::string& path, std::string format, float length_scale) {
  // This form of absolute reports failure through ec instead of throwing, and the path is then
  // kept as given. A relative path would depend on the working directory, which another process
  // need not share.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return {ec ? path : abs.string(), std::move(format), length_scale};
}

// The shared body of the openers that take a path and a system only. kind picks the reader, while
// format is just what the origin records: open_pdbqt reads with the Pdb kind and records "pdbqt".
// The scale is 1 both for the reader and in the origin.
PyObject* open_method(ReaderKind kind, const char* format, const char* qualname, PyObject* args,
                      PyObject* kw) {
  static constexpr std::array<Param, 2> params{{{"path", true}, {"system", true}}};
  auto a = bind(qualname, params, args, kw);
  std::string path = arg_req("path", a[0], to_path);
  TopologyBox topology;
  // The shared handle to the system lives only inside the lambda. The box and the atom count are
  // taken out of it by value, and the Python object itself goes on to new_trajectory.
  const std::size_t atoms = with_arg("system", [&] {
    auto s = use_instance<PySystemClass>(a[1])->system.shared();
    topology = topology_box_of(*s);
    return s->n_atoms();
  });
  return new_trajectory(open_kind(kind, path, 1.0f, atoms, topology), a[1],
                        origin_of(path, format, 1.0f));
}

// Defines one entry point with the CPython keyword signature, its body run inside guard like the
// handwritten ones. A function made here also needs an entry in opener_method_defs to become a
// method.
#define OPENER(fn, kind, format, qual)                                       \
  PyObject* fn(PyObject*, PyObject* args, PyObject* kw) {                    \
    return guard([&] { return open_method(kind, format, qual, args, kw); }); \
  }
OPENER(open_xtc, ReaderKind::Xtc, "xtc", "PyTrajectory.open_xtc()")
OPENER(open_gro, ReaderKind::Gro, "gro", "PyTrajectory.open_gro()")
OPENER(open_g96, ReaderKind::Gromos96, "g96", "PyTrajectory.open_g96()")
OPENER(open_tng, ReaderKind::Tng, "tng", "PyTrajectory.open_tng()")
OPENER(open_h5md, ReaderKind::H5md, "h5md", "PyTrajectory.open_h5md()")
OPENER(open_cpt, ReaderKind::Cpt, "cpt", "PyTrajectory.open_cpt()")
OPENER(open_trr, ReaderKind::Trr, "trr", "PyTrajectory.open_trr()")
OPENER(open_pdb, ReaderKind::Pdb, "pdb", "PyTrajectory.open_pdb()")
OPENER(open_pdbqt, ReaderKind::Pdb, "pdbqt", "PyTrajectory.open_pdbqt()")
OPENER(open_xyz, ReaderKind::Xyz, "xyz", "PyTrajectory.open_xyz()")
OPENER(open_inpcrd, ReaderKind::AmberRestart, "inpcrd", "PyTrajectory.open_inpcrd()")
OPENER(open_mdcrd, ReaderKind::Mdcrd, "mdcrd", "PyTrajectory.open_mdcrd()")
OPENER(open_netcdf, ReaderKind::Netcdf, "netcdf", "PyTrajectory.open_netcdf()")

}  // namespace

// An argument left out gives nullopt and not 1, so each caller sets its own default and can still
// tell that none was given.
std::optional<float> length_scale_arg(const char* name, PyObject* o) {
  auto given = arg_opt(name, o, to_double);
  if (!given) return std::nullopt;
  // A scale of 0 or below, or one that is not a number, would leave no positions to read.
  const auto scale = static_cast<float>(*given);
  // The test is on the float and not on the double that was given: 1e-60 is above 0 as a double
  // but rounds to 0 as a float, so it is refused. The message shows the number as the caller wrote
  // it.
  if (!(std::isfinite(scale) && scale > 0.0f))
    throw_value_error(fmt::format("{} must be a finite number above 0, not {}", name, *given));
  return scale;
}

namespace {

// Stands apart from the macro because it takes length_scale. The system is looked up only to check
// the argument; 0 atoms and no topology are passed on, since the DCD case of open_kind uses
// neither. The scale goes into the origin as well, so that opening the file again gives the same
// positions.
PyObject* open_dcd(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"path", true}, {"system", true}, {"length_scale", false}}};
    auto a = bind("PyTrajectory.open_dcd()", params, args, kw);
    std::string path = arg_req("path", a[0], to_path);
    with_arg("system", [&] { return use_instance<PySystemClass>(a[1]); });
    float scale = length_scale_arg("length_scale", a[2]).value_or(1.0f);
    return new_trajectory(open_kind(ReaderKind::Dcd, path, scale, 0), a[1],
                          origin_of(path, "dcd", scale));
  });
}

// A .crd (or a file named as AMBER's) is read as what it holds: a restart,
// an mdcrd or NetCDF; CHARMM coordinates hold a structure and go to from_file.
TrajectoryReader open_amber_by_content(const std::string& path, const std::string& name,
                                       std::size_t system_atoms, const TopologyBox& topology) {
  // Content reported as Other is not refused at once. A replica's mdcrd is tried next, then a
  // restart of another program is named as such, and only then does the general error follow. The
  // topology is left out for NetCDF, whose case in open_kind does not use it.
  switch (io::io_amber_file_content(path)) {
    case io::AmberContent::Netcdf:
      return open_kind(ReaderKind::Netcdf, path, 1.0f, system_atoms);
    case io::AmberContent::Restart:
      return open_kind(ReaderKind::AmberRestart, path, 1.0f, system_atoms, topology);
    case io::AmberContent::Mdcrd:
      return open_kind(ReaderKind::Mdcrd, path, 1.0f, system_atoms, topology);
    case io::AmberContent::Other:
      break;
  }
  // A replica's mdcrd opens its frames with a REMD line.
  if (kelm::structure::structure_file_content(path) == FileContent::Mdcrd)
    return open_kind(ReaderKind::Mdcrd, path, 1.0f, system_atoms, topology);
  refuse_foreign_restart(path);
  throw_value_error(fmt::format(
      "{}: a .{} file holding neither an AMBER restart nor an mdcrd (CHARMM coordinates are a "
      "structure): read it with PySystem.from_file, or give a trajectory of the system",
      path, name));
}

// This is text for the refusal message only. Which names are taken is decided in
// trajectory_format_named, so a new format has to be added in both places.
const char* kFormatList =
    "dcd, xtc, gro, g96, cpt, h5md, h5, tng, trr, pdb, ent, pdbqt, xyz, arc"
    ", rst7, inpcrd, rst, restrt, ncrst, nc, ncdf, netcdf, mdcrd, crd, trj, amber"
    ", lammpstrj, dump, lammpsdump, mol2";

PyObject* open_trajectory_auto(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 5> params{{{"path", true},
                                                  {"system", true},
                                                  {"format", false},
                                                  {"length_scale", false},
                                                  {"has_box", false}}};
    auto a = bind("open_trajectory_auto()", params, args, kw);
    std::string path = arg_req("path", a[0], to_path);
    TopologyBox topology;
    // The box and the atom count are read out before the file is touched, so an argument that is
    // no system is reported ahead of a problem with the path.
    const std::size_t atoms = with_arg("system", [&] {
      auto s = use_instance<PySystemClass>(a[1])->system.shared();
      topology = topology_box_of(*s);
      return s->n_atoms();
    });
    auto format = arg_opt("format", a[2], to_string);
    auto scale = length_scale_arg("length_scale", a[3]);
    // The caller's word wins over the system's.
    const auto has_box = arg_opt("has_box", a[4], to_bool);
    // has_box alone looks the same whether the system or the caller set it; has_box_given lets the
    // AMBER readers tell the two apart. Without the argument both stay as topology_box_of left
    // them.
    if (has_box) {
      topology.has_box = has_box;
      topology.has_box_given = true;
    }
    TrajectoryReader reader = open_trajectory_by_format(path, format, scale, atoms, topology);
    // Resolved again because open_trajectory_by_format returns the reader without the name. The
    // origin thus keeps the resolved name and not the caller's spelling: format=" ENT " is
    // recorded as "pdb".
    const std::string name = resolve_trajectory_format_impl(path, format);
    // Only DCD applies a scale, so for other formats the origin records 1. A length_scale of 10
    // given with an XTC file is checked for its range and then has no effect.
    const float used = name == "dcd" ? scale.value_or(1.0f) : 1.0f;
    TrajectoryOrigin origin = origin_of(path, name, used);
    // Holds only what the caller said, and stays empty where the system's own has_box was used.
    origin.has_box = has_box;
    return new_trajectory(std::move(reader), a[1], std::move(origin));
  });
}

// Gives the format name without opening a reader. The content is read only where the name settles
// nothing, and an unknown format raises the same error as opening would.
PyObject* resolve_trajectory_format(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"path", true}, {"format", false}}};
    auto a = bind("resolve_trajectory_format()", params, args, kw);
    std::string path = arg_req("path", a[0], to_path);
    auto format = arg_opt("format", a[1], to_string);
    // A compressed file is refused here as opening it would be; a path that
    // names no regular file resolves by its name alone.
    if (auto c = core::compression_of_file(path))
      raise_unknown_format(core::compressed_input_message(path, *c));
    return make_str(resolve_trajectory_format_impl(path, format));
  });
}

// The table is static because a CPython function object keeps a pointer to its PyMethodDef. It has
// no closing null entry, as register_trajectory_functions walks it by its length. The text before
// the "--" line of each docstring is what CPython shows as the signature.
PyMethodDef g_opener_functions[] = {
    {"open_trajectory_auto", KWFN(open_trajectory_auto), METH_VARARGS | METH_KEYWORDS,
     "open_trajectory_auto(path, system, format=None, length_scale=None, has_box=None)\n--\n\n"},
    {"resolve_trajectory_format", KWFN(resolve_trajectory_format), METH_VARARGS | METH_KEYWORDS,
     "resolve_trajectory_format(path, format=None)\n--\n\n"},
};

}  // namespace

// METH_STATIC makes these static methods, so CPython passes null as the first parameter, which the
// functions leave unnamed. The list carries no closing null entry. Tinker, LAMMPS dump, mol2 and
// MDTraj HDF5 files have no method here and are opened through open_trajectory_auto.
std::vector<PyMethodDef> opener_method_defs() {
  const int flags = METH_VARARGS | METH_KEYWORDS | METH_STATIC;
  return {
      {"open_dcd", KWFN(open_dcd), flags, "open_dcd(path, system, length_scale=None)\n--\n\n"},
      {"open_xtc", KWFN(open_xtc), flags, "open_xtc(path, system)\n--\n\n"},
      {"open_gro", KWFN(open_gro), flags, "open_gro(path, system)\n--\n\n"},
      {"open_g96", KWFN(open_g96), flags, "open_g96(path, system)\n--\n\n"},
      {"open_tng", KWFN(open_tng), flags, "open_tng(path, system)\n--\n\n"},
      {"open_h5md", KWFN(open_h5md), flags, "open_h5md(path, system)\n--\n\n"},
      {"open_cpt", KWFN(open_cpt), flags, "open_cpt(path, system)\n--\n\n"},
      {"open_trr", KWFN(open_trr), flags, "open_trr(path, system)\n--\n\n"},
      {"open_pdb", KWFN(open_pdb), flags, "open_pdb(path, system)\n--\n\n"},
      {"open_pdbqt", KWFN(open_pdbqt), flags, "open_pdbqt(path, system)\n--\n\n"},
      {"open_xyz", KWFN(open_xyz), flags, "open_xyz(path, system)\n--\n\n"},
      {"open_inpcrd", KWFN(open_inpcrd), flags, "open_inpcrd(path, system)\n--\n\n"},
      {"open_mdcrd", KWFN(open_mdcrd), flags, "open_mdcrd(path, system)\n--\n\n"},
      {"open_netcdf", KWFN(open_netcdf), flags, "open_netcdf(path, system)\n--\n\n"},
  };
}

// Gives the name to look up, not yet checked against any list. A format of " XTC " becomes "xtc";
// a blank one counts as not given and the path's extension is used, which is empty where there is
// none.
std::string trajectory_format_candidate(const std::string& path,
                                        const std::optional<std::string>& format) {
  // Only the letters A to Z are changed, so the result does not depend on the locale and the bytes
  // of other UTF-8 characters stay whole.
  auto lower = [](std::string_view s) {
    std::string t(s);
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
  };
  if (format) {
    std::string_view t = core::unicode_trim(*format);
    if (!t.empty()) return lower(t);
  }
  return lower(core::format_extension(path).value_or(""));
}

// No reader decompresses: a compressed file is named as such whatever
// format was asked for or its name tells.
void refuse_compressed_input(const std::string& path) {
  if (auto c = core::compression_of_file(path))
    raise_unknown_format(core::TrajError::parse(core::compressed_input_message(path, *c)).to_string());
}

namespace {

// What a file of a format the trajectory readers do not take holds, and the
// way to read it; empty where the name tells nothing more.
std::string_view trajectory_refusal_hint(std::string_view c) {
  // The comparisons are exact, so the name has to come in lower case, as
  // trajectory_format_candidate gives it.
  if (c == "tpr")
    return "a GROMACS run input, which holds no frames: read the run's .xtc or .trr, convert with "
           "gmx trjconv -s topol.tpr -f traj.xtc -o out.xtc, or write the structure with gmx "
           "editconf -f topol.tpr -o conf.gro";
  if (c == "top")
    return "a topology, which holds no frames: read the system with PySystem.from_file (an AMBER "
           "one; a GROMACS .top converts with ParmEd) and open its trajectory beside it";
  if (c == "dms")
    return "a Desmond DMS file, which is not read: convert it with OpenMM's DesmondDMSFile and "
           "read the PDB written from it";
  if (c == "mmtf")
    return "an MMTF file, which is not read: convert it with chemfiles to .pdb or .cif and read "
           "that";
  // A name in this list is refused by itself: a non-empty hint keeps
  // resolve_trajectory_format_impl from looking at the content.
  for (std::string_view s : {"prmtop", "parm7", "psf", "cif", "pdbx", "mmcif", "pqr", "lmp",
                             "lammps", "lammps-data", "data", "txyz", "tinker", "brk", "itp"})
    if (c == s)
      return "a structure or topology, which holds no frames to stream: read it with "
             "PySystem.from_file and open the trajectory beside it";
  return {};
}

// The trajectory format a file's first bytes name.
std::string_view trajectory_format_of_content(FileContent c) {
  // The names go back to the opener without another check, so each has to be one that
  // open_trajectory_by_format can map. Plain text and structures give an empty name and are sorted
  // out by the caller.
  switch (c) {
    case FileContent::Netcdf:
      return "nc";
    case FileContent::Hdf5:
      return "h5";
    case FileContent::Xtc:
      return "xtc";
    case FileContent::Trr:
      return "trr";
    case FileContent::Dcd:
      return "dcd";
    case FileContent::Tng:
      return "tng";
    case FileContent::Cpt:
      return "cpt";
    case FileContent::AmberRestart:
      return "rst7";
    case FileContent::Mdcrd:
      return "mdcrd";
    case FileContent::Mol2:
      return "mol2";
    default:
      return {};
  }
}

// Why a file whose name names no trajectory format was not read, from what
// it holds.
std::string content_refusal_hint(const std::string& path, FileContent c,
                                 std::string_view candidate) {
  // A restart of another program is named first, then topologies and structures. The rest gets a
  // general hint, which is also told whether the path had an extension at all.
  if (const std::string_view h = kelm::structure::file_content_restart_hint(c); !h.empty())
    return fmt::format("{} is {}", path, h);
  switch (c) {
    case FileContent::Prmtop:
    case FileContent::OldPrmtop:
    case FileContent::Psf:
    case FileContent::CharmmCrd:
      return fmt::format(
          "{} holds {}, which holds no frames to stream: read it with PySystem.from_file and open "
          "the trajectory beside it",
          path, kelm::structure::file_content_description(c));
    default:
      return kelm::structure::file_content_unnamed_hint(
          c, !candidate.empty(), "pdb, pdbqt, gro, g96, xyz, arc, mdcrd, lammpstrj",
          "dcd, xtc, trr, tng, cpt, h5, h5md, nc");
  }
}

}  // namespace

namespace {

// The reader a format name (lower case) names; none for a name no reader
// takes.
std::optional<std::string> trajectory_format_named(const std::string& c) {
  // Names in this array stand for themselves, and the lines below map other spellings, such as
  // "dump" to "lammpstrj". Each result has to be a key of the kinds map in
  // open_trajectory_by_format, or one of "h5", "crd" and "amber", which are dealt with before that
  // map is used.
  static const char* known[] = {"dcd", "xtc",  "gro",   "g96", "cpt", "tng", "trr",
                                "pdb", "h5md", "pdbqt", "xyz", "arc", "h5",
                                // AMBER: restarts, NetCDF, mdcrd; crd and amber by content
                                "rst7", "inpcrd", "rst", "restrt", "ncrst", "nc", "ncdf",
                                "netcdf", "mdcrd", "crd", "trj", "amber", "mol2"};
  for (const char* k : known)
    if (c == k) return c;
  if (c == "ent") return "pdb";  // the PDB archive's name for its files
  if (c == "lammpstrj" || c == "dump" || c == "lammpsdump") return "lammpstrj";  // LAMMPS text dumps
  if (c == "crds") return "rst7";  // an AMBER restart by another name
  return std::nullopt;
}

}  // namespace

// Tells whether resolving will have to read the file, so that the path can be checked first. The
// conditions have to match those in resolve_trajectory_format_impl. For a path ending in .tpr the
// answer is false, since the name alone is enough to refuse it.
bool trajectory_format_by_content(const std::string& path,
                                  const std::optional<std::string>& format) {
  if (format && !core::unicode_trim(*format).empty()) return false;
  const std::string c = trajectory_format_candidate(path, format);
  return !trajectory_format_named(c) && trajectory_refusal_hint(c).empty();
}

// Tries the name first and then, only where no format was given and the name has no refusal hint,
// the content. A format of "foo" therefore ends in the error even if the file holds XTC frames,
// because the caller's word is not overruled by the content.
std::string resolve_trajectory_format_impl(const std::string& path,
                                           const std::optional<std::string>& format) {
  std::string c = trajectory_format_candidate(path, format);
  if (auto named = trajectory_format_named(c)) return *named;
  std::string hint(trajectory_refusal_hint(c));
  // A name that names nothing (a replica's numbered suffix, an extension no
  // reader knows) is read as what the file holds.
  const bool by_name = !format || core::unicode_trim(*format).empty();
  if (by_name && hint.empty()) {
    const FileContent content = kelm::structure::structure_file_content(path);
    // An HDF5 file that is neither H5MD nor MDTraj's is NetCDF-4.
    if (content == FileContent::Hdf5) return io::io_h5_content(path) ? "h5" : "nc";
    const std::string_view named = trajectory_format_of_content(content);
    if (!named.empty()) return std::string(named);
    // Text whose first records show a format of frames (a PDB named
    // frame.pdb.1, as cpptraj's trajout multi writes).
    if (content == FileContent::Text)
      if (const auto shown = kelm::structure::structure_file_text_format(path))
        for (const auto& [text, traj] : {std::pair{"pdb", "pdb"}, std::pair{"gro", "gro"},
                                          std::pair{"g96", "g96"}, std::pair{"xyz", "xyz"},
                                          std::pair{"txyz", "arc"}})
          if (*shown == text) return traj;
    // Reached when the content names no trajectory format either, so the error can say what the
    // file holds instead.
    hint = content_refusal_hint(path, content, c);
  }
  // An empty hint also drops the colon before it. The name is shown trimmed and in lower case, and
  // is empty between its quotes for a path without an extension.
  raise_unknown_format(
      fmt::format("unsupported trajectory format '{}' for {}{}{}; expected one of: {}", c, path,
                  hint.empty() ? "" : ": ", hint, kFormatList));
}

TrajectoryReader open_trajectory_by_format(const std::string& path,
                                           const std::optional<std::string>& format,
                                           std::optional<float> length_scale,
                                           std::size_t system_atoms, TopologyBox topology) {
  // A compressed file is named as such whatever its name holds before the
  // suffix (rem.crd.000.gz); a format no name or content tells is refused
  // next, as resolving it is.
  refuse_compressed_input(path);
  // A file whose content would tell its format: the path's state first.
  if (trajectory_format_by_content(path, format)) refuse_unopenable_input(path);
  std::string name = resolve_trajectory_format_impl(path, format);
  // This covers names settled by the format argument or the extension, which skipped the check
  // above. For those an unsupported format is reported before a problem with the path.
  refuse_unopenable_input(path);
  // Several names share a kind. "ncrst" goes straight to the NetCDF reader, while "rst7",
  // "inpcrd", "rst" and "restrt" go to the restart kind, which still turns to NetCDF if the file
  // holds that.
  static const std::map<std::string, ReaderKind> kinds = {
      {"dcd", ReaderKind::Dcd},      {"xtc", ReaderKind::Xtc},   {"gro", ReaderKind::Gro},
      {"g96", ReaderKind::Gromos96}, {"h5md", ReaderKind::H5md}, {"tng", ReaderKind::Tng},
      {"cpt", ReaderKind::Cpt},      {"trr", ReaderKind::Trr},   {"pdb", ReaderKind::Pdb},
      {"pdbqt", ReaderKind::Pdb},    {"xyz", ReaderKind::Xyz},   {"arc", ReaderKind::Tinker},
      {"rst7", ReaderKind::AmberRestart}, {"inpcrd", ReaderKind::AmberRestart},
      {"rst", ReaderKind::AmberRestart},  {"restrt", ReaderKind::AmberRestart},
      {"ncrst", ReaderKind::Netcdf},      {"nc", ReaderKind::Netcdf},
      {"ncdf", ReaderKind::Netcdf},       {"netcdf", ReaderKind::Netcdf},
      {"mdcrd", ReaderKind::Mdcrd},       {"trj", ReaderKind::Mdcrd},
      {"lammpstrj", ReaderKind::LammpsDump}, {"mol2", ReaderKind::Mol2}};
  // An .h5 file is H5MD or MDTraj's layout, told by what it holds.
  if (name == "h5") {
    const auto content = io::io_h5_content(path);
    // The H5MD kind serves only to word the error here. The hint added on the way can name what
    // the file does hold, such as a NetCDF-4 file that needs converting.
    if (!content) raise_open_failure(ReaderKind::H5md, path, content.error());
    return open_kind(*content == io::H5Content::H5md ? ReaderKind::H5md : ReaderKind::MdtrajH5,
                     path, 1.0f, system_atoms);
  }
  // Neither name tells which AMBER reader fits, so the content decides. This has to come before
  // the lookup below: the map holds neither name, and at would throw std::out_of_range.
  if (name == "crd" || name == "amber")
    return open_amber_by_content(path, name, system_atoms, topology);
  ReaderKind kind = kinds.at(name);
  return open_kind(kind, path, kind == ReaderKind::Dcd ? length_scale.value_or(1.0f) : 1.0f,
                   system_atoms, topology);
}

void register_trajectory_functions(PyObject* module) {
  // Taken by reference so that the address passed on is that of the static entry and not of a copy
  // that ends with each turn of the loop.
  for (auto& f : g_opener_functions) py_module_add_function(module, &f);
}

}  // namespace sylo::py
