#pragma once
// Error value of the molecular model, the trajectory readers and writers,
// the executor and the analysis plans.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace sylo::core {

class TrajError {
 public:
  // Variant order is fixed; callers may rely on the numeric value.
  enum class Kind : std::uint8_t {
    Io = 0,
    Parse,
    Unsupported,
    Mismatch,
    InvalidSelection,
    Invalid
  };

  TrajError() = default;
  TrajError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  // For Io the detail is the operating system's own description of the error.
  static TrajError io(std::string description) { return {Kind::Io, std::move(description)}; }
  static TrajError io(std::error_code ec) { return {Kind::Io, ec.message()}; }
  static TrajError io_errno(int err) { return io(std::error_code(err, std::generic_category())); }
  static TrajError parse(std::string msg) { return {Kind::Parse, std::move(msg)}; }
  static TrajError unsupported(std::string msg) { return {Kind::Unsupported, std::move(msg)}; }
  static TrajError mismatch(std::string msg) { return {Kind::Mismatch, std::move(msg)}; }
  static TrajError invalid_selection(std::string msg) {
    return {Kind::InvalidSelection, std::move(msg)};
  }
  static TrajError invalid(std::string msg) { return {Kind::Invalid, std::move(msg)}; }

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }
  // The detail alone, without the prefix.
  const std::string& message() const noexcept { return detail_; }

  static std::string_view prefix(Kind k) noexcept {
    switch (k) {
      case Kind::Io:
        return "io error: ";
      case Kind::Parse:
        return "parse error: ";
      case Kind::Unsupported:
        return "unsupported: ";
      case Kind::Mismatch:
        return "mismatch: ";
      case Kind::InvalidSelection:
        return "invalid selection: ";
      case Kind::Invalid:
        return "invalid: ";
    }
    return "invalid: ";
  }

  // Full text: prefix then detail.
  std::string to_string() const {
    std::string s(prefix(kind_));
    s += detail_;
    return s;
  }

  friend bool operator==(const TrajError&, const TrajError&) = default;

 private:
  Kind kind_ = Kind::Invalid;
  std::string detail_;
};

// Writes the error's text to a sink (any output iterator accepted by fmt).
template <typename Out>
Out fmt_traj_error(const TrajError& e, Out out) {
  return fmt::format_to(out, "{}{}", TrajError::prefix(e.kind()), e.message());
}

template <typename T>
using TrajResult = std::expected<T, TrajError>;

inline std::unexpected<TrajError> traj_fail(TrajError e) {
  return std::unexpected<TrajError>(std::move(e));
}

// The error of a text reader's line N, naming it: "line N: <detail>", the
// kind kept. Any error type built from (kind, detail) takes it.
template <typename E>
E error_at_line(const E& e, std::size_t line) {
  return E(e.kind(), fmt::format("line {}: {}", line, e.message()));
}

}  // namespace sylo::core

template <>
struct fmt::formatter<sylo::core::TrajError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const sylo::core::TrajError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
