// Reader of the peptide build document, driven by its field tables:
// object or positional form, unknown keys refused, defaults filled in.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/pep/build.hpp"
#include "kelm/pep/build_doc.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pep {

namespace {

using namespace kelm::common;

// The field tables name these functions rather than hold values, so a default list need not live
// in a constexpr table.
JsonValue empty_list() { return JsonValue(JsonArray{}); }
JsonValue no() { return JsonValue(false); }

constexpr JsonType kAngles{JsonKind::List, &kJsonF64};

// The order is also the positional form of a chain: padded_residue_name looks for the residues at
// place 1, so moving a field here means changing that number too.
constexpr JsonFieldSpec kChainFields[] = {
    {"id", &kJsonString},
    {"residues", &kJsonStringList},
    {"preset", &kJsonString, JsonPresence::Optional},
};
constexpr JsonRecordSpec kChainDef{"ChainDef", kChainFields, JsonKeyPolicy::Reject};
constexpr JsonType kChainDefType = json_record_type(kChainDef);
constexpr JsonType kChainList{JsonKind::List, &kChainDefType};

// The places of residues (0) and chains (1) are repeated as numbers in padded_residue_name, and
// the keys again in pep_deserialize_build_spec; keep the three in step.
constexpr JsonFieldSpec kSpecFields[] = {
    {"residues", &kJsonStringList, JsonPresence::Defaulted, empty_list},
    {"chains", &kChainList, JsonPresence::Defaulted, empty_list},
    {"preset", &kJsonString, JsonPresence::Optional},
    {"phi", &kAngles, JsonPresence::Optional},
    {"psi", &kAngles, JsonPresence::Optional},
    {"omega", &kAngles, JsonPresence::Optional},
    {"oxt", &kJsonBool, JsonPresence::Defaulted, no},
    {"detect_ss", &kJsonBool, JsonPresence::Defaulted, no},
    {"mutations", &kJsonStringList, JsonPresence::Defaulted, empty_list},
    {"output", &kJsonString, JsonPresence::Optional},
    {"format", &kJsonString, JsonPresence::Optional},
};
constexpr JsonRecordSpec kBuildSpec{"BuildSpec", kSpecFields, JsonKeyPolicy::Reject};

// The reader has checked every type: these only unpack.
std::vector<std::string> strings(const JsonValue& v) {
  // std::get throws on any other type, so only values that have passed the field tables may come
  // here.
  std::vector<std::string> out;
  for (const JsonValue& e : std::get<JsonArray>(v.storage()))
    out.push_back(std::get<std::string>(e.storage()));
  return out;
}

std::optional<std::string> opt_string(const JsonValue& rec, std::string_view key) {
  const JsonValue* v = rec.find(key);
  // No value means no key: a null still stored under the key would make the std::get below throw.
  if (!v) return std::nullopt;
  return std::get<std::string>(v->storage());
}

std::optional<std::vector<double>> opt_angles(const JsonValue& rec, std::string_view key) {
  const JsonValue* v = rec.find(key);
  if (!v) return std::nullopt;
  std::vector<double> out;
  // Needs the double alternative itself, so a whole number such as -60 must already have been
  // turned into a double by the read against kAngles.
  for (const JsonValue& e : std::get<JsonArray>(v->storage()))
    out.push_back(std::get<double>(e.storage()));
  return out;
}

// A residue name written with white space around it ("GLY ", "\tALA") is
// refused at its JSON pointer rather than read trimmed; one of white space
// alone is the sequence's blank residue.
std::optional<std::string> padded_name(const JsonValue* list, const std::string& pointer) {
  // Looks with get_if because it walks the plainly parsed document, not the checked record; what
  // is not a list or a string is passed over here.
  const auto* names = list ? std::get_if<JsonArray>(&list->storage()) : nullptr;
  if (!names) return std::nullopt;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const auto* name = std::get_if<std::string>(&(*names)[i].storage());
    if (!name) continue;
    // Trimming only shortens, so comparing sizes is enough. "GLY " has 4 bytes against 3 and is
    // refused, while "  " trims to nothing and is let through.
    const std::string_view bare = unicode_trim(*name);
    if (!bare.empty() && bare.size() != name->size())
      return fmt::format("{}/{}: residue name '{}' has white space around it; write it as '{}'",
                         pointer, i, sylo::core::capped_value(*name),
                         sylo::core::capped_value(bare));
  }
  return std::nullopt;
}

// A member of the document in either form: by key, or by its place.
const JsonValue* member_at(const JsonValue& v, std::string_view key, std::size_t place,
                           std::string& pointer) {
  // The pointer grows whether or not the member is there. For the chains of a document it becomes
  // /chains in the object form and /1 in the positional form.
  if (v.is_object()) {
    pointer += '/';
    pointer += key;
    return v.find(key);
  }
  const auto* a = std::get_if<JsonArray>(&v.storage());
  pointer += fmt::format("/{}", place);
  // A list too short for the place, or a value that is no list, gives null, which the callers take
  // as nothing to check.
  return a && place < a->size() ? &(*a)[place] : nullptr;
}

std::optional<std::string> padded_residue_name(const JsonValue& doc) {
  std::string at;
  // padded_name takes the pointer by reference, so it sees the text member_at has added, whichever
  // argument is evaluated first.
  if (auto e = padded_name(member_at(doc, "residues", 0, at), at)) return e;
  std::string chains_at;
  const JsonValue* chains = member_at(doc, "chains", 1, chains_at);
  const auto* list = chains ? std::get_if<JsonArray>(&chains->storage()) : nullptr;
  if (!list) return std::nullopt;
  for (std::size_t c = 0; c < list->size(); ++c) {
    // Each chain may be in either form, whatever the form of the document. For a third chain
    // written as a list, a padded first name is reported at /chains/2/1/0 when the document is an
    // object.
    std::string chain_at = fmt::format("{}/{}", chains_at, c);
    if (auto e = padded_name(member_at((*list)[c], "residues", 1, chain_at), chain_at)) return e;
  }
  return std::nullopt;
}

}  // namespace

PepResult<BuildSpec> pep_deserialize_build_spec(std::string_view text) {
  // The text is read twice. This pass settles types and defaults and gives a record read by key;
  // the plain parse after it keeps the form as written, which the pointers in the padded-name
  // messages have to follow.
  auto rec = json_record_read(kBuildSpec, text);
  if (!rec) return pep_fail(std::move(rec.error().message));
  if (auto doc = json_parse(text))
    if (auto e = padded_residue_name(*doc)) return pep_fail(std::move(*e));
  BuildSpec b;
  // Members used without a null test are required or Defaulted in the tables, so a successful read
  // has them. One made Optional must go through opt_string or opt_angles instead.
  b.residues = strings(*rec->find("residues"));
  for (const JsonValue& c : std::get<JsonArray>(rec->find("chains")->storage()))
    b.chains.push_back(ChainDef{std::get<std::string>(c.find("id")->storage()),
                                strings(*c.find("residues")), opt_string(c, "preset")});
  b.preset = opt_string(*rec, "preset");
  b.phi = opt_angles(*rec, "phi");
  b.psi = opt_angles(*rec, "psi");
  b.omega = opt_angles(*rec, "omega");
  b.oxt = std::get<bool>(rec->find("oxt")->storage());
  b.detect_ss = std::get<bool>(rec->find("detect_ss")->storage());
  b.mutations = strings(*rec->find("mutations"));
  b.output = opt_string(*rec, "output");
  b.format = opt_string(*rec, "format");
  // Residues and chains are counted together, so 30,000 in each make 60,000 and are refused,
  // although a build takes the chains alone when both are given.
  std::size_t total = b.residues.size();
  for (const ChainDef& c : b.chains) total += c.residues.size();
  if (auto too_many = pep_check_residue_count(total)) return pep_fail(std::move(*too_many));
  return b;
}

PepResult<BuildSpec> pep_read_build_spec(const std::string& path) {
  auto bytes = sylo::core::read_regular_file(path);
  if (!bytes) return pep_fail(fmt::format("failed to read '{}': {}", path, bytes.error().reason()));
  // The valid prefix is shorter than the file as soon as one byte breaks the encoding, so only
  // equal lengths pass.
  if (kelm::structure::utf8_valid_prefix(*bytes) != bytes->size())
    return pep_fail(fmt::format("failed to read '{}': stream did not contain valid UTF-8", path));
  auto spec = pep_deserialize_build_spec(*bytes);
  // Puts the path before every refusal of the text, including padded names and too many residues.
  if (!spec) return pep_fail(fmt::format("invalid JSON in '{}': {}", path, spec.error()));
  return spec;
}

}  // namespace kelm::pep
