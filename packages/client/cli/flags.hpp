#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "packages/client/errors/errors.hpp"

namespace vantorel::cli {

// The typed flags of one command: their definitions, defaults and parsed values. Defined while
// the command tree is built, filled by Execute and read by the command's action, all on the main
// task. Defining a flag twice, or a shorthand of other than one ASCII character, is a
// programming error and throws std::logic_error.
class FlagSet {
 public:
  enum class Type { kBool, kString, kInt };
  using Value = std::variant<bool, std::string, std::int64_t>;

  struct Flag {
    std::string Name;
    std::string Shorthand;  // one character, or empty for none
    std::string Usage;
    Type Kind;
    Value Default;
    Value Current;
    bool Changed = false;  // set on the command line

    bool TakesValue() const { return Kind != Type::kBool; }
  };

  void Bool(std::string name, std::string shorthand, bool value, std::string usage);
  void String(std::string name, std::string shorthand, std::string value, std::string usage);
  void Int(std::string name, std::string shorthand, std::int64_t value, std::string usage);

  // The current values; asking for a flag that is not defined with that type throws
  // std::logic_error.
  bool GetBool(std::string_view name) const;
  const std::string& GetString(std::string_view name) const;
  std::int64_t GetInt(std::string_view name) const;
  // Whether the flag was given on the command line (false for an unknown name).
  bool Changed(std::string_view name) const;

  const Flag* Lookup(std::string_view name) const;
  const Flag* LookupShorthand(std::string_view shorthand) const;
  // All flags in the order of definition.
  const std::vector<Flag>& All() const { return flags_; }

  // Resets every flag to its default, then parses `args`. Flags may stand anywhere; "--" ends
  // them. Returns the remaining words in order, or the error to show the user, such as
  // "unknown flag: --bogus".
  errors::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // The help lines of all flags, sorted by name, each ending in a line break.
  std::string Usages() const;

 private:
  void define(Flag flag);
  const Flag& typed(std::string_view name, Type kind) const;
  Flag* find(std::string_view name);
  Flag* findShorthand(std::string_view shorthand);
  // Parses `text` as the flag's type and stores it.
  errors::Error set(Flag& flag, std::string_view text);

  std::vector<Flag> flags_;
};

}  // namespace vantorel::cli
