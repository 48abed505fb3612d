/*
 * Runs one proposed action in a root folder, keeps every path an action names inside that root,
 * caps action output and decides which batches run without asking. executeActionInRoot picks a
 * runner from the lowercased action type. Filesystem commands have their root made real by
 * runtimeRootPath before executeFilesystemActionRaw runs them. Filesystem and source-control
 * output then goes through truncateActionOutput and applyContextOutputPolicy. resolveRuntimePath
 * first applies the lexical rule of normalizeRuntimePath, then checks each element on disk,
 * handing symbolic links to followLinks. The only shared state is the two patterns, each compiled
 * once on first use.
 */
#include "cmd/runtime/runtime.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/context.h"
#include "base/text.h"
#include "cmd/run/client.h"
#include "cmd/run/config.h"
#include "cmd/runtime/fs_util.h"
#include "cmd/runtime/tool_output_compaction.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// A batch made only of these filesystem verbs may be approved automatically; the exploratory ones
// below are also refused once the budget is nearly spent.
constexpr std::array<std::string_view, 11> kReadVerbs = {
    "ls", "cat", "pwd", "read", "stat", "tree", "find", "list", "exists", "search", "read_range"};
constexpr std::array<std::string_view, 5> kExploratoryVerbs = {"ls", "list", "find", "tree",
                                                               "search"};

// Lexical cleaning of a slash-separated path (Go's path.Clean).
std::string cleanPath(std::string_view p) {
  // cleanPath never returns an empty string, so callers may read front() safely.
  if (p.empty())
    return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> out;
  for (const std::string& elem : base::split(p, "/")) {
    if (elem.empty() || elem == ".")
      continue;
    if (elem == "..") {
      // A ".." cancels the element before it. At the top of a rooted path it is dropped, so
      // "/../x" gives "/x". In a relative path it is kept, so "a/../../b" gives "../b", which the
      // escape check can then catch.
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back("..");
      continue;
    }
    out.push_back(elem);
  }
  std::string joined = base::join(out, "/");
  if (rooted)
    return "/" + joined;
  return joined.empty() ? "." : joined;
}

base::Error escapeError(std::string_view trimmed) {
  return base::Error("path " + base::goQuote(trimmed) + " escapes the current workspace");
}

// The path with every symbolic link on it followed (as the kernel would), the part that does
// not exist taken lexically; nullopt for a loop of links.
std::optional<std::string> followLinks(std::string path, int hops = 0) {
  // A chain of more than 40 links counts as a loop, so the recursion always ends.
  if (hops > 40)
    return std::nullopt;
  // Splitting a rooted cleaned path yields a leading empty element, which the loop skips.
  std::vector<std::string> elems = base::split(cleanPath(path), "/");
  std::string cur = "/";
  auto joined = [](const std::string& a, const std::string& b) {
    return a == "/" ? "/" + b : a + "/" + b;
  };
  for (size_t i = 0; i < elems.size(); ++i) {
    const std::string& elem = elems[i];
    if (elem.empty())
      continue;
    if (elem == "..") {
      cur = fs::path(cur).parent_path().string();
      continue;
    }
    std::string next = joined(cur, elem);
    struct stat st {};
    // Once an element does not exist, nothing after it can be a link, so the rest is joined and
    // cleaned lexically.
    if (::lstat(next.c_str(), &st) != 0) {
      for (size_t j = i + 1; j < elems.size(); ++j)
        next = joined(next, elems[j]);
      return cleanPath(next);
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec)
      return std::nullopt;
    // A relative target is read from the folder holding the link. The remaining elements are
    // appended and the whole path is walked again with one more hop, so links inside the target
    // are followed too.
    std::string rest = target.is_absolute() ? target.string() : joined(cur, target.string());
    for (size_t j = i + 1; j < elems.size(); ++j)
      rest = joined(rest, elems[j]);
    return followLinks(rest, hops + 1);
  }
  return cur;
}

bool isBeneath(const fs::path& p, const fs::path& root) {
  std::string ps = p.string();
  std::string rs = root.string();
  // The separator is appended before the prefix test, so "/rootx" is not beneath "/root". A root
  // already ending in "/", such as "/", is tested as it stands.
  if (ps == rs)
    return true;
  if (!rs.empty() && rs.back() == '/')
    return base::hasPrefix(ps, rs);
  return base::hasPrefix(ps, rs + "/");
}

std::string firstWordLower(std::string_view command) {
  std::vector<std::string> words = base::fields(base::trimSpace(command));
  return words.empty() ? std::string() : base::toLower(words.front());
}

template <size_t N> bool oneOf(std::string_view word, const std::array<std::string_view, N>& list) {
  for (std::string_view w : list)
    if (w == word)
      return true;
  return false;
}

} // namespace

const re2::RE2& fileLineReferencePattern() {
  // Matches "a.go:12" or "a.go:12:3" at the start of a line when followed by whitespace, a colon
  // or the end of the text.
  static const re2::RE2 re(R"(^[^\s:]+:\d+(?::\d+)?(?:\s|:|$))");
  return re;
}

const re2::RE2& gitTreeSlugPattern() {
  static const re2::RE2 re("[^a-z0-9]+");
  return re;
}

std::string truncateActionOutput(std::string_view text) {
  // Hands over at most the cap's worth of bytes plus a flag saying whether more followed, so both
  // overloads produce the same text.
  return truncateActionOutput(text.substr(0, kActionOutputLimit), text.size() > kActionOutputLimit);
}

std::string truncateActionOutput(std::string_view head, bool longer) {
  if (!longer)
    return base::trimSpace(head);
  // For example, 20000 bytes of output keep their first 16384 bytes, followed by a newline and the
  // marker; trimming comes last.
  std::string cut(head.substr(0, kActionOutputLimit));
  cut += "\n";
  cut += kOutputTruncationMarker;
  return base::trimSpace(cut);
}

base::Result<std::string> normalizeRuntimePath(std::string_view text, bool keepAbsolute) {
  std::string trimmed = base::trimSpace(text);
  if (trimmed.empty())
    return base::fail("path is required");
  std::string cleaned = cleanPath(trimmed);
  if (cleaned.front() == '/') {
    if (keepAbsolute)
      return cleaned;
    return base::fail(escapeError(trimmed));
  }
  // Only a relative path that climbs above the root reaches here with a leading "..", because
  // cleaning has already removed every inner one.
  if (base::hasPrefix(cleaned, ".."))
    return base::fail(escapeError(trimmed));
  return cleaned;
}

base::Result<fs::path> runtimeRootPath(std::string_view root) {
  std::string trimmed = base::trimSpace(root);
  std::error_code ec;
  fs::path base = trimmed.empty() ? fs::current_path(ec) : fs::path(trimmed);
  if (ec)
    return base::fail(base::Error("getwd: " + ec.message()));
  // canonical follows every link and fails when the folder does not exist; that failure is
  // reported as a stat error.
  fs::path real = fs::canonical(base, ec);
  if (ec)
    return base::fail(runtimeOSError("stat", base, ec.value()));
  return real;
}

base::Result<fs::path> resolveRuntimePath(const fs::path& root, std::string_view text) {
  TRY_ASSIGN(std::string rel, normalizeRuntimePath(text));
  std::string trimmed = base::trimSpace(text);
  if (rel == ".")
    return root;
  std::vector<std::string> elems = base::split(rel, "/");
  fs::path cur = root;
  for (size_t i = 0; i < elems.size(); ++i) {
    fs::path next = cur / elems[i];
    struct stat st {};
    // lstat rather than stat, so that a link is seen as itself and its target can be checked.
    if (::lstat(next.c_str(), &st) != 0) {
      // Nothing exists from here on, so no link can lead anywhere: the rest is lexical.
      for (size_t j = i + 1; j < elems.size(); ++j)
        next /= elems[j];
      return next;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    std::optional<std::string> target = followLinks(next.string());
    // Any link, including the last element, whose fully followed target leaves the root is
    // refused.
    if (!target || !isBeneath(*target, root))
      return base::fail(escapeError(trimmed));
    bool last = i + 1 == elems.size();
    // The last element stays the link itself (so delete and move act on the link).
    cur = last ? std::move(next) : fs::path(*target);
  }
  return cur;
}

std::string contextOutputPolicyForClient(const Client* client) {
  if (client != nullptr && !base::trimSpace(client->config().ContextOutputPolicy).empty())
    return normalizeContextOutputPolicy(client->config().ContextOutputPolicy);
  return normalizeContextOutputPolicy(currentRuntimeContextOutputPolicy());
}

void applyContextOutputPolicy(std::string_view policy, std::string_view command,
                              actionExecutionResult* result) {
  if (result == nullptr)
    return;
  // The trimmed raw output is the fallback. A compaction that comes out blank leaves it in place.
  result->ContextOutput = base::trimSpace(result->Output);
  if (!contextOutputCompactionEnabled(policy))
    return;
  std::string compacted = compactShellActionOutput(command, result->Output);
  if (!base::trimSpace(compacted).empty())
    result->ContextOutput = truncateActionOutput(compacted);
}

base::Result<std::string> executeFilesystemActionInRoot(std::string_view command,
                                                        std::string_view root) {
  TRY_ASSIGN(fs::path rootPath, runtimeRootPath(root));
  return executeFilesystemActionRaw(command, rootPath);
}

actionExecution executeActionInRoot(Client* client, std::string_view root, const Action& action,
                                    const base::Context& ctx) {
  std::string kind = base::toLower(base::trimSpace(action.Type));
  std::string policy = contextOutputPolicyForClient(client);
  // Only successful filesystem and source-control runs reach this, hence exit code 0; their errors
  // return without a result.
  auto finish = [&](std::string output) {
    actionExecutionResult r;
    r.Output = truncateActionOutput(output);
    r.ExitCode = 0;
    applyContextOutputPolicy(policy, action.Command, &r);
    return actionExecution{std::move(r), std::nullopt};
  };
  // A missing type is treated as shell.
  if (kind.empty() || kind == "shell")
    return executeShellActionDetailedInRoot(action.Command, root, policy, ctx);
  if (kind == "filesystem") {
    auto message = executeFilesystemActionInRoot(action.Command, root);
    if (!message)
      return {std::nullopt, message.error()};
    return finish(std::move(*message));
  }
  if (kind == "scm") {
    if (client == nullptr)
      return {std::nullopt, base::Error("SCM actions require an active client")};
    // No deadline of its own: the service decides how long a source-control step takes.
    auto output = client->ExecuteSCM(base::Context::background(), action.Command);
    if (!output)
      return {std::nullopt, output.error()};
    return finish(std::move(*output));
  }
  return {std::nullopt, base::Error("unsupported action type " + base::goQuote(action.Type))};
}

bool isReadOnlyFilesystemAction(const Action& action) {
  if (!base::equalFold(base::trimSpace(action.Type), "filesystem"))
    return false;
  std::string verb = firstWordLower(action.Command);
  return !verb.empty() && oneOf(verb, kReadVerbs);
}

bool isExploratoryReadOnlyAction(const Action& action) {
  return isReadOnlyFilesystemAction(action) &&
         oneOf(firstWordLower(action.Command), kExploratoryVerbs);
}

int64_t remainingRuntimeBudget(const runtimeState* state) {
  // No budget set (zero or negative) counts as four steps left. Otherwise, Budget 10 with Step 9
  // leaves 1, and Step 12 leaves 0, never a negative number.
  if (state == nullptr || state->Budget <= 0)
    return 4;
  return std::max<int64_t>(0, state->Budget - state->Step);
}

bool shouldAutoApproveActions(const runtimeState* state, const std::vector<Action>& actions,
                              std::string_view permissions) {
  // With full access every batch is approved, even an empty one.
  if (base::equalFold(base::trimSpace(permissions), "full_access"))
    return true;
  if (actions.empty())
    return false;
  if (state != nullptr) {
    std::string next = base::trimSpace(state->NextPhase);
    // A state that names any next phase other than tool execution blocks automatic approval.
    if (!next.empty() && !base::equalFold(next, "tool_execution"))
      return false;
  }
  int64_t left = remainingRuntimeBudget(state);
  for (const Action& action : actions) {
    if (!isReadOnlyFilesystemAction(action))
      return false;
    // For example, Budget 5 with Step 4 leaves 1 step: "cat" is still approved, while "ls" needs
    // asking.
    if (left <= 1 && isExploratoryReadOnlyAction(action))
      return false;
  }
  return true;
}

} // namespace cmd
