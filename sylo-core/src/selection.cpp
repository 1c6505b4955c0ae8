/*
 * Turns a selection text such as "protein and resid 5-10" into a sorted list of atom indices. The
 * text is cut into tokens, a recursive descent parser builds a flat node array whose links are
 * array positions, and an evaluator walks that array with one byte mask per sub-expression. Leaf
 * matching compares interned ids or their texts against the columns of an AtomTableView. Two
 * checks run beside the evaluation: one rejects wildcard-looking values that name nothing, the
 * other attaches a note when a chain id differs from an existing chain only by case.
 */
#include "sylo/core/selection.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "sylo/core/ascii.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace sylo::core {

namespace {

// Written in capitals because is_backbone_atom_name upper-cases its input before searching here.
// That function also rejects texts longer than three characters, so a longer entry would need its
// length limit raised.
constexpr std::array<std::string_view, 5> kBackboneNames = {"N", "CA", "C", "O", "OXT"};
// Words that end a value list, in lower case since tokens are lowered before the search. The
// longest, "sidechain", sets the length limit of 9 in selection_is_reserved_token. A word missing
// here is read as a plain value after name, resname and the like.
constexpr std::array<std::string_view, 14> kKeywords = {
    "or",      "and",     "not",      "all",       "name",  "resid", "chain",
    "resname", "element", "protein", "backbone", "sidechain", "segid",
    "type"};

bool is_punct_token(std::string_view t) { return t == "(" || t == ")" || t == ":"; }

// Cuts each word again at parentheses and colons, which become tokens of their own: "5:10)" gives
// "5", ":", "10", ")". A dash is not split off, so "5-10" stays one token for parse_resid_items to
// take apart. Tokens are views and own no characters.
std::vector<std::string_view> tokenize(std::string_view text) {
  std::vector<std::string_view> tokens;
  for_each_unicode_word(text, [&](std::string_view word) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      if (c == '(' || c == ')' || c == ':') {
        if (i > start) tokens.push_back(word.substr(start, i - start));
        tokens.push_back(word.substr(i, 1));
        start = i + 1;
      }
    }
    if (start < word.size()) tokens.push_back(word.substr(start));
  });
  return tokens;
}

// Optional sign then decimal digits only, within the signed 32-bit range.
std::optional<std::int32_t> read_i32(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Rejects an empty text as well as a sign with no digits after it.
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // Checked at each digit so that a long run of digits cannot overflow the 64-bit value. The
    // limit is one above the 32-bit maximum, because the sign is applied later and -2147483648 has
    // to get through.
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (neg) v = -v;
  // Catches the one value the loop lets through too generously: 2147483648 without a minus sign.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

TrajError sel_error(std::string msg) { return TrajError::invalid_selection(std::move(msg)); }

// Each parse method reads from the shared cursor pos_, appends to nodes_ and returns the id of its
// sub-tree. Binding grows tighter from parse_or through parse_and and parse_not to parse_primary.
// Children are added before their parent: "not name CA or protein" gives Name at 0, Not{0} at 1,
// Protein at 2 and Or{1, 2} at 3, the root. An instance serves one run, which moves the nodes out.
class Parser {
 public:
  explicit Parser(std::vector<std::string_view> tokens) : toks_(std::move(tokens)) {}

  TrajResult<SelectionExpr> run() {
    SelectionExpr out;
    // An empty selection text means all atoms. The root keeps its default here, which has to name
    // this single node.
    if (toks_.empty()) {
      out.nodes.emplace_back(SelectionExpr::All{});
      return out;
    }
    auto root = parse_or();
    if (!root) return std::unexpected(root.error());
    // parse_or stops at the first token it cannot use, so anything left over is an error: "protein
    // )" fails on the ")".
    if (pos_ < toks_.size()) return std::unexpected(unexpected_token(toks_[pos_]));
    out.nodes = std::move(nodes_);
    out.root = *root;
    return out;
  }

 private:
  using Id = SelectionExpr::NodeId;

  std::vector<std::string_view> toks_;
  std::size_t pos_ = 0;
  // Number of parentheses open at the cursor, not the total seen. Error returns leave it raised,
  // which has no effect because an error ends the whole parse.
  std::size_t depth_ = 0;
  std::vector<SelectionExpr::Node> nodes_;

  static TrajError unexpected_token(std::string_view t) {
    return sel_error(fmt::format("unexpected token '{}'", capped_value(t)));
  }

  // Ids are positions in nodes_, so they stay valid when the vector grows, where pointers or
  // references to nodes would not.
  Id add(SelectionExpr::Node node) {
    nodes_.push_back(std::move(node));
    return static_cast<Id>(nodes_.size() - 1);
  }

  // Keywords match in any ASCII case; `kw` itself must be given in lower case.
  bool at_keyword(std::string_view kw) const {
    return pos_ < toks_.size() && ascii_lower(toks_[pos_]) == kw;
  }

  // Groups from the left: "a or b or c" becomes Or{Or{a, b}, c}. The loop keeps the parser's own
  // recursion flat for long chains, but the resulting tree is as deep as the chain is long.
  [[nodiscard]] TrajResult<Id> parse_or() {
    auto left = parse_and();
    if (!left) return left;
    while (at_keyword("or")) {
      ++pos_;
      auto right = parse_and();
      if (!right) return right;
      left = add(SelectionExpr::Or{*left, *right});
    }
    return left;
  }

  [[nodiscard]] TrajResult<Id> parse_and() {
    auto left = parse_not();
    if (!left) return left;
    while (at_keyword("and")) {
      ++pos_;
      auto right = parse_not();
      if (!right) return right;
      left = add(SelectionExpr::And{*left, *right});
    }
    return left;
  }

  // Binds tighter than "and": "not a and b" is And{Not{a}, b}. Repeated nots are counted in a loop
  // instead of by recursion, since the nesting limit counts only parentheses.
  [[nodiscard]] TrajResult<Id> parse_not() {
    std::size_t nots = 0;
    while (at_keyword("not")) {
      ++pos_;
      ++nots;
    }
    auto inner = parse_primary();
    if (!inner) return inner;
    Id id = *inner;
    for (std::size_t k = 0; k < nots; ++k) id = add(SelectionExpr::Not{id});
    return id;
  }

  // Reads one operand: a parenthesised expression, a bare keyword, or a keyword with its values.
  // On success the cursor stands just past the operand.
  [[nodiscard]] TrajResult<Id> parse_primary() {
    if (pos_ >= toks_.size()) return std::unexpected(sel_error("unexpected end of selection"));
    std::string_view tok = toks_[pos_];
    if (tok == "(") {
      ++pos_;
      // Tested before recursing, since each parenthesis level adds a round of parse_or, parse_and,
      // parse_not and parse_primary to the call stack. Exactly kSelectionMaxNesting open levels
      // are still accepted.
      if (++depth_ > kSelectionMaxNesting)
        return std::unexpected(sel_error("selection nested too deeply"));
      auto inner = parse_or();
      if (!inner) return inner;
      // Closing a group gives its level back, so "(a) or (b)" never goes beyond depth 1 however
      // many groups follow one another.
      --depth_;
      if (pos_ >= toks_.size() || toks_[pos_] != ")")
        return std::unexpected(sel_error("expected ')'"));
      ++pos_;
      return inner;
    }
    // A lowered copy for comparing; `tok` keeps the user's spelling for the error message.
    std::string kw = ascii_lower(tok);
    if (kw == "all") {
      ++pos_;
      return add(SelectionExpr::All{});
    }
    if (kw == "protein") {
      ++pos_;
      return add(SelectionExpr::Protein{});
    }
    if (kw == "backbone") {
      ++pos_;
      return add(SelectionExpr::Backbone{});
    }
    if (kw == "sidechain") {
      ++pos_;
      return add(SelectionExpr::Sidechain{});
    }
    if (kw == "name" || kw == "resname" || kw == "chain" || kw == "element" || kw == "segid") {
      ++pos_;
      // Values run up to the next reserved token, so "name CA CB and protein" collects CA and CB.
      // A value spelled like a keyword therefore cannot be given.
      std::vector<std::string> values;
      // Chains are told apart by case (A and a); the others compare in capitals.
      while (pos_ < toks_.size() && !selection_is_reserved_token(toks_[pos_]))
        values.push_back(kw == "chain" ? std::string(toks_[pos_++]) : ascii_upper(toks_[pos_++]));
      // Reached by "name and protein" or by a keyword at the end of the text.
      if (values.empty()) return std::unexpected(sel_error("expected value after keyword"));
      if (kw == "name") return add(SelectionExpr::Name{std::move(values)});
      if (kw == "resname") return add(SelectionExpr::Resname{std::move(values)});
      if (kw == "chain") return add(SelectionExpr::Chain{std::move(values)});
      if (kw == "segid") return add(SelectionExpr::Segid{std::move(values)});
      return add(SelectionExpr::Element{std::move(values)});
    }
    if (kw == "resid") {
      ++pos_;
      return parse_resid_items();
    }
    if (kw == "type") {
      ++pos_;
      // Types keep their case, as chains do, and are matched by text in match_texts.
      std::vector<std::string> values;
      while (pos_ < toks_.size() && !selection_is_reserved_token(toks_[pos_]))
        values.emplace_back(toks_[pos_++]);
      if (values.empty()) return std::unexpected(sel_error("expected value after keyword"));
      return add(SelectionExpr::Type{std::move(values)});
    }
    // These words are not reserved, so the hint appears only where an operand is expected: "water"
    // alone gets it, while "resname water" takes WATER as a value.
    if (auto why = unsupported_keyword(kw)) return std::unexpected(sel_error(*why));
    return std::unexpected(unexpected_token(tok));
  }

  // Keywords of other selection languages, named as such with the way round.
  static std::optional<std::string> unsupported_keyword(std::string_view kw) {
    // Looked up with the lowered keyword, so the first column must stay in lower case.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kWays{{
        {"around", "'around' is not supported: select both groups and take their distances with "
                   "pair_distances_array"},
        {"byres", "'byres' is not supported: select whole residues by resid or resname (README, "
                  "Limits)"},
        {"same", "'same residue as' is not supported: select the residues by resid or resname"},
        {"water", "'water' is not supported: select waters by resname (resname SOL HOH WAT TIP3)"},
        {"nucleic", "'nucleic' is not supported: select nucleic acids by resname (README, Limits)"},
        {"index", "'index' is not supported: use PySystem.select_indices for atom indices"},
        {"bynum", "'bynum' is not supported: use PySystem.select_indices for atom numbers"},
    }};
    for (const auto& [word, why] : kWays)
      if (kw == word) return std::string(why);
    return std::nullopt;
  }

  static TrajError bad_resid(std::string_view t) {
    return sel_error(fmt::format("invalid residue id '{}'", capped_value(t)));
  }

  // Accepts any number of items after "resid", each a single residue or a range written with a
  // dash or a colon: "resid 1 5-8 12:15" gives three ranges. Ends are stored in the order written;
  // resid_bounds sorts them at evaluation.
  [[nodiscard]] TrajResult<Id> parse_resid_items() {
    std::vector<SelectionExpr::ResidRange> ranges;
    while (pos_ < toks_.size() && !selection_is_reserved_token(toks_[pos_])) {
      std::string_view tok = toks_[pos_++];
      // Skip the first character so that a leading minus reads as a sign.
      std::size_t dash = tok.find('-', 1);
      if (dash != std::string_view::npos) {
        // For "-5--2" the search finds the dash at position 2, giving "-5" and "-2". An open range
        // such as "5-" leaves an empty upper end, which read_resid_item rejects.
        std::string_view lo = tok.substr(0, dash), hi = tok.substr(dash + 1);
        auto a = read_resid_item(lo);
        if (!a) return std::unexpected(bad_resid(lo));
        auto b = read_resid_item(hi);
        if (!b) return std::unexpected(bad_resid(hi));
        ranges.emplace_back(*a, *b);
        // No colon is looked for after a dashed range, so in "1-3:5" the ":" ends the list and is
        // later reported as an unexpected token.
        continue;
      }
      auto v = read_resid_item(tok);
      if (!v) return std::unexpected(bad_resid(tok));
      // The tokenizer makes ":" a token of its own, so "5:10" and "5 : 10" read alike.
      if (pos_ < toks_.size() && toks_[pos_] == ":") {
        ++pos_;
        if (pos_ >= toks_.size() || selection_is_reserved_token(toks_[pos_]))
          return std::unexpected(sel_error("expected resid after ':'"));
        std::string_view wt = toks_[pos_++];
        auto w = read_resid_item(wt);
        if (!w) return std::unexpected(bad_resid(wt));
        ranges.emplace_back(*v, *w);
      } else {
        // Marks a bare number as covering all its insertion codes: "resid 10" takes 10, 10A and
        // 10B, while "resid 10A" takes 10A only. The two range branches do not set it.
        v->alone = !v->code;
        ranges.emplace_back(*v, *v);
      }
    }
    if (ranges.empty()) return std::unexpected(sel_error("expected resid value"));
    return add(SelectionExpr::Resid{std::move(ranges)});
  }

  // A residue number, optionally followed by one letter, its insertion code.
  static std::optional<SelectionExpr::ResidItem> read_resid_item(std::string_view s) {
    // Plain numbers are tried first; only when that fails is a trailing letter split off. "52a"
    // fails as a number, then reads as 52 with code A. A lone letter is too short to hold both
    // parts.
    if (auto v = read_i32(s)) return SelectionExpr::ResidItem{*v, std::nullopt};
    if (s.size() < 2) return std::nullopt;
    const char c = s.back();
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    auto v = read_i32(s.substr(0, s.size() - 1));
    if (!v) return std::nullopt;
    // Codes are folded to capitals here, and eval_resid upper-cases the atoms' codes to match.
    return SelectionExpr::ResidItem{*v, static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c)};
  }
};

using Mask = std::vector<std::uint8_t>;

// Marks atoms whose id in `column` is one of the ids of `values`.
void match_ids(std::span<const std::uint32_t> column, const std::vector<std::string>& values,
               AtomTableView& view, Mask& mask) {
  // Value texts become ids once up front, leaving integer comparisons per atom.
  std::vector<std::uint32_t> ids;
  ids.reserve(values.size());
  for (const auto& v : values) ids.push_back(view.id_of(v));
  std::size_t n = std::min(mask.size(), column.size());
  // For a handful of ids a linear search per atom is enough and needs no lookup table.
  if (ids.size() <= 4) {
    for (std::size_t i = 0; i < n; ++i)
      mask[i] = std::find(ids.begin(), ids.end(), column[i]) != ids.end() ? 1 : 0;
    return;
  }
  std::uint32_t hi = *std::max_element(ids.begin(), ids.end());
  // Lookup table indexed by id, up to the largest wanted one. Column ids above `hi` cannot be
  // wanted, and the comparison below also keeps them from indexing past the table.
  std::vector<std::uint8_t> wanted(static_cast<std::size_t>(hi) + 1, 0);
  for (auto id : ids) wanted[id] = 1;
  for (std::size_t i = 0; i < n; ++i) mask[i] = column[i] <= hi ? wanted[column[i]] : 0;
}

// Marks atoms whose text in `column` (types, chains) is one of `values`,
// compared as written.
void match_texts(std::span<const std::uint32_t> column, const std::vector<std::string>& values,
                 const AtomTableView& view, Mask& mask) {
  const std::size_t n = std::min(mask.size(), column.size());
  // Remembers the answer for each distinct id, so texts are compared once per id and not once per
  // atom.
  std::unordered_map<std::uint32_t, std::uint8_t> hit;
  for (std::size_t i = 0; i < n; ++i) {
    auto it = hit.find(column[i]);
    if (it == hit.end()) {
      const std::string_view t = view.text_of(column[i]).value_or(std::string_view{});
      it = hit.emplace(column[i], std::ranges::find(values, t) != values.end() ? 1 : 0).first;
    }
    mask[i] = it->second;
  }
}

// Evaluates a text predicate once per distinct id of a column.
template <typename Pred>
class IdMemo {
 public:
  // Keeps a reference to the view, so an IdMemo must not outlive it. The column is only scanned
  // here to size the table.
  IdMemo(const AtomTableView& view, std::span<const std::uint32_t> column, Pred pred)
      : view_(view), pred_(pred) {
    std::uint32_t hi = 0;
    for (auto id : column) hi = std::max(hi, id);
    // Ids come from the System's interner and are dense; a table beyond
    // that size would only follow from a malformed column.
    if (!column.empty() && hi < (1u << 22))
      memo_.assign(static_cast<std::size_t>(hi) + 1, kUnknown);
  }
  // Not const, because the first question about an id stores its answer. Ids outside the table are
  // evaluated on each call, which is slower but gives the same result.
  bool operator()(std::uint32_t id) {
    if (id < memo_.size()) {
      if (memo_[id] == kUnknown) memo_[id] = eval(id) ? 1 : 0;
      return memo_[id] != 0;
    }
    return eval(id);
  }

 private:
  // Must differ from 0 and 1, the two stored answers.
  static constexpr std::uint8_t kUnknown = 2;
  bool eval(std::uint32_t id) const {
    // An id without a text is tested as the empty string.
    return pred_(view_.text_of(id).value_or(std::string_view{}));
  }
  const AtomTableView& view_;
  Pred pred_;
  std::vector<std::uint8_t> memo_;
};

// One resid range in (number, insertion code) order, no code before A:
// from the lower end's key to the higher end's, where a number written
// alone spans every code of its number.
struct ResidBounds {
  std::int32_t lo_number;
  std::string lo_code;
  std::int32_t hi_number;
  std::optional<std::string> hi_code;  // none: every code of hi_number

  // Both ends are inclusive, and an empty code sorts before "A". From 10A to 12 with an empty
  // hi_code, plain 10 is out, 10B and 11 are in, 12 is in and 12A is out.
  bool holds(std::int32_t r, std::string_view code) const {
    if (r < lo_number || (r == lo_number && code < lo_code)) return false;
    return r < hi_number || (r == hi_number && (!hi_code || code <= *hi_code));
  }
};

ResidBounds resid_bounds(const SelectionExpr::ResidRange& range) {
  using Item = SelectionExpr::ResidItem;
  auto code_of = [](const Item& i) { return i.code ? std::string(1, *i.code) : std::string(); };
  const Item* a = &range.first;
  const Item* b = &range.second;
  // Orders the ends by number and then code, so "12-10" selects the same as "10-12".
  if (std::pair(b->number, code_of(*b)) < std::pair(a->number, code_of(*a))) std::swap(a, b);
  ResidBounds out{a->number, code_of(*a), b->number, std::nullopt};
  // Without this the upper end stays open to every code of its number, which is what a residue
  // number written alone asks for.
  if (!b->alone) out.hi_code = code_of(*b);
  return out;
}

void eval_resid(const SelectionExpr::Resid& e, AtomTableView& view, Mask& mask) {
  auto resids = view.resids();
  const std::size_t m = std::min(mask.size(), resids.size());
  std::vector<ResidBounds> bounds;
  bounds.reserve(e.ranges.size());
  for (const auto& r : e.ranges) bounds.push_back(resid_bounds(r));
  auto codes = view.insertion_code_ids();
  if (codes.empty()) {
    // No atom has a code: numbers alone decide.
    for (std::size_t i = 0; i < m; ++i) {
      // Same test as ResidBounds::holds with an empty code. At the upper number an empty code
      // always fits; at the lower number it fits only if no code was asked for, so "resid 10A"
      // matches nothing here.
      const std::int32_t r = resids[i];
      std::uint8_t hit = 0;
      for (const auto& b : bounds)
        if (b.lo_number <= r && r <= b.hi_number && (r != b.lo_number || b.lo_code.empty())) {
          hit = 1;
          break;
        }
      mask[i] = hit;
    }
    return;
  }
  // Upper-cased code text by id. last_code points into these strings, which is valid because an
  // unordered_map does not move its elements when it grows.
  std::unordered_map<std::uint32_t, std::string> texts;
  std::optional<std::uint32_t> last_id;  // runs of one code (most atoms have none)
  std::string_view last_code;
  for (std::size_t i = 0; i < m; ++i) {
    // Stays empty for atoms beyond the end of the code column, which then count as having no code.
    std::string_view code;
    if (i < codes.size()) {
      // last_id starts empty and compares unequal to any id, so the first atom always does the
      // lookup.
      if (codes[i] != last_id) {
        auto it = texts.find(codes[i]);
        // Codes are kept as the file writes them; `resid 10a` takes 10a and
        // 10A alike, as the item is read in upper case.
        if (it == texts.end())
          it = texts.emplace(codes[i], ascii_upper(view.text_of(codes[i]).value_or(""))).first;
        last_id = codes[i];
        last_code = it->second;
      }
      code = last_code;
    }
    std::uint8_t hit = 0;
    for (const auto& b : bounds)
      if (b.holds(resids[i], code)) {
        hit = 1;
        break;
      }
    mask[i] = hit;
  }
}

// Fills the mask for one node that has no children. Not, And and Or match no branch and would
// leave the mask untouched; selection_eval handles those itself.
void eval_leaf(const SelectionExpr::Node& node, AtomTableView& view, Mask& mask) {
  const std::size_t n = mask.size();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SelectionExpr::All>) {
          std::fill(mask.begin(), mask.end(), 1);
        } else if constexpr (std::is_same_v<T, SelectionExpr::Name>) {
          match_ids(view.name_ids(), e.values, view, mask);
        } else if constexpr (std::is_same_v<T, SelectionExpr::Resname>) {
          match_ids(view.resname_ids(), e.values, view, mask);
        } else if constexpr (std::is_same_v<T, SelectionExpr::Chain>) {
          match_texts(view.chain_ids(), e.values, view, mask);
        } else if constexpr (std::is_same_v<T, SelectionExpr::Element>) {
          match_ids(view.element_ids(), e.values, view, mask);
        } else if constexpr (std::is_same_v<T, SelectionExpr::Resid>) {
          eval_resid(e, view, mask);
        } else if constexpr (std::is_same_v<T, SelectionExpr::Segid>) {
          match_ids(view.segid_ids(), e.values, view, mask);
        } else if constexpr (std::is_same_v<T, SelectionExpr::Type>) {
          match_texts(view.type_ids(), e.values, view, mask);
        } else if constexpr (std::is_same_v<T, SelectionExpr::Protein>) {
          auto res = view.resname_ids();
          // Atoms whose residue carries this flag are not counted as protein even if the name
          // matches. The flags may be shorter than the columns; a missing flag counts as unset.
          auto lower = view.resname_lower_flags();
          IdMemo prot(view, res, [](std::string_view t) { return is_protein_residue(t); });
          std::size_t m = std::min(n, res.size());
          for (std::size_t i = 0; i < m; ++i)
            mask[i] = prot(res[i]) && !(i < lower.size() && lower[i]) ? 1 : 0;
        } else if constexpr (std::is_same_v<T, SelectionExpr::Backbone>) {
          auto res = view.resname_ids();
          auto names = view.name_ids();
          auto lower = view.resname_lower_flags();
          IdMemo prot(view, res, [](std::string_view t) { return is_protein_residue(t); });
          IdMemo bb(view, names, [](std::string_view t) { return is_backbone_atom_name(t); });
          std::size_t m = std::min({n, res.size(), names.size()});
          for (std::size_t i = 0; i < m; ++i)
            mask[i] = (prot(res[i]) && !(i < lower.size() && lower[i]) && bb(names[i])) ? 1 : 0;
        } else if constexpr (std::is_same_v<T, SelectionExpr::Sidechain>) {
          auto names = view.name_ids();
          auto elems = view.element_ids();
          IdMemo bb(view, names, [](std::string_view t) { return is_backbone_atom_name(t); });
          IdMemo hyd(view, elems, [](std::string_view t) { return t == "H" || t == "h"; });
          std::size_t m = std::min({n, names.size(), elems.size()});
          for (std::size_t i = 0; i < m; ++i) mask[i] = (!bb(names[i]) && !hyd(elems[i])) ? 1 : 0;
        }
      },
      node);
}

// A value holding '*' or '?' that names no atom reads as a wildcard, which
// the language does not have: an error rather than an empty selection.
// Values that really are names with those characters (O5*) still match.
std::optional<TrajError> wildcard_matching_nothing(const SelectionExpr& expr, AtomTableView& view) {
  // Only the first offending value is kept; later ones are skipped once this is set.
  std::optional<TrajError> error;
  // For chains and types, whose values are compared as text, in line with match_texts.
  auto check_texts = [&](std::string_view keyword, const std::vector<std::string>& values,
                         std::span<const std::uint32_t> column) {
    column = column.first(std::min(view.n_atoms(), column.size()));
    for (const auto& v : values) {
      // Values without either character are not checked, so an ordinary name that matches nothing
      // gives an empty selection and no error.
      if (error || v.find_first_of("*?") == std::string::npos) continue;
      if (std::ranges::any_of(column, [&](std::uint32_t id) { return view.text_of(id) == v; }))
        continue;
      error = sel_error(fmt::format(
          "{} '{}' matches no atom: names are literal and wildcards are not supported", keyword, v));
    }
  };
  // For the keywords evaluated through match_ids: the value's id is looked up in the column.
  auto check = [&](std::string_view keyword, const std::vector<std::string>& values,
                   std::span<const std::uint32_t> column) {
    column = column.first(std::min(view.n_atoms(), column.size()));
    for (const auto& v : values) {
      if (error || v.find_first_of("*?") == std::string::npos) continue;
      if (std::ranges::find(column, view.id_of(v)) != column.end()) continue;
      error = sel_error(fmt::format(
          "{} '{}' matches no atom: names are literal and wildcards are not supported", keyword, v));
    }
  };
  // Visits every node whatever its place in the expression, so "protein or name C*" fails on a
  // system with no atom called C*, even though "protein" may match.
  for (const auto& node : expr.nodes) {
    if (const auto* e = std::get_if<SelectionExpr::Name>(&node))
      check("name", e->values, view.name_ids());
    else if (const auto* e = std::get_if<SelectionExpr::Resname>(&node))
      check("resname", e->values, view.resname_ids());
    else if (const auto* e = std::get_if<SelectionExpr::Chain>(&node))
      check_texts("chain", e->values, view.chain_ids());
    else if (const auto* e = std::get_if<SelectionExpr::Element>(&node))
      check("element", e->values, view.element_ids());
    else if (const auto* e = std::get_if<SelectionExpr::Segid>(&node))
      check("segid", e->values, view.segid_ids());
    else if (const auto* e = std::get_if<SelectionExpr::Type>(&node))
      check_texts("type", e->values, view.type_ids());
  }
  return error;
}

// A chain id compared as written that matches no chain, where a chain of
// another case exists ("chain a" on chain A): the chains the system has.
std::string chain_case_note(const SelectionExpr& expr, const AtomTableView& view) {
  // Selections without a chain keyword leave before any column is read.
  if (std::ranges::none_of(expr.nodes, [](const SelectionExpr::Node& n) {
        return std::holds_alternative<SelectionExpr::Chain>(n);
      }))
    return {};
  auto column = view.chain_ids();
  column = column.first(std::min(view.n_atoms(), column.size()));
  std::vector<std::uint32_t> ids;  // chains come in runs
  for (std::size_t i = 0; i < column.size(); ++i)
    if (i == 0 || column[i] != column[i - 1]) ids.push_back(column[i]);
  // Dropping repeats within runs keeps this list short; sorting then removes chains that come back
  // later in the column.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> chains;
  for (auto id : ids)
    if (auto t = view.text_of(id); t && !t->empty()) chains.emplace_back(*t);
  for (const auto& node : expr.nodes) {
    const auto* e = std::get_if<SelectionExpr::Chain>(&node);
    if (!e) continue;
    for (const auto& v : e->values) {
      // Silent when the chain exists as written, and also when no chain matches in any case, since
      // case is then not the reason. Only the first value that passes both tests is reported.
      if (std::ranges::find(chains, v) != chains.end()) continue;
      if (std::ranges::none_of(chains, [&](const std::string& c) {
            return ascii_upper(c) == ascii_upper(v);
          }))
        continue;
      // Until here the chains stand in id order; sorting by text gives the message a readable
      // order.
      std::ranges::sort(chains);
      constexpr std::size_t kListed = 20;
      std::string listed;
      for (std::size_t k = 0; k < std::min(chains.size(), kListed); ++k)
        listed += (k ? ", " : "") + chains[k];
      // With 25 chains, 20 are listed, followed by " and 5 more".
      if (chains.size() > kListed) listed += fmt::format(" and {} more", chains.size() - kListed);
      return fmt::format("chain '{}' matches no atom: chain ids compare as written (case counts), "
                         "and the system's chains are {}",
                         capped_value(v), listed);
    }
  }
  return {};
}

}  // namespace

// Stores the indices as given, without sorting or checking them, behind a shared pointer to const
// data, so copies of the pointer share one unchanging list.
Selection selection_from_indices(std::string text, std::vector<std::uint32_t> indices) {
  return Selection{std::move(text),
                   std::make_shared<const std::vector<std::uint32_t>>(std::move(indices))};
}

bool selection_is_reserved_token(std::string_view token) {
  if (is_punct_token(token)) return true;
  // Nine is the length of "sidechain", the longest keyword; longer tokens skip the lowering and
  // the search. A longer keyword would need this raised.
  if (token.size() > 9) return false;
  std::string lower = ascii_lower(token);
  return std::find(kKeywords.begin(), kKeywords.end(), lower) != kKeywords.end();
}

bool is_backbone_atom_name(std::string_view text) {
  // No backbone name is longer than "OXT", so most longer names are dismissed before a string is
  // built.
  if (text.size() > 3) return false;
  std::string up = ascii_upper(text);
  return std::find(kBackboneNames.begin(), kBackboneNames.end(), up) != kBackboneNames.end();
}

// The tokens point into `text` only during this call. The expression stores its values as own
// strings and does not need the text afterwards.
TrajResult<SelectionExpr> selection_parse_expr(std::string_view text) {
  return Parser(tokenize(text)).run();
}

// Returns one byte per atom. An expression without nodes selects nothing, unlike an empty text,
// which parses to an All node. The explicit stack keeps deep trees, such as those from long "or"
// chains, off the call stack.
std::vector<std::uint8_t> selection_eval(const SelectionExpr& expr, AtomTableView& view) {
  const std::size_t n = view.n_atoms();
  if (expr.nodes.empty()) return Mask(n, 0);

  // Post-order walk with an explicit stack; each finished sub-expression
  // leaves its mask on `values`.
  struct Frame {
    SelectionExpr::NodeId node;
    // How many children have been started: 0 on first visit, then 1, and 2 for And and Or once the
    // right side has been pushed.
    std::uint8_t stage;
  };
  std::vector<Frame> stack{{expr.root, 0}};
  std::vector<Mask> values;
  // Mask buffers released by And and Or, reused so that a long chain does not allocate one per
  // leaf.
  std::vector<Mask> spare;
  auto fresh = [&] {
    Mask m;
    if (!spare.empty()) {
      m = std::move(spare.back());
      spare.pop_back();
    }
    // Clears a reused buffer too, since leaves may write only the part their column covers.
    m.assign(n, 0);
    return m;
  };

  while (!stack.empty()) {
    // A copy, because pushing a child may reallocate the stack. Stage changes go through
    // stack.back() before the push for the same reason.
    const Frame f = stack.back();
    const auto& node = expr.nodes[f.node];
    if (const auto* no = std::get_if<SelectionExpr::Not>(&node)) {
      if (f.stage == 0) {
        stack.back().stage = 1;
        stack.push_back({no->sub, 0});
      } else {
        // The child's mask is on top and is flipped in place, so the number of masks does not
        // change.
        for (auto& b : values.back()) b = b ? 0 : 1;
        stack.pop_back();
      }
      continue;
    }
    bool binary = false, is_and = false;
    SelectionExpr::NodeId left = 0, right = 0;
    if (const auto* a = std::get_if<SelectionExpr::And>(&node)) {
      binary = is_and = true;
      left = a->left;
      right = a->right;
    } else if (const auto* o = std::get_if<SelectionExpr::Or>(&node)) {
      binary = true;
      left = o->left;
      right = o->right;
    }
    if (binary) {
      if (f.stage == 0) {
        stack.back().stage = 1;
        stack.push_back({left, 0});
      } else if (f.stage == 1) {
        stack.back().stage = 2;
        stack.push_back({right, 0});
      } else {
        // The right side finished last and lies on top, with the left side just below. The result
        // overwrites the left mask. Both sides are always evaluated in full.
        Mask rhs = std::move(values.back());
        values.pop_back();
        Mask& lhs = values.back();
        if (is_and)
          for (std::size_t i = 0; i < n; ++i) lhs[i] = (lhs[i] & rhs[i]) ? 1 : 0;
        else
          for (std::size_t i = 0; i < n; ++i) lhs[i] = (lhs[i] | rhs[i]) ? 1 : 0;
        spare.push_back(std::move(rhs));
        stack.pop_back();
      }
      continue;
    }
    Mask m = fresh();
    eval_leaf(node, view, m);
    values.push_back(std::move(m));
    stack.pop_back();
  }
  // A leaf adds one mask, Not keeps the count and And or Or turn two into one, so exactly the
  // root's mask remains.
  return std::move(values.back());
}

std::vector<std::uint32_t> selection_mask_to_indices(std::span<const std::uint8_t> mask) {
  std::vector<std::uint32_t> out;
  std::size_t count = 0;
  // Counting first lets the output be reserved at its exact size. The second pass yields ascending
  // indices: mask 0, 1, 1 gives 1, 2.
  for (auto b : mask) count += b != 0;
  out.reserve(count);
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

TrajResult<Selection> selection_parse(std::string_view text, AtomTableView& view) {
  auto expr = selection_parse_expr(text);
  if (!expr) return std::unexpected(expr.error());
  // Done before evaluation, so a failing wildcard value costs no masks.
  if (auto wild = wildcard_matching_nothing(*expr, view)) return std::unexpected(std::move(*wild));
  auto mask = selection_eval(*expr, view);
  Selection sel = selection_from_indices(std::string(text), selection_mask_to_indices(mask));
  // A note never makes the call fail, and it does not depend on the mask: it can be set even when
  // other parts of the expression select atoms.
  sel.note = chain_case_note(*expr, view);
  return sel;
}

}  // namespace sylo::core
