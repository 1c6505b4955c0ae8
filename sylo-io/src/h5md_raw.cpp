#include "h5md_raw.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sylo::io::detail {

namespace {

using Bytes = std::vector<unsigned char>;

std::uint64_t le(const unsigned char* p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

std::uint64_t align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

constexpr std::size_t kMaxBlock = std::size_t{1} << 26;  // a header chunk or heap collection
constexpr std::uint64_t kMaxChunk = (std::uint64_t{1} << 32) - 1;  // the format's own limit
constexpr int kMaxBlocks = 4096;

// The file's bytes at library addresses (relative to the base address),
// read through a descriptor the file's owner holds open: the library's
// driver, or the reader before it hands the file over.
class RawFile {
 public:
  void close() { fd_ = -1; }
  // From the superblock, before the library opens the file; false when it
  // is not one this check knows (the library then judges it). Sets root.
  bool open_descriptor(int fd, std::uint64_t& root) {
    held_ = fd;
    if (!reopen()) return false;
    // The superblock sits at 0, 512, 1024, ... (after a user block).
    static constexpr unsigned char kSig[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    Bytes b;
    for (std::uint64_t at = 0; at < eof_ && at <= (std::uint64_t{1} << 30);
         at = at ? 2 * at : 512) {
      base_ = at;
      if (!read(0, 8, b)) return false;
      if (std::memcmp(b.data(), kSig, 8) != 0) continue;
      if (!read(0, 16, b)) return false;
      const unsigned version = b[8];
      std::size_t sizes_at, root_at;
      if (version == 0 || version == 1) {
        sizes_at = 13;
        // base, free-space, end-of-file and driver addresses, then the
        // root symbol-table entry: link name offset, header address.
        root_at = 24 + (version == 1 ? 4 : 0);
      } else if (version == 2 || version == 3) {
        sizes_at = 9;
        root_at = 12;
      } else {
        return false;
      }
      sizeof_addr = b[sizes_at];
      sizeof_size = b[sizes_at + 1];
      if (sizeof_addr < 2 || sizeof_addr > 8 || sizeof_size < 2 || sizeof_size > 8) return false;
      const std::size_t root_off = root_at + (version <= 1 ? 5 * sizeof_addr : 3 * sizeof_addr);
      if (!read(0, root_off + sizeof_addr, b)) return false;
      const std::uint64_t stored_base = le(b.data() + root_at, sizeof_addr);
      if (stored_base != at) return false;  // relocated base: left to the library
      root = le(b.data() + root_off, sizeof_addr);
      return true;
    }
    return false;
  }
  bool open(hid_t object) {
    hid_t file = H5Iget_file_id(object);
    if (file < 0) return false;
    void* handle = nullptr;
    const bool got = H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 && handle;
    hid_t fcpl = H5Fget_create_plist(file);
    H5Fclose(file);
    if (fcpl < 0) return false;
    if (!got) {
      H5Pclose(fcpl);
      return false;
    }
    std::size_t sa = 0, ss = 0;
    hsize_t userblock = 0;
    const bool ok = H5Pget_sizes(fcpl, &sa, &ss) >= 0 && H5Pget_userblock(fcpl, &userblock) >= 0;
    H5Pclose(fcpl);
    if (!ok || sa < 2 || sa > 8 || ss < 2 || ss > 8) return false;
    sizeof_addr = static_cast<unsigned>(sa);
    sizeof_size = static_cast<unsigned>(ss);
    base_ = userblock;
    // The library's descriptors are POSIX ones for the drivers it is used with.
    held_ = *static_cast<const int*>(handle);
    return reopen();
  }
  // Reads again after close(), through the descriptor it was opened with,
  // to the file's end as it now is.
  bool reopen() {
    if (fd_ >= 0) return true;
    struct stat st {};
    if (held_ < 0 || ::fstat(held_, &st) != 0) return false;
    fd_ = held_;
    eof_ = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  // n bytes at addr, or false when they are not all in the file.
  bool read(std::uint64_t addr, std::size_t n, Bytes& out, std::uint64_t limit = kMaxBlock) const {
    if (addr > eof_ || base_ > eof_ - addr || n > eof_ - base_ - addr || n > limit) return false;
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t k =
          ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(base_ + addr + done));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      done += static_cast<std::size_t>(k);
    }
    return true;
  }
  bool contains(std::uint64_t addr, std::uint64_t n) const {
    return addr <= eof_ && base_ <= eof_ - addr && n <= eof_ - base_ - addr;
  }
  bool undefined(std::uint64_t addr) const {
    return sizeof_addr == 8 ? addr == ~std::uint64_t{0}
                            : addr == (std::uint64_t{1} << (8 * sizeof_addr)) - 1;
  }

  unsigned sizeof_addr = 8;
  unsigned sizeof_size = 8;

 private:
  int fd_ = -1;    // the descriptor read while open
  int held_ = -1;  // its owner's, not closed here
  std::uint64_t base_ = 0;
  std::uint64_t eof_ = 0;
};

// Global-heap collections, each walked once the way the library walks it;
// maps object index to object size.
class HeapCheck {
 public:
  explicit HeapCheck(const RawFile& f) : f_(f) {}

  std::optional<std::string> object_fits(std::uint64_t addr, std::uint64_t index,
                                         std::uint64_t max_size) {
    auto it = heaps_.find(addr);
    if (it == heaps_.end()) {
      auto walked = walk(addr);
      if (!walked) return walked.error();
      it = heaps_.emplace(addr, std::move(*walked)).first;
    }
    auto obj = it->second.find(index);
    if (index == 0 || obj == it->second.end()) return "reference to a missing global heap object";
    if (obj->second > max_size) return "global heap object larger than its reference";
    return std::nullopt;
  }

 private:
  [[nodiscard]] std::expected<std::map<std::uint64_t, std::uint64_t>, std::string> walk(
      std::uint64_t addr) const {
    const unsigned ss = f_.sizeof_size;
    const std::uint64_t hdr = 8 + ss, objhdr = 8 + ss;
    Bytes b;
    if (!f_.read(addr, hdr, b)) return std::unexpected("global heap collection beyond end of file");
    if (std::memcmp(b.data(), "GCOL", 4) != 0 || b[4] != 1)
      return std::unexpected("bad global heap collection header");
    const std::uint64_t size = le(b.data() + 8, ss);
    if (size < hdr || !f_.read(addr, size, b))
      return std::unexpected("global heap collection size does not fit the file");
    std::map<std::uint64_t, std::uint64_t> objects;
    std::uint64_t p = hdr;
    while (p < size) {
      if (size - p < objhdr) break;  // a tail too small for an object is free space
      const std::uint64_t index = le(b.data() + p, 2);
      const std::uint64_t osize = le(b.data() + p + 8, ss);
      std::uint64_t need = osize;
      if (index > 0) {
        if (osize > size) return std::unexpected("global heap object overruns its collection");
        need = objhdr + align8(osize);
        objects[index] = osize;
      }
      if (need < objhdr || need > size - p)
        return std::unexpected("global heap object overruns its collection");
      p += need;
    }
    return objects;
  }

  const RawFile& f_;
  std::map<std::uint64_t, std::map<std::uint64_t, std::uint64_t>> heaps_;
};

// Bytes a datatype description at d takes, as the library's decoder walks
// it (it reads names up to their terminating zero and nested types without
// any bound); nothing when the walk would leave the n bytes given.
std::optional<std::size_t> datatype_extent(const unsigned char* d, std::size_t n, int depth = 0) {
  if (n < 8 || depth > 32) return std::nullopt;
  const unsigned type_class = d[0] & 0x0F, version = d[0] >> 4;
  const std::uint64_t flags = le(d + 1, 3), size = le(d + 4, 4);
  std::size_t p = 8;
  auto skip = [&](std::size_t k) {
    if (k > n - p) return false;
    p += k;
    return true;
  };
  auto name = [&](bool padded) {
    const void* z = p < n ? std::memchr(d + p, 0, n - p) : nullptr;
    if (!z) return false;
    const std::size_t len =
        static_cast<std::size_t>(static_cast<const unsigned char*>(z) - (d + p)) + 1;
    return skip(padded ? align8(len) : len);
  };
  auto nested = [&] {
    auto k = datatype_extent(d + p, n - p, depth + 1);
    return k && skip(*k);
  };
  switch (type_class) {
    case 0:
      return skip(4) ? std::optional(p) : std::nullopt;  // integer
    case 1:
      return skip(12) ? std::optional(p) : std::nullopt;  // floating point
    case 2:
      return skip(2) ? std::optional(p) : std::nullopt;  // time
    case 3:                                              // string
    case 7:
      return p;  // reference
    case 4:
      return skip(4) ? std::optional(p) : std::nullopt;  // bitfield
    case 5:
      return skip(flags & 0xFF) ? std::optional(p) : std::nullopt;  // opaque tag
    case 6: {                                                       // compound
      const std::uint64_t members = flags & 0xFFFF;
      unsigned offset_bytes = 1;
      while (offset_bytes < 8 && (size >> (8 * offset_bytes)) != 0) ++offset_bytes;
      for (std::uint64_t m = 0; m < members; ++m) {
        if (!name(version < 3)) return std::nullopt;
        if (version == 1 ? !skip(32) : !skip(version == 2 ? 4 : offset_bytes)) return std::nullopt;
        if (!nested()) return std::nullopt;
      }
      return p;
    }
    case 8: {  // enumeration: base type, names, then values
      const std::uint64_t members = flags & 0xFFFF;
      if (!nested()) return std::nullopt;
      const std::uint64_t base = le(d + 8 + 4, 4);
      for (std::uint64_t m = 0; m < members; ++m)
        if (!name(version < 3)) return std::nullopt;
      if (base != 0 && members > (n - p) / base) return std::nullopt;
      return skip(members * base) ? std::optional(p) : std::nullopt;
    }
    case 9:
      return nested() ? std::optional(p) : std::nullopt;  // variable length
    case 10: {                                            // array
      if (!skip(1)) return std::nullopt;
      const std::size_t rank = d[p - 1];
      if (version < 3 && !skip(3)) return std::nullopt;
      if (!skip(4 * rank * (version < 3 ? 2 : 1))) return std::nullopt;
      return nested() ? std::optional(p) : std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Number of elements of a dataspace message, or an error text; nullopt
// count when the message is a form the check does not know.
[[nodiscard]] std::expected<std::uint64_t, std::string> dataspace_points(const unsigned char* d,
                                                                         std::size_t n,
                                                                         unsigned ss) {
  if (n < 4) return std::unexpected("dataspace too short");
  const unsigned version = d[0], rank = d[1], flags = d[2];
  std::size_t at = 0;
  if (version == 1) {
    at = 8;
  } else if (version == 2) {
    if (d[3] == 2) return 0;  // null dataspace
    if (d[3] > 2) return std::unexpected("unknown dataspace type");
    at = 4;
  } else {
    return std::unexpected("unknown dataspace version");
  }
  if (rank > 32) return std::unexpected("dataspace rank out of range");
  const std::size_t dims_bytes =
      static_cast<std::size_t>(rank) *
      (ss * ((flags & 1) ? 2 : 1) + ((version == 1 && (flags & 2)) ? 4 : 0));
  if (at > n || dims_bytes > n - at) return std::unexpected("dataspace overruns its message");
  std::uint64_t points = 1;
  for (unsigned i = 0; i < rank; ++i) {
    const std::uint64_t dim = le(d + at + i * ss, ss);
    if (dim != 0 && points > ~std::uint64_t{0} / dim) return std::unexpected("dataspace too large");
    points *= dim;
  }
  return points;
}

std::optional<std::string> check_attribute(const unsigned char* d, std::size_t n, const RawFile& f,
                                           HeapCheck& heaps) {
  if (n < 8) return "attribute message too short";
  const unsigned version = d[0];
  const unsigned flags = version == 1 ? 0 : d[1];
  const std::uint64_t name_len = le(d + 2, 2), dt_len = le(d + 4, 2), ds_len = le(d + 6, 2);
  std::uint64_t at;
  auto pad = [version](std::uint64_t x) { return version == 1 ? align8(x) : x; };
  if (version == 1 || version == 2) {
    at = 8;
  } else if (version == 3) {
    if (n < 9) return "attribute message too short";
    at = 9;
  } else {
    return "unknown attribute message version";
  }
  const std::uint64_t name_at = at, dt_at = name_at + pad(name_len), ds_at = dt_at + pad(dt_len),
                      value_at = ds_at + pad(ds_len);
  if (value_at > n) return "attribute header overruns its message";
  if (name_len == 0 || std::memchr(d + name_at, 0, name_len) == nullptr)
    return "attribute name not terminated";
  if (flags & 0x3) return std::nullopt;  // shared type or space: resolved by the library
  if (dt_len < 8) return "attribute datatype too short";
  const unsigned char* dt = d + dt_at;
  if (!datatype_extent(dt, dt_len)) return "attribute datatype overruns its message";
  const unsigned type_class = dt[0] & 0x0F;
  const std::uint64_t elem = le(dt + 4, 4);
  auto points = dataspace_points(d + ds_at, ds_len, f.sizeof_size);
  if (!points) return points.error();
  if (elem != 0 && *points > (n - value_at) / elem) return "attribute value overruns its message";
  if (type_class != 9) return std::nullopt;

  // Variable length: each element is a length, a heap collection address
  // and an object index.
  const unsigned sa = f.sizeof_addr;
  if (elem != 8 + sa) return "variable-length attribute element of unexpected size";
  // The base type follows; strings are sequences of one-byte characters.
  if (dt_len < 16) return "variable-length attribute datatype too short";
  const bool is_string = (dt[1] & 0x0F) == 1;
  const std::uint64_t base_size = le(dt + 12, 4);
  if (is_string ? base_size != 1 : base_size == 0)
    return "variable-length attribute of unexpected base size";
  for (std::uint64_t i = 0; i < *points; ++i) {
    const unsigned char* e = d + value_at + i * elem;
    const std::uint64_t len = le(e, 4), addr = le(e + 4, sa), index = le(e + 4 + sa, 4);
    if (addr == 0 || f.undefined(addr)) continue;
    if (auto fault = heaps.object_fits(addr, index, len * base_size)) return fault;
  }
  return std::nullopt;
}

// A data layout message: chunk dimensions must be non-zero (the library
// divides by them) and the message must hold what its version declares.
std::optional<std::string> check_layout(const unsigned char* d, std::size_t n, const RawFile& f) {
  if (n < 2) return "layout message too short";
  const unsigned version = d[0];
  auto chunk_dims = [&](std::size_t at, std::size_t count,
                        unsigned width) -> std::optional<std::string> {
    if (width < 1 || width > 8 || at > n || count * width > n - at)
      return "layout message overruns its block";
    for (std::size_t i = 0; i < count; ++i)
      if (le(d + at + i * width, width) == 0) return "zero chunk dimension";
    return std::nullopt;
  };
  if (version == 1 || version == 2) {
    if (n < 8) return "layout message too short";
    const std::size_t rank = d[1];
    const unsigned layout_class = d[2];
    const std::size_t dims_at = 8 + (layout_class == 0 ? 0 : f.sizeof_addr);
    if (layout_class == 2) return chunk_dims(dims_at, rank, 4);
    return (dims_at <= n && 4 * rank <= n - dims_at)
               ? std::nullopt
               : std::optional<std::string>("layout message overruns its block");
  }
  if (version == 3 || version == 4) {
    const unsigned layout_class = d[1];
    if (layout_class != 2) return std::nullopt;
    if (version == 3) {
      if (n < 3) return "layout message too short";
      return chunk_dims(3 + f.sizeof_addr, d[2], 4);
    }
    if (n < 5) return "layout message too short";
    return chunk_dims(5, d[3], d[4]);
  }
  if (version > 4)
    return "layout message version " + std::to_string(version) +
           " (written by a newer HDF5 than this build reads)";
  return "unknown layout message version";
}

// Fill value messages, old (0x04) and new (0x05): the value's declared size
// must fit in the message.
std::optional<std::string> check_fill(unsigned type, const unsigned char* d, std::size_t n) {
  std::size_t at = 0;
  if (type == 0x04) {
    at = 0;
  } else if (n >= 1 && (d[0] == 1 || d[0] == 2)) {
    if (n < 4 || d[3] == 0) return std::nullopt;  // no value stored
    at = 4;
  } else if (n >= 2 && d[0] == 3) {
    if (!(d[1] & 0x20)) return std::nullopt;
    at = 2;
  } else {
    return std::nullopt;
  }
  if (at > n || n - at < 4) return "fill value overruns its message";
  const auto size = static_cast<std::int32_t>(le(d + at, 4));  // not positive: no value
  if (size > 0 && static_cast<std::size_t>(size) > n - at - 4)
    return "fill value overruns its message";
  return std::nullopt;
}

// The local heap of an old-style group (symbol table message: B-tree and
// heap addresses): its data block, which the library allocates whole, must
// lie in the file.
std::optional<std::string> check_symbol_table(const unsigned char* d, std::size_t n,
                                              const RawFile& f) {
  const unsigned sa = f.sizeof_addr, ss = f.sizeof_size;
  if (n < 2 * sa) return "symbol table message too short";
  Bytes h;
  if (!f.read(le(d + sa, sa), 8 + 2 * ss + sa, h)) return "local heap beyond end of file";
  if (std::memcmp(h.data(), "HEAP", 4) != 0) return "bad local heap header";
  const std::uint64_t size = le(h.data() + 8, ss), free = le(h.data() + 8 + ss, ss);
  const std::uint64_t data = le(h.data() + 8 + 2 * ss, sa);
  if (!f.contains(data, size)) return "local heap beyond end of file";
  // The library follows the free list until it ends (offset 1) and keeps a
  // node for every block: a list that loops grows without end.
  Bytes block;
  if (free == 1 || !f.read(data, static_cast<std::size_t>(size), block)) return std::nullopt;
  std::set<std::uint64_t> seen;
  for (std::uint64_t at = free; at != 1;) {
    if (at > size || size - at < 2 * ss) return "local heap free list leaves the heap";
    if (!seen.insert(at).second) return "local heap free list loops";
    const std::uint64_t next = le(block.data() + at, ss), length = le(block.data() + at + ss, ss);
    if (length > size - at) return "local heap free list leaves the heap";
    at = next;
  }
  return std::nullopt;
}

// Dimensions of a chunked layout's chunks (the dataspace's rank plus one,
// for the element), or nothing for other layouts.
std::optional<unsigned> chunk_rank(const unsigned char* d, std::size_t n) {
  if (n < 4) return std::nullopt;
  if ((d[0] == 1 || d[0] == 2) && d[2] == 2) return d[1];
  if (d[0] == 3 && d[1] == 2) return d[2];
  if (d[0] == 4 && d[1] == 2) return d[3];
  return std::nullopt;
}

struct Block {
  std::uint64_t addr;
  std::uint64_t size;
};

// Walks the blocks of the object header at addr and hands every message to
// visit(type, data, size, flags); blocks and messages must lie within the
// file. Stops at the first fault, the walk's or the visitor's.
template <typename Visit>
std::optional<std::string> for_each_message(const RawFile& f, std::uint64_t addr, Visit&& visit) {
  Bytes b;
  if (!f.read(addr, 16, b)) return "object header beyond end of file";

  bool v2 = false;
  unsigned msg_hdr = 8;
  std::vector<Block> blocks;
  if (std::memcmp(b.data(), "OHDR", 4) == 0) {
    v2 = true;
    const unsigned flags = b[5];
    std::size_t at = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
    const unsigned width = 1u << (flags & 3);
    if (!f.read(addr, at + width, b)) return "object header beyond end of file";
    blocks.push_back({addr + at + width, le(b.data() + at, width)});
    msg_hdr = 4 + ((flags & 0x04) ? 2 : 0);
  } else if (b[0] == 1) {
    blocks.push_back({addr + 16, le(b.data() + 8, 4)});
  } else {
    return "unknown object header version";
  }

  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (k >= kMaxBlocks) return "too many object header blocks";
    const Block blk = blocks[k];
    if (!f.read(blk.addr, blk.size, b)) return "object header block beyond end of file";
    std::size_t off = 0, end = b.size();
    if (v2 && k > 0) {
      if (end < 8 || std::memcmp(b.data(), "OCHK", 4) != 0)
        return "bad object header continuation block";
      off = 4, end -= 4;
    }
    while (end - off >= msg_hdr) {
      const unsigned type = v2 ? b[off] : static_cast<unsigned>(le(b.data() + off, 2));
      const std::uint64_t size = le(b.data() + off + (v2 ? 1 : 2), 2);
      const unsigned mflags = b[off + (v2 ? 3 : 4)];
      const std::size_t data = off + msg_hdr;
      if (size > end - data) return "object header message overruns its block";
      if (type == 0x10) {
        if (size < f.sizeof_addr + f.sizeof_size) return "bad object header continuation message";
        blocks.push_back({le(b.data() + data, f.sizeof_addr),
                          le(b.data() + data + f.sizeof_addr, f.sizeof_size)});
      } else if (auto fault =
                     visit(type, b.data() + data, static_cast<std::size_t>(size), mflags)) {
        return fault;
      }
      off = data + size;
    }
  }
  return std::nullopt;
}

// Chunk dimensions of a chunked layout message (the element size last), or
// nothing for other layouts and forms.
std::optional<std::vector<std::uint64_t>> chunk_dims(const unsigned char* d, std::size_t n,
                                                     const RawFile& f) {
  std::size_t at = 0, count = 0;
  unsigned width = 4;
  if (n >= 4 && d[0] == 3 && d[1] == 2) {
    at = 3 + f.sizeof_addr, count = d[2];
  } else if (n >= 5 && d[0] == 4 && d[1] == 2) {
    at = 5, count = d[3], width = d[4];
  } else {
    return std::nullopt;
  }
  if (width < 1 || width > 8 || at > n || count * width > n - at) return std::nullopt;
  std::vector<std::uint64_t> dims(count);
  for (std::size_t i = 0; i < count; ++i) dims[i] = le(d + at + i * width, width);
  return dims;
}

// Maximum dimensions of a simple dataspace message (0 for unlimited), or
// nothing when it states none.
std::optional<std::vector<std::uint64_t>> dataspace_max(const unsigned char* d, std::size_t n,
                                                        unsigned ss) {
  if (n < 4 || d[0] < 1 || d[0] > 2 || !(d[2] & 1)) return std::nullopt;
  const std::size_t rank = d[1], at = (d[0] == 1 ? 8 : 4) + rank * ss;
  if (at > n || rank * ss > n - at) return std::nullopt;
  std::vector<std::uint64_t> max(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::uint64_t m = le(d + at + i * ss, ss);
    max[i] = (ss == 8 ? m == ~std::uint64_t{0} : m == (std::uint64_t{1} << (8 * ss)) - 1) ? 0 : m;
  }
  return max;
}

// Walks the object header at addr: its blocks and messages must lie within
// the file; with `attributes`, every attribute message is checked too.
std::optional<std::string> header_fault(const RawFile& f, std::uint64_t addr, bool attributes) {
  HeapCheck heaps(f);
  std::optional<unsigned> space_rank, chunks;
  std::optional<std::uint64_t> type_size;
  std::optional<std::vector<std::uint64_t>> max_dims, dims;
  auto fault = for_each_message(
      f, addr,
      [&](unsigned type, const unsigned char* d, std::size_t size,
          unsigned mflags) -> std::optional<std::string> {
        if (mflags & 0x02)
          return std::nullopt;  // a shared message lives elsewhere; the library resolves it
        if (type == 0x01) {
          if (auto pts = dataspace_points(d, size, f.sizeof_size); !pts) return pts.error();
          space_rank = d[1];
          max_dims = dataspace_max(d, size, f.sizeof_size);
        } else if (type == 0x03) {
          if (!datatype_extent(d, size)) return "datatype message overruns its block";
          type_size = le(d + 4, 4);
        } else if (type == 0x11) {
          return check_symbol_table(d, size, f);
        } else if (type == 0x04 || type == 0x05) {
          return check_fill(type, d, size);
        } else if (type == 0x08) {
          if (auto fault = check_layout(d, size, f)) return fault;
          chunks = chunk_rank(d, size);
          dims = chunk_dims(d, size, f);
        } else if (attributes && type == 0x0C) {
          return check_attribute(d, size, f, heaps);
        }
        return std::nullopt;
      });
  if (fault) return fault;
  // Chunks that disagree with the dataset's shape (a scalar one included)
  // send the library through a vast walk over chunks.
  if (space_rank && chunks && *chunks != *space_rank + 1)
    return "chunk rank does not match the dataspace";
  // The library makes these hold when it creates a dataset and copies by
  // them when it reads one: the element size stored with the chunks is the
  // datatype's, and no chunk is larger than a dimension that cannot grow.
  if (dims && !dims->empty()) {
    if (type_size && dims->back() != *type_size)
      return "chunk element size does not match the datatype";
    if (max_dims && max_dims->size() + 1 == dims->size())
      for (std::size_t i = 0; i < max_dims->size(); ++i)
        if ((*max_dims)[i] != 0 && (*dims)[i] > (*max_dims)[i])
          return "chunk larger than its dimension";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- chunks

// One filter of a dataset's pipeline: its id and, for shuffle, the element
// size it was set up with.
struct Filter {
  unsigned id = 0;
  std::uint64_t element = 0;
};

// Filters of a pipeline message in pipeline order, or an error text.
[[nodiscard]] std::expected<std::vector<Filter>, std::string> pipeline_filters(
    const unsigned char* d, std::size_t n) {
  if (n < 2) return std::unexpected("filter pipeline too short");
  const unsigned version = d[0], count = d[1];
  if (version != 1 && version != 2) return std::unexpected("unknown filter pipeline version");
  if (count > 32) return std::unexpected("too many filters");
  std::size_t p = version == 1 ? 8 : 2;
  std::vector<Filter> out;
  for (unsigned i = 0; i < count; ++i) {
    if (p > n || n - p < 2) return std::unexpected("filter pipeline overruns its message");
    Filter flt;
    flt.id = static_cast<unsigned>(le(d + p, 2));
    p += 2;
    const bool named = version == 1 || flt.id >= 256;
    const std::size_t head = named ? 6 : 4;
    if (n - p < head) return std::unexpected("filter pipeline overruns its message");
    const std::uint64_t name_len = named ? le(d + p, 2) : 0;
    const std::uint64_t values = le(d + p + (named ? 4 : 2), 2);
    p += head;
    const std::uint64_t values_at = p + name_len;
    const std::uint64_t values_end =
        values_at + 4 * values + ((version == 1 && (values & 1)) ? 4 : 0);
    if (values_end > n) return std::unexpected("filter pipeline overruns its message");
    if (values > 0) flt.element = le(d + values_at, 4);
    p = static_cast<std::size_t>(values_end);
    out.push_back(flt);
  }
  return out;
}

constexpr unsigned kDeflate = 1, kShuffle = 2, kFletcher32 = 3;

}  // namespace

// A chunked dataset's chunks as its version-1 B-tree lists them; filtered
// ones are decoded once before the library first reads them.
class ChunkIndex {
 public:
  struct Chunk {
    std::vector<std::uint64_t> offset;
    std::uint64_t addr = 0;
    std::uint64_t size = 0;
    std::uint32_t mask = 0;
    bool checked = false;
  };

  RawFile file;
  std::vector<std::uint64_t> dims;  // chunk dimensions, element size last
  std::uint64_t chunk_bytes = 0;
  std::vector<Filter> filters;
  std::vector<Chunk> chunks;  // sorted by offset

  std::optional<std::string> walk(std::uint64_t root) {
    struct Node {
      std::uint64_t addr;
      int level;  // -1: the root, whatever its level
    };
    std::vector<Node> todo{{root, -1}};
    std::set<std::uint64_t> seen;
    const unsigned sa = file.sizeof_addr;
    const std::size_t ndims = dims.size(), key = 8 + 8 * ndims;
    Bytes b;
    while (!todo.empty()) {
      const Node node = todo.back();
      todo.pop_back();
      if (seen.size() > (std::size_t{1} << 22)) return "chunk index too large";
      if (!seen.insert(node.addr).second) return "chunk index node visited twice";
      const std::size_t head = 8 + 2 * sa;
      if (!file.read(node.addr, head, b)) return "chunk index node beyond end of file";
      if (std::memcmp(b.data(), "TREE", 4) != 0 || b[4] != 1) return "bad chunk index node";
      const int level = b[5];
      if (node.level >= 0 && level != node.level) return "chunk index node at the wrong level";
      if (level > 64) return "chunk index too deep";
      const std::uint64_t entries = le(b.data() + 6, 2);
      const std::uint64_t bytes = head + entries * (key + sa) + key;
      if (!file.read(node.addr, bytes, b)) return "chunk index node beyond end of file";
      for (std::uint64_t e = 0; e < entries; ++e) {
        const unsigned char* k = b.data() + head + e * (key + sa);
        const std::uint64_t child = le(k + key, sa);
        if (level > 0) {
          todo.push_back({child, level - 1});
          continue;
        }
        Chunk c;
        c.size = le(k, 4);
        c.mask = static_cast<std::uint32_t>(le(k + 4, 4));
        c.addr = child;
        c.offset.resize(ndims);
        for (std::size_t i = 0; i < ndims; ++i) c.offset[i] = le(k + 8 + 8 * i, 8);
        if (auto fault = check(c)) return fault;
        chunks.push_back(std::move(c));
      }
    }
    std::sort(chunks.begin(), chunks.end(),
              [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
    return std::nullopt;
  }

  // What a chunk's key says must fit the dataset and the file.
  std::optional<std::string> check(const Chunk& c) const {
    const std::size_t rank = dims.size() - 1;
    for (std::size_t i = 0; i < rank; ++i)
      if (c.offset[i] % dims[i] != 0) return "chunk offset not on a chunk boundary";
    if (c.offset[rank] != 0) return "chunk offset not on a chunk boundary";
    if (c.size == 0 || !file.contains(c.addr, c.size)) return "chunk beyond end of file";
    if (filters.size() < 32 && (c.mask >> filters.size()) != 0)
      return "chunk skips filters the dataset does not have";
    // Without filters a stored chunk is exactly one chunk's bytes.
    if (filters.empty() && c.size != chunk_bytes)
      return "stored chunk size does not match the layout";
    return std::nullopt;
  }

  // Runs the pipeline backwards over the chunk's stored bytes as far as
  // this check knows the filters, and compares the size that comes out
  // with a chunk's: the library copies a whole chunk out of whatever the
  // filters return.
  std::optional<std::string> decode(Chunk& c) {
    if (c.checked) return std::nullopt;
    Bytes data;
    if (!file.read(c.addr, static_cast<std::size_t>(c.size), data, kMaxChunk))
      return "chunk beyond end of file";
    for (std::size_t i = filters.size(); i-- > 0;) {
      if (c.mask & (1u << i)) continue;
      const Filter& flt = filters[i];
      if (flt.id == kFletcher32) {
        if (data.size() < 4) return "chunk shorter than its checksum";
        data.resize(data.size() - 4);
      } else if (flt.id == kShuffle) {
        unshuffle(data, flt.element);
      } else if (flt.id == kDeflate) {
        if (auto fault = inflate_all(data)) return fault;
      } else {
        c.checked = true;  // a filter this check does not run: left to the library
        return std::nullopt;
      }
    }
    if (data.size() != chunk_bytes)
      return "chunk decodes to " + std::to_string(data.size()) + " bytes, not " +
             std::to_string(chunk_bytes);
    c.checked = true;
    return std::nullopt;
  }

 private:
  static void unshuffle(Bytes& data, std::uint64_t element) {
    if (element <= 1 || data.size() < element) return;
    const std::size_t n = data.size() / element;
    Bytes out(data.size());
    for (std::size_t b = 0; b < element; ++b)
      for (std::size_t j = 0; j < n; ++j) out[j * element + b] = data[b * n + j];
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(n * element), data.end(),
              out.begin() + static_cast<std::ptrdiff_t>(n * element));
    data.swap(out);
  }

  // Inflates the whole stream; more output than a chunk holds is damage.
  std::optional<std::string> inflate_all(Bytes& data) const {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return "cannot start decompression";
    Bytes out(static_cast<std::size_t>(chunk_bytes) + 1);
    z.next_in = data.data();
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
      return produced == out.size() ? "chunk decodes to more bytes than a chunk holds"
                                    : "chunk does not decompress";
    out.resize(produced);
    data.swap(out);
    return std::nullopt;
  }
};

namespace {}  // namespace

std::optional<std::string> h5_attribute_fault(hid_t object) {
  H5O_info_t info{};
  RawFile f;
  if (H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0 || !f.open(object)) {
    H5Eclear2(H5E_DEFAULT);
    return "cannot read object header";
  }
  return header_fault(f, info.addr, true);
}

std::optional<std::string> h5_link_target_fault(hid_t file, const char* path) {
  H5L_info_t link{};
  if (H5Lget_info(file, path, &link, H5P_DEFAULT) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;  // the library reports it when the path is used
  }
  if (link.type != H5L_TYPE_HARD) return std::nullopt;
  RawFile f;
  if (!f.open(file)) {
    H5Eclear2(H5E_DEFAULT);
    return "cannot read object header";
  }
  return header_fault(f, link.u.address, false);
}

std::optional<std::string> h5_root_fault(int fd) {
  RawFile f;
  std::uint64_t root = 0;
  if (!f.open_descriptor(fd, root)) return std::nullopt;
  return header_fault(f, root, false);
}

}  // namespace sylo::io::detail

namespace sylo::io::detail {

std::expected<std::shared_ptr<ChunkIndex>, std::string> h5_chunk_index(hid_t dataset,
                                                                       bool* old_layout) {
  H5O_info_t info{};
  auto index = std::make_shared<ChunkIndex>();
  if (H5Oget_info2(dataset, &info, H5O_INFO_BASIC) < 0 || !index->file.open(dataset)) {
    H5Eclear2(H5E_DEFAULT);
    return std::unexpected("cannot read object header");
  }
  const RawFile& f = index->file;
  std::optional<std::uint64_t> btree;
  bool filtered = false;
  if (old_layout) *old_layout = false;
  auto fault = for_each_message(
      f, info.addr,
      [&](unsigned type, const unsigned char* d, std::size_t size,
          unsigned mflags) -> std::optional<std::string> {
        if (mflags & 0x02) return std::nullopt;
        if (type == 0x08 && size >= 3 && (d[0] == 1 || d[0] == 2) && d[2] == 2 && old_layout) {
          *old_layout = true;
        } else if (type == 0x08 && size >= 3 && d[0] == 3 && d[1] == 2) {
          if (auto dims = chunk_dims(d, size, f)) {
            index->dims = std::move(*dims);
            btree = le(d + 3, f.sizeof_addr);
          }
        } else if (type == 0x0B) {
          auto filters = pipeline_filters(d, size);
          if (!filters) return filters.error();
          index->filters = std::move(*filters);
          filtered = true;
        }
        return std::nullopt;
      });
  if (fault) return std::unexpected(*fault);
  // Version-1 B-trees only: newer indexes carry checksums (and store no
  // sizes for unfiltered chunks).
  if (!btree || index->dims.size() < 2) return nullptr;
  if (!filtered) index->filters.clear();
  unsigned __int128 bytes = 1;
  for (std::uint64_t d : index->dims) {
    if (d == 0) return std::unexpected("zero chunk dimension");
    bytes *= d;
    if (bytes >= kMaxChunk) return std::unexpected("chunk too large");
  }
  index->chunk_bytes = static_cast<std::uint64_t>(bytes);
  if (!f.undefined(*btree))  // else nothing is written yet
    if (auto walk_fault = index->walk(*btree)) return std::unexpected(*walk_fault);
  // Filtered chunks are read again before their first read, through the
  // library's descriptor, which lives as long as the dataset does.
  index->file.close();
  return index;
}

std::uint64_t h5_chunk_rows_stored(const ChunkIndex& index, std::uint64_t rows) {
  // Sorted by offset, the last chunk starts the last stored rows.
  return index.chunks.empty() ? 0 : std::min(index.chunks.back().offset[0] + index.dims[0], rows);
}

std::optional<std::string> h5_chunk_rows_fault(ChunkIndex& index, std::uint64_t first,
                                               std::uint64_t rows) {
  if (index.filters.empty()) return std::nullopt;  // nothing to decode
  // Chunks are sorted by their first offset: those that begin within one
  // chunk's span before `first` and before the last row.
  const std::uint64_t span = index.dims[0];
  const std::uint64_t from = first >= span ? first - span + 1 : 0;
  auto it = std::lower_bound(
      index.chunks.begin(), index.chunks.end(), from,
      [](const ChunkIndex::Chunk& c, std::uint64_t row) { return c.offset[0] < row; });
  std::optional<std::string> fault;
  for (; !fault && it != index.chunks.end() && it->offset[0] < first + rows; ++it) {
    if (it->checked) continue;
    if (!index.file.reopen()) fault = "cannot read the file's chunks";
    if (!fault) fault = index.decode(*it);
  }
  index.file.close();
  return fault;
}

}  // namespace sylo::io::detail
