#pragma once
// Atom-selection language: tokeniser, recursive-descent parser and a mask
// evaluator over an AtomTableView.
//
//   expr    := or
//   or      := and ("or" and)*
//   and     := not ("and" not)*
//   not     := "not" not | primary
//   primary := "(" or ")" | "all" | "protein" | "backbone" | "sidechain"
//            | ("name" | "resname" | "chain" | "segid" | "element") value+
//            | "type" value+   (atom types, compared as written: case counts)
//            | "resid" item+        item := R | R-R | R : R
//   R       := N | N letter        (a residue number with its insertion code)

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sylo/core/atom_table.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/residue_names.hpp"  // is_protein_residue

namespace sylo::core {

// Expression text and a shared, immutable list of atom indices. Parsed
// selections hold ascending indices without repeats; selections made from an
// index list keep the caller's order and repeats. Copies share the list.
struct Selection {
  std::string text;
  std::shared_ptr<const std::vector<std::uint32_t>> indices =
      std::make_shared<const std::vector<std::uint32_t>>();
  // What the caller is warned of where the text may not mean what it says
  // (a chain id that matches only in another case); empty otherwise.
  std::string note = {};

  std::span<const std::uint32_t> view() const noexcept { return *indices; }
  std::size_t size() const noexcept { return indices->size(); }
  bool empty() const noexcept { return indices->empty(); }
};

// A selection over the given indices as they stand (no parsing, no sorting).
Selection selection_from_indices(std::string text, std::vector<std::uint32_t> indices);

// Syntax tree. Nodes live in one array and refer to their children by
// position, so no walk over the tree recurses (an expression can hold very
// long and/or chains).
struct SelectionExpr {
  using NodeId = std::uint32_t;
  // A residue number as written, with its insertion code (an upper-case
  // letter) or none. At an end of a range no code is the residue without
  // one; a number written alone (`alone`, both ends) is every residue of
  // that number, with or without a code.
  struct ResidItem {
    std::int32_t number = 0;
    std::optional<char> code;
    bool alone = false;
    friend bool operator==(const ResidItem&, const ResidItem&) = default;
  };
  using ResidRange = std::pair<ResidItem, ResidItem>;

  struct Name {
    std::vector<std::string> values;
  };
  struct Resname {
    std::vector<std::string> values;
  };
  struct Resid {
    std::vector<ResidRange> ranges;
  };
  struct Chain {
    std::vector<std::string> values;
  };
  struct Element {
    std::vector<std::string> values;
  };
  struct Segid {
    std::vector<std::string> values;
  };
  struct Type {
    std::vector<std::string> values;
  };
  struct Protein {};
  struct Backbone {};
  struct Sidechain {};
  struct All {};
  struct Not {
    NodeId sub;
  };
  struct And {
    NodeId left, right;
  };
  struct Or {
    NodeId left, right;
  };

  using Node = std::variant<Name, Resname, Resid, Chain, Element, Protein, Backbone, Sidechain, All,
                            Not, And, Or, Segid, Type>;

  std::vector<Node> nodes;  // children always precede their parent
  NodeId root = 0;

  const Node& at(NodeId id) const { return nodes[id]; }
  const Node& root_node() const { return nodes[root]; }
};

// Deepest parenthesis nesting the parser accepts.
inline constexpr std::size_t kSelectionMaxNesting = 1000;

[[nodiscard]] TrajResult<SelectionExpr> selection_parse_expr(std::string_view text);
// One byte per atom: 1 selected, 0 not. The view may intern value texts.
std::vector<std::uint8_t> selection_eval(const SelectionExpr& expr, AtomTableView& view);
std::vector<std::uint32_t> selection_mask_to_indices(std::span<const std::uint8_t> mask);
[[nodiscard]] TrajResult<Selection> selection_parse(std::string_view text, AtomTableView& view);

bool selection_is_reserved_token(std::string_view token);
bool is_backbone_atom_name(std::string_view text);

}  // namespace sylo::core
