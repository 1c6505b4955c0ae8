// Line scanners for ORCA, Psi4 and xtb outputs, and the inspection record.

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "adapter_util.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/qm/text.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/unicode_text.hpp"

namespace kelm::qm {

using kelm::common::JsonArray;
using kelm::common::JsonObject;

namespace {

// Splits a line into words held as views into it, so the text behind `line` must outlive the
// result. A blank line gives an empty vector, which is why callers test the size before indexing.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  sylo::core::for_each_unicode_word(line, [&](std::string_view w) { out.push_back(w); });
  return out;
}

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// Keeps one entry per line, blank ones included, so index i here and in qm_split_lines(text) name
// the same line; traceback_cause relies on that. The entries are views into `text`, not copies.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto l : qm_split_lines(text)) out.push_back(kelm::common::unicode_trim(l));
  return out;
}

// Duplicates are judged by where the line starts in memory, not by its wording. One line caught by
// two rules is stored once, while the same message printed on two lines is stored twice. This
// holds only while every view passed with one `seen` set points into the same live buffer.
void push_once(std::vector<std::string>& list, std::string_view line, std::set<const char*>& seen) {
  if (seen.insert(line.data()).second) list.emplace_back(line);
}

// Accepts decimal digits with one optional leading plus. Empty text, a lone "+", a minus sign and
// trailing characters all give nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so v never wraps. With v = 1844674407370955161, d = 5 passes and
    // gives exactly UINT64_MAX, while d = 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// First token after the first ":" parsed as a number.
std::optional<double> number_after_colon(std::string_view line) {
  // The first colon decides: "6: 1595.12 cm" yields 1595.12. Later words are not tried, so text
  // directly after the colon means no number.
  auto c = line.find(':');
  if (c == std::string_view::npos) return std::nullopt;
  auto t = tokens(line.substr(c + 1));
  if (t.empty()) return std::nullopt;
  return qm_parse_number(t.front());
}

QmOutputInspection start(std::string_view engine, std::string_view path) {
  QmOutputInspection r;
  r.engine = std::string(engine);
  r.path = detail::lossy_text(path);
  return r;
}

// Depends on fatal_errors alone, so warnings leave the status "ok". Call it after the last line
// has been scanned.
void set_status(QmOutputInspection& r) { r.status = r.fatal_errors.empty() ? "ok" : "error"; }

// Looks ahead for the column heading, then takes the third word of each row as the charge, so "0 O
// -0.33 0.00" gives -0.33. Without a heading or any charge, r stays as it was.
void read_hirshfeld(const std::vector<std::string_view>& lines, std::size_t from,
                    QmOutputInspection& r) {
  std::size_t i = from;
  for (; i < lines.size(); ++i)
    if (lines[i].starts_with("ATOM") && contains(lines[i], "CHARGE")) break;
  if (i >= lines.size()) return;
  std::vector<double> charges;
  for (++i; i < lines.size(); ++i) {
    auto t = tokens(lines[i]);
    std::optional<double> q = t.size() >= 3 ? qm_parse_number(t[2]) : std::nullopt;
    if (q) {
      charges.push_back(*q);
      continue;
    }
    // Lines without a number in third place are skipped until the first charge; after it, such a
    // line ends the table.
    if (!charges.empty()) break;
  }
  if (charges.empty()) return;
  // The total is summed from the rows here, unlike charge_block, which takes the printed sum.
  double total = 0.0;
  for (double q : charges) total += q;
  r.charge_analysis.push_back({"hirshfeld", std::move(charges), total});
}

// Reads "index element : charge" rows for the Mulliken and Loewdin sections. Rows "0 O : -0.40",
// "1 H : 0.20", "2 H : 0.20" and a sum line of 0.00 give three charges and a total of 0.00. The
// total stays empty if no sum line is met before the block ends, and a block with no charges gives
// nullopt.
std::optional<ChargeAnalysis> charge_block(std::string_view model,
                                           const std::vector<std::string_view>& lines,
                                           std::size_t from) {
  ChargeAnalysis a{std::string(model), {}, std::nullopt};
  for (std::size_t i = from; i < lines.size(); ++i) {
    auto line = lines[i];
    // Blank lines between the heading and the first charge are passed over; the first blank line
    // after a charge closes the block.
    if (line.empty()) {
      if (a.atom_charges_e.empty()) continue;
      break;
    }
    auto c = line.find(':');
    if (c == std::string_view::npos) continue;
    // This test must come before the general row rule: the sum line also has a number after its
    // colon and would otherwise be stored as one more atom.
    if (contains(line, "Sum of atomic charges")) {
      a.total_charge_e = qm_parse_number(kelm::common::unicode_trim(line.substr(c + 1)));
      continue;
    }
    if (auto q = number_after_colon(line)) a.atom_charges_e.push_back(*q);
  }
  if (a.atom_charges_e.empty()) return std::nullopt;
  return a;
}

// Collects the number after the colon on consecutive lines. Whatever precedes the first value is
// skipped, and the first blank or non-matching line after it ends the list. A later section
// replaces the result of an earlier one.
void read_frequencies(const std::vector<std::string_view>& lines, std::size_t from,
                      QmOutputInspection& r) {
  std::vector<double> f;
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::optional<double> v = lines[i].empty() ? std::nullopt : number_after_colon(lines[i]);
    if (v) {
      f.push_back(*v);
      continue;
    }
    if (!f.empty()) break;
  }
  // Imaginary modes are printed as negative wavenumbers, so -120.5, 0.0 and 1595.1 count as one.
  // The count is set even when no value was read, so 0 means the heading was seen and an unset
  // count means it was not.
  std::uint64_t neg = 0;
  for (double v : f) neg += v < 0.0 ? 1 : 0;
  r.frequencies_cm1 = std::move(f);
  r.imaginary_frequency_count = neg;
}

// Reads rows of nucleus index, element, isotropic and anisotropic shielding. The outcome replaces
// any earlier table, also when no row was found.
void read_shieldings(const std::vector<std::string_view>& lines, std::size_t from,
                     QmOutputInspection& r) {
  std::size_t i = from;
  for (; i < lines.size(); ++i)
    if (lines[i].starts_with("Nucleus") && contains(lines[i], "Isotropic")) break;
  std::vector<NmrShielding> out;
  // If the heading was not found, i already equals lines.size(), so this loop does not run and the
  // table is stored empty.
  for (++i; i < lines.size(); ++i) {
    auto line = lines[i];
    if (line.empty() || line.starts_with("-")) continue;
    auto t = tokens(line);
    // A short line ends the table only once a row has been stored; before that it is taken as part
    // of the heading.
    if (t.size() <= 3) {
      if (!out.empty()) break;
      continue;
    }
    auto idx = parse_unsigned(t[0]);
    auto iso = qm_parse_number(t[2]);
    // Index and isotropic value are required, and a row lacking either is dropped without ending
    // the table. The anisotropy may be missing and is then stored as nullopt.
    if (!idx || !iso) continue;
    out.push_back({*idx, std::string(t[1]), *iso, qm_parse_number(t[3])});
  }
  r.nmr_shielding = std::move(out);
}

// ORCA writes the optimized structure to an .xyz file beside the output, so the geometry is read
// from there rather than from the scanned text. A missing or unusable file leaves the geometry
// unset and adds no warning or error.
void read_geometry(std::string_view out_path, QmOutputInspection& r) {
  std::string path(out_path);
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // The dot must belong to the file name, not to a directory or a leading-dot name.
  // "runs/water.out" becomes "runs/water.xyz", while "run.1/water" becomes "run.1/water.xyz" and
  // "runs/.out" becomes "runs/.out.xyz".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
    path = path.substr(0, dot) + ".xyz";
  else
    path += ".xyz";
  auto text = detail::read_file(path);
  if (!text) return;
  auto lines = qm_split_lines(*text);
  if (lines.empty()) return;
  auto n = parse_unsigned(kelm::common::unicode_trim(lines[0]));
  if (!n) return;
  std::vector<InspectedAtom> atoms;
  for (std::size_t i = 2; i < lines.size() && i - 2 < *n; ++i)
    if (auto row = qm_parse_xyz_row(lines[i]))
      atoms.push_back({row->element, row->x, row->y, row->z});
  // All or nothing: a truncated file or an unreadable row leaves fewer atoms than announced, and a
  // partial geometry is not reported.
  if (atoms.size() == *n) r.optimized_geometry = std::move(atoms);
}

// The Cartesian block after "Final optimized geometry": the rows under its
// "Geometry (in Angstrom)" heading, up to the first line that is no row.
std::optional<std::vector<InspectedAtom>> psi4_final_geometry(
    const std::vector<std::string_view>& lines, std::size_t from) {
  std::size_t i = from;
  while (i < lines.size() && !lines[i].starts_with("Geometry (in ")) {
    // Meeting the next announcement first means this one has no block of its own. Giving up here
    // keeps its caller from crediting it with the later geometry.
    if (contains(lines[i], "Final optimized geometry")) return std::nullopt;
    ++i;
  }
  // The loop above stops at a geometry heading in whatever unit; coordinates in another unit are
  // refused, not converted. The size test must come first, since i may be past the last line.
  if (i == lines.size() || !lines[i].starts_with("Geometry (in Angstrom)")) return std::nullopt;
  for (++i; i < lines.size() && lines[i].empty(); ++i) {}
  std::vector<InspectedAtom> atoms;
  for (; i < lines.size(); ++i) {
    auto row = qm_parse_xyz_row(lines[i]);
    if (!row) break;
    atoms.push_back({row->element, row->x, row->y, row->z});
  }
  if (atoms.empty()) return std::nullopt;
  return atoms;
}

}  // namespace

// Returns the first word after the marker that parses as a number, so a unit or label in between
// does no harm. If the marker is absent, the whole line is searched.
std::optional<double> qm_number_after_marker(std::string_view line, std::string_view marker) {
  auto p = line.find(marker);
  std::string_view rest = p == std::string_view::npos ? line : line.substr(p + marker.size());
  for (auto t : tokens(rest))
    if (auto v = qm_parse_number(t)) return v;
  return std::nullopt;
}

QmOutputInspection qm_parse_xtb_output(std::string_view path, std::string_view text) {
  auto r = start("xtb", path);
  std::set<const char*> seen_w, seen_f;
  for (auto line : trimmed_lines(text)) {
    // "abnormal termination" contains "normal termination", so the second test is needed to keep a
    // failed run from being marked as finished normally.
    if (contains(line, "normal termination") && !contains(line, "abnormal termination"))
      r.convergence_status = "terminated_normally";
    if (contains(line, "TOTAL ENERGY"))
      r.final_energy_hartree = qm_number_after_marker(line, "TOTAL ENERGY");
    // Warnings and errors use separate `seen` sets, so a line holding both words is listed under
    // both.
    if (contains(line, "WARNING")) push_once(r.warnings, line, seen_w);
    if (contains(line, "ERROR") || contains(line, "abnormal termination"))
      push_once(r.fatal_errors, line, seen_f);
  }
  set_status(r);
  return r;
}

// The exception a Python traceback ends in: the first non-blank line after
// `from` that does not begin with white space (its frames are indented).
std::optional<std::string_view> traceback_cause(const std::vector<std::string_view>& raw,
                                                const std::vector<std::string_view>& lines,
                                                std::size_t from) {
  // Equal data pointers mean that trimming removed nothing from the front, so the line is not
  // indented. `raw` and `lines` must therefore come from the same buffer and match index by index.
  for (std::size_t j = from; j < lines.size(); ++j)
    if (!lines[j].empty() && lines[j].data() == raw[j].data()) return lines[j];
  return std::nullopt;
}

// Scans once from top to bottom, letting later lines override earlier ones for status, energy and
// geometry. A run that converges and then exits cleanly therefore ends as "terminated_normally".
QmOutputInspection qm_parse_psi4_output(std::string_view path, std::string_view text) {
  auto r = start("psi4", path);
  std::set<const char*> seen_w, seen_f;
  const auto raw = qm_split_lines(text);
  const auto lines = trimmed_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (contains(line, "Psi4 exiting successfully")) r.convergence_status = "terminated_normally";
    if (contains(line, "SCF has converged")) r.convergence_status = "scf_converged";
    // The last energy printed is the final one (an optimisation prints
    // one per step); table headers without a number leave it alone.
    if (contains(line, "Total Energy") || contains(line, "Final Energy"))
      if (auto e = qm_number_after_marker(line, "=")) r.final_energy_hartree = e;
    // An announcement without a usable Angstrom block leaves the geometry found earlier in place.
    if (contains(line, "Final optimized geometry"))
      if (auto g = psi4_final_geometry(lines, i + 1)) r.optimized_geometry = std::move(g);
    if (contains(line, "WARNING")) push_once(r.warnings, line, seen_w);
    // A traceback's reason comes first, before the line that opens it.
    if (contains(line, "Traceback"))
      if (auto cause = traceback_cause(raw, lines, i + 1)) push_once(r.fatal_errors, *cause, seen_f);
    if (contains(line, "Traceback") || contains(line, "Fatal Error"))
      push_once(r.fatal_errors, line, seen_f);
    if (contains(line, "ESP")) r.esp = true;
  }
  set_status(r);
  return r;
}

namespace {

// The numbers of a row, or none when a token is not one.
std::optional<std::vector<double>> row_numbers(const std::vector<std::string_view>& t,
                                               std::size_t from) {
  std::vector<double> out;
  for (std::size_t k = from; k < t.size(); ++k) {
    auto v = qm_parse_number(t[k]);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Rows under a header, past its "----" rule, up to the first line that
// `row` refuses.
template <typename Row>
void psi4_table(const std::vector<std::string_view>& lines, std::size_t from, Row row) {
  std::size_t i = from;
  while (i < lines.size() && (lines[i].empty() || lines[i].starts_with("-") ||
                              lines[i].starts_with("Atom") || lines[i].starts_with("Center")))
    ++i;
  for (; i < lines.size() && row(tokens(lines[i])); ++i) {}
}

}  // namespace

// Collects values for qm-level results rather than an inspection record. The first matching
// release line sets the version; each other field takes the last table that yielded rows, so an
// optimization reports its final step. Fields never matched stay unset.
Psi4Results qm_scan_psi4_results(std::string_view text) {
  Psi4Results r;
  const auto lines = trimmed_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (!r.version && line.starts_with("Psi4 ") && line.ends_with(" release")) {
      // Exactly three words are required, so the middle one of "Psi4 X release" is the version.
      auto t = tokens(line);
      if (t.size() == 3) r.version = std::string(t[1]);
    }
    if (line.starts_with("Geometry (in ")) {
      // Only rows are counted, so the unit named in the heading does not matter. An atom row is a
      // symbol followed by at least three words, all numeric.
      std::uint64_t n = 0;
      psi4_table(lines, i + 1, [&](const std::vector<std::string_view>& t) {
        const bool atom = t.size() >= 4 && row_numbers(t, 1);
        n += atom;
        return atom;
      });
      if (n) r.n_atoms = n;
    }
    if (line == "-Total Gradient:") {
      std::vector<std::array<double, 3>> g;
      psi4_table(lines, i + 1, [&](const std::vector<std::string_view>& t) {
        // A gradient row is an atom index and three components. The size test guards the fixed
        // indexing in the next line.
        auto v = t.size() == 4 && parse_unsigned(t[0]) ? row_numbers(t, 1) : std::nullopt;
        if (v) g.push_back({(*v)[0], (*v)[1], (*v)[2]});
        return v.has_value();
      });
      if (!g.empty()) r.gradient_hartree_per_bohr = std::move(g);
    }
    if (line == "Dipole Moment: [D]" && i + 1 < lines.size()) {
      // "X: 0.0000  Y: 0.0000  Z: 1.7220  Total: 1.7220"
      const auto t = tokens(lines[i + 1]);
      // The labels are checked as well as the size, because the components are picked by position;
      // the total is not read.
      if (t.size() >= 6 && t[0] == "X:" && t[2] == "Y:" && t[4] == "Z:")
        if (auto v = row_numbers({t[1], t[3], t[5]}, 0))
          r.dipole_debye = {{(*v)[0], (*v)[1], (*v)[2]}};
    }
    if (line == "Mulliken Charges: (a.u.)") {
      std::vector<double> q;
      // "Center  Symbol  Alpha  Beta  Spin  Total": the charge is the last column.
      psi4_table(lines, i + 1, [&](const std::vector<std::string_view>& t) {
        auto v = t.size() == 6 && parse_unsigned(t[0]) ? qm_parse_number(t[5]) : std::nullopt;
        if (v) q.push_back(*v);
        return v.has_value();
      });
      if (!q.empty()) r.mulliken_charges_e = std::move(q);
    }
  }
  return r;
}

// Each section reader looks ahead from i + 1 without moving i, so lines inside a table are still
// checked here for warnings and errors. Charge analyses are appended, one per section found,
// whereas frequencies and shieldings are replaced by later sections.
QmOutputInspection qm_parse_orca_output(std::string_view path, std::string_view text) {
  auto r = start("orca", path);
  auto lines = trimmed_lines(text);
  std::set<const char*> seen_w, seen_f;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    // The last matching line in the output decides the status, so a normal termination message at
    // the end overrides convergence messages before it.
    if (contains(line, "ORCA TERMINATED NORMALLY")) r.convergence_status = "terminated_normally";
    if (contains(line, "HURRAY")) r.convergence_status = "geometry_optimized";
    if (contains(line, "SCF CONVERGED")) r.convergence_status = "scf_converged";
    if (contains(line, "FINAL SINGLE POINT ENERGY"))
      r.final_energy_hartree = qm_number_after_marker(line, "FINAL SINGLE POINT ENERGY");
    // The upper-case copy serves only for matching; the line is stored as printed. Only ASCII
    // letters change, which leaves multi-byte UTF-8 characters intact.
    std::string upper(line);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The bare heading "WARNINGS" is not a warning itself. Elsewhere in a line the word needs a
    // space before and a colon after it.
    if (upper != "WARNINGS" && (upper.starts_with("WARNING") || contains(upper, " WARNING:")))
      push_once(r.warnings, line, seen_w);
    // "... FINISHED WITHOUT ERROR" reports success, not a fault.
    if ((contains(line, "ERROR") && !contains(line, "WITHOUT ERROR")) ||
        contains(line, "ORCA finished by error termination"))
      push_once(r.fatal_errors, line, seen_f);
    if (contains(line, "CHELPG")) r.esp = true;
    if (line == "HIRSHFELD ANALYSIS") read_hirshfeld(lines, i + 1, r);
    if (line == "MULLIKEN ATOMIC CHARGES")
      if (auto a = charge_block("mulliken", lines, i + 1))
        r.charge_analysis.push_back(std::move(*a));
    if (line == "LOEWDIN ATOMIC CHARGES")
      if (auto a = charge_block("loewdin", lines, i + 1))
        r.charge_analysis.push_back(std::move(*a));
    if (line == "VIBRATIONAL FREQUENCIES") read_frequencies(lines, i + 1, r);
    if (line == "CHEMICAL SHIELDING SUMMARY (ppm)") read_shieldings(lines, i + 1, r);
  }
  // Uses the path as given, not r.path, which has been through lossy_text and might no longer name
  // the same file.
  read_geometry(path, r);
  set_status(r);
  return r;
}

// The file is read and checked before the engine name, so an unreadable file is reported even for
// an unknown engine. Parsers work on views into `bytes`, which lives until they return, and the
// text fields of their result are copies.
std::expected<QmOutputInspection, std::string> qm_inspect_dispatch(const std::string& path,
                                                                   std::string_view engine) {
  auto bytes = kelm::structure::read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  // The valid prefix must cover the whole file; one bad byte anywhere refuses it before parsing
  // starts.
  if (kelm::structure::utf8_valid_prefix(*bytes) != bytes->size())
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (engine == "xtb") return qm_parse_xtb_output(path, *bytes);
  if (engine == "orca") return qm_parse_orca_output(path, *bytes);
  if (engine == "psi4") return qm_parse_psi4_output(path, *bytes);
  return std::unexpected(fmt::format("unsupported engine for inspect-output: {}", engine));
}

// Every key is written whatever was found: missing optional values become a default JsonValue and
// empty lists stay as arrays. Readers can thus rely on a fixed set of keys.
JsonValue qm_inspection_record(const QmOutputInspection& r) {
  // JSON has no NaN or infinity, so non-finite numbers are written as a default JsonValue.
  auto num = [](double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(); };
  auto opt_num = [&](const std::optional<double>& v) { return v ? num(*v) : JsonValue(); };
  auto strings = [](const std::vector<std::string>& v) {
    JsonArray a;
    for (const auto& s : v) a.emplace_back(s);
    return JsonValue(std::move(a));
  };
  auto numbers = [&](const std::vector<double>& v) {
    JsonArray a;
    for (double d : v) a.push_back(num(d));
    return JsonValue(std::move(a));
  };
  JsonArray charges;
  for (const auto& c : r.charge_analysis)
    charges.emplace_back(JsonObject{{"atom_charges_e", numbers(c.atom_charges_e)},
                                    {"model", c.model},
                                    {"total_charge_e", opt_num(c.total_charge_e)}});
  JsonArray nmr;
  for (const auto& n : r.nmr_shielding)
    nmr.emplace_back(JsonObject{{"anisotropy_ppm", opt_num(n.anisotropy_ppm)},
                                {"atom_index", JsonValue(n.atom_index)},
                                {"element", n.element},
                                {"isotropic_ppm", num(n.isotropic_ppm)}});
  JsonValue geometry;
  if (r.optimized_geometry) {
    JsonArray atoms;
    for (const auto& a : *r.optimized_geometry)
      atoms.emplace_back(
          JsonObject{{"element", a.element}, {"x", num(a.x)}, {"y", num(a.y)}, {"z", num(a.z)}});
    geometry = JsonValue(JsonObject{{"atoms", JsonValue(std::move(atoms))}, {"units", "angstrom"}});
  }
  // The scan only notes that ESP was mentioned. The object marks that, with its three fields left
  // without values.
  JsonValue esp = r.esp ? JsonValue(JsonObject{{"grid_path", JsonValue()},
                                               {"point_count", JsonValue()},
                                               {"potential_unit", JsonValue()}})
                        : JsonValue();
  return JsonValue(JsonObject{
      {"charge_analysis", JsonValue(std::move(charges))},
      {"convergence_status", r.convergence_status ? JsonValue(*r.convergence_status) : JsonValue()},
      {"engine", r.engine},
      {"esp", std::move(esp)},
      {"fatal_errors", strings(r.fatal_errors)},
      {"final_energy_hartree", opt_num(r.final_energy_hartree)},
      {"frequencies_cm1", numbers(r.frequencies_cm1)},
      {"imaginary_frequency_count",
       r.imaginary_frequency_count ? JsonValue(*r.imaginary_frequency_count) : JsonValue()},
      {"nmr_shielding", JsonValue(std::move(nmr))},
      {"optimized_geometry", std::move(geometry)},
      {"path", r.path},
      {"schema_version", JsonValue(kQmAgentVersion)},
      {"status", r.status},
      {"warnings", strings(r.warnings)},
  });
}

}  // namespace kelm::qm
