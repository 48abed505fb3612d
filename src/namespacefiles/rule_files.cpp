/*
 * Renders and keeps up to date one rule file per coding agent under a repository root.
 * MaterializeEffectiveRules takes the root's lock, reads git's tracked set and an optional
 * SetupWriter, then walks materializationTargets in order. It skips files the team or the user
 * owns and hands the rest to MaterializeToFile. MaterializeToFile reads the current text, upgrades
 * earlier maintained-by lines, injects or strips the rules, persona and bootstrap blocks, and
 * writes only on a change or with force. A missing file starts from the renderer chosen by its
 * path, and a marker file in the workspace state folder records that the rules were taken out.
 */
#include "namespacefiles/rule_files.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "namespacefiles/setup_writer.h"

#include "base/files.h"
#include "base/text.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"

namespace namespacefiles {
namespace fs = std::filesystem;

namespace {

// targetIsBootstrapOnly compares a target's slashed path with this, so only AGENTS.md gets the
// bootstrap block alone.
constexpr std::string_view kAgentsPath = "AGENTS.md";
// The maintained-by line: what the file is, and where its rules come from and go.
#define QV_MAINTAINED(subject)                                                                     \
  subject " maintained by Quorvel: the rules come from the service; `quorvel rules remove` "       \
          "takes them out."
// The macro joins adjacent string literals at compile time; these four texts are the current forms
// in kMaintainedLines and the lines the renderers write.
constexpr std::string_view kRuleMaintained = QV_MAINTAINED("This rule is");
constexpr std::string_view kInstructionsMaintained = QV_MAINTAINED("These instructions are");
constexpr std::string_view kSteeringMaintained = QV_MAINTAINED("This steering file is");
constexpr std::string_view kCheckMaintained = QV_MAINTAINED("This check is");
#undef QV_MAINTAINED

// Earlier versions wrote a line that sent the reader to a command that does not exist; each
// is replaced by its current form whenever the file is brought up to date.
struct MaintainedLine {
  std::string_view old;
  std::string_view current;
};
// upgradeMaintainedByLine swaps each old text for its current one, and carriesMaintainedByLine
// accepts either, so a file from any version is recognised as quorvel's.
constexpr MaintainedLine kMaintainedLines[] = {
    {"This rule is maintained by Quorvel. Edit via `quorvel rules materialize`.", kRuleMaintained},
    {"These instructions are maintained by Quorvel. Edit via `quorvel rules materialize`.",
     kInstructionsMaintained},
    {"This steering file is maintained by Quorvel. Edit via `quorvel rules materialize`.",
     kSteeringMaintained},
    {"This check is maintained by Quorvel. Edit via `quorvel rules materialize`.",
     kCheckMaintained},
};

// Backslashes become slashes so a path such as ".cursor\rules\quorvel.mdc" still matches the
// renderer keys and kAgentsPath.
std::string slashPath(std::string_view path) {
  return base::replaceAll(path, "\\", "/");
}

// Front matter key lines (none when empty), header line, maintained-by line, rules block.
std::string renderRuleFile(std::initializer_list<std::string_view> frontMatter,
                           std::string_view header, std::string_view maintainedBy,
                           std::string_view rulesMarkdown) {
  std::string out;
  // An empty list writes no front matter fences; Windsurf's single key gives "---\ntrigger:
  // always_on\n---\n\n" ahead of the header.
  if (frontMatter.size() > 0) {
    out += "---\n";
    for (const auto line : frontMatter) {
      out += line;
      out += '\n';
    }
    out += "---\n\n";
  }
  out += header;
  out += "\n\n";
  out += maintainedBy;
  out += "\n\n";
  out += buildRulesBlock(rulesMarkdown);
  return out;
}

using Renderer = std::string (*)(std::string_view);

Renderer rendererFor(std::string_view path) {
  // std::less<> lets find take the slashed string without building a key; paths with no entry,
  // such as CLAUDE.md and AGENTS.md, return nullptr, so bootstrapFileContent gives them empty
  // text.
  static const std::map<std::string, Renderer, std::less<>> renderers = {
      {".claude/rules/quorvel.md", &RenderClaudeRules},
      {".clinerules/quorvel.md", &RenderClineRules},
      {".cursor/rules/quorvel.mdc", &RenderCursorRules},
      {".windsurf/rules/quorvel.md", &RenderWindsurfRules},
      {"GEMINI.md", &RenderGeminiRules},
      {".kiro/steering/quorvel.md", &RenderKiroRules},
      {".continue/rules/quorvel.md", &RenderContinueRules},
      {".goosehints", &RenderGooseHints},
      {".roo/rules/quorvel.md", &RenderRooRules},
      {".agents/checks/quorvel.md", &RenderAmpChecks},
      {".github/copilot-instructions.md", &RenderCopilotInstructions},
      {".kimi/rules/quorvel.md", &RenderKimiRules},
  };
  const auto it = renderers.find(slashPath(path));
  return it == renderers.end() ? nullptr : it->second;
}

// One mutex per repository root, kept for the life of the process (a handful of roots at
// most), so the MCP bootstrap and the watcher's refresh never write the same files at once.
std::shared_ptr<std::mutex> rootLock(const fs::path& root) {
  static std::mutex registryMu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::string key;
  // The resolved path is the key, so two spellings of one root share a mutex; when resolution
  // fails, the absolute normalised path is used instead.
  if (auto resolved = resolvePath(root)) {
    key = resolved->string();
  } else {
    std::error_code ec;
    key = fs::absolute(root, ec).lexically_normal().string();
  }
  // registryMu guards only the map; entries are never erased, and the returned shared_ptr keeps
  // the mutex alive while the caller holds it.
  std::lock_guard guard(registryMu);
  auto& slot = locks[key];
  if (!slot)
    slot = std::make_shared<std::mutex>();
  return slot;
}

bool holdsQuorvelBlock(const fs::path& path) {
  // A file that cannot be read as a regular file within kMaxRewrittenFileSize counts as holding no
  // block.
  auto text = base::readRegularFile(path, base::kMaxRewrittenFileSize);
  if (!text)
    return false;
  return HasBootstrapBlock(*text) || HasRulesBlock(*text) || base::contains(*text, kPersonaStart);
}

// A rule file an earlier version wrote: it carries quorvel's maintained-by line.
bool carriesMaintainedByLine(const fs::path& path) {
  auto text = base::readRegularFile(path, base::kMaxRewrittenFileSize);
  if (!text)
    return false;
  return std::any_of(
      std::begin(kMaintainedLines), std::end(kMaintainedLines), [&](const MaintainedLine& line) {
        return base::contains(*text, line.old) || base::contains(*text, line.current);
      });
}

// A file that stands where a rule file goes, that set-up did not write (no record names it),
// that holds no block of quorvel's and that git sees (untracked, not ignored): the user's.
bool usersOwnRuleFile(const fs::path& root, const fs::path& path,
                      const std::optional<TrackedFiles>& tracked,
                      const std::optional<SetupWriter>& writer) {
  std::error_code ec;
  // A link, a folder or a missing path is never the user's own file here, so MaterializeToFile's
  // link guard decides what happens to it; a file with any quorvel block or maintained-by line is
  // quorvel's.
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular || holdsQuorvelBlock(path) ||
      carriesMaintainedByLine(path))
    return false;
  if (writer && writer->recorded(path))
    return false;
  // The path is taken relative to git's top when the tracked set is known, else relative to the
  // root; a result that is empty or starts with ".." lies outside and is not the user's.
  const fs::path top = tracked ? tracked->top() : root;
  const std::string rel = path.lexically_normal().lexically_relative(top).generic_string();
  if (rel.empty() || rel.starts_with(".."))
    return false;
  // A non-empty answer means git lists the file as untracked and not ignored.
  return !visibleUntracked(top, rel).empty();
}

} // namespace

// Built on first use: a table of strings at namespace scope would be built at every start.
std::span<const materializationTarget> materializationTargets() {
  // The order is the processing order; only the last entry, AGENTS.md, has CreateIfMissing false.
  static const materializationTarget kTargets[] = {
      {"Claude Code", ".claude/rules/quorvel.md", true},
      {"Cline", ".clinerules/quorvel.md", true},
      {"Cursor", ".cursor/rules/quorvel.mdc", true},
      {"Windsurf", ".windsurf/rules/quorvel.md", true},
      {"Gemini CLI", "GEMINI.md", true},
      {"Kiro", ".kiro/steering/quorvel.md", true},
      {"Augment", "CLAUDE.md", true},
      {"Continue", ".continue/rules/quorvel.md", true},
      {"goose", ".goosehints", true},
      {"Roo Code", ".roo/rules/quorvel.md", true},
      {"Amp", ".agents/checks/quorvel.md", true},
      {"GitHub Copilot", ".github/copilot-instructions.md", true},
      {"Kimi", ".kimi/rules/quorvel.md", true},
      {"Agents / OpenCode", std::string(kAgentsPath), false},
  };
  return kTargets;
}

bool targetIsBootstrapOnly(const materializationTarget& target) {
  return slashPath(target.Path) == kAgentsPath;
}

std::vector<fs::path> MaterializationTargetPaths(const fs::path& root) {
  std::vector<fs::path> paths;
  // make_preferred turns the table's "/" separators into the platform's before joining.
  for (const auto& t : materializationTargets())
    paths.push_back(root / fs::path(t.Path).make_preferred());
  return paths;
}

std::string RenderClaudeRules(std::string_view rules) {
  return renderRuleFile({}, "# Quorvel Claude Rule", kRuleMaintained, rules);
}
std::string RenderClineRules(std::string_view rules) {
  return renderRuleFile({}, "# Quorvel Cline Rule", kRuleMaintained, rules);
}
std::string RenderCursorRules(std::string_view rules) {
  return renderRuleFile({"description: Quorvel managed namespace rules", "alwaysApply: true"},
                        "# Quorvel Cursor Rule", kRuleMaintained, rules);
}
std::string RenderWindsurfRules(std::string_view rules) {
  return renderRuleFile({"trigger: always_on"}, "# Quorvel Windsurf Rule", kRuleMaintained, rules);
}
std::string RenderGeminiRules(std::string_view rules) {
  return renderRuleFile({}, "# GEMINI.md", kInstructionsMaintained, rules);
}
std::string RenderKiroRules(std::string_view rules) {
  return renderRuleFile({"inclusion: always"}, "# Quorvel Kiro Steering", kSteeringMaintained,
                        rules);
}
std::string RenderContinueRules(std::string_view rules) {
  return renderRuleFile({}, "# Continue Rules", kInstructionsMaintained, rules);
}
std::string RenderGooseHints(std::string_view rules) {
  return renderRuleFile({}, "# Quorvel goose hints", kInstructionsMaintained, rules);
}
std::string RenderRooRules(std::string_view rules) {
  return renderRuleFile({}, "# Quorvel Roo Rule", kRuleMaintained, rules);
}
std::string RenderAmpChecks(std::string_view rules) {
  return renderRuleFile({}, "# Quorvel Amp Check", kCheckMaintained, rules);
}
std::string RenderCopilotInstructions(std::string_view rules) {
  return renderRuleFile({}, "# Copilot Instructions", kInstructionsMaintained, rules);
}
std::string RenderKimiRules(std::string_view rules) {
  return renderRuleFile({}, "# Kimi Rules", kInstructionsMaintained, rules);
}

std::string upgradeMaintainedByLine(std::string_view text) {
  // Each pair is replaced everywhere in the text, so an old line inside a block is upgraded too;
  // text without an old line comes back unchanged.
  std::string out(text);
  for (const auto& line : kMaintainedLines)
    out = base::replaceAll(out, line.old, line.current);
  return out;
}

std::string bootstrapFileContent(const materializationTarget& target,
                                 std::string_view rulesMarkdown) {
  // An unknown path yields an empty string, and InjectBootstrapBlock later gives such a new file
  // its only content.
  const Renderer render = rendererFor(target.Path);
  return render ? render(rulesMarkdown) : std::string();
}

base::Result<bool> MaterializeToFile(const fs::path& filePath, std::string_view rulesMarkdown,
                                     std::string_view personaText, bool force,
                                     const materializationTarget& target, const fs::path& root,
                                     std::ostream* warnings, SetupWriter* writer) {
  // Messages name the caller's path, not the resolved location that ioPath may become.
  const std::string shown = filePath.string();
  // With a root, work on the resolved location: a user's link to a regular file of the
  // repository is written through; any other link is left alone before anything is read.
  fs::path ioPath = filePath;
  if (!root.empty()) {
    TRY_ASSIGN(const RepositoryWrite guarded, guardRepositoryWrite(root, filePath));
    // A link the guard leaves alone is reported, on the given stream or else standard error, and
    // counts as not written; nothing is read through it.
    if (guarded.leave) {
      const std::string line =
          linkLeftUnchangedWarning(filePath.lexically_relative(root).generic_string());
      if (warnings)
        *warnings << line << std::flush;
      else
        base::writeStderr(line);
      return false;
    }
    ioPath = guarded.at;
  }

  std::error_code ec;
  const auto st = fs::status(ioPath, ec);
  const bool exists = st.type() != fs::file_type::not_found;
  // A missing file is not an error; any other failure to stat is, and it is reported with the
  // caller's path.
  if (exists && ec) {
    return base::fail(base::wrap(fmt::format("could not read {}", shown),
                                 base::pathError("stat", filePath, ec.value())));
  }
  std::string content;
  if (exists) {
    TRY_ASSIGN_WRAP(content, fmt::format("could not read {}", shown),
                    base::readRegularFile(ioPath, base::kMaxRewrittenFileSize));
  }

  // With a writer, SetupWriter::write records the file with role "rules" and an entry of kind
  // "blocks"; without one, the file is written directly at ioPath.
  auto write = [&](const std::string& text) -> base::Result<bool> {
    if (writer) {
      // Kept in the repository's set-up record, so removal takes back exactly this.
      const SetupWrite what{text, 0644, RecordedEntry{"blocks"}, "rules"};
      TRY_WRAP(fmt::format("could not write {}", shown), writer->write(filePath, what, warnings));
      return true;
    }
    TRY_WRAP(fmt::format("could not write {}", shown), base::writeFile(ioPath, text, 0644));
    return true;
  };

  // A file written by an earlier version gets the current maintained-by line.
  const std::string current = upgradeMaintainedByLine(content);
  // With neither rules nor persona, an existing file loses both blocks but keeps its bootstrap
  // block; cleaned is compared with the disk text, so an upgraded maintained-by line alone still
  // causes a write.
  if (base::trimSpace(rulesMarkdown).empty() && base::trimSpace(personaText).empty()) {
    // Nothing to publish: clean an existing file, never create one.
    if (!exists)
      return false;
    const std::string cleaned = RemoveRulesBlock(RemovePersonaBlock(current));
    if (cleaned == content && !force)
      return false;
    return write(cleaned);
  }

  std::string text = current;
  if (!exists) {
    // A missing target whose CreateIfMissing is false (AGENTS.md) is left absent and reported as
    // not written.
    if (!target.CreateIfMissing)
      return false;
    text = bootstrapFileContent(target, rulesMarkdown);
  }
  // The bootstrap-only target never carries rules or a persona, so any left there are removed
  // instead of injected.
  if (targetIsBootstrapOnly(target)) {
    text = RemoveRulesBlock(RemovePersonaBlock(text));
  } else {
    text = InjectRulesAndPersonaBlocks(text, rulesMarkdown, personaText);
  }
  // A committed file whose block is already current keeps the spacing the team committed.
  const bool committedBlock = exists && writer && writer->tracked() &&
                              writer->tracked()->tracks(filePath) && HasCurrentBootstrapBlock(text);
  if (!committedBlock)
    text = InjectBootstrapBlock(text);

  // A new file is always written; an existing one only when its text differs from the disk text or
  // force is set.
  if (!force && exists && text == content)
    return false;
  // Parent folders such as .claude/rules may not exist yet, so they are made at the resolved
  // location before writing.
  TRY_WRAP(fmt::format("could not create directory for {}", shown),
           base::mkdirAll(ioPath.parent_path(), 0755));
  return write(text);
}

MaterializeCounts MaterializeEffectiveRules(const fs::path& root, std::string_view rulesMarkdown,
                                            std::string_view personaText, bool force) {
  // The overloads fill in standard error as the error stream and an empty held check.
  return MaterializeEffectiveRules(root, rulesMarkdown, personaText, force, std::cerr);
}

MaterializeCounts MaterializeEffectiveRules(const fs::path& root, std::string_view rulesMarkdown,
                                            std::string_view personaText, bool force,
                                            std::ostream& errors) {
  return MaterializeEffectiveRules(root, rulesMarkdown, personaText, force, errors, {});
}

MaterializeCounts MaterializeEffectiveRules(const fs::path& root, std::string_view rulesMarkdown,
                                            std::string_view personaText, bool force,
                                            std::ostream& errors,
                                            const std::function<bool()>& held) {
  // The lock is held for the whole loop, so a second run for the same root waits until every
  // target of the first is done.
  const auto lock = rootLock(root);
  std::lock_guard guard(*lock);
  MaterializeCounts counts;
  const auto tracked = gitTrackedFiles(root);
  // A repository set up by init keeps the files in its record; any other is written as before.
  std::optional<SetupWriter> writer;
  // A writer is kept only when the home folder is known and recording() is true, which for a
  // repository means its state folder exists.
  if (auto home = base::homeDir()) {
    writer = SetupWriter::forRepository(*home, root);
    if (!writer->recording())
      writer.reset();
  }
  for (const auto& target : materializationTargets()) {
    // held is asked before each target; breaking leaves later targets untouched and returns the
    // counts so far.
    if (held && held())
      break;
    const fs::path path = root / fs::path(target.Path).make_preferred();
    // This message is written on every run, unlike the user's-file message below, which is given
    // once per path per process.
    if (tracked && tracked->tracks(path) && !holdsQuorvelBlock(path)) {
      // The team's own instruction file: blocks go only into one that already holds ours.
      const std::string line =
          fmt::format("[quorvel] left {} unchanged: git tracks it and it holds no quorvel block\n",
                      target.Path);
      errors.write(line.data(), static_cast<std::streamsize>(line.size()));
      errors.flush();
      ++counts.unchanged;
      continue;
    }
    if (!(tracked && tracked->tracks(path)) && usersOwnRuleFile(root, path, tracked, writer)) {
      // The user's own file, as a tracked one: blocks go only into one that already holds ours.
      static std::mutex toldMutex;
      static std::set<std::string> told;
      std::lock_guard toldLock(toldMutex);
      // The static set is keyed by the normalised path and shared across roots and calls for the
      // life of the process.
      if (told.insert(path.lexically_normal().string()).second) {
        const std::string line = fmt::format(
            "[quorvel] left {} unchanged: it is your own file (git does not track or ignore it, "
            "and quorvel did not write it) and it holds no quorvel block\n",
            target.Path);
        errors.write(line.data(), static_cast<std::streamsize>(line.size()));
        errors.flush();
      }
      ++counts.unchanged;
      continue;
    }
    auto written = MaterializeToFile(path, rulesMarkdown, personaText, force, target, root, &errors,
                                     writer ? &*writer : nullptr);
    // A failed target is reported but counted neither as written nor as unchanged, and the loop
    // goes on.
    if (!written) {
      // One write per line so lines from concurrent writers never interleave.
      const std::string line = fmt::format("[quorvel] materialize error for {} ({}): {}\n",
                                           target.Name, target.Path, written.error().message());
      errors.write(line.data(), static_cast<std::streamsize>(line.size()));
      errors.flush();
      continue;
    }
    if (*written) {
      ++counts.written;
    } else {
      ++counts.unchanged;
    }
  }
  return counts;
}

namespace {
constexpr std::string_view kRulesRemovedMarker = "rules_removed";
}

void markRulesRemoved(const fs::path& workspaceStateDir) {
  (void)base::writeFile(workspaceStateDir / std::string(kRulesRemovedMarker), "", 0644);
}

bool rulesRemoved(const fs::path& workspaceStateDir) {
  std::error_code ec;
  // An error while checking counts as no marker.
  return fs::exists(workspaceStateDir / std::string(kRulesRemovedMarker), ec);
}

void clearRulesRemoved(const fs::path& workspaceStateDir) {
  std::error_code ec;
  // The error code swallows failures, so clearing a marker that is not there does nothing.
  fs::remove(workspaceStateDir / std::string(kRulesRemovedMarker), ec);
}

} // namespace namespacefiles
