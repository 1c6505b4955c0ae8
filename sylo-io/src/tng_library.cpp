/*
 * Opens a shared library that carries the TNG compression routines, resolves six of its functions
 * by name into one table, and gives callers that table or the reason there is none.
 */
#include "tng_library.hpp"

#include <dlfcn.h>

namespace sylo::io::tng {

namespace {

struct Loaded {
  Api api{};
  bool ok = false;
  std::string why;
};

// F is deduced from the slot and the cast is unchecked, so a wrong signature in Api still binds.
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
    // RTLD_NOW makes unresolved functions fail here, where the next name can be tried, not at a
    // later call.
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
  // The chain stops at the first missing symbol: `why` names that one, and the slots after it stay
  // null.
  out.ok = bind(lib, "tng_compress_uncompress", a.compress_uncompress, w) &&
           bind(lib, "tng_compress_uncompress_float", a.compress_uncompress_float, w) &&
           bind(lib, "tng_compress_pos_float", a.compress_pos_float, w) &&
           bind(lib, "tng_compress_pos_float_find_algo", a.compress_pos_float_find_algo, w) &&
           bind(lib, "tng_compress_vel_float", a.compress_vel_float, w) &&
           bind(lib, "tng_compress_vel_float_find_algo", a.compress_vel_float_find_algo, w);
  // The library stays loaded for the life of the process.
  return out;
}

}  // namespace

const Api* api(std::string* why) {
  // Runs once, even with concurrent first callers; a failure is kept too, so later calls do not
  // retry.
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (why) *why = loaded.why;
    return nullptr;
  }
  return &loaded.api;
}

int decode_here(const Api& a, unsigned char* stream, bool single, void* out) {
  auto* data = reinterpret_cast<char*>(stream);
  return single ? a.compress_uncompress_float(data, static_cast<float*>(out))
                : a.compress_uncompress(data, static_cast<double*>(out));
}

}  // namespace sylo::io::tng
