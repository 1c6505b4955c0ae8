// PySystem and PySelection representations.
#include "binding/converters.hpp"
#include "io/classes.hpp"
#include "io/repr_text.hpp"

namespace sylo::py {

namespace {

// Residues as the file parts them (system_residue_index); chains as runs of
// one chain id.
std::pair<std::size_t, std::size_t> residues_and_chains(const core::System& sys) {
  const auto& a = sys.atoms;
  const std::size_t n = sys.n_atoms();
  std::size_t chains = 0;
  // Counts one chain at atom 0 and one wherever the id differs from the atom before, so the ids A
  // A B A give 3 chains, not 2. The i == 0 test comes first and keeps chain[i - 1] from reading
  // before the array.
  for (std::size_t i = 0; i < n; ++i) chains += i == 0 || a.chain[i] != a.chain[i - 1];
  const auto residue = core::system_residue_index(sys);
  // The last residue index plus one is the count, which relies on indices that start at 0 and do
  // not fall along the atoms. An empty system gives 0 instead of calling back() on an empty
  // vector.
  return {residue.empty() ? 0 : residue.back() + 1, chains};
}

PyObject* system_repr(PyObject* self) {
  return guard([&] {
    auto s = use_instance_even_closed<PySystemClass>(self);
    // Counts only: fine while a run holds the system.
    const core::System& sys = s->system.unguarded();
    const auto [residues, chains] = residues_and_chains(sys);
    std::string text = fmt::format("<PySystem with {}, {}, {}", counted(sys.n_atoms(), "atom"),
                                   counted(residues, "residue"), counted(chains, "chain"));
    // An empty source path drops the "from" part; the closing bracket is added in either case.
    if (!s->source_path.empty()) text += " from " + quoted_path(s->source_path);
    return make_str(text + ">");
  });
}

PyObject* selection_repr(PyObject* self) {
  return guard([&] {
    auto s = use_instance_even_closed<PySelectionClass>(self);
    return make_str(
        fmt::format("<PySelection {} with {}>", quoted_path(s->text), counted(s->size(), "atom")));
  });
}

}  // namespace

void PySystemClass::type_slots(std::vector<PyType_Slot>& slots) {
  slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&system_repr)});
}
void PySelectionClass::type_slots(std::vector<PyType_Slot>& slots) {
  slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&selection_repr)});
}

}  // namespace sylo::py
