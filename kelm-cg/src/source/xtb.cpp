/*
 * Turns a SMILES string into reference structures: an RDKit script run by Python, or an embedding
 * function the caller supplies, gives a first geometry, and xtb then optimizes it and runs
 * molecular dynamics on the result. run_xtb_reference drives the sequence, and the stages pass
 * their data through files in one work directory: initial.xyz, xtbopt.xyz, md.inp and mdrestart.
 * Both xtb runs get the same method and net charge. Problems up to the start of the MD run come
 * back as error strings, while a failed MD run costs no more than the trajectory.
 */
#include "kelm/cg/source/xtb.hpp"

#include "kelm/cg/base/out_dir_paths.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "kelm/common/child_process.hpp"
#include "kelm/common/unicode_text.hpp"
#include "../base/request_fields.hpp"

extern char** environ;

namespace kelm::cg {

namespace {

namespace fs = std::filesystem;

// Reads SMILES from stdin; prints the net charge, then "symbol x y z" per
// atom, or nothing when no conformer can be made. Exits with
// kNoRdkitStatus when RDKit cannot be imported.
constexpr int kNoRdkitStatus = 3;
// The literal 3 in sys.exit has to stay equal to kNoRdkitStatus, since the caller tells a missing
// RDKit by that status. EmbedMolecule returns the id of the new conformer, 0 for the first one,
// and -1 on failure. Seventeen significant digits let a double survive the trip through text
// unchanged.
constexpr const char* kEmbedScript = R"PY(
import sys
try:
    from rdkit import Chem
    from rdkit.Chem import AllChem
except ImportError as e:
    sys.stderr.write("%s\n" % e)
    sys.exit(3)
mol = Chem.MolFromSmiles(sys.stdin.read())
if mol is None:
    sys.exit(0)
mol = Chem.AddHs(mol)
params = AllChem.ETKDGv3()
params.randomSeed = int(sys.argv[1])
if AllChem.EmbedMolecule(mol, params) != 0:
    sys.exit(0)
pos = mol.GetConformer().GetPositions()
out = [str(Chem.GetFormalCharge(mol))]
for atom, p in zip(mol.GetAtoms(), pos):
    out.append("%s %.17g %.17g %.17g" % (atom.GetSymbol(), p[0], p[1], p[2]))
print("\n".join(out))
)PY";

// Writes straight to descriptor 1. The flush comes first so that text still held in the stdio
// buffer appears before this text and not after it.
void write_stdout(std::string_view text) {
  std::fflush(stdout);
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    // write may accept just part of the text, so the loop goes on with the rest; an error or a
    // zero count drops what remains without a report.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Copies the parent's environment but fixes the two OpenMP variables. The inherited entries are
// left out before the new ones are appended, because a list with two OMP_NUM_THREADS entries would
// leave it to the reader which one counts.
std::vector<std::string> xtb_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("OMP_NUM_THREADS=") || entry.starts_with("OMP_STACKSIZE=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("OMP_NUM_THREADS=1");
  env.emplace_back("OMP_STACKSIZE=2G");
  return env;
}

// The error_code overload keeps exists from throwing; a path that cannot be examined counts as
// absent.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Replaces the file at path with text, byte for byte. An empty text gives an empty file and
// success, as zero bytes asked for equal zero bytes written.
std::expected<void, std::string> write_file(const fs::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is saved here because the fclose below may overwrite it.
  const int err = ok ? 0 : errno;
  // fclose flushes the buffer, so a full disk may show up only at this point; its result decides
  // success as much as that of fwrite. It is tested first so that the file is closed even after a
  // short write.
  if (std::fclose(f) != 0 || !ok)
    return std::unexpected(std::error_code(err ? err : errno, std::generic_category()).message());
  return {};
}

}  // namespace

// Three outcomes have to be told apart: an error string when the child fails, a molecule without
// atoms when the SMILES has no conformer, and a filled molecule. Callers must therefore test
// coords as well as the expected.
std::expected<EmbeddedMolecule, std::string> cg_rdkit_embed_smiles(const std::string& smiles,
                                                                   std::uint64_t seed,
                                                                   const std::string& interpreter) {
  common::ChildRequest req;
  // RDKit seeds are 31-bit.
  req.argv = {interpreter, "-c", kEmbedScript, std::to_string(seed % 2147483648ULL)};
  req.stdin_data = smiles;
  req.timeout = std::chrono::minutes(10);
  auto run = common::child_run(req);
  if (!run)
    return std::unexpected(
        fmt::format("RDKit embedding could not start {}: {}", interpreter, run.error()));
  // This status is tested ahead of the general failure below so that the message can name the
  // interpreter that lacks RDKit.
  if (!run->timed_out && run->exit_code == kNoRdkitStatus)
    return std::unexpected(
        fmt::format("RDKit embedding needs RDKit in the Python at {}, which cannot import it ({})",
                    interpreter, common::unicode_trim(run->err)));
  if (!run->success()) {
    std::string err(common::unicode_trim(run->err));
    // A Python traceback ends with the exception itself, so the last line is the part worth
    // showing.
    if (auto nl = err.rfind('\n'); nl != std::string::npos) err = err.substr(nl + 1);
    return std::unexpected("RDKit embedding failed: " +
                           (err.empty() ? std::string("python3 did not finish") : err));
  }
  EmbeddedMolecule mol;
  std::istringstream in(run->out);
  std::string line;
  // The script prints nothing when it finds no conformer, which leaves the molecule empty here.
  if (!std::getline(in, line)) return mol;
  const std::string_view first = common::unicode_trim(line);
  if (std::from_chars(first.data(), first.data() + first.size(), mol.net_charge).ec != std::errc{})
    return mol;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string symbol;
    std::array<double, 3> xyz{};
    // One unreadable atom line discards the whole molecule, because a partial geometry would look
    // like a valid smaller one.
    if (!(ls >> symbol >> xyz[0] >> xyz[1] >> xyz[2])) return EmbeddedMolecule{};
    mol.symbols.push_back(symbol);
    mol.coords.push_back(xyz);
  }
  return mol;
}

// Starts from the defaults of XtbRunSettings and overwrites the keys that are present with a
// usable type. A value of another type, such as a string for time_ps, leaves the default in place
// without an error.
XtbRunSettings cg_resolve_xtb_settings(const common::JsonValue* xtb) {
  XtbRunSettings s;
  if (const std::string* gfn = detail::opt_string(xtb, "gfn")) s.gfn = *gfn;
  auto number = [&](std::string_view key, double& out) {
    const common::JsonValue* v = cg_json_member(xtb, key);
    if (!v) return;
    // A number may be stored as a double, an unsigned integer or a negative integer, so the three
    // are tried in turn; without the integer cases a plain 300 held as unsigned would be ignored.
    if (const double* d = std::get_if<double>(&v->storage()))
      out = *d;
    else if (const auto* u = std::get_if<std::uint64_t>(&v->storage()))
      out = static_cast<double>(*u);
    else if (const auto* n = std::get_if<common::JsonNegInt>(&v->storage()))
      out = static_cast<double>(n->value);
  };
  number("temperature_k", s.temperature_k);
  number("time_ps", s.time_ps);
  number("timestep_fs", s.timestep_fs);
  number("dump_fs", s.dump_fs);
  if (auto seed = detail::opt_u64(xtb, "seed")) s.seed = *seed;
  return s;
}

// Appends the method options for one xtb call. The name is trimmed and lower-cased first, so "
// GFN2-xTB " gives --gfn 2, and an empty name selects the force field with --gfnff. An unknown
// name is handed on after --gfn, which leaves the verdict to xtb.
void xtb_method_args(std::vector<std::string>& argv, std::string_view method) {
  std::string m(common::unicode_trim(method));
  for (char& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (m == "0" || m == "gfn0" || m == "gfn0-xtb")
    argv.insert(argv.end(), {"--gfn", "0"});
  else if (m == "1" || m == "gfn1" || m == "gfn1-xtb")
    argv.insert(argv.end(), {"--gfn", "1"});
  else if (m == "2" || m == "gfn2" || m == "gfn2-xtb")
    argv.insert(argv.end(), {"--gfn", "2"});
  else if (m == "gfnff" || m.empty())
    argv.emplace_back("--gfnff");
  else
    argv.insert(argv.end(), {"--gfn", m});
}

// Builds XYZ text in ångström: the atom count, an empty comment line, then one line per atom. The
// count comes from coords, and an atom with no symbol is written as X so that count and lines
// still agree.
std::string xtb_initial_xyz(const EmbeddedMolecule& mol) {
  std::string out = fmt::format("{}\n\n", mol.coords.size());
  for (std::size_t i = 0; i < mol.coords.size(); ++i) {
    const std::string& symbol =
        i < mol.symbols.size() && !mol.symbols[i].empty() ? mol.symbols[i] : "X";
    out += fmt::format("{} {:10.6f} {:10.6f} {:10.6f}\n", symbol, mol.coords[i][0],
                       mol.coords[i][1], mol.coords[i][2]);
  }
  return out;
}

// Time is in picoseconds, while dump and step are in femtoseconds. With restart=true xtb takes its
// start state from mdrestart, so that file has to be in the work directory before the MD run.
std::string xtb_md_input(const XtbRunSettings& s) {
  return fmt::format(
      "$md\n  temp={:.6f}\n  time={:.6f}\n  dump={:.6f}\n  step={:.6f}\n  nvt=true\n  "
      "restart=true\n$end\n",
      s.temperature_k, s.time_ps, s.dump_fs, s.timestep_fs);
}

namespace {

// Atomic masses (u) of the elements a SMILES usually holds; hydrogen as
// xtb's MD weights it. Others count as carbon: the thermostat corrects
// the start temperature within a few steps.
double md_mass(std::string_view symbol) {
  // The comparison is case-sensitive: "Cl" is found, "CL" falls through to the carbon mass.
  static constexpr std::pair<std::string_view, double> kMasses[] = {
      {"H", 4.0},      {"B", 10.811},  {"C", 12.011},  {"N", 14.007},  {"O", 15.999},
      {"F", 18.998},   {"Na", 22.990}, {"Mg", 24.305}, {"Si", 28.086}, {"P", 30.974},
      {"S", 32.06},    {"Cl", 35.45},  {"K", 39.098},  {"Ca", 40.078}, {"Br", 79.904},
      {"I", 126.904}};
  for (const auto& [s, m] : kMasses)
    if (s == symbol) return m;
  return 12.011;
}

// Unit draws from the top 53 bits; the same on every platform, unlike
// the standard library's distributions.
double open_unit(std::mt19937_64& rng) {
  // The shift by 11 leaves an integer from 0 to 2^53 - 1. The added half keeps the result above
  // zero, so the logarithm in xtb_md_restart stays finite even for a draw of 0.
  return (static_cast<double>(rng() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

}  // namespace

// Builds the restart text in atomic units, one line per atom with position then velocity. Each
// velocity component is normal with deviation sqrt(kT/m): at 300 K, kT is about 9.5e-4 hartree,
// and hydrogen with mass 4.0 u gets about 3.6e-4. Equal geometry, temperature and seed repeat the
// same draws.
std::string xtb_md_restart(const EmbeddedMolecule& mol, double temperature_k, std::uint64_t seed) {
  constexpr double kBohrPerAngstrom = 1.0 / 0.52917721092;
  constexpr double kHartreePerKelvin = 3.166811563e-6;
  constexpr double kElectronMassesPerU = 1822.888486;
  constexpr double kTwoPi = 6.283185307179586;
  // The full 64-bit seed is used here, while the RDKit embedding sees it modulo 2^31.
  std::mt19937_64 rng(seed);
  const std::size_t n = mol.coords.size();
  std::vector<std::array<double, 3>> v(n);
  std::vector<double> mass(n);
  std::array<double, 3> momentum{};
  double total = 0.0;
  // A negative temperature is treated as zero, which keeps the square root real and gives atoms at
  // rest.
  const double kt = std::max(temperature_k, 0.0) * kHartreePerKelvin;
  for (std::size_t i = 0; i < n; ++i) {
    mass[i] = md_mass(i < mol.symbols.size() ? std::string_view(mol.symbols[i]) : "") *
              kElectronMassesPerU;
    const double sd = std::sqrt(kt / mass[i]);
    // Each component uses up two draws, so an atom takes six. An extra or missing draw would
    // change the velocities of all atoms after it.
    for (int d = 0; d < 3; ++d) {
      // Box-Muller, one normal deviate per pair of draws.
      const double u1 = open_unit(rng), u2 = open_unit(rng);
      v[i][d] = sd * std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
      momentum[d] += mass[i] * v[i][d];
    }
    total += mass[i];
  }
  std::string out = " -1.0\n";
  auto it = std::back_inserter(out);
  // A second loop is needed because the total momentum is known only after the last atom. Taking
  // momentum / total from each velocity removes the drift of the centre of mass. A value such as
  // -1.00000000000000E+00 fills 21 of the 22 columns, so neighbours stay apart.
  for (std::size_t i = 0; i < n; ++i) {
    for (int d = 0; d < 3; ++d) fmt::format_to(it, "{:22.14E}", mol.coords[i][d] * kBohrPerAngstrom);
    // xtb reads fixed columns 22 wide.
    for (int d = 0; d < 3; ++d) fmt::format_to(it, "{:22.14E}", v[i][d] - momentum[d] / total);
    out += '\n';
  }
  return out;
}

// Reads the first frame of an XYZ text; further columns and lines are ignored. The net charge is
// not part of the format, so the caller keeps the one from the embedding.
std::expected<EmbeddedMolecule, std::string> xtb_read_xyz(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::size_t count = 0;
  if (!std::getline(in, line) || !(std::istringstream(line) >> count))
    return std::unexpected(std::string("xyz line 1: no atom count"));
  std::getline(in, line);
  EmbeddedMolecule mol;
  for (std::size_t i = 0; i < count; ++i) {
    std::string symbol;
    std::array<double, 3> xyz{};
    if (!std::getline(in, line) || !(std::istringstream(line) >> symbol >> xyz[0] >> xyz[1] >> xyz[2]))
      return std::unexpected(fmt::format("xyz line {}: no atom", i + 3));
    mol.symbols.push_back(std::move(symbol));
    mol.coords.push_back(xyz);
  }
  return mol;
}

std::expected<void, std::string> cg_check_inside_out_dir(std::string_view field,
                                                         std::string_view value) {
  if (auto e = contained_path_error(field, value)) return std::unexpected(std::move(*e));
  return {};
}

// The order matters: cheap checks of name and program come before the embedding, and the
// optimization has to leave xtbopt.xyz before the MD input is built. A result without a trajectory
// still counts as success.
std::expected<XtbReferenceOutput, std::string> run_xtb_reference(const std::string& name,
                                                                 const std::string& smiles,
                                                                 const std::string& base_dir,
                                                                 const XtbRunSettings& settings,
                                                                 const XtbRunOptions& options) {
  if (auto inside = cg_check_inside_out_dir("name", name); !inside)
    return std::unexpected(inside.error());
  // A C string ends at its first NUL, so such a path would name another place than the one just
  // checked.
  if (name.find('\0') != std::string::npos || base_dir.find('\0') != std::string::npos)
    return std::unexpected(std::string("xtb working directory path must not contain a NUL byte"));
  // A missing program is told as such before the embedding needs a child of its own.
  const std::vector<std::string> env = xtb_environment();
  const auto program = common::child_resolve_program("xtb", env);
  if (!program) return std::unexpected(std::string("xtb executable not found in PATH"));
  auto embedded = options.embed ? options.embed(smiles, settings.seed)
                                : cg_rdkit_embed_smiles(smiles, settings.seed, options.interpreter);
  if (!embedded) return std::unexpected(embedded.error());
  if (embedded->coords.empty()) return std::unexpected("RDKit failed to embed SMILES: " + smiles);

  const fs::path work = fs::path(base_dir) / (name + "_xtb_work");
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto w = write_file(work / "initial.xyz", xtb_initial_xyz(*embedded)); !w)
    return std::unexpected(w.error());

  // A charged molecule tells xtb its charge; neutral runs keep the plain arguments.
  std::vector<std::string> charge;
  if (embedded->net_charge != 0) charge = {"--chrg", std::to_string(embedded->net_charge)};
  // Both runs start in the work directory, which lets them use bare file names, and each has the
  // full timeout to itself.
  auto run = [&](std::vector<std::string> argv) {
    common::ChildRequest req;
    req.argv = std::move(argv);
    req.work_dir = work.string();
    req.env = env;
    req.timeout = options.timeout;
    auto r = common::child_run(req);
    // The child's output goes to standard output once it has finished,
    // never onto the event stream of standard error.
    if (r) write_stdout(r->out + r->err);
    return r;
  };

  write_stdout("Running xtb optimization...\n");
  std::vector<std::string> opt{*program, "initial.xyz"};
  xtb_method_args(opt, settings.gfn);
  opt.insert(opt.end(), charge.begin(), charge.end());
  opt.insert(opt.end(), {"--opt", "normal"});
  auto optimized = run(std::move(opt));
  if (!optimized) return std::unexpected(optimized.error());
  if (!optimized->success()) return std::unexpected(std::string("xtb optimization failed"));
  // A successful exit status is not enough, since the MD stage and the returned path both depend
  // on this file.
  if (!file_exists(work / "xtbopt.xyz"))
    return std::unexpected(std::string("xtbopt.xyz not found after optimization"));

  if (auto w = write_file(work / "md.inp", xtb_md_input(settings)); !w)
    return std::unexpected(w.error());
  // The MD starts from the optimised geometry with velocities of the seed.
  std::string optimised_text;
  {
    std::ifstream f(work / "xtbopt.xyz", std::ios::binary);
    optimised_text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Mind the spelling: optimised is the parsed geometry, optimized above is the result of the
  // child run.
  auto optimised = xtb_read_xyz(optimised_text);
  if (!optimised) return std::unexpected("xtbopt.xyz: " + optimised.error());
  if (auto w = write_file(work / "mdrestart",
                          xtb_md_restart(*optimised, settings.temperature_k, settings.seed));
      !w)
    return std::unexpected(w.error());
  write_stdout("Running xtb MD...\n");
  std::vector<std::string> md{*program, "xtbopt.xyz"};
  xtb_method_args(md, settings.gfn);
  md.insert(md.end(), charge.begin(), charge.end());
  md.insert(md.end(), {"--input", "md.inp", "--md"});
  auto dynamics = run(std::move(md));

  XtbReferenceOutput out;
  out.optimized_xyz = (work / "xtbopt.xyz").string();
  // A run that could not start, one that failed and one that left no xtb.trj are treated alike: a
  // warning is printed and the trajectory stays unset.
  if (dynamics && dynamics->success() && file_exists(work / "xtb.trj"))
    out.trajectory = (work / "xtb.trj").string();
  else
    write_stdout("Warning: xTB MD failed or was skipped. Only optimization result available.\n");
  return out;
}

}  // namespace kelm::cg
