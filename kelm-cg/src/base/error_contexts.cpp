/*
 * Produces the sentences that say which file operation failed, and joins an error with its causes
 * into one line. Paths mostly pass through a lossy conversion first, so a name with ill-formed
 * bytes still gives readable UTF-8 text. The functions only build strings and touch no files.
 */
#include "kelm/cg/base/error_contexts.hpp"

#include <fmt/format.h>

#include "kelm/cg/base/reference_result.hpp"

namespace kelm::cg {

// Walks from the outermost message down to the innermost cause. Messages "read", "open" and
// "denied", each caused by the next, give "read: open: denied"; without a cause the message stands
// alone.
std::string CgChainedError::chain() const {
  std::string out = message;
  for (const CgChainedError* c = cause.get(); c; c = c->cause.get()) out += ": " + c->message;
  return out;
}

// Each ill-formed UTF-8 piece becomes one replacement character, so different byte strings can
// give the same text. Use the result for display, not to open a file.
std::string detail::context_path_text(const std::string& path) { return cg_lossy_path_text(path); }

using detail::context_path_text;

std::string cg_context_copy_forcefield_file(const std::string& from, const std::string& to) {
  return fmt::format("failed to copy forcefield file '{}' to '{}'", context_path_text(from),
                     context_path_text(to));
}
std::string cg_context_read_bonded_terms_path(const std::string& path) {
  // The request's own text, unaltered.
  return fmt::format("failed to read reference_source.bonded_terms.path '{}'", path);
}
std::string cg_context_parse_reference_metric_source(const std::string& path) {
  return fmt::format("failed to parse reference metric source '{}' as JSON",
                     context_path_text(path));
}
std::string cg_context_write_forcefield_bundle_file(const std::string& path) {
  return fmt::format("failed to write bundled forcefield file '{}'", context_path_text(path));
}
std::string cg_context_read_forcefield_file(const std::string& path) {
  return fmt::format("failed to read forcefield file '{}'", context_path_text(path));
}
std::string cg_context_create_forcefield_dir(const std::string& path) {
  return fmt::format("failed to create forcefield directory '{}'", context_path_text(path));
}
std::string cg_context_parse_precomputed_target_set(const std::string& path) {
  return fmt::format("failed to parse precomputed reference target set '{}'",
                     context_path_text(path));
}
std::string cg_context_read_precomputed_target_set(const std::string& path) {
  return fmt::format("failed to read precomputed reference target set '{}'",
                     context_path_text(path));
}
std::string cg_context_read_reference_metric_source(const std::string& path) {
  return fmt::format("failed to read reference metric source '{}'", context_path_text(path));
}

}  // namespace kelm::cg
