#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace json::detail {

enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

inline constexpr std::uint32_t kNoNode = 0xFFFFFFFF;
inline constexpr std::size_t kMaxDepth = 10000;

// Node is one value of a parsed document. Its key (when it is an object member) and its text (a
// string's decoded text or a number as written) lie side by side in the tree's text pool.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint32_t next = kNoNode;        // following sibling in document order
  std::uint32_t firstChild = kNoNode;  // first element or member of an array or object
  std::uint32_t keyLength = 0;
  std::uint64_t offset = 0;  // where the key, then the text, start in the pool
  std::uint64_t textLength = 0;
};

// Tree is a whole parsed document held flat, so that neither building nor destroying it recurses
// however deeply the document nests.
class Tree {
 public:
  // parse checks the syntax of the whole document and, when it is valid, replaces the tree by it.
  errors::MaybeError parse(std::string_view document);

  const Node& root() const { return nodes_.front(); }
  const Node* child(const Node& n) const { return at(n.firstChild); }
  const Node* next(const Node& n) const { return at(n.next); }
  std::string_view key(const Node& n) const { return {pool_.data() + n.offset, n.keyLength}; }
  std::string_view text(const Node& n) const {
    return {pool_.data() + n.offset + n.keyLength, n.textLength};
  }

 private:
  friend class TreeBuilder;
  const Node* at(std::uint32_t i) const { return i == kNoNode ? nullptr : &nodes_[i]; }

  std::vector<Node> nodes_;
  std::string pool_;
};

}  // namespace json::detail
