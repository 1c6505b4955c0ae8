// Pair-distance family: RDF, pair distance distributions and extrema.
#include <cmath>

#include "binding/module.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/contract.hpp"
#include "sylo/engine/plans/analysis/pair_dist.hpp"
#include "sylo/engine/plans/analysis/pair_extrema.hpp"
#include "sylo/engine/plans/analysis/rdf.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"

namespace sylo::py {

namespace {

// Unpacks an engine parser result and turns its error text into a Python ValueError. It is used
// for the two options given as text whose parsers answer with a bool, the RDF dimension and the
// extrema mode.
template <class T>
T option_or_value_error(std::expected<T, std::string>&& r) {
  // This test must stay ahead of the dereference, because reading the value of an expected that
  // holds an error is undefined behaviour.
  if (!r) throw_value_error(r.error());
  return *r;
}

// Reads a required number as double and narrows it to float, the type the pair plans work with.
// Later range checks therefore see the rounded value: 1e-50 is positive as a double but becomes
// 0.0f, and fails a test for being positive.
float f32_arg(const char* name, PyObject* o) {
  return arg_req(name, o, [](PyObject* x) { return static_cast<float>(to_double(x)); });
}

// Chunks are sized by the atoms a pair plan really reads.
template <class P>
ChunkSelection io_chunk_selection(const P& p) {
  // If the plan reports no selection, this default object is returned unchanged, with no indices
  // set. Otherwise count and indices are filled from the same selection and must agree.
  ChunkSelection s;
  if (auto io = p.io_selection()) {
    s.count = io->size();
    // The indices are copied into the result, because io goes out of scope at the end of this
    // block and the returned object must not refer to it.
    s.indices.emplace(io->begin(), io->end());
  }
  return s;
}

// Binds the RDF plan with its 19 parameters. Construction has three phases: convert the arguments,
// validate the combination that sizes the histogram, then create the engine plan and copy the
// options into its fields.
struct RdfClass : PlanClassBase<engine::RdfPlan> {
  static constexpr const char* name = "PyRdfPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, bins, r_max, pbc=\"orthorhombic\", center1=False, center2=False, "
      "byres1=False, byres2=False, bymol1=False, bymol2=False, no_intramol=False, "
      "mass_weighted=True, density=0.033456, volume=False, raw_rdf=False, intrdf=False, "
      "dimension=\"3d\", number_density=False)";
  static constexpr bool with_frame_indices = true;

  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // The order here carries more weight than in the smaller classes, because the flags loop
      // below computes its indices. The eight entries from center1 to mass_weighted have to stay
      // adjacent and start at position 5.
      static constexpr std::array<Param, 19> params{{{"sel_a", true},
                                                     {"sel_b", true},
                                                     {"bins", true},
                                                     {"r_max", true},
                                                     {"pbc", false},
                                                     {"center1", false},
                                                     {"center2", false},
                                                     {"byres1", false},
                                                     {"byres2", false},
                                                     {"bymol1", false},
                                                     {"bymol2", false},
                                                     {"no_intramol", false},
                                                     {"mass_weighted", false},
                                                     {"density", false},
                                                     {"volume", false},
                                                     {"raw_rdf", false},
                                                     {"intrdf", false},
                                                     {"dimension", false},
                                                     {"number_density", false}}};
      auto a = bind("PyRdfPlan.__new__()", params, args, kw);
      core::Selection sel_a = selection_arg("sel_a", a[0]);
      core::Selection sel_b = selection_arg("sel_b", a[1]);
      std::uint64_t bins = arg_req("bins", a[2], to_u64);
      float r_max = f32_arg("r_max", a[3]);
      std::string pbc = arg_or("pbc", a[4], to_string, std::string("orthorhombic"));
      bool flags[8];
      const char* names[8] = {"center1", "center2", "byres1",      "byres2",
                              "bymol1",  "bymol2",  "no_intramol", "mass_weighted"};
      // Flag i is read from a[5 + i], and only the last one defaults to true. For i = 6 this reads
      // a[11], no_intramol, with default false; for i = 7 it reads a[12], mass_weighted, with
      // default true.
      for (int i = 0; i < 8; ++i) flags[i] = arg_or(names[i], a[5 + i], to_bool, i == 7);
      double density = arg_or("density", a[13], to_double, 0.033456);
      bool volume = arg_or("volume", a[14], to_bool, false);
      bool raw = arg_or("raw_rdf", a[15], to_bool, false);
      bool intrdf = arg_or("intrdf", a[16], to_bool, false);
      std::string dimension = arg_or("dimension", a[17], to_string, std::string("3d"));
      bool number_density = arg_or("number_density", a[18], to_bool, false);
      // The text options are parsed once all arguments have the right type. A wrongly typed
      // number_density is thus reported before an unknown pbc or dimension.
      bool periodic = parse_pbc(pbc);
      bool planar = option_or_value_error(engine::parse_rdf_dimension(dimension));
      // A bin count of zero is handled on its own, ahead of the general histogram check, so that
      // the caller gets the message about bins first. The returned optional holds text only when
      // there is a problem.
      if (auto p = engine::given_nonzero_bins_problem("rdf", "bins", bins)) throw_value_error(*p);
      // Bins and r_max are checked together before the plan is built. At this point r_max is
      // already a float, so the check sees the same value that the plan will get.
      if (auto r = engine::check_fixed_histogram("rdf", bins, r_max); !r)
        throw_value_error(r.error());
      // The factory can fail as well, and unwrap turns that failure into an error. The selections
      // are moved in, so they must not be used after this call.
      engine::RdfPlan plan =
          unwrap(engine::rdf_plan_new(std::move(sel_a), std::move(sel_b), bins, r_max, periodic));
      // These indices have to match the names array above. Since all of the fields are bool, a
      // mix-up would compile and silently switch on the wrong option.
      plan.center1 = flags[0];
      plan.center2 = flags[1];
      plan.byres1 = flags[2];
      plan.byres2 = flags[3];
      plan.bymol1 = flags[4];
      plan.bymol2 = flags[5];
      plan.no_intramol = flags[6];
      plan.mass_weighted = flags[7];
      plan.density = density;
      plan.volume = volume;
      plan.raw_rdf = raw;
      plan.number_density = number_density;
      plan.intrdf = intrdf;
      plan.planar = planar;
      return new_plan<RdfClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<RdfClass>(); }
  // The chunk size depends on the plan's selection alone, so the text argument is left unnamed and
  // unused.
  static ChunkSelection chunk_selection(const engine::RdfPlan& p, std::string_view) {
    return io_chunk_selection(p);
  }
  static Ref convert(engine::PlanOutput&& out) {
    auto* rdf = std::get_if<engine::out::Rdf>(&out);
    if (!rdf) unexpected_output();
    Ref r = vec_to_array1(std::move(rdf->r));
    Ref g = vec_to_array1(std::move(rdf->g_r));
    Ref c = vec_to_array1(std::move(rdf->counts));
    // The tuple has three entries when the engine supplied no integral and four when it did, so
    // Python code must not unpack it with a fixed length. PyTuple_Pack takes its own references,
    // and the local Refs still release theirs on return.
    if (rdf->integral.empty()) return checked(PyTuple_Pack(3, r.get(), g.get(), c.get()));
    Ref i = vec_to_array1(std::move(rdf->integral));
    return checked(PyTuple_Pack(4, r.get(), g.get(), c.get(), i.get()));
  }
};

// Histogram, or per-bin statistics over frames when output_distribution is set.
Ref pair_hist_output(engine::PlanOutput&& out) {
  // Shared by the two pair distance classes. The plain histogram is tried first and gives a tuple
  // built from centers and counts; any other alternative must be the per-frame distribution.
  if (auto* h = std::get_if<engine::out::Histogram>(&out))
    return histogram_to_tuple(std::move(h->centers), std::move(h->counts));
  auto* d = std::get_if<engine::out::PairDistribution>(&out);
  if (!d) unexpected_output();
  Ref r = vec_to_array1(std::move(d->centers));
  Ref mean = vec_to_array1(std::move(d->mean));
  Ref std_ = vec_to_array1(std::move(d->std));
  Ref counts = vec_to_array1(std::move(d->counts));
  Ref frames = make_uint(d->frames);
  // The five entries are centers, mean, standard deviation, counts and the number of frames, in
  // that order. Callers read them by position, so a new value may be added only with care for
  // existing unpacking.
  return checked(PyTuple_Pack(5, r.get(), mean.get(), std_.get(), counts.get(), frames.get()));
}

// Histogram with a fixed range: the caller gives the bin count and r_max in advance.
// PairDistDynamicClass accepts the same switches but takes delta instead of these two values.
struct PairDistClass : PlanClassBase<engine::PairDistPlan> {
  static constexpr const char* name = "PyPairDistPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, bins, r_max, pbc=\"orthorhombic\", output_distribution=False, "
      "unique_pairs=False, compact_output=False)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 8> params{{{"sel_a", true},
                                                    {"sel_b", true},
                                                    {"bins", true},
                                                    {"r_max", true},
                                                    {"pbc", false},
                                                    {"output_distribution", false},
                                                    {"unique_pairs", false},
                                                    {"compact_output", false}}};
      auto a = bind("PyPairDistPlan.__new__()", params, args, kw);
      core::Selection sel_a = selection_arg("sel_a", a[0]);
      core::Selection sel_b = selection_arg("sel_b", a[1]);
      std::uint64_t bins = arg_req("bins", a[2], to_u64);
      float r_max = f32_arg("r_max", a[3]);
      std::string pbc = arg_or("pbc", a[4], to_string, std::string("orthorhombic"));
      bool dist = arg_or("output_distribution", a[5], to_bool, false);
      bool unique = arg_or("unique_pairs", a[6], to_bool, false);
      bool compact = arg_or("compact_output", a[7], to_bool, false);
      // The periodic setting is parsed before the histogram check, so an unknown pbc text is
      // reported even when bins or r_max are unusable too.
      bool periodic = parse_pbc(pbc);
      if (auto r = engine::check_fixed_histogram("pairdist", bins, r_max); !r)
        throw_value_error(r.error());
      auto plan = unwrap(
          engine::pair_dist_plan_new(std::move(sel_a), std::move(sel_b), bins, r_max, periodic));
      // The factory takes only what it needs to set up the histogram. The output and pairing
      // switches are plain fields and are written afterwards, before the plan is moved into the
      // Python object.
      plan.output_distribution = dist;
      plan.unique_pairs = unique;
      plan.compact_output = compact;
      return new_plan<PairDistClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<PairDistClass>(); }
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return io_chunk_selection(p);
  }
  static Ref convert(engine::PlanOutput&& out) { return pair_hist_output(std::move(out)); }
};

// Bins and r_max are not asked for here, so there is no fixed histogram to check before
// construction. The one numeric argument, delta, is validated directly in tp_new.
struct PairDistDynamicClass : PlanClassBase<engine::PairDistDynamicPlan> {
  static constexpr const char* name = "PyPairDistDynamicPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, delta, pbc=\"orthorhombic\", output_distribution=False, "
      "unique_pairs=False, compact_output=False)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 7> params{{{"sel_a", true},
                                                    {"sel_b", true},
                                                    {"delta", true},
                                                    {"pbc", false},
                                                    {"output_distribution", false},
                                                    {"unique_pairs", false},
                                                    {"compact_output", false}}};
      auto a = bind("PyPairDistDynamicPlan.__new__()", params, args, kw);
      core::Selection sel_a = selection_arg("sel_a", a[0]);
      core::Selection sel_b = selection_arg("sel_b", a[1]);
      float delta = f32_arg("delta", a[2]);
      std::string pbc = arg_or("pbc", a[3], to_string, std::string("orthorhombic"));
      bool dist = arg_or("output_distribution", a[4], to_bool, false);
      bool unique = arg_or("unique_pairs", a[5], to_bool, false);
      bool compact = arg_or("compact_output", a[6], to_bool, false);
      // Infinity, NaN, zero and negative numbers are all refused. The check uses the narrowed
      // float, so a tiny positive double such as 1e-50 is refused as well, because it has become
      // zero.
      if (!std::isfinite(delta) || !(delta > 0.0f))
        throw_value_error("pairdist delta must be finite and positive");
      bool periodic = parse_pbc(pbc);
      auto plan = unwrap(
          engine::pair_dist_dynamic_plan_new(std::move(sel_a), std::move(sel_b), delta, periodic));
      plan.output_distribution = dist;
      plan.unique_pairs = unique;
      plan.compact_output = compact;
      return new_plan<PairDistDynamicClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<PairDistDynamicClass>(); }
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return io_chunk_selection(p);
  }
  // Both variants of the output are handled by pair_hist_output, so the tuple layouts are the same
  // as for PairDistClass.
  static Ref convert(engine::PlanOutput&& out) { return pair_hist_output(std::move(out)); }
};

// Gives one series of values instead of a histogram. Unlike the other classes in this file it
// defaults to pbc="none", so periodic distances have to be requested.
struct PairExtremaClass : PlanClassBase<engine::PairDistanceExtremaPlan> {
  static constexpr const char* name = "PyPairDistanceExtremaPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, mode=\"min\", pbc=\"none\", unique_pairs=False, cutoff=None, "
      "empty_value=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 7> params{{{"sel_a", true},
                                                    {"sel_b", true},
                                                    {"mode", false},
                                                    {"pbc", false},
                                                    {"unique_pairs", false},
                                                    {"cutoff", false},
                                                    {"empty_value", false}}};
      auto a = bind("PyPairDistanceExtremaPlan.__new__()", params, args, kw);
      core::Selection sel_a = selection_arg("sel_a", a[0]);
      core::Selection sel_b = selection_arg("sel_b", a[1]);
      std::string mode = arg_or("mode", a[2], to_string, std::string("min"));
      std::string pbc = arg_or("pbc", a[3], to_string, std::string("none"));
      bool unique = arg_or("unique_pairs", a[4], to_bool, false);
      // Does the same narrowing as f32_arg, written as a converter for arg_opt because cutoff and
      // empty_value may be absent.
      auto f32 = [](PyObject* x) { return static_cast<float>(to_double(x)); };
      std::optional<float> cutoff = arg_opt("cutoff", a[5], f32);
      std::optional<float> empty = arg_opt("empty_value", a[6], f32);
      // The parsed mode is reduced to a bool that is true for the maximum. An unknown word raises
      // ValueError before the periodic setting is looked at.
      bool use_max = option_or_value_error(engine::parse_pair_extrema_mode(mode));
      bool periodic = parse_pbc(pbc);
      // An absent cutoff skips the test. A given one must be finite and above zero, so None, and
      // not 0 or infinity, is the way to ask for no cutoff.
      if (cutoff && (!std::isfinite(*cutoff) || !(*cutoff > 0.0f)))
        throw_value_error("pairdist cutoff must be finite and positive");
      // Negative numbers and zero are allowed as the empty value; -1.0, for example, passes. NaN
      // does not, so it cannot be used as a marker here.
      if (empty && !std::isfinite(*empty)) throw_value_error("pairdist empty value must be finite");
      auto plan = unwrap(engine::pair_distance_extrema_plan_new(std::move(sel_a), std::move(sel_b),
                                                                use_max, periodic));
      plan.unique_pairs = unique;
      // The optionals are copied as they are, so the engine plan can still tell an omitted cutoff
      // or empty value from a given one.
      plan.cutoff = cutoff;
      plan.empty_value = empty;
      return new_plan<PairExtremaClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<PairExtremaClass>(); }
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return io_chunk_selection(p);
  }
  static Ref convert(engine::PlanOutput&& out) {
    // The series is the one alternative this plan may return. Its values are moved into a bare
    // one-dimensional array, without a tuple or dict around it.
    auto* sr = std::get_if<engine::out::Series>(&out);
    if (!sr) unexpected_output();
    return vec_to_array1(std::move(sr->values));
  }
};

}  // namespace

// Adds the four pair classes to the module. They are local to this file, so one left out of this
// list would compile but be missing in Python.
void register_pair_plans(PyObject* m) {
  py_add_class<RdfClass>(m);
  py_add_class<PairDistClass>(m);
  py_add_class<PairDistDynamicClass>(m);
  py_add_class<PairExtremaClass>(m);
}

}  // namespace sylo::py
