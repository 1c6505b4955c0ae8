/*
 * Finds contacts between a receptor and a ligand selection in a trajectory and stores them as rows
 * of six floats: frame, receptor atom, ligand atom, kind, distance and strength. docking_plan_new
 * checks the selections and main cutoffs, and DockingPlan::init then checks the other settings and
 * derives the atom classes, rings, charge groups, hydrogen table and search reach. process_frame
 * reads all of these, so init has to run before process_chunk. Each frame first refreshes the
 * group geometry, then classifies atom pairs, then reports the pairs of rings and charge groups.
 * Rows collect in events until finalize shapes them into a matrix.
 */
#include "sylo/engine/plans/analysis/docking.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "plan_math.hpp"
#include "sylo/core/element_guess.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

// Radians to degrees, 180 / pi, so that the result of acos can be compared with
// hbond_min_angle_deg.
constexpr double kDegrees = 57.29577951308232;

// Changes ASCII letters alone and leaves digits, signs and other bytes as they are, whatever the
// locale. The name tables below are in upper case, so names go through here before they are
// compared.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

using Names = std::span<const std::string_view>;

bool one_of(std::string_view s, Names set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}
bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  return one_of(s, Names(set.begin(), set.size()));
}

// A prefix match, so NH accepts both NH1 and NH2. Names shorter than two characters are refused.
bool starts(std::string_view name, std::string_view prefix) {
  return name.size() >= 2 && name.starts_with(prefix);
}

// docking_element_symbol compares two-letter symbols with this table. K, the one single-letter
// entry, gets through because a lone letter is returned unchanged.
constexpr std::string_view kMetals[] = {"K",  "LI", "NA", "RB", "CS", "MG", "CA", "SR",
                                        "BA", "ZN", "MN", "FE", "CO", "NI", "CU", "CD"};
constexpr std::string_view kSixRing[] = {"CG", "CD1", "CD2", "CE1", "CE2", "CZ"};
constexpr std::string_view kHisRing[] = {"CG", "ND1", "CD2", "CE1", "NE2"};
constexpr std::string_view kTrpFive[] = {"CG", "CD1", "CD2", "NE1", "CE2"};
// CD2 and CE2 stand in both tryptophan tables because the two rings share that edge, so these
// atoms end up in both rings.
constexpr std::string_view kTrpSix[] = {"CD2", "CE2", "CE3", "CZ2", "CZ3", "CH2"};

bool is_his(std::string_view r) { return one_of(r, {"HIS", "HID", "HIE", "HIP"}); }

bool in_ring_table(std::string_view resname, std::string_view name) {
  if (resname == "PHE" || resname == "TYR") return one_of(name, kSixRing);
  if (is_his(resname)) return one_of(name, kHisRing);
  if (resname == "TRP") return one_of(name, kTrpFive) || one_of(name, kTrpSix);
  return false;
}

// An index beyond the end of the name column gives an empty string, which matches no table entry,
// so a system without names still classifies.
std::string atom_name(const core::System& sys, std::uint32_t a) {
  return upper(a < sys.atoms.name.size() ? sys.text_or_empty(sys.atoms.name[a])
                                         : std::string_view{});
}

std::string residue_name(const core::System& sys, std::uint32_t a) {
  return upper(a < sys.atoms.resname.size() ? sys.text_or_empty(sys.atoms.resname[a])
                                            : std::string_view{});
}

core::Float4 sub(const core::Float4& a, const core::Float4& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z, 0.0f};
}

double clamp01(double s) { return std::min(std::max(s, 0.0), 1.0); }

}  // namespace

// Reduces an element field to an upper-case symbol of one or two letters. Two letters survive only
// for chlorine, bromine and the metals in kMetals: "Cl" gives "CL" and "Zn2+" gives "ZN", while
// "SE" is cut to "S".
std::string docking_element_symbol(std::string_view element, std::string_view name,
                                   std::string_view resname, bool alone_in_residue) {
  std::string letters;
  for (char c : element)
    if (is_letter(c)) letters.push_back(c);
  // A field that is blank or holds no letters falls back to a guess from the atom and residue
  // names. If that fails too the atom counts as carbon, which makes it hydrophobic in
  // docking_classify_atoms.
  if (letters.empty()) {
    const auto guess = core::guess_element(name, resname, alone_in_residue);
    if (!guess) return "C";
    letters = *guess;
  }
  letters = upper(letters);
  if (letters.size() <= 1) return letters;
  const std::string two = letters.substr(0, 2);
  if (two == "CL" || two == "BR" || one_of(two, kMetals)) return two;
  return letters.substr(0, 1);
}

// Gives one class per system atom, at the atom's own index, so the other methods can look classes
// up with selection indices directly. The element decides most flags; charge and aromaticity also
// depend on atom and residue names.
std::vector<DockingAtomClass> docking_classify_atoms(const core::System& sys) {
  const auto& t = sys.atoms;
  const std::size_t n = sys.n_atoms();
  std::vector<DockingAtomClass> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<std::uint32_t>(i);
    DockingAtomClass& c = out[i];
    // A missing column reads as 0, which puts all atoms in the same residue or chain for
    // docking_residue_key.
    c.resid = i < t.resid.size() ? t.resid[i] : 0;
    c.chain = i < t.chain.size() ? t.chain[i] : 0;
    const std::string name = atom_name(sys, a);
    const std::string resname = residue_name(sys, a);
    const auto same = [&](std::size_t j) {
      // Columns may be shorter than the atom count. A missing value becomes -1 on both sides of
      // the comparison, so an absent column doesn't separate two atoms.
      const auto at = [](const auto& col, std::size_t k) {
        return k < col.size() ? static_cast<std::int64_t>(col[k]) : std::int64_t{-1};
      };
      return at(t.resid, i) == at(t.resid, j) && at(t.chain, i) == at(t.chain, j) &&
             at(t.resname, i) == at(t.resname, j);
    };
    // Only the neighbours in atom order are compared, which relies on the atoms of a residue being
    // stored together. The first and last atoms have a single neighbour to test.
    const bool alone = (i == 0 || !same(i - 1)) && (i + 1 >= n || !same(i + 1));
    const std::string e = docking_element_symbol(
        i < t.element.size() ? sys.text_or_empty(t.element[i]) : std::string_view{},
        sys.text_or_empty(t.name[i]), resname, alone);
    c.hydrogen = e == "H";
    c.hydrophobic = e == "C";
    // Nitrogen, oxygen and sulphur get both roles here, without regard to their bonds.
    // docking_hbond_geometry later settles which side donates by looking for hydrogens.
    c.donor = c.acceptor = e == "N" || e == "O" || e == "S";
    c.halogen = one_of(e, {"F", "I", "CL", "BR"});
    c.metal = one_of(e, kMetals);
    // Metals count as positive by element alone. For other atoms the charge comes from a sign at
    // the end of the name or from the residue tests that follow, which can add a charge but not
    // remove one.
    bool pos = c.metal || (e == "N" && name.ends_with('+'));
    if (resname == "LYS" || resname == "LYN") pos = pos || starts(name, "NZ");
    if (resname == "ARG") pos = pos || starts(name, "NE") || starts(name, "NH");
    if (is_his(resname)) pos = pos || starts(name, "ND") || starts(name, "NE");
    bool neg = name == "OXT" || (e == "O" && name.ends_with('-'));
    if (resname == "ASP") neg = neg || starts(name, "OD");
    if (resname == "GLU") neg = neg || starts(name, "OE");
    c.positive = pos;
    c.negative = neg;
    // The element test keeps an atom out of the ring if its name matches the table but its element
    // is neither carbon nor nitrogen.
    c.aromatic = (e == "C" || e == "N") && in_ring_table(resname, name);
  }
  return out;
}

// Collects the selected atoms by residue and turns them into rings and charge groups. The
// centroids, normals and radii are placeholders here; group_geometry fills them for each frame.
// Unselected atoms are left out, so a partly selected residue gives smaller groups or none.
std::pair<std::vector<DockingRing>, std::vector<DockingChargeGroup>> docking_build_groups(
    const core::System& sys, std::span<const DockingAtomClass> classes,
    std::span<const std::uint32_t> receptor, std::span<const std::uint32_t> ligand) {
  const std::size_t n = classes.size();
  // Bit 1 marks a receptor atom and bit 2 a ligand atom, so an atom in both selections holds 3 and
  // an unselected one 0. Indices past the classes are ignored.
  std::vector<std::uint8_t> side(n, 0);
  for (std::uint32_t r : receptor)
    if (r < n) side[r] |= 1;
  for (std::uint32_t l : ligand)
    if (l < n) side[l] |= 2;
  // Residue groups in order of their lowest atom, atoms ascending.
  std::unordered_map<DockingResidueKey, std::size_t> slot;
  std::vector<std::vector<std::uint32_t>> residues;
  for (std::size_t i = 0; i < n; ++i) {
    if (!side[i]) continue;
    // The value offered is the index the next residue will get, so a new key and the vector added
    // just after it stay in step. A known key keeps its old index.
    const auto [it, fresh] =
        slot.try_emplace(docking_residue_key(classes[i].chain, classes[i].resid), residues.size());
    if (fresh) residues.emplace_back();
    residues[it->second].push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<DockingRing> rings;
  std::vector<DockingChargeGroup> groups;
  std::vector<std::string> names;
  for (const auto& atoms : residues) {
    // The whole residue takes the side of its lowest selected atom, and an atom that is in both
    // selections counts as receptor.
    const bool rec = side[atoms.front()] & 1;
    const std::string resname = residue_name(sys, atoms.front());
    names.clear();
    for (std::uint32_t a : atoms) names.push_back(atom_name(sys, a));
    // Returns the matches in ascending atom order, not in table order. This fixes which atom names
    // the group in an event and which three atoms define a ring's normal.
    auto matching = [&](Names set) {
      std::vector<std::uint32_t> m;
      for (std::size_t k = 0; k < atoms.size(); ++k)
        if (one_of(names[k], set)) m.push_back(atoms[k]);
      return m;
    };
    auto add_ring = [&](std::vector<std::uint32_t> m) {
      rings.push_back(DockingRing{std::move(m), {}, {}, 0.0f, rec});
    };
    if (resname == "PHE" || resname == "TYR" || is_his(resname)) {
      // Any part of these rings is enough, even a single atom, whereas the tryptophan rings below
      // must be complete. With fewer than three atoms the normal stays zero, and process_frame
      // then tests the full offset against the ring's reach.
      auto m = matching(is_his(resname) ? Names(kHisRing) : Names(kSixRing));
      if (!m.empty()) add_ring(std::move(m));
    } else if (resname == "TRP") {
      auto five = matching(kTrpFive);
      if (five.size() == 5) add_ring(std::move(five));
      auto six = matching(kTrpSix);
      if (six.size() == 6) add_ring(std::move(six));
    } else {
      std::vector<std::uint32_t> m;
      for (std::uint32_t a : atoms)
        if (classes[a].aromatic) m.push_back(a);
      if (m.size() == 5 || m.size() == 6) add_ring(std::move(m));
    }
    auto add_group = [&](std::vector<std::uint32_t> m, bool positive) {
      groups.push_back(DockingChargeGroup{std::move(m), {}, positive, rec});
    };
    if (one_of(resname, {"ASP", "GLU", "ARG", "LYS", "LYN"})) {
      std::vector<std::uint32_t> m;
      static constexpr std::string_view asp[] = {"OD1", "OD2"}, glu[] = {"OE1", "OE2"},
                                        arg[] = {"NH1", "NH2"};
      // For these residues the listed end atoms form one group, so a salt bridge is measured from
      // the middle of OD1 and OD2, OE1 and OE2, or NH1 and NH2. A single selected atom of the pair
      // serves as the centre on its own.
      if (resname == "ASP") m = matching(asp);
      if (resname == "GLU") m = matching(glu);
      if (resname == "ARG") m = matching(arg);
      if (resname == "LYS" || resname == "LYN")
        for (std::size_t k = 0; k < atoms.size(); ++k)
          if (starts(names[k], "NZ")) m.push_back(atoms[k]);
      if (!m.empty())
        add_group(std::move(m), resname == "ARG" || resname == "LYS" || resname == "LYN");
      // Skips the per-atom pass below, which would otherwise add the flagged atoms of these
      // residues a second time as groups of their own.
      continue;
    }
    std::vector<std::uint32_t> carboxylate;
    // Finds the backbone oxygen that shares the terminal charge with OXT. Together they form one
    // negative group centred between them; without an O in the selection, OXT becomes a group by
    // itself.
    const auto o = std::find(names.begin(), names.end(), "O");
    for (std::size_t k = 0; k < atoms.size(); ++k) {
      const DockingAtomClass& c = classes[atoms[k]];
      // Other positive atoms stand alone, so a metal ion is one group, and a histidine with both
      // ring nitrogens selected gives two.
      if (c.positive) add_group({atoms[k]}, true);
      if (!c.negative) continue;
      if (names[k] == "OXT" && o != names.end()) {
        carboxylate.push_back(atoms[static_cast<std::size_t>(o - names.begin())]);
        carboxylate.push_back(atoms[k]);
      } else {
        add_group({atoms[k]}, false);
      }
    }
    if (!carboxylate.empty()) add_group(std::move(carboxylate), false);
  }
  return {std::move(rings), std::move(groups)};
}

// Refuses empty selections and bad cutoffs before building anything. The close contact cutoff has
// to be at least as large as the hydrophobic, hydrogen bond and clash cutoffs; equal values pass.
// With a close cutoff of 4.0, a hydrophobic cutoff of 4.0 is accepted and 4.5 is refused. Settings
// that are not parameters here are checked in init.
core::TrajResult<DockingPlan> docking_plan_new(core::Selection receptor, core::Selection ligand,
                                               double close_contact_cutoff,
                                               double hydrophobic_cutoff,
                                               double hydrogen_bond_cutoff, double clash_cutoff) {
  if (receptor.empty())
    return traj_fail(TrajError::mismatch("docking receptor selection must be non-empty"));
  if (ligand.empty())
    return traj_fail(TrajError::mismatch("docking ligand selection must be non-empty"));
  if (!detail::finite_positive(close_contact_cutoff))
    return traj_fail(TrajError::parse("docking close_contact_cutoff must be finite and > 0"));
  if (!detail::finite_positive(hydrophobic_cutoff))
    return traj_fail(TrajError::parse("docking hydrophobic_cutoff must be finite and > 0"));
  if (!detail::finite_positive(hydrogen_bond_cutoff))
    return traj_fail(TrajError::parse("docking hydrogen_bond_cutoff must be finite and > 0"));
  // Zero is allowed here, unlike for the other cutoffs, because it switches clash events off in
  // process_frame.
  if (!(std::isfinite(clash_cutoff) && clash_cutoff >= 0.0))
    return traj_fail(TrajError::parse("docking clash_cutoff must be finite and >= 0"));
  if (!(close_contact_cutoff >= hydrophobic_cutoff))
    return traj_fail(
        TrajError::parse("docking hydrophobic_cutoff must be <= close_contact_cutoff"));
  if (!(close_contact_cutoff >= hydrogen_bond_cutoff))
    return traj_fail(
        TrajError::parse("docking hydrogen_bond_cutoff must be <= close_contact_cutoff"));
  if (!(close_contact_cutoff >= clash_cutoff))
    return traj_fail(TrajError::parse("docking clash_cutoff must be <= close_contact_cutoff"));
  DockingPlan p;
  p.receptor = std::move(receptor);
  p.ligand = std::move(ligand);
  p.close_contact_cutoff = close_contact_cutoff;
  p.hydrophobic_cutoff = hydrophobic_cutoff;
  p.hydrogen_bond_cutoff = hydrogen_bond_cutoff;
  p.clash_cutoff = clash_cutoff;
  return p;
}

// Measures the angle at the hydrogen between donor and acceptor and keeps the widest one over the
// donor's hydrogens; a straight bond gives 180 degrees. attached reports that a hydrogen was found
// near the donor even if its angle is too small, which process_frame needs to tell a poor bond
// from a structure without hydrogens. The donor and acceptor indices must be valid for both x and
// plan.atom_classes.
DockingHbond docking_hbond_geometry(std::uint32_t donor, std::uint32_t acceptor,
                                    std::span<const core::Float4> x, const DockingPlan& plan) {
  DockingHbond out;
  const DockingAtomClass& dc = plan.atom_classes[donor];
  // Candidates come from the donor's residue, as no bonds are consulted; the distance test in the
  // loop decides whether a hydrogen belongs to this donor.
  const auto it = plan.hydrogens_by_residue.find(docking_residue_key(dc.chain, dc.resid));
  if (it == plan.hydrogens_by_residue.end()) return out;
  const double s = plan.length_scale;
  const double cut2 = plan.donor_hydrogen_cutoff * plan.donor_hydrogen_cutoff;
  const core::Float4& d = x[donor];
  const core::Float4& a = x[acceptor];
  double best = -std::numeric_limits<double>::infinity();
  for (std::uint32_t h : it->second) {
    if (h == donor || h == acceptor || h >= x.size()) continue;
    const core::Float4& q = x[h];
    const double u[3] = {s * (double(d.x) - q.x), s * (double(d.y) - q.y), s * (double(d.z) - q.z)};
    const double uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    // Written as a negation so that a NaN distance is rejected as well.
    if (!(uu <= cut2)) continue;
    out.attached = true;
    const double v[3] = {s * (double(a.x) - q.x), s * (double(a.y) - q.y), s * (double(a.z) - q.z)};
    const double vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // An angle needs two vectors of non-zero length. The hydrogen has already been counted as
    // attached at this point.
    if (uu == 0.0 || vv == 0.0) continue;
    const double c = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (std::sqrt(uu) * std::sqrt(vv));
    // Rounding can push the cosine of a straight bond just past 1 or -1, where acos would return
    // NaN, hence the clamp.
    best = std::max(best, std::acos(std::clamp(c, -1.0, 1.0)) * kDegrees);
  }
  // best is still minus infinity if no angle could be measured, so the test fails. With a minimum
  // of 120 degrees, an angle of 150 scores (150 - 120) / 60 = 0.5. A minimum of 180 would make the
  // divisor zero, so it is held at 1 or more.
  if (out.attached && best >= plan.hbond_min_angle_deg) {
    out.accepted = true;
    out.score = clamp01((best - plan.hbond_min_angle_deg) /
                        std::max(180.0 - plan.hbond_min_angle_deg, 1.0));
  }
  return out;
}

// Runs all its checks before it changes any state, then rebuilds everything derived from the
// system and drops earlier events, so a plan can be run again. The classes must come first because
// the groups, the hydrogen table and the reach are all read from them.
core::TrajResult<void> DockingPlan::init(const core::System& sys, Device) {
  if (!detail::finite_positive(length_scale))
    return traj_fail(TrajError::parse("docking length_scale must be finite and > 0"));
  if (max_events_per_frame < 1)
    return traj_fail(TrajError::parse("docking max_events_per_frame must be >= 1"));
  const std::pair<const char*, double> cutoffs[] = {
      {"salt_bridge_cutoff", salt_bridge_cutoff},
      {"halogen_bond_cutoff", halogen_bond_cutoff},
      {"metal_coordination_cutoff", metal_coordination_cutoff},
      {"cation_pi_cutoff", cation_pi_cutoff},
      {"pi_pi_cutoff", pi_pi_cutoff},
      {"donor_hydrogen_cutoff", donor_hydrogen_cutoff}};
  for (const auto& [name, v] : cutoffs)
    if (!detail::finite_positive(v))
      return traj_fail(TrajError::parse(fmt::format("docking {} must be finite and > 0", name)));
  if (!(std::isfinite(hbond_min_angle_deg) && hbond_min_angle_deg > 0.0 &&
        hbond_min_angle_deg <= 180.0))
    return traj_fail(
        TrajError::parse("docking hbond_min_angle_deg must be finite and in (0, 180]"));
  const std::size_t n = sys.n_atoms();
  // The selections index atom_classes without further tests from here on, both below and in
  // process_frame.
  for (const auto* sel : {&receptor, &ligand})
    for (std::uint32_t i : sel->view())
      if (i >= n)
        return traj_fail(TrajError::mismatch("docking selection index out of system bounds"));
  atom_classes = docking_classify_atoms(sys);
  std::tie(rings, charge_groups) =
      docking_build_groups(sys, atom_classes, receptor.view(), ligand.view());
  hydrogens_by_residue.clear();
  // Covers the whole system, not just the selections, so a donor finds its hydrogens even when the
  // caller selected heavy atoms alone.
  for (std::size_t i = 0; i < atom_classes.size(); ++i)
    if (atom_classes[i].hydrogen)
      hydrogens_by_residue[docking_residue_key(atom_classes[i].chain, atom_classes[i].resid)]
          .push_back(static_cast<std::uint32_t>(i));
  events.clear();
  frames_seen = 0;
  // Close contacts bound the hydrophobic, hydrogen-bond and clash events;
  // halogen and metal events can reach farther only when such atoms take part.
  pair_reach_ =
      std::max({close_contact_cutoff, hydrophobic_cutoff, hydrogen_bond_cutoff, clash_cutoff});
  // One halogen or metal in either selection widens the search for all pairs; process_frame still
  // holds each kind to its own cutoff. With a close cutoff of 4.0 and a halogen cutoff of 5.0, the
  // reach grows to 5.0 only if a halogen is selected. Salt bridges and ring contacts need no
  // reach, since their groups are compared directly.
  bool halogen = false, metal = false;
  for (const auto* sel : {&receptor, &ligand})
    for (std::uint32_t i : sel->view()) {
      halogen = halogen || atom_classes[i].halogen;
      metal = metal || atom_classes[i].metal;
    }
  if (halogen) pair_reach_ = std::max(pair_reach_, halogen_bond_cutoff);
  if (metal) pair_reach_ = std::max(pair_reach_, metal_coordination_cutoff);
  return {};
}

// Adds one row of six values, the width finalize divides by, so the two must change together. Atom
// indices are stored as floats, which hold whole numbers exactly up to 16777216. The strength is
// clamped to the range 0 to 1.
void DockingPlan::append(float frame, std::uint32_t r, std::uint32_t l, DockingEventKind kind,
                         double d, double strength) {
  events.insert(events.end(), {frame, static_cast<float>(r), static_cast<float>(l),
                               static_cast<float>(static_cast<int>(kind)), static_cast<float>(d),
                               static_cast<float>(clamp01(strength))});
}

void DockingPlan::group_geometry(std::span<const core::Float4> x) {
  // A plain mean of the positions. The division is sound because docking_build_groups adds no
  // group without atoms.
  auto centroid = [&](const std::vector<std::uint32_t>& atoms) {
    float c[3] = {0.0f, 0.0f, 0.0f};
    for (std::uint32_t a : atoms) {
      c[0] += x[a].x;
      c[1] += x[a].y;
      c[2] += x[a].z;
    }
    const auto m = static_cast<float>(atoms.size());
    return std::array<float, 3>{c[0] / m, c[1] / m, c[2] / m};
  };
  for (DockingRing& ring : rings) {
    ring.centroid = centroid(ring.atoms);
    // The normal is the normalised cross product of two edges from the first atom, which takes the
    // ring to be flat. Three atoms in a line give a zero normal instead of a division by zero.
    if (ring.atoms.size() > 2) {
      const core::Float4 e1 = sub(x[ring.atoms[1]], x[ring.atoms[0]]);
      const core::Float4 e2 = sub(x[ring.atoms[2]], x[ring.atoms[0]]);
      const float nx = e1.y * e2.z - e1.z * e2.y, ny = e1.z * e2.x - e1.x * e2.z,
                  nz = e1.x * e2.y - e1.y * e2.x;
      const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
      ring.normal =
          len == 0.0f ? std::array<float, 3>{} : std::array<float, 3>{nx / len, ny / len, nz / len};
    }
    // The radius is the distance from the centroid to the farthest ring atom; the cation-pi test
    // uses it to judge whether a charge sits over the ring.
    float r2 = 0.0f;
    for (std::uint32_t a : ring.atoms) {
      const float dx = x[a].x - ring.centroid[0], dy = x[a].y - ring.centroid[1],
                  dz = x[a].z - ring.centroid[2];
      r2 = std::max(r2, dx * dx + dy * dy + dz * dz);
    }
    ring.radius = std::sqrt(r2);
  }
  for (DockingChargeGroup& g : charge_groups) g.centroid = centroid(g.atoms);
}

// Appends the events of one frame: atom pairs by receptor atom, then salt bridges, cation-pi and
// ring pairs. An atom pair gives at most one event.
core::TrajResult<void> DockingPlan::process_frame(std::span<const core::Float4> x, float frame) {
  group_geometry(x);
  // Squared cutoffs are compared with the squared distance times s2, which avoids a square root
  // for rejected pairs. With a length_scale of 10, a coordinate distance of 0.35 gives 100 *
  // 0.1225 = 12.25, inside a cutoff of 4.0 whose square is 16.
  const double s2 = length_scale * length_scale;
  const double reach2 = pair_reach_ * pair_reach_;
  const double hb2 = hydrogen_bond_cutoff * hydrogen_bond_cutoff;
  const double clash2 = clash_cutoff * clash_cutoff;
  const double metal2 = metal_coordination_cutoff * metal_coordination_cutoff;
  const double halogen2 = halogen_bond_cutoff * halogen_bond_cutoff;
  const double salt2 = salt_bridge_cutoff * salt_bridge_cutoff;
  const double hydrophobic2 = hydrophobic_cutoff * hydrophobic_cutoff;
  const double close2 = close_contact_cutoff * close_contact_cutoff;
  const auto lig = ligand.view();
  // Ligand atoms binned once per frame; each receptor atom visits the bins
  // around it and classifies its partners in ligand order.
  ligand_cells_.build(x, lig, {0.0f, 0.0f, 0.0f}, static_cast<float>(pair_reach_ / length_scale));
  // These arrays run in parallel in bin order. items[k] is a position in the ligand selection, not
  // an atom index, so it has to go through lig.
  const float* xs = ligand_cells_.xs();
  const float* ys = ligand_cells_.ys();
  const float* zs = ligand_cells_.zs();
  const std::uint32_t* items = ligand_cells_.items();
  std::uint64_t count = 0;
  for (std::uint32_t r : receptor.view()) {
    const core::Float4& p = x[r];
    const double px = p.x, py = p.y, pz = p.z;
    candidates_.clear();
    // The visited bins can hold atoms beyond the reach, so each one is tested against the exact
    // distance.
    ligand_cells_.for_each_range(p, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        const double dx = px - xs[k], dy = py - ys[k], dz = pz - zs[k];
        if (s2 * (dx * dx + dy * dy + dz * dz) <= reach2) candidates_.push_back(items[k]);
      }
    });
    // The bin order shifts as atoms move. Sorting the positions restores ligand order, so the
    // order of events doesn't depend on the binning.
    std::sort(candidates_.begin(), candidates_.end());
    const DockingAtomClass& R = atom_classes[r];
    for (std::uint32_t k : candidates_) {
      const std::uint32_t l = lig[k];
      const core::Float4& q = x[l];
      const double dx = px - q.x, dy = py - q.y, dz = pz - q.z;
      const double d2 = s2 * (dx * dx + dy * dy + dz * dz);
      const DockingAtomClass& L = atom_classes[l];
      bool hbond = false;
      double score = 0.0;
      if (d2 <= hb2) {
        // The receptor as donor first, then the ligand; an unseen hydrogen
        // is assumed only when neither side shows one.
        const bool forward = R.donor && L.acceptor, backward = L.donor && R.acceptor;
        // A direction that isn't evaluated leaves its result as constructed. The second is skipped
        // once the first is accepted, so the receptor's score wins if both would qualify.
        DockingHbond a, b;
        if (forward) a = docking_hbond_geometry(r, l, x, *this);
        if (!a.accepted && backward) b = docking_hbond_geometry(l, r, x, *this);
        if (a.accepted || b.accepted) {
          hbond = true;
          score = a.accepted ? a.score : b.score;
        } else if ((forward || backward) && allow_missing_hydrogen && !a.attached && !b.attached) {
          // With allow_missing_hydrogen set, a donor and acceptor within the cutoff count as
          // bonded at a fixed middle score, as there is no angle to judge. If a hydrogen was found
          // at the wrong angle, the pair is not rescued here.
          hbond = true;
          score = 0.5;
        }
      }
      // The first matching branch names the pair, so the order is a ranking: a clash hides every
      // other kind, and a metal or halogen contact hides a hydrogen bond. Strengths based on
      // distance fall linearly from 1 at zero distance to 0 at the cutoff, so a hydrophobic pair
      // 3.0 apart with a cutoff of 4.0 gets 0.25.
      DockingEventKind kind;
      double strength;
      const double d = std::sqrt(d2);
      // The first test matters for coincident atoms: with a clash cutoff of zero they would pass
      // the second one and divide zero by zero.
      if (clash2 > 0.0 && d2 <= clash2) {
        kind = DockingEventKind::Clash;
        strength = 1.0 - d / clash_cutoff;
      } else if (d2 <= metal2 &&
                 ((R.metal && (L.acceptor || L.donor)) || (L.metal && (R.donor || R.acceptor)))) {
        kind = DockingEventKind::MetalCoordination;
        strength = 1.0 - d / metal_coordination_cutoff;
      } else if (d2 <= halogen2 && ((R.halogen && L.acceptor) || (L.halogen && R.acceptor))) {
        kind = DockingEventKind::HalogenBond;
        strength = 1.0 - d / halogen_bond_cutoff;
      } else if (((R.positive && L.negative) || (R.negative && L.positive)) && d2 <= salt2) {
        continue;  // the charge groups report it
      } else if (R.hydrogen || L.hydrogen || hbond) {
        // Hydrogen atoms are neither donor nor acceptor themselves, so a pair containing one stops
        // here and doesn't show up as a hydrophobic or close contact.
        if (!hbond) continue;
        kind = DockingEventKind::HydrogenBond;
        strength = score;
      } else if (d2 <= hydrophobic2 && R.hydrophobic && L.hydrophobic) {
        kind = DockingEventKind::Hydrophobic;
        strength = 1.0 - d / hydrophobic_cutoff;
      } else if (d2 <= close2) {
        kind = DockingEventKind::CloseContact;
        strength = 1.0 - d / close_contact_cutoff;
      } else {
        continue;
      }
      // Counts before appending, so a limit of 100 lets 100 pair events through and fails on the
      // next.
      if (++count > max_events_per_frame)
        return traj_fail(TrajError::mismatch("docking event count exceeded max_events_per_frame"));
      append(frame, r, l, kind, d, strength);
    }
  }
  auto dist2 = [](const std::array<float, 3>& a, const std::array<float, 3>& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
  };
  // Group pairs on opposite sides within the cutoff of their centroids,
  // named by each side's first atom.
  auto across = [&](const auto& list, auto&& wanted, double cutoff, DockingEventKind kind) {
    // Both sides share one list, so starting j after i visits each pair once. rs and ls then put
    // the receptor's group first, whichever of the two came earlier.
    for (std::size_t i = 0; i < list.size(); ++i)
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        const auto& a = list[i];
        const auto& b = list[j];
        if (a.receptor_side == b.receptor_side || !wanted(a, b)) continue;
        const float d2 = dist2(a.centroid, b.centroid);
        if (!(d2 <= cutoff * cutoff)) continue;
        const auto& rs = a.receptor_side ? a : b;
        const auto& ls = a.receptor_side ? b : a;
        const double d = std::sqrt(d2);
        append(frame, rs.atoms.front(), ls.atoms.front(), kind, d, 1.0 - d / cutoff);
      }
  };
  // Salt bridges join groups of opposite sign, one on each side.
  across(
      charge_groups, [](const auto& a, const auto& b) { return a.positive != b.positive; },
      salt_bridge_cutoff, DockingEventKind::SaltBridge);
  const double cp2 = cation_pi_cutoff * cation_pi_cutoff;
  for (const DockingRing& ring : rings)
    for (const DockingChargeGroup& g : charge_groups) {
      if (!g.positive || g.receptor_side == ring.receptor_side) continue;
      const float v[3] = {g.centroid[0] - ring.centroid[0], g.centroid[1] - ring.centroid[1],
                          g.centroid[2] - ring.centroid[2]};
      const float d2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      if (!(d2 <= cp2)) continue;
      // Splits the offset from ring to charge into a part along the normal and a part w in the
      // ring plane. For a normal of (0, 0, 1) and an offset of (1, 0, 3), vn is 3 and w is (1, 0,
      // 0). With a ring radius of 1.4 the reach is 2.15, so this charge lies over the ring.
      const float vn = v[0] * ring.normal[0] + v[1] * ring.normal[1] + v[2] * ring.normal[2];
      const float w[3] = {v[0] - vn * ring.normal[0], v[1] - vn * ring.normal[1],
                          v[2] - vn * ring.normal[2]};
      const float reach = ring.radius + 0.75f;
      if (!(w[0] * w[0] + w[1] * w[1] + w[2] * w[2] <= reach * reach)) continue;
      // Either partner can be on the receptor side; the choice keeps the receptor atom in the
      // second column and the ligand atom in the third.
      const std::uint32_t ra = ring.receptor_side ? ring.atoms.front() : g.atoms.front();
      const std::uint32_t la = ring.receptor_side ? g.atoms.front() : ring.atoms.front();
      const double d = std::sqrt(d2);
      append(frame, ra, la, DockingEventKind::CationPi, d, 1.0 - d / cation_pi_cutoff);
    }
  // Ring pairs are judged by the distance between centroids alone; the angle between the rings
  // plays no part.
  across(
      rings, [](const auto&, const auto&) { return true; }, pi_pi_cutoff, DockingEventKind::PiPi);
  return {};
}

core::TrajResult<void> DockingPlan::process_chunk(const core::FrameChunk& chunk,
                                                  const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  const std::size_t n = chunk.n_atoms;
  // Bounds in the order the pair loop meets them: the first receptor atom,
  // its ligand partners, then the remaining receptor atoms.
  const auto rec = receptor.view();
  if (!rec.empty()) {
    if (rec.front() >= n)
      return traj_fail(TrajError::mismatch("docking receptor index out of trajectory bounds"));
    for (std::uint32_t l : ligand.view())
      if (l >= n)
        return traj_fail(TrajError::mismatch("docking ligand index out of trajectory bounds"));
    for (std::uint32_t r : rec)
      if (r >= n)
        return traj_fail(TrajError::mismatch("docking receptor index out of trajectory bounds"));
  }
  // The checks above let process_frame index the coordinates directly. They cover the rings and
  // charge groups too, whose atoms all come from the two selections.
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    if (auto r = process_frame(chunk.frame_coords(f), static_cast<float>(frames_seen + f)); !r)
      return r;
  // Frame numbers run on across chunks: after a first chunk of 100 frames, the next one starts at
  // 100.
  frames_seen += chunk.n_frames;
  return {};
}

core::TrajResult<PlanOutput> DockingPlan::finalize() {
  // append adds six values at a time, so the division is exact. Without events the matrix has zero
  // rows and six columns.
  return PlanOutput(out::Matrix{events, events.size() / 6, 6});
}

}  // namespace sylo::engine
