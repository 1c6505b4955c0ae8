// GROMACS topology reading.

#include "kelm/cg/topology/gromacs_top.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "kelm/common/text_util.hpp"
#include "sylo/core/file_read.hpp"

namespace kelm::cg {

namespace {

using common::detail::section_name;
using common::detail::ws_tokens;
using common::detail::ws_trim;

std::string errno_text(int err) { return std::strerror(err); }

// Expects a path from realpath, so there are no trailing slashes or dot parts to handle:
// "/ff/a.itp" gives "/ff", and "/a.itp" gives "/".
std::string parent_dir(const std::string& canonical) {
  auto slash = canonical.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return canonical.substr(0, slash);
}

// An absolute name replaces base altogether. The slash is added only where base lacks one, so the
// root "/" and "a.itp" give "/a.itp".
std::string join_path(const std::string& base, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Macros of `#define NAME value...` lines, substituted into data columns as
// the C preprocessor that GROMACS runs would (force fields name their
// bonded parameters this way).
class Macros {
 public:
  // Expects a trimmed line that starts with '#' and has no comment. A repeated define replaces the
  // earlier body, and directives other than define and undef change nothing.
  void directive(std::string_view line) {
    auto toks = ws_tokens(line.substr(1));
    if (toks.empty()) return;
    if (toks[0] == "define" && toks.size() >= 2) {
      // A define without a value stores an empty body, so the name simply vanishes from the
      // columns where it is used.
      std::vector<std::string> body(toks.begin() + 2, toks.end());
      map_[std::string(toks[1])] = std::move(body);
    } else if (toks[0] == "undef" && toks.size() >= 2) {
      map_.erase(std::string(toks[1]));
    }
  }
  // Replaces whole tokens in one pass: after "#define b1 0.15 1000" the line "1 2 1 b1" has five
  // columns. The returned views point into content or into map_, so they must be used before the
  // next directive changes the table.
  std::vector<std::string_view> columns(std::string_view content) const {
    auto toks = ws_tokens(content);
    if (map_.empty()) return toks;
    std::vector<std::string_view> out;
    out.reserve(toks.size());
    for (auto t : toks) {
      auto it = map_.find(std::string(t));
      if (it == map_.end())
        out.push_back(t);
      else
        for (const auto& b : it->second) out.push_back(b);
    }
    return out;
  }

 private:
  // Macro name to the tokens of its body. They are owned strings, so they do not depend on the
  // line they came from.
  std::unordered_map<std::string, std::vector<std::string>> map_;
};

// Walks the data lines of the requested molecule type: visit(section, line
// number, columns). Returns whether the molecule type was found.
template <typename Visit>
std::expected<bool, std::string> scan_molecule(std::string_view text, std::string_view molecule,
                                               Visit&& visit) {
  // Directives are handled for the whole text, not just inside the wanted molecule, because the
  // macros are often defined ahead of it.
  Macros macros;
  std::string section;
  std::optional<std::string> current;
  bool found = false;
  std::size_t number = 0;
  std::optional<std::string> error;
  common::detail::for_each_line(text, [&](std::string_view line) {
    // Blank and comment lines count too. The number refers to the text passed in, so after include
    // expansion it is a line of the expanded text and not of a single file.
    ++number;
    std::string_view content = ws_trim(line.substr(0, line.find(';')));
    if (content.empty()) return true;
    if (content.front() == '#') {
      macros.directive(content);
      return true;
    }
    // A header without a closing bracket is not recognised and goes on as a data line.
    if (content.front() == '[' && content.back() == ']') {
      section = section_name(content);
      return true;
    }
    if (section == "moleculetype") {
      auto toks = ws_tokens(content);
      current = std::string(toks.front());
      // found stays true when later molecule types follow; current alone decides which lines are
      // visited.
      if (*current == molecule) found = true;
      return true;
    }
    if (!current || *current != molecule) return true;
    auto cols = macros.columns(content);
    if (auto r = visit(std::string_view(section), number, cols); !r) {
      // The callback can return no more than a bool, so the message is kept outside and picked up
      // after the walk.
      error = r.error();
      return false;
    }
    return true;
  });
  if (error) return std::unexpected(*error);
  return found;
}

// Parses a complete token as float, or returns nothing and sets why. The sign is taken off by hand
// because from_chars does not accept a leading '+'. The words inf, infinity and nan are matched in
// either case before the numeric check.
std::optional<float> parse_f32_text(std::string_view t, std::string& why) {
  if (t.empty()) {
    why = "cannot parse float from empty string";
    return std::nullopt;
  }
  std::string_view body = t;
  bool neg = false;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  // Setting bit 0x20 turns an ASCII capital into its small letter, so b has to be given in lower
  // case.
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (static_cast<char>(a[i] | 0x20) != b[i]) return false;
    return true;
  };
  if (lower_eq(body, "inf") || lower_eq(body, "infinity")) return neg ? -INFINITY : INFINITY;
  if (lower_eq(body, "nan")) return neg ? -NAN : NAN;
  // At least one digit and no characters outside decimal notation: this turns away "." and "e" as
  // well as other words before from_chars sees them.
  bool digits = false;
  for (char c : body) {
    if (c >= '0' && c <= '9')
      digits = true;
    else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      digits = false;
      break;
    }
  }
  float v = 0;
  // from_chars would take a minus sign itself, so a second sign is refused here; otherwise "+-1"
  // would pass as -1.
  if (digits && !body.empty() && body.front() != '+' && body.front() != '-') {
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // The whole token has to be used up: "1.5e" stops at the e and "1.2.3" at the second point,
    // and both fail.
    if (r.ptr == body.data() + body.size() &&
        (r.ec == std::errc() || r.ec == std::errc::result_out_of_range)) {
      // from_chars leaves v untouched in this case, so the value has to come from a second
      // conversion. "1e39" is finite as a double and becomes infinity as a float, while "1e-60"
      // becomes zero.
      if (r.ec == std::errc::result_out_of_range) {
        // Out of range rounds to infinity or zero, as a decimal conversion does.
        double d = std::strtod(std::string(body).c_str(), nullptr);
        v = static_cast<float>(d);
      }
      return neg ? -v : v;
    }
  }
  why = "invalid float literal";
  return std::nullopt;
}

}  // namespace

// Reads an unsigned whole number, used for function types and multiplicities as well as atom
// numbers. One leading '+' is allowed and zero is accepted, with no shift to 0-based, so callers
// get the number as it stands in the file.
std::expected<std::uint64_t, std::string> parse_topology_index_field(std::string_view text,
                                                                     std::string_view field,
                                                                     std::size_t line,
                                                                     std::string_view molecule) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("topology line {} for molecule '{}' has invalid {} '{}': {}",
                                       line, molecule, field, text, why));
  };
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // A lone '+' ends up empty as well, but is reported as a bad digit and not as an empty string.
  if (t.empty())
    return fail(text.empty() ? "cannot parse integer from empty string"
                             : "invalid digit found in string");
  for (char c : t)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  std::uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // All characters are digits by now, so overflow is the one way left to fail and the end pointer
  // needs no check.
  if (r.ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  return v;
}

// Adds line, molecule and field name to the reason given by parse_f32_text.
std::expected<float, std::string> parse_topology_float_field(std::string_view text,
                                                             std::string_view field,
                                                             std::size_t line,
                                                             std::string_view molecule) {
  std::string why;
  if (auto v = parse_f32_text(text, why)) return *v;
  return std::unexpected(fmt::format("topology line {} for molecule '{}' has invalid {} '{}': {}",
                                     line, molecule, field, text, why));
}

// Returns the text of path with quoted includes replaced by the contents of their files,
// recursively. The include set is shared by the whole recursion: chain holds the files open at the
// moment, and expanded_bytes adds up over all of them.
std::expected<std::string, std::string> read_topology_with_includes(const std::string& path,
                                                                    TopologyIncludeSet& includes) {
  // Resolving links and dot parts gives a file one spelling, without which a cycle through a
  // symbolic link would not match an entry of the chain.
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved))
    return std::unexpected(
        fmt::format("failed to resolve topology '{}': {}", path, errno_text(errno)));
  const std::string canonical = resolved;
  // The chain lists open files and not all files seen, so including one file twice in a row is
  // allowed; a file that includes itself, directly or through others, is not.
  for (const auto& p : includes.chain)
    if (p == canonical)
      return std::unexpected(fmt::format("topology include cycle detected at '{}'", path));
  if (includes.chain.size() >= kTopologyMaxIncludeDepth)
    return std::unexpected(fmt::format("topology includes nest deeper than {} files at '{}'",
                                       kTopologyMaxIncludeDepth, path));
  auto text = sylo::core::read_regular_file(canonical);
  if (!text)
    return std::unexpected(
        fmt::format("failed to read topology '{}': {}", canonical, text.error().reason()));
  if (!common::detail::valid_utf8(*text))
    return std::unexpected(
        fmt::format("failed to read topology '{}': stream did not contain valid UTF-8", canonical));
  // Relative includes start from the real directory of the file that names them, not from the
  // working directory.
  const std::string base = parent_dir(canonical);

  includes.chain.push_back(canonical);
  std::string out;
  std::optional<std::string> error;
  // Included text is counted in the nested call and once more when it is spliced in here. A line
  // of 99 characters adds 100 in its own file and 101 in the parent, so deep nesting reaches the
  // limit sooner.
  auto grow = [&](std::size_t bytes) {
    includes.expanded_bytes += bytes;
    if (includes.expanded_bytes > kTopologyMaxExpandedBytes) {
      error = fmt::format("expanded topology exceeds {} bytes at '{}'", kTopologyMaxExpandedBytes,
                          path);
      return false;
    }
    return true;
  };
  common::detail::for_each_line(*text, [&](std::string_view line) {
    // The comment is cut off just for this test, so an include behind a semicolon is not followed.
    // The copy below takes the line whole, which keeps the comments that
    // cg_parse_molecule_bonded_terms reads as group names.
    std::string_view view = ws_trim(line.substr(0, line.find(';')));
    if (view.starts_with("#include")) {
      std::string_view rest = ws_trim(view.substr(8));
      // An include in angle brackets or without a closing quote is not expanded; it is copied like
      // other lines, and the later scan passes over it as a directive without effect.
      if (rest.size() >= 2 && rest.front() == '"') {
        auto close = rest.find('"', 1);
        if (close != std::string_view::npos) {
          auto sub =
              read_topology_with_includes(join_path(base, rest.substr(1, close - 1)), includes);
          if (!sub) {
            error = sub.error();
            return false;
          }
          // Checked before appending, so out does not grow past the limit. The extra byte is the
          // newline added after the included text.
          if (!grow(sub->size() + 1)) return false;
          out += *sub;
          out += '\n';
          return true;
        }
      }
    }
    if (!grow(line.size() + 1)) return false;
    out += line;
    out += '\n';
    return true;
  });
  // No return lies between the push and this pop, so a failed read leaves the chain as it was on
  // entry.
  includes.chain.pop_back();
  if (error) return std::unexpected(*error);
  return out;
}

// Fills a MoleculeTopology from the sections of one molecule type. Indices stay 1-based as in the
// file, and the first malformed line ends the read with an error. Columns are counted after macro
// substitution, so one macro may supply several parameters.
std::expected<MoleculeTopology, std::string> read_gromacs_topology_charges(
    std::string_view text, std::string_view molecule) {
  MoleculeTopology mt;
  mt.name = std::string(molecule);
  auto visit = [&](std::string_view section, std::size_t line,
                   const std::vector<std::string_view>& c) -> std::expected<void, std::string> {
    // Neither helper checks the range of i, so a test of c.size() has to come before each use.
    auto idx = [&](std::size_t i, std::string_view field) {
      return parse_topology_index_field(c[i], field, line, molecule);
    };
    auto flt = [&](std::size_t i, std::string_view field) {
      return parse_topology_float_field(c[i], field, line, molecule);
    };
    auto too_few = [&](std::string_view sec, std::size_t n) {
      return std::unexpected(
          fmt::format("topology {} line {} for molecule '{}' has fewer than {} fields", sec, line,
                      molecule, n));
    };
// Declares var and leaves the visitor with the error when parsing failed. It expands to two
// statements, so it needs a braced block around it, and var has to be dereferenced to get the
// value.
#define TRY(var, expr) \
  auto var = (expr);   \
  if (!var) return std::unexpected(std::move(var.error()))
    if (section == "atoms") {
      // The columns are number, type, residue number, residue name, atom name, charge group and
      // charge. Later ones such as a mass are ignored.
      if (c.size() < 7) return too_few("atoms", 7);
      TopologyAtom a;
      TRY(nr, idx(0, "atom nr"));
      TRY(res, idx(2, "residue nr"));
      TRY(cg, idx(5, "charge group"));
      TRY(q, flt(6, "charge"));
      a.nr = *nr;
      a.atom_type = std::string(c[1]);
      a.residue_nr = *res;
      a.residue_name = std::string(c[3]);
      a.atom_name = std::string(c[4]);
      a.charge_group = *cg;
      a.charge = *q;
      mt.atoms.push_back(std::move(a));
    } else if (section == "bonds") {
      if (c.size() < 2) return too_few("bonds", 2);
      TopologyBond b;
      TRY(i, idx(0, "bond atom i"));
      TRY(j, idx(1, "bond atom j"));
      b.ai = *i, b.aj = *j;
      // Function and parameters may be missing; the members then keep the defaults of
      // TopologyBond. The other bonded sections follow the same pattern.
      if (c.size() > 2) {
        TRY(f, idx(2, "bond function"));
        b.function = *f;
      }
      if (c.size() > 3) {
        TRY(v, flt(3, "bond length"));
        b.length = *v;
      }
      if (c.size() > 4) {
        TRY(v, flt(4, "bond force"));
        b.force = *v;
      }
      mt.bonds.push_back(b);
    } else if (section == "angles") {
      if (c.size() < 3) return too_few("angles", 3);
      TopologyAngle a;
      TRY(i, idx(0, "angle atom i"));
      TRY(j, idx(1, "angle atom j"));
      TRY(k, idx(2, "angle atom k"));
      a.ai = *i, a.aj = *j, a.ak = *k;
      if (c.size() > 3) {
        TRY(f, idx(3, "angle function"));
        a.function = *f;
      }
      if (c.size() > 4) {
        TRY(v, flt(4, "angle value"));
        a.value = *v;
      }
      if (c.size() > 5) {
        TRY(v, flt(5, "angle force"));
        a.force = *v;
      }
      mt.angles.push_back(a);
    } else if (section == "dihedrals") {
      if (c.size() < 4) return too_few("dihedrals", 4);
      TopologyDihedral d;
      TRY(i, idx(0, "dihedral atom i"));
      TRY(j, idx(1, "dihedral atom j"));
      TRY(k, idx(2, "dihedral atom k"));
      TRY(l, idx(3, "dihedral atom l"));
      d.ai = *i, d.aj = *j, d.ak = *k, d.al = *l;
      if (c.size() > 4) {
        TRY(f, idx(4, "dihedral function"));
        d.function = *f;
      }
      if (c.size() > 5) {
        TRY(v, flt(5, "dihedral phase"));
        d.phase = *v;
      }
      if (c.size() > 6) {
        TRY(v, flt(6, "dihedral force"));
        d.force = *v;
      }
      // The multiplicity is read as a whole number, unlike the two parameters before it, so "2.0"
      // is an error here.
      if (c.size() > 7) {
        TRY(v, idx(7, "dihedral multiplicity"));
        d.multiplicity = *v;
      }
      mt.dihedrals.push_back(d);
    } else if (section == "constraints") {
      if (c.size() < 2) return too_few("constraints", 2);
      TopologyConstraint k;
      TRY(i, idx(0, "constraint atom i"));
      TRY(j, idx(1, "constraint atom j"));
      k.ai = *i, k.aj = *j;
      if (c.size() > 2) {
        TRY(f, idx(2, "constraint function"));
        k.function = *f;
      }
      if (c.size() > 3) {
        TRY(v, flt(3, "constraint length"));
        k.length = *v;
      }
      mt.constraints.push_back(k);
    } else if (section == "virtual_sites2" || section == "virtual_sites3" ||
               section == "virtual_sites4") {
      const char kc = section.back();
      // The last character of the section name is the number of defining atoms. For virtual_sites3
      // a line needs five columns: "5 1 2 3 1 0.3 0.2" gives site 5, atoms 1, 2 and 3, function 1
      // and the parameters 0.3 and 0.2.
      const std::size_t K = static_cast<std::size_t>(kc - '0');
      if (c.size() < K + 2)
        return std::unexpected(
            fmt::format("topology virtual_sites{} line {} for molecule '{}' has too few fields", kc,
                        line, molecule));
      TopologyVirtualSite v;
      v.kind = std::string(1, kc);
      TRY(site, idx(0, "virtual site atom"));
      v.site = *site;
      for (std::size_t a = 1; a <= K; ++a) {
        TRY(d, idx(a, "virtual site defining atom"));
        v.defining_atoms.push_back(*d);
      }
      TRY(f, idx(K + 1, "virtual site function"));
      v.function = *f;
      for (std::size_t p = K + 2; p < c.size(); ++p) {
        TRY(w, flt(p, "virtual site parameter"));
        v.parameters.push_back(*w);
      }
      mt.virtual_sites.push_back(std::move(v));
    } else if (section == "virtual_sitesn") {
      // In this section the function stands before the atoms, since their number is open.
      if (c.size() < 3) return too_few("virtual_sitesn", 3);
      TopologyVirtualSite v;
      v.kind = "n";
      TRY(site, idx(0, "virtual site atom"));
      TRY(f, idx(1, "virtual site function"));
      v.site = *site;
      v.function = *f;
      // Function 3 lists atoms and weights in turn: "5 3 1 0.25 2 0.75" gives atoms 1 and 2 with
      // weights 0.25 and 0.75. With other functions the rest of the line is atoms and parameters
      // stays empty.
      if (*f == 3) {
        // An odd number of remaining columns is refused, because the loop below would silently
        // drop the last atom.
        if ((c.size() - 2) % 2 != 0)
          return std::unexpected(fmt::format(
              "topology virtual_sitesn line {} for molecule '{}' has unmatched atom/weight pairs",
              line, molecule));
        for (std::size_t p = 2; p + 1 < c.size(); p += 2) {
          TRY(d, idx(p, "virtual site defining atom"));
          TRY(w, flt(p + 1, "virtual site weight"));
          v.defining_atoms.push_back(*d);
          v.parameters.push_back(*w);
        }
      } else {
        for (std::size_t p = 2; p < c.size(); ++p) {
          TRY(d, idx(p, "virtual site defining atom"));
          v.defining_atoms.push_back(*d);
        }
      }
      mt.virtual_sites.push_back(std::move(v));
    }
#undef TRY
    // Sections not named above are accepted and skipped, so their contents are not checked.
    return {};
  };
  auto found = scan_molecule(text, molecule, visit);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return std::unexpected(fmt::format("molecule type '{}' was not found in topology", molecule));
  // A molecule type without atoms is an error even when other sections hold entries.
  if (mt.atoms.empty())
    return std::unexpected(fmt::format("molecule type '{}' has no [ atoms ] topology", molecule));
  return mt;
}

std::expected<MoleculeTopology, std::string> read_gromacs_molecule_topology(
    const std::string& path, std::string_view molecule) {
  // A fresh set for each call, so depth and size limits apply to one topology at a time.
  TopologyIncludeSet includes;
  auto text = read_topology_with_includes(path, includes);
  if (!text) return std::unexpected(text.error());
  return read_gromacs_topology_charges(*text, molecule);
}

// Adds up the charge column of one molecule type. Lines outside [ atoms ] are not parsed, so a
// malformed bond does not stop it as it would stop read_gromacs_topology_charges.
std::expected<float, std::string> molecule_type_net_charge(std::string_view text,
                                                           std::string_view molecule) {
  float sum = 0.0f;
  // Tells a molecule without atom lines from one whose charges add up to zero.
  bool any = false;
  auto visit = [&](std::string_view section, std::size_t line,
                   const std::vector<std::string_view>& c) -> std::expected<void, std::string> {
    if (section != "atoms") return {};
    if (c.size() < 7)
      return std::unexpected(fmt::format(
          "topology atoms line {} for molecule '{}' has fewer than 7 fields", line, molecule));
    std::string why;
    auto q = parse_f32_text(c[6], why);
    if (!q)
      return std::unexpected(
          fmt::format("topology atoms line {} for molecule '{}' has invalid charge '{}': {}", line,
                      molecule, c[6], why));
    sum += *q;
    any = true;
    return {};
  };
  auto found = scan_molecule(text, molecule, visit);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return std::unexpected(fmt::format("molecule type '{}' was not found in topology", molecule));
  if (!any)
    return std::unexpected(
        fmt::format("molecule type '{}' has no [ atoms ] charges in topology", molecule));
  return sum;
}

std::expected<common::NetChargeSource, std::string> gromacs_topology_net_charge(
    const std::string& path, std::string_view molecule) {
  TopologyIncludeSet includes;
  auto text = read_topology_with_includes(path, includes);
  if (!text) return std::unexpected(text.error());
  auto q = molecule_type_net_charge(*text, molecule);
  if (!q) return std::unexpected(q.error());
  // The source text joins path and molecule, as in gromacs_topology:system.top:DPPC, so the charge
  // can be traced to its origin.
  return common::NetChargeSource{fmt::format("gromacs_topology:{}:{}", path, molecule), *q};
}

}  // namespace kelm::cg
