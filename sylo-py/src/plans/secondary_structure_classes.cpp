// Backbone classes: DSSP codes, Kabsch–Sander energies and phi/psi.
#include <cmath>

#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/analysis/rama.hpp"
#include "sylo/engine/plans/analysis/secondary_structure.hpp"

namespace sylo::py {

namespace {

// Shared by the three run methods below. It moves the matrix out of the variant, so the caller's
// output is spent, and any other alternative ends in unexpected_output.
engine::out::Matrix take_matrix(engine::PlanOutput&& out) {
  auto* m = std::get_if<engine::out::Matrix>(&out);
  if (!m) unexpected_output();
  return std::move(*m);
}

// A selection-only constructor of a plan over the selection's residues.
template <class Self>
PyObject* selection_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"selection", true}}};
    // Each Self instantiates its own copy of this static, so the qualified name is built once per
    // class and its c_str stays valid for later calls.
    static const std::string qual = std::string(Self::name) + ".__new__()";
    auto a = bind(qual.c_str(), params, args, kw);
    typename Self::Engine p;
    p.selection = residues_arg(Self::name, "selection", a[0]);
    return new_plan<Self>(type, std::move(p));
  });
}

constexpr const char* kRunDoc =
    "run($self, traj, system, chunk_frames=None, device=\"auto\", frame_indices=None)\n--\n\n";

// The method table of a class whose only method is its own `run`.
template <auto Run>
PyMethodDef* run_method(const char* doc) {
  // Run is a template parameter so that each class gets its own static table; doc is read only
  // when that table is first initialised.
  static PyMethodDef m[] = {
      {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Run)),
       METH_VARARGS | METH_KEYWORDS, doc},
      {nullptr, nullptr, 0, nullptr}};
  return m;
}

// Result classes in their Python order: letter, simplified letter, averages
// key; kDsspCode maps the engine's class value to this order.
struct DsspClass {
  const char* letter;
  const char* simple;
  const char* key;
};
// The row number is the code returned to Python. The simplified letters fold the eight classes
// into three: C, E and H.
constexpr DsspClass kDsspClasses[8] = {{"0", "C", "none_avg"},   {"b", "E", "extended_avg"},
                                       {"B", "E", "bridge_avg"}, {"G", "H", "3-10_avg"},
                                       {"H", "H", "alpha_avg"},  {"I", "H", "pi_avg"},
                                       {"T", "C", "turn_avg"},   {"S", "C", "bend_avg"}};
// Engine value 1 maps to 4, the alpha row with letter H, and engine value 3 maps to 1, the row
// with letter b. Values 0, 2, 5, 6 and 7 keep their number. Reordering kDsspClasses means changing
// this table with it.
constexpr std::uint8_t kDsspCode[8] = {0, 4, 2, 1, 3, 5, 6, 7};

struct DsspClassDef : PlanClassBase<engine::DsspPlan> {
  static constexpr const char* name = "PyDsspPlan";
  static constexpr const char* signature = "(selection)";
  static constexpr bool with_frame_indices = true;
  static newfunc constructor() { return &selection_new<DsspClassDef>; }
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return geometry_chunk_selection(p);
  }

  // Makes one pass over the matrix, frames by residues, and fills three things from each cell: the
  // numeric code, the letter and the count behind the per-residue averages.
  static Ref result(Engine& plan, engine::PlanOutput&& out, bool simplified) {
    auto m = take_matrix(std::move(out));
    // The product is taken in 128 bits so that huge dimensions can't wrap around and match the
    // data size by accident.
    if (static_cast<unsigned __int128>(m.rows) * m.cols != m.data.size())
      throw_runtime_error("dssp output shape mismatch");
    const std::vector<std::string> labels = plan.labels;
    const std::size_t frames = m.rows, nres = m.cols;
    std::vector<std::uint8_t> codes;
    codes.reserve(m.data.size());
    // The list starts with empty slots. The loop below runs over the same number of cells and
    // fills each slot once.
    Ref letters = checked(PyList_New(static_cast<Py_ssize_t>(m.data.size())));
    Ref letter_obj[8];
    // Eight string objects are made up front and shared by all cells, so a cell costs only a
    // reference.
    for (int c = 0; c < 8; ++c)
      letter_obj[c] = make_str(simplified ? kDsspClasses[c].simple : kDsspClasses[c].letter);
    // Laid out as eight blocks of nres values, one block per code.
    std::vector<float> fractions(8 * nres, 0.0f);
    for (std::size_t k = 0; k < m.data.size(); ++k) {
      const float v = m.data[k];
      // NaN counts as class 0 and is caught first, as casting it to int is undefined. Other values
      // are rounded and clamped to stay inside kDsspCode: 1.2 gives 1, 9 gives 7 and -1 gives 0.
      int e = std::isnan(v) ? 0 : static_cast<int>(std::clamp(std::round(double(v)), 0.0, 7.0));
      const std::uint8_t code = kDsspCode[e];
      codes.push_back(code);
      // PyList_SET_ITEM steals a reference, so a new one is released to it and letter_obj keeps
      // its own.
      PyList_SET_ITEM(letters.get(), static_cast<Py_ssize_t>(k),
                      Ref::borrow(letter_obj[code].get()).release());
      // k % nres is the residue. With 10 residues, cell 23 is residue 3 of frame 2, and code 4
      // adds to element 43.
      if (frames > 0 && nres > 0) fractions[code * nres + k % nres] += 1.0f;
    }
    // Turns counts into the share of frames each residue spends in a class. With no frames there
    // is nothing to divide by and the zeros remain.
    if (frames > 0 && nres > 0)
      for (float& f : fractions) f /= static_cast<float>(frames);
    Ref avg = checked(PyDict_New());
    for (std::size_t c = 0; c < 8; ++c)
      dict_set(avg.get(), kDsspClasses[c].key,
               vec_to_array1(std::vector<float>(fractions.begin() + c * nres,
                                                fractions.begin() + (c + 1) * nres)));
    if (codes.size() != frames * nres) throw_runtime_error("invalid dssp matrix shape");
    Ref codes_arr = vec_to_array(
        std::move(codes), {static_cast<std::int64_t>(frames), static_cast<std::int64_t>(nres)});
    Ref nf = make_uint(frames), nr = make_uint(nres);
    // The temporary label list lives until the end of this expression, by which time the tuple
    // holds its own reference.
    return checked(PyTuple_Pack(6, string_list(labels).get(), codes_arr.get(), letters.get(),
                                nf.get(), nr.get(), avg.get()));
  }
  // Conversion goes through result instead, since it needs the labels kept in the plan and convert
  // receives only the output.
  static Ref convert(engine::PlanOutput&&) { unexpected_output(); }
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    // Passed by pointer to plan_run_with and read inside the callback, so it has to outlive the
    // call; as a local of run it does.
    ExtraRunArg simplified{"simplified"};
    return plan_run_with<DsspClassDef>(
        self, args, kw, "run",
        [&](Engine& p, engine::PlanOutput&& out) {
          return result(p, std::move(out), simplified.value);
        },
        &simplified);
  }
  static PyMethodDef* methods() {
    return run_method<&run>(
        "run($self, traj, system, chunk_frames=None, device=\"auto\", frame_indices=None, "
        "simplified=False)\n--\n\n");
  }
};

struct KabschSanderClass : PlanClassBase<engine::KabschSanderPlan> {
  static constexpr const char* name = "PyKabschSanderPlan";
  static constexpr const char* signature = "(selection)";
  static constexpr bool with_frame_indices = true;
  static newfunc constructor() { return &selection_new<KabschSanderClass>; }
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return geometry_chunk_selection(p);
  }
  // The labels come from the plan here too, so the conversion sits in the callback of run.
  static Ref convert(engine::PlanOutput&&) { unexpected_output(); }
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return plan_run_with<KabschSanderClass>(
        self, args, kw, "run", [](Engine& p, engine::PlanOutput&& out) -> Ref {
          auto m = take_matrix(std::move(out));
          const std::vector<std::string> labels = p.labels;
          if (static_cast<unsigned __int128>(m.rows) * m.cols != m.data.size())
            throw_runtime_error("kabsch_sander output shape mismatch");
          const auto rows = m.rows, cols = m.cols;
          // The array shape is given in signed 64-bit integers, so larger dimensions are refused
          // before the casts.
          if (rows > std::uint64_t(INT64_MAX) || cols > std::uint64_t(INT64_MAX))
            throw_runtime_error("invalid kabsch_sander matrix shape");
          Ref d = checked(PyDict_New());
          dict_set(d.get(), "labels", string_list(labels));
          dict_set(d.get(), "energies",
                   vec_to_array(std::move(m.data), {static_cast<std::int64_t>(rows),
                                                    static_cast<std::int64_t>(cols)}));
          dict_set(d.get(), "rows", make_uint(rows));
          dict_set(d.get(), "cols", make_uint(cols));
          return d;
        });
  }
  static PyMethodDef* methods() { return run_method<&run>(kRunDoc); }
};

struct RamaClass : PlanClassBase<engine::RamaPlan> {
  static constexpr const char* name = "PyRamaPlan";
  static constexpr const char* signature = "(selection, range360=False)";
  static constexpr bool with_frame_indices = true;
  // Doesn't use selection_new, because it takes a second argument and reads its selection with
  // atoms_arg, not residues_arg.
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 2> params{{{"selection", true}, {"range360", false}}};
      auto a = bind("PyRamaPlan.__new__()", params, args, kw);
      Engine p;
      p.selection = atoms_arg(name, "selection", a[0]);
      p.range360 = arg_or("range360", a[1], pybool, false);
      return new_plan<RamaClass>(type, std::move(p));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static Ref convert(engine::PlanOutput&&) { unexpected_output(); }
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return plan_run_with<RamaClass>(
        self, args, kw, "run", [](Engine& p, engine::PlanOutput&& out) -> Ref {
          auto m = take_matrix(std::move(out));
          const std::vector<std::string> labels = p.labels;
          // One matrix is separated into phi and psi. Their width is the residue count reported by
          // the split, not the column count of the input.
          auto split = rama_split(m.data, m.rows, m.cols);
          const auto rows = static_cast<std::int64_t>(m.rows),
                     nres = static_cast<std::int64_t>(split.residues);
          Ref d = checked(PyDict_New());
          dict_set(d.get(), "labels", string_list(labels));
          dict_set(d.get(), "phi", vec_to_array(std::move(split.phi), {rows, nres}));
          dict_set(d.get(), "psi", vec_to_array(std::move(split.psi), {rows, nres}));
          return d;
        });
  }
  static PyMethodDef* methods() { return run_method<&run>(kRunDoc); }
};

}  // namespace

// Lists the three classes that this name lookup covers.
bool add_secondary_structure_class(PyObject* m, std::string_view name) {
  return add_class_named<RamaClass, DsspClassDef, KabschSanderClass>(m, name);
}

}  // namespace sylo::py
