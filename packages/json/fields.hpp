#pragma once

#include <string_view>
#include <tuple>

namespace json {

// Field binds one JSON key to one member of a record.
template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

// A record type T takes part in JSON reading and writing by declaring, in its own namespace,
//   constexpr auto jsonFields(const T*) { return std::make_tuple(json::field("key", &T::M), ...); }
// listing its fields in declared order. Reader and writer share that one description.
template <class T>
concept Record = requires {
  jsonFields(static_cast<const T*>(nullptr));
};

}  // namespace json
