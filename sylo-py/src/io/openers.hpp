#pragma once
// Per-format trajectory openers and format resolution.

#include <optional>
#include <string>
#include <vector>

#include "binding/common.hpp"
#include "io/reader.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/system.hpp"

namespace sylo::py {

// The static open_* methods of PyTrajectory, in method-table order.
std::vector<PyMethodDef> opener_method_defs();

// "dcd", "xtc", ... from an explicit format or the path's extension;
// ValueError for anything else.
std::string resolve_trajectory_format_impl(const std::string& path,
                                           const std::optional<std::string>& format);
std::string trajectory_format_candidate(const std::string& path,
                                        const std::optional<std::string>& format);
// Whether the format of `path` is told by what it holds: no format given,
// and a name that names none (nor one refused by name). A caller then tells
// the path's state (none there, a folder) before any format.
bool trajectory_format_by_content(const std::string& path,
                                  const std::optional<std::string>& format);
// RuntimeError (a parse error) when the file's first bytes show it compressed.
void refuse_compressed_input(const std::string& path);
// A length scale argument (None: absent), converted to float32; ValueError
// naming `name` unless it is finite and above 0.
std::optional<float> length_scale_arg(const char* name, PyObject* o);

// What a system's topology tells AMBER's text readers of the box: whether
// the frames hold one (IFBOX, or the caller's word) where the counts cannot
// tell, and the topology's own box for files that hold none.
struct TopologyBox {
  std::optional<bool> has_box;
  core::FrameBox box;  // none where the topology gives none
  bool has_box_given = false;  // has_box is the caller's word, not the system's
  bool triclinic = false;  // a general triclinic topology box: lengths without angles
};
TopologyBox topology_box_of(const core::System& system);

TrajectoryReader open_trajectory_by_format(const std::string& path,
                                           const std::optional<std::string>& format,
                                           std::optional<float> length_scale,
                                           std::size_t system_atoms, TopologyBox topology = {});

void register_trajectory_functions(PyObject* module);

}  // namespace sylo::py
