// The compiled core of the sylo_py package (sylo_py._core): created once per
// process, filled in a fixed order; the package takes every name from it.
#include <dlfcn.h>

#include <filesystem>
#include <optional>
#include <string>

#include "binding/api_docs.hpp"
#include "binding/module.hpp"
#include "kelm/pack/registry.hpp"
#include "sylo/io/tng.hpp"
#include "registry.hpp"
#include "run/split.hpp"

namespace sylo::py {
namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "sylo_py._core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
ModuleOwner g_owner;

// The programs and data the package ships sit in its folder sylo_py_data,
// beside the core: the libraries below are told where, once, before
// anything runs.
void tell_libraries_where_data_is() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&tell_libraries_where_data_is), &info) == 0 ||
      !info.dli_fname || !*info.dli_fname)
    return;
  std::error_code ec;
  const std::filesystem::path data =
      std::filesystem::weakly_canonical(info.dli_fname, ec).parent_path() / "sylo_py_data";
  sylo::io::io_tng_set_decoder_program((data / "tng_decode").string());
  sylo::io::io_tng_set_wait_hooks(
      {&release_lock_for_wait, &take_lock_after_wait, &interrupted_during_wait});
  kelm::pack::agent::set_pack_data_dir((data / "pack").string());
}

// The reference texts go in first: every type and function made after
// takes its docstring from them.
void document_module(PyObject* m) {
  install_api_docs(api_doc_table());
  if (std::optional<std::string> doc = api_doc_body("sylo_py"))
    if (PyObject_SetAttrString(m, "__doc__", make_str(*doc).get()) < 0) throw PyErrSet{};
}

void py_module_init(PyObject* m) {
  document_module(m);
  tell_libraries_where_data_is();
  py_module_add(m, "__build_profile__", make_str("release"));
  py_module_add(m, "__cuda_enabled__", make_bool(false));
  // The exception of an internal fault, for `except sylo_py.PanicException`.
  PyObject* panic = panic_type();
  if (!panic) throw PyErrSet{};
  py_module_add(m, "PanicException", Ref::borrow(panic));
  py_register_io(m);
  py_register_structure(m);
  py_register_geometry(m);
  register_transform_classes(m);
  py_register_correlation(m);
  py_register_analysis(m);
  py_register_pack(m);
  py_register_contract(m);
  register_qm_cli(m);
  register_split_functions(m);
}

}  // namespace
}  // namespace sylo::py

PyMODINIT_FUNC PyInit__core(void) {
  return sylo::py::module_entry(sylo::py::g_owner, &sylo::py::g_module_def,
                                &sylo::py::py_module_init);
}
