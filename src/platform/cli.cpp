#include "platform/cli.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "base/edit_distance.h"
#include "base/text.h"
#include "platform/http_client.h"

// The framework is our own rather than a general-purpose option library: the help layout,
// the error texts and the way flags mix with command words must match the program's
// published behaviour exactly, and a hand-written parser costs nothing at start-up.
//
// This file resolves the command words, parses flags, checks arguments and runs handlers;
// cli_help.cpp renders help and usage. The comments marked "as the library does" name the
// places where a behaviour of the command library the texts were written against is copied
// on purpose, odd as some of them look.

namespace platform::cli {
namespace {

// strconv.ParseInt(s, 0, 64), then narrowed to int, with its error texts: an int flag reads
// its value as the library does, so "0x10" and "010" are 16 and 8.
base::Result<int> parseGoInt(std::string_view s) {
  std::string text(s);
  auto syntax = [&] {
    return base::fail("strconv.ParseInt: parsing " + base::goQuote(s) + ": invalid syntax");
  };
  if (text.empty())
    return syntax();
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i >= text.size())
    return syntax();
  for (size_t j = i; j < text.size(); ++j) {
    char c = text[j];
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              ((c == 'x' || c == 'X') && j == i + 1 && text[i] == '0');
    if (!ok)
      return syntax();
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (end == nullptr || *end != '\0')
    return syntax();
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    return base::fail("strconv.ParseInt: parsing " + base::goQuote(s) + ": value out of range");
  }
  return static_cast<int>(v);
}

std::string flagDisplayName(const Flag& f) {
  if (f.shorthand)
    return std::string("-") + f.shorthand + ", --" + f.name;
  return "--" + f.name;
}

std::string sliceText(const std::vector<std::string>& v) {
  return "[" + base::join(v, ",") + "]";
}

void resetFlag(Flag& f) {
  f.changed = false;
  std::visit(
      [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        *p = std::get<T>(f.defaultValue);
      },
      f.target);
}

// Sets a flag from its text the way the command line does, as the library does: a switch
// takes strconv.ParseBool's words ("1", "t", "TRUE", ...); a refused value is framed as
// "invalid argument %q for %q flag: <reason>"; a list flag's first use on a command line
// replaces the default and later uses append, each value split at commas (the library also
// honours CSV quoting there, which no flag of the program needs).
base::Result<void> setFlagValue(Flag& f, std::string_view value) {
  base::Result<void> res;
  switch (f.type) {
  case FlagType::String:
    *std::get<std::string*>(f.target) = std::string(value);
    break;
  case FlagType::Bool: {
    auto b = base::parseBool(value);
    if (!b) {
      res = base::fail("strconv.ParseBool: parsing " + base::goQuote(value) + ": invalid syntax");
      break;
    }
    *std::get<bool*>(f.target) = *b;
    break;
  }
  case FlagType::Int: {
    auto n = parseGoInt(value);
    if (!n) {
      res = std::unexpected(n.error());
      break;
    }
    *std::get<int*>(f.target) = *n;
    break;
  }
  case FlagType::StringSlice: {
    std::vector<std::string> items;
    if (!value.empty())
      items = base::split(value, ",");
    auto* p = std::get<std::vector<std::string>*>(f.target);
    if (f.changed) {
      p->insert(p->end(), items.begin(), items.end());
    } else {
      *p = std::move(items);
    }
    break;
  }
  }
  if (!res) {
    return base::fail("invalid argument " + base::goQuote(value) + " for " +
                      base::goQuote(flagDisplayName(f)) + " flag: " + res.error().message());
  }
  f.changed = true;
  return {};
}

} // namespace

// ---------------------------------------------------------------- FlagSet

Flag& FlagSet::add(std::unique_ptr<Flag> f) {
  resetFlag(*f);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag* FlagSet::lookup(std::string_view name) const {
  for (auto& f : flags_) {
    if (f->name == name)
      return f.get();
  }
  return nullptr;
}

Flag* FlagSet::lookupShort(char shorthand) const {
  if (!shorthand)
    return nullptr;
  for (auto& f : flags_) {
    if (f->shorthand == shorthand)
      return f.get();
  }
  return nullptr;
}

namespace {
std::unique_ptr<Flag> newFlag(FlagType type, std::string name, std::string usage, char shorthand) {
  auto f = std::make_unique<Flag>();
  f->type = type;
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->shorthand = shorthand;
  return f;
}
} // namespace

Flag& FlagSet::stringVar(std::string* p, std::string name, std::string def, std::string usage,
                         char shorthand) {
  auto f = newFlag(FlagType::String, std::move(name), std::move(usage), shorthand);
  f->defValue = def;
  f->defaultValue = std::move(def);
  f->target = p;
  return add(std::move(f));
}

Flag& FlagSet::boolVar(bool* p, std::string name, bool def, std::string usage, char shorthand) {
  auto f = newFlag(FlagType::Bool, std::move(name), std::move(usage), shorthand);
  f->defValue = def ? "true" : "false";
  f->defaultValue = def;
  f->target = p;
  return add(std::move(f));
}

Flag& FlagSet::intVar(int* p, std::string name, int def, std::string usage, char shorthand) {
  auto f = newFlag(FlagType::Int, std::move(name), std::move(usage), shorthand);
  f->defValue = std::to_string(def);
  f->defaultValue = def;
  f->target = p;
  return add(std::move(f));
}

Flag& FlagSet::stringSliceVar(std::vector<std::string>* p, std::string name,
                              std::vector<std::string> def, std::string usage, char shorthand) {
  auto f = newFlag(FlagType::StringSlice, std::move(name), std::move(usage), shorthand);
  f->defValue = sliceText(def);
  f->defaultValue = std::move(def);
  f->target = p;
  return add(std::move(f));
}

Flag& FlagSet::stringFlag(std::string name, std::string def, std::string usage, char shorthand) {
  auto f = newFlag(FlagType::String, std::move(name), std::move(usage), shorthand);
  f->defValue = def;
  f->defaultValue = std::move(def);
  f->owned = std::string();
  f->target = &std::get<std::string>(f->owned);
  return add(std::move(f));
}

Flag& FlagSet::boolFlag(std::string name, bool def, std::string usage, char shorthand) {
  auto f = newFlag(FlagType::Bool, std::move(name), std::move(usage), shorthand);
  f->defValue = def ? "true" : "false";
  f->defaultValue = def;
  f->owned = false;
  f->target = &std::get<bool>(f->owned);
  return add(std::move(f));
}

Flag& FlagSet::intFlag(std::string name, int def, std::string usage, char shorthand) {
  auto f = newFlag(FlagType::Int, std::move(name), std::move(usage), shorthand);
  f->defValue = std::to_string(def);
  f->defaultValue = def;
  f->owned = 0;
  f->target = &std::get<int>(f->owned);
  return add(std::move(f));
}

Flag& FlagSet::stringSliceFlag(std::string name, std::vector<std::string> def, std::string usage,
                               char shorthand) {
  auto f = newFlag(FlagType::StringSlice, std::move(name), std::move(usage), shorthand);
  f->defValue = sliceText(def);
  f->defaultValue = std::move(def);
  f->owned = std::vector<std::string>();
  f->target = &std::get<std::vector<std::string>>(f->owned);
  return add(std::move(f));
}

// ---------------------------------------------------------------- Command: building

Command::Command(std::string use, std::string shortText, std::string longText)
    : use_(std::move(use)), short_(std::move(shortText)), long_(std::move(longText)),
      localFlags_(std::make_unique<FlagSet>()), persistentFlags_(std::make_unique<FlagSet>()) {}

Command::~Command() = default;

Command& Command::addCommand(std::unique_ptr<Command> child) {
  (void)children(); // a later addition comes after the pending ones, as registered
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::addCommand(std::string use, std::string shortText, std::string longText) {
  return addCommand(
      std::make_unique<Command>(std::move(use), std::move(shortText), std::move(longText)));
}

Command& Command::setChildren(std::function<void(Command&)> build) {
  buildChildren_ = std::move(build);
  return *this;
}

const std::vector<std::unique_ptr<Command>>& Command::children() const {
  if (buildChildren_) {
    // Taken first: the builder adds through addCommand, which asks for the children again.
    auto build = std::move(buildChildren_);
    buildChildren_ = nullptr;
    // Commands are built and held only as non-const objects; reading one may complete it.
    build(const_cast<Command&>(*this));
  }
  return children_;
}

Command& Command::setRun(Handler h) {
  run_ = std::move(h);
  return *this;
}
Command& Command::setArgs(ArgRule rule) {
  args_ = rule;
  return *this;
}
Command& Command::setHidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}
Command& Command::setShort(std::string text) {
  short_ = std::move(text);
  return *this;
}
Command& Command::setLong(std::string text) {
  long_ = std::move(text);
  return *this;
}

void Command::setVersion(std::string version, std::string versionTemplate) {
  version_ = std::move(version);
  versionTemplate_ = std::move(versionTemplate);
}

// ---------------------------------------------------------------- Command: reading

std::string Command::name() const {
  auto sp = use_.find(' ');
  return sp == std::string::npos ? use_ : use_.substr(0, sp);
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_)
    c = c->parent_;
  return *c;
}

std::string Command::commandPath() const {
  if (parent_)
    return parent_->commandPath() + " " + name();
  return name();
}

std::vector<Command*> Command::commands() const {
  std::vector<Command*> r;
  r.reserve(children().size());
  for (auto& c : children())
    r.push_back(c.get());
  std::sort(r.begin(), r.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  return r;
}

Command* Command::findChild(std::string_view name) const {
  for (auto& c : children()) {
    if (c->name() == name)
      return c.get();
  }
  return nullptr;
}

Flag* Command::lookupFlag(std::string_view name) const {
  if (Flag* f = localFlags_->lookup(name))
    return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistentFlags_->lookup(name))
      return f;
  }
  return nullptr;
}

Flag* Command::lookupShortFlag(char ch) const {
  if (Flag* f = localFlags_->lookupShort(ch))
    return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistentFlags_->lookupShort(ch))
      return f;
  }
  return nullptr;
}

std::vector<Flag*> Command::localFlagList() const {
  std::vector<Flag*> r;
  for (auto& f : localFlags_->all())
    r.push_back(f.get());
  for (auto& f : persistentFlags_->all()) {
    if (!localFlags_->lookup(f->name))
      r.push_back(f.get());
  }
  return r;
}

std::vector<Flag*> Command::inheritedFlagList() const {
  std::vector<Flag*> r;
  for (const Command* c = parent_; c; c = c->parent_) {
    for (auto& f : c->persistentFlags_->all()) {
      bool shadowed = localFlags_->lookup(f->name) || persistentFlags_->lookup(f->name) ||
                      std::any_of(r.begin(), r.end(), [&](Flag* g) { return g->name == f->name; });
      if (!shadowed)
        r.push_back(f.get());
    }
  }
  return r;
}

std::string Command::getString(std::string_view name) const {
  Flag* f = lookupFlag(name);
  if (!f || f->type != FlagType::String)
    return {};
  return *std::get<std::string*>(f->target);
}

bool Command::getBool(std::string_view name) const {
  Flag* f = lookupFlag(name);
  if (!f || f->type != FlagType::Bool)
    return false;
  return *std::get<bool*>(f->target);
}

int Command::getInt(std::string_view name) const {
  Flag* f = lookupFlag(name);
  if (!f || f->type != FlagType::Int)
    return 0;
  return *std::get<int*>(f->target);
}

std::vector<std::string> Command::getStringSlice(std::string_view name) const {
  Flag* f = lookupFlag(name);
  if (!f || f->type != FlagType::StringSlice)
    return {};
  return *std::get<std::vector<std::string>*>(f->target);
}

bool Command::changed(std::string_view name) const {
  Flag* f = lookupFlag(name);
  return f && f->changed;
}

base::Result<void> Command::setFlag(std::string_view name, std::string_view value) {
  Flag* f = lookupFlag(name);
  if (!f)
    return base::fail("no such flag -" + std::string(name));
  return setFlagValue(*f, value);
}

// ---------------------------------------------------------------- output

std::ostream& Command::out() {
  Command& r = root();
  return r.out_ ? *r.out_ : std::cout;
}

std::ostream& Command::err() {
  Command& r = root();
  return r.err_ ? *r.err_ : std::cerr;
}

// ---------------------------------------------------------------- running

const base::Error& ErrReported() {
  static const base::Error kReported = base::Error::sentinel("failure already reported");
  return kReported;
}

// The framework's own -h/--help on every command and -v/--version on a root with a version,
// as the library does: added when first needed, "help for <name>", and without the one-letter
// form when a flag of the command already uses that letter.
void Command::ensureDefaultFlags() {
  if (!localFlags_->lookup("help") && !persistentFlags_->lookup("help")) {
    char sh = lookupShortFlag('h') ? 0 : 'h';
    std::string what = name().empty() ? "this command" : name();
    localFlags_->boolFlag("help", false, "help for " + what, sh).autoAdded = true;
  }
  if (!parent_ && !version_.empty() && !lookupFlag("version")) {
    char sh = lookupShortFlag('v') ? 0 : 'v';
    std::string what = name().empty() ? "this command" : name();
    localFlags_->boolFlag("version", false, "version for " + what, sh).autoAdded = true;
  }
}

void Command::resetFlags() {
  for (auto& f : localFlags_->all())
    resetFlag(*f);
  for (auto& f : persistentFlags_->all())
    resetFlag(*f);
  // Subcommands not built yet have no values to reset.
  for (auto& c : children_)
    c->resetFlags();
}

namespace {

// Whether a flag known to `cmd` takes no value (so the next word is not its value). The
// framework's own help and version flags count as unknown here, which keeps word resolution
// the same whether or not they were added yet.
bool takesNoValue(const Flag* f) {
  return f && !f->autoAdded && f->type == FlagType::Bool;
}

} // namespace

// Resolves the command words, as the library does: flags may stand before, between and after
// them, so the words are read with the flags taken out, and a flag that takes a value hides the
// word after it.
base::Result<Command::Found> Command::find(const std::vector<std::string>& args) {
  // "--name" or "-n" without "=" whose flag is not a known switch: the next word is its value.
  // An unknown flag counts as taking one too, as in the library.
  auto takesNextWord = [](Command& c, std::string_view s) -> bool {
    if (s.find('=') != std::string_view::npos)
      return false;
    if (base::hasPrefix(s, "--"))
      return !takesNoValue(c.lookupFlag(s.substr(2)));
    return s.size() == 2 && s[0] == '-' && !takesNoValue(c.lookupShortFlag(s[1]));
  };
  // The words that are neither flags nor flag values.
  auto stripFlags = [&](Command& c, const std::vector<std::string>& in) {
    std::vector<std::string> words;
    for (size_t i = 0; i < in.size(); ++i) {
      const std::string& s = in[i];
      if (s == "--")
        break;
      if (takesNextWord(c, s)) {
        // As the library does: a value flag followed by a single word ends the search, so in
        // `--api-url x sync` nothing is taken for a command word.
        if (in.size() - (i + 1) <= 1)
          break;
        ++i;
        continue;
      }
      if (!s.empty() && s[0] != '-')
        words.push_back(s);
    }
    return words;
  };
  auto minusFirst = [&](Command& c, const std::vector<std::string>& in, const std::string& x) {
    for (size_t pos = 0; pos < in.size(); ++pos) {
      const std::string& s = in[pos];
      if (s == "--")
        break;
      if (takesNextWord(c, s)) {
        ++pos;
        continue;
      }
      if (!base::hasPrefix(s, "-") && s == x) {
        std::vector<std::string> r(in.begin(), in.begin() + static_cast<long>(pos));
        r.insert(r.end(), in.begin() + static_cast<long>(pos) + 1, in.end());
        return r;
      }
    }
    return in;
  };

  Command* c = this;
  std::vector<std::string> rest = args;
  for (;;) {
    auto words = stripFlags(*c, rest);
    if (words.empty())
      break;
    Command* next = c->findChild(words[0]);
    if (!next)
      break;
    rest = minusFirst(*c, rest, words[0]);
    c = next;
  }
  // A command with subcommands takes no loose words of its own unless it declares an argument
  // rule: the first one is an unknown command.
  if (c->args_.kind == ArgRule::Kind::None && !c->children().empty()) {
    auto words = stripFlags(*c, rest);
    if (!words.empty()) {
      return base::fail("unknown command " + base::goQuote(words[0]) + " for " +
                        base::goQuote(c->commandPath()) + c->suggestionsFor(words[0]));
    }
  }
  return Found{c, std::move(rest)};
}

// The library's suggestions: listed commands within two edits of the typed word (a swap of two
// neighbouring letters is one), or that begin with it, compared without regard to case.
std::string Command::suggestionsFor(std::string_view typed) const {
  std::vector<std::string> hits;
  std::string lowTyped = base::toLower(typed);
  for (Command* c : commands()) {
    if (!c->isAvailableCommand())
      continue;
    std::string lowName = base::toLower(c->name());
    if (base::editDistance(lowTyped, lowName) <= 2 || base::hasPrefix(lowName, lowTyped)) {
      hits.push_back(c->name());
    }
  }
  if (hits.empty())
    return {};
  std::string s = "\n\nDid you mean this?\n";
  for (auto& h : hits)
    s += "\t" + h + "\n";
  return s;
}

// The flag grammar and its error texts, as the library has them: "--name=value" and
// "--name value"; a switch takes a value only after "=" (so `--all false` leaves "false" as an
// argument); "-abc" sets switches a, b and c; "-ovalue", "-o value" and "-o=value" for a value
// shorthand; "--" ends the flags; a lone "-" is an argument.
base::Result<void> Command::parseFlags(const std::vector<std::string>& args,
                                       std::vector<std::string>& positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        return {};
      }
      std::string name = s.substr(2);
      if (name[0] == '-' || name[0] == '=')
        return base::fail("bad flag syntax: " + s);
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* f = lookupFlag(name);
      if (!f)
        return base::fail("unknown flag: --" + name);
      if (!value) {
        if (f->type == FlagType::Bool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return base::fail("flag needs an argument: " + s);
        }
      }
      if (auto r = setFlagValue(*f, *value); !r)
        return r;
      continue;
    }
    // One or more shorthands: -v, -abc, -ovalue, -o value, -o=value.
    std::string shorts = s.substr(1);
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = lookupShortFlag(c);
      if (!f) {
        return base::fail(std::string("unknown shorthand flag: '") + c + "' in -" + shorts);
      }
      std::string value;
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        shorts.clear();
      } else if (f->type == FlagType::Bool) {
        value = "true";
        shorts.erase(0, 1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        shorts.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts.clear();
      } else {
        return base::fail(std::string("flag needs an argument: '") + c + "' in -" + shorts);
      }
      if (auto r = setFlagValue(*f, value); !r)
        return r;
    }
  }
  return {};
}

// The library's order: flags, then --help, then --version, then a command that runs nothing
// prints its help and succeeds, then the argument rule, then the handler.
base::Result<void> Command::executeFound(Command& cmd, const std::vector<std::string>& args) {
  cmd.ensureDefaultFlags();
  std::vector<std::string> positional;
  if (auto r = cmd.parseFlags(args, positional); !r)
    return r;
  if (cmd.getBool("help")) {
    cmd.printHelp();
    return {};
  }
  if (!cmd.parent_ && !cmd.version_.empty() && cmd.getBool("version")) {
    std::string text = base::replaceAll(cmd.versionTemplate_, "{{.Name}}", cmd.name());
    cmd.out() << base::replaceAll(text, "{{.Version}}", cmd.version_);
    return {};
  }
  if (!cmd.runnable()) {
    cmd.printHelp();
    return {};
  }
  int n = static_cast<int>(positional.size());
  if (cmd.args_.kind == ArgRule::Kind::None && n > 0) {
    return base::fail("unknown argument " + base::goQuote(positional[0]) + " for " +
                      base::goQuote(cmd.commandPath()));
  }
  if (cmd.args_.kind == ArgRule::Kind::AtMost && n > cmd.args_.n) {
    return base::fail("accepts at most " + std::to_string(cmd.args_.n) + " arg(s), received " +
                      std::to_string(n));
  }
  if (cmd.args_.kind == ArgRule::Kind::Exactly && n != cmd.args_.n) {
    return base::fail("accepts " + std::to_string(cmd.args_.n) + " arg(s), received " +
                      std::to_string(n));
  }
  return cmd.run_(cmd, positional);
}

base::Result<void> Command::execute(const std::vector<std::string>& args, std::ostream& out,
                                    std::ostream& err) {
  if (parent_)
    return root().execute(args, out, err);
  std::ostream* savedOut = out_;
  std::ostream* savedErr = err_;
  out_ = &out;
  err_ = &err;
  resetFlags();
  initDefaultHelpCommand();

  Command* target = this;
  base::Result<void> res;
  auto found = find(args);
  if (!found) {
    res = std::unexpected(found.error());
  } else {
    target = found->cmd;
    res = executeFound(*target, found->args);
  }
  // As the library prints a failure: "Error: <message>", then the usage of the command that
  // failed (the root for an unknown command) and an empty line, all on standard error.
  if (!res && !base::is(res.error(), ErrReported())) {
    err << "Error: " << shownError(res.error()).message() << "\n";
    err << target->usageString() << "\n";
  }
  out.flush();
  out_ = savedOut;
  err_ = savedErr;
  return res;
}

} // namespace platform::cli
