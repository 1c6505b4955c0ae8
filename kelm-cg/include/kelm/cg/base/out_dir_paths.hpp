#pragma once
// Request-named paths kept inside the run's output directory.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::cg {

// A file name given in a request must stay inside the run's folders: no
// absolute path and no ".." component. The message names the field.
std::optional<std::string> contained_path_error(std::string_view field, std::string_view value);
// A request-named path joined onto out_dir (out_dir empty: as given), after
// the check above.
std::expected<std::string, std::string> cg_join_inside_out_dir(std::string_view field,
                                                               const std::string& out_dir,
                                                               std::string_view value);

}  // namespace kelm::cg
