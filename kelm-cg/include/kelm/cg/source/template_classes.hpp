#pragma once
// Bonded-term classes of a replayed mapping template: each bond, angle and
// dihedral gets a key from the residue roles and bead names of its beads
// (middle residues by their position relative to the term's lowest residue),
// read in a canonical direction, so equivalent terms of different residues
// share a class.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/cg/topology/bonded_groups.hpp"

namespace kelm::cg {

struct TemplateBeadDescriptor {
  std::string role;
  std::string bead_name;
  std::uint64_t residue_ordinal = 0;
};

using TemplateDescriptors = std::vector<TemplateBeadDescriptor>;

// "role:residue:bead" of each member, "unknown:m" for an index past the
// descriptors.
std::vector<std::string> collect_bonded_class_keys(const std::vector<std::uint64_t>& members,
                                                   const TemplateDescriptors& descriptors);

// Bond, angle and dihedral classes (labels are the keys, in byte order);
// the other lists stay empty.
BondedTermGroups template_bonded_class_keys(
    std::uint64_t bead_count, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds,
    const TemplateDescriptors& descriptors);

// "{kind}.{roles}.{labels}" of one term in its chosen orientation.
std::string bonded_class_key(std::string_view kind, const std::vector<std::uint64_t>& members,
                             const TemplateDescriptors& descriptors);
std::string bonded_member_label(std::uint64_t member, std::uint64_t min_ordinal,
                                const TemplateDescriptors& descriptors);
std::vector<std::string> collect_member_labels(const std::vector<std::uint64_t>& members,
                                               std::uint64_t min_ordinal,
                                               const TemplateDescriptors& descriptors);
// The term, or the term reversed when its member keys compare smaller.
std::vector<std::uint64_t> orient_bonded_term(const std::vector<std::uint64_t>& term,
                                              const TemplateDescriptors& descriptors);
std::string sanitize_label_token(std::string_view text);

}  // namespace kelm::cg
