#pragma once
// What a run over part of the frames (or of the atoms) hands back so that the
// parts combine into the whole run's result: the plan's sums and counts,
// named. A plan that splits so takes one partial per part after init, in part
// order, and then finalises as if it had read every frame itself.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sylo/core/error.hpp"

namespace sylo::engine {

struct PlanPartial {
  using Value = std::variant<std::uint64_t, double, std::vector<std::uint64_t>, std::vector<double>>;
  struct Field {
    std::string name;
    Value value;
  };
  std::vector<Field> fields;

  void put(std::string name, Value v) { fields.push_back({std::move(name), std::move(v)}); }
  const Value* find(std::string_view name) const {
    for (const auto& f : fields)
      if (f.name == name) return &f.value;
    return nullptr;
  }
};

// Reads the fields of a partial by name and kind; a missing field or one of
// another kind or length fails with the plan's name, never a fault.
class PartialReader {
 public:
  PartialReader(const PlanPartial& p, std::string_view plan) : p_(p), plan_(plan) {}

  core::TrajResult<std::uint64_t> count(std::string_view name) const;
  core::TrajResult<double> number(std::string_view name) const;
  // `size` given: the list must hold exactly that many values.
  core::TrajResult<const std::vector<std::uint64_t>*> counts(
      std::string_view name, std::optional<std::size_t> size = std::nullopt) const;
  core::TrajResult<const std::vector<double>*> sums(
      std::string_view name, std::optional<std::size_t> size = std::nullopt) const;

 private:
  core::TrajError refuse(std::string_view name, std::string_view what) const;
  PlanPartial::Value const* field(std::string_view name) const { return p_.find(name); }

  const PlanPartial& p_;
  std::string_view plan_;
};

// Adds `from` into `into` element by element; a length differing from
// `into`'s fails (the partial is of another plan).
core::TrajResult<void> add_into(std::vector<std::uint64_t>& into,
                                const std::vector<std::uint64_t>& from, std::string_view what);
core::TrajResult<void> add_into(std::vector<double>& into, const std::vector<double>& from,
                                std::string_view what);

// A grid or axes laid on a run's first frame travel in a part's partial as
// numbers under their names, with "laid" telling whether it laid any.
struct GridField {
  const char* name;
  double* value;
};
void put_grid(PlanPartial& p, bool laid, std::initializer_list<GridField> fields);
// Reads a partial's grid: into `fields` where the plan has laid none
// (`*laid` false, set true when the partial has one), else checks that it
// equals the plan's. Returns whether the partial has one.
core::TrajResult<bool> take_grid(const PartialReader& r, bool* laid,
                                 std::initializer_list<GridField> fields, std::string_view plan);

// A plan whose runs over parts of the frames or atoms combine exactly.
template <class P>
concept CombinesPartials = requires(P& p, const PlanPartial& part) {
  { p.take_partial() } -> std::same_as<core::TrajResult<PlanPartial>>;
  { p.absorb_partial(part) } -> std::same_as<core::TrajResult<void>>;
};

// A plan split by atoms or groups: `set_part(i, n)` before init makes its run
// cover the i-th of n contiguous shares of its groups.
template <class P>
concept SplitsByAtoms = CombinesPartials<P> && requires(P& p, std::size_t i) {
  { p.set_part(i, i) };
};

// The loop's last step of a part's run.
struct TakePartialStep {
  template <CombinesPartials P>
  core::TrajResult<PlanPartial> operator()(P& plan) const {
    return plan.take_partial();
  }
};

// [begin, end) of share i of n over `count` items.
inline std::pair<std::size_t, std::size_t> part_range(std::size_t count, std::size_t i,
                                                      std::size_t n) {
  if (n == 0) return {0, count};
  const auto at = [&](std::size_t k) {
    return static_cast<std::size_t>(static_cast<unsigned __int128>(count) * k / n);
  };
  return {at(i), at(i + 1)};
}

}  // namespace sylo::engine
