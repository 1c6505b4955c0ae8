#include "sylo/io/amber_traj.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "file_context.hpp"
#include "gro_text.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/io/netcdf.hpp"
#include "sylo/io/pdb_traj.hpp"

namespace sylo::io {

using core::Float3;
using core::FrameBox;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

namespace {

std::string_view strip_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The numbers of one line: its `width`-column fields when every field holds
// one (values that fill their fields and touch), otherwise its words. False
// when a word is no number (`bad` names it). `odd` names the line's first
// value that is not finite (nan, inf, or beyond a float's range).
bool line_values(std::string_view line, std::size_t width, std::vector<float>& out,
                 std::string_view& bad, std::string_view& odd) {
  std::string_view rest = strip_right(line);
  const std::size_t start = out.size();
  bool fixed = !rest.empty();
  while (fixed && !rest.empty()) {
    const std::string_view field = rest.substr(0, std::min(width, rest.size()));
    rest.remove_prefix(field.size());
    const std::string_view text = core::unicode_trim(field);
    auto v = detail::parse_f32(text);
    if (!v) {
      fixed = false;
    } else {
      if (!std::isfinite(*v) && odd.empty()) odd = text;
      out.push_back(*v);
    }
  }
  if (fixed) return true;
  out.resize(start);
  odd = {};
  bool ok = true;
  core::for_each_unicode_word(line, [&](std::string_view w) {
    if (!ok) return;
    auto v = detail::parse_f32(w);
    if (!v) {
      ok = false;
      bad = w;
      return;
    }
    if (!std::isfinite(*v) && odd.empty()) odd = w;
    out.push_back(*v);
  });
  return ok;
}

TrajError amber_not_finite(std::size_t line, std::string_view what, std::string_view text) {
  return TrajError::parse(fmt::format("line {}: {} value '{}' is not a finite number", line, what,
                                      core::capped_value(text)));
}

// A replica run's header line, which opens each of its mdcrd frames.
bool replica_line(std::string_view line) {
  bool first = true, remd = false;
  core::for_each_unicode_word(line, [&](std::string_view w) {
    if (first) remd = w == "REMD";
    first = false;
  });
  return remd;
}

// Lengths and angles to the box; zero lengths are no box, and a cell
// refused names its line.
TrajResult<FrameBox> cell_box(const float* v, std::string_view subject, std::size_t line) {
  const float cell[6] = {v[0], v[1], v[2], v[3], v[4], v[5]};
  auto box = io_cell_box(cell, subject);
  if (!box) return traj_fail(core::error_at_line(box.error(), line));
  return box;
}

// What opening a file of no box beside a topology with one tells the caller.
std::string topology_box_notice(const std::string& path, std::string_view file,
                                const FrameBox& box) {
  const auto c = io_box_cell(box);
  return fmt::format(
      "{} ({}) holds no box: its frames take the topology's box ({:g} x {:g} x {:g} A, angles "
      "{:g}, {:g}, {:g} degrees), as ParmEd gives it (cpptraj and MDAnalysis give none)",
      path, file, c[0], c[1], c[2], c[3], c[4], c[5]);
}

// What opening a file of no cell (or of lengths alone) beside a general
// triclinic topology tells the caller.
std::string triclinic_topology_notice(const std::string& path, std::string_view file,
                                      std::string_view holds) {
  return fmt::format(
      "{} ({}) holds {}, and its topology's box is general triclinic (IFBOX 3), which gives no "
      "angles: its frames read without a box (cpptraj takes BOX_DIMENSIONS' one angle for all "
      "three); a restart or NetCDF file holding the whole cell gives it",
      path, file, holds);
}

std::size_t words_in(std::string_view line) {
  std::size_t n = 0;
  core::for_each_unicode_word(line, [&](std::string_view) { ++n; });
  return n;
}

}  // namespace

std::string_view io_text_format_shown(const std::vector<std::string>& head) {
  const auto word = [](std::string_view t) { return t.substr(0, t.find_first_of(" \t")); };
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto any = [&](auto&& pred) { return std::any_of(head.begin(), head.end(), pred); };
  // The words of a line after its first `skip`, each a number.
  const auto numbers_after = [](std::string_view t, std::size_t skip) {
    std::size_t k = 0, numbers = 0;
    bool all = true;
    core::for_each_unicode_word(t, [&](std::string_view w) {
      if (k++ < skip) return;
      if (detail::parse_f32(w)) ++numbers;
      else all = false;
    });
    return all ? numbers : 0;
  };
  if (any([](const std::string& t) {
        return t == "TITLE" || t == "TIMESTEP" || t == "POSITIONRED" || t == "POSITION" ||
               t == "GENBOX";
      }))
    return "g96";
  if (any([&](const std::string& t) {
        const std::string_view w = word(t);
        return w == "ATOM" || w == "HETATM" || w == "REMARK" || w == "HEADER" || w == "CRYST1" ||
               w == "MODEL" || w == "COMPND";
      }))
    return "pdb";
  if (any([](const std::string& t) { return t.starts_with("@<TRIPOS>"); })) return "mol2";
  if (any([](const std::string& t) { return t.starts_with("%VERSION") || t.starts_with("%FLAG"); }))
    return "prmtop";
  if (!head.empty() && word(head[0]) == "PSF") return "psf";
  if (any([](const std::string& t) {
        return t.starts_with("data_") || t.starts_with("loop_") || t.starts_with("_atom_site.") ||
               t.starts_with("_cell.");
      }))
    return "cif";
  // CHARMM coordinates: title lines opening with '*', then the atom count.
  std::size_t k = 0;
  while (k < head.size() && !head[k].empty() && head[k][0] == '*') ++k;
  if (k > 0 && (k == head.size() || digits(word(head[k])))) return "crd";
  // LAMMPS data: a comment line, then counts ("120 atoms") and sections.
  for (std::size_t j = 1; j < head.size(); ++j) {
    std::array<std::string_view, 3> w{};
    std::size_t n = 0;
    core::for_each_unicode_word(head[j], [&](std::string_view t) {
      if (n < 3) w[n] = t;
      ++n;
    });
    if (n == 2 && digits(w[0]) && w[1] == "atoms") return "lammps";
  }
  // GRO: a title, the atom count, then atoms whose residue number and name
  // run together ("1SOL") before the atom name, number and x, y, z in nm.
  if (head.size() >= 3 && digits(head[1])) {
    const std::string_view first = word(head[2]);
    std::size_t d = 0;
    while (d < first.size() && first[d] >= '0' && first[d] <= '9') ++d;
    const std::size_t values = numbers_after(head[2], 2);
    if (d > 0 && d < first.size() && letter(first[d]) && (values == 4 || values == 7))
      return "gro";
  }
  // Tinker XYZ: the atom count (and a title), then an index, a name, x, y,
  // z and a type number (then the bonded atoms) on each line.
  const auto second_word = [&](std::string_view t) {
    t.remove_prefix(std::min(word(t).size(), t.size()));
    t.remove_prefix(std::min(t.find_first_not_of(" \t"), t.size()));
    return word(t);
  };
  // A periodic file gives its cell (six numbers) on the line before its atoms.
  const std::size_t atom = head.size() >= 3 && numbers_after(head[1], 0) == 6 ? 2 : 1;
  if (head.size() > atom && digits(word(head[0])) && digits(word(head[atom])) &&
      !second_word(head[atom]).empty() && letter(second_word(head[atom])[0]) &&
      numbers_after(head[atom], 2) >= 4)
    return "txyz";
  // XYZ: an atom count alone on the first line, and element-and-three-number lines from the third.
  bool xyz = head.size() >= 3 && digits(head[0]);
  const std::size_t atoms = xyz ? std::strtoull(head[0].c_str(), nullptr, 10) : 0;
  for (std::size_t j = 2; xyz && j < head.size() && j < atoms + 2; ++j) {
    const std::string_view first = word(head[j]);
    xyz = !first.empty() &&
          ((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z'));
  }
  return xyz ? "xyz" : "";
}

namespace {

// What a file that is no AMBER text trajectory looks like, from its first
// lines: a suffix for the refusal ("" where it looks like nothing known).
// Every structure format the module reads is told, with the way to read it.
std::string other_format_hint(TextLineReader& lines) {
  std::vector<std::string> head;
  if (lines.rewind())
    while (head.size() < 8) {
      auto line = lines.next_raw_line();
      if (!line || !*line) break;
      head.emplace_back(core::unicode_trim(**line));
    }
  static constexpr std::pair<std::string_view, std::string_view> kHints[] = {
      {"g96",
       ": the file looks like a Gromos96 file or GROMOS trajectory (TITLE, TIMESTEP and "
       "POSITION or POSITIONRED blocks): open it with PyTrajectory.open_g96 (a GROMOS "
       "trajectory's GENBOX box is not read), or read it with PySystem.from_file"},
      {"pdb",
       ": the file looks like a PDB file (ATOM, HETATM or REMARK records): read it with "
       "PySystem.from_file or PyTrajectory.open_pdb"},
      {"mol2",
       ": the file looks like a mol2 file (@<TRIPOS> records): read it with "
       "PySystem.from_file, or open it with open_trajectory_auto(path, system, "
       "format=\"mol2\")"},
      {"prmtop",
       ": the file looks like an AMBER topology (%FLAG sections), which holds no "
       "coordinates: read it with PySystem.from_file and open the coordinates beside it"},
      {"psf",
       ": the file looks like a PSF topology, which holds no coordinates: read it with "
       "PySystem.from_file and open the coordinates beside it"},
      {"cif",
       ": the file looks like an mmCIF file (a data_ block of _atom_site and _cell items): "
       "read it with PySystem.from_file"},
      {"crd",
       ": the file looks like a CHARMM coordinate file (title lines opening with '*', an "
       "atom count, then an atom a line): read it with PySystem.from_file"},
      {"lammps",
       ": the file looks like a LAMMPS data file (counts such as \"N atoms\", then Masses "
       "and Atoms sections): read it with PySystem.from_file"},
      {"gro",
       ": the file looks like a GRO file (a title, the atom count, then a residue number "
       "and name, an atom name and number and x, y, z in nm on each line): open it with "
       "PyTrajectory.open_gro, or read it with PySystem.from_file"},
      {"txyz",
       ": the file looks like a Tinker XYZ file (the atom count, then an index, a name, x, "
       "y, z and a type on each line): read it with PySystem.from_file, or open it with "
       "open_trajectory_auto(path, system, format=\"arc\")"},
      {"xyz",
       ": the file looks like an XYZ file (an atom count, a comment line, then an element "
       "and x, y, z on each line): open it with open_trajectory_auto(path, system, "
       "format=\"xyz\")"},
  };
  const std::string_view shown = io_text_format_shown(head);
  for (const auto& [key, hint] : kHints)
    if (key == shown) return std::string(hint);
  return "";
}

}  // namespace

// ---------------------------------------------------------------- content

AmberContent io_amber_content(std::string_view head) {
  if (head.starts_with("CDF\x01") || head.starts_with("CDF\x02") ||
      head.starts_with("CDF\x05") || head.starts_with("\x89HDF\r\n\x1a\n"))
    return AmberContent::Netcdf;
  const auto nl = head.find('\n');
  if (nl == std::string_view::npos) return AmberContent::Other;
  std::string_view second = head.substr(nl + 1);
  second = second.substr(0, std::min(second.find('\n'), second.size()));
  std::array<std::string_view, 3> w;
  std::size_t n = 0;
  core::for_each_unicode_word(second, [&](std::string_view t) {
    if (n < 3) w[n] = t;
    ++n;
  });
  if ((n == 1 || n == 2) && detail::parse_unsigned_text(w[0]) &&
      (n == 1 || detail::parse_f32(w[1])))
    return AmberContent::Restart;
  if (replica_line(second)) return AmberContent::Mdcrd;
  std::vector<float> values;
  std::string_view bad, odd;
  if (line_values(second, 8, values, bad, odd) && values.size() >= 3) return AmberContent::Mdcrd;
  return AmberContent::Other;
}

AmberContent io_amber_file_content(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return AmberContent::Other;
  std::array<char, 4096> buf{};
  const ssize_t got = ::pread(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  if (got <= 0) return AmberContent::Other;
  return io_amber_content(std::string_view(buf.data(), static_cast<std::size_t>(got)));
}

// ---------------------------------------------------------------- restarts

std::optional<std::string_view> io_amber_cut_field(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const std::string_view t = strip_right(line);
  constexpr std::size_t kWidth = 12;
  // Blanks without a line feed: the file ends in a field's leading blanks.
  if (t.empty()) return line.empty() ? std::nullopt : std::optional<std::string_view>(line);
  if (t.size() % kWidth == 0) return std::nullopt;
  const std::size_t whole = t.size() / kWidth;
  for (std::size_t k = 0; k < whole; ++k)
    if (!detail::parse_f32(core::unicode_trim(t.substr(k * kWidth, kWidth)))) return std::nullopt;
  const std::string_view part = t.substr(whole * kWidth);
  // Without a whole field the part must stand as a field does: one word
  // after blanks (a hand-written line of words is not in columns).
  if (whole == 0 && (part.front() != ' ' || words_in(part) != 1)) return std::nullopt;
  return part;
}

TrajResult<std::unique_ptr<AmberRestartReader>> io_amber_restart_open(const std::string& path,
                                                                      std::optional<bool> has_box,
                                                                      FrameBox topology_box,
                                                                      bool has_box_given,
                                                                      bool topology_triclinic) {
  try {
    auto lines = TextLineReader::open(path);
    if (!lines) return traj_fail(detail::at_file(std::move(lines.error()), "inpcrd", path));
    std::unique_ptr<AmberRestartReader> r(new AmberRestartReader(path));
    r->lines_ = std::move(*lines);
    r->has_box_ = has_box;
    r->has_box_given_ = has_box_given && has_box.has_value();
    r->topology_box_ = topology_box;
    r->topology_triclinic_ = topology_triclinic;
    if (auto ok = r->open_file(); !ok) return traj_fail(std::move(ok.error()));
    return r;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

std::optional<FileIdentity> AmberRestartReader::identity_now() const {
  return io_file_identity(lines_.fd());
}

TrajResult<void> AmberRestartReader::take_in() {
  const auto fail = [&](TrajError e) { return traj_fail(placed(std::move(e), {})); };
  if (lines_.seekable())
    if (auto ok = lines_.rewind(); !ok) return fail(std::move(ok.error()));
  frame_ = {};
  auto title = lines_.next_raw_line();
  if (!title) return fail(std::move(title.error()));
  auto count_line = lines_.next_raw_line();
  if (!count_line) return fail(std::move(count_line.error()));
  if (!*title || !*count_line)
    return fail(TrajError::parse("AMBER restart has no atom count line"));
  std::array<std::string_view, 3> w;
  std::size_t nw = 0;
  core::for_each_unicode_word(**count_line, [&](std::string_view t) {
    if (nw < 3) w[nw] = t;
    ++nw;
  });
  const auto count = nw > 0 ? detail::parse_unsigned_text(w[0]) : std::nullopt;
  if (!count) {
    const std::string line = core::capped_value(**count_line);
    return fail(TrajError::parse(
        fmt::format("invalid AMBER restart atom count line: {}{}", line, other_format_hint(lines_))));
  }
  if (nw >= 2) {
    auto t = detail::parse_f32(w[1]);
    if (!t)
      return fail(TrajError::parse(fmt::format("invalid AMBER restart time '{}'{}",
                                               core::capped_value(w[1]),
                                               other_format_hint(lines_))));
    if (!std::isfinite(*t))
      return traj_fail(placed(amber_not_finite(lines_.line_number(), "time", w[1]), 0));
    frame_.time = *t;
  }
  const std::size_t n = *count;
  std::vector<float> v;
  // The first value that is not finite: where it stands among the values,
  // its line and its text (named once positions, velocities and box are told).
  std::optional<std::size_t> odd_at;
  std::size_t odd_line = 0;
  std::string odd_text;
  // The first value where velocities would stand that is finite but not in
  // Å/ps (times AMBER's velocity unit), and its line.
  std::optional<std::size_t> fast_at;
  std::size_t fast_line = 0;
  // The last line holding values, and how many.
  std::size_t last_line = 0, last_values = 0;
  for (;;) {
    auto line = lines_.next_raw_line();
    if (!line) return fail(std::move(line.error()));
    if (!*line) break;
    if (!lines_.last_line_ended())
      if (const auto part = io_amber_cut_field(**line))
        return fail(TrajError::parse(fmt::format(
            "line {}: the file ends inside a field of its last line ('{}', {} of the 12 "
            "characters each value takes): the restart is cut short, and it holds no whole frame",
            lines_.line_number(), core::capped_value(core::unicode_trim(*part)), part->size())));
    std::string_view bad, odd;
    const std::size_t before = v.size();
    if (!line_values(**line, 12, v, bad, odd)) {
      const std::size_t at = lines_.line_number();
      return fail(TrajError::parse(fmt::format("invalid AMBER restart value '{}' on line {}{}",
                                               core::capped_value(bad), at,
                                               other_format_hint(lines_))));
    }
    if (!odd.empty() && !odd_at) {
      odd_line = lines_.line_number();
      odd_text = std::string(odd);
      for (std::size_t k = before; k < v.size() && !odd_at; ++k)
        if (!std::isfinite(v[k])) odd_at = k;
    }
    if (v.size() > before) {
      last_line = lines_.line_number();
      last_values = v.size() - before;
    }
    for (std::size_t k = before; !fast_at && k < v.size(); ++k)
      if (k / 3 >= n && k / 6 < n && std::isfinite(v[k]) &&
          !std::isfinite(v[k] * kAmberVelocityScale)) {
        fast_at = k;
        fast_line = lines_.line_number();
      }
  }
  // Coordinates, then velocities and a box where the file holds them (a
  // count beyond what the values hold is refused before 3n is formed).
  const std::size_t extra = n <= v.size() / 3 ? v.size() - 3 * n : SIZE_MAX;
  bool box = extra == 6 || (extra == 3 * n + 6 && n > 0);
  bool vel = extra == 3 * n + 6 || (extra == 3 * n && extra != 6);
  // Where the values end: a box line short of its six fields, or a file cut
  // at a field's end, is named by its line.
  const std::string ends =
      last_line == 0
          ? std::string()
          : fmt::format(" (they end in line {}, of {} value{}{})", last_line, last_values,
                        last_values == 1 ? "" : "s",
                        has_box_.value_or(false) && last_values < 6
                            ? ", where the topology has a box, whose line holds 6"
                            : "");
  if (extra == SIZE_MAX)
    return fail(TrajError::parse(fmt::format(
        "AMBER restart of {} atoms holds {} values{}: too few for its positions", n, v.size(),
        ends)));
  if (n == 0 || (extra != 0 && !box && !vel))
    return fail(TrajError::parse(fmt::format(
        "AMBER restart of {} atoms holds {} values{}: expected {} (positions), {} (and a box), "
        "{} (and velocities) or {} (both)",
        n, v.size(), ends, 3 * n, 3 * n + 6, 6 * n, 6 * n + 6)));
  if (n == 2 && extra == 6) {
    // Two atoms' velocities and a box line are both six values.
    if (!has_box_)
      return fail(TrajError::parse(
          "AMBER restart of 2 atoms holds 6 values after its positions, velocities or a box, "
          "which the file cannot tell: open it beside the system of its prmtop, or give "
          "has_box=True or has_box=False"));
    box = *has_box_;
    vel = !box;
  }
  // The count says whether a box line is there: a has_box= that says
  // otherwise is a mistaken file or a mistaken call, not a choice (the
  // system's word is only a guess for the count that cannot tell).
  if (has_box_given_ && *has_box_ != box)
    return fail(TrajError::parse(fmt::format(
        "AMBER restart of {} atoms holds {} values, which {} a box line, but has_box={} was "
        "given",
        n, v.size(), box ? "end in" : "leave no room for", *has_box_ ? "True" : "False")));
  if (odd_at) {
    // The file's one frame is named, as an mdcrd's frames are.
    const char* what = *odd_at < 3 * n ? "position" : vel && *odd_at < 6 * n ? "velocity" : "box";
    return traj_fail(placed(amber_not_finite(odd_line, what, odd_text), 0));
  }
  if (vel && fast_at)
    return traj_fail(placed(
        TrajError::parse(fmt::format(
            "line {}: velocity value {} is not a finite number in Å/ps (times {}, AMBER's unit)",
            fast_line, v[*fast_at], kAmberVelocityScale)),
        0));
  frame_.xyz.resize(n);
  for (std::size_t a = 0; a < n; ++a)
    frame_.xyz[a] = Float3{v[3 * a], v[3 * a + 1], v[3 * a + 2]};
  if (vel) {
    frame_.velocities.resize(n);
    const float* p = v.data() + 3 * n;
    for (std::size_t a = 0; a < n; ++a)
      frame_.velocities[a] = Float3{p[3 * a] * kAmberVelocityScale,
                                    p[3 * a + 1] * kAmberVelocityScale,
                                    p[3 * a + 2] * kAmberVelocityScale};
  }
  if (box) {
    auto b = cell_box(v.data() + v.size() - 6, "AMBER restart box", lines_.line_number());
    if (!b) {
      TrajError e = std::move(b.error());
      // Two atoms' six values were taken as a box because a box was expected.
      if (n == 2 && extra == 6)
        e = TrajError(e.kind(), e.message() + ": if they are the velocities of its 2 atoms, give "
                                              "has_box=False");
      return traj_fail(placed(std::move(e), 0));
    }
    frame_.box = *b;
  }
  if (frame_.box.is_none() && !topology_box_.is_none()) {
    frame_.box = topology_box_;
    notices_ = {topology_box_notice(path_, "an AMBER restart", topology_box_)};
  } else if (!box && topology_triclinic_) {
    notices_ = {triclinic_topology_notice(path_, "an AMBER restart", "no box")};
  }
  n_atoms_ = n;
  n_frames_ = 1;
  return {};
}

TrajResult<void> AmberRestartReader::load(std::size_t, IndexedFrame& out, Wants wants) {
  out.xyz = frame_.xyz;
  out.box = frame_.box;
  out.time = frame_.time;
  if (wants.velocities) out.velocities = frame_.velocities;
  return {};
}

// ---------------------------------------------------------------- mdcrd

TrajResult<std::unique_ptr<MdcrdReader>> io_mdcrd_open(const std::string& path,
                                                       std::size_t n_atoms,
                                                       std::optional<bool> has_box,
                                                       FrameBox topology_box,
                                                       bool has_box_given,
                                                       bool topology_triclinic) {
  try {
    auto lines = TextLineReader::open(path);
    if (!lines) return traj_fail(detail::at_file(std::move(lines.error()), "mdcrd", path));
    std::unique_ptr<MdcrdReader> r(new MdcrdReader(path));
    r->lines_ = std::move(*lines);
    r->n_atoms_ = n_atoms;
    r->has_box_ = has_box;
    r->has_box_given_ = has_box_given && has_box.has_value();
    r->topology_box_ = topology_box;
    r->topology_triclinic_ = topology_triclinic;
    if (n_atoms == 0)
      return traj_fail(detail::at_file(TrajError::invalid("an mdcrd needs a system of atoms"),
                                       "mdcrd", path));
    if (auto ok = r->open_file(); !ok) return traj_fail(std::move(ok.error()));
    return r;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

std::optional<FileIdentity> MdcrdReader::identity_now() const {
  return io_file_identity(lines_.fd());
}

TrajError MdcrdReader::shape_fault(std::string text) {
  shape_fault_ = true;
  return TrajError::parse(std::move(text));
}

TrajResult<void> MdcrdReader::parse_frame(IndexedFrame& out) {
  shape_fault_ = false;
  const std::size_t want = 3 * n_atoms_;
  std::vector<float> v;
  v.reserve(want);
  std::string_view bad;
  std::size_t odd_line = 0;
  std::string odd_text;  // lines are read into one buffer: the text is kept
  if (remd_) {
    auto line = lines_.next_raw_line();
    if (!line) return traj_fail(std::move(line.error()));
    if (!*line) return traj_fail(TrajError::parse("mdcrd frame cut short"));
    if (!replica_line(**line))
      return traj_fail(shape_fault(
          fmt::format("line {} opens no frame of a replica mdcrd (no REMD line): {}",
                      lines_.line_number(), core::capped_value(**line))));
  }
  for (std::size_t k = 0; k < coord_lines_; ++k) {
    auto line = lines_.next_raw_line();
    if (!line) return traj_fail(std::move(line.error()));
    if (!*line) return traj_fail(TrajError::parse("mdcrd frame cut short"));
    std::string_view odd;
    if (!line_values(**line, 8, v, bad, odd))
      return traj_fail(shape_fault(fmt::format("invalid mdcrd value '{}' on line {}",
                                                    core::capped_value(bad),
                                                    lines_.line_number())));
    if (!odd.empty() && odd_line == 0) {
      odd_line = lines_.line_number();
      odd_text = std::string(odd);
    }
  }
  if (v.size() != want)
    return traj_fail(shape_fault(fmt::format(
        "mdcrd frame holds {} values where {} atoms take {}", v.size(), n_atoms_, want)));
  if (odd_line) return traj_fail(amber_not_finite(odd_line, "position", odd_text));
  out.xyz.resize(n_atoms_);
  for (std::size_t a = 0; a < n_atoms_; ++a)
    out.xyz[a] = Float3{v[3 * a], v[3 * a + 1], v[3 * a + 2]};
  out.box = boxed_ ? FrameBox::none() : topology_box_;
  out.time.reset();
  if (!boxed_) return {};
  auto line = lines_.next_raw_line();
  if (!line) return traj_fail(std::move(line.error()));
  if (!*line) return traj_fail(TrajError::parse("mdcrd frame cut short before its box line"));
  v.clear();
  std::string_view odd;
  if (!line_values(**line, 8, v, bad, odd) || (v.size() != 3 && v.size() != 6))
    return traj_fail(shape_fault(
        fmt::format("invalid mdcrd box line {}: {}", lines_.line_number(),
                    core::capped_value(**line))));
  if (!odd.empty()) return traj_fail(amber_not_finite(lines_.line_number(), "box", odd));
  if (v.size() == 3) {
    // Lengths only: a topology whose box is not rectangular (a truncated
    // octahedron's IFBOX 2) gives the angles, as cpptraj takes them; a
    // general triclinic one gives none, and the frame no box.
    if (topology_triclinic_) {
      out.box = FrameBox::none();
      return {};
    }
    float cell[6] = {v[0], v[1], v[2], 90.0f, 90.0f, 90.0f};
    if (topology_box_.as_triclinic()) {
      const auto c = io_box_cell(topology_box_);
      for (int k = 0; k < 3; ++k) cell[3 + k] = static_cast<float>(c[3 + static_cast<std::size_t>(k)]);
    }
    auto b = cell_box(cell, "mdcrd box", lines_.line_number());
    if (!b) return traj_fail(std::move(b.error()));
    out.box = *b;
    return {};
  }
  auto b = cell_box(v.data(), "mdcrd box", lines_.line_number());
  if (!b) return traj_fail(std::move(b.error()));
  out.box = *b;
  return {};
}

TrajResult<void> MdcrdReader::take_in() {
  const auto fail = [&](TrajError e) { return traj_fail(placed(std::move(e), {})); };
  starts_.clear();
  // Frames are found again by where they begin: a FIFO cannot be read so.
  if (!lines_.seekable())
    return fail(TrajError::unsupported("an mdcrd is read from a regular file, not a FIFO"));
  if (auto ok = lines_.rewind(); !ok) return fail(std::move(ok.error()));
  auto title = lines_.next_raw_line();
  if (!title) return fail(std::move(title.error()));
  if (!*title) return fail(TrajError::parse("empty mdcrd file"));
  coord_lines_ = (3 * n_atoms_ + 9) / 10;
  // The first frame tells whether a box line follows each frame: the line
  // after its coordinates holds three (or six) values where the next frame's
  // first line holds min(10, 3n), or its REMD line.
  const FrameStart first = lines_.mark();
  remd_ = false;
  std::size_t seen = 0;
  std::optional<std::size_t> after_words;
  bool after_remd = false;
  std::optional<std::size_t> after_cut;  // that line's width, where the file ends in it
  for (;;) {
    auto line = lines_.next_raw_line();
    if (!line) return fail(std::move(line.error()));
    if (!*line) break;
    if (seen == 0 && !remd_ && replica_line(**line)) {
      remd_ = true;
      continue;
    }
    if (seen == coord_lines_) {
      after_remd = remd_ && replica_line(**line);
      after_words = words_in(**line);
      if (!lines_.last_line_ended()) after_cut = detail::right_trimmed_size(**line);
      std::vector<float> v;
      std::string_view bad, odd;
      if (line_values(**line, 8, v, bad, odd)) after_words = v.size();
      break;
    }
    ++seen;
  }
  const std::size_t next_first = std::min<std::size_t>(10, 3 * n_atoms_);
  const bool box_like = after_words && (*after_words == 3 || *after_words == 6) && !after_remd;
  // After a REMD line, a line that is not the next one is a box line.
  boxed_ = box_like && (remd_ || *after_words != next_first);
  if (seen < coord_lines_) {
    const std::string hint = other_format_hint(lines_);
    return fail(TrajError::parse(fmt::format(
        "mdcrd holds {} coordinate lines where a frame of {} atoms takes {}{}", seen, n_atoms_,
        coord_lines_, hint.empty() ? ": is it the system's trajectory?" : hint)));
  }
  if (box_like && *after_words == next_first && !remd_) {
    // One atom's three values or two atoms' six read as a box line too.
    if (!has_box_)
      return fail(TrajError::parse(fmt::format(
          "mdcrd of {} atom{}: line {} holds {} values, a box line or the next frame, which the "
          "file cannot tell: open it beside the system of its prmtop, or give has_box=True or "
          "has_box=False",
          n_atoms_, n_atoms_ == 1 ? "" : "s", coord_lines_ + 2, *after_words)));
    boxed_ = *has_box_;
  } else if (has_box_given_ && *has_box_ != boxed_) {
    // The file tells: a has_box= that says otherwise would read every
    // other line as a box line, or none (a topology's flag gives way).
    const std::string holds =
        boxed_ ? fmt::format("line {} holds {} values, a box line", coord_lines_ + 2, *after_words)
        : after_words
            ? fmt::format("line {} holds {} values, the next frame's first line", coord_lines_ + 2,
                          *after_words)
            : fmt::format("the file ends after the first frame's {} coordinate lines, with no "
                          "box line",
                          coord_lines_);
    return fail(TrajError::parse(fmt::format(
        "mdcrd of {} atom{}: {}, but has_box={} was given", n_atoms_, n_atoms_ == 1 ? "" : "s",
        holds, *has_box_ ? "True" : "False")));
  }
  // The file ends in the line after the first frame's coordinates, short
  // of a box line's six values and of the next frame's first line: a box
  // line cut short (a file that has none is told so by has_box=False or
  // its topology), whose frame is the first: no whole frame.
  if (after_cut && !boxed_ && !after_remd && has_box_.value_or(true) && *after_cut < 48 &&
      *after_cut != 8 * next_first)
    return fail(TrajError::parse(fmt::format(
        "mdcrd frame cut short: the file ends in the box line after its first frame's {} "
        "coordinate lines ({} of its 24 or 48 columns)",
        coord_lines_, *after_cut)));
  if (!boxed_ && !topology_box_.is_none())
    notices_ = {topology_box_notice(path_, "an mdcrd", topology_box_)};
  if (topology_triclinic_ && (!boxed_ || *after_words == 3)) {
    if (boxed_ && has_box_given_)
      return fail(TrajError::parse(fmt::format(
          "mdcrd of {} atom{}: its box lines hold lengths alone and its topology's box is "
          "general triclinic (IFBOX 3), which gives no angles, but has_box=True was given",
          n_atoms_, n_atoms_ == 1 ? "" : "s")));
    notices_ = {triclinic_topology_notice(path_, "an mdcrd",
                                          boxed_ ? "box lengths without angles" : "no box")};
  }
  if (auto ok = lines_.seek(first); !ok) return fail(std::move(ok.error()));
  const std::size_t per_frame = (remd_ ? 1 : 0) + coord_lines_ + (boxed_ ? 1 : 0);
  std::size_t in_frame = 0;
  std::size_t last_width = 0;  // the last line read, right-trimmed
  FrameStart at = lines_.mark();
  for (;;) {
    auto line = lines_.next_raw_line();
    if (!line) return fail(std::move(line.error()));
    if (!*line) break;
    last_width = detail::right_trimmed_size(**line);
    if (in_frame == 0) {
      if (core::unicode_trim(**line).empty()) {
        // Blank lines after the last frame; a last one without its line
        // feed begins a frame (its first values' leading blanks).
        if (!lines_.last_line_ended() && !starts_.empty()) {
          in_frame = 1;
          starts_.push_back(at);
          break;
        }
        at = lines_.mark();
        last_width = SIZE_MAX;
        continue;
      }
      starts_.push_back(at);
    }
    if (++in_frame == per_frame) {
      in_frame = 0;
      at = lines_.mark();
    }
  }
  // A last line without its line feed is whole where it is as long as its
  // values make it (8 columns each: a box line of 3 or 6, the last
  // coordinate line of what is left of 3n); a writer stopped inside it
  // leaves it shorter.
  if (in_frame == 0 && !starts_.empty() && !lines_.last_line_ended() && last_width != SIZE_MAX) {
    const std::size_t tail = 3 * n_atoms_ - 10 * (coord_lines_ - 1);
    const bool whole = boxed_ ? last_width == 24 || last_width == 48 : last_width == 8 * tail;
    if (!whole) in_frame = per_frame;
  }
  n_frames_ = starts_.size();
  if (in_frame != 0) {
    --n_frames_;
    starts_.pop_back();
    const std::string why = fmt::format("the file ends in line {} of its {}", in_frame, per_frame);
    if (n_frames_ == 0) return fail(TrajError::parse(fmt::format("mdcrd frame cut short: {}", why)));
    cut_.found(n_frames_, why);
  }
  // A file whose first frame is not laid out as mdcrd is none: it is
  // refused here, saying what it looks like, not counted as frames. Values
  // that are mdcrd's but bad (not finite, no cell) are the read's to name.
  if (n_frames_ > 0) {
    IndexedFrame scratch;
    auto read = lines_.go_to(starts_[0]);
    if (read) read = parse_frame(scratch);
    if (!read && shape_fault_) return fail(TrajError::parse(not_mdcrd(read.error())));
  }
  return {};
}

std::string MdcrdReader::not_mdcrd(const TrajError& why) {
  return fmt::format("its first frame is not mdcrd ({}){}", why.message(), other_format_hint(lines_));
}

TrajResult<void> MdcrdReader::load(std::size_t f, IndexedFrame& out, Wants) {
  if (auto ok = lines_.go_to(starts_[f]); !ok) return ok;
  return parse_frame(out);
}

}  // namespace sylo::io
