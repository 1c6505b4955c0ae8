// The kelm-qm command line: a small hand-written parser for its fixed
// grammar, help and error reports, document rendering (pretty JSON or block
// YAML) and dispatch to the operations.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/qm/cli.hpp"
#include "kelm/qm/contract.hpp"
#include "kelm/qm/probes.hpp"
#include "kelm/qm/text.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::qm {

using kelm::common::JsonArray;
using sylo::core::capped_value;
using kelm::common::JsonNegInt;
using kelm::common::JsonObject;

// ---------------------------------------------------------------- rendering

namespace {

bool yaml_reserved(std::string_view s) {
  static const char* const words[] = {"y",   "n",    "yes",   "no",   "on",
                                      "off", "true", "false", "null", "~"};
  // Compared in lower case, so "Yes", "NO" and "True" are caught as well; unquoted, a YAML 1.1
  // reader would take them for booleans.
  std::string low;
  for (char c : s) low.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  for (const char* w : words)
    if (low == w) return true;
  return false;
}

// Plain scalars only for words no YAML 1.1 reader takes for another type.
bool yaml_plain_ok(std::string_view s) {
  if (s.empty() || yaml_reserved(s)) return false;
  const char c0 = s.front();
  // A first character that is a digit, '-' or '.' forces quotes, which covers numbers, list
  // markers and ".inf": "1.5" is quoted, while "results/qm" stays plain.
  if (!((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z') || c0 == '_' || c0 == '/'))
    return false;
  // Spaces, ':' and '#' are outside this set, so a plain scalar cannot turn into a key or start a
  // comment. Bytes above ASCII also lead to quotes.
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.' || c == '/'))
      return false;
  return true;
}

void yaml_string(std::string& out, std::string_view s) {
  if (yaml_plain_ok(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because a signed char would make every byte from 0x80 up negative and send it into
    // the control character branch.
    const auto c = static_cast<unsigned char>(s[i]);
    // `continue` here goes on with the for loop, so a character with a short escape skips the
    // range tests below.
    switch (c) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out.append(fmt::format("\\x{:02x}", c));
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 controls are not printable YAML characters.
      out.append(fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1])));
      ++i;
    } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
               static_cast<unsigned char>(s[i + 2]) >= 0xBE) {
      // U+FFFE and U+FFFF are EF BF BE and EF BF BF. For BE the low six bits are 0x3E, and 0xFFC0
      // + 0x3E = 0xFFFE.
      out.append(fmt::format("\\u{:04x}", 0xFFC0 + (static_cast<unsigned char>(s[i + 2]) & 0x3F)));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// YAML 1.1 floats need a point and a signed exponent ("1.0e-7").
std::string yaml_float(double d) {
  // YAML has its own spellings for these values, and they must stay unquoted to be read as floats.
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string t = kelm::common::format_f64_shortest(d);
  const auto e = t.find_first_of("eE");
  if (e == std::string::npos) return t;
  std::string mant = t.substr(0, e), exp = t.substr(e + 1);
  // "1e-7" becomes "1.0e-7" and "1e20" becomes "1.0e+20". Without the point or the sign, a YAML
  // 1.1 reader would take the number for a string.
  if (mant.find('.') == std::string::npos) mant += ".0";
  if (!exp.empty() && exp[0] != '-' && exp[0] != '+') exp = "+" + exp;
  return mant + "e" + exp;
}

// Separates values that need lines of their own from those written on the current line; empty
// objects and arrays belong to the second group.
bool is_nonempty_container(const JsonValue& v) {
  if (const auto* o = std::get_if<JsonObject>(&v.storage())) return !o->empty();
  if (const auto* a = std::get_if<JsonArray>(&v.storage())) return !a->empty();
  return false;
}

// Must not be given a container that has members: it would be written as [] or {} and its content
// lost. Callers test is_nonempty_container first.
void yaml_scalar(std::string& out, const JsonValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, kelm::common::JsonNull>)
          out.append("null");
        else if constexpr (std::is_same_v<T, bool>)
          out.append(x ? "true" : "false");
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          out.append(std::to_string(x));
        else if constexpr (std::is_same_v<T, JsonNegInt>)
          out.append(std::to_string(x.value));
        else if constexpr (std::is_same_v<T, double>)
          out.append(yaml_float(x));
        else if constexpr (std::is_same_v<T, std::string>)
          yaml_string(out, x);
        else if constexpr (std::is_same_v<T, JsonArray>)
          out.append("[]");
        else if constexpr (std::is_same_v<T, JsonObject>)
          out.append("{}");
        else if constexpr (std::is_same_v<T, kelm::common::JsonBigUint>)
          out.append(kelm::common::json_u128_text(x.value));
        else
          out.append(x.text);
      },
      v.storage());
}

// Writes a non-empty container whose first line continues the current one
// (after "- " or at the top), every later line at `indent`.
void yaml_block(std::string& out, const JsonValue& v, std::size_t indent, bool first_inline) {
  const std::string pad(indent, ' ');
  bool first = true;
  // Starts each entry. Only the first entry of a block that follows "- " goes without padding,
  // because the dash and the space have already filled those two columns.
  auto line_start = [&] {
    if (!(first && first_inline)) out.append(pad);
    first = false;
  };
  // Finishes the line for a scalar or an empty container and returns false. True means nothing was
  // written yet and the caller has to go down into the value.
  auto child = [&](const JsonValue& c) {
    if (!is_nonempty_container(c)) {
      out.push_back(' ');
      yaml_scalar(out, c);
      out.push_back('\n');
      return false;
    }
    return true;
  };
  if (const auto* o = std::get_if<JsonObject>(&v.storage())) {
    for (const auto& [k, c] : *o) {
      line_start();
      yaml_string(out, k);
      out.push_back(':');
      if (child(c)) {
        out.push_back('\n');
        // A block under a key starts on a new line, so its first entry needs the padding too.
        yaml_block(out, c, indent + 2, false);
      }
    }
  } else if (const auto* a = std::get_if<JsonArray>(&v.storage())) {
    for (const auto& c : *a) {
      line_start();
      out.push_back('-');
      if (child(c)) {
        out.push_back(' ');
        // The two extra columns match the width of "- ", so later keys line up with the first.
        // [{"a":1,"b":2}] gives "- a: 1" and then "  b: 2".
        yaml_block(out, c, indent + 2, true);
      }
    }
  }
}

}  // namespace

std::string qm_render_yaml(const JsonValue& document) {
  std::string out;
  if (is_nonempty_container(document)) {
    yaml_block(out, document, 0, false);
  } else {
    yaml_scalar(out, document);
    out.push_back('\n');
  }
  return out;
}

std::expected<std::string, std::string> qm_render_document(const JsonValue& document, bool yaml) {
  // YAML keeps the order in which the document holds its keys, while the JSON branch sorts them. A
  // caller that wants sorted YAML has to sort the document first, as the schema command does.
  if (yaml) return qm_render_yaml(document);
  kelm::common::JsonWriteOptions o;
  o.sort_keys = true;
  return kelm::common::json_write_pretty(document, o);
}

// Sets validation.depth in a request text and returns the whole request as compact JSON. The other
// members of validation are kept; a validation that is not an object is an error and is not
// overwritten.
std::expected<std::string, std::string> qm_cli_override_validation_depth(
    std::string_view request_text, std::string_view depth) {
  auto doc = kelm::common::json_parse(request_text);
  if (!doc) return std::unexpected(doc.error().to_string());
  JsonValue v = kelm::common::json_sorted(*doc);
  if (!v.is_object()) return std::unexpected(std::string("request must decode to a JSON object"));
  JsonValue validation = JsonValue(JsonObject{});
  if (const JsonValue* existing = qm_get(v, "validation")) {
    if (!existing->is_object())
      return std::unexpected(std::string("request.validation must decode to a JSON object"));
    // Works on a copy, which is put back below, so the existing settings survive next to the new
    // depth.
    validation = *existing;
  }
  qm_set(validation, "depth", JsonValue(depth));
  qm_set(v, "validation", std::move(validation));
  kelm::common::JsonWriteOptions o;
  o.sort_keys = true;
  return kelm::common::json_write_compact(v, o);
}

// ---------------------------------------------------------------- grammar

namespace {

// Chooses the test check_value applies, the values listed in help and whether the argument takes a
// value at all. The parser keeps values as text; the numeric kinds are converted later by u32_of
// and u64_of.
enum class ArgType : std::uint8_t {
  Text,
  Path,
  Flag,
  U32,
  U64,
  Format,
  ChargeFormat,
  Engine,      // an engine of the capability table
  SchemaKind,  // a schema kind; '-' reads as '_'
};

// One argument of a command. `id` is the key under which the parser stores the value and
// run_command looks it up; the long name is only what the user types.
struct ArgDef {
  std::string id;
  bool positional = false;
  ArgType type = ArgType::Text;
  bool required = false;
  std::optional<std::string> def;
  std::string long_name;  // without "--"
  char short_name = 0;
  // The conflict message prints this id behind "--", so it has to equal the other flag's long
  // name, as it does for deep and shallow.
  std::string conflicts;  // id of the one conflicting flag
};

// A node of the command tree. parse_command goes down while `subs` has entries and hands a node
// without them to parse_leaf, so `args` on a node with subcommands would not be parsed.
struct CmdDef {
  std::string name;
  std::vector<ArgDef> args;
  std::vector<CmdDef> subs;  // non-empty: a subcommand is required
};

ArgDef opt(std::string id, ArgType type = ArgType::Text,
           std::optional<std::string> def = std::nullopt, bool required = false) {
  ArgDef a;
  // Copied before `id` is moved away below. Underscores become dashes in the option alone:
  // orca_2mkl_executable is typed as --orca-2mkl-executable and still looked up by its id.
  a.long_name = id;
  for (auto& c : a.long_name)
    if (c == '_') c = '-';
  a.id = std::move(id);
  a.type = type;
  a.def = std::move(def);
  a.required = required;
  return a;
}
ArgDef flag(std::string id) { return opt(std::move(id), ArgType::Flag); }
ArgDef positional(std::string id) {
  // The Path type makes check_value refuse an empty word. The long name is cleared because a
  // positional is shown by its id, as in <REQUEST>.
  ArgDef a = opt(std::move(id), ArgType::Path, std::nullopt, true);
  a.positional = true;
  a.long_name.clear();
  return a;
}

// Taken from the same name function as the list of possible values, so the default cannot drift
// from what the check accepts.
const std::string& default_format() {
  static const std::string name = qm_output_format_names({QmOutputFormat::Json}).front();
  return name;
}
const std::string& default_charge_format() {
  static const std::string name = qm_charge_format_names({QmChargeFormat::KelmQm}).front();
  return name;
}

// Shared by capabilities and doctor. Each id apart from format and json is read by
// environment_options, so a new option has to be added there as well.
std::vector<ArgDef> environment_args() {
  return {opt("format", ArgType::Format, default_format()),
          flag("json"),
          opt("orca_executable"),
          opt("orca_2mkl_executable"),
          opt("orca_directory"),
          opt("multiwfn_executable"),
          opt("multiwfn_lib_dir"),
          opt("threads", ArgType::U32)};
}

CmdDef qm_cli_command() {
  CmdDef root{"kelm-qm", {}, {}};
  ArgDef deep = flag("deep"), shallow = flag("shallow");
  deep.conflicts = "shallow";
  shallow.conflicts = "deep";
  ArgDef target = opt("target", ArgType::Text, "kelm-build-charge");
  // Typed as --to but stored as "target"; usage shows it as "--to <TARGET>".
  target.long_name = "to";
  ArgDef n = opt("repeat_count", ArgType::U64, std::nullopt, true);
  n.short_name = 'n';
  // The names have to match the comparisons in run_command. A command added here without a branch
  // there would fall through to the projection infer code at its end.
  root.subs = {
      {"schema",
       {opt("kind", ArgType::SchemaKind, "request"),
        opt("format", ArgType::Format, default_format()), flag("json"), opt("out", ArgType::Path)},
       {}},
      {"example",
       {opt("engine", ArgType::Engine, "psi4"), opt("task", ArgType::Text, "generic_run"),
        opt("format", ArgType::Format, default_format()), flag("json")},
       {}},
      {"capabilities", environment_args(), {}},
      {"doctor", environment_args(), {}},
      {"validate",
       {positional("request"), deep, shallow, opt("format", ArgType::Format, default_format()),
        flag("json")},
       {}},
      {"run", {positional("request"), flag("stream")}, {}},
      {"inspect-output",
       {positional("output"), opt("engine", ArgType::Text, std::nullopt, true),
        opt("format", ArgType::Format, default_format()), flag("json")},
       {}},
      {"convert-manifest",
       {positional("charge_manifest"), target, opt("repeat_count", ArgType::U64), opt("repeat_set"),
        opt("terminal_policy"), opt("out", ArgType::Path)},
       {}},
      {"project-charges",
       {positional("charge_manifest"), n, opt("repeat_set", ArgType::Text, "mid"),
        opt("terminal_policy", ArgType::Text, "repeat_tiled_no_terminal_specific_charges"),
        opt("format", ArgType::Format, default_format()), flag("json"), opt("out", ArgType::Path),
        opt("charge_format", ArgType::ChargeFormat, default_charge_format())},
       {}},
      {"projection",
       {},
       {{"infer",
         {opt("training_mol2", ArgType::Path, std::nullopt, true),
          opt("middle_mol2", ArgType::Path, std::nullopt, true), opt("start_mol2", ArgType::Path),
          opt("end_mol2", ArgType::Path),
          opt("policy", ArgType::Text, "fake_caps_redistributed_region_sets"),
          opt("out", ArgType::Path)},
         {}}}},
  };
  return root;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string usage_form(const ArgDef& a) {
  if (a.positional) return "<" + upper(a.id) + ">";
  std::string s = "--" + a.long_name;
  if (a.type != ArgType::Flag) s += " <" + upper(a.id) + ">";
  return s;
}

// An empty list means the kind has no fixed set of values. Help and check_value both use this
// list, so what is shown is also what is accepted.
std::vector<std::string> possible_values(ArgType t) {
  if (t == ArgType::Format)
    return qm_output_format_names({QmOutputFormat::Json, QmOutputFormat::Yaml});
  if (t == ArgType::ChargeFormat)
    return qm_charge_format_names({QmChargeFormat::KelmQm, QmChargeFormat::KelmBuildCharge});
  if (t == ArgType::Engine) return qm_engine_names();
  if (t == ArgType::SchemaKind) return qm_schema_kinds();
  return {};
}

// Required options are spelled out, the others are summed up as [OPTIONS], and positionals come
// last: "Usage: kelm-qm inspect-output [OPTIONS] --engine <ENGINE> <OUTPUT>".
std::string usage_line(const std::string& path, const CmdDef& c) {
  if (!c.subs.empty()) return fmt::format("Usage: {} <COMMAND>", path);
  std::string s = "Usage: " + path;
  bool has_options = false;
  for (const auto& a : c.args)
    if (!a.positional && !a.required) has_options = true;
  if (has_options) s += " [OPTIONS]";
  for (const auto& a : c.args)
    if (a.required && !a.positional) s += " " + usage_form(a);
  for (const auto& a : c.args)
    if (a.positional) s += " " + usage_form(a);
  return s;
}

// Which tasks' examples run for each engine (exit status 0), and for an
// engine with none, the status-4 reason its example gives.
std::string example_engines_help() {
  const auto& catalogue = qm_task_catalogue();
  std::string s = "\nEngines (the tasks whose example runs):\n";
  for (const auto& engine : qm_engine_names()) {
    std::vector<std::string> runs;
    for (const auto& task : catalogue)
      if (!qm_engine_task_refusal(engine, task)) runs.push_back(task);
    std::string what;
    // `runs` is drawn from the catalogue, so equal sizes mean that no task was refused. An empty
    // catalogue also ends here, which keeps front() below from being called on it.
    if (runs.size() == catalogue.size())
      what = "every task kind `capabilities` lists";
    else if (!runs.empty())
      what = fmt::format("{}", fmt::join(runs, ", "));
    else if (auto r = qm_engine_task_refusal(engine, catalogue.front()))
      what = fmt::format("none: status {}, \"{}\"", kExitRuntime, r->message);
    s += fmt::format("  {:<9} {}\n", engine, what);
  }
  return s;
}

// Builds the help from the argument table. The help command, --help and --version are not in that
// table: they are written out here and recognised by hand in the parser.
std::string help_text(const std::string& path, const CmdDef& c, bool top) {
  std::string s;
  if (top) s += "Native kelm-qm agent contract CLI\n\n";
  s += usage_line(path, c) + "\n";
  if (!c.subs.empty()) {
    s += "\nCommands:\n";
    for (const auto& sub : c.subs) s += "  " + sub.name + "\n";
    s += "  help  Print this message or the help of the given subcommand(s)\n";
  }
  bool any_positional = false;
  for (const auto& a : c.args) any_positional |= a.positional;
  if (any_positional) {
    s += "\nArguments:\n";
    for (const auto& a : c.args)
      if (a.positional) s += "  " + usage_form(a) + "\n";
  }
  s += "\nOptions:\n";
  for (const auto& a : c.args) {
    if (a.positional) continue;
    std::string line = a.short_name ? fmt::format("  -{}, ", a.short_name) : std::string("      ");
    line += usage_form(a);
    if (a.def && a.type != ArgType::Flag) line += fmt::format("  [default: {}]", *a.def);
    if (auto pv = possible_values(a.type); !pv.empty())
      line += fmt::format("  [possible values: {}]", fmt::join(pv, ", "));
    s += line + "\n";
  }
  s += "  -h, --help  Print help\n";
  if (top) s += "  -V, --version  Print version\n";
  if (c.name == "example") s += example_engines_help();
  return s;
}

// What the parse ends in: a command to run, or text to print with a status.
struct Report {
  std::string text;
  bool to_stdout = false;
  // The default is the status of a wrong call; help and version output set 0.
  std::uint8_t status = 2;
};

// What a successful parse hands to run_command. Values have passed check_value or come from the
// table's defaults, and a flag counts as given when its id is in the set.
struct Matches {
  std::vector<std::string> path;  // subcommand names
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
};

Report error_report(const std::string& path, const CmdDef& c, const std::string& message) {
  return {fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                      usage_line(path, c)),
          false, 2};
}

// Returns the error text, or nothing when the value is acceptable. It converts nothing: the caller
// stores the text as typed.
std::optional<std::string> check_value(const ArgDef& a, const std::string& v) {
  const std::string form = usage_form(a);
  switch (a.type) {
    case ArgType::Path:
      if (v.empty()) return fmt::format("a value is required for '{}' but none was supplied", form);
      return std::nullopt;
    case ArgType::Format:
    case ArgType::ChargeFormat:
    case ArgType::Engine:
    case ArgType::SchemaKind: {
      const auto pv = possible_values(a.type);
      std::string key = v;
      // Only the copy used for the comparison changes. The stored value keeps its dashes, so
      // run_command has to replace them again.
      if (a.type == ArgType::SchemaKind) std::replace(key.begin(), key.end(), '-', '_');
      for (const auto& p : pv)
        if (p == key) return std::nullopt;
      return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]",
                         capped_value(v), form,
                         fmt::join(pv, ", "));
    }
    case ArgType::U64: {
      std::string_view d = v;
      // One leading '+' is allowed. A '-' stays in the text and is refused as an invalid digit, so
      // "-5" fails here.
      if (!d.empty() && d.front() == '+') d.remove_prefix(1);
      std::string reason;
      if (d.empty()) reason = "cannot parse integer from empty string";
      for (char c : d)
        if (reason.empty() && (c < '0' || c > '9')) reason = "invalid digit found in string";
      std::uint64_t out = 0;
      // Only digits are left at this point, so from_chars can fail only on overflow, as for
      // 18446744073709551616.
      if (reason.empty() && std::from_chars(d.data(), d.data() + d.size(), out).ec != std::errc())
        reason = "number too large to fit in target type";
      if (!reason.empty())
        return fmt::format("invalid value '{}' for '{}': {}", capped_value(v), form, reason);
      return std::nullopt;
    }
    case ArgType::U32: {
      // The sign is split off so that a negative number gets a range message and not a complaint
      // about its digits. The magnitude then passes three limits in turn: 64 bits unsigned, 64
      // bits signed and 32 bits unsigned.
      std::string_view d = v;
      bool neg = false;
      if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
        neg = d.front() == '-';
        d.remove_prefix(1);
      }
      std::string reason;
      if (d.empty()) reason = "cannot parse integer from empty string";
      for (char c : d)
        if (reason.empty() && (c < '0' || c > '9')) reason = "invalid digit found in string";
      std::uint64_t mag = 0;
      if (reason.empty() && std::from_chars(d.data(), d.data() + d.size(), mag).ec != std::errc())
        reason = neg ? "number too small to fit in target type"
                     : "number too large to fit in target type";
      // The negative side of a signed 64-bit integer reaches one further than the positive side,
      // hence the + 1.
      if (reason.empty() &&
          (neg ? mag > static_cast<std::uint64_t>(INT64_MAX) + 1 : mag > INT64_MAX))
        reason = neg ? "number too small to fit in target type"
                     : "number too large to fit in target type";
      // "-5" and "4294967296" end here with the range message. "-0" passes, and u32_of drops its
      // sign again.
      if (reason.empty() && ((neg && mag != 0) || mag > 4294967295ull))
        reason = fmt::format("{}{} is not in 0..=4294967295", neg ? "-" : "", mag);
      if (!reason.empty())
        return fmt::format("invalid value '{}' for '{}': {}", capped_value(v), form, reason);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

using ParseResult = std::variant<Matches, Report>;

ParseResult parse_leaf(const std::string& path, const CmdDef& c,
                       const std::vector<std::string>& argv, std::size_t at, Matches m) {
  // Set by "--". From then on every word is a positional, so a file whose name starts with a dash
  // can be given.
  bool only_positional = false;
  std::set<std::string> seen;
  // Records one argument. Repeats are found by id, so "-n 3 --repeat-count 4" is refused as a
  // second use of the same option. `value` may be empty only for a flag, because the code after
  // the flag branch dereferences it.
  auto take = [&](const ArgDef& a, std::optional<std::string> value) -> std::optional<Report> {
    if (!seen.insert(a.id).second)
      return error_report(
          path, c, fmt::format("the argument '{}' cannot be used multiple times", usage_form(a)));
    if (a.type == ArgType::Flag) {
      m.flags.insert(a.id);
      return std::nullopt;
    }
    if (auto e = check_value(a, *value)) return error_report(path, c, *e);
    m.values[a.id] = std::move(*value);
    return std::nullopt;
  };
  for (std::size_t i = at; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    // Answered before missing arguments are looked for, so "run --help" works without a request.
    // An error in an earlier word has already ended the parse.
    if (!only_positional && (w == "-h" || w == "--help"))
      return Report{help_text(path, c, false), true, 0};
    if (!only_positional && w == "--") {
      only_positional = true;
      continue;
    }
    // A lone "-" has size 1 and is therefore taken as a positional.
    if (!only_positional && w.size() > 1 && w[0] == '-') {
      const ArgDef* def = nullptr;
      std::optional<std::string> attached;
      std::string shown = w;
      if (w[1] == '-') {
        // Split at the first '=', so "--out=a=b" gives the value "a=b". "--out=" gives an empty
        // value, which differs from none: the next word is then not used.
        const auto eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (eq != std::string::npos) attached = w.substr(eq + 1);
        shown = "--" + name;
        for (const auto& a : c.args)
          if (!a.positional && a.long_name == name) def = &a;
      } else {
        shown =
            "-" + kelm::common::unicode_char_at(w, 1);  // the whole character, never a split one
        for (const auto& a : c.args)
          if (a.short_name && a.short_name == w[1]) def = &a;
        // "-n5" and "-n=5" both give "5". For "-n" alone nothing is attached and the next word
        // becomes the value.
        if (def && w.size() > 2) attached = w[2] == '=' ? w.substr(3) : w.substr(2);
      }
      if (!def) return error_report(path, c, fmt::format("unexpected argument '{}' found",
                                                         capped_value(shown)));
      if (def->type == ArgType::Flag) {
        if (attached)
          return error_report(
              path, c,
              fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                          capped_value(*attached),
                          usage_form(*def)));
        if (auto r = take(*def, std::nullopt)) return *r;
        continue;
      }
      if (!attached) {
        if (i + 1 >= argv.size())
          return error_report(
              path, c,
              fmt::format("a value is required for '{}' but none was supplied", usage_form(*def)));
        // The next word is taken whatever it looks like, so "--out --json" stores "--json" as the
        // path and does not set the flag.
        attached = argv[++i];
      }
      if (auto r = take(*def, std::move(attached))) return *r;
      continue;
    }
    // The loop below keeps the last positional not yet filled. This agrees with the order of the
    // words as long as a command has at most one, which holds for the whole table.
    const ArgDef* pos = nullptr;
    for (const auto& a : c.args)
      if (a.positional && !seen.count(a.id)) pos = &a;
    if (!pos) return error_report(path, c, fmt::format("unexpected argument '{}' found",
                                                       capped_value(w)));
    if (auto r = take(*pos, w)) return *r;
  }
  // Checked after all words are read, so the order of the two flags does not matter.
  for (const auto& a : c.args)
    if (!a.conflicts.empty() && m.flags.count(a.id) && m.flags.count(a.conflicts))
      return error_report(
          path, c,
          fmt::format("the argument '--{}' cannot be used with '--{}'", a.long_name, a.conflicts));
  // Gathered first, so that one message names all missing arguments and not just the first.
  std::vector<std::string> missing;
  for (const auto& a : c.args)
    if (a.required && !m.values.count(a.id)) missing.push_back("  " + usage_form(a));
  if (!missing.empty())
    return error_report(path, c,
                        fmt::format("the following required arguments were not provided:\n{}",
                                    fmt::join(missing, "\n")));
  // Runs last, so that defaults cannot hide a missing argument. They do not go through check_value
  // and have to be legal as they stand in the table. After this loop run_command may dereference
  // any value that is required or has a default.
  for (const auto& a : c.args)
    if (a.def && !m.values.count(a.id)) m.values[a.id] = *a.def;
  return m;
}

// Looks at one word, then calls itself for the matching subcommand with `at` moved on by one.
// `path` grows along the way, so usage lines read "kelm-qm projection infer".
ParseResult parse_command(const std::string& path, const CmdDef& c,
                          const std::vector<std::string>& argv, std::size_t at, Matches m,
                          bool top) {
  if (c.subs.empty()) return parse_leaf(path, c, argv, at, std::move(m));
  // A missing subcommand is a wrong call: the help goes to standard error with status 2. Help that
  // was asked for goes to standard output with status 0.
  if (at >= argv.size()) return Report{help_text(path, c, top), false, 2};
  const std::string& w = argv[at];
  if (w == "-h" || w == "--help") return Report{help_text(path, c, top), true, 0};
  if (top && (w == "-V" || w == "--version")) return Report{"kelm-qm 0.4.29\n", true, 0};
  if (w == "help") {
    // Follows the remaining words down the tree, so "help projection infer" prints the help of the
    // inner command. An unknown word is reported against the level reached so far.
    const CmdDef* cur = &c;
    std::string p = path;
    bool is_top = top;
    for (std::size_t i = at + 1; i < argv.size(); ++i) {
      const CmdDef* next = nullptr;
      for (const auto& s : cur->subs)
        if (s.name == argv[i]) next = &s;
      if (!next) return error_report(p, *cur, fmt::format("unrecognized subcommand '{}'",
                                                          capped_value(argv[i])));
      cur = next;
      p += " " + next->name;
      is_top = false;
    }
    return Report{help_text(p, *cur, is_top), true, 0};
  }
  for (const auto& s : c.subs)
    if (s.name == w) {
      m.path.push_back(s.name);
      return parse_command(path + " " + s.name, s, argv, at + 1, std::move(m), false);
    }
  // Both outcomes are errors with status 2; a leading dash only decides whether the word is called
  // an argument or a subcommand.
  if (w.size() > 1 && w[0] == '-')
    return error_report(path, c, fmt::format("unexpected argument '{}' found", capped_value(w)));
  return error_report(path, c, fmt::format("unrecognized subcommand '{}'", capped_value(w)));
}

// ---------------------------------------------------------------- dispatch

using Status = std::expected<std::uint8_t, std::string>;

// Gives nothing for an option that was neither typed nor has a default, so callers dereference the
// result directly only for the others.
std::optional<std::string> value(const Matches& m, const std::string& id) {
  auto it = m.values.find(id);
  if (it == m.values.end()) return std::nullopt;
  return it->second;
}

// Relies on check_value having accepted the text; a conversion error would go unnoticed here and
// could leave 0.
std::uint64_t u64_of(const std::string& s) {
  std::string_view d = s;
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  std::uint64_t out = 0;
  std::from_chars(d.data(), d.data() + d.size(), out);
  return out;
}

std::uint32_t u32_of(const std::string& s) {
  std::string_view d = s;
  // A '-' gets past check_value only in front of zero, so dropping it does not change the number.
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) d.remove_prefix(1);
  std::uint32_t out = 0;
  std::from_chars(d.data(), d.data() + d.size(), out);
  return out;
}

Status emit_document(const Matches& m, const JsonValue& doc, bool yaml_allowed, std::int32_t code) {
  // --json wins over "--format yaml". A command without a format option has no such value and
  // therefore gets JSON.
  const bool yaml = yaml_allowed && value(m, "format") == "yaml" && !m.flags.count("json");
  auto text = qm_render_document(doc, yaml);
  if (!text) return std::unexpected(text.error());
  *text += "\n";
  // With --out the document goes to the file and standard output gets just its path, so a calling
  // script can pick it up.
  if (auto out = value(m, "out")) {
    // A document that cannot be stored is a failed run of the command, not a fault of the call.
    if (auto w = kelm::structure::write_file_atomic(*out, *text); !w) {
      if (auto e = qm_write_fd(2, fmt::format("kelm-qm: error: {}\n", w.error().message())); !e)
        return std::unexpected("failed to write standard error: " + e.error());
      return static_cast<std::uint8_t>(1);
    }
    if (auto w = qm_write_fd(1, *out + "\n"); !w)
      return std::unexpected("failed to write standard output: " + w.error());
  } else if (auto w = qm_write_fd(1, *text); !w) {
    return std::unexpected("failed to write standard output: " + w.error());
  }
  // The operation's own status is returned even though the document was written, so a document
  // describing an error still ends in a failing status. The cast keeps the low eight bits; codes
  // have to stay within 0 to 255.
  return static_cast<std::uint8_t>(code);
}

// The request file's text, or the status of a command whose request cannot
// be read: 1, with the reason on standard error.
std::expected<std::string, Status> read_request(const std::string& path) {
  auto text = qm_read_text_file(path);
  if (text) return std::move(*text);
  // The system's errors name the path (cut as messages quote values); the
  // reader's own (bad UTF-8) do not.
  const std::string quoted = capped_value(path);
  std::string reason = text.error();
  // Adds the path only when the reason does not start with it already, so the message names it
  // once.
  if (!reason.starts_with(quoted + ": ")) reason = quoted + ": " + reason;
  if (auto e = qm_write_fd(2, fmt::format("kelm-qm: error: {}\n", reason)); !e)
    return std::unexpected(Status(std::unexpect, "failed to write standard error: " + e.error()));
  // The error side holds a Status of its own: here a finished command with status 1, above a
  // failure to write at all. Callers return it as it is.
  return std::unexpected(Status(static_cast<std::uint8_t>(1)));
}

QmEnvironmentOptions environment_options(const Matches& m) {
  QmEnvironmentOptions o;
  o.orca_executable = value(m, "orca_executable");
  o.orca_2mkl_executable = value(m, "orca_2mkl_executable");
  o.orca_directory = value(m, "orca_directory");
  o.multiwfn_executable = value(m, "multiwfn_executable");
  o.multiwfn_lib_dir = value(m, "multiwfn_lib_dir");
  if (auto t = value(m, "threads")) o.threads = u32_of(*t);
  return o;
}

Status run_command(const Matches& m) {
  // The parser reaches a leaf only through a subcommand, so the path has at least one entry. For
  // "projection infer" this is "projection", which no branch below compares with and which
  // therefore ends in the code after them.
  const std::string sub = m.path.front();
  if (sub == "schema") {
    std::string kind = *value(m, "kind");
    for (auto& c : kind)
      if (c == '-') c = '_';
    auto doc = qm_schema_document(kind);
    if (!doc) return std::unexpected(doc.error());
    return emit_document(m, kelm::common::json_sorted(*doc), true, kExitOk);
  }
  if (sub == "example") {
    auto r = qm_example(*value(m, "engine"), *value(m, "task"));
    // A refused example writes no input files; its document is still printed below, with its
    // status.
    if (r.exit_code == kExitOk) {
      // The files the request reads, beside it; a file already there is the
      // user's and stays.
      const auto inputs = qm_example_inputs(*value(m, "engine"), *value(m, "task"));
      for (const auto& [name, content] : inputs) {
        std::error_code ec;
        namespace fs = std::filesystem;
        // symlink_status does not follow links, so a dangling link also counts as present. When
        // the state cannot be found out, the type is not not_found either and the file is left
        // alone.
        if (fs::symlink_status(name, ec).type() != fs::file_type::not_found) continue;
        // A failed write is only a warning on standard error: the example itself is still printed
        // and keeps its status.
        auto w = kelm::structure::write_file_atomic(name, content);
        const std::string note =
            w ? fmt::format("kelm-qm: wrote {}, which the example request reads\n", name)
              : fmt::format("kelm-qm: warning: could not write {}, which the example request "
                            "reads: {}\n",
                            name, w.error().message());
        if (auto e = qm_write_fd(2, note); !e)
          return std::unexpected("failed to write standard error: " + e.error());
      }
    }
    return emit_document(m, r.document, true, r.exit_code);
  }
  if (sub == "capabilities" || sub == "doctor") {
    const QmEnvironmentOptions o = environment_options(m);
    if (sub == "doctor") {
      auto r = qm_doctor(o);
      return emit_document(m, r.document, true, r.exit_code);
    }
    // Any of these options asks about a particular setup, so the answer then includes readiness.
    // Without them the plain capabilities are given.
    const bool configured = o.orca_executable || o.orca_2mkl_executable || o.orca_directory ||
                            o.multiwfn_executable || o.multiwfn_lib_dir || o.threads;
    return emit_document(m, configured ? qm_capabilities_with_readiness(o) : qm_capabilities(),
                         true, kExitOk);
  }
  if (sub == "validate") {
    auto text = read_request(*value(m, "request"));
    if (!text) return text.error();
    std::string request = std::move(*text);
    // The parser has refused the two flags together, so when one is set, `deep` alone decides
    // which depth is written.
    const bool deep = m.flags.count("deep"), shallow = m.flags.count("shallow");
    if (deep || shallow) {
      // The rewrite goes through a plain JSON value, which would merge
      // doubled keys the request reader refuses: read the original first.
      if (qm_parse_request(request)) {
        // A request that does not parse skips the rewrite and goes to qm_validate_request
        // unchanged, so the findings are about the user's own text.
        auto rewritten = qm_cli_override_validation_depth(request, deep ? "deep" : "shallow");
        if (!rewritten) return std::unexpected(rewritten.error());
        request = std::move(*rewritten);
      }
    }
    auto r = qm_validate_request(request);
    return emit_document(m, r.document, true, r.exit_code);
  }
  if (sub == "run") {
    auto text = read_request(*value(m, "request"));
    if (!text) return text.error();
    const bool stream = m.flags.count("stream");
    // Sent before the run, which may take long. The notes go to standard error so that standard
    // output holds nothing but the result document.
    if (!stream)
      if (auto w =
              qm_write_fd(2, "kelm-qm: run started; use --stream for structured NDJSON progress\n");
          !w)
        return std::unexpected("failed to write standard error: " + w.error());
    auto r = qm_run_request(*text, stream);
    // With --stream neither the document nor the closing note is written here; the flag has been
    // passed to qm_run_request.
    if (!stream) {
      auto doc = qm_render_document(r.document, false);
      if (!doc) return std::unexpected(doc.error());
      if (auto w = qm_write_fd(1, *doc + "\n"); !w)
        return std::unexpected("failed to write standard output: " + w.error());
      if (auto w = qm_write_fd(2, fmt::format("kelm-qm: run finished exit_code={}\n", r.exit_code));
          !w)
        return std::unexpected("failed to write standard error: " + w.error());
    }
    return static_cast<std::uint8_t>(r.exit_code);
  }
  if (sub == "inspect-output") {
    auto r = qm_inspect_output(*value(m, "output"), *value(m, "engine"));
    return emit_document(m, r.document, true, r.exit_code);
  }
  if (sub == "convert-manifest") {
    // Stays empty when the option is not given, so the conversion can tell a missing count from a
    // typed 0.
    std::optional<std::uint64_t> count;
    if (auto c = value(m, "repeat_count")) count = u64_of(*c);
    auto r = qm_convert_charge_manifest(*value(m, "charge_manifest"), *value(m, "target"), count,
                                        value(m, "repeat_set"), value(m, "terminal_policy"));
    // This command has no format option, hence no YAML; the same holds for projection infer below.
    return emit_document(m, r.document, false, r.exit_code);
  }
  if (sub == "project-charges") {
    auto r = qm_project_charges(*value(m, "charge_manifest"), u64_of(*value(m, "repeat_count")),
                                *value(m, "repeat_set"), *value(m, "terminal_policy"),
                                *value(m, "charge_format"));
    return emit_document(m, r.document, true, r.exit_code);
  }
  // projection infer
  auto r = qm_projection_infer(*value(m, "training_mol2"), *value(m, "middle_mol2"),
                               value(m, "start_mol2"), value(m, "end_mol2"), *value(m, "policy"));
  return emit_document(m, r.document, false, r.exit_code);
}

}  // namespace

std::expected<std::uint8_t, std::string> qm_cli_main(const std::vector<std::string>& argv) {
  // Used in the usage lines. The base name of argv[0] replaces it, so a renamed or linked program
  // shows the name it was called by.
  std::string program = "kelm-qm";
  if (!argv.empty()) {
    const auto slash = argv[0].rfind('/');
    program = slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
  }
  const CmdDef command = qm_cli_command();
  // Parsing starts at 1, after the program's own name. An empty argument list also ends in the
  // help text for a missing subcommand.
  ParseResult parsed = parse_command(program, command, argv, 1, Matches{}, true);
  if (auto* report = std::get_if<Report>(&parsed)) {
    // Output that cannot be written is returned as an error, so a lost help text does not end with
    // the report's status.
    if (auto w = qm_write_fd(report->to_stdout ? 1 : 2, report->text); !w)
      return std::unexpected(fmt::format("failed to write standard {}: {}",
                                         report->to_stdout ? "output" : "error", w.error()));
    return report->status;
  }
  return run_command(std::get<Matches>(parsed));
}

}  // namespace kelm::qm
