// pack_from_json and pack_config_normalize_json: a configuration from JSON
// text, packed into the packed-structure dict or returned normalised.
#include "pack/pack_tools.hpp"
#include "pack/pack_typing.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/json_bridge.hpp"
#include "binding/numpy.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/pack/config.hpp"
#include "kelm/pack/engine.hpp"
#include "kelm/structure/text.hpp"
#include "kelm/common/json_rules.hpp"
#include "sylo/core/file_read.hpp"

namespace sylo::py {

namespace pk = kelm::pack;

namespace {

pk::PackConfig read_config(const std::string& json, std::vector<std::string>* skipped = nullptr) {
  // Unknown keys are skipped (stored documents and Packmol-style keys rely
  // on it); the caller that asks hears of each.
  kelm::common::rules::SkippedKeys keys;
  kelm::common::rules::t_skipped_keys = skipped ? &keys : nullptr;
  auto c = pk::pack_config_from_json(json);
  kelm::common::rules::t_skipped_keys = nullptr;
  if (!c) throw_runtime_error("pack config parse error: " + c.error().to_string());
  if (skipped) *skipped = std::move(keys.told);
  return std::move(*c);
}

Ref config_document(const pk::PackConfig& c) {
  auto text = pk::pack_config_to_json(c);
  if (!text) throw_runtime_error("pack config serialize error: " + text.error());
  return py_json_loads(*text);
}

void set_item(PyObject* d, const char* key, Ref v) {
  if (PyDict_SetItemString(d, key, v.get()) < 0) throw PyErrSet{};
}

// The file's text, checked to be UTF-8, parsed as a Packmol input.
pk::PackConfig read_inp(const std::string& path) {
  auto read = sylo::core::read_regular_file(path);
  if (!read) throw_runtime_error("pack inp read error: " + read.error().message());
  const std::string text = std::move(*read);
  if (kelm::structure::utf8_valid_prefix(text) != text.size())
    throw_runtime_error("pack inp read error: stream did not contain valid UTF-8");
  auto c = pk::pack_parse_inp(text);
  if (!c) throw_runtime_error(c.error().to_string());
  return std::move(*c);
}

}  // namespace

// Runs the packer and lays the packed structure out as the dict.
Ref py_run_pack_to_structure_dict(const pk::PackConfig& config) {
  auto out = pk::pack_run_entry(config);
  if (!out) {
    const std::string text = out.error().to_string();
    // The configured output (a checkpoint, or the last state when placing fails).
    if (config.output && text.starts_with("io error: "))
      refuse_uncreatable_output(config.output->path, text);
    throw_runtime_error(text);
  }
  const auto& atoms = out->structure.atoms;
  std::vector<float> coords;
  coords.reserve(atoms.size() * 3);
  for (const auto& a : atoms) coords.insert(coords.end(), a.coords.begin(), a.coords.end());
  auto f = [](float x) { return make_float(x); };
  auto s = [](const std::string& x) { return make_str(x); };
  auto i = [](std::int64_t x) { return make_int(x); };
  auto field = [&](auto get, auto make) {
    using V = std::decay_t<decltype(get(atoms[0]))>;
    std::vector<V> v;
    v.reserve(atoms.size());
    for (const auto& a : atoms) v.push_back(get(a));
    return py_list(v, make);
  };
  Ref d = checked(PyDict_New());
  set_item(d.get(), "coords",
           vec_to_array(std::move(coords), {static_cast<std::int64_t>(atoms.size()), 3}));
  set_item(d.get(), "box", py_list(std::vector<float>(out->box.begin(), out->box.end()), f));
  set_item(d.get(), "name", field([](const auto& a) { return a.name; }, s));
  set_item(d.get(), "element", field([](const auto& a) { return a.element; }, s));
  set_item(d.get(), "resname", field([](const auto& a) { return a.resname; }, s));
  set_item(d.get(), "resid", field([](const auto& a) { return std::int64_t{a.resid}; }, i));
  // Whole: mmCIF keeps a chain of several characters, PDB and PQR say they cut it.
  set_item(d.get(), "chain",
           field([](const auto& a) { return kelm::structure::structure_atom_chain(a); }, s));
  set_item(d.get(), "segid", field([](const auto& a) { return a.segid; }, s));
  set_item(d.get(), "charge", field([](const auto& a) { return a.charge; }, f));
  set_item(d.get(), "mol_id", field([](const auto& a) { return std::int64_t{a.mol_id}; }, i));
  set_item(d.get(), "bonds", py_list(out->structure.bonds, [](const kelm::structure::BondPair& b) {
             Ref t = checked(PyTuple_New(2));
             PyTuple_SET_ITEM(t.get(), 0, make_uint(b.first).release());
             PyTuple_SET_ITEM(t.get(), 1, make_uint(b.second).release());
             return t;
           }));
  set_item(d.get(), "record_kind",
           field(
               [](const auto& a) {
                 return std::string(a.record_kind == kelm::structure::RecordKind::HETATM ? "HETATM"
                                                                                         : "ATOM");
               },
               s));
  set_item(d.get(), "ter_after",
           py_list(out->structure.ter_after, [](std::uint64_t x) { return make_uint(x); }));
  // What PDB and mmCIF files hold of an atom beyond these; an atom without
  // them has what the writers write for none (a blank insertion code is none).
  auto code = [](const auto& a) {
    std::string t;
    if (a.pdb && a.pdb->insertion_code) t = kelm::common::unicode_char_text(*a.pdb->insertion_code);
    return kelm::common::unicode_trim(t).empty() ? std::string() : t;
  };
  set_item(d.get(), "insertion_code", field(code, s));
  auto occupancy = [](const auto& a) {
    return a.pdb && a.pdb->occupancy ? *a.pdb->occupancy : 1.0f;
  };
  auto b_factor = [](const auto& a) { return a.pdb && a.pdb->b_factor ? *a.pdb->b_factor : 0.0f; };
  set_item(d.get(), "occupancy", field(occupancy, f));
  set_item(d.get(), "b_factor", field(b_factor, f));
  // PQR radii; 0.0 where the structure holds none, which the PQR writer
  // writes for none.
  auto radius = [](const auto& a) { return a.pdb && a.pdb->radius ? *a.pdb->radius : 0.0f; };
  set_item(d.get(), "radius", field(radius, f));
  py_put_typing(d.get(), out->structure);
  // Masses where templates give them (LAMMPS data files), 0.0 for none: the
  // LAMMPS writer keeps a united-atom CH2 that has no element and leaves out
  // a virtual site, which has neither.
  const auto& all = out->structure.atoms;
  if (std::any_of(all.begin(), all.end(), [](const auto& a) { return a.mass.has_value(); }))
    set_item(d.get(), "mass", field([](const auto& a) { return a.mass.value_or(0.0f); }, f));
  return d;
}

PyObject* pack_from_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"json", true}}};
    auto a = bind("pack_from_json()", params, args, kwargs);
    auto json = arg_req("json", a[0], to_string);
    std::vector<std::string> skipped;
    const pk::PackConfig config = read_config(json, &skipped);
    if (!skipped.empty()) {
      std::string text = "pack_from_json(): ";
      for (std::size_t k = 0; k < skipped.size(); ++k) text += (k ? "; " : "") + skipped[k];
      warn_user(text);
    }
    Ref d = py_run_pack_to_structure_dict(config);
    set_item(d.get(), "warnings", py_list(skipped, [](const std::string& x) { return make_str(x); }));
    return d.release();
  });
}

PyObject* pack_from_inp(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"path", true}}};
    auto a = bind("pack_from_inp()", params, args, kwargs);
    auto path = arg_req("path", a[0], to_path);
    return py_run_pack_to_structure_dict(read_inp(path)).release();
  });
}

PyObject* pack_config_from_inp(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"path", true}}};
    auto a = bind("pack_config_from_inp()", params, args, kwargs);
    auto path = arg_req("path", a[0], to_path);
    return config_document(read_inp(path)).release();
  });
}

PyObject* pack_config_normalize_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"json", true}}};
    auto a = bind("pack_config_normalize_json()", params, args, kwargs);
    auto json = arg_req("json", a[0], to_string);
    auto normal = pk::pack_normalize_config(read_config(json));
    if (!normal) throw_runtime_error(normal.error().to_string());
    // Refuse what the run would refuse before placing: the templates are read.
    if (auto r = pk::pack_check_run_inputs(*normal); !r) throw_runtime_error(r.error().to_string());
    return config_document(*normal).release();
  });
}

}  // namespace sylo::py
