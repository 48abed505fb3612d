#pragma once
// The program entry: build information, the runtime context options that steer a direct
// prompt or the chat, and the routing of the command line to help, the chat, the command tree
// or a direct prompt. Every exit status not decided inside a command is decided here.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/run/config.h"

namespace cmd {

// The value holder of --context-telemetry: a switch that may be given bare or with "=word".
struct boolFlagValue {
  bool value = false;
  bool isSet = false;

  std::string String() const;
  // Blank sets true; 1/on/yes/true and 0/no/off/false (any case); else
  // `invalid boolean value "<text>"` and nothing changes.
  base::Result<void> Set(std::string_view text);
};

struct RuntimeArgs {
  std::vector<std::string> words; // the words left after the options
  bool help = false;
  RuntimeCLIOverrides overrides;
};

// One pass of the option parser over `words`: stops at the first word that is not an option
// (or "-" alone), after "--" (consumed), and before --version / -v (kept).
base::Result<RuntimeArgs> parseRuntimeFlagSet(const std::vector<std::string>& words);
// The whole argument list: after a leading `chat` the options are read from the words after
// it, and words left over are an error.
base::Result<RuntimeArgs> parseRuntimeCLIArgs(const std::vector<std::string>& words);

bool hasRuntimeOverrides(const RuntimeCLIOverrides& overrides);
// The error line for a prompt that is only a command's word (ignoring case), possibly followed
// by dash words, or by the key it takes; nullopt for every other prompt.
std::optional<std::string> commandWordRefusal(const std::vector<std::string>& words,
                                              const Config& cfg);
// The error line for a prompt of one word (possibly followed by dash words) that is a command
// of the tree mistyped: in another case, or within one edit of a name of up to four letters,
// two of a longer one (a swap of neighbouring letters counts as one); nullopt otherwise.
std::optional<std::string> mistypedCommandRefusal(const std::vector<std::string>& words);
// Whether the first word belongs to the command tree (case-sensitive): the name of one of the
// tree's commands, or one of the few words the entry hands to the tree although no command
// bears it (`completion`, --help, -h, --version, -v).
bool isSubcommand(std::string_view word);
// Every word isSubcommand accepts: the tree's command names, then the entry's own words.
std::vector<std::string> routingTable();
void printChatRuntimeHelp(std::ostream& out);

// What the entry talks to; the defaults are the process's streams, the build's chat switch,
// the run configuration of this process and the runners of prompts and the chat.
struct EntryEnv {
  std::ostream* out = nullptr; // null: standard output
  std::ostream* err = nullptr; // null: standard error
  bool chatDisabled = false;
  std::function<Config()> loadConfig;
  // Runs a direct prompt; gives the exit status.
  std::function<int(const Config&, const std::string& prompt, std::ostream& out)> runPrompt;
  // Runs the chat; gives the exit status.
  std::function<int(const Config&, std::ostream& out)> runChat;
  // Whether standard input and output are a terminal, which the chat draws on; unset: they are.
  std::function<bool()> hasTerminal;
};
EntryEnv processEntryEnv();

// Routes the words of the command line (without the program path); gives the exit status.
int runEntry(const std::vector<std::string>& words, const EntryEnv& env);

// main(): records the build information and runs the entry.
int Main(int argc, const char* const argv[]);

} // namespace cmd
