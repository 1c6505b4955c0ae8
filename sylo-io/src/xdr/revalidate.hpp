#pragma once
// The check a reader on an XDR stream (XTC, TRR) makes of its file before a
// call: what it knows of the file holds only while the file is as it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_context.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/io/frame_starts.hpp"
#include "xdr/xdr.hpp"

#pragma GCC visibility push(hidden)

namespace sylo::io::detail {

// The stream's positional reads, as FrameStarts reads with them.
inline auto xdr_positional(const xdr::XdrFile& file) {
  return [&file](std::uint64_t at, void* dst, std::size_t n) { return file.read_at(at, dst, n); };
}

// What of a reader the check touches.
struct XdrReaderState {
  xdr::XdrFile& file;
  FrameStarts& starts;
  std::size_t& next_frame;
  std::size_t n_atoms;
  std::string_view label;   // "XTC"
  std::string_view format;  // "xtc"
  const std::string& path;
};

// FrameStarts::revalidate for such a reader: on growth, bytes the stream
// buffered at the old end are read again; a changed file is read from its
// start, where first_atoms() gives its first frame's atom count (none when
// it tells none) and another count is refused; then pass(n) passes frames.
// seek_error is the reader's failure of a seek.
template <class FirstAtoms, class Pass>
core::TrajResult<void> revalidate_xdr(const XdrReaderState& r, std::size_t target, bool rewind,
                                      const core::TrajError& seek_error, FirstAtoms&& first_atoms,
                                      Pass&& pass) {
  const auto seeked = [&](bool ok) -> core::TrajResult<void> {
    if (ok) return {};
    return core::traj_fail(seek_error);
  };
  const auto restart = [&]() -> core::TrajResult<void> {
    // What the stream buffered is the old content.
    if (auto ok = seeked(r.file.reload(0)); !ok) return ok;
    r.next_frame = 0;
    const std::optional<std::int64_t> atoms = first_atoms();
    if (auto ok = seeked(r.file.seek(0)); !ok) return ok;
    if (!atoms || *atoms == static_cast<std::int64_t>(r.n_atoms)) return {};
    r.starts.key(std::nullopt);  // refused again by every call while it stays so
    return core::traj_fail(atom_count_changed(r.label, r.format, r.path,
                                              static_cast<std::size_t>(std::max<std::int64_t>(
                                                  *atoms, 0)),
                                              r.n_atoms, rewind));
  };
  return placed(r.starts.revalidate(
                    io_file_identity(r.file.fd()), xdr_positional(r.file), target,
                    [&] { return seeked(r.file.seek(r.file.tell())); }, restart, pass),
                r.format, r.path);
}

}  // namespace sylo::io::detail

#pragma GCC visibility pop
