#pragma once
// The effective rules document (fetched from the service, cached by init in
// effective_rules.json) and the `rules remove` command, which takes the rules blocks out of
// the agents' rule files again.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "namespacefiles/rule_files.h"

namespace cliapp {

// GET /v1/rules/effective with the non-blank identifiers as query (sorted by key) and the key
// as X-API-Key when not blank; no time-out. Gives the normalised document in the layout of
// effective_rules.json. Any status but 200 is the error "status <code>"; transport and
// decoding failures come back unchanged. A blank API URL means the compiled address.
base::Result<std::string>
fetchEffectiveRuleset(std::string_view apiURL, std::string_view apiKey,
                      std::string_view projectUUID, std::string_view namespaceUUID,
                      std::string_view repositoryUUID,
                      const base::Context& ctx = base::Context::background());

// What a rule file created for blank rules holds once its rules block is gone: the front
// matter, the header line and the maintained-by line, trimmed. Empty for CLAUDE.md, AGENTS.md
// and paths without a renderer.
std::string bootstrapHeaderOnly(const namespacefiles::materializationTarget& target);

// Takes the managed blocks (rules, persona, bootstrap) out of one file; deletes the file (and the
// folders it leaves empty, never `boundary` or above) when nothing but white space or the header is
// left. True when the file was rewritten or deleted. A file that a symbolic link leads out of
// `boundary` (or into .git) is left alone, with a warning on `warnings`.
base::Result<bool> removeRulesFromFile(const std::filesystem::path& path,
                                       const namespacefiles::materializationTarget& target,
                                       const std::filesystem::path& boundary,
                                       std::ostream& warnings);

// removeRulesFromFile for every target under `dir`, in table order; the first error stops.
// Gives the number of files changed.
base::Result<int> removeProjectRulesFiles(const std::filesystem::path& dir, std::ostream& warnings);

// The `rules remove` command in the working directory; notes the removal in the workspace's
// state folder, so that a running session's refresh writes none back. Prints
// "Removing materialized effective rules..." and "Done: <n> file(s) changed." on `out`.
base::Result<void> runRulesRemove(std::ostream& out);
// The same in `dir` (tests, and callers that already know the folder).
base::Result<void> runRulesRemoveIn(std::ostream& out, const std::filesystem::path& dir);

} // namespace cliapp
