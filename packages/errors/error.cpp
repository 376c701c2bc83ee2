/*
 * Each error is an immutable node behind a shared pointer, so copies share the node and is()
 * compares node addresses down the cause chain.
 */
#include "error.hpp"

namespace errors {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  // The text is complete before cause is moved, since a moved-from Error has no node to read.
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(std::move(cause))}));
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace errors
