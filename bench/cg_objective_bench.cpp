// Scores candidates with the distribution objective of the CG fits: reads a
// reference target set (JSON) and candidates (one per line, numbers
// separated by blanks), writes one objective value per line.
//
//     cg_objective_bench targets.json candidates.txt objectives.txt

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelm/cg/fit/objectives.hpp"
#include "kelm/common/json.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: cg_objective_bench targets.json candidates.txt objectives.txt\n");
    return 2;
  }
  std::ifstream tin(argv[1], std::ios::binary);
  std::stringstream text;
  text << tin.rdbuf();
  auto targets = kelm::cg::reference_target_set_from_json(text.str());
  if (!targets) {
    std::fprintf(stderr, "%s\n", targets.error().c_str());
    return 1;
  }
  std::vector<std::vector<double>> candidates;
  std::ifstream cin(argv[2]);
  for (std::string line; std::getline(cin, line);) {
    std::istringstream in(line);
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    candidates.push_back(std::move(v));
  }
  kelm::cg::DistributionObjective objective(std::move(*targets));
  std::ofstream out(argv[3]);
  for (const auto& e : objective.evaluate_batch(candidates))
    out << kelm::common::format_f64_shortest(e.objective.value_or(0.0)) << "\n";
  return 0;
}
