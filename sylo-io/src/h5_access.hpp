#pragma once
// The H5MD reader's access to HDF5 files, for the other readers of HDF5
// files (MDTraj's): the process-wide lock, files read through the
// descriptor a reader holds, datasets opened with their storage checked
// against the file's bytes, rows read through the chunk checks, and a file
// taken in again when it changed under an open reader. Errors are the
// H5MD reader's ("H5MD error: ..." for the library's own).

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "file_context.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/io/h5md.hpp"

namespace sylo::io::detail {

using H5Lock = std::unique_lock<std::recursive_mutex>;
// Takes the lock every HDF5 call runs under (and quiets the library's own
// error printing once).
H5Lock h5_library_lock();
// Parse "H5MD error: <the library's text>" for the failure just reported.
core::TrajError h5_library_error();

// The file at `path` held open (special files refused), and the library's
// handle on it read through that descriptor; the root header is checked
// first. The caller closes fd after the handle.
struct H5HeldFile {
  int fd = -1;
  H5Object file;
};
core::TrajResult<H5HeldFile> h5_open_held(const std::string& path, std::string_view format);
// The library's handle on the file open at fd, read through a duplicate.
core::TrajResult<H5Object> h5_open_descriptor(int fd, const std::string& path);

// The dataset at an absolute path with its storage checked, or nothing
// when no link leads there (frames and factor left to the caller).
core::TrajResult<std::optional<H5mdSeries>> h5_open_dataset(H5Id file, const std::string& path);
core::TrajResult<std::vector<std::uint64_t>> h5_dataset_dims(H5Id dataset);
// Rows of the dataset that hold stored data, of `rows` it declares.
std::size_t h5_stored_rows(const H5mdSeries& s, std::uint64_t rows);
// Rows [first, first + rows) of a dataset whose other dimensions are
// `tail`, converted to mem_type.
core::TrajResult<void> h5_read_rows(const H5mdSeries& s, H5Id mem_type, std::uint64_t first,
                                    std::uint64_t rows, std::initializer_list<hsize_t> tail,
                                    void* out);
// A string attribute's text, none when the object has no such attribute;
// an error when it is damaged or holds no text.
core::TrajResult<std::optional<std::string>> h5_text_attribute(H5Id object, const char* name);

// The factor of a unit text (normalized as H5MD units are) in a table of
// names and factors; none for a name the table lacks.
std::optional<float> h5_unit_factor(std::string_view unit,
                                    std::initializer_list<std::pair<std::string_view, float>> table);

// What a reader of an HDF5 file does before a call: the file compared with
// the one its content was taken from; one that changed is taken in again
// by load(fd, path), refused (and refused by every call while it stays so)
// when it cannot be or holds another atom count, and a reader standing past
// its frames has lost its position. `label` names the format in messages
// ("H5MD"), `format` in the file's prefix ("h5md").
template <class Content, class Load>
core::TrajResult<void> h5_take_in_changed(int fd, FileKey& key,
                                          std::optional<FileIdentity>& read_as, Content& c,
                                          std::size_t n_atoms, std::size_t cursor,
                                          const std::string& path, std::string_view label,
                                          std::string_view format, bool rewind, Load&& load) {
  const auto now = io_file_identity(fd);
  if (key.holds(now)) return {};
  const std::string change = io_file_change_text(read_as, now);
  // What was taken from the file is the old file's: never read with it again.
  c = Content{};
  key.take(now);
  auto loaded = load(fd, path);
  std::optional<core::TrajError> refused;
  if (!loaded)
    refused = at_file(
        core::TrajError(loaded.error().kind(),
                        fmt::format("{} trajectory changed since it was opened ({}) and cannot be "
                                    "read as it now is: {}",
                                    label, change, loaded.error().message())),
        format, path);
  else if (loaded->n_atoms != n_atoms)
    refused = atom_count_changed(label, format, path, loaded->n_atoms, n_atoms, rewind);
  if (refused) {
    key.forget();
    return core::traj_fail(std::move(*refused));
  }
  c = std::move(*loaded);
  read_as = now;
  if (cursor > c.n_frames) return core::traj_fail(at_file(core::io_position_lost(), format, path));
  return {};
}

}  // namespace sylo::io::detail
