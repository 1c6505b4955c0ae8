/*
 * Carries a failure as a kind plus a detail text through std::expected: the named factories or the
 * from conversions make the error, and build_fail wraps it so that a function with any BuildResult
 * return type can return it directly.
 */
#pragma once
// The one error of the polymer builder: its kind gives the message prefix.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace sylo::core {
// A declaration is enough because from takes the error by reference.
class TrajError;
}
namespace kelm::structure {
class StructureError;
}

namespace kelm::build {

class BuildError {
 public:
  enum class Kind : std::uint8_t { Io = 0, Parse, InvalidConfig };

  BuildError() = default;
  BuildError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static BuildError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static BuildError parse(std::string d) { return {Kind::Parse, std::move(d)}; }
  static BuildError invalid_config(std::string d) { return {Kind::InvalidConfig, std::move(d)}; }
  static BuildError from(const sylo::core::TrajError& e);
  static BuildError from(const kelm::structure::StructureError& e);

  Kind kind() const noexcept { return kind_; }
  // The detail without its prefix; the reference is valid only while this error lives.
  const std::string& message() const noexcept { return detail_; }
  // Prefix of the kind followed by the detail.
  std::string to_string() const;

  friend bool operator==(const BuildError&, const BuildError&) = default;

 private:
  // A default-constructed error is thus InvalidConfig with an empty detail, not a success state.
  Kind kind_ = Kind::InvalidConfig;
  std::string detail_;
};

template <typename T>
using BuildResult = std::expected<T, BuildError>;

inline std::unexpected<BuildError> build_fail(BuildError e) {
  return std::unexpected<BuildError>(std::move(e));
}
inline std::unexpected<BuildError> invalid_config(std::string d) {
  return build_fail(BuildError::invalid_config(std::move(d)));
}

}  // namespace kelm::build
