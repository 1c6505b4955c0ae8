// Union areas of region sets read from one JSON file, for
// bench_region_area.py: [{"box": [x_min, x_max, y_min, y_max], "regions":
// [geometry, ...]}, ...]. Prints one line per set: area and method label,
// then "cpu" and the CPU seconds spent inside region_union_area (reading and
// decoding the JSON left out, as the peer's clock leaves out building its
// geometries).
//
//     region_area_bench <sets.json>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <variant>

#include "kelm/cg/geometry/region_union.hpp"
#include "kelm/common/json_read.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: region_area_bench <sets.json>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = kelm::common::json_parse(text.str());
  if (!doc || !doc->is_array()) {
    std::fprintf(stderr, "%s: not a JSON list\n", argv[1]);
    return 1;
  }
  using kelm::common::JsonArray;
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  double spent = 0.0;
  for (const auto& set : std::get<JsonArray>(doc->storage())) {
    const auto* box = set.find("box");
    const auto* regions = set.find("regions");
    if (!box || !regions || !box->is_array() || !regions->is_array()) {
      std::fprintf(stderr, "a set needs box and regions\n");
      return 1;
    }
    const auto& b = std::get<JsonArray>(box->storage());
    float v[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < 4 && i < b.size(); ++i)
      if (const auto* d = std::get_if<double>(&b[i].storage())) v[i] = static_cast<float>(*d);
    std::vector<kelm::cg::RegionGeometry> gs;
    for (const auto& g : std::get<JsonArray>(regions->storage()))
      gs.push_back(kelm::cg::region_geometry_from_value(g));
    kelm::cg::RegionList list;
    for (const auto& g : gs) list.push_back(&g);
    const double t0 = cpu();
    const auto e = kelm::cg::region_union_area(list, {v[0], v[1], v[2], v[3]});
    spent += cpu() - t0;
    std::printf("%.9g %s\n", e.area_angstrom2, e.method.c_str());
  }
  std::printf("cpu %.6f\n", spent);
  return 0;
}
