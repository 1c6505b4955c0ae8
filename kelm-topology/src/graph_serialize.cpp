// JSON value forms of the port, cap, motif, cycle, conformer and relaxation
// records: their field tables walked in field order.
#include "graph_fields.hpp"
#include "kelm/topology/serialize.hpp"

namespace kelm::topology {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

namespace {

using namespace fields;

// Tag-dispatched so that a kind's overload is found from inside another's.
struct ToValue {};

// Overloads exist only for the kinds that the records of this file use. Exporting a record with
// another kind, such as Atom with its I32 fields, needs one more here.
JsonValue to_value(ToValue, Str, const std::string& v) { return JsonValue(v); }
JsonValue to_value(ToValue, U64, std::uint64_t v) { return JsonValue(v); }
// Widening is exact, so the float's true value shows: 0.1f becomes 0.10000000149011612.
JsonValue to_value(ToValue, F32, float v) { return JsonValue(static_cast<double>(v)); }
template <typename X>
JsonValue to_value(ToValue, Enum<X>, const X& v) {
  return topo_open_enum_to_json(v);
}
template <std::size_t N>
JsonValue to_value(ToValue t, Floats<N>, const std::array<float, N>& v) {
  JsonArray a;
  for (float x : v) a.push_back(to_value(t, F32{}, x));
  return a;
}
// K and M are deduced separately, one from the table's kind and the other from the member, as with
// Str and `std::string`.
template <typename K, typename M>
JsonValue to_value(ToValue t, Opt<K>, const std::optional<M>& v) {
  // An absent value still produces a result, so the key stays in the object.
  return v ? to_value(t, K{}, *v) : JsonValue();
}
template <typename K, typename M>
JsonValue to_value(ToValue t, List<K>, const std::vector<M>& v) {
  JsonArray a;
  a.reserve(v.size());
  for (const auto& x : v) a.push_back(to_value(t, K{}, x));
  return a;
}
// Nested records come back through this overload, each with its own table. No row is skipped,
// whatever its presence, so an object has exactly as many members as its table has rows: a
// ResiduePort gives name, attach_atom, leaving_atoms, in that order and not sorted.
template <typename R>
JsonValue to_value(ToValue t, Rec<R>, const R& v) {
  JsonObject o;
  o.reserve(kFieldCount<R>);
  for_each_field<R>(
      [&](const auto& f) { o.emplace_back(std::string(f.key), to_value(t, f.kind, v.*f.member)); });
  return o;
}

// Supplies the two tags, so that the functions below need to pass only the record.
template <typename R>
JsonValue record_value(const R& v) {
  return to_value(ToValue{}, Rec<R>{}, v);
}

}  // namespace

// These functions hold no field names of their own; the output changes only through the tables.
JsonValue topo_serialize_residue_port(const ResiduePort& v) { return record_value(v); }
JsonValue topo_serialize_open_port(const OpenPort& v) { return record_value(v); }
JsonValue topo_serialize_cap_binding(const CapBinding& v) { return record_value(v); }
JsonValue topo_serialize_port_policy(const PortPolicy& v) { return record_value(v); }
JsonValue topo_serialize_applied_cap(const AppliedCap& v) { return record_value(v); }
JsonValue topo_serialize_motif_port_binding(const MotifPortBinding& v) { return record_value(v); }
JsonValue topo_serialize_motif_instance(const MotifInstance& v) { return record_value(v); }
JsonValue topo_serialize_cycle_record(const CycleRecord& v) { return record_value(v); }
JsonValue topo_serialize_alignment_path(const AlignmentPath& v) { return record_value(v); }
JsonValue topo_serialize_conformer_edge(const ConformerEdge& v) { return record_value(v); }
JsonValue topo_serialize_relax_metadata(const RelaxMetadata& v) { return record_value(v); }

}  // namespace kelm::topology
