// Test-only entries into the polymer builder core, so that peer libraries
// (OpenMM, ParmEd, RDKit, scipy, pycryptodome) can check what it writes.
#ifdef SYLO_TESTEXT_BUILD
#include "binding/args.hpp"
#include "binding/common.hpp"
#include "binding/json_bridge.hpp"
#include "binding/module.hpp"

#include <map>

#include "kelm/build/align.hpp"
#include "kelm/build/bond_graph.hpp"
#include "kelm/build/clash.hpp"
#include "kelm/build/polymer_build.hpp"
#include "kelm/build/topology_routes.hpp"
#include "kelm/common/chacha.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/structure/dispatch.hpp"

namespace sylo::py {
namespace {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

const JsonValue& member(const JsonValue& v, const char* key) {
  const JsonValue* m = v.find(key);
  if (!m) throw_runtime_error(std::string("missing key ") + key);
  return *m;
}

double num(const JsonValue& v) {
  const auto& s = v.storage();
  if (auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<double>(*u);
  if (auto* i = std::get_if<kelm::common::JsonNegInt>(&s)) return static_cast<double>(i->value);
  if (auto* d = std::get_if<double>(&s)) return *d;
  throw_runtime_error("expected a number");
}

const std::string& str(const JsonValue& v) {
  if (auto* s = std::get_if<std::string>(&v.storage())) return *s;
  throw_runtime_error("expected a string");
}

const JsonArray& arr(const JsonValue& v) {
  if (auto* a = std::get_if<JsonArray>(&v.storage())) return *a;
  throw_runtime_error("expected an array");
}

std::string str_or(const JsonValue& v, const char* key, std::string fallback) {
  const JsonValue* m = v.find(key);
  return m && !m->is_null() ? str(*m) : fallback;
}

std::optional<std::string> opt_str(const JsonValue& v, const char* key) {
  const JsonValue* m = v.find(key);
  if (!m || m->is_null()) return std::nullopt;
  return str(*m);
}

std::vector<std::string> strings(const JsonValue& v, const char* key) {
  std::vector<std::string> out;
  if (const JsonValue* m = v.find(key))
    for (const auto& s : arr(*m)) out.push_back(str(s));
  return out;
}

JsonValue parse(PyObject* args, PyObject* kw, const char* fn) {
  static constexpr std::array<Param, 1> params{{{"text", true}}};
  auto a = bind(fn, params, args, kw);
  auto v = kelm::common::json_parse(arg_req("text", a[0], to_string));
  if (!v) throw_runtime_error("invalid json");
  return std::move(*v);
}

kelm::build::PolymerBuildInput build_input(const JsonValue& r) {
  kelm::build::PolymerBuildInput in;
  in.artifact_path = str(member(r, "artifact_path"));
  in.nmer = static_cast<std::uint64_t>(num(member(r, "nmer")));
  for (const auto& n : arr(member(r, "nodes")))
    in.nodes.push_back({str(member(n, "token")), str(member(n, "template_resname")),
                        str(member(n, "applied_resname"))});
  for (const auto& e : arr(member(r, "edges"))) {
    kelm::build::EdgeBuildSpec g;
    g.edge_id = str(member(e, "edge_id"));
    g.parent_index = static_cast<std::uint64_t>(num(member(e, "parent_index")));
    g.child_index = static_cast<std::uint64_t>(num(member(e, "child_index")));
    g.parent_attach_atom = str(member(e, "parent_attach_atom"));
    g.child_attach_atom = str(member(e, "child_attach_atom"));
    g.parent_leaving_atoms = strings(e, "parent_leaving_atoms");
    g.child_leaving_atoms = strings(e, "child_leaving_atoms");
    g.torsion_mode = str_or(e, "torsion_mode", "trans");
    if (const JsonValue* o = e.find("bond_order"))
      g.bond_order = static_cast<std::uint8_t>(num(*o));
    in.edges.push_back(std::move(g));
  }
  if (const JsonValue* v = r.find("root")) in.root = static_cast<std::uint64_t>(num(*v));
  in.mode = str_or(r, "mode", "extended");
  in.tacticity = str_or(r, "tacticity", "training");
  if (const JsonValue* v = r.find("seed")) in.seed = static_cast<std::uint64_t>(num(*v));
  in.coordinates_path = str(member(r, "coordinates_path"));
  return in;
}

// A structure file taken as a built chain: one residue name per residue id.
kelm::build::BuiltPolymer chain_from_file(const std::string& path) {
  kelm::structure::StructureReadOptions opts;
  opts.non_standard_conect = true;
  auto s = kelm::structure::structure_read_file(path, opts);
  if (!s) throw_runtime_error(s.error().to_string());
  kelm::build::BuiltPolymer b;
  b.structure = std::move(*s);
  std::int32_t last = 0;
  for (const auto& a : b.structure.atoms)
    if (a.resid != last) {
      last = a.resid;
      b.template_resnames.push_back(a.resname);
      b.applied_resnames.push_back(a.resname);
    }
  return b;
}

JsonValue chain_json(const kelm::build::BuiltPolymer& b) {
  JsonArray pos, bonds, names;
  for (const auto& a : b.structure.atoms) {
    pos.push_back(JsonArray{JsonValue(double(a.coords[0])), JsonValue(double(a.coords[1])),
                            JsonValue(double(a.coords[2]))});
    names.push_back(JsonValue(a.name));
  }
  for (const auto& [i, j] : b.structure.bonds)
    bonds.push_back(JsonArray{JsonValue(i), JsonValue(j)});
  JsonValue solver = nullptr;
  if (b.solver)
    solver = JsonObject{{"termination_reason", JsonValue(b.solver->termination_reason)},
                        {"accepted_moves", JsonValue(b.solver->accepted_moves)},
                        {"candidate_evaluations", JsonValue(b.solver->candidate_evaluations)}};
  return JsonObject{
      {"built_solute_path", JsonValue(b.built_solute_path)},
      {"positions", JsonValue(std::move(pos))},
      {"bonds", JsonValue(std::move(bonds))},
      {"names", JsonValue(std::move(names))},
      {"severe_clashes", JsonValue(b.qc.severe_nonbonded_clash_count)},
      {"bond_violations", JsonValue(std::uint64_t(b.qc.severe_bond_violations.size()))},
      {"solver", std::move(solver)}};
}

// {"build": {...graph request...}} or {"structure": path}, then optionally
// {"topology": {"route": "forcefield"|"source"|"synthetic", "output": path,
//  "forcefield"/"source": path, "training": path, "manifest": path}}.
PyObject* build_core_run(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    const JsonValue r = parse(args, kw, "build_core_run()");
    kelm::build::BuiltPolymer built;
    if (const JsonValue* b = r.find("build")) {
      auto p = kelm::build::build_polymer_from_graph(build_input(*b));
      if (!p) throw_runtime_error(p.error().to_string());
      built = std::move(*p);
    } else {
      built = chain_from_file(str(member(r, "structure")));
    }
    JsonValue out = chain_json(built);
    if (const JsonValue* t = r.find("topology")) {
      const std::string route = str(member(*t, "route"));
      const std::string output = str(member(*t, "output"));
      const std::string training = str_or(*t, "training", "");
      const auto manifest = opt_str(*t, "manifest");
      kelm::build::BuildResult<void> w;
      if (route == "forcefield") {
        auto net = kelm::build::build_topology_from_forcefield_ref(
            built, training, manifest, str(member(*t, "forcefield")), output);
        if (!net) w = kelm::build::build_fail(net.error());
      } else if (route == "source") {
        w = kelm::build::build_topology_from_source_prmtop(built, str(member(*t, "source")),
                                                           output);
      } else if (route == "synthetic") {
        w = kelm::build::build_write_synthetic_prmtop(built, training, manifest, std::nullopt,
                                                      output);
      } else {
        throw_runtime_error("unknown route " + route);
      }
      if (!w) throw_runtime_error(w.error().to_string());
    }
    return py_json_value_to_object(out).release();
  });
}

// {"elements": [...], "positions": [[x,y,z],...], "scale": s, "bonds": [[i,j],...]}
PyObject* build_core_overlaps(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    const JsonValue r = parse(args, kw, "build_core_overlaps()");
    std::vector<kelm::build::BuiltAtom> atoms;
    std::vector<kelm::build::Point3> pos;
    for (const auto& e : arr(member(r, "elements"))) {
      atoms.emplace_back();
      atoms.back().element = str(e);
    }
    for (const auto& p : arr(member(r, "positions"))) {
      const auto& xyz = arr(p);
      pos.push_back({float(num(xyz.at(0))), float(num(xyz.at(1))), float(num(xyz.at(2)))});
    }
    kelm::build::BondList bonds;
    for (const auto& b : arr(member(r, "bonds")))
      bonds.emplace_back(std::size_t(num(arr(b).at(0))), std::size_t(num(arr(b).at(1))));
    const auto excluded = kelm::build::build_excluded_pairs_1_2_1_3(atoms.size(), bonds);
    const auto scan = kelm::build::build_count_vdw_overlap_pairs(
        atoms, pos, float(num(member(r, "scale"))), excluded, true);
    JsonArray pairs;
    for (const auto& p : scan.pairs)
      pairs.push_back(JsonArray{JsonValue(p.first), JsonValue(p.second),
                                JsonValue(double(p.overlap_angstrom))});
    return py_json_value_to_object(JsonObject{{"count", JsonValue(scan.count)},
                                              {"max_overlap", JsonValue(double(scan.max_overlap))},
                                              {"pairs", JsonValue(std::move(pairs))}})
        .release();
  });
}

// {"positions": [...], "axis": text} -> positions after the chain alignment.
PyObject* build_core_align(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    const JsonValue r = parse(args, kw, "build_core_align()");
    std::vector<kelm::build::BuiltAtom> atoms;
    for (const auto& p : arr(member(r, "positions"))) {
      const auto& xyz = arr(p);
      atoms.emplace_back();
      atoms.back().coords = {float(num(xyz.at(0))), float(num(xyz.at(1))), float(num(xyz.at(2)))};
    }
    kelm::build::build_align_chain_to_axis(atoms, str(member(r, "axis")));
    JsonArray out;
    for (const auto& a : atoms)
      out.push_back(JsonArray{JsonValue(double(a.coords[0])), JsonValue(double(a.coords[1])),
                              JsonValue(double(a.coords[2]))});
    return py_json_value_to_object(JsonValue(std::move(out))).release();
  });
}

// {"key": [32 byte values], "counter": n, "nonce": [8 byte values], "double_rounds": r} -> 64 keystream bytes.
PyObject* build_core_chacha_block(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    const JsonValue r = parse(args, kw, "build_core_chacha_block()");
    const auto& key = arr(member(r, "key"));
    const auto& nonce = arr(member(r, "nonce"));
    if (key.size() != 32 || nonce.size() != 8)
      throw_runtime_error("key of 32 and nonce of 8 bytes expected");
    auto word = [](const JsonArray& b, std::size_t at) {
      std::uint32_t w = 0;
      for (int k = 3; k >= 0; --k) w = (w << 8) | static_cast<std::uint32_t>(num(b[at + k]));
      return w;
    };
    std::array<std::uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (std::size_t i = 0; i < 8; ++i) in[4 + i] = word(key, 4 * i);
    const auto counter = static_cast<std::uint64_t>(num(member(r, "counter")));
    in[12] = static_cast<std::uint32_t>(counter);
    in[13] = static_cast<std::uint32_t>(counter >> 32);
    in[14] = word(nonce, 0);
    in[15] = word(nonce, 4);
    const auto out =
        kelm::common::chacha_block(in, static_cast<int>(num(member(r, "double_rounds"))));
    std::string bytes;
    for (auto w : out)
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((w >> (8 * k)) & 0xFF));
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  });
}

#define BKW(f) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&f)), METH_VARARGS | METH_KEYWORDS
PyMethodDef g_build_core[] = {
    {"build_core_run", BKW(build_core_run), "build_core_run(text)\n--\n\n"},
    {"build_core_overlaps", BKW(build_core_overlaps), "build_core_overlaps(text)\n--\n\n"},
    {"build_core_align", BKW(build_core_align), "build_core_align(text)\n--\n\n"},
    {"build_core_chacha_block", BKW(build_core_chacha_block),
     "build_core_chacha_block(text)\n--\n\n"},
};
#undef BKW

}  // namespace

void add_build_core_functions(PyObject* m) {
  for (auto& f : g_build_core) py_module_add_function(m, &f);
}

}  // namespace sylo::py
#endif
