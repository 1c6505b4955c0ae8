#pragma once
// The HDF5 file driver H5MD readers open their files through: it reads a
// descriptor the reader holds, so that
// - the file read is the one opened, whatever stands at its path later;
// - every open is a file of its own in the library: two readers of one
//   file never share the metadata one of them read before the file
//   changed, and a reader that opens its file again reads it afresh;
// - a read past the file's end fails (the library's own driver reads
//   zeros there, which a file cut short since it was opened would give).
// Files are opened read-only and locked for reading as the library's own
// driver locks them, so that HDF5 writers keep away while a reader holds one.

#include <hdf5.h>

namespace sylo::io::detail {

// A file-access property list (the caller closes it) that opens the file
// at `fd` through the driver; the driver reads a duplicate of the
// descriptor, closed with the file. Negative when it cannot be made.
hid_t h5_descriptor_access(int fd);

}  // namespace sylo::io::detail
