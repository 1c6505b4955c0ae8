/*
 * Saves and restores the state of two optimizers, a particle swarm and an expected-improvement
 * search, as JSON documents. Saving builds the whole document in memory and hands it to one shared
 * writer. Loading reads and parses the text, checks that it belongs to the same run, and then
 * rebuilds the state field by field. A load yields either a full state or nothing, so a caller
 * never receives a half-filled one. The random generator's state is stored beside the evaluations,
 * because a resumed run needs both to carry on from where it stopped.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../base/cg_helpers.hpp"
#include "kelm/cg/records/fitting_documents.hpp"
#include "kelm/cg/fit/optimizers.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/file_read.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

using detail::f64_from;
using detail::f64_list;

// A missing value or a non-array gives nullopt, while an empty array gives an empty list. Elements
// are converted one for one, so the result's length equals the array's, which is what the callers'
// length checks rely on.
std::optional<std::vector<double>> f64_list_from(const JsonValue* v) {
  const auto* a = v ? std::get_if<JsonArray>(&v->storage()) : nullptr;
  if (!a) return std::nullopt;
  std::vector<double> out;
  out.reserve(a->size());
  for (const auto& e : *a) out.push_back(f64_from(&e));
  return out;
}

// Only a value held as an unsigned integer counts. A missing key, a negative integer or a double
// gives 0, so an absent stall counter restarts from zero.
std::uint64_t u64_from(const JsonValue* v) {
  if (const auto* u = v ? std::get_if<std::uint64_t>(&v->storage()) : nullptr) return *u;
  return 0;
}

// Copies the records, because the document must own its values and the span is only a view.
JsonValue history_value(std::span<const JsonValue> history) {
  return JsonValue(JsonArray(history.begin(), history.end()));
}

// Saving is best effort: nothing is reported to the caller. When the text cannot be produced, for
// instance because a number is NaN, the return comes before the disk is touched and an earlier
// checkpoint stays as it was.
void write_checkpoint(const std::string& path, const common::JsonRecordSpec& spec,
                      const JsonValue& doc) {
  auto text = common::json_record_write_pretty(spec, doc, common::JsonNonFinite::Error);
  if (!text) return;  // a state its reader could not take back is not saved
  std::error_code ec;
  // A bare file name such as "run.json" has an empty parent path, and there is then no directory
  // to create.
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  (void)structure::write_file_atomic(path, *text);
}

// Drops the reason for a failed read, so the loaders treat an unreadable file just like an absent
// one.
std::optional<std::string> read_file(const std::string& path) {
  auto read = sylo::core::read_regular_file(path);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Every stored record's parameter lists must have the run's length, so that
// nothing later indexes past them.
bool records_fit(const JsonValue* evaluations, std::size_t parameters) {
  // An empty array passes, since a run may have no evaluations yet; a missing or non-array value
  // fails.
  const auto* list = evaluations ? std::get_if<JsonArray>(&evaluations->storage()) : nullptr;
  if (!list) return false;
  for (const auto& r : *list) {
    // Both lists are required. With 3 bounds, one record holding 3 parameters but 2 normalized
    // ones makes the whole checkpoint unusable.
    const auto p = f64_list_from(r.find("parameters"));
    const auto n = f64_list_from(r.find("normalized_parameters"));
    if (!p || !n || p->size() != parameters || n->size() != parameters) return false;
  }
  return true;
}

}  // namespace

// The keys written here are the ones pso_load_checkpoint looks up, so a rename must be made in
// both places.
JsonValue particle_value(const Particle& p) {
  const auto& c = p.controls;
  return JsonValue(JsonObject{
      {"position", f64_list(p.position)},
      {"velocity", f64_list(p.velocity)},
      {"personal_best", f64_list(p.personal_best)},
      {"current_value", JsonValue(p.current_value)},
      {"personal_value", JsonValue(p.personal_value)},
      {"local_stall_iterations", JsonValue(p.local_stall_iterations)},
      {"controls",
       JsonValue(JsonObject{{"inertia", JsonValue(c.inertia)},
                            {"cognitive", JsonValue(c.cognitive)},
                            {"social", JsonValue(c.social)},
                            {"max_velocity_fraction", JsonValue(c.max_velocity_fraction)},
                            {"min_velocity_fraction", JsonValue(c.min_velocity_fraction)}})},
  });
}

void pso_save_checkpoint(const std::optional<std::string>& path, std::uint64_t seed,
                         std::span<const ParameterBound> bounds, std::span<const Particle> swarm,
                         std::span<const double> global_best, double global_value,
                         double worst_value, std::span<const JsonValue> history,
                         std::uint64_t iterations_without_global_best, const OptimizerRng& rng) {
  // Without a path checkpointing is off, and the cost of copying the swarm and the history is
  // avoided.
  if (!path) return;
  JsonArray particles;
  particles.reserve(swarm.size());
  for (const auto& p : swarm) particles.push_back(particle_value(p));
  // The seed and the bound signature identify the run. They are stored so that pso_load_checkpoint
  // can refuse a file made with other settings.
  const JsonValue doc(JsonObject{
      {"schema_version", JsonValue(kPsoCheckpointSchema)},
      {"seed", JsonValue(seed)},
      {"bound_signature", bound_signature_value(bounds)},
      {"particles", JsonValue(std::move(particles))},
      {"global_best", f64_list(global_best)},
      {"global_value", JsonValue(global_value)},
      {"worst_value", JsonValue(worst_value)},
      {"evaluations", history_value(history)},
      {"iterations_without_global_best", JsonValue(iterations_without_global_best)},
      {"rng", chacha12_state_value(rng)},
  });
  write_checkpoint(*path, kPsoCheckpointSpec, doc);
}

void bo_save_checkpoint(const std::optional<std::string>& path,
                        std::span<const ParameterBound> bounds, std::string_view objective_name,
                        std::uint64_t seed, const BoSettings& settings,
                        std::span<const JsonValue> history, std::span<const double> best_parameters,
                        double best_value, const OptimizerRng& rng) {
  if (!path) return;
  // Besides seed and bounds, this ties the file to the acquisition, the objective and the
  // evaluator. An absent evaluator signature is written as an explicit null, so the key exists
  // either way.
  const JsonValue doc(JsonObject{
      {"schema_version", JsonValue(kBoCheckpointSchema)},
      {"algorithm", JsonValue("gp_expected_improvement")},
      {"acquisition", JsonValue(settings.logarithmic_acquisition ? "log_expected_improvement"
                                                                 : "expected_improvement")},
      {"seed", JsonValue(seed)},
      {"bound_signature", bound_signature_value(bounds)},
      {"objective_signature", JsonValue(objective_name)},
      {"evaluator_signature",
       settings.evaluator_signature ? JsonValue(*settings.evaluator_signature) : JsonValue()},
      {"evaluations", history_value(history)},
      {"best_parameters", f64_list(best_parameters)},
      {"best_value", JsonValue(best_value)},
      {"rng", chacha12_state_value(rng)},
  });
  write_checkpoint(*path, kBoCheckpointSpec, doc);
}

std::optional<PsoCheckpointState> pso_load_checkpoint(const std::string& path, std::uint64_t seed,
                                                      std::span<const ParameterBound> bounds) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  auto doc = cg_read_pso_checkpoint(*text);
  if (!doc || !pso_checkpoint_usable(*doc, bounds)) return std::nullopt;
  // Compared as JSON values, so a missing seed or one of another type is refused like a different
  // number.
  if (const auto* s = doc->find("seed"); !s || *s != JsonValue(seed)) return std::nullopt;
  const std::size_t n = bounds.size();
  PsoCheckpointState st;
  // Runs after the read and usability checks, on which the presence of the key depends; only its
  // type is tested here.
  const auto* particles = std::get_if<JsonArray>(&doc->find("particles")->storage());
  if (!particles) return std::nullopt;
  for (const auto& pv : *particles) {
    Particle p;
    auto pos = f64_list_from(pv.find("position"));
    auto vel = f64_list_from(pv.find("velocity"));
    auto best = f64_list_from(pv.find("personal_best"));
    // Position, velocity and personal best need one entry per bound. A single particle that breaks
    // this rejects the whole file rather than shrinking the swarm.
    if (!pos || !vel || !best || pos->size() != n || vel->size() != n || best->size() != n)
      return std::nullopt;
    p.position = std::move(*pos);
    p.velocity = std::move(*vel);
    p.personal_best = std::move(*best);
    p.current_value = f64_from(pv.find("current_value"));
    p.personal_value = f64_from(pv.find("personal_value"));
    p.local_stall_iterations = u64_from(pv.find("local_stall_iterations"));
    if (const auto* c = pv.find("controls")) {
      // The values are assigned by position, so their order must follow the field order of the
      // controls type.
      p.controls = {f64_from(c->find("inertia")), f64_from(c->find("cognitive")),
                    f64_from(c->find("social")), f64_from(c->find("max_velocity_fraction")),
                    f64_from(c->find("min_velocity_fraction"))};
    }
    st.particles.push_back(std::move(p));
  }
  auto gbest = f64_list_from(doc->find("global_best"));
  // records_fit also proves that the evaluations are an array, which keeps the std::get below from
  // throwing.
  if (!gbest || gbest->size() != n || !records_fit(doc->find("evaluations"), n))
    return std::nullopt;
  st.global_best = std::move(*gbest);
  st.global_value = f64_from(doc->find("global_value"));
  st.worst_value = f64_from(doc->find("worst_value"));
  const auto& evals = std::get<JsonArray>(doc->find("evaluations")->storage());
  st.evaluations.assign(evals.begin(), evals.end());
  st.iterations_without_global_best = u64_from(doc->find("iterations_without_global_best"));
  // Resumes the stored generator state. Seeding afresh would repeat draws that the saved
  // evaluations have already used.
  st.rng = chacha12_from_state(*doc->find("rng"));
  return st;
}

std::optional<BoCheckpointState> bo_load_checkpoint(
    const std::string& path, bool logarithmic, std::uint64_t seed,
    std::span<const ParameterBound> bounds, std::string_view objective_name,
    const std::optional<std::string>& evaluator_signature) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  auto doc = cg_read_bo_checkpoint(*text);
  if (!doc) return std::nullopt;
  // Holds a view into the caller's string, which outlives this call, so nothing is copied.
  const std::optional<std::string_view> signature =
      evaluator_signature ? std::optional<std::string_view>(*evaluator_signature) : std::nullopt;
  // The acquisition names must match the strings written by bo_save_checkpoint. A file saved with
  // the logarithmic form does not fit a run without it.
  if (!bo_checkpoint_usable(*doc, logarithmic ? "log_expected_improvement" : "expected_improvement",
                            seed, bounds, objective_name, signature))
    return std::nullopt;
  const std::size_t n = bounds.size();
  auto best = f64_list_from(doc->find("best_parameters"));
  // Must come before the std::get below, which would throw if the evaluations were not an array.
  if (!best || best->size() != n || !records_fit(doc->find("evaluations"), n)) return std::nullopt;
  BoCheckpointState st;
  st.best_parameters = std::move(*best);
  st.best_value = f64_from(doc->find("best_value"));
  const auto& evals = std::get<JsonArray>(doc->find("evaluations")->storage());
  st.evaluations.assign(evals.begin(), evals.end());
  st.rng = chacha12_from_state(*doc->find("rng"));
  return st;
}

}  // namespace kelm::cg
