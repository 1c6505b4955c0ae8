// The packing run: driver, templates, initial placement and the
// optimisation loop.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "kelm/structure/lammps.hpp"
#include "kelm/structure/text.hpp"
#include "kelm/pack/registry.hpp"
#include "pack_internal.hpp"

namespace kelm::pack {

using namespace detail;

namespace detail {

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The whole seconds and the nanosecond remainder are turned into floats separately and then added.
// For 2,500,000,000 ns that is 2 + 0.5 = 2.5.
float seconds_f32(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<float>(ns / 1'000'000'000) + static_cast<float>(ns % 1'000'000'000) / 1e9f;
}

// Unbiased index in [0, bound) from 32-bit words (64-bit words for larger bounds).
std::size_t shuffle_index(kelm::common::ChaCha12& rng, std::size_t bound) {
  if (bound <= 0xFFFFFFFFull) {
    const std::uint32_t b = static_cast<std::uint32_t>(bound);
    // Shifting b up until its top bit is set gives the largest b·2^z that fits in a word, and zone
    // is the last accepted value below it. For b = 3 that is 0xC0000000 - 1 = 0xBFFFFFFF, so each
    // of the three indices is reached by exactly 2^30 words. The bound must not be zero, since the
    // shift would then be the full word width; shuffle passes 2 or more.
    const std::uint32_t zone = (b << std::countl_zero(b)) - 1;
    for (;;) {
      // The high half of the product is the index and the low half decides acceptance. With b = 3
      // the word 0x80000000 gives 0x180000000: the low half 0x80000000 is within zone, so the
      // index is 1. A rejected word is thrown away, so the number of words used per index varies.
      const std::uint64_t m = static_cast<std::uint64_t>(rng.next_u32()) * b;
      if (static_cast<std::uint32_t>(m) <= zone) return static_cast<std::size_t>(m >> 32);
    }
  }
  const std::uint64_t b = bound;
  const std::uint64_t zone = (b << std::countl_zero(b)) - 1;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * b;
    if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::size_t>(m >> 64);
  }
}

// Swaps from the back: slot i - 1 receives a random one of the first i entries and is not touched
// again. A list of zero or one entry draws nothing from rng, and the same generator state gives
// the same order.
void shuffle(kelm::common::ChaCha12& rng, std::vector<std::pair<std::size_t, std::size_t>>& v) {
  for (std::size_t i = v.size(); i >= 2; --i) std::swap(v[i - 1], v[shuffle_index(rng, i)]);
}

// Structure files read for one run's templates, each once: the per-copy
// structures of a bulk morphology name one file many times.
struct TemplateFile {
  kelm::structure::StructureData data;
  std::size_t order = 0;  // among the run's files, in the order first read
};
using TemplateFiles =
    std::map<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>,
             TemplateFile>;

// Turns one structure entry into a template. The steps depend on their order: centring, then
// translating, then measuring the radius on the final coordinates. A failed read, an atom index
// out of range or a failed radius check ends the build with an error.
[[nodiscard]] PackResult<MoleculeTemplate> build_template(const PackConfig& cfg,
                                                          const StructureSpec& s,
                                                          TemplateFiles& files) {
  kelm::structure::StructureReadOptions ro;
  if (s.format)
    ro.format = s.format;
  else if (cfg.filetype)
    ro.format = cfg.filetype;
  ro.ignore_conect = cfg.ignore_conect;
  ro.non_standard_conect = cfg.non_standard_conect;
  ro.prmtop_path = s.topology;
  // The key holds the read options that can differ between structures. The two CONECT options come
  // from cfg and are the same for the whole run, so they need no place in it. One path read with
  // two formats makes two entries.
  auto key = std::make_tuple(s.path, ro.format, ro.prmtop_path);
  auto file = files.find(key);
  if (file == files.end()) {
    auto data = kelm::structure::structure_read_file(s.path, ro);
    if (!data) return pack_fail(PackError::from(data.error()));
    // The size is taken before the insertion, so the first file gets 0, the second 1, and so on.
    // merge_typings later uses this number as an index into a vector of files.size() slots.
    const std::size_t order = files.size();
    file = files.emplace(std::move(key), TemplateFile{std::move(*data), order}).first;
  }
  MoleculeTemplate t;
  // These are copies, because a later structure may find the same map entry and needs it without
  // this structure's chain, segid or shifts.
  t.atoms = file->second.data.atoms;
  t.bonds = file->second.data.bonds;
  t.ter = file->second.data.ter_after;
  t.typed = file->second.data.typed;
  // A LAMMPS template's types are its numbered typing, which the packed
  // structure merges (or drops) itself: its type texts would name another
  // template's types.
  if (t.typed)
    for (auto& a : t.atoms) a.type.clear();
  t.file_index = file->second.order;
  if (s.chain) {
    // An empty chain string, or one with no readable first character, falls back to A.
    const char32_t c =
        s.chain->empty() ? U'A' : kelm::structure::first_char(*s.chain).value_or(U'A');
    // The file's chain goes whole: a long one would outlive the new letter.
    for (auto& a : t.atoms) {
      a.chain = c;
      a.long_chain.clear();
    }
  }
  if (s.segid)
    for (auto& a : t.atoms) a.segid = *s.segid;
  const std::size_t n = t.atoms.size();
  // The centre is the plain mean of the coordinates, with no weighting by mass. An empty template
  // is skipped, which also avoids dividing by zero.
  if (s.center && n > 0) {
    Vec3f sum{0, 0, 0};
    for (const auto& a : t.atoms)
      for (int k = 0; k < 3; ++k) sum[k] += a.coords[k];
    const float inv = 1.0f / static_cast<float>(n);
    for (auto& a : t.atoms)
      for (int k = 0; k < 3; ++k) a.coords[k] -= sum[k] * inv;
  }
  // Translation comes after centring, so with both set the mean ends at the translate vector
  // instead of the origin.
  if (s.translate)
    for (auto& a : t.atoms)
      for (int k = 0; k < 3; ++k) a.coords[k] += (*s.translate)[k];
  // The radius is measured from the template's origin, not from the mean of its atoms. A single
  // atom centred and then translated by (3, 4, 0) has radius 5, so an off-centre template needs
  // more room in the box.
  t.radius = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = t.atoms[i].coords;
    const float r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    if (r > t.radius) t.radius = r;
  }
  std::vector<std::int32_t> res;
  res.reserve(n);
  for (const auto& a : t.atoms) res.push_back(a.resid);
  std::sort(res.begin(), res.end());
  res.erase(std::unique(res.begin(), res.end()), res.end());
  // Counts distinct residue numbers, not the range they span: 5, 5, 7 gives a first residue of 5
  // and a count of 2. An empty template gets 1 for both, so the running residue number still moves
  // on with each copy.
  t.first_resid = res.empty() ? 1 : res.front();
  t.residue_count =
      res.empty() ? 1 : static_cast<std::int32_t>(std::min<std::size_t>(res.size(), INT32_MAX));
  // Atom constraint indices count from 1, so 0 is refused and n is the last one allowed.
  for (const auto& ac : s.atom_constraints)
    for (auto idx : ac.indices)
      if (idx == 0 || idx > n)
        return invalid_config(fmt::format(
            "atom constraint index {} out of range for structure {} ({} atoms)", idx, s.path, n));
  auto radii = pack_check_atom_radii(cfg, s, n, 1.0f);
  if (!radii) return pack_fail(radii.error());
  t.radii = std::move(*radii);
  // Without an explicit setting, a structure with fewer than two copies gets mode 1 and others get
  // mode 2. pack_resnumbers receives this value for each copy.
  t.resnumbers = s.resnumbers ? static_cast<std::uint32_t>(*s.resnumbers) : (s.count < 2 ? 1u : 2u);
  t.connect = s.connect && !cfg.ignore_conect;
  // The structure's own maxmove wins over the run's, and the copy count is used when neither is
  // set. The result is raised to at least 1, so a count or setting of 0 still leaves a cap of one.
  const std::uint64_t cap = s.maxmove ? *s.maxmove : (cfg.maxmove ? *cfg.maxmove : s.count);
  t.move_cap = static_cast<std::size_t>(std::max<std::uint64_t>(cap, 1));
  return t;
}

// Where the trials of a structure draw their centres: [lo, hi) when all its
// constraints are "inside" boxes that leave room for its radius, anywhere in
// the box (none) otherwise.
std::optional<std::pair<Vec3f, Vec3f>> centre_region(const StructureSpec& spec, float radius,
                                                     const BoxContext& box) {
  if (spec.constraints.empty()) return std::nullopt;
  Vec3f lo, hi;
  // Starts from the box shrunk by the radius on each side. In a box from 0 to 50 with radius 5 the
  // range is 5 to 45. A constraint from 10 to 48 then narrows it to 10 to 45. Constraint bounds
  // are not shrunk by the radius, so a drawn centre can still put atoms outside, and each trial is
  // checked afterwards.
  for (int a = 0; a < 3; ++a) {
    lo[a] = box.origin[a] + radius;
    hi[a] = box.origin[a] + box.lengths[a] - radius;
  }
  for (const auto& cs : spec.constraints) {
    const auto* b = std::get_if<ShapeSpec::Box>(&cs.shape.value);
    // One constraint of another shape or mode is enough to give up the region for the whole
    // structure. place_free_molecules then draws over the full box and relies on the constraint
    // check to reject.
    if (cs.mode != ConstraintMode::Inside || !b) return std::nullopt;
    for (int a = 0; a < 3; ++a) {
      // A NaN bound means that side is open, and the limit from the shrunk box stays in force.
      if (!std::isnan(b->min[a])) lo[a] = std::max(lo[a], b->min[a]);
      if (!std::isnan(b->max[a])) hi[a] = std::min(hi[a], b->max[a]);
    }
  }
  // Written as a negated comparison so that an empty range, an inverted one and a NaN all give no
  // region.
  for (int a = 0; a < 3; ++a)
    if (!(lo[a] < hi[a])) return std::nullopt;
  return std::pair{lo, hi};
}

// Largest distance between two atoms of the template (1 when there is none);
// only the run's movebad needs it, and it is quadratic in the atoms.
void template_span(MoleculeTemplate& t) {
  const std::size_t n = t.atoms.size();
  float span = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = t.atoms[i].coords;
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto& q = t.atoms[j].coords;
      const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
      const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
      if (d > span) span = d;
    }
  }
  t.span = span == 0.0f ? 1.0f : span;
}

// Finds the starting placement of copy c, counted from 0, of structure s. A structure's own list
// hides the run-wide one completely: past its end the answer is none, with no second lookup. The
// run-wide list is in structure order, so with offsets 0 and 3, copy 2 of structure 1 is row 5.
std::optional<Placement> restart_lookup(const RunState& st, std::size_t s, std::size_t c) {
  auto row = [](const RestartRow& r) { return Placement{r[0], r[1], r[2], r[3], r[4], r[5]}; };
  if (st.restart_own[s]) {
    const auto& l = *st.restart_own[s];
    if (c < l.size()) return row(l[c]);
    return std::nullopt;
  }
  if (st.restart_all) {
    const std::size_t i = st.offsets[s] + c;
    if (i < st.restart_all->size()) return row((*st.restart_all)[i]);
  }
  return std::nullopt;
}

// Writes the molecules placed so far once the writeout interval has passed. Having nothing to do
// counts as success: no interval, an interval that is zero, negative or NaN, no output, or too
// little time gone. The clock restarts after the write, so time spent writing is not counted
// towards the next interval.
[[nodiscard]] PackResult<void> write_checkpoint(RunState& st) {
  const auto& c = *st.cfg;
  if (!c.writeout || !(*c.writeout > 0.0f) || !c.output) return {};
  const auto now = Clock::now();
  if (!(*c.writeout <= seconds_f32(now - st.checkpoint))) return {};
  if (auto r = pack_write_output(c, st.atoms, st.bonds, st.ter, st.box.lengths, st.typed); !r) return r;
  st.checkpoint = Clock::now();
  return {};
}

// Adds one placed molecule (atoms already placed and named) to the run.
void add_molecule(RunState& st, const MoleculeTemplate& t, std::vector<PackedAtom>& mol,
                  bool insert) {
  // The atom count before this molecule is the shift from template indices to run indices, so it
  // must be read before the loop below appends. For the second copy of a three-atom template it is
  // 3, and a bond 0-1 becomes 3-4.
  const std::uint64_t I = st.atoms.size();
  if (t.connect)
    for (const auto& b : t.bonds) st.bonds.emplace_back(b.first + I, b.second + I);
  // Dereferencing t.typed relies on st.typed being set only when every template carries a typing.
  if (st.typed) kelm::structure::lammps_append_typing(*st.typed, *t.typed, t.type_offset, I, t.connect);
  if (st.cfg->amber_ter_preserve)
    for (auto x : t.ter) st.ter.push_back(x + I);
  // coords, radii and atoms grow together, so one index is valid in all three and is also the key
  // stored in the grid. Without insert the atoms are recorded but the grid queries do not see them
  // until pack_rebuild_grid runs.
  for (std::size_t m = 0; m < mol.size(); ++m) {
    const std::size_t idx = st.atoms.size();
    st.coords.push_back(mol[m].coords);
    if (insert) sylo::core::spatial_grid_insert(st.grid, idx, mol[m].coords);
    st.radii.push_back(t.radii[m]);
    st.atoms.push_back(std::move(mol[m]));
  }
  // Marks the molecule's last atom. With amber_ter_preserve also set the same index can be stored
  // twice, which pack_finish_ter removes at the end.
  if (st.cfg->add_amber_ter && !st.atoms.empty()) st.ter.push_back(st.atoms.size() - 1);
}

// Returns a copy of the template's atoms at the given placement, with k, counted from 1, as their
// mol_id. The coordinates also stay in buf, and place_fixed_structures runs its constraint and
// overlap checks on them there.
std::vector<PackedAtom> placed_atoms(const MoleculeTemplate& t, const Quaternion& q, const Vec3f& c,
                                     std::uint64_t k, std::vector<Vec3f>& buf) {
  pack_place_template_coordinates(t, q, c, buf);
  std::vector<PackedAtom> mol = t.atoms;
  for (std::size_t i = 0; i < mol.size(); ++i) {
    mol[i].coords = buf[i];
    mol[i].mol_id = static_cast<std::int32_t>(k);
  }
  return mol;
}

}  // namespace

// Gives each orientation both as a quaternion and as Euler angles, since trials place atoms with
// the first and Placement records the second. A structure that does not rotate gets the identity
// and takes nothing from rng.
std::pair<Quaternion, Vec3f> pack_draw_orientation(kelm::common::ChaCha12& rng,
                                                   const StructureSpec& spec) {
  if (!spec.rotate) return {Quaternion{0, 0, 0, 1}, Vec3f{0, 0, 0}};
  if (spec.rot_bounds) {
    Vec3f ang;
    for (int a = 0; a < 3; ++a)
      ang[a] = pack_uniform_closed(rng, (*spec.rot_bounds)[a][0], (*spec.rot_bounds)[a][1]);
    return {sylo::core::euler_to_quaternion(ang[0], ang[1], ang[2]), ang};
  }
  const Quaternion q = pack_random_quaternion(rng);
  return {q, sylo::core::quaternion_to_euler(q)};
}

// The number of trials falls from 256 to about 32 along a square curve as the run fills. With n =
// 100, molecule 1 gets 256 and molecule 51 gets 0.25 · 224 + 32 = 88. max_attempts can lower it
// further. k counts from 1, because k - 1 is unsigned.
std::uint64_t pack_trial_budget(std::uint64_t k, std::uint64_t n, std::uint64_t max_attempts) {
  const float nf = static_cast<float>(std::max<std::uint64_t>(n, 1));
  const float frac = std::min(1.0f, static_cast<float>(k - 1) / nf);
  const float r = std::round((1.0f - frac) * (1.0f - frac) * 224.0f + 32.0f);
  const std::uint64_t R = r > 0.0f ? static_cast<std::uint64_t>(r) : 0;
  return std::min(R, max_attempts);
}

void pack_finish_ter(std::vector<std::uint64_t>& ter) {
  if (ter.size() <= 1) return;
  std::sort(ter.begin(), ter.end());
  ter.erase(std::unique(ter.begin(), ter.end()), ter.end());
}

// Lists the free copies as (structure, copy counted from 1), largest radius first. Equal radii
// keep their config order because the sort is stable. check_centre_room calls this to foresee the
// run's order, so nothing may draw from st.rng between begin_run and this call in either path, or
// a shuffled order would no longer agree.
std::vector<std::pair<std::size_t, std::size_t>> pack_free_molecule_order(RunState& st) {
  const auto& c = *st.cfg;
  std::vector<std::pair<std::size_t, std::size_t>> order;
  for (std::size_t s = 0; s < c.structures.size(); ++s) {
    if (c.structures[s].fixed) continue;
    for (std::uint64_t k = 1; k <= c.structures[s].count; ++k)
      order.emplace_back(s, static_cast<std::size_t>(k));
  }
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    const float ra = st.templates[a.first].radius, rb = st.templates[b.first].radius;
    return ra > rb;  // NaN compares as equal
  });
  // Each shuffle replaces the order by radius, and with both flags set the list is shuffled twice,
  // taking two rounds of words from the generator.
  if (c.packall) shuffle(st.rng, order);
  if (c.randominitialpoint) shuffle(st.rng, order);
  return order;
}

// Places fixed copies exactly where they are given, with no search: a broken constraint, or an
// overlap when avoid_overlap is set, fails the run. k is the next molecule number, counted from 1,
// and is left at the first number for the free molecules.
PackResult<void> place_fixed_structures(RunState& st, std::size_t& k) {
  const auto& c = *st.cfg;
  std::vector<Vec3f> buf;
  for (std::size_t s = 0; s < c.structures.size(); ++s) {
    const auto& spec = c.structures[s];
    if (!spec.fixed) continue;
    const auto& T = st.templates[s];
    std::vector<Placement> pls;
    // All placements of the structure are collected before any copy is added, so a missing one
    // fails before the run's arrays hold part of this structure.
    for (std::size_t ci = 0; ci < spec.count; ++ci) {
      Placement p;
      // Explicit positions win over restart entries. A copy beyond the end of either list keeps
      // the default values of Placement for those fields, and fixed_eulers counts only when
      // positions are given.
      if (spec.positions) {
        if (ci < spec.positions->size()) {
          const auto& v = (*spec.positions)[ci];
          p.x = v[0], p.y = v[1], p.z = v[2];
        }
        if (spec.fixed_eulers && ci < spec.fixed_eulers->size()) {
          const auto& e = (*spec.fixed_eulers)[ci];
          p.a1 = e[0], p.a2 = e[1], p.a3 = e[2];
        }
      } else {
        auto r = restart_lookup(st, s, ci);
        if (!r) return invalid_config("fixed structure missing positions and restart_from");
        p = *r;
      }
      pls.push_back(p);
    }
    for (std::size_t ci = 0; ci < pls.size(); ++ci) {
      const auto& p = pls[ci];
      const std::uint64_t G = k + ci;
      const auto q = sylo::core::euler_to_quaternion(p.a1, p.a2, p.a3);
      auto mol = placed_atoms(T, q, {p.x, p.y, p.z}, G, buf);
      pack_chain_letter(mol, spec, G);
      if (!pack_check_structure_constraints(buf, spec, st.box))
        return placement_failed(fmt::format(
            "fixed placement violates constraints: copy {} of {} at ({}, {}, {}) "
            "rejected by {}",
            ci + 1, spec.path, p.x, p.y, p.z, pack_rejecting_constraint(buf, spec, st.box)));
      // The grid holds the fixed copies added before this one, including earlier copies of the
      // same structure. That works because add_molecule below inserts into the grid under the same
      // avoid_overlap flag.
      if (c.avoid_overlap && grid_any_overlap(st.grid, buf, T.radii, st.coords, st.radii))
        return placement_failed("fixed placement overlaps");
      if (auto r = pack_resnumbers(mol, T.resnumbers, T.first_resid, st.running_resid, ci + 1, G);
          !r)
        return r;
      // Adding as unsigned makes the residue number wrap past the int32 limit, where signed
      // addition would be undefined. It moves on only after pack_resnumbers has been given the
      // value for this copy.
      st.running_resid = static_cast<std::int32_t>(static_cast<std::uint32_t>(st.running_resid) +
                                                   static_cast<std::uint32_t>(T.residue_count));
      add_molecule(st, T, mol, c.avoid_overlap);
    }
    for (std::size_t ci = 0; ci < pls.size(); ++ci) {
      // Molecule numbers count from 1 and slots from 0, hence the - 1. mol_struct and mol_copy are
      // filled by appending, so molecules must be added in number order for all four arrays to
      // agree. mol_copy counts copies from 0.
      st.placements[k + ci - 1] = pls[ci];
      st.placed[k + ci - 1] = 1;
      st.mol_struct.push_back(s);
      st.mol_copy.push_back(ci);
    }
    if (auto r = write_checkpoint(st); !r) return r;
    k += pls.size();
  }
  return {};
}

// Places each free copy by random trials and keeps the one with the least overlap. A molecule that
// still overlaps is accepted and left for pack_optimize, but one that never meets its constraints
// fails the run. k continues from the fixed structures, and each molecule enters the grid before
// the next is tried.
PackResult<void> place_free_molecules(RunState& st, std::size_t& k) {
  const auto& c = *st.cfg;
  auto order = pack_free_molecule_order(st);
  const auto t_phase = Clock::now();
  event_phase_started(st.stream, st.n_molecules, std::nullopt, Phase::CorePlacement);
  std::vector<Vec3f> buf, best_buf;
  const std::uint64_t A = c.max_attempts.value_or(100000);
  std::uint64_t placed_free = 0;
  for (const auto& [s, copy] : order) {
    const auto& spec = c.structures[s];
    const auto& T = st.templates[s];
    std::optional<Placement> best;
    float best_v = 0.0f;
    bool accepted = false;
    // Scores a trial against the atoms already in the grid. Zero is the best result and ends the
    // search at once.
    auto value_of = [&](const std::vector<Vec3f>& pos) {
      return st.use_short ? grid_short_score(st.grid, pos, T.radii, st.coords, st.radii)
                          : grid_overlap_depth_sum(st.grid, pos, T.radii, st.coords, st.radii);
    };
    // A restart entry is tried before any random draw. With a zero score it is taken as it is;
    // with an overlap it becomes the best so far for the trials to beat; if it breaks a constraint
    // it is dropped. Copies in the order count from 1 and lookups from 0.
    if (auto r = restart_lookup(st, s, std::max<std::size_t>(copy, 1) - 1)) {
      const auto q = sylo::core::euler_to_quaternion(r->a1, r->a2, r->a3);
      pack_place_template_coordinates(T, q, {r->x, r->y, r->z}, buf);
      if (pack_check_structure_constraints(buf, spec, st.box)) {
        const float v = value_of(buf);
        best = *r;
        best_v = v;
        accepted = v == 0.0f;
      }
    }
    if (!accepted) {
      const std::uint64_t B = pack_trial_budget(k, st.n_molecules, A);
      const auto room = centre_region(spec, T.radius, st.box);
      const bool region = room.has_value();
      Vec3f lo{}, hi{};
      if (room) std::tie(lo, hi) = *room;
      std::uint64_t n = 0;
      while (n < A) {
        const auto [q, ang] = pack_draw_orientation(st.rng, spec);
        Vec3f ctr;
        if (region) {
          for (int a = 0; a < 3; ++a) ctr[a] = pack_uniform(st.rng, lo[a], hi[a]);
        } else {
          // This centre is relative to the box corner, so the origin is added afterwards. A
          // failure here ends the run even when a restart entry has already given a usable best.
          auto rc = pack_random_center(st.rng, st.box.lengths, T.radius);
          if (!rc) return pack_fail(rc.error());
          for (int a = 0; a < 3; ++a) ctr[a] = (*rc)[a] + st.box.origin[a];
        }
        pack_place_template_coordinates(T, q, ctr, buf);
        // Counted before the constraint check, so rejected trials use up max_attempts too and the
        // loop ends even if no trial can succeed.
        ++n;
        if (!pack_check_structure_constraints(buf, spec, st.box)) continue;
        const float v = value_of(buf);
        // The strict comparison keeps the earliest of equally good trials. The angles are stored
        // instead of the quaternion.
        if (!best || v < best_v) {
          best = Placement{ctr[0], ctr[1], ctr[2], ang[0], ang[1], ang[2]};
          best_v = v;
        }
        if (v == 0.0f) break;
        // Only a trial that met its constraints gets this far, so a structure that is hard to fit
        // goes on past B, up to A, until one does. With short radii in use the budget is ignored,
        // and only a zero score or A stops the search.
        if (!st.use_short && n >= B) break;
      }
      // Neither the restart entry nor any trial met the constraints. buf still holds the last
      // rejected trial, which is what the message describes; n is 0 only when max_attempts is 0.
      if (!best) {
        if (c.writebad)
          if (auto r = pack_write_output(c, st.atoms, st.bonds, st.ter, st.box.lengths, st.typed); !r)
            return r;
        const std::string centres =
            region ? fmt::format("centres drawn in ({}, {}, {}) to ({}, {}, {})", lo[0], lo[1],
                                 lo[2], hi[0], hi[1], hi[2])
                   : std::string("centres drawn in the whole box");
        return placement_failed(
            fmt::format("failed to place structure {}: all {} trials violated its constraints; "
                        "structure radius {} A, "
                        "box edges {} x {} x {} A, {}; last trial rejected by {}",
                        spec.path, n, T.radius, st.box.lengths[0], st.box.lengths[1],
                        st.box.lengths[2], centres,
                        n ? pack_rejecting_constraint(buf, spec, st.box)
                          : std::string("nothing (no trial made)")));
      }
    }
    const Placement p = *best;
    // The rotation is rebuilt from the stored angles, so the atoms come from the same six numbers
    // that go into st.placements.
    const auto q = sylo::core::euler_to_quaternion(p.a1, p.a2, p.a3);
    auto mol = placed_atoms(T, q, {p.x, p.y, p.z}, k, buf);
    pack_chain_letter(mol, spec, k);
    if (auto r = pack_resnumbers(mol, T.resnumbers, T.first_resid, st.running_resid, copy, k); !r)
      return r;
    st.running_resid = static_cast<std::int32_t>(static_cast<std::uint32_t>(st.running_resid) +
                                                 static_cast<std::uint32_t>(T.residue_count));
    add_molecule(st, T, mol, true);
    st.placements[k - 1] = p;
    st.placed[k - 1] = 1;
    st.mol_struct.push_back(s);
    st.mol_copy.push_back(std::max<std::size_t>(copy, 1) - 1);
    ++placed_free;
    event_molecule_placed(st.stream, spec.path, placed_free, st.n_molecules);
    if (auto r = write_checkpoint(st); !r) return r;
    ++k;
  }
  event_phase_complete(st.stream, std::nullopt, Clock::now() - t_phase, Phase::CorePlacement);
  return {};
}

// Refills the grid from st.coords, using each atom's index as its key. It also brings in fixed
// atoms that were left out of the grid during placement when avoid_overlap was off.
void pack_rebuild_grid(RunState& st) {
  sylo::core::spatial_grid_clear(st.grid);
  for (std::size_t i = 0; i < st.coords.size(); ++i)
    sylo::core::spatial_grid_insert(st.grid, i, st.coords[i]);
}

// Builds two lookups: structure to molecule numbers, which count from 1, and molecule to atom
// indices, whose slots count from 0. Both are reset first, so calling it again is fine. It needs
// mol_struct complete. A mol_id below 1 counts as molecule 1, and one above N is left out.
void pack_build_molecule_index(RunState& st) {
  const std::size_t N = st.mol_struct.size();
  st.struct_mols.assign(st.cfg->structures.size(), {});
  st.mol_atoms.assign(N, {});
  for (std::size_t k = 1; k <= N; ++k)
    if (st.mol_struct[k - 1] < st.struct_mols.size())
      st.struct_mols[st.mol_struct[k - 1]].push_back(k);
  for (std::size_t a = 0; a < st.atoms.size(); ++a) {
    const std::size_t m =
        static_cast<std::size_t>(std::max<std::int32_t>(st.atoms[a].mol_id, 1) - 1);
    if (m < N) st.mol_atoms[m].push_back(a);
  }
}

// Scores the present coordinates without changing the run. The two optional arguments narrow the
// active molecules to one structure or one molecule; with neither, the whole packing is scored.
PackResult<ObjectiveValue> pack_evaluate(const RunState& st, std::optional<std::size_t> active_spec,
                                         std::optional<std::size_t> active_mol,
                                         bool include_overlap) {
  auto layouts = pack_build_molecule_layouts(st.cfg->structures, st.atoms, st.mol_struct,
                                             st.templates, active_spec, active_mol);
  if (!layouts) return pack_fail(layouts.error());
  std::vector<std::size_t> active;
  std::size_t na = 0;
  for (const auto& L : *layouts) na += L.active ? 1 : 0;
  // A list of active atoms is made only for a true subset. When no molecule or every molecule is
  // active, a null pointer is passed instead.
  const bool list = na > 0 && na < layouts->size();
  if (list)
    for (std::size_t a = 0; a < st.atoms.size(); ++a) {
      const std::size_t m =
          static_cast<std::size_t>(std::max<std::int32_t>(st.atoms[a].mol_id, 1) - 1);
      if (m < layouts->size() && (*layouts)[m].active) active.push_back(a);
    }
  float rmax = 0.0f;
  for (const auto& r : st.radii)
    if (r.radius > rmax) rmax = r.radius;
  // The workspace lives for this call only. The gradient needs a zeroed slot per atom for
  // pack_objective_gradient, but it is dropped on return and only the value is handed back.
  ObjectiveWorkspace ws;
  ws.bind(st.atoms, *layouts);
  ws.gradient.assign(st.atoms.size(), Vec3f{0, 0, 0});
  const ObjectiveInputs in{st.atoms, st.coords, st.radii, *layouts, list ? &active : nullptr};
  const ObjectiveOptions opt{st.box.pbc, st.use_short, include_overlap,
                             st.cfg->fbins.value_or(kSqrt3f), rmax};
  return pack_objective_gradient(in, opt, ws);
}

// Works in three stages: return at once if the placement already meets the precision, then fit the
// constraints of each structure with overlap left out, then lower both terms structure by
// structure and finally for all molecules together. Using up the loops without converging is not
// an error.
PackResult<void> pack_optimize(RunState& st) {
  const auto& c = *st.cfg;
  const bool trace = env_switch("KELM_PACK_TRACE_OUTER");
  const float p = c.precision.value_or(0.01f);
  // Overlap and constraint must each be within the precision; a small sum is not enough. A NaN in
  // either never converges.
  auto converged = [&](const ObjectiveValue& v) { return v.overlap <= p && v.constraint <= p; };
  auto first = pack_evaluate(st, std::nullopt, std::nullopt, true);
  if (!first) return pack_fail(first.error());
  if (converged(*first)) {
    if (trace) std::fputs("initial approximation is a solution. nothing to do.\n", stderr);
    return {};
  }
  const auto t_gencan = Clock::now();
  event_phase_started(st.stream, st.n_molecules, c.maxit, Phase::Gencan);
  const bool W = c.writebad || c.writeout.has_value();
  float best = W ? first->value : INFINITY;
  auto ckpt_clock = Clock::now();
  const float d0 = std::max(c.discale.value_or(1.1f), 1.0f);
  const bool movebad_on = !c.disable_movebad;
  const std::size_t ns = c.structures.size();
  // The grid is refilled first because the coordinates may have changed since it was last filled.
  // The scope is one structure, or none for all.
  auto run_movebad = [&](std::optional<std::size_t> scope) -> PackResult<void> {
    pack_rebuild_grid(st);
    const auto t = Clock::now();
    auto r = pack_movebad(c, st, scope, true);
    st.t_movebad += seconds(Clock::now() - t);
    return r;
  };
  // Constraint fitting.
  for (std::size_t s = 0; s < ns; ++s) {
    const std::uint64_t m =
        c.structures[s].nloop0 ? *c.structures[s].nloop0 : c.nloop0.value_or(20 * ns);
    auto ev = pack_evaluate(st, s, std::nullopt, true);
    if (!ev) return pack_fail(ev.error());
    // Only the constraint term counts here, so a structure that overlaps but sits within its
    // constraints is skipped.
    if (ev->constraint <= p) continue;
    float sigma = d0;
    for (std::uint64_t k = 0; k < m; ++k) {
      auto scaled = pack_scale_radii(st.radii, sigma);
      auto g = pack_gencan(c, st, scaled, false, s, std::nullopt, st.stream);
      if (!g) return pack_fail(g.error());
      float cc = g->constraint;
      // The value from pack_gencan is out of date once pack_movebad has run, so the constraint is
      // evaluated again before it is tested.
      if (movebad_on && cc > p) {
        if (auto r = run_movebad(s); !r) return r;
        auto e2 = pack_evaluate(st, s, std::nullopt, true);
        if (!e2) return pack_fail(e2.error());
        cc = e2->constraint;
      }
      if (cc <= p) break;
      // Enlarged radii shrink by a tenth per loop and stop at their true size. From 1.5 the steps
      // are 1.35, 1.215, 1.0935 and then 1; the default 1.1 reaches 1 in one step.
      if (sigma > 1.0f) sigma = std::max(0.9f * sigma, 1.0f);
    }
  }
  std::vector<std::optional<std::size_t>> passes;
  // One pass per structure, then a last pass over everything, marked by an empty index. With
  // packall only the last one runs.
  if (!c.packall)
    for (std::size_t s = 0; s < ns; ++s) passes.push_back(s);
  passes.push_back(std::nullopt);
  for (const auto& spec_idx : passes) {
    const bool final_pass = !spec_idx;
    const std::uint64_t n = final_pass
                                ? c.nloop.value_or(200 * ns)
                                : (c.structures[*spec_idx].nloop ? *c.structures[*spec_idx].nloop
                                                                 : c.nloop.value_or(200 * ns));
    float sigma = d0;
    auto ev = pack_evaluate(st, spec_idx, std::nullopt, true);
    if (!ev) return pack_fail(ev.error());
    float f_prev = ev->value;
    // The high starting value keeps pack_movebad out of the first loop, even when the radii start
    // at their true size.
    float improvement = 99.99f;
    if (converged(*ev)) {
      if (final_pass) break;
      continue;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      // Molecules are moved only when the radii are back at true size and the last loop gained 10
      // % or less. f_prev is evaluated again afterwards, so the next improvement measures
      // pack_gencan alone.
      if (sigma <= 1.000001f && movebad_on && improvement <= 10.0f) {
        const auto t = Clock::now();
        event_phase_started(st.stream, st.n_molecules, std::nullopt, Phase::Movebad);
        if (auto r = run_movebad(spec_idx); !r) return r;
        event_phase_complete(st.stream, std::nullopt, Clock::now() - t, Phase::Movebad);
        auto e2 = pack_evaluate(st, spec_idx, std::nullopt, true);
        if (!e2) return pack_fail(e2.error());
        f_prev = e2->value;
      }
      auto scaled = pack_scale_radii(st.radii, sigma);
      if (auto g = pack_gencan(c, st, scaled, true, spec_idx, std::nullopt, st.stream); !g)
        return pack_fail(g.error());
      auto e3 = pack_evaluate(st, spec_idx, std::nullopt, true);
      if (!e3) return pack_fail(e3.error());
      const float f = e3->value;
      // The gain in percent of the previous value: from 200 to 150 is 25, and from 200 to 300 is
      // -50. A previous value of zero or less gives 100, which avoids the division.
      improvement =
          f_prev > 0.0f ? std::clamp(-100.0f * (f - f_prev) / f_prev, -99.99f, 99.99f) : 100.0f;
      if (trace) {
        if (final_pass)
          fmt::print(stderr,
                     "outer spec=all loop={} f={:.6f} overlap={:.6f} constraint={:.6f} fimp={:.3f} "
                     "radscale={:.3f}\n",
                     i, f, e3->overlap, e3->constraint, improvement, sigma);
        else
          fmt::print(stderr,
                     "outer spec={} loop={} f={:.6f} overlap={:.6f} constraint={:.6f} fimp={:.3f} "
                     "radscale={:.3f}\n",
                     *spec_idx, i, f, e3->overlap, e3->constraint, improvement, sigma);
      }
      if (W) {
        float fc = f;
        // In a pass over one structure, f covers that structure's scope, so the whole packing is
        // evaluated to get a value comparable with best.
        if (!final_pass) {
          auto all = pack_evaluate(st, std::nullopt, std::nullopt, true);
          if (!all) return pack_fail(all.error());
          fc = all->value;
        }
        if (c.writeout && *c.writeout > 0.0f) {
          const auto now = Clock::now();
          if (!(*c.writeout > seconds_f32(now - ckpt_clock)) && c.output) {
            // Without writebad, a file is written only when the packing beats the best value so
            // far, starting from the initial one. The clock restarts even when nothing is written,
            // so the next chance comes a full interval later.
            if (fc < best || c.writebad) {
              if (auto r = pack_write_output(c, st.atoms, st.bonds, st.ter, st.box.lengths, st.typed); !r)
                return r;
              if (fc < best) best = fc;
            }
            ckpt_clock = Clock::now();
          }
        }
      }
      if (converged(*e3)) break;
      // The radii shrink when progress slows: below 10 % if the overlap is already within
      // precision, below 2 % otherwise. A gain of 5 % with overlap left keeps sigma as it is.
      if (sigma > 1.0f && ((e3->overlap <= p && improvement < 10.0f) || improvement < 2.0f))
        sigma = std::max(0.9f * sigma, 1.0f);
      f_prev = f;
    }
  }
  event_phase_complete(st.stream, std::nullopt, Clock::now() - t_gencan, Phase::Gencan);
  return {};
}

}  // namespace detail

namespace {

// Generator, box origin and lengths and the molecule count of a run.
[[nodiscard]] PackResult<void> begin_run(RunState& st, const PackConfig& cfg, std::uint64_t seed) {
  // Only the address is kept, so cfg must outlive st.
  st.cfg = &cfg;
  st.rng = kelm::common::ChaCha12::from_seed_u64(seed);
  st.box.origin = cfg.pbc_min.value_or(Vec3f{0, 0, 0});
  st.box.lengths = cfg.box.size;
  std::uint64_t N = 0;
  // The limit is INT32_MAX because molecule numbers are stored in the int32 mol_id. The builtin
  // catches a wrap of the 64-bit sum before the comparison is used.
  for (const auto& s : cfg.structures)
    if (__builtin_add_overflow(N, s.count, &N) || N > static_cast<std::uint64_t>(INT32_MAX))
      return invalid_config("too many molecules");
  st.n_molecules = static_cast<std::size_t>(N);
  return {};
}

// The run-wide and per-structure restart lists, checked against the counts.
[[nodiscard]] PackResult<void> read_restarts(RunState& st) {
  const auto& cfg = *st.cfg;
  if (cfg.restart_from) {
    auto r = pack_read_restart_file(*cfg.restart_from);
    if (!r) return pack_fail(r.error());
    st.restart_all = std::move(*r);
  }
  st.restart_own.resize(cfg.structures.size());
  for (std::size_t s = 0; s < cfg.structures.size(); ++s)
    if (cfg.structures[s].restart_from) {
      auto r = pack_read_restart_file(*cfg.structures[s].restart_from);
      if (!r) return pack_fail(r.error());
      st.restart_own[s] = std::move(*r);
    }
  // The run-wide list needs a row for every molecule, fixed ones included. With this check and the
  // one below, restart_lookup finds a row for each copy of a structure that has a list.
  if (st.restart_all && st.restart_all->size() != st.n_molecules)
    return invalid_config("restart_from entry count does not match total molecule count");
  for (std::size_t s = 0; s < cfg.structures.size(); ++s)
    if (st.restart_own[s] && st.restart_own[s]->size() != cfg.structures[s].count)
      return invalid_config(
          fmt::format("restart_from entry count does not match count for structure {}",
                      cfg.structures[s].path));
  // Running sums of the counts: 3, 2 and 4 copies give offsets 0, 3 and 5.
  st.offsets.resize(cfg.structures.size());
  std::size_t off = 0;
  for (std::size_t s = 0; s < cfg.structures.size(); ++s) {
    st.offsets[s] = off;
    off += cfg.structures[s].count;
  }
  return {};
}

// One template per structure, then the capacity check with their atoms;
// gives the job's atom count. Only a run needs the templates whole: for the
// check alone (`whole` clear) each keeps its radius and drops its atoms.
// The templates' LAMMPS typings in one numbering, per file in the order
// first read, when every file has one and they agree; none otherwise, and
// the packed structure is written by its elements.
// The agent's own water templates give Lennard-Jones 12-6 pairs (epsilon,
// sigma): packed with templates of another such pair style, they are written
// in that style, so that one file holds all.
void adopt_water_pair_style(RunState& st) {
  static constexpr std::string_view kLj126[] = {
      "lj/cut",           "lj/cut/coul/cut",     "lj/cut/coul/long",     "lj/cut/coul/msm",
      "lj/cut/coul/debye", "lj/cut/coul/dsf",    "lj/cut/coul/wolf",     "lj/cut/tip4p/long",
      "lj/cut/tip4p/cut", "lj/charmm/coul/long", "lj/charmm/coul/charmm", "lj/charmm/coul/msm"};
  auto lj = [](std::string_view style) {
    return std::find(std::begin(kLj126), std::end(kLj126), style) != std::end(kLj126);
  };
  auto pair_section = [](MoleculeTemplate& t) -> kelm::structure::TypeSection* {
    if (!t.typed) return nullptr;
    for (auto& sec : t.typed->sections)
      if (sec.header == "Pair Coeffs") return &sec;
    return nullptr;
  };
  const auto& structures = st.cfg->structures;
  // The first matching style among templates other than the agent's water is taken, in structure
  // order. If there is none, the water templates keep their own.
  std::string other;
  for (std::size_t k = 0; k < st.templates.size() && other.empty(); ++k)
    if (auto* sec = pair_section(st.templates[k]);
        sec && !agent::pack_agent_water_template(structures[k].path) && lj(sec->style))
      other = sec->style;
  if (other.empty()) return;
  // Only the style name changes and the coefficients stay. Indexing structures by k relies on
  // load_templates having pushed one template per structure in the same order.
  for (std::size_t k = 0; k < st.templates.size(); ++k)
    if (auto* sec = pair_section(st.templates[k]);
        sec && agent::pack_agent_water_template(structures[k].path) && lj(sec->style))
      sec->style = other;
}

void merge_typings(RunState& st, std::size_t n_files) {
  adopt_water_pair_style(st);
  // One slot per file, so structures sharing a file write to the same slot. The pointers lead into
  // st.templates, which must not grow until the merge is done. If the merge gives nothing,
  // st.typed stays empty.
  std::vector<const kelm::structure::TypedTopology*> typings(n_files, nullptr);
  for (const auto& t : st.templates) typings[t.file_index] = t.typed ? &*t.typed : nullptr;
  auto merged = kelm::structure::lammps_merge_typings(typings);
  if (!merged) return;
  for (auto& t : st.templates) t.type_offset = merged->offsets[t.file_index];
  st.typed = std::move(merged->merged);
}

[[nodiscard]] PackResult<std::uint64_t> load_templates(RunState& st, bool whole) {
  const auto& cfg = *st.cfg;
  std::uint64_t total_atoms = 0;
  TemplateFiles files;
  std::vector<CopyNeeds> needs;
  for (const auto& s : cfg.structures) {
    auto t = build_template(cfg, s, files);
    if (!t) return pack_fail(t.error());
    std::uint64_t atoms_here;
    // Both steps are checked for overflow, because the total is later used to reserve the atom
    // arrays.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(t->atoms.size()), s.count, &atoms_here) ||
        __builtin_add_overflow(total_atoms, atoms_here, &total_atoms))
      return invalid_config("too many molecules");
    // At most the first 4096 atoms are passed as points for the volume bound, so a template of
    // 10,000 atoms passes 4096. The atom count and largest radius next to it still cover the whole
    // template.
    std::vector<std::array<float, 3>> xyz;
    xyz.reserve(std::min<std::size_t>(t->atoms.size(), 4096));
    for (std::size_t i = 0; i < t->atoms.size() && i < 4096; ++i) xyz.push_back(t->atoms[i].coords);
    float rmax = 0.0f;
    for (const auto& r : t->radii) rmax = std::max(rmax, r.radius);
    needs.push_back({pack_excluded_volume_bound(xyz, t->radii), t->atoms.size(), rmax});
    st.rmax = std::max(st.rmax, rmax);
    if (whole) {
      template_span(*t);
      st.templates.push_back(std::move(*t));
    } else {
      // The entry is still added so that template and structure indices match. check_centre_room
      // reads nothing but the radius.
      st.templates.emplace_back().radius = t->radius;
    }
  }
  // Everything after this keeps one record per atom; refuse what cannot be
  // held or cannot fit before allocating for it.
  if (auto r = pack_check_capacity(cfg, needs); !r) return pack_fail(r.error());
  if (whole) merge_typings(st, files.size());
  return total_atoms;
}

// The first free molecule whose trials would draw centres anywhere in the box
// although its template does not fit there: the run's placement stops at it.
// Copies with a restart entry are passed over, since the run may take the
// entry without a trial.
[[nodiscard]] PackResult<void> check_centre_room(RunState& st) {
  const auto& cfg = *st.cfg;
  if (cfg.max_attempts == 0u) return {};  // no trial is ever drawn
  const std::size_t ns = cfg.structures.size();
  std::vector<std::size_t> tight;
  // A structure is tight when it is free, has no centre region of its own and does not fit in the
  // whole box. These are the conditions under which the run's drawing of a centre fails.
  for (std::size_t s = 0; s < ns; ++s)
    if (!cfg.structures[s].fixed &&
        !centre_region(cfg.structures[s], st.templates[s].radius, st.box) &&
        !pack_check_centre_room(st.box.lengths, st.templates[s].radius))
      tight.push_back(s);
  if (tight.empty()) return {};
  auto radius = [&](std::size_t s) { return st.templates[s].radius; };
  auto trial_made = [&](std::size_t s, std::size_t copy) {
    return !restart_lookup(st, s, std::max<std::size_t>(copy, 1) - 1).has_value();
  };
  auto refuse = [&](std::size_t s) {
    return pack_check_centre_room(st.box.lengths, st.templates[s].radius);
  };
  // Tight structures of one radius fail with one message; only when their
  // radii differ and the order is shuffled does the run's order decide.
  const bool shuffled = cfg.packall || cfg.randominitialpoint;
  const bool one_radius = std::all_of(tight.begin(), tight.end(),
                                      [&](std::size_t s) { return radius(s) == radius(tight[0]); });
  if (shuffled && !one_radius) {
    std::vector<char> is_tight(ns, 0);
    for (auto s : tight) is_tight[s] = 1;
    // This uses the generator seeded in begin_run, so the order matches the one the run will
    // follow with the same seed. If every tight copy has a restart entry, nothing is refused.
    for (const auto& [s, copy] : pack_free_molecule_order(st))
      if (is_tight[s] && trial_made(s, copy)) return refuse(s);
    return {};
  }
  // Repeats the unshuffled placement order, largest radius first with ties in config order, so the
  // structure reported is the one the run would stop at.
  std::stable_sort(tight.begin(), tight.end(),
                   [&](std::size_t a, std::size_t b) { return radius(a) > radius(b); });
  for (auto s : tight)
    for (std::size_t copy = 1; copy <= cfg.structures[s].count; ++copy)
      if (trial_made(s, copy)) return refuse(s);
  return {};
}

// Runs the stages in an order they depend on: restart lists and templates before placement, fixed
// structures before free ones, and the molecule index after both. Each stage reads what the
// earlier ones left in st, and the first error ends the run.
[[nodiscard]] PackResult<PackOutput> pack_driver(const PackConfig& cfg, std::uint64_t seed,
                                                 bool stream) {
  RunState st;
  st.stream = stream;
  const bool profile = env_switch("KELM_PACK_PROFILE");
  if (auto r = begin_run(st, cfg, seed); !r) return pack_fail(r.error());
  if (cfg.pbc) {
    // With pbc_max set, the bounds are checked as a pair, which relies on pbc_min being set too.
    // Otherwise the box lengths alone are used.
    auto pb = cfg.pbc_max ? sylo::core::pbc_check_bounds(*cfg.pbc_min, *cfg.pbc_max)
                          : sylo::core::pbc_check_box_size(st.box.lengths);
    if (!pb) return invalid_config(pb.error().message());
    st.box.pbc = {true, pb->min, pb->max, pb->length};
  }
  const std::uint64_t N = st.n_molecules;
  event_pack_started(stream,
                     cfg.output ? std::optional<std::string>(cfg.output->path) : std::nullopt, N,
                     cfg.box.size, st.box.origin);
  if (auto r = read_restarts(st); !r) return pack_fail(r.error());
  // Templates.
  st.checkpoint = Clock::now();
  const auto t_templates = Clock::now();
  event_phase_started(stream, N, std::nullopt, Phase::TemplateLoad);
  auto total_atoms = load_templates(st, true);
  if (!total_atoms) return pack_fail(total_atoms.error());
  const double d_templates = seconds(Clock::now() - t_templates);
  event_phase_complete(stream, std::nullopt, Clock::now() - t_templates, Phase::TemplateLoad);
  st.use_short = cfg.use_short_tol;
  // One atom with a short radius switches the whole run to the short-range score. This must be
  // settled before the grid is sized, since short radii count towards the reach only when it is
  // on.
  for (const auto& t : st.templates)
    for (const auto& r : t.radii) st.use_short = st.use_short || r.has_short;
  // Placement grid over the box. Its cell edge is the largest pair reach
  // rather than 2·rmax·fbins: every pair the queries score still lies in
  // adjacent cells, and the walks visit about a sixth of the points.
  float reach = st.rmax;
  for (const auto& t : st.templates)
    for (const auto& r : t.radii)
      if (st.use_short && r.short_radius > reach) reach = r.short_radius;
  if (!(reach > 0.0f)) reach = st.rmax * cfg.fbins.value_or(kSqrt3f);
  Vec3f hi;
  for (int k = 0; k < 3; ++k) hi[k] = st.box.origin[k] + st.box.lengths[k];
  // With a largest radius of 2 the edge is 4, the distance at which two such atoms just touch. If
  // a short radius of 3 is in use, the edge is 6. The floor keeps the edge above zero when all
  // radii are zero.
  st.grid = sylo::core::spatial_grid_new(std::max(2.0f * reach, 1e-6f), st.box.origin, hi);
  st.placements.assign(N, Placement{});
  st.placed.assign(N, 0);
  st.atoms.reserve(*total_atoms);
  st.coords.reserve(*total_atoms);
  st.radii.reserve(*total_atoms);
  // Molecule numbers start at 1 and run on through both placement calls, so fixed molecules take
  // the lowest numbers.
  std::size_t k = 1;
  if (auto r = place_fixed_structures(st, k); !r) return pack_fail(r.error());
  const auto t_core = Clock::now();
  if (auto r = place_free_molecules(st, k); !r) return pack_fail(r.error());
  const double d_core = seconds(Clock::now() - t_core);
  // Each molecule must have a recorded placement and a structure before the steps below index by
  // molecule; the restart rows read all N entries of mol_struct and mol_copy.
  if (std::find(st.placed.begin(), st.placed.end(), 0) != st.placed.end())
    return placement_failed("internal error: missing placement records");
  if (st.mol_struct.size() != N)
    return placement_failed("internal error: molecule mapping mismatch");
  pack_build_molecule_index(st);
  const auto t_opt = Clock::now();
  if (auto r = pack_optimize(st); !r) return pack_fail(r.error());
  const double d_gencan = seconds(Clock::now() - t_opt);
  double d_relax = 0.0;
  if (cfg.relax_steps && *cfg.relax_steps > 0) {
    const auto t = Clock::now();
    event_phase_started(stream, N, *cfg.relax_steps, Phase::Relax);
    pack_relax(cfg, st, 1.0f);
    d_relax = seconds(Clock::now() - t);
    event_phase_complete(stream, *cfg.relax_steps, Clock::now() - t, Phase::Relax);
  }
  // Restart files: structure by structure, copy by copy, so that they read back.
  bool any_to = cfg.restart_to.has_value();
  for (const auto& s : cfg.structures) any_to = any_to || s.restart_to.has_value();
  if (any_to) {
    std::vector<std::vector<std::size_t>> by_copy(cfg.structures.size());
    for (std::size_t s = 0; s < cfg.structures.size(); ++s)
      by_copy[s].assign(cfg.structures[s].count, 0);
    // Molecules are numbered in placement order, which follows radius or a shuffle. This maps
    // structure and copy back to the molecule's slot, so the rows come out in the order
    // restart_lookup expects: the structure's offset plus the copy.
    for (std::size_t m = 0; m < N; ++m) by_copy[st.mol_struct[m]][st.mol_copy[m]] = m;
    auto row = [&](std::size_t m) {
      const auto& p = st.placements[m];
      return RestartRow{p.x, p.y, p.z, p.a1, p.a2, p.a3};
    };
    if (cfg.restart_to) {
      std::vector<RestartRow> rows;
      rows.reserve(N);
      for (const auto& mols : by_copy)
        for (auto m : mols) rows.push_back(row(m));
      if (auto r = pack_write_restart_file(*cfg.restart_to, rows); !r) return pack_fail(r.error());
    }
    for (std::size_t s = 0; s < cfg.structures.size(); ++s) {
      if (!cfg.structures[s].restart_to) continue;
      std::vector<RestartRow> rows;
      for (auto m : by_copy[s]) rows.push_back(row(m));
      if (auto r = pack_write_restart_file(*cfg.structures[s].restart_to, rows); !r)
        return pack_fail(r.error());
    }
  }
  pack_finish_ter(st.ter);
  if (profile) {
    const double total = d_templates + d_core + st.t_movebad + d_gencan + d_relax;
    fmt::print(stderr,
               "kelm-pack profile (s): total={:.3f} templates={:.3f} place_core={:.3f} "
               "movebad={:.3f} gencan={:.3f} relax={:.3f}\n",
               total, d_templates, d_core, st.t_movebad, d_gencan, d_relax);
  }
  PackOutput out;
  // The results are moved out of st, so its atoms, bonds, ter and typing must not be used after
  // this point.
  out.structure.atoms = std::move(st.atoms);
  out.structure.bonds = std::move(st.bonds);
  out.structure.ter_after = std::move(st.ter);
  out.structure.typed = std::move(st.typed);
  out.structure.box = cfg.box.size;
  out.box = cfg.box.size;
  return out;
}

}  // namespace

PackResult<PackOutput> pack_run(const PackConfig& config, bool stream) {
  auto norm = pack_normalize_config(config);
  if (!norm) return pack_fail(norm.error());
  // Without a seed a constant is used, so repeated runs draw the same numbers.
  // pack_check_run_inputs must use the same default, or its shuffled order would differ from the
  // run's.
  const std::uint64_t seed = norm->seed.value_or(1234567);
  auto out = pack_driver(*norm, seed, stream);
  if (!out) return out;
  // The optional last check looks at the finished atoms with a default distance of 2. If it fails,
  // the caller gets the error and not the structure.
  if (norm->check)
    if (auto r = pack_final_check(out->structure.atoms, norm->min_distance.value_or(2.0f)); !r)
      return pack_fail(r.error());
  return out;
}

PackResult<PackOutput> pack_run_entry(const PackConfig& config) { return pack_run(config, false); }

// Goes through the start of a run without placing anything: counts, restart lists, template files,
// capacity and room for the centres. Templates are loaded with whole off, so only their radii are
// kept. cfg is used as given, without the normalising step that pack_run makes.
PackResult<void> pack_check_run_inputs(const PackConfig& cfg) {
  RunState st;
  if (auto r = begin_run(st, cfg, cfg.seed.value_or(1234567)); !r) return r;
  if (auto r = read_restarts(st); !r) return r;
  if (auto r = load_templates(st, false); !r) return pack_fail(r.error());
  return check_centre_room(st);
}

}  // namespace kelm::pack
