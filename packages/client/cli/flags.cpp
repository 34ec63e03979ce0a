/*
 * Holds the flags of a command, reads them from its arguments and prints them for the usage text.
 * Bool, String and Int register flags through define; Parse resets them all, stores each value it
 * finds through set and returns the remaining words; the getters then read the current values.
 * Mistakes in the program, such as a bad definition or a read with the wrong type, throw
 * std::logic_error, while mistakes on the command line come back as an Error.
 */
#include "packages/client/cli/flags.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "packages/client/cli/text.hpp"

namespace vantorel::cli {
namespace {

using errors::Error;

errors::Result<bool> parseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  // Only these exact spellings count: "yes", "tRUE" and the empty text of "--name=" are errors.
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return Error("parse error: " + Quote(text) + " is not a boolean");
}

errors::Result<std::int64_t> parseInt(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is removed here; errors still
  // quote the text as given.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Error("parse error: " + Quote(text) + " is out of range");
  }
  // Comparing `end` with the end of the text rejects trailing characters: "12k" stops at the k and
  // is not read as 12.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Error("parse error: " + Quote(text) + " is not an integer");
  }
  return value;
}

// "-n, --name" or "--name", as the flag is named in errors.
std::string displayName(const FlagSet::Flag& flag) {
  return flag.Shorthand.empty() ? "--" + flag.Name : "-" + flag.Shorthand + ", --" + flag.Name;
}

// Six spaces take the place of "  -n, ", so the long names line up whether or not a flag has a
// shorthand. This relies on define limiting shorthands to one byte.
std::string leftColumn(const FlagSet::Flag& flag) {
  std::string left =
      flag.Shorthand.empty() ? "      --" + flag.Name : "  -" + flag.Shorthand + ", --" + flag.Name;
  if (flag.Kind == FlagSet::Type::kString) left += " string";
  if (flag.Kind == FlagSet::Type::kInt) left += " int";
  return left;
}

// " (default ...)" when the default is not the type's empty value.
std::string defaultSuffix(const FlagSet::Flag& flag) {
  switch (flag.Kind) {
    case FlagSet::Type::kBool:
      return std::get<bool>(flag.Default) ? " (default true)" : "";
    case FlagSet::Type::kString: {
      const auto& value = std::get<std::string>(flag.Default);
      return value.empty() ? "" : " (default " + Quote(value) + ")";
    }
    case FlagSet::Type::kInt: {
      auto value = std::get<std::int64_t>(flag.Default);
      return value == 0 ? "" : " (default " + std::to_string(value) + ")";
    }
  }
  return "";
}

}  // namespace

void FlagSet::Bool(std::string name, std::string shorthand, bool value, std::string usage) {
  // The value is passed twice, as default and as current value, so the getters also work before
  // Parse.
  define({std::move(name), std::move(shorthand), std::move(usage), Type::kBool, value, value});
}

void FlagSet::String(std::string name, std::string shorthand, std::string value,
                     std::string usage) {
  define({std::move(name), std::move(shorthand), std::move(usage), Type::kString, value, value});
}

void FlagSet::Int(std::string name, std::string shorthand, std::int64_t value, std::string usage) {
  define({std::move(name), std::move(shorthand), std::move(usage), Type::kInt, value, value});
}

// The limits follow from Parse: it splits a long flag at the first '=' and reads "--" as the start
// of a long name. The checks come before the flag is stored, so a rejected definition leaves the
// set unchanged.
void FlagSet::define(Flag flag) {
  if (flag.Name.empty() || flag.Name.front() == '-' || flag.Name.find('=') != std::string::npos) {
    throw std::logic_error("bad flag name " + Quote(flag.Name));
  }
  if (!flag.Shorthand.empty() &&
      (flag.Shorthand.size() != 1 || static_cast<unsigned char>(flag.Shorthand[0]) >= 0x80 ||
       flag.Shorthand == "-" || flag.Shorthand == "=")) {
    throw std::logic_error("bad shorthand " + Quote(flag.Shorthand) + " for flag " + flag.Name);
  }
  // A caller that may run again on the same set, such as addHelpFlags, has to look the name up
  // first.
  if (find(flag.Name) != nullptr) throw std::logic_error("flag redefined: " + flag.Name);
  if (!flag.Shorthand.empty() && findShorthand(flag.Shorthand) != nullptr) {
    throw std::logic_error("shorthand " + flag.Shorthand + " used twice");
  }
  flags_.push_back(std::move(flag));
}

const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = std::find_if(flags_.begin(), flags_.end(),
                         [&](const Flag& flag) { return flag.Name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

const FlagSet::Flag* FlagSet::LookupShorthand(std::string_view shorthand) const {
  // Flags without a shorthand store an empty one, so an empty search would match the first of
  // them.
  if (shorthand.empty()) return nullptr;
  auto it = std::find_if(flags_.begin(), flags_.end(),
                         [&](const Flag& flag) { return flag.Shorthand == shorthand; });
  return it == flags_.end() ? nullptr : &*it;
}

FlagSet::Flag* FlagSet::find(std::string_view name) { return const_cast<Flag*>(Lookup(name)); }

FlagSet::Flag* FlagSet::findShorthand(std::string_view shorthand) {
  return const_cast<Flag*>(LookupShorthand(shorthand));
}

// A misspelled name fails here instead of passing for an unset flag, and the check of the type
// ensures that std::get in the getters finds the alternative it asks for.
const FlagSet::Flag& FlagSet::typed(std::string_view name, Type kind) const {
  const Flag* flag = Lookup(name);
  if (flag == nullptr || flag->Kind != kind) {
    throw std::logic_error("no flag " + std::string(name) + " of the requested type");
  }
  return *flag;
}

bool FlagSet::GetBool(std::string_view name) const {
  return std::get<bool>(typed(name, Type::kBool).Current);
}

const std::string& FlagSet::GetString(std::string_view name) const {
  // Refers to the stored value, which the next Parse overwrites.
  return std::get<std::string>(typed(name, Type::kString).Current);
}

std::int64_t FlagSet::GetInt(std::string_view name) const {
  return std::get<std::int64_t>(typed(name, Type::kInt).Current);
}

// True even when the given value equals the default. Unlike the getters, it does not throw for an
// unknown name.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* flag = Lookup(name);
  return flag != nullptr && flag->Changed;
}

Error FlagSet::set(Flag& flag, std::string_view text) {
  Error error;
  // Generic because parseBool and parseInt return different result types. A failed parse leaves
  // the flag's value and its Changed mark as they were.
  auto store = [&](auto parsed) {
    if (parsed.ok()) {
      flag.Current = *parsed;
    } else {
      error = parsed.error();
    }
  };
  switch (flag.Kind) {
    case Type::kBool:
      store(parseBool(text));
      break;
    case Type::kString:
      flag.Current = std::string(text);
      break;
    case Type::kInt:
      store(parseInt(text));
      break;
  }
  if (error) {
    return Error("invalid argument " + Quote(text) + " for " + Quote(displayName(flag)) +
                 " flag: " + error.Message());
  }
  flag.Changed = true;
  return {};
}

errors::Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  // Clears what an earlier run left behind. An error further down returns at once, and flags set
  // before it keep their new values.
  for (Flag& flag : flags_) {
    flag.Current = flag.Default;
    flag.Changed = false;
  }
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool hasNext = i + 1 < args.size();
    if (arg == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" and an empty argument are words. Past this test arg[1] exists.
    if (arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }

    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      // "--" alone was handled above, so the body has at least one character. This rejects "---x"
      // and "--=x".
      if (body.front() == '-' || body.front() == '=') return Error("bad flag syntax: " + arg);
      std::size_t equals = body.find('=');
      // Without '=' the length is npos and the whole body is the name; "--name=a=b" gives the
      // value "a=b".
      std::string_view name = body.substr(0, equals);
      Flag* flag = find(name);
      if (flag == nullptr) return Error("unknown flag: --" + std::string(name));
      Error error;
      if (equals != std::string_view::npos) {
        error = set(*flag, body.substr(equals + 1));
      } else if (!flag->TakesValue()) {
        error = set(*flag, "true");
      } else if (hasNext) {
        // The next argument is taken whatever it looks like, even "--" or another flag.
        // awaitsValue and firstWord skip it in the same way when they look for the command word,
        // and the two must agree.
        error = set(*flag, args[++i]);
      } else {
        return Error("flag needs an argument: " + arg);
      }
      if (error) return error;
      continue;
    }

    // A group of shorthands: bools may be combined (-th); a flag that takes a value ends the
    // group and takes the rest of it (-nOther, -n=Other) or else the next word.
    std::string_view group = std::string_view(arg).substr(1);
    // With a bool t and an int n, "-tn5" sets t in the first round, leaving "n5", then n to 5. The
    // test for '=' comes first so that "-t=false" works for bools too.
    while (!group.empty()) {
      std::string_view shorthand = group.substr(0, FirstCharacterLength(group));
      std::string_view rest = group.substr(shorthand.size());
      Flag* flag = findShorthand(shorthand);
      if (flag == nullptr) {
        return Error("unknown shorthand flag: " + QuoteRune(shorthand) + " in -" +
                     std::string(group));
      }
      Error error;
      if (!rest.empty() && rest.front() == '=') {
        error = set(*flag, rest.substr(1));
        rest = {};
      } else if (!flag->TakesValue()) {
        error = set(*flag, "true");
      } else if (!rest.empty()) {
        error = set(*flag, rest);
        rest = {};
      } else if (hasNext) {
        // `rest` is empty here, so the group ends and hasNext is not used again after the index
        // has moved.
        error = set(*flag, args[++i]);
      } else {
        return Error("flag needs an argument: " + QuoteRune(shorthand) + " in -" +
                     std::string(group));
      }
      if (error) return error;
      group = rest;
    }
  }
  return words;
}

std::string FlagSet::Usages() const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  // The widest left column sets the width, and three more spaces follow it. Beside "      --name
  // string" with 19 characters, "  -h, --help" with 12 is followed by 19 - 12 + 3 = 10 spaces.
  std::size_t width = 0;
  for (const Flag* flag : sorted) width = std::max(width, leftColumn(*flag).size());
  std::string out;
  for (const Flag* flag : sorted) {
    std::string left = leftColumn(*flag);
    out += left + std::string(width - left.size() + 3, ' ') + flag->Usage + defaultSuffix(*flag) +
           "\n";
  }
  return out;
}

}  // namespace vantorel::cli
