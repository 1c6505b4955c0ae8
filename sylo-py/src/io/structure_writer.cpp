// PyStructureWriter: single frames written as PDB or GRO files on a
// topology template, stamped with a header that names the frame.
#include <malloc.h>
#include <sys/stat.h>

#include <cmath>
#include <iterator>

#include "binding/args.hpp"
#include "io/classes.hpp"
#include "io/writers.hpp"
#include "kelm/structure/content.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/projection.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/compression.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/io/frame_checks.hpp"

namespace sylo::py {

namespace ks = kelm::structure;
using core::TrajError;
using core::TrajResult;

namespace {

// The squares are summed in double, so a large or tiny float neither overflows nor vanishes before
// the root is narrowed back to float.
float row_norm(float a, float b, float c) {
  return static_cast<float>(std::sqrt(static_cast<double>(a) * a + static_cast<double>(b) * b +
                                      static_cast<double>(c) * c));
}

// Each row of the matrix is one box vector, and its length is the row's norm: a row (3, 4, 0)
// gives 5.
std::array<float, 3> matrix_lengths(const ks::BoxMatrix& m) {
  return {row_norm(m[0][0], m[0][1], m[0][2]), row_norm(m[1][0], m[1][1], m[1][2]),
          row_norm(m[2][0], m[2][1], m[2][2])};
}

// The comparison is exact and case-sensitive, so a caller must pass the format key already in
// lower case.
bool is_pdb_family(std::string_view f) {
  return f == "pdb" || f == "pdb-strict" || f == "brk" || f == "ent";
}

// What a text format's first lines show is called in a refusal.
std::string_view shown_text_format(std::string_view format) {
  // The article is part of each value because the refusal puts it straight before the word "file",
  // as in "holds a PDB file".
  static constexpr std::pair<std::string_view, std::string_view> kWhat[] = {
      {"pdb", "a PDB"},   {"gro", "a GRO"},          {"cif", "an mmCIF"},        {"g96", "a Gromos96"},
      {"xyz", "an XYZ"},  {"txyz", "a Tinker XYZ"},  {"lammps", "a LAMMPS data"}};
  for (const auto& [k, what] : kWhat)
    if (k == format) return what;
  // A format without an entry still reads as a sentence: "holds a text file".
  return "a text";
}

// --- Python methods -------------------------------------------------------

PyObject* structure_writer_open(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"topology_path", true}, {"n_atoms", true}, {"topology_format", false}}};
    auto a = bind("PyStructureWriter.open()", params, args, kw);
    std::string path = arg_req("topology_path", a[0], to_path);
    std::uint64_t n_atoms = arg_req("n_atoms", a[1], to_u64);
    std::optional<std::string> format = arg_opt("topology_format", a[2], to_string);
    // Refused before the template is read: no frame could be laid on zero atoms, and the file need
    // not be opened to tell.
    if (n_atoms == 0) throw_runtime_error("n_atoms must be > 0");
    auto tmpl = load_structure_template(path, format, n_atoms);
    // The kind of failure is partly recovered from the message: both texts searched for here are
    // composed in load_structure_template, so a change of wording there has to be made here too,
    // or the error would be raised as a different type.
    if (!tmpl) {
      // The path's state first (none there, a folder), as from_file tells
      // it; then a format no reader takes, a ValueError as there.
      const bool unknown = tmpl.error().message().starts_with("unsupported input format") ||
                           tmpl.error().message().find(" by its first bytes, not ") != std::string::npos;
      // If this call returns, the path itself gave no reason for a refusal, and the error that was
      // read is raised below.
      if (tmpl.error().is(TrajError::Kind::Io) || unknown) refuse_unopenable_input(path);
      if (unknown) raise_unknown_format(tmpl.error().to_string());
      raise_traj_error(tmpl.error());
    }
#ifdef __GLIBC__
    ::malloc_trim(0);  // the full records read and dropped go back to the system
#endif
    // The atom count is kept beside the template because each write shapes its coordinates by it;
    // load_structure_template has already checked that the two agree.
    return create_instance<PyStructureWriterClass>(
        StructureWriterPayload{std::move(*tmpl), n_atoms, path});
  });
}

PyObject* structure_writer_write(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 6> params{{{"path", true},
                                                  {"coords", true},
                                                  {"box_lengths", false},
                                                  {"box_matrix", false},
                                                  {"frame_index", false},
                                                  {"time_ps", false}}};
    auto a = bind("PyStructureWriter.write_structure()", params, args, kw);
    std::string path = arg_req("path", a[0], to_path);
    PyObject* coords = float32_array_arg("coords", a[1], 2);
    // An absent box argument becomes a null pointer, which is how the box check below tells it
    // from an array.
    PyObject* box_lengths = is_absent(a[2]) ? nullptr : float32_array_arg("box_lengths", a[2], 1);
    PyObject* box_matrix = is_absent(a[3]) ? nullptr : float32_array_arg("box_matrix", a[3], 2);
    std::uint64_t frame_index = arg_or("frame_index", a[4], to_u64, std::uint64_t{0});
    // The time is read as a Python number in double and narrowed to float, so the title shows the
    // float's value.
    std::optional<float> time =
        arg_opt("time_ps", a[5], [](PyObject* o) { return static_cast<float>(to_double(o)); });

    auto w = use_instance<PyStructureWriterClass>(self);
    std::vector<core::Float3> rows = py_extract_atom_xyz(coords, w->n_atoms);
    // Set by the box check; its inverse is passed on as keep_template_box, so it settles whether
    // the template's own matrix may stand in for a missing frame box.
    bool no_box = false;
    core::FrameBox box = py_check_box_args(box_lengths, box_matrix, &no_box);
    if (auto refused = core::compressed_output_refusal(path))
      raise_unknown_format(TrajError::invalid(std::move(*refused)).to_string());
    // The extension comes back trimmed and in lower case, so "A.PDB" and "a.pdb" choose the same
    // writer.
    std::string ext = cleaned_extension(path);
    StructureKind kind;
    if (ext == "pdb" || ext == "ent") {
      kind = StructureKind::Pdb;
    } else {
      // Two different refusals are prepared: one for a name without a usable extension, which
      // quotes the path alone, and one that names the extension found.
      if (ext != "gro") {
        const std::string told =
            ext.empty() ? fmt::format("{} has no extension to name the format to write: "
                                      "write_structure writes .pdb, .ent and .gro files",
                                      path)
                        : fmt::format("unsupported structure output extension: .{} for {}: "
                                      "write_structure writes .pdb, .ent and .gro files; write the "
                                      "other formats with pack_write_output",
                                      ext, path);
        // A folder given as the file is that, whatever its name.
        if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          refuse_unopenable_input(path);
        raise_unknown_format(TrajError::invalid(told).to_string());
      }
      kind = StructureKind::Gro;
    }
    // This route passes no velocities. A failure leaves through raise_output_error, so the lines
    // after it run only for a frame that was published.
    if (auto ok = write_structure_frame(path, w->tmpl, rows, box, kind, frame_index, time,
                                        std::nullopt, !no_box);
        !ok)
      raise_output_error(path, ok.error());
    // Counted after the write has succeeded, so a refused frame does not add to it.
    ++w->written;
    // One slot a format, PDB first and GRO second. The outer optional tells whether the names were
    // examined yet, the inner one whether there is something to warn of; the examination is done
    // once, while the warning is given at each write.
    auto& cut = w->names_cut[kind == StructureKind::Pdb ? 0 : 1];
    if (!cut) cut = ks::structure_names_cut(w->tmpl, kind == StructureKind::Pdb ? "pdb" : "gro");
    if (*cut) warn_user(**cut);
    Py_RETURN_NONE;
  });
}

}  // namespace

// The kind has to survive the translation: raise_output_error and open() look at the path itself
// when the kind is Io, and report the message as it is otherwise.
TrajError structure_error_to_core(const ks::StructureError& e) {
  using K = ks::StructureError::Kind;
  switch (e.kind()) {
    case K::Io:
      return TrajError::io(e.message());
    case K::Parse:
      return TrajError::parse(e.message());
    // Leaves the switch for the shared return below, which also serves as the function's last
    // return.
    case K::InvalidData:
      break;
  }
  return TrajError::invalid(e.message());
}

// An empty result stands both for no extension and for one that is not valid UTF-8, so callers
// handle the two alike.
std::string cleaned_extension(std::string_view path) {
  auto ext = ks::path_extension(path);
  // The valid prefix must span the whole extension; one bad byte makes it shorter, and the
  // extension is dropped rather than put into a message or compared.
  if (!ext || ks::utf8_valid_prefix(*ext) != ext->size()) return {};
  return core::ascii_lower(core::unicode_trim(*ext));
}

// Settles the format key, refuses topologies before the file is opened, reads the structure, and
// then checks its atom count. When the read fails, the error is replaced by a more telling one
// where the file's content explains it: first a binary trajectory, then text of another format.
TrajResult<ks::CompactStructure> load_structure_template(
    const std::string& topology_path, const std::optional<std::string>& topology_format,
    std::uint64_t expected_atoms) {
  std::string format;
  // A format made of blanks counts as not given. One that is given wins over the file's name, and
  // " PDB " becomes "pdb".
  if (topology_format && !core::unicode_trim(*topology_format).empty()) {
    format = core::ascii_lower(core::unicode_trim(*topology_format));
  } else {
    // A name that gives no key leaves the format empty, and the read below is still tried with it.
    format = ks::structure_format_key(topology_path).value_or("");
  }
  // A topology holds no structure to lay frames on: the refusal names the
  // formats taken and the routes that write a topology's system.
  const auto takes = [] {
    // Built on demand, since the list of readable formats is needed only when a refusal is
    // composed.
    return fmt::format("a template is a structure file of one of: {}",
                       ks::structure_readable_format_names());
  };
  // Judged by the format key alone, not by the file's content; an empty text means the key is not
  // one of these topologies.
  const std::string_view topology = format == "prmtop" || format == "parm7" ||
                                            format == "top" || format == "topo"
                                        ? "an AMBER topology (prmtop)"
                                    : format == "psf" || format == "xpsf" || format == "vpsf"
                                        ? "a PSF topology"
                                        : "";
  // The doubled braces are fmt's escapes: the message shows single ones around the dict.
  if (!topology.empty())
    return core::traj_fail(TrajError::parse(fmt::format(
        "unsupported input format: {}: {} is {}, which holds no structure to write frames on; "
        "{}. Write the frames of a system read from it (PySystem.from_file) with "
        "pack_write_output({{**system.atom_table(), \"coords\": coords}}, \"pdb\", path, 1.0, "
        "False, 0.0, False, False) (\"gro\" with scale 0.1, \"cif\" and its other formats "
        "alike), or write one frame so and open the writer on that file",
        format, topology_path, topology, takes())));
  ks::StructureReadOptions opts;
  opts.format = format;
  auto s = ks::structure_read_file(topology_path, opts);
  if (!s) {
    // A binary trajectory under a text structure's name (its bytes no
    // text) holds no structure to lay frames on: what its first bytes show
    // is told.
    if (const ks::FileContent c = s.error().kind() == ks::StructureError::Kind::Io
                                      ? ks::structure_file_content(topology_path)
                                      : ks::FileContent::Unreadable;
        ks::file_content_is_trajectory(c))
      return core::traj_fail(TrajError::parse(fmt::format(
          "{} holds {} by its first bytes, not the {} structure its name or format gives, and "
          "no structure to write frames on: open it with open_trajectory_auto(path, system); {}",
          topology_path, ks::file_content_description(c), format, takes())));
    // The plain translation of the read error is the fallback. It gives way when the text shows
    // another format, but PDB text under "ent" or "pdbqt" is no such mismatch, as those names are
    // PDB-like themselves.
    core::TrajError e = structure_error_to_core(s.error());
    // Text whose first records show another format than the name gives.
    if (s.error().kind() == ks::StructureError::Kind::Parse)
      if (const auto shown = ks::structure_file_text_format(topology_path);
          shown && *shown != format && !(*shown == "pdb" && (format == "ent" || format == "pdbqt")))
        return core::traj_fail(TrajError::parse(fmt::format(
            "{} holds {} file by its first bytes, not the {} structure its name or format gives: "
            "give topology_format=\"{}\" (the {} reader: {})",
            topology_path, shown_text_format(*shown),
            format, *shown, format, s.error().message())));
    // The path is added only where the reader's message does not hold it already, so it is not
    // told twice.
    if (!ks::structure_format_readable(format) && e.message().starts_with("unsupported input format"))
      e = TrajError::parse(
          e.message().find(topology_path) == std::string::npos
              ? fmt::format("{} for {}; {}", e.message(), topology_path, takes())
              : fmt::format("{}; {}", e.message(), takes()));
    return core::traj_fail(std::move(e));
  }
  // write_structure_frame later compares the template's size with the rows; checking here makes a
  // wrong template fail at open() instead of at the first frame.
  if (s->atoms.size() != expected_atoms)
    return core::traj_fail(TrajError::mismatch(
        fmt::format("topology atom count {} does not match trajectory atom count {}",
                    s->atoms.size(), expected_atoms)));
  // A file without TER records: its molecules as from_file numbers them,
  // which a PDB parts its chains by.
  if (s->ter_after.empty() && !s->atoms.empty())
    if (auto sys = ks::structure_project_into_system(*s);
        sys && sys->molecule_id.size() == s->atoms.size())
      for (std::size_t i = 0; i < s->atoms.size(); ++i)
        s->atoms[i].mol_id = static_cast<std::int32_t>(sys->molecule_id[i]);
  // The structure is moved from here, so the count check and the numbering of molecules have to
  // come before.
  return ks::CompactStructure::from(std::move(*s));
}

// Frame 3 at 2.5 ps gives "kelm-md frame 3 time_ps=2.5"; without a time the title ends after the
// number.
std::string structure_frame_title(std::uint64_t frame_index, std::optional<float> time_ps) {
  std::string title = fmt::format("kelm-md frame {}", frame_index);
  if (!time_ps) return title;
  // Writers refuse a time that is not finite before this is reached.
  std::string v = fmt::format("{:.6f}", *time_ps);
  while (v.back() == '0') v.pop_back();
  // The point stops the loop above from eating zeros of the whole part: 10.000000 becomes "10."
  // and then "10", not "1".
  if (v.back() == '.') v.pop_back();
  return title + " time_ps=" + v;
}

namespace {

// A rendered PDB or GRO text stamped with the header that names the frame
// (a GRO file's atom lines gain the velocities when given), taken a piece
// at a time and written to a staged file at `path` through a buffer of
// about 1 MiB; the file is made at the first piece (a refused frame makes
// none) and published once it is whole.
class StampedPublisher {
 public:
  // The path is kept by reference and the velocities as a view, so both must outlive the
  // publisher. The title is composed once here and used by either format's header.
  StampedPublisher(const std::string& path, std::string_view format, bool unit_cell_missing,
                   std::uint64_t frame_index, std::optional<float> time_ps,
                   std::optional<std::span<const core::Float3>> velocities)
      : path_(path), pdb_(is_pdb_family(format)), unit_cell_missing_(unit_cell_missing),
        title_(structure_frame_title(frame_index, time_ps)), velocities_(velocities) {}

  // The renderer calls this with pieces cut at arbitrary places. PDB text goes through unchanged
  // after its header, while GRO text is taken apart into lines because its title is replaced and
  // its atom lines may grow.
  ks::StructResult<void> take(std::string_view piece) {
    if (!stream_) {
      auto stream = ks::AtomicFileStream::open(path_);
      if (!stream) return std::unexpected(stream.error());
      stream_.emplace(std::move(*stream));
      // GRO text is checked for spilling after each line, so the buffer passes kPiece by no more
      // than one line, which this margin is meant to hold.
      buf_.reserve(kPiece + 256);
      if (pdb_) {
        buf_ += "HEADER    GENERATED BY KELM-MD FRAMES\n";
        buf_ += "TITLE     " + title_ + "\n";
        buf_ += "REMARK     Generated by kelm-md frames\n";
        if (unit_cell_missing_)
          buf_ += "REMARK     Unit cell missing; CRYST1 set to unitary values\n";
      }
    }
    // An empty piece opens the file but does not count as output, so a renderer that gives nothing
    // else is still refused in finish().
    if (piece.empty()) return {};
    given_ = true;
    if (pdb_) {
      buf_ += piece;
      return spill(false);
    }
    // The lines after the title, each ending in LF; atom lines (after the
    // count line) gain the velocities, nm/ps. A line a piece leaves open
    // is finished by the next.
    while (!piece.empty()) {
      // Pieces "ab" and "c\nd" give the line "abc" and leave "d" waiting in open_line_.
      const auto nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        open_line_ += piece;
        break;
      }
      // A line that lies whole within the piece is handed on as a view, without a copy through
      // open_line_.
      if (open_line_.empty()) {
        line(piece.substr(0, nl));
      } else {
        open_line_ += piece.substr(0, nl);
        line(open_line_);
        open_line_.clear();
      }
      piece.remove_prefix(nl + 1);
      if (auto ok = spill(false); !ok) return ok;
    }
    return {};
  }

  // Call once, after the last piece. The test of given_ comes first because stream_ is empty until
  // take() has run; a given piece implies an open stream. Only the commit publishes, so leaving
  // earlier publishes nothing.
  TrajResult<void> finish() {
    if (!given_)
      return core::traj_fail(TrajError::invalid(
          pdb_ ? "canonical pdb writer produced empty output"
               : "canonical gro writer produced empty output"));
    // A last line without LF is still owed; line() ends it with one.
    if (!open_line_.empty()) {
      line(open_line_);
      open_line_.clear();
    }
    if (auto ok = spill(true); !ok) return core::traj_fail(structure_error_to_core(ok.error()));
    if (auto ok = stream_->commit(); !ok) return core::traj_fail(structure_error_to_core(ok.error()));
    return {};
  }

 private:
  // 2^20 bytes, that is 1,048,576.
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  void line(std::string_view text) {
    const std::size_t i = lines_++;
    if (i == 0) {
      // The renderer's own title is dropped for the one that names the frame, cut to 79
      // characters.
      buf_ += ks::first_chars("Generated by " + title_, 79);
      buf_ += '\n';
      return;
    }
    // A CR left at the end would stand between the coordinates and the velocity columns.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    buf_ += text;
    if (velocities_ && i >= 2 && i - 2 < velocities_->size()) {
      // The factor 0.1 turns lengths into nm: 12.5 is written as "  1.2500", eight columns wide.
      const core::Float3& v = (*velocities_)[i - 2];
      fmt::format_to(std::back_inserter(buf_), "{:8.4f}{:8.4f}{:8.4f}", v.x * 0.1f, v.y * 0.1f,
                     v.z * 0.1f);
    }
    buf_ += '\n';
  }

  // Unless forced, waits until the buffer holds at least kPiece bytes, so that the file sees few
  // large writes.
  ks::StructResult<void> spill(bool always) {
    if (!always && buf_.size() < kPiece) return {};
    if (auto ok = stream_->write(buf_); !ok) return ok;
    buf_.clear();
    return {};
  }

  const std::string& path_;
  const bool pdb_, unit_cell_missing_;
  const std::string title_;
  const std::optional<std::span<const core::Float3>> velocities_;
  std::optional<ks::AtomicFileStream> stream_;
  // open_line_ carries the unfinished end of a GRO line from one take() to the next.
  std::string buf_, open_line_;
  std::size_t lines_ = 0;
  bool given_ = false;
};

}  // namespace

// The template is not const: its box is replaced while the frame is rendered and put back on
// return, so two calls must not use one template at the same time. The coordinates come from
// `rows`, and success returns the path.
TrajResult<std::string> write_structure_frame(const std::string& path,
                                              ks::CompactStructure& tmpl,
                                              std::span<const core::Float3> rows,
                                              const core::FrameBox& box, StructureKind kind,
                                              std::uint64_t frame_index,
                                              std::optional<float> time_ps,
                                              std::optional<std::span<const core::Float3>> velocities,
                                              bool keep_template_box) {
  // The structure writers refuse a value their format cannot hold.
  if (auto refused = io::io_time_refusal(time_ps)) return core::traj_fail(std::move(*refused));
  if (tmpl.size() != rows.size())
    return core::traj_fail(TrajError::mismatch(
        fmt::format("structure atom count {} does not match coordinate count {}", tmpl.size(),
                    rows.size())));
  // Dropped before the checks below, so velocities of a wrong count do not refuse a PDB.
  if (kind != StructureKind::Gro) velocities.reset();  // PDB holds none
  if (velocities) {
    if (velocities->size() != rows.size())
      return core::traj_fail(TrajError::mismatch(
          fmt::format("velocity atom count {} does not match coordinate count {}",
                      velocities->size(), rows.size())));
    // Checked with the same factor 0.1 that the publisher writes them with, so the test is on the
    // numbers that go into the columns.
    if (auto refused = io::io_rows_refusal(io::forms::kGroVelocity, io::forms::kGroVelocity,
                                           *velocities, 0.1f))
      return core::traj_fail(std::move(*refused));
  }
  // The frame's box is set on the template; it is the template's again
  // afterwards.
  ks::StructureData& out = tmpl.rest();
  // Restores the template's box in its destructor, so the early returns below, and an exception
  // too, leave the template as it was.
  struct KeptBox {
    ks::StructureData& data;
    std::optional<ks::BoxMatrix> matrix;
    std::array<float, 3> lengths;
    ~KeptBox() {
      data.box_matrix = matrix;
      data.box = lengths;
    }
  } kept{out, out.box_matrix, out.box};
  bool unit_cell_missing = false;
  // The box is chosen in this order: the frame's own, then the template's matrix if allowed, then
  // a placeholder by format. The matrix is cleared for an orthorhombic box, or the template's old
  // one would remain beside the new lengths.
  if (auto* o = box.as_orthorhombic()) {
    out.box_matrix.reset();
    out.box = {o->lx, o->ly, o->lz};
  } else if (auto* t = box.as_triclinic()) {
    ks::BoxMatrix m{
        {{t->m[0], t->m[1], t->m[2]}, {t->m[3], t->m[4], t->m[5]}, {t->m[6], t->m[7], t->m[8]}}};
    out.box_matrix = m;
    out.box = matrix_lengths(m);
  } else if (kept.matrix && keep_template_box) {
    // The matrix is still in place, so only the lengths are made to agree with it. A template that
    // has lengths but no matrix goes to the branches below.
    out.box = matrix_lengths(*kept.matrix);
  } else if (kind == StructureKind::Pdb) {
    // The unit cell of 1, 1, 1 is a placeholder, and the flag makes the publisher say so in a
    // REMARK line.
    out.box_matrix.reset();
    out.box = {1.0f, 1.0f, 1.0f};
    unit_cell_missing = true;
  } else {
    // A GRO file gets zero lengths where the frame has no box.
    out.box_matrix.reset();
    out.box = {0.0f, 0.0f, 0.0f};
  }
  const std::string format = kind == StructureKind::Pdb ? "pdb" : "gro";
  ks::StructureWriteOptions opts;
  opts.add_box_sides = kind == StructureKind::Pdb;
  opts.box_sides_fix = 0.0f;
  // CONECT records are asked for only where the template has bonds to list.
  opts.write_conect = kind == StructureKind::Pdb && !out.bonds.empty();
  opts.hexadecimal_indices = false;
  // The text is stamped and written to a staged file as it is made, and
  // published once whole, so a failure to write it leaves what stood at the
  // path byte for byte. A frame a PDB cannot hold is refused, not turned
  // into mmCIF.
  StampedPublisher publisher(path, format, unit_cell_missing, frame_index, time_ps, velocities);
  // Captures the publisher by reference, which holds because the rendering ends within this
  // function.
  const ks::TextSpill spill = [&](std::string_view piece) { return publisher.take(piece); };
  auto made = ks::structure_render_pieces(tmpl, rows, ks::OutputSpec{path, format, std::nullopt},
                                          opts, spill);
  if (!made) {
    std::string_view why = made.error().message();
    // The renderer's advice to use mmcif does not suit this route, which writes PDB and GRO; the
    // ending is cut off and .gro is named instead.
    if (kind == StructureKind::Pdb && made.error().kind() == ks::StructureError::Kind::InvalidData &&
        why.ends_with("; use mmcif")) {
      why.remove_suffix(std::string_view("; use mmcif").size());
      return core::traj_fail(TrajError::invalid(fmt::format(
          "structure output for '{}' does not fit PDB columns ({}); write the frame as .gro",
          path, why)));
    }
    return core::traj_fail(structure_error_to_core(made.error()));
  }
  // Reached only when the whole text was rendered; after a failed rendering the publisher goes
  // away without a commit.
  if (auto ok = publisher.finish(); !ok) return core::traj_fail(ok.error());
  return path;
}

// The table is static because Python keeps pointers into it for as long as the type lives; the
// entry of nulls ends it.
PyMethodDef* PyStructureWriterClass::methods() {
  static PyMethodDef m[] = {
      {"open", KWFN(structure_writer_open), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
       "open(topology_path, n_atoms, topology_format=None)\n--\n\n"},
      {"write_structure", KWFN(structure_writer_write), METH_VARARGS | METH_KEYWORDS,
       "write_structure($self, path, coords, box_lengths=None, box_matrix=None, frame_index=0, "
       "time_ps=None)\n--\n\n"},
      structure_writer_close_def,
      structure_writer_enter_def,
      structure_writer_exit_def,
      {nullptr, nullptr, 0, nullptr},
  };
  return m;
}

}  // namespace sylo::py
