#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpcore {

// Headers is an ordered list of header fields with case-insensitive names. Copies share one list
// until one of them changes, so that an answer made once is served as copies without copying it.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // set replaces every field of that name by one field with the value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // clear drops every field and keeps the room they took, unless the list is shared.
  void clear();
  // get returns the first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  auto begin() const { return fields().begin(); }
  auto end() const { return fields().end(); }
  std::size_t size() const { return fields().size(); }

 private:
  using Fields = std::vector<Field>;

  const Fields& fields() const;
  // own returns the list to change: made when there is none, copied first when shared.
  Fields& own();

  std::shared_ptr<Fields> fields_;  // null when there are no fields
};

// equalFold compares HTTP field names and tokens without ASCII case.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace httpcore
