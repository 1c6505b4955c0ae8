#pragma once
// TRR frames: a header (magic 1993, version string, block sizes, atom count,
// step, time, lambda) followed by optional blocks: box, virial, pressure,
// positions, velocities, forces. Single- and double-precision files are
// read (doubles are narrowed to float); frames are written in single precision.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xdr/xdr.hpp"

// Never exported, whatever the build's default visibility.
#pragma GCC visibility push(hidden)

namespace sylo::io::xdr {

inline constexpr std::int32_t kTrrMagic = 1993;

struct TrrHeader {
  std::int32_t ir_size = 0, e_size = 0, box_size = 0, vir_size = 0, pres_size = 0, top_size = 0,
               sym_size = 0;
  std::int32_t x_size = 0, v_size = 0, f_size = 0;
  std::int32_t natoms = 0;
  std::int32_t step = 0;
  std::int32_t nre = 0;
  bool is_double = false;
  double time = 0.0;
  double lambda = 0.0;

  bool has_box() const noexcept { return box_size != 0; }
  bool has_x() const noexcept { return x_size != 0; }
  bool has_v() const noexcept { return v_size != 0; }
  bool has_f() const noexcept { return f_size != 0; }
  // Bytes of the blocks that follow the header.
  std::uint64_t body_bytes() const noexcept;
  // Status of a read that ran out of data inside the body.
  int short_body_status() const noexcept { return is_double ? kDouble : kFloat; }
};

// Reads and checks a frame header: block sizes must agree with the atom
// count and one float width. kEndOfFile only when no byte of a frame is left.
int trr_read_header(XdrFile& file, TrrHeader& header);
// The same for the frame at `offset`, read apart from the file's position;
// header_bytes receives the header's length.
int trr_peek_header(const XdrFile& file, std::uint64_t offset, TrrHeader& header,
                    std::uint64_t& header_bytes);

// Where the file ends inside the frame of natoms atoms whose records begin
// at `offset` (what is there begins such records, and the file ends before
// the one holding positions is whole): the part it ends in ("header",
// "box", "positions", "velocities", ...); none where the frame fits the
// file, or the bytes there begin no such record (damage).
const char* trr_part_cut_at(const XdrFile& file, std::uint64_t offset, std::int32_t natoms);

// Reads the blocks of the frame whose header was just read. A null place
// reads past its block; a block absent from the frame leaves its place alone.
// Places hold 9 (box) or natoms * 3 floats; positions are multiplied by x_scale.
// Velocities are multiplied by v_scale. With `finite`, each block read
// sets its entry (box, x, v, f) to whether the sum of its values as placed
// is finite (see XdrFile::read_f32_array); blocks not read leave it true.
struct TrrFinite {
  bool box = true, x = true, v = true, f = true;
};
int trr_read_body(XdrFile& file, const TrrHeader& header, float* box, float* x, float* v, float* f,
                  float x_scale = 1.0f, float v_scale = 1.0f, TrrFinite* finite = nullptr);

// Appends one single-precision record (a box always; positions, velocities
// and forces when given), encoded in memory first: nothing is written on
// failure. A record without positions is no frame to our readers; GROMACS
// writes one where velocities or forces come at other steps.
int trr_write_frame(XdrFile& file, std::vector<unsigned char>& scratch, std::int32_t natoms,
                    std::int32_t step, float time, float lambda, const float box[9], const float* x,
                    const float* v, const float* f);

// Atom count of the first frame (the file is opened separately).
int read_trr_natoms(const std::string& path, std::int32_t& natoms);

// Frames (records holding positions; the others are not frames) whose
// header and body are complete; a damaged record gives no count but its
// status. kFileNotFound when the file cannot be opened.
int read_trr_nframes(const std::string& path, std::uint64_t& nframes);
// The same on a file already open, read apart from its position; starts
// receives where each frame's records begin, after the previous frame (the
// end of the last frame last).
int trr_scan_frames(const XdrFile& file, std::uint64_t& nframes,
                    std::vector<std::uint64_t>& starts);

}  // namespace sylo::io::xdr

#pragma GCC visibility pop
