#pragma once
// Checks on HDF5 metadata made from the file's bytes, before the library
// decodes them: HDF5 1.10 trusts the sizes in attribute messages and global
// heap collections, so a damaged file can make it read past its buffers or
// loop for ever.

#include <hdf5.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace sylo::io::detail {

// Walks the object header of `object` (an open dataset or group) and checks
// every attribute message in it: name, datatype and dataspace fit in the
// message, the value's declared size fits in what is left, and each
// variable-length element refers to an intact global-heap object of a
// fitting size. Returns what is wrong, or nothing. Attributes the walk cannot
// see (dense storage, shared types) are left to the library.
std::optional<std::string> h5_attribute_fault(hid_t object);

// Walks the object header a hard link at `path` points to, before the
// library loads it: every block and message must lie within the file.
std::optional<std::string> h5_link_target_fault(hid_t file, const char* path);

// The same for the root group's header, found through the superblock of
// the file open at `fd`, before the library opens the file. Superblocks it
// does not know are left to the library.
std::optional<std::string> h5_root_fault(int fd);

// The chunk index of a chunked dataset (version-1 B-tree indexes only),
// walked from the file's bytes: every chunk's offset lies on a chunk
// boundary, its bytes lie in the file, its filter mask names only the
// dataset's filters, and without filters it holds exactly one chunk's
// bytes. Nothing for other datasets; an error text when damaged. Sets
// *old_layout for the chunked layout forms older than version 3, which the
// walk does not read.
class ChunkIndex;
[[nodiscard]] std::expected<std::shared_ptr<ChunkIndex>, std::string> h5_chunk_index(
    hid_t dataset, bool* old_layout = nullptr);

// How many of `rows` rows lie in stored chunks (the rest are fill values).
std::uint64_t h5_chunk_rows_stored(const ChunkIndex& index, std::uint64_t rows);

// Decodes, once each, the chunks that hold rows [first, first + rows) of the
// dataset, as far as the filters are ones this check runs (deflate, shuffle,
// Fletcher-32): each must come out a whole chunk, because the library copies
// a whole chunk out of whatever its filters return.
std::optional<std::string> h5_chunk_rows_fault(ChunkIndex& index, std::uint64_t first,
                                               std::uint64_t rows);

}  // namespace sylo::io::detail
