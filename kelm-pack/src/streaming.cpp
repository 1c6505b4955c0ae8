// Progress events: one compact JSON object per line on standard error.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "kelm/common/json.hpp"
#include "kelm/structure/text.hpp"
#include "pack_internal.hpp"

namespace kelm::pack::detail {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

// The switch is on when the variable is set and its whole value is valid UTF-8. The text itself is
// not interpreted, so "0" turns it on as well.
bool env_switch(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  const std::string_view s(v);
  return kelm::structure::utf8_valid_prefix(s) == s.size();
}

// Rounds down to whole milliseconds: 1,999,999 ns gives 1. A negative duration is caught before
// the cast, which would otherwise turn it into a huge unsigned number.
std::uint64_t elapsed_ms(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1'000'000u;
}

namespace {

const char* phase_text(Phase p) {
  switch (p) {
    case Phase::TemplateLoad:
      return "template_load";
    case Phase::CorePlacement:
      return "core_placement";
    case Phase::Movebad:
      return "movebad";
    case Phase::Gencan:
      return "gencan";
    case Phase::Relax:
      return "relax";
  }
  // Reached when p holds a value outside the listed phases; the event then carries an empty phase
  // name.
  return "";
}

// JSON has no spelling for NaN or infinity, so such values become null and the line stays
// parseable.
JsonValue num(float v) {
  return std::isfinite(v) ? JsonValue(static_cast<double>(v)) : JsonValue(nullptr);
}
JsonValue opt_u(std::optional<std::uint64_t> v) { return v ? JsonValue(*v) : JsonValue(nullptr); }
JsonValue vec(const Vec3f& v) { return JsonValue(JsonArray{num(v[0]), num(v[1]), num(v[2])}); }

// The newline is joined to the text first, so an event goes out in a single fwrite call. Keys are
// sorted here, so the order in which the event functions list them does not reach the output.
void emit(bool sink, JsonObject obj) {
  if (!sink) return;
  std::string line =
      kelm::common::json_write_compact(JsonValue(std::move(obj)), {.sort_keys = true});
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void event_pack_started(bool sink, const std::optional<std::string>& output, std::uint64_t total,
                        const Vec3f& size, const Vec3f& origin) {
  // emit tests the sink too; testing it here avoids building the object when events are off.
  if (!sink) return;
  emit(sink, {{"event", "pack_started"},
              {"output_path", output ? JsonValue(*output) : JsonValue(nullptr)},
              {"total_molecules", JsonValue(total)},
              {"box_size", vec(size)},
              {"box_origin", vec(origin)}});
}

void event_phase_started(bool sink, std::optional<std::uint64_t> total,
                         std::optional<std::uint64_t> max_it, Phase p) {
  if (!sink) return;
  emit(sink, {{"event", "phase_started"},
              {"phase", phase_text(p)},
              {"total_molecules", opt_u(total)},
              {"max_iterations", opt_u(max_it)}});
}

void event_phase_complete(bool sink, std::optional<std::uint64_t> iterations,
                          Clock::duration elapsed, Phase p) {
  if (!sink) return;
  emit(sink, {{"event", "phase_complete"},
              {"phase", phase_text(p)},
              {"iterations", opt_u(iterations)},
              {"final_obj_value", JsonValue(nullptr)},
              {"elapsed_ms", JsonValue(elapsed_ms(elapsed))}});
}

void event_molecule_placed(bool sink, const std::string& name, std::uint64_t index,
                           std::uint64_t total) {
  if (!sink) return;
  // The index is taken as a count of finished molecules: 3 of 4 gives 75. A total of zero reports
  // 0 instead of dividing by it.
  const double pct =
      total == 0 ? 0.0 : static_cast<double>(index) / static_cast<double>(total) * 100.0;
  emit(sink, {{"event", "molecule_placed"},
              {"molecule_name", name},
              {"molecule_index", JsonValue(index)},
              {"total_molecules", JsonValue(total)},
              {"successful", true},
              {"progress_pct", JsonValue(pct)}});
}

void event_gencan_iteration(bool sink, std::uint64_t it, std::uint64_t max_it, std::uint64_t ms,
                            float f, float overlap, float constraint, float pg_sup, float pg_norm) {
  if (!sink) return;
  const double pct =
      max_it == 0 ? 0.0 : static_cast<double>(it) / static_cast<double>(max_it) * 100.0;
  std::uint64_t eta = 0;
  // Scales the time so far to the full iteration count: 200 ms for 50 of 200 iterations gives t =
  // 800 and an eta of 600. Before the first iteration, or at 0 ms, the eta stays 0; once it passes
  // max_it, t drops below ms and the eta is 0 rather than a wrapped unsigned value.
  if (it != 0 && ms != 0) {
    const std::uint64_t t = ms * max_it / it;
    eta = t >= ms ? t - ms : 0;
  }
  emit(sink, {{"event", "gencan_iteration"},
              {"iteration", JsonValue(it)},
              {"max_iterations", JsonValue(max_it)},
              {"elapsed_ms", JsonValue(ms)},
              {"eta_ms", JsonValue(eta)},
              {"obj_value", num(f)},
              {"obj_overlap", num(overlap)},
              {"obj_constraint", num(constraint)},
              {"pg_sup", num(pg_sup)},
              {"pg_norm", num(pg_norm)},
              {"progress_pct", JsonValue(pct)}});
}

}  // namespace kelm::pack::detail
