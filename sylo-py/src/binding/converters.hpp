// Plan-output converters and option parsers shared by the plan classes.
// Each converter takes its vectors over and lays arrays over their memory.
#pragma once
#include "binding/common.hpp"
#include "binding/numpy.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sylo/engine/options.hpp"

namespace sylo::py {

Ref matrix_to_array(std::vector<float>&& data, std::uint64_t rows, std::uint64_t cols);
Ref timeseries_to_arrays(std::vector<float>&& time, std::vector<float>&& data, std::uint64_t rows,
                         std::uint64_t cols);
Ref histogram_to_tuple(std::vector<float>&& centers, std::vector<std::uint64_t>&& counts);

struct GridPayload {
  std::uint64_t dims[3];
  std::vector<float> mean, std;
  std::vector<std::uint32_t> first, last, min, max;
};
Ref grid_to_dict(GridPayload&& g);

// {"eigenvalues": (rows,), "eigenvectors": (rows, cols)}; RuntimeError
// "invalid pca eigenvector shape" when the vectors are not rows x cols.
Ref pca_to_dict(std::vector<float>&& eigenvalues, std::vector<float>&& eigenvectors,
                std::uint64_t rows, std::uint64_t cols);

struct ClusterPayload {
  std::vector<std::int32_t> labels;
  std::vector<std::uint32_t> centroids, sizes;
  std::string method;
  std::uint64_t n_frames;
};
Ref cluster_to_dict(ClusterPayload&& c);

struct DielectricPayload {
  std::vector<float> time, rot_sq, trans_sq, rot_trans;
  float dielectric_rot, dielectric_total, mu_avg;
};
Ref dielectric_to_dict(DielectricPayload&& d);

struct CurrentPayload {
  std::vector<float> conductivity_time, conductivity;
  std::uint64_t rows, cols;
  std::vector<float> time, md_sq, mj_sq, md_mj;
  float dielectric_rot, dielectric_total, mu_avg;
  std::optional<float> conductivity_static;
};
Ref current_to_dict(CurrentPayload&& c);

// Free-volume series (six columns per frame: box, occupied and free volume
// in Å^3, free fraction, fractional free volume, density) with the run's
// parameters; RuntimeError "invalid bondi_ffv shape" unless cols is 6 and
// the data hold rows x 6 values.
struct BondiFfvPayload {
  std::vector<float> time, data;
  std::uint64_t rows, cols;
  double bondi_scale, molar_mass, probe_radius;
  std::uint64_t ninsert_per_nm3;
  std::int64_t seed;
};
Ref bondi_ffv_to_dict(BondiFfvPayload&& p);

struct RamaSplit {
  std::vector<float> phi, psi;
  std::uint64_t residues;
};
// Splits alternating phi/psi columns; the input is only read.
RamaSplit rama_split(const std::vector<float>& data, std::uint64_t rows, std::uint64_t cols);

// A list of str, in order.
Ref string_list(const std::vector<std::string>& v);

// Inserts `value` under `key`; the dict keeps insertion order.
void dict_set(PyObject* dict, const char* key, Ref value);

// Option parsers.
int parse_axis(const std::string& s);
engine::GroupBy parse_group_by(const std::string& s);
engine::LagMode parse_lag_mode(const std::string& s);
engine::MatrixMode parse_matrix_mode(const std::string& s);
engine::PairwiseRmsdMetric parse_rmsd_metric(const std::string& s);

}  // namespace sylo::py
