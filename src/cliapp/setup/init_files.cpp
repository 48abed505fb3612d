#include "cliapp/setup/init_files.h"

#include <optional>
#include <ostream>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/path_guard.h"
#include "namespacefiles/quorvel_md.h"

namespace cliapp {
namespace fs = std::filesystem;

namespace {

// A missing file reads as nullopt; other failures are errors (a pipe or a device standing in
// for the file among them: it is neither waited on nor replaced).
base::Result<std::optional<std::string>> readIfExists(const fs::path& path) {
  auto text = base::readRegularFile(path, base::kMaxRewrittenFileSize);
  if (text)
    return std::optional<std::string>(std::move(*text));
  if (base::is(text.error(), base::ErrNotExist()))
    return std::optional<std::string>();
  return base::fail(text.error());
}

// Refreshes the bootstrap block of an existing file; nothing when it is missing.
base::Result<void> refreshBootstrap(const fs::path& path, const std::string& name,
                                    std::ostream& out) {
  TRY_ASSIGN_WRAP(auto text, "failed to check " + name, readIfExists(path));
  if (!text)
    return {};
  const std::string updated = namespacefiles::InjectBootstrapBlock(*text);
  if (updated == *text) {
    out << "  " << name << " already has Quorvel bootstrap\n";
    return {};
  }
  TRY_WRAP("failed to update " + name, base::writeFile(path, updated, 0644));
  out << "✓ Updated " << name << " with Quorvel bootstrap\n";
  return {};
}

} // namespace

base::Result<std::optional<fs::path>> initWritePath(const fs::path& dir, std::string_view name,
                                                    std::ostream* out) {
  TRY_ASSIGN(const auto guarded, namespacefiles::guardRepositoryWrite(resolveGitignoreRoot(dir),
                                                                      dir / std::string(name)));
  if (guarded.leave) {
    if (out)
      *out << namespacefiles::linkLeftUnchangedWarning(name);
    return std::nullopt;
  }
  return guarded.at;
}

const std::vector<std::string>& initGeneratedGitignoreEntries() {
  static const std::vector<std::string> kEntries = {
      ".agents/",        ".augment/",        ".claude/",    ".cline/",
      ".clinerules/",    ".rivez/",          ".continue/",  ".cursor/",
      ".devin/",         ".factory/",        ".gemini/",    ".github/copilot-instructions.md",
      ".github/skills/", ".goose/",          ".goosehints", ".kimi/",
      ".kimirc",         ".kiro/",           ".mcp.json",   ".opencode/",
      ".roo/",           ".vscode/mcp.json", ".windsurf/",  "QUORVEL.md",
      "GEMINI.md",       "agent.toml",       "agents/",     "mcp.json",
      "opencode.json",
  };
  return kEntries;
}

base::Result<void> createQuorvelMD(const fs::path& path, std::string_view project) {
  namespacefiles::QuorvelMDParams params;
  params.ProjectUUID = std::string(project);
  return base::writeFile(path, namespacefiles::RenderQuorvelMD(params), 0644);
}

base::Result<void> materializeInitBootstrapFiles(const fs::path& dir, std::ostream& out) {
  TRY_ASSIGN_WRAP(auto agents, "failed to check AGENTS.md", initWritePath(dir, "AGENTS.md", &out));
  if (agents) {
    TRY_ASSIGN_WRAP(auto existing, "failed to check AGENTS.md", readIfExists(*agents));
    if (!existing) {
      TRY_WRAP("failed to create AGENTS.md",
               base::writeFile(*agents, namespacefiles::bootstrapBlockText(), 0644));
      out << "✓ Created AGENTS.md\n";
    } else {
      TRY(refreshBootstrap(*agents, "AGENTS.md", out));
    }
  }
  TRY_ASSIGN_WRAP(auto claude, "failed to check CLAUDE.md", initWritePath(dir, "CLAUDE.md", &out));
  if (!claude)
    return {};
  return refreshBootstrap(*claude, "CLAUDE.md", out);
}

fs::path resolveGitignoreRoot(const fs::path& dir) {
  fs::path current = dir;
  for (;;) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(current / ".git", ec);
    if (!ec && fs::exists(st))
      return current;
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current || parent == fs::path("/"))
      return dir;
    current = parent;
  }
}

base::Result<void> appendGitignoreEntries(const fs::path& dir,
                                          const std::vector<std::string>& wanted,
                                          std::ostream* out) {
  TRY_ASSIGN(const auto at, initWritePath(resolveGitignoreRoot(dir), ".gitignore", out));
  if (!at)
    return {};
  const fs::path& path = *at;
  TRY_ASSIGN(auto existing, readIfExists(path));
  const std::string text = existing.value_or("");
  std::set<std::string> present;
  for (const auto& line : base::split(text, "\n")) {
    std::string t = base::trimSpace(line);
    if (!t.empty())
      present.insert(std::move(t));
  }
  std::string added;
  for (const auto& entry : wanted) {
    if (present.insert(entry).second)
      added += entry + "\n";
  }
  if (added.empty())
    return {};
  std::string updated = text;
  if (!updated.empty() && updated.back() != '\n')
    updated += '\n';
  return base::writeFile(path, updated + added, 0644);
}

base::Result<void> ensureGitignoreForInitGeneratedFiles(const fs::path& dir, std::ostream& out) {
  return appendGitignoreEntries(dir, initGeneratedGitignoreEntries(), &out);
}

base::Result<void> ensureGitignoreForOptionalBootstrapFiles(const fs::path& dir) {
  std::vector<std::string> wanted;
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
    std::error_code ec;
    const fs::file_status st = fs::status(dir / name, ec);
    if (st.type() == fs::file_type::not_found) {
      wanted.emplace_back(name);
    } else if (ec) {
      return base::fail(base::pathError("stat", dir / name, ec.value()));
    }
  }
  if (wanted.empty())
    return {};
  return appendGitignoreEntries(dir, wanted, nullptr);
}

} // namespace cliapp
