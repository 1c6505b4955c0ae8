// The kelm_md_agent_* module functions: argument conversion around the
// contract library, documents handed to Python as dicts.
#include <array>
#include <optional>
#include <set>
#include <string_view>

#include "binding/args.hpp"
#include "binding/json_bridge.hpp"
#include "binding/module.hpp"
#include "contract/agent_ops.hpp"
#include "contract/catalog.hpp"
#include "contract/ops.hpp"
#include "contract/schema.hpp"
#include "kelm/common/json_read.hpp"
#include "registry.hpp"
#include "sylo/core/utf8.hpp"

namespace sylo::py {

namespace {

// A request's NaN, Infinity and -Infinity are read as numbers, for the
// validator to report at their paths; any other fault of the text raises.
kelm::common::JsonValue parse_json_arg(const std::string& text, bool non_finite = false) {
  // Only validate_request passes true for non_finite; with the default, a NaN token in the text is
  // a parse fault and raises, so the other callers need no handling for such numbers.
  auto v = non_finite ? kelm::common::json_parse_non_finite(text) : kelm::common::json_parse(text);
  if (!v) throw_runtime_error(v.error().to_string());
  return std::move(*v);
}

PyObject* contract_catalog(PyObject*, PyObject*) {
  // This entry point and those below do their work inside guard, because a C++ exception must not
  // unwind through the interpreter's C frames; code that can throw belongs inside the lambda.
  // release() gives up the wrapper's ownership, so the returned pointer is the reference the
  // interpreter takes over.
  return guard([&] {
    return py_json_value_to_object(contract::catalog_serialize(contract::catalog_init_once()))
        .release();
  });
}

PyObject* plan_schema(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    // The order of this table fixes the indexes into a below, and the flag marks the arguments a
    // caller must give. Moving or inserting an entry means renumbering the a[...] reads, and
    // changing the signature text in g_contract_functions as well.
    static constexpr std::array<Param, 1> params{{{"name", true}}};
    auto a = bind("kelm_md_agent_plan_schema()", params, args, kw);
    std::string name = arg_req("name", a[0], to_string);
    auto entry = contract::catalog_lookup_entry(name);
    // An unknown name is raised as an error here rather than returned as None, so the dereference
    // below has an entry to work on.
    if (!entry) throw_runtime_error("unknown plan: " + name);
    return py_json_value_to_object(contract::catalog_entry_to_value(*entry)).release();
  });
}

PyObject* capabilities(PyObject*, PyObject*) {
  return guard(
      [&] { return py_json_value_to_object(contract::contract_capabilities()).release(); });
}

PyObject* generate_template(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{
        {{"analysis_name", true}, {"fill_defaults", false}}};
    auto a = bind("kelm_md_agent_generate_template()", params, args, kw);
    std::string name = arg_req("analysis_name", a[0], to_string);
    // Leaving out fill_defaults means false, so the template then holds the analysis name and its
    // required fields, without the optional ones.
    bool fill = arg_or("fill_defaults", a[1], to_bool, false);
    auto doc = contract::contract_generate_template(name, fill);
    // The name comes from the caller and may be of any length, so it goes through capped_value
    // before it is put into the message.
    if (!doc) throw_runtime_error("unknown analysis: " + sylo::core::capped_value(name));
    return py_json_value_to_object(*doc).release();
  });
}

PyObject* normalize_request(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"json", true}, {"strip_unknown", false}}};
    auto a = bind("kelm_md_agent_normalize_request()", params, args, kw);
    std::string text = arg_req("json", a[0], to_string);
    bool strip = arg_or("strip_unknown", a[1], to_bool, false);
    // The text is parsed without the non-finite option, so a NaN here raises, whereas
    // validate_request reports it as an issue in its document.
    auto payload = parse_json_arg(text);
    return py_json_value_to_object(contract::contract_normalize_request(std::move(payload), strip))
        .release();
  });
}

PyObject* validate_request(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"json", true}, {"strict", false}, {"check_selections", false}}};
    auto a = bind("kelm_md_agent_validate_request()", params, args, kw);
    std::string text = arg_req("json", a[0], to_string);
    bool strict = arg_or("strict", a[1], to_bool, false);
    bool check = arg_or("check_selections", a[2], to_bool, false);
    // Passing true lets NaN and the infinities through the parser, so that
    // contract_validate_request can report every one of them with its path instead of failing at
    // the first.
    auto payload = parse_json_arg(text, true);
    return py_json_value_to_object(contract::contract_validate_request(payload, strict, check))
        .release();
  });
}

PyObject* schema(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"kind", false}}};
    auto a = bind("kelm_md_agent_schema()", params, args, kw);
    // With no argument the kind is "request"; the signature text in g_contract_functions repeats
    // this default by hand, so the two have to change together.
    std::string kind = arg_or("kind", a[0], to_string, std::string("request"));
    // The catalog's analysis names are handed in with the kind, so the schema document is built
    // against the current catalog. A failure comes back as text, which is raised unchanged.
    auto doc = contract::contract_schema_document(kind, contract::catalog_analysis_names());
    if (!doc) throw_runtime_error(doc.error());
    return py_json_value_to_object(*doc).release();
  });
}

// Shared body of the validators that take one JSON document and no options. The validator is a
// template argument, so each use is bound at compile time and must have exactly this signature;
// qualname is only passed on to bind. Problems in the document's content are returned in the
// resulting dict, while unreadable text raises.
template <kelm::common::JsonValue (*Validate)(const kelm::common::JsonValue&)>
PyObject* validate(const char* qualname, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"json", true}}};
    auto a = bind(qualname, params, args, kw);
    auto payload = parse_json_arg(arg_req("json", a[0], to_string));
    return py_json_value_to_object(Validate(payload)).release();
  });
}

PyObject* validate_result(PyObject*, PyObject* args, PyObject* kw) {
  return validate<contract::contract_validate_result>("kelm_md_agent_validate_result()", args, kw);
}

PyObject* validate_event(PyObject*, PyObject* args, PyObject* kw) {
  return validate<contract::contract_validate_event>("kelm_md_agent_validate_event()", args, kw);
}

PyObject* render_plots(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"json", true}, {"out_dir", false}}};
    auto a = bind("kelm_md_agent_render_plots()", params, args, kw);
    std::string text = arg_req("json", a[0], to_string);
    auto out_dir = arg_opt("out_dir", a[1], to_path);
    auto payload = parse_json_arg(text);
    // The folder name is copied before out_dir is moved into the call below, since the error path
    // still needs it afterwards. When no folder was given, the call receives an empty optional and
    // "plots" stands in for the name here.
    const std::string dir = out_dir.value_or("plots");
    auto manifest = contract::contract_render_plots(std::move(payload), std::move(out_dir));
    if (!manifest) {
      // This check comes first so that it can raise its own error for the folder; if it returns,
      // the manifest's text is raised as a plain runtime error.
      refuse_uncreatable_folder(dir, manifest.error());
      throw_runtime_error(manifest.error());
    }
    return py_json_value_to_object(*manifest).release();
  });
}

PyObject* lint_selection(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"expr", true}, {"field_type", false}, {"system_path", false}}};
    auto a = bind("kelm_md_agent_lint_selection()", params, args, kw);
    std::string expr = arg_req("expr", a[0], to_string);
    std::string field_type = arg_or("field_type", a[1], to_string, std::string("selection"));
    auto path = arg_opt("system_path", a[2], to_path);
    // The view points into the string held by path, so path has to stay alive and unchanged until
    // the lint call has returned. With no system_path the view stays empty, which tells the lint
    // that there is no structure file.
    std::optional<std::string_view> path_view;
    if (path) path_view = *path;
    return py_json_value_to_object(contract::contract_lint_selection(expr, field_type, path_view))
        .release();
  });
}

PyObject* suggest_analyses(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"goal", true}, {"provided_fields", false}, {"top_n", false}}};
    auto a = bind("kelm_md_agent_suggest_analyses()", params, args, kw);
    std::string goal = arg_req("goal", a[0], to_string);
    auto provided = arg_opt("provided_fields", a[1], to_string_vec);
    std::uint64_t top_n = arg_or("top_n", a[2], to_u64, std::uint64_t{5});
    // A set drops repeated names, so ["a", "a", "b"] counts as two provided fields. When
    // provided_fields is None or left out, the set is simply empty.
    std::set<std::string> names;
    if (provided) names.insert(provided->begin(), provided->end());
    return py_json_value_to_object(contract::contract_suggest_analyses(goal, names, top_n))
        .release();
  });
}

// The interpreter keeps pointers to these entries instead of copying them, so the table needs
// static storage. The "\n--\n\n" ending is what lets Python read each string as a text signature.
// METH_NOARGS functions ignore their second parameter; the others receive positional and keyword
// arguments and go through bind.
PyMethodDef g_contract_functions[] = {
    {"kelm_md_agent_contract_catalog", contract_catalog, METH_NOARGS,
     "kelm_md_agent_contract_catalog()\n--\n\n"},
    {"kelm_md_agent_plan_schema", KWFN(plan_schema), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_plan_schema(name)\n--\n\n"},
    {"kelm_md_agent_capabilities", capabilities, METH_NOARGS,
     "kelm_md_agent_capabilities()\n--\n\n"},
    {"kelm_md_agent_generate_template", KWFN(generate_template), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_generate_template(analysis_name, fill_defaults=False)\n--\n\n"},
    {"kelm_md_agent_normalize_request", KWFN(normalize_request), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_normalize_request(json, strip_unknown=False)\n--\n\n"},
    {"kelm_md_agent_validate_request", KWFN(validate_request), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_validate_request(json, strict=False, check_selections=False)\n--\n\n"},
    {"kelm_md_agent_schema", KWFN(schema), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_schema(kind=\"request\")\n--\n\n"},
    {"kelm_md_agent_validate_result", KWFN(validate_result), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_validate_result(json)\n--\n\n"},
    {"kelm_md_agent_validate_event", KWFN(validate_event), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_validate_event(json)\n--\n\n"},
    {"kelm_md_agent_render_plots", KWFN(render_plots), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_render_plots(json, out_dir=None)\n--\n\n"},
    {"kelm_md_agent_lint_selection", KWFN(lint_selection), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_lint_selection(expr, field_type=\"selection\", system_path=None)\n--\n\n"},
    {"kelm_md_agent_suggest_analyses", KWFN(suggest_analyses), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_suggest_analyses(goal, provided_fields=None, top_n=5)\n--\n\n"},
};

}  // namespace

// The loop walks the whole array, so the table needs no null entry at its end, and a new function
// is registered just by adding its row.
void py_register_contract(PyObject* module) {
  for (auto& f : g_contract_functions) py_module_add_function(module, &f);
}

}  // namespace sylo::py
