// Test-only extension: exercises the binding layer (classes, binder,
// converters, JSON bridge) without the module's real classes.
#include "binding/args.hpp"
#include "binding/classes.hpp"
#include "binding/collections.hpp"
#include "binding/converters.hpp"
#include "binding/json_bridge.hpp"
#include "binding/module.hpp"
#include "binding/numpy.hpp"

#include <thread>

#include "kelm/pack/agent.hpp"
#include "kelm/topology/graph.hpp"
#include "kelm/topology/schema.hpp"
#ifdef SYLO_TESTEXT_CG
#include "kelm/cg/contract/agent.hpp"
#include "kelm/cg/records/build.hpp"
#include "kelm/cg/contract/build_documents.hpp"
#include "kelm/cg/records/fitting_documents.hpp"
#include "kelm/cg/contract/molecule_definition.hpp"
#include "kelm/cg/records/optimization.hpp"
#include "kelm/cg/records/request.hpp"
#include "kelm/cg/contract/schema.hpp"
#include "kelm/cg/records/simulate.hpp"
#include "kelm/cg/geometry/area_kernels.hpp"
#include "kelm/cg/membrane/confinement.hpp"
#include "kelm/cg/membrane/protein_inset.hpp"
#include "kelm/cg/geometry/hulls.hpp"
#include "kelm/cg/geometry/polygon_overlay.hpp"
#include "kelm/cg/geometry/region_union.hpp"
#include "kelm/cg/geometry/regions.hpp"
#include "kelm/cg/membrane/request_gate.hpp"
#include "kelm/cg/membrane/stacked.hpp"
#include "kelm/cg/geometry/streams.hpp"
#endif
#ifdef SYLO_TESTEXT_BUILD
#include "kelm/build/agent.hpp"
#include "kelm/build/reports.hpp"
#include "kelm/build/validate.hpp"
#include "kelm/topology/serialize.hpp"
#include "kelm/common/json_read.hpp"
#endif

namespace sylo::py {
namespace {

// Data class without a constructor.
struct TestTraj {
  // C++ state carried inside each Python instance. make() fills it, value() reads it, and
  // TestPlan::run() reaches it through use_instance on its traj argument.
  struct Payload {
    long value;
  };
  static constexpr const char* name = "PyTestTraj";
  // Null here goes with constructor() returning null: there is no call signature to document, and
  // make() is the way to get an instance.
  static constexpr const char* signature = nullptr;
  // Static method (METH_STATIC), so the first parameter carries no instance and is left unnamed.
  // An omitted value becomes 0; make(value=7) stores 7, which value() then hands back.
  static PyObject* make(PyObject*, PyObject* args, PyObject* kw) {
    // Every body in these bindings runs inside guard because the helpers report failure by
    // throwing. A C++ exception must not unwind through the interpreter's C frames, so nothing
    // that can throw belongs outside the lambda.
    return guard([&] {
      // Each entry pairs an argument name with whether it is required. The results of bind are
      // read by position, so a[0] is the first entry here; reordering the entries means
      // renumbering every a[i] below them.
      static constexpr std::array<Param, 1> params{{{"value", false}}};
      auto a = bind("PyTestTraj.make()", params, args, kw);
      long v = static_cast<long>(arg_or("value", a[0], to_i64, std::int64_t{0}));
      return create_instance<TestTraj>(Payload{v});
    });
  }
  // release() gives the new integer's reference to the caller. Returning the raw pointer while the
  // Ref still owned it would leave Python with an object that has already been dropped.
  static PyObject* value(PyObject* self, PyObject*) {
    return guard([&] {
      auto u = use_instance<TestTraj>(self);
      return make_int(u->value).release();
    });
  }
  static PyMethodDef* methods() {
    // The table is static because CPython keeps pointers to the entries rather than copying them.
    // A keyword function takes three parameters, so its pointer is cast through void (*)() to fit
    // the two-parameter PyCFunction type, and METH_KEYWORDS tells the interpreter how to call it.
    // The "--" line ends the part that inspect reads as the signature.
    static PyMethodDef m[] = {
        {"make", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&make)),
         METH_VARARGS | METH_KEYWORDS | METH_STATIC, "make(value=0)\n--\n\n"},
        {"value", &value, METH_NOARGS, "value($self)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr}};
    return m;
  }
  static PyGetSetDef* getset() { return nullptr; }
  static newfunc constructor() { return nullptr; }
};

// A plan-like class with a constructor and a run method.
struct TestPlan {
  // State of a constructed plan, already converted to C++ types, so run() does no parsing of
  // constructor arguments. The optional keeps an absent point distinct from a point at the origin.
  struct Payload {
    std::uint64_t count;
    bool flag;
    std::string label;
    std::optional<std::array<double, 3>> point;
    bool pbc;
  };
  static constexpr const char* name = "PyTestPlan";
  // This text repeats by hand the names, order and defaults that tp_new applies. Nothing ties the
  // two together, so a default changed in one place has to be changed in the other.
  static constexpr const char* signature =
      "(count, flag=True, label=\"x\", point=None, pbc=\"none\")";

  // Converts the arguments in declaration order, so with several bad ones the earliest in the list
  // is the one reported. The instance is created last, which means a failed conversion leaves no
  // half-built object behind.
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 5> params{
          {{"count", true}, {"flag", false}, {"label", false}, {"point", false}, {"pbc", false}}};
      auto a = bind("PyTestPlan.__new__()", params, args, kw);
      // The plain members start out uninitialised, so every one has to be assigned below before
      // the payload is moved away. A new field needs its own assignment here as well.
      Payload p;
      p.count = arg_req("count", a[0], to_u64);
      p.flag = arg_or("flag", a[1], to_bool, true);
      p.label = arg_or("label", a[2], to_string, std::string("x"));
      p.point = arg_opt("point", a[3], to_f64_tuple3);
      // The default goes through the same parser as a caller's text, so "none" must remain a word
      // that parse_pbc accepts; otherwise a plan built with count alone would fail.
      std::string pbc = arg_or("pbc", a[4], to_string, std::string("none"));
      p.pbc = parse_pbc(pbc);
      // Passing on the type that Python asked for, and not a fixed one, is what lets a Python
      // subclass get an instance of itself.
      return create_instance<TestPlan>(std::move(p), type);
    });
  }
  // Does no computation: it returns a dict of the plan's own values and the converted arguments,
  // so a caller can see what each conversion and each default produced. For example, run(traj,
  // None) gives device "auto" and None for both chunk_frames and frame_indices.
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&] {
      // system is required by the binding step but never converted, so leaving it out is an error
      // while an object of any type is accepted for it.
      static constexpr std::array<Param, 5> params{{{"traj", true},
                                                    {"system", true},
                                                    {"chunk_frames", false},
                                                    {"device", false},
                                                    {"frame_indices", false}}};
      auto a = bind("PyTestPlan.run()", params, args, kw);
      auto plan = use_instance<TestPlan>(self);
      // The lookup is wrapped in with_arg so that the argument's name travels with the type check;
      // self needs no such label because it is not an argument the caller named.
      auto traj = with_arg("traj", [&] { return use_instance<TestTraj>(a[0]); });
      auto chunk = arg_opt("chunk_frames", a[2], to_u64);
      std::string device = arg_or("device", a[3], to_string, std::string("auto"));
      auto idx = arg_opt("frame_indices", a[4], to_i64_vec);
      Ref d = checked(PyDict_New());
      dict_set(d.get(), "count", make_uint(plan->count));
      dict_set(d.get(), "flag", make_bool(plan->flag));
      dict_set(d.get(), "label", make_str(plan->label));
      dict_set(d.get(), "traj", make_int(traj->value));
      // Both arms must be a Ref because dict_set takes one. None is a shared object, so it is
      // wrapped with borrow, which does not use up a reference that belongs to someone else.
      dict_set(d.get(), "chunk_frames", chunk ? make_uint(*chunk) : Ref::borrow(Py_None));
      dict_set(d.get(), "device", make_str(device));
      if (idx) {
        // The vector is moved into the array, so idx must not be read after this point. A given
        // but empty list still takes this branch and yields an empty array, not None.
        dict_set(d.get(), "frame_indices", vec_to_array1(std::move(*idx)));
      } else {
        dict_set(d.get(), "frame_indices", Ref::borrow(Py_None));
      }
      return d.release();
    });
  }
  static PyMethodDef* methods() {
    static PyMethodDef m[] = {
        {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run)),
         METH_VARARGS | METH_KEYWORDS,
         "run($self, traj, system, chunk_frames=None, device=\"auto\", "
         "frame_indices=None)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr}};
    return m;
  }
  static PyGetSetDef* getset() { return nullptr; }
  static newfunc constructor() { return &tp_new; }
};

// A class whose build fails: its methods compose a docstring holding a NUL
// byte (a class's own docstring is its docs/api entry, so the fault is
// made here).
struct BadDoc {
  // Empty because no instance is ever made; the type exists only to be handed to py_add_class by
  // register_bad().
  struct Payload {};
  static constexpr const char* name = "PyBadDoc";
  static constexpr const char* signature = "(a)";
  // The length 7 is given explicitly: 3 letters, the NUL and 3 more letters. Built from the bare
  // literal, the view would stop at the NUL and hold just "bad", and the case under test would
  // vanish.
  static PyMethodDef* methods() {
    (void)compose_class_doc(name, std::string_view("bad\0doc", 7), signature);
    return nullptr;
  }
  static PyGetSetDef* getset() { return nullptr; }
  static newfunc constructor() { return nullptr; }
};

// Values are half the index, so n = 4 gives 0, 0.5, 1, 1.5. Halves are exact in binary, which lets
// a test compare with equality instead of a tolerance. n = 0 gives an empty array.
PyObject* f32_array(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"n", true}}};
    auto a = bind("f32_array()", params, args, kw);
    std::uint64_t n = arg_req("n", a[0], to_u64);
    std::vector<float> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.5f;
    return vec_to_array1(std::move(v)).release();
  });
}

// n is taken separately and not computed as rows * cols, so a caller can hand matrix_to_array a
// buffer that does not fit the shape. A fitting call is rows = 2, cols = 3, n = 6, with the buffer
// holding 0 to 5.
PyObject* matrix(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{{{"rows", true}, {"cols", true}, {"n", true}}};
    auto a = bind("matrix()", params, args, kw);
    auto rows = arg_req("rows", a[0], to_u64);
    auto cols = arg_req("cols", a[1], to_u64);
    auto n = arg_req("n", a[2], to_u64);
    std::vector<float> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    // The buffer is moved, so its storage passes to the converter without copying the elements,
    // and v must not be used afterwards.
    return matrix_to_array(std::move(v), rows, cols).release();
  });
}

// rows eigenvalues 0..rows-1 and n vector elements 0..n-1.
PyObject* pca(PyObject*, PyObject* args, PyObject* kw) {
  // rows sizes the eigenvalue buffer while n alone sizes the vector buffer, so the two can be made
  // to disagree with the shape independently. cols is only passed on.
  return guard([&] {
    static constexpr std::array<Param, 3> params{{{"rows", true}, {"cols", true}, {"n", true}}};
    auto a = bind("pca()", params, args, kw);
    auto rows = arg_req("rows", a[0], to_u64);
    auto cols = arg_req("cols", a[1], to_u64);
    auto n = arg_req("n", a[2], to_u64);
    std::vector<float> values(rows), vectors(n);
    for (std::uint64_t i = 0; i < rows; ++i) values[i] = static_cast<float>(i);
    for (std::uint64_t i = 0; i < n; ++i) vectors[i] = static_cast<float>(i);
    return pca_to_dict(std::move(values), std::move(vectors), rows, cols).release();
  });
}

// Free-volume dict over n values: item k of row r is 1500 + r for k = 0,
// 0.25 for k = 3, else 10k + r; `times` zero times; seed -5.
PyObject* bondi_ffv(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 4> params{
        {{"rows", true}, {"cols", true}, {"n", true}, {"times", true}}};
    auto a = bind("bondi_ffv()", params, args, kw);
    auto rows = arg_req("rows", a[0], to_u64);
    auto cols = arg_req("cols", a[1], to_u64);
    auto n = arg_req("n", a[2], to_u64);
    auto times = arg_req("times", a[3], to_u64);
    // Both vectors are value-initialised, which is where the zero times come from; only v is
    // filled below.
    std::vector<float> v(n), t(times);
    for (std::uint64_t i = 0; i < n; ++i) {
      // Position in a row of six, and the row number. The six is fixed here and does not follow
      // cols, so the pattern stays the same when a caller passes another width. For i = 8, k = 2
      // and r = 1, giving 21; i = 6 gives 1501 and i = 9 gives 0.25.
      const std::uint64_t k = i % 6, r = i / 6;
      v[i] = k == 0   ? static_cast<float>(1500 + r)
             : k == 3 ? 0.25f
                      : static_cast<float>(10 * k + r);
    }
    // The payload is filled by position, with the times first and the values second. Both are
    // float vectors, so swapping them would still compile and silently exchange their contents.
    return bondi_ffv_to_dict({std::move(t), std::move(v), rows, cols, 1.3, 72.5, 0.0, 1, -5})
        .release();
  });
}

// Splits a ramp 0..n-1, so each output number tells which input position it came from. Returns a
// tuple of the phi array, the psi array and the residue count reported by rama_split.
PyObject* rama(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{{{"rows", true}, {"cols", true}, {"n", true}}};
    auto a = bind("rama()", params, args, kw);
    auto rows = arg_req("rows", a[0], to_u64);
    auto cols = arg_req("cols", a[1], to_u64);
    auto n = arg_req("n", a[2], to_u64);
    std::vector<float> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    RamaSplit s = rama_split(v, rows, cols);
    Ref phi = vec_to_array1(std::move(s.phi));
    Ref psi = vec_to_array1(std::move(s.psi));
    Ref res = make_uint(s.residues);
    // PyTuple_Pack takes its own references to the three objects, so the Refs stay owners and drop
    // theirs on return; releasing them here would leak.
    return checked(PyTuple_Pack(3, phi.get(), psi.get(), res.get()));
  });
}

// Feeds one small hand-written payload to each dict or tuple converter and collects the results
// under one key apiece. It takes no input, so the output is the same on every call and can be
// compared literally.
PyObject* samples(PyObject*, PyObject*) {
  return guard([&] {
    Ref d = checked(PyDict_New());
    std::vector<float> ts_data{1, 2, 3, 4, 5, 6};
    dict_set(d.get(), "timeseries",
             timeseries_to_arrays({0.f, 1.f, 2.f, 3.f}, std::move(ts_data), 3, 2));
    dict_set(d.get(), "histogram", histogram_to_tuple({0.5f, 1.5f}, {3, 4}));
    // The shape 2 x 3 x 4 has 24 cells, and every buffer is given 24 elements to match. The
    // parentheses matter: std::vector<float>{24, 1.f} would be a vector of two elements rather
    // than 24 ones.
    GridPayload g{{2, 3, 4},
                  std::vector<float>(24, 1.f),
                  std::vector<float>(24),
                  std::vector<std::uint32_t>(24),
                  std::vector<std::uint32_t>(24),
                  std::vector<std::uint32_t>(24),
                  std::vector<std::uint32_t>(24)};
    dict_set(d.get(), "grid", grid_to_dict(std::move(g)));
    dict_set(d.get(), "cluster", cluster_to_dict({{0, 1, -1}, {0}, {2}, "dbscan", 3}));
    dict_set(d.get(), "dielectric",
             dielectric_to_dict({{0.f}, {1.f}, {2.f}, {3.f}, 0.1f, 2.f, 3.f}));
    // Filled by position, with the last member deliberately left as nullopt so that the converter
    // is run with that optional value absent.
    CurrentPayload c{{0.f, 1.f}, {1, 2, 3, 4}, 2,   2,   {0.f}, {1.f},
                     {2.f},      {3.f},        1.f, 2.f, 3.f,   std::nullopt};
    dict_set(d.get(), "current", current_to_dict(std::move(c)));
    return d.release();
  });
}

// Runs one of the option parsers, picked by kind, and returns the result as an integer. Enum
// results come back as their underlying number, so reordering an enum's members changes what
// Python sees. For "pbc" the boolean becomes 1 or 0.
PyObject* parse_option(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"kind", true}, {"text", true}}};
    auto a = bind("parse_option()", params, args, kw);
    std::string kind = arg_req("kind", a[0], to_string);
    std::string text = arg_req("text", a[1], to_string);
    long v = 0;
    if (kind == "axis")
      v = parse_axis(text);
    else if (kind == "group_by")
      v = static_cast<long>(parse_group_by(text));
    else if (kind == "lag_mode")
      v = static_cast<long>(parse_lag_mode(text));
    else if (kind == "matrix_mode")
      v = static_cast<long>(parse_matrix_mode(text));
    else if (kind == "rmsd_metric")
      v = static_cast<long>(parse_rmsd_metric(text));
    else if (kind == "pbc")
      v = parse_pbc(text) ? 1 : 0;
    else if (kind == "reference")
      v = static_cast<long>(parse_reference(text));
    else
      throw_value_error("unknown option kind");
    // Reached only when some parser accepted the text; an unknown kind has already thrown, so the
    // initial 0 of v is never returned in its place.
    return make_int(v).release();
  });
}

// Builds a value that mixes the JSON number kinds, non-finite numbers and empty containers, then
// converts it to Python objects.
PyObject* json_sample(PyObject*, PyObject*) {
  return guard([&] {
    using namespace kelm::common;
    // A JsonObject is a sequence of pairs and keeps the order of insertion. The keys go in as b,
    // a, C, which is neither sorted nor reverse sorted, so a converter that reordered them would
    // show it.
    JsonObject o;
    o.emplace_back("b", JsonValue(std::uint64_t{2}));
    // Stored as a double, whereas the entry before it holds the unsigned integer 2. The pair shows
    // whether the conversion keeps the two number kinds apart.
    o.emplace_back("a", JsonValue(2.0));
    o.emplace_back("C", JsonValue(std::int64_t{-5}));
    // The second element overflows: 1e300 * 1e300 would be 1e600, far above the largest double of
    // about 1.8e308, so it becomes positive infinity. The array therefore holds one NaN and one
    // infinity, neither of which standard JSON can write.
    o.emplace_back("nan", JsonValue(JsonArray{JsonValue(std::nan("")), JsonValue(1e300 * 1e300)}));
    o.emplace_back("empty", JsonValue(JsonObject{}));
    o.emplace_back("list", JsonValue(JsonArray{}));
    return py_json_value_to_object(JsonValue(std::move(o))).release();
  });
}

// Looks up a field through either the required or the optional accessor. obj is passed on as the
// raw Python object, so anything with fields can be given.
PyObject* get_field(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"obj", true}, {"name", true}, {"required", false}}};
    auto a = bind("get_field()", params, args, kw);
    std::string name = arg_req("name", a[1], to_string);
    bool required = arg_or("required", a[2], to_bool, true);
    if (required) return py_get_required_field(a[0], name.c_str()).release();
    auto v = py_get_optional_field(a[0], name.c_str());
    // An empty optional means the field was not found and is returned as None. The borrow followed
    // by release produces an owned reference to None, since the caller will later drop the one it
    // receives.
    return v ? v->release() : Ref::borrow(Py_None).release();
  });
}

// Returns the words as a list in the order title_case_words gives them, with no joining, so a test
// can see where the text was split.
PyObject* title_words(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"text", true}}};
    auto a = bind("title_words()", params, args, kw);
    auto words = title_case_words(arg_req("text", a[0], to_string));
    Ref l = checked(PyList_New(0));
    // PyList_Append takes its own reference, so the temporary Ref may drop its one at the end of
    // the statement. On failure Python's error is already set, and PyErrSet only carries that fact
    // out to guard.
    for (auto& w : words)
      if (PyList_Append(l.get(), make_str(w).get()) < 0) throw PyErrSet{};
    return l.release();
  });
}

// Copies a vector into a new Python list in order; an empty vector gives an empty list.
// collections_sample uses this and texts() to show plain C++ results.
Ref floats(const std::vector<float>& v) {
  Ref l = checked(PyList_New(0));
  for (float x : v)
    if (PyList_Append(l.get(), make_float(x).get()) < 0) throw PyErrSet{};
  return l;
}
Ref texts(const std::vector<std::string>& v) {
  Ref l = checked(PyList_New(0));
  for (const auto& x : v)
    if (PyList_Append(l.get(), make_str(x).get()) < 0) throw PyErrSet{};
  return l;
}

// The least a catalog field needs for this test: catalog_selection_fields is run on this local
// type, so the semantic_type member must keep this name.
struct FieldSpec {
  std::optional<std::string> semantic_type;
};

// Calls the collection helpers on fixed inputs and gathers each result under its own key. Only the
// array comes from the caller, and it is used solely for the "scaled" entry.
PyObject* collections_sample(PyObject*, PyObject* args) {
  return guard([&] {
    // The "O" format yields a borrowed reference. The argument tuple keeps the array alive for the
    // whole call, so arr is neither wrapped in a Ref nor released.
    PyObject* arr = nullptr;
    if (!PyArg_ParseTuple(args, "O", &arr)) throw PyErrSet{};
    // Checked before anything else because scaled_f64_copy further down reads this array: it has
    // to be two-dimensional and hold 64-bit floats.
    expect_array(arr, DType::F64, 2);
    Ref d = checked(PyDict_New());
    // The two sides have different lengths, three groups against two, and the first group of the
    // second side is unsorted and holds the index 5 twice. That shows how the helper pairs uneven
    // lists and what it does with a duplicate.
    auto pairs = py_index_selection_pairs({{1, 2}, {3}, {4}}, {{5, 5, 1}, {6}});
    dict_set(d.get(), "pairs", make_uint(pairs.size()));
    dict_set(d.get(), "pair_text", make_str(pairs[0].first.text));
    Ref idx = checked(PyList_New(0));
    for (auto i : *pairs[0].second.indices) PyList_Append(idx.get(), make_uint(i).get());
    dict_set(d.get(), "pair_indices", std::move(idx));
    dict_set(d.get(), "pair_class", texts(py_parse_salt_bridge_pair_class({2, 0, 7})));
    dict_set(d.get(), "fractions", floats(counts_to_fractions({1, 3}, 4)));
    dict_set(d.get(), "missing", texts(names_missing_from_set({"x", "y", "z"}, {"y"})));
    // Covers three situations in one list: two different semantic types and a field that has none.
    std::vector<std::pair<std::string, FieldSpec>> fields{
        {"a", {std::string("mask")}}, {"b", {std::nullopt}}, {"c", {std::string("selection")}}};
    dict_set(d.get(), "selection_fields", texts(catalog_selection_fields(fields)));
    dict_set(
        d.get(), "svg",
        texts(svg_polyline_points({1.0, 1.0}, {2.0, -1.0}, 0, 2, 50, 0, 2, 400, 20, 0, 2, 300)));
    // The same helper with a single point, and with 1 and 1 where the call before has 0 and 2. The
    // difference of that pair is zero, the case in which scaling by it would divide by zero.
    dict_set(d.get(), "svg_flat",
             texts(svg_polyline_points({3.0}, {1.0}, 0, 1, 50, 1, 1, 400, 20, 0, 2, 300)));
    auto scaled = scaled_f64_copy(arr, 2.0);
    Ref l = checked(PyList_New(0));
    for (double x : scaled) PyList_Append(l.get(), make_float(x).get());
    dict_set(d.get(), "scaled", std::move(l));
    return d.release();
  });
}

// Attempts the failing class registration on demand. Doing it in body() instead would make the
// import of the whole module fail. self is used as the module to add to.
PyObject* register_bad(PyObject* self, PyObject*) {
  return guard([&] {
    py_add_class<BadDoc>(self);
    Py_RETURN_NONE;
  });
}

// Exercises argument binding alone: three required names and one optional, with the values
// discarded. None means binding succeeded, so any exception comes from bind.
PyObject* all_args(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 4> params{
        {{"a", true}, {"b", true}, {"c", true}, {"d", false}}};
    auto a = bind("all_args()", params, args, kw);
    (void)a;
    Py_RETURN_NONE;
  });
}

PyObject* panic(PyObject*, PyObject*) {
  // The return type has to be spelled out, because a lambda that only throws would be deduced as
  // returning void. body() publishes panic_type() as PanicException, so Python code has a name to
  // catch.
  return guard([&]() -> PyObject* { throw Panic("deliberate fault"); });
}

// A container asked for more than it can hold, as an oversized request would.
PyObject* oversized(PyObject*, PyObject*) {
  // reserve() with a size above max_size() throws std::length_error before it tries to allocate,
  // so the test needs no real memory and does not depend on how much the machine has. The return
  // after it is never reached.
  return guard([&]() -> PyObject* {
    std::vector<char> v;
    v.reserve(v.max_size() + 1);
    Py_RETURN_NONE;
  });
}

#ifdef SYLO_TESTEXT_CG
// A result record with every optional section, as a pipeline would hand it
// over: two beads, a warning, a reference section and a tuning report with
// one completed and one failed evaluation.
kelm::common::JsonValue full_result(const kelm::common::JsonValue& name) {
  using kelm::common::JsonArray;
  using kelm::common::JsonObject;
  using kelm::common::JsonValue;
  // One tunable parameter with the range 0 to 5000. Both trial values used below, 1250 and 4000,
  // lie inside it, so the failed evaluation is a failure of the run and not of the bounds.
  const std::vector<kelm::cg::ParameterBound> bounds{{"bond.0_1.force_kj_mol_nm2", 0.0, 5000.0}};
  std::vector<JsonValue> records{
      kelm::cg::completed_evaluation_record(0, {1250.0}, bounds, 0.5, 7, std::string("pso"))};
  // The failed evaluation is first written as a completed one and then patched, so it has the same
  // members as the first record. Its 0.0 objective is a placeholder that the loop replaces with
  // null.
  JsonValue failed =
      kelm::cg::completed_evaluation_record(1, {4000.0}, bounds, 0.0, 7, std::nullopt);
  auto& failed_members = std::get<JsonObject>(failed.storage());
  // Only values are overwritten and nothing is inserted or removed, so the loop's references stay
  // valid. Matching by key means the order of the members does not matter.
  for (auto& [k, v] : failed_members) {
    if (k == "status")
      v = kelm::cg::evaluation_status_value(
          {kelm::cg::EvaluationOutcome::FailedSimulation, "mdrun crashed"});
    if (k == "objective") v = JsonValue(nullptr);
  }
  // failed_members refers into the value moved away here, so it must not be used from this point
  // on.
  records.push_back(std::move(failed));
  // Agrees with evaluation 0, which has the value 1250 and the objective 0.5 that the report gives
  // as objective_value. Change them together, or the report contradicts its own evaluations.
  const std::pair<std::string, double> best[] = {{"bond.0_1.force_kj_mol_nm2", 1250.0}};
  JsonValue report(
      JsonObject{{"status", JsonValue("ok")},
                 {"method", JsonValue("pso")},
                 {"objective", JsonValue("bonded_parameter_parity")},
                 {"objective_value", JsonValue(0.5)},
                 {"converged", JsonValue(true)},
                 {"bounds", JsonValue(JsonArray{kelm::cg::parameter_bound_value(bounds[0])})},
                 {"best_parameters", kelm::cg::best_parameters_value(best)},
                 {"evaluations", JsonValue(JsonArray(records.begin(), records.end()))},
                 {"message", JsonValue("fitted")}});
  JsonValue artifact(
      JsonObject{{"path", JsonValue("out/pe_cg.pdb")}, {"kind", JsonValue("coarse_grained_pdb")}});
  // The two beads are deliberate opposites: this one has atoms, a feature and a negative charge,
  // while the next has empty lists and charge 0. Between them they show filled and empty members.
  JsonValue bead =
      JsonValue(JsonObject{{"index", JsonValue(0)},
                           {"name", JsonValue("B1")},
                           {"atom_indices", JsonValue(JsonArray{JsonValue(0), JsonValue(1)})},
                           {"features", JsonValue(JsonArray{JsonValue("alkyl")})},
                           {"formal_charge", JsonValue(-1)}});
  JsonValue bead2 = JsonValue(JsonObject{{"index", JsonValue(1)},
                                         {"name", JsonValue("B2")},
                                         {"atom_indices", JsonValue(JsonArray{})},
                                         {"features", JsonValue(JsonArray{})},
                                         {"formal_charge", JsonValue(0)}});
  // Several entries describe the same thing and have to agree: cg_bead_count and bead_count are
  // both 2, beads holds two records, and the connection joins bead indices 0 and 1. The single
  // artifact is copied into both the top level and the reference section.
  return JsonValue(JsonObject{
      {"schema_version", JsonValue("kelm-cg.agent.v1")},
      {"status", JsonValue("ok")},
      {"exit_code", JsonValue(0)},
      {"name", name},
      {"summary",
       JsonValue(JsonObject{{"input_mode", JsonValue("smiles")},
                            {"mapping_mode", JsonValue("auto")},
                            {"aa_atom_count", JsonValue(9)},
                            {"cg_bead_count", JsonValue(2)},
                            {"mapped_residue_count", JsonValue(1)},
                            {"optimized_terms", JsonValue(JsonArray{JsonValue("bond.0_1")})},
                            {"optimization_source", JsonValue("reference_statistics")}})},
      {"bead_count", JsonValue(2)},
      {"beads", JsonValue(JsonArray{bead, bead2})},
      {"connections", JsonValue(JsonArray{JsonValue(JsonArray{JsonValue(0), JsonValue(1)})})},
      {"warnings", JsonValue(JsonArray{JsonValue(
                       JsonObject{{"code", JsonValue("kelm_cg.bonds_inferred_from_coordinates")},
                                  {"severity", JsonValue("warning")},
                                  {"message", JsonValue("bonds inferred")}})})},
      {"mapping_summary", JsonValue(JsonObject{{"residues", JsonValue(1)}})},
      {"artifacts", JsonValue(JsonArray{artifact})},
      {"artifact_paths", JsonValue(JsonObject{{"coarse_grained_pdb", JsonValue("out/pe_cg.pdb")}})},
      {"reference",
       JsonValue(
           JsonObject{{"source_kind", JsonValue("xtb")},
                      {"target_set_available", JsonValue(true)},
                      {"metrics", JsonValue(JsonObject{{"rg_mean_nm", JsonValue(0.42)}})},
                      {"metadata", JsonValue(JsonObject{{"frames_read", JsonValue(10)},
                                                        {"frames_written", JsonValue(10)},
                                                        {"mapped_by", JsonValue("bead_centres")}})},
                      {"artifacts", JsonValue(JsonArray{artifact})}})},
      {"optimization", JsonValue(JsonObject{{"status", JsonValue("ok")},
                                            {"method", JsonValue("pso")},
                                            {"source", JsonValue("reference_statistics")},
                                            {"objective", JsonValue("bonded_parameter_parity")},
                                            {"message", JsonValue("fitted")},
                                            {"report", report}})},
      {"elapsed_ms", JsonValue(3)}});
}

// The CG run entry with stand-in validation and pipeline: `outcome` "ok"
// succeeds, "full" succeeds with every optional section (warnings, mapping
// summary, reference, tuning report), "fail" fails the pipeline, "invalid"
// fails validation.
PyObject* cg_run_entry(PyObject*, PyObject* args, PyObject* kw) {
  // Returns (exit code, document). The outcome is picked up by the two callbacks and not by the
  // entry itself, so the request still passes through the real entry for its parsing, streaming
  // and error documents.
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"json", true}, {"stream_ndjson", false}, {"outcome", false}}};
    auto a = bind("cg_run_entry()", params, args, kw);
    const std::string text = arg_req("json", a[0], to_string);
    const bool stream = arg_or("stream_ndjson", a[1], to_bool, false);
    const std::string outcome = arg_or("outcome", a[2], to_string, std::string("ok"));
    using kelm::common::JsonArray;
    using kelm::common::JsonObject;
    using kelm::common::JsonValue;
    // Python's own buffered streams go out before the entry's lines.
    for (const char* stream_name : {"stdout", "stderr"}) {
      // PySys_GetObject returns a borrowed reference, so it is not wrapped in a Ref. The stream
      // can be missing or None, for instance in a process without a console, and is then skipped.
      PyObject* f = PySys_GetObject(stream_name);
      if (f && f != Py_None) {
        Ref r(PyObject_CallMethod(f, "flush", nullptr));
        // A failed flush is dropped on purpose. Left pending, the exception would still be set
        // during the later Python calls and could surface as a failure of something unrelated.
        if (!r) PyErr_Clear();
      }
    }
    // Stands in for validation: the request is returned unchanged unless the outcome is "invalid".
    // outcome is captured by reference, which works because the callbacks are used only within
    // this call.
    auto normalize = [&](JsonValue r) -> std::expected<JsonValue, std::string> {
      if (outcome == "invalid") return std::unexpected(std::string("name is required"));
      return r;
    };
    // Stands in for the pipeline. An outcome other than "fail" or "full" falls through to the
    // minimal document below, with zero beads and empty lists; the request's name is copied into
    // the result so that a caller can match the two.
    auto execute = [&](const JsonValue& r,
                       kelm::cg::CgRunClock::time_point) -> std::expected<JsonValue, std::string> {
      if (outcome == "fail") return std::unexpected(std::string("pipeline failed"));
      if (outcome == "full") return full_result(*r.find("name"));
      return JsonValue(JsonObject{
          {"schema_version", JsonValue("kelm-cg.agent.v1")},
          {"status", JsonValue("ok")},
          {"exit_code", JsonValue(0)},
          {"name", *r.find("name")},
          {"summary", JsonValue(JsonObject{{"input_mode", JsonValue("smiles")},
                                           {"mapping_mode", JsonValue("small_molecule_auto")},
                                           {"cg_bead_count", JsonValue(0)},
                                           {"optimized_terms", JsonValue(JsonArray{})}})},
          {"bead_count", JsonValue(0)},
          {"beads", JsonValue(JsonArray{})},
          {"connections", JsonValue(JsonArray{})},
          {"artifacts", JsonValue(JsonArray{})},
          {"artifact_paths", JsonValue(JsonObject{})},
          {"elapsed_ms", JsonValue(0)}});
    };
    auto [code, doc] = kelm::cg::cg_agent_run_document(text, stream, normalize, execute);
    Ref t = checked(PyTuple_New(2));
    // PyTuple_SET_ITEM takes over the reference, hence the release() on each item. If converting
    // the document throws, the Ref frees the tuple with its second slot still empty, which tuple
    // deallocation allows.
    PyTuple_SET_ITEM(t.get(), 0, make_int(code).release());
    PyTuple_SET_ITEM(t.get(), 1, py_json_value_to_object(doc).release());
    return t.release();
  });
}
#endif

#ifdef SYLO_TESTEXT_CG
// One CG document read by its strict reader: `kind` names the document. Gives
// the record's compact text with `echo`, else None; a reading fault raises
// ValueError with the reader's text.
PyObject* cg_read_document(PyObject*, PyObject* args, PyObject* kw) {
  // Maps kind to one strict reader and reports faults in a uniform way. An unknown kind throws
  // from the chain itself, so it is never mistaken for a reading fault in the text.
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 3> params{{{"kind", true}, {"text", true}, {"echo", false}}};
    auto a = bind("cg_read_document()", params, args, kw);
    const std::string kind = arg_req("kind", a[0], to_string);
    const std::string text = arg_req("text", a[1], to_string);
    const bool echo = arg_or("echo", a[2], to_bool, false);
    kelm::common::JsonRecordResult<kelm::common::JsonValue> r;
    if (kind == "reference_targets")
      r = kelm::cg::cg_read_reference_target_set(text);
    else if (kind == "pso_checkpoint")
      r = kelm::cg::cg_read_pso_checkpoint(text);
    else if (kind == "bo_checkpoint")
      r = kelm::cg::cg_read_bo_checkpoint(text);
    else if (kind == "objective_result")
      r = kelm::cg::cg_read_objective_result(text);
    else if (kind == "build")
      r = kelm::cg::cg_read_build_request(text);
    else if (kind == "simulate")
      r = kelm::cg::cg_read_simulate_request(text);
    else if (kind == "molecule_definition")
      r = kelm::cg::cg_read_molecule_definition(text);
    else if (kind == "request")
      r = kelm::cg::cg_read_request(text);
    else
      throw_value_error("unknown document kind '" + kind + "'");
    // The fault check comes before echo is looked at, so a bad document raises whether or not its
    // text was asked for. A returned None therefore means that the document was read.
    if (!r) throw_value_error(r.error().message);
    if (!echo) Py_RETURN_NONE;
    return make_str(kelm::common::json_write_compact(*r)).release();
  });
}
#endif

#ifdef SYLO_TESTEXT_CG
// Written forms of the membrane build documents: "request" reads `text` and
// gives its canonical form; "result" gives (value form, pretty text) of a
// result value; "event" the compact line of one event. Texts are JSON;
// faults raise ValueError.
PyObject* cg_build_forms(PyObject*, PyObject* args, PyObject* kw) {
  // The "request" form goes through the typed reader and back to a value, so the output shows what
  // the reader kept. The other two forms hand the parsed JSON straight to the writers.
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"kind", true}, {"text", true}}};
    auto a = bind("cg_build_forms()", params, args, kw);
    const std::string kind = arg_req("kind", a[0], to_string);
    const std::string text = arg_req("text", a[1], to_string);
    using kelm::common::json_write_compact;
    if (kind == "request") {
      auto r = kelm::cg::cg_read_build_request(text);
      if (!r) throw_value_error(r.error().message);
      return make_str(json_write_compact(kelm::cg::cg_build_request_to_value(*r))).release();
    }
    // The text is parsed before the remaining kinds are compared, so malformed JSON together with
    // an unknown kind is reported as a parse fault.
    auto v = kelm::common::json_parse(text);
    if (!v) throw_value_error(v.error().message);
    if (kind == "result") {
      auto value = kelm::cg::build_result_to_json(*v);
      std::string pretty;
      auto written = kelm::cg::build_result_write_pretty(*v, pretty);
      // Both writers have already run by now. When both fail, the fault of the value form is the
      // one reported, because it is checked first.
      if (!value) throw_value_error(value.error());
      if (!written) throw_value_error(written.error());
      Ref first = make_str(json_write_compact(*value));
      Ref second = make_str(pretty);
      return checked(PyTuple_Pack(2, first.get(), second.get())).release();
    }
    if (kind == "event") {
      std::string line;
      if (auto w = kelm::cg::build_event_to_json(*v, line); !w) throw_value_error(w.error());
      return make_str(line).release();
    }
    throw_value_error("unknown form kind '" + kind + "'");
  });
}
#endif

#ifdef SYLO_TESTEXT_CG
// A CG root schema document as the schema operations render it (text), by
// its root: "cg_request", "cg_result", "cg_event", "build_request" or
// "simulate_request".
PyObject* cg_root_schema(PyObject*, PyObject* args, PyObject* kw) {
  // Picks the schema by name; doc stays a default value only until one branch assigns it, since an
  // unknown root throws. The answer is text and not a Python dict, so key order and layout can be
  // compared too.
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"root", true}}};
    auto a = bind("cg_root_schema()", params, args, kw);
    const std::string root = arg_req("root", a[0], to_string);
    kelm::common::JsonValue doc;
    if (root == "cg_request")
      doc = kelm::cg::cg_root_schema_cg_request();
    else if (root == "cg_result")
      doc = kelm::cg::cg_root_schema_cg_result();
    else if (root == "cg_event")
      doc = kelm::cg::cg_root_schema_cg_event();
    else if (root == "build_request")
      doc = kelm::cg::cg_root_schema_build_request();
    else if (root == "simulate_request")
      doc = kelm::cg::cg_root_schema_simulate_request();
    else
      throw_value_error("unknown root '" + root + "'");
    return make_str(kelm::cg::cg_schema_text(doc)).release();
  });
}

// The start state of a seeded stream and its first `draws` outputs.
PyObject* cg_stream(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 5> params{
        {{"seed", true}, {"label", true}, {"subject", true}, {"count", true}, {"draws", false}}};
    auto a = bind("cg_stream()", params, args, kw);
    // The state is kept as a constant and the stream below is given a copy. The drawing loop
    // advances only the stream, so the tuple still reports where the sequence started.
    const auto state = kelm::cg::seeded_stream_state(
        arg_req("seed", a[0], to_u64), arg_req("label", a[1], to_string),
        arg_req("subject", a[2], to_string), arg_req("count", a[3], to_u64));
    kelm::cg::SeededStream s{state};
    // With no draws requested the loop does not run and the result is (state, []), which is enough
    // to check the seeding alone.
    const std::uint64_t n = arg_or("draws", a[4], to_u64, 0);
    Ref out(PyList_New(0));
    for (std::uint64_t i = 0; i < n; ++i)
      PyList_Append(out.get(), Ref(PyLong_FromUnsignedLongLong(s.next_u64())).get());
    Ref t(PyTuple_New(2));
    PyTuple_SET_ITEM(t.get(), 0, PyLong_FromUnsignedLongLong(state));
    PyTuple_SET_ITEM(t.get(), 1, out.release());
    return t.release();
  });
}

// The order 0..n-1 after the chained shuffle from `state`.
PyObject* cg_shuffle(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"n", true}, {"state", true}}};
    auto a = bind("cg_shuffle()", params, args, kw);
    std::vector<std::uint64_t> v(arg_req("n", a[0], to_u64));
    // Starting from the identity makes the result the permutation itself: the number at position i
    // tells which original slot ended up there. n = 0 gives an empty list.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
    kelm::cg::seeded_chained_shuffle<std::uint64_t>(v, arg_req("state", a[1], to_u64));
    Ref out(PyList_New(0));
    for (auto x : v) PyList_Append(out.get(), Ref(PyLong_FromUnsignedLongLong(x)).get());
    return out.release();
  });
}

// Containment and boundary distance of points for one region geometry given
// as JSON text: a list of (inside, distance) pairs.
PyObject* cg_region_points(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"geometry", true}, {"points", true}}};
    auto a = bind("cg_region_points()", params, args, kw);
    auto g = kelm::common::json_parse(arg_req("geometry", a[0], to_string));
    if (!g) throw_value_error("bad geometry");
    const auto region = kelm::cg::region_geometry_from_value(*g);
    const std::vector<double> xy = arg_req("points", a[1], to_f64_vec);
    Ref out(PyList_New(0));
    // Reads x, y pairs from a flat list, so five numbers give two points and the last one is
    // ignored. The test is written as i + 1 < size because size - 1 would wrap around for an empty
    // list.
    for (std::size_t i = 0; i + 1 < xy.size(); i += 2) {
      // The region functions work in single precision, so the doubles from Python are rounded
      // first. A point meant to lie exactly on an edge may land just beside it when its coordinate
      // has no exact float form.
      const kelm::cg::Point2f p{static_cast<float>(xy[i]), static_cast<float>(xy[i + 1])};
      Ref t(PyTuple_New(2));
      PyTuple_SET_ITEM(t.get(), 0, PyBool_FromLong(kelm::cg::region_contains_point(region, p)));
      PyTuple_SET_ITEM(t.get(), 1,
                       PyFloat_FromDouble(kelm::cg::region_boundary_distance(region, p)));
      // Appending takes a separate reference to the pair, so t keeps its own and drops it at the
      // end of each turn.
      PyList_Append(out.get(), t.get());
    }
    return out.release();
  });
}

// One exact area kernel on a flat list of numbers: "circle_rect" (cx, cy, r,
// x_min, x_max, y_min, y_max), "circle_polygon" (cx, cy, r, x0, y0, ...),
// "ellipse_rect" (cx, cy, rx, ry, degrees, x_min, x_max, y_min, y_max).
PyObject* cg_area(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"kind", true}, {"values", true}}};
    auto a = bind("cg_area()", params, args, kw);
    const std::string kind = arg_req("kind", a[0], to_string);
    const std::vector<double> d = arg_req("values", a[1], to_f64_vec);
    std::vector<float> v(d.begin(), d.end());
    // Called before the values are indexed, since v[i] does no bounds check. It sets a minimum
    // only: surplus values are ignored by the two rectangle kinds, while for the polygon kind they
    // are the vertices.
    const auto need = [&](std::size_t n) {
      if (v.size() < n) throw_value_error("too few values");
    };
    float area = 0.0f;
    if (kind == "circle_rect") {
      need(7);
      area =
          kelm::cg::circle_rectangle_intersection_area(v[0], v[1], v[2], {v[3], v[4], v[5], v[6]});
    } else if (kind == "circle_polygon") {
      // Only the circle's three numbers are demanded. Vertices start at index 3, so nine values
      // make a triangle, a lone last number is dropped, and exactly three values pass an empty
      // polygon to the kernel.
      need(3);
      std::vector<kelm::cg::Point2f> poly;
      for (std::size_t i = 3; i + 1 < v.size(); i += 2) poly.push_back({v[i], v[i + 1]});
      area = kelm::cg::circle_polygon_intersection_area(v[0], v[1], v[2], poly);
    } else if (kind == "ellipse_rect") {
      // Indices 0 to 4 hold the ellipse and its angle, and 5 to 8 the box as x_min, x_max, y_min,
      // y_max. Note that both x limits come before the y limits.
      need(9);
      area = kelm::cg::ellipse_rectangle_intersection_area(v[0], v[1], v[2], v[3], v[4],
                                                           {v[5], v[6], v[7], v[8]});
    } else {
      throw_value_error("unknown area kind '" + kind + "'");
    }
    return PyFloat_FromDouble(area);
  });
}

// Union area of a list of region geometries (JSON text) clipped to a box
// (x_min, x_max, y_min, y_max): (method, bound or None, area, exact).
PyObject* cg_region_union(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"regions", true}, {"box", true}}};
    auto a = bind("cg_region_union()", params, args, kw);
    auto v = kelm::common::json_parse(arg_req("regions", a[0], to_string));
    // The list check guards the std::get further down, which would throw std::bad_variant_access,
    // with a far less helpful message, for a JSON value of another kind.
    if (!v || !v->is_array()) throw_value_error("regions must be a JSON list");
    const std::vector<double> b = arg_req("box", a[1], to_f64_vec);
    if (b.size() != 4) throw_value_error("box needs four values");
    std::vector<kelm::cg::RegionGeometry> gs;
    for (const auto& g : std::get<kelm::common::JsonArray>(v->storage()))
      gs.push_back(kelm::cg::region_geometry_from_value(g));
    // The list holds pointers into gs, so it is filled in a second loop once gs has stopped
    // growing; a push_back that reallocated would leave the earlier pointers dangling. gs must
    // also outlive the area call.
    kelm::cg::RegionList list;
    for (const auto& g : gs) list.push_back(&g);
    const kelm::cg::AxisBox box{float(b[0]), float(b[1]), float(b[2]), float(b[3])};
    const auto e = kelm::cg::region_union_area(list, box);
    Ref t(PyTuple_New(4));
    PyTuple_SET_ITEM(t.get(), 0, make_str(e.method).release());
    // The error bound is optional, and None is stored when it is absent. PyTuple_SET_ITEM takes
    // over a reference, so None has to be incremented first, or the tuple would later give up a
    // reference it never owned.
    if (e.reported_error_bound_angstrom2) {
      PyTuple_SET_ITEM(t.get(), 1, PyFloat_FromDouble(*e.reported_error_bound_angstrom2));
    } else {
      Py_INCREF(Py_None);
      PyTuple_SET_ITEM(t.get(), 1, Py_None);
    }
    PyTuple_SET_ITEM(t.get(), 2, PyFloat_FromDouble(e.area_angstrom2));
    PyTuple_SET_ITEM(t.get(), 3, PyBool_FromLong(e.is_exact));
    return t.release();
  });
}

// Area of an overlay of flat rings: op "union", "intersection",
// "difference" or "inset" (subject rings, clip rings; inset takes the first
// subject ring shrunk by `margin` minus the clip rings grown by it).
PyObject* cg_overlay_area(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 4> params{
        {{"op", true}, {"subject", true}, {"clip", true}, {"margin", false}}};
    auto a = bind("cg_overlay_area()", params, args, kw);
    const std::string op = arg_req("op", a[0], to_string);
    // Turns a Python sequence of flat coordinate lists into rings. PySequence_Fast lets lists,
    // tuples and other iterables be read alike; its items are borrowed, so seq has to stay alive
    // through the loop.
    const auto rings = [&](PyObject* o) {
      std::vector<kelm::cg::VertexRing> out;
      Ref seq(PySequence_Fast(o, "rings must be a sequence"));
      if (!seq) throw_value_error("rings must be a sequence");
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        const std::vector<double> xy = to_f64_vec(PySequence_Fast_GET_ITEM(seq.get(), i));
        kelm::cg::VertexRing r;
        for (std::size_t k = 0; k + 1 < xy.size(); k += 2)
          r.push_back({float(xy[k]), float(xy[k + 1])});
        out.push_back(std::move(r));
      }
      return out;
    };
    const auto subject = rings(a[1]), clip = rings(a[2]);
    const double margin = a[3] ? PyFloat_AsDouble(a[3]) : 0.0;
    // Handled apart from the other operations because one call does the shrinking, growing and
    // subtracting. Only the first subject ring is the outline, and further subject rings are
    // ignored.
    if (op == "inset") {
      if (subject.empty()) throw_value_error("inset needs an outline");
      const auto v = kelm::cg::polygon_inset_difference_area(subject[0], clip, float(margin));
      // None keeps "no result" apart from a result whose area is 0.0.
      if (!v) Py_RETURN_NONE;
      return PyFloat_FromDouble(*v);
    }
    // Each ring becomes a polygon of its own, so a hole cannot be expressed as a second ring; use
    // "difference" for that. Rings that polygon_from_ring does not turn into a polygon are left
    // out without an error.
    const auto to_set = [](const std::vector<kelm::cg::VertexRing>& rs) {
      kelm::cg::PolygonSet set;
      for (const auto& r : rs)
        if (auto p = kelm::cg::polygon_from_ring(r)) set.push_back(std::move(*p));
      return set;
    };
    kelm::cg::OverlayOp kind;
    if (op == "union")
      kind = kelm::cg::OverlayOp::Union;
    else if (op == "intersection")
      kind = kelm::cg::OverlayOp::Intersection;
    else if (op == "difference")
      kind = kelm::cg::OverlayOp::Difference;
    else
      throw_value_error("unknown overlay op '" + op + "'");
    auto set = kelm::cg::polygon_overlay(to_set(subject), to_set(clip), kind);
    // For these operations the margin is applied to the combined result, not to the inputs, so
    // shapes are overlaid at their true size first. With margin 0 the offset step is skipped and
    // the plain overlay area is returned.
    if (margin != 0.0) set = kelm::cg::polygon_offset(set, margin);
    return PyFloat_FromDouble(kelm::cg::polygon_set_area(set));
  });
}

// Convex hull area of a flat list of points (x0, y0, x1, y1, ...).
PyObject* cg_hull_area(PyObject*, PyObject* args, PyObject* kw) {
  // Reads the flat list in pairs, so [0, 0, 4, 0, 0, 3] is three points forming a right triangle,
  // with a hull area of 6. An unpaired last number is ignored.
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"points", true}}};
    auto a = bind("cg_hull_area()", params, args, kw);
    const std::vector<double> xy = arg_req("points", a[0], to_f64_vec);
    std::vector<kelm::cg::Point2f> pts;
    for (std::size_t i = 0; i + 1 < xy.size(); i += 2)
      pts.push_back({float(xy[i]), float(xy[i + 1])});
    return PyFloat_FromDouble(kelm::cg::convex_hull_area(pts));
  });
}

// The protein boundary of a membrane (JSON text) over the proteins list
// (JSON text): (variant, rings, buffer, inset area, exact) with a circle as
// ("circle", [[cx, cy]], radius, ...); raises ValueError with the build's
// message.
PyObject* cg_protein_boundary(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"membrane", true}, {"proteins", true}}};
    auto a = bind("cg_protein_boundary()", params, args, kw);
    auto m = kelm::common::json_parse(arg_req("membrane", a[0], to_string));
    auto p = kelm::common::json_parse(arg_req("proteins", a[1], to_string));
    if (!m || !p) throw_value_error("bad JSON");
    auto b = kelm::cg::build_protein_boundary(*m, *p);
    // The result has two layers. An outer failure is a build error and raises ValueError, while an
    // empty inner value means there is no boundary and gives None. After both checks **b is the
    // boundary itself.
    if (!b) throw_value_error(b.error());
    if (!*b) Py_RETURN_NONE;
    std::string kind;
    std::vector<kelm::cg::VertexRing> rings;
    float extra = 0.0f;
    // Folds the shape variants into one common form of a name, a list of rings and one number. The
    // last branch is a catch-all, so a shape type added later would be reported as "ring_set" or
    // fail to compile if it lacks those members.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          using B = kelm::cg::ProteinBoundary;
          // A circle has no ring, so its centre is given as a ring with a single vertex and the
          // number is the radius. In the other branches the same number is the buffer distance.
          if constexpr (std::is_same_v<T, B::Circle>)
            kind = "circle", rings = {{v.center}}, extra = v.radius;
          else if constexpr (std::is_same_v<T, B::Polygon>)
            kind = "polygon", rings = {v.ring}, extra = v.buffer_angstrom;
          else if constexpr (std::is_same_v<T, B::Components>)
            kind = "components", rings = v.rings, extra = v.buffer_angstrom;
          else if constexpr (std::is_same_v<T, B::PolygonWithHoles>) {
            // The exterior is placed before the holes, so the first ring is the outline and all
            // rings after it are holes. Consumers have no other way to tell them apart.
            kind = "polygon_with_holes", rings = {v.exterior}, extra = v.buffer_angstrom;
            rings.insert(rings.end(), v.holes.begin(), v.holes.end());
          } else
            kind = "ring_set", rings = v.rings, extra = v.buffer_angstrom;
        },
        (*b)->shape);
    Ref list(PyList_New(0));
    for (const auto& r : rings) {
      Ref flat(PyList_New(0));
      for (const auto& q : r) {
        PyList_Append(flat.get(), Ref(PyFloat_FromDouble(q[0])).get());
        PyList_Append(flat.get(), Ref(PyFloat_FromDouble(q[1])).get());
      }
      PyList_Append(list.get(), flat.get());
    }
    const auto inset = kelm::cg::protein_inset_area(**b);
    // The "O" codes take new references, so the Refs still own theirs and release them on return,
    // and "s" copies the text into a Python string, so kind may go out of scope.
    return Py_BuildValue("(sOddO)", kind.c_str(), list.get(), double(extra), double(inset.area),
                         inset.exact ? Py_True : Py_False);
  });
}

// The confinement pass over flat (x, y, r) triples; returns the moved
// triples and the diagnostics' (violation_count, max_violation).
PyObject* cg_confine(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 5> params{{{"points", true},
                                                  {"membrane", true},
                                                  {"leaflet", true},
                                                  {"proteins", true},
                                                  {"bounds", true}}};
    auto a = bind("cg_confine()", params, args, kw);
    const std::vector<double> xyr = arg_req("points", a[0], to_f64_vec);
    auto m = kelm::common::json_parse(arg_req("membrane", a[1], to_string));
    auto l = kelm::common::json_parse(arg_req("leaflet", a[2], to_string));
    auto p = kelm::common::json_parse(arg_req("proteins", a[3], to_string));
    const std::vector<double> b = arg_req("bounds", a[4], to_f64_vec);
    if (!m || !l || !p || b.size() != 4) throw_value_error("bad arguments");
    std::vector<kelm::cg::PositionRecord> pts;
    // Reads x, y and radius in threes; seven numbers give two records and the leftover is ignored.
    for (std::size_t i = 0; i + 2 < xyr.size(); i += 3)
      pts.push_back({float(xyr[i]), float(xyr[i + 1]), float(xyr[i + 2])});
    const kelm::cg::AxisBox box{float(b[0]), float(b[1]), float(b[2]), float(b[3])};
    // The points are moved in place, and the diagnostics below are computed from the same vector.
    // Swapping the two calls would report the violations from before the confinement. Both calls
    // get the same box and flags, so they judge by the same rules.
    auto r = kelm::cg::confine_relaxed_lipid_points(pts, *m, *l, *p, box, false, false, {});
    if (!r) throw_value_error(r.error());
    auto d = kelm::cg::build_leaflet_geometry_diagnostics(*m, *l, *p, pts, box, false, false, {});
    if (!d) throw_value_error(d.error());
    Ref flat(PyList_New(0));
    for (const auto& q : pts)
      for (float v : {q.x, q.y, q.r}) PyList_Append(flat.get(), Ref(PyFloat_FromDouble(v)).get());
    // Arguments to Py_BuildValue pass through C varargs and are not converted to the type named in
    // the format. "K" reads an unsigned long long, so the count is cast to exactly that.
    return Py_BuildValue("(OKd)", flat.get(), (unsigned long long)d->violation_count,
                         double(d->max_violation_angstrom));
  });
}

// The build request gate after stack expansion: None when the request
// passes, else the first message.
PyObject* cg_build_gate(PyObject*, PyObject* args, PyObject* kw) {
  // Two channels report problems. Text that cannot be read as a build request raises ValueError,
  // while a message from expansion or from the gate is returned as a string, so a test can compare
  // it directly.
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"text", true}}};
    auto a = bind("cg_build_gate()", params, args, kw);
    auto r = kelm::cg::cg_read_build_request(arg_req("text", a[0], to_string));
    if (!r) throw_value_error(r.error().message);
    // Expansion runs first so that the gate sees the final list of membranes and not the
    // shorthand. Each step consumes its input by move, so r and expanded must not be read again.
    auto expanded = kelm::cg::build_expand_stacked_membranes(std::move(*r));
    if (!expanded) return make_str(expanded.error()).release();
    auto v = kelm::cg::build_validate_request(std::move(*expanded));
    if (v) Py_RETURN_NONE;
    return make_str(v.error()).release();
  });
}
#endif

// Expands to two initialisers, the cast function pointer and its flags, separated by a comma. It
// therefore fits only inside a PyMethodDef entry, and only for functions that take the third
// keyword argument.
#define KW(f) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&f)), METH_VARARGS | METH_KEYWORDS

PyObject* topology_graph_schema(PyObject*, PyObject*) {
  return guard([&] {
    return py_json_value_to_object(kelm::topology::topo_topology_graph_schema()).release();
  });
}

// The reader's error text for a topology-graph document, or None when it reads.
PyObject* topology_graph_error(PyObject*, PyObject* args, PyObject* kw) {
  // Returns the fault as text and does not raise it, so the exact wording can be compared. None
  // means the document was read.
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"text", true}}};
    auto a = bind("topology_graph_error()", params, args, kw);
    const std::string text = arg_req("text", a[0], to_string);
    auto g = kelm::topology::topo_read_topology_graph(text);
    if (g) Py_RETURN_NONE;
    return make_str(g.error().to_string()).release();
  });
}

// Envelopes and every kind of run event as the packing agent builds them, for
// checking against its published schemas: {"result": [...], "event": [...]}.
PyObject* pack_agent_samples(PyObject*, PyObject*) {
  return guard([&] {
    namespace ag = kelm::pack::agent;
    using kelm::common::JsonArray;
    ag::RunSuccessEnvelope ok;
    ok.run_id = "abc123def456";
    ok.output_dir = "out";
    ok.artifacts = {"out/s.pdb", "out/m.json", std::string("out/m.md-ready.json")};
    ok.summary = {3, 1200, 300, {{"Cl-", 5}, {"Na+", 0}}};
    ok.manifest_path = "out/m.json";
    ok.warnings.push_back(kelm::common::agent_warning_detail("W_TOPOLOGY_GRAPH_MISSING",
                                                             "components[0]", "no graph"));
    // Models a request turned away before a run existed, so there is no run id. The next envelope
    // is a failure inside a run and carries the id, which covers both forms of the error envelope.
    const ag::RunErrorEnvelope refused = ag::pack_request_error_envelope(
        std::nullopt, {kelm::common::agent_error_detail("E_CONFIG_VALIDATION", ".",
                                                        "missing field `environment`")});
    const ag::RunErrorEnvelope failed =
        ag::pack_run_error_envelope("abc123def456", kelm::pack::PackError::placement("no room"));
    JsonArray results{ag::success_envelope_value(ok), ag::error_envelope_value(refused),
                      ag::error_envelope_value(failed)};

    // Event writers produce text, so the array is put together by hand and parsed back below. The
    // events are thereby checked as they are really written, whereas the envelopes are converted
    // straight from their values.
    std::string lines = "[";
    using K = ag::RunEventKind;
    auto add = [&](K kind, std::string phase, float pct, std::optional<std::string> artifact,
                   kelm::common::JsonValue envelope) {
      ag::RunEvent e;
      e.kind = kind;
      e.run_id = "abc123def456";
      e.phase = std::move(phase);
      e.progress_pct = pct;
      e.elapsed_ms = 17;
      // The remaining time is derived from the fixed 17 ms and the given percentage, so the events
      // at 0, 10 and 85 percent run the estimate with different input, including no progress at
      // all.
      e.eta_ms = ag::pack_eta_from_elapsed(17, pct);
      e.artifact = std::move(artifact);
      e.final_envelope = std::move(envelope);
      // The string starts as a lone "[", so a length above 1 means an event is already there and a
      // comma is needed. This avoids a leading or trailing comma, which JSON does not allow.
      if (lines.size() > 1) lines += ",";
      lines += ag::run_event_line(e);
    };
    // Passes through the event kinds in the order of a run, with one progress event without an
    // artifact and one with. Only the two closing events carry an envelope; completed and failed
    // both appear here, though a single run would end in just one of them.
    add(K::RunStarted, "", 0.0f, std::nullopt, {});
    add(K::PhaseStarted, "world_build", 0.0f, std::nullopt, {});
    add(K::PhaseProgress, "world_build", 10.0f, std::nullopt, {});
    add(K::PhaseProgress, "packing", 85.0f, std::string("out/s.pdb"), {});
    add(K::PhaseCompleted, "manifest", 0.0f, std::string("out/m.json"), {});
    add(K::RunCompleted, "", 0.0f, std::nullopt, ag::success_envelope_record(ok));
    add(K::RunFailed, "", 0.0f, std::nullopt, ag::error_envelope_record(failed));
    lines += "]";
    Ref d = checked(PyDict_New());
    Ref r = py_json_value_to_object(kelm::common::JsonValue(std::move(results)));
    Ref ev = py_json_loads(lines);
    // PyDict_SetItemString takes its own references, so r and ev keep theirs and drop them
    // normally.
    if (PyDict_SetItemString(d.get(), "result", r.get()) < 0 ||
        PyDict_SetItemString(d.get(), "event", ev.get()) < 0)
      throw PyErrSet{};
    return d.release();
  });
}

#ifdef SYLO_TESTEXT_BUILD
// The polymer builder's document surface, until the module carries it.
PyObject* build_agent_schema(PyObject*, PyObject* args, PyObject* kw) {
  // Faults in this group of builder functions are raised as RuntimeError, unlike the document
  // functions above, which use ValueError. Tests that match on the exception type depend on that
  // difference.
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"kind", false}}};
    auto a = bind("build_agent_schema()", params, args, kw);
    const std::string kind = arg_or("kind", a[0], to_string, std::string("request"));
    auto text = kelm::build::build_agent_schema_document(kind);
    if (!text) throw_runtime_error(text.error());
    return make_str(*text).release();
  });
}

PyObject* build_agent_example_bundle(PyObject*, PyObject*) {
  return guard([&] {
    return py_json_value_to_object(kelm::build::build_agent_example_bundle_document()).release();
  });
}

PyObject* build_agent_write_example_bundle(PyObject*, PyObject* args, PyObject* kw) {
  // Has a side effect: it writes files at the given path and then returns the document describing
  // them. A failure is raised from the writer's own message.
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"path", true}}};
    auto a = bind("build_agent_write_example_bundle()", params, args, kw);
    auto doc = kelm::build::build_agent_write_example_files(arg_req("path", a[0], to_string));
    if (!doc) throw_runtime_error(doc.error());
    return py_json_value_to_object(*doc).release();
  });
}

PyObject* build_agent_example(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"mode", false}, {"bundle_path", false}}};
    auto a = bind("build_agent_example()", params, args, kw);
    // Both defaults are repeated in the signature text of the function table and have to be kept
    // equal to it by hand.
    const std::string mode = arg_or("mode", a[0], to_string, std::string("random_walk"));
    const std::string path =
        arg_or("bundle_path", a[1], to_string, std::string("source.bundle.json"));
    auto doc = kelm::build::build_agent_example_request(mode, path);
    if (!doc) throw_runtime_error(doc.error().to_string());
    return py_json_value_to_object(*doc).release();
  });
}

// Canonical text and digest of a JSON text, and the seed of a request text.
PyObject* build_canonical(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"text", true}}};
    auto a = bind("build_canonical()", params, args, kw);
    auto v = kelm::common::json_parse(arg_req("text", a[0], to_string));
    if (!v) throw_runtime_error("invalid json");
    // The digest is taken over this compact text and not over the caller's input, so two texts
    // that differ only in whitespace yield the same text and the same digest.
    const std::string text = kelm::build::build_json_value_to_compact_string(*v);
    Ref t(PyTuple_New(2));
    PyTuple_SET_ITEM(t.get(), 0, make_str(text).release());
    PyTuple_SET_ITEM(t.get(), 1, make_str(kelm::build::build_sha256_digest(text)).release());
    return t.release();
  });
}

// The text a writer makes of a record given as JSON text: "manifest" (stored
// pretty text), "success", "error" and "report" (value forms, compact),
// "event" (one event line), "topology_graph" (read, then stored text).
PyObject* build_write_document(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"kind", true}, {"text", true}}};
    auto a = bind("build_write_document()", params, args, kw);
    const std::string kind = arg_req("kind", a[0], to_string);
    const std::string text = arg_req("text", a[1], to_string);
    // Starts out as the error for an unknown kind, so the chain below needs no final else: a kind
    // that matches nothing simply leaves it in place. The text is parsed before that, so malformed
    // JSON is reported first.
    std::expected<std::string, std::string> out = std::unexpected(std::string("unknown kind"));
    // Handled before the generic parse because this kind has its own reader, whose error text
    // names what is wrong with the graph.
    if (kind == "topology_graph") {
      auto g = kelm::topology::topo_read_topology_graph(text);
      if (!g) throw_runtime_error(g.error().to_string());
      out = kelm::topology::topology_graph_stored_text(*g);
    } else {
      auto v = kelm::common::json_parse(text);
      if (!v) throw_runtime_error("invalid json");
      // Adapts writers that return a JSON value to the text result used here, passing their error
      // through unchanged. The manifest and event writers already return text and so do not go
      // through it.
      auto compact = [](std::expected<kelm::common::JsonValue, std::string> r)
          -> std::expected<std::string, std::string> {
        if (!r) return std::unexpected(r.error());
        return kelm::build::build_json_value_to_compact_string(*r);
      };
      if (kind == "manifest")
        out = kelm::build::build_manifest_to_json(*v);
      else if (kind == "success")
        out = compact(kelm::build::build_success_envelope_to_json(*v));
      else if (kind == "error")
        out = compact(kelm::build::build_error_envelope_to_json(*v));
      else if (kind == "report")
        out = compact(kelm::build::build_validation_report_to_json(*v));
      else if (kind == "event")
        out = kelm::build::build_run_event_line(*v);
    }
    if (!out) throw_runtime_error(out.error());
    return make_str(*out).release();
  });
}

// The validation entry: (exit code, document).
PyObject* build_agent_validate(PyObject*, PyObject* args, PyObject* kw) {
  // There is no error branch: a rejected request comes back as an ordinary pair, and the caller
  // has to look at the exit code and the document to tell rejection from success.
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"json", true}}};
    auto a = bind("build_agent_validate()", params, args, kw);
    auto [code, doc] = kelm::build::build_validate_agent_request(arg_req("json", a[0], to_string));
    Ref t(PyTuple_New(2));
    PyTuple_SET_ITEM(t.get(), 0, PyLong_FromLong(code));
    PyTuple_SET_ITEM(t.get(), 1, py_json_value_to_object(doc).release());
    return t.release();
  });
}

// A run_failed event line with diagnostics, for schema checks.
PyObject* build_run_failed_line(PyObject*, PyObject*) {
  return guard([&] {
    std::map<std::string, kelm::build::AppliedJunctionSummary> junctions{
        {"A", {std::string("C1"), {"H1"}, std::nullopt, {}}}};
    kelm::build::BuildQcReport qc;
    // One clash example is enough to give the diagnostics a non-empty list. The report is passed
    // by address, so it must stay alive until the diagnostics have been built.
    qc.severe_clash_examples.push_back({1, 2, 0.5f});
    const auto diag = kelm::build::build_failure_diagnostics(
        "synthetic_topology_cleanup", &qc, junctions,
        kelm::build::build_overlap_status_summary(nullptr, nullptr, nullptr),
        std::string("debug.pdb"), std::string("raw.pdb"));
    const auto event = kelm::build::build_run_failed_event(
        "r1",
        kelm::common::ErrorDetail{"E_SOURCE_GEOMETRY", "error", "failed",
                                  std::string("/source_ref/bundle_path")},
        diag);
    auto line = kelm::build::build_run_event_line(event);
    if (!line) throw_runtime_error(line.error());
    return make_str(*line).release();
  });
}

// Finalisation and breadth-first search over a graph of `n` residues with the
// edges given as JSON text [[parent, child], ...], rooted at `start`.
PyObject* build_graph_search(PyObject*, PyObject* args, PyObject* kw) {
  // Runs two independent routines on one graph: the search works on adjacency lists, the
  // finalisation on the node and edge records. Returning both results together lets a test check
  // that they agree.
  return guard([&] {
    using kelm::common::JsonArray;
    using kelm::common::JsonObject;
    using kelm::common::JsonValue;
    static constexpr std::array<Param, 3> params{{{"n", true}, {"edges", true}, {"start", true}}};
    auto a = bind("build_graph_search()", params, args, kw);
    const std::uint64_t n = arg_req("n", a[0], to_u64);
    const std::uint64_t start = arg_req("start", a[2], to_u64);
    auto edges = kelm::common::json_parse(arg_req("edges", a[1], to_string));
    // The start check also rejects an empty graph, because with n = 0 no start is below n. It has
    // to come before the search, which starts from that index.
    if (!edges || !edges->is_array() || start >= n) throw_runtime_error("bad graph");
    kelm::build::ExpandedGraph g;
    for (std::uint64_t i = 0; i < n; ++i) g.nodes.push_back({.node_id = "n" + std::to_string(i)});
    std::vector<std::vector<std::uint64_t>> adj(n);
    for (const auto& e : std::get<JsonArray>(edges->storage())) {
      const auto& pair = std::get<JsonArray>(e.storage());
      // The endpoints must be stored as unsigned integers; a negative or fractional number is held
      // as another kind and makes std::get throw. at() likewise throws when an edge has fewer than
      // two entries.
      const auto p = std::get<std::uint64_t>(pair.at(0).storage()),
                 c = std::get<std::uint64_t>(pair.at(1).storage());
      if (p >= n || c >= n) throw_runtime_error("bad graph");
      g.edges.push_back({.parent_index = p, .child_index = c});
      // The edge is entered in both directions, so the search can walk from child to parent, while
      // the edge record above keeps the direction. The range check before it is what makes this
      // indexing valid.
      adj[p].push_back(c);
      adj[c].push_back(p);
    }
    // Has to follow the same "n" plus index pattern as the node ids given above, since the root is
    // identified by this text and not by its index.
    g.expanded_root_node_id = "n" + std::to_string(start);
    const auto search = kelm::build::build_graph_bfs_farthest(n, adj, start);
    JsonArray dist;
    // The largest 64-bit value marks a vertex that the search did not reach, and it is shown as
    // null. With n = 3, the edge [0, 1] and start 0, the distances are 0, 1 and null.
    for (auto d : search.distances)
      dist.push_back(d == UINT64_MAX ? JsonValue(nullptr) : JsonValue(d));
    // Consumes the graph, so it comes last. A failure is not raised: it appears as connected =
    // false with has_cycle null and no depths entry.
    auto fin = kelm::build::build_finalize_expanded_graph(std::move(g));
    JsonValue out(
        JsonObject{{"distances", JsonValue(std::move(dist))},
                   {"farthest", JsonValue(search.farthest)},
                   {"connected", JsonValue(fin.has_value())},
                   {"has_cycle", fin ? JsonValue(fin->graph_has_cycle) : JsonValue(nullptr)}});
    if (fin) {
      JsonArray depths;
      for (const auto& node : fin->nodes) depths.push_back(JsonValue(node.branch_depth));
      std::get<JsonObject>(out.storage()).emplace_back("depths", JsonValue(std::move(depths)));
    }
    return py_json_value_to_object(out).release();
  });
}

PyObject* build_request_seed(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"text", true}}};
    auto a = bind("build_request_seed()", params, args, kw);
    auto r = kelm::build::build_parse_request_json(arg_req("text", a[0], to_string));
    if (!r) throw_runtime_error(r.error().message);
    // The tree and the seed both come from the same parsed request. Either one failing gives the
    // same short error, and only the first part of the seed result is returned.
    auto tree = kelm::build::build_request_to_json(*r);
    auto seed = kelm::build::build_resolve_seed(*r);
    if (!tree || !seed) throw_runtime_error("no seed");
    Ref t(PyTuple_New(2));
    PyTuple_SET_ITEM(t.get(), 0, PyLong_FromUnsignedLongLong(seed->first));
    PyTuple_SET_ITEM(t.get(), 1, py_json_value_to_object(*tree).release());
    return t.release();
  });
}
#endif

// There is no null entry at the end because body() walks the array by its known size. Handing it
// to CPython as a method table would need one. The entries must live as long as the module, since
// the function objects keep pointers to them.
PyMethodDef g_functions[] = {
    {"f32_array", KW(f32_array), "f32_array(n)\n--\n\n"},
    {"matrix", KW(matrix), "matrix(rows, cols, n)\n--\n\n"},
    {"rama", KW(rama), "rama(rows, cols, n)\n--\n\n"},
    {"pca", KW(pca), "pca(rows, cols, n)\n--\n\n"},
    {"bondi_ffv", KW(bondi_ffv), "bondi_ffv(rows, cols, n, times)\n--\n\n"},
    {"samples", &samples, METH_NOARGS, "samples()\n--\n\n"},
    {"parse_option", KW(parse_option), "parse_option(kind, text)\n--\n\n"},
    {"json_sample", &json_sample, METH_NOARGS, "json_sample()\n--\n\n"},
    {"get_field", KW(get_field), "get_field(obj, name, required=True)\n--\n\n"},
    {"title_words", KW(title_words), "title_words(text)\n--\n\n"},
    {"register_bad", &register_bad, METH_NOARGS, "register_bad()\n--\n\n"},
    {"all_args", KW(all_args), "all_args(a, b, c, d=None)\n--\n\n"},
    {"panic", &panic, METH_NOARGS, "panic()\n--\n\n"},
    {"oversized", &oversized, METH_NOARGS, "oversized()\n--\n\n"},
    {"collections_sample", &collections_sample, METH_VARARGS, "collections_sample(array)\n--\n\n"},
    {"topology_graph_error", KW(topology_graph_error), "topology_graph_error(text)\n--\n\n"},
    {"topology_graph_schema", &topology_graph_schema, METH_NOARGS,
     "topology_graph_schema()\n--\n\n"},
    {"pack_agent_samples", &pack_agent_samples, METH_NOARGS, "pack_agent_samples()\n--\n\n"},
#ifdef SYLO_TESTEXT_BUILD
    {"build_agent_schema", KW(build_agent_schema), "build_agent_schema(kind='request')\n--\n\n"},
    {"build_agent_validate", KW(build_agent_validate), "build_agent_validate(json)\n--\n\n"},
    {"build_run_failed_line", &build_run_failed_line, METH_NOARGS,
     "build_run_failed_line()\n--\n\n"},
    {"build_graph_search", KW(build_graph_search), "build_graph_search(n, edges, start)\n--\n\n"},
    {"build_agent_example_bundle", &build_agent_example_bundle, METH_NOARGS,
     "build_agent_example_bundle()\n--\n\n"},
    {"build_agent_write_example_bundle", KW(build_agent_write_example_bundle),
     "build_agent_write_example_bundle(path)\n--\n\n"},
    {"build_agent_example", KW(build_agent_example),
     "build_agent_example(mode='random_walk', bundle_path='source.bundle.json')\n--\n\n"},
    {"build_canonical", KW(build_canonical), "build_canonical(text)\n--\n\n"},
    {"build_request_seed", KW(build_request_seed), "build_request_seed(text)\n--\n\n"},
    {"build_write_document", KW(build_write_document), "build_write_document(kind, text)\n--\n\n"},
#endif
#ifdef SYLO_TESTEXT_CG
    {"cg_run_entry", KW(cg_run_entry),
     "cg_run_entry(json, stream_ndjson=False, outcome='ok')\n--\n\n"},
    {"cg_read_document", KW(cg_read_document), "cg_read_document(kind, text, echo=False)\n--\n\n"},
    {"cg_root_schema", KW(cg_root_schema), "cg_root_schema(root)\n--\n\n"},
    {"cg_build_forms", KW(cg_build_forms), "cg_build_forms(kind, text)\n--\n\n"},
    {"cg_stream", KW(cg_stream), "cg_stream(seed, label, subject, count, draws=0)\n--\n\n"},
    {"cg_shuffle", KW(cg_shuffle), "cg_shuffle(n, state)\n--\n\n"},
    {"cg_region_points", KW(cg_region_points), "cg_region_points(geometry, points)\n--\n\n"},
    {"cg_build_gate", KW(cg_build_gate), "cg_build_gate(text)\n--\n\n"},
    {"cg_area", KW(cg_area), "cg_area(kind, values)\n--\n\n"},
    {"cg_hull_area", KW(cg_hull_area), "cg_hull_area(points)\n--\n\n"},
    {"cg_protein_boundary", KW(cg_protein_boundary),
     "cg_protein_boundary(membrane, proteins)\n--\n\n"},
    {"cg_confine", KW(cg_confine),
     "cg_confine(points, membrane, leaflet, proteins, bounds)\n--\n\n"},
    {"cg_region_union", KW(cg_region_union), "cg_region_union(regions, box)\n--\n\n"},
    {"cg_overlay_area", KW(cg_overlay_area),
     "cg_overlay_area(op, subject, clip, margin=0)\n--\n\n"},
#endif
};

// The method slot is null because body() adds classes and functions one by one after the module
// has been created.
PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_sylo_testext", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
ModuleOwner g_owner;

#ifdef SYLO_TESTEXT_BUILD
}  // namespace
// Declared between two halves of the anonymous namespace on purpose. Inside it, the declaration
// would name a separate function private to this translation unit, and the definition in
// build_core.cpp would never be linked to it.
void add_build_core_functions(PyObject* m);  // build_core.cpp
namespace {
#endif

// Fills the module during import. An exception from any step, such as a class that cannot be
// built, leaves through module_entry, which is why the deliberately failing class is not added
// here.
void body(PyObject* m) {
#ifdef SYLO_TESTEXT_BUILD
  add_build_core_functions(m);
#endif
  py_add_class<TestTraj>(m);
  py_add_class<TestPlan>(m);
  // Taken by reference because the address of the table entry itself is handed over; a copy made
  // by the loop would be gone after each turn.
  for (auto& f : g_functions) py_module_add_function(m, &f);
  // Ref takes over one reference without adding its own, so one is added first. Otherwise the
  // module would consume the reference that panic_type() relies on.
  Py_INCREF(panic_type());
  py_module_add(m, "PanicException", Ref(panic_type()));
}

}  // namespace
}  // namespace sylo::py

// The interpreter finds this by name: PyInit_ followed by the module name, which itself starts
// with an underscore, hence the two in a row. Renaming the module means changing this and the name
// in g_def together, and it has to stay outside the namespaces.
PyMODINIT_FUNC PyInit__sylo_testext(void) {
  return sylo::py::module_entry(sylo::py::g_owner, &sylo::py::g_def, &sylo::py::body);
}
