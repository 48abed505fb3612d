#include "cmd/entry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <new>

#include "base/build_config.h"
#include "base/edit_distance.h"
#include "base/files.h"
#include "base/text.h"
#include "cliapp/api_url.h"
#include "cliapp/root_command.h"
#include "cmd/chat/launch.h"
#include "cmd/run/client.h"
#include "cmd/run/prompt_guard.h"
#include "cmd/runner/runner.h"
#include "platform/cli.h"
#include "platform/interrupt.h"

namespace cmd {
namespace {

const char* const kChatRefusal =
    "The 'quorvel chat' feature is currently under development and testing and is not yet "
    "available to customers. Use quorvel with your favorite agent instead.";
const char* const kChatNeedsTerminal =
    "Error: quorvel chat needs a terminal; to ask the agent without one, run: quorvel <your "
    "question>";
const char* const kRuntimeFlagsRefusal =
    "runtime context flags are supported only for direct prompts and 'quorvel chat'";

// The words routed to the command tree besides the names of its commands: `completion`
// (which the tree then refuses as an unknown command) and the root's help and version flags.
const char* const kEntryOnlyWords[] = {"completion", "--help", "-h", "--version", "-v"};

// A prompt of one of these words alone (or with only dash words after it) is almost surely a
// command typed without its group; sending it would run the agent, and `quorvel logout` would
// leave the key in place. A word that takes an argument (`set-token KEY`) is questioned with
// one word after it too: that word is the key. `login`, `token` and `key` also start questions
// (`token usage`, `login flow`): with them the word after must be a key.
struct CommandWord {
  enum class Argument { none, any, key };
  std::string_view word;
  std::string_view suggestion;
  Argument argument = Argument::none;
};
using enum CommandWord::Argument;
constexpr CommandWord kCommandWords[] = {
    {"login", "\"quorvel auth login\"", key},
    {"logout", "\"quorvel auth logout\""},
    {"set-token", "\"quorvel auth set-token\"", any},
    {"settoken", "\"quorvel auth set-token\"", any},
    {"set_token", "\"quorvel auth set-token\"", any},
    {"token", "\"quorvel auth set-token\"", key},
    {"key", "\"quorvel auth set-token\"", key},
    {"api-key", "\"quorvel auth set-token\"", any},
    {"status", "\"quorvel sync status\""},
    {"install", "\"quorvel mcp install\""},
    {"uninstall", "\"quorvel mcp uninstall\""},
    {"serve", "\"quorvel mcp serve\""},
    {"list", "\"quorvel mcp list\" or \"quorvel profile list\""},
};

constexpr std::string_view kOneWordTail = "? (to ask the agent, write more than this one word)";

// The words after the first that are neither flags nor a flag's value: `login --token KEY` (or
// Go's single-dash `-token KEY`) is the command mistyped, and the key must not go to the agent
// as a prompt. A one-letter flag is taken as a switch.
std::vector<std::string_view> looseWords(const std::vector<std::string>& words) {
  auto takesValue = [](const std::string& w) {
    return (base::hasPrefix(w, "--") || (base::hasPrefix(w, "-") && w.size() > 2)) &&
           w.find('=') == std::string::npos;
  };
  std::vector<std::string_view> loose;
  for (size_t i = 1; i < words.size(); ++i) {
    const bool flag = base::hasPrefix(words[i], "-");
    const bool flagValue = !flag && i > 1 && takesValue(words[i - 1]);
    if (!flag && !flagValue)
      loose.push_back(words[i]);
  }
  return loose;
}

base::Result<std::string> chooseWord(std::string_view option, std::string_view value,
                                     std::string_view a, std::string_view b) {
  std::string word = base::toLower(base::trimSpace(value));
  if (word != a && word != b) {
    return base::fail("invalid value for --" + std::string(option) + ": " + std::string(value));
  }
  return word;
}

} // namespace

std::string boolFlagValue::String() const {
  return value ? "true" : "false";
}

base::Result<void> boolFlagValue::Set(std::string_view text) {
  std::string t = base::trimSpace(text);
  if (t.empty()) {
    value = true;
    isSet = true;
    return {};
  }
  std::string low = base::toLower(t);
  if (low == "1" || low == "on" || low == "yes" || low == "true") {
    value = true;
  } else if (low == "0" || low == "no" || low == "off" || low == "false") {
    value = false;
  } else {
    return base::fail("invalid boolean value " + base::goQuote(text));
  }
  isSet = true;
  return {};
}

base::Result<RuntimeArgs> parseRuntimeFlagSet(const std::vector<std::string>& words) {
  RuntimeArgs r;
  boolFlagValue telemetry;
  size_t i = 0;
  while (i < words.size()) {
    const std::string& s = words[i];
    if (s == "--version" || s == "-v")
      break;
    if (s.size() < 2 || s[0] != '-')
      break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::fail("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    if (name == "help" || name == "h" || name == "context-telemetry") {
      // Switches: a value only after "=".
      if (name == "context-telemetry") {
        if (auto res = telemetry.Set(hasValue ? value : "true"); !res) {
          return base::fail("invalid boolean value " + base::goQuote(value) + " for -" + name +
                            ": " + res.error().message());
        }
      } else if (!hasValue) {
        r.help = true;
      } else if (auto b = base::parseBool(value)) {
        r.help = *b;
      } else {
        return base::fail("invalid boolean value " + base::goQuote(value) + " for -" + name +
                          ": parse error");
      }
      continue;
    }

    if (name != "context-policy" && name != "context-output-policy" &&
        name != "context-telemetry-path") {
      return base::fail("flag provided but not defined: -" + name);
    }
    if (!hasValue && i < words.size()) {
      value = words[i++];
      hasValue = true;
    }
    if (!hasValue)
      return base::fail("flag needs an argument: -" + name);

    base::Result<std::string> stored;
    if (name == "context-policy") {
      stored = chooseWord(name, value, "adaptive", "legacy");
      if (stored)
        r.overrides.ContextPolicy = *stored;
    } else if (name == "context-output-policy") {
      stored = chooseWord(name, value, "off", "compact");
      if (stored)
        r.overrides.ContextOutputPolicy = *stored;
    } else {
      r.overrides.ContextTelemetryPath = base::trimSpace(value);
    }
    if (!stored) {
      return base::fail("invalid value " + base::goQuote(value) + " for flag -" + name + ": " +
                        stored.error().message());
    }
  }
  r.words.assign(words.begin() + static_cast<long>(i), words.end());
  if (telemetry.isSet)
    r.overrides.ContextTelemetry = telemetry.value;
  return r;
}

base::Result<RuntimeArgs> parseRuntimeCLIArgs(const std::vector<std::string>& words) {
  if (words.empty())
    return RuntimeArgs{};
  if (words[0] != "chat")
    return parseRuntimeFlagSet(words);
  auto parsed = parseRuntimeFlagSet(std::vector<std::string>(words.begin() + 1, words.end()));
  if (!parsed)
    return parsed;
  if (!parsed->words.empty()) {
    return base::fail("unexpected arguments after 'chat': " + base::join(parsed->words, " "));
  }
  parsed->words = {"chat"};
  return parsed;
}

bool hasRuntimeOverrides(const RuntimeCLIOverrides& o) {
  return !base::trimSpace(o.ContextPolicy).empty() ||
         !base::trimSpace(o.ContextOutputPolicy).empty() ||
         !base::trimSpace(o.ContextTelemetryPath).empty() || o.ContextTelemetry.has_value();
}

std::optional<std::string> commandWordRefusal(const std::vector<std::string>& words,
                                              const Config& cfg) {
  if (words.empty())
    return std::nullopt;
  // `set-token=KEY` is the word with its argument glued on.
  std::string_view head = words[0];
  const size_t eq = head.find('=');
  if (eq != std::string_view::npos)
    head = head.substr(0, eq);
  const std::string lower = base::toLower(head);
  const auto c = std::ranges::find(kCommandWords, lower, &CommandWord::word);
  if (c == std::end(kCommandWords) || (eq != std::string_view::npos && c->argument == none))
    return std::nullopt;
  const std::vector<std::string_view> loose = looseWords(words);
  const size_t arguments = loose.size() + (eq != std::string_view::npos ? 1 : 0);
  if (arguments > (c->argument == none ? 0u : 1u))
    return std::nullopt;
  // Two words alone (`token usage`, `login flow`) are a question unless the second is a key.
  if (c->argument == key && words.size() == 2 && loose.size() == 1 &&
      !holdsKnownKey(loose[0], cfg) && !looksLikeKey(loose[0]))
    return std::nullopt;
  return "Error: \"" + std::string(head) + "\" is not a command; did you mean " +
         std::string(c->suggestion) + std::string(kOneWordTail);
}

namespace {

// The ordinary English and developer words that lie within the questioning distance of a
// command word or a questioned word: a prompt of one of them alone goes to the agent. Found by
// running an English word list and a list of developer terms through that distance and keeping
// the words people write (rare words stay questioned; they are likelier typos). A command word
// with an ending (`versions`, `profiler`) is not listed: it stays questioned.
constexpr std::string_view kOrdinaryWords[] = {
    // near chat, init, auth, mcp, sync, help
    "cat", "what", "that", "hat", "char", "chart", "cheat", "chant", "coat", "unit", "int", "nit",
    "knit", "auto", "oauth", "authz", "authn", "map", "mvp", "cp", "scp", "gcp", "tcp", "cmp",
    "async", "rsync", "heap", "helm", "held", "hell", "yelp",
    // near rules, skills
    "rule", "role", "roles", "routes", "runs", "files", "uses", "tiles", "rates", "sales", "pulse",
    "cubes", "tubes", "tunes", "kill", "kills", "skill", "still", "silly", "shells", "spells",
    "bills", "fills",
    // near doctor, update, remove, version, profile
    "docker", "factor", "vector", "actor", "motor", "sector", "door", "decor", "date", "plate",
    "uptake", "remote", "remotes", "removal", "move", "revoke", "resolve", "recover", "remake",
    "remodel", "revolve", "vision", "person", "session", "tension", "inversion", "diversion",
    "profit", "promise", "provide",
    // near login, logout, install, uninstall, status, list, serve
    "log", "logs", "logic", "logo", "logos", "logging", "plugin", "begin", "join", "coin", "loan",
    "legion", "layout", "lookout", "lockout", "instant", "stall", "reinstall", "state", "states",
    "stat", "stats", "static", "stars", "starts", "startup", "stacks", "stages", "stamps", "last",
    "lost", "lint", "lift", "lisp", "gist", "mist", "dist", "hist", "lit", "statsd", "logon",
    "service", "servlet", "merge", "save", "sure", "see", "here", "were", "nerve", "curve", "sense",
    "series", "seven", "observe", "solve", "verse", "leave", "derive", "reserve", "survey", "surge",
    "starve", "serde"};

// How far a typed word may be from a word to be taken for it: one edit from a short word, two
// from a longer one.
bool nearWord(std::string_view typed, std::string_view word) {
  return base::editDistance(typed, word) <= (word.size() <= 4 ? 1u : 2u);
}

} // namespace

std::optional<std::string> mistypedCommandRefusal(const std::vector<std::string>& words) {
  if (words.empty() || base::hasPrefix(words[0], "-") || !looseWords(words).empty())
    return std::nullopt;
  const std::string typed = base::toLower(words[0]);
  // A questioned word itself is asked about with its own suggestion (commandWordRefusal), and
  // an ordinary word goes to the agent.
  if (std::ranges::find(kCommandWords, typed, &CommandWord::word) != std::end(kCommandWords) ||
      std::ranges::find(kOrdinaryWords, typed) != std::end(kOrdinaryWords))
    return std::nullopt;
  size_t best = SIZE_MAX;
  std::vector<std::string> near;
  auto consider = [&](std::string_view word, std::string suggestion) {
    if (!nearWord(typed, word))
      return;
    const size_t d = base::editDistance(typed, word);
    if (d > best || std::ranges::find(near, suggestion) != near.end())
      return;
    if (d < best)
      near.clear();
    best = d;
    near.push_back(std::move(suggestion));
  };
  for (const platform::cli::Command* c : cliapp::RootCommand().commands())
    if (!c->hidden())
      consider(c->name(), "quorvel " + c->name());
  // The words questioned exactly, mistyped (`logut`, `instal`); with an ending added they are
  // ordinary words (`logins`, `server`, `lists`), unlike a command word with one (`versions`).
  for (std::string_view w : {"logout", "login", "install", "uninstall", "status", "list", "serve"})
    if (!typed.starts_with(w))
      consider(w, std::string(std::ranges::find(kCommandWords, w, &CommandWord::word)->suggestion));
  if (near.empty())
    return std::nullopt;
  return "Error: \"" + words[0] + "\" is not a command; did you mean " + base::join(near, " or ") +
         std::string(kOneWordTail);
}

bool isSubcommand(std::string_view word) {
  if (cliapp::RootCommand().findChild(word))
    return true;
  return std::ranges::find(kEntryOnlyWords, word) != std::end(kEntryOnlyWords);
}

std::vector<std::string> routingTable() {
  std::vector<std::string> words;
  for (const platform::cli::Command* c : cliapp::RootCommand().commands())
    words.push_back(c->name());
  words.insert(words.end(), std::begin(kEntryOnlyWords), std::end(kEntryOnlyWords));
  return words;
}

void printChatRuntimeHelp(std::ostream& out) {
  out << "Uso: quorvel chat\n";
}

EntryEnv processEntryEnv() {
  EntryEnv env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.chatDisabled = cliapp::IsChatDisabled();
  env.hasTerminal = [] { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; };
  env.loadConfig = LoadConfig;
  env.runChat = [](const Config& cfg, std::ostream& out) {
    return runInteractiveChat(NewClient(cfg), out);
  };
  return env;
}

int runEntry(const std::vector<std::string>& words, const EntryEnv& env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  std::ostream& err = env.err ? *env.err : std::cerr;

  auto parsed = parseRuntimeCLIArgs(words);
  if (!parsed) {
    err << parsed.error().message() << "\n";
    return 1;
  }
  const RuntimeArgs& rt = *parsed;

  // A prompt and the chat send the key, the prompt and the repository's code: an address that
  // the one rule of every command refuses stops them before anything is sent.
  auto addressRefused = [&]() {
    auto address = cliapp::resolveServiceAddress();
    if (!address)
      err << address.error().message() << "\n";
    return !address;
  };
  // The run configuration of a prompt or the chat: loaded once, with the options on top, and
  // its output policy published before anything runs.
  auto prepareRun = [&]() {
    Config cfg = env.loadConfig ? env.loadConfig() : LoadConfig();
    cfg = cfg.ApplyRuntimeOverrides(rt.overrides);
    setRuntimeContextOutputPolicy(normalizeContextOutputPolicy(cfg.ContextOutputPolicy));
    return cfg;
  };
  auto rootHelp = [&]() {
    (void)cliapp::ExecuteWithArgs({"--help"}, out, err);
    return 0;
  };

  if (!rt.words.empty() && rt.words[0] == "chat") {
    if (rt.help) {
      printChatRuntimeHelp(out);
      return 0;
    }
    if (env.chatDisabled) {
      err << kChatRefusal << "\n";
      return 1;
    }
    // The chat draws a full screen and reads keys: into a pipe it would write escape sequences.
    if (env.hasTerminal && !env.hasTerminal()) {
      err << kChatNeedsTerminal << "\n";
      return 1;
    }
    if (addressRefused())
      return 1;
    Config cfg = prepareRun();
    if (env.runChat)
      return env.runChat(cfg, out);
    err << "the chat is not available yet\n";
    return 1;
  }

  if (!rt.words.empty() && rt.help)
    return rootHelp();

  if (!rt.words.empty() && isSubcommand(rt.words[0])) {
    if (hasRuntimeOverrides(rt.overrides)) {
      err << kRuntimeFlagsRefusal << "\n";
      return 1;
    }
    return cliapp::ExecuteWithArgs(words, out, err) ? 0 : 1;
  }

  if (!rt.words.empty()) {
    if (auto refusal = mistypedCommandRefusal(rt.words)) {
      err << *refusal << "\n";
      return 1;
    }
    Config cfg = prepareRun();
    if (auto refusal = commandWordRefusal(rt.words, cfg)) {
      err << *refusal << "\n";
      return 1;
    }
    std::string prompt = base::join(rt.words, " ");
    if (addressRefused())
      return 1;
    if (auto refusal = promptKeyRefusal(prompt, cfg)) {
      err << *refusal << "\n";
      return 1;
    }
    // Without a key the service refuses the run anyway; the local scan's files stay here.
    if (base::trimSpace(cfg.APIKey).empty()) {
      err << kNotAuthenticated << "\n";
      return 1;
    }
    if (env.runPrompt)
      return env.runPrompt(cfg, prompt, out);
    return runOnce(*NewClient(cfg), prompt, out, std::cin) == promptOutcome::failed ? 1 : 0;
  }

  if (rt.help)
    return rootHelp();
  return cliapp::ExecuteWithArgs({"--help"}, out, err) ? 0 : 1;
}

int Main(int argc, const char* const argv[]) {
  // SIGINT, SIGTERM and SIGHUP end every command through one clean-up path.
  platform::interrupt::Installation interrupts;
  cliapp::SetBuildInfo(base::build::kVersion, base::build::kCommit, base::build::kBuildDate);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i)
    words.emplace_back(argv[i]);
  try {
    return runEntry(words, processEntryEnv());
  } catch (const std::bad_alloc&) {
    // An end with a message, the sandboxes removed by the way out, rather than an abort.
    base::writeStderr("Error: out of memory\n");
    return 1;
  }
}

} // namespace cmd
