/*
 * Reads the named fields of a partial result back with type and size checks, and merges them into
 * a plan's running values. Lookup failures become mismatch errors through PartialReader::refuse,
 * so they name the plan and the field. Lists are added element by element, while a grid must be
 * the same in each part that carries one. put_grid and take_grid form a pair and must be given the
 * same field names.
 */
#include "sylo/engine/partial.hpp"

#include <fmt/format.h>

namespace sylo::engine {

core::TrajError PartialReader::refuse(std::string_view name, std::string_view what) const {
  return core::TrajError::mismatch(
      fmt::format("{} partial does not match the plan: '{}' {}", plan_, name, what));
}

// The stored type must match exactly: a double is refused here, not converted, just as number()
// refuses a count.
core::TrajResult<std::uint64_t> PartialReader::count(std::string_view name) const {
  const auto* v = field(name);
  if (!v) return core::traj_fail(refuse(name, "is missing"));
  if (const auto* c = std::get_if<std::uint64_t>(v)) return *c;
  return core::traj_fail(refuse(name, "is not a count"));
}

core::TrajResult<double> PartialReader::number(std::string_view name) const {
  const auto* v = field(name);
  if (!v) return core::traj_fail(refuse(name, "is missing"));
  if (const auto* d = std::get_if<double>(v)) return *d;
  return core::traj_fail(refuse(name, "is not a number"));
}

namespace {

// Returns a pointer into the stored value, not a copy, so the result must not outlive the partial
// it was read from. Without a size any length passes, and the caller has to compare it, as
// absorb_lag_sums does for its sums.
template <class T>
core::TrajResult<const std::vector<T>*> list_of(const PlanPartial::Value* v,
                                                std::optional<std::size_t> size,
                                                const auto& refuse, std::string_view name,
                                                const char* kind) {
  if (!v) return core::traj_fail(refuse(name, "is missing"));
  const auto* l = std::get_if<std::vector<T>>(v);
  if (!l) return core::traj_fail(refuse(name, fmt::format("is not a list of {}", kind)));
  if (size && l->size() != *size)
    return core::traj_fail(
        refuse(name, fmt::format("holds {} values where the plan has {}", l->size(), *size)));
  return l;
}

// Lengths are compared before the first addition, so a refused list leaves `into` unchanged.
template <class T>
core::TrajResult<void> add_values(std::vector<T>& into, const std::vector<T>& from,
                                  std::string_view what) {
  if (into.size() != from.size())
    return core::traj_fail(core::TrajError::mismatch(fmt::format(
        "{} partial does not match the plan: {} values where the plan has {}", what, from.size(),
        into.size())));
  for (std::size_t i = 0; i < into.size(); ++i) into[i] += from[i];
  return {};
}

}  // namespace

core::TrajResult<const std::vector<std::uint64_t>*> PartialReader::counts(
    std::string_view name, std::optional<std::size_t> size) const {
  return list_of<std::uint64_t>(
      field(name), size, [this](auto n, auto w) { return refuse(n, w); }, name, "counts");
}

core::TrajResult<const std::vector<double>*> PartialReader::sums(
    std::string_view name, std::optional<std::size_t> size) const {
  return list_of<double>(
      field(name), size, [this](auto n, auto w) { return refuse(n, w); }, name, "numbers");
}

core::TrajResult<void> add_into(std::vector<std::uint64_t>& into,
                                const std::vector<std::uint64_t>& from, std::string_view what) {
  return add_values(into, from, what);
}

core::TrajResult<void> add_into(std::vector<double>& into, const std::vector<double>& from,
                                std::string_view what) {
  return add_values(into, from, what);
}

// An unlaid grid still writes its fields, as zeros, because take_grid reads every field before it
// acts on the flag.
void put_grid(PlanPartial& p, bool laid, std::initializer_list<GridField> fields) {
  p.put("laid", std::uint64_t{laid ? 1u : 0u});
  for (const GridField& f : fields) p.put(f.name, laid ? *f.value : 0.0);
}

// Returns true if the partial carries a grid and false if it has none. In the second case the
// plan's own grid stays as it is.
core::TrajResult<bool> take_grid(const PartialReader& r, bool* laid,
                                 std::initializer_list<GridField> fields, std::string_view plan) {
  auto theirs = r.count("laid");
  if (!theirs) return core::traj_fail(theirs.error());
  // Values are gathered first, so a missing field fails before any part of the plan's grid is
  // overwritten.
  std::vector<double> values;
  for (const GridField& f : fields) {
    auto v = r.number(f.name);
    if (!v) return core::traj_fail(v.error());
    values.push_back(*v);
  }
  if (*theirs == 0) return false;
  std::size_t k = 0;
  if (*laid) {
    for (const GridField& f : fields) {
      // NaN never equals itself, so two NaN values are matched by the second test.
      const double v = values[k++];
      // Bitwise: the same frame lays the same grid.
      if (!(v == *f.value || (v != v && *f.value != *f.value)))
        return core::traj_fail(core::TrajError::mismatch(fmt::format(
            "{} partial does not match the plan: its grid was laid on another frame ('{}' "
            "differs); give every part the run's first frame (first_frame)",
            plan, f.name)));
    }
  } else {
    // The first laid partial supplies the grid, and later ones are then compared with it.
    for (const GridField& f : fields) *f.value = values[k++];
    *laid = true;
  }
  return true;
}

}  // namespace sylo::engine
