/*
 * Fields are kept in order in a vector behind a shared pointer, copied only when one holder edits
 * a list that another still refers to. Readers go through fields(), which gives an empty list for
 * a null pointer; set, add and erase go through own(), which first makes the list exist and be
 * unshared. Names match without regard to ASCII case.
 */
#include "httpcore/headers.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "text/ascii.hpp"

namespace httpcore {

namespace {

const std::vector<Headers::Field> noFields;

}  // namespace

bool equalFold(std::string_view a, std::string_view b) { return text::equalFoldASCII(a, b); }

const Headers::Fields& Headers::fields() const { return fields_ ? *fields_ : noFields; }

Headers::Fields& Headers::own() {
  if (!fields_) {
    fields_ = std::make_shared<Fields>();
    // Messages carry a few fields: one allocation for the first four instead of three.
    fields_->reserve(4);
  } else if (fields_.use_count() > 1) {
    fields_ = std::make_shared<Fields>(*fields_);
  }
  return *fields_;
}

void Headers::set(std::string_view name, std::string_view value) {
  Fields& fields = own();
  auto first = std::find_if(fields.begin(), fields.end(),
                            [&](const Field& f) { return equalFold(f.first, name); });
  if (first == fields.end()) {
    fields.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The first field keeps its place, so setting a header never reorders the others.
  first->first.assign(name);
  first->second.assign(value);
  // With A, B, a stored, setting a leaves a, B: later duplicates go.
  fields.erase(std::remove_if(std::next(first), fields.end(),
                              [&](const Field& f) { return equalFold(f.first, name); }),
               fields.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  // Made in place: no temporary strings to move from.
  own().emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                     std::forward_as_tuple(value));
}

void Headers::erase(std::string_view name) {
  // Tested first because own() would copy a shared list with nothing to remove from it.
  if (!has(name)) return;
  Fields& fields = own();
  fields.erase(std::remove_if(fields.begin(), fields.end(),
                              [&](const Field& f) { return equalFold(f.first, name); }),
               fields.end());
}

void Headers::clear() {
  if (fields_ && fields_.use_count() > 1) {
    // Dropping the reference leaves the other holders' list intact; a sole owner's vector is
    // emptied in place instead.
    fields_.reset();
  } else if (fields_) {
    fields_->clear();
  }
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& f : fields()) {
    // The first match wins, and the view points into the stored string, so changing that field can
    // invalidate it.
    if (equalFold(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

}  // namespace httpcore
