#pragma once

#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "json/reader_impl.hpp"

namespace json::impl {

// Decoder receives the parser's events and writes each value that the record can use straight
// into it. It skips the subtree of every key that no field takes, holding nothing for it, so its
// memory follows the record's shape and never the document's size. After the first decoding fault
// it only lets the parser finish checking the syntax.
class Decoder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Decoder(Sink root) : root_(root) {}

  // error is the first decoding fault, if any.
  const errors::MaybeError& error() const { return error_; }
  // path names the value being decoded the way error texts show it, e.g. items[1].name.
  std::string path() const;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return open(Kind::Array); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_object_begin(boost::json::error_code&) { return open(Kind::Object); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    return part(s);
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    return part(s) && end(Kind::String, false);
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    return keyPart(s);
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    return keyPart(s) && keyEnd();
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) { return part(s); }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code&) {
    return part(s) && end(Kind::Number, false);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code&) {
    return part(s) && end(Kind::Number, false);
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec);
  bool on_bool(bool b, boost::json::error_code&) { return end(Kind::Boolean, b); }
  bool on_null(boost::json::error_code&) { return end(Kind::Null, false); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // Frame is an array or object that the record takes, open on the way to the current value.
  struct Frame {
    Sink sink;
    bool array;
    std::size_t elements = 0;  // elements begun so far, in an array
    std::string_view key;      // name of the current member, in an object
  };

  Sink take();
  bool open(Kind kind);
  bool close();
  bool part(boost::json::string_view s);
  bool end(Kind kind, bool boolean);
  bool keyPart(boost::json::string_view s);
  bool keyEnd();
  void start(Sink sink, Kind kind, bool boolean);

  Sink root_;
  Sink pending_;  // where the value after the last key goes
  Sink scalar_;   // where the scalar being read goes
  bool inScalar_ = false;
  std::vector<Frame> stack_;
  std::size_t skipped_ = 0;  // depth inside a subtree that nothing takes
  std::string text_;
  std::string key_;
  errors::MaybeError error_;
};

}  // namespace json::impl
