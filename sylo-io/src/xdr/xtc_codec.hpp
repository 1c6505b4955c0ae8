#pragma once
// XTC frames: header (magic 1995, atom count, step, time, 3x3 box in nm) and
// the lossy 3-D coordinate compression. Positions are rounded to integers at
// the frame's precision; each integer triple is stored either as a large
// mixed-radix number relative to the frame minimum, or as a small difference
// to the previous atom in a run whose bit width adapts from frame to frame.
// Frames of nine atoms or fewer store plain floats.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xdr/xdr.hpp"

// Never exported, whatever the build's default visibility.
#pragma GCC visibility push(hidden)

namespace sylo::io::xdr {

inline constexpr std::int32_t kXtcMagic = 1995;

// Frames of more atoms than this are compressed; smaller ones store floats.
inline constexpr std::int32_t kXtcPlainAtoms = 9;
// The largest magnitude of a position on the compression's integer grid (the
// largest float below 2^31), and the bound of the extent on one axis.
inline constexpr float kXtcGridLimit = 2147483520.0f;
inline constexpr float kXtcExtentLimit = 2147483648.0f;

// Position v (nm) rounded onto the integer grid at `precision`; false when
// it is not a number or lies beyond the 32-bit range.
inline bool xtc_grid_value(float v, float precision, std::int32_t& out) {
  const float scaled = v * precision;
  const float lf = v >= 0.0f ? static_cast<float>(static_cast<double>(scaled) + 0.5)
                             : static_cast<float>(static_cast<double>(scaled) - 0.5);
  if (!(std::fabs(lf) <= kXtcGridLimit)) return false;
  out = static_cast<std::int32_t>(lf);
  return true;
}

// Whether grid values from lo to hi on one axis fit the block's sizes.
inline bool xtc_extent_fits(std::int32_t lo, std::int32_t hi) {
  return static_cast<float>(hi) - static_cast<float>(lo) < kXtcExtentLimit;
}

struct XtcHeader {
  std::int32_t natoms = 0;
  std::int32_t step = 0;
  float time = 0.0f;
  float box[9] = {};
};

// Where decoded positions go: atom j's x, y, z land at base[j*stride + 0..2],
// each multiplied by scale; with set_w, base[j*stride + 3] = 1. Decoding may
// stop once the first `atoms_needed` atoms are out (a run of small
// differences can carry it a few atoms further; base must hold the frame).
// Atoms before `atoms_from` are decoded (the stream is serial) but may be
// left unwritten.
struct CoordOut {
  float* base = nullptr;
  std::size_t stride = 3;
  float scale = 1.0f;
  bool set_w = false;
  std::size_t atoms_needed = SIZE_MAX;
  std::size_t atoms_from = 0;
};

// Reads and writes XTC frames; keeps its scratch buffers between frames so
// that a stream of frames allocates only while frames grow.
class XtcCodec {
 public:
  // kOk, kEndOfFile when no byte of a further frame exists, kMagic, kInt or kFloat.
  int read_header(XdrFile& file, XtcHeader& header);

  // The coordinate block of a frame whose header announced natoms atoms.
  // precision receives the stored precision (-1 for uncompressed frames).
  // A compressed block whose precision is not finite and positive, or so
  // small that positions could pass the float range in Å, and a plain
  // frame holding a value not finite in Å, are k3dx; fault() tells which.
  int read_coords(XdrFile& file, std::int32_t natoms, const CoordOut& out,
                  float* precision = nullptr);

  // Passes over the frame at `offset` without decoding it, checking what
  // read_header and read_coords check before any position is decoded: the
  // header (a frame of other than natoms atoms is kHeader), then the
  // coordinate block's sizes, precision and bounds. On success offset is
  // the next frame's start. size is the file size as last known; it is
  // asked again when a frame seems to reach beyond it.
  int skip_frame(XdrFile& file, std::uint64_t& offset, std::uint64_t& size, std::int32_t natoms,
                 XtcHeader& header);

  // Where the file ends inside the frame of natoms atoms that begins at
  // `offset` (what is there begins such a frame, and the frame's sizes
  // reach past the end): the part it ends in ("header", "coordinates");
  // none where the frame fits the file, or the bytes there begin no such
  // frame (damage, which reads refuse).
  static const char* part_cut_at(const XdrFile& file, std::uint64_t offset, std::int32_t natoms);

  enum class Fault { None, Precision, Range, NotFinite };
  // Why the last read_coords failed beyond a damaged bit stream, with the
  // precision stored in the block; for NotFinite, which value (atom * 3 +
  // axis) and what it is in Å.
  Fault fault() const noexcept { return fault_; }
  float fault_precision() const noexcept { return fault_precision_; }
  std::size_t fault_index() const noexcept { return fault_index_; }
  float fault_value() const noexcept { return fault_value_; }

  // Encodes a whole frame in memory, then appends it; nothing is written on failure.
  // x holds natoms * 3 floats in nm.
  int write_frame(XdrFile& file, std::int32_t natoms, std::int32_t step, float time,
                  const float box[9], const float* x, float precision);

  // Compression alone, for tests: the coordinate block (from the atom count on).
  int encode_coords(std::int32_t natoms, const float* x, float precision,
                    std::vector<unsigned char>& out);

 private:
  PageBytes block_;
  std::vector<std::int32_t> ints_;
  std::vector<unsigned char> frame_;
  Fault fault_ = Fault::None;
  float fault_precision_ = 0.0f;
  std::size_t fault_index_ = 0;
  float fault_value_ = 0.0f;
};

// Atom count of the first frame of the file at path (opened separately).
// kFileNotFound when the file cannot be opened.
int read_xtc_natoms(const std::string& path, std::int32_t& natoms);

}  // namespace sylo::io::xdr

#pragma GCC visibility pop
