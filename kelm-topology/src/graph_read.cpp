// Readers of the topology-graph document and its records.
#include "graph_fields.hpp"
#include "kelm/common/json_rules.hpp"
#include "kelm/topology/graph.hpp"

namespace kelm::topology {

using namespace kelm::common::rules;

namespace {

// 255 is the largest value the return type holds, so the limit and the cast must change together
// if the width does.
auto u8_ = [](Reader& r) -> Res<std::uint8_t> {
  auto v = read_unsigned(r, "u8", 255);
  if (!v) return fail(v.error());
  return static_cast<std::uint8_t>(*v);
};
auto strs_ = [](Reader& r) { return read_list(r, text); };
auto usizes_ = [](Reader& r) { return read_list(r, usize); };
template <typename E>
auto enum_() {
  // Builds the list of names from E's tag on each read. The result keeps both `known` and the text
  // itself, so the spelling found in the document travels with the value.
  return [](Reader& r) -> Res<E> {
    auto v = read_open_enum(
        r, E::Tag::type,
        std::vector<std::string_view>(std::begin(E::Tag::names), std::end(E::Tag::names)));
    if (!v) return fail(v.error());
    return E{v->known, std::move(v->text)};
  };
}

// Reads an object of names to counts. Null is not handled here; the salt request wraps this reader
// in `optional_of` for that.
Res<std::map<std::string, std::uint64_t>> read_species(Reader& r) {
  // Looks at the next character without consuming it, so that a value of another type can still be
  // read whole by `leaf` and named in the type error. If that value is itself malformed, its own
  // error is returned instead.
  if (r.peek() != '{') {
    auto l = leaf(r);
    if (!l) return fail(l.error());
    return type_error(r, l->second, l->first, "a map");
  }
  std::map<std::string, std::uint64_t> out;
  auto walked = for_each_member(r, [&](std::string key) -> Res<void> {
    auto v = usize(r);
    if (!v) return fail(v.error());
    // Assignment and not insertion: should the walk deliver a name twice, the later count replaces
    // the earlier one.
    out[std::move(key)] = *v;
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

// Tag-dispatched so that a kind's overload is found from inside another's.
struct ToReader {};

// Declared ahead because the two depend on each other: reading a record needs the readers of its
// kinds, and the nested-record kind needs this.
template <typename R>
Res<R> read_rec(Reader& r);

auto reader_of(ToReader, fields::Str) { return text; }
auto reader_of(ToReader, fields::U64) { return usize; }
auto reader_of(ToReader, fields::U8) { return u8_; }
auto reader_of(ToReader, fields::I32) { return i32; }
auto reader_of(ToReader, fields::F32) { return f32; }
auto reader_of(ToReader, fields::Bool) { return boolean; }
auto reader_of(ToReader, fields::Any) {
  return [](Reader& r) { return read_any(r); };
}
template <typename E>
auto reader_of(ToReader, fields::Enum<E>) {
  return enum_<E>();
}
template <std::size_t N>
auto reader_of(ToReader, fields::Floats<N>) {
  return [](Reader& r) { return read_fixed<N>(r, f32); };
}
// The inner call is resolved when the template is instantiated, through the namespace of ToReader.
// That is how `Opt<Rec<RelaxMetadata>>` finds the Rec overload, although it is declared further
// down; without the tag argument only the overloads above would be seen.
template <typename K>
auto reader_of(ToReader t, fields::Opt<K>) {
  return optional_of(reader_of(t, K{}));
}
template <typename K>
auto reader_of(ToReader t, fields::List<K>) {
  return list_of(reader_of(t, K{}));
}
// The call sits inside the lambda, so building the rows of an outer record does not build those of
// the nested one; that waits until a nested value is read.
template <typename R>
auto reader_of(ToReader, fields::Rec<R>) {
  return [](Reader& r) { return read_rec<R>(r); };
}

// The record's reader rows, built once from its table.
template <typename R>
const std::vector<Field<R>>& read_fields() {
  // A function-local static is initialised on the first read of R, once even with several threads,
  // and is only read afterwards.
  static const std::vector<Field<R>> rows = [] {
    std::vector<Field<R>> out;
    fields::for_each_field<R>([&](const auto& f) {
      using fields::Presence;
      // The initialisers are positional: key, alias, two flags, then the setter. The flags come
      // out as true, true for Required, false, true for Optional and false, false for Default. The
      // table's `fallback` is not carried over.
      out.push_back({f.key, f.alias, f.presence == Presence::Required,
                     f.presence != Presence::Default,
                     into(f.member, reader_of(ToReader{}, f.kind))});
    });
    return out;
  }();
  return rows;
}

// Every read starts from a copy of one default record.
template <typename R>
Res<R> read_rec(Reader& r) {
  // What a left-out field holds comes from R's own member initialisers, so changing one of those
  // changes how shorter documents are read.
  static const R start = [] {
    R rec;
    return rec;
  }();
  return read_record<R>(r, fields::Table<R>::name, read_fields<R>(), start);
}

}  // namespace

ReadResult<ResiduePort> topo_de_residue_port(Reader& r) { return read_rec<ResiduePort>(r); }
ReadResult<Residue> topo_de_residue(Reader& r) { return read_rec<Residue>(r); }
ReadResult<Atom> topo_de_atom(Reader& r) { return read_rec<Atom>(r); }
ReadResult<Exclusion> topo_de_exclusion(Reader& r) { return read_rec<Exclusion>(r); }
ReadResult<NonbondedTyping> topo_de_nonbonded_typing(Reader& r) {
  return read_rec<NonbondedTyping>(r);
}
ReadResult<CapBinding> topo_de_cap_binding(Reader& r) { return read_rec<CapBinding>(r); }
ReadResult<Pair> topo_de_pair(Reader& r) { return read_rec<Pair>(r); }
ReadResult<Angle> topo_de_angle(Reader& r) { return read_rec<Angle>(r); }
ReadResult<Torsion> topo_de_torsion(Reader& r) { return read_rec<Torsion>(r); }
ReadResult<InterResidueBond> topo_de_inter_residue_bond(Reader& r) {
  return read_rec<InterResidueBond>(r);
}
ReadResult<ConnectionDefinition> topo_de_connection_definition(Reader& r) {
  return read_rec<ConnectionDefinition>(r);
}
ReadResult<BranchPoint> topo_de_branch_point(Reader& r) { return read_rec<BranchPoint>(r); }
ReadResult<CycleRecord> topo_de_cycle_record(Reader& r) { return read_rec<CycleRecord>(r); }
ReadResult<OpenPort> topo_de_open_port(Reader& r) { return read_rec<OpenPort>(r); }
ReadResult<PortPolicy> topo_de_port_policy(Reader& r) { return read_rec<PortPolicy>(r); }
ReadResult<AppliedCap> topo_de_applied_cap(Reader& r) { return read_rec<AppliedCap>(r); }
ReadResult<MotifPortBinding> topo_de_motif_port_binding(Reader& r) {
  return read_rec<MotifPortBinding>(r);
}
ReadResult<MotifInstance> topo_de_motif_instance(Reader& r) { return read_rec<MotifInstance>(r); }
ReadResult<TerminiRequest> topo_de_termini_request(Reader& r) {
  return read_rec<TerminiRequest>(r);
}
ReadResult<BuildPlan> topo_de_build_plan(Reader& r) { return read_rec<BuildPlan>(r); }
// Gives an optional where the other record readers give the record itself. The whole graph does
// not pass through here: its `relax_metadata` row builds its own optional reader from the table.
ReadResult<std::optional<RelaxMetadata>> topo_de_relax_metadata(Reader& r) {
  return read_optional(r, read_rec<RelaxMetadata>);
}
ReadResult<ConformerEdge> topo_de_conformer_edge(Reader& r) { return read_rec<ConformerEdge>(r); }
ReadResult<AlignmentPath> topo_de_alignment_path(Reader& r) { return read_rec<AlignmentPath>(r); }
ReadResult<TopologyGraph> topo_de_topology_graph_value(Reader& r) {
  return read_rec<TopologyGraph>(r);
}

// This record has no field table, so its rows are written by hand; a new member has to be added
// here. All four are defaulted and optional, and no start record is passed.
ReadResult<SaltRequest> pack_de_salt_request(Reader& r) {
  using T = SaltRequest;
  static const std::vector<Field<T>> f{
      defaulted<T>("name", into(&T::name, optional_of(text))),
      defaulted<T>("formula", into(&T::formula, optional_of(text))),
      defaulted<T>("species", into(&T::species, optional_of(read_species))),
      defaulted<T>("molar", into(&T::molar, optional_of(f32)))};
  return read_record<T>(r, "SaltRequest", f);
}

// Adds the handling of a complete text around the value reader. Bond indices are not compared with
// the atom list in this call; the function below does that separately.
ReadResult<TopologyGraph> topo_read_topology_graph(std::string_view text) {
  return read_document<TopologyGraph>(text, topo_de_topology_graph_value);
}

// Atom numbers count from 1, so both ends must lie in 1..n. With 3 atoms and bonds (1,2), (3,4)
// the result is 1, the zero-based position of the second bond, as 4 > 3. An empty result means
// that every bond is in range or there are none; with no atoms, any bond is outside.
std::optional<std::size_t> topo_first_bond_outside_atoms(const TopologyGraph& graph) {
  const std::uint64_t n = graph.atoms.size();
  for (std::size_t i = 0; i < graph.bonds.size(); ++i) {
    const auto& b = graph.bonds[i];
    if (b.a == 0 || b.a > n || b.b == 0 || b.b > n) return i;
  }
  return std::nullopt;
}

}  // namespace kelm::topology
