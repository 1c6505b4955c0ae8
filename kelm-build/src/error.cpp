/*
 * Turns two other error types into BuildError and renders a BuildError as text. Both conversions
 * keep the message and carry Io and Parse across; any other kind becomes invalid_config, so its
 * source kind is lost. to_string puts the kind's prefix before the detail.
 */
#include "kelm/build/error.hpp"

#include "kelm/structure/structure.hpp"
#include "sylo/core/error.hpp"

namespace kelm::build {

BuildError BuildError::from(const sylo::core::TrajError& e) {
  using K = sylo::core::TrajError::Kind;
  if (e.kind() == K::Io) return io(e.message());
  if (e.kind() == K::Parse) return parse(e.message());
  return invalid_config(e.message());
}

BuildError BuildError::from(const kelm::structure::StructureError& e) {
  using K = kelm::structure::StructureError::Kind;
  if (e.kind() == K::Io) return io(e.message());
  if (e.kind() == K::Parse) return parse(e.message());
  return invalid_config(e.message());
}

std::string BuildError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "io error: " + detail_;
    case Kind::Parse:
      return "parse error: " + detail_;
    case Kind::InvalidConfig:
      return "invalid config: " + detail_;
  }
  return detail_;
}

}  // namespace kelm::build
