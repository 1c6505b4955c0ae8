// Bead centres of a real trajectory against MDAnalysis numbers stored by
// tests/python/reference/make_cg_map_reference.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "kelm/cg/mapped/extract.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/trr.hpp"

using namespace kelm::cg;
namespace fs = std::filesystem;

namespace {

fs::path fixtures() {
    const char* env = std::getenv("SYLO_FIXTURES");
    return env && *env ? fs::path(env) : fs::path(SYLO_FIXTURES_DEFAULT);
}

struct Reference {
    std::vector<std::vector<std::uint64_t>> beads;
    std::map<std::string, std::vector<std::vector<std::array<double, 3>>>> centres;  // kind -> frame -> bead
};

Reference load_reference() {
    Reference ref;
    std::ifstream in(fs::path(KELM_CG_REFERENCE_DIR) / "cg_map_adk.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string tag;
        ss >> tag;
        if (tag == "bead") {
            std::size_t k;
            ss >> k;
            auto& b = ref.beads.emplace_back();
            for (std::uint64_t i; ss >> i;) b.push_back(i);
        } else if (tag == "cog" || tag == "com") {
            std::size_t f, k;
            std::array<double, 3> c;
            ss >> f >> k >> c[0] >> c[1] >> c[2];
            auto& frames = ref.centres[tag];
            if (frames.size() <= f) frames.resize(f + 1);
            frames[f].push_back(c);
        }
    }
    return ref;
}

}  // namespace

TEST(MappedTrajectoryPeer, CentresMatchMdanalysis) {
    const fs::path peer = fixtures() / "peer";
    if (!fs::exists(peer / "adk_oplsaa.xtc")) GTEST_SKIP() << "shared fixtures not found";
    const Reference ref = load_reference();
    ASSERT_EQ(ref.beads.size(), 24u);
    char tmpl[] = "/tmp/cg_peer_XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    CgBeadMapping mapping;
    for (std::size_t k = 0; k < ref.beads.size(); ++k) mapping.bead_names.push_back("B" + std::to_string(k));
    mapping.bead_atoms = ref.beads;
    for (bool weighted : {false, true}) {
        MappedTrajectorySettings s;
        s.path = (peer / "adk_oplsaa.xtc").string();
        s.topology = (peer / "adk_oplsaa.gro").string();
        s.mass_weighted = weighted;
        s.sasa.n_sphere_points = 0;
        const std::string out = (dir / "mapped.trr").string();
        auto r = cg_map_trajectory(s.path, out, mapping, s, {});
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->frames_written, 10u);
        auto reader = sylo::io::io_trr_open(out);
        ASSERT_TRUE(reader);
        auto builder = sylo::core::FrameChunkBuilder::with_capacity(24, 16);
        auto n = (*reader)->read_chunk(16, builder);
        ASSERT_TRUE(n);
        ASSERT_EQ(*n, 10u);
        const auto& want = ref.centres.at(weighted ? "com" : "cog");
        double worst = 0.0;
        for (std::size_t f = 0; f < 10; ++f)
            for (std::size_t k = 0; k < 24; ++k) {
                const auto& p = builder.coords[f * 24 + k];
                const float got[3] = {p.x, p.y, p.z};
                for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[c] - want[f][k][c]));
            }
        EXPECT_LT(worst, 2e-4) << (weighted ? "center_of_mass" : "center_of_geometry");
    }
    fs::remove_all(dir);
}
