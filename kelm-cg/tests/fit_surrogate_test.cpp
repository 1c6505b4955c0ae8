// Optimiser draws, the Gaussian-process surrogate and expected improvement,
// and the distribution pieces checked against scikit-learn, SciPy and NumPy
// numbers (tests/python/reference/make_cg_fit_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelm/cg/fit/gp.hpp"
#include "kelm/cg/fit/objectives.hpp"
#include "kelm/cg/fit/random.hpp"

namespace fit_surrogate_test {

using namespace kelm::cg;

TEST(OptimizerDraws, KindsAndSamplers) {
  auto a = chacha_rng_from_seed(7);
  auto b = chacha_rng_from_seed(7);
  // Equal bounds return the bound itself but still advance the generator, so fixing one parameter
  // does not shift the draws made for those after it. `b` is advanced by hand to show that both
  // streams then agree.
  EXPECT_EQ(interval_draw(a, 2.5, 2.5), 2.5);
  b.next_u64();  // the degenerate draw still takes one output
  EXPECT_EQ(a.next_u64(), b.next_u64());
  auto rng = chacha_rng_from_seed(1);
  for (int i = 0; i < 20000; ++i) {
    const double u = unit_draw(rng);
    ASSERT_TRUE(u >= 0.0 && u < 1.0);
    // The width 1 + 1e-300 rounds to 1 in double precision. The upper end is allowed as a result
    // here, whereas the unit draw must stay below 1.
    const double v = interval_draw(rng, -1.0, 1e-300);
    ASSERT_TRUE(v >= -1.0 && v <= 1e-300);
  }
  EXPECT_NE(sample_uniform_in_bounds(std::vector<ParameterBound>{{"x", 0, 1}}, a),
            sample_uniform_in_bounds(std::vector<ParameterBound>{{"x", 0, 1}}, rng));

  // Start-up strata: n = 4, three parameters, point 1 uses strata 1, 0, 3.
  const std::vector<ParameterBound> unit{{"a", 0, 1}, {"b", 0, 1}, {"c", 0, 1}, {"d", 5, 5}};
  const auto p = lhs_startup_point(unit, 1, 4, rng);
  // Multiplying by 4 and rounding down gives back the stratum: stratum 3, for example, covers 0.75
  // up to 1. The fourth parameter has equal bounds, so it is 5 whichever stratum it gets.
  EXPECT_EQ(std::floor(p[0] * 4), 1.0);
  EXPECT_EQ(std::floor(p[1] * 4), 0.0);
  EXPECT_EQ(std::floor(p[2] * 4), 3.0);
  EXPECT_EQ(p[3], 5.0);

  // Blending between 0 and 6 draws in [1, 7), clamped into the bound.
  const std::vector<ParameterBound> wide{{"x", -10, 10}}, narrow{{"x", 0, 2}};
  for (int i = 0; i < 200; ++i) {
    const double v =
        pso_recombine_position(std::vector<double>{0.0}, std::vector<double>{6.0}, wide, rng)[0];
    ASSERT_TRUE(v >= 1.0 - 1e-12 && v < 7.0 + 1e-12) << v;
    // The same parents under a bound of 0 to 2: any draw above 2 has to be pulled back to it.
    ASSERT_LE(
        pso_recombine_position(std::vector<double>{0.0}, std::vector<double>{6.0}, narrow, rng)[0],
        2.0);
  }
  // The parents have two entries and one, and there is one bound, so one value comes back.
  EXPECT_EQ(
      pso_blend_resample(std::vector<double>{1, 2}, std::vector<double>{3}, wide, 4.0 / 3.0, rng)
          .size(),
      1u);
  // Starts at both ends of the unit interval, where a perturbation could most easily leave it.
  for (double x : collect_perturbed_unit_point(std::vector<double>{0.0, 1.0, 0.5}, rng))
    EXPECT_TRUE(x >= 0.0 && x <= 1.0);
}

TEST(GaussianProcess, FitEdgeCasesAndAcquisition) {
  const std::vector<std::vector<double>> two{{0.2, 0.5}, {0.4, 0.5}};
  // The first coordinate gives 0.1, half of its gap of 0.2. The second does not vary and gets the
  // floor of 0.05. In the next check half the gap is 1.5, which is cut to 1.
  EXPECT_EQ(gp_length_scales(two), (std::vector<double>{0.1, 0.05}));
  EXPECT_EQ(gp_length_scales(std::vector<std::vector<double>>{{0.0}, {3.0}}),
            std::vector<double>{1.0});
  // Equal values have no spread. The floor of 1e-12 keeps the scaling from dividing by zero, the
  // weights become zero, and the prediction is the common value even far from the data.
  const auto flat = gp_fit(two, std::vector<double>{2.0, 2.0}, 1e-6);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->y_std, 1e-12);
  EXPECT_EQ(flat->alpha, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(gp_predict(*flat, std::vector<double>{0.9, 0.1}).first, 2.0);
  // A NaN value, unequal numbers of points and values, and a single point each give no model.
  EXPECT_FALSE(gp_fit(two, std::vector<double>{1.0, NAN}, 1e-6));
  EXPECT_FALSE(gp_fit(two, std::vector<double>{1.0}, 1e-6));
  EXPECT_FALSE(gp_fit(std::vector<std::vector<double>>{{0.1}}, std::vector<double>{1.0}, 1e-6));

  EXPECT_EQ(gp_normal_cdf(-8.0001), 0.0);
  EXPECT_EQ(gp_normal_cdf(8.0001), 1.0);
  EXPECT_NE(gp_normal_cdf(8.0), 1.0);  // the polynomial at the limits themselves
  // The arguments are the mean, its deviation, the best value so far and whether the logarithm is
  // wanted. Lower is better, so a mean of 5 against a best of 1 promises next to nothing.
  EXPECT_GE(expected_improvement(5.0, 1e-3, 1.0, false), 0.0);
  // The logarithm is floored at that of 1e-300, which is -300 ln 10 = -690.7755, so hopeless
  // points stay finite.
  EXPECT_NEAR(expected_improvement(5.0, 1e-3, 1.0, true), -690.7755, 1e-4);
  EXPECT_NEAR(expected_improvement(5.0, 0.0, 1.0, true), std::log(1e-300), 1e-9);
  EXPECT_EQ(expected_improvement(0.0, 0.0, 1.0, false), 1.0);  // degenerate: the improvement
  // Mean and best are equal, so the improvement term vanishes and what remains is the normal
  // density at zero, 1/sqrt(2 pi).
  EXPECT_NEAR(expected_improvement(0.0, 1.0, 0.0, false), 0.3989422804014327, 1e-7);
}

namespace {

// If the line holds fewer than n numbers, the remaining entries stay zero.
std::vector<double> numbers(std::istringstream& in, std::size_t n) {
  std::vector<double> v(n);
  for (auto& x : v) in >> x;
  return v;
}

}  // namespace

TEST(FitPeers, SurrogateDistributionsAndStatistics) {
  std::ifstream file(std::filesystem::path(KELM_CG_REFERENCE_DIR) / "cg_fit_peers.txt");
  ASSERT_TRUE(file) << "cg_fit_peers.txt missing";
  std::vector<std::vector<double>> points;
  std::vector<double> values;
  double noise = 0;
  std::optional<GpSurrogate> model;
  // Counts the comparisons made per kind of record. Unknown tags are skipped without a message, so
  // the totals at the end are what reveals a missing or misspelt record.
  int checked[6] = {};
  for (std::string line; std::getline(file, line);) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "gp_noise") {
      in >> noise;
    } else if (tag == "gp_point") {
      const auto v = numbers(in, 4);
      points.push_back({v[0], v[1], v[2]});
      values.push_back(v[3]);
    } else if (tag == "gp_test") {
      // The model is fitted once, at the first test record, so the noise and all training points
      // must come earlier in the file.
      if (!model) model = gp_fit(points, values, noise);
      ASSERT_TRUE(model);
      const auto v = numbers(in, 5);
      const auto [mean, sd] = gp_predict(*model, std::vector<double>{v[0], v[1], v[2]});
      EXPECT_NEAR(mean, v[3], 1e-10);
      EXPECT_NEAR(sd, v[4], 1e-10);
      ++checked[0];
    } else if (tag == "cdf") {
      const auto v = numbers(in, 2);
      // The tolerance is wider than for the other records because the function is a polynomial
      // approximation.
      EXPECT_NEAR(gp_normal_cdf(v[0]), v[1], 7.5e-8) << v[0];
      ++checked[1];
    } else if (tag == "emd") {
      int periodic = 0;
      double width = 0;
      std::size_t m = 0;
      in >> periodic >> width >> m;
      ReferenceDistributionTarget p, q;
      // Periodicity and bin edges are set on `p` alone, so the distance has to take the bin layout
      // from its first argument. There are m + 1 edges for m bins.
      p.periodic = periodic != 0;
      p.probabilities = numbers(in, m);
      q.probabilities = numbers(in, m);
      for (std::size_t i = 0; i <= m; ++i) p.bin_edges.push_back(static_cast<double>(i) * width);
      const double expected = numbers(in, 1)[0];
      EXPECT_NEAR(target_emd(p, q), expected, 1e-12);
      ++checked[2];
    } else if (tag == "hist") {
      double lo = 0, width = 0;
      std::size_t bins = 0, n = 0;
      in >> lo >> width >> bins >> n;
      const auto samples = numbers(in, n);
      const auto counts = numbers(in, bins);
      // The upper limit is computed from the bin count, so that the histogram has as many bins as
      // the record has counts.
      const auto t =
          build_distribution_target(ReferenceTargetKind::Bond, std::nullopt, {}, {}, samples, "nm",
                                    false, lo, lo + static_cast<double>(bins) * width, width);
      double total = 0;
      for (double c : counts) total += c;
      ASSERT_EQ(t.probabilities.size(), bins);
      // Exact equality is intended: a probability is its count divided by the number of samples
      // that landed in a bin.
      for (std::size_t i = 0; i < bins; ++i) EXPECT_EQ(t.probabilities[i], counts[i] / total) << i;
      ++checked[3];
    } else if (tag == "circ") {
      std::size_t n = 0;
      in >> n;
      const auto samples = numbers(in, n);
      const auto v = numbers(in, 2);
      const auto t = build_distribution_target(ReferenceTargetKind::Dihedral, std::nullopt, {}, {},
                                               samples, "deg", true, -180, 180, 1);
      // Wraps the difference into -180 to 180, so means of 180 and -180 degrees count as the same
      // angle.
      const double diff = std::remainder(t.mean - v[0], 360.0);
      EXPECT_NEAR(diff, 0.0, 1e-12);
      EXPECT_NEAR(t.std, v[1], 1e-12);
      ++checked[4];
    }
  }
  // These numbers belong to the reference file and have to change with it.
  EXPECT_EQ(checked[0], 8);
  EXPECT_EQ(checked[1], 10);
  EXPECT_EQ(checked[2], 4);
  EXPECT_EQ(checked[3], 1);
  EXPECT_EQ(checked[4], 3);
}
}  // namespace fit_surrogate_test
