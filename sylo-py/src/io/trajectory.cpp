// PyTrajectory: opening, chunk reading, counting, indexed and ranged reads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <sys/mman.h>

#include <fmt/format.h>

#include "binding/args.hpp"
#include "binding/converters.hpp"
#include "binding/numpy.hpp"
#include "binding/numpy_c.hpp"
#include "io/classes.hpp"
#include "io/numpy_source.hpp"
#include "io/openers.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/sources.hpp"

namespace sylo::py {

// The default wherever a caller gives no chunk size. read_chunk passes the number of selected
// atoms instead of the reader's when it has a selection, so a small selection is sized by its own
// atoms.
std::size_t chunk_frames_for_atoms(std::size_t n_atoms) {
  return static_cast<std::size_t>(engine::engine_chunk_frames_for_atoms(n_atoms));
}

namespace {
// One exclusive hold per member, in member order. The holds last as long as the returned vector,
// so a caller has to keep it for the whole time it reads.
std::vector<UseCell<TrajectoryReader>::Exclusive> member_readers(const TrajectoryPayload& t) {
  std::vector<UseCell<TrajectoryReader>::Exclusive> out;
  out.reserve(t.members.size());
  for (const Ref& m : t.members)
    out.push_back(use_instance<PyTrajectoryClass>(m.get())->reader.exclusive());
  return out;
}
}  // namespace

// Holds the members' readers together with the trajectory's own for as long as this object lives.
// If one of them cannot be had, construction throws and the holds already taken are released.
ReaderUse::ReaderUse(TrajectoryPayload& t)
    : members_(member_readers(t)), own_(t.reader.exclusive()) {}

PyObject* new_trajectory(TrajectoryReader reader, PyObject* system,
                         std::optional<TrajectoryOrigin> origin) {
  auto sys = use_instance<PySystemClass>(system);
  std::size_t n = sys->system.shared()->n_atoms();
  // The reader has to match the system atom for atom, since frames carry no names to pair them by.
  // The check runs before the object is built and before the notices are given, so a refused file
  // raises its error without warnings first.
  if (reader.n_atoms() != n)
    throw_runtime_error(core::io_system_atoms_mismatch_text(reader.n_atoms(), n, reader.origin()));
  // The notices are taken out here because the next statement moves the reader into the new
  // object.
  for (const std::string& text : reader.take_notices()) warn_user(text);
  return create_instance<PyTrajectoryClass>(TrajectoryPayload{
      UseCell<TrajectoryReader>(std::move(reader)), std::nullopt, std::nullopt, std::move(origin)});
}

namespace {

// The frame count that negative frame numbers count back from.
std::size_t count_for_negatives(TrajectoryReader& reader, std::size_t chunk_frames) {
  // Prefers a count the reader can state exactly. The fallback reads through the file and so moves
  // the reader, which is why the frame-numbered reads guard the position beforehand and go to the
  // first frame afterwards.
  auto exact = reader.exact_frame_count();
  return exact ? *exact : unwrap(count_frames_by_reading(reader, chunk_frames));
}

}  // namespace

std::vector<std::size_t> resolve_frame_indices(TrajectoryReader& reader,
                                               std::vector<std::int64_t> indices,
                                               std::size_t chunk_frames) {
  // One negative entry is enough to need the frame count, so the scan stops at the first.
  bool negative = false;
  for (auto i : indices)
    if (i < 0) {
      negative = true;
      break;
    }
  // Without negative ones the file need not be counted: frames past its end
  // are skipped as the run reaches it.
  if (!negative) return {indices.begin(), indices.end()};
  // Counting may read the whole file. In a file of 100 frames, -1 then names frame 99.
  return resolve_frame_indices(std::move(indices), count_for_negatives(reader, chunk_frames));
}

// For callers that already hold the frame count: no reader is touched, so no position moves.
std::vector<std::size_t> resolve_frame_indices(std::vector<std::int64_t> indices,
                                               std::size_t total) {
  return engine::engine_normalize_frame_indices(indices, total);
}

// Turns the entries into ascending, evenly spaced frame numbers in three steps: resolve and drop,
// sort, then compare neighbours. It throws a ValueError that names the plan and the entries at
// fault. A list left with no entry or one passes, having no spacing to check.
std::vector<std::size_t> resolve_lag_frame_indices(TrajectoryReader& reader,
                                                   std::vector<std::int64_t> indices,
                                                   std::size_t chunk_frames,
                                                   std::string_view plan) {
  // Each kept entry with the frame it names; negative ones out of the file
  // are dropped as resolve_frame_indices drops them.
  struct Entry {
    std::size_t frame;
    // Kept beside the resolved frame so that an error can quote the number the caller wrote.
    std::int64_t given;
  };
  std::vector<Entry> kept;
  kept.reserve(indices.size());
  const bool negative = std::any_of(indices.begin(), indices.end(), [](auto i) { return i < 0; });
  // Signed 128-bit arithmetic holds any 64-bit entry plus any count, so the sum below cannot wrap.
  // The -1 stands for "not counted" and is not used in that case, as both uses of count depend on
  // a negative entry.
  const auto count =
      negative ? static_cast<__int128>(count_for_negatives(reader, chunk_frames)) : __int128{-1};
  for (const std::int64_t i : indices) {
    const __int128 v = i < 0 ? static_cast<__int128>(i) + count : static_cast<__int128>(i);
    // The upper bound applies only when the file was counted. With 10 frames, {-1, -11, 12} keeps
    // frame 9 alone: -11 resolves to -1 and 12 lies past the end. Without the negative entries, 12
    // would be kept.
    if (v < 0 || (negative && v >= count)) continue;
    kept.push_back({static_cast<std::size_t>(v), i});
  }
  // Even spacing is judged on frame order, so the caller may list frames in any order. The stable
  // sort leaves entries that name the same frame in the order given, and the message about them
  // quotes them that way.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Entry& a, const Entry& b) { return a.frame < b.frame; });
  // In a file of 10 frames, -1 reads as "-1 (frame 9)", while 9 reads as "9".
  const auto name = [](const Entry& e) {
    return e.given < 0 ? fmt::format("{} (frame {})", e.given, e.frame)
                       : fmt::format("{}", e.given);
  };
  // Compares each frame with the one before it. For 0, 10, 20, 35 the last step is 15 against a
  // first step of 10, and the error names 20 and 35 beside 0 and 10.
  for (std::size_t k = 1; k < kept.size(); ++k) {
    const std::size_t step = kept[k].frame - kept[k - 1].frame;
    // Tested before the spacing, since two equal leading frames would otherwise set a spacing of 0
    // that further repeats would match.
    if (step == 0)
      throw_value_error(fmt::format(
          "{}: frame_indices {} and {} name the same frame; a lag run takes each frame once, "
          "evenly spaced",
          plan, name(kept[k - 1]), name(kept[k])));
    // kept[1] exists here because the loop body runs only with two entries or more. At k = 1 this
    // is the step itself, so the first pair sets the spacing.
    const std::size_t first = kept[1].frame - kept[0].frame;
    if (step != first)
      throw_value_error(fmt::format(
          "{}: frame_indices {} and {} are {} frame{} apart where {} and {} are {}; a lag run "
          "needs evenly spaced frames",
          plan, name(kept[k - 1]), name(kept[k]), step, step == 1 ? "" : "s", name(kept[0]),
          name(kept[1]), first));
  }
  std::vector<std::size_t> out;
  out.reserve(kept.size());
  for (const Entry& e : kept) out.push_back(e.frame);
  return out;
}

namespace {

// Box columns of the frames dictionary from per-frame boxes. A frame
// without a box gets a NaN row, as a frame without velocities does; a
// chunk none of whose frames has a box gets None. "box" holds lengths, so
// any triclinic frame makes it None (and both None without the matrices).
void insert_boxes(PyObject* d, const std::vector<core::FrameBox>& boxes, std::size_t frames,
                  bool include_box, bool include_box_matrix) {
  bool any = false, triclinic = false;
  // A box list of another length than the frames cannot be matched to them row by row; both flags
  // then stay false and both columns come out as None.
  if (boxes.size() == frames)
    for (const auto& b : boxes) {
      any = any || !b.is_none();
      triclinic = triclinic || b.as_triclinic();
    }
  // Both columns start as None and are stored at the end whatever happens between, so the
  // dictionary has both keys even when neither was asked for.
  Ref box = Ref::borrow(Py_None), mat = Ref::borrow(Py_None);
  const auto F = static_cast<std::int64_t>(frames);
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  if (include_box && any && !triclinic) {
    std::vector<float> v;
    v.reserve(frames * 3);
    for (const auto& b : boxes) {
      // With triclinic frames ruled out above, a frame that is not orthorhombic here has no box.
      if (auto* o = b.as_orthorhombic())
        v.insert(v.end(), {o->lx, o->ly, o->lz});
      else
        v.insert(v.end(), 3, nan);
    }
    box = vec_to_array(std::move(v), {F, 3});
  }
  if (include_box_matrix && any) {
    std::vector<float> v;
    v.reserve(frames * 9);
    for (const auto& b : boxes) {
      if (auto* o = b.as_orthorhombic()) {
        // Edge lengths go on the diagonal, so orthorhombic and triclinic frames of one chunk share
        // the same 3 by 3 layout. Edges 30, 40, 50 give the rows (30, 0, 0), (0, 40, 0), (0, 0,
        // 50).
        v.insert(v.end(), {o->lx, 0, 0, 0, o->ly, 0, 0, 0, o->lz});
      } else if (b.as_triclinic()) {
        auto m = b.values();
        v.insert(v.end(), m.begin(), m.end());
      } else {
        v.insert(v.end(), 9, nan);
      }
    }
    mat = vec_to_array(std::move(v), {F, 3, 3});
  }
  dict_set(d, "box", std::move(box));
  dict_set(d, "box_matrix", std::move(mat));
}

// Hands the records to NumPy without copying them. Each record is 16 bytes, of which the shape
// shows the first three floats: for 100 atoms the strides are 1600 bytes per frame, 16 per atom
// and 4 per component. The array is therefore not contiguous.
Ref coords_view(std::vector<core::Float4>&& coords, std::size_t frames, std::size_t atoms) {
  const auto A = static_cast<std::int64_t>(atoms);
  return vec_to_strided_array(std::move(coords), DType::F32,
                              {static_cast<std::int64_t>(frames), A, 3}, {16 * A, 16, 4});
}

Ref float3_array(std::vector<core::Float3>&& v, std::size_t frames, std::size_t atoms,
                 const char* fail) {
  // The shape and strides below trust this size; a shorter vector would let NumPy read past its
  // end.
  if (v.size() != frames * atoms) throw_runtime_error(fail);
  return vec_to_strided_array(
      std::move(v), DType::F32,
      {static_cast<std::int64_t>(frames), static_cast<std::int64_t>(atoms), 3},
      {static_cast<std::int64_t>(12 * atoms), 12, 4});
}

// One float of a coordinate array read in its final layout. Its default
// constructor leaves the value unset: a buffer grown for a read is not
// filled with zeros first, the reader writes every float handed out.
struct Lane {
  float v;
  Lane() {}  // not = default: value-initialising (vector::resize) would zero it
};
// The buffer is handed to readers as a plain float pointer and to NumPy with 4-byte steps, so a
// Lane must be exactly one float wide.
static_assert(sizeof(Lane) == sizeof(float));

// Frames of `atoms` atoms for which read_chunk takes a (frames, atoms, 3)
// target; more than this and the coordinates grow as they are read.
constexpr std::size_t kMaxTargetBytes = std::size_t{1} << 28;

// Memory of read_chunk's targets. Targets of several megabytes are written
// by streaming stores past the caches; each is mapped on its own, in whole
// 2 MiB pages advised as huge pages (taken where the system grants them on
// advice), so that those stores do not walk a page table every 4 KiB.
template <class T>
struct TargetAllocator {
  using value_type = T;
  // Serves as the size from which blocks are mapped, as their alignment and as the unit their
  // length is rounded to. The rounding mask needs it to stay a power of two.
  static constexpr std::size_t kHuge = std::size_t{1} << 21;
  TargetAllocator() = default;
  // Containers may convert an allocator to another element type. There is no state to carry over.
  template <class U>
  TargetAllocator(const TargetAllocator<U>&) {}
  static std::size_t mapped_bytes(std::size_t n) {
    // Rounds up to whole 2 MiB pages: 3,000,000 bytes become 4,194,304. allocate and deallocate
    // both take the length from here, so that what is unmapped is what was mapped.
    return (n * sizeof(T) + kHuge - 1) & ~(kHuge - 1);
  }
  T* allocate(std::size_t n) {
    // deallocate repeats this test with the same n to tell which way a block was obtained. The two
    // conditions have to change together, or a heap block would be unmapped or a mapping given to
    // the heap.
    if (n * sizeof(T) < kHuge) return std::allocator<T>{}.allocate(n);
    const std::size_t len = mapped_bytes(n);
    // One huge page more than needed, then the ends off to a 2 MiB boundary.
    void* m =
        ::mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<char*>(m);
    // Bytes from the mapping's start to the next 2 MiB boundary. A start 1.5 MiB past a boundary
    // gives a head of 0.5 MiB and leaves 1.5 MiB to cut at the end. The outer remainder turns a
    // full page into 0 for a start that is already aligned.
    const std::size_t head = (kHuge - reinterpret_cast<std::uintptr_t>(base) % kHuge) % kHuge;
    // munmap refuses a length of 0, so an aligned start skips the call.
    if (head) ::munmap(base, head);
    ::munmap(base + head + len, kHuge - head);  // never empty: head < kHuge
#ifdef MADV_HUGEPAGE
    (void)::madvise(base + head, len, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<T*>(base + head);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHuge) return std::allocator<T>{}.deallocate(p, n);
    ::munmap(p, mapped_bytes(n));
  }
  template <class U>
  bool operator==(const TargetAllocator<U>&) const noexcept {
    // With no state, one instance can free what another allocated, which lets vectors hand their
    // buffers to each other, as the moves into and out of the pool do.
    return true;
  }
};
using Target = std::vector<Lane, TargetAllocator<Lane>>;

// `coords` the array built already (from a triples target), or none for
// the chunk's records.
Ref chunk_to_dict(core::FrameChunk&& c, bool include_box, bool include_box_matrix,
                  bool include_time, bool include_vel, bool include_forces, bool include_lambda,
                  Ref coords = Ref{}) {
  // Builds the dictionary shared by the chunk and frame-numbered reads. A column that was not
  // asked for, or that the file does not give, is present as None, so callers can look up each key
  // without testing for it. The chunk's vectors are moved into the arrays, not copied.
  Ref d = checked(PyDict_New());
  const std::size_t F = c.n_frames, A = c.n_atoms;
  // Without a ready array the records are used, and their number must fit the frames and atoms,
  // because the view's strides are worked out from those two.
  if (!coords) {
    if (c.coords.size() != F * A) throw_runtime_error("failed to build coords array");
    coords = coords_view(std::move(c.coords), F, A);
  }
  dict_set(d.get(), "coords", std::move(coords));
  insert_boxes(d.get(), c.boxes, F, include_box, include_box_matrix);
  dict_set(d.get(), "time_ps",
           include_time && c.time_ps ? vec_to_array1(std::move(*c.time_ps)) : Ref::borrow(Py_None));
  // The MD step the file gives each frame; None where it gives none.
  dict_set(d.get(), "step", c.steps ? vec_to_array1(std::move(*c.steps)) : Ref::borrow(Py_None));
  dict_set(d.get(), "velocities",
           include_vel && c.velocities
               ? float3_array(std::move(*c.velocities), F, A, "failed to build velocities array")
               : Ref::borrow(Py_None));
  dict_set(d.get(), "forces",
           include_forces && c.forces
               ? float3_array(std::move(*c.forces), F, A, "failed to build forces array")
               : Ref::borrow(Py_None));
  dict_set(
      d.get(), "lambda_value",
      include_lambda && c.lambdas ? vec_to_array1(std::move(*c.lambdas)) : Ref::borrow(Py_None));
  dict_set(d.get(), "frames", make_uint(F));
  return d;
}

Ref index_list(const std::vector<std::size_t>& v) {
  Ref l = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  // PyList_SET_ITEM takes over the reference, hence release(). The list is new and its slots are
  // empty, so no earlier item is lost by writing them directly.
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), make_uint(v[i]).release());
  return l;
}

// --- from_numpy ---------------------------------------------------------

PyArrayObject* float_array(PyObject* o) {
  // Returns null instead of throwing, so that each caller can word its own error. Only float32 and
  // float64 in native byte order pass, as element_at copies raw bytes; integer arrays are refused,
  // not converted. The pointer is borrowed from the argument.
  if (!PyArray_Check(o)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  int t = PyArray_TYPE(a);
  if ((t != NPY_FLOAT32 && t != NPY_FLOAT64) || !PyArray_ISNOTSWAPPED(a)) return nullptr;
  return a;
}

double element_at(PyArrayObject* a, const npy_intp* idx) {
  const char* p = static_cast<const char*>(PyArray_DATA(a));
  // Steps by the array's own strides, so slices, reversed axes and transposed arrays read
  // correctly without a contiguous copy. idx needs one entry per dimension, each within range;
  // nothing is checked here.
  for (int i = 0; i < PyArray_NDIM(a); ++i) p += idx[i] * PyArray_STRIDE(a, i);
  if (PyArray_TYPE(a) == NPY_FLOAT32) {
    float f;
    // Copied bytewise because a NumPy array need not be aligned for its element type.
    std::memcpy(&f, p, 4);
    return f;
  }
  // Any type other than float32 is read as 8 bytes, which holds only for arrays that went through
  // float_array.
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// Box lengths at the three indices; a NaN row, as a chunk gives a frame
// without a box, is none. Any other row is finite lengths of no sign, taken
// as given (a zero length is an axis without periodicity, as image reads it).
template <std::size_t N>
core::FrameBox box_row(PyArrayObject* b, npy_intp (&at)[3][N], const std::string& subject) {
  // The lengths are narrowed to 32 bits before they are checked, so a float64 value too large for
  // a float, such as 1e40, is refused as infinite instead of being stored.
  const std::array<float, 3> l{static_cast<float>(element_at(b, at[0])),
                               static_cast<float>(element_at(b, at[1])),
                               static_cast<float>(element_at(b, at[2]))};
  // Has to come before the finiteness check, which would refuse the NaN row that stands for a
  // frame without a box.
  if (no_box_row(l)) return core::FrameBox::none();
  if (!std::all_of(l.begin(), l.end(), [](float v) { return std::isfinite(v); }))
    throw_runtime_error(fmt::format(
        "{} lengths {}, {} and {} Å are not all finite 32-bit numbers: give finite lengths, or a "
        "row of NaN for a frame without a box",
        subject, l[0], l[1], l[2]));
  if (!std::all_of(l.begin(), l.end(), [](float v) { return v >= 0.0f; }))
    throw_runtime_error(fmt::format(
        "{} edge lengths {}, {} and {} Å make no cell: none may be negative (a zero length is an "
        "axis without periodicity)",
        subject, l[0], l[1], l[2]));
  return core::FrameBox::orthorhombic(l[0], l[1], l[2]);
}

// Copies the arrays into frames held in memory, so later changes to the NumPy arrays do not reach
// the trajectory. Shapes are checked before any element is read, since element_at does not check
// its indices.
PyObject* traj_from_numpy(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"coords", true}, {"box", false}, {"time_ps", false}}};
    auto a = bind("PyTrajectory.from_numpy()", params, args, kw);
    const char* coords_msg =
        "coords must be a numpy array with shape (frames, atoms, 3) or (atoms, 3)";
    PyArrayObject* c = float_array(a[0]);
    if (!c) throw_runtime_error(coords_msg);
    const int nd = PyArray_NDIM(c);
    if (nd != 2 && nd != 3)
      throw_runtime_error("coords must have shape (frames, atoms, 3) or (atoms, 3)");
    if (PyArray_DIM(c, nd - 1) != 3) throw_runtime_error("coords must have final dimension 3");
    // A 2D array is one frame. Shape (50, 3) gives 1 frame of 50 atoms and (10, 50, 3) gives 10
    // frames of 50, the atom axis being the last but one in both.
    const npy_intp frames = nd == 3 ? PyArray_DIM(c, 0) : 1;
    const npy_intp atoms = PyArray_DIM(c, nd - 2);

    std::vector<core::FrameBox> boxes(static_cast<std::size_t>(frames));
    if (!is_absent(a[1])) {
      PyArrayObject* b = float_array(a[1]);
      if (!b) throw_runtime_error("box must be a numpy array with shape (3,) or (frames, 3)");
      if (PyArray_NDIM(b) == 1) {
        if (PyArray_DIM(b, 0) != 3) throw_runtime_error("box must have length 3");
        // Each row is the full index of one edge length: one number for a 1D box, frame and axis
        // for a 2D one.
        npy_intp i[3][1] = {{0}, {1}, {2}};
        // A single box is read and checked once, then applied to every frame.
        const auto box = box_row(b, i, "box");
        for (auto& x : boxes) x = box;
      } else if (PyArray_NDIM(b) == 2) {
        // With coordinates of shape (atoms, 3) there is one frame, so a 2D box must then be (1,
        // 3).
        if (PyArray_DIM(b, 0) != frames || PyArray_DIM(b, 1) != 3)
          throw_runtime_error("box must have shape (frames, 3)");
        for (npy_intp f = 0; f < frames; ++f) {
          npy_intp i[3][2] = {{f, 0}, {f, 1}, {f, 2}};
          boxes[static_cast<std::size_t>(f)] = box_row(b, i, fmt::format("frame {} box", f));
        }
      } else {
        throw_runtime_error("box must have shape (3,) or (frames, 3)");
      }
    }
    // Frames keep an empty time when time_ps is left out, which is distinct from a time of 0.
    std::vector<std::optional<float>> times(static_cast<std::size_t>(frames));
    if (!is_absent(a[2])) {
      PyArrayObject* t = float_array(a[2]);
      if (!t || PyArray_NDIM(t) != 1) throw_runtime_error("time_ps must be a 1D numpy array");
      if (PyArray_DIM(t, 0) != frames)
        throw_runtime_error("time_ps must have length equal to frames");
      for (npy_intp f = 0; f < frames; ++f)
        times[static_cast<std::size_t>(f)] = static_cast<float>(element_at(t, &f));
    }
    std::vector<NumpyFrame> out(static_cast<std::size_t>(frames));
    for (npy_intp f = 0; f < frames; ++f) {
      auto& fr = out[static_cast<std::size_t>(f)];
      fr.coords.resize(static_cast<std::size_t>(atoms));
      for (npy_intp i = 0; i < atoms; ++i) {
        float v[3];
        for (npy_intp k = 0; k < 3; ++k) {
          // Both index forms are filled and the array's dimension picks one; the 2D form has no
          // frame axis.
          npy_intp idx3[3] = {f, i, k}, idx2[2] = {i, k};
          v[k] = static_cast<float>(element_at(c, nd == 3 ? idx3 : idx2));
        }
        fr.coords[static_cast<std::size_t>(i)] = core::Float4{v[0], v[1], v[2], 1.0f};
      }
      fr.box = boxes[static_cast<std::size_t>(f)];
      fr.time = times[static_cast<std::size_t>(f)];
    }
    auto src = std::make_unique<NumpyFrameSource>(std::move(out));
    TrajectoryReader reader(ReaderKind::Memory, std::move(src));
    // Built directly and not through new_trajectory, as there is no system here whose atom count
    // could be compared.
    return create_instance<PyTrajectoryClass>(TrajectoryPayload{
        UseCell<TrajectoryReader>(std::move(reader)), std::nullopt, std::nullopt, std::nullopt});
  });
}

// --- methods ---------------------------------------------------------

PyObject* traj_n_atoms(PyObject* self, PyObject*) {
  return guard([&] {
    auto t = use_instance<PyTrajectoryClass>(self);
    return make_uint(t->reader.shared()->n_atoms());
  });
}

PyObject* traj_count_frames(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"chunk_frames", false}}};
    auto a = bind("PyTrajectory.count_frames()", params, args, kw);
    auto chunk = arg_opt("chunk_frames", a[0], to_u64);
    auto t = use_instance<PyTrajectoryClass>(self);
    auto r = t->reader.exclusive();
    // A chunk size of 0 is raised to 1, so that counting by reading can advance.
    const std::size_t c =
        chunk ? std::max<std::size_t>(*chunk, 1) : chunk_frames_for_atoms(r->n_atoms());
    // unwrap throws on a failed count, so only a completed one is remembered on the next line.
    const std::size_t n = unwrap(file_frame_count(*r, c));
    r->remember_frame_count(n);
    return make_uint(n);
  });
}

PyObject* traj_reset(PyObject* self, PyObject*) {
  return guard([&] {
    auto t = use_instance<PyTrajectoryClass>(self);
    {
      // The inner block ends the exclusive hold once the rewind is done. A failed rewind throws
      // before the lines below, leaving the stored chunk size and the spare builder as they were.
      auto r = t->reader.exclusive();
      unwrap(r->rewind());
    }
    // The next read_chunk without a size works it out afresh.
    t->default_chunk_frames.reset();
    t->spare_builder.reset();
    Py_RETURN_NONE;
  });
}

std::optional<std::vector<std::uint32_t>> atom_indices_arg(PyObject* o) {
  // No argument means all atoms. An empty list stays a list, which read_chunk refuses.
  return arg_opt("atom_indices", o, to_u32_vec);
}

// Reads the next frames from where the reader stands, so repeated calls walk through the
// trajectory until one returns None. Two coordinate buffers are offered, and the reader's choice
// between them decides which becomes the NumPy array and which returns to the pool.
PyObject* traj_read_chunk(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 8> params{{{"max_frames", false},
                                                  {"include_box", false},
                                                  {"include_box_matrix", false},
                                                  {"include_time", false},
                                                  {"atom_indices", false},
                                                  {"include_velocities", false},
                                                  {"include_forces", false},
                                                  {"include_lambda", false}}};
    auto a = bind("PyTrajectory.read_chunk()", params, args, kw);
    auto max_frames = arg_opt("max_frames", a[0], to_u64);
    bool inc_box = arg_or("include_box", a[1], to_bool, true);
    bool inc_mat = arg_or("include_box_matrix", a[2], to_bool, true);
    bool inc_time = arg_or("include_time", a[3], to_bool, true);
    auto atom_idx = atom_indices_arg(a[4]);
    bool inc_vel = arg_or("include_velocities", a[5], to_bool, false);
    bool inc_frc = arg_or("include_forces", a[6], to_bool, false);
    bool inc_lam = arg_or("include_lambda", a[7], to_bool, false);
    if (atom_idx && atom_idx->empty()) throw_runtime_error("atom_indices must not be empty");
    auto t = use_instance<PyTrajectoryClass>(self);
    auto r = t->reader.exclusive();
    std::size_t c;
    if (max_frames)
      c = std::max<std::size_t>(*max_frames, 1);
    else if (atom_idx)
      c = chunk_frames_for_atoms(atom_idx->size());
    else {
      // Only the size for all atoms is stored. A size for a selection depends on that call's atoms
      // and is worked out each time.
      if (!t->default_chunk_frames) t->default_chunk_frames = chunk_frames_for_atoms(r->n_atoms());
      c = *t->default_chunk_frames;
    }
    const std::size_t A = atom_idx ? atom_idx->size() : r->n_atoms();
    // Coordinates go to NumPy without a copy; start from recycled buffers.
    // Readers that can write the (frames, atoms, 3) array itself do so
    // into `xyz`; the others fill records, handed out as a strided view.
    auto builder = core::FrameChunkBuilder::with_capacity(A, 0);
    builder.adopt_coords(BufferPool<core::Float4>::take_filled(A * c));
    Target xyz;
    std::size_t lanes = 0;
    // The builtin reports an overflow as true, which skips the target like a size over the limit
    // does. The limit is 67,108,864 floats: 100,000 atoms take 300,000 per frame, so up to 223
    // frames get a target and 224 do not.
    if (!__builtin_mul_overflow(3 * A, c, &lanes) && lanes <= kMaxTargetBytes / sizeof(Lane)) {
      xyz = BufferPool<Lane, TargetAllocator<Lane>>::take_filled(lanes);
      // A recycled buffer may be shorter than needed. Growing it leaves the new floats unset, as
      // Lane's constructor does.
      if (xyz.size() < lanes) xyz.resize(lanes);
      // The builder receives a bare pointer into xyz, so xyz must not be resized or moved until
      // reading is over.
      builder.target_triples(reinterpret_cast<float*>(xyz.data()), A, c);
    }
    // Either form of the box needs the frames' boxes; insert_boxes decides which of the two is
    // handed out.
    builder.include_box = inc_box || inc_mat;
    builder.include_time = inc_time;
    builder.include_velocities = inc_vel;
    builder.include_forces = inc_frc;
    builder.include_lambda = inc_lam;
    const auto give_back = [&] {
      // Buffers the chunk does not keep go back for the next read instead
      // of being freed with the builder.
      BufferPool<core::Float4>::give(std::move(builder.coords));
      BufferPool<Lane, TargetAllocator<Lane>>::give(std::move(xyz));
    };
    std::size_t n = 0;
    try {
      // unwrap sits inside the try so that a reader's error also returns the buffers to the pool
      // before it goes on to the caller.
      n = unwrap(atom_idx ? r->read_chunk_selected(c, *atom_idx, builder)
                          : r->read_chunk(c, builder));
    } catch (...) {
      give_back();
      throw;
    }
    // No frame read means the end of the trajectory, answered with None and not with an empty
    // dictionary.
    if (n == 0) {
      give_back();
      return Ref::borrow(Py_None);
    }
    core::FrameChunk chunk = unwrap(builder.finish());
    // Tells which buffer holds the coordinates. Here they are in the records, so the unused target
    // returns to the pool; past this branch it is the other way round.
    if (!chunk.coords_in_triples) {
      BufferPool<Lane, TargetAllocator<Lane>>::give(std::move(xyz));
      return chunk_to_dict(std::move(chunk), inc_box, inc_mat, inc_time, inc_vel, inc_frc,
                           inc_lam);
    }
    BufferPool<core::Float4>::give(std::move(builder.coords));
    const auto F = static_cast<std::int64_t>(n), AA = static_cast<std::int64_t>(A);
    // The shape uses the frames actually read, which can be fewer than asked for. With 4 frames of
    // 100 atoms read where 10 were wanted, the array is (4, 100, 3) with strides 1200, 12 and 4,
    // and the rest of the buffer lies unused behind it.
    Ref coords = vec_to_strided_array(std::move(xyz), DType::F32, {F, AA, 3}, {12 * AA, 12, 4});
    return chunk_to_dict(std::move(chunk), inc_box, inc_mat, inc_time, inc_vel, inc_frc, inc_lam,
                         std::move(coords));
  });
}

struct ReadFlags {
  std::optional<std::uint64_t> chunk;
  bool box, mat, time, vel, frc, lam;
};

// Expects a span that starts at chunk_frames, so each caller cuts off its own leading parameters:
// one in read_frames, three in read_frame_range. Both parameter lists must keep this order from
// there on. Time is off by default here, while read_chunk includes it.
ReadFlags read_flags(std::span<PyObject*> a) {
  ReadFlags f;
  f.chunk = arg_opt("chunk_frames", a[0], to_u64);
  f.box = arg_or("include_box", a[1], to_bool, true);
  f.mat = arg_or("include_box_matrix", a[2], to_bool, true);
  f.time = arg_or("include_time", a[3], to_bool, false);
  f.vel = arg_or("include_velocities", a[4], to_bool, false);
  f.frc = arg_or("include_forces", a[5], to_bool, false);
  f.lam = arg_or("include_lambda", a[6], to_bool, false);
  return f;
}

// The frames of a frame-numbered read: what read_chunk gives over the same
// frames, with the frame number of each.
Ref gathered_to_dict(TrajectoryReader& reader, engine::IndexedFrameSource& frames,
                     const ReadFlags& f) {
  // Starts with room for no frames and grows as they arrive, because frames past the end of the
  // file are skipped and the final number is not known yet.
  auto builder = core::FrameChunkBuilder::with_capacity(reader.n_atoms(), 0);
  builder.include_box = f.box || f.mat;
  builder.include_time = f.time;
  builder.include_velocities = f.vel;
  builder.include_forces = f.frc;
  builder.include_lambda = f.lam;
  if (unwrap(frames.read_all(builder)) == 0) return Ref::borrow(Py_None);
  Ref d = chunk_to_dict(unwrap(builder.finish()), f.box, f.mat, f.time, f.vel, f.frc, f.lam);
  // Asked for after read_all, so that it lists the frames that were read and not those requested.
  dict_set(d.get(), "source_indices", index_list(frames.sources()));
  return d;
}

std::size_t read_chunk_frames(const ReadFlags& f, const TrajectoryReader& reader) {
  return f.chunk ? std::max<std::size_t>(*f.chunk, 1) : chunk_frames_for_atoms(reader.n_atoms());
}

PyObject* traj_read_frames(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 8> params{{{"frame_indices", true},
                                                  {"chunk_frames", false},
                                                  {"include_box", false},
                                                  {"include_box_matrix", false},
                                                  {"include_time", false},
                                                  {"include_velocities", false},
                                                  {"include_forces", false},
                                                  {"include_lambda", false}}};
    auto a = bind("PyTrajectory.read_frames()", params, args, kw);
    auto indices = arg_req("frame_indices", a[0], to_frame_index_vec);
    ReadFlags f = read_flags(std::span<PyObject*>(a).subspan(1));
    // An empty list asks for nothing and returns None before the reader is taken, so no position
    // moves.
    if (indices.empty()) return Ref::borrow(Py_None);
    auto t = use_instance<PyTrajectoryClass>(self);
    auto r = t->reader.exclusive();
    const std::size_t c = read_chunk_frames(f, *r);
    // Set up before the indices are resolved, since counting for negative ones can already move
    // the reader and then fail.
    KeepPositionOnFailure keep(*r);
    std::vector<std::size_t> resolved = resolve_frame_indices(*r, std::move(indices), c);
    // The count may have left the reader at the end of the file, and an earlier read_chunk may
    // have left it in the middle. Frame numbers count from the first frame, so the read starts
    // there.
    unwrap(r->to_first_frame());
    engine::IndexedFrameSource frames(*r, resolved, c);
    return gathered_to_dict(*r, frames, f);
  });
}

std::string bound_text(std::optional<std::int64_t> v) {
  return v ? fmt::format("{}", *v) : std::string("None");
}

PyObject* traj_read_frame_range(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 10> params{{{"begin", true},
                                                   {"end", false},
                                                   {"step", false},
                                                   {"chunk_frames", false},
                                                   {"include_box", false},
                                                   {"include_box_matrix", false},
                                                   {"include_time", false},
                                                   {"include_velocities", false},
                                                   {"include_forces", false},
                                                   {"include_lambda", false}}};
    auto a = bind("PyTrajectory.read_frame_range()", params, args, kw);
    const std::optional<std::int64_t> first = arg_opt("begin", a[0], to_i64);
    const std::optional<std::int64_t> last = arg_opt("end", a[1], to_i64);
    const std::int64_t step = arg_opt("step", a[2], to_i64).value_or(1);
    ReadFlags f = read_flags(std::span<PyObject*>(a).subspan(3));
    if (step < 1) throw_value_error(fmt::format("step must be >= 1 (step={})", step));
    // Bounds as a Python slice takes them: None is the first frame or the
    // end of the file, negative ones count from the end, and one before the
    // first frame is the first frame. Only negative bounds need the count.
    const auto refuse_empty = [&](std::uint64_t b, std::uint64_t e, const std::string& counted) {
      if (b >= e)
        throw_value_error(fmt::format(
            "begin frame {} is greater than or equal to end frame {} (begin={}, end={}{})", b, e,
            bound_text(first), bound_text(last), counted));
    };
    const bool from_end = first.value_or(0) < 0 || last.value_or(0) < 0;
    // Bounds without a negative one can be compared as they stand, so an empty range is refused
    // before the reader is taken or the file read.
    if (!from_end && last)
      refuse_empty(static_cast<std::uint64_t>(first.value_or(0)),
                   static_cast<std::uint64_t>(*last), "");
    auto t = use_instance<PyTrajectoryClass>(self);
    auto r = t->reader.exclusive();
    const std::size_t c = read_chunk_frames(f, *r);
    KeepPositionOnFailure keep(*r);
    // Negative values are raised to 0 before the cast, which would otherwise turn them into huge
    // frame numbers. When a bound counts from the end, these values are replaced below.
    engine::FrameRange range{static_cast<std::size_t>(std::max<std::int64_t>(first.value_or(0), 0)),
                             std::nullopt, static_cast<std::size_t>(step)};
    if (last) range.end = static_cast<std::size_t>(std::max<std::int64_t>(*last, 0));
    if (from_end) {
      const std::size_t n = count_for_negatives(*r, c);
      // With 100 frames, -10 becomes 90, -150 becomes -50 and then 0, and 250 stays 250. The wide
      // signed type keeps the sum of an unsigned count and a negative bound from wrapping.
      const auto bound = [n](std::int64_t v) -> std::size_t {
        const __int128 x = v < 0 ? static_cast<__int128>(n) + v : v;
        return static_cast<std::size_t>(x < 0 ? 0 : x);
      };
      range.begin = bound(first.value_or(0));
      // Without an end there is nothing to compare. A begin past the last frame is then not
      // refused here; a read that finds no frame returns None.
      if (last) {
        range.end = bound(*last);
        refuse_empty(range.begin, *range.end,
                     fmt::format(" in a trajectory of {} frame{}", n, n == 1 ? "" : "s"));
      }
    }
    unwrap(r->to_first_frame());
    engine::IndexedFrameSource frames(*r, range, c);
    return gathered_to_dict(*r, frames, f);
  });
}

}  // namespace

PyObject* traj_read_chunk_into(PyObject* self, PyObject* args, PyObject* kw);
void add_trajectory_lifecycle_methods(std::vector<PyMethodDef>& v);

PyMethodDef* PyTrajectoryClass::methods() {
  // Built once, on the first call, and kept for the life of the process: Python keeps pointers
  // into the table, so it must not move or be freed after the type is created.
  static std::vector<PyMethodDef> m = [] {
    std::vector<PyMethodDef> v;
    // METH_STATIC calls the function without an instance, which is why it ignores its first
    // argument. In each text, the signature followed by the "--" line is the form from which
    // Python derives __text_signature__.
    v.push_back({"from_numpy", KWFN(traj_from_numpy), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
                 "from_numpy(coords, box=..., time_ps=None)\n--\n\n"});
    for (const PyMethodDef& d : opener_method_defs()) v.push_back(d);
    v.push_back({"n_atoms", &traj_n_atoms, METH_NOARGS, "n_atoms($self)\n--\n\n"});
    v.push_back({"count_frames", KWFN(traj_count_frames), METH_VARARGS | METH_KEYWORDS,
                 "count_frames($self, chunk_frames=None)\n--\n\n"});
    v.push_back({"reset", &traj_reset, METH_NOARGS, "reset($self)\n--\n\n"});
    v.push_back({"read_frames", KWFN(traj_read_frames), METH_VARARGS | METH_KEYWORDS,
                 "read_frames($self, frame_indices, chunk_frames=None, include_box=True, "
                 "include_box_matrix=True, include_time=False, include_velocities=False, "
                 "include_forces=False, include_lambda=False)\n--\n\n"});
    v.push_back({"read_frame_range", KWFN(traj_read_frame_range), METH_VARARGS | METH_KEYWORDS,
                 "read_frame_range($self, begin, end=None, step=1, chunk_frames=None, "
                 "include_box=True, include_box_matrix=True, include_time=False, "
                 "include_velocities=False, include_forces=False, include_lambda=False)\n--\n\n"});
    v.push_back({"read_chunk", KWFN(traj_read_chunk), METH_VARARGS | METH_KEYWORDS,
                 "read_chunk($self, max_frames=None, include_box=True, include_box_matrix=True, "
                 "include_time=True, atom_indices=None, include_velocities=False, "
                 "include_forces=False, include_lambda=False)\n--\n\n"});
    v.push_back({"read_chunk_into", KWFN(traj_read_chunk_into), METH_VARARGS | METH_KEYWORDS,
                 "read_chunk_into($self, coords, box_out=None, time_out=None, max_frames=None, "
                 "atom_indices=None, step_out=None)\n--\n\n"});
    add_trajectory_lifecycle_methods(v);
    // The all-null entry marks the end of the table for Python, which is given no length. Any new
    // method has to be added before it.
    v.push_back({nullptr, nullptr, 0, nullptr});
    return v;
  }();
  return m.data();
}

}  // namespace sylo::py
