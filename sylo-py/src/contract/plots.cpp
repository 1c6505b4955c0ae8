// SVG line and bar plots of a result envelope's plot recommendations, with
// series read from the artifacts' CSV companions, and the plot manifest.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "contract/agent_ops.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/file_read.hpp"
#include "kelm/common/json_access.hpp"
#include "kelm/common/svg_points.hpp"

namespace sylo::contract {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::svg_polyline_points;
using kelm::common::svg_unit;

namespace {

// The spacing of doubles just above 1.0, used here as an absolute width: a range narrower than
// this counts as flat.
constexpr double kEps = 2.220446049250313e-16;
// The plot area inside the 800 by 480 canvas. Its right edge is 64 + 712 = 776 and its bottom 48 +
// 376 = 424; render_svg has these sums written into its SVG text, so they must change together
// with the constants.
constexpr double kLeft = 64, kTop = 48, kWidth = 712, kHeight = 376;
// Companion files beyond this size are passed over like unreadable ones.
constexpr off_t kMaxCompanionBytes = off_t{256} << 20;

using kelm::common::json_str;

// Gives nothing for a file that cannot be read, is too large or is not UTF-8 from start to end,
// and the caller then tries the next companion.
std::optional<std::string> read_companion(const std::string& path) {
  auto read = sylo::core::read_regular_file(path, kMaxCompanionBytes);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  if (kelm::structure::utf8_valid_prefix(text) != text.size()) return std::nullopt;
  return text;
}

// Reads one trimmed cell as a number, or gives nothing if any character is left over, as in
// "12abc". "nan" and "inf" are numbers here, and the drawing code deals with them.
std::optional<double> parse_cell(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    // from_chars refuses a leading plus, so one is removed. A second sign must be refused here, or
    // "+-5" would be read as -5.
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  // from_chars would also accept the form "nan(...)", which the parenthesis test keeps out.
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ptr != s.data() + s.size()) {
    // from_chars wants digits before an exponent; "5." and ".5" are fine.
    return std::nullopt;
  }
  // from_chars leaves v untouched when the number does not fit a double, so strtod supplies the
  // limit value: "1e999" becomes infinity and "1e-999" becomes 0.
  if (r.ec == std::errc::result_out_of_range) return std::strtod(std::string(s).c_str(), nullptr);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// Collects the numbers of one zero-based column. A blank line, a row too short or a cell that is
// no number adds nothing, which is also how a header drops out: "time,rg" offers "rg" for column
// 1. Commas split plainly, and quotes have no special meaning.
std::vector<double> parse_csv_column(std::string_view text, std::size_t column) {
  std::vector<double> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    line = sylo::core::unicode_trim(line);
    if (line.empty()) continue;
    // Walks from comma to comma until the wanted column is reached. For "0.5,1.2,3" and column 1,
    // the first comma at 3 moves start to 4, and the next at 7 ends the cell "1.2". The last cell
    // has no comma after it and runs to the end of the line.
    std::size_t idx = 0, start = 0;
    std::optional<std::string_view> cell;
    while (true) {
      std::size_t comma = line.find(',', start);
      if (idx == column) {
        cell = line.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        break;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
      ++idx;
    }
    if (!cell) continue;
    if (auto v = parse_cell(sylo::core::unicode_trim(*cell))) out.push_back(*v);
  }
  return out;
}

// fmt would spell a NaN in lower case and could add a sign, so it is written out here.
std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  return fmt::format("{:.{}f}", v, decimals);
}

// Works byte by byte and passes the bytes of multi-byte characters through unchanged. The three
// bytes put in for a forbidden control character are U+FFFD in UTF-8.
std::string escape_title(std::string_view title) {
  std::string out;
  for (std::size_t i = 0; i < title.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(title[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters XML 1.0 forbids would make the file unreadable.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
          out += "\xEF\xBF\xBD";
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

// Reduces a name to a to z, 0 to 9 and underscores, so no dot or path separator from it reaches
// the file name. "Rg (nm)" becomes "rg__nm_" and, with its ends trimmed, "rg__nm". A name with
// nothing left, or an empty one, gives "plot".
std::string file_stem(std::string_view analysis) {
  std::string stem;
  for (std::size_t i = 0; i < analysis.size();) {
    const unsigned char c = static_cast<unsigned char>(analysis[i]);
    // The lead byte tells how long the UTF-8 character is, so that a character such as α becomes
    // one underscore and not two. A stray byte counts as a character of length 1.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
    if (c >= 'A' && c <= 'Z')
      stem += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      stem += static_cast<char>(c);
    else
      stem += '_';
    // The limit keeps i within the text when the last character is cut short.
    i += std::min(len, analysis.size() - i);
  }
  const auto first = stem.find_first_not_of('_');
  if (first == std::string::npos) return "plot";
  return stem.substr(first, stem.find_last_not_of('_') - first + 1);
}

struct Range {
  double lo, hi;
};

// Infinities and NaN are ignored, so one such value cannot ruin the scale. With no finite value lo
// stays above hi and the range is 0 to 1. A flat series is widened: all 5 gives 4.5 to 5.5. At
// magnitudes like 1e17 the added 0.5 is lost to rounding and the width stays 0.
Range series_range(const std::vector<double>& v) {
  double lo = INFINITY, hi = -INFINITY;
  for (double x : v)
    if (std::isfinite(x)) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  if (lo > hi) return {0, 1};
  if (std::fabs(hi - lo) < kEps) return {lo - 0.5, hi + 0.5};
  return {lo, hi};
}

// For a line, xs must hold at least as many values as ys, since both are indexed by the length of
// ys. Bars are placed by their order, and xs then affects only the tick labels.
std::string render_svg(std::string_view title, bool bar, const std::vector<double>& xs,
                       const std::vector<double>& ys) {
  const Range xr = series_range(xs), yr = series_range(ys);
  std::string s =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="800" height="480" viewBox="0 0 800 480">)";
  s += R"(<rect width="100%" height="100%" fill="#ffffff"/>)";
  s += fmt::format(
      R"(<text x="64.0" y="28" font-family="sans-serif" font-size="18" fill="#111111">{}</text>)",
      escape_title(title));
  s += R"(<line x1="64.0" y1="424.0" x2="776.0" y2="424.0" stroke="#222222" stroke-width="1"/>)";
  s += R"(<line x1="64.0" y1="48.0" x2="64.0" y2="424.0" stroke="#222222" stroke-width="1"/>)";
  // Five grid lines each way, at quarters of the area. For k = 1 the vertical one lies at 0.25 *
  // 712 + 64 = 242 and the horizontal one at 424 - 94 = 330, and a range of 0 to 10 is labelled
  // 2.500. The height is subtracted because y grows downward in SVG.
  for (int k = 0; k < 5; ++k) {
    const double f = k * 0.25;
    const double gx = f * kWidth + kLeft, gy = f * -kHeight + 424.0;
    const std::string gxs = fixed(gx, 1), gys = fixed(gy, 1);
    s += fmt::format(
        R"(<line x1="{0}" y1="48.0" x2="{0}" y2="424.0" stroke="#dddddd" stroke-width="1"/>)", gxs);
    s += fmt::format(
        R"(<line x1="64.0" y1="{0}" x2="776.0" y2="{0}" stroke="#eeeeee" stroke-width="1"/>)", gys);
    s += fmt::format(
        R"(<text x="{}" y="442.0" text-anchor="middle" font-family="sans-serif" font-size="11" fill="#444444">{}</text>)",
        gxs, fixed((xr.hi - xr.lo) * f + xr.lo, 3));
    s += fmt::format(
        R"(<text x="56.0" y="{}" text-anchor="end" font-family="sans-serif" font-size="11" fill="#444444">{}</text>)",
        fixed(gy + 4, 1), fixed((yr.hi - yr.lo) * f + yr.lo, 3));
  }
  const std::size_t n = ys.size();
  if (!bar) {
    // A NaN point is left out: renderers drop the rest of a line at "NaN".
    std::string points;
    for (std::size_t k = 0; k < n; ++k) {
      if (std::isnan(xs[k]) || std::isnan(ys[k])) continue;
      // Asks for a single point at a time, the half-open span k to k + 1, so that a NaN can be
      // dropped between its neighbours, which the line then joins directly.
      auto p = svg_polyline_points(xs, ys, k, k + 1, kLeft, xr.lo, xr.hi, kWidth, kTop, yr.lo,
                                   yr.hi, kHeight);
      if (!points.empty()) points += ' ';
      points += p[0];
    }
    s += fmt::format(R"(<polyline points="{}" fill="none" stroke="#2f6f9f" stroke-width="2"/>)",
                     points);
  } else {
    const double slots = static_cast<double>(std::max<std::size_t>(n, 1));
    // A bar fills 80 percent of its slot: four values give slots of 178 and bars of 142.4. Beyond
    // 712 values a slot is narrower than 1 unit, and the width stops shrinking at 0.8.
    const double bw = std::max(kWidth / slots, 1.0) * 0.8;
    // The share of the height at which bars start, which is zero moved to the nearest end of the
    // range. For -2 to 6 it is 2 / 8 = 0.25, so the baseline is 0.75 * 376 + 48 = 330. For 3 to 9
    // it is the bottom, 424; for -5 to -1 the top, 48, and bars hang down. The width test avoids a
    // division by 0 where series_range could not widen a flat series.
    const double t0 =
        std::fabs(yr.hi - yr.lo) < kEps
            ? 0.5
            : std::clamp((std::min(yr.hi, std::max(yr.lo, 0.0)) - yr.lo) / (yr.hi - yr.lo), 0.0,
                         1.0);
    const double bl = (1 - t0) * kHeight + kTop;
    for (std::size_t k = 0; k < n; ++k) {
      if (std::isnan(ys[k])) continue;  // no value, no bar
      const double cx = (static_cast<double>(k) + 0.5) * kWidth / slots + kLeft;
      const double vy = (1 - svg_unit(ys[k], yr.lo, yr.hi)) * kHeight + kTop;
      // A rect is given by its upper edge, so a bar below the baseline starts at the baseline
      // itself. The height is at least 1, which keeps a value lying on the baseline visible.
      s += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="#2f6f9f"/>)",
                       fixed(cx - bw * 0.5, 1), fixed(std::min(vy, bl), 1), fixed(bw, 1),
                       fixed(std::max(std::fabs(bl - vy), 1.0), 1));
    }
  }
  s += "</svg>\n";
  return s;
}

// The plot_type key is left out when the skip concerns a whole artifact and not one
// recommendation.
JsonValue skipped(std::string_view analysis, std::optional<std::string_view> plot_type,
                  std::string reason) {
  JsonObject o{{"analysis", JsonValue(analysis)}};
  if (plot_type) o.emplace_back("plot_type", JsonValue(*plot_type));
  o.emplace_back("reason", JsonValue(std::move(reason)));
  return JsonValue(std::move(o));
}

JsonValue manifest(JsonArray artifacts, JsonArray skips) {
  // Counted before artifacts is moved into the object. The status is "ok" even when everything was
  // skipped, so callers must look at plot_count and skipped.
  const std::uint64_t count = artifacts.size();
  return JsonValue(JsonObject{{"artifacts", JsonValue(std::move(artifacts))},
                              {"plot_count", JsonValue(count)},
                              {"skipped", JsonValue(std::move(skips))},
                              {"status", JsonValue("ok")}});
}

}  // namespace

// The first readable CSV companion holding the field supplies the series. Nothing means that none
// was found, while an empty vector means one was read but held no numbers; contract_render_plots
// reports the two differently. Another format, a missing column or an unreadable file moves on to
// the next companion, but an entry that is no object, or a CSV entry without a path, ends the
// search.
std::optional<std::vector<double>> contract_artifact_companions(const JsonValue& artifact,
                                                                std::string_view field) {
  const JsonValue* companions = artifact.find("companions");
  const auto* list = companions ? std::get_if<JsonArray>(&companions->storage()) : nullptr;
  if (!list) return std::nullopt;
  for (const auto& c : *list) {
    if (!c.is_object()) return std::nullopt;
    const std::string* format = json_str(c.find("format"));
    if (!format || *format != "csv") continue;
    std::optional<std::size_t> column;
    if (const JsonValue* cols = c.find("columns"); cols && cols->is_array()) {
      const auto& names = std::get<JsonArray>(cols->storage());
      for (std::size_t k = 0; k < names.size(); ++k)
        if (const std::string* n = json_str(&names[k]); n && *n == field) {
          column = k;
          break;
        }
    }
    // A companion whose columns do not list the field can still name it as its source_key, and the
    // values are then taken from the first column.
    if (!column)
      if (const std::string* key = json_str(c.find("source_key")); key && *key == field) column = 0;
    const std::string* path = json_str(c.find("path"));
    if (!path) return std::nullopt;
    if (!column) continue;
    auto text = read_companion(*path);
    if (!text) continue;
    return parse_csv_column(*text, *column);
  }
  return std::nullopt;
}

// Only an envelope that is no object, a directory that cannot be created or a failed write is an
// error; other gaps become entries in the skipped list. Files written before a failed write stay
// on disk, though no manifest is returned for them.
std::expected<JsonValue, std::string> contract_render_plots(JsonValue envelope,
                                                            std::optional<std::string> out_dir) {
  if (!envelope.is_object())
    return std::unexpected(std::string("result envelope must be a JSON object"));
  const std::filesystem::path dir =
      out_dir ? std::filesystem::path(*out_dir) : std::filesystem::path("plots");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("failed to create plot output directory: {}: {}", dir.string(), ec.message()));

  JsonArray artifacts, skips;
  const JsonValue* results = envelope.find("results");
  if (!results || !results->is_array()) {
    skips.push_back(
        JsonValue(JsonObject{{"reason", JsonValue("result envelope has no results array")}}));
    return manifest(std::move(artifacts), std::move(skips));
  }
  const auto& list = std::get<JsonArray>(results->storage());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const JsonValue& result = list[i];
    const std::string* a = json_str(result.find("analysis"));
    const std::string analysis = a ? *a : "analysis";
    const JsonValue* artifact = result.find("artifact");
    // A result without an artifact object has nothing to plot and is passed over without a skipped
    // entry.
    if (!artifact || !artifact->is_object()) continue;
    const std::string* src = json_str(artifact->find("path"));
    if (!src) src = json_str(result.find("out"));
    const std::string source = src ? *src : "";
    const JsonValue* recs = artifact->find("plot_recommendations");
    if (!recs || !recs->is_array()) {
      skips.push_back(skipped(analysis, std::nullopt, "artifact has no plot_recommendations"));
      continue;
    }
    const auto& rec_list = std::get<JsonArray>(recs->storage());
    for (std::size_t j = 0; j < rec_list.size(); ++j) {
      const JsonValue& rec = rec_list[j];
      const std::string* pt = json_str(rec.find("plot_type"));
      const std::string plot_type = pt ? *pt : "line";
      if (plot_type != "line" && plot_type != "bar") {
        skips.push_back(
            skipped(analysis, plot_type, "plot_type is not supported by the SVG renderer"));
        continue;
      }
      const std::string* t = json_str(rec.find("title"));
      const std::string title = t ? *t : analysis;
      const JsonValue* y = rec.find("y");
      const std::string* y_field = y && y->is_object() ? json_str(y->find("field")) : nullptr;
      if (!y_field) {
        skips.push_back(skipped(analysis, plot_type, "plot recommendation has no y.field"));
        continue;
      }
      auto ys = contract_artifact_companions(*artifact, *y_field);
      if (!ys) {
        skips.push_back(skipped(analysis, plot_type,
                                fmt::format("no CSV companion found for y field `{}`", *y_field)));
        continue;
      }
      // The x series is optional where y is not: if it is absent, implicit or not found in a
      // companion, the points are numbered 0, 1, 2 and so on. A companion that is found but holds
      // no numbers is not replaced, and the plot is skipped as empty.
      std::optional<std::vector<double>> xs;
      if (const JsonValue* x = rec.find("x")) {
        const std::string* xf = json_str(x->find("field"));
        const std::string x_field = xf ? *xf : "index";
        const std::string* source_kind = json_str(x->find("source"));
        if (!(source_kind && *source_kind == "implicit_index") && x_field != "index")
          xs = contract_artifact_companions(*artifact, x_field);
      }
      if (!xs) {
        xs.emplace(ys->size());
        for (std::size_t k = 0; k < ys->size(); ++k) (*xs)[k] = static_cast<double>(k);
      }
      // Both series are cut to the shorter one, since render_svg indexes them together: 100 x
      // values and 98 y values give 98 points.
      const std::size_t n = std::min(xs->size(), ys->size());
      xs->resize(n);
      ys->resize(n);
      if (n == 0) {
        skips.push_back(skipped(analysis, plot_type, "plot series is empty"));
        continue;
      }
      // The result and recommendation indices keep names apart when two analyses reduce to the
      // same stem, as in rg_0_1.svg. They count skipped entries too, so the numbers may have gaps.
      const std::string path =
          (dir / fmt::format("{}_{}_{}.svg", file_stem(analysis), i, j)).string();
      if (auto w = kelm::structure::write_file_atomic(
              path, render_svg(title, plot_type == "bar", *xs, *ys),
              sylo::core::LinkAtPath::Replace);
          !w)
        return std::unexpected(fmt::format("failed to write plot SVG: {}", w.error().message()));
      artifacts.push_back(JsonValue(JsonObject{{"format", JsonValue("svg")},
                                               {"path", JsonValue(path)},
                                               {"plot_type", JsonValue(plot_type)},
                                               {"role", JsonValue("plot")},
                                               {"source_artifact", JsonValue(source)},
                                               {"title", JsonValue(title)}}));
    }
  }
  return manifest(std::move(artifacts), std::move(skips));
}

}  // namespace sylo::contract
