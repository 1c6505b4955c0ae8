// AMBER coordinate files (inpcrd and restart layout): a title line, an atom
// count, then coordinates in fixed 12-character columns.

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "kelm/structure/amber.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/pdb_gro.hpp"
#include "sylo/io/amber_traj.hpp"

namespace kelm::structure {

namespace {

std::string_view rstrip(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Values of one line: its 12-character columns when every column holds a
// number (values that touch, as -100.1234567-200.1234567, read correctly),
// otherwise its white-space tokens.
void collect_values(std::string_view line, std::vector<std::string_view>& out) {
  std::string_view rest = rstrip(line);
  std::vector<std::string_view> cols;
  bool fixed = !rest.empty();
  while (fixed && !rest.empty()) {
    std::string_view c = first_chars(rest, 12);
    rest.remove_prefix(c.size());
    std::string_view v = ws_trim(c);
    if (v.empty() || !parse_f32(v))
      fixed = false;
    else
      cols.push_back(v);
  }
  if (fixed) {
    out.insert(out.end(), cols.begin(), cols.end());
    return;
  }
  for (auto t : collect_whitespace_tokens(line)) out.push_back(t);
}

using detail::parse_err;

}  // namespace

std::optional<BoxMatrix> box_from_cell(const float* v) {
  const double a = v[0], b = v[1], c = v[2];
  const double al = v[3], be = v[4], ga = v[5];
  auto ok_len = [](double x) { return std::isfinite(x) && x > 0; };
  auto ok_ang = [](double x) { return std::isfinite(x) && x > 0 && x < 180; };
  if (!ok_len(a) || !ok_len(b) || !ok_len(c) || !ok_ang(al) || !ok_ang(be) || !ok_ang(ga))
    return std::nullopt;
  const double cell[6] = {a, b, c, al, be, ga};
  if (sylo::core::cell_lengths_fault(cell, "cell")) return std::nullopt;
  const double d2r = std::numbers::pi / 180.0;
  const double ca = std::cos(al * d2r), cb = std::cos(be * d2r), cg = std::cos(ga * d2r),
               sg = std::sin(ga * d2r);
  auto snap = [](double x) { return std::fabs(x) < 1e-6 ? 0.0 : x; };
  const double cx = c * cb;
  const double cy = c * (ca - cb * cg) / sg;
  const double cz2 = c * c - cx * cx - cy * cy;
  if (!(cz2 > 0)) return std::nullopt;
  BoxMatrix m{};
  m[0] = {static_cast<float>(a), 0.0f, 0.0f};
  m[1] = {static_cast<float>(snap(b * cg)), static_cast<float>(b * sg), 0.0f};
  m[2] = {static_cast<float>(snap(cx)), static_cast<float>(snap(cy)),
          static_cast<float>(std::sqrt(cz2))};
  if (std::fabs(al - 90) < 1e-6 && std::fabs(be - 90) < 1e-6 && std::fabs(ga - 90) < 1e-6)
    m = BoxMatrix{{{static_cast<float>(a), 0, 0},
                   {0, static_cast<float>(b), 0},
                   {0, 0, static_cast<float>(c)}}};
  // Vectors at the edge of the angles' test may still round to no volume.
  if (sylo::core::box_cell_fault(sylo::core::FrameBox::triclinic({m[0][0], m[0][1], m[0][2], m[1][0],
                                                                  m[1][1], m[1][2], m[2][0], m[2][1],
                                                                  m[2][2]}),
                                 "cell"))
    return std::nullopt;
  return m;
}

StructResult<StructureData> structure_read_inpcrd(const std::string& path,
                                                  const std::optional<std::string>& prmtop_path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  return structure_parse_inpcrd(*bytes, path, prmtop_path);
}

StructResult<StructureData> structure_parse_inpcrd(std::string_view text, const std::string& path,
                                                   const std::optional<std::string>& prmtop_path) {
  // The file's own faults name it; the topology's name the topology.
  const auto fail = [&](StructureError e) {
    return structure_fail(structure_error_in_file(path, e));
  };
  // The title is ignored whatever it holds, valid UTF-8 or not.
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return fail(parse_err("amber inpcrd missing atom count"));
  LineCursor lines(text.substr(nl + 1));

  auto second = lines.next();
  if (!second) return fail(second.error());
  if (!*second) return fail(parse_err("amber inpcrd missing atom count"));

  std::optional<std::uint64_t> count;
  std::vector<std::string_view> tokens;
  {
    auto toks = collect_whitespace_tokens(**second);
    if (!toks.empty()) count = parse_count(toks.front());
    if (!count) collect_values(**second, tokens);
  }
  // The line the values end in, its number and how many it holds.
  std::size_t last_line = 0, last_values = 0;
  const bool unfed = !text.empty() && text.back() != '\n';
  for (;;) {
    auto l = lines.next();
    if (!l) return fail(l.error());
    if (!*l) break;
    if (unfed && lines.at_end())
      if (const auto part = sylo::io::io_amber_cut_field(**l))
        return fail(parse_err(fmt::format(
            "line {}: the file ends inside a field of its last line ('{}', {} of the 12 "
            "characters each value takes): the restart is cut short",
            lines.line_number() + 1, sylo::core::capped_value(ws_trim(*part)), part->size())));
    const std::size_t before = tokens.size();
    collect_values(**l, tokens);
    if (tokens.size() > before) {
      last_line = lines.line_number() + 1;
      last_values = tokens.size() - before;
    }
  }
  std::vector<float> values;
  values.reserve(tokens.size());
  for (auto t : tokens) {
    auto v = parse_f32(t);
    if (!v) return fail(parse_err(fmt::format("invalid coordinate value: {}", t)));
    values.push_back(*v);
  }

  std::uint64_t n = 0;
  std::optional<BoxMatrix> box;
  if (count) {
    n = *count;
    if (n > values.size() / 3)
      return fail(parse_err("amber inpcrd does not contain enough coordinates"));
    // After the coordinates a restart file may hold velocities and then a
    // box line of three lengths and three angles.
    const std::size_t extra = values.size() - 3 * n;
    // A file that ends without its line feed after a count of values no
    // restart holds was cut at a field's end.
    if (unfed && extra != 0 && extra != 6 && extra != 3 * n && extra != 3 * n + 6)
      return fail(parse_err(fmt::format(
          "line {}: the file ends without its line feed after {} values of {} atoms (its last "
          "line holds {}): a restart holds {} (positions), {} (and a box), {} (and velocities) "
          "or {} (both): it is cut short",
          last_line, values.size(), n, last_values, 3 * n, 3 * n + 6, 6 * n, 6 * n + 6)));
    if (extra == 6 || (extra == 3 * n + 6 && n > 0)) {
      // Zero lengths are no box; any other line that makes no cell is
      // refused, but for two atoms, whose six values may be velocities.
      const float* c = values.data() + values.size() - 6;
      const double cell[6] = {c[0], c[1], c[2], c[3], c[4], c[5]};
      if (!(n == 2 && extra == 6))
        if (auto fault = sylo::core::cell_lengths_fault(cell, "amber inpcrd box"))
          return fail(parse_err(std::move(*fault)));
      box = box_from_cell(c);
    }
  } else {
    if (values.size() % 3 != 0)
      return fail(parse_err("amber inpcrd coordinate count is not divisible by 3"));
    n = values.size() / 3;
  }
  for (std::size_t i = 0; i < 3 * n; ++i)
    if (!std::isfinite(values[i]))
      return fail(StructureError::parse(
          sylo::core::value_not_finite(fmt::format("{} coordinate of atom {}", "xyz"[i % 3], i / 3),
                                       tokens[i])
              .message()));

  std::optional<PrmtopTopology> topo;
  if (prmtop_path) {
    auto t = structure_read_prmtop_with(*prmtop_path, n);
    if (!t) return structure_fail(t.error());
    topo = std::move(*t);
    // A topology of more atoms belongs to another coordinate file: its
    // bonds would name atoms that do not exist here.
    if (topo->atom_names.size() != n && n > 0)
      return fail(parse_err(
          fmt::format("amber inpcrd has {} atoms but prmtop has {}", n, topo->atom_names.size())));
  }
  if (n == 0) return fail(parse_err("no atoms found in amber inpcrd"));

  StructureData out;
  out.atoms.reserve(n);
  std::optional<PrmtopResidueWalk> residues;
  if (topo) residues.emplace(*topo);
  for (std::uint64_t k = 0; k < n; ++k) {
    StructureAtom a;
    a.coords = {values[3 * k], values[3 * k + 1], values[3 * k + 2]};
    if (!topo) {
      a.name.assign(1, 'X');
      a.element.assign(1, 'X');
    } else {
      const PrmtopTopology& t = *topo;
      a.name = k < t.atom_names.size() ? t.atom_names[k] : "X";
      a.element = std::string(prmtop_atom_element(t, k));
      const std::size_t r = residues->residue_of(k);
      a.resid = prmtop_residue_number(t, r);
      a.resname = r - 1 < t.residue_labels.size() ? t.residue_labels[r - 1] : "MOL";
      a.chain = first_char(prmtop_residue_chain(t, r)).value_or(U'A');
      a.charge = k < t.charges.size() ? t.charges[k] : 0.0f;
      if (k < t.amber_atom_types.size()) a.type = ws_trim(t.amber_atom_types[k]);
    }
    out.atoms.push_back(std::move(a));
  }
  if (topo)
    for (const auto& b : topo->bonds) out.bonds.emplace_back(b[0], b[1]);
  out.box_matrix = box;
  return out;
}

namespace {

constexpr sylo::io::ValueForm kInpcrdBoxLength{"amber inpcrd", "box {}", "Å", 12, 1};

// Seven decimals where they fit; large values give up decimals so that the
// 12-character columns stay intact (a decimal point always stays, as a
// Fortran F12.7 field without one would be scaled). Every value the checks
// let through fits with one decimal.
// The value as given: a float's shortest decimal, padded with zeros, where
// it has no more than `decimals` decimals (18.6 is 18.6000000, not the
// 18.6000004 of its binary value); rounded to `decimals` otherwise.
std::string fixed_as_given(float value, int decimals) {
  if (value == 0.0f || !std::isfinite(value)) return fixed_text(value, decimals);
  std::string v = shortest_decimal(value);
  const auto point = v.find('.');
  const int have = point == std::string::npos ? 0 : static_cast<int>(v.size() - point - 1);
  if (have > decimals) return fixed_text(value, decimals);
  if (point == std::string::npos) v += '.';
  v.append(static_cast<std::size_t>(decimals - have), '0');
  return v;
}

void put_amber_column(std::string& out, float value) {
  std::string v;
  for (int d = 7; d >= 1; --d) {
    v = fixed_as_given(value, d);
    if (v.size() <= 12) break;
  }
  put_text(out, v, 12, Align::Right);
}

std::string vector_text(const std::array<float, 3>& v) {
  return fmt::format("({}, {}, {})", v[0], v[1], v[2]);
}

// The box line: lengths a, b, c (scaled) and angles alpha, beta, gamma in
// degrees. Lengths and angles fix a cell only up to a rotation, and AMBER's
// programs put a along x and b in the xy plane: a box in another
// orientation (or mirrored) would no longer hold its atoms, so it is
// refused, as are boxes that span no volume and lengths that are not
// positive. None for a structure without a box.
StructResult<std::optional<std::array<double, 6>>> amber_box_cell(const StructureData& s,
                                                                  float scale, float d) {
  using Cell = std::optional<std::array<double, 6>>;
  // Widening gives a box only to a structure that has one.
  bool any = false;
  if (s.box_matrix)
    for (const auto& row : *s.box_matrix)
      for (float v : row) any = any || v != 0.0f;
  else
    any = s.box[0] != 0.0f || s.box[1] != 0.0f || s.box[2] != 0.0f;
  if (!any) return Cell{};
  BoxMatrix m = output_box_vectors(s, d);
  for (auto& row : m)
    for (float& v : row) v *= scale;
  if (!s.box_matrix && (m[0][0] <= 0 || m[1][1] <= 0 || m[2][2] <= 0))
    return structure_fail(StructureError::invalid_data(
        fmt::format("amber inpcrd box lengths {}, {} and {} Å make no cell: each must be positive",
                    m[0][0], m[1][1], m[2][2])));
  double len[3];
  for (int k = 0; k < 3; ++k)
    len[k] = std::sqrt(double{m[k][0]} * m[k][0] + double{m[k][1]} * m[k][1] +
                       double{m[k][2]} * m[k][2]);
  const auto vectors = [&] {
    return fmt::format("a = {}, b = {}, c = {} Å", vector_text(m[0]), vector_text(m[1]),
                       vector_text(m[2]));
  };
  const double det = double{m[0][0]} * (double{m[1][1]} * m[2][2] - double{m[1][2]} * m[2][1]) -
                     double{m[0][1]} * (double{m[1][0]} * m[2][2] - double{m[1][2]} * m[2][0]) +
                     double{m[0][2]} * (double{m[1][0]} * m[2][1] - double{m[1][1]} * m[2][0]);
  if (!(std::fabs(det) > 1e-6 * len[0] * len[1] * len[2]))
    return structure_fail(StructureError::invalid_data(fmt::format(
        "amber inpcrd box vectors {} are singular: they span no volume", vectors())));
  const double off = 1e-5 * std::max({len[0], len[1], len[2]});
  if (!(m[0][0] > 0 && m[1][1] > 0 && m[2][2] > 0 && std::fabs(m[0][1]) <= off &&
        std::fabs(m[0][2]) <= off && std::fabs(m[1][2]) <= off))
    return structure_fail(StructureError::invalid_data(fmt::format(
        "amber inpcrd box vectors {} are not as AMBER holds a box (a along +x, b in the xy plane "
        "towards +y, c towards +z): its lengths and angles would give another box than the atoms'",
        vectors())));
  static constexpr std::string_view parts[3] = {"a", "b", "c"};
  const float lengths[3] = {static_cast<float>(len[0]), static_cast<float>(len[1]),
                            static_cast<float>(len[2])};
  if (auto refused =
          sylo::io::io_line_refusal(kInpcrdBoxLength, kInpcrdBoxLength, lengths, parts))
    return structure_fail(structure_refusal(*refused));
  const auto angle = [&](int i, int j) {
    const double dot = double{m[i][0]} * m[j][0] + double{m[i][1]} * m[j][1] +
                       double{m[i][2]} * m[j][2];
    return std::acos(std::clamp(dot / (len[i] * len[j]), -1.0, 1.0)) * 180.0 / std::numbers::pi;
  };
  return Cell{{lengths[0], lengths[1], lengths[2], angle(1, 2), angle(0, 2), angle(0, 1)}};
}

// A truncated octahedron's angle, arccos(-1/3), as tleap writes it; an
// angle within float noise of it is written so.
constexpr double kTruncatedOctahedron = 109.47122063449069;
constexpr std::string_view kTruncatedOctahedronText = "109.4712190";

// Angles to 1e-5 degrees, what box vectors of 32-bit floats hold: 70
// degrees comes back as 70.0000000, not as the 69.9999990 of its vectors.
void put_amber_angle(std::string& out, double degrees) {
  if (std::fabs(degrees - kTruncatedOctahedron) < 1e-4)
    put_text(out, kTruncatedOctahedronText, 12, Align::Right);
  else
    out += fmt::format("{:12.7f}", std::round(degrees * 1e5) / 1e5);
}

}  // namespace

StructResult<void> structure_write_inpcrd(const StructureData& s, const std::string& path,
                                          float scale, float box_sides_fix) {
  if (auto refused = structure_values_refusal(s)) return structure_fail(std::move(*refused));
  const auto& form = sylo::io::forms::kInpcrdCoordinate;
  if (auto refused = structure_coordinates_refusal(s, form, form, scale))
    return structure_fail(std::move(*refused));
  auto cell = amber_box_cell(s, scale, box_sides_fix);
  if (!cell) return structure_fail(std::move(cell.error()));
  std::vector<float> vals;
  vals.reserve(s.atoms.size() * 3);
  for (const auto& a : s.atoms)
    for (float c : a.coords) vals.push_back(c * scale);
  std::string out = "TITLE kelm-pack\n";
  put_int(out, static_cast<std::int64_t>(s.atoms.size()), 6);
  out += '\n';
  for (std::size_t i = 0; i < vals.size(); ++i) {
    put_amber_column(out, vals[i]);
    if (i % 6 == 5 || i + 1 == vals.size()) out += '\n';
  }
  if (*cell) {
    for (int k = 0; k < 3; ++k) put_amber_column(out, static_cast<float>((**cell)[k]));
    for (int k = 3; k < 6; ++k) put_amber_angle(out, (**cell)[k]);
    out += '\n';
  }
  return write_file_atomic(path, out);
}

}  // namespace kelm::structure
