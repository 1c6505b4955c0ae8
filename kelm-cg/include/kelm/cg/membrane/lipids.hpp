#pragma once
// Built-in Martini lipid templates: the name grammar (tail code, head code,
// linkage suffix), bead slot layouts per family, charges, and the table of
// lipid names the build advertises.

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/membrane/tail_codes.hpp"

namespace kelm::cg {

// Named bead slots; an empty text is an empty slot.
using TailBeadNames = std::array<std::string, 12>;
using LipidBeadSlots = std::array<std::string, 20>;

enum class Linkage : unsigned char { Ester = 0, Ether = 1, Plasmalogen = 2 };

struct PhospholipidName {
  std::string_view base;  // the name without its linkage suffix
  std::string_view head_code;
  std::string_view tail_code;
  Linkage linkage = Linkage::Ester;
};

void lipid_tail_bead_names(TailBeadNames& slots, std::size_t first, std::string_view pattern,
                           char tail_letter);
std::optional<TailBeadNames> lipid_tail_patterns(std::string_view code);
std::optional<TailBeadNames> explicit_tail_code_bead_names(std::string_view code);
LipidBeadSlots phospholipid_bead_names(std::string_view head, std::string_view tails,
                                       Linkage linkage);
LipidBeadSlots lipid_linker_bead_names(std::string_view head, Linkage linkage,
                                       const TailBeadNames& tails);
std::optional<PhospholipidName> lipid_head_group_codes(std::string_view name);
std::optional<std::pair<char, char>> parse_plasmalogen_name(
    std::string_view name);  // (head, tail) letters
TailBeadNames plasmalogen_tail_bead_names(std::string_view tail_letter);
std::vector<std::string> phospholipid_tail_code_names();

std::optional<TailBeadNames> sphingolipid_tail_bead_names(std::string_view code);
std::vector<std::string> sphingolipid_tail_code_names();

struct LipidTemplate {
  std::string name;
  std::vector<BuildBeadTemplate> beads;
  std::string_view template_id;
  float radius_angstrom = 4.0f;
  float net_charge_e = 0.0f;
};

std::optional<LipidTemplate> sphingomyelin_template(std::string_view name);
std::optional<LipidTemplate> lipid_template(std::string_view name, std::string_view force_field);
float lipid_head_group_charge(std::string_view head);
float lipid_column_bead_charge(std::string_view residue, std::string_view bead);
float bead_charge_sum(std::span<const BuildBeadTemplate> beads);

std::vector<std::string> lipid_name_table();

// What one lipid of a composition entry is made of.
struct LipidComponentFields {
  std::string lipid;
  std::optional<float> charge_e{};
  std::vector<BuildBeadTemplate> beads{};
};

struct ChargedBeads {
  std::string_view source;
  float net_charge_e = 0.0f;
  std::vector<BuildBeadTemplate> beads;
};

// The entry's own beads, else the template's, else one bead named after the lipid.
std::vector<BuildBeadTemplate> lipid_component_beads(const LipidComponentFields& entry,
                                                     const LipidTemplate* tmpl);
std::expected<ChargedBeads, std::string> resolve_lipid_bead_charges(
    const LipidComponentFields& entry, float template_net_charge, bool template_found,
    std::vector<BuildBeadTemplate> beads);

}  // namespace kelm::cg
