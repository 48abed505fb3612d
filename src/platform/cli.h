#pragma once
// The command framework: a tree of commands with short and long help, flags that may stand
// anywhere after the command words, argument-count rules, hidden commands, a `help` command,
// `-h/--help` on every command and `--version/-v` on a root that has a version.
//
// Its observable behaviour (help and usage layout, error texts, where each text goes) follows
// the command library the program was first designed around, because users and agents read
// and parse that output:
//   - help goes to standard output; an error is printed as "Error: <message>" followed by the
//     command's usage and an empty line on standard error, and execute() returns the error;
//   - flag syntax: --name=value, --name value, -n value, -nvalue, -abc (boolean shorthands),
//     "--" ends the flags; boolean flags take a value only after "=".
//
// Building the tree only stores strings; nothing is parsed or formatted until execute().
//
//   auto root = std::make_unique<cli::Command>("quorvel", "Short text", "Long text");
//   auto& sync = root->addCommand("sync", "Sync all repository files");
//   sync.flags().stringVar(&apiURL, "api-url", "", "Quorvel API URL");
//   sync.setRun([](cli::Command& cmd, const std::vector<std::string>& args) { ... });
//   auto res = root->execute(words, std::cout, std::cerr);
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace platform::cli {

class Command;

// A failure that the command has already reported in its own output: execute() returns it
// without printing "Error:" and the usage, so the program only ends with status 1.
const base::Error& ErrReported();

// A command's action. `args` are the words left after the command words and the flags.
using Handler = std::function<base::Result<void>(Command&, const std::vector<std::string>&)>;

// How many positional arguments a command accepts; checked before the handler runs. A command
// that declares no rule takes none: a word left over is refused ("unknown argument %q for %q"),
// or, for a command with subcommands, reported as an unknown command; a stray word is more
// often a mistyped command or a misplaced prompt than something to ignore.
struct ArgRule {
  enum class Kind { None, Any, AtMost, Exactly };
  Kind kind = Kind::None;
  int n = 0;
};
inline ArgRule anyArgs() {
  return {ArgRule::Kind::Any, 0};
}
// "accepts at most %d arg(s), received %d"
inline ArgRule maximumNArgs(int n) {
  return {ArgRule::Kind::AtMost, n};
}
// "accepts %d arg(s), received %d"
inline ArgRule exactArgs(int n) {
  return {ArgRule::Kind::Exactly, n};
}

enum class FlagType { String, Bool, Int, StringSlice };

struct Flag {
  std::string name;
  char shorthand = 0; // 0: none
  std::string usage;
  FlagType type = FlagType::String;
  // The default as help shows it ("" hides it, e.g. for a secret taken from the environment).
  std::string defValue;
  bool changed = false; // set by the command line (or setFlag) during this execution
  bool hidden = false;  // left out of help

  // Where the value lives: the bound variable, or storage owned by the flag.
  std::variant<std::string*, bool*, int*, std::vector<std::string>*> target;
  std::variant<std::string, bool, int, std::vector<std::string>> defaultValue;
  std::variant<std::string, bool, int, std::vector<std::string>> owned;
  bool autoAdded = false; // the framework's own help/version flags
};

class FlagSet {
public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Flags bound to a caller's variable (it is set to the default now and on every execute).
  Flag& stringVar(std::string* p, std::string name, std::string def, std::string usage,
                  char shorthand = 0);
  Flag& boolVar(bool* p, std::string name, bool def, std::string usage, char shorthand = 0);
  Flag& intVar(int* p, std::string name, int def, std::string usage, char shorthand = 0);
  Flag& stringSliceVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                       std::string usage, char shorthand = 0);
  // Flags with storage of their own, read back through Command::getString and friends.
  Flag& stringFlag(std::string name, std::string def, std::string usage, char shorthand = 0);
  Flag& boolFlag(std::string name, bool def, std::string usage, char shorthand = 0);
  Flag& intFlag(std::string name, int def, std::string usage, char shorthand = 0);
  Flag& stringSliceFlag(std::string name, std::vector<std::string> def, std::string usage,
                        char shorthand = 0);

  Flag* lookup(std::string_view name) const;
  Flag* lookupShort(char shorthand) const;
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

private:
  friend class Command;
  Flag& add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
public:
  // `use` is the usage line: the name, then an optional argument placeholder
  // ("set-token [token]").
  explicit Command(std::string use, std::string shortText = {}, std::string longText = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- building
  Command& addCommand(std::unique_ptr<Command> child);
  Command& addCommand(std::string use, std::string shortText, std::string longText = {});
  // Subcommands added by `build` when they are first needed (a run, help or a lookup below
  // this command) instead of at every start: most runs need one branch of the tree.
  Command& setChildren(std::function<void(Command&)> build);
  Command& setRun(Handler h);
  Command& setArgs(ArgRule rule);
  Command& setHidden(bool hidden = true);
  Command& setShort(std::string text);
  Command& setLong(std::string text);
  // Root only: enables --version/-v. In the template, {{.Name}} and {{.Version}} are replaced.
  void setVersion(std::string version, std::string versionTemplate);
  // Adds the `help` command to a command that has subcommands. execute() does it anyway; call
  // it once the tree is complete to read the tree with its help command.
  void initDefaultHelpCommand();

  FlagSet& flags() { return *localFlags_; }
  // Flags that this command's subcommands inherit (shown there under "Global Flags").
  FlagSet& persistentFlags() { return *persistentFlags_; }

  // ---- reading
  std::string name() const; // first word of the usage line
  const std::string& use() const { return use_; }
  const std::string& shortText() const { return short_; }
  const std::string& longText() const { return long_; }
  bool hidden() const { return hidden_; }
  bool runnable() const { return static_cast<bool>(run_); }
  Command* parent() const { return parent_; }
  Command& root();
  std::string commandPath() const; // "quorvel sync status"
  std::string useLine() const;     // "quorvel auth set-token [token] [flags]"
  // Subcommands sorted by name (the order help lists them in).
  std::vector<Command*> commands() const;
  Command* findChild(std::string_view name) const;

  // Flag values by name, looked up in this command's flags and then the inherited ones.
  // A name the command does not have reads as the type's zero value.
  std::string getString(std::string_view name) const;
  bool getBool(std::string_view name) const;
  int getInt(std::string_view name) const;
  std::vector<std::string> getStringSlice(std::string_view name) const;
  // Whether the flag was set on the command line of this execution.
  bool changed(std::string_view name) const;
  // Sets a flag as the command line would (marks it changed). Error for an unknown name or a
  // value the flag's type refuses.
  base::Result<void> setFlag(std::string_view name, std::string_view value);

  // ---- output (valid during execute(); standard streams otherwise)
  std::ostream& out();
  std::ostream& err();
  std::string helpString();  // long (else short) text and the usage
  std::string usageString(); // "Usage:" ... ending with a newline
  void printHelp();          // helpString() to out()

  // ---- running (root only)
  // Resolves the command words, parses the flags, checks the arguments and runs the handler.
  // Help, usage and errors are printed here; the returned error is the one printed.
  base::Result<void> execute(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err);

private:
  struct Found {
    Command* cmd = nullptr;
    std::vector<std::string> args;
  };
  base::Result<Found> find(const std::vector<std::string>& args);
  base::Result<void> executeFound(Command& cmd, const std::vector<std::string>& args);
  void ensureDefaultFlags();
  void resetFlags();
  Flag* lookupFlag(std::string_view name) const;
  Flag* lookupShortFlag(char c) const;
  std::vector<Flag*> localFlagList() const;
  std::vector<Flag*> inheritedFlagList() const;
  bool isAvailableCommand() const;
  bool hasAvailableSubCommands() const;
  bool isAdditionalHelpTopicCommand() const;
  std::string suggestionsFor(std::string_view typed) const;
  size_t namePadding() const;
  size_t commandPathPadding() const;
  base::Result<void> parseFlags(const std::vector<std::string>& args,
                                std::vector<std::string>& positional);

  std::string use_;
  std::string short_;
  std::string long_;
  bool hidden_ = false;
  Handler run_;
  ArgRule args_;
  std::string version_;
  std::string versionTemplate_;
  Command* parent_ = nullptr;
  Command* helpCommand_ = nullptr;
  // The subcommands, with a pending setChildren builder run first.
  const std::vector<std::unique_ptr<Command>>& children() const;
  std::vector<std::unique_ptr<Command>> children_;
  mutable std::function<void(Command&)> buildChildren_;
  std::unique_ptr<FlagSet> localFlags_;
  std::unique_ptr<FlagSet> persistentFlags_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

} // namespace platform::cli
