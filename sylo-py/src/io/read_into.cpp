// PyTrajectory.read_chunk_into: frames straight into caller-owned arrays.
#include <cstring>

#include "binding/args.hpp"
#include "binding/numpy.hpp"
#include "binding/numpy_c.hpp"
#include "io/classes.hpp"

namespace sylo::py {

namespace {

// The dtype and dimension checks run inside with_arg, so a failure is raised in the context of the
// argument's name. The cast is reached only once expect_array has returned.
PyArrayObject* out_array_arg(const char* name, PyObject* o, DType dtype, int ndim) {
  return reinterpret_cast<PyArrayObject*>(
      with_arg(name, [&] { return expect_array(o, dtype, ndim); }));
}

PyArrayObject* f32_array_arg(const char* name, PyObject* o, int ndim) {
  return out_array_arg(name, o, DType::F32, ndim);
}

void check_writeable(PyArrayObject* a, const char* name) {
  if (!PyArray_ISWRITEABLE(a))
    throw_runtime_error(fmt::format("{} must be a writeable array", name));
}

}  // namespace

// Returns the number of frames read, 0 when none are left. All arguments are checked first, then
// the reader is taken. Coordinates go straight into the caller's array where the format can do
// that, and otherwise through a builder kept on the object between calls.
PyObject* traj_read_chunk_into(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 6> params{{{"coords", true},
                                                  {"box_out", false},
                                                  {"time_out", false},
                                                  {"max_frames", false},
                                                  {"atom_indices", false},
                                                  {"step_out", false}}};
    auto a = bind("PyTrajectory.read_chunk_into()", params, args, kw);
    // The slots of a follow the order of params, so inserting a parameter anywhere but at the end
    // shifts the indices used here.
    PyArrayObject* coords = f32_array_arg("coords", a[0], 3);
    PyArrayObject* box_out = is_absent(a[1]) ? nullptr : f32_array_arg("box_out", a[1], 2);
    PyArrayObject* time_out = is_absent(a[2]) ? nullptr : f32_array_arg("time_out", a[2], 1);
    auto max_frames = arg_opt("max_frames", a[3], to_u64);
    auto atom_idx = arg_opt("atom_indices", a[4], to_u32_vec);
    PyArrayObject* step_out =
        is_absent(a[5]) ? nullptr : out_array_arg("step_out", a[5], DType::I64, 1);

    // The data is later written through a flat pointer that ignores strides, so a sliced or
    // transposed view would be filled in the wrong places.
    if (!PyArray_IS_C_CONTIGUOUS(coords))
      throw_runtime_error("coords must be a C-contiguous float32 array");
    if (PyArray_DIM(coords, 2) != 3)
      throw_runtime_error("coords must have shape (frames, atoms, 3)");
    const auto A = static_cast<std::size_t>(PyArray_DIM(coords, 1));
    const auto Fcap = static_cast<std::size_t>(PyArray_DIM(coords, 0));
    if (A == 0) throw_runtime_error("coords atom dimension must be > 0");
    if (Fcap == 0) throw_runtime_error("coords frame dimension must be > 0");
    // N is the frame limit for this call, at least 1 and at most the capacity of coords. With room
    // for 10 frames, max_frames 25 gives 10 and max_frames 0 gives 1.
    const std::size_t N =
        max_frames ? std::min<std::size_t>(Fcap, std::max<std::size_t>(*max_frames, 1)) : Fcap;
    if (box_out) {
      if (!PyArray_IS_C_CONTIGUOUS(box_out))
        throw_runtime_error("box_out must be a C-contiguous float32 array");
      // The rows are held against N, not the capacity of coords: with 100 frames of room and
      // max_frames 10, a box_out of 10 rows is enough.
      if (PyArray_DIM(box_out, 1) != 3 || static_cast<std::size_t>(PyArray_DIM(box_out, 0)) < N)
        throw_runtime_error("box_out must have shape (frames, 3) with frames >= max_frames");
    }
    if (time_out) {
      if (!PyArray_IS_C_CONTIGUOUS(time_out))
        throw_runtime_error("time_out must be a C-contiguous float32 array");
      if (static_cast<std::size_t>(PyArray_DIM(time_out, 0)) < N)
        throw_runtime_error("time_out must have shape (frames,) with frames >= max_frames");
    }
    if (step_out) {
      if (!PyArray_IS_C_CONTIGUOUS(step_out))
        throw_runtime_error("step_out must be a C-contiguous int64 array");
      if (static_cast<std::size_t>(PyArray_DIM(step_out, 0)) < N)
        throw_runtime_error("step_out must have shape (frames,) with frames >= max_frames");
    }
    if (atom_idx && atom_idx->empty()) throw_runtime_error("atom_indices must not be empty");
    // A read-only target is refused before anything is read.
    check_writeable(coords, "coords");
    if (box_out) check_writeable(box_out, "box_out");
    if (time_out) check_writeable(time_out, "time_out");
    if (step_out) check_writeable(step_out, "step_out");

    auto t = use_instance<PyTrajectoryClass>(self);
    // Held until the return, so the atom count, the read and the use of spare_builder below all
    // happen under the same exclusive access.
    auto r = t->reader.exclusive();
    const std::size_t want_atoms = atom_idx ? atom_idx->size() : r->n_atoms();
    if (A != want_atoms)
      throw_runtime_error("coords atom dimension does not match requested trajectory atom count");
    float* out = static_cast<float*>(PyArray_DATA(coords));
    // Covers only the N frames asked for, even if coords has room for more: 10 frames of 5 atoms
    // give 150 floats.
    std::span<float> out_span(out, N * A * 3);

    // Formats that decode straight into the caller's array do so.
    if (!box_out && !time_out && !step_out) {
      // Stays empty when no atom_indices were given; an empty list was refused above, so the two
      // cases cannot be confused.
      std::span<const std::uint32_t> selection;
      if (atom_idx) selection = *atom_idx;
      // An empty optional falls through to the builder path. A count of 0 is still a value and is
      // returned as it is.
      if (auto n = unwrap(r->read_into_buffer(N, selection, out_span))) return make_uint(*n);
    }

    core::FrameChunkBuilder builder = t->spare_builder
                                          ? std::move(*t->spare_builder)
                                          : core::FrameChunkBuilder::with_capacity(A, N);
    // A moved-from optional still holds a value, so it is cleared here. If the read below throws,
    // the next call then builds a fresh builder instead of using a hollow one.
    t->spare_builder.reset();
    // A reused builder may carry the settings of an earlier call, so each flag is set again.
    builder.include_box = box_out != nullptr;
    builder.include_time = time_out != nullptr;
    builder.include_velocities = builder.include_forces = builder.include_lambda = false;
    builder.reset(A, N);
    std::size_t n = unwrap(atom_idx ? r->read_chunk_selected(N, *atom_idx, builder)
                                    : r->read_chunk(N, builder));
    if (n == 0) {
      t->spare_builder = std::move(builder);
      return make_uint(0);
    }
    core::FrameChunk chunk = unwrap(builder.finish());
    // Frames lie one after the other, so i is frame * A + atom: with 5 atoms, atom 1 of frame 2 is
    // i = 11 and fills out[33] to out[35]. The fourth component of each record is dropped, and
    // rows from n on are not touched.
    for (std::size_t i = 0; i < n * A; ++i) {
      out[3 * i] = chunk.coords[i].x;
      out[3 * i + 1] = chunk.coords[i].y;
      out[3 * i + 2] = chunk.coords[i].z;
    }
    if (box_out) {
      float* b = static_cast<float*>(PyArray_DATA(box_out));
      for (std::size_t f = 0; f < n; ++f) {
        core::FrameBox box = chunk.frame_box(f);
        // A frame without a box keeps these zeros, so old contents of box_out do not survive for
        // the frames read.
        float v[3] = {0, 0, 0};
        if (auto* o = box.as_orthorhombic()) {
          v[0] = o->lx;
          v[1] = o->ly;
          v[2] = o->lz;
        } else if (box.as_triclinic()) {
          // Entries 0, 4 and 8 are the diagonal of the 3x3 box matrix. The off-diagonal terms have
          // no place in a row of three and are left out.
          auto m = box.values();
          v[0] = m[0];
          v[1] = m[4];
          v[2] = m[8];
        }
        std::memcpy(b + 3 * f, v, sizeof v);
      }
    }
    if (time_out) {
      float* tt = static_cast<float*>(PyArray_DATA(time_out));
      for (std::size_t f = 0; f < n; ++f)
        tt[f] = chunk.time_ps && f < chunk.time_ps->size() ? (*chunk.time_ps)[f] : 0.0f;
    }
    if (step_out) {
      auto* st = static_cast<std::int64_t*>(PyArray_DATA(step_out));
      for (std::size_t f = 0; f < n; ++f)
        st[f] = chunk.steps && f < chunk.steps->size() ? (*chunk.steps)[f] : 0;
    }
    // The records are kept for the next call, which overwrites or zeroes them.
    std::vector<core::Float4> storage = std::move(chunk.coords);
    // This must follow the copies above, since the chunk is given up here. Its coords were moved
    // out beforehand and are handed back separately.
    builder.recycle(std::move(chunk));
    builder.adopt_coords(std::move(storage));
    t->spare_builder = std::move(builder);
    return make_uint(n);
  });
}

}  // namespace sylo::py
