// The reference text of the public names: numpydoc bodies kept outside the
// sources (sylo-py/docs/api/*.txt) and compiled into the module as one table.
// Types, methods, properties and functions take their body from it when they
// are made; the text signature in front of a body is the one the code gives.
#pragma once
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sylo::py {

struct ApiDoc {
  std::string_view key;  // "PyRgPlan", "PyRgPlan.run", "*.finish", "sylo_py"
  std::string_view text;
};

// Defined by the generated source of the module; the test extension has none.
std::span<const ApiDoc> api_doc_table();

// The table the binding reads; empty until a module installs one.
void install_api_docs(std::span<const ApiDoc> table);

// The body for `owner`.`member` (member empty: the name itself). A member
// falls back to the "*.member" text shared by every class, with "{cls}"
// standing for the owner.
std::optional<std::string> api_doc_body(std::string_view owner, std::string_view member = {});

// Gives each entry of a method or property table its body, keeping the text
// signature ("name(sig)\n--\n\n") the entry had. Entries without a body are
// left as they are. The texts live until the process ends.
void attach_api_docs(std::string_view owner, PyMethodDef* methods);
void attach_api_docs(std::string_view owner, PyGetSetDef* getset);
// The same for one function of the module.
void attach_api_doc(PyMethodDef* function);

}  // namespace sylo::py
