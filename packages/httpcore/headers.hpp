#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpcore {

// Headers is an ordered list of header fields with case-insensitive names.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // set replaces every field of that name by one field with the value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear() { fields_.clear(); }
  // get returns the first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // hasToken reports whether any field of that name lists token (comma-separated, any case).
  bool hasToken(std::string_view name, std::string_view token) const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// equalFold compares HTTP field names and tokens without ASCII case.
bool equalFold(std::string_view a, std::string_view b);
// trimBlanks drops the spaces and tabs around a field value or list item.
std::string_view trimBlanks(std::string_view s);

}  // namespace httpcore
