// Reader of the accepted OpenMM force-field XML subset. Document type
// declarations are refused; pugixml expands no external entities.
#include "kelm/build/ffxml.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "kelm/structure/text.hpp"
#include "sylo/core/ascii.hpp"

namespace kelm::build {

namespace {

// One kJ is 1/4.184 kcal, about 0.239. OpenMM files give energies in kJ/mol and lengths in nm; the
// section readers below convert to kcal/mol and ångström as they store, so everything held in
// FfxmlForceField is already converted and must not be scaled again.
constexpr float kKcalPerKj = 0.23900574f;

// Trims Unicode white space from both ends of UTF-8 text.
std::string trim_unicode(std::string_view s) {
  // Returns the byte length of the white-space character starting at i, or 0 if there is none.
  // Each multi-byte test checks the remaining length first, so a sequence cut off at the end of
  // the text counts as no space and is not read past.
  auto space_len_at = [&](std::size_t i) -> std::size_t {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      // U+0085 and the no-break space U+00A0.
      if (d == 0x85 || d == 0xA0) return 2;
    }
    // U+1680, the Ogham space mark.
    if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
        static_cast<unsigned char>(s[i + 2]) == 0x80)
      return 3;
    if (c == 0xE2 && i + 2 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]), e = static_cast<unsigned char>(s[i + 2]);
      // U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and U+202F. The
      // zero-width space U+200B (last byte 0x8B) is not white space and stays in the name.
      if (d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
      if (d == 0x81 && e == 0x9F) return 3;
    }
    // U+3000, the ideographic space.
    if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) == 0x80)
      return 3;
    return 0;
  };
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t l = space_len_at(b);
    if (l == 0) break;
    b += l;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Find the start of the last character.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The space must reach exactly to e. For "CT" plus U+00A0, e is 4, start steps back from the
    // continuation byte at 3 to the lead byte at 2, the length is 2, and e becomes 2. A stray
    // continuation byte after a space makes the lengths disagree and ends the trim.
    const std::size_t l = space_len_at(start);
    if (l == 0 || start + l != e) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

// Drops a namespace prefix, so "ff:Atom" and "Atom" are handled alike. The view points into the
// pugixml document's memory and is valid only while that document lives.
std::string_view tag(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool has_attr(const pugi::xml_node& n, const char* name) {
  return static_cast<bool>(n.attribute(name));
}

// An attribute that is present but empty passes and yields an empty string; just its absence is an
// error. The text is returned untrimmed.
[[nodiscard]] BuildResult<std::string> required_attribute(const pugi::xml_node& n,
                                                          const std::string& name) {
  const auto a = n.attribute(name.c_str());
  if (!a)
    return invalid_config(
        fmt::format("ffxml element '{}' is missing required attribute '{}'", tag(n), name));
  return std::string(a.value());
}

// Names serve as map keys, so they are trimmed here and in the other places that build or look up
// such keys. A name trimmed on one side only would fail to match.
[[nodiscard]] BuildResult<std::string> required_name(const pugi::xml_node& n,
                                                     const std::string& name) {
  auto v = required_attribute(n, name);
  if (!v) return v;
  return trim_unicode(*v);
}

// Fails with one message when the attribute is absent and another when ffxml_parse_number rejects
// it. The text is not trimmed, so " 1.0" is refused. "inf" and "nan" count as numbers and pass.
[[nodiscard]] BuildResult<float> required_number(const pugi::xml_node& n, const std::string& name) {
  auto v = required_attribute(n, name);
  if (!v) return kelm::build::build_fail(v.error());
  const auto f = ffxml_parse_number(*v);
  if (!f)
    return invalid_config(fmt::format("ffxml attribute '{}.{}' must be numeric", tag(n), name));
  return *f;
}

// Absent: none; present but not a number: the given message.
[[nodiscard]] BuildResult<std::optional<float>> optional_number(const pugi::xml_node& n,
                                                                const char* name,
                                                                const char* message) {
  const auto a = n.attribute(name);
  if (!a) return std::optional<float>{};
  const auto f = ffxml_parse_number(a.value());
  if (!f) return invalid_config(message);
  return std::optional<float>{*f};
}

// Reads the key for atom position k, counted from 1. A typeK attribute decides the result alone:
// with type1="" and class1="CT" the key is a wildcard, because the class is consulted only when
// the type attribute is absent. Empty text, "*" and a missing pair all mean any atom, so a type or
// class key never holds an empty name.
FfxmlAtomKey read_atom_key(const pugi::xml_node& n, int k) {
  const std::string type_attr = fmt::format("type{}", k), class_attr = fmt::format("class{}", k);
  if (const auto a = n.attribute(type_attr.c_str())) {
    std::string t = trim_unicode(a.value());
    if (t.empty() || t == "*") return FfxmlAny{};
    return FfxmlType{std::move(t)};
  }
  if (const auto a = n.attribute(class_attr.c_str())) {
    std::string t = trim_unicode(a.value());
    if (t.empty() || t == "*") return FfxmlAny{};
    return FfxmlClass{std::move(t)};
  }
  return FfxmlAny{};
}

template <std::size_t K>
std::array<FfxmlAtomKey, K> read_keys(const pugi::xml_node& n) {
  std::array<FfxmlAtomKey, K> keys;
  for (std::size_t k = 0; k < K; ++k) keys[k] = read_atom_key(n, static_cast<int>(k + 1));
  return keys;
}

// Calls f on the direct child elements in document order, passing over comments and text. The
// first failure stops the walk and is returned; what earlier children stored stays in place, which
// is harmless because build_parse_ffxml discards the whole force field on error.
template <typename F>
[[nodiscard]] BuildResult<void> for_children(const pugi::xml_node& n, F&& f) {
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (auto r = f(c); !r) return r;
  }
  return {};
}

[[nodiscard]] BuildResult<void> unsupported(std::string_view what, const pugi::xml_node& c) {
  return invalid_config(fmt::format("unsupported ffxml {} entry '{}'", what, tag(c)));
}

[[nodiscard]] BuildResult<void> read_atom_types(const pugi::xml_node& sec, FfxmlForceField& ff) {
  return for_children(sec, [&](const pugi::xml_node& c) -> BuildResult<void> {
    if (tag(c) != "Type") return unsupported("AtomTypes", c);
    auto name = required_name(c, "name");
    if (!name) return kelm::build::build_fail(name.error());
    // The class is optional. An empty string stands for none, and build_resolve_ffxml_atom then
    // skips its lookup by class.
    std::string cls =
        has_attr(c, "class") ? trim_unicode(c.attribute("class").value()) : std::string();
    auto el = required_name(c, "element");
    if (!el) return kelm::build::build_fail(el.error());
    auto mass = required_number(c, "mass");
    if (!mass) return kelm::build::build_fail(mass.error());
    // A repeated type name replaces the earlier entry, so the last one in the file wins.
    ff.atom_types[*name] = FfxmlAtomType{std::move(cls), std::move(*el), *mass};
    return {};
  });
}

// Builds each template in a local object and stores it after all its atoms have been read. The
// type an atom names is not checked here but in build_resolve_ffxml_atom, so Residues may come
// before AtomTypes in the file.
[[nodiscard]] BuildResult<void> read_residues(const pugi::xml_node& sec, FfxmlForceField& ff) {
  return for_children(sec, [&](const pugi::xml_node& res) -> BuildResult<void> {
    if (tag(res) != "Residue") return unsupported("Residues", res);
    FfxmlResidueTemplate tpl;
    auto body = for_children(res, [&](const pugi::xml_node& c) -> BuildResult<void> {
      const auto t = tag(c);
      // Accepted so that ordinary files load, but nothing from them is kept: a template holds
      // atoms and no connectivity.
      if (t == "Bond" || t == "ExternalBond" || t == "AllowPatch") return {};
      if (t != "Atom") return unsupported("Residue", c);
      auto name = required_name(c, "name");
      if (!name) return kelm::build::build_fail(name.error());
      auto type = required_name(c, "type");
      if (!type) return kelm::build::build_fail(type.error());
      // An absent charge stays empty rather than becoming zero, since build_resolve_ffxml_atom
      // falls back to the nonbonded charge only when this one is empty.
      auto q = optional_number(c, "charge", "ffxml residue atom charge must be numeric");
      if (!q) return kelm::build::build_fail(q.error());
      tpl.atoms[*name] = FfxmlResidueAtom{*name, std::move(*type), *q};
      return {};
    });
    if (!body) return body;
    auto name = required_name(res, "name");
    if (!name) return kelm::build::build_fail(name.error());
    ff.residues[*name] = std::move(tpl);
    return {};
  });
}

[[nodiscard]] BuildResult<void> read_nonbonded(const pugi::xml_node& sec, FfxmlForceField& ff) {
  auto c14 =
      optional_number(sec, "coulomb14scale", "ffxml NonbondedForce coulomb14scale must be numeric");
  if (!c14) return kelm::build::build_fail(c14.error());
  // The file gives a multiplier while scee and scnb are divisors, hence the reciprocal:
  // coulomb14scale 0.8333 gives about 1.2 and lj14scale 0.5 gives 2. A zero, negative or absent
  // scale leaves the field as it was, which also avoids a division by zero.
  if (*c14 && **c14 > 0.0f) ff.scee = 1.0f / **c14;
  auto lj14 = optional_number(sec, "lj14scale", "ffxml NonbondedForce lj14scale must be numeric");
  if (!lj14) return kelm::build::build_fail(lj14.error());
  if (*lj14 && **lj14 > 0.0f) ff.scnb = 1.0f / **lj14;
  return for_children(sec, [&](const pugi::xml_node& c) -> BuildResult<void> {
    const auto t = tag(c);
    if (t == "Atom") {
      auto q = optional_number(c, "charge", "ffxml NonbondedForce atom charge must be numeric");
      if (!q) return kelm::build::build_fail(q.error());
      auto sigma = required_number(c, "sigma");
      if (!sigma) return kelm::build::build_fail(sigma.error());
      auto eps = required_number(c, "epsilon");
      if (!eps) return kelm::build::build_fail(eps.error());
      // Sigma goes from nm to ångström and epsilon from kJ to kcal: sigma 0.34 becomes 3.4, and
      // epsilon 0.4184 becomes about 0.1.
      const FfxmlNonbondedParams p{*q, *sigma * 10.0f, *eps * kKcalPerKj};
      // Types and classes have separate maps because the lookup prefers a type. An entry carrying
      // both attributes is stored in both maps, and a later entry for the same key replaces the
      // earlier one.
      if (has_attr(c, "type")) ff.nonbonded_by_type[trim_unicode(c.attribute("type").value())] = p;
      if (has_attr(c, "class"))
        ff.nonbonded_by_class[trim_unicode(c.attribute("class").value())] = p;
      return {};
    }
    if (t == "UseAttributeFromResidue") {
      auto name = required_attribute(c, "name");
      if (!name) return kelm::build::build_fail(name.error());
      // Charge is the one attribute that may be taken from the residue template; any other name is
      // refused rather than ignored. The comparison is exact, without trimming.
      if (*name != "charge")
        return invalid_config(fmt::format("unsupported ffxml UseAttributeFromResidue '{}'", *name));
      ff.charges_from_residues = true;
      return {};
    }
    return unsupported("NonbondedForce", c);
  });
}

[[nodiscard]] BuildResult<void> read_bonds(const pugi::xml_node& sec, FfxmlForceField& ff) {
  return for_children(sec, [&](const pugi::xml_node& c) -> BuildResult<void> {
    if (tag(c) != "Bond") return unsupported("HarmonicBondForce", c);
    auto keys = read_keys<2>(c);
    auto len = required_number(c, "length");
    if (!len) return kelm::build::build_fail(len.error());
    auto k = required_number(c, "k");
    if (!k) return kelm::build::build_fail(k.error());
    // The constant is per square length, and 1 nm² is 100 Å², so it is divided by 100 after the
    // energy conversion. A length of 0.1526 becomes 1.526, and k 259408 becomes about 62000 and
    // then 620. Entries keep file order, which best_match uses to settle ties.
    ff.bonds.push_back({std::move(keys), *len * 10.0f, (*k * kKcalPerKj) / 100.0f});
    return {};
  });
}

[[nodiscard]] BuildResult<void> read_angles(const pugi::xml_node& sec, FfxmlForceField& ff) {
  return for_children(sec, [&](const pugi::xml_node& c) -> BuildResult<void> {
    if (tag(c) != "Angle") return unsupported("HarmonicAngleForce", c);
    auto keys = read_keys<3>(c);
    auto ang = required_number(c, "angle");
    if (!ang) return kelm::build::build_fail(ang.error());
    auto k = required_number(c, "k");
    if (!k) return kelm::build::build_fail(k.error());
    // The angle is stored as read, in radians in OpenMM files. The constant is per square radian,
    // so only its energy unit changes: 418.4 becomes about 100.
    ff.angles.push_back({std::move(keys), *ang, *k * kKcalPerKj});
    return {};
  });
}

// Proper and Improper entries share one layout and differ in the list they join. Each stored
// torsion has at least one term, and its terms follow the order of their suffix numbers.
[[nodiscard]] BuildResult<void> read_torsions(const pugi::xml_node& sec, FfxmlForceField& ff) {
  return for_children(sec, [&](const pugi::xml_node& c) -> BuildResult<void> {
    const auto t = tag(c);
    if (t != "Proper" && t != "Improper") return unsupported("PeriodicTorsionForce", c);
    FfxmlTorsion tor;
    // Suffixes 1 to 6 are probed one by one and gaps are allowed: periodicity1 and periodicity3
    // give two terms. A periodicity makes the phase and k with the same suffix mandatory, while a
    // phase or k without its periodicity is not looked at.
    for (int n = 1; n <= 6; ++n) {
      const std::string per_name = fmt::format("periodicity{}", n);
      const auto per_attr = c.attribute(per_name.c_str());
      if (!per_attr) continue;
      const auto per = ffxml_parse_number(per_attr.value());
      if (!per) return invalid_config("ffxml torsion periodicity must be numeric");
      auto phase_text = required_attribute(c, fmt::format("phase{}", n));
      if (!phase_text) return kelm::build::build_fail(phase_text.error());
      const auto phase = ffxml_parse_number(*phase_text);
      if (!phase) return invalid_config("ffxml torsion phase must be numeric");
      auto k_text = required_attribute(c, fmt::format("k{}", n));
      if (!k_text) return kelm::build::build_fail(k_text.error());
      const auto k = ffxml_parse_number(*k_text);
      if (!k) return invalid_config("ffxml torsion k must be numeric");
      tor.terms.push_back({*per, *phase, *k * kKcalPerKj});
    }
    if (tor.terms.empty())
      return invalid_config(
          "ffxml torsion entry must provide at least one periodicity/phase/k term");
    tor.keys = read_keys<4>(c);
    (t == "Proper" ? ff.propers : ff.impropers).push_back(std::move(tor));
    return {};
  });
}

// Scores a key by the position of its alternative in the FfxmlAtomKey variant: index 1 gives 2,
// index 2 gives 1, anything else 0. Reordering the variant's alternatives would silently change
// which entry wins.
int weight(const FfxmlAtomKey& k) { return k.index() == 1 ? 2 : (k.index() == 2 ? 1 : 0); }

// A type key compares with the atom's type and a class key with its class, both exactly and with
// case. The remaining alternative, the wildcard, matches any atom.
bool key_matches(const FfxmlAtomKey& k, const FfxmlAtomParams& a) {
  if (const auto* t = std::get_if<FfxmlType>(&k)) return t->name == a.type;
  if (const auto* c = std::get_if<FfxmlClass>(&k)) return c->name == a.atom_class;
  return true;
}

template <std::size_t K>
bool all_match(const std::array<FfxmlAtomKey, K>& keys,
               const std::array<const FfxmlAtomParams*, K>& atoms) {
  for (std::size_t i = 0; i < K; ++i)
    if (!key_matches(keys[i], *atoms[i])) return false;
  return true;
}

// Keeps the highest-scoring entry whose keys fit the atoms in either order. Both orders score the
// same, as the score depends on the keys alone. Because best is passed in, a search can continue
// over a further list from an earlier result. If nothing qualifies, best comes back unchanged.
template <typename Entry, std::size_t K>
FfxmlBestMatch<Entry> best_match(std::span<const Entry> entries,
                                 const std::array<const FfxmlAtomParams*, K>& fwd,
                                 const std::array<const FfxmlAtomParams*, K>& rev,
                                 FfxmlBestMatch<Entry> best) {
  for (const auto& e : entries) {
    if (!all_match(e.keys, fwd) && !all_match(e.keys, rev)) continue;
    int score = 0;
    for (const auto& k : e.keys) score += weight(k);
    // The >= lets a later entry win a tie, so definitions further down override earlier ones of
    // equal precision. With weights 2 and 0, a bond entry naming one type scores 2 and loses to
    // one naming both, at 4, wherever they stand. The stored pointer refers into the caller's
    // entries, which must outlive the result and not be reallocated.
    if (score >= best.score) best = {&e, score};
  }
  return best;
}

}  // namespace

// Accepts a decimal number, "inf", "infinity" or "nan" in any letter case, with one optional sign.
// The whole text must match: empty text, surrounding spaces, hexadecimal and trailing characters
// give nullopt.
std::optional<float> ffxml_parse_number(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  // The sign is taken off here and applied at the end, since std::from_chars does not accept a
  // leading plus. A second sign, as in "--5", is left in the body and fails for want of digits.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view body = s.substr(i);
  using sylo::core::ascii_iequals;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity"))
    return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (ascii_iequals(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // Decimal grammar: digits [. digits] or . digits, then an optional exponent.
  std::size_t p = 0, digits = 0;
  while (p < body.size() && std::isdigit(static_cast<unsigned char>(body[p]))) ++p, ++digits;
  if (p < body.size() && body[p] == '.') {
    ++p;
    while (p < body.size() && std::isdigit(static_cast<unsigned char>(body[p]))) ++p, ++digits;
  }
  // The count covers both sides of the point, so "5." and ".5" pass while "." alone does not.
  if (digits == 0) return std::nullopt;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p < body.size() && std::isdigit(static_cast<unsigned char>(body[p]))) ++p, ++exp_digits;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused. Without
    // this check from_chars would read the 1 and stop before the e.
    if (exp_digits == 0) return std::nullopt;
  }
  if (p != body.size()) return std::nullopt;
  float v = 0.0f;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars leaves v unset when out of range, so the value is worked out again in double.
  // "1e39" exceeds the largest float, about 3.4e38, and becomes infinity; "1e-50" fits a double
  // and narrows to zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow goes to infinity, underflow to zero, as the nearest float.
    const double d = std::strtod(std::string(body).c_str(), nullptr);
    v = static_cast<float>(d);
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
      v = std::numeric_limits<float>::infinity();
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Parses the text into a pugixml tree, then passes each section under the root to its reader, all
// of them filling one FfxmlForceField. Sections may come in any order and may repeat, adding to
// what is there. An unknown section or entry is an error, so a force term that would not be
// applied cannot go unnoticed. The result owns its strings and does not depend on text or the
// tree.
[[nodiscard]] BuildResult<FfxmlForceField> build_parse_ffxml(std::string_view text) {
  pugi::xml_document doc;
  // parse_doctype is needed for the check below: by default pugixml drops the declaration without
  // making a node, and the loop would find nothing to refuse.
  const auto res = doc.load_buffer(text.data(), text.size(),
                                   pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!res)
    return invalid_config(
        fmt::format("failed to parse ffxml: {} at offset {}", res.description(), res.offset));
  for (auto n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype)
      return invalid_config("failed to parse ffxml: document type declarations are not allowed");
  const pugi::xml_node root = doc.document_element();
  if (!root || tag(root) != "ForceField")
    return invalid_config("ffxml root element must be <ForceField>");
  FfxmlForceField ff;
  auto r = for_children(root, [&](const pugi::xml_node& sec) -> BuildResult<void> {
    const auto t = tag(sec);
    // Accepted and skipped without reading their contents.
    if (t == "Info" || t == "Patches") return {};
    if (t == "AtomTypes") return read_atom_types(sec, ff);
    if (t == "Residues") return read_residues(sec, ff);
    if (t == "NonbondedForce") return read_nonbonded(sec, ff);
    if (t == "HarmonicBondForce") return read_bonds(sec, ff);
    if (t == "HarmonicAngleForce") return read_angles(sec, ff);
    if (t == "PeriodicTorsionForce") return read_torsions(sec, ff);
    return invalid_config(fmt::format("unsupported ffxml section '{}'", t));
  });
  if (!r) return kelm::build::build_fail(r.error());
  return ff;
}

[[nodiscard]] BuildResult<FfxmlForceField> build_read_ffxml(const std::string& path) {
  auto bytes = kelm::structure::read_file_bytes(path);
  if (!bytes) return kelm::build::build_fail(BuildError::from(bytes.error()));
  // The valid prefix must span the whole file. The check belongs here because build_parse_ffxml
  // does not validate its text; callers passing text directly get no such test.
  if (kelm::structure::utf8_valid_prefix(*bytes) != bytes->size())
    return kelm::build::build_fail(BuildError::io("stream did not contain valid UTF-8"));
  return build_parse_ffxml(*bytes);
}

// Follows residue to atom to type to nonbonded parameters, failing with a message that names the
// missing link. The atom name is trimmed before lookup, but the residue name must match its key
// exactly.
[[nodiscard]] BuildResult<FfxmlAtomParams> build_resolve_ffxml_atom(
    const FfxmlForceField& ff, const std::string& residue, std::string_view atom_name,
    std::optional<float> charge_override) {
  const auto res = ff.residues.find(residue);
  if (res == ff.residues.end())
    return invalid_config(fmt::format("ffxml is missing residue template '{}'", residue));
  const auto at = res->second.atoms.find(trim_unicode(atom_name));
  if (at == res->second.atoms.end())
    return invalid_config(
        fmt::format("ffxml residue '{}' is missing atom '{}'", residue, atom_name));
  const auto& tatom = at->second;
  const auto type = ff.atom_types.find(tatom.type);
  if (type == ff.atom_types.end())
    return invalid_config(fmt::format("ffxml atom type '{}' referenced by '{}:{}' is missing",
                                      tatom.type, residue, tatom.name));
  // Parameters given for the exact type win; the class is tried only when the type has none and
  // the class is not empty.
  const FfxmlNonbondedParams* nb = nullptr;
  if (auto it = ff.nonbonded_by_type.find(tatom.type); it != ff.nonbonded_by_type.end())
    nb = &it->second;
  else if (!type->second.atom_class.empty())
    if (auto c = ff.nonbonded_by_class.find(type->second.atom_class);
        c != ff.nonbonded_by_class.end())
      nb = &c->second;
  if (!nb)
    return invalid_config(
        fmt::format("ffxml nonbonded parameters are missing for atom type '{}'", tatom.type));
  // The first charge present wins: the caller's override, then the residue template, then the
  // nonbonded entry. Presence is tested, not value, so an override of 0 is kept. With no override,
  // a template charge of 0.5 beats a nonbonded charge of 0.1.
  std::optional<float> q = charge_override;
  if (!q) q = tatom.charge;
  if (!q) q = nb->charge;
  if (!q) {
    // Both branches fail; the flag only picks the message that points to where the file should
    // have supplied the charge.
    if (ff.charges_from_residues)
      return invalid_config(
          fmt::format("ffxml residue '{}' atom '{}' is missing charge data", residue, tatom.name));
    return invalid_config(fmt::format(
        "ffxml nonbonded parameters are missing charge for atom type '{}'", tatom.type));
  }
  return FfxmlAtomParams{
      tatom.type, type->second.atom_class, type->second.element, type->second.mass, *q, nb->sigma,
      nb->epsilon};
}

// A bond has no direction, so the keys are tried against a-b and b-a.
FfxmlBestMatch<FfxmlHarmonicBond> build_best_ffxml_bond_match(
    std::span<const FfxmlHarmonicBond> entries, const FfxmlAtomParams& a, const FfxmlAtomParams& b,
    FfxmlBestMatch<FfxmlHarmonicBond> best) {
  return best_match<FfxmlHarmonicBond, 2>(entries, {&a, &b}, {&b, &a}, best);
}

// Reversal swaps the outer atoms and leaves b in the middle, so the second key always applies to
// b.
FfxmlBestMatch<FfxmlHarmonicAngle> build_best_ffxml_angle_match(
    std::span<const FfxmlHarmonicAngle> entries, const FfxmlAtomParams& a, const FfxmlAtomParams& b,
    const FfxmlAtomParams& c, FfxmlBestMatch<FfxmlHarmonicAngle> best) {
  return best_match<FfxmlHarmonicAngle, 3>(entries, {&a, &b, &c}, {&c, &b, &a}, best);
}

FfxmlBestMatch<FfxmlTorsion> build_best_ffxml_torsion_match(std::span<const FfxmlTorsion> entries,
                                                            const FfxmlAtomParams& a,
                                                            const FfxmlAtomParams& b,
                                                            const FfxmlAtomParams& c,
                                                            const FfxmlAtomParams& d, bool improper,
                                                            FfxmlBestMatch<FfxmlTorsion> best) {
  // An improper keeps its first two atoms in place and may swap only the last two: a-b-c-d or
  // a-b-d-c. A proper is a chain and is tried from either end. Callers must therefore pass the
  // atoms of an improper in the order its keys expect.
  if (improper)
    return best_match<FfxmlTorsion, 4>(entries, {&a, &b, &c, &d}, {&a, &b, &d, &c}, best);
  return best_match<FfxmlTorsion, 4>(entries, {&a, &b, &c, &d}, {&d, &c, &b, &a}, best);
}

// Searches from an empty starting match. The returned pointer refers into ff.bonds, so it lasts
// only while ff lives and that vector is not changed.
const FfxmlHarmonicBond* ffxml_find_bond(const FfxmlForceField& ff, const FfxmlAtomParams& a,
                                         const FfxmlAtomParams& b) {
  return build_best_ffxml_bond_match(ff.bonds, a, b, {}).entry;
}

const FfxmlHarmonicAngle* ffxml_find_angle(const FfxmlForceField& ff, const FfxmlAtomParams& a,
                                           const FfxmlAtomParams& b, const FfxmlAtomParams& c) {
  return build_best_ffxml_angle_match(ff.angles, a, b, c, {}).entry;
}

// The caller picks the list, and improper must agree with it, since the flag sets only the
// matching order and not which list is searched.
const FfxmlTorsion* ffxml_find_torsion(const std::vector<FfxmlTorsion>& entries,
                                       const FfxmlAtomParams& a, const FfxmlAtomParams& b,
                                       const FfxmlAtomParams& c, const FfxmlAtomParams& d,
                                       bool improper) {
  return build_best_ffxml_torsion_match(entries, a, b, c, d, improper, {}).entry;
}

}  // namespace kelm::build
