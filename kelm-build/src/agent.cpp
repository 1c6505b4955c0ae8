// JSON text forms, digests, seeds, source-bundle loading and the example
// documents of the agent surface.

#include "kelm/build/agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "kelm/build/issues.hpp"
#include "kelm/common/digest.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/amber.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/utf8.hpp"
#include "kelm/common/json_access.hpp"

namespace kelm::build {

using namespace kelm::common;
using sylo::core::capped_value;

// Sorted keys make the text independent of the order in which members were inserted, so equal
// values print alike. The example bundle and its charge manifest are written in this form, with a
// newline added by the caller.
std::string build_json_value_to_string(const JsonValue& v) {
  return json_write_pretty(v, {.sort_keys = true, .signed_exponent = true});
}

// The one-line counterpart of the pretty form, with the same key order and exponent style.
// build_resolve_seed hashes this text, so a change to either option changes the seeds derived for
// requests that carry none.
std::string build_json_value_to_compact_string(const JsonValue& v) {
  return json_write_compact(v, {.sort_keys = true, .signed_exponent = true});
}

// The prefix is part of the value and is seven characters long. build_resolve_seed skips exactly
// that many to reach the hex digits, so the two must change together.
std::string build_sha256_digest(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

[[nodiscard]] std::expected<std::string, std::string> build_file_sha256_digest(
    const std::string& path) {
  auto d = file_sha256_hex(path);
  if (!d) return std::unexpected(d.error());
  return "sha256:" + *d;
}

// The error is the bare reason without the path. Callers that report to a user add the path
// themselves, as build_load_source_bundle does.
[[nodiscard]] std::expected<std::string, std::string> build_read_regular_file(
    const std::string& path) {
  auto data = sylo::core::read_regular_file(path);
  if (!data) return std::unexpected(data.error().reason());
  return std::move(*data);
}

namespace {
// Upper bound, in bytes, on the end of the text that WrittenFile keeps in memory.
// build_written_file_digest compares that tail with the file on disk.
constexpr std::size_t kKeptTail = 4096;
}

// Streams the text through a sink handed to `produce`, so the whole text need not be in memory.
// Each accepted piece goes to the file, the hash and the kept tail in one pass. The commit is
// reached only when every write succeeded and the producer returned true; on any other path the
// function returns without committing.
[[nodiscard]] std::expected<WrittenFile, std::string> build_write_hashed_file(
    const std::string& path,
    const std::function<bool(const std::function<bool(std::string_view)>&)>& produce) {
  kelm::common::Sha256Stream sha;
  if (!sha.ready()) return std::unexpected(std::string("sha256 is not available"));
  auto file = kelm::structure::AtomicFileStream::open(path, sylo::core::LinkAtPath::Replace);
  if (!file) return std::unexpected(file.error().message());
  WrittenFile out;
  std::optional<std::string> failure;
  const std::function<bool(std::string_view)> sink = [&](std::string_view piece) {
    // Once a write has failed, later pieces are refused even if the producer ignores the false it
    // was given. Otherwise the file could go on after a gap.
    if (failure) return false;
    if (auto w = file->write(piece); !w) {
      failure = w.error().message();
      return false;
    }
    // Hashing comes after the write has succeeded, so the digest and the tail cover only bytes the
    // stream accepted.
    sha.update(piece);
    // A piece of at least 4096 bytes supplies the whole tail by itself. Smaller ones are appended
    // and the excess is cut from the front: a tail of 4000 bytes plus a piece of 200 makes 4200,
    // so the first 104 are erased.
    if (piece.size() >= kKeptTail)
      out.tail.assign(piece.substr(piece.size() - kKeptTail));
    else {
      out.tail.append(piece);
      if (out.tail.size() > kKeptTail) out.tail.erase(0, out.tail.size() - kKeptTail);
    }
    return true;
  };
  const bool produced = produce(sink);
  // The write failure is tested before the producer's own result. It carries the more exact
  // message, and a producer may return true although the sink refused a piece.
  if (failure) return std::unexpected(*failure);
  if (!produced) return std::unexpected(std::string("the text could not be produced"));
  out.size = file->bytes_written();
  if (auto c = file->commit(); !c) return std::unexpected(c.error().message());
  out.digest = "sha256:" + sha.finish_hex();
  return out;
}

// Form for a text already in memory: it is passed to the sink as a single piece, so size, digest
// and tail come from the same code as for streamed output.
[[nodiscard]] std::expected<WrittenFile, std::string> build_write_hashed_file(
    const std::string& path, std::string_view text) {
  return build_write_hashed_file(
      path, [&](const std::function<bool(std::string_view)>& sink) { return sink(text); });
}

// Returns the digest recorded at write time once the file still has the recorded size and ends in
// the recorded tail. The content is not hashed again, so the cost stays at one short read however
// large the file is, and bytes before the tail are not compared.
[[nodiscard]] std::expected<std::string, std::string> build_written_file_digest(
    const std::string& path, const WrittenFile& w) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the file type
  // check below then rejects it. O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Every failure after the open must leave through this helper, which closes the descriptor. The
  // message is built as the argument, before close runs, so close cannot alter the errno it was
  // made from.
  const auto fail = [fd](std::string text) {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  // A directory can be opened read-only, so it gets this far and is given the system's own wording
  // instead of the general message below.
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // The size must match before the tail is read, because the read offset is computed from the
  // recorded size.
  if (static_cast<std::uint64_t>(st.st_size) != w.size)
    return fail(fmt::format("holds {} bytes where {} were written", st.st_size, w.size));
  std::string tail(w.tail.size(), '\0');
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so the loop continues from what it has. For a size of
  // 10000 and a tail of 4096 it starts at offset 5904. An interrupted call is repeated, and an
  // early end of file leaves `got` short, which the check after the loop reports. An empty tail
  // skips the loop.
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got,
                              static_cast<off_t>(w.size - tail.size() + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != tail.size() || tail != w.tail) return fail("does not hold the bytes written");
  ::close(fd);
  return w.digest;
}

// Seeds ---------------------------------------------------------------------------

[[nodiscard]] std::expected<JsonValue, std::string> build_request_to_json(
    const JsonValue& request) {
  // build_resolve_seed hashes this record form, not the request as it was passed in, so a change
  // to the kBuildRequest conversion also moves the derived seeds.
  return json_record_to_value(kBuildRequest, request, JsonNonFinite::Null);
}

[[nodiscard]] std::expected<std::pair<std::uint64_t, std::string>, ErrorDetail> build_resolve_seed(
    const JsonValue& request) {
  // Three outcomes in order: a seed in the request is returned as "explicit"; without one, the
  // random_walk and ensemble modes are an error; any other mode, or none, gets a seed derived from
  // the request's content, labelled "deterministic_default".
  const JsonValue* real = request.find("realization");
  if (const JsonValue* seed = real ? real->find("seed") : nullptr)
    if (const auto* u = std::get_if<std::uint64_t>(&seed->storage()))
      return std::pair{*u, std::string("explicit")};
  std::string mode;
  if (const JsonValue* m = real ? real->find("conformation_mode") : nullptr)
    if (const auto* s = std::get_if<std::string>(&m->storage())) mode = *s;
  if (mode == "random_walk" || mode == "ensemble")
    return std::unexpected(build_error_detail("E_MISSING_SEED", "/realization/seed",
                                              mode + " realization requires explicit seed"));
  // Fixed fallback, kept when the request cannot be converted to its record or the digest holds a
  // character that is not lowercase hex.
  std::uint64_t seed = 1234567;
  if (auto v = build_request_to_json(request)) {
    auto& o = std::get<JsonObject>(v->storage());
    // Output paths and validation settings are left out of the hash, so renaming the outputs or
    // changing the validation depth keeps the same seed. Any other change in the record gives new
    // text to hash.
    std::erase_if(
        o, [](const JsonMember& m) { return m.first == "artifacts" || m.first == "validation"; });
    const std::string digest = build_sha256_digest(build_json_value_to_compact_string(*v));
    std::uint64_t x = 0;
    bool ok = true;
    // Takes the 16 hex digits after "sha256:", which fill the 64 bits exactly, the first digit
    // being the most significant. Digits ending in "00ff" after twelve zeros would give 255.
    for (char c : std::string_view(digest).substr(7, 16)) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) ok = false;
      x = (x << 4) | static_cast<std::uint64_t>(d < 0 ? 0 : d);
    }
    if (ok) seed = x;
  }
  return std::pair{seed, std::string("deterministic_default")};
}

// Tokens and output folders ---------------------------------------------------------

namespace {

// Keeps the first three ASCII letters or digits, with letters in upper case: "my-unit" becomes
// "MYU" and "a1" becomes "A1". Everything else is dropped, so the result can be shorter than three
// characters or empty, and the caller has to handle that.
std::string resname_from(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == 3) break;
    const bool digit = c >= '0' && c <= '9', lower = c >= 'a' && c <= 'z',
               upper = c >= 'A' && c <= 'Z';
    if (digit || upper) out += c;
    if (lower) out += static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

[[nodiscard]] std::expected<ResolvedTokenNode, ErrorDetail> build_check_sequence_token(
    std::string_view token, const JsonValue& unit_library, TokenNodeContext context,
    std::optional<std::string_view> resname_override) {
  const JsonValue* entry = unit_library.find(token);
  // The token must be a key of the unit library itself. The error carries no JSON location,
  // because this function does not know where in the request the token stood.
  if (!entry)
    return std::unexpected(build_error_detail(
        "E_UNKNOWN_TOKEN", std::nullopt,
        fmt::format("sequence token '{}' not present in source unit_library",
                    capped_value(token))));
  // The template name defaults to the full token, neither shortened nor put in upper case. A
  // template_resname in the library entry replaces it only when it is a string.
  std::string template_resname(token);
  if (const JsonValue* t = entry->find("template_resname"); t && t->is_string())
    template_resname = std::get<std::string>(t->storage());
  // The applied name comes from the override if that leaves any usable character, and otherwise
  // from the token. An override of "--" reduces to nothing, so token "A" still yields "A". A token
  // without ASCII letters or digits leaves the name empty.
  std::string applied = resname_override ? resname_from(*resname_override) : std::string();
  if (applied.empty()) applied = resname_from(token);
  // The initialisers are positional and must follow the field order of ResolvedTokenNode. Several
  // neighbours are plain strings, so a swapped pair could still compile.
  return ResolvedTokenNode{std::move(context.node_id),
                           std::move(context.request_node_id),
                           std::string(token),
                           std::move(context.token_kind),
                           std::move(context.source_token),
                           std::move(template_resname),
                           std::move(applied),
                           std::move(context.branch_path),
                           std::move(context.motif_instance_id),
                           std::move(context.motif_token),
                           context.branch_depth};
}

[[nodiscard]] std::expected<void, std::string> build_ensure_parent_dir(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part and needs no folder. For the rest, create_directories
  // builds all missing levels and does not treat an existing folder as an error.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec)
    return std::unexpected(fmt::format("{}: {}", capped_value(parent.string()), ec.message()));
  return {};
}

// Bundle loading -------------------------------------------------------------------

[[nodiscard]] std::expected<JsonValue, ErrorDetail> build_load_source_bundle(
    const std::string& path) {
  // The steps run from raw to specific: read, UTF-8 check, parse, schema version. The first
  // failure decides the error, so a caller that gets a value holds a parsed bundle of the expected
  // schema.
  auto text = build_read_regular_file(path);
  // Invalid UTF-8 is turned into a failed read here, so that it shares the E_SOURCE_LOAD report
  // below and never reaches the parser.
  if (text && kelm::structure::utf8_valid_prefix(*text) != text->size())
    text = std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (!text)
    return std::unexpected(
        build_error_detail("E_SOURCE_LOAD", std::nullopt,
                           fmt::format("bundle read error: {}: {}", capped_value(path),
                                       capped_value(text.error()))));
  auto bundle = build_deserialize_source_bundle(*text);
  if (!bundle) return std::unexpected(build_read_error_detail(bundle.error()));
  const JsonValue* v = bundle->find("schema_version");
  // A missing version, or one that is not a string, is taken as empty text, so it goes through the
  // same comparison and message as a wrong version.
  const std::string found =
      v && v->is_string() ? std::get<std::string>(v->storage()) : std::string();
  if (found != kBundleSchemaVersion)
    return std::unexpected(
        build_error_detail("E_SOURCE_SCHEMA", "/schema_version",
                           fmt::format("unsupported source bundle schema '{}'; expected {}",
                                       capped_value(found), kBundleSchemaVersion)));
  return std::move(*bundle);
}

// Example bundle ---------------------------------------------------------------------

namespace {

JsonValue str_list(std::initializer_list<const char*> items) {
  JsonArray a;
  for (const char* s : items) a.emplace_back(s);
  return JsonValue(std::move(a));
}

// The head and tail arguments are keys into the bundle's junction_library, not atom names. A unit
// that names a junction absent there would have a dangling reference.
JsonValue unit(const char* name, const char* head, const char* tail, const char* resname) {
  return JsonValue(JsonObject{
      {"display_name", JsonValue(name)},
      {"junctions", JsonValue(JsonObject{{"head", JsonValue(head)}, {"tail", JsonValue(tail)}})},
      {"template_resname", JsonValue(resname)}});
}

// One selector serves as both the anchor and the attach atom, which suits the example's residues
// of a single atom each.
JsonValue junction(const char* selector, const char* notes) {
  JsonValue sel(JsonObject{{"scope", JsonValue("unit")}, {"selector", JsonValue(selector)}});
  return JsonValue(JsonObject{{"anchor_atoms", JsonValue(JsonArray{sel})},
                              {"attach_atom", sel},
                              {"bond_order", JsonValue(1)},
                              {"leaving_atoms", JsonValue(JsonArray{})},
                              {"notes", JsonValue(notes)}});
}

JsonValue pair(const char* a, const char* b) {
  return JsonValue(JsonArray{JsonValue(a), JsonValue(b)});
}

}  // namespace

// Builds the example in memory without touching the disk. Its parts refer to each other by name:
// units to junctions, motif nodes to units, adjacencies to tokens. Renaming one means renaming all
// its uses, and also those in example_target, which builds its targets from the same tokens.
JsonValue build_agent_example_bundle_document() {
  JsonObject units{
      {"A", unit("Example repeat unit", "example_head", "example_tail", "RPT")},
      {"B", unit("Example alternate repeat unit", "example_head", "example_tail", "RPT")},
      {"H", unit("Example head cap", "example_head_cap", "example_head_cap", "HDA")},
      {"T", unit("Example tail cap", "example_tail_cap", "example_tail_cap", "TLA")}};
  // The selectors match the training structure: C1 is the atom of HDA, C2 of RPT and C3 of TLA.
  // Both repeat units share RPT, so both use the C2 junctions.
  JsonObject junctions{
      {"example_head", junction("name C2",
                                "Repeat-unit head junction. Use leaving_atoms for atoms removed "
                                "before the new bond is created.")},
      {"example_head_cap", junction("name C1",
                                    "Head-cap junction. attach_atom is retained and bonded to the "
                                    "next unit. anchor_atoms mark nearby "
                                    "atoms that preserve local junction orientation.")},
      {"example_tail", junction("name C2",
                                "Repeat-unit tail junction. attach_atom names the retained bonding "
                                "atom; anchor_atoms help orient "
                                "the residue around that junction.")},
      {"example_tail_cap", junction("name C3",
                                    "Tail-cap junction. Prefer leaving_atoms, not attach_atom "
                                    "changes, when custom chemistry needs "
                                    "atoms deleted before bonding.")}};
  JsonValue edge(JsonObject{{"bond_order", JsonValue(1)},
                            {"from", JsonValue("m1")},
                            {"from_junction", JsonValue("tail")},
                            {"to", JsonValue("m2")},
                            {"to_junction", JsonValue("head")}});
  // The inner edge uses the tail of m1 and the head of m2. The exposed ports are the two ends left
  // over, the head of m1 and the tail of m2, so the dimer can be joined like a single unit.
  JsonValue motif(JsonObject{
      {"display_name", JsonValue("Example dimer motif")},
      {"edges", JsonValue(JsonArray{edge})},
      {"exposed_ports",
       JsonValue(JsonObject{{"head", JsonValue(JsonObject{{"junction", JsonValue("head")},
                                                          {"node_id", JsonValue("m1")}})},
                            {"tail", JsonValue(JsonObject{{"junction", JsonValue("tail")},
                                                          {"node_id", JsonValue("m2")}})}})},
      {"nodes", JsonValue(JsonArray{
                    JsonValue(JsonObject{{"id", JsonValue("m1")}, {"token", JsonValue("A")}}),
                    JsonValue(JsonObject{{"id", JsonValue("m2")}, {"token", JsonValue("B")}})})},
      {"root_node_id", JsonValue("m1")}});
  // Adjacency pairs are ordered: ("H", "A") is listed and ("A", "H") is not. M2 appears among the
  // tokens although it is defined in motif_library, not in unit_library.
  JsonValue support(JsonObject{
      {"allowed_adjacencies", JsonValue(JsonArray{pair("H", "A"), pair("H", "B"), pair("A", "A"),
                                                  pair("A", "B"), pair("B", "A"), pair("B", "B"),
                                                  pair("A", "T"), pair("B", "T"), pair("H", "T")})},
      {"tokens", str_list({"H", "A", "B", "T", "M2"})}});
  JsonValue capabilities(JsonObject{
      {"charge_transfer_supported", JsonValue(true)},
      {"sequence_token_support", support},
      {"supported_conformation_modes", str_list({"extended", "random_walk"})},
      {"supported_tacticity_modes", str_list({"inherit", "isotactic", "syndiotactic", "atactic"})},
      {"supported_target_modes",
       str_list({"linear_homopolymer", "linear_sequence_polymer", "block_copolymer",
                 "random_copolymer", "star_polymer", "branched_polymer", "polymer_graph"})},
      {"supported_termini_policies", str_list({"default", "source_default"})}});
  // The artifact names carry no folder. They must equal the names build_agent_write_example_files
  // uses for the files it puts beside the bundle.
  JsonObject doc{
      {"artifacts",
       JsonValue(JsonObject{{"forcefield_ref", JsonValue("training.ffxml")},
                            {"source_charge_manifest", JsonValue("training_charge.json")},
                            {"source_coordinates", JsonValue("training.pdb")},
                            {"source_topology_ref", JsonValue("training.prmtop")}})},
      {"bundle_id", JsonValue(kExampleBundleId)},
      {"capabilities", capabilities},
      {"charge_model", JsonValue(JsonObject{})},
      {"junction_library", JsonValue(std::move(junctions))},
      {"motif_library", JsonValue(JsonObject{{"M2", motif}})},
      {"provenance", JsonValue(JsonObject{})},
      {"schema_version", JsonValue(kBundleSchemaVersion)},
      {"training_context",
       JsonValue(JsonObject{
           {"mode", JsonValue("oligomer_training")},
           {"notes",
            JsonValue(
                "RESP/GAFF2 surrogate training. attach_atom keeps the atom that forms the new "
                "inter-unit bond, leaving_atoms are deleted before bonding, and anchor_atoms are "
                "local orientation hints near the junction.")},
           {"training_oligomer_n", JsonValue(3)}})},
      {"unit_library", JsonValue(std::move(units))}};
  return json_sorted(JsonValue(std::move(doc)));
}

namespace {

// PDB fields are found by column, so the spacing inside these lines matters. Atom and residue
// names and their order must agree with training_topology.
constexpr std::string_view kTrainingPdb =
    "ATOM      1  C1  HDA A   1       0.000   0.000   0.000  1.00  0.00           C\n"
    "ATOM      2  C2  RPT A   2       3.000   0.000   0.000  1.00  0.00           C\n"
    "ATOM      3  C3  TLA A   3       6.000   0.000   0.000  1.00  0.00           C\n"
    "END\n";

// The topology that goes with the training coordinates: three residues of one atom each. Every
// per-atom list must therefore hold three entries, in the order head, repeat, tail.
kelm::structure::PrmtopTopology training_topology() {
  kelm::structure::PrmtopTopology t;
  t.atom_names = {"C1", "C2", "C3"};
  t.residue_labels = {"HDA", "RPT", "TLA"};
  // First atom of each residue, counted from 1, whereas the bond and angle lists below count atoms
  // from 0.
  t.residue_pointers = {1, 2, 3};
  t.atomic_numbers = {6, 6, 6};
  t.masses = {12.01f, 12.01f, 12.01f};
  // The same values as head, repeat and tail charge in the training charge manifest; change both
  // together.
  t.charges = {0.5f, 1.0f, 0.5f};
  t.atom_type_indices = {1, 1, 1};
  t.amber_atom_types = {"CT", "CT", "CT"};
  t.radii = {1.7f, 1.7f, 1.7f};
  t.screen = {0.8f, 0.8f, 0.8f};
  t.bonds = {{0, 1}, {1, 2}};
  // Type numbers count from 1, so both bonds use the single entry of the force constant and
  // equilibrium lists.
  t.bond_types = {1, 1};
  t.bond_force_constants = {310.0f};
  t.bond_equil_values = {1.53f};
  t.angles = {{0, 1, 2}};
  t.angle_types = {1};
  t.angle_force_constants = {55.0f};
  // The file holds angles in radians: 109.5 degrees.
  t.angle_equil_values = {1.9111355f};
  t.solty = {0.0f};
  // Atom numbers here count from 1: the first atom excludes atom 2, the middle one excludes 1 and
  // 3, and the last one excludes 2.
  t.excluded_atoms = {{2}, {1, 3}, {2}};
  // With one atom type the pair table has a single cell, which points to the first Lennard-Jones
  // coefficients.
  t.nonbonded_parm_index = {1};
  t.lennard_jones_acoef = {1.0f};
  t.lennard_jones_bcoef = {0.5f};
  t.lennard_jones_14_acoef = {0.8f};
  t.lennard_jones_14_bcoef = {0.4f};
  t.hbond_acoef = {0.0f};
  t.hbond_bcoef = {0.0f};
  t.hbcut = {0.0f};
  t.tree_chain_classification = {"M", "M", "E"};
  t.join_array = {0, 0, 0};
  t.irotat = {0, 0, 0};
  t.radius_set = "modified Bondi radii";
  t.ipol = 0;
  return t;
}

[[nodiscard]] std::expected<void, std::string> write_text(const std::string& path,
                                                          std::string_view text) {
  auto w = kelm::structure::write_file_atomic(path, text, sylo::core::LinkAtPath::Replace);
  if (!w) return std::unexpected(w.error().message());
  return {};
}

}  // namespace

// Writes the bundle first and then the four training files it names, and returns the document that
// was written. It stops at the first failure, and files already written by then stay in place.
[[nodiscard]] std::expected<JsonValue, std::string> build_agent_write_example_files(
    const std::string& path) {
  namespace fs = std::filesystem;
  JsonValue doc = build_agent_example_bundle_document();
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      return std::unexpected(
          fmt::format("{}: {}", capped_value(parent.string()), ec.message()));
  }
  if (auto w = write_text(path, build_json_value_to_string(doc) + "\n"); !w)
    return std::unexpected(w.error());
  // The training files sit beside the bundle file.
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  auto in_dir = [&](const char* name) { return (dir / name).string(); };
  if (auto w = write_text(in_dir("training.pdb"), kTrainingPdb); !w)
    return std::unexpected(w.error());
  if (auto w =
          kelm::structure::structure_write_prmtop(in_dir("training.prmtop"), training_topology());
      !w)
    return std::unexpected(w.error().to_string());
  // A total per part, in the order of the topology's charges: 0.5, 1.0 and 0.5, which add up to
  // 2.0.
  JsonValue charges(JsonObject{{"head_charge_e", JsonValue(0.5)},
                               {"repeat_charge_e", JsonValue(1.0)},
                               {"tail_charge_e", JsonValue(0.5)},
                               {"version", JsonValue("kelm-build.charge-manifest.v1")}});
  if (auto w =
          write_text(in_dir("training_charge.json"), build_json_value_to_string(charges) + "\n");
      !w)
    return std::unexpected(w.error());
  // Only an empty root element, so the file named by forcefield_ref exists but defines no atom
  // types or parameters.
  if (auto w = write_text(in_dir("training.ffxml"), "<ForceField/>\n"); !w)
    return std::unexpected(w.error());
  return doc;
}

// Example requests ---------------------------------------------------------------------

std::string build_example_name(std::string_view bundle_id) {
  // Turns a bundle id into a file stem: lower-case ASCII letters and digits, with each run of
  // other characters as one underscore. "Foo-Bar bundle v1" gives the slug "foo_bar_bundle_v1",
  // then the stem "foo_bar" and the name "foo_bar_50mer".
  std::string slug;
  bool pending_sep = false;
  for (char32_t c : kelm::common::unicode_chars(bundle_id)) {
    const bool digit = c >= '0' && c <= '9', lower = c >= 'a' && c <= 'z',
               upper = c >= 'A' && c <= 'Z';
    if (!(digit || lower || upper)) {
      pending_sep = true;
      continue;
    }
    // The underscore is written only when another kept character follows, and not at the start, so
    // the slug neither begins nor ends with one.
    if (pending_sep && !slug.empty()) slug += '_';
    pending_sep = false;
    slug += static_cast<char>(upper ? c - 'A' + 'a' : c);
  }
  std::string stem = slug;
  // The longer endings come before "_bundle_v1" because only the first match is removed. In the
  // other order "x_param_bundle_v1" would keep "_param".
  for (std::string_view suffix :
       {"_param_bundle_v1", "_fixture_bundle_v1", "_bundle_v1", "_bundle"})
    if (stem.ends_with(suffix)) {
      stem.erase(stem.size() - suffix.size());
      break;
    }
  // Reached only when the id has no ASCII letter or digit. A slug never starts with an underscore,
  // so removing an ending leaves at least one character.
  if (stem.empty()) stem = "polymer";
  return stem + "_50mer";
}

namespace {

// Takes the example name from the table in build_agent_example_request, not the user's mode word.
// A name without a branch of its own gets the homopolymer at the end, as aligned, random_walk and
// extended do.
JsonValue example_target(std::string_view example) {
  auto termini = [](const char* h, const char* t) {
    return json_obj({{"head", JsonValue(h)}, {"tail", JsonValue(t)}});
  };
  auto stereo = [](const char* m) { return json_obj({{"mode", JsonValue(m)}}); };
  if (example == "sequence")
    return json_obj({{"mode", JsonValue("linear_sequence_polymer")},
                     {"sequence", str_list({"A", "B", "A"})},
                     {"repeat_count", JsonValue(4)},
                     {"termini", termini("H", "T")},
                     {"stereochemistry", stereo("inherit")}});
  if (example == "ensemble")
    return json_obj({{"mode", JsonValue("linear_sequence_polymer")},
                     {"sequence", str_list({"A", "B"})},
                     {"repeat_count", JsonValue(10)},
                     {"termini", termini("default", "default")},
                     {"stereochemistry", stereo("inherit")}});
  if (example == "block")
    return json_obj(
        {{"mode", JsonValue("block_copolymer")},
         {"blocks",
          JsonValue(JsonArray{json_obj({{"token", JsonValue("A")}, {"count", JsonValue(12)}}),
                              json_obj({{"token", JsonValue("B")}, {"count", JsonValue(8)}})})},
         {"termini", termini("default", "default")},
         {"stereochemistry", stereo("inherit")}});
  // The composition counts add up to total_units, 30 + 20 = 50; keep them equal when changing
  // either.
  if (example == "random")
    return json_obj({{"mode", JsonValue("random_copolymer")},
                     {"composition", json_obj({{"A", JsonValue(30)}, {"B", JsonValue(20)}})},
                     {"total_units", JsonValue(50)},
                     {"termini", termini("default", "default")},
                     {"stereochemistry", stereo("atactic")}});
  if (example == "star")
    return json_obj({{"mode", JsonValue("star_polymer")},
                     {"core_token", JsonValue("A")},
                     {"core_junctions", str_list({"head", "tail"})},
                     {"arm_sequence", str_list({"B", "A"})},
                     {"arm_repeat_count", JsonValue(3)},
                     {"termini", termini("H", "T")},
                     {"stereochemistry", stereo("inherit")}});
  // The two children leave the root by different junctions, head and tail, so they do not compete
  // for one port. The first also carries a nested child, while the second ends with its sequence.
  if (example == "branched") {
    JsonValue first = json_obj(
        {{"parent_junction", JsonValue("head")},
         {"child_junction", JsonValue("head")},
         {"sequence", str_list({"B", "A"})},
         {"repeat_count", JsonValue(2)},
         {"child", json_obj({{"token", JsonValue("B")}, {"children", JsonValue(JsonArray{})}})}});
    JsonValue second = json_obj({{"parent_junction", JsonValue("tail")},
                                 {"child_junction", JsonValue("head")},
                                 {"sequence", str_list({"A"})},
                                 {"repeat_count", JsonValue(3)}});
    return json_obj({{"mode", JsonValue("branched_polymer")},
                     {"branch_tree", json_obj({{"token", JsonValue("A")},
                                               {"children", JsonValue(JsonArray{first, second})}})},
                     {"termini", termini("H", "T")},
                     {"stereochemistry", stereo("inherit")}});
  }
  // A chain n1, n2, n3 joined tail to head. The id "e2" is also used by the edge override in
  // build_agent_example_request, so the two must stay in step.
  if (example == "graph") {
    auto node = [](const char* id, const char* tok) {
      return json_obj({{"id", JsonValue(id)}, {"token", JsonValue(tok)}});
    };
    auto edge = [](const char* id, const char* from, const char* to) {
      return json_obj({{"id", JsonValue(id)},
                       {"from", JsonValue(from)},
                       {"to", JsonValue(to)},
                       {"from_junction", JsonValue("tail")},
                       {"to_junction", JsonValue("head")},
                       {"bond_order", JsonValue(1)}});
    };
    return json_obj(
        {{"mode", JsonValue("polymer_graph")},
         {"graph_root", JsonValue("n1")},
         {"graph_nodes", JsonValue(JsonArray{node("n1", "A"), node("n2", "B"), node("n3", "A")})},
         {"graph_edges", JsonValue(JsonArray{edge("e1", "n1", "n2"), edge("e2", "n2", "n3")})},
         {"termini", termini("default", "default")},
         {"stereochemistry", stereo("inherit")}});
  }
  // The three linear homopolymer examples.
  return json_obj({{"mode", JsonValue("linear_homopolymer")},
                   {"repeat_unit", JsonValue("A")},
                   {"n_repeat", JsonValue(50)},
                   {"termini", termini("default", "default")},
                   {"stereochemistry", stereo("syndiotactic")}});
}

}  // namespace

BuildResult<JsonValue> build_agent_example_request(std::string_view mode,
                                                   const std::string& bundle_path) {
  std::string bundle_id(kExampleBundleId);
  // A bundle that cannot be loaded is not an error here: the request is then made with the example
  // bundle's id, and the given path is still recorded in source_ref.
  if (auto b = build_load_source_bundle(bundle_path))
    if (const JsonValue* id = b->find("bundle_id"); id && id->is_string())
      bundle_id = std::get<std::string>(id->storage());
  std::string name, request_id;
  if (bundle_id == kExampleBundleId) {
    name = "polymer_50mer";
    request_id = "polymer-build-50mer-001";
  } else {
    name = build_example_name(bundle_id);
    request_id = name + "-build-001";
  }
  // Mode words to examples; a word of neither column is refused.
  std::string_view example, conformation;
  // Columns a and b are the accepted mode words, b being an optional second spelling. The other
  // two are the example name passed to example_target and the conformation mode of the request.
  struct Row {
    std::string_view a, b, example, conformation;
  };
  static constexpr Row kRows[] = {{"aligned", "", "aligned", "aligned"},
                                  {"random_walk", "", "random_walk", "random_walk"},
                                  {"extended", "", "extended", "extended"},
                                  {"sequence", "", "sequence", "random_walk"},
                                  {"ensemble", "", "ensemble", "ensemble"},
                                  {"block", "block_copolymer", "block", "random_walk"},
                                  {"random", "random_copolymer", "random", "random_walk"},
                                  {"star", "star_polymer", "star", "aligned"},
                                  {"branched", "branched_polymer", "branched", "aligned"},
                                  {"graph", "polymer_graph", "graph", "random_walk"}};
  // The test for an empty b keeps an empty mode from matching the rows without a second word. No
  // word occurs in two rows, so running on after a match changes nothing.
  for (const Row& r : kRows)
    if (mode == r.a || (!r.b.empty() && mode == r.b)) {
      example = r.example;
      conformation = r.conformation;
    }
  if (example.empty())
    return invalid_config(
        "example mode must be aligned, random_walk, extended, sequence, ensemble, block, random, "
        "star, branched, or graph (or the target modes block_copolymer, random_copolymer, "
        "star_polymer, branched_polymer and polymer_graph)");
  // Drives both ensemble fields: the size of 4 and the manifest path are set together for this
  // example, and both are null for the others.
  const bool ensemble = example == "ensemble";
  // The seed is written for every example, since build_resolve_seed refuses random_walk and
  // ensemble without one. The alignment axis is set only for the aligned conformation, which the
  // star and branched examples also use.
  JsonValue realization =
      json_obj({{"alignment_axis", conformation == "aligned" ? JsonValue("z") : JsonValue(nullptr)},
                {"conformation_mode", JsonValue(conformation)},
                {"ensemble_size", ensemble ? JsonValue(4) : JsonValue(nullptr)},
                {"qc_policy", JsonValue("strict")},
                {"relax", json_obj({{"clash_scale", JsonValue(0.9)},
                                    {"mode", JsonValue("graph_spring")},
                                    {"step_scale", JsonValue(0.25)},
                                    {"steps", JsonValue(64)}})},
                {"seed", JsonValue(12345)}});
  JsonValue policy(nullptr);
  // Only the graph example carries a policy, because its override names an edge by id and the
  // other targets have no edge ids. It fixes the torsion of e2 at 60 degrees.
  if (example == "graph")
    policy = json_obj({{"branch_spread", JsonValue("staggered")},
                       {"default_torsion", JsonValue("trans")},
                       {"edge_overrides",
                        JsonValue(JsonArray{json_obj({{"edge_id", JsonValue("e2")},
                                                      {"torsion_deg", JsonValue(60.0)},
                                                      {"torsion_mode", JsonValue("fixed_deg")}})})},
                       {"layout_mode", JsonValue("mixed")},
                       {"ring_mode", JsonValue("planar")}});
  // All outputs share one stem, so for the example bundle the coordinates are "polymer_50mer.pdb"
  // and the topology "polymer_50mer.prmtop". The names have no folder part.
  JsonValue artifacts = json_obj(
      {{"build_manifest", JsonValue(name + ".build.json")},
       {"charge_manifest", JsonValue(name + ".charge.json")},
       {"coordinates", JsonValue(name + ".pdb")},
       {"ensemble_manifest", ensemble ? JsonValue(name + ".ensemble.json") : JsonValue(nullptr)},
       {"inpcrd", JsonValue(name + ".inpcrd")},
       {"raw_coordinates", JsonValue(name + ".raw.pdb")},
       {"topology", JsonValue(name + ".prmtop")},
       {"topology_graph", JsonValue(name + ".topology.json")}});
  JsonValue request = json_obj({{"artifacts", std::move(artifacts)},
                                {"conformer_policy", std::move(policy)},
                                {"port_cap_overrides", JsonValue(JsonArray{})},
                                {"realization", std::move(realization)},
                                {"request_id", JsonValue(request_id)},
                                {"schema_version", JsonValue(kRequestSchemaVersion)},
                                {"source_ref", json_obj({{"bundle_id", JsonValue(bundle_id)},
                                                         {"bundle_path", JsonValue(bundle_path)}})},
                                {"target", example_target(example)},
                                {"validation", json_obj({{"depth", JsonValue("deep")}})}});
  return json_sorted(request);
}

}  // namespace kelm::build
