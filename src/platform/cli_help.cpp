// Help and usage rendering of the command framework. The layout is the one of the command
// library the program's texts were written against, because users and agents read and parse
// that output: every layout rule below copies a behaviour of that library.
#include "platform/cli.h"

#include <algorithm>

#include "base/text.h"

namespace platform::cli {
namespace {

const size_t kMinNamePadding = 11;

// strings.TrimRightFunc(s, unicode.IsSpace) for the ASCII blanks the texts use.
std::string trimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' ||
                     s[end - 1] == '\r' || s[end - 1] == '\v' || s[end - 1] == '\f')) {
    --end;
  }
  return std::string(s.substr(0, end));
}

// Whether help leaves out "(default ...)": the type's zero value is never shown, as in the
// library, so a boolean defaulting to false or an empty string shows no default.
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

// The flag table of a help text, laid out as the library lays it out: one line per visible
// flag, sorted by name; "  -x, --name" or six blanks and "--name"; then the value's name,
// taken from a `quoted` word of the usage text (the quotes dropped) or else from the type
// ("string", "int", "strings"; none for a switch); descriptions aligned three blanks after
// the longest such column, a multi-line description indented to match, and string defaults
// quoted Go-style while the others are shown bare.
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

// %#q of a list of words as Go prints it: [`a` `b`], a word that cannot stand in back quotes
// in double quotes instead. The help command names an unknown topic this way.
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

// The usage line: the parent's path, the use text, and " [flags]" when any flag would be
// listed and the use text does not already say so.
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

// Which commands help lists, by the library's rules: hidden ones never, the help command not
// as an ordinary command (usageString lists it by name), and a command only when it runs
// something or has a listed subcommand.
bool Command::isAvailableCommand() const {
  if (hidden_)
    return false;
  if (parent_ && parent_->helpCommand_ == this)
    return false;
  return runnable() || hasAvailableSubCommands();
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(children().begin(), children().end(),
                     [](auto& c) { return c->isAvailableCommand(); });
}

// A command that runs nothing and has only such commands below it is an "additional help
// topic" rather than a command.
bool Command::isAdditionalHelpTopicCommand() const {
  if (runnable() || hidden_)
    return false;
  return std::all_of(children().begin(), children().end(),
                     [](auto& c) { return c->isAdditionalHelpTopicCommand(); });
}

// Command names in the listings are padded to the longest sibling name, at least 11 wide.
size_t Command::namePadding() const {
  if (!parent_)
    return kMinNamePadding;
  size_t m = 0;
  for (auto& c : parent_->children())
    m = std::max(m, c->name().size());
  return std::max(m, kMinNamePadding);
}

size_t Command::commandPathPadding() const {
  if (!parent_)
    return kMinNamePadding;
  size_t m = 0;
  for (auto& c : parent_->children())
    m = std::max(m, c->commandPath().size());
  return std::max(m, kMinNamePadding);
}

// The usage section in the library's layout and order: usage lines, available commands (the
// help command always among them), local and inherited flags, additional help topics, and
// the closing hint when there are subcommands.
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

// The long text (else the short one) with trailing blanks trimmed, then the usage, which a
// command that neither runs nor has subcommands leaves out.
std::string Command::helpString() {
  std::string s;
  const std::string& text = !long_.empty() ? long_ : short_;
  if (!text.empty())
    s += trimRightSpace(text) + "\n\n";
  if (runnable() || !children().empty())
    s += usageString();
  return s;
}

void Command::printHelp() {
  out() << helpString();
}

// The library's own `help` command with its texts. An unknown topic is not an error: the
// command says so on standard error, prints the root's usage there and succeeds.
void Command::initDefaultHelpCommand() {
  if (helpCommand_ || children().empty())
    return;
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + commandPath() +
          " help [path to command] for full details.");
  help->setRun([](Command& c, const std::vector<std::string>& args) -> base::Result<void> {
    Command& r = c.root();
    auto found = r.find(args);
    // Words left after the command path name no topic either.
    if (!found || !found->cmd || !found->args.empty()) {
      c.err() << "Unknown help topic " << backquotedList(args) << "\n";
      c.err() << r.usageString();
      return base::fail(ErrReported());
    }
    found->cmd->printHelp();
    return {};
  });
  help->setArgs(anyArgs());
  helpCommand_ = &addCommand(std::move(help));
}

} // namespace platform::cli
