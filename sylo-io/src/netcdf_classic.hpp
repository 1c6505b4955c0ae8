#pragma once
// The header of a classic NetCDF file (CDF-1, and CDF-2 with 64-bit
// offsets): dimensions, attributes and variables with where their data
// begins. Data is big-endian; record variables are interleaved record by
// record, `recsize` bytes a record. Every count is held to the file's
// length before anything is taken for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"

namespace sylo::io::detail {

enum CdfType : int { kCdfByte = 1, kCdfChar = 2, kCdfShort = 3, kCdfInt = 4, kCdfFloat = 5, kCdfDouble = 6 };

struct CdfAttr {
  std::string name;
  int type = 0;
  std::uint64_t count = 0;
  std::string bytes;  // the values as stored; empty for one too long to keep
  bool kept = true;
};

struct CdfDim {
  std::string name;
  std::uint64_t length = 0;  // the record count for the record dimension
  bool record = false;
};

struct CdfVar {
  std::string name;
  std::vector<std::uint32_t> dims;
  std::vector<CdfAttr> attrs;
  int type = 0;
  std::uint64_t begin = 0;
  bool record = false;      // leads with the record dimension
  std::uint64_t bytes = 0;  // of one record (record variables) or of the whole
  std::uint64_t vsize = 0;  // as the header gives it
};

struct CdfHeader {
  int version = 1;
  bool streaming = false;  // the record count is left for the file's length to tell
  std::uint64_t numrecs = 0;
  std::uint64_t recsize = 0;
  std::uint64_t file_size = 0;
  std::uint64_t header_bytes = 0;  // where the header's definitions end
  std::vector<CdfDim> dims;
  std::vector<CdfAttr> global;
  std::vector<CdfVar> vars;

  const CdfVar* var(std::string_view name) const;
  std::optional<std::size_t> dim(std::string_view name) const;
};

std::size_t cdf_type_size(int type) noexcept;
// One big-endian value of a numeric type.
double cdf_value(int type, const unsigned char* b);
const CdfAttr* cdf_attr(const std::vector<CdfAttr>& attrs, std::string_view name);
// A text attribute, trailing NULs and blanks dropped; none where it is not text.
std::optional<std::string> cdf_attr_text(const CdfAttr* a);
// A numeric attribute of one value; none otherwise.
std::optional<double> cdf_attr_number(const CdfAttr* a);

// The header of the classic file open at `fd`, `file_size` bytes long.
core::TrajResult<CdfHeader> cdf_read_header(int fd, std::uint64_t file_size);

// The layout the header gives, checked as the NetCDF library checks it
// before a value is read: each variable's vsize is its shape times its
// type's size, rounded up to 4 bytes (0xFFFFFFFF standing for a size past
// 32 bits); fixed variables lie after the header, in order, apart and
// inside the file; record variables lie in order, apart and inside the
// first record. A fault is refused naming the variable and the field.
core::TrajResult<void> cdf_check_layout(const CdfHeader& h);

// `bytes` bytes at `offset` into out; the file ending first is an error.
core::TrajResult<void> cdf_pread(int fd, std::uint64_t offset, std::size_t bytes, void* out);

}  // namespace sylo::io::detail
