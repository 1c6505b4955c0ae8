#pragma once
// Ceilings on the arrays a plan sizes from its parameters or its data,
// checked before anything is allocated: a request no machine here can hold
// is refused with the numbers instead of being killed half way.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "sylo/core/error.hpp"

namespace sylo::engine {

// Most bins one one-dimensional histogram or profile may hold.
inline constexpr std::uint64_t kMaxHistogramBins = 10'000'000;

// Most points a surface plan samples on each atom's sphere.
inline constexpr std::uint64_t kMaxSpherePoints = 1'000'000;

// Counts whose work grows past seconds on a small trajectory well before
// any memory ceiling: the structure factor's r and q bins (their product is
// the transform's work), the bins across a lipid grid (its cells are the
// square), and Bondi probe insertions per nm^3 and per frame.
inline constexpr std::uint64_t kMaxStructureFactorBins = 10'000;
inline constexpr std::uint64_t kMaxLipidGridBins = 4'096;
// A box of up to 10 nm³ (the catalog's) at the most insertions per nm³
// stays within those of a frame.
inline constexpr std::uint64_t kMaxInsertionsPerNm3 = 1'000'000;
inline constexpr std::uint64_t kMaxInsertionsPerFrame = 10'000'000;

// Largest length_scale of the plans whose work grows with the scaled box
// (the catalog's maxima, each with the box it assumes): Bondi insertions
// grow with its cube, voxel and defect grids with its cube and square, a
// profile's bins with its edge.
inline constexpr double kMaxBondiLengthScale = 3.0;
inline constexpr double kMaxGridLengthScale = 10.0;
inline constexpr double kMaxProfileLengthScale = 1000.0;

// Largest number of values one plan grid may hold.
inline constexpr std::uint64_t kMaxGridValues = std::uint64_t{1} << 31;

// Bytes of physical memory of this machine (UINT64_MAX when unknown).
std::uint64_t physical_memory_bytes();

// A count the caller gave: "<name> <arg> = <n> exceeds the limit of
// <limit>" when above `limit`.
std::optional<std::string> given_count_problem(std::string_view name, std::string_view arg,
                                               std::uint64_t n, std::uint64_t limit);
// The same against the histogram ceiling.
std::optional<std::string> given_bins_problem(std::string_view name, std::string_view arg,
                                              std::uint64_t n);
// The same for a count a result needs at least one of (a histogram whose
// every list would be empty): "<name> <arg> must be at least 1" for 0.
std::optional<std::string> given_nonzero_bins_problem(std::string_view name, std::string_view arg,
                                                      std::uint64_t n);
// The same as an Invalid error.
core::TrajResult<void> check_given_bins(std::string_view name, std::string_view arg,
                                        std::uint64_t n);

// A count derived from an extent and a bin width: "<what> <n> from
// <extent_label> <extent> / <width_label> <width> exceeds the limit of
// 10000000" when above the ceiling.
std::optional<std::string> derived_bins_problem(std::string_view what, std::uint64_t n,
                                                std::string_view extent_label, double extent,
                                                std::string_view width_label, double width);
// The same as an Invalid error.
core::TrajResult<void> check_derived_bins(std::string_view what, std::uint64_t n,
                                          std::string_view extent_label, double extent,
                                          std::string_view width_label, double width);

// Cells per axis as real counts (a length over a width, before any
// conversion to an integer can clamp or wrap): an Invalid error naming them
// when their product passes kMaxGridValues.
core::TrajResult<void> check_grid_counts(std::string_view what,
                                        std::initializer_list<double> counts);

// A grid of dims[0] x dims[1] x ... values holding `bytes_per_value` bytes
// per value over all the plan's arrays (working copies included) plus
// `extra_bytes`: an Invalid error naming both numbers when it holds more
// than kMaxGridValues values or needs more bytes than physical memory.
core::TrajResult<void> check_grid_size(std::string_view what,
                                       std::initializer_list<std::uint64_t> dims,
                                       std::uint64_t bytes_per_value,
                                       std::uint64_t extra_bytes = 0);

}  // namespace sylo::engine
