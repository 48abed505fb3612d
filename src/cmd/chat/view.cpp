// The chat screen: header, transcript, status or dialog line, input box, slash-command
// suggestions and status bar, drawn from the model alone.
#include <algorithm>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/chat/model.h"
#include "cmd/runner/styles.h"
#include "platform/terminal/width.h"

namespace cmd {

namespace term = platform::terminal;

namespace {

constexpr size_t kPastedTextBytes = 200;
constexpr int kSuggestionRows = 5;

// The first `n` bytes of `s`, backed up to the start of a character.
std::string cutBytes(std::string_view s, size_t n) {
  if (n >= s.size())
    return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
    --n;
  return std::string(s.substr(0, n));
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string model::view() const {
  if (quitting)
    return "";

  std::string input = textInput.value();
  std::string inputContent;
  if (input.size() > kPastedTextBytes || input.find('\n') != std::string::npos) {
    size_t lines = static_cast<size_t>(std::ranges::count(input, '\n')) + 1;
    inputContent = term::Style().foreground(15).background(238).padding(0, 1).render(
        fmt::format("[Pasted Text: {} lines]", lines));
  } else {
    inputContent = textInput.view();
  }
  term::Style box = term::Style().border(term::normalBorder(), 240);
  if (width >= 3)
    box.width(width);
  std::string inputBox = box.render(inputContent);

  std::string suggestionRows;
  if (!suggestions.empty())
    renderSuggestions(suggestionRows);

  const std::string header = renderHeader();
  const std::string status = statusLine();
  const std::string statusBar = renderStatusBar();
  if (state == approvalNone)
    return term::joinVertical(term::Position::Left, {header, viewport.view(), status, "\n",
                                                     inputBox, suggestionRows, statusBar});

  // An open dialog takes its rows from the transcript, so the header and the end of the
  // transcript (the answer that the dialog is about) stay on the screen above it. In a window
  // too small for that the dialog stands alone, cut to the window's rows so that its title and
  // choices stay in sight, below what rows of the transcript are left.
  size_t others = 0;
  for (std::string_view block : std::initializer_list<std::string_view>{
           header, status, "\n", inputBox, suggestionRows, statusBar})
    others += term::splitLines(block).size();
  term::Viewport transcript = viewport;
  if (height <= 0 || static_cast<int>(others) + kTranscriptMinRows <= height) {
    transcript.setSize(viewport.width(), std::clamp(height - static_cast<int>(others),
                                                    kTranscriptMinRows, viewport.height()));
    transcript.gotoBottom();
    return term::joinVertical(term::Position::Left, {header, transcript.view(), status, "\n",
                                                     inputBox, suggestionRows, statusBar});
  }
  const std::string dialog = statusLine(height);
  const int left = height - static_cast<int>(term::splitLines(dialog).size());
  if (left <= 0)
    return dialog;
  transcript.setSize(viewport.width(), std::min(left, viewport.height()));
  transcript.gotoBottom();
  return term::joinVertical(term::Position::Left, {transcript.view(), dialog});
}

std::string model::statusLine(int maxRows) const {
  noteDialogDrawn();
  switch (state) {
  case approvalAction:
    return renderApprovalPrompt(maxRows);
  case approvalEdit:
    return renderEditApprovalPrompt(maxRows);
  case approvalModel:
    return renderModelPrompt();
  case approvalPermissions:
    return renderPermissionsPrompt();
  case approvalPersona:
    return renderPersonaPrompt();
  case approvalFollowup:
    return renderFollowupPrompt();
  case approvalNone:
    break;
  }
  if (localJob) {
    return fmt::format("  {} {} ({}){}", spinner.view(), localJob->what,
                       formatElapsed(clock->now() - localJob->startedAt),
                       localJob->interruptible ? " • Esc to interrupt" : "");
  }
  if (executing) {
    std::chrono::nanoseconds elapsed{0};
    if (execStartedAt)
      elapsed = clock->now() - *execStartedAt;
    return fmt::format("  {} Quorvel is thinking... ({}) • {}", spinner.view(),
                       formatElapsed(elapsed), base::stripTerminalControls(currentExecHint()));
  }
  if (catalogueLoading())
    return dimStyle().render("  Loading the service's commands...");
  if (!content.empty())
    return dimStyle().render("  Use ↑/↓ arrows to scroll results");
  return "";
}

std::string model::renderHeader() const {
  std::string rule;
  for (int i = 0; i < width; ++i)
    rule += "─";
  return fmt::format(
      "\n {} • {}\n{}\n", term::Style(headerStyle()).bold().render("Quorvel Control Plane"),
      dimStyle().render("Run agents with governed context and memory"), dimStyle().render(rule));
}

std::string model::currentExecHint() const {
  if (!execHints.empty()) {
    size_t index = 0;
    if (execStartedAt) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - *execStartedAt);
      index = static_cast<size_t>(std::max<int64_t>(secs.count() / 2, 0)) % execHints.size();
    }
    return execHints[index];
  }
  if (std::string hint = base::trimSpace(execHint); !hint.empty())
    return hint;
  return "processing request";
}

void model::renderSuggestions(std::string& out) const {
  const int n = static_cast<int>(suggestions.size());
  const int start = selectedIndex < kSuggestionRows ? 0 : selectedIndex - (kSuggestionRows - 1);
  const int end = std::min(n, start + kSuggestionRows);
  for (int i = start; i < end; ++i) {
    const Command& c = suggestions[static_cast<size_t>(i)];
    term::Style row = term::Style().padding(0, 0, 0, 1).foreground(15);
    if (i == selectedIndex)
      row.background(12).bold();
    std::string desc = base::stripTerminalControls(c.Description);
    // Narrow windows have no room for a description beside the name.
    const size_t room = static_cast<size_t>(std::max(width - 25, 0));
    if (desc.size() > room)
      desc = cutBytes(desc, static_cast<size_t>(std::max(width - 28, 0))) + "...";
    std::string name = base::stripTerminalControls(
        base::hasPrefix(c.Name, "/") ? std::string_view(c.Name).substr(1) : c.Name);
    out += row.render(" " + base::padRight(name, 12) + " " + dimStyle().render(desc)) + "\n";
  }
}

namespace {

// Columns of plain text.
size_t columns(std::string_view s) {
  return term::stringWidth(s);
}

// The text cut to `w` columns, its end replaced by "…" when anything was cut.
std::string cutEnd(std::string_view s, size_t w) {
  if (columns(s) <= w)
    return std::string(s);
  if (w == 0)
    return std::string();
  return term::truncateToWidth(s, w - 1) + "…";
}

// The text cut to `w` columns from the front, "…" in place of what was cut.
std::string cutStart(std::string_view s, size_t w) {
  if (columns(s) <= w)
    return std::string(s);
  while (!s.empty() && columns(s) + 1 > w) {
    size_t n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
      ++n;
    s.remove_prefix(n);
  }
  return w == 0 ? std::string() : "…" + std::string(s);
}

// The status bar's six items fitted to the window. The branch is what the user most needs in
// sight, so a bar too wide for the window first gives up the folder's leading elements, then
// the blanks between items, then cuts the folder, the identifiers, the repository, the persona
// and the model, and the branch last; every cut item ends (the folder: begins) with "…". An
// item that would keep nothing but its label is dropped with it before the branch is cut.
std::string fitStatusBar(std::vector<std::string> items, std::string_view branch, bool windowsPath,
                         int width) {
  enum { idents, repo, persona, modelItem, folder, branchItem };
  std::vector<bool> dropped(items.size(), false);
  std::string_view sep = "  |  ";
  auto shown = [&](auto render) {
    std::vector<std::string> out;
    for (size_t i = 0; i < items.size(); ++i)
      if (!dropped[i])
        out.push_back(render(items[i]));
    return " " + base::join(out, std::string(sep));
  };
  auto line = [&] { return shown([](const std::string& i) { return i; }); };
  auto styled = [&] {
    return shown(
        [](const std::string& i) { return statusStyle().render(base::stripTerminalControls(i)); });
  };
  if (width <= 0)
    return styled();
  const size_t room = static_cast<size_t>(width);
  auto fits = [&] { return columns(line()) <= room; };
  for (std::string& i : items)
    i = base::stripTerminalControls(i);
  const std::vector<std::string> whole = items;
  // Each item in turn gives up what the bar is too wide by, down to a few columns of its own.
  // `label` is the part of the item that names it: cut to that and the mark, it shows nothing.
  struct Cut {
    int item;
    size_t keep;
    size_t label;
  };
  // The branch keeps its first 20 columns at least, then the mark.
  const size_t branchKeep = std::min<size_t>(columns(branch), 20) + 1;
  const Cut cuts[] = {Cut{folder, 6, 0},
                      Cut{idents, 10, 0},
                      Cut{repo, 7, columns("repo: ")},
                      Cut{persona, 10, columns("persona: ")},
                      Cut{modelItem, 8, columns("model: ")},
                      Cut{branchItem, std::max<size_t>(branchKeep, 8), 0}};
  // A dropped item leaves room to the others: the fitting starts over without it.
  for (bool again = true; again;) {
    again = false;
    items = whole;
    sep = "  |  ";
    // The folder's leading elements, as few as it takes; its own name always stays.
    const std::string& dir = whole[folder];
    if (!fits() && !windowsPath) {
      std::vector<std::string> parts = base::split(dir, "/");
      for (size_t n = 1; n < parts.size() && !fits(); ++n) {
        std::vector<std::string> kept(parts.begin() + static_cast<long>(n), parts.end());
        std::string shorter = ".../" + base::join(kept, "/");
        if (shorter.size() < dir.size())
          items[folder] = shorter;
      }
    }
    if (!fits())
      sep = " | ";
    for (const Cut& c : cuts) {
      if (fits())
        break;
      const auto at = static_cast<size_t>(c.item);
      if (dropped[at])
        continue;
      std::string& text = items[at];
      const size_t now = columns(text), over = columns(line()) - room;
      if (now <= c.keep)
        continue;
      const size_t target = std::max(c.keep, now > over ? now - over : 0);
      if (c.label > 0 && target <= c.label + 1) {
        dropped[at] = true;
        again = true;
        break;
      }
      text = c.item == folder ? cutStart(text, target) : cutEnd(text, target);
    }
  }
  if (!fits()) {
    // Narrower than even the shortest items: the bar itself ends in the mark at the edge.
    return statusStyle().render(cutEnd(line(), room));
  }
  return styled();
}

} // namespace

std::string model::renderStatusBar() const {
  std::string dir = workingDirectory ? workingDirectory() : std::string();
  std::string branch = gitBranch ? gitBranch() : std::string();

  std::string org = config.OrganizationID.empty() ? "none" : cutBytes(config.OrganizationID, 8);
  std::string project = config.Project.empty() ? "none" : config.Project;
  std::string ns = displayNamespaceLabel(config);

  const bool windowsPath = dir.find('\\') != std::string::npos;
  if (auto parts = base::split(dir, "\\"); parts.size() > 3)
    dir = ".../" + parts[parts.size() - 2] + "/" + parts[parts.size() - 1];

  std::string modelName = lastModel;
  if (modelName.empty() && client)
    modelName = base::trimSpace(client->config().Model);
  if (modelName.empty())
    modelName = "auto";

  std::string repo = config.RepositoryUUID;
  if (repo.size() > 8)
    repo = cutBytes(repo, 8) + "...";
  else if (repo.empty())
    repo = "none";

  std::string persona = client ? client->config().AgentProfileSlug : std::string();
  if (persona.empty())
    persona = orgDefaultPersona;
  if (persona.empty())
    persona = "org-default";

  return "\n" +
         fitStatusBar({fmt::format("org: {} • proj: {} • ns: {}", org, project, ns),
                       "repo: " + repo, "persona: " + persona, "model: " + modelName, dir,
                       branch + " • active"},
                      branch, windowsPath, width) +
         "\n";
}

std::string displayNamespaceLabel(const Config& config) {
  std::string ns = base::trimSpace(config.Namespace);
  if (!ns.empty() && !looksLikeUUID(ns))
    return ns;
  std::string id = base::trimSpace(config.NamespaceUUID);
  if (id.empty() && looksLikeUUID(ns))
    id = ns;
  if (id.empty())
    return "default";
  if (id.size() < 8)
    return id;
  return cutBytes(id, 8);
}

bool looksLikeUUID(std::string_view text) {
  std::string t = base::trimSpace(text);
  if (t.size() != 36)
    return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-')
        return false;
    } else if (!isHexDigit(t[i])) {
      return false;
    }
  }
  return true;
}

std::string formatElapsed(std::chrono::nanoseconds d) {
  if (d.count() < 0)
    d = std::chrono::nanoseconds(0);
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{:02d}:{:02d}", secs / 60, secs % 60);
}

} // namespace cmd
