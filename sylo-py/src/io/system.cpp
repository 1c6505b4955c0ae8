// PySystem and PySelection.
#include <cmath>

#include <fmt/format.h>

#include "binding/args.hpp"
#include "binding/collections.hpp"
#include "binding/converters.hpp"
#include "binding/json_bridge.hpp"
#include "binding/numpy.hpp"
#include "binding/numpy_c.hpp"
#include "io/classes.hpp"
#include "io/openers.hpp"
#include "kelm/structure/projection.hpp"
#include "run/split.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/water_sites.hpp"

namespace sylo::py {

// The kind of the error is not told apart here: each becomes a RuntimeError with the error's own
// text.
void raise_traj_error(const core::TrajError& e) { throw_runtime_error(e.to_string()); }

// An Io failure is first explained by the state of the path; if that call returns, or for another
// kind, the error's own text is raised.
void raise_output_error(const std::string& path, const core::TrajError& e) {
  if (e.is(core::TrajError::Kind::Io)) refuse_uncreatable_output(path, e.to_string());
  raise_traj_error(e);
}

// Returns the charges widened to double, one per atom. An empty column means that the system has
// none, which is refused; `topology` changes only how the message names the caller's choice.
std::vector<double> system_charges(const char* plan, const core::System& system,
                                   bool topology) {
  const std::vector<float>& q = system.atoms.charge;
  if (q.empty())
    throw_value_error(fmt::format(
        "{}: {} and the system holds no charges: pass charges (a number per atom, in e), or "
        "read the system from a file that gives them (prmtop, PSF, mol2, PQR, LAMMPS data of "
        "atom style full or charge), or give PySystem.from_arrays a \"charge\" column",
        plan, topology ? "charges=\"topology\" (the charges of the run's system)" : "charges=None"));
  return {q.begin(), q.end()};
}

namespace {

// The first of `keys` the table holds as a column (an empty one is absent),
// its key in `given`.
template <class T, class F>
std::optional<std::vector<T>> optional_column(PyObject* table,
                                              std::initializer_list<const char*> keys, F&& conv,
                                              const char** given = nullptr) {
  // The keys are tried in order, and an empty column does not end the search: with "gb_radius"
  // empty and "radii" filled, the values of "radii" are taken and `given` becomes "radii".
  for (const char* key : keys) {
    auto v = py_get_column(table, key);
    if (!v) continue;
    auto out = with_arg(key, [&] {
      // A str would pass the sequence test and be read character by character, so it is turned
      // away first.
      if (PyUnicode_Check(v->get())) refuse_str_as_sequence();
      if (!PySequence_Check(v->get())) refuse_conversion(v->get(), "Sequence");
      std::vector<T> out;
      Ref it = checked(PyObject_GetIter(v->get()));
      // PyIter_Next gives null both at the end and on an error, hence the test after the loop.
      // Each item is a new reference, which `hold` releases even when the conversion throws.
      while (PyObject* item = PyIter_Next(it.get())) {
        Ref hold(item);
        out.push_back(conv(item));
      }
      if (PyErr_Occurred()) throw PyErrSet{};
      return out;
    });
    if (out.empty()) continue;
    // Left untouched when no key yields a column, so the caller's initial value stands; messages
    // about lengths use it to name the key the caller really gave.
    if (given) *given = key;
    return out;
  }
  return std::nullopt;
}

std::string str_item(PyObject* o) { return to_string(o); }
float float_item(PyObject* o) { return static_cast<float>(to_double(o)); }

// Tries a conversion; a Python error means "does not fit".
template <class F>
auto try_convert(F&& f) -> std::optional<decltype(f())> {
  // Catches only the exception that stands for a pending Python error, and clears that error so
  // the next attempt starts without one. Other C++ exceptions pass through.
  try {
    return f();
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

// Tries the whole column as texts, then as unsigned and then as signed integers, starting over
// each time; a column that fits none of them is refused. An empty sequence fits the first try, and
// the caller takes the empty result as no chains.
std::vector<std::string> read_chain_ids(PyObject* value) {
  auto seq = [&](auto conv) {
    if (PyUnicode_Check(value) || !PySequence_Check(value)) throw_type_error("not a sequence");
    using T = decltype(conv(value));
    std::vector<T> out;
    Ref it = checked(PyObject_GetIter(value));
    while (PyObject* item = PyIter_Next(it.get())) {
      Ref hold(item);
      out.push_back(conv(item));
    }
    if (PyErr_Occurred()) throw PyErrSet{};
    return out;
  };
  if (auto s = try_convert([&] { return seq(str_item); })) return *s;
  if (auto u = try_convert([&] { return seq(to_u32); })) return u32_list_to_texts(*u);
  // Ids such as -1, which an unsigned number cannot hold, are what this last try is for.
  if (auto i = try_convert([&] { return seq(to_i32); })) return i32_list_to_texts(*i);
  throw_runtime_error("atom_table.chain_id must be strings or integers");
}

// The first pass takes a sequence of tuples, the second a sequence of other sequences such as
// lists. The third reads what failed in both once more, to find which error to report.
std::vector<std::pair<std::size_t, std::size_t>> parse_atom_table_bonds(PyObject* value) {
  auto pairs_from = [&](bool tuples_only, bool any_length) {
    if (PyUnicode_Check(value) || !PySequence_Check(value)) throw_type_error("not a sequence");
    std::vector<std::pair<std::size_t, std::size_t>> out;
    Ref it = checked(PyObject_GetIter(value));
    while (PyObject* item = PyIter_Next(it.get())) {
      Ref hold(item);
      if (tuples_only && !PyTuple_Check(item)) throw_type_error("not a tuple");
      if (PyUnicode_Check(item) || !PySequence_Check(item)) throw_type_error("not a sequence");
      std::vector<std::uint64_t> idx = to_u64_vec(item);
      // An entry (0, 1, 2) is a mere misfit in the first two passes, where the error is cleared;
      // in the last it raises the RuntimeError that states the rule.
      if (idx.size() != 2) {
        if (any_length)
          throw_runtime_error("atom_table.bonds entries must contain exactly two atom indices");
        throw_type_error("not a pair");
      }
      out.emplace_back(idx[0], idx[1]);
    }
    if (PyErr_Occurred()) throw PyErrSet{};
    return out;
  };
  if (auto p = try_convert([&] { return pairs_from(true, false); })) return *p;
  if (auto p = try_convert([&] { return pairs_from(false, false); })) return *p;
  try {
    return pairs_from(false, true);
  } catch (const PyErrSet&) {
    // The RuntimeError about the entry's length is kept. Another Python error is replaced by the
    // general message, and has to be cleared before that is raised.
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) throw;
    PyErr_Clear();
    throw_runtime_error("atom_table.bonds must be a sequence of index pairs");
  }
}

// Copies the array into rows of four floats. Any memory layout will do, because each value is
// found through the strides and not by its place in a packed block.
std::optional<std::vector<core::Float4>> validate_positions0(PyObject* o, std::size_t n) {
  const char* kind = "positions0 must be a numpy array with shape (atoms, 3) or (atoms, 4)";
  if (!PyArray_Check(o)) throw_runtime_error(kind);
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  int t = PyArray_TYPE(a);
  // Integer arrays and other float widths are refused, not converted: the loop below reads the raw
  // bytes as one of these two types.
  if (t != NPY_FLOAT32 && t != NPY_FLOAT64) throw_runtime_error(kind);
  if (PyArray_NDIM(a) != 2)
    throw_runtime_error("positions0 must have shape (atoms, 3) or (atoms, 4)");
  npy_intp rows = PyArray_DIM(a, 0), cols = PyArray_DIM(a, 1);
  // The row count must equal the number of names; the column count decides whether the fourth lane
  // is read or defaulted.
  if (static_cast<std::size_t>(rows) != n || (cols != 3 && cols != 4))
    throw_runtime_error("positions0 must match atom count and have 3 or 4 columns");
  std::vector<core::Float4> out(static_cast<std::size_t>(rows));
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
  for (npy_intp r = 0; r < rows; ++r) {
    // The fourth lane starts at 1 and is overwritten only by a fourth column: the row (1, 2, 3)
    // becomes (1, 2, 3, 1).
    float v[4] = {0, 0, 0, 1};
    for (npy_intp c = 0; c < cols; ++c) {
      // Strides are in bytes and differ from the item size in slices or transposed arrays; they
      // are negative in a reversed view.
      const char* p = base + r * s0 + c * s1;
      if (t == NPY_FLOAT32) {
        float f;
        // Copied bytewise because a numpy array need not be aligned for its type.
        std::memcpy(&f, p, 4);
        v[c] = f;
      } else {
        double d;
        std::memcpy(&d, p, 8);
        v[c] = static_cast<float>(d);
      }
    }
    out[static_cast<std::size_t>(r)] = core::Float4{v[0], v[1], v[2], v[3]};
  }
  return out;
}

// Asks whether the key is there, not whether it holds something: 'cell': None counts as present,
// and that is how a caller silences the warning about a missing cell. The table may be an object
// with attributes or a mapping.
bool table_has(PyObject* table, const char* key) {
  if (PyObject_HasAttrString(table, key)) return true;
  Ref k = make_str(key);
  if (PyObject* v = PyObject_GetItem(table, k.get())) {
    Py_DECREF(v);
    return true;
  }
  // The failed lookup left an error pending, which would otherwise surface in a later, unrelated
  // call.
  PyErr_Clear();
  return false;
}

// Positions without a cell link a chain only where its atoms lie within
// bonding distance as they stand: a chain the box wraps is cut. Says so,
// naming the first link the names make and the positions drop.
void warn_unlinked_without_cell(const core::System& sys) {
  // Tested with no box, so the distances are those between the positions as they stand, without
  // periodic images.
  const auto pair =
      core::system_unlinked_chain_pair(sys, core::system_positions0_view(sys), core::FrameBox::none());
  if (!pair) return;
  auto text = [&](const std::vector<std::uint32_t>& col, std::uint32_t a) {
    // Optional columns may be empty, so an index past the end gives an empty text.
    return a < col.size() ? std::string(sys.text_or_empty(col[a])) : std::string();
  };
  auto residue = [&](std::uint32_t a) {
    // Gives, for example, "ALA 12A of chain B (atom 93, CA)", where the A after 12 is the
    // insertion code. The segment is named only where the chain is blank.
    std::string out = fmt::format("{} {}{}", text(sys.atoms.resname, a),
                                  a < sys.atoms.resid.size() ? sys.atoms.resid[a] : 0,
                                  text(sys.atoms.insertion_code, a));
    if (const std::string c = text(sys.atoms.chain, a); !c.empty())
      out += " of chain " + c;
    else if (const std::string g = text(sys.atoms.segid, a); !g.empty())
      out += " of segment " + g;
    return fmt::format("{} (atom {}, {})", out, a, text(sys.atoms.name, a));
  };
  warn_user(fmt::format(
      "PySystem.from_arrays(): the atom table gave no cell, so residues are linked only where "
      "their atoms lie within bonding distance as the positions stand: the link of {} to {} is "
      "dropped for distance, the first such (a chain that the box wraps is cut so); give the "
      "table a 'cell' (atom_table()['cell'] carries it), or 'cell': None where there is none",
      residue(pair->first), residue(pair->second)));
}

// A system from its atom table and reference positions; `texts`, when given,
// are interned first, in order, so that the texts keep the ids they had.
PyObject* system_from_table(PyObject* table, PyObject* positions0,
                            const std::vector<std::string>* texts) {
  {
    // The one column that must be there; its length sets the atom count that the others are
    // checked against.
    Ref names_obj = py_get_required_field(table, "name");
    std::vector<std::string> names =
        with_arg("name", [&] { return to_string_vec(names_obj.get()); });
    const std::size_t n = names.size();
    auto resname = optional_column<std::string>(table, {"resname"}, str_item);
    auto resid = optional_column<std::int32_t>(table, {"resid"}, to_i32);
    auto mass = optional_column<float>(table, {"mass"}, float_item);
    // Each receives the alias under which its column was found, so that a length error names the
    // caller's own key. They are read only for columns that are present.
    const char *gb_key = "", *parse_key = "", *vdw_key = "", *molid_key = "";
    auto gb = optional_column<float>(table, {"gb_radius", "gb_radii", "radius", "radii"},
                                     float_item, &gb_key);
    auto parse =
        optional_column<float>(table, {"parse_radius", "parse_radii"}, float_item, &parse_key);
    auto vdw = optional_column<float>(table, {"vdw_radius", "vdw_radii"}, float_item, &vdw_key);
    auto element = optional_column<std::string>(table, {"element"}, str_item);
    std::optional<std::vector<std::string>> chain =
        optional_column<std::string>(table, {"chain"}, str_item);
    const char* chain_key = "chain";
    if (!chain)
      if (auto v = py_get_column(table, "chain_id")) {
        // Looked at only when "chain" is absent or empty, so "chain" wins where both are given.
        chain = read_chain_ids(v->get());
        chain_key = "chain_id";
        // An empty chain_id is treated as absent, so the default fill below gives every atom a
        // blank chain.
        if (chain->empty()) chain.reset();
      }
    auto molid =
        optional_column<std::int32_t>(table, {"molecule_id", "mol_id"}, to_i32, &molid_key);
    std::vector<std::pair<std::size_t, std::size_t>> bonds;
    if (auto v = py_get_optional_field(table, "bonds")) bonds = parse_atom_table_bonds(v->get());
    auto charge = optional_column<float>(table, {"charge"}, float_item);
    auto segid = optional_column<std::string>(table, {"segid"}, str_item);
    auto code = optional_column<std::string>(table, {"insertion_code"}, str_item);
    auto type = optional_column<std::string>(table, {"type"}, str_item);
    auto occupancy = optional_column<float>(table, {"occupancy"}, float_item);
    auto b_factor = optional_column<float>(table, {"b_factor"}, float_item);
    // The marks LCPO types by: the type column is AMBER's (a prmtop's), and
    // the atoms of the prmtop's solvent molecules.
    auto amber = optional_column<bool>(table, {"amber_types"}, to_bool);
    auto solvent = optional_column<bool>(table, {"solvent"}, to_bool);
    // A PDB's marks: its bonds are a partial list (the residues' own are
    // implied), and its TER records.
    auto partial = optional_column<bool>(table, {"bonds_partial"}, to_bool);
    auto ter = optional_column<std::int32_t>(table, {"ter_after"}, to_i32);

    // Fills only columns that are absent. One that is present with a wrong length is left as it
    // is, for the length check to refuse.
    auto fill = [&](auto& col, auto def) {
      if (!col) col.emplace(n, def);
    };
    fill(resname, std::string());
    fill(resid, std::int32_t{0});
    // Without masses an atom weighs its element's standard weight, and 0
    // where its entry names no element ("X", "", a dummy), as a file's atom
    // does; without an element column every atom weighs 1.0.
    if (!mass && element && element->size() == n) {
      // This runs only if the element column has one entry per atom; a column of another length
      // falls through and is refused by same_length.
      mass.emplace();
      mass->reserve(n);
      for (const std::string& e : *element) {
        auto symbol = core::element_lookup_symbol(e);
        mass->push_back(symbol ? core::element_mass_by_symbol(*symbol) : 0.0f);
      }
    }
    // Must follow the masses: a filled element column would look like a given one, and its blank
    // entries would make every mass 0 instead of 1.0.
    fill(element, std::string());
    fill(mass, 1.0f);
    fill(chain, std::string());
    // Every column empty (absent) or one entry per atom, as many as names.
    auto same_length = [&](const auto& column, const char* key) {
      if (column->size() != n)
        throw_runtime_error(fmt::format("atom_table fields must all have the same length: {} has {}",
                                        key, column_length_detail(column->size(), "name", n, true)));
    };
    same_length(resname, "resname");
    same_length(resid, "resid");
    same_length(mass, "mass");
    same_length(element, "element");
    same_length(chain, chain_key);
    // For columns that may stay absent. They are not filled, so that the system can tell "not
    // given" from given values.
    auto check_count = [&](const auto& column, const char* key) {
      if (column && column->size() != n)
        throw_runtime_error(fmt::format("atom_table.{} must match atom count: {}", key,
                                        column_length_detail(column->size(), "name", n, true)));
    };
    check_count(molid, molid_key);
    check_count(gb, gb_key);
    check_count(parse, parse_key);
    check_count(vdw, vdw_key);
    check_count(charge, "charge");
    check_count(segid, "segid");
    check_count(code, "insertion_code");
    check_count(type, "type");
    check_count(occupancy, "occupancy");
    check_count(b_factor, "b_factor");
    check_count(solvent, "solvent");
    check_count(amber, "amber_types");
    check_count(partial, "bonds_partial");
    // One typing for the whole system: every atom's mark the same.
    const bool amber_types = amber && amber->front();
    if (amber && std::any_of(amber->begin(), amber->end(), [&](bool b) { return b != amber_types; }))
      throw_value_error("atom_table.amber_types must be the same for every atom (the types are "
                        "AMBER's or not)");
    const bool bonds_partial = partial && !partial->empty() && partial->front();
    if (partial &&
        std::any_of(partial->begin(), partial->end(), [&](bool b) { return b != bonds_partial; }))
      throw_value_error("atom_table.bonds_partial must be the same for every atom (the bonds are "
                        "a partial list or not)");
    std::vector<std::uint32_t> ter_after;
    if (ter) {
      for (std::int32_t t : *ter) {
        // The sign is tested first: cast to an unsigned size, a negative index would become a huge
        // number.
        if (t < 0 || static_cast<std::size_t>(t) >= n)
          throw_value_error(fmt::format(
              "atom_table.ter_after entry {} is not an atom index below the atom count {}", t, n));
        ter_after.push_back(static_cast<std::uint32_t>(t));
      }
      // Sorted and without repeats, so [9, 4, 9] becomes [4, 9]; system_from_columns demands
      // ascending indices when such a system is unpickled.
      std::sort(ter_after.begin(), ter_after.end());
      ter_after.erase(std::unique(ter_after.begin(), ter_after.end()), ter_after.end());
    }

    core::StringInterner strings = core::string_interner_new();
    // Interning gives out ids in the order texts arrive, so this has to precede every other use of
    // the interner.
    if (texts)
      for (const std::string& t : *texts) strings.intern(t);
    core::AtomTable atoms;
    atoms.name = intern_upper_all(strings, names);
    atoms.resname = intern_upper_all(strings, *resname);
    // Taken from the names as given, since the interned ones are in upper case and no longer show
    // which were written in lower case.
    atoms.resname_lower = core::resname_lower_flags_of(*resname);
    // Chains as given: A and a, or A and AA, are chains of their own.
    for (const std::string& c : *chain) atoms.chain.push_back(strings.intern(c));
    atoms.element = intern_upper_all(strings, *element);
    if (segid) atoms.segid = intern_upper_all(strings, *segid);
    if (code)  // as given, as the readers keep a file's
      for (const std::string& c : *code) atoms.insertion_code.push_back(strings.intern(c));
    if (type)
      for (const std::string& t : *type) atoms.type.push_back(strings.intern(t));
    // The names as given, beside the upper-cased ones lookups compare.
    atoms.name_given = core::given_case_ids(strings, atoms.name,
                                            [&](std::size_t i) -> std::string_view { return names[i]; });
    atoms.resname_given = core::given_case_ids(
        strings, atoms.resname, [&](std::size_t i) -> std::string_view { return (*resname)[i]; });
    // The moves come after the last length check and the last use of these columns; behind them
    // the locals hold nothing of use.
    atoms.resid = std::move(*resid);
    atoms.mass = std::move(*mass);
    if (charge) atoms.charge = std::move(*charge);
    if (occupancy) atoms.occupancy = std::move(*occupancy);
    if (b_factor) atoms.b_factor = std::move(*b_factor);

    std::optional<std::vector<core::Float4>> pos0;
    // Absent positions leave the optional empty, which is different from a system with zero
    // positions.
    if (!is_absent(positions0)) pos0 = validate_positions0(positions0, n);

    // Takes over the columns, the texts and the positions. No text can be interned through
    // `strings` after this.
    core::System sys = core::system_new(std::move(atoms), std::move(strings), std::move(pos0));
    sys.amber_types = amber_types;
    if (solvent) sys.solvent.assign(solvent->begin(), solvent->end());
    sys.bonds_partial = bonds_partial;
    sys.ter_after = std::move(ter_after);
    std::vector<std::uint32_t> mol;
    // Stays empty when no ids were given; that emptiness is what the numbering of molecules
    // further down tests.
    if (molid) mol.assign(molid->begin(), molid->end());
    sys.positions0_cell = py_table_cell(table, "PySystem.from_arrays()");
    core::system_clear_named_water_sites(sys);
    unwrap(core::system_set_bonds(sys, bonds, mol));
    // Without ids given, bonds (a full list, or a partial one, or none of a
    // PDB) number the molecules as a file's reader numbers them.
    if (mol.empty() && (sys.bonds_partial || !sys.bonds.empty()))
      sys.molecule_id = core::system_molecules(sys, core::system_positions0_view(sys));
    // An absent radius column is passed on as an empty one.
    unwrap(core::system_set_gb_radius(sys, gb ? *gb : std::vector<float>{}));
    unwrap(core::system_set_parse_radius(sys, parse ? *parse : std::vector<float>{}));
    unwrap(core::system_set_vdw_radius(sys, vdw ? *vdw : std::vector<float>{}));
    unwrap(core::system_check_positions0(sys));
    // Only for a table a caller gave: a restored system (one with texts) stays silent, as does a
    // table with a cell key, whatever its value.
    if (!texts && sys.positions0 && !table_has(table, "cell")) warn_unlinked_without_cell(sys);
    return create_instance<PySystemClass>(SystemPayload{UseCell<core::System>(std::move(sys))});
  }
}

PyObject* system_from_arrays(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"atom_table", true}, {"positions0", false}}};
    auto a = bind("PySystem.from_arrays()", params, args, kw);
    // No texts are passed, which marks the table as a caller's own: ids are given out afresh and
    // the warning about a missing cell may be shown.
    return system_from_table(a[0], a[1], nullptr);
  });
}

PyObject* system_n_atoms(PyObject* self, PyObject*) {
  return guard([&] {
    auto u = use_instance<PySystemClass>(self);
    auto s = u->system.shared();
    return make_uint(s->n_atoms());
  });
}

// Turns interned ids back into texts, one per id. An id without a text becomes an empty string, so
// the list keeps one entry per atom.
Ref str_list(const core::System& s, const std::vector<std::uint32_t>& ids) {
  Ref l = checked(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto t = s.strings.text_of(ids[i]);
    // PyList_SET_ITEM takes over the reference, hence the release(). Should an item fail to be
    // made, the remaining slots are null, which the list's own cleanup allows.
    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), make_str(t ? *t : "").release());
  }
  return l;
}

// The Python type follows the C++ one: a float for floating values, otherwise an int made from the
// signed or the unsigned value.
template <class T>
Ref num_list(const std::vector<T>& v) {
  Ref l = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    Ref item;
    if constexpr (std::is_floating_point_v<T>)
      item = make_float(v[i]);
    else if constexpr (std::is_signed_v<T>)
      item = make_int(v[i]);
    else
      item = make_uint(v[i]);
    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return l;
}

// The atom table as a dict; `aliases` adds each column's other names
// (chain_id, gb_radii …), which a pickle leaves out.
Ref atom_table_dict(const core::System& sys, bool aliases) {
  Ref d = checked(PyDict_New());
  // The names as the source gave them.
  const auto& name = sys.atoms.name_given.empty() ? sys.atoms.name : sys.atoms.name_given;
  // An empty *_given column means that there is no separate spelling, so the upper-cased names
  // serve for both.
  const auto& resname =
      sys.atoms.resname_given.empty() ? sys.atoms.resname : sys.atoms.resname_given;
  dict_set(d.get(), "name", str_list(sys, name));
  dict_set(d.get(), "resname", str_list(sys, resname));
  dict_set(d.get(), "resid", num_list(sys.atoms.resid));
  dict_set(d.get(), "chain", str_list(sys, sys.atoms.chain));
  // These are the interned numbers of the chain texts, not the texts. Feeding the dict back is
  // still sound, since system_from_table prefers "chain" over "chain_id".
  if (aliases) dict_set(d.get(), "chain_id", num_list(sys.atoms.chain));
  dict_set(d.get(), "element", str_list(sys, sys.atoms.element));
  dict_set(d.get(), "mass", num_list(sys.atoms.mass));
  // The first key is the main one, and the loop stops after it when aliases are not wanted, so the
  // order of this list matters. Each alias gets a list of its own.
  for (const char* k : {"gb_radius", "gb_radii", "radius", "radii"}) {
    dict_set(d.get(), k, num_list(sys.gb_radius));
    if (!aliases) break;
  }
  for (const char* k : {"parse_radius", "parse_radii"}) {
    dict_set(d.get(), k, num_list(sys.parse_radius));
    if (!aliases) break;
  }
  for (const char* k : {"vdw_radius", "vdw_radii"}) {
    dict_set(d.get(), k, num_list(sys.vdw_radius));
    if (!aliases) break;
  }
  for (const char* k : {"molecule_id", "mol_id"}) {
    dict_set(d.get(), k, num_list(sys.molecule_id));
    if (!aliases) break;
  }
  Ref bonds = checked(PyList_New(static_cast<Py_ssize_t>(sys.bonds.size())));
  for (std::size_t i = 0; i < sys.bonds.size(); ++i) {
    // Tuples of two ints are what the first pass of parse_atom_table_bonds takes. PyTuple_Pack
    // adds its own references, so x and y may drop theirs.
    Ref x = make_uint(sys.bonds[i].first), y = make_uint(sys.bonds[i].second);
    PyList_SET_ITEM(bonds.get(), static_cast<Py_ssize_t>(i),
                    check(PyTuple_Pack(2, x.get(), y.get())));
  }
  dict_set(d.get(), "bonds", std::move(bonds));
  // Optional columns: empty lists where the system has none.
  dict_set(d.get(), "charge", num_list(sys.atoms.charge));
  dict_set(d.get(), "segid", str_list(sys, sys.atoms.segid));
  dict_set(d.get(), "insertion_code", str_list(sys, sys.atoms.insertion_code));
  dict_set(d.get(), "type", str_list(sys, sys.atoms.type));
  dict_set(d.get(), "occupancy", num_list(sys.atoms.occupancy));
  dict_set(d.get(), "b_factor", num_list(sys.atoms.b_factor));
  // One mark a system, given as a column: every atom True, or empty.
  Ref amber = checked(PyList_New(sys.amber_types ? static_cast<Py_ssize_t>(sys.atoms.name.size()) : 0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(amber.get()); ++i)
    PyList_SET_ITEM(amber.get(), i, make_bool(true).release());
  // An empty list reads back as an absent column, and an absent column as False, so the mark
  // survives a round trip through from_arrays.
  dict_set(d.get(), "amber_types", std::move(amber));
  Ref solvent = checked(PyList_New(static_cast<Py_ssize_t>(sys.solvent.size())));
  for (std::size_t i = 0; i < sys.solvent.size(); ++i)
    PyList_SET_ITEM(solvent.get(), static_cast<Py_ssize_t>(i),
                    make_bool(sys.solvent[i] != 0).release());
  dict_set(d.get(), "solvent", std::move(solvent));
  // A PDB's: its bonds a partial list (one mark a system, as amber_types),
  // its TER records (the atom before each).
  Ref partial =
      checked(PyList_New(sys.bonds_partial ? static_cast<Py_ssize_t>(sys.atoms.name.size()) : 0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(partial.get()); ++i)
    PyList_SET_ITEM(partial.get(), i, make_bool(true).release());
  dict_set(d.get(), "bonds_partial", std::move(partial));
  dict_set(d.get(), "ter_after", num_list(sys.ter_after));
  // The reference positions' cell; a topology's own box where the system
  // has no positions of its own (a prmtop's BOX_DIMENSIONS).
  std::optional<std::array<float, 9>> cell = sys.positions0_cell;
  // The topology's box is used only for a system without positions: for one that has them, a
  // missing cell has to stay visible as missing.
  if (!cell && !sys.positions0) cell = box_cell_rows(topology_box_of(sys).box);
  dict_set(d.get(), "cell", py_cell_value(cell));
  return d;
}

PyObject* system_atom_table(PyObject* self, PyObject*) {
  return guard([&] {
    auto u = use_instance<PySystemClass>(self);
    auto s = u->system.shared();
    return atom_table_dict(*s, true);
  });
}

PyObject* system_positions0(PyObject* self, PyObject*) {
  return guard([&]() -> Ref {
    auto u = use_instance<PySystemClass>(self);
    auto s = u->system.shared();
    // None tells that the system has no positions; an empty array would mean zero atoms.
    if (!s->positions0) return Ref::borrow(Py_None);
    const auto& p = *s->positions0;
    std::vector<float> out;
    out.reserve(p.size() * 3);
    // Hands out x, y and z only. The fourth lane is left behind here, while system_reduce keeps
    // it.
    for (const auto& r : p) {
      out.push_back(r.x);
      out.push_back(r.y);
      out.push_back(r.z);
    }
    return vec_to_array(std::move(out), {static_cast<std::int64_t>(p.size()), 3});
  });
}

}  // namespace

namespace {

// A 64-bit hash over the bytes, wrapping on overflow. It serves as a quick test for inequality;
// check_selection_system still compares the names themselves when two hashes agree.
std::uint64_t names_hash(std::string_view names) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  // The bytes are read as unsigned: as signed chars, those from 0x80 up would be sign-extended and
  // alter the upper bits of the hash.
  for (unsigned char c : names) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Two names of one atom agree when equal, when either system has none, or
// when the shorter is a full name of a narrower format (4 characters or
// more) that begins the longer.
bool names_agree(std::string_view a, std::string_view b) {
  // An empty name says nothing against the other, so it agrees with every name.
  if (a == b || a.empty() || b.empty()) return true;
  if (a.size() > b.size()) std::swap(a, b);
  // "HG21" agrees with "HG211", of which it is the first four characters; "CA" does not agree with
  // "CAB", because a short name may simply be another atom.
  return a.size() >= 4 && b.starts_with(a);
}

std::string described(std::size_t n, const std::string& source) {
  // Gives "1200 atoms from 'a.pdb'", or just "1200 atoms" when the source is not known.
  return fmt::format("{} atoms{}", n, source.empty() ? "" : " from '" + source + "'");
}

}  // namespace

std::shared_ptr<const SystemStamp> stamp_from(std::size_t n_atoms, std::string names,
                                              std::string source) {
  auto st = std::make_shared<SystemStamp>();
  st->n_atoms = n_atoms;
  // The hash has to be taken before the names are moved away on the next line.
  st->hash = names_hash(names);
  st->names = std::move(names);
  st->source = std::move(source);
  return st;
}

// Builds the stamp on the first request and keeps it in the payload, so the selections made on one
// system share one object and can be matched by pointer. This rests on the atom names not changing
// afterwards.
std::shared_ptr<const SystemStamp> system_stamp(SystemPayload& system) {
  if (!system.stamp) {
    auto s = system.system.shared();
    std::string names;
    for (auto id : s->atoms.name) {
      names += s->text_or_empty(id);
      // The closing NUL keeps the borders between names: "CA", "B" and "C", "AB" would otherwise
      // join to the same text. check_selection_system splits the names at it.
      names += '\0';
    }
    system.stamp = stamp_from(s->n_atoms(), std::move(names), system.source_path);
  }
  return system.stamp;
}

// Passes a selection without a stamp, then one whose stamp is the same object, then one with equal
// names, and only then looks atom by atom. Systems read from different files therefore match as
// long as their counts are equal and their names agree.
void check_selection_system(const char* plan, const SelectionPayload& sel, SystemPayload& system) {
  if (!sel.made_on) return;
  const auto here = system_stamp(system);
  const SystemStamp& there = *sel.made_on;
  // The pointer test settles the common case at once. The hash comes before the names so that long
  // texts are compared only when they are likely to be equal.
  if (here == sel.made_on || (here->hash == there.hash && here->names == there.names)) return;
  const std::string what =
      sel.text == "__indices__" ? std::string("select_indices()") : "'" + sel.text + "'";
  const char* why = ": a plan runs on the system its selections were made on";
  // With different counts the names could not be paired by index, so this is refused before the
  // walk.
  if (here->n_atoms != there.n_atoms)
    throw_value_error(fmt::format("{}: the selection {} was made on a system of {}, not on the run's system of {}{}",
                                  plan, what, described(there.n_atoms, there.source),
                                  described(here->n_atoms, here->source), why));
  std::string_view a = there.names, b = here->names;
  // Walks both texts in step, one name an atom. From "CA\0CB\0" it takes "CA" and drops three
  // characters, leaving "CB\0"; after the last name the view is empty and the loop ends.
  for (std::size_t i = 0; !a.empty() && !b.empty(); ++i) {
    const std::string_view na = a.substr(0, a.find('\0')), nb = b.substr(0, b.find('\0'));
    if (!names_agree(na, nb))
      throw_value_error(fmt::format(
          "{}: the selection {} was made on a system of {}, whose atom {} is '{}', not on the "
          "run's system of {}, whose atom {} is '{}'{}",
          plan, what, described(there.n_atoms, there.source), i, na,
          described(here->n_atoms, here->source), i, nb, why));
    // The min covers a text whose last name lacks its NUL, where dropping one character more than
    // remains would be out of range.
    a.remove_prefix(std::min(a.size(), na.size() + 1));
    b.remove_prefix(std::min(b.size(), nb.size() + 1));
  }
}

namespace {

PyObject* system_select(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"expr", true}}};
    auto a = bind("PySystem.select()", params, args, kw);
    std::string expr = arg_req("expr", a[0], to_string);
    auto u = use_instance<PySystemClass>(self);
    // The exclusive hold ends with this lambda. It has to be gone before system_stamp asks the
    // same system for a shared one, and before a warning can run Python code.
    core::Selection sel = [&] {
      auto s = u->system.exclusive();
      return unwrap(core::system_select(*s, expr));
    }();
    if (!sel.note.empty()) warn_user(sel.note);
    // The stamp ties the selection to the atom names of this system, which check_selection_system
    // compares before a run.
    return create_instance<PySelectionClass>(SelectionPayload(std::move(sel), system_stamp(*u)));
  });
}

PyObject* system_select_indices(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"indices", true}}};
    auto a = bind("PySystem.select_indices()", params, args, kw);
    // The indices are not compared with the atom count here, and the selection gets no stamp, so
    // check_selection_system lets it pass on any system.
    std::vector<std::uint32_t> idx = arg_req("indices", a[0], to_u32_vec);
    auto u = use_instance<PySystemClass>(self);
    // Atom numbers as given, which name no system: runs check only that
    // the system holds them.
    return create_instance<PySelectionClass>(
        SelectionPayload(core::selection_from_indices("__indices__", std::move(idx))));
  });
}

PyObject* selection_indices(PyObject* self, void*) {
  return guard([&] {
    auto u = use_instance<PySelectionClass>(self);
    const auto& idx = *u->indices;
    Ref l = checked(PyList_New(static_cast<Py_ssize_t>(idx.size())));
    for (std::size_t i = 0; i < idx.size(); ++i)
      PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), make_uint(idx[i]).release());
    return l;
  });
}

// The bytes of a vector's or array's values.
template <class C>
Ref raw_bytes(const C& v) {
  // The bytes are in the machine's own order and layout, and raw_values reads them back in the
  // same way. An empty vector gives an empty bytes object.
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                           static_cast<Py_ssize_t>(v.size() * sizeof(v[0]))));
}

// A system pickles as its columns' raw values (texts by their interned ids),
// its reference positions with all four lanes, and its interned texts in id
// order: a copy of memory each way, where lists of Python objects cost
// about half a microsecond an atom to make and as much to read.
PyObject* system_reduce(PyObject* self, PyObject*) {
  // Columns written without a condition are required by system_from_columns; those written under a
  // condition are looked up there before use. A new column has to be of the second sort, or states
  // pickled before it could no longer be read.
  return guard([&]() -> Ref {
    auto u = use_instance<PySystemClass>(self);
    auto s = u->system.shared();
    const core::AtomTable& a = s->atoms;
    Ref cols = checked(PyDict_New());
    // Text columns go out as interned ids, which mean something only together with the list of
    // texts stored in the same state.
    dict_set(cols.get(), "name", raw_bytes(a.name));
    dict_set(cols.get(), "resname", raw_bytes(a.resname));
    dict_set(cols.get(), "resid", raw_bytes(a.resid));
    dict_set(cols.get(), "chain", raw_bytes(a.chain));
    dict_set(cols.get(), "element", raw_bytes(a.element));
    dict_set(cols.get(), "mass", raw_bytes(a.mass));
    dict_set(cols.get(), "charge", raw_bytes(a.charge));
    dict_set(cols.get(), "segid", raw_bytes(a.segid));
    dict_set(cols.get(), "insertion_code", raw_bytes(a.insertion_code));
    dict_set(cols.get(), "type", raw_bytes(a.type));
    // Earlier pickles, and systems of other files, hold neither.
    if (!a.occupancy.empty()) dict_set(cols.get(), "occupancy", raw_bytes(a.occupancy));
    if (!a.b_factor.empty()) dict_set(cols.get(), "b_factor", raw_bytes(a.b_factor));
    // Earlier pickles, and systems of upper-case names, hold no such column.
    if (!a.resname_lower.empty()) dict_set(cols.get(), "resname_lower", raw_bytes(a.resname_lower));
    // Earlier pickles, and systems of names in upper case, hold neither.
    if (!a.name_given.empty()) dict_set(cols.get(), "name_given", raw_bytes(a.name_given));
    if (!a.resname_given.empty()) dict_set(cols.get(), "resname_given", raw_bytes(a.resname_given));
    dict_set(cols.get(), "gb_radius", raw_bytes(s->gb_radius));
    dict_set(cols.get(), "parse_radius", raw_bytes(s->parse_radius));
    dict_set(cols.get(), "vdw_radius", raw_bytes(s->vdw_radius));
    dict_set(cols.get(), "molecule_id", raw_bytes(s->molecule_id));
    std::vector<std::uint32_t> bonds;
    bonds.reserve(s->bonds.size() * 2);
    // The pairs are laid out flat: bonds (0, 1) and (1, 2) become 0, 1, 1, 2.
    for (const auto& b : s->bonds) bonds.insert(bonds.end(), {b.first, b.second});
    dict_set(cols.get(), "bonds", raw_bytes(bonds));
    // Three states are kept: True, False, and no key at all where it is not known whether there is
    // a box.
    if (s->has_box) dict_set(cols.get(), "has_box", Ref::borrow(*s->has_box ? Py_True : Py_False));
    // Earlier pickles, and systems of other files, hold neither.
    if (s->amber_types) dict_set(cols.get(), "amber_types", Ref::borrow(Py_True));
    if (!s->solvent.empty()) dict_set(cols.get(), "solvent", raw_bytes(s->solvent));
    if (s->bonds_partial) dict_set(cols.get(), "bonds_partial", Ref::borrow(Py_True));
    if (!s->ter_after.empty()) dict_set(cols.get(), "ter_after", raw_bytes(s->ter_after));
    if (s->topology_box) dict_set(cols.get(), "topology_box", raw_bytes(*s->topology_box));
    if (s->positions0_cell) dict_set(cols.get(), "positions0_cell", raw_bytes(*s->positions0_cell));
    Ref pos = Ref::borrow(Py_None);
    if (s->positions0) {
      std::vector<float> v;
      v.reserve(s->positions0->size() * 4);
      for (const auto& r : *s->positions0) v.insert(v.end(), {r.x, r.y, r.z, r.w});
      pos = raw_bytes(v);
    }
    // The list is in id order, so a text's place in it is the number the columns hold.
    Ref texts = string_list(s->strings.texts());
    Ref restore = restore_function();
    Ref what = make_str("PySystem");
    Ref n = make_uint(s->n_atoms());
    // The leading name tells the restore function which kind of object the rest describes.
    Ref state =
        checked(PyTuple_Pack(5, what.get(), n.get(), cols.get(), pos.get(), texts.get()));
    // The form pickle expects of __reduce__: a callable and the tuple of its arguments.
    return checked(PyTuple_Pack(2, restore.get(), state.get()));
  });
}

PyObject* selection_reduce(PyObject* self, PyObject*) {
  return guard([&]() -> Ref {
    auto u = use_instance<PySelectionClass>(self);
    // Its indices as raw values: a list of Python ints costs a millisecond
    // or more each way for tens of thousands of atoms.
    Ref indices = raw_bytes(*u->indices);
    Ref text = make_str(u->text);
    Ref restore = restore_function();
    Ref what = make_str("PySelection");
    Ref state;
    if (u->made_on) {
      // The system it was made on travels with it: (atoms, names, file).
      Ref n = make_uint(u->made_on->n_atoms);
      // Stored as bytes, which keeps the NULs between the names and needs no decoding. The hash is
      // not stored, as stamp_from works it out again.
      Ref names = checked(PyBytes_FromStringAndSize(
          u->made_on->names.data(), static_cast<Py_ssize_t>(u->made_on->names.size())));
      Ref source = make_str(u->made_on->source);
      Ref made_on = checked(PyTuple_Pack(3, n.get(), names.get(), source.get()));
      state = checked(PyTuple_Pack(4, what.get(), text.get(), indices.get(), made_on.get()));
    } else {
      // A selection without a stamp has a shorter state, and the missing last item becomes a
      // selection that is not tied to a system.
      state = checked(PyTuple_Pack(3, what.get(), text.get(), indices.get()));
    }
    return checked(PyTuple_Pack(2, restore.get(), state.get()));
  });
}

}  // namespace

// Restores from a state that holds an atom table, where system_from_columns takes raw columns. The
// texts are handed on even when there are none, since a non-null pointer marks a restored system.
Ref system_from_state(PyObject* table, PyObject* positions0, PyObject* texts) {
  std::vector<std::string> t = with_arg("texts", [&] { return to_string_vec(texts); });
  return checked(system_from_table(table, positions0, &t));
}

namespace {

// It does not return, so the checks that call it need no else branch: the code after them can rely
// on what was tested.
[[noreturn]] void damaged_state(const std::string& why) {
  throw_value_error("_restore(): not the state of a pickled PySystem: " + why);
}

// The raw values of a column, as many as it holds.
template <class T>
std::vector<T> raw_values(PyObject* cols, const char* key) {
  // The reference is borrowed from the dict, so it is not released here, and it stays valid while
  // the dict holds the value.
  PyObject* v = PyDict_GetItemString(cols, key);
  if (!v || !PyBytes_Check(v)) damaged_state(fmt::format("column '{}' is missing", key));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(v));
  // Ten bytes, for example, are not a whole number of four-byte values; dividing would silently
  // drop the last two.
  if (size % sizeof(T))
    damaged_state(fmt::format("column '{}' holds {} bytes, not whole values", key, size));
  std::vector<T> out(size / sizeof(T));
  // Skipped for an empty column, where the vector's data pointer may be null.
  if (size) std::memcpy(out.data(), PyBytes_AS_STRING(v), size);
  return out;
}

// A fixed count of floats (a box, a cell), or none where the state holds
// no such key.
template <std::size_t N>
std::optional<std::array<float, N>> raw_floats(PyObject* cols, const char* key) {
  // A missing key gives no value, whereas a key with the wrong number of floats is a damaged
  // state.
  if (!PyDict_GetItemString(cols, key)) return std::nullopt;
  const std::vector<float> v = raw_values<float>(cols, key);
  if (v.size() != N) damaged_state(fmt::format("its {} is not {} values", key, N));
  std::array<float, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// A column of `n` values, or of none where it is `optional`.
template <class T>
std::vector<T> raw_column(PyObject* cols, const char* key, std::size_t n, bool optional) {
  std::vector<T> out = raw_values<T>(cols, key);
  // Being optional excuses an empty column, not a short one: 5 values for 6 atoms are refused
  // either way.
  if (out.size() != n && !(optional && out.empty()))
    damaged_state(fmt::format("column '{}' holds {} values for {} atoms", key, out.size(), n));
  return out;
}

}  // namespace

// The compact state: the system made again by the calls a file's reader
// makes, so that it equals one restored from its atom table.
Ref system_from_columns(PyObject* count, PyObject* cols, PyObject* positions0, PyObject* texts) {
  // The types are tested before anything is read, because the dict and bytes functions used below
  // expect objects of the right type.
  if (!PyLong_Check(count) || !PyDict_Check(cols) || !PyList_Check(texts))
    damaged_state("a system's state is (atoms, columns, positions, texts)");
  const std::size_t n = to_u64(count);
  std::vector<std::string> t = with_arg("texts", [&] { return to_string_vec(texts); });
  core::StringInterner strings = core::string_interner_new();
  // Maps the ids of the pickled state to those of the new interner, so the columns stay right even
  // where the new interner numbers a text differently.
  std::vector<std::uint32_t> id_of(t.size());
  for (std::size_t k = 0; k < t.size(); ++k) id_of[k] = strings.intern(t[k]);
  auto texts_column = [&](const char* key, bool optional) {
    std::vector<std::uint32_t> ids = raw_column<std::uint32_t>(cols, key, n, optional);
    for (std::uint32_t& id : ids) {
      // Tested before the lookup: a damaged state could hold any number here, and the index would
      // run past the end of id_of.
      if (id >= id_of.size()) damaged_state(fmt::format("column '{}' names an unknown text", key));
      id = id_of[id];
    }
    return ids;
  };
  core::AtomTable atoms;
  atoms.name = texts_column("name", false);
  atoms.resname = texts_column("resname", false);
  atoms.chain = texts_column("chain", false);
  atoms.element = texts_column("element", false);
  // From here on a column may be empty, as system_reduce writes it so for a system that lacks it;
  // the four above need one id per atom.
  atoms.segid = texts_column("segid", true);
  atoms.insertion_code = texts_column("insertion_code", true);
  atoms.type = texts_column("type", true);
  if (PyDict_GetItemString(cols, "resname_lower"))
    atoms.resname_lower = raw_column<std::uint8_t>(cols, "resname_lower", n, false);
  // These keys are written only when the column holds something, so a key that is present must
  // have a full column, hence `false` for optional.
  for (auto [key, column] :
       {std::pair{"name_given", &atoms.name_given}, {"resname_given", &atoms.resname_given}})
    if (PyDict_GetItemString(cols, key)) *column = texts_column(key, false);
  atoms.resid = raw_column<std::int32_t>(cols, "resid", n, false);
  atoms.mass = raw_column<float>(cols, "mass", n, false);
  atoms.charge = raw_column<float>(cols, "charge", n, true);
  for (auto [key, column] : {std::pair{"occupancy", &atoms.occupancy}, {"b_factor", &atoms.b_factor}})
    if (PyDict_GetItemString(cols, key)) *column = raw_column<float>(cols, key, n, false);
  std::optional<std::vector<core::Float4>> pos0;
  // Either None or exactly four floats an atom: 10 atoms take 160 bytes. The size is settled
  // before the copy.
  if (positions0 != Py_None) {
    if (!PyBytes_Check(positions0) ||
        static_cast<std::size_t>(PyBytes_GET_SIZE(positions0)) != n * 4 * sizeof(float))
      damaged_state(fmt::format("its positions are not 4 floats for each of {} atoms", n));
    std::vector<float> v(n * 4);
    if (n) std::memcpy(v.data(), PyBytes_AS_STRING(positions0), n * 4 * sizeof(float));
    pos0.emplace(n);
    for (std::size_t i = 0; i < n; ++i)
      (*pos0)[i] = core::Float4{v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]};
  }
  std::vector<std::uint32_t> flat = raw_values<std::uint32_t>(cols, "bonds");
  // An odd count would leave an index without its partner.
  if (flat.size() % 2) damaged_state("its bonds are not pairs");
  std::vector<std::pair<std::size_t, std::size_t>> bonds(flat.size() / 2);
  for (std::size_t b = 0; b < bonds.size(); ++b) bonds[b] = {flat[2 * b], flat[2 * b + 1]};
  // An empty column means that the system had no molecule ids; a filled one is used as recorded.
  std::vector<std::uint32_t> mol = raw_column<std::uint32_t>(cols, "molecule_id", n, true);
  std::vector<float> gb = raw_column<float>(cols, "gb_radius", n, true);
  std::vector<float> parse = raw_column<float>(cols, "parse_radius", n, true);
  std::vector<float> vdw = raw_column<float>(cols, "vdw_radius", n, true);

  // Stays empty when the key is missing, which keeps "not known" apart from False.
  std::optional<bool> has_box;
  if (PyObject* b = PyDict_GetItemString(cols, "has_box")) {
    if (!PyBool_Check(b)) damaged_state("its has_box is not a bool");
    has_box = b == Py_True;
  }

  // system_reduce writes this key only for a True mark, so a missing one means False. The same
  // holds for bonds_partial below.
  bool amber_types = false;
  if (PyObject* b = PyDict_GetItemString(cols, "amber_types")) {
    if (!PyBool_Check(b)) damaged_state("its amber_types is not a bool");
    amber_types = b == Py_True;
  }
  std::vector<std::uint8_t> solvent;
  if (PyDict_GetItemString(cols, "solvent"))
    solvent = raw_column<std::uint8_t>(cols, "solvent", n, false);
  bool bonds_partial = false;
  if (PyObject* b = PyDict_GetItemString(cols, "bonds_partial")) {
    if (!PyBool_Check(b)) damaged_state("its bonds_partial is not a bool");
    bonds_partial = b == Py_True;
  }
  std::vector<std::uint32_t> ter_after;
  if (PyDict_GetItemString(cols, "ter_after")) {
    ter_after = raw_values<std::uint32_t>(cols, "ter_after");
    // Once the order is established the last entry is the largest, so testing that one against the
    // atom count covers them all. The order has to be tested first.
    if (!std::is_sorted(ter_after.begin(), ter_after.end()) ||
        (!ter_after.empty() && ter_after.back() >= n))
      damaged_state("its ter_after are not ascending atom indices");
  }

  // Earlier pickles hold no topology box; they, and systems of files
  // without a cell, hold no positions0_cell.
  const auto topology_box = raw_floats<6>(cols, "topology_box");
  const auto positions0_cell = raw_floats<9>(cols, "positions0_cell");

  // The columns, texts and positions are moved in here, after the last text has been interned.
  core::System sys = core::system_new(std::move(atoms), std::move(strings), std::move(pos0));
  sys.has_box = has_box;
  sys.topology_box = topology_box;
  sys.positions0_cell = positions0_cell;
  sys.amber_types = amber_types;
  sys.solvent = std::move(solvent);
  sys.bonds_partial = bonds_partial;
  sys.ter_after = std::move(ter_after);
  // Unlike system_from_table, this does not work out molecules from the bonds: the ids are taken
  // from the state, so a restored system keeps the numbering it had.
  unwrap(core::system_set_bonds(sys, bonds, mol));
  unwrap(core::system_set_gb_radius(sys, gb));
  unwrap(core::system_set_parse_radius(sys, parse));
  unwrap(core::system_set_vdw_radius(sys, vdw));
  // Comes last, when the cell, the bonds and the radii are in place; an error here refuses the
  // whole state.
  unwrap(core::system_check_positions0(sys));
  return checked(
      create_instance<PySystemClass>(SystemPayload{UseCell<core::System>(std::move(sys))}));
}

// Accepts both forms that selection_reduce writes: `made_on` is null or None for a selection that
// was not tied to a system.
Ref selection_from_state(PyObject* text, PyObject* indices, PyObject* made_on) {
  std::string t = with_arg("text", [&] { return to_string(text); });
  std::vector<std::uint32_t> idx = with_arg("indices", [&] {
    if (!PyBytes_Check(indices)) return to_u32_vec(indices);  // made before the raw form
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(indices));
    // Bytes left over after the last whole index mean a damaged state.
    if (size % sizeof(std::uint32_t))
      throw_value_error("_restore(): not the state of a pickled PySelection: its indices "
                        "are not whole values");
    std::vector<std::uint32_t> out(size / sizeof(std::uint32_t));
    if (size) std::memcpy(out.data(), PyBytes_AS_STRING(indices), size);
    return out;
  });
  std::shared_ptr<const SystemStamp> stamp;
  // The names must be bytes because they are read by their raw length, NULs included; the count
  // and the file are checked by their conversions below.
  if (made_on && made_on != Py_None) {
    if (!PyTuple_Check(made_on) || PyTuple_GET_SIZE(made_on) != 3 ||
        !PyBytes_Check(PyTuple_GET_ITEM(made_on, 1)))
      throw_value_error("_restore(): not the state of a pickled PySelection: its system is not "
                        "(atoms, names, file)");
    PyObject* names = PyTuple_GET_ITEM(made_on, 1);
    // The stamp is a new object, so a restored selection is matched with its system by hash and
    // names and not by pointer.
    stamp = stamp_from(
        with_arg("atoms", [&] { return static_cast<std::size_t>(to_u64(PyTuple_GET_ITEM(made_on, 0))); }),
        std::string(PyBytes_AS_STRING(names), static_cast<std::size_t>(PyBytes_GET_SIZE(names))),
        with_arg("file", [&] { return to_string(PyTuple_GET_ITEM(made_on, 2)); }));
  }
  return checked(create_instance<PySelectionClass>(
      SelectionPayload(core::selection_from_indices(std::move(t), std::move(idx)), std::move(stamp))));
}

// Declared here because the method table below takes its address.
PyObject* system_from_file(PyObject*, PyObject* args, PyObject* kw);

PyMethodDef* PySystemClass::methods() {
  // The table is static since the type refers to it throughout its life. METH_STATIC functions get
  // no instance, which is why from_file and from_arrays leave their first parameter unnamed.
  static PyMethodDef m[] = {
      {"from_file", KWFN(system_from_file), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
       "from_file(path, format=None)\n--\n\n"},
      {"from_arrays", KWFN(system_from_arrays), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
       "from_arrays(atom_table, positions0=None)\n--\n\n"},
      {"select", KWFN(system_select), METH_VARARGS | METH_KEYWORDS, "select($self, expr)\n--\n\n"},
      {"select_indices", KWFN(system_select_indices), METH_VARARGS | METH_KEYWORDS,
       "select_indices($self, indices)\n--\n\n"},
      {"n_atoms", &system_n_atoms, METH_NOARGS, "n_atoms($self)\n--\n\n"},
      {"atom_table", &system_atom_table, METH_NOARGS, "atom_table($self)\n--\n\n"},
      {"positions0", &system_positions0, METH_NOARGS, "positions0($self)\n--\n\n"},
      {"__reduce__", &system_reduce, METH_NOARGS, nullptr},
      {nullptr, nullptr, 0, nullptr}};
  return m;
}

PyMethodDef* PySelectionClass::methods() {
  static PyMethodDef m[] = {{"__reduce__", &selection_reduce, METH_NOARGS, nullptr},
                            {nullptr, nullptr, 0, nullptr}};
  return m;
}

PyGetSetDef* PySelectionClass::getset() {
  // No setter is given, so assigning to `indices` from Python raises an AttributeError.
  static PyGetSetDef g[] = {{"indices", &selection_indices, nullptr, nullptr, nullptr},
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};
  return g;
}

}  // namespace sylo::py
