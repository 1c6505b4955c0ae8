/*
 * Implements the table of callbacks through which HDF5 reads an already open descriptor, and
 * builds the access list that selects it. h5_descriptor_access registers the table and stores the
 * descriptor number in a property list; open_file takes it back out when the library opens a file
 * and duplicates it into a File. The library then passes that File to the other callbacks, which
 * use its descriptor until close_file closes it and frees the File. Failures go onto HDF5's error
 * stack through fail.
 */
#include "h5md_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace sylo::io::detail {

namespace {

// What the access list carries to the driver's open.
struct Access {
  int fd;
};

struct File {
  // The casts in as_file and the pointer open_file returns rely on this member sitting at offset
  // zero.
  H5FD_t pub;  // the library's part, first
  int fd = -1;
  haddr_t eoa = 0;
  haddr_t eof = 0;
  std::uint64_t serial = 0;  // unique per open: no two opens are one file
};

File* as_file(H5FD_t* f) { return reinterpret_cast<File*>(f); }
const File* as_file(const H5FD_t* f) { return reinterpret_cast<const File*>(f); }

// 2^62 - 1 leaves room for sums of address and size, and converts to a signed 64-bit off_t without
// turning negative.
constexpr haddr_t kMaxAddr = (haddr_t{1} << 62) - 1;

herr_t fail(const char* where, hid_t minor, const char* text) {
  H5Epush2(H5E_DEFAULT, __FILE__, where, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s", text);
  return -1;
}

H5FD_t* open_file(const char*, unsigned flags, hid_t fapl, haddr_t maxaddr) {
  if (flags & (H5F_ACC_RDWR | H5F_ACC_CREAT | H5F_ACC_TRUNC | H5F_ACC_EXCL)) {
    fail("open_file", H5E_CANTOPENFILE, "the descriptor driver opens files read-only");
    return nullptr;
  }
  if (maxaddr == 0 || maxaddr > kMaxAddr) {
    fail("open_file", H5E_BADVALUE, "bogus maxaddr");
    return nullptr;
  }
  const auto* access = static_cast<const Access*>(H5Pget_driver_info(fapl));
  if (!access || access->fd < 0) {
    fail("open_file", H5E_BADVALUE, "no descriptor to read");
    return nullptr;
  }
  // The duplicate has its own lifetime, so the caller may close its descriptor while the file
  // stays open; both still share one open file description, and with it any flock lock.
  const int fd = ::fcntl(access->fd, F_DUPFD_CLOEXEC, 0);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    fail("open_file", H5E_CANTOPENFILE, std::strerror(errno));
    return nullptr;
  }
  auto* f = new (std::nothrow) File();
  if (!f) {
    ::close(fd);
    fail("open_file", H5E_CANTOPENFILE, "out of memory");
    return nullptr;
  }
  static std::atomic<std::uint64_t> opened{0};
  f->fd = fd;
  // The size is taken once, at open: get_eof keeps reporting it even if the file grows or shrinks
  // later.
  f->eof = static_cast<haddr_t>(st.st_size > 0 ? st.st_size : 0);
  f->serial = ++opened;
  return &f->pub;
}

herr_t close_file(H5FD_t* file) {
  File* f = as_file(file);
  const int rc = ::close(f->fd);
  delete f;
  if (rc != 0) return fail("close_file", H5E_CANTCLOSEFILE, std::strerror(errno));
  return 0;
}

int compare(const H5FD_t* a, const H5FD_t* b) {
  const std::uint64_t x = as_file(a)->serial, y = as_file(b)->serial;
  return x < y ? -1 : x > y ? 1 : 0;
}

herr_t query(const H5FD_t*, unsigned long* flags) {
  if (flags)
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE;
  return 0;
}

haddr_t get_eoa(const H5FD_t* file, H5FD_mem_t) { return as_file(file)->eoa; }

herr_t set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
  as_file(file)->eoa = addr;
  return 0;
}

haddr_t get_eof(const H5FD_t* file, H5FD_mem_t) { return as_file(file)->eof; }

herr_t get_handle(H5FD_t* file, hid_t, void** handle) {
  if (!handle) return fail("get_handle", H5E_BADVALUE, "no place for the handle");
  *handle = &as_file(file)->fd;
  return 0;
}

herr_t read(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buf) {
  const File* f = as_file(file);
  // Subtracting keeps the test from wrapping: with addr at kMaxAddr - 10, a size of 10 passes and
  // 11 is refused.
  if (addr > kMaxAddr || size > kMaxAddr - addr)
    return fail("read", H5E_OVERFLOW, "address overflow");
  auto* out = static_cast<unsigned char*>(buf);
  std::size_t done = 0;
  // pread may return fewer bytes than asked: if 100 are wanted and 60 arrive, the next call asks
  // for 40 at addr + 60.
  while (done < size) {
    const ssize_t k = ::pread(f->fd, out + done, size - done, static_cast<off_t>(addr + done));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return fail("read", H5E_READERROR, std::strerror(errno));
    if (k == 0) return fail("read", H5E_READERROR, "the file ends before the bytes read");
    done += static_cast<std::size_t>(k);
  }
  return 0;
}

herr_t write(H5FD_t*, H5FD_mem_t, hid_t, haddr_t, size_t, const void*) {
  return fail("write", H5E_WRITEERROR, "the descriptor driver reads only");
}

herr_t lock(H5FD_t* file, hbool_t rw) {
  // LOCK_NB makes a conflicting lock fail at once instead of blocking the open.
  if (::flock(as_file(file)->fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
  // A file system without locks is read unlocked, as the library's own
  // driver reads it when locking is unavailable.
  if (errno == ENOSYS) return 0;
  return fail("lock", H5E_CANTLOCKFILE, std::strerror(errno));
}

herr_t unlock(H5FD_t* file) {
  if (::flock(as_file(file)->fd, LOCK_UN) == 0 || errno == ENOSYS) return 0;
  return fail("unlock", H5E_CANTLOCKFILE, std::strerror(errno));
}

H5FD_class_t make_class() {
  H5FD_class_t c{};
  c.name = "sylo_descriptor";
  c.maxaddr = kMaxAddr;
  c.fc_degree = H5F_CLOSE_WEAK;
  // With no copy callback set, the library copies this many raw bytes, so Access must stay plain
  // data that owns nothing.
  c.fapl_size = sizeof(Access);
  c.open = open_file;
  c.close = close_file;
  c.cmp = compare;
  c.query = query;
  c.get_eoa = get_eoa;
  c.set_eoa = set_eoa;
  c.get_eof = get_eof;
  c.get_handle = get_handle;
  c.read = read;
  c.write = write;
  c.lock = lock;
  c.unlock = unlock;
  const H5FD_mem_t map[] = H5FD_FLMAP_DICHOTOMY;
  std::memcpy(c.fl_map, map, sizeof map);
  return c;
}

}  // namespace

hid_t h5_descriptor_access(int fd) {
  static const H5FD_class_t cls = make_class();
  // Registration runs once per process and its result is kept, so a failed one makes every later
  // call return -1.
  static const hid_t driver = H5FDregister(&cls);
  if (driver < 0) return -1;
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  if (fapl < 0) return -1;
  const Access access{fd};
  if (H5Pset_driver(fapl, driver, &access) < 0) {
    H5Pclose(fapl);
    return -1;
  }
  return fapl;
}

}  // namespace sylo::io::detail
