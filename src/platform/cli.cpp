#include "platform/cli.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "base/text.h"

// The framework is our own rather than a general-purpose option library: the help layout,
// the error texts and the way flags mix with command words must match the program's
// published behaviour exactly, and a hand-written parser costs nothing at start-up.

namespace platform::cli {
namespace {

const size_t kMinNamePadding = 11;

std::string trimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' ||
                     s[end - 1] == '\r' || s[end - 1] == '\v' || s[end - 1] == '\f')) {
    --end;
  }
  return std::string(s.substr(0, end));
}

size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// strconv.ParseInt(s, 0, 64), then narrowed to int.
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

// Sets a flag from its text the way the command line does.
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

bool isZeroDefault(const Flag& f) {
  switch (f.type) {
  case FlagType::String:
    return f.defValue.empty();
  case FlagType::Bool:
    return f.defValue.empty() || f.defValue == "false";
  case FlagType::Int:
    return f.defValue.empty() || f.defValue == "0";
  case FlagType::StringSlice:
    return f.defValue.empty() || f.defValue == "[]";
  }
  return true;
}

// The flag table of a help text: one line per visible flag, sorted by name, descriptions
// aligned three blanks after the longest flag column.
std::string flagUsages(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (Flag* f : flags) {
    if (f->hidden)
      continue;
    std::string line =
        f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    std::string usage = f->usage;
    std::string varname;
    auto open = usage.find('`');
    auto close = open == std::string::npos ? std::string::npos : usage.find('`', open + 1);
    if (close != std::string::npos) {
      varname = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + varname + usage.substr(close + 1);
    } else {
      switch (f->type) {
      case FlagType::String:
        varname = "string";
        break;
      case FlagType::Int:
        varname = "int";
        break;
      case FlagType::StringSlice:
        varname = "strings";
        break;
      case FlagType::Bool:
        break;
      }
    }
    if (!varname.empty())
      line += " " + varname;
    maxlen = std::max(maxlen, line.size() + 1);
    if (!isZeroDefault(*f)) {
      if (f->type == FlagType::String) {
        usage += " (default " + base::goQuote(f->defValue) + ")";
      } else {
        usage += " (default " + f->defValue + ")";
      }
    }
    lines.emplace_back(std::move(line), std::move(usage));
  }
  std::string out;
  for (auto& [head, usage] : lines) {
    std::string indent(maxlen + 2, ' ');
    std::string body = base::replaceAll(usage, "\n", "\n" + indent);
    out += head + " " + std::string(maxlen - head.size(), ' ') + " " + body + "\n";
  }
  return out;
}

// %#q of a list of words: [`a` `b`].
std::string backquotedList(const std::vector<std::string>& words) {
  std::string r = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i)
      r += " ";
    const std::string& w = words[i];
    bool canBackquote =
        w.find('`') == std::string::npos && std::none_of(w.begin(), w.end(), [](unsigned char c) {
          return (c < 0x20 && c != '\t') || c == 0x7f;
        });
    r += canBackquote ? "`" + w + "`" : base::goQuote(w);
  }
  return r + "]";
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
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::addCommand(std::string use, std::string shortText, std::string longText) {
  return addCommand(
      std::make_unique<Command>(std::move(use), std::move(shortText), std::move(longText)));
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

std::string Command::useLine() const {
  std::string line = parent_ ? parent_->commandPath() + " " + use_ : use_;
  bool anyFlag = false;
  for (Flag* f : localFlagList())
    anyFlag = anyFlag || !f->hidden;
  for (Flag* f : inheritedFlagList())
    anyFlag = anyFlag || !f->hidden;
  if (anyFlag && line.find("[flags]") == std::string::npos)
    line += " [flags]";
  return line;
}

std::vector<Command*> Command::commands() const {
  std::vector<Command*> r;
  r.reserve(children_.size());
  for (auto& c : children_)
    r.push_back(c.get());
  std::sort(r.begin(), r.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  return r;
}

Command* Command::findChild(std::string_view name) const {
  for (auto& c : children_) {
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

bool Command::isAvailableCommand() const {
  if (hidden_)
    return false;
  if (parent_ && parent_->helpCommand_ == this)
    return false;
  return runnable() || hasAvailableSubCommands();
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](auto& c) { return c->isAvailableCommand(); });
}

bool Command::isAdditionalHelpTopicCommand() const {
  if (runnable() || hidden_)
    return false;
  return std::all_of(children_.begin(), children_.end(),
                     [](auto& c) { return c->isAdditionalHelpTopicCommand(); });
}

size_t Command::namePadding() const {
  if (!parent_)
    return kMinNamePadding;
  size_t m = 0;
  for (auto& c : parent_->children_)
    m = std::max(m, c->name().size());
  return std::max(m, kMinNamePadding);
}

size_t Command::commandPathPadding() const {
  if (!parent_)
    return kMinNamePadding;
  size_t m = 0;
  for (auto& c : parent_->children_)
    m = std::max(m, c->commandPath().size());
  return std::max(m, kMinNamePadding);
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

std::string Command::usageString() {
  ensureDefaultFlags();
  std::string s = "Usage:";
  if (runnable())
    s += "\n  " + useLine();
  bool subs = hasAvailableSubCommands();
  if (subs)
    s += "\n  " + commandPath() + " [command]";
  if (subs) {
    s += "\n\nAvailable Commands:";
    for (Command* c : commands()) {
      if (c->isAvailableCommand() || c->name() == "help") {
        s += "\n  " + base::padRight(c->name(), c->namePadding()) + " " + c->short_;
      }
    }
  }
  auto local = localFlagList();
  if (std::any_of(local.begin(), local.end(), [](Flag* f) { return !f->hidden; })) {
    s += "\n\nFlags:\n" + trimRightSpace(flagUsages(local));
  }
  auto inherited = inheritedFlagList();
  if (std::any_of(inherited.begin(), inherited.end(), [](Flag* f) { return !f->hidden; })) {
    s += "\n\nGlobal Flags:\n" + trimRightSpace(flagUsages(inherited));
  }
  auto all = commands();
  if (std::any_of(all.begin(), all.end(),
                  [](Command* c) { return c->isAdditionalHelpTopicCommand(); })) {
    s += "\n\nAdditional help topics:";
    for (Command* c : all) {
      if (c->isAdditionalHelpTopicCommand()) {
        s += "\n  " + base::padRight(c->commandPath(), c->commandPathPadding()) + " " + c->short_;
      }
    }
  }
  if (subs) {
    s += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

std::string Command::helpString() {
  std::string s;
  const std::string& text = !long_.empty() ? long_ : short_;
  if (!text.empty())
    s += trimRightSpace(text) + "\n\n";
  if (runnable() || !children_.empty())
    s += usageString();
  return s;
}

void Command::printHelp() {
  out() << helpString();
}

// ---------------------------------------------------------------- running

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

void Command::initDefaultHelpCommand() {
  if (helpCommand_ || children_.empty())
    return;
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + commandPath() +
          " help [path to command] for full details.");
  help->setRun([](Command& c, const std::vector<std::string>& args) -> base::Result<void> {
    Command& r = c.root();
    auto found = r.find(args);
    if (!found || !found->cmd) {
      c.err() << "Unknown help topic " << backquotedList(args) << "\n";
      c.err() << r.usageString();
      return {};
    }
    found->cmd->printHelp();
    return {};
  });
  helpCommand_ = &addCommand(std::move(help));
}

void Command::resetFlags() {
  for (auto& f : localFlags_->all())
    resetFlag(*f);
  for (auto& f : persistentFlags_->all())
    resetFlag(*f);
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

base::Result<Command::Found> Command::find(const std::vector<std::string>& args) {
  // "--name" or "-n" without "=" whose flag is not a known switch: the next word is its value.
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
  // A root with subcommands takes no loose words of its own unless it declares an argument
  // rule: the first one is an unknown command.
  if (c->args_.kind == ArgRule::Kind::Any && !c->children_.empty() && !c->parent_) {
    auto words = stripFlags(*c, rest);
    if (!words.empty()) {
      return base::fail("unknown command " + base::goQuote(words[0]) + " for " +
                        base::goQuote(c->commandPath()) + c->suggestionsFor(words[0]));
    }
  }
  return Found{c, std::move(rest)};
}

std::string Command::suggestionsFor(std::string_view typed) const {
  std::vector<std::string> hits;
  std::string lowTyped = base::toLower(typed);
  for (Command* c : commands()) {
    if (!c->isAvailableCommand())
      continue;
    std::string lowName = base::toLower(c->name());
    if (levenshtein(lowTyped, lowName) <= 2 || base::hasPrefix(lowName, lowTyped)) {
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
  if (!res) {
    err << "Error: " << res.error().message() << "\n";
    err << target->usageString() << "\n";
  }
  out.flush();
  out_ = savedOut;
  err_ = savedErr;
  return res;
}

} // namespace platform::cli
