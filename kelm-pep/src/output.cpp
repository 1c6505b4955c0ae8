/*
 * Turns a built peptide into the structure library's flat atom list and back, and writes or reads
 * it through that library's format dispatch. Both write routes convert with pep_to_structure and
 * share write_options. The file route hands the caller's path to the writer, while the text route
 * writes to a scratch folder, reads the bytes back, checks them and sends them to standard output.
 * Reading goes the other way: the library parses the file and pep_from_structure regroups its
 * atoms into chains and residues.
 */
#include "kelm/pep/output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/pep/build.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pep {

namespace st = kelm::structure;

namespace {

// Bond records are asked for only when there are bonds, which for data from pep_to_structure means
// a disulfide whose two SG atoms were both found.
st::StructureWriteOptions write_options(const st::StructureData& data) {
  st::StructureWriteOptions o;
  o.write_conect = !data.bonds.empty();
  o.mmcif_fallback = false;
  return o;
}

// Returns the position in data.atoms, the numbering that bonds use, of the first match in a linear
// scan.
std::optional<std::uint64_t> find_sg(const st::StructureData& data, char32_t chain,
                                     std::int32_t resid) {
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const st::StructureAtom& a = data.atoms[i];
    if (a.chain == chain && a.resid == resid && a.name == "SG") return i;
  }
  return std::nullopt;
}

// A private folder in the system's temporary directory, removed with its
// contents when this goes out of scope.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "kelm_pep_XXXXXX").string();
    // mkdtemp fills in the six X characters in place, so it needs a writable buffer. On failure
    // path stays empty, which is how the caller learns of it.
    if (::mkdtemp(tmpl.data())) path = std::move(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code form keeps a file-system error from being thrown out of a destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  // A copy would remove the same folder a second time, perhaps while the other owner still uses
  // it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

bool write_stdout(std::string_view text) {
  // write() bypasses the stdio buffer, so text printed earlier must go out first to keep its
  // place.
  std::fflush(stdout);
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write() may take only part of the text; the loop drops what was taken and sends the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string pep_format_from_extension(std::string_view path) {
  // The structure registry's reading of the extension, so a file means one
  // format on every route; no extension, or one no format claims, is PDB.
  std::string f = st::structure_format_from_path(path);
  return st::structure_format_known(f) ? f : std::string("pdb");
}

st::StructureData pep_to_structure(const PepStructure& s) {
  st::StructureData out;
  std::size_t n = 0;
  for (const PepChain& c : s.chains)
    for (const PepResidue& r : c.residues) n += r.atoms.size();
  out.atoms.reserve(n);
  for (const PepChain& c : s.chains) {
    for (const PepResidue& r : c.residues) {
      const std::string_view resname = pep_residue_display_name(r);
      for (const PepAtom& a : r.atoms) {
        st::StructureAtom& o = out.atoms.emplace_back();
        // Coordinates become float here, so digits beyond float precision do not survive a round
        // trip.
        o.coords = {static_cast<float>(a.position[0]), static_cast<float>(a.position[1]),
                    static_cast<float>(a.position[2])};
        o.name = a.name;
        o.element = a.element;
        o.resname = resname;
        o.resid = r.resid;
        o.chain = c.id;
        o.mol_id = 0;
      }
    }
    // Marks the last atom of the chain. Chains of 5 and 3 atoms give 4 and 7; a chain without
    // atoms adds nothing, because the last index is already recorded.
    if (!out.atoms.empty() &&
        (out.ter_after.empty() || out.ter_after.back() != out.atoms.size() - 1))
      out.ter_after.push_back(out.atoms.size() - 1);
  }
  // Runs after all atoms are in place, since bonds hold atom indexes. A pair with either SG
  // missing is left out without an error.
  for (const DisulfideBond& b : s.disulfides) {
    auto i = find_sg(out, b.chain1, b.resid1);
    auto j = find_sg(out, b.chain2, b.resid2);
    if (i && j) out.bonds.emplace_back(*i, *j);
  }
  return out;
}

PepResult<PepStructure> pep_from_structure(const st::StructureData& data) {
  PepStructure s;
  std::unordered_map<char32_t, std::size_t> chain_at;
  for (const st::StructureAtom& a : data.atoms) {
    // The map holds an index, not a pointer, because growing s.chains may move its elements.
    // Chains keep the order of first appearance, and atoms of A that follow B still join the first
    // A.
    auto [it, fresh] = chain_at.try_emplace(a.chain, s.chains.size());
    if (fresh) s.chains.push_back(PepChain{{}, a.chain});
    PepChain& chain = s.chains[it->second];
    // A new residue starts when resid differs from the chain's last one, so resids 1, 1, 2 give
    // two residues. The residue name is read only from the atom that starts it.
    if (chain.residues.empty() || chain.residues.back().resid != a.resid) {
      PepResidue r;
      r.resid = a.resid;
      const std::string upper = common::unicode_upper(a.resname);
      if (upper == "MSE") {
        r.kind = ResidueKind::MET;
        r.special = SpecialForm::MSE;
      } else if (upper == "PCA") {
        r.kind = ResidueKind::GLU;
        r.special = SpecialForm::PCA;
      } else if (auto hit = pep_residue_from_name(a.resname)) {
        r.kind = hit->first;
        r.variant = hit->second;
      } else {
        return pep_fail(fmt::format("unknown residue name '{}' at resid {}", a.resname, a.resid));
      }
      chain.residues.push_back(std::move(r));
    }
    chain.residues.back().atoms.push_back(
        pep_new_atom(a.name, a.element, Vec3{a.coords[0], a.coords[1], a.coords[2]}));
  }
  if (s.chains.empty()) return pep_fail("no atoms in input file");
  return s;
}

PepResult<void> pep_write_structure_file(const PepStructure& s, const std::string& path,
                                         const std::optional<std::string>& format) {
  const st::StructureData data = pep_to_structure(s);
  st::OutputSpec spec;
  spec.path = path;
  // A null or empty format falls back to the extension; a given one is passed on unchanged.
  spec.format = format && !format->empty() ? *format : pep_format_from_extension(path);
  auto written = st::structure_write_file(data, spec, write_options(data));
  if (!written) {
    // A file-system error names the path already; say it once.
    const std::string why = written.error().to_string();
    const std::string quoted = sylo::core::capped_value(path);
    if (why.find(quoted) != std::string::npos) return pep_fail("failed to write: " + why);
    return pep_fail(fmt::format("failed to write '{}': {}", quoted, why));
  }
  return {};
}

PepResult<void> pep_write_structure_text(const PepStructure& s, std::string_view format) {
  const st::StructureData data = pep_to_structure(s);
  // Lives until the function returns, so the folder is removed on the error paths too.
  ScratchDir dir;
  if (dir.path.empty())
    return pep_fail(fmt::format("write failed: io error: {}", std::strerror(errno)));
  st::OutputSpec spec;
  spec.path = dir.path + "/structure";
  spec.format = format.empty() ? "pdb" : std::string(format);
  auto written = st::structure_write_file(data, spec, write_options(data));
  if (!written) return pep_fail(fmt::format("write failed: {}", written.error().to_string()));
  auto text = st::read_file_bytes(spec.path);
  if (!text) return pep_fail(fmt::format("read tmp failed: {}", text.error().message()));
  // Checked before anything is printed, so badly encoded text produces no partial output.
  if (st::utf8_valid_prefix(*text) != text->size())
    return pep_fail("read tmp failed: stream did not contain valid UTF-8");
  if (!write_stdout(*text))
    return pep_fail(fmt::format("failed to write to standard output: {}", std::strerror(errno)));
  return {};
}

PepResult<PepStructure> pep_read_structure(const std::string& path) {
  auto data = st::structure_read_file(path);
  if (!data)
    return pep_fail(fmt::format("failed to read '{}': {}", path, data.error().to_string()));
  return pep_from_structure(*data);
}

}  // namespace kelm::pep
