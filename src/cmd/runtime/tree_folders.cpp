#include "cmd/runtime/tree_folders.h"

#include <array>
#include <string>

namespace cmd {

namespace {

// Folders builds write into: generated, usually git-ignored, often large.
constexpr std::array<std::string_view, 3> kOutputNames = {"build", "dist", ".next"};

std::string_view baseName(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

} // namespace

treeFolders::treeFolders(const std::filesystem::path& root) {
  auto listed = project::listGitIgnored(root);
  if (listed && *listed)
    ignored_ = std::move(**listed);
}

bool treeFolders::leftOut(std::string_view rel, treeWalk walk) const {
  const std::string_view name = baseName(rel);
  if (name == ".git" || name == "node_modules")
    return true;
  if (name == "vendor")
    return walk != treeWalk::copy;
  for (std::string_view output : kOutputNames) {
    if (name != output)
      continue;
    if (ignored_)
      return ignored_->ignored(std::string(rel) + "/");
    return name.size() == rel.size();
  }
  return false;
}

} // namespace cmd
