/*
 * Runs the `doctor` and `mcp doctor` diagnostics, which print a report of emoji-marked check lines
 * and decide the command's status from that report. The report goes through FailedCheckWatch, a
 * stream buffer that forwards every byte and records whether any line began with ❌. The command
 * then fails with an already-reported error exactly when such a line went by. runDoctor checks, in
 * order, connectivity, the API key, the workspace scope, .gitignore, MCP startup, pinned addresses
 * and the task sandbox. The MCP doctor resolves the current scope, probes the context endpoint and
 * then probes the stdio or HTTP transport.
 */
#include "cliapp/agents/doctor.h"

#include "cliapp/agents/json_splice.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <streambuf>
#include <system_error>

#include <fmt/format.h>

#include "auth/config.h"
#include "base/files.h"
#include "base/gojson.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/url.h"
#include "cliapp/account/org_cache.h"
#include "cliapp/agents/agent_registry.h"
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "cliapp/commands.h"
#include "cliapp/git_helpers.h"
#include "cliapp/service_get.h"
#include "cliapp/setup/init_files.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/setup_writer.h"
#include "platform/http_client.h"
#include "platform/isolation.h"
#include "platform/process.h"
#include "project/git_ignore.h"
#include "quorvel/answer_shape.h"
#include "quorvel/client.h"
#include "userconfig/userconfig.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;

namespace {

// Every HTTP check made through doctorGet waits at most this long for an answer.
constexpr auto kDoctorRequestTimeout = std::chrono::seconds(5);
// Seconds the started MCP server gets: still running when it runs out counts as a good start.
constexpr auto kStartProbeTimeout = std::chrono::seconds(2);
// A .gitignore is small; a link to a device or a huge file costs no more than this.
constexpr uintmax_t kMaxGitignoreSize = uintmax_t{8} << 20;
// Printed after each connectivity or key failure that may come from a wrong service address.
constexpr std::string_view kAddressHint =
    "      Set the service address with QUORVEL_API_URL, or with 'quorvel auth login --api-url "
    "<url>'\n      (saved in ~/.quorvel/api_url).\n";

// A GET with the doctor's timeout on a background context; transport errors come back as the
// Result's error, HTTP statuses as the response.
base::Result<platform::HttpResponse> doctorGet(const std::string& url,
                                               const platform::HttpHeaders& headers = {}) {
  platform::HttpRequest req;
  req.url = url;
  req.headers = headers;
  req.timeout = kDoctorRequestTimeout;
  return platform::send(base::Context::background(), req);
}

// One scope field: its line, and whether it counts as an issue when missing.
struct ScopeLine {
  // Shown after "Active" in the printed line, as in "Active project".
  const char* label;
  // Not owned: it points at a string of the caller, which must outlive the printScopeLines call.
  const std::string* value;
  // False only for fields whose absence is a warning, which prints the caller's sign and is not
  // counted.
  bool issue;
};

// Each value is judged after trimming, so a value of only blanks counts as missing; `issues` may
// be null when the caller does not count.
void printScopeLines(std::ostream& out, const std::vector<ScopeLine>& lines,
                     std::string_view repoMissingSign, int* issues) {
  for (const auto& l : lines) {
    if (!base::trimSpace(*l.value).empty()) {
      out << "   ✅ Active " << l.label << ": " << base::escapeTerminalControls(*l.value) << "\n";
    } else if (l.issue) {
      out << "   ❌ Active " << l.label << ": missing in workspace scope\n";
      // Only missing lines marked `issue` are counted; the caller's sign lines never are, and a
      // null `issues` still prints the ❌ line.
      if (issues)
        ++*issues;
    } else {
      out << "   " << repoMissingSign << " Active " << l.label << ": missing in workspace scope\n";
    }
  }
}

// Prints the entrypoint, then starts it briefly and prints one ✅ or ❌ line for the result.
void printStartProbe(std::ostream& out, const MCPEntrypoint& entry) {
  out << "   ✅ MCP command: " << entry.command << "\n";
  out << "   ✅ MCP args: " << base::join(entry.args, " ") << "\n";
  // The server writes rule files into the folder it serves: it starts in an empty scratch
  // folder, removed afterwards, so that the check changes nothing in the repository.
  std::string scratch = (fs::temp_directory_path() / "quorvel-doctor-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer; on failure the probe gets an empty
  // path and runs in the current folder.
  const bool haveScratch = ::mkdtemp(scratch.data()) != nullptr;
  // The scratch folder becomes the server's working folder and namespace root, as
  // probeMCPEntrypoint sets them.
  auto r = probeMCPEntrypoint(entry.command, entry.args, kStartProbeTimeout,
                              haveScratch ? fs::path(scratch) : fs::path());
  // Removal errors land in `ec` and are ignored, so a folder left behind never changes the printed
  // result.
  if (haveScratch) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
  // A server that is still running at the timeout also lands in the success branch, since the
  // probe reports that as success.
  if (!r) {
    out << "   ❌ MCP startup failed: " << r.error().message() << "\n";
    out << "      The MCP server exited before it could accept a client connection.\n";
  } else {
    out << "   ✅ MCP server starts and stays available for stdio clients\n";
  }
}

// Passes the report through unchanged and notes whether a failed check's mark (❌) went by at
// the start of a line (after its indentation), so the command's status follows what the report
// shows, whichever check printed it; the mark inside a name or a message from the service does
// not count.
class FailedCheckWatch : public std::streambuf {
public:
  // Only the target's buffer is kept: output still reaches the same destination, and the target
  // stream must outlive this object.
  explicit FailedCheckWatch(std::ostream& target) : target_(*target.rdbuf()) {}
  bool seen() const { return seen_; }

protected:
  // With no put area set, a single character reaches this buffer here, and it takes the same
  // watched path as a run of text.
  int overflow(int c) override {
    // EOF passed as a flush request is not a write: it reports success without forwarding
    // anything.
    if (c == traits_type::eof())
      return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  // Each byte is inspected before the whole run is forwarded, so the mark is seen even when it is
  // split across two writes.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i)
      watch(s[i]);
    // The target's own count is returned, so a short write on the target shows up to the stream as
    // a failure.
    return target_.sputn(s, n);
  }
  // Flushing the report flushes the target, which runMcpDoctor and the doctor command rely on
  // after the checks.
  int sync() override { return target_.pubsync(); }

private:
  // Compared byte by byte, since the mark is several UTF-8 bytes and arrives through a char
  // stream.
  static constexpr std::string_view kMark = "❌";
  // Advances a match of kMark byte by byte, then updates whether the line so far is only blanks.
  void watch(char c) {
    // Continues a match only while each next byte is the mark's next byte; any other byte drops
    // the partial match.
    if (matched_ > 0 && c == kMark[matched_]) {
      if (++matched_ == kMark.size()) {
        seen_ = true;
        matched_ = 0;
      }
    } else {
      // A match can only begin while the line holds nothing but spaces. For example, "   ❌ x"
      // matches, but "✅ name❌" does not, because `blankSoFar_` is already false at the ✅.
      matched_ = blankSoFar_ && c == kMark[0] ? 1 : 0;
    }
    // A newline starts a fresh line and spaces keep it blank, so a tab or any other byte ends the
    // chance of a mark on that line.
    blankSoFar_ = c == '\n' || (blankSoFar_ && c == ' ');
  }
  std::streambuf& target_;
  // How many leading bytes of kMark the latest bytes have matched; zero when none.
  size_t matched_ = 0;
  bool blankSoFar_ = true; // only blanks since the line began
  bool seen_ = false;
};

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/')
    s.pop_back();
  return s;
}

// The .gitignore init writes is the repository's (the folder holding .git), wherever in the
// repository doctor runs. In a git repository, git itself judges each generated file.
void printGitignoreCheck(std::ostream& out, const fs::path& cwd) {
  // Prints the .gitignore section of runDoctor: a missing file ends the check early, and otherwise
  // lists generated files or entries that are not ignored, followed by any notes.
  out << "\n🙈 Checking .gitignore...\n";
  // The file is looked up in the resolved root, not in cwd, so running doctor in a subfolder
  // checks the same .gitignore.
  const fs::path top = resolveGitignoreRoot(cwd);
  const fs::path gitignore = top / ".gitignore";
  std::error_code ec;
  // symlink_status looks at a link itself, so a dangling link is not "not found": it goes on to
  // the read and reports there.
  if (fs::symlink_status(gitignore, ec).type() == fs::file_type::not_found) {
    out << "   ❌ .gitignore not found\n";
    out << "      Quorvel-generated files should be ignored to keep your repo clean.\n";
    out << "      Run 'quorvel init' to create a .gitignore with the required entries.\n";
    return;
  }
  // Follows links but reads only regular files up to 8 MiB; a device, an oversized file or a
  // dangling link yields an error instead.
  auto read = base::readRegularFileFollowingLinks(gitignore, kMaxGitignoreSize);
  // An unreadable file is only a warning; the check goes on as if it were empty.
  if (!read)
    out << "   ⚠️  .gitignore skipped: " << read.error().message() << "\n";
  // With empty text in a folder outside git, every expected entry is reported missing.
  const std::string text = read.value_or("");
  std::vector<std::string> missing;
  std::string missingWhat = " Quorvel-generated entry(s) missing from .gitignore\n";
  // What set-up wrote, by its record: a file it did not write that reads as the user's is theirs.
  std::optional<namespacefiles::SetupRecord> record;
  // The record is only used when it loads and exists. It is rebased onto `top` so that its paths
  // match the files looked at here.
  if (auto home = base::homeDir()) {
    // The load Result holds an optional record: the first test is the load, the second whether a
    // record exists.
    if (auto loaded = namespacefiles::loadSetupRecord(namespacefiles::setupRecordPath(*home, top));
        loaded && *loaded) {
      record = std::move(**loaded);
      namespacefiles::rebaseSetupRecord(*record, top);
    }
  }
  // Inside a git repository, git's answer replaces reading the lines of .gitignore, and the
  // message speaks of files rather than entries.
  if (auto tracked = namespacefiles::gitTrackedFiles(top)) {
    missingWhat = " Quorvel-generated file(s) not ignored by git\n";
    std::vector<std::string> candidates;
    // Generated files are looked for both at the root and in cwd; when they are the same folder,
    // the duplicate check below keeps each path once.
    for (const fs::path& dir : {top, cwd}) {
      for (const auto& file : generatedRepositoryFiles()) {
        // AGENTS.md and CLAUDE.md may be the project's own, to commit: init ignores them only
        // when it did not find them.
        if (file == "AGENTS.md" || file == "CLAUDE.md")
          continue;
        const fs::path at = dir / file;
        const std::string rel = tracked->relative(at);
        // Files outside the repository (empty relative path), files git tracks, and paths already
        // listed are skipped.
        if (rel.empty() || tracked->tracks(at) ||
            std::find(candidates.begin(), candidates.end(), rel) != candidates.end())
          continue;
        // Only regular files that exist are asked about: a link or a missing file is never a
        // candidate, nor is a file the record shows to be the user's own.
        if (fs::symlink_status(at, ec).type() == fs::file_type::regular &&
            !isUsersOwnFile(top, rel, record ? &*record : nullptr))
          candidates.push_back(rel);
      }
    }
    // One git query for all candidates; a failure prints a warning and leaves `missing` empty.
    auto ignored = project::checkGitIgnored(top, candidates);
    // Names are printed as they are, relative to the root, so they can be pasted into .gitignore.
    if (!ignored) {
      out << "   ⚠️  " << project::gitIgnoreUnavailable(ignored.error()) << "\n";
    } else {
      for (const auto& rel : candidates) {
        if (!ignored->contains(rel))
          missing.push_back(rel);
      }
    }
  } else {
    // Outside git, the expected entries are prefixed for cwd's place under the root and matched as
    // whole trimmed lines of the text.
    for (const auto& entry : initGeneratedGitignoreEntries(gitignorePrefix(top, cwd))) {
      if (!containsLine(text, entry))
        missing.push_back(entry);
    }
  }
  // Only a warning (⚠️), so missing entries never make doctor fail.
  if (!missing.empty()) {
    out << "   ⚠️  " << missing.size() << missingWhat;
    for (const auto& m : missing)
      out << "      - " << base::escapeTerminalControls(m) << "\n";
    out << "      Run 'quorvel init' to update your .gitignore.\n";
  } else {
    out << "   ✅ All Quorvel-generated files are correctly ignored\n";
  }
  // Runs whatever the result above, on the text read; an unreadable file gives empty text here
  // too.
  for (const auto& note : bareGeneratedFolderNotes(top, text))
    out << "   ⚠️  " << note << "\n";
  // The setup record, when present, tells which generated files now hold the user's own text.
  if (const auto edited = generatedFilesWithUserText(top, record ? &*record : nullptr);
      !edited.empty())
    out << "   ⚠️  " << generatedWithUserTextNote(edited) << "\n";
}

// The address the quorvel entry of an agent's JSON settings pins in its env, if any.
std::string pinnedAddressOf(const std::string& path, const std::string& key) {
  // Any read or parse failure, or any missing step, yields "", which the caller treats as nothing
  // pinned.
  auto text = base::readRegularFileFollowingLinks(path, base::kMaxRewrittenFileSize);
  if (!text)
    return "";
  // Read as the agent reads it (its comments, where it allows them).
  auto parsed = parseAgentJSON(*text, agentJSONDialect(path));
  // Parsed in the dialect the path's agent uses, so an agent that allows comments in its JSON
  // reads here as it does itself.
  if (!parsed)
    return "";
  const nlohmann::ordered_json doc = std::move(*parsed);
  const nlohmann::ordered_json* container = &doc;
  // The path to the entry depends on the agent. For "amp" the full walk is amp → mcpServers →
  // quorvel → env → QUORVEL_API_URL; unknown keys use mcpServers.
  std::vector<std::string> steps = key == "vscode"     ? std::vector<std::string>{"servers"}
                                   : key == "opencode" ? std::vector<std::string>{"mcp"}
                                   : key == "amp" ? std::vector<std::string>{"amp", "mcpServers"}
                                                  : std::vector<std::string>{"mcpServers"};
  // Every agent's walk ends at the same three steps inside its server map.
  steps.insert(steps.end(), {"quorvel", "env", "QUORVEL_API_URL"});
  // Each step requires an object holding the key; contains is checked first because the const
  // operator[] used next is not defined for a missing key.
  for (const auto& step : steps) {
    if (!container->is_object() || !container->contains(step))
      return "";
    container = &(*container)[step];
  }
  // A non-string value, such as a number or null, counts as nothing pinned; a string is returned
  // trimmed.
  return container->is_string() ? base::trimSpace(container->get<std::string>()) : "";
}

} // namespace

// Finds a pinned address per file, not per agent: each path is read once, even when several agents
// share it.
void printPinnedAddressWarnings(std::ostream& out, std::string_view ruleAddress) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const auto home = base::homeDir();
  std::set<std::string> projectFiles;
  // Without a working folder, no file counts as the project's, so every file is shown with the
  // user-level advice.
  if (!ec) {
    for (const auto& row : projectLevelAgents(cwd))
      projectFiles.insert(row.ConfigPath);
  }
  // Agents can share a config file; inserting into `seen` returns false for a path already looked
  // at.
  std::set<std::string> seen;
  for (const auto& client : getSupportedMCPClients()) {
    std::vector<std::string> files{client.ConfigPath};
    for (auto& extra : agentExtraConfigPaths(client.ConfigType, client.ConfigPath))
      files.push_back(std::move(extra));
    for (const auto& file : files) {
      // A path already reported under another agent is skipped, so no warning line is repeated.
      if (!seen.insert(file).second)
        continue;
      std::string pinned = pinnedAddressOf(file, client.ConfigType);
      while (!pinned.empty() && pinned.back() == '/')
        pinned.pop_back();
      // Nothing pinned, or the same address as the rule, gives no line.
      if (pinned.empty() || pinned == ruleAddress)
        continue;
      // Project files are fixed by `quorvel init`, user-level ones by `quorvel mcp install`, and
      // the printed advice follows this choice.
      const bool inRepository = projectFiles.contains(file);
      std::string shown = file;
      // Project files are shown relative to cwd; user-level files under home as "~/…"; any other
      // path is shown in full.
      if (inRepository) {
        shown = fs::path(file).lexically_relative(cwd).generic_string();
      } else if (home) {
        const std::string rel = fs::path(file).lexically_relative(*home).generic_string();
        // A path outside home gives a relative form starting with "..", which is not shown with
        // "~/".
        if (!rel.empty() && !rel.starts_with(".."))
          shown = "~/" + rel;
      }
      // Neither address is printed with user information, which keeps credentials in a URL out of
      // the report.
      out << "   ⚠️  " << base::escapeTerminalControls(shown) << ": the quorvel entry pins "
          << base::escapeTerminalControls(base::withoutUserInfo(pinned)) << "; run '"
          << (inRepository ? "quorvel init" : "quorvel mcp install") << "' to follow "
          << base::withoutUserInfo(ruleAddress) << "\n";
    }
  }
}

// A trimmed line must equal `line` exactly; a line that only contains it, or holds it with a
// comment, does not count.
bool containsLine(std::string_view text, std::string_view line) {
  for (const auto& piece : base::split(text, "\n")) {
    if (base::trimSpace(piece) == line)
      return true;
  }
  return false;
}

base::Result<void> probeMCPEntrypoint(const std::string& command,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout,
                                      const std::filesystem::path& dir) {
  // The command is argv[0] and the args follow in order, unchanged.
  std::vector<std::string> argv{command};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  opts.timeout = timeout;
  // Without a folder, the process runs in the caller's working folder and its environment is left
  // as it is.
  if (!dir.empty()) {
    opts.dir = dir;
    // PWD and the namespace root both name the scratch folder, so a server that reads either
    // writes there and not in the repository.
    opts.env = {{"PWD", dir.string()}, {"QUORVEL_NAMESPACE_ROOT", dir.string()}};
  }
  auto result = platform::runProcess(argv, opts);
  // A process that could not be run at all fails with the launcher's message, trimmed.
  if (!result)
    return base::fail(base::trimSpace(result.error().message()));
  // Still running at the timeout means the server stayed up waiting on stdio, which is what a
  // working server does, so it counts as success like a clean exit.
  if (result->timedOut || result->success())
    return {};
  // The server's own standard error explains a failed start best, so it comes first.
  std::string message = base::trimSpace(result->err);
  // An empty standard error falls back to the failure's message; with neither, the error message
  // is empty.
  if (message.empty())
    message = base::trimSpace(result->failure() ? result->failure()->message() : "");
  return base::fail(message);
}

// Builds the URL for the HTTP probe from the flags; an explicit URL wins, and otherwise address
// and path are combined with defaults.
std::string resolveMCPHTTPProbeURL(std::string_view url, std::string_view addr,
                                   std::string_view path) {
  // A non-empty URL is returned trimmed but otherwise as given: no scheme or path is added.
  if (std::string u = base::trimSpace(url); !u.empty())
    return u;
  std::string a = base::trimSpace(addr);
  std::string p = base::trimSpace(path);
  if (a.empty())
    a = ":8080";
  if (p.empty())
    p = "/mcp";
  // The path is reduced to one leading slash and none trailing: "//mcp/" becomes "/mcp", and "/"
  // stays "/".
  while (!p.empty() && p.front() == '/')
    p.erase(p.begin());
  p = "/" + stripTrailingSlashes(p);
  if (a.front() == ':')
    a = "localhost" + a;
  // An address with any scheme keeps it; only one without "://" gets http.
  if (a.find("://") == std::string::npos)
    a = "http://" + a;
  return stripTrailingSlashes(a) + p;
}

base::Result<void> probeMCPHTTPTransport(const std::string& url, std::string_view bearerToken) {
  // A JSON-RPC initialize request as an MCP client would send it, with a fixed id and the client
  // named quorvel-doctor.
  nlohmann::ordered_json probe = {
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "initialize"},
      {"params",
       {{"capabilities", nlohmann::ordered_json::object()},
        {"clientInfo", {{"name", "quorvel-doctor"}, {"version", "dev"}}},
        {"protocolVersion", "2024-11-05"}}},
  };
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = base::gojson::marshal(probe);
  req.headers = {{"Content-Type", "application/json"}};
  // The Authorization header is sent only for a non-blank token, so a blank token probes without
  // one.
  if (std::string token = base::trimSpace(bearerToken); !token.empty())
    req.headers.emplace_back("Authorization", "Bearer " + token);
  req.timeout = kDoctorRequestTimeout;
  // A request that cannot be built, such as one with a malformed URL, fails before anything is
  // sent.
  if (auto bad = platform::validateRequest(req))
    return base::fail(base::wrap("failed to build MCP HTTP probe request", *bad));
  TRY_ASSIGN_WRAP(const auto resp, "failed to probe MCP HTTP endpoint",
                  platform::send(base::Context::background(), req));
  // The exact word "unauthorized" is what mcpDoctorReport looks for to print its token hint.
  if (resp.status == 401)
    return base::fail(fmt::format("unauthorized (status {})", resp.status));
  // Any 2xx status counts as the endpoint accepting the probe; the response body is not checked.
  if (resp.status >= 200 && resp.status <= 299)
    return {};
  // Other statuses, 403 included, are reported with the status and the error text taken from the
  // response.
  return base::fail(fmt::format("unexpected status {}: {}", resp.status, answerErrorText(resp)));
}

namespace {

// Nothing is sent to an address that was refused; the other checks still run.
void checkConnectivity(std::ostream& out, const base::Result<ServiceAddress>& address) {
  // A refused address prints its own reason plus the address hint; no request is made.
  if (!address) {
    out << "🌐 Checking API Connectivity...\n";
    out << "   ❌ " << address.error().message() << "\n" << kAddressHint;
    return;
  }
  // Shown without user information, as everywhere an address is printed.
  const std::string shown = base::withoutUserInfo(address->url);
  out << "🌐 Checking API Connectivity (" << shown << ", from " << address->source << ")...\n";
  // A failed request, a web page, status 200 and any other status each get a single line, and only
  // 200 prints ✅.
  auto health = doctorGet(address->url + "/health");
  // A transport error such as a timeout, an unknown host or a refused redirect.
  if (!health) {
    out << "   ❌ Error: " << health.error().message() << "\n";
    // A redirect refused says itself what to do.
    if (!base::is(health.error(), platform::ErrRedirectRefused()))
      out << "      Is the Quorvel API reachable? Check your internet connection.\n"
          << kAddressHint;
  } else if (quorvel::webPage(*health)) {
    out << "   ❌ " << shown << "/health answered a web page (" << quorvel::contentTypeOf(*health)
        << "): is " << shown << " the service's API address?\n";
  } else if (health->status == 200) {
    out << "   ✅ API is reachable\n";
  } else {
    // Status alone, with no hint: the service answered, but not well.
    out << "   ❌ API returned status " << health->status << "\n";
  }
}

// Whether commands run in a task sandbox are kept from writing the working folder. Only a
// warning when not: the sandbox still works, with less protection.
void checkTaskSandbox(std::ostream& out) {
  // Prints the sandbox section; both outcomes are ✅ or ⚠️, so this check never sets a failing
  // status.
  out << "\n📦 Checking Task Sandbox...\n";
  const platform::isolation::Availability& iso = platform::isolation::availability();
  // The reason for an unavailable sandbox comes from the platform and is escaped before printing.
  if (iso.available)
    out << "   ✅ Task sandbox: commands cannot write the working folder\n";
  else
    out << "   ⚠️  Task sandbox: commands can write the working folder through absolute paths ("
        << base::escapeTerminalControls(iso.reason) << ")\n";
}

} // namespace

// Runs every check in a fixed order and writes everything to `out`; its failures exist only as ❌
// lines, which the caller's watch turns into a status.
void runDoctor(std::ostream& out) {
  out << "🏥 Quorvel Doctor\n-----------------\n";

  // Resolved once and shared: connectivity, key verification and pinned-address warnings all use
  // the same address or refusal.
  const auto address = resolveServiceAddress();
  checkConnectivity(out, address);

  out << "\n🔑 Checking Authentication...\n";
  // A missing key prints ❌ and skips verification entirely.
  if (auto key = auth::GetAPIKey(); !key) {
    out << "   ❌ No API key found at ~/.quorvel/api_key\n";
    out << "      Please run 'quorvel auth login' to authenticate.\n";
  } else {
    out << "   ✅ API key found\n";
    // With a refused address, the refusal itself becomes the verification error, so nothing is
    // sent and the refusal is printed again under the key.
    auto resp = address ? doctorGet(address->url + "/v1/projects", {{"X-API-Key", *key}})
                        : base::Result<platform::HttpResponse>(base::fail(address.error()));
    if (!resp) {
      out << "   ❌ Error verifying API key: " << resp.error().message() << "\n";
    } else if (resp->status == 200 && isProjectList(resp->body)) {
      out << "   ✅ API key is valid\n";
    } else if (resp->status == 200) {
      out << "   ❌ " << base::withoutUserInfo(address->url)
          << "/v1/projects answered no project list (" << quorvel::contentTypeOf(*resp) << "): is "
          << base::withoutUserInfo(address->url) << " the service's API address?\n";
    } else {
      out << "   ❌ API key verification failed (status " << resp->status << ")\n";
      // Only a refusal says anything about the key, and only a busy or failing service is
      // worth asking again; any other answer (404) came from something that is not the API.
      if (resp->status == 401 || resp->status == 403)
        out << "      Your API key might be expired or revoked. Try 'quorvel auth login' again.\n";
      else if (resp->status == 429 || resp->status >= 500)
        out << "      The service could not check the key now; try again later.\n";
      else
        out << kAddressHint;
    }
  }

  // Both the workspace section and the .gitignore check need the working folder, and both are
  // skipped without it.
  out << "\n📂 Checking Active Workspace...\n";
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) {
    out << "   ❌ Could not get current directory: " << base::errnoText(ec.value()) << "\n";
  } else {
    // The workspace root is resolved from cwd; both the state folder and the scope are kept under
    // home for that root.
    const std::string root = workspacecfg::ResolveRoot(cwd.string());
    auto home = base::homeDir();
    if (!home) {
      out << "   ❌ Could not determine home directory: " << home.error().message() << "\n";
    } else {
      out << "   ✅ Workspace root: " << root << "\n";
      out << "   ✅ Workspace state dir: " << workspacecfg::Dir(*home, root).string() << "\n";
      if (auto scope = workspacecfg::LoadScope(*home, root); !scope) {
        out << "   ❌ Could not load workspace scope: " << scope.error().message() << "\n";
      } else {
        // Only the four scope fields marked as issues are counted here; a missing repository_uuid
        // prints ⚠ and is not counted.
        int issues = 0;
        // The values are the scope's own: unlike printMCPCurrentResolution, no fallback to user
        // config is applied here.
        printScopeLines(out,
                        {{"project", &scope->Project, true},
                         {"project_uuid", &scope->ProjectUUID, true},
                         {"namespace", &scope->Namespace, true},
                         {"namespace_uuid", &scope->NamespaceUUID, true},
                         {"repository_uuid", &scope->RepositoryUUID, false}},
                        "⚠", &issues);
        if (issues > 0) {
          out << "   ⚠️  Found " << issues << " issue(s) in your workspace scope.\n";
          out << "      Try running 'quorvel init --overwrite' to fix it.\n";
        } else {
          out << "   ✅ Workspace scope looks correct\n";
        }
      }
    }

    // Runs whenever cwd is known, even when home or the scope failed above.
    printGitignoreCheck(out, cwd);
  }

  // The startup probe needs no address or key, so it runs whatever the earlier checks showed.
  out << "\n🔌 Checking MCP Startup...\n";
  if (auto entry = findMCPEntrypoint(); !entry) {
    out << "   ❌ MCP entrypoint not found: " << entry.error().message() << "\n";
    out << "      Ensure the unified 'quorvel' CLI is installed and available in PATH.\n";
  } else {
    printStartProbe(out, *entry);
  }
  // Pinned addresses are compared against the resolved address, so they are skipped when it was
  // refused.
  if (address)
    printPinnedAddressWarnings(out, address->url);
  // Last check, and only ever a warning.
  checkTaskSandbox(out);
  out << "\n-----------------\n🩺 Doctor check finished.\n";
}

// Prints the address and the scope the MCP server would use, and returns them. Any failure ends
// the section early with what was resolved until then.
mcpCurrentResolution printMCPCurrentResolution(std::ostream& out) {
  mcpCurrentResolution res;
  out << "   🧭 Current Resolution...\n";
  // A refused address is flagged in the result so that later probes send nothing, and the URL
  // stays empty.
  if (auto address = resolveServiceAddress(); !address) {
    res.APIURLInvalid = true;
    out << "   ❌ Effective API URL: " << address.error().message() << "\n";
  } else {
    res.APIURL = address->url;
    out << "   ✅ Effective API URL: " << base::withoutUserInfo(res.APIURL) << "\n";
    out << "   ✅ MCP context URL: " << base::withoutUserInfo(res.APIURL) << "/v1/context\n";
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Each early return ends the section with a blank line, as the normal path does at its end.
  if (ec) {
    out << "   ❌ Current directory unavailable: " << base::errnoText(ec.value()) << "\n\n";
    return res;
  }
  out << "   ✅ Working directory: " << cwd.string() << "\n";
  const std::string root = workspacecfg::ResolveRoot(cwd.string());
  auto home = base::homeDir();
  if (!home) {
    out << "   ❌ Home directory unavailable: " << home.error().message() << "\n\n";
    return res;
  }
  // A user config that fails to load counts as an empty one, so scope values have nothing to fall
  // back on.
  const auto cfg = userconfig::Load(*home).value_or(userconfig::Config{});
  auto scope = workspacecfg::LoadScope(*home, root);
  if (!scope) {
    out << "   ❌ Workspace scope unavailable: " << scope.error().message() << "\n\n";
    return res;
  }
  // Picks the workspace value, trimmed, and falls back to the trimmed user-config value only when
  // it is blank. For example, a scope Project of "  " with a config value of "web" gives "web".
  auto pick = [](const std::string& a, const std::string& b) {
    std::string v = base::trimSpace(a);
    return v.empty() ? base::trimSpace(b) : v;
  };
  // These fields are stored already trimmed, which probeMCPContext relies on when it checks for
  // emptiness.
  res.Project = pick(scope->Project, cfg.Project);
  res.Namespace = pick(scope->Namespace, cfg.Namespace);
  res.ProjectUUID = pick(scope->ProjectUUID, cfg.ProjectUUID);
  res.NamespaceUUID = pick(scope->NamespaceUUID, cfg.NamespaceUUID);
  res.RepositoryUUID = pick(scope->RepositoryUUID, cfg.RepositoryUUID);
  out << "   ✅ Workspace root: " << root << "\n";
  out << "   ✅ Workspace state dir: " << workspacecfg::Dir(*home, root).string() << "\n";
  // No counter is passed, but the ❌ lines for missing fields still set the MCP doctor's status
  // through its watch.
  printScopeLines(out,
                  {{"project", &res.Project, true},
                   {"project_uuid", &res.ProjectUUID, true},
                   {"namespace", &res.Namespace, true},
                   {"namespace_uuid", &res.NamespaceUUID, true},
                   {"repository_uuid", &res.RepositoryUUID, false}},
                  "⚠️ ", nullptr);
  if (std::string remote = base::trimSpace(getGitRemote(cwd)); !remote.empty())
    out << "   ✅ Current git remote: "
        << base::escapeTerminalControls(base::withoutUserInfo(remote)) << "\n";
  out << "\n";
  return res;
}

// Asks the context endpoint for one result in the resolved scope, after checking that scope,
// address and key are usable; each skip is only a warning.
void probeMCPContext(std::ostream& out, const mcpCurrentResolution& res) {
  out << "   🔎 Context Probe...\n";
  // An ID is preferred over a name for both project and namespace, which the request takes either
  // way.
  const std::string project = res.ProjectUUID.empty() ? res.Project : res.ProjectUUID;
  const std::string ns = res.NamespaceUUID.empty() ? res.Namespace : res.NamespaceUUID;
  // The checks run in order project, namespace, address, key; the first one that fails is the one
  // reported.
  if (base::trimSpace(project).empty()) {
    out << "   ⚠️  Skipping context probe: current project is not resolved\n\n";
    return;
  }
  if (base::trimSpace(ns).empty()) {
    out << "   ⚠️  Skipping context probe: current namespace is not resolved\n\n";
    return;
  }
  // A refused address is never contacted, even though the scope resolved.
  if (res.APIURLInvalid) {
    out << "   ⚠️  Skipping context probe: the service address was refused\n\n";
    return;
  }
  // A missing key is only a warning here, though runDoctor marks it ❌.
  auto key = auth::GetAPIKey();
  if (!key) {
    out << "   ⚠️  Skipping context probe: API key unavailable (" << key.error().message()
        << ")\n\n";
    return;
  }
  const std::string shown = base::withoutUserInfo(stripTrailingSlashes(res.APIURL));
  out << "   ✅ Probe target URL: " << shown << "/v1/context\n";
  // The client gets the URL as resolved; trailing slashes are removed only for display.
  auto client = quorvel::NewClient(res.APIURL, *key);
  quorvel::ContextRequest req;
  req.ProjectID = project;
  req.NamespaceID = ns;
  req.Query = "mcp doctor context verification";
  req.Task = "verify the MCP is using the correct API URL and current project scope";
  req.TopK = 1;
  // A longer deadline than the other checks, since the service may need to warm up before it can
  // answer.
  const auto ctx = base::withTimeout(base::Context::background(), std::chrono::seconds(30));
  auto result = client->Context(ctx, req);
  if (!result) {
    out << "   ❌ Context probe failed: " << result.error().message() << "\n";
    // A deadline is recognized by error kind or by message text, since either form may arrive.
    if (base::is(result.error(), base::ErrDeadlineExceeded()) ||
        base::contains(base::toLower(result.error().message()), "context deadline exceeded")) {
      out << "      On-prem note: Ollama local model startup/warmup can exceed the old probe "
             "timeout.\n";
      out << "      Verify the Ollama container is healthy and that the embedding model is "
             "already pulled.\n";
    }
    out << "      This verifies the MCP runtime path is still not reaching the expected "
           "backend/scope.\n";
  } else if (result->Query.empty() && result->Files.empty() && result->Summary.empty()) {
    // JSON of another shape decodes to an empty result; it is no proof of a working path.
    out << "   ❌ Context probe failed: " << shown
        << "/v1/context answered without query, files or summary: is " << shown
        << " the service's API address?\n";
  } else {
    // At least one of query, files or summary came back; the summary is printed only when it is
    // not blank.
    out << "   ✅ Context probe succeeded\n";
    if (std::string summary = base::trimSpace(result->Summary); !summary.empty())
      out << "   ✅ Context summary: " << base::escapeTerminalControls(summary) << "\n";
  }
  out << "\n";
}

namespace {

// Writes the MCP report: resolution, pinned warnings, context probe, then the transport probe the
// flags choose. Only an unknown transport returns an error.
base::Result<void> mcpDoctorReport(std::ostream& out) {
  out << "🏥 Quorvel MCP Doctor\n---------------------\n";
  const mcpCurrentResolution resolution = printMCPCurrentResolution(out);
  if (!resolution.APIURLInvalid && !resolution.APIURL.empty()) {
    // The warnings are buffered so that the blank separator line is added only when at least one
    // warning was printed.
    std::ostringstream pinned;
    printPinnedAddressWarnings(pinned, resolution.APIURL);
    if (!pinned.str().empty())
      out << pinned.str() << "\n";
  }
  probeMCPContext(out, resolution);
  // The transport name is compared case-insensitively after trimming; a blank flag means stdio.
  std::string transport = base::toLower(base::trimSpace(mcpDoctorFlags.transport));
  if (transport.empty())
    transport = "stdio";
  // The HTTP branch probes the server the user runs separately; it does not start one.
  if (transport == "http") {
    const std::string url =
        resolveMCPHTTPProbeURL(mcpDoctorFlags.url, mcpDoctorFlags.addr, mcpDoctorFlags.path);
    out << "   ✅ HTTP endpoint: " << base::withoutUserInfo(url) << "\n";
    const std::string token = base::trimSpace(mcpDoctorFlags.bearerToken);
    if (!token.empty())
      out << "   ✅ Bearer token supplied\n";
    else
      out << "   ⚠️  No bearer token supplied for probe; testing without Authorization "
             "header\n";
    out << "   🌐 Probing endpoint...\n";
    // All failures print the same final line, plus a hint chosen by the kind of failure when one
    // applies.
    if (auto r = probeMCPHTTPTransport(url, token); !r) {
      const std::string& msg = r.error().message();
      out << "   ❌ HTTP MCP probe failed: " << msg << "\n";
      // The transport's messages are curl's, so its two hints go by the kind of failure.
      if (base::contains(msg, "unauthorized"))
        out << "      Check if the bearer token matches QUORVEL_MCP_BEARER_TOKEN on the server.\n";
      else if (base::is(r.error(), platform::ErrConnectionRefused()))
        out << "      The server might not be running or the address is incorrect.\n";
      else if (base::is(r.error(), platform::ErrUnknownHost()))
        out << "      The hostname in the URL could not be resolved.\n";
      out << "      Ensure the server is running with --transport http and is reachable.\n";
    } else {
      out << "   ✅ HTTP MCP endpoint accepted the probe request and responded as a valid MCP "
             "server\n";
    }
    out << "\n---------------------\n🩺 MCP doctor finished.\n";
    return {};
  }
  // Stdio gets the same startup probe that runDoctor runs.
  if (transport == "stdio") {
    auto entry = findMCPEntrypoint();
    if (!entry) {
      out << "   ❌ MCP entrypoint not found: " << entry.error().message() << "\n";
      out << "      Ensure the unified 'quorvel' CLI is installed and available in PATH.\n";
      // A missing entrypoint returns success: its ❌ line alone makes the status fail, through the
      // caller's watch.
      return {};
    }
    printStartProbe(out, *entry);
    out << "\n---------------------\n🩺 MCP doctor finished.\n";
    return {};
  }
  // The transport is echoed as the user typed it, not lowercased; the report before it has already
  // been printed.
  return base::fail("unsupported MCP transport: " + mcpDoctorFlags.transport);
}

} // namespace

// Routes the report through FailedCheckWatch so the status follows the printed ❌ marks.
base::Result<void> runMcpDoctor(std::ostream& out) {
  // As doctor: a failed check (❌) makes the status 1.
  FailedCheckWatch watch(out);
  // The stream writes into the watch, which forwards each byte to `out`'s buffer.
  std::ostream report(&watch);
  // The report runs to its end before any status is decided, so every check prints.
  auto done = mcpDoctorReport(report);
  // Flushed before returning, so the target's output is complete even when an error follows.
  report.flush();
  // An unsupported transport is returned as its own error and takes precedence over the ❌ status.
  TRY(done);
  // ErrReported fails the command with a message that has already been printed.
  if (watch.seen())
    return base::fail(platform::cli::ErrReported());
  return {};
}

// Registers `doctor`, which runs runDoctor through the same watch as runMcpDoctor.
void addDoctorCommand(Command& root) {
  root.addCommand("doctor", "Diagnose your Quorvel setup and connectivity",
                  "The doctor command checks your API connectivity, authentication, and local "
                  "namespace configuration.")
      .setRun([](Command& cmd, const Args&) -> base::Result<void> {
        // Every check runs and reports; a failed one (❌, not a ⚠ warning) makes the status 1
        // so that `quorvel doctor && ...` can tell.
        FailedCheckWatch watch(cmd.out());
        // Writes into the watch, which forwards to the command's own output stream.
        std::ostream report(&watch);
        runDoctor(report);
        report.flush();
        // Warnings (⚠️) never reach this branch: only a line that starts with ❌ fails the command.
        if (watch.seen())
          return base::fail(platform::cli::ErrReported());
        return {};
      });
}

} // namespace cliapp
