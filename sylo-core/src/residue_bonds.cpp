#include "sylo/core/residue_bonds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "sylo/core/ascii.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/cell_list.hpp"
#include "sylo/core/element_guess.hpp"
#include "sylo/core/residue_names.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/water_sites.hpp"

namespace sylo::core {

namespace {

using Template = ResidueTemplate;
constexpr std::size_t kWaterTemplate = kWaterResidueTemplate;
constexpr std::size_t kNoTemplate = kNoResidueTemplate;

std::span<const Template> templates() { return residue_templates(); }

std::string_view trimmed(std::string_view t) { return unicode_trim(t); }

std::string table_name(std::string_view name) { return residue_table_atom_name(name); }

// Whether atoms i and j lie in one residue (system_residue_index's rule).
bool same_residue(const System& sys, std::size_t i, std::size_t j) {
  const AtomTable& t = sys.atoms;
  auto same = [&](const auto& col) {
    return (i < col.size() ? col[i] : 0) == (j < col.size() ? col[j] : 0);
  };
  return same(t.segid) && same(t.chain) && same(t.resid) && same(t.insertion_code) &&
         same(t.resname);
}

// Bytes of the UTF-8 character that starts with `lead`.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

constexpr std::uint8_t kNoSlot = 0xff;

// Sorted a \ b of sorted unique lists.
std::vector<Bond> minus(const std::vector<Bond>& a, const std::vector<Bond>& b) {
  std::vector<Bond> out;
  out.reserve(a.size());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  std::uint32_t root = x;
  while (parent[root] != root) root = parent[root];
  while (parent[x] != root) {
    std::uint32_t next = parent[x];
    parent[x] = root;
    x = next;
  }
  return root;
}

// One residue of the file's run (system_residue_index) as the tables read it.
struct ResidueInfo {
  std::uint32_t first = 0, end = 0;
  std::size_t tmpl = kNoTemplate;
  // Chain links: N (P) and C (O3') where the residue holds them.
  std::uint32_t head = UINT32_MAX, tail = UINT32_MAX;
  bool head_end = false, tail_end = false;  // the atoms say: a chain end
  std::uint32_t group = 0;  // the file's residue this is a copy of
};

// A distance as fractions of each cell axis: over the distance between the
// cell's sides along it (the inverse's column norm is one over that).
Vec3d fractions_of_distance(const CellMatrices& m, double distance) {
  const auto& g = m.h_inv;
  Vec3d f;
  for (int i = 0; i < 3; ++i)
    f[i] = distance * std::sqrt(g[0][i] * g[0][i] + g[1][i] * g[1][i] + g[2][i] * g[2][i]);
  return f;
}

// The nearest image in a cell that makes one; none for no box, a cell that
// is none or one thinner than a bond's reach (no molecule lies in it).
MinimumImage bond_image(const FrameBox& cell, double reach) {
  const FrameBox box = box_along_axes(cell.zero_as_none());
  if (box.is_none() || box_cell_fault(box, "cell")) return {};
  for (float v : box.values())
    if (!std::isfinite(v)) return {};
  auto m = box_cell_matrices(box);
  if (!m) return {};
  for (double f : fractions_of_distance(*m, reach))
    if (!(f < 1.0)) return {};
  auto image = MinimumImage::of(box);
  return image ? *image : MinimumImage{};
}

class ImpliedBonds {
 public:
  ImpliedBonds(const System& sys, std::span<const Float4> positions, const FrameBox& cell)
      : sys_(sys), n_(sys.n_atoms()),
        pos_(positions.size() == n_ ? positions : std::span<const Float4>{}), cell_(cell) {}

  std::vector<Bond> run() {
    symbols();
    if (!pos_.empty()) image_ = bond_image(cell_, 2.0 * max_radius_ + 0.46);
    residues();
    links();
    geometry();
    std::sort(out_.begin(), out_.end());
    out_.erase(std::unique(out_.begin(), out_.end()), out_.end());
    return minus(out_, sys_.bonds);
  }
  // After run(): the extra sites of waters with their O (no bonds).
  const std::vector<Bond>& site_joins() const { return joins_; }
  // After run(): whether the atom is a site (massless_site, or a water
  // model's site name in a water holding its O).
  bool site(std::size_t a) const { return a < site_.size() && site_[a] != 0; }
  // The chain links alone: the first that the names make and the positions
  // do not (tail, head), its tail and head linked to no other residue.
  std::optional<Bond> unlinked_chain_pair() {
    if (pos_.empty()) return std::nullopt;
    symbols();
    image_ = bond_image(cell_, 2.0 * max_radius_ + 0.46);
    residues();
    links();
    return unlinked_;
  }

 private:
  std::string_view text(const std::vector<std::uint32_t>& col, std::size_t a) const {
    return a < col.size() ? trimmed(sys_.text_or_empty(col[a])) : std::string_view{};
  }
  void add(std::uint32_t a, std::uint32_t b) {
    if (a != b) out_.emplace_back(std::min(a, b), std::max(a, b));
  }
  // Squared distance at the nearest image (differences in 32-bit floats,
  // the rest in 64-bit).
  double dist2(std::uint32_t a, std::uint32_t b) const {
    const float dx = pos_[b].x - pos_[a].x, dy = pos_[b].y - pos_[a].y, dz = pos_[b].z - pos_[a].z;
    Vec3d d{dx, dy, dz};
    if (image_.images()) d = image_.apply(d);
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  }
  // Within bonding distance: the two covalent radii plus 0.45 Å at most.
  bool near(std::uint32_t a, std::uint32_t b) const {
    if (pos_.empty()) return false;
    const double bound = radius_[a] + radius_[b] + 0.45;
    return bound * bound >= dist2(a, b);
  }

  // Symbol classes: the elements bonds are told by, the rest, and a name
  // no table knows (an atom, bonded by distance, never taken for an ion).
  enum Sym : std::uint8_t { kH, kC, kN, kO, kS, kP, kOther, kUnknown };

  void symbols() {
    radius_.resize(n_);
    sym_.resize(n_);
    // By (element, name, residue name) id and whether the atom is its
    // residue's only one (what atom_symbol reads): files repeat a handful.
    using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool>;
    std::map<Key, std::tuple<double, Sym, Ionic>> memo;
    ionic_.resize(n_);
    auto id = [](const std::vector<std::uint32_t>& col, std::size_t a) {
      return a < col.size() ? col[a] : 0xffffffffu;
    };
    for (std::size_t a = 0; a < n_; ++a) {
      const bool lone = (a == 0 || !same_residue(sys_, a, a - 1)) &&
                        (a + 1 >= n_ || !same_residue(sys_, a, a + 1));
      const auto key = std::tuple{id(sys_.atoms.element, a), id(sys_.atoms.name, a),
                                  id(sys_.atoms.resname, a), lone};
      auto it = memo.find(key);
      if (it == memo.end()) {
        const std::string s = atom_symbol(sys_, a);
        Sym c = s == kUnknownElement ? kUnknown : kOther;
        for (auto [t, v] : {std::pair{"H", kH}, {"C", kC}, {"N", kN}, {"O", kO}, {"S", kS},
                            {"P", kP}})
          if (s == t) c = v;
        it = memo.emplace(key, std::tuple{covalent_radius(s), c, ionic_of(s)}).first;
      }
      radius_[a] = std::get<0>(it->second);
      sym_[a] = std::get<1>(it->second);
      ionic_[a] = std::get<2>(it->second);
      max_radius_ = std::max(max_radius_, radius_[a]);
    }
    // A Drude particle, lone pair or virtual site is neither hydrogen nor
    // oxygen, though its name may read so (a water's OM): it holds no slot
    // of a residue, is no water's O and no hydrogen's partner, and by
    // distance goes to its nearest atom alone, so that it stays in the
    // molecule of the atom it sits on.
    site_.assign(n_, 0);
    for (std::size_t a = 0; a < n_; ++a)
      if (massless_site(sys_, a)) site_[a] = 1, sym_[a] = kOther;
  }

  // Atoms of the elements that stand as ions (alkali and alkaline-earth
  // metals, halogens): two of them in contact form no bond (a Na+ Cl- pair).
  // `metal` for the metals, which no such pair lacks.
  enum Ionic : std::uint8_t { kNotIonic, kHalide, kMetalIon };
  Ionic ionic_of(const std::string& s) const {
    for (std::string_view m : {"LI", "NA", "K", "RB", "CS", "MG", "CA", "SR", "BA"})
      if (s == m) return kMetalIon;
    for (std::string_view h : {"F", "CL", "BR", "I"})
      if (s == h) return kHalide;
    return kNotIonic;
  }
  bool ion_pair(std::uint32_t a, std::uint32_t b) const {
    return ionic_[a] != kNotIonic && ionic_[b] != kNotIonic &&
           (ionic_[a] == kMetalIon || ionic_[b] == kMetalIon);
  }
  bool hydrogen(std::size_t a) const { return sym_[a] == kH; }

  // A lone atom of an element no chain or ligand is built of (an ion):
  // its symbol, or its element text (calcium named CA), says so.
  bool ion(std::uint32_t b, std::uint32_t e) const {
    if (e - b != 1) return false;
    if (sym_[b] == kOther) return true;
    return text(sys_.atoms.element, b).size() > 1;
  }

  // Slot of a name in a template, memoised by (template, name id).
  std::uint8_t slot(std::size_t t, std::size_t a) {
    const std::uint32_t id = a < sys_.atoms.name.size() ? sys_.atoms.name[a] : 0xffffffffu;
    const std::uint64_t key = (std::uint64_t{t} << 32) | id;
    auto it = slot_memo_.find(key);
    if (it != slot_memo_.end()) return it->second;
    const Template& T = templates()[t];
    auto s = T.slot_of.find(table_name(text(sys_.atoms.name, a)));
    const std::uint8_t v = s == T.slot_of.end() ? kNoSlot : s->second;
    slot_memo_.emplace(key, v);
    return v;
  }
  const std::vector<std::uint8_t>& h_slots(std::size_t t, std::size_t a) {
    const std::uint32_t id = a < sys_.atoms.name.size() ? sys_.atoms.name[a] : 0xffffffffu;
    const std::uint64_t key = (std::uint64_t{t} << 32) | id;
    auto it = h_memo_.find(key);
    if (it == h_memo_.end())
      it = h_memo_
               .emplace(key, residue_hydrogen_partner_slots(templates()[t],
                                                    table_name(text(sys_.atoms.name, a))))
               .first;
    return it->second;
  }

  // The atoms of one copy where the residue [b, e) is two or more copies of
  // one list of names (of two atoms or more) one after another; else all.
  std::uint32_t copy_size(std::uint32_t b, std::uint32_t e) const {
    const auto& name = sys_.atoms.name;
    if (e > name.size() || e - b < 4) return e - b;
    std::uint32_t size = 1;
    while (b + size < e && name[b + size] != name[b]) ++size;
    if (size < 2 || size == e - b || (e - b) % size != 0) return e - b;
    for (std::uint32_t a = b + size; a < e; ++a)
      if (name[a] != name[b + (a - b) % size]) return e - b;
    return size;
  }

  void residues() {
    const std::vector<std::uint32_t> residue = system_residue_index(sys_);
    open_.assign(n_, 0);
    partner_ok_.assign(n_, 1);
    std::unordered_map<std::uint32_t, std::size_t> tmpl_of_resname;
    std::vector<std::uint32_t> at;  // atom of each slot in the residue
    std::vector<std::uint8_t> n_hydrogens;
    std::uint32_t group = 0;
    for (std::uint32_t b = 0, e = 0; b < n_; b = e) {
      for (e = b + 1; e < n_ && residue[e] == residue[b];) ++e;
      ResidueInfo R;
      R.first = b;
      R.end = e;
      const std::uint32_t res_id = b < sys_.atoms.resname.size() ? sys_.atoms.resname[b] : 0;
      auto it = tmpl_of_resname.find(res_id);
      if (it == tmpl_of_resname.end())
        it = tmpl_of_resname
                 .emplace(res_id, residue_template_of(text(sys_.atoms.resname, b)))
                 .first;
      R.tmpl = it->second;
      R.group = group++;
      if (R.tmpl == kWaterTemplate) {
        water(b, e);
        residues_.push_back(R);
        continue;
      }
      // Each copy of a residue that several copies share (a structure's
      // copies merged by residue number, as gemmi writes a tiled box) is
      // read as a residue of its own.
      const std::uint32_t size = copy_size(b, e);
      for (std::uint32_t c = b; c < e; c += size) {
        R.first = c;
        R.end = c + size;
        if (R.tmpl == kNoTemplate) {
          // An ion is bonded only where the file lists it.
          const bool lone = ion(c, c + size);
          for (std::uint32_t a = c; a < c + size; ++a) {
            open_[a] = !lone;
            partner_ok_[a] = !lone;
          }
        } else {
          templated(R, at, n_hydrogens);
        }
        residues_.push_back(R);
      }
    }
    for (std::uint32_t a = 0; a < n_; ++a)
      if (site_[a]) partner_ok_[a] = 0;
  }

  // Whether the atom's name is one water models give a site.
  bool site_name(std::uint32_t a) {
    const std::uint32_t id = a < sys_.atoms.name.size() ? sys_.atoms.name[a] : 0xffffffffu;
    auto it = site_named_.find(id);
    if (it == site_named_.end())
      it = site_named_.emplace(id, is_water_site_name(text(sys_.atoms.name, a))).first;
    return it->second;
  }

  // A water residue: a lone O takes every H; several waters are split by
  // the shared rule (water_sites.hpp): their layout, else, where positions
  // are given, each H with its nearest O within a water's reach, at most two
  // to an O.
  void water(std::uint32_t b, std::uint32_t e) {
    std::vector<std::uint32_t>& oxygens = oxygens_;
    oxygens.clear();
    std::vector<std::uint8_t>& site = water_site_;
    site.assign(e - b, 0);
    // A water model's site name is a site where the residue holds its O,
    // whatever element a column gives it (MW written as O).
    bool named_oxygen = false;
    for (std::uint32_t a = b; a < e; ++a) {
      partner_ok_[a] = 0;
      if (sym_[a] == kO && !site_[a] && !site_name(a)) named_oxygen = true;
    }
    for (std::uint32_t a = b; a < e; ++a) {
      if (named_oxygen && !site_[a] && site_name(a)) site_[a] = 1, sym_[a] = kOther;
      site[a - b] = site_[a] || water_site_atom(sys_, a);  // a massless_site too
      if (sym_[a] == kO && !site[a - b]) oxygens.push_back(a);
    }
    if (oxygens.empty()) return;
    // An extra site (TIP4P's MW, TIP5P's lone pairs) is its water's
    // without a bond; an H is bonded to its O.
    auto take = [&](std::uint32_t a, std::uint32_t o) {
      if (hydrogen(a) && !site[a - b]) add(a, o);
      else joins_.emplace_back(std::min(a, o), std::max(a, o));
    };
    if (oxygens.size() == 1) {
      for (std::uint32_t a = b; a < e; ++a)
        if (a != oxygens[0]) take(a, oxygens[0]);
      return;
    }
    // A site is what weighs nothing, or, without masses, any atom but an O or H.
    std::vector<WaterPart> parts;
    parts.reserve(e - b);
    for (std::uint32_t a = b; a < e; ++a)
      parts.push_back(site[a - b]     ? WaterPart::Site
                      : sym_[a] == kO ? WaterPart::Oxygen
                      : hydrogen(a) ? WaterPart::Hydrogen
                      : a >= sys_.atoms.mass.size() || sys_.atoms.mass[a] == 0.0f
                          ? WaterPart::Site
                          : WaterPart::Other);
    if (const auto laid = water_layout(parts)) {
      for (std::uint32_t a = b; a < e; ++a)
        if (parts[a - b] != WaterPart::Oxygen && (*laid)[a - b] != kNoWaterOxygen)
          take(a, b + (*laid)[a - b]);
      return;
    }
    if (pos_.empty()) return;
    // By position, at the nearest image of the cell: each H and site with
    // its nearest O, found in a grid of them where they are many.
    std::vector<WaterContact> contacts;
    for (std::uint32_t a = b; a < e; ++a) {
      if (parts[a - b] != WaterPart::Hydrogen && parts[a - b] != WaterPart::Site) continue;
      auto consider = [&](std::uint32_t o) {
        const double d2 = dist2(a, o);
        if (d2 <= kWaterReach * kWaterReach) contacts.push_back({d2, a - b, o - b});
      };
      if (oxygens.size() > 16) {
        if (!oxygen_grid_)
          oxygen_grid_.emplace(pos_, oxygens, image_.images() ? &cell_ : nullptr,
                               kWaterReach + 0.01);
        oxygen_grid_->for_each(pos_[a], consider);
      } else {
        for (std::uint32_t o : oxygens) consider(o);
      }
    }
    oxygen_grid_.reset();
    const std::vector<std::uint32_t> pair = water_pairs(parts, std::move(contacts));
    for (std::uint32_t a = b; a < e; ++a)
      if (parts[a - b] != WaterPart::Oxygen && pair[a - b] != kNoWaterOxygen)
        take(a, b + pair[a - b]);
  }

  // The name the ribose's 2'-hydroxyl hydrogen goes by where that name
  // alone would put it on C2': CHARMM's H2' (beside C2''s H2''), GROMACS
  // charmm27's H2'1 (beside H2'2) and GROMOS's united-atom H2' (no H1', no
  // HO2'); none elsewhere (H2' and H2'1 are C2''s, as AMBER names them).
  std::string_view ribose_hydroxyl(const ResidueInfo& R, const std::vector<std::uint32_t>& at,
                                   const Template& T) const {
    const auto o2 = T.slot_of.find("O2'");
    if (o2 == T.slot_of.end() || at[o2->second] == UINT32_MAX) return {};
    bool h2pp = false, h22 = false, h2 = false, other = false;
    for (std::uint32_t a = R.first; a < R.end; ++a) {
      if (!hydrogen(a)) continue;
      const std::string n = table_name(text(sys_.atoms.name, a));
      h2pp = h2pp || n == "H2''";
      h22 = h22 || n == "H2'2";
      h2 = h2 || n == "H2'";
      other = other || n == "H1'" || n == "HO2'" || n == "HO'2" || n == "H2'1";
    }
    if (h2pp) return "H2'";
    if (h22) return "H2'1";
    return h2 && !other ? "H2'" : "";
  }

  void templated(ResidueInfo& R, std::vector<std::uint32_t>& at,
                 std::vector<std::uint8_t>& n_hydrogens) {
    const Template& T = templates()[R.tmpl];
    at.assign(T.slots.size(), UINT32_MAX);
    for (std::uint32_t a = R.first; a < R.end; ++a) {
      if (hydrogen(a)) continue;
      const std::uint8_t s = site_[a] ? kNoSlot : slot(R.tmpl, a);
      if (s == kNoSlot || at[s] != UINT32_MAX) {
        open_[a] = 1;  // a name the table does not know, or met twice
        continue;
      }
      at[s] = a;
    }
    for (auto [x, y] : T.bonds)
      if (at[x] != UINT32_MAX && at[y] != UINT32_MAX) add(at[x], at[y]);
    n_hydrogens.assign(T.slots.size(), 0);
    const std::string_view hydroxyl =
        T.kind == ResidueKind::Nucleic ? ribose_hydroxyl(R, at, T) : std::string_view{};
    for (std::uint32_t a = R.first; a < R.end; ++a) {
      if (!hydrogen(a)) continue;
      std::uint8_t to = kNoSlot;
      for (std::uint8_t s : h_slots(R.tmpl, a))
        if (at[s] != UINT32_MAX) {
          to = s;
          break;
        }
      if (!hydroxyl.empty() && table_name(text(sys_.atoms.name, a)) == hydroxyl)
        to = T.slot_of.at("O2'");
      if (to == kNoSlot) {
        open_[a] = 1;
        continue;
      }
      add(a, at[to]);
      ++n_hydrogens[to];
    }
    auto slot_atom = [&](std::string_view name) {
      auto it = T.slot_of.find(std::string(name));
      return it == T.slot_of.end() ? UINT32_MAX : at[it->second];
    };
    auto slot_hydrogens = [&](std::string_view name) {
      auto it = T.slot_of.find(std::string(name));
      return it == T.slot_of.end() ? 0 : n_hydrogens[it->second];
    };
    const std::string_view res = templates()[R.tmpl].name;
    if (T.kind == ResidueKind::Amino || T.kind == ResidueKind::Cap) {
      if (res != "ACE") R.head = slot_atom("N");
      if (res != "NME" && res != "NHE" && res != "NH2") R.tail = slot_atom("C");
      // An amine (two or three hydrogens on N) starts a chain; a second
      // terminal O on C, or CHARMM's C-terminal cap, ends one.
      R.head_end = T.kind == ResidueKind::Amino &&
                   (slot_hydrogens("N") >= 2 || slot_atom("CY") != UINT32_MAX);
      R.tail_end = slot_atom("OXT") != UINT32_MAX || slot_atom("NT") != UINT32_MAX;
      if (res == "CYS") sulfurs_.push_back(slot_atom("SG"));
    } else if (T.kind == ResidueKind::Nucleic) {
      R.head = slot_atom("P");
      R.tail = slot_atom("O3'");
      R.head_end = slot_hydrogens("O5'") > 0;
      R.tail_end = slot_hydrogens("O3'") > 0;
    }
  }

  std::string_view chain_key(const std::vector<std::uint32_t>& col, std::uint32_t a) const {
    return text(col, a);
  }

  // Residues of a chain: the tail of one to the head of the next, unless a
  // TER record lies between or the atoms say an end. Where the atoms have
  // positions, only within bonding distance (a chain's pieces either side
  // of a missing loop, or a mask's residues, are apart), first those next
  // to each other in the file (of one chain or across a change of chain or
  // segment), then each tail left unlinked to the nearest head left unlinked
  // of its chain and segment, wherever that residue stands in the file (a
  // file whose residues are out of order). Without positions, by file order
  // and the names alone, never across a change of chain or segment. The
  // copies of a residue link to those of the next within bonding distance;
  // without positions, copy to copy where both residues hold as many.
  void links() {
    const std::size_t n = residues_.size();
    tail_linked_.assign(n, 0);
    head_linked_.assign(n, 0);
    std::vector<std::pair<std::size_t, std::size_t>> apart;  // names link them, distance not
    auto group_end = [&](std::size_t k) {
      while (++k < n && residues_[k].group == residues_[k - 1].group) {
      }
      return k;
    };
    for (std::size_t g = 0, h = group_end(0); h < n;) {
      const std::size_t next = group_end(h);
      // Copies share their residue's name: a residue no table names links none.
      if (residues_[g].tmpl != kNoTemplate && residues_[h].tmpl != kNoTemplate)
        for (std::size_t a = g; a < h; ++a)
          for (std::size_t b = h; b < next; ++b) {
            const bool copies = h - g == next - h && a - g == b - h;
            if (!linkable(a, b) || (pos_.empty() && !copies)) continue;
            const ResidueInfo &A = residues_[a], &B = residues_[b];
            if (pos_.empty() ? same_chain(A, B) : near(A.tail, B.head)) {
              add(A.tail, B.head);
              tail_linked_[a] = head_linked_[b] = 1;
            } else if (copies && same_chain(A, B)) {
              apart.emplace_back(a, b);
            }
          }
      g = h;
      h = next;
    }
    if (pos_.empty()) return;
    link_out_of_order();
    for (auto [a, b] : apart)
      if (!tail_linked_[a] && !head_linked_[b]) {
        unlinked_ = Bond{residues_[a].tail, residues_[b].head};
        break;
      }
  }

  // Whether the tail of residue a may link to the head of residue b: amino
  // acids (and caps) or nucleotides both, each holding its end, neither
  // said an end, and no TER record after a.
  bool linkable(std::size_t a, std::size_t b) const {
    const ResidueInfo &A = residues_[a], &B = residues_[b];
    if (A.tmpl == kNoTemplate || B.tmpl == kNoTemplate) return false;
    const ResidueKind ka = templates()[A.tmpl].kind, kb = templates()[B.tmpl].kind;
    const bool amino = (ka == ResidueKind::Amino || ka == ResidueKind::Cap) &&
                       (kb == ResidueKind::Amino || kb == ResidueKind::Cap);
    const bool nucleic = ka == ResidueKind::Nucleic && kb == ResidueKind::Nucleic;
    if (!(amino || nucleic) || A.tail == UINT32_MAX || B.head == UINT32_MAX) return false;
    if (A.tail_end || B.head_end) return false;
    return !ter_after(A);
  }
  bool ter_after(const ResidueInfo& R) const {
    return std::binary_search(sys_.ter_after.begin(), sys_.ter_after.end(), R.end - 1);
  }
  bool same_chain(const ResidueInfo& A, const ResidueInfo& B) const {
    return chain_key(sys_.atoms.chain, A.first) == chain_key(sys_.atoms.chain, B.first) &&
           chain_key(sys_.atoms.segid, A.first) == chain_key(sys_.atoms.segid, B.first);
  }

  // The tails no residue next in the file took, each to the nearest head
  // within bonding distance (at the nearest image) that none took, of its
  // chain and segment, found in a grid of those heads; nearest pairs first,
  // one head to a tail. A head just after a TER record starts a chain.
  void link_out_of_order() {
    const std::size_t n = residues_.size();
    std::vector<std::size_t> tails;
    std::vector<std::uint32_t> heads;
    std::unordered_map<std::uint32_t, std::size_t> residue_of_head;
    double tail_radius = 0.0, head_radius = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const ResidueInfo& R = residues_[r];
      if (R.tmpl == kNoTemplate) continue;
      const ResidueKind k = templates()[R.tmpl].kind;
      if (k != ResidueKind::Amino && k != ResidueKind::Cap && k != ResidueKind::Nucleic) continue;
      if (!tail_linked_[r] && R.tail != UINT32_MAX && !R.tail_end && !ter_after(R)) {
        tails.push_back(r);
        tail_radius = std::max(tail_radius, radius_[R.tail]);
      }
      const bool after_ter = r > 0 && residues_[r - 1].end == R.first && ter_after(residues_[r - 1]);
      if (!head_linked_[r] && R.head != UINT32_MAX && !R.head_end && !after_ter) {
        heads.push_back(R.head);
        residue_of_head.emplace(R.head, r);
        head_radius = std::max(head_radius, radius_[R.head]);
      }
    }
    if (tails.empty() || heads.empty()) return;
    const Reach reach(pos_, heads, image_.images() ? &cell_ : nullptr,
                      tail_radius + head_radius + 0.45 + 0.01);
    struct Candidate {
      double d2;
      std::size_t a, b;
      bool operator<(const Candidate& o) const {
        return std::tie(d2, a, b) < std::tie(o.d2, o.a, o.b);
      }
    };
    std::vector<Candidate> found;
    for (std::size_t a : tails) {
      const ResidueInfo& A = residues_[a];
      reach.for_each(pos_[A.tail], [&](std::uint32_t head) {
        const std::size_t b = residue_of_head.at(head);
        if (b == a || !linkable(a, b) || !same_chain(A, residues_[b]) || !near(A.tail, head))
          return;
        found.push_back({dist2(A.tail, head), a, b});
      });
    }
    std::sort(found.begin(), found.end());
    for (const Candidate& c : found) {
      if (tail_linked_[c.a] || head_linked_[c.b]) continue;
      add(residues_[c.a].tail, residues_[c.b].head);
      tail_linked_[c.a] = head_linked_[c.b] = 1;
    }
  }

  // Distances: the atoms no table names (a ligand's, a residue's of another
  // name, a name a residue does not know) with every heavy atom of a chain
  // or ligand within bonding distance (a hydrogen with the nearest one
  // alone), and the disulfides of cysteines.
  void geometry() {
    if (pos_.empty()) return;
    const bool any_open = std::ranges::any_of(open_, [](std::uint8_t o) { return o != 0; });
    if (!any_open && sulfurs_.size() < 2) return;
    std::vector<std::uint32_t> index;
    double rmax = 0.0;
    for (std::uint32_t a = 0; a < n_; ++a)
      if (partner_ok_[a] && !hydrogen(a)) {
        index.push_back(a);
        rmax = std::max(rmax, radius_[a]);
      }
    if (index.empty()) return;
    double rquery = covalent_radius("H");
    for (std::uint32_t a = 0; a < n_; ++a)
      if (open_[a]) rquery = std::max(rquery, radius_[a]);
    // Padded so that the inclusive bound is never cut by the search radius.
    const Reach reach(pos_, index, image_.images() ? &cell_ : nullptr,
                      rmax + std::max(rmax, rquery) + 0.45 + 0.01);
    for (std::uint32_t a = 0; a < n_; ++a) {
      if (!open_[a]) continue;
      std::uint32_t best = UINT32_MAX;
      double best_d2 = std::numeric_limits<double>::infinity();
      reach.for_each(pos_[a], [&](std::uint32_t i) {
        if (i == a || ion_pair(a, i) || !near(a, i)) return;
        if (!hydrogen(a) && !site_[a]) {
          add(a, i);
          return;
        }
        const double d2 = dist2(a, i);
        if (d2 < best_d2 || (d2 == best_d2 && i < best)) best_d2 = d2, best = i;
      });
      if ((hydrogen(a) || site_[a]) && best != UINT32_MAX) add(a, best);
    }
    // A thiol's SG (one that carries a hydrogen, listed, named or by
    // distance) is no disulfide's.
    std::vector<std::uint8_t> sulfur(n_, 0);
    for (std::uint32_t s : sulfurs_)
      if (s != UINT32_MAX) sulfur[s] = 1;
    const std::vector<Bond>& listed = sys_.bonds;
    for (const std::vector<Bond>* list : {&std::as_const(out_), &listed})
      for (const auto& [a, b] : *list)
        if (a < n_ && b < n_ && (sulfur[a] || sulfur[b]) && (hydrogen(a) || hydrogen(b)))
          sulfur[a] = sulfur[b] = 0;
    for (std::uint32_t s : sulfurs_) {
      if (s == UINT32_MAX || !sulfur[s]) continue;
      reach.for_each(pos_[s], [&](std::uint32_t i) {
        if (i != s && sulfur[i] && near(s, i)) add(s, i);
      });
    }
  }

  // The atoms of `index` in a grid, found around a point. In a cell, every
  // point is taken into the cell, and those within the cutoff of a face
  // have their images beyond it too, so that a query finds each atom within
  // the cutoff at its nearest image (the cell is more than a cutoff thick).
  class Reach {
   public:
    Reach(std::span<const Float4> pos, std::span<const std::uint32_t> index,
          const FrameBox* cell, double cutoff) {
      if (cell) {
        if (auto m = box_cell_matrices(box_along_axes(*cell))) cell_ = *m;
      }
      if (!cell_) {
        cells_.build(pos, index, {0.0f, 0.0f, 0.0f}, static_cast<float>(cutoff));
        atom_.assign(index.begin(), index.end());
        return;
      }
      const Vec3d reach = fractions_of_distance(*cell_, cutoff);
      for (std::uint32_t a : index) {
        if (!finite(pos[a])) continue;  // no finite distance reaches it
        const Vec3d f = inside(pos[a]);
        int lo[3], hi[3];
        for (int i = 0; i < 3; ++i) {
          lo[i] = f[i] > 1.0 - reach[i] ? -1 : 0;
          hi[i] = f[i] < reach[i] ? 1 : 0;
        }
        for (int x = lo[0]; x <= hi[0]; ++x)
          for (int y = lo[1]; y <= hi[1]; ++y)
            for (int z = lo[2]; z <= hi[2]; ++z) {
              points_.push_back(place({f[0] + x, f[1] + y, f[2] + z}));
              atom_.push_back(a);
            }
      }
      std::vector<std::uint32_t> all(points_.size());
      for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<std::uint32_t>(k);
      cells_.build(points_, all, {0.0f, 0.0f, 0.0f}, static_cast<float>(cutoff));
    }

    // Calls f(atom) for every atom within the cutoff of p (and maybe more;
    // an atom may come more than once).
    template <class F>
    void for_each(const Float4& p, F&& f) const {
      if (!finite(p)) return;
      const Float4 q = cell_ ? place(inside(p)) : p;
      cells_.for_each_range(q, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) f(atom_[cells_.items()[k]]);
      });
    }

   private:
    static bool finite(const Float4& p) {
      return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    }
    // Fractions of p in the cell, each in [0, 1).
    Vec3d inside(const Float4& p) const {
      const auto& g = cell_->h_inv;
      Vec3d f;
      for (int i = 0; i < 3; ++i) {
        f[i] = double(p.x) * g[0][i] + double(p.y) * g[1][i] + double(p.z) * g[2][i];
        f[i] -= std::floor(f[i]);
        if (!(f[i] < 1.0)) f[i] = 0.0;
      }
      return f;
    }
    Float4 place(const Vec3d& f) const {
      const auto& h = cell_->h;
      Float4 r{0.0f, 0.0f, 0.0f, 1.0f};
      r.x = static_cast<float>(f[0] * h[0][0] + f[1] * h[1][0] + f[2] * h[2][0]);
      r.y = static_cast<float>(f[0] * h[0][1] + f[1] * h[1][1] + f[2] * h[2][1]);
      r.z = static_cast<float>(f[0] * h[0][2] + f[1] * h[1][2] + f[2] * h[2][2]);
      return r;
    }

    std::optional<CellMatrices> cell_;
    CellList cells_;
    std::vector<Float4> points_;
    std::vector<std::uint32_t> atom_;  // of each point
  };

  const System& sys_;
  const std::size_t n_;
  const std::span<const Float4> pos_;
  const FrameBox cell_;
  MinimumImage image_;  // none without a cell
  double max_radius_ = 0.0;
  std::vector<double> radius_;
  std::vector<Sym> sym_;
  std::vector<std::uint8_t> open_;        // bonded by distance
  std::vector<std::uint8_t> partner_ok_;  // may be bonded by distance (not water, not an ion)
  std::vector<std::uint8_t> site_;        // of no element and no mass
  std::vector<Ionic> ionic_;
  std::unordered_map<std::uint32_t, bool> site_named_;  // by name id: a water's site name
  std::vector<ResidueInfo> residues_;
  std::vector<std::uint8_t> tail_linked_, head_linked_;  // of each residue
  std::optional<Bond> unlinked_;  // the first link the names make and distance does not
  std::vector<std::uint32_t> sulfurs_;  // cysteines' SG
  std::vector<std::uint32_t> oxygens_;  // scratch: a water residue's
  std::vector<std::uint8_t> water_site_;  // scratch: its sites
  std::optional<Reach> oxygen_grid_;     // scratch: of those oxygens
  std::unordered_map<std::uint64_t, std::uint8_t> slot_memo_;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> h_memo_;
  std::vector<Bond> out_;
  std::vector<Bond> joins_;
};

}  // namespace

std::string atom_symbol(const System& sys, std::size_t atom) {
  std::string e = system_atom_element_upper(sys, atom);
  if (e.size() == 1 && std::string_view("CHNOPS").find(e[0]) != std::string_view::npos) return e;
  if (auto known = element_lookup_symbol(e)) return *known == "D" ? "H" : ascii_upper(*known);
  auto text = [&](const std::vector<std::uint32_t>& col) {
    return atom < col.size() ? trimmed(sys.text_or_empty(col[atom])) : std::string_view{};
  };
  const std::string_view name = text(sys.atoms.name);
  if (name.empty()) return {};
  const bool lone = (atom == 0 || !same_residue(sys, atom, atom - 1)) &&
                    (atom + 1 >= sys.n_atoms() || !same_residue(sys, atom, atom + 1));
  const auto guess = guess_element(name, text(sys.atoms.resname), lone);
  // A name without a letter: its first character stands for itself.
  if (!guess)
    return ascii_upper(name.substr(0, std::min(name.size(), utf8_length(static_cast<unsigned char>(name[0])))));
  return ascii_upper(*guess);
}

double covalent_radius(std::string_view s) { return covalent_radius_of_element(s).value_or(0.77); }

bool system_bonds_complete(const System& sys) { return !sys.bonds.empty() && !sys.bonds_partial; }

FrameBox system_positions0_box(const System& sys) {
  if (!sys.positions0_cell) return FrameBox::none();
  return FrameBox::triclinic(*sys.positions0_cell);
}

std::vector<Bond> system_implied_bonds(const System& sys, std::span<const Float4> positions,
                                       const FrameBox& cell) {
  if (system_bonds_complete(sys)) return {};
  return ImpliedBonds(sys, positions, cell).run();
}

std::vector<Bond> system_implied_bonds(const System& sys, std::span<const Float4> positions) {
  return system_implied_bonds(sys, positions, system_positions0_box(sys));
}

std::optional<Bond> system_unlinked_chain_pair(const System& sys,
                                               std::span<const Float4> positions,
                                               const FrameBox& cell) {
  if (system_bonds_complete(sys)) return std::nullopt;
  return ImpliedBonds(sys, positions, cell).unlinked_chain_pair();
}

std::vector<Bond> system_all_bonds(const System& sys, std::span<const Float4> positions) {
  return system_all_bonds(sys, positions, system_positions0_box(sys));
}

std::vector<Bond> system_all_bonds(const System& sys, std::span<const Float4> positions,
                                   const FrameBox& cell) {
  std::vector<Bond> implied = system_implied_bonds(sys, positions, cell);
  std::vector<Bond> out;
  out.reserve(sys.bonds.size() + implied.size());
  std::merge(sys.bonds.begin(), sys.bonds.end(), implied.begin(), implied.end(),
             std::back_inserter(out));
  return out;
}

namespace {

// Whether an atom may be a site that joins a molecule without a bond: of
// no mass, or named as a water model's site. Names are looked up once each.
class SiteCandidates {
 public:
  explicit SiteCandidates(const System& sys) : sys_(sys), named_(sys.strings.size(), -1) {}
  bool operator()(std::size_t a) {
    if (a < sys_.atoms.mass.size() && sys_.atoms.mass[a] == 0.0f) return true;
    if (a >= sys_.atoms.name.size()) return false;
    const std::uint32_t id = sys_.atoms.name[a];
    if (id >= named_.size()) return is_water_site_name(sys_.text_or_empty(id));
    if (named_[id] < 0) named_[id] = is_water_site_name(sys_.text_or_empty(id)) ? 1 : 0;
    return named_[id] == 1;
  }

 private:
  const System& sys_;
  std::vector<std::int8_t> named_;
};

// Each site no bond joins (`unjoined`) goes with an atom of its residue:
// its Drude host by name, else the nearest atom before it that is no site,
// else the first after; a residue of sites alone (a coarse-grained
// residue's beads, which neither names nor covalent distances bond) is one
// molecule.
void join_unplaced_sites(const System& sys, std::span<const std::uint8_t> unjoined,
                         std::span<const std::uint8_t> site, std::vector<Bond>& out) {
  const std::size_t n = sys.n_atoms();
  const std::vector<std::uint32_t> residue = system_residue_index(sys);
  auto name = [&](std::size_t a) {
    return a < sys.atoms.name.size() ? unicode_trim(sys.text_or_empty(sys.atoms.name[a]))
                                     : std::string_view{};
  };
  for (std::size_t b = 0, e = 0; b < n; b = e) {
    bool any = false, hosts = false;
    for (e = b; e < n && residue[e] == residue[b]; ++e) {
      any = any || unjoined[e];
      hosts = hosts || !site[e];
    }
    if (!any) continue;
    const std::string_view resname =
        b < sys.atoms.resname.size() ? sys.text_or_empty(sys.atoms.resname[b]) : std::string_view{};
    std::size_t first_site = e;
    for (std::size_t a = b; a < e; ++a) {
      if (!unjoined[a]) continue;
      std::size_t to = e;
      if (!hosts) {
        if (first_site == e) first_site = a;
        to = first_site;
      } else {
        if (const auto host = drude_host_name(name(a))) {
          for (std::size_t j = b; j < e && to == e; ++j)
            if (!site[j] && ascii_iequals(*host, name(j))) to = j;
          for (std::size_t j = b; j < e && to == e; ++j)
            if (!site[j] && residue_names_one_atom(resname, *host, name(j))) to = j;
        }
        for (std::size_t j = a; j > b && to == e;)
          if (!site[--j]) to = j;
        for (std::size_t j = a + 1; j < e && to == e; ++j)
          if (!site[j]) to = j;
      }
      if (to != e && to != a)
        out.emplace_back(static_cast<std::uint32_t>(std::min(a, to)),
                         static_cast<std::uint32_t>(std::max(a, to)));
    }
  }
}

}  // namespace

std::vector<std::uint32_t> system_molecules(const System& sys, std::span<const Float4> positions,
                                            const FrameBox& cell) {
  const std::size_t n = sys.n_atoms();
  const bool complete = system_bonds_complete(sys);
  std::vector<std::uint8_t> bonded(n, 0);
  for (auto [i, j] : sys.bonds)
    if (i < n && j < n) bonded[i] = bonded[j] = 1;
  // Every bond listed: none other is implied, but a site no bond names (a
  // water's extra sites, as GROMACS, OpenMM and CHARMM topologies list
  // them; a Drude particle, a lone pair) still goes with the atom it sits
  // on. Without such a site, the components of the list.
  SiteCandidates candidate(sys);
  bool loose = !complete;
  for (std::size_t a = 0; a < n && !loose; ++a) loose = !bonded[a] && candidate(a);
  if (!loose) return bond_components(n, sys.bonds);

  ImpliedBonds implied(sys, positions, cell);
  std::vector<Bond> extra = implied.run();
  std::vector<Bond> joins = implied.site_joins();
  if (complete) {
    auto joins_loose_site = [&](const Bond& b) {
      return (implied.site(b.first) && !bonded[b.first]) ||
             (implied.site(b.second) && !bonded[b.second]);
    };
    std::erase_if(extra, [&](const Bond& b) { return !joins_loose_site(b); });
    std::erase_if(joins, [&](const Bond& b) { return !joins_loose_site(b); });
  }
  std::vector<Bond> all(sys.bonds.begin(), sys.bonds.end());
  all.insert(all.end(), extra.begin(), extra.end());
  all.insert(all.end(), joins.begin(), joins.end());
  // The sites nothing joins yet (no positions, none within reach) go with
  // an atom of their residue.
  std::vector<std::uint8_t> joined(n, 0), site(n, 0), unjoined(n, 0);
  for (auto [i, j] : all)
    if (i < n && j < n) joined[i] = joined[j] = 1;
  bool any = false;
  for (std::size_t a = 0; a < n; ++a) {
    site[a] = implied.site(a);
    unjoined[a] = site[a] && !joined[a];
    any = any || unjoined[a];
  }
  if (any) join_unplaced_sites(sys, unjoined, site, all);
  return bond_components(n, all);
}

std::vector<std::uint32_t> system_molecules(const System& sys, std::span<const Float4> positions) {
  return system_molecules(sys, positions, system_positions0_box(sys));
}

std::vector<std::uint32_t> bond_components(std::size_t n, std::span<const Bond> bonds) {
  std::vector<std::uint32_t> parent(n);
  for (std::size_t k = 0; k < n; ++k) parent[k] = static_cast<std::uint32_t>(k);
  for (auto [i, j] : bonds) {
    if (i >= n || j >= n) continue;
    std::uint32_t ri = find_root(parent, i), rj = find_root(parent, j);
    if (ri != rj) parent[rj] = ri;
  }
  std::vector<std::uint32_t> id_of_root(n, 0);
  std::vector<std::uint32_t> ids(n);
  std::uint32_t next = 1;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t r = find_root(parent, static_cast<std::uint32_t>(k));
    if (id_of_root[r] == 0) id_of_root[r] = next++;
    ids[k] = id_of_root[r];
  }
  return ids;
}

bool massless_site(const System& sys, std::size_t atom) {
  return atom < sys.atoms.mass.size() && sys.atoms.mass[atom] == 0.0f &&
         atom < sys.atoms.element.size() &&
         trimmed(sys.text_or_empty(sys.atoms.element[atom])).empty();
}

BondAdjacency bond_adjacency(std::size_t n, std::span<const Bond> bonds) {
  BondAdjacency g;
  g.offsets.assign(n + 1, 0);
  for (auto [i, j] : bonds)
    if (i < n && j < n) ++g.offsets[i + 1], ++g.offsets[j + 1];
  for (std::size_t k = 0; k < n; ++k) g.offsets[k + 1] += g.offsets[k];
  g.partners.assign(g.offsets[n], 0);
  std::vector<std::uint32_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (auto [i, j] : bonds)
    if (i < n && j < n) {
      g.partners[fill[i]++] = j;
      g.partners[fill[j]++] = i;
    }
  return g;
}

}  // namespace sylo::core
