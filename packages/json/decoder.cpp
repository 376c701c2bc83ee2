#include "json/decoder.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "text/utf8.hpp"

namespace json::impl {

namespace bj = boost::json;
using text::sanitizeUTF8;

namespace {

constexpr std::size_t kMaxDepth = 10000;

// A key such as a.b must be quoted, or a path would read as two steps. An empty key is quoted too,
// so that it stays visible.
bool plainKey(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// appendQuotedKey writes a key that is not a plain name as ["..."], bounded and with control
// bytes escaped, so that an error text stays one readable line.
void appendQuotedKey(std::string& out, std::string_view key) {
  // The limit counts key bytes, not output: an escaped byte takes four characters, as a newline
  // becomes \x0a.
  constexpr std::size_t kMax = 64;
  out += "[\"";
  for (std::size_t i = 0; i < key.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (key.size() > kMax) out += "...";
  out += "\"]";
}

}  // namespace

std::string Decoder::path() const {
  std::string out;
  for (const Frame& f : stack_) {
    if (f.array) {
      out += '[';
      // take() counts an element before it is decoded, so the third element has elements at 3 and
      // index 2.
      out += std::to_string(f.elements - 1);
      out += ']';
    } else if (plainKey(f.key)) {
      if (!out.empty()) out += '.';
      out += f.key;
    } else {
      appendQuotedKey(out, f.key);
    }
  }
  return out;
}

// Call this exactly once per value: it empties root_ or pending_, or moves the array on by one
// element. An empty Sink means that nothing wants the value.
Sink Decoder::take() {
  if (error_ || skipped_ > 0) return {};
  if (stack_.empty()) return std::exchange(root_, Sink{});
  Frame& f = stack_.back();
  if (!f.array) return std::exchange(pending_, Sink{});
  ++f.elements;
  return f.sink.ops->child(f.sink.target, {}, f.key);
}

void Decoder::start(Sink sink, Kind kind, bool boolean) {
  Value value{kind, boolean, text_};
  if (auto err = sink.ops->start(sink.target, value, *this)) {
    error_ = std::move(err);
    // The sink has already built its error text from path(), so the frames are no longer needed;
    // later events stop at the error_ checks.
    stack_.clear();
  }
}

bool Decoder::open(Kind kind) {
  if (error_) return true;
  const Sink sink = take();
  if (sink.target == nullptr) {
    // For [[]] under an unknown key, skipped_ goes 1, 2, 1, 0, and decoding resumes after the
    // outer bracket.
    ++skipped_;
    return true;
  }
  start(sink, kind, false);
  // The frame is pushed only after start() so that a mismatch is reported under the parent's path.
  // An array frame with no elements yet would make path() compute 0 - 1.
  if (!error_) stack_.push_back({sink, kind == Kind::Array, 0, {}});
  return true;
}

bool Decoder::close() {
  if (error_) return true;
  if (skipped_ > 0) {
    --skipped_;
  } else {
    stack_.pop_back();
  }
  return true;
}

// A long scalar can arrive in several pieces. Only the first one calls take() and clears text_;
// the rest append.
bool Decoder::part(bj::string_view s) {
  if (!inScalar_) {
    scalar_ = take();
    inScalar_ = true;
    text_.clear();
  }
  if (scalar_.target != nullptr) text_.append(s.data(), s.size());
  return true;
}

bool Decoder::end(Kind kind, bool boolean) {
  // Booleans and null arrive without a part() call, so their sink is fetched here.
  const Sink sink = inScalar_ ? scalar_ : take();
  inScalar_ = false;
  if (sink.target == nullptr) return true;
  // Cleaning waits for the whole text because a multi-byte character may be split between two
  // pieces.
  if (kind == Kind::String) sanitizeUTF8(text_, 0);
  start(sink, kind, boolean);
  return true;
}

namespace {

// exponentOverflows tells whether the exponent written in a number does not fit an int. Boost 1.81
// rejects such a number itself; later versions read it as an infinity or zero, so the decoder
// rejects it the same way on every version.
bool exponentOverflows(std::string_view number) {
  const std::size_t e = number.find_first_of("eE");
  if (e == std::string_view::npos) return false;
  std::size_t i = e + 1;
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
  long long exponent = 0;
  for (; i < number.size(); ++i) {
    exponent = exponent * 10 + (number[i] - '0');
    if (exponent > INT_MAX) return true;
  }
  return false;
}

}  // namespace

// One write_some over the whole document hands every number over whole, as s.
bool Decoder::on_double(double, bj::string_view s, bj::error_code& ec) {
  if (exponentOverflows(std::string_view(s.data(), s.size()))) {
    ec = bj::error::exponent_overflow;
    return false;
  }
  return part(s) && end(Kind::Number, false);
}

bool Decoder::keyPart(bj::string_view s) {
  if (!error_ && skipped_ == 0) key_.append(s.data(), s.size());
  return true;
}

bool Decoder::keyEnd() {
  if (error_ || skipped_ > 0) return true;
  sanitizeUTF8(key_, 0);
  Frame& f = stack_.back();
  // child() also receives f.key, which path() reads later. That view must not point into key_,
  // which is cleared next and reused for the following key.
  pending_ = f.sink.ops->child(f.sink.target, key_, f.key);
  key_.clear();
  return true;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// hex4 reads the four hex digits of a \u escape starting at s[i].
int hex4(std::string_view s, std::size_t i) {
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
  // All surrogates, D800 to DFFF, start with the digit d. A false hit, such as an escaped
  // backslash before "ud", costs only the full scan.
  for (std::size_t at = doc.find("\\u"); at != std::string_view::npos;
       at = doc.find("\\u", at + 2)) {
    if (at + 2 < doc.size() && (doc[at + 2] == 'd' || doc[at + 2] == 'D')) {
      candidate = true;
      break;
    }
  }
  if (!candidate) return false;

  bool changed = false;
  // The document is copied at the first replacement only. Four digits overwrite four, so error
  // offsets still fit the caller's text.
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

// Codes with their own wording come first; the rest are described by the byte at the offset where
// parsing stopped.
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

errors::MaybeError decodeDocument(std::string_view document, Sink root) {
  std::string patched;
  const std::string_view input =
      replaceLoneSurrogates(document, patched) ? std::string_view(patched) : document;

  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  try {
    bj::basic_parser<Decoder> parser(options, root);
    bj::error_code ec;
    const std::size_t n = parser.write_some(false, input.data(), input.size(), ec);
    if (ec == bj::error::exponent_overflow) {
      // Boost stops at the digit that overflows, or at the number's end; the number's start is
      // the same place on every version.
      constexpr std::string_view kNumberBytes = "0123456789+-.eE";
      std::size_t start = std::min(n, input.size());
      while (start > 0 && kNumberBytes.find(input[start - 1]) != std::string_view::npos) --start;
      return syntaxError(start, reasonFor(ec, input, start));
    }
    if (ec) return syntaxError(n, reasonFor(ec, input, n));
    if (n < input.size()) {
      return syntaxError(
          n, describeByte(static_cast<unsigned char>(input[n])) + " after the top-level value");
    }
    return parser.handler().error();
  } catch (const std::bad_alloc&) {
    return errors::Error("invalid JSON: document too large to hold in memory");
  } catch (const std::exception& e) {
    return errors::Error(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace json::impl
