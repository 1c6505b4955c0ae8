#pragma once
// The TNG trajectory library, reached at run time: it ships inside
// GROMACS's runtime library and is loaded on the first TNG call. Only the
// entry points used here are declared, from their documented interface.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "sylo/core/error.hpp"

namespace sylo::io::tng {

using Handle = struct tng_trajectory*;

// Status codes of every library call.
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;
inline constexpr int kCritical = 2;

// Data type codes reported for a block.
inline constexpr char kIntData = 1;
inline constexpr char kFloatData = 2;
inline constexpr char kDoubleData = 3;

inline constexpr char kUseHash = 1;
inline constexpr char kFrameData = 0;     // particle dependency of a frame-level block
inline constexpr char kParticleData = 1;  // particle dependency of a per-particle block
inline constexpr char kGzipCompression = 3;

inline constexpr std::int64_t kBoxShape = 0x10000000LL;
inline constexpr std::int64_t kPositions = 0x10000001LL;
inline constexpr std::int64_t kVelocities = 0x10000002LL;
inline constexpr std::int64_t kForces = 0x10000003LL;
inline constexpr std::int64_t kFrameTime = 0x4B4C4D0000000001LL;
inline constexpr const char* kFrameTimeName = "KELM_FRAME_TIME_PS";
inline constexpr const char* kPositionsName = "POSITIONS";

struct Api {
  // TNG's own compression of positions and velocities: a bitstream from
  // its "TNGP" or "TNGV" header on.
  int (*compress_uncompress)(char*, double*);
  int (*compress_uncompress_float)(char*, float*);
  // (values, atoms, frames, precision, speed, coding in and out, bytes out)
  char* (*compress_pos_float)(float*, int, int, float, int, int*, int*);
  char* (*compress_pos_float_find_algo)(float*, int, int, float, int, int*, int*);
  char* (*compress_vel_float)(float*, int, int, float, int, int*, int*);
  char* (*compress_vel_float_find_algo)(float*, int, int, float, int, int*, int*);
};

// The loaded library, or nullptr with the reason in *why.
const Api* api(std::string* why);

// Decodes a TNG-compressed bitstream (positions or velocities, from its
// header on) into `n` floats (`single`) or doubles at `out`, as many as
// its header's atom and frame counts give (the caller has checked them).
// The one place such a bitstream reaches the library.
[[nodiscard]] core::TrajResult<void> decode_compressed(std::span<unsigned char> stream, bool single,
                                                       void* out, std::size_t n);

}  // namespace sylo::io::tng
