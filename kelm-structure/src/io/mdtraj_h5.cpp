// The topology MDTraj keeps in its HDF5 trajectories (.h5): JSON text of
// chains, each with its residues (name, resSeq, segmentID) and their atoms
// (name, element), and the bonds as pairs of atom indices in that order.

#include <fmt/format.h>

#include "internal.hpp"
#include "kelm/common/json_access.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/structure/formats.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/io/mdtraj_h5.hpp"

namespace kelm::structure {

namespace {

using kelm::common::JsonArray;
using kelm::common::JsonValue;

// Takes the text by value so that the prefix is put before a string moved in, and every refusal
// raised through it opens with the same words.
StructureError topology_error(std::string what) {
  return StructureError::parse("MDTraj topology: " + std::move(what));
}

// Null stands both for a missing key and for a value that is not an array, so callers cannot tell
// the two apart.
const JsonArray* array_at(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  return m ? std::get_if<JsonArray>(&m->storage()) : nullptr;
}

// Only the two integer storage kinds count: a number stored as anything else, a string or a null
// pointer gives no value, never a rounded one.
std::optional<std::int64_t> integer(const JsonValue* v) {
  if (!v) return std::nullopt;
  // The bound is tested before the conversion: 9223372036854775808, one above INT64_MAX, gives no
  // value instead of wrapping to a negative.
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage()))
    return *u <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional<std::int64_t>(*u)
                                                       : std::nullopt;
  if (const auto* n = std::get_if<kelm::common::JsonNegInt>(&v->storage())) return n->value;
  return std::nullopt;
}

// MDTraj names a virtual site "VS" and an unknown element null or "".
std::string element_of(const JsonValue* v) {
  const std::string* s = kelm::common::json_str(v);
  if (!s || *s == "VS") return {};
  // A symbol the lookup does not know ends as the empty string too, the same as a virtual site.
  if (auto symbol = sylo::core::element_lookup_symbol(*s)) return std::string(*symbol);
  return {};
}

// Chains without a chain_id take letters in their order, as MDTraj writes
// them to PDB files.
char32_t chain_letter(const JsonValue& chain, std::size_t order) {
  if (const std::string* id = kelm::common::json_str(chain.find("chain_id")); id && !id->empty())
    if (auto c = nth_char_of_line(*id, 0)) return *c;
  // Order 0 gives A, 25 gives Z and 26 gives A again, so chains 26 apart share a letter.
  return static_cast<char32_t>(U'A' + order % 26);
}

// Atoms are appended in the nesting order of chains, residues and atoms, which makes an atom's
// position in data.atoms the index that bonds refer to.
StructResult<StructureData> topology_from_json(std::string_view text) {
  auto parsed = kelm::common::json_parse(text);
  if (!parsed) return structure_fail(topology_error(parsed.error().to_string()));
  const JsonValue& top = *parsed;
  const JsonArray* chains = array_at(top, "chains");
  if (!chains) return structure_fail(topology_error("no chains list"));
  StructureData data;
  for (std::size_t c = 0; c < chains->size(); ++c) {
    const JsonValue& chain = (*chains)[c];
    const JsonArray* residues = array_at(chain, "residues");
    if (!residues) return structure_fail(topology_error(fmt::format("chain {} has no residues list", c)));
    const char32_t letter = chain_letter(chain, c);
    for (const JsonValue& residue : *residues) {
      const JsonArray* atoms = array_at(residue, "atoms");
      auto number = integer(residue.find("resSeq"));
      // The range test is what lets the cast to int32 below keep the number unchanged. An empty
      // atoms list passes and adds nothing.
      if (!atoms || !number || *number < INT32_MIN || *number > INT32_MAX)
        return structure_fail(topology_error(
            fmt::format("a residue of chain {} lacks its atoms or a resSeq integer", c)));
      for (const JsonValue& atom : *atoms) {
        StructureAtom a;
        a.name = kelm::common::json_str_or(atom.find("name"));
        a.element = element_of(atom.find("element"));
        a.resname = kelm::common::json_str_or(residue.find("name"));
        a.resid = static_cast<std::int32_t>(*number);
        a.segid = kelm::common::json_str_or(residue.find("segmentID"));
        a.chain = letter;
        data.atoms.push_back(std::move(a));
      }
    }
  }
  // Read after all chains, since the index check needs the final atom count. A missing or
  // non-array list means no bonds, not a failure.
  if (const JsonArray* bonds = array_at(top, "bonds")) {
    for (const JsonValue& bond : *bonds) {
      const auto* pair = std::get_if<JsonArray>(&bond.storage());
      // Entries past the second are ignored; a shorter array leaves both indices unset and is
      // refused below.
      auto i = pair && pair->size() >= 2 ? integer(&(*pair)[0]) : std::nullopt;
      auto j = pair && pair->size() >= 2 ? integer(&(*pair)[1]) : std::nullopt;
      const auto n = static_cast<std::int64_t>(data.atoms.size());
      // With 3 atoms, [0, 2] is taken and [2, 3] is refused.
      if (!i || !j || *i < 0 || *j < 0 || *i >= n || *j >= n)
        return structure_fail(topology_error(
            fmt::format("a bond is not a pair of atom indices below {}", data.atoms.size())));
      data.bonds.emplace_back(static_cast<std::uint64_t>(*i), static_cast<std::uint64_t>(*j));
    }
  }
  return data;
}

}  // namespace

StructResult<StructureData> structure_read_mdtraj_h5(const std::string& path) {
  auto text = sylo::io::io_mdtraj_h5_topology(path);
  if (!text) return structure_fail(structure_error_from_core(text.error()));
  auto data = topology_from_json(*text);
  if (!data) return structure_fail(structure_error_in_file(path, data.error()));
  // The first frame's positions and cell, in Ångström.
  auto reader = sylo::io::io_mdtraj_h5_open(path);
  if (!reader) return structure_fail(structure_error_from_core(reader.error()));
  // The coordinate loop below indexes the frame by atom, so both counts must agree before any
  // frame is read.
  if ((*reader)->n_atoms() != data->atoms.size())
    return structure_fail(structure_error_in_file(
        path, topology_error(fmt::format("{} atoms where /coordinates holds {}",
                                         data->atoms.size(), (*reader)->n_atoms()))));
  auto builder = sylo::core::FrameChunkBuilder::with_capacity(data->atoms.size(), 1);
  builder.include_time = false;
  auto got = (*reader)->read_chunk(1, builder);
  if (!got) return structure_fail(structure_error_from_core(got.error()));
  // When no frame is read, the topology is still returned, with coordinates at their defaults and
  // no box set.
  if (*got == 1) {
    auto chunk = builder.finish();
    if (!chunk) return structure_fail(structure_error_from_core(chunk.error()));
    const auto first = chunk->frame_coords(0);
    for (std::size_t i = 0; i < data->atoms.size(); ++i)
      data->atoms[i].coords = {first[i].x, first[i].y, first[i].z};
    if (const auto cell = chunk->frame_box(0); !cell.is_none()) {
      // Zeroed first, because the orthorhombic branch fills the diagonal alone.
      BoxMatrix m{};
      if (const auto* o = cell.as_orthorhombic()) {
        m[0][0] = o->lx;
        m[1][1] = o->ly;
        m[2][2] = o->lz;
      } else {
        const auto v = cell.values();
        // Nine values, row by row: k = 5 lands in row 1, column 2.
        for (std::size_t k = 0; k < 9; ++k) m[k / 3][k % 3] = v[k];
      }
      data->box_matrix = m;
    }
  }
  return data;
}

}  // namespace kelm::structure
