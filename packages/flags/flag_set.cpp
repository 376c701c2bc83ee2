/*
 * Registers named options and turns an argument list into their values. The add methods fill one
 * ordered map; parse looks each name up in it and overwrites the current value, and value and
 * usage read from it, so options have to be registered before parsing. Each value is stored as
 * soon as it is read, so those before an error or a help request stay in place.
 */
#include "flags/flag_set.hpp"

#include <initializer_list>
#include <optional>
#include <utility>

namespace flags {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::addString(std::string name, std::string defaultValue, std::string usage) {
  // The default is kept twice because parse overwrites value while usage still has to show the
  // default.
  Option option{defaultValue, std::move(usage), defaultValue};
  options_.insert_or_assign(std::move(name), std::move(option));
}

void FlagSet::addBool(std::string name, std::string usage) {
  options_.insert_or_assign(std::move(name), Option{"false", std::move(usage), "false", true});
}

namespace {

// switchValue reads the spellings of a truth value that a switch takes after "=".
std::optional<bool> switchValue(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

Outcome FlagSet::parse(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "" and "-" fail the length test, which also makes arg[1] readable below.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // At least one character is left here, since a lone "-" and "--" have already ended the loop;
    // front() relies on it.
    if (name.front() == '-' || name.front() == '=') {
      return {Outcome::Kind::error, "bad flag syntax: " + arg};
    }
    // The search starts after the first character so that "=" can never be a whole name.
    std::string_view value;
    bool hasValue = false;
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Registered names are tried before "h" and "help", so an option of that name replaces the
    // built-in answer.
    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "h" || name == "help") return {Outcome::Kind::help, ""};
      return {Outcome::Kind::error, "flag provided but not defined: -" + std::string(name)};
    }
    if (it->second.isSwitch) {
      // A bare switch counts as true; after "=" the text has to be a known spelling, so "-once"
      // turns it on while "-once=" is an error.
      const std::optional<bool> on = hasValue ? switchValue(value) : true;
      if (!on) {
        return {Outcome::Kind::error, "invalid boolean value \"" + std::string(value) + "\" for -" +
                                          std::string(name) + ": parse error"};
      }
      it->second.value = *on ? "true" : "false";
      continue;
    }
    if (!hasValue) {
      if (i + 1 == args.size()) {
        return {Outcome::Kind::error, "flag needs an argument: -" + std::string(name)};
      }
      // Moving i on keeps the value from being read as an option in the next round.
      value = args[++i];
    }
    it->second.value = std::string(value);
  }
  return {};
}

const std::string& FlagSet::value(std::string_view name) const {
  // Static, so that the reference returned for an unknown name outlives the call.
  static const std::string kNone;
  auto it = options_.find(name);
  return it == options_.end() ? kNone : it->second.value;
}

namespace {

// appendQuoted writes text between double quotes, escaping what would make it ambiguous.
void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string FlagSet::usage() const {
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name + (option.isSwitch ? "" : " string") + "\n    \t" + option.usage;
    if (!option.isSwitch && !option.defaultValue.empty()) {
      out += " (default ";
      appendQuoted(out, option.defaultValue);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

}  // namespace flags
