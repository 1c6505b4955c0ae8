// PyFrameEditor.run: copies a range of frames, or one frame, of a trajectory
// file into a new trajectory or into PDB/GRO files built on the topology.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "binding/args.hpp"
#include "binding/converters.hpp"
#include "io/classes.hpp"
#include "io/openers.hpp"
#include "io/writers.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/projection.hpp"
#include "sylo/core/compression.hpp"
#include "sylo/core/utf8.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/engine/sources.hpp"
#include "sylo/io/trr.hpp"

namespace sylo::py {

namespace ks = kelm::structure;
using core::TrajError;
using core::TrajResult;

namespace {

enum class EditorKind : std::uint8_t { Pdb, Gro, Dcd, Xtc, H5md, Tng, Trr };

std::optional<EditorKind> editor_kind(std::string_view ext) {
  static constexpr std::pair<std::string_view, EditorKind> table[] = {
      {"pdb", EditorKind::Pdb}, {"ent", EditorKind::Pdb},   {"gro", EditorKind::Gro},
      {"dcd", EditorKind::Dcd}, {"xtc", EditorKind::Xtc},   {"h5md", EditorKind::H5md},
      {"tng", EditorKind::Tng}, {"trr", EditorKind::Trr}};
  for (const auto& [e, k] : table)
    if (e == ext) return k;
  return std::nullopt;
}

bool is_structure(EditorKind k) { return k == EditorKind::Pdb || k == EditorKind::Gro; }

using Extras = WriterExtras;

// What of a frame an output kind keeps besides positions, box, time and step.
Extras kept_extras(EditorKind k);

// The output's format as its warnings name it.
std::string_view kind_label(EditorKind k) {
  switch (k) {
    case EditorKind::Pdb:
      return "PDB";
    case EditorKind::Gro:
      return "GRO";
    case EditorKind::Dcd:
      return "DCD";
    case EditorKind::Xtc:
      return "XTC";
    case EditorKind::H5md:
      return "H5MD";
    case EditorKind::Tng:
      return "TNG";
    case EditorKind::Trr:
      return "TRR";
  }
  return "trajectory";
}

WriterKind writer_kind(EditorKind k) {
  switch (k) {
    case EditorKind::Dcd:
      return WriterKind::Dcd;
    case EditorKind::Xtc:
      return WriterKind::Xtc;
    case EditorKind::H5md:
      return WriterKind::H5md;
    case EditorKind::Tng:
      return WriterKind::Tng;
    default:
      return WriterKind::Trr;
  }
}

Extras kept_extras(EditorKind k) {
  if (k == EditorKind::Gro) return {.velocities = true};
  if (k == EditorKind::Pdb) return {};
  return writer_holds(writer_kind(k));
}

// Device and inode of an existing file, to keep outputs off the input.
struct FileId {
  dev_t dev;
  ino_t ino;
};
std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}
bool is_same_file(const std::optional<FileId>& input, const std::string& path) {
  if (!input) return false;
  auto id = file_id(path);
  return id && id->dev == input->dev && id->ino == input->ino;
}
std::string same_file_message(const std::string& path) {
  return fmt::format("output path '{}' is the input trajectory; choose another output path", path);
}

// A frame to write, with its frame number in the input.
struct EditorFrame : engine::CollectedFrame {
  std::uint64_t source = 0;
};

EditorFrame extract_frame(const core::FrameChunk& c, std::size_t i, std::uint64_t source) {
  EditorFrame f{engine::engine_chunk_frame(c, i), source};
  // A step no output can hold gives way to the frame number.
  if (f.step && *f.step < 0) f.step.reset();
  return f;
}

// The frame's step as outputs write it: the file's, else its frame number.
std::uint64_t output_step(const EditorFrame& f) {
  return f.step ? static_cast<std::uint64_t>(*f.step) : f.source;
}

std::string frame_label(const EditorFrame& f) {
  return f.step ? fmt::format("frame {} (step {})", f.source, *f.step)
                : fmt::format("frame {}", f.source);
}

// A TNG file holds the blocks its first frame has, each at the frames that
// have it where the writer can lay them out as GROMACS reads them. What the
// copy does about a block the frames do not all hold: dropped from the
// frames after a first frame without it, or, once the writer cannot lay out
// a frame without it (or its frames with it before a frame with every
// block), the copy is made again without it.
struct TngBlocks {
  bool declared = false;
  bool velocities = false, forces = false;
  bool drop_velocities = false, drop_forces = false;
  std::uint64_t later_velocities = 0, later_forces = 0;  // dropped after a first frame without
  std::string first;                                     // the first frame written
  // The frame that made a copy again, and whether its frames without the
  // block (else those with it) could not be laid out.
  std::optional<std::pair<std::string, bool>> lacking_velocities, lacking_forces;
};

std::vector<core::Float3> rows_of(const EditorFrame& f) {
  std::vector<core::Float3> rows(f.coords.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = {f.coords[i].x, f.coords[i].y, f.coords[i].z};
  return rows;
}

core::FrameChunkBuilder frame_builder(std::size_t n_atoms, std::size_t frames, Extras extras) {
  auto b = core::FrameChunkBuilder::with_capacity(n_atoms, frames);
  b.include_box = true;
  b.include_time = true;
  b.include_velocities = extras.velocities;
  b.include_forces = extras.forces;
  b.include_lambda = extras.lambda;
  return b;
}

// The records of a TRR input, and those without positions (velocities or
// forces at steps of their own) that go with the frames chosen: every one
// for the whole file; for a run of frames, those from the first frame's
// record to the last's; for frames apart, those at a chosen frame's step
// beside its record.
struct TrrInput {
  io::TrrRecords records;
  std::vector<std::size_t> frames;  // the record of each frame
  std::vector<std::size_t> kept;    // records without positions, in file order

  void choose(std::uint64_t begin, std::uint64_t stop, std::uint64_t step, bool whole) {
    const auto& heads = records.heads();
    std::vector<bool> take(heads.size(), false);
    const auto beside = [&](std::size_t r) {
      const auto same = [&](std::size_t j) {
        return !heads[j].positions && heads[j].step == heads[r].step;
      };
      for (std::size_t j = r; j-- > 0 && same(j);) take[j] = true;
      for (std::size_t j = r + 1; j < heads.size() && same(j); ++j) take[j] = true;
    };
    stop = std::min<std::uint64_t>(stop, frames.size());
    if (whole) {
      take.assign(heads.size(), true);
    } else if (begin < stop && step == 1) {
      for (std::size_t j = frames[begin]; j <= frames[stop - 1]; ++j) take[j] = true;
      beside(frames[begin]);
      beside(frames[stop - 1]);
    } else {
      for (std::uint64_t k = begin; k < stop; k += step) beside(frames[k]);
    }
    kept.clear();
    for (std::size_t j = 0; j < heads.size(); ++j)
      if (take[j] && !heads[j].positions) kept.push_back(j);
  }
};

TrrInput trr_input(const std::string& path) {
  TrrInput in{unwrap(io::io_trr_open_records(path)), {}, {}};
  const auto& heads = in.records.heads();
  for (std::size_t j = 0; j < heads.size(); ++j)
    if (heads[j].positions) in.frames.push_back(j);
  return in;
}

// One run's output side: where frames go and what has been written.
struct Output {
  std::string path;
  EditorKind kind;
  ks::CompactStructure* tmpl = nullptr;  // structure kinds (each frame written on it)
  std::size_t n_atoms = 0;
  std::uint64_t expected = 0;
  std::optional<FileId> input;
  std::vector<std::string> outputs;
  std::unique_ptr<TrajectoryWriter> writer;
  TngBlocks tng;
  bool copy_again = false;  // a frame lacks a block the TNG output declared
  std::optional<std::string> names_cut;  // structure kinds: names their columns cut
  TrrInput* trr = nullptr;    // a TRR input
  std::size_t next_kept = 0;  // its next kept record without positions to write
  // Frames whose velocities, forces or (nonzero) lambda the output cannot hold.
  std::uint64_t left_out_velocities = 0, left_out_forces = 0, left_out_lambda = 0;
  // The first frame copied without a time into an output that then holds
  // its step x 1 ps (XTC, TRR, TNG, H5MD), said once; whether a frame
  // before it had a time (an H5MD output then holds that time).
  std::optional<std::string> step_time;
  bool time_given = false;

  // Counts what of the frame the output's format drops.
  void count_left_out(const EditorFrame& f) {
    const Extras holds = kept_extras(kind);
    if (f.velocities && !holds.velocities) ++left_out_velocities;
    if (f.forces && !holds.forces) ++left_out_forces;
    // A lambda of 0 is what files without free-energy runs hold: nothing is lost.
    if (f.lambda && *f.lambda != 0.0f && !holds.lambda) ++left_out_lambda;
  }

  [[nodiscard]] TrajResult<void> create_writer(std::uint64_t expected_frames) {
    auto w = trajectory_writer_create(writer_kind(kind), path, n_atoms, expected_frames);
    if (!w) return core::traj_fail(w.error());
    writer = std::move(*w);
    outputs.push_back(path);
    return {};
  }

  // Whether the TNG output takes the frame's velocities and forces.
  std::pair<bool, bool> tng_takes(const EditorFrame& f) {
    TngBlocks& t = tng;
    const bool v = f.velocities && !t.drop_velocities, fo = f.forces && !t.drop_forces;
    if (!t.declared) {
      t.declared = true;
      t.velocities = v;
      t.forces = fo;
      t.first = frame_label(f);
      return {v, fo};
    }
    if (v && !t.velocities) ++t.later_velocities;
    if (fo && !t.forces) ++t.later_forces;
    return {t.velocities && v, t.forces && fo};
  }

  [[nodiscard]] TrajResult<void> write_trajectory_frame(const EditorFrame& f) {
    bool take_v = true, take_f = true;
    if (kind == EditorKind::Tng) {
      std::tie(take_v, take_f) = tng_takes(f);
      if (copy_again) return {};
    }
    if (auto ok = write_records_before(record_of(f.source)); !ok) return ok;
    std::vector<core::Float3> rows = rows_of(f);
    WriterFrame wf;
    wf.coords = rows;
    wf.box = f.box;
    wf.step = output_step(f);
    wf.time = f.time;
    const Extras holds = kept_extras(kind);
    take_v = take_v && holds.velocities;
    take_f = take_f && holds.forces;
    if (f.velocities && take_v) wf.velocities = std::span<const core::Float3>(*f.velocities);
    if (f.forces && take_f) wf.forces = std::span<const core::Float3>(*f.forces);
    if (kept_extras(kind).lambda) wf.lambda = f.lambda;
    auto written = writer->write_frame(wf);
    if (written) note_time(f, wf.step);
    if (written || kind != EditorKind::Tng) return written;
    // A frame the TNG writer cannot lay out without a block the output
    // holds, or after frames whose stride of it passes the frame: the copy
    // is made again without that block.
    const std::string& why = written.error().message();
    for (const auto& [what, drop, lacking] :
         {std::tuple{"velocities", &tng.drop_velocities, &tng.lacking_velocities},
          std::tuple{"forces", &tng.drop_forces, &tng.lacking_forces}}) {
      const bool lacks = why.find(fmt::format("lacks {}", what)) != std::string::npos;
      if (*drop || (!lacks && why.find(fmt::format("would read {} next", what)) == std::string::npos))
        continue;
      *drop = copy_again = true;
      *lacking = {frame_label(f), lacks};
      return {};
    }
    return written;
  }

  void note_time(const EditorFrame& f, std::uint64_t step) {
    if (f.time) {
      time_given = true;
      return;
    }
    if (step_time || !writer_times_by_step(writer_kind(kind))) return;
    const std::string held = step_time_held(step, kind == EditorKind::H5md && time_given);
    step_time = fmt::format(
        "{} output: {} has no time, so {} holds {}, as it does for every frame copied without one",
        kind_label(kind), frame_label(f), path, held);
  }

  // The input record of frame `source` (past the records found, the end).
  std::size_t record_of(std::uint64_t source) const {
    return trr && source < trr->frames.size() ? trr->frames[source] : SIZE_MAX;
  }

  // A TRR output takes the kept records without positions that lie before
  // record `limit` of the input, each as it stands.
  [[nodiscard]] TrajResult<void> write_records_before(std::size_t limit) {
    if (kind != EditorKind::Trr || !trr) return {};
    for (; next_kept < trr->kept.size() && trr->kept[next_kept] < limit; ++next_kept) {
      auto rec = trr->records.read(trr->kept[next_kept]);
      if (!rec) return core::traj_fail(rec.error());
      WriterFrame wf;
      wf.positions = false;
      wf.box = rec->box;
      wf.step = static_cast<std::uint64_t>(std::max<std::int32_t>(rec->step, 0));
      wf.time = rec->time;
      wf.lambda = rec->lambda;
      if (rec->velocities) wf.velocities = std::span<const core::Float3>(*rec->velocities);
      if (rec->forces) wf.forces = std::span<const core::Float3>(*rec->forces);
      if (auto ok = writer->write_frame(wf); !ok) return ok;
    }
    return {};
  }

  // Starts the output over, for a copy made again.
  void restart() {
    writer.reset();
    outputs.clear();
    copy_again = false;
    next_kept = 0;
    left_out_velocities = left_out_forces = left_out_lambda = 0;
    step_time.reset();
    time_given = false;
    tng.declared = false;
    tng.later_velocities = tng.later_forces = 0;
  }

  // What the output left out of what the frames hold.
  std::vector<std::string> warnings() const {
    std::vector<std::string> w;
    for (const auto& [count, field, what] :
         {std::tuple{left_out_velocities, "velocities", "velocities"},
          std::tuple{left_out_forces, "forces", "forces"},
          std::tuple{left_out_lambda, "lambda_value", "lambda values"}})
      if (count > 0)
        w.push_back(fmt::format("{} output holds no {}: the {} of {} frame{} were left out",
                                kind_label(kind), field, what, count, count == 1 ? "" : "s"));
    if (names_cut) w.push_back(*names_cut);
    if (step_time) w.push_back(*step_time);
    if (trr && kind != EditorKind::Trr && !trr->kept.empty()) {
      std::size_t v = 0, fo = 0;
      for (std::size_t j : trr->kept) {
        v += trr->records.heads()[j].velocities;
        fo += trr->records.heads()[j].forces;
      }
      const std::size_t n = trr->kept.size();
      w.push_back(fmt::format(
          "{} output holds no records without positions: the {} record{} of velocities or forces "
          "alone ({} with velocities, {} with forces) {} left out",
          kind_label(kind), n, n == 1 ? "" : "s", v, fo, n == 1 ? "was" : "were"));
    }
    if (kind != EditorKind::Tng) return w;
    for (const auto& [lacking, later, what] :
         {std::tuple{&tng.lacking_velocities, tng.later_velocities, "velocities"},
          std::tuple{&tng.lacking_forces, tng.later_forces, "forces"}}) {
      if (*lacking && (*lacking)->second)
        w.push_back(fmt::format(
            "TNG output holds no {0}: at {1} the frames without {0} cannot be laid out as GROMACS "
            "reads a TNG file (frames without {0} lie within runs of frames at one step, after "
            "a frame with them)",
            what, (*lacking)->first));
      else if (*lacking)
        w.push_back(fmt::format(
            "TNG output holds no {0}: at {1} the frames with {0} cannot be laid out as GROMACS "
            "reads a TNG file (a run's frames with {0} come at one stride up to its next frame "
            "with every block)",
            what, (*lacking)->first));
      else if (later > 0)
        w.push_back(fmt::format(
            "TNG output holds no {0}: the first frame written, {1}, has none, and a TNG file "
            "holds the blocks of its first frame; the {0} of {2} later frame{3} were left out",
            what, tng.first, later, later == 1 ? "" : "s"));
    }
    return w;
  }

  // DCD, XTC, H5MD and TRR are flushed; TNG is closed. The file is then
  // closed here, so that a failure to finish it is reported.
  [[nodiscard]] TrajResult<void> finish_writer() {
    if (auto ok = write_records_before(SIZE_MAX); !ok) return ok;
    if (auto ok = writer->flush(); !ok) return ok;
    return writer->close();
  }

  [[nodiscard]] TrajResult<void> write_as_structure(const std::string& target,
                                                    const EditorFrame& f) {
    if (!is_structure(kind))
      return core::traj_fail(
          TrajError::invalid("trajectory output requested from structure writer"));
    if (is_same_file(input, target))
      return core::traj_fail(TrajError::invalid(same_file_message(target)));
    std::optional<std::span<const core::Float3>> velocities;
    if (kind == EditorKind::Gro && f.velocities) velocities = *f.velocities;
    auto written = write_structure_frame(
        target, *tmpl, rows_of(f), f.box,
        kind == EditorKind::Pdb ? StructureKind::Pdb : StructureKind::Gro, f.source, f.time,
        velocities);
    if (!written) return core::traj_fail(written.error());
    outputs.push_back(std::move(*written));
    return {};
  }

  std::string series_path(std::uint64_t source) const {
    if (expected == 1) return path;
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto ext = ks::path_extension(name);
    std::string stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
    if (stem.empty()) stem = "frame";
    return fmt::format("{}{}_{}.{}", dir, stem, source,
                       ext ? core::ascii_lower(*ext) : std::string());
  }

  TrajResult<void> write(const EditorFrame& f) {
    count_left_out(f);
    if (is_structure(kind)) return write_as_structure(series_path(f.source), f);
    return write_trajectory_frame(f);
  }

  [[nodiscard]] TrajResult<void> write_single(const EditorFrame& f) {
    count_left_out(f);
    if (is_structure(kind)) return write_as_structure(path, f);
    if (auto ok = create_writer(1); !ok) return ok;
    if (auto ok = write_trajectory_frame(f); !ok) return ok;
    return finish_writer();
  }
};

EditorFrame read_frame_at(TrajectoryReader& reader, std::uint64_t index, Extras extras) {
  const std::array<std::size_t, 1> at{static_cast<std::size_t>(index)};
  engine::IndexedFrameSource frames(reader, at, 1);
  auto builder = frame_builder(reader.n_atoms(), 1, extras);
  if (unwrap(frames.read_chunk(1, builder)) == 0)
    throw_value_error(fmt::format("frame index {} is out of range", index));
  return extract_frame(unwrap(builder.finish()), 0, index);
}

// Writes frames begin, begin+step, ... below end; the output is made when the
// first frame has been read. Stops short when the output must be made again
// (out.copy_again).
[[nodiscard]] TrajResult<std::uint64_t> copy_frame_range(TrajectoryReader& reader,
                                                         std::uint64_t begin, std::uint64_t end,
                                                         std::uint64_t step, std::size_t chunk,
                                                         Extras extras, Output& out) {
  const std::size_t c = std::max<std::size_t>(chunk, 1);
  engine::IndexedFrameSource frames(reader, engine::FrameRange{begin, end, step}, c);
  auto builder = frame_builder(reader.n_atoms(), c, extras);
  std::uint64_t written = 0;
  for (;;) {
    auto n = frames.read_chunk(c, builder);
    if (!n) return core::traj_fail(n.error());
    if (*n == 0) break;
    auto ch = builder.finish();
    if (!ch) return core::traj_fail(ch.error());
    if (written == 0 && !is_structure(out.kind))
      if (auto ok = out.create_writer(out.expected); !ok) return core::traj_fail(ok.error());
    for (std::size_t i = 0; i < ch->n_frames; ++i, ++written) {
      if (auto ok = out.write(extract_frame(*ch, i, frames.sources()[written])); !ok)
        return core::traj_fail(ok.error());
      if (out.copy_again) return written;
    }
    builder.recycle(std::move(*ch));
  }
  if (written > 0 && !is_structure(out.kind))
    if (auto ok = out.finish_writer(); !ok) return core::traj_fail(ok.error());
  return written;
}

// Frames from the reader's position: the count the file declares where it
// has one, else counted by reading.
std::uint64_t count_frames(TrajectoryReader& reader, std::size_t chunk) {
  if (auto h = reader.n_frames_hint()) return *h;
  return unwrap(engine::engine_count_frames(reader, chunk));
}

Ref selection_range_dict(std::uint64_t begin, std::uint64_t end, std::uint64_t step) {
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "mode", make_str("range"));
  dict_set(d.get(), "begin", make_uint(begin));
  dict_set(d.get(), "end", make_uint(end));
  dict_set(d.get(), "step", make_uint(step));
  return d;
}

Ref selection_single_dict(std::uint64_t index) {
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "mode", make_str("single"));
  dict_set(d.get(), "index", make_uint(index));
  return d;
}

PyObject* editor_run(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 11> params{{{"topology_path", true},
                                                   {"traj_path", true},
                                                   {"out_path", true},
                                                   {"begin", false},
                                                   {"end", false},
                                                   {"step", false},
                                                   {"index", false},
                                                   {"topology_format", false},
                                                   {"traj_format", false},
                                                   {"traj_length_scale", false},
                                                   {"chunk_frames", false}}};
    auto a = bind("PyFrameEditor.run()", params, args, kw);
    std::string topology_path = arg_req("topology_path", a[0], to_path);
    std::string traj_path = arg_req("traj_path", a[1], to_path);
    std::string out_path = arg_req("out_path", a[2], to_path);
    std::uint64_t begin = arg_or("begin", a[3], to_u64, std::uint64_t{0});
    std::optional<std::uint64_t> end = arg_opt("end", a[4], to_u64);
    std::uint64_t step = arg_or("step", a[5], to_u64, std::uint64_t{1});
    std::optional<std::uint64_t> index = arg_opt("index", a[6], to_u64);
    std::optional<std::string> topology_format = arg_opt("topology_format", a[7], to_string);
    std::optional<std::string> traj_format = arg_opt("traj_format", a[8], to_string);
    std::optional<float> length_scale = length_scale_arg("traj_length_scale", a[9]);
    std::optional<std::uint64_t> chunk_frames = arg_opt("chunk_frames", a[10], to_u64);

    const std::string topo_fmt = trajectory_format_candidate(topology_path, topology_format);
    if (topo_fmt != "pdb" && topo_fmt != "ent" && topo_fmt != "pdbqt" && topo_fmt != "gro") {
      // A name that names no format: the path's state first (none there,
      // a folder), as the trajectory openers tell it.
      if (trajectory_format_by_content(topology_path, topology_format))
        refuse_unopenable_input(topology_path);
      if (auto err = ks::structure_compressed_file_error(topology_path))
        raise_unknown_format(err->message());
      raise_unknown_format(
          topo_fmt.empty()
              ? fmt::format("topology format must be pdb, ent, pdbqt, or gro: {} names no format",
                            topology_path)
              : fmt::format("topology format must be pdb, ent, pdbqt, or gro, not '{}': {}",
                            core::capped_value(topo_fmt), topology_path));
    }
    refuse_compressed_input(traj_path);
    if (trajectory_format_by_content(traj_path, traj_format)) refuse_unopenable_input(traj_path);
    const std::string traj_fmt = resolve_trajectory_format_impl(traj_path, traj_format);
    // An output of a format not written is an UnknownFormatError (a ValueError).
    if (auto refused = core::compressed_output_refusal(out_path)) raise_unknown_format(*refused);
    const std::string ext = cleaned_extension(out_path);
    auto kind = editor_kind(ext);
    if (!kind) raise_unknown_format(fmt::format("unsupported output extension: .{}", ext));

    // A trajectory output over the file being read would truncate it before it
    // is read; structure outputs are checked path by path as they are written.
    const std::optional<FileId> input = file_id(traj_path);
    if (!is_structure(*kind) && is_same_file(input, out_path))
      throw_value_error(same_file_message(out_path));

    auto sys = ks::system_from_structure_file(topology_path, std::string_view(topo_fmt));
    if (!sys) {
      if (sys.error().kind() == ks::StructureError::Kind::Io) refuse_unopenable_input(topology_path);
      raise_traj_error(structure_error_to_core(sys.error()));
    }
    const std::size_t n_atoms = sys->n_atoms();

    TrajectoryReader reader = open_trajectory_by_format(traj_path, traj_fmt, length_scale, n_atoms);
    if (reader.n_atoms() != n_atoms)
      throw_runtime_error(
          core::io_system_atoms_mismatch_text(reader.n_atoms(), n_atoms, reader.origin()));
    const std::size_t chunk = chunk_frames ? std::max<std::size_t>(*chunk_frames, 1)
                                           : chunk_frames_for_atoms(reader.n_atoms());

    std::optional<ks::CompactStructure> tmpl;
    if (is_structure(*kind))
      tmpl = unwrap(load_structure_template(topology_path, topo_fmt, n_atoms));

    Output out;
    out.path = out_path;
    out.kind = *kind;
    out.tmpl = tmpl ? &*tmpl : nullptr;
    // A TRR input's records without positions: copied to a TRR output,
    // counted as left out by the others.
    std::optional<TrrInput> trr_in;
    if (traj_fmt == "trr") {
      trr_in.emplace(trr_input(traj_path));
      out.trr = &*trr_in;
    }
    if (tmpl)
      out.names_cut = ks::structure_names_cut(*tmpl, *kind == EditorKind::Pdb ? "pdb" : "gro");
    out.n_atoms = n_atoms;
    out.input = input;
    // Every extra is read, so that what the output cannot hold is reported.
    const Extras extras{.velocities = true, .forces = true, .lambda = true};

    // A failure to make the output raises the OSError of its cause.
    const auto copied = [&](TrajResult<std::uint64_t>&& r) {
      if (!r) raise_output_error(out_path, r.error());
      return *r;
    };
    Ref selection;
    Ref total_frames = Ref::borrow(Py_None);
    std::uint64_t written = 0;
    const char* output_mode = is_structure(*kind) ? "single_structure" : "trajectory";
    if (index) {
      EditorFrame f = read_frame_at(reader, *index, extras);
      out.expected = 1;
      if (trr_in) trr_in->choose(*index, *index + 1, 1, false);
      if (auto ok = out.write_single(f); !ok) raise_output_error(out_path, ok.error());
      selection = selection_single_dict(*index);
      written = 1;
    } else {
      std::uint64_t stop;
      if (end) {
        if (step == 0) throw_value_error("step must be >= 1");
        if (begin >= *end) throw_value_error("begin frame is greater than or equal to end frame");
        stop = *end;
      } else {
        stop = count_frames(reader, chunk);
        unwrap(reader.rewind());
        if (stop == 0) throw_value_error("trajectory has no frames");
        if (step == 0) throw_value_error("step must be >= 1");
        if (begin >= stop) throw_value_error("begin frame is greater than or equal to end frame");
        total_frames = make_uint(stop);
      }
      out.expected = (stop - begin - 1) / step + 1;
      if (trr_in) trr_in->choose(begin, stop, step, !end && begin == 0 && step == 1);
      written = copied(copy_frame_range(reader, begin, stop, step, chunk, extras, out));
      // Each block a TNG output drops makes the copy again once at most.
      while (out.copy_again) {
        out.restart();
        unwrap(reader.rewind());
        written = copied(copy_frame_range(reader, begin, stop, step, chunk, extras, out));
      }
      if (end && written == 0)
        throw_value_error("begin frame is greater than or equal to end frame");
      if (!end && written != out.expected)
        throw_value_error(
            fmt::format("expected to write {} frames but wrote {}", out.expected, written));
      selection = selection_range_dict(begin, stop, step);
      if (is_structure(*kind))
        output_mode = out.expected == 1 ? "single_structure" : "structure_series";
    }

    Ref result = checked(PyDict_New());
    dict_set(result.get(), "status", make_str("ok"));
    dict_set(result.get(), "command", make_str("frames"));
    Ref topo = checked(PyDict_New());
    dict_set(topo.get(), "path", make_str(topology_path));
    dict_set(topo.get(), "format", make_str(topo_fmt));
    dict_set(result.get(), "topology", std::move(topo));
    Ref traj = checked(PyDict_New());
    dict_set(traj.get(), "path", make_str(traj_path));
    dict_set(traj.get(), "format", make_str(traj_fmt));
    dict_set(traj.get(), "length_scale",
             length_scale ? make_float(*length_scale) : Ref::borrow(Py_None));
    dict_set(traj.get(), "total_frames", std::move(total_frames));
    dict_set(result.get(), "trajectory", std::move(traj));
    dict_set(result.get(), "selection", std::move(selection));
    dict_set(result.get(), "written_frames", make_uint(written));
    dict_set(result.get(), "output_mode", make_str(output_mode));
    Ref outputs = checked(PyList_New(0));
    for (const auto& p : out.outputs)
      if (PyList_Append(outputs.get(), make_str(p).get()) != 0) throw_pending();
    dict_set(result.get(), "outputs", std::move(outputs));
    // Only a run that left something out says so.
    if (auto w = out.warnings(); !w.empty()) {
      Ref list = checked(PyList_New(0));
      for (const auto& text : w)
        if (PyList_Append(list.get(), make_str(text).get()) != 0) throw_pending();
      dict_set(result.get(), "warnings", std::move(list));
    }
    return result.release();
  });
}

}  // namespace

PyMethodDef* PyFrameEditorClass::methods() {
  static PyMethodDef m[] = {
      {"run", KWFN(editor_run), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
       "run(topology_path, traj_path, out_path, begin=0, end=None, step=1, index=None, "
       "topology_format=None, "
       "traj_format=None, traj_length_scale=None, chunk_frames=None)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };
  return m;
}

}  // namespace sylo::py
