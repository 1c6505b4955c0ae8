#include "sylo/core/frame.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace sylo::core {

namespace {

// Reservations are an optimisation only: columns grow on demand. A count
// that comes from a file header or a caller must not turn into a huge
// up-front allocation, so each column reserves at most this many bytes.
constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 29;

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::size_t>::max();
  return r;
}

template <typename T>
void reserve_bounded(std::vector<T>& v, std::size_t count) {
  constexpr std::size_t cap = kMaxReserveBytes / sizeof(T);
  const std::size_t n = count < cap ? count : cap;
  if (n > v.capacity()) v.reserve(n);
}

template <typename T>
std::vector<T> take(std::vector<T>& v) {
  return std::exchange(v, std::vector<T>{});
}

TrajError size_error(const char* msg) { return TrajError::parse(msg); }

}  // namespace

FrameChunkBuilder FrameChunkBuilder::with_capacity(std::size_t n_atoms, std::size_t max_frames) {
  FrameChunkBuilder b;
  b.n_atoms = n_atoms;
  if (max_frames > 0) {
    const std::size_t records = saturating_mul(n_atoms, max_frames);
    reserve_bounded(b.coords, records);
    reserve_bounded(b.velocities, records);
    reserve_bounded(b.forces, records);
    reserve_bounded(b.boxes, max_frames);
    reserve_bounded(b.time_ps, max_frames);
    reserve_bounded(b.lambdas, max_frames);
  }
  return b;
}

void FrameChunkBuilder::reset(std::size_t atoms, std::size_t max_frames) {
  n_atoms = atoms;
  if (!coords_adopted) coords.clear();
  boxes.clear();
  time_ps.clear();
  velocities.clear();
  forces.clear();
  lambdas.clear();
  steps.clear();
  time_known.clear();
  n_frames = 0;
  time_seen = velocities_seen = forces_seen = lambda_seen = false;

  triples_used_ = false;

  const std::size_t records = saturating_mul(atoms, max_frames);
  if (!triples_for(max_frames)) reserve_bounded(coords, records);
  if (include_box) reserve_bounded(boxes, max_frames);
  if (include_time) reserve_bounded(time_ps, max_frames);
  if (include_time) reserve_bounded(time_known, max_frames);
  if (include_lambda) reserve_bounded(lambdas, max_frames);
  if (include_velocities) reserve_bounded(velocities, records);
  if (include_forces) reserve_bounded(forces, records);
}

std::span<Float4> FrameChunkBuilder::begin_frame(const FrameBox& box, std::optional<float> time) {
  auto out = begin_frame_overwrite(box, time);
  // Adopted storage may hold an earlier chunk's records.
  if (coords_adopted) std::fill(out.begin(), out.end(), Float4{});
  return out;
}

void FrameChunkBuilder::adopt_coords(std::vector<Float4>&& storage) {
  coords = std::move(storage);
  coords_adopted = true;
}

void FrameChunkBuilder::note_frame(const FrameBox& box, std::optional<float> time) {
  ++n_frames;
  if (include_box) boxes.push_back(box);
  if (include_time) {
    time_ps.push_back(time.value_or(0.0f));
    time_known.push_back(time ? 1 : 0);
    if (time) time_seen = true;
  }
}

float* FrameChunkBuilder::begin_frame_triples(const FrameBox& box, std::optional<float> time) {
  const std::size_t k = n_frames;
  note_frame(box, time);
  triples_used_ = true;
  return triples_ + 3 * n_atoms * k;
}

void FrameChunkBuilder::triples_to_records() {
  // A record frame after triples ones (a chain of files appending the next
  // file's frames): the chunk goes on in records, those frames moved there.
  const std::size_t frames = n_frames;
  coords.resize(frames * n_atoms);
  for (std::size_t i = 0; i < frames * n_atoms; ++i)
    coords[i] = Float4{triples_[3 * i], triples_[3 * i + 1], triples_[3 * i + 2], 1.0f};
  triples_ = nullptr;
  triples_atoms_ = triples_frames_ = 0;
  triples_used_ = false;
}

std::span<Float4> FrameChunkBuilder::begin_frame_overwrite(const FrameBox& box,
                                                           std::optional<float> time) {
  if (triples_used_) triples_to_records();
  const std::size_t k = n_frames;
  note_frame(box, time);
  const std::size_t begin = k * n_atoms;
  const std::size_t end = begin + n_atoms;
  if (coords.size() < end) coords.resize(end);
  return std::span<Float4>(coords).subspan(begin, n_atoms);
}

TrajResult<void> FrameChunkBuilder::set_extras(std::optional<std::span<const Float3>> vel,
                                               std::optional<std::span<const Float3>> frc,
                                               std::optional<float> lambda) {
  if (n_frames == 0)
    return traj_fail(TrajError::parse("frame extras require an active frame in the chunk builder"));
  // Frames begun before by a reader of a format without extras (a file
  // read before this one in a chain) hold none.
  const std::size_t before = saturating_mul(n_frames - 1, n_atoms);
  if (include_velocities && velocities.size() < before) velocities.resize(before, kMissingRow);
  if (include_forces && forces.size() < before) forces.resize(before, kMissingRow);
  if (include_lambda && lambdas.size() < n_frames - 1) lambdas.resize(n_frames - 1, 0.0f);
  if (include_velocities) {
    if (vel) {
      if (vel->size() != n_atoms)
        return traj_fail(size_error("frame chunk velocity buffer size mismatch"));
      velocities.insert(velocities.end(), vel->begin(), vel->end());
      velocities_seen = true;
    } else {
      velocities.resize(velocities.size() + n_atoms, kMissingRow);
    }
  }
  if (include_forces) {
    if (frc) {
      if (frc->size() != n_atoms)
        return traj_fail(size_error("frame chunk force buffer size mismatch"));
      forces.insert(forces.end(), frc->begin(), frc->end());
      forces_seen = true;
    } else {
      forces.resize(forces.size() + n_atoms, kMissingRow);
    }
  }
  if (include_lambda) {
    lambdas.push_back(lambda.value_or(0.0f));
    if (lambda) lambda_seen = true;
  }
  return {};
}

TrajResult<FrameChunk> FrameChunkBuilder::finish() {
  // Coordinates in the triples target leave coords (adopted storage
  // included) with the builder, untouched.
  const bool packed = triples_used_;
  if (coords_adopted && !packed) {
    // Records beyond the frames begun are leftovers of the adopted storage.
    const std::size_t used = saturating_mul(n_frames, n_atoms);
    if (used <= coords.size()) coords.resize(used);
    coords_adopted = false;
  }
  // n_frames * n_atoms cannot overflow when coords really holds that many;
  // compare through division so a corrupt count cannot wrap around.
  const bool coords_ok =
      packed ? n_frames <= triples_frames_
      : n_atoms == 0
          ? coords.empty()
          : (coords.size() % n_atoms == 0 && coords.size() / n_atoms == n_frames);
  const std::size_t records = packed ? saturating_mul(n_frames, n_atoms) : coords.size();
  if (!coords_ok) return traj_fail(size_error("frame chunk buffer size mismatch"));
  if (include_box && boxes.size() != n_frames)
    return traj_fail(size_error("frame chunk box buffer size mismatch"));
  if (include_time && time_seen && time_ps.size() != n_frames)
    return traj_fail(size_error("frame chunk time buffer size mismatch"));
  // A column the reader never filled (its format has none) is left out,
  // not reported as a size mismatch.
  if (include_velocities && velocities_seen && velocities.size() != records)
    return traj_fail(size_error("frame chunk velocity buffer size mismatch"));
  if (include_forces && forces_seen && forces.size() != records)
    return traj_fail(size_error("frame chunk force buffer size mismatch"));
  if (include_lambda && lambda_seen && lambdas.size() != n_frames)
    return traj_fail(size_error("frame chunk lambda buffer size mismatch"));

  FrameChunk chunk;
  if (packed)
    chunk.coords_in_triples = true;
  else
    chunk.coords = take(coords);
  if (include_box) chunk.boxes = take(boxes);
  if (include_time && time_seen) {
    chunk.time_ps = take(time_ps);
    if (std::find(time_known.begin(), time_known.end(), std::uint8_t{0}) != time_known.end())
      chunk.time_known = take(time_known);
  }
  time_known.clear();
  if (include_velocities && velocities_seen) chunk.velocities = take(velocities);
  if (include_forces && forces_seen) chunk.forces = take(forces);
  if (include_lambda && lambda_seen) chunk.lambdas = take(lambdas);
  if (!steps.empty()) {
    steps.resize(n_frames, 0);  // frames after the last with a step
    chunk.steps = take(steps);
  }
  steps.clear();
  chunk.n_atoms = n_atoms;
  chunk.n_frames = n_frames;

  n_frames = 0;
  time_seen = velocities_seen = forces_seen = lambda_seen = false;
  triples_ = nullptr;
  triples_atoms_ = triples_frames_ = 0;
  triples_used_ = false;
  return chunk;
}

void FrameChunkBuilder::recycle(FrameChunk&& chunk) {
  n_atoms = chunk.n_atoms;
  coords = std::move(chunk.coords);
  if (!chunk.boxes.empty()) boxes = std::move(chunk.boxes);
  if (chunk.time_ps) time_ps = std::move(*chunk.time_ps);
  if (chunk.velocities) velocities = std::move(*chunk.velocities);
  if (chunk.forces) forces = std::move(*chunk.forces);
  if (chunk.lambdas) lambdas = std::move(*chunk.lambdas);
  if (chunk.steps) steps = std::move(*chunk.steps);
  // Leave the consumed chunk empty, whatever the caller does with it next.
  chunk = FrameChunk{};

  coords.clear();
  boxes.clear();
  time_ps.clear();
  velocities.clear();
  forces.clear();
  lambdas.clear();
  steps.clear();
  time_known.clear();
  n_frames = 0;
  time_seen = velocities_seen = forces_seen = lambda_seen = false;
}

std::size_t& untimed_frame_origin() noexcept {
  thread_local std::size_t origin = 0;
  return origin;
}

namespace {

// What a thread keeps between runs: a few columns (a run may hold a read
// chunk and the chunk it hands its plan), at most this many records of 16
// bytes (64 MiB) in all.
constexpr std::size_t kKeptColumns = 4;
constexpr std::size_t kKeptRecords = (std::size_t{64} << 20) / sizeof(Float4);

// Each thread's kept columns, listed so that one call can give back what
// every idle thread keeps. One lock guards the list and every store: taking
// and keeping happen once a run, so it is never contended for long.
struct KeptStore;
struct KeptRegistry {
  std::mutex lock;
  std::vector<KeptStore*> stores;
};
KeptRegistry& kept_registry() {
  // Never destroyed: a thread may end after static destruction has begun.
  static auto* registry = new KeptRegistry;
  return *registry;
}

struct KeptStore {
  std::vector<std::vector<Float4>> kept;
  KeptStore() {
    KeptRegistry& r = kept_registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.stores.push_back(this);
  }
  ~KeptStore() {
    KeptRegistry& r = kept_registry();
    std::lock_guard<std::mutex> hold(r.lock);
    std::erase(r.stores, this);
  }
  KeptStore(const KeptStore&) = delete;
  KeptStore& operator=(const KeptStore&) = delete;
};

KeptStore& kept_store() {
  thread_local KeptStore store;
  return store;
}

}  // namespace

std::vector<Float4> frame_storage_take() {
  KeptStore& store = kept_store();
  std::lock_guard<std::mutex> hold(kept_registry().lock);
  auto& kept = store.kept;
  if (kept.empty()) return {};
  std::vector<Float4> out = std::move(kept.back());
  kept.pop_back();
  return out;
}

void frame_storage_keep(std::vector<Float4>&& storage) {
  std::vector<Float4> given = std::move(storage);
  KeptStore& store = kept_store();
  {
    std::lock_guard<std::mutex> hold(kept_registry().lock);
    auto& kept = store.kept;
    std::size_t held = given.capacity();
    for (const auto& v : kept) held += v.capacity();
    if (given.capacity() == 0 || held > kKeptRecords || kept.size() >= kKeptColumns) return;
    given.clear();
    kept.push_back(std::move(given));
  }
}

std::size_t frame_storage_release_all() {
  std::vector<std::vector<Float4>> freed;
  {
    KeptRegistry& r = kept_registry();
    std::lock_guard<std::mutex> hold(r.lock);
    for (KeptStore* s : r.stores) {
      for (auto& v : s->kept) freed.push_back(std::move(v));
      s->kept.clear();
    }
  }
  std::size_t bytes = 0;
  for (const auto& v : freed) bytes += v.capacity() * sizeof(Float4);
  return bytes;  // the columns are freed here, outside the lock
}

FrameChunkBuilder frame_chunk_builder_with_capacity(std::size_t n_atoms, std::size_t max_frames) {
  return FrameChunkBuilder::with_capacity(n_atoms, max_frames);
}

void frame_chunk_builder_reset(FrameChunkBuilder& builder, std::size_t n_atoms,
                               std::size_t max_frames) {
  builder.reset(n_atoms, max_frames);
}

std::span<Float4> frame_chunk_builder_begin_frame(FrameChunkBuilder& builder, const FrameBox& box,
                                                  std::optional<float> time) {
  return builder.begin_frame(box, time);
}

TrajResult<void> frame_chunk_builder_set_extras(FrameChunkBuilder& builder,
                                                std::optional<std::span<const Float3>> velocities,
                                                std::optional<std::span<const Float3>> forces,
                                                std::optional<float> lambda) {
  return builder.set_extras(velocities, forces, lambda);
}

TrajResult<FrameChunk> frame_chunk_builder_finish(FrameChunkBuilder& builder) {
  return builder.finish();
}

void frame_chunk_builder_recycle(FrameChunkBuilder& builder, FrameChunk&& chunk) {
  builder.recycle(std::move(chunk));
}

}  // namespace sylo::core
