#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "cliapp/agents/agent_registry.h"
#include "cliapp/agents/doctor.h"
#include "cliapp/setup/init_files.h"
#include "platform/isolation.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/paths.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace fs = std::filesystem;
using namespace cliapp;
using testsupport::Answer;
using testsupport::ScopedEnv;

namespace {

// A workspace scope naming a project and a namespace with their identifiers, no repository.
void saveScope(const testsupport::TempHome& home, const testsupport::TempDir& repo,
               std::string projectUUID, std::string namespaceUUID, std::string project = "p") {
  workspacecfg::Scope scope;
  scope.Project = std::move(project);
  scope.ProjectUUID = std::move(projectUUID);
  scope.Namespace = "n";
  scope.NamespaceUUID = std::move(namespaceUUID);
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), workspacecfg::ResolveRoot(repo.str()), scope));
}

} // namespace

TEST(Doctor, NoKeyNoScopeAndHealth204) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  svc.on("GET", "/health", Answer::of(204, ""));
  home.writeQuorvel("api_key", "  \n");
  const auto r = testsupport::CliRunner(home).service(svc).cwd(repo.path()).run({"doctor"});
  // Failed checks make the status 1, with nothing more than the report itself.
  ASSERT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("🏥 Quorvel Doctor\n-----------------\n🌐 Checking API "
                                "Connectivity (" +
                                svc.url() +
                                ", from QUORVEL_API_URL)...\n   ❌ API returned status 204\n"))
      << r.out;
  EXPECT_TRUE(base::contains(
      r.out, "   ❌ No API key found at ~/.quorvel/api_key\n      Please run 'quorvel "
             "auth login' to authenticate.\n"));
  EXPECT_TRUE(svc.requestsTo("GET", "/v1/projects").empty());
  EXPECT_TRUE(base::contains(r.out, "   ❌ Active project: missing in workspace scope\n"
                                    "   ❌ Active project_uuid: missing in workspace scope\n"
                                    "   ❌ Active namespace: missing in workspace scope\n"
                                    "   ❌ Active namespace_uuid: missing in workspace scope\n"
                                    "   ⚠ Active repository_uuid: missing in workspace scope\n"
                                    "   ⚠️  Found 4 issue(s) in your workspace scope.\n"));
  EXPECT_TRUE(base::contains(r.out, "   ❌ .gitignore not found\n"));
  // The real program starts as an MCP server only with a key: its start-up error is shown. On a
  // loaded machine the sanitizer build may not have exited within the probe's two seconds, which
  // the probe reads as a server that stays up; the check itself is covered with stand-ins.
  EXPECT_TRUE(base::contains(r.out, "   ❌ MCP startup failed: ") ||
              base::contains(r.out, "   ✅ MCP server starts and stays available for stdio clients"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n-----------------\n🩺 Doctor check finished.\n"));
}

// Only a refusal of the key says it may be revoked; a busy or failing service says nothing of it.
TEST(Doctor, OnlyARefusedKeyIsCalledRevoked) {
  const std::string revoked =
      "      Your API key might be expired or revoked. Try 'quorvel auth login' again.\n";
  const std::string later = "      The service could not check the key now; try again later.\n";
  for (const auto& [status, line] : std::vector<std::pair<int, std::string>>{
           {401, revoked}, {403, revoked}, {429, later}, {500, later}, {503, later}}) {
    testsupport::TempHome home;
    testsupport::TempDir repo;
    testsupport::FakeService svc;
    svc.on("GET", "/health", Answer::json("{}"));
    svc.on("GET", "/v1/projects", Answer::of(status, "{}"));
    home.writeQuorvel("api_key", "k-1\n");
    const auto r = testsupport::CliRunner(home).service(svc).cwd(repo.path()).run({"doctor"});
    EXPECT_TRUE(base::contains(r.out, "   ❌ API key verification failed (status " +
                                          std::to_string(status) + ")\n" + line))
        << r.out;
  }
}

TEST(Doctor, KeyScopeGitignoreAndStartProbe) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  svc.on("GET", "/health", Answer::json("{}"));
  svc.on("GET", "/v1/projects", Answer::json("[]", 401));
  home.writeQuorvel("api_key", "k-1\n");
  saveScope(home, repo, "pu", "nu");
  std::string gitignore;
  for (const auto& e : initGeneratedGitignoreEntries())
    gitignore += e == ".claude/" ? "  .claude/  \r\n" : e + "\n";
  repo.write(".gitignore", gitignore);
  const auto r = testsupport::CliRunner(home).service(svc).cwd(repo.path()).run({"doctor"});
  ASSERT_EQ(r.exitCode, 1) << r.err; // the key was refused
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(base::contains(r.out, "   ✅ API is reachable\n"));
  EXPECT_TRUE(
      base::contains(r.out, "   ✅ API key found\n   ❌ API key verification failed (status 401)\n"));
  EXPECT_EQ(svc.requestsTo("GET", "/v1/projects").at(0).header("X-API-Key"), "k-1");
  EXPECT_TRUE(base::contains(r.out,
                             "   ✅ Active namespace_uuid: nu\n   ⚠ Active repository_uuid: missing "
                             "in workspace scope\n   ✅ Workspace scope looks correct\n"));
  EXPECT_TRUE(base::contains(r.out, "   ✅ All Quorvel-generated files are correctly ignored\n"));
  EXPECT_TRUE(base::contains(
      r.out, "   ✅ MCP command: " + fs::canonical(testsupport::quorvelBinary()).string() +
                 "\n   ✅ MCP args: mcp serve\n   ✅ MCP server starts and stays "
                 "available for stdio clients\n"))
      << r.out;
}

// An address that serves a web application (or a proxy's sign-in page) answers 200 with a page:
// neither the reachability nor the key passes.
TEST(Doctor, AWebApplicationIsNotTheService) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  Answer page = Answer::of(200, "<!DOCTYPE html>\n<html><body>Welcome</body></html>");
  page.contentType = "text/html; charset=utf-8";
  svc.on("GET", "/health", page);
  svc.on("GET", "/v1/projects", Answer::json(R"({"ok":true})"));
  home.writeQuorvel("api_key", "k-1\n");
  const auto r = testsupport::CliRunner(home).service(svc).cwd(repo.path()).run({"doctor"});
  ASSERT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(base::contains(
      r.out, "   ❌ " + svc.url() + "/health answered a web page (text/html; charset=utf-8): is " +
                 svc.url() + " the service's API address?\n"))
      << r.out;
  EXPECT_TRUE(
      base::contains(r.out, "   ✅ API key found\n   ❌ " + svc.url() +
                                "/v1/projects answered no project list (application/json): is " +
                                svc.url() + " the service's API address?\n"))
      << r.out;
}

// Every check passes: status 0, also with warnings such as the missing repository identifier
// and an old bare "agents/" line that hides a folder of the project's own, and also when a
// name shown in the report holds the failure mark.
TEST(Doctor, AHealthySetUpEndsWithStatusZero) {
  for (const std::string project : {"p", "legacy ❌ retired"}) {
    SCOPED_TRACE(project);
    testsupport::TempHome home;
    testsupport::TempDir repo;
    testsupport::FakeService svc;
    svc.on("GET", "/health", Answer::json("{}"));
    svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[]})"));
    home.writeQuorvel("api_key", "k-1\n");
    saveScope(home, repo, "11111111-1111-4111-8111-111111111111",
              "22222222-2222-4222-8222-222222222222", project);
    std::string gitignore = "agents/\n";
    for (const auto& e : initGeneratedGitignoreEntries())
      gitignore += e + "\n";
    repo.write(".gitignore", gitignore);
    repo.write("agents/planner.py", "def plan(): ...\n");
    const auto r = testsupport::CliRunner(home).service(svc).cwd(repo.path()).run({"doctor"});
    size_t marks = 0;
    for (size_t at = r.out.find("❌"); at != std::string::npos; at = r.out.find("❌", at + 1))
      ++marks;
    EXPECT_EQ(marks, project == "p" ? 0u : 1u) << r.out; // only the name's
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(base::contains(
        r.out, "   ✅ All Quorvel-generated files are correctly ignored\n   ⚠️  Note: "
               ".gitignore line \"agents/\" hides 1 file(s) that quorvel did not "
               "generate; if an earlier quorvel init wrote it, remove the line to track "
               "them\n"))
        << r.out;
  }
}

// The task sandbox's line follows the MCP start-up check: a warning with bwrap's reason where
// commands could write the working folder, which leaves the status as it is.
TEST(Doctor, TaskSandboxSection) {
  testsupport::TempDir failing, empty;
  failing.write("bwrap",
                "#!/bin/sh\necho 'bwrap: Creating new namespace failed: Operation not "
                "permitted' >&2\necho 'second line' >&2\nexit 1\n",
                0755);
  const std::string path = base::getEnv("PATH").value_or("/usr/bin:/bin");
  const auto& here = platform::isolation::availability();
  struct Case {
    const char* name;
    std::string path;
    std::string line;
  };
  const std::string warning =
      "   ⚠️  Task sandbox: commands can write the working folder through absolute paths (";
  const Case cases[] = {
      {"this machine", path,
       here.available ? "   ✅ Task sandbox: commands cannot write the working folder\n"
                      : warning + here.reason + ")\n"},
      {"namespaces refused", failing.str() + ":" + path,
       warning + "bwrap: Creating new namespace failed: Operation not permitted)\n"},
      {"not installed", empty.str(), warning + "bubblewrap is not installed)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    testsupport::TempDir repo;
    testsupport::FakeService svc;
    svc.on("GET", "/health", Answer::json("{}"));
    svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[]})"));
    home.writeQuorvel("api_key", "k-1\n");
    saveScope(home, repo, "11111111-1111-4111-8111-111111111111",
              "22222222-2222-4222-8222-222222222222");
    std::string gitignore;
    for (const auto& e : initGeneratedGitignoreEntries())
      gitignore += e + "\n";
    repo.write(".gitignore", gitignore);
    const auto r = testsupport::CliRunner(home)
                       .service(svc)
                       .cwd(repo.path())
                       .env("PATH", c.path)
                       .run({"doctor"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const size_t mcp = r.out.find("\n🔌 Checking MCP Startup...\n");
    const size_t section = r.out.find("\n\n📦 Checking Task Sandbox...\n" + c.line +
                                      "\n-----------------\n🩺 Doctor check finished.\n");
    EXPECT_NE(section, std::string::npos) << r.out;
    EXPECT_LT(mcp, section) << r.out;
  }
}

TEST(Doctor, StartProbeStandIns) {
  testsupport::TempDir dir;
  const auto failing = dir.write("fail.sh", "#!/bin/sh\necho 'boom: no key' >&2\nexit 1\n", 0755);
  const auto quiet = dir.write("quiet.sh", "#!/bin/sh\nexit 3\n", 0755);
  const auto ok = dir.write("ok.sh", "#!/bin/sh\nexit 0\n", 0755);
  const auto running = dir.write("run.sh", "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 30\n", 0755);
  const auto ms = std::chrono::milliseconds(300);
  EXPECT_EQ(probeMCPEntrypoint(failing, {}, ms).error().message(), "boom: no key");
  EXPECT_EQ(probeMCPEntrypoint(quiet, {}, ms).error().message(), "exit status 3");
  EXPECT_TRUE(probeMCPEntrypoint(ok, {}, ms));
  const auto pidFile = dir / "pid";
  EXPECT_TRUE(probeMCPEntrypoint(running, {pidFile.string()}, ms));
  // The stand-in was killed, not left behind.
  const std::string pid = dir.read("pid");
  ASSERT_FALSE(pid.empty());
  errno = 0;
  EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(probeMCPEntrypoint((dir / "missing").string(), {}, ms));
}

TEST(Doctor, ProbeURLs) {
  struct Case {
    const char *url, *addr, *path, *want;
  };
  const Case cases[] = {
      {"", "", "", "http://localhost:8080/mcp"},
      {"", ":8080", "/mcp", "http://localhost:8080/mcp"},
      {"", "0.0.0.0:9000", "mcp/", "http://0.0.0.0:9000/mcp"},
      {"", "https://h.example/", "/", "https://h.example/"},
      {" http://x/y ", "ignored", "ignored", "http://x/y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveMCPHTTPProbeURL(c.url, c.addr, c.path), c.want) << c.addr;
  EXPECT_TRUE(containsLine("a\n  .claude/ \r\nb", ".claude/"));
  EXPECT_FALSE(containsLine(".claude\n/.claude/", ".claude/"));
}

TEST(Doctor, HttpProbeStatuses) {
  testsupport::FakeService svc;
  svc.on("POST", "/ok", Answer::of(202, ""));
  svc.on("POST", "/auth", Answer::of(401, "no"));
  svc.on("POST", "/err", Answer::of(500, ""));
  svc.on("POST", "/body", Answer::of(503, "  busy  "));
  EXPECT_TRUE(probeMCPHTTPTransport(svc.url() + "/ok", "t"));
  EXPECT_EQ(svc.requests().at(0).header("Authorization"), "Bearer t");
  EXPECT_EQ(svc.requests().at(0).body,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"quorvel-doctor","version":"dev"},"protocolVersion":)"
            R"("2024-11-05"}})");
  EXPECT_EQ(probeMCPHTTPTransport(svc.url() + "/auth", "").error().message(),
            "unauthorized (status 401)");
  EXPECT_FALSE(svc.requests().at(1).hasHeader("Authorization"));
  EXPECT_EQ(probeMCPHTTPTransport(svc.url() + "/err", "").error().message(),
            "unexpected status 500: 500 Internal Server Error");
  EXPECT_EQ(probeMCPHTTPTransport(svc.url() + "/body", "").error().message(),
            "unexpected status 503: busy");
}

// A doctor's output is pasted into support threads: no token of the git remote or of the service
// address is shown.
TEST(McpDoctor, RemoteAndAddressShownWithoutTheirCredentials) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  svc.on("POST", "/v1/context", Answer::json(R"({"summary":"ok"})"));
  home.writeQuorvel("api_key", "k-1\n");
  repo.write(
      ".git/config",
      "[remote \"origin\"]\n\turl = https://oauth2:ghp_s3cr3tT0ken@github.com/acme/app.git\n");
  const std::string address = svc.url();
  const std::string withUser = "http://deploy:pa55word@" + address.substr(address.find("://") + 3);
  testsupport::CliRunner cli(home);
  cli.service(svc).cwd(repo.path()).env("QUORVEL_API_URL", withUser);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"mcp", "doctor"}, std::vector<std::string>{"doctor"}}) {
    const auto r = cli.run(command);
    const std::string shown = r.out + r.err;
    EXPECT_EQ(shown.find("ghp_s3cr3tT0ken"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("pa55word"), std::string::npos) << shown;
    if (command.size() == 2) {
      EXPECT_TRUE(
          base::contains(r.out, "   ✅ Current git remote: https://github.com/acme/app.git\n"))
          << r.out;
      EXPECT_TRUE(base::contains(r.out, "   ✅ Effective API URL: " + address + "\n")) << r.out;
    }
  }
}

TEST(McpDoctor, ResolutionContextProbeAndTransports) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  svc.on("POST", "/v1/context", Answer::json(R"({"summary":"  all good  "})"));
  home.writeQuorvel("api_key", "k-1\n");
  home.writeQuorvel("config.yaml", "namespace_uuid: cfg-ns\n");
  workspacecfg::Scope scope;
  scope.ProjectUUID = "pu";
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), workspacecfg::ResolveRoot(repo.str()), scope));
  testsupport::CliRunner cli(home);
  cli.service(svc).cwd(repo.path());
  auto r = cli.run({"mcp", "doctor", "--transport", " SSE "});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(base::contains(r.err, "Error: unsupported MCP transport:  SSE \n")) << r.err;
  EXPECT_TRUE(base::contains(r.out, "   ✅ Active namespace_uuid: cfg-ns\n"));
  EXPECT_TRUE(
      base::contains(r.out, "   ⚠️  Active repository_uuid: missing in workspace scope\n"));
  EXPECT_TRUE(
      base::contains(r.out, "   ✅ Context probe succeeded\n   ✅ Context summary: all good\n\n"));
  const auto req = svc.requestsTo("POST", "/v1/context").at(0);
  EXPECT_EQ(req.body, R"({"namespace_id":"cfg-ns","project_id":"pu","query":"mcp doctor )"
                      R"(context verification","task":"verify the MCP is using the correct API )"
                      R"(URL and current project scope","top_k":1})");

  // JSON of another shape is no answer of the context service.
  for (const char* other : {"{}", R"({"status":"ok","items":[]})"}) {
    svc.on("POST", "/v1/context", Answer::json(other));
    r = cli.run({"mcp", "doctor"});
    EXPECT_TRUE(
        base::contains(r.out, "   ❌ Context probe failed: " + svc.url() +
                                  "/v1/context answered without query, files or summary: is " +
                                  svc.url() + " the service's API address?\n"))
        << other << "\n"
        << r.out;
  }

  // A page or an empty body is named as what came, with the address.
  Answer page = Answer::text("<!doctype html><html>Sign in</html>");
  page.contentType = "text/html";
  for (const auto& [answer, what] :
       {std::pair{page, "a web page"}, std::pair{Answer::of(200), "an empty body"}}) {
    svc.on("POST", "/v1/context", answer);
    r = cli.run({"mcp", "doctor"});
    EXPECT_TRUE(base::contains(r.out, "   ❌ Context probe failed: " + svc.url() +
                                          " answered /v1/context with " + what + ": is " +
                                          svc.url() + " the service's API address?\n"))
        << r.out;
  }

  // An address's user information is never printed; the request still carries it.
  const std::string withUser =
      "http://bob:Pw-s3cret@" + svc.url().substr(std::string("http://").size());
  r = cli.run({"mcp", "doctor", "--transport", "http", "--url", withUser + "/nothing"});
  EXPECT_TRUE(base::contains(r.out, "   ✅ HTTP endpoint: " + svc.url() + "/nothing\n")) << r.out;
  EXPECT_FALSE(base::contains(r.out + r.err, "Pw-s3cret")) << r.out << r.err;
  cli.env("QUORVEL_API_URL", withUser);
  r = cli.run({"mcp", "doctor"});
  EXPECT_FALSE(base::contains(r.out + r.err, "Pw-s3cret")) << r.out << r.err;
  EXPECT_TRUE(
      base::contains(r.out, "   ❌ Context probe failed: " + svc.url() + " answered /v1/context"))
      << r.out;
  cli.env("QUORVEL_API_URL", svc.url());

  r = cli.run({"mcp", "doctor", "--transport", " HTTP ", "--url", svc.url() + "/nothing"});
  EXPECT_EQ(r.exitCode, 1) << r.err; // a ❌ line was printed
  EXPECT_TRUE(base::contains(r.out,
                             "   ⚠️  No bearer token supplied for probe; testing without "
                             "Authorization header\n   🌐 Probing endpoint...\n   ❌ HTTP MCP probe "
                             "failed: unexpected status 404: "));
  EXPECT_TRUE(r.out.ends_with("      Ensure the server is running with --transport http and is "
                              "reachable.\n\n---------------------\n🩺 MCP doctor finished.\n"));

  // Nothing listens on the port: the refused-connection hint, whatever curl's words.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  r = cli.run({"mcp", "doctor", "--transport", "http", "--addr",
               "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  ::close(s);
  EXPECT_EQ(r.exitCode, 1) << r.err; // a ❌ line was printed
  EXPECT_TRUE(
      base::contains(r.out, "   ❌ HTTP MCP probe failed: failed to probe MCP HTTP endpoint: "))
      << r.out;
  EXPECT_TRUE(
      base::contains(r.out, "\n      The server might not be running or the address is incorrect.\n"
                            "      Ensure the server is running with --transport http and is "
                            "reachable.\n"))
      << r.out;
}

// An entry pinned to another service than the one the rule gives is reported, naming the
// command that makes it follow; the pinned address of the rule itself is not.
TEST(Doctor, EntriesPinningAnotherAddressAreReported) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  svc.on("GET", "/health", Answer::json("{}"));
  svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[]})"));
  home.writeQuorvel("api_key", "k-1\n");
  auto entry = [](const std::string& url) {
    return R"({"mcpServers":{"quorvel":{"command":"q","env":{"QUORVEL_API_URL":")" + url +
           R"("}}}})";
  };
  home.write(".cursor/mcp.json", entry("https://old.example"));
  home.write(".claude/settings.json", entry(svc.url() + "/"));
  repo.write(".mcp.json", entry("https://staging.example"));
  testsupport::CliRunner cli(home);
  cli.service(svc).cwd(repo.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"doctor"}, std::vector<std::string>{"mcp", "doctor"}}) {
    const auto r = cli.run(args);
    EXPECT_TRUE(base::contains(
        r.out, "   ⚠️  ~/.cursor/mcp.json: the quorvel entry pins https://old.example; "
               "run 'quorvel mcp install' to follow " +
                   svc.url() + "\n"))
        << r.out;
    EXPECT_TRUE(base::contains(
        r.out, "   ⚠️  .mcp.json: the quorvel entry pins https://staging.example; run "
               "'quorvel init' to follow " +
                   svc.url() + "\n"))
        << r.out;
    EXPECT_FALSE(base::contains(r.out, "settings.json: the quorvel entry pins")) << r.out;
  }
}

// Files linked to a device cost nothing: doctor and mcp list skip them with a warning.
TEST(Doctor, FilesLinkedToADeviceAreSkipped) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  fs::create_symlink("/dev/zero", repo / ".gitignore");
  fs::create_symlink("/dev/zero", repo / ".mcp.json");
  testsupport::CliRunner cli(home);
  cli.cwd(repo.path()).env("QUORVEL_API_URL", "http://127.0.0.1:9");
  auto r = cli.run({"doctor"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(base::contains(r.out, "   ⚠️  .gitignore skipped: read " +
                                        (repo / ".gitignore").string() + ": not a regular file\n"))
      << r.out;
  r = cli.run({"mcp", "list"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(
      base::contains(r.out, "⚠ Claude Code (project) (skipped: not a regular file)\n  Config: " +
                                (repo / ".mcp.json").string() + "\n"))
      << r.out;
}
