/*
 * Reads, scans and writes TRR records through an XdrFile. One header parser serves two routes:
 * trr_read_header advances the stream to the body, which trr_read_body must then consume, while
 * trr_peek_header works at an offset and leaves the stream where it is. The scan and the search
 * for a cut hop from record to record by adding block sizes to the peeked header length, without
 * reading bodies. They rely on the parser having refused negative or inconsistent sizes.
 */
#include "xdr/trr_codec.hpp"

#include <algorithm>
#include <cstring>

namespace sylo::io::xdr {

namespace {

constexpr std::string_view kTrrVersion = "GMX_trn_file";
// Bounds both the stack buffer for the version string and kMaxHeaderBytes, which a peek reads at
// once.
constexpr std::uint32_t kMaxVersionLen = 1024;

// An absent block returns early and leaves `finite` untouched. A null dst still skips the bytes,
// so the stream stands at the next block. The division is exact because the header check tied each
// size to the float width.
bool read_block(XdrFile& file, const TrrHeader& h, std::int32_t bytes, float* dst,
                float scale = 1.0f, bool* finite = nullptr) {
  if (bytes == 0) return true;
  const std::size_t fs = h.is_double ? 8 : 4;
  const std::size_t count = static_cast<std::size_t>(bytes) / fs;
  if (!dst) return file.skip(static_cast<std::uint64_t>(bytes));
  return h.is_double ? file.read_f64_array_narrow(dst, count, scale, finite)
                     : file.read_f32_array(dst, count, scale, finite);
}

}  // namespace

// Summed in 64 bits, since several sizes near INT32_MAX would overflow 32. The casts need the
// non-negative sizes that a checked header has.
std::uint64_t TrrHeader::body_bytes() const noexcept {
  std::uint64_t n = 0;
  for (std::int32_t s : {box_size, vir_size, pres_size, x_size, v_size, f_size})
    n += static_cast<std::uint64_t>(s);
  return n;
}

namespace {

// The start of a frame already in memory, read as the file would be read.
class ByteIn {
 public:
  ByteIn(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  // Hands out what is left when n asks for more, so the parser meets the end of the buffer as it
  // would the end of a file.
  std::size_t read_some(void* dst, std::size_t n) {
    const std::size_t k = std::min(n, size_ - pos_);
    std::memcpy(dst, data_ + pos_, k);
    pos_ += k;
    return k;
  }
  bool read_exact(void* dst, std::size_t n) { return read_some(dst, n) == n; }
  bool read_i32(std::int32_t& v) { return read_be_i32(*this, v); }
  bool read_f32(float& v) { return read_be_f32(*this, v); }
  bool read_f64(double& v) { return read_be_f64(*this, v); }
  std::size_t consumed() const noexcept { return pos_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The longest header: magic, two length words, the longest version string,
// 13 integers, time and lambda in double precision.
constexpr std::size_t kMaxHeaderBytes = 12 + kMaxVersionLen + 13 * 4 + 16;

// On failure h may be partly filled, so use it only after kOk.
template <class In>
int read_header_from(In& file, TrrHeader& h) {
  unsigned char b[8];
  const std::size_t got = file.read_some(b, 4);
  // No byte at all is a regular end; one to three bytes are a truncated record.
  if (got == 0) return kEndOfFile;
  if (got < 4) return kInt;
  if (static_cast<std::int32_t>(load_be32(b)) != kTrrMagic) return kMagic;

  std::int32_t slen;
  if (!file.read_i32(slen)) return kInt;
  std::int32_t len;
  if (!file.read_i32(len)) return kString;
  // Checked before the read below, which fills a fixed buffer. The string's text is not compared
  // with kTrrVersion.
  if (len < 0 || static_cast<std::uint32_t>(len) > kMaxVersionLen) return kString;
  char version[kMaxVersionLen + 4];
  if (!file.read_exact(version, padded4(static_cast<std::size_t>(len)))) return kString;

  std::int32_t v[13];
  for (auto& x : v) {
    if (!file.read_i32(x)) return kInt;
  }
  h.ir_size = v[0];
  h.e_size = v[1];
  h.box_size = v[2];
  h.vir_size = v[3];
  h.pres_size = v[4];
  h.top_size = v[5];
  h.sym_size = v[6];
  h.x_size = v[7];
  h.v_size = v[8];
  h.f_size = v[9];
  h.natoms = v[10];
  h.step = v[11];
  h.nre = v[12];
  // Covers the ten sizes and natoms; step and nre may be negative.
  for (int k = 0; k < 11; ++k)
    if (v[k] < 0) return kHeader;

  // The float width follows from the first block present.
  const std::int64_t vec = std::int64_t{h.natoms} * 3;
  // A box of 36 bytes gives 36 / 9 = 4, one of 72 gives 8. Without a box, 10 atoms with 240 bytes
  // of positions give 240 / 30 = 8. A record with none of these blocks keeps 0 and is refused.
  std::int64_t fs = 0;
  if (h.box_size) {
    fs = h.box_size / 9;
  } else if (vec > 0 && h.x_size) {
    fs = h.x_size / vec;
  } else if (vec > 0 && h.v_size) {
    fs = h.v_size / vec;
  } else if (vec > 0 && h.f_size) {
    fs = h.f_size / vec;
  }
  if (fs != 4 && fs != 8) return kHeader;
  // The division above rounds down, so 37 bytes of box would also give 4; these exact comparisons
  // catch that.
  for (std::int32_t s : {h.box_size, h.vir_size, h.pres_size})
    if (s != 0 && s != 9 * fs) return kHeader;
  for (std::int32_t s : {h.x_size, h.v_size, h.f_size})
    if (s != 0 && s != vec * fs) return kHeader;
  h.is_double = fs == 8;

  // Time and lambda are stored in the width just found, so they can only be read now.
  if (h.is_double) {
    if (!file.read_f64(h.time) || !file.read_f64(h.lambda)) return kDouble;
  } else {
    float t, l;
    if (!file.read_f32(t) || !file.read_f32(l)) return kFloat;
    h.time = t;
    h.lambda = l;
  }
  return kOk;
}

}  // namespace

int trr_read_header(XdrFile& file, TrrHeader& h) { return read_header_from(file, h); }

// Fetches the longest possible header in one read; near the end of the file fewer bytes arrive and
// the parser reports the shortage. header_bytes is the length parsed, not the length fetched, and
// on failure it counts only what was consumed so far.
int trr_peek_header(const XdrFile& file, std::uint64_t offset, TrrHeader& h,
                    std::uint64_t& header_bytes) {
  unsigned char b[kMaxHeaderBytes];
  ByteIn in(b, file.read_at(offset, b, sizeof b));
  const int st = read_header_from(in, h);
  header_bytes = in.consumed();
  return st;
}

const char* trr_part_cut_at(const XdrFile& file, std::uint64_t offset, std::int32_t natoms) {
  const std::uint64_t size = file.file_size();
  for (std::uint64_t at = offset; at < size;) {
    TrrHeader h;
    std::uint64_t head = 0;
    if (trr_peek_header(file, at, h, head) != kOk) {
      // A header the file ends inside: its magic, as far as it is there.
      unsigned char b[4], magic[4];
      store_be32(magic, static_cast<std::uint32_t>(kTrrMagic));
      const std::size_t got = file.read_at(at, b, sizeof b);
      // Compares only the bytes that exist: with two left, two must match the magic. If a whole
      // longest header would have fitted, the failure is damage and not a cut.
      return size - at < kMaxHeaderBytes && std::memcmp(b, magic, got) == 0 ? "header" : nullptr;
    }
    if (h.natoms != natoms) return nullptr;
    std::uint64_t end = at + head;
    const std::pair<std::int32_t, const char*> blocks[] = {
        {h.box_size, "box"},          {h.vir_size, "virial"},         {h.pres_size, "pressure"},
        {h.x_size, "positions"},      {h.v_size, "velocities"},       {h.f_size, "forces"}};
    for (const auto& [bytes, name] : blocks) {
      end += static_cast<std::uint64_t>(bytes);
      // An absent block adds nothing and so is never named. With 10 atoms, an 84-byte header, a
      // 36-byte box and 120 bytes of positions, the ends are 120 and 240; a file of 200 bytes is
      // cut in "positions".
      if (end > size) return name;
    }
    // The record with positions closes the frame, and it fits.
    if (h.has_x()) return nullptr;
    at = end;
  }
  return nullptr;
}

// The calls follow the order of the blocks in the file, so they can't be rearranged. After a
// failure, earlier places may already be filled.
int trr_read_body(XdrFile& file, const TrrHeader& h, float* box, float* x, float* v, float* f,
                  float x_scale, float v_scale, TrrFinite* finite) {
  const int bad = h.short_body_status();
  // Gives the address of one flag, or null when the caller wants no test.
  const auto test = [finite](bool TrrFinite::*m) { return finite ? &(finite->*m) : nullptr; };
  if (!read_block(file, h, h.box_size, box, 1.0f, test(&TrrFinite::box))) return bad;
  if (!read_block(file, h, h.vir_size, nullptr)) return bad;
  if (!read_block(file, h, h.pres_size, nullptr)) return bad;
  if (!read_block(file, h, h.x_size, x, x_scale, test(&TrrFinite::x))) return bad;
  if (!read_block(file, h, h.v_size, v, v_scale, test(&TrrFinite::v))) return bad;
  if (!read_block(file, h, h.f_size, f, 1.0f, test(&TrrFinite::f))) return bad;
  return kOk;
}

int trr_write_frame(XdrFile& file, std::vector<unsigned char>& scratch, std::int32_t natoms,
                    std::int32_t step, float time, float lambda, const float box[9], const float* x,
                    const float* v, const float* f) {
  if (natoms < 0) return kHeader;
  const std::int64_t vec_bytes = std::int64_t{natoms} * 3 * 4;
  // Block sizes are signed 32-bit fields, so 178956970 atoms is the most a record can hold.
  if (vec_bytes > INT32_MAX) return kHeader;
  const auto vb = static_cast<std::int32_t>(vec_bytes);
  const auto n3 = static_cast<std::size_t>(natoms) * 3;

  scratch.clear();
  BufWriter w(scratch);
  w.put_i32(kTrrMagic);
  // The first length word counts a terminating NUL, 13 for the 12 characters.
  w.put_i32(static_cast<std::int32_t>(kTrrVersion.size() + 1));
  w.put_string(kTrrVersion);
  w.put_i32(0);   // ir
  w.put_i32(0);   // e
  w.put_i32(36);  // box
  w.put_i32(0);   // vir
  w.put_i32(0);   // pres
  w.put_i32(0);   // top
  w.put_i32(0);   // sym
  // A size is zero exactly where the matching array is left out below; both must change together,
  // or a reader would lose its place.
  w.put_i32(x ? vb : 0);
  w.put_i32(v ? vb : 0);
  w.put_i32(f ? vb : 0);
  w.put_i32(natoms);
  w.put_i32(step);
  w.put_i32(0);  // nre
  w.put_f32(time);
  w.put_f32(lambda);
  w.put_f32_array(box, 9);
  if (x) w.put_f32_array(x, n3);
  if (v) w.put_f32_array(v, n3);
  if (f) w.put_f32_array(f, n3);
  if (!file.write(scratch.data(), scratch.size())) return kFloat;
  return kOk;
}

int read_trr_natoms(const std::string& path, std::int32_t& natoms) {
  auto file = XdrFile::open(path, XdrFile::Mode::Read);
  if (!file) return kFileNotFound;
  TrrHeader h;
  const int st = trr_read_header(*file, h);
  if (st != kOk) return st;
  natoms = h.natoms;
  return kOk;
}

// starts must come in empty, since entries are only appended and its size gives the count. nframes
// is set on success alone.
int trr_scan_frames(const XdrFile& file, std::uint64_t& nframes,
                    std::vector<std::uint64_t>& starts) {
  const std::uint64_t size = file.file_size();
  // A damaged header, a frame of another atom count or a body cut short
  // gives no count: reading the file fails there.
  // Only a record with positions is a frame; a frame begins where the
  // records after the previous frame begin.
  std::uint64_t at = 0;
  // Stands for no record seen yet; the parser refuses negative counts, so it can't clash with a
  // real one.
  std::int32_t natoms = -1;
  starts.push_back(at);
  for (;;) {
    TrrHeader h;
    std::uint64_t head = 0;
    const int st = trr_peek_header(file, at, h, head);
    if (st == kEndOfFile) break;
    if (st != kOk) return st;
    if (natoms >= 0 && h.natoms != natoms) return kHeader;
    natoms = h.natoms;
    const std::uint64_t end = at + head + h.body_bytes();
    // A peek proves only the header present, so the body's end is held against the file size.
    if (end > size) return h.short_body_status();
    at = end;
    // Take records ending at 100, 200, 300 and 400, the first and third with positions: starts
    // becomes 0, 100, 300 and nframes 2. The second record belongs to the second frame, and the
    // trailing one to none.
    if (h.has_x()) starts.push_back(at);
  }
  nframes = starts.size() - 1;
  return kOk;
}

int read_trr_nframes(const std::string& path, std::uint64_t& nframes) {
  auto file = XdrFile::open(path, XdrFile::Mode::Read);
  if (!file) return kFileNotFound;
  std::vector<std::uint64_t> starts;
  return trr_scan_frames(*file, nframes, starts);
}

}  // namespace sylo::io::xdr
