// PySystem.from_file: a structure or topology file projected into a System.
#include "binding/args.hpp"
#include "io/classes.hpp"
#include "kelm/structure/projection.hpp"

namespace sylo::py {

PyObject* system_from_file(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"path", true}, {"format", false}}};
    auto a = bind("PySystem.from_file()", params, args, kw);
    std::string path = arg_req("path", a[0], to_string);
    std::optional<std::string> format = arg_opt("format", a[1], to_string);
    std::optional<std::string_view> fmt_view;
    if (format) fmt_view = *format;
    auto sys = kelm::structure::system_from_structure_file(path, fmt_view);
    if (!sys) {
      // Structure errors carry over kind for kind: io, parse, invalid.
      using K = kelm::structure::StructureError::Kind;
      const auto& e = sys.error();
      core::TrajError te = e.kind() == K::Io      ? core::TrajError::io(e.message())
                           : e.kind() == K::Parse ? core::TrajError::parse(e.message())
                                                  : core::TrajError::invalid(e.message());
      raise_traj_error(te);
    }
    return create_instance<PySystemClass>(SystemPayload{UseCell<core::System>(std::move(*sys)), path});
  });
}

}  // namespace sylo::py
