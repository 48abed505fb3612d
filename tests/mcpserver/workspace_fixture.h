#pragma once
// A repository with a workspace scope under a temporary HOME, served as the namespace root:
// HOME, QUORVEL_NAMESPACE_ROOT and PWD point at them for the life of the object, and the
// other variables the scope resolution reads are unset.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace mcpservertest {

class Workspace {
public:
  Workspace() {
    repo.initGit();
    root = std::filesystem::canonical(repo.path()).string();
    set("HOME", home.str());
    set("QUORVEL_NAMESPACE_ROOT", root);
    set("PWD", root);
    set("QUORVEL_REPOSITORY_UUID", std::nullopt);
  }
  ~Workspace() {
    // Newest first, so a variable set twice gets its original value back.
    while (!env.empty())
      env.pop_back();
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Writes scope.yaml for the repository.
  void saveScope(const workspacecfg::Scope& scope) const {
    auto r = workspacecfg::SaveScope(home.path(), root, scope);
    if (!r)
      throw std::runtime_error(r.error().message());
  }
  void set(const std::string& name, std::optional<std::string> value) {
    env.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::move(value)));
  }

  testsupport::TempHome home;
  testsupport::TempDir repo;
  std::string root;

private:
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
};

} // namespace mcpservertest
