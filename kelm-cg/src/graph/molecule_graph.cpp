/*
 * Builds molecule graphs from SMILES text or from lists of elements and bonds, and finds their
 * small rings. For SMILES, SmilesParser fills flat atom and bond lists, implicit hydrogens follow
 * from the bond orders, and check_chemistry tests valences and the Kekule form; only then is the
 * largest fragment copied into a graph, with its hydrogens as atoms of their own. For structure
 * atoms the bonds start out single, and coordinates, when given, turn flat six-rings of carbon and
 * nitrogen aromatic. Both paths mark ring atoms once the bonds are in. Bad SMILES comes back as an
 * error string, while bond pairs with out-of-range indices are dropped.
 */
#include "kelm/cg/graph/molecule_graph.hpp"

#include "kelm/cg/base/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>

#include "kelm/common/unicode_text.hpp"

namespace kelm::cg {

// Grows the two incidence lists in step with atoms_, so an atom's index is valid in all three. The
// returned index is the atom's position and is what add_bond expects.
std::uint32_t MoleculeGraph::add_atom(GraphAtom atom) {
  atoms_.push_back(std::move(atom));
  as_first_.emplace_back();
  as_second_.emplace_back();
  return static_cast<std::uint32_t>(atoms_.size() - 1);
}

std::uint32_t MoleculeGraph::add_bond(std::uint32_t first, std::uint32_t second, BondOrder order) {
  const auto idx = static_cast<std::uint32_t>(bonds_.size());
  bonds_.push_back({first, second, order});
  // Both atoms must have been added before, as the indices are not checked. A bond from an atom to
  // itself is listed once, so incident_bonds does not report it twice.
  as_first_[first].push_back(idx);
  if (second != first) as_second_[second].push_back(idx);
  return idx;
}

std::vector<std::uint32_t> MoleculeGraph::incident_bonds(std::uint32_t atom) const {
  // Newest bonds come first, those where the atom is the first end before those where it is the
  // second. Bonds 0:(0,1), 1:(0,2), 2:(3,0) give 1, 0, 2 for atom 0. The ring search visits
  // neighbours in this order, so changing it changes the atom order inside the rings found.
  std::vector<std::uint32_t> out(as_first_[atom].rbegin(), as_first_[atom].rend());
  out.insert(out.end(), as_second_[atom].rbegin(), as_second_[atom].rend());
  return out;
}

std::vector<std::uint32_t> MoleculeGraph::neighbors(std::uint32_t atom) const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t b : incident_bonds(atom))
    out.push_back(bonds_[b].first == atom ? bonds_[b].second : bonds_[b].first);
  return out;
}

std::string element_symbol_for_number(std::uint8_t number) {
  switch (number) {
    case 1:
      return "H";
    case 6:
      return "C";
    case 7:
      return "N";
    case 8:
      return "O";
    case 9:
      return "F";
    case 15:
      return "P";
    case 16:
      return "S";
    case 17:
      return "Cl";
    case 35:
      return "Br";
    case 53:
      return "I";
    default:
      // Covers fewer elements than the SMILES parser reads: selenium, 34, becomes "X" here, while
      // the graph atom still keeps its number in `element`.
      return "X";
  }
}

std::uint8_t element_atomic_number(std::string_view element) {
  element = common::unicode_trim(element);
  std::string key;
  for (char c : element)
    key.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  // The two-letter symbols must be tried before the length check, which turns any other longer
  // text into 0, the value for an unknown element.
  if (key == "CL") return 17;
  if (key == "BR") return 35;
  if (key.size() != 1) return 0;
  switch (key[0]) {
    case 'C':
      return 6;
    case 'F':
      return 9;
    case 'H':
      return 1;
    case 'I':
      return 53;
    case 'N':
      return 7;
    case 'O':
      return 8;
    case 'P':
      return 15;
    case 'S':
      return 16;
    default:
      return 0;
  }
}

// --- SMILES ---------------------------------------------------------------

namespace {

// The position in this table is the atomic number, so entries must not be moved. Slot 0 is empty
// because 0 stands for the wildcard atom.
constexpr std::string_view kElements[] = {
    "",   "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si",
    "P",  "S",  "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu",
    "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru",
    "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr",
    "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",
    "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac",
    "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Rf",
    "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og",
};

int number_of_symbol(std::string_view s) {
  // Starting at 1 keeps the empty slot from matching. The comparison is case-sensitive, so callers
  // raise the first letter of aromatic symbols beforehand.
  for (std::size_t z = 1; z < std::size(kElements); ++z)
    if (kElements[z] == s) return static_cast<int>(z);
  return -1;
}

struct SmilesAtom {
  // 0 is the wildcard '*', which gets no implicit hydrogens and has no valence row.
  std::uint8_t z = 0;
  std::int8_t charge = 0;
  std::uint32_t hcount = 0;  // bracket hydrogens
  bool bracket = false;
  bool aromatic = false;
  std::size_t pos = 0;  // where the atom is written
};

struct SmilesBond {
  std::uint32_t a, b;
  char symbol;  // 0 when none was written
};

// Reads the text once from left to right, keeping the atom the next one bonds to (prev_, -1 at the
// start and after '.'), a bond symbol waiting for its second atom (pending_) and a stack of branch
// points. In "C(=O)N" the '(' pushes atom 0, the O is bonded to it with '=', the ')' restores atom
// 0 and the N is bonded there. One object parses one string, which must outlive it, and atoms_ and
// bonds_ are complete only after parse() succeeds.
class SmilesParser {
 public:
  explicit SmilesParser(std::string_view s) : s_(s) {}

  std::expected<void, std::string> parse() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '(') {
        if (prev_ < 0) return fail("branch without a preceding atom");
        branches_.push_back(prev_);
        ++pos_;
      } else if (c == ')') {
        if (branches_.empty()) return fail("unmatched ')'");
        if (pending_) return fail("bond without a following atom");
        prev_ = branches_.back();
        branches_.pop_back();
        ++pos_;
      } else if (std::string_view("-=#$:/\\").find(c) != std::string_view::npos) {
        if (pending_ || prev_ < 0) return fail(std::string("unexpected bond '") + c + "'");
        pending_ = c;
        ++pos_;
      } else if (c == '.') {
        // Open ring numbers are not checked here, so they may close across the dot: "C1.C1" bonds
        // the two carbons.
        if (pending_ || prev_ < 0 || !branches_.empty()) return fail("unexpected '.'");
        prev_ = -1;
        ++pos_;
        if (pos_ == s_.size()) return fail("'.' without a following atom");
      } else if ((c >= '0' && c <= '9') || c == '%') {
        if (auto r = ring_closure(); !r) return r;
      } else if (c == '[') {
        if (auto r = bracket_atom(); !r) return r;
      } else {
        if (auto r = organic_atom(); !r) return r;
      }
    }
    if (!branches_.empty()) return fail("unclosed branch");
    if (pending_) return fail("bond without a following atom");
    // Runs at the very end because a ring number may be closed anywhere later in the text. The
    // difference of addresses gives the ring number for the message.
    for (const auto& r : rings_)
      if (r.open) return fail("unclosed ring bond " + std::to_string(&r - rings_));
    if (atoms_.empty()) return fail("no atoms");
    return {};
  }

  std::vector<SmilesAtom> atoms_;
  std::vector<SmilesBond> bonds_;

 private:
  struct RingSlot {
    bool open = false;
    std::uint32_t atom = 0;
    char symbol = 0;
  };

  std::unexpected<std::string> fail(const std::string& what) const { return fail_at(pos_, what); }
  static std::unexpected<std::string> fail_at(std::size_t pos, const std::string& what) {
    return std::unexpected(what + " at position " + std::to_string(pos));
  }

  // Key of the bond between two atoms, either way round.
  static std::uint64_t bond_key(std::uint32_t a, std::uint32_t b) {
    // The smaller index goes into the high half, so (5,2) and (2,5) give the same key.
    return std::uint64_t{std::min(a, b)} << 32 | std::max(a, b);
  }

  void add_atom(SmilesAtom a, std::size_t written_at) {
    const auto idx = static_cast<std::uint32_t>(atoms_.size());
    a.pos = written_at;
    atoms_.push_back(a);
    // No bond is made for the first atom of a fragment. parse() refuses a bond symbol while prev_
    // is negative, so clearing pending_ below loses nothing in that case.
    if (prev_ >= 0) {
      bonds_.push_back({static_cast<std::uint32_t>(prev_), idx, pending_});
      bond_keys_.insert(bond_key(static_cast<std::uint32_t>(prev_), idx));
    }
    pending_ = 0;
    prev_ = static_cast<int>(idx);
  }

  std::expected<void, std::string> ring_closure() {
    if (prev_ < 0) return fail("ring bond without a preceding atom");
    std::size_t num = 0;
    if (s_[pos_] == '%') {
      if (pos_ + 2 >= s_.size() || !isdigit(s_[pos_ + 1]) || !isdigit(s_[pos_ + 2]))
        return fail("'%' needs two digits");
      num = static_cast<std::size_t>((s_[pos_ + 1] - '0') * 10 + (s_[pos_ + 2] - '0'));
      pos_ += 3;
    } else {
      num = static_cast<std::size_t>(s_[pos_] - '0');
      ++pos_;
    }
    // The number is at most 99, from one digit or from '%' and two, so it fits the hundred slots.
    // The first use opens the slot and the second closes it, after which the number can be used
    // again.
    RingSlot& slot = rings_[num];
    const auto here = static_cast<std::uint32_t>(prev_);
    if (!slot.open) {
      slot = {true, here, pending_};
    } else {
      if (slot.atom == here) return fail("ring bond to the same atom");
      // The symbol may be written at either end, or at both if they agree: "C=1CCCCC1" and
      // "C=1CCCCC=1" pass, while "C=1CCCCC#1" fails.
      if (slot.symbol && pending_ && slot.symbol != pending_)
        return fail("conflicting ring bond orders");
      // The key set also holds chain bonds, so "C1C1" is refused: its two atoms are already
      // joined.
      if (!bond_keys_.insert(bond_key(slot.atom, here)).second)
        return fail("ring bond " + std::to_string(num) + " duplicates a bond");
      bonds_.push_back({slot.atom, here, pending_ ? pending_ : slot.symbol});
      slot.open = false;
    }
    pending_ = 0;
    return {};
  }

  std::expected<void, std::string> organic_atom() {
    SmilesAtom a;
    const std::size_t start = pos_;
    const char c = s_[pos_];
    std::string_view two = s_.substr(pos_, 2);
    // Tried before the single letters; otherwise "Cl" would be read as carbon followed by a stray
    // 'l'.
    if (two == "Cl" || two == "Br") {
      a.z = two == "Cl" ? 17 : 35;
      pos_ += 2;
    } else {
      switch (c) {
        case '*':
          a.z = 0;
          break;
        case 'B':
          a.z = 5;
          break;
        case 'C':
          a.z = 6;
          break;
        case 'N':
          a.z = 7;
          break;
        case 'O':
          a.z = 8;
          break;
        case 'P':
          a.z = 15;
          break;
        case 'S':
          a.z = 16;
          break;
        case 'F':
          a.z = 9;
          break;
        case 'I':
          a.z = 53;
          break;
        case 'b':
          a.z = 5;
          a.aromatic = true;
          break;
        case 'c':
          a.z = 6;
          a.aromatic = true;
          break;
        case 'n':
          a.z = 7;
          a.aromatic = true;
          break;
        case 'o':
          a.z = 8;
          a.aromatic = true;
          break;
        case 'p':
          a.z = 15;
          a.aromatic = true;
          break;
        case 's':
          a.z = 16;
          a.aromatic = true;
          break;
        default:
          return fail("unexpected character '" + kelm::common::unicode_char_at(s_, pos_) + "'");
      }
      ++pos_;
    }
    add_atom(a, start);
    return {};
  }

  // Inside the brackets: isotope (at most three digits), element, chirality,
  // hydrogen count (one digit), charge (within +-15), atom class (a 31-bit
  // number). Positions in messages are those of the offending field.
  std::expected<void, std::string> bracket_atom() {
    const std::size_t open = pos_;
    const std::size_t close = s_.find(']', pos_);
    if (close == std::string_view::npos) return fail("unclosed '['");
    std::string_view in = s_.substr(pos_ + 1, close - pos_ - 1);
    // Turns an index inside the brackets into a position in the whole text. While fields are read
    // pos_ stays on the '[', so fail() points there and fail_at() is used where a field has its
    // own position.
    const auto at = [&](std::size_t k) { return open + 1 + k; };
    std::size_t i = 0;
    auto digit = [&](std::size_t k) { return k < in.size() && in[k] >= '0' && in[k] <= '9'; };
    while (digit(i)) ++i;  // isotope: not kept
    if (i > 3) return fail_at(at(0), "isotope of more than three digits");
    SmilesAtom a;
    a.bracket = true;
    if (i < in.size() && in[i] == '*') {
      ++i;
    } else if (i < in.size() && in[i] >= 'a' && in[i] <= 'z') {
      // Two-letter symbols come first, or "se" would match 's' and leave the 'e' behind as
      // unexpected text.
      static constexpr std::string_view kAromatic[] = {"se", "as", "te", "b", "c",
                                                       "n",  "o",  "p",  "s"};
      bool found = false;
      for (std::string_view sym : kAromatic)
        if (in.substr(i, sym.size()) == sym) {
          std::string up(sym);
          up[0] = static_cast<char>(up[0] - 'a' + 'A');
          a.z = static_cast<std::uint8_t>(number_of_symbol(up));
          a.aromatic = true;
          i += sym.size();
          found = true;
          break;
        }
      if (!found) return fail("unknown aromatic element in bracket atom");
    } else if (i < in.size() && in[i] >= 'A' && in[i] <= 'Z') {
      int z = -1;
      // A two-letter symbol wins over a one-letter one, so "Sc" is scandium and not sulfur. In
      // "[CH4]" the 'H' is upper case, so the carbon is taken alone and the count is left for the
      // hydrogen step.
      if (i + 1 < in.size() && in[i + 1] >= 'a' && in[i + 1] <= 'z')
        z = number_of_symbol(in.substr(i, 2));
      if (z > 0) {
        i += 2;
      } else {
        z = number_of_symbol(in.substr(i, 1));
        if (z < 0) return fail("unknown element in bracket atom");
        ++i;
      }
      a.z = static_cast<std::uint8_t>(z);
    } else {
      return fail("bracket atom without an element");
    }
    if (i < in.size() && in[i] == '@') {  // chirality: not kept
      ++i;
      if (i < in.size() && in[i] == '@') {
        ++i;
      } else {
        static constexpr std::string_view kClasses[] = {"TH", "AL", "SP", "TB", "OH"};
        for (std::string_view cls : kClasses)
          if (in.substr(i, 2) == cls) {
            i += 2;
            while (digit(i)) ++i;
            break;
          }
      }
    }
    // By now the element is consumed, so an 'H' here is a count: "[NH4+]" yields nitrogen, four
    // hydrogens and charge +1. A bracket without 'H' keeps zero, since bracket atoms get no
    // implicit hydrogens.
    if (i < in.size() && in[i] == 'H') {
      ++i;
      a.hcount = 1;
      if (digit(i)) {
        if (digit(i + 1)) return fail_at(at(i), "hydrogen count of more than one digit");
        a.hcount = static_cast<std::uint32_t>(in[i++] - '0');
      }
    }
    if (i < in.size() && (in[i] == '+' || in[i] == '-')) {
      const char sign = in[i++];
      int q = 1;
      if (digit(i)) {
        // Digits stop being read once q reaches 100, which keeps the int from overflowing; the
        // range check below rejects such values anyway. Both "+2" and "++" give 2.
        q = 0;
        while (digit(i) && q < 100) q = q * 10 + (in[i++] - '0');
      } else {
        while (i < in.size() && in[i] == sign) ++q, ++i;
      }
      if (q > 15) return fail("formal charge out of range");
      a.charge = static_cast<std::int8_t>(sign == '+' ? q : -q);
    }
    if (i < in.size() && in[i] == ':') {  // atom class: not kept
      const std::size_t from = ++i;
      if (!digit(i)) return fail("atom class without digits");
      // The loop stops as soon as the limit is passed, so n stays far below what 64 bits hold,
      // however many digits are written.
      std::uint64_t n = 0;
      while (digit(i) && n <= kMaxAtomClass) n = n * 10 + static_cast<std::uint64_t>(in[i++] - '0');
      if (n > kMaxAtomClass) return fail_at(at(from), "atom-map number above 2147483647");
    }
    if (i != in.size()) {
      // Moves from the '[' to the first character that no field consumed, so the message points at
      // it.
      pos_ += 1 + i;
      return fail("unexpected text in bracket atom");
    }
    pos_ = close + 1;
    add_atom(a, open);
    return {};
  }

  static constexpr std::uint64_t kMaxAtomClass = 2147483647;

  static bool isdigit(char c) { return c >= '0' && c <= '9'; }

  std::string_view s_;
  std::size_t pos_ = 0;
  int prev_ = -1;
  char pending_ = 0;
  std::vector<int> branches_;
  RingSlot rings_[100];
  std::unordered_set<std::uint64_t> bond_keys_;
};

BondOrder order_of(const SmilesBond& b, const std::vector<SmilesAtom>& atoms) {
  switch (b.symbol) {
    case '=':
      return BondOrder::Double;
    case '#':
      return BondOrder::Triple;
    case ':':
      return BondOrder::Aromatic;
    case '-':
      return BondOrder::Single;  // written single, as between the rings of biphenyl
    default:
      // With no order written, two aromatic atoms share an aromatic bond and other pairs a single
      // one, so "c1ccccc1" gets six aromatic bonds. The direction marks '/' and '\' carry no order
      // and end up here as well.
      return (atoms[b.a].aromatic && atoms[b.b].aromatic) ? BondOrder::Aromatic : BondOrder::Single;
  }
}

// Implicit hydrogens of an organic-subset atom: the smallest normal valence
// not below its bond-order sum, else none. An aromatic atom counts its
// aromatic bonds as one, adds one for the ring electron of b, c, n and p, and
// takes its lowest valence only. `sum` is the bond-order sum so counted.
std::uint32_t implicit_hydrogens(const SmilesAtom& a, int sum) {
  if (a.bracket || a.z == 0 || a.z == 1) return 0;
  int valences[3] = {0, 0, 0};
  switch (a.z) {
    case 5:
      valences[0] = 3;
      break;
    case 6:
      valences[0] = 4;
      break;
    case 7:
    case 15:
      valences[0] = 3;
      valences[1] = 5;
      break;
    case 8:
      valences[0] = 2;
      break;
    case 16:
      valences[0] = 2;
      valences[1] = 4;
      valences[2] = 6;
      break;
    default:
      valences[0] = 1;
      break;
  }
  if (a.aromatic) {
    // A benzene carbon has sum 2, raised to 3, and gets 4 - 3 = 1 hydrogen. A pyridine nitrogen
    // gets 3 - 3 = 0, and a thiophene sulfur, which is not raised, 2 - 2 = 0.
    if (a.z != 8 && a.z != 16) ++sum;
    return valences[0] >= sum ? static_cast<std::uint32_t>(valences[0] - sum) : 0;
  }
  // The valences stand in rising order, so the first that fits is the smallest: sulfur with sum 3
  // takes 4 and gets one hydrogen. Zeros are unused slots.
  for (int v : valences)
    if (v != 0 && v >= sum) return static_cast<std::uint32_t>(v - sum);
  return 0;
}

// --- what an element can hold ---------------------------------------------
//
// Valence limits follow RDKit's model (its verdicts are stored by
// tests/python/reference/make_smiles_reference.py): for the main-group
// elements below, the most bonds plus hydrogens an atom may carry at each
// formal charge from -3 to +3; -1 leaves it open. An atom never carries a
// positive charge above its valence electrons; beyond +-3 a cation keeps one
// bond per valence electron left and an anion stands alone. Other elements
// (metals, noble gases) are not limited.

struct ValenceRow {
  std::uint8_t z;
  int electrons;
  int limit[7];  // formal charge -3 .. +3
};

constexpr ValenceRow kValence[] = {
    {1, 1, {2, -1, 2, 1, -1, -1, -1}},  {5, 3, {2, 3, 4, 3, 2, -1, 0}},
    {6, 4, {1, 2, 3, 4, 3, 2, -1}},     {7, 5, {0, 1, 2, 3, 4, 3, 2}},
    {8, 6, {-1, 0, 1, 2, 3, 4, 3}},     {9, 7, {-1, -1, 0, 1, 2, 3, 4}},
    {14, 4, {1, 6, 5, 4, 3, -1, -1}},   {15, 5, {2, 3, 6, 5, 4, 3, -1}},
    {16, 6, {3, 4, 5, 6, 5, 4, 3}},     {17, 7, {-1, -1, 0, 1, 6, 5, 4}},
    {33, 5, {2, 3, 6, 5, 4, 3, -1}},    {34, 6, {3, 4, 5, 6, 5, 4, 3}},
    {35, 7, {-1, -1, 0, 1, 6, 5, 4}},   {52, 6, {1, 6, 5, 6, 5, 4, 3}},
    {53, 7, {-1, 1, 6, 5, 6, 5, 4}},
};

const ValenceRow* valence_row(std::uint8_t z) {
  for (const auto& r : kValence)
    if (r.z == z) return &r;
  // No row means the element is not limited, and callers must skip the atom.
  return nullptr;
}

constexpr int kOpen = -1;

int valence_limit(const ValenceRow& r, int charge) {
  // Charge -3 is slot 0. Nitrogen at +1 reads slot 4, which allows the four bonds of ammonium.
  if (charge >= -3 && charge <= 3) return r.limit[charge + 3];
  // check_chemistry has already refused charges above the electron count, so the difference cannot
  // go negative there.
  return charge > 0 ? r.electrons - charge : 0;
}

// The lowest valence at a charge: that of the element with as many valence
// electrons. An aromatic atom below it takes a double bond in the Kekule form.
int lowest_valence(const ValenceRow& r, int charge) {
  const int e = r.electrons - charge;
  // Neutral nitrogen has 5 electrons and gives 8 - 5 = 3; at +1 it has 4 left and gives 4, like
  // carbon.
  return e <= 4 ? e : std::max(8 - e, 0);
}

int bond_valence(BondOrder o) {
  // An aromatic bond counts as one. The double bond an atom takes in the Kekule form is added
  // later, from its partner in `mate`.
  return o == BondOrder::Double ? 2 : o == BondOrder::Triple ? 3 : 1;
}

// A perfect matching of the atoms of one aromatic system (sorted atom
// numbers) over the aromatic bonds between them: Edmonds' augmenting paths
// with blossoms, from a greedy start. Writes partners into `mate` (by atom
// number) and returns the first atom left without one, if any.
template <class Adjacency>
std::optional<std::uint32_t> match_aromatic_system(const std::vector<std::uint32_t>& members,
                                                   const Adjacency& adj,
                                                   const std::vector<char>& wants,
                                                   std::vector<std::int64_t>& mate) {
  // The work is done on indices 0 to m - 1 into `members`, and the lookup is a binary search, so
  // `members` must be sorted and must hold each wanting atom reachable from it.
  const int m = static_cast<int>(members.size());
  const auto local = [&](std::uint32_t atom) {
    return static_cast<int>(std::lower_bound(members.begin(), members.end(), atom) -
                            members.begin());
  };
  std::vector<std::vector<int>> g(members.size());
  for (int v = 0; v < m; ++v)
    for (const auto& e : adj[members[v]])
      if (wants[e.to] && e.order == BondOrder::Aromatic) g[v].push_back(local(e.to));
  std::vector<int> match(members.size(), -1);
  // The greedy pass pairs most simple systems outright; the costly search below then runs just for
  // atoms still alone.
  for (int v = 0; v < m; ++v)
    if (match[v] < 0)
      for (int w : g[v])
        if (match[w] < 0) {
          match[v] = w, match[w] = v;
          break;
        }
  // `parent` leads back along the search tree, `base` names the vertex that stands for a
  // contracted odd cycle, and `used` marks vertices already put in the queue.
  std::vector<int> parent(members.size()), base(members.size()), queue;
  std::vector<char> used(members.size()), blossom(members.size()), on_path(members.size());
  const auto common_base = [&](int a, int b) {
    // Marks the bases from `a` back to the root, then climbs from `b` until it meets one of them:
    // the lowest vertex the two tree paths share.
    std::fill(on_path.begin(), on_path.end(), 0);
    for (;;) {
      a = base[a];
      on_path[a] = 1;
      if (match[a] < 0) break;
      a = parent[match[a]];
    }
    for (;;) {
      b = base[b];
      if (on_path[b]) return b;
      b = parent[match[b]];
    }
  };
  const auto mark = [&](int v, int b, int child) {
    // Flags the bases on one side of the odd cycle and points parents across the edge that closed
    // it, so that a later path can run round the cycle in either direction. It is called once for
    // each side.
    while (base[v] != b) {
      blossom[base[v]] = blossom[base[match[v]]] = 1;
      parent[v] = child;
      child = match[v];
      v = parent[match[v]];
    }
  };
  // The unmatched end of an augmenting path from `root`, or -1.
  const auto find_path = [&](int root) {
    std::fill(used.begin(), used.end(), 0);
    std::fill(parent.begin(), parent.end(), -1);
    for (int i = 0; i < m; ++i) base[i] = i;
    used[root] = 1;
    queue.assign(1, root);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const int v = queue[head];
      for (int to : g[v]) {
        // Edges inside one contracted cycle and the edge to the vertex's own partner cannot extend
        // an alternating path.
        if (base[v] == base[to] || match[v] == to) continue;
        // `to` is itself at an even distance from the root, so this edge closes an odd cycle,
        // which is contracted to its common base.
        if (to == root || (match[to] >= 0 && parent[match[to]] >= 0)) {
          const int b = common_base(v, to);
          std::fill(blossom.begin(), blossom.end(), 0);
          mark(v, b, to);
          mark(to, b, v);
          for (int i = 0; i < m; ++i)
            if (blossom[base[i]]) {
              base[i] = b;
              // Vertices that lay at odd distance become reachable at even distance through the
              // cycle, so their edges must now be searched too.
              if (!used[i]) {
                used[i] = 1;
                queue.push_back(i);
              }
            }
        } else if (parent[to] < 0) {
          parent[to] = v;
          // A free vertex ends the path. Otherwise the search goes on from its partner, since tree
          // paths alternate between unmatched and matched edges.
          if (match[to] < 0) return to;
          used[match[to]] = 1;
          queue.push_back(match[to]);
        }
      }
    }
    return -1;
  };
  bool perfect = m % 2 == 0;  // an odd count has no perfect matching
  for (int v = 0; v < m && perfect; ++v) {
    if (match[v] >= 0) continue;
    int end = find_path(v);
    perfect = end >= 0;
    // Walks back from the free end and swaps matched and unmatched edges. On a path r, x, y, end
    // with x and y paired, the result is end with y and x with r: one pair more, with no earlier
    // atom losing its place.
    while (end >= 0) {
      const int pv = parent[end], next = match[pv];
      match[end] = pv, match[pv] = end;
      end = next;
    }
  }
  // An odd count or a failed search leaves at least one atom unmatched here, so `mate` is written
  // only for a complete matching.
  for (int v = 0; v < m; ++v)
    if (match[v] < 0) return members[v];
  for (int v = 0; v < m; ++v) mate[members[v]] = members[match[v]];
  return std::nullopt;
}

// Every atom within what its element holds, and every aromatic system with a
// Kekule form. `hydrogens` are the bracket and implicit hydrogens per atom.
std::expected<void, std::string> check_chemistry(const std::vector<SmilesAtom>& atoms,
                                                 const std::vector<SmilesBond>& bonds,
                                                 const std::vector<std::uint32_t>& hydrogens) {
  // The order of the steps counts. Bond sums come first, the nitrogen rewrite then changes charges
  // and sums, the charge check guards the valence helpers, the Kekule matching uses the rewritten
  // values, and the final limit test needs the partners it found.
  const std::size_t n = atoms.size();
  const auto fail_at = [&](std::size_t atom, const std::string& what) {
    return std::unexpected(what + " at position " + std::to_string(atoms[atom].pos));
  };
  struct Edge {
    std::uint32_t to = 0;
    BondOrder order = BondOrder::Single;
    char symbol = 0;
  };
  // Bonds by atom, both ways round, in one block.
  struct Adjacency {
    std::vector<std::uint32_t> start;
    std::vector<Edge> edges;
    std::span<const Edge> operator[](std::size_t atom) const {
      return {edges.data() + start[atom], edges.data() + start[atom + 1]};
    }
  } adj;
  // Counts are stored one slot ahead, so the running sum turns them into offsets: the edges of
  // atom i lie from start[i] up to start[i + 1].
  adj.start.assign(n + 1, 0);
  for (const auto& b : bonds) ++adj.start[b.a + 1], ++adj.start[b.b + 1];
  for (std::size_t i = 0; i < n; ++i) adj.start[i + 1] += adj.start[i];
  adj.edges.resize(adj.start[n]);
  {
    // A copy of the offsets serves as write cursors, one per atom, leaving `start` intact for
    // lookups.
    std::vector<std::uint32_t> fill(adj.start.begin(), adj.start.end() - 1);
    for (const auto& b : bonds) {
      const BondOrder o = order_of(b, atoms);
      adj.edges[fill[b.a]++] = {b.b, o, b.symbol};
      adj.edges[fill[b.b]++] = {b.a, o, b.symbol};
    }
  }
  // Working copies: the nitrogen rewrite changes these alone, and the graph built later keeps the
  // charges as written.
  std::vector<int> charge(n), sum(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    charge[i] = atoms[i].charge;
    for (const Edge& e : adj[i]) sum[i] += bond_valence(e.order);
    sum[i] += static_cast<int>(hydrogens[i]);
  }
  const auto takes_double = [&](std::size_t i) {  // b, c, n, p keep one bond for the ring
    const std::uint8_t z = atoms[i].z;
    return atoms[i].aromatic && (z == 5 || z == 6 || z == 7 || z == 15);
  };
  // Nitrogen written neutral with five bonds (nitro, N-oxide, azide) is read
  // charge-separated: N+ and its terminal O- or N-, the bond one lower.
  // Hydrogens it was given to fill a valence do not count.
  for (std::size_t i = 0; i < n; ++i) {
    if (atoms[i].z != 7 || charge[i] != 0) continue;
    // "CN(=O)=O" gives 1 + 2 + 2 = 5 and is rewritten, leaving the nitrogen at +1 with sum 4 and
    // one oxygen at -1 with sum 1. A nitrogen whose written bonds sum to 4 is given one hydrogen
    // to reach 5; taking it off again keeps it out.
    const int written = sum[i] - static_cast<int>(hydrogens[i] - atoms[i].hcount);
    if (written + (takes_double(i) ? 1 : 0) != 5) continue;
    for (const Edge& e : adj[i]) {
      const SmilesAtom& t = atoms[e.to];
      const bool oxide = t.z == 8 && e.order == BondOrder::Double;
      const bool azide = t.z == 7 && e.order == BondOrder::Triple;
      // The partner must be neutral, without hydrogens and bonded to this nitrogen alone. One
      // partner is enough, hence the break after the change.
      if (!(oxide || azide) || charge[e.to] != 0 || adj[e.to].size() != 1 || hydrogens[e.to] != 0)
        continue;
      charge[i] = 1, --sum[i];
      charge[e.to] = -1, --sum[e.to];
      break;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const ValenceRow* r = valence_row(atoms[i].z);
    if (!r) continue;
    if (charge[i] > r->electrons)
      return fail_at(i, fmt::format("{} cannot carry a charge of {:+d}", kElements[atoms[i].z],
                                    charge[i]));
  }

  // Kekule form: the aromatic atoms that want a double bond are matched in
  // pairs over aromatic bonds. A system next to a wildcard is left open.
  std::vector<char> wants(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!atoms[i].aromatic) continue;
    const ValenceRow* r = valence_row(atoms[i].z);
    // An atom wants a double bond if its bonds fall short of its lowest valence. Benzene carbon
    // has 4 - 3 = 1 and pyridine nitrogen 3 - 2 = 1, so both do; the nitrogen of "[nH]" has 3 - 3
    // = 0 and does not.
    if (r && lowest_valence(*r, charge[i]) - sum[i] >= 1) wants[i] = 1;
  }
  std::vector<std::int64_t> mate(n, -1);
  std::vector<char> seen(n, 0);
  for (std::size_t s = 0; s < n; ++s) {
    if (!wants[s] || seen[s]) continue;
    std::vector<std::uint32_t> members{static_cast<std::uint32_t>(s)};
    seen[s] = 1;
    bool open = false;
    // `members` grows while it is walked, so the loop goes by index and reads the size afresh each
    // time.
    for (std::size_t k = 0; k < members.size(); ++k)
      for (const Edge& e : adj[members[k]]) {
        // An unwritten bond to a wildcard leaves it unknown whether the atom needs a partner
        // inside the system, so no matching is demanded.
        if (atoms[e.to].z == 0 && e.symbol == 0) open = true;
        if (wants[e.to] && e.order == BondOrder::Aromatic && !seen[e.to]) {
          seen[e.to] = 1;
          members.push_back(e.to);
        }
      }
    if (open) {
      for (std::uint32_t m : members) wants[m] = 0;
      continue;
    }
    // match_aromatic_system finds atoms by binary search and depends on this order.
    std::sort(members.begin(), members.end());
    if (auto left = match_aromatic_system(members, adj, wants, mate); left)
      return fail_at(*left, "cannot kekulize the aromatic system");
  }
  for (std::size_t i = 0; i < n; ++i) {
    const ValenceRow* r = valence_row(atoms[i].z);
    if (!r) continue;
    // A matched atom has one bond more than its sum: benzene carbon has 3 + 1 = 4, just within
    // carbon's limit.
    const int v = sum[i] + (mate[i] >= 0 ? 1 : 0);
    int limit = valence_limit(*r, charge[i]);
    // Halogen oxides written neutral (chlorate, perchlorate, periodate)
    if (charge[i] == 0 && r->electrons == 7 && atoms[i].z != 9 && v % 2 == 1 && !adj[i].empty() &&
        std::all_of(adj[i].begin(), adj[i].end(),
                    [&](const Edge& e) { return atoms[e.to].z == 8; }))
      limit = std::max(limit, 7);
    // The open marker is -1, so it must be ruled out before comparing, or each atom with an open
    // limit would fail.
    if (limit != kOpen && v > limit)
      return fail_at(i, fmt::format("{} holds {} bonds and hydrogens, more than the {} its element "
                                    "holds at charge {:+d}",
                                    kElements[atoms[i].z], v, limit, charge[i]));
  }
  return {};
}

}  // namespace

std::expected<std::size_t, std::string> smiles_atom_count(std::string_view smiles) {
  SmilesParser p(smiles);
  if (auto r = p.parse(); !r) return std::unexpected(cg_err_smiles_parse(r.error()));
  // Counts atoms as written, over all fragments and without implicit hydrogens: "CCO.Cl" gives 4.
  // Only the syntax is checked, so text accepted here can still be refused by
  // molecule_graph_from_smiles.
  return p.atoms_.size();
}

std::expected<MoleculeGraph, std::string> molecule_graph_from_smiles(std::string_view smiles) {
  SmilesParser p(smiles);
  if (auto r = p.parse(); !r) return std::unexpected(cg_err_smiles_parse(r.error()));
  const auto& atoms = p.atoms_;
  const auto& bonds = p.bonds_;
  const std::size_t n = atoms.size();

  // Aromatic bonds add one here, which is the sum implicit_hydrogens expects; it adds the ring
  // electron itself.
  std::vector<int> order_sum(n, 0);
  for (const auto& b : bonds) {
    int v = 1;
    switch (order_of(b, atoms)) {
      case BondOrder::Double:
        v = 2;
        break;
      case BondOrder::Triple:
        v = 3;
        break;
      default:
        break;
    }
    order_sum[b.a] += v;
    order_sum[b.b] += v;
  }
  std::vector<std::uint32_t> hydrogens(n, 0);
  // Wildcards and written hydrogen atoms keep a count of zero.
  for (std::size_t i = 0; i < n; ++i)
    if (atoms[i].z >= 2)
      hydrogens[i] = atoms[i].hcount + implicit_hydrogens(atoms[i], order_sum[i]);
  if (auto c = check_chemistry(atoms, bonds, hydrogens); !c)
    return std::unexpected(cg_err_smiles_parse(c.error()));

  // Fragments by connectivity; keep the largest, hydrogens counted, the
  // later one on a tie.
  std::vector<std::uint32_t> root(n);
  for (std::size_t i = 0; i < n; ++i) root[i] = static_cast<std::uint32_t>(i);
  auto find = [&](std::uint32_t x) {
    while (root[x] != x) x = root[x] = root[root[x]];
    return x;
  };
  for (const auto& b : bonds) {
    auto ra = find(b.a), rb = find(b.b);
    // The smaller index becomes the root, so a fragment's root is its first written atom and atom
    // 0 is always a root, which makes it a valid first value for `keep`.
    if (ra != rb) root[std::max(ra, rb)] = std::min(ra, rb);
  }
  std::vector<std::size_t> size(n, 0);
  // "O.CC" has sizes 3 and 8, so the carbons are kept. The >= below lets a later fragment win a
  // tie.
  for (std::size_t i = 0; i < n; ++i) size[find(static_cast<std::uint32_t>(i))] += 1 + hydrogens[i];
  std::uint32_t keep = 0;
  for (std::uint32_t i = 0; i < n; ++i)
    if (find(i) == i && size[i] >= size[keep]) keep = i;

  MoleculeGraph g;
  // Maps old atom numbers to new ones, with UINT32_MAX for atoms of dropped fragments. Kept atoms
  // stay in written order.
  std::vector<std::uint32_t> remap(n, UINT32_MAX);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (find(i) != keep) continue;
    GraphAtom ga;
    ga.symbol = element_symbol_for_number(atoms[i].z);
    // Holds the bracket count alone, although bracket and implicit hydrogens are both added as
    // atoms below.
    ga.hydrogen_count = atoms[i].hcount;
    ga.element = atoms[i].z;
    ga.formal_charge = atoms[i].charge;
    remap[i] = g.add_atom(std::move(ga));
  }
  // Testing one end is enough, because bonded atoms share a fragment and are kept or dropped
  // together.
  for (const auto& b : bonds)
    if (remap[b.a] != UINT32_MAX) g.add_bond(remap[b.a], remap[b.b], order_of(b, atoms));
  // Added hydrogens are numbered after all the kept written atoms, grouped by parent, so the
  // written atoms keep the lowest indices.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> h_bonds;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (remap[i] == UINT32_MAX) continue;
    for (std::uint32_t k = 0; k < hydrogens[i]; ++k) {
      GraphAtom h;
      h.symbol = "H";
      h.element = 1;
      h_bonds.emplace_back(remap[i], g.add_atom(std::move(h)));
    }
  }
  for (auto [parent, h] : h_bonds) g.add_bond(parent, h, BondOrder::Single);
  mark_ring_atoms(g);
  return g;
}

// --- rings -------------------------------------------------------------------

namespace {

// Depth-first search for rings of at most six atoms, by walking paths out from `start` until they
// come back to it. The graph is held by reference and must outlive the walk, and build_adjacency
// must run once before walk.
struct RingWalk {
  const MoleculeGraph& g;
  std::size_t min_size;
  std::uint32_t start = 0;
  std::vector<std::uint32_t> path;
  std::vector<bool> visited;
  std::set<std::vector<std::uint32_t>> seen;
  std::vector<Ring> rings;
  // neighbours of atom a in neighbour order: adj[offset[a] .. offset[a + 1])
  std::vector<std::uint32_t> offset{}, adj{};

  void build_adjacency() {
    const auto n = static_cast<std::uint32_t>(g.atoms().size());
    offset.assign(n + 1, 0);
    for (std::uint32_t a = 0; a < n; ++a) {
      for (std::uint32_t nb : g.neighbors(a)) adj.push_back(nb);
      offset[a + 1] = static_cast<std::uint32_t>(adj.size());
    }
  }

  void walk(std::uint32_t c) {
    for (std::uint32_t k = offset[c]; k < offset[c + 1]; ++k) {
      const std::uint32_t nb = adj[k];
      if (nb == start) {
        // min_size has to be at least 3; with 2, a single bond walked out and back would pass as a
        // ring.
        if (path.size() >= min_size) {
          std::vector<std::uint32_t> key = path;
          // A ring is met once in each direction, and the sorted atoms make both the same key. Two
          // different rings over the same atoms therefore count as one.
          std::sort(key.begin(), key.end());
          if (seen.insert(std::move(key)).second) rings.push_back(path);
        }
        continue;
      }
      // Refusing atoms below `start` means a ring is found from its lowest-numbered atom alone.
      // The size test caps the depth, and the walk does not step onto hydrogens or atoms of
      // unknown element.
      if (path.size() >= 6 || nb < start || visited[nb] || g.atoms()[nb].element < 2) continue;
      path.push_back(nb);
      visited[nb] = true;
      walk(nb);
      path.pop_back();
      visited[nb] = false;
    }
  }
};

}  // namespace

std::vector<Ring> find_rings(const MoleculeGraph& graph, std::size_t min_size) {
  RingWalk w{graph, min_size, 0, {}, {}, {}, {}};
  w.visited.assign(graph.atoms().size(), false);
  w.build_adjacency();
  for (std::uint32_t s = 0; s < graph.atoms().size(); ++s) {
    // walk() undoes its own marks on the way back, so clearing the start is all that is needed
    // before the next round.
    w.start = s;
    w.path = {s};
    w.visited[s] = true;
    w.walk(s);
    w.visited[s] = false;
  }
  return std::move(w.rings);
}

void mark_ring_atoms(MoleculeGraph& graph) {
  // Five- and six-membered rings count. Flags are set but not cleared, so a ring broken later
  // would stay marked.
  for (const Ring& r : find_rings(graph, 5))
    for (std::uint32_t a : r) graph.atoms()[a].in_ring = true;
}

// --- graphs of structure atoms ---------------------------------------------

namespace {

using F3 = std::array<float, 3>;
F3 fsub(const F3& a, const F3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float fdot(const F3& a, const F3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
F3 fcross(const F3& a, const F3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

bool joined(const MoleculeGraph& g, std::uint32_t a, std::uint32_t b) {
  for (std::uint32_t nb : g.neighbors(a))
    if (nb == b) return true;
  return false;
}

bool planar_aromatic_ring(const MoleculeGraph& g, const Ring& r, const std::vector<F3>& p) {
  if (r.size() != 6) return false;
  for (std::uint32_t a : r)
    if (g.atoms()[a].element != 6 && g.atoms()[a].element != 7) return false;
  float sum = 0.0f;
  int count = 0;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t k = i + 1; k < 6; ++k)
      if (joined(g, r[i], r[k])) {
        F3 d = fsub(p[r[k]], p[r[i]]);
        sum += std::sqrt(fdot(d, d));
        ++count;
      }
  // A plain six-ring has six joined pairs; a bond across it would make seven and rules the ring
  // out.
  if (count != 6) return false;
  const float m = sum / 6.0f;
  // The same range of mean bond length is accepted at two scales, ten to one. Written as a
  // negation, it also rejects a mean that is NaN.
  if (!((m >= 1.2f && m <= 1.48f) || (m >= 0.12f && m <= 0.148f))) return false;
  F3 normal{};
  std::size_t origin = 0;
  bool found = false;
  // Takes the first three atoms that do not lie on a line, whose cross product gives the normal of
  // the reference plane.
  for (std::size_t i = 0; i < 6 && !found; ++i)
    for (std::size_t j = i + 1; j < 6 && !found; ++j)
      for (std::size_t k = j + 1; k < 6 && !found; ++k) {
        F3 n = fcross(fsub(p[r[j]], p[r[i]]), fsub(p[r[k]], p[r[i]]));
        if (std::sqrt(fdot(n, n)) > 1.1920929e-7f) {
          normal = n;
          origin = i;
          found = true;
        }
      }
  if (!found) return false;
  const float len = std::sqrt(fdot(normal, normal));
  // A mean of 1.39 allows 0.167 off the plane. At the smaller scale 0.139 would allow just 0.017,
  // so the floor of 0.03 applies.
  const float tol = std::max(0.12f * std::fabs(m), 0.03f);
  for (std::uint32_t a : r) {
    float dist = std::fabs(fdot(fsub(p[a], p[r[origin]]), normal)) / len;
    if (!(dist <= tol)) return false;
  }
  return true;
}

}  // namespace

MoleculeGraph molecule_graph_from_atoms(
    const std::vector<std::string>& elements,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds,
    const std::vector<std::array<float, 3>>* coords) {
  MoleculeGraph g;
  for (const auto& e : elements) {
    GraphAtom a;
    a.symbol = e;
    a.element = element_atomic_number(e);
    g.add_atom(std::move(a));
  }
  const std::uint64_t n = elements.size();
  // Indices are compared as 64-bit values before being narrowed, so a huge one cannot wrap round
  // to a real atom.
  for (auto [a, b] : bonds)
    if (a < n && b < n)
      g.add_bond(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), BondOrder::Single);
  mark_ring_atoms(g);
  // Coordinates are used only with one per element; otherwise the bonds stay single, though ring
  // atoms are already marked.
  if (!coords || coords->size() != elements.size()) return g;
  for (const Ring& r : find_rings(g, 6)) {
    if (!planar_aromatic_ring(g, r, *coords)) continue;
    // Looks up the bond for each pair of ring atoms. Changing orders here is harmless to the loop,
    // since find_rings returned its own list and does not look at orders; a bond shared by fused
    // rings is simply set again.
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t k = i + 1; k < 6; ++k)
        for (std::uint32_t b : g.incident_bonds(r[i])) {
          const GraphBond& bond = g.bonds()[b];
          if ((bond.first == r[i] && bond.second == r[k]) ||
              (bond.first == r[k] && bond.second == r[i])) {
            g.bonds()[b].order = BondOrder::Aromatic;
            break;
          }
        }
  }
  return g;
}

}  // namespace kelm::cg
