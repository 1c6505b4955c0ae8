#pragma once
// The TNG trajectory library, reached at run time: it ships inside
// GROMACS's runtime library and is loaded on the first TNG call. Only the
// entry points used here are declared, from their documented interface.

#include <cstddef>
#include <cstdint>
#include <string>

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
// its header's atom and frame counts give: the library's status, 0 on
// success. Called only in the decoding child (programs/tng_decode.cpp): a
// damaged stream makes the library write outside its buffers, loop or
// exit.
int decode_here(const Api& api, unsigned char* stream, bool single, void* out);

// What the reader and the decoding child say to each other, in the byte
// order both share. The child first answers with the library's load status
// (a failure's text follows), then each request with the library's status
// and room for the values the request names (zeros when the status is not 0).
inline constexpr std::uint32_t kRequestMagic = 0x51474e54;  // "TNGQ"
inline constexpr std::uint32_t kReplyMagic = 0x52474e54;    // "TNGR"
struct DecodeRequest {
  std::uint32_t magic = kRequestMagic;
  std::uint32_t single = 0;  // 1: floats; 0: doubles
  std::uint64_t values = 0;  // what the stream's header gives
  std::uint64_t bytes = 0;   // the stream's length; the stream follows
};
struct DecodeReply {
  std::uint32_t magic = kReplyMagic;
  std::uint32_t status = 0;
  std::uint64_t bytes = 0;  // what follows
};
static_assert(sizeof(DecodeRequest) == 24 && sizeof(DecodeReply) == 16);

// The decoding child's address space: what loading GROMACS's library takes
// (about 75 MiB measured) with room to spare, and for each request room for
// its stream four times over and 32 bytes a value (the library's work
// arrays and the answer; 11 bytes a value measured at 500,000 atoms). Never
// above the limit the child inherits.
inline constexpr std::uint64_t kDecoderBaseBytes = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kDecoderBytesPerValue = 32;
inline constexpr std::uint64_t kDecoderStreamTimes = 4;
// The child's exit status when its memory ran out under that limit.
inline constexpr int kDecoderOutOfMemory = 5;

}  // namespace sylo::io::tng
