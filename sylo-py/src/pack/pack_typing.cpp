// The LAMMPS typing of the packed-structure dictionary, both ways.
#include "pack/pack_typing.hpp"

#include <array>
#include <climits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binding/args.hpp"
#include "binding/json_bridge.hpp"
#include "kelm/structure/lammps.hpp"

namespace sylo::py {

namespace st = kelm::structure;

namespace {

// PyDict_SetItemString takes its own reference instead of stealing one, so `v` still gives up its
// reference on return. PyErrSet marks a failure whose Python exception is already set.
void put(PyObject* d, const char* key, Ref v) {
  if (PyDict_SetItemString(d, key, v.get()) < 0) throw PyErrSet{};
}

template <typename T, typename F>
Ref list_of(const std::vector<T>& v, F make) {
  // The new list starts with null slots, which its deallocator accepts, so a `make` that throws
  // halfway leaves nothing to undo by hand.
  Ref l = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), make(v[i]).release());
  // PyList_SET_ITEM stole the reference released for each slot; without the release the item would
  // be given up twice.
  return l;
}

// A term as the tuple (type, atom, atom, ...).
Ref term_tuple(const st::TypedTerm& t, std::size_t atoms) {
  // Slot 0 is the type and the atoms follow, shifted by one: an angle of type 2 on atoms 0, 1, 2
  // becomes (2, 0, 1, 2). py_read_typing expects the same layout.
  Ref tup = checked(PyTuple_New(static_cast<Py_ssize_t>(atoms + 1)));
  PyTuple_SET_ITEM(tup.get(), 0, make_int(t.type).release());
  for (std::size_t k = 0; k < atoms; ++k)
    PyTuple_SET_ITEM(tup.get(), static_cast<Py_ssize_t>(k + 1), make_uint(t.atoms[k]).release());
  return tup;
}

// One row drives both directions: `key` is the dictionary key, `what` the noun in error texts,
// `atoms` the number of indices after the type, and `list` the member to read or fill. A new kind
// of term needs only a row here, if its atoms fit in TypedTerm.
struct TermKey {
  const char* key;
  const char* what;
  std::size_t atoms;
  std::vector<st::TypedTerm> st::TypedTopology::*list;
};
constexpr TermKey kTermKeys[] = {{"angles", "angle", 3, &st::TypedTopology::angles},
                                 {"dihedrals", "dihedral", 4, &st::TypedTopology::dihedrals},
                                 {"impropers", "improper", 4, &st::TypedTopology::impropers}};

constexpr const char* kCoeffsForm =
    "coeffs must map LAMMPS section names to {'style': str, 'lines': [(type, text), ...]}";

// Narrows with a check, so 2147483648 raises OverflowError instead of wrapping to a negative type.
std::int32_t checked_i32(std::int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX)
    throw_error(PyExc_OverflowError, "value out of range for a 32-bit integer");
  return static_cast<std::int32_t>(v);
}
std::int32_t to_type(PyObject* o) { return checked_i32(to_i64(o)); }

// Items of a sequence that is not a str; RuntimeError `form` otherwise.
Ref items_of(PyObject* o, const char* form) {
  // Python counts str and bytes as sequences, so they are refused by name; otherwise a text would
  // be taken apart character by character.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) throw_runtime_error(form);
  PyObject* f = PySequence_Fast(o, form);
  if (!f) {
    // PySequence_Fast has set a TypeError of its own, which is cleared so that the RuntimeError is
    // the only one pending.
    PyErr_Clear();
    throw_runtime_error(form);
  }
  return Ref(f);
}

st::TypeSection read_section(PyObject* header, PyObject* value) {
  // Lists and tuples also pass PyMapping_Check because they support subscripting; the
  // PySequence_Check test keeps them out, while a dict passes.
  if (!PyUnicode_Check(header) || !PyMapping_Check(value) || PySequence_Check(value))
    throw_runtime_error(kCoeffsForm);
  st::TypeSection sec;
  sec.header = to_string(header);
  if (!st::lammps_type_section_known(sec.header))
    throw_runtime_error(fmt::format("coeffs section '{}' is not a LAMMPS type section "
                                    "(Masses, Pair Coeffs, Bond Coeffs, Angle Coeffs ...)",
                                    sec.header));
  if (auto style = py_get_optional_field(value, "style")) sec.style = to_string(style->get());
  auto lines = py_get_optional_field(value, "lines");
  // A section without "lines" is accepted and keeps its header and style with no lines.
  if (!lines) return sec;
  Ref seq = items_of(lines->get(), kCoeffsForm);
  // For a list or tuple PySequence_Fast returns the object itself, not a copy, so the size is read
  // again on each pass.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Ref line = items_of(PySequence_Fast_GET_ITEM(seq.get(), i), kCoeffsForm);
    if (PySequence_Fast_GET_SIZE(line.get()) != 2) throw_runtime_error(kCoeffsForm);
    sec.lines.emplace_back(to_type(PySequence_Fast_GET_ITEM(line.get(), 0)),
                           to_string(PySequence_Fast_GET_ITEM(line.get(), 1)));
  }
  return sec;
}

}  // namespace

void py_put_typing(PyObject* dict, const st::StructureData& s) {
  // A shared empty topology lets the code below run unchanged for an untyped structure, and `t`
  // refers to either one without a copy.
  static const st::TypedTopology kNone;
  const st::TypedTopology& t = s.typed ? *s.typed : kNone;
  auto i32 = [](std::int32_t v) { return make_int(v); };
  put(dict, "atom_type", list_of(t.atom_type, i32));
  put(dict, "bond_type", list_of(t.bond_type, i32));
  for (const auto& k : kTermKeys)
    put(dict, k.key,
        list_of(t.*k.list, [&](const st::TypedTerm& term) { return term_tuple(term, k.atoms); }));
  // Sections are keyed by header, so of two with the same header the later one stays in the dict.
  Ref coeffs = checked(PyDict_New());
  for (const auto& sec : t.sections) {
    Ref entry = checked(PyDict_New());
    put(entry.get(), "style", make_str(sec.style));
    put(entry.get(), "lines", list_of(sec.lines, [](const std::pair<std::int32_t, std::string>& l) {
          Ref tup = checked(PyTuple_New(2));
          PyTuple_SET_ITEM(tup.get(), 0, make_int(l.first).release());
          PyTuple_SET_ITEM(tup.get(), 1, make_str(l.second).release());
          return tup;
        }));
    put(coeffs.get(), sec.header.c_str(), std::move(entry));
  }
  put(dict, "coeffs", std::move(coeffs));
}

std::optional<st::TypedTopology> py_read_typing(PyObject* result, std::size_t n_atoms,
                                                std::size_t n_bonds) {
  st::TypedTopology t;
  // Absent fields leave their vectors empty; whether that is allowed is decided at the end, once
  // all the fields have been read.
  if (auto v = py_get_optional_field(result, "atom_type"))
    for (auto x : to_i64_vec(v->get())) t.atom_type.push_back(checked_i32(x));
  if (auto v = py_get_optional_field(result, "bond_type"))
    for (auto x : to_i64_vec(v->get())) t.bond_type.push_back(checked_i32(x));
  for (const auto& k : kTermKeys) {
    auto v = py_get_optional_field(result, k.key);
    if (!v) continue;
    const std::string form =
        fmt::format("{} entries must have a type and {} atom indices", k.what, k.atoms);
    Ref seq = items_of(v->get(), form.c_str());
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      auto entry = to_i64_vec(PySequence_Fast_GET_ITEM(seq.get(), i));
      // An angle needs 4 numbers, a dihedral or improper 5.
      if (entry.size() != k.atoms + 1) throw_runtime_error(form);
      st::TypedTerm term;
      term.type = checked_i32(entry[0]);
      for (std::size_t j = 0; j < k.atoms; ++j) {
        // Indices count from 0 and do not wrap as in Python: for 3 atoms, 0 to 2 pass while 3 and
        // -1 are refused. The sign is tested before the cast to unsigned, and the message shows
        // the number as given.
        if (entry[j + 1] < 0 || static_cast<std::uint64_t>(entry[j + 1]) >= n_atoms)
          throw_runtime_error(fmt::format("{} index {} out of range for {} atoms", k.what,
                                          entry[j + 1], n_atoms));
        term.atoms[j] = static_cast<std::uint64_t>(entry[j + 1]);
      }
      (t.*k.list).push_back(term);
    }
  }
  if (auto v = py_get_optional_field(result, "coeffs")) {
    if (!PyMapping_Check(v->get()) || PyUnicode_Check(v->get()) || PySequence_Check(v->get()))
      throw_runtime_error(kCoeffsForm);
    // The items are a separate list that holds the pairs, so the borrowed `kv` and its two parts
    // stay valid while read_section works on them.
    Ref items = checked(PyMapping_Items(v->get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* kv = PyList_GET_ITEM(items.get(), i);
      t.sections.push_back(read_section(PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1)));
    }
  }
  // Every other part depends on atom types, so typing data without them is an error rather than
  // silently dropped. With 0 atoms an empty "atom_type" has the right length, and the result is
  // simply no typing.
  if (t.atom_type.empty()) {
    const bool rest = !t.bond_type.empty() || !t.angles.empty() || !t.dihedrals.empty() ||
                      !t.impropers.empty() || !t.sections.empty();
    if (rest && n_atoms > 0)
      throw_runtime_error(
          "bond_type, angles, dihedrals, impropers and coeffs need atom_type, one type per atom");
    return std::nullopt;
  }
  // From here "atom_type" is not empty and must cover each atom. "bond_type" may be left out, but
  // if given needs one entry per bond.
  if (t.atom_type.size() != n_atoms) throw_runtime_error("atom_type length mismatch");
  if (!t.bond_type.empty() && t.bond_type.size() != n_bonds)
    throw_runtime_error("bond_type length mismatch");
  return t;
}

}  // namespace sylo::py
