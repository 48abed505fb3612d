#pragma once
// `remove skills` (and the hidden `remove generated`), `remove all` and the removal of the
// generated skill files that `skills remove` shares: only what the program recognisably wrote
// goes, and emptied folders are pruned no higher than the folder the command works in.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cliapp/command.h"

namespace cliapp {

// A generated skill file goes only while it reads byte for byte as quorvel generates it (one the
// team committed comes back as committed then); any other is kept and named on `out`.
base::Result<int> removeGeneratedLocalScaffoldsByTargets(const std::filesystem::path& root,
                                                         const std::vector<std::string>& targets,
                                                         std::ostream* out = nullptr);
base::Result<int> removeGeneratedLocalScaffolds(const std::filesystem::path& root,
                                                std::ostream* out = nullptr);
base::Result<int> removeGeneratedMarkedSkillScaffolds(const std::filesystem::path& root,
                                                      const std::vector<std::string>& targets,
                                                      std::ostream* out = nullptr);
std::vector<std::filesystem::path> skillScaffoldBaseDirs(const std::filesystem::path& root,
                                                         const std::vector<std::string>& targets);
base::Result<int> removeGeneratedHookArtifactsByTargets(const std::filesystem::path& root,
                                                        const std::vector<std::string>& targets);
// The agents' user-level files; with `left`, a file whose entry cannot be taken out is warned of
// and the rest go on (the caller names what is left).
base::Result<int> removeInstalledClientArtifacts(std::vector<std::string>* left = nullptr);
base::Result<int> removeAllRepositoryArtifacts(const std::filesystem::path& root,
                                               std::ostream* out = nullptr);
base::Result<bool> removeGeneratedAgentsBootstrap(const std::filesystem::path& root);

// Deletes a directory tree; tests inject failures.
using RemoveTreeFn = std::function<base::Result<void>(const std::filesystem::path&)>;
base::Result<void> removeTree(const std::filesystem::path& path);

struct HomeRemoval {
  bool removed = false;
  std::string note; // the in-use note, when the running executable had to stay
};
base::Result<HomeRemoval> removeQuorvelHomeDir(const RemoveTreeFn& removeFn = removeTree);
base::Result<std::string>
removeQuorvelHomeDirExceptRunningBinary(const std::filesystem::path& dir,
                                        const RemoveTreeFn& removeFn = removeTree);
bool isWindowsExecutableInUseError(const base::Error& err);

base::Result<void> runRemoveSkills(std::ostream& out);
base::Result<void> runRemoveAll(std::ostream& out, const RemoveTreeFn& removeFn = removeTree);

} // namespace cliapp
