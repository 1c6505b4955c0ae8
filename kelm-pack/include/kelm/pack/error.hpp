/*
 * Carries a failure as a kind plus a detail text on the error side of std::expected; the free
 * helpers at the end wrap one as std::unexpected, which converts to a PackResult of any value
 * type, void included.
 */
#pragma once
// The one error of the packing configuration and engine.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace sylo::core {
class TrajError;
}
namespace kelm::structure {
class StructureError;
}

namespace kelm::pack {

class PackError {
 public:
  // Values count up from Io, so Placement is 3; a kind inserted in the middle renumbers those
  // after it.
  enum class Kind : std::uint8_t { Io = 0, Parse, InvalidConfig, Placement };

  PackError() = default;
  PackError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  // The braced return needs the two-argument constructor to stay non-explicit.
  static PackError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static PackError parse(std::string d) { return {Kind::Parse, std::move(d)}; }
  static PackError invalid_config(std::string d) { return {Kind::InvalidConfig, std::move(d)}; }
  static PackError placement(std::string d) { return {Kind::Placement, std::move(d)}; }
  static PackError from(const sylo::core::TrajError& e);
  static PackError from(const kelm::structure::StructureError& e);

  Kind kind() const noexcept { return kind_; }
  // Detail without the kind's prefix; the reference lasts only as long as this error.
  const std::string& message() const noexcept { return detail_; }
  // Prefix of the kind followed by the detail.
  std::string to_string() const;

  friend bool operator==(const PackError&, const PackError&) = default;

 private:
  // A default-constructed error is therefore InvalidConfig with empty detail, not the zero value
  // Io.
  Kind kind_ = Kind::InvalidConfig;
  std::string detail_;
};

template <typename T>
using PackResult = std::expected<T, PackError>;

inline std::unexpected<PackError> pack_fail(PackError e) {
  return std::unexpected<PackError>(std::move(e));
}
inline std::unexpected<PackError> invalid_config(std::string d) {
  return pack_fail(PackError::invalid_config(std::move(d)));
}
inline std::unexpected<PackError> placement_failed(std::string d) {
  return pack_fail(PackError::placement(std::move(d)));
}

}  // namespace kelm::pack
