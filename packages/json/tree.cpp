/*
 * Turns JSON text into a flat tree: one vector of nodes linked by index, and one string pool for
 * keys and texts. Tree::parse patches lone surrogate escapes, then runs Boost.JSON's basic_parser,
 * whose events drive a builder that appends each value and links it to its parent or previous
 * sibling. The builder depends on event order: a key reaches the pool immediately before its
 * value, so the two lie side by side. Parsing fills a separate tree that is moved into place only
 * on success, so a failed parse leaves the old contents alone.
 */
#include "json/tree.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <new>

#include "json/utf8.hpp"

namespace json::detail {

namespace bj = boost::json;

// TreeBuilder receives the parser's events and appends each value to a tree, keeping the open
// arrays and objects on an explicit stack.
class TreeBuilder {
 public:
  // Switches off the parser's own size limits, which a handler has to declare; on_key and add
  // check what the 32-bit node fields can hold.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit TreeBuilder(Tree& tree) : tree_(tree) {}

  bool tooLarge() const { return tooLarge_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code& ec) { return open(Kind::Array, ec); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code& ec) { return open(Kind::Object, ec); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code& ec) {
    return scalarPart(Kind::String, s, ec);
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!scalarPart(Kind::String, s, ec)) return false;
    Node& n = tree_.nodes_[current_];
    const std::size_t start = n.offset + n.keyLength;
    // Sanitising waits for the last piece because a UTF-8 sequence may be split between pieces.
    // The length is taken afterwards because sanitising may change it.
    sanitizeUTF8(tree_.pool_, start);
    n.textLength = tree_.pool_.size() - start;
    scalarOpen_ = false;
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!keyOpen_) {
      keyStart_ = tree_.pool_.size();
      keyOpen_ = true;
    }
    tree_.pool_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t n, bj::error_code& ec) {
    on_key_part(s, n, ec);
    sanitizeUTF8(tree_.pool_, keyStart_);
    const std::size_t length = tree_.pool_.size() - keyStart_;
    if (length > 0xFFFFFFFFu) {
      tooLarge_ = true;
      ec = bj::error::key_too_large;
      return false;
    }
    keyLength_ = static_cast<std::uint32_t>(length);
    keyOpen_ = false;
    keyPending_ = true;
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code& ec) {
    return scalarPart(Kind::Number, s, ec);
  }
  // The converted value is dropped and the literal's characters are kept, so 1.50 or a very long
  // integer keeps its exact spelling.
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) { return number(s, ec); }

  bool on_bool(bool b, bj::error_code& ec) {
    if (!add(Kind::Boolean, ec)) return false;
    tree_.nodes_[current_].boolean = b;
    return true;
  }
  bool on_null(bj::error_code& ec) { return add(Kind::Null, ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct Frame {
    std::uint32_t container;
    std::uint32_t last;
  };

  // Appends a node, gives it the pending key and links it into the innermost open container. For
  // {"a":1,"b":2} the pool ends as a1b2: node 1 has offset 0, keyLength 1 and textLength 1, node 2
  // has offset 2, node 0's firstChild is 1 and node 1's next is 2.
  bool add(Kind kind, bj::error_code& ec) {
    auto& nodes = tree_.nodes_;
    // Index 0xFFFFFFFF means "no node", so the last usable index is one below it. The error code
    // only stops the parser; tooLarge_ selects the message.
    if (nodes.size() >= kNoNode) {
      tooLarge_ = true;
      ec = bj::error::array_too_large;
      return false;
    }
    const auto index = static_cast<std::uint32_t>(nodes.size());
    Node& n = nodes.emplace_back();
    n.kind = kind;
    if (keyPending_) {
      n.offset = keyStart_;
      n.keyLength = keyLength_;
      keyPending_ = false;
    } else {
      n.offset = tree_.pool_.size();
    }
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      (f.last == kNoNode ? nodes[f.container].firstChild : nodes[f.last].next) = index;
      f.last = index;
    }
    current_ = index;
    return true;
  }

  bool open(Kind kind, bj::error_code& ec) {
    if (!add(kind, ec)) return false;
    stack_.push_back({current_, kNoNode});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Adds the node on the first piece, even an empty one; later pieces only extend the pool. The
  // final event must clear scalarOpen_, or the next scalar would be joined to this one.
  bool scalarPart(Kind kind, bj::string_view s, bj::error_code& ec) {
    if (!scalarOpen_) {
      if (!add(kind, ec)) return false;
      scalarOpen_ = true;
    }
    tree_.pool_.append(s.data(), s.size());
    return true;
  }

  bool number(bj::string_view s, bj::error_code& ec) {
    if (!scalarPart(Kind::Number, s, ec)) return false;
    Node& n = tree_.nodes_[current_];
    n.textLength = tree_.pool_.size() - (n.offset + n.keyLength);
    scalarOpen_ = false;
    return true;
  }

  Tree& tree_;
  std::vector<Frame> stack_;
  // An index rather than a pointer, because growth of nodes_ moves the nodes.
  std::uint32_t current_ = kNoNode;
  bool scalarOpen_ = false;
  bool keyOpen_ = false;
  // Set from the end of a key until add hands it to the value's node; array elements and the root
  // find it clear.
  bool keyPending_ = false;
  bool tooLarge_ = false;
  std::size_t keyStart_ = 0;
  std::uint32_t keyLength_ = 0;
};

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// hex4 reads the four hex digits of a \u escape starting at s[i].
int hex4(std::string_view s, std::size_t i) {
  // Too few characters give -1, as a non-digit does, and -1 also fails the surrogate range tests.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// replaceLoneSurrogates rewrites every \u escape of a surrogate that has no partner as \ufffd,
// which the tokeniser would otherwise refuse. The rewrite keeps every byte offset. It returns
// false, leaving out untouched, when the document needs no change.
bool replaceLoneSurrogates(std::string_view doc, std::string& out) {
  // Most documents have no escaped surrogate at all: look for a candidate before scanning.
  bool candidate = false;
  for (std::size_t at = doc.find("\\u"); at != std::string_view::npos;
       at = doc.find("\\u", at + 2)) {
    if (at + 2 < doc.size() && (doc[at + 2] == 'd' || doc[at + 2] == 'D')) {
      candidate = true;
      break;
    }
  }
  if (!candidate) return false;

  bool changed = false;
  auto replace = [&](std::size_t digits) {
    if (!changed) {
      out.assign(doc);
      changed = true;
    }
    std::memcpy(out.data() + digits, "fffd", 4);
  };
  bool inString = false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= doc.size() || doc[i + 1] != 'u') {
      ++i;  // a one-letter escape
      continue;
    }
    const int u = hex4(doc, i + 2);
    if (u < 0) continue;  // the tokeniser reports the broken escape
    if (u >= 0xD800 && u <= 0xDBFF) {
      const bool paired = i + 7 < doc.size() && doc[i + 6] == '\\' && doc[i + 7] == 'u' &&
                          hex4(doc, i + 8) >= 0xDC00 && hex4(doc, i + 8) <= 0xDFFF;
      if (paired) {
        i += 11;
        continue;
      }
      replace(i + 2);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      replace(i + 2);
    }
    i += 5;
  }
  return changed;
}

std::string describeByte(unsigned char c) {
  if (c >= 0x21 && c < 0x7f)
    return std::string("unexpected character '") + static_cast<char>(c) + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("unexpected byte 0x") + kHex[c >> 4] + kHex[c & 0xf];
}

errors::Error syntaxError(std::size_t offset, std::string_view reason) {
  return errors::Error("invalid JSON at byte offset " + std::to_string(offset) + ": " +
                       std::string(reason));
}

// Codes with a specific meaning come first. For the rest the byte at offset is named, and an
// offset at the end means the input ran out.
std::string reasonFor(const bj::error_code& ec, std::string_view doc, std::size_t offset) {
  if (ec == bj::error::incomplete) return "unexpected end of document";
  if (ec == bj::error::too_deep) {
    return "exceeds maximum nesting depth " + std::to_string(kMaxDepth);
  }
  if (ec == bj::error::exponent_overflow) return "number exponent out of range";
  if (ec == bj::error::expected_hex_digit) return "expected four hex digits after \\u";
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
      ec == bj::error::expected_utf16_escape) {
    return "invalid \\u escape";
  }
  if (offset < doc.size()) return describeByte(static_cast<unsigned char>(doc[offset]));
  return "unexpected end of document";
}

}  // namespace

errors::MaybeError Tree::parse(std::string_view document) {
  std::string patched;
  const std::string_view input =
      replaceLoneSurrogates(document, patched) ? std::string_view(patched) : document;

  bj::parse_options options;
  options.max_depth = kMaxDepth;
  // Invalid UTF-8 must get through the parser for sanitizeUTF8 to deal with it in the pool.
  options.allow_invalid_utf8 = true;
  Tree fresh;
  try {
    bj::basic_parser<TreeBuilder> parser(options, fresh);
    bj::error_code ec;
    // Passing false says that no more input follows, so a truncated document is an error rather
    // than a pause.
    const std::size_t n = parser.write_some(false, input.data(), input.size(), ec);
    if (parser.handler().tooLarge()) {
      return syntaxError(n, "document too large");
    }
    if (ec) return syntaxError(n, reasonFor(ec, input, n));
    // The parser stops after one complete value without an error, so leftovers show only in the
    // count: {}x gives offset 2 and names 'x'.
    if (n < input.size()) {
      return syntaxError(
          n, describeByte(static_cast<unsigned char>(input[n])) + " after the top-level value");
    }
  } catch (const std::bad_alloc&) {
    return errors::Error("invalid JSON: document too large to hold in memory");
  } catch (const std::exception& e) {
    return errors::Error(std::string("invalid JSON: ") + e.what());
  }
  *this = std::move(fresh);
  return std::nullopt;
}

}  // namespace json::detail
