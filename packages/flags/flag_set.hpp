#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

// Outcome is what parsing decided: go on with the values, show help, or report a bad option.
struct Outcome {
  enum class Kind { parsed, help, error };
  Kind kind = Kind::parsed;
  // message is the error text for Kind::error, without a trailing newline; empty otherwise.
  std::string message;
};

// FlagSet parses single-valued text options written "-name value", "-name=value", or the same with
// two dashes, and switches written "-name" or "-name=true"/"-name=false" (a switch never takes the
// next argument as its value). It never writes anywhere: the caller prints the message and the
// usage text.
class FlagSet {
 public:
  // program names the command in the usage text's first line.
  explicit FlagSet(std::string program);

  // addString registers an option; registering a name again replaces the earlier registration.
  void addString(std::string name, std::string defaultValue, std::string usage);
  // addBool registers a switch, off by default; its value reads "true" or "false".
  void addBool(std::string name, std::string usage);

  // parse reads the arguments that follow the program name. It stops at the first argument that
  // is no option, at a lone "-", and after "--"; the last value given for an option wins.
  Outcome parse(const std::vector<std::string>& args);

  // value is the option's current value: the last one parsed, else its default; "" if unknown.
  const std::string& value(std::string_view name) const;
  // isSet tells whether a switch is on.
  bool isSet(std::string_view name) const { return value(name) == "true"; }

  // usage is the help text: a heading line, then each option by name with its usage and default.
  std::string usage() const;

 private:
  struct Option {
    std::string defaultValue;
    std::string usage;
    std::string value;
    bool isSwitch = false;
  };
  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
};

}  // namespace flags
