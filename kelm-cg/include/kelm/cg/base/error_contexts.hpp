/*
 * Each err_ template hands its result, and a lambda that builds the message from the paths, to
 * detail::with_context, which either moves the value out or links two CgChainedError nodes. The
 * cg_context_ builders see paths alone, so the lower-level error text travels only in the cause.
 * Since the input error type is std::string, a result already wrapped here does not fit these
 * templates again, and a failure leaves them exactly two nodes deep.
 */
#pragma once
// File and parse failures of the CG toolkit wrapped with the file they were
// about: each builder passes a success through and turns a failure into a
// chained error whose message names the file and whose cause is the
// original error. (The NDX mapping reader's context, err_read_ndx_mapping,
// lives with the reader in sylo-io.)

#include <expected>
#include <memory>
#include <type_traits>
#include <string>
#include <utility>

namespace kelm::cg {

struct CgChainedError {
  std::string message;
  // Null ends the chain. Nodes are const and shared, so copying an error copies a pointer to its
  // cause, not the cause itself.
  std::shared_ptr<const CgChainedError> cause;

  // The message, then ": " and each cause in turn.
  std::string chain() const;
};

template <typename T>
using CgContextResult = std::expected<T, CgChainedError>;

namespace detail {
// Path text with invalid UTF-8 shown as replacement characters.
std::string context_path_text(const std::string& path);

// The format callable runs only on failure, at most once and before the return, which is why the
// callers' lambdas may capture their path arguments by reference.
template <typename T, typename Format>
CgContextResult<T> with_context(std::expected<T, std::string>&& r, Format&& format) {
  if (r) {
    // A void result has no value to dereference, so this must be decided at compile time; a plain
    // if would not compile for void.
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*r);
  }
  // The original text becomes the innermost node. With error "E" and a format() that gives "F",
  // the outer message is "F", its cause holds "E", and chain() reads "F: E".
  auto cause =
      std::make_shared<const CgChainedError>(CgChainedError{std::move(r.error()), nullptr});
  return std::unexpected(CgChainedError{format(), std::move(cause)});
}
}  // namespace detail

std::string cg_context_copy_forcefield_file(const std::string& from, const std::string& to);
std::string cg_context_read_bonded_terms_path(const std::string& path);
std::string cg_context_parse_reference_metric_source(const std::string& path);
std::string cg_context_write_forcefield_bundle_file(const std::string& path);
std::string cg_context_read_forcefield_file(const std::string& path);
std::string cg_context_create_forcefield_dir(const std::string& path);
std::string cg_context_parse_precomputed_target_set(const std::string& path);
std::string cg_context_read_precomputed_target_set(const std::string& path);
std::string cg_context_read_reference_metric_source(const std::string& path);

// T is deduced from r, which is taken by value: a caller with a move-only T must pass a temporary
// or std::move it. Both paths have the same type, so swapping them compiles and merely misreports
// the direction.
template <typename T>
CgContextResult<T> err_copy_forcefield_file(std::expected<T, std::string> r,
                                            const std::string& from, const std::string& to) {
  return detail::with_context(std::move(r),
                              [&] { return cg_context_copy_forcefield_file(from, to); });
}
template <typename T>
CgContextResult<T> err_read_bonded_terms_path(std::expected<T, std::string> r,
                                              const std::string& path) {
  return detail::with_context(std::move(r),
                              [&] { return cg_context_read_bonded_terms_path(path); });
}
template <typename T>
CgContextResult<T> err_parse_reference_metric_source(std::expected<T, std::string> r,
                                                     const std::string& path) {
  return detail::with_context(std::move(r),
                              [&] { return cg_context_parse_reference_metric_source(path); });
}
template <typename T>
CgContextResult<T> err_write_forcefield_bundle_file(std::expected<T, std::string> r,
                                                    const std::string& path) {
  return detail::with_context(std::move(r),
                              [&] { return cg_context_write_forcefield_bundle_file(path); });
}
template <typename T>
CgContextResult<T> err_read_forcefield_file(std::expected<T, std::string> r,
                                            const std::string& path) {
  return detail::with_context(std::move(r), [&] { return cg_context_read_forcefield_file(path); });
}
template <typename T>
CgContextResult<T> err_create_forcefield_dir(std::expected<T, std::string> r,
                                             const std::string& path) {
  return detail::with_context(std::move(r), [&] { return cg_context_create_forcefield_dir(path); });
}
template <typename T>
CgContextResult<T> err_parse_precomputed_target_set(std::expected<T, std::string> r,
                                                    const std::string& path) {
  return detail::with_context(std::move(r),
                              [&] { return cg_context_parse_precomputed_target_set(path); });
}
template <typename T>
CgContextResult<T> err_read_precomputed_target_set(std::expected<T, std::string> r,
                                                   const std::string& path) {
  return detail::with_context(std::move(r),
                              [&] { return cg_context_read_precomputed_target_set(path); });
}
// Differs from the parse wrapper for the same source only in its message; the caller picks the one
// that matches the step that failed.
template <typename T>
CgContextResult<T> err_read_reference_metric_source(std::expected<T, std::string> r,
                                                    const std::string& path) {
  return detail::with_context(std::move(r),
                              [&] { return cg_context_read_reference_metric_source(path); });
}

}  // namespace kelm::cg
