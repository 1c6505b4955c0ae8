#include "tng_library.hpp"

#include <dlfcn.h>

namespace sylo::io::tng {

namespace {

struct Loaded {
  Api api{};
  bool ok = false;
  std::string why;
};

template <typename F>
bool bind(void* lib, const char* name, F& slot, std::string& why) {
  void* sym = ::dlsym(lib, name);
  if (!sym) {
    why = std::string("TNG library lacks ") + name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

Loaded load() {
  Loaded out;
  // GROMACS's runtime library carries the TNG library; a standalone build
  // of the TNG library serves as well.
  const char* names[] = {"libgromacs.so.7", "libgromacs.so", "libtng_io.so.1", "libtng_io.so"};
  void* lib = nullptr;
  std::string errors;
  for (const char* n : names) {
    lib = ::dlopen(n, RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
    if (const char* e = ::dlerror()) {
      if (!errors.empty()) errors += "; ";
      errors += e;
    }
  }
  if (!lib) {
    out.why = "TNG library is not available (install GROMACS's runtime library): " + errors;
    return out;
  }
  Api& a = out.api;
  std::string& w = out.why;
  out.ok =
      bind(lib, "tng_util_trajectory_open", a.trajectory_open, w) &&
      bind(lib, "tng_util_trajectory_close", a.trajectory_close, w) &&
      bind(lib, "tng_num_particles_get", a.num_particles_get, w) &&
      bind(lib, "tng_num_frames_get", a.num_frames_get, w) &&
      bind(lib, "tng_distance_unit_exponential_get", a.distance_unit_exponential_get, w) &&
      bind(lib, "tng_data_vector_get", a.data_vector_get, w) &&
      bind(lib, "tng_data_vector_interval_get", a.data_vector_interval_get, w) &&
      bind(lib, "tng_particle_data_vector_interval_get", a.particle_data_vector_interval_get, w) &&
      bind(lib, "tng_util_time_of_frame_get", a.time_of_frame_get, w) &&
      bind(lib, "tng_implicit_num_particles_set", a.implicit_num_particles_set, w) &&
      bind(lib, "tng_distance_unit_exponential_set", a.distance_unit_exponential_set, w) &&
      bind(lib, "tng_compression_precision_set", a.compression_precision_set, w) &&
      bind(lib, "tng_num_frames_per_frame_set_set", a.num_frames_per_frame_set_set, w) &&
      bind(lib, "tng_util_pos_write_interval_double_set", a.pos_write_interval_double_set, w) &&
      bind(lib, "tng_util_vel_write_interval_double_set", a.vel_write_interval_double_set, w) &&
      bind(lib, "tng_util_force_write_interval_double_set", a.force_write_interval_double_set, w) &&
      bind(lib, "tng_util_box_shape_write_interval_double_set",
           a.box_shape_write_interval_double_set, w) &&
      bind(lib, "tng_util_generic_write_interval_double_set", a.generic_write_interval_double_set,
           w) &&
      bind(lib, "tng_time_per_frame_set", a.time_per_frame_set, w) &&
      bind(lib, "tng_util_pos_with_time_double_write", a.pos_with_time_double_write, w) &&
      bind(lib, "tng_util_vel_with_time_double_write", a.vel_with_time_double_write, w) &&
      bind(lib, "tng_util_force_with_time_double_write", a.force_with_time_double_write, w) &&
      bind(lib, "tng_util_box_shape_with_time_double_write", a.box_shape_with_time_double_write,
           w) &&
      bind(lib, "tng_util_generic_with_time_double_write", a.generic_with_time_double_write, w) &&
      bind(lib, "tng_compress_uncompress", a.compress_uncompress, w) &&
      bind(lib, "tng_compress_uncompress_float", a.compress_uncompress_float, w);
  // The library stays loaded for the life of the process.
  return out;
}

}  // namespace

const Api* api(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (why) *why = loaded.why;
    return nullptr;
  }
  return &loaded.api;
}

core::TrajResult<void> decode_compressed(std::span<unsigned char> stream, bool single, void* out,
                                         std::size_t n) {
  std::string why;
  const Api* a = api(&why);
  if (!a) return core::traj_fail(core::TrajError::unsupported(why));
  if (n == 0) return {};
  auto* data = reinterpret_cast<char*>(stream.data());
  const int st = single ? a->compress_uncompress_float(data, static_cast<float*>(out))
                        : a->compress_uncompress(data, static_cast<double*>(out));
  if (st != 0)
    return core::traj_fail(
        core::TrajError::parse("holds TNG-compressed data the TNG library cannot decode"));
  return {};
}

}  // namespace sylo::io::tng
