#pragma once
// Checks on HDF5 metadata made from the file's bytes, before the library
// decodes them: HDF5 1.10 trusts the sizes in attribute messages and global
// heap collections, so a damaged file can make it read past its buffers or
// loop for ever.

#include <hdf5.h>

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
// the file at `path`, before the library opens the file. Superblocks it
// does not know are left to the library.
std::optional<std::string> h5_root_fault(const std::string& path);

}  // namespace sylo::io::detail
