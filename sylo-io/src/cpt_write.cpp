// Writing one frame as a GROMACS checkpoint of file version 20 (single
// precision): the header, the coordinate, box, velocity and lambda state
// entries, no output files and the footer.

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "cpt_xdr.hpp"
#include "file_context.hpp"
#include "sylo/io/frame_checks.hpp"
#include "sylo/io/cpt.hpp"
#include "xdr/xdr.hpp"

namespace sylo::io {

using core::Float3;
using core::FrameBox;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

namespace {

// "#atoms" is a 32-bit integer and the coordinate vector's count (3 n) too.
constexpr std::uint64_t kMaxAtoms =
    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) / 3;

// Each flag's bit number is also a case label in io_cpt_write_frame, which writes the entry
// itself. A new flag needs both, or the switch there ends in its default and refuses the frame.
constexpr std::int32_t kStateLambda = 1 << 0;
constexpr std::int32_t kStateBox = 1 << 1;
constexpr std::int32_t kStateX = 1 << 7;
constexpr std::int32_t kStateV = 1 << 8;
constexpr std::int32_t kStateFepState = 1 << 24;

// Gives the Io kind, which is what cpt_file_failure looks for before it adds the system's reason
// and the path.
[[nodiscard]] TrajResult<void> write_fail(std::string text) {
  return traj_fail(TrajError::io(std::move(text)));
}

}  // namespace

// Four bytes, most significant first: 20 goes out as 00 00 00 14. A negative value keeps its two's
// complement bits.
TrajResult<void> io_cpt_write_i32(xdr::XdrFile& f, std::int32_t v, std::string_view label) {
  unsigned char b[4];
  xdr::store_be32(b, static_cast<std::uint32_t>(v));
  if (!f.write(b, 4)) return write_fail(fmt::format("failed to write checkpoint {} as i32", label));
  return {};
}

// The bit pattern is stored as it stands, so nothing is rounded or reformatted on the way out.
TrajResult<void> io_cpt_write_f64(xdr::XdrFile& f, double v, std::string_view label) {
  unsigned char b[8];
  xdr::store_be64(b, std::bit_cast<std::uint64_t>(v));
  if (!f.write(b, 8)) return write_fail(fmt::format("failed to write checkpoint {} as f64", label));
  return {};
}

TrajResult<void> io_cpt_write_i64(xdr::XdrFile& f, std::int64_t v, std::string_view label) {
  unsigned char b[8];
  xdr::store_be64(b, static_cast<std::uint64_t>(v));
  if (!f.write(b, 8))
    return write_fail(fmt::format("failed to write checkpoint {} opaque payload", label));
  return {};
}

// A length word, the bytes, then zeros up to a multiple of four. "kelm-md" takes 12 bytes: the
// length 7, seven characters and one zero. An empty string is the length word alone.
TrajResult<void> io_cpt_write_string(xdr::XdrFile& f, std::string_view s, std::string_view label) {
  // The length word would count past a NUL at which a C string ends, so the two would disagree
  // about the text.
  if (s.find('\0') != std::string_view::npos)
    return traj_fail(TrajError::invalid(fmt::format("checkpoint {} contains interior NUL", label)));
  // Filled with zeros here, which is what makes the padding bytes zero.
  std::vector<unsigned char> bytes(4 + xdr::padded4(s.size()), 0);
  xdr::store_be32(bytes.data(), static_cast<std::uint32_t>(s.size()));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(bytes.data() + 4, s.data(), s.size());
  if (!f.write(bytes.data(), bytes.size()))
    return write_fail(fmt::format("failed to write checkpoint {} string", label));
  return {};
}

// Count, element type, then the values, so n floats take 8 + 4n bytes: 44 for the nine of a box.
// The count must fit 32 signed bits; for coordinates and velocities kMaxAtoms sees to that.
TrajResult<void> io_cpt_write_real_vector(xdr::XdrFile& f, std::span<const float> values,
                                          std::string_view label) {
  if (auto r = io_cpt_write_i32(f, static_cast<std::int32_t>(values.size()),
                                fmt::format("{} count", label));
      !r)
    return r;
  if (auto r = io_cpt_write_i32(f, static_cast<std::int32_t>(CptXdrType::Float),
                                fmt::format("{} type", label));
      !r)
    return r;
  std::vector<unsigned char> bytes(4 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    xdr::store_be32(bytes.data() + 4 * i, std::bit_cast<std::uint32_t>(values[i]));
  if (!f.write(bytes.data(), bytes.size()))
    return write_fail(fmt::format("failed to write checkpoint {} as f32", label));
  return {};
}

// Multiplies by 0.1, so 15 Å becomes 1.5 nm. Velocities pass through here too, as only their
// length unit changes.
std::vector<float> io_cpt_to_nm(std::span<const Float3> values) {
  std::vector<float> out(3 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[3 * i] = values[i].x * 0.1f;
    out[3 * i + 1] = values[i].y * 0.1f;
    out[3 * i + 2] = values[i].z * 0.1f;
  }
  return out;
}

struct CptWriterAccess {
  static xdr::XdrFile* file(CptWriter& w) { return w.file_.get(); }
  static const std::string& path(const CptWriter& w) { return w.path_; }
  static void mark_written(CptWriter& w) { w.written_ = true; }
  // Moves the handle out, so the caller's variable owns the stream from then on.
  static CStreamHandle take_file(CptWriter& w) { return std::move(w.file_); }
};

namespace {

// A failure of the file names it, with the system's reason when known.
TrajError cpt_file_failure(const CptWriter& w, TrajError e, const xdr::XdrFile* f) {
  // The file pointer is null when the writer holds no file, and then there is no system reason to
  // add.
  if (e.is(TrajError::Kind::Io) && f && f->error() != 0)
    e = TrajError::io(e.message() + " (" + detail::errno_text(f->error()) + ")");
  // Other kinds, such as a string refused for a NUL, are about the input and go back without the
  // path.
  if (!e.is(TrajError::Kind::Io)) return e;
  return detail::at_file(std::move(e), "cpt", CptWriterAccess::path(w));
}

}  // namespace

TrajResult<CptWriter> io_cpt_create_writer(std::string_view path, std::uint64_t n_atoms) {
  if (n_atoms == 0) return traj_fail(TrajError::invalid("CPT writer requires at least one atom"));
  // The largest count let through, 715827882, gives 2147483646 coordinates, just within a signed
  // 32-bit count.
  if (n_atoms > kMaxAtoms)
    return traj_fail(TrajError::invalid(fmt::format(
        "CPT writer atom count {} exceeds the checkpoint limit of {} atoms", n_atoms, kMaxAtoms)));
  // Opened only after the count is accepted, because mode "w" empties a file that is already
  // there.
  auto file = io_open_c_stream(path, "w", "CPT");
  if (!file) return traj_fail(detail::at_file(std::move(file.error()), "cpt", path));
  return CptWriter(std::move(*file), n_atoms, std::string(path));
}

// The frame is checked in full before its first byte is written, so a refused frame adds nothing
// to the file and the writer can still take another.
TrajResult<void> io_cpt_write_frame(CptWriter& writer, const CptFrameInput& in) {
  if (writer.written())
    return traj_fail(TrajError::invalid("CPT writer supports exactly one frame"));
  const std::uint64_t count = writer.n_atoms();
  const std::size_t n = in.coords.size();
  if (n != count)
    return traj_fail(TrajError::mismatch(
        fmt::format("frame atom count {} does not match writer atom count {}", n, count)));
  if (in.velocities && in.velocities->size() != n)
    return traj_fail(TrajError::mismatch(
        fmt::format("velocity atom count {} does not match writer atom count {}",
                    in.velocities->size(), count)));
  if (auto refused = io_step_refusal("CPT", in.step)) return traj_fail(std::move(*refused));
  if (auto refused = io_time_refusal(in.time_ps)) return traj_fail(std::move(*refused));
  if (auto refused = io_lambda_refusal(in.lambda)) return traj_fail(std::move(*refused));
  if (auto refused = io_values_refusal(in.coords, in.box, in.velocities))
    return traj_fail(std::move(*refused));
  xdr::XdrFile* fp = CptWriterAccess::file(writer);
  if (!fp) return traj_fail(TrajError::invalid("CPT writer is closed"));
  xdr::XdrFile& f = *fp;
  // Without a time the step number stands in for it: step 500 is written as time 500. The value is
  // a float even though the field is a double, so a time of 0.1 is stored as about 0.1000000015.
  const float time = in.time_ps ? *in.time_ps : static_cast<float>(in.step);

  // This word promises the entries that follow, and the loop below writes from it. Coordinates,
  // box and velocities without lambda give 128 + 2 + 256 = 386.
  std::int32_t flags = kStateX;
  if (!in.box.is_none()) flags |= kStateBox;
  if (in.velocities) flags |= kStateV;
  // Lambda brings two entries, the lambda vector and the integer fep_state, so both bits go
  // together.
  if (in.lambda) flags |= kStateLambda | kStateFepState;

// Returns from the enclosing function on failure. The do-while makes it one statement, which lets
// it be the body of the unbraced for loop below.
#define CPT_TRY(expr)                                                                      \
  do {                                                                                     \
    if (auto r_ = (expr); !r_) return traj_fail(cpt_file_failure(writer, r_.error(), &f)); \
  } while (0)

  // The fields carry no tags in the file, so their order and widths are the format. The labels
  // serve error messages only.
  CPT_TRY(io_cpt_write_i32(f, kCptHeaderMagic, "header magic"));
  CPT_TRY(io_cpt_write_string(f, "kelm-md", "GROMACS version"));
  CPT_TRY(io_cpt_write_string(f, "", "GROMACS build time UNUSED"));
  CPT_TRY(io_cpt_write_string(f, "", "GROMACS build user UNUSED"));
  CPT_TRY(io_cpt_write_string(f, "", "GROMACS build host UNUSED"));
  CPT_TRY(io_cpt_write_string(f, "kelm-md", "generating program"));
  CPT_TRY(io_cpt_write_string(f, "", "generation time"));
  CPT_TRY(io_cpt_write_i32(f, 20, "checkpoint file version"));
  // Zero for single precision, in step with the Float element type of the vectors below.
  CPT_TRY(io_cpt_write_i32(f, 0, "GROMACS double precision"));
  CPT_TRY(io_cpt_write_string(f, "kelm-md", "generating host"));
  CPT_TRY(io_cpt_write_i32(f, static_cast<std::int32_t>(count), "#atoms"));
  CPT_TRY(io_cpt_write_i32(f, 0, "#T-coupling groups"));
  CPT_TRY(io_cpt_write_i32(f, 1, "#Nose-Hoover T-chains"));
  CPT_TRY(io_cpt_write_i32(f, 0, "#Nose-Hoover T-chains for barostat"));
  // Must agree with the seven elements of the FE-lambda entry below.
  CPT_TRY(io_cpt_write_i32(f, in.lambda ? 7 : 0, "# of total lambda states"));
  CPT_TRY(io_cpt_write_i32(f, 0, "integrator"));
  CPT_TRY(io_cpt_write_i32(f, 1, "simulation part"));
  CPT_TRY(io_cpt_write_i64(f, static_cast<std::int64_t>(in.step), "step"));
  CPT_TRY(io_cpt_write_f64(f, static_cast<double>(time), "time"));
  CPT_TRY(io_cpt_write_i32(f, 1, "#PP-ranks"));
  CPT_TRY(io_cpt_write_i32(f, 1, "dd_nc[x]"));
  CPT_TRY(io_cpt_write_i32(f, 1, "dd_nc[y]"));
  CPT_TRY(io_cpt_write_i32(f, 1, "dd_nc[z]"));
  CPT_TRY(io_cpt_write_i32(f, 0, "#PME-only ranks"));
  CPT_TRY(io_cpt_write_i32(f, flags, "state flags"));
  // Zero in each of these words says that its section is empty, so no data for them follows.
  for (const char* label :
       {"ekin data flags", "energy history flags", "df history flags", "ED data sets", "swap state",
        "AWH history flags", "pull history flags"})
    CPT_TRY(io_cpt_write_i32(f, 0, label));

  // Entries carry no name either, so they go out in ascending bit order: lambda, box, coordinates,
  // velocities, fep_state.
  for (int bit = 0; bit < 32; ++bit) {
    if (!((static_cast<std::uint32_t>(flags) >> bit) & 1u)) continue;
    switch (bit) {
      case 0: {
        // The optional is set whenever this bit is. The given value takes the first of the seven
        // places.
        const float lambda[7] = {*in.lambda, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        CPT_TRY(io_cpt_write_real_vector(f, lambda, "FE-lambda"));
        break;
      }
      case 1: {
        // Rows a, b and c in turn, so the edges of a rectangular box lie at 0, 4 and 8. Edges of
        // 30, 40 and 50 Å end as 3, 4 and 5 nm with zeros elsewhere.
        std::array<float, 9> m{};
        if (auto* o = in.box.as_orthorhombic()) {
          m[0] = o->lx;
          m[4] = o->ly;
          m[8] = o->lz;
        } else if (auto* t = in.box.as_triclinic()) {
          m = t->m;
        }
        for (float& x : m) x *= 0.1f;
        CPT_TRY(io_cpt_write_real_vector(f, m, "box"));
        break;
      }
      case 7:
        CPT_TRY(io_cpt_write_real_vector(f, io_cpt_to_nm(in.coords), "coordinates"));
        break;
      case 8:
        CPT_TRY(io_cpt_write_real_vector(f, io_cpt_to_nm(*in.velocities), "velocities"));
        break;
      case 24:
        // A vector of one integer, its head written by hand because io_cpt_write_real_vector marks
        // its values as Float.
        CPT_TRY(io_cpt_write_i32(f, 1, "fep_state count"));
        CPT_TRY(io_cpt_write_i32(f, static_cast<std::int32_t>(CptXdrType::Int), "fep_state type"));
        CPT_TRY(io_cpt_write_i32(f, 0, "fep_state"));
        break;
      // Reached only by a flag that has no case above.
      default:
        return traj_fail(TrajError::invalid(fmt::format("unsupported writer state entry {}", bit)));
    }
  }
  // With a count of zero, no file records stand between this word and the footer.
  CPT_TRY(io_cpt_write_i32(f, 0, "number of output files"));
  CPT_TRY(io_cpt_write_i32(f, kCptFooterMagic, "footer magic"));
#undef CPT_TRY

  // From here on a second frame is refused at the top of the function.
  CptWriterAccess::mark_written(writer);
  return {};
}

// A writer without a file is a failure here, whereas io_cpt_close_writer accepts it.
TrajResult<void> io_cpt_flush(CptWriter& writer) {
  xdr::XdrFile* f = CptWriterAccess::file(writer);
  if (!f || f->flush() != 0)
    return traj_fail(cpt_file_failure(writer, TrajError::io("failed to flush CPT file"), f));
  return {};
}

TrajResult<void> io_cpt_close_writer(CptWriter& writer) {
  // Taken out before closing, so the writer gives up its file even when the close fails. The local
  // handle lives on to the return, as the failure message still reads the stream's error.
  CStreamHandle file = CptWriterAccess::take_file(writer);
  if (file && file->close() != 0)
    return traj_fail(
        cpt_file_failure(writer, TrajError::io("failed to close CPT file"), file.get()));
  return {};
}

}  // namespace sylo::io
