#pragma once
// Whole-file structural check of a TNG file (block sizes and digests).

#include <array>
#include <cstddef>
#include <string>

#include "sylo/core/error.hpp"

namespace sylo::io::tng {

using core::TrajError;
using core::TrajResult;

// Fails with "corrupt TNG file: ..." when a block runs past the end of the
// file, has an implausible header or (with `digests`) does not match its
// stored MD5 digest.
[[nodiscard]] TrajResult<void> scan_file(const std::string& path, bool digests = true);

std::array<unsigned char, 16> md5(const void* data, std::size_t n);

}  // namespace sylo::io::tng
