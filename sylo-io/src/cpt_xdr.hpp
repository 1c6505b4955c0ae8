#pragma once
// Checkpoint XDR items: a counting input over an open XDR file, the typed
// read and write primitives with their messages, and the key-value trees.
// Internal to sylo-io.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/records.hpp"
#include "sylo/io/cpt.hpp"

namespace sylo::io {

inline constexpr std::int32_t kCptHeaderMagic = 171817;
inline constexpr std::int32_t kCptFooterMagic = 171819;
inline constexpr std::size_t kCptStringLimit = 1024;
// Nesting of key-value trees beyond this is taken as damage.
inline constexpr int kCptKvtMaxDepth = 64;

// Reads from an XDR file and counts what it consumed, so that counts found in
// the file can be tested against the bytes left before they are acted on.
class CptIn {
 public:
  explicit CptIn(xdr::XdrFile& file);

  bool read(void* dst, std::size_t n);
  bool skip(std::uint64_t n);
  // False only when the file is known to hold fewer than n more bytes.
  bool has(std::uint64_t n) const noexcept { return !size_known_ || n <= size_ - pos_; }
  // As has, for count elements of width bytes each.
  bool has(std::uint64_t count, std::uint64_t width) const noexcept {
    return !size_known_ || (width != 0 && count <= (size_ - pos_) / width);
  }

 private:
  xdr::XdrFile& file_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  bool size_known_ = false;
};

struct CptVectorHeader {
  std::int32_t count = 0;
  CptXdrType type = CptXdrType::Int;
};

core::TrajResult<std::int32_t> io_cpt_read_i32(CptIn& in, std::string_view label);
core::TrajResult<float> io_cpt_read_f32(CptIn& in, std::string_view label);
core::TrajResult<double> io_cpt_read_f64(CptIn& in, std::string_view label);
core::TrajResult<std::int64_t> io_cpt_read_i64(CptIn& in, std::string_view label);
core::TrajResult<std::uint8_t> io_cpt_read_u8(CptIn& in, std::string_view label);
core::TrajResult<std::int8_t> io_cpt_read_char(CptIn& in, std::string_view label);
// Strings are checked and stepped over; none is kept.
core::TrajResult<void> io_cpt_read_string(CptIn& in, std::string_view label,
                                          std::size_t limit = kCptStringLimit);
core::TrajResult<void> io_cpt_read_sized_string(CptIn& in, std::string_view label);
core::TrajResult<CptVectorHeader> io_cpt_read_vector_header(CptIn& in, std::string_view label);
core::TrajResult<void> io_cpt_skip_vector(CptIn& in, std::string_view label,
                                          std::optional<std::int64_t> expected);
core::TrajResult<std::vector<std::int32_t>> io_cpt_read_int_vector(
    CptIn& in, std::string_view label, std::optional<std::int64_t> expected);
core::TrajResult<std::vector<float>> io_cpt_read_real_vector(CptIn& in, std::string_view label,
                                                             std::int64_t expected);
core::TrajResult<void> io_cpt_skip_raw_reals(CptIn& in, std::string_view label, std::int64_t n,
                                             std::int32_t double_precision);
core::TrajResult<void> io_cpt_read_kvt_object(CptIn& in, int depth = 0);
core::TrajResult<void> io_cpt_read_kvt_value(CptIn& in, int depth = 0);
core::TrajResult<void> io_cpt_read_footer(CptIn& in);

// nm triples (flat) to Ångström records.
core::TrajResult<std::vector<core::Float3>> io_cpt_to_angstrom_triples(
    const std::vector<float>& values, std::string_view label);
// Ångström records to flat nm values.
std::vector<float> io_cpt_to_nm(std::span<const core::Float3> values);
// Nine nm values (rows a, b, c) to a box in Ångström.
core::FrameBox io_cpt_box_from_nm(std::span<const float> box_nm);

core::TrajResult<void> io_cpt_write_i32(xdr::XdrFile& f, std::int32_t v, std::string_view label);
core::TrajResult<void> io_cpt_write_f64(xdr::XdrFile& f, double v, std::string_view label);
core::TrajResult<void> io_cpt_write_i64(xdr::XdrFile& f, std::int64_t v, std::string_view label);
core::TrajResult<void> io_cpt_write_string(xdr::XdrFile& f, std::string_view s,
                                           std::string_view label);
core::TrajResult<void> io_cpt_write_real_vector(xdr::XdrFile& f, std::span<const float> values,
                                                std::string_view label);

}  // namespace sylo::io
