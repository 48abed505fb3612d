// The built `quorvel mcp` and `quorvel mcp serve` end to end: real pipes and real HTTP on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <future>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "auth/config.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "catalogue_check.h"
#include "server_process.h"
#include "support/aws_pairs.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/git.h"
#include "support/paths.h"
#include "support/temp_home.h"
#include "tools_e2e.h"
#include "workspacecfg/upload_checkpoint.h"
#include "workspacecfg/workspacecfg.h"

namespace mcpservertest {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class McpBinary : public ::testing::Test {
protected:
  McpBinary() { home.writeQuorvel("api_key", "k\n"); }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {{"HOME", home.str()}, {"QUORVEL_API_URL", svc.url()}};
    for (auto& [k, v] : extra)
      e[k] = v;
    return e;
  }

  // An HTTP client for a server started on `port`, once it accepts connections.
  static testsupport::McpHttpClient httpClient(int port, const std::string& token,
                                               const std::string& path = "/mcp") {
    testsupport::McpHttpClient c("127.0.0.1", port, path);
    if (!token.empty())
      c.setHeader("Authorization", "Bearer " + token);
    for (int i = 0; i < 500; ++i) {
      if (c.send("GET", "/__probe", {}).status != 0)
        break;
      std::this_thread::sleep_for(20ms);
    }
    return c;
  }

  testsupport::TempHome home;
  testsupport::FakeService svc;
};

std::string toolText(const ordered_json& answer) {
  return answer["result"]["content"][0]["text"].get<std::string>();
}

TEST_F(McpBinary, StdioServesTheCatalogueAsDev) {
  ServerProcess p({"mcp", "serve"}, env());
  auto& c = p.client();
  auto init = c.initialize(kProtocol, "probe");
  ASSERT_TRUE(init.is_object()) << p.err();
  EXPECT_EQ(init["result"]["serverInfo"], (ordered_json{{"name", "quorvel"}, {"version", "dev"}}));
  EXPECT_EQ(init["result"]["capabilities"],
            ordered_json::parse(R"({"tools":{"listChanged":true}})"));
  EXPECT_EQ(init["result"]["protocolVersion"], kProtocol);

  expectToolCatalogue(c.request("tools/list")["result"]["tools"]);
  EXPECT_EQ(c.request("ping")["result"], ordered_json::object());

  // No workspace scope where the server runs: the tool reports it as its error result.
  auto call = c.request("tools/call", {{"name", "quorvel_graph"}, {"arguments", {}}});
  EXPECT_EQ(call["result"]["isError"], true);
  EXPECT_TRUE(toolText(call).starts_with("unable to resolve project from workspace scope: "))
      << toolText(call);

  p.closeInput();
  p.drainOutput();
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_NE(p.err().find("quorvel-mcp bootstrap: mode=degraded agent=unknown source=fallback"),
            std::string::npos)
      << p.err();
  EXPECT_TRUE(svc.requestsTo("POST", "/v1/knowledge/sync").empty()) << "no scope: no watcher";
}

TEST_F(McpBinary, StdioErrorsConcurrencyAndCleanOutput) {
  ServerProcess p({"mcp", "serve"}, env());
  auto& c = p.client();
  ASSERT_TRUE(c.initialize(kProtocol, "probe").is_object()) << p.err();

  auto unknown = c.request("no/such/method");
  EXPECT_EQ(unknown["error"]["code"], -32601);
  c.sendRaw("{not json");
  auto parseError = ordered_json::parse(c.readFrame().value_or("null"));
  EXPECT_EQ(parseError["error"]["code"], -32700);
  EXPECT_TRUE(parseError["id"].is_null());
  EXPECT_EQ(c.request("ping")["result"], ordered_json::object()) << "the server goes on";

  // Twenty calls in one write: each is answered once, as a whole frame.
  const auto tools = nlohmann::ordered_json::parse(R"(["quorvel_sync","quorvel_usage",
      "quorvel_context","quorvel_org_graph","quorvel_persona"])");
  std::string batch;
  std::map<int, std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const int id = 1000 + i;
    const std::string tool = tools[static_cast<size_t>(i) % tools.size()];
    expected[id] = tool;
    batch += ordered_json{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", {{"query", "q"}}}}}}
                 .dump() +
             "\n";
  }
  c.writeBytes(batch);
  for (const auto& [id, tool] : expected) {
    auto answer = c.waitFor(id);
    ASSERT_TRUE(answer.is_object()) << id;
    // Without a workspace scope or a service that knows these paths, every call fails.
    EXPECT_EQ(answer["result"]["isError"], true) << tool;
    EXPECT_FALSE(toolText(answer).empty()) << tool;
  }

  p.closeInput();
  p.drainOutput();
  EXPECT_EQ(p.wait(), 0) << p.err();
  // Standard output held frames only: initialize, unknown, parse error, ping and the twenty
  // calls.
  std::set<int> ids;
  for (const auto& frame : c.frames()) {
    auto msg = ordered_json::parse(frame, nullptr, false);
    ASSERT_TRUE(msg.is_object()) << frame;
    EXPECT_EQ(msg["jsonrpc"], "2.0") << frame;
    if (msg["id"].is_number_integer())
      ids.insert(msg["id"].get<int>());
  }
  EXPECT_EQ(c.frames().size(), 24u);
  EXPECT_EQ(ids.size(), 23u);
}

TEST_F(McpBinary, BareMcpAnnouncesTheBuildVersion) {
  testsupport::CliRunner cli(home);
  auto v = cli.run({"--version"});
  ASSERT_EQ(v.exitCode, 0) << v.err;
  ASSERT_TRUE(v.out.starts_with("quorvel ")) << v.out;
  const std::string version = v.out.substr(8, v.out.size() - 9);

  ServerProcess p({"mcp"}, env());
  auto init = p.client().initialize(kProtocol, "probe");
  EXPECT_EQ(init["result"]["serverInfo"], (ordered_json{{"name", "quorvel"}, {"version", version}}))
      << p.err();
}

TEST_F(McpBinary, CommandsFailBeforeServing) {
  testsupport::CliRunner cli(home);
  cli.service(svc);

  // A word that names no subcommand is refused; the server does not start.
  auto unknown = cli.run({"mcp", "foo", "bar"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(unknown.err.starts_with("Error: unknown command \"foo\" for \"quorvel mcp\"\n"))
      << unknown.err;
  auto help = cli.run({"mcp", "--help"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("MCP server commands\n")) << help.out;
  EXPECT_EQ(help.out.find("  serve"), std::string::npos) << "serve stays hidden";

  auto https = cli.run({"mcp", "serve", "--transport", "https"});
  EXPECT_EQ(https.exitCode, 1);
  EXPECT_TRUE(https.err.starts_with("Error: unsupported MCP transport: https\n")) << https.err;
  auto kept = cli.run({"mcp", "serve", "--transport", " Https "});
  EXPECT_TRUE(kept.err.starts_with("Error: unsupported MCP transport:  Https \n")) << kept.err;
  EXPECT_EQ(kept.out, "");

  testsupport::TempHome empty;
  std::string keyError;
  {
    testsupport::ScopedEnv h("HOME", empty.str());
    testsupport::ScopedEnv k("QUORVEL_API_KEY", std::nullopt);
    keyError = auth::GetAPIKey().error().message();
  }
  testsupport::CliRunner noKey(empty);
  noKey.service(svc);
  for (const auto& args : std::vector<std::vector<std::string>>{{"mcp"}, {"mcp", "serve"}}) {
    auto r = noKey.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + keyError + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }

  // An address without a scheme would carry the key over plain HTTP: refused before serving.
  testsupport::CliRunner badAddress(home);
  badAddress.env("QUORVEL_API_URL", "api.example.com");
  for (const auto& args : std::vector<std::vector<std::string>>{{"mcp"}, {"mcp", "serve"}}) {
    auto r = badAddress.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("Error: invalid service address \"api.example.com\" from "
                                  "QUORVEL_API_URL: it must start with http:// or https://\n"))
        << r.err;
    EXPECT_EQ(r.out, "");
  }

  // Without a token the HTTP transport is refused before the session asks the service anything
  // or writes a file into the repository.
  testsupport::TempDir repo;
  repo.initGit();
  const size_t asked = svc.requestCount();
  auto blank = cli.cwd(repo.path())
                   .run({"mcp", "serve", "--transport", "http", "--addr", "127.0.0.1:0",
                         "--bearer-token", "  "});
  EXPECT_EQ(blank.exitCode, 1);
  EXPECT_TRUE(blank.err.starts_with("Error: mcp http transport requires a bearer token (set "
                                    "--bearer-token or QUORVEL_MCP_BEARER_TOKEN)\n"))
      << blank.err;
  EXPECT_EQ(svc.requestCount(), asked);
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo.path())) {
    if (e.path().filename() != ".git" && !e.path().string().contains("/.git/"))
      written.push_back(e.path().string());
  }
  EXPECT_TRUE(written.empty()) << testing::PrintToString(written);
}

// An address the server cannot have is refused before the session asks the service anything
// or writes into the repository, and "listening" is never said for it.
TEST_F(McpBinary, HttpOnABusyOrInvalidAddressFailsFirst) {
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  for (const std::string& addr : {taken, std::string("127.0.0.1:70000")}) {
    testsupport::TempDir repo;
    repo.initGit();
    auto r =
        testsupport::CliRunner(home)
            .service(svc)
            .cwd(repo.path())
            .run({"mcp", "serve", "--transport", "http", "--addr", addr, "--bearer-token", "tok"});
    EXPECT_EQ(r.exitCode, 1) << addr;
    EXPECT_TRUE(r.err.starts_with("Error: listen tcp")) << r.err;
    EXPECT_NE(r.err.find(addr), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
    EXPECT_EQ(svc.requestCount(), 0u) << addr;
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(repo.path())) {
      if (e.path().filename() != ".git" && !e.path().string().contains("/.git/"))
        written.push_back(e.path().string());
    }
    EXPECT_TRUE(written.empty()) << addr << ": " << testing::PrintToString(written);
  }
  ::close(busy);
}

TEST_F(McpBinary, ServeFlagDefaultsComeFromTheEnvironment) {
  testsupport::CliRunner cli(home);
  cli.env("QUORVEL_MCP_ADDR", " 127.0.0.1:7 ")
      .env("QUORVEL_MCP_PATH", "/x")
      .env("QUORVEL_MCP_BEARER_TOKEN", "s3cret-from-env");
  auto help = cli.run({"mcp", "serve", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find(R"((default "127.0.0.1:7"))"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find(R"((default "/x"))"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find(R"((default "stdio"))"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("s3cret-from-env"), std::string::npos) << help.out;
  // A flag is visible in the process list: its help points at the variable.
  EXPECT_NE(help.out.find("Bearer token required by the HTTP transport (prefer "
                          "QUORVEL_MCP_BEARER_TOKEN: a flag is visible to every local user in "
                          "the process list)"),
            std::string::npos)
      << help.out;
}

TEST_F(McpBinary, TransportChoice) {
  const int port = freeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto httpEnv = env({{"QUORVEL_MCP_TRANSPORT", "http"},
                      {"QUORVEL_MCP_ADDR", addr},
                      {"QUORVEL_MCP_BEARER_TOKEN", "tok"}});
  {
    ServerProcess p({"mcp", "serve"}, httpEnv);
    ASSERT_TRUE(p.waitForErr("[quorvel-mcp] HTTP transport listening on http://" + addr +
                             "/mcp (transport=http)\n"))
        << p.err();
    auto c = httpClient(port, "tok");
    auto init = c.initialize(kProtocol, "probe");
    EXPECT_EQ(init.status, 200);
    EXPECT_EQ(init.json()["result"]["serverInfo"]["version"], "dev");
  }
  {
    ServerProcess p({"mcp", "serve", "--transport", "stdio"}, httpEnv);
    auto init = p.client().initialize(kProtocol, "probe");
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "quorvel") << p.err();
    EXPECT_EQ(p.err().find("listening"), std::string::npos);
  }
  {
    ServerProcess p({"mcp", "serve", "--transport", ""}, httpEnv);
    EXPECT_EQ(p.client().initialize(kProtocol, "probe")["result"]["serverInfo"]["name"], "quorvel")
        << p.err();
  }
  {
    ServerProcess p({"mcp", "serve", "--transport", " HTTP ", "--path", "//api//"},
                    env({
                        {"QUORVEL_MCP_ADDR", addr},
                        {"QUORVEL_MCP_BEARER_TOKEN", "tok"},
                    }));
    ASSERT_TRUE(p.waitForErr("http://" + addr + "/api (transport=http)")) << p.err();
    auto c = httpClient(port, "tok", "/api");
    EXPECT_EQ(c.initialize(kProtocol, "probe").status, 200);
  }
}

TEST_F(McpBinary, HttpServesBehindTheToken) {
  const int port = freeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ServerProcess p({"mcp", "serve", "--transport", "http", "--addr", addr, "--path", " mcp/ ",
                   "--bearer-token", "tok-42"},
                  env());
  ASSERT_TRUE(p.waitForErr("listening on http://" + addr + "/mcp (transport=http)")) << p.err();
  auto c = httpClient(port, "tok-42");

  auto init = c.initialize(kProtocol, "probe");
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.json()["result"]["serverInfo"],
            (ordered_json{{"name", "quorvel"}, {"version", "dev"}}));
  expectToolCatalogue(c.request("tools/list").json()["result"]["tools"]);
  EXPECT_EQ(c.request("ping").json()["result"], ordered_json::object());
  EXPECT_EQ(c.request("no/such/method").json()["error"]["code"], -32601);
  auto malformed = c.post("{not json");
  EXPECT_EQ(malformed.json()["error"]["code"], -32700);
  EXPECT_EQ(c.request("ping").json()["result"], ordered_json::object()) << "the server goes on";

  // Twenty calls at once, each on its own connection.
  std::vector<std::future<testsupport::McpHttpReply>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [c]() mutable {
      return c.request("tools/call", {{"name", "quorvel_graph"}, {"arguments", {}}});
    }));
  }
  for (auto& f : calls) {
    auto reply = f.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(toolText(reply.json())
                    .starts_with("unable to resolve project from workspace "
                                 "scope: "))
        << reply.body;
  }

  struct Case {
    const char* name;
    std::optional<std::string> authorization;
  };
  const Case refused[] = {{"missing", std::nullopt},
                          {"wrong", "Bearer tok-41"},
                          {"lower-case scheme", "bearer tok-42"}};
  for (const auto& r : refused) {
    testsupport::McpHttpClient other("127.0.0.1", port, "/mcp");
    if (r.authorization)
      other.setHeader("Authorization", *r.authorization);
    auto reply = other.request("ping");
    EXPECT_EQ(reply.status, 401) << r.name;
    EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer realm=\"quorvel\"") << r.name;
    EXPECT_EQ(reply.body, "unauthorized\n") << r.name;
  }
  testsupport::McpHttpClient blanks("127.0.0.1", port, "/mcp");
  blanks.setHeader("Authorization", "Bearer  tok-42 ");
  EXPECT_EQ(blanks.initialize(kProtocol, "probe").status, 200);

  EXPECT_EQ(
      c.post(R"({"jsonrpc":"2.0","id":9,"method":"ping"})", {{"Origin", "https://evil.example"}})
          .status,
      403);
  EXPECT_EQ(c.send("POST", "/mcp/", {}, "{}").status, 404);

  auto countAttempts = [&p] {
    const std::string err = p.err();
    size_t n = 0;
    const std::string line = "[quorvel-mcp] unauthorized access attempt from 127.0.0.1:";
    for (size_t pos = err.find(line); pos != std::string::npos; pos = err.find(line, pos + 1))
      ++n;
    return n;
  };
  for (int i = 0; i < 250 && countAttempts() < 3; ++i)
    std::this_thread::sleep_for(20ms);
  const size_t attempts = countAttempts();
  const std::string err = p.err();
  EXPECT_EQ(attempts, 3u) << err;
  EXPECT_EQ(err.find("tok-4"), std::string::npos) << "the token is never printed";
}

// A repository set up as `init` leaves it, served through the built binary: `sync` and the
// watcher of `mcp serve` upload to the fake service.
class McpRepository : public McpBinary {
protected:
  McpRepository() {
    root = std::filesystem::canonical(repo.path()).string();
    workspacecfg::Scope scope;
    scope.ProjectUUID = "11111111-1111-4111-8111-111111111111";
    scope.NamespaceUUID = "22222222-2222-4222-8222-222222222222";
    scope.RepositoryUUID = "33333333-3333-4333-8333-333333333333";
    if (!workspacecfg::SaveScope(home.path(), root, scope))
      throw std::runtime_error("scope");
    svc.on("POST", "/v1/knowledge/sync", testsupport::Answer::json(R"({"results":[]})"));
    svc.onPrefix("GET", "/v1/repositories/",
                 testsupport::Answer::json(R"({"watch_settings":null})"));
  }

  std::multiset<std::string> sentPaths() const {
    std::multiset<std::string> out;
    for (const auto& r : svc.requestsTo("POST", "/v1/knowledge/sync")) {
      const auto body = ordered_json::parse(r.body);
      for (const auto& f : body["files"])
        out.insert(f["source_path"].get<std::string>());
    }
    return out;
  }
  std::set<std::string> sentSet() const {
    auto all = sentPaths();
    return {all.begin(), all.end()};
  }

  testsupport::CliResult quorvel(const std::vector<std::string>& args) const {
    testsupport::CliRunner cli(home);
    cli.service(svc).cwd(root);
    for (const auto& [name, value] : childEnv)
      cli.env(name, value);
    return cli.run(args);
  }

  // `mcp serve` in the repository, once its watcher's first scan was uploaded.
  std::unique_ptr<ServerProcess> serveAndAwaitFirstScan() {
    auto vars = childEnv;
    vars["QUORVEL_NAMESPACE_ROOT"] = root;
    vars["PWD"] = root;
    auto p = std::make_unique<ServerProcess>(std::vector<std::string>{"mcp", "serve"}, env(vars));
    if (!p->client().initialize(kProtocol, "probe").is_object())
      throw std::runtime_error(p->err());
    for (int i = 0; i < 1000 && sentPaths().empty(); ++i)
      std::this_thread::sleep_for(20ms);
    return p;
  }

  ordered_json syncTool(ServerProcess& p, const ordered_json& file) {
    return p.client().request(
        "tools/call",
        {{"name", "quorvel_sync"}, {"arguments", {{"files", ordered_json::array({file})}}}});
  }

  static void stop(ServerProcess& p) {
    p.closeInput();
    p.drainOutput();
    EXPECT_EQ(p.wait(), 0) << p.err();
  }

  testsupport::TempDir repo;
  std::string root;
  std::map<std::string, std::string> childEnv; // for `quorvel` and `mcp serve`
};

constexpr const char* kOpenSSHKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

// Files that may hold secrets stay on the machine whatever the patterns say: by name, by a
// folder on their way, by content. `sync` (with patterns naming them and with --all), the
// watcher's scan and quorvel_sync; their ordinary neighbours still go.
TEST_F(McpRepository, SecretFilesAreNeverUploaded) {
  repo.initGit();
  ASSERT_TRUE(base::writeFile(workspacecfg::WatchPath(home.path(), root),
                              "patterns:\n  - \"**/*.md\"\n  - \"**/*.env\"\n  - \"**/*.pem\"\n"
                              "  - \".env\"\n  - \"**/*.yml\"\n  - \"**/*.json\"\n",
                              0644));
  const std::vector<std::string> secretNames = {
      ".env", "prod.env", "server.pem", "infra/prod.tfvars", "infra/dev.tfvars.json",
      "infra/terraform.tfstate", "infra/terraform.tfstate.backup", ".dev.vars", ".pgpass",
      "web/.htpasswd", ".yarnrc.yml", "credentials.json",
      "client_secret_42.apps.googleusercontent.com.json", "kubeconfig", "config/secrets.yml",
      "config/secrets.yaml", "secrets.json", "secrets.toml",
      // A careless `init` in a home folder: the credentials of the usual tools.
      ".ssh/config", ".gnupg/gpg.conf", ".aws/credentials", ".azure/config", ".kube/config",
      ".password-store/.gpg-id", ".docker/config.json", ".config/gh/hosts.yml",
      ".config/gcloud/application_default_credentials.json", ".bash_history", ".python_history",
      ".histfile"};
  for (size_t i = 0; i < secretNames.size(); ++i)
    repo.write(secretNames[i], "TOKEN=s3cret-" + std::to_string(i) + "\n");
  // Keys under ordinary names.
  repo.write("deploy_key", kOpenSSHKey);
  repo.write("docs/key.md",
             std::string("# key\n\n-----BEGIN RSA PRIVATE KEY-----\n"
                         "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"));
  repo.write("notes/putty.txt", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n");
  // Keys and a credential made for the tests, in the wrappings real files put around them.
  const std::string fixtures = testsupport::sourceDir() + "/tests/fixtures/secrets/";
  const std::string pem = base::readFile(fixtures + "test_rsa_2048.pem").value();
  std::string body; // the key's base64 on one line
  for (const std::string& line : base::split(pem, "\n"))
    if (!line.empty() && !line.starts_with("-----"))
      body += line;
  std::string formEncoded; // Python's quote_plus
  for (const char c : pem) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-')
      formEncoded += c;
    else if (c == ' ')
      formEncoded += '+';
    else
      formEncoded += "%" + base::hexEncode(std::string(1, c));
  }
  std::string encoded = base::base64Encode(pem); // GNU base64: wrapped at 76, `\n` in JSON
  for (size_t at = 76; at < encoded.size(); at += 78)
    encoded.insert(at, "\\n");
  repo.write("ci/deploy.yml", "steps:\n  - \"-----BEGIN RSA PRIVATE KEY-----\"\n  - \"" + body +
                                  "\"\n  - \"-----END RSA PRIVATE KEY-----\"\n");
  repo.write("docs/keys.md",
             "<table><tr><td>" + base::replaceAll(pem, "\n", "<br>") + "</td></tr></table>\n");
  repo.write("k8s/tls.json",
             "{\"kind\": \"Secret\", \"data\": {\"tls.key\": \"" + encoded + "\"}}\n");
  repo.write("auth/assertion.txt", "client_assertion_key=" + formEncoded + "\n");
  const std::string jwks = base::readFile(fixtures + "test_ec_p256.jwk.json").value();
  const std::string credentials = base::readFile(fixtures + "test_aws_credentials").value();
  repo.write("config/jwks.json", jwks);
  repo.write("docker/aws/credentials", credentials);
  // A secret access key as manifests, task definitions, workflows, scripts and the console's CSV
  // write it.
  const std::string awsSecret = "Zq8J3nRv+Xc2LmT0pWb5sKdA7yGfE1hU/o9iNtQ4";
  std::map<std::string, std::string> awsShapes = {
      {"deploy/k8s.yml", "env:\n  - name: AWS_SECRET_ACCESS_KEY\n    value: " + awsSecret + "\n"},
      {"deploy/secret.yml", "apiVersion: v1\ndata:\n  AWS_SECRET_ACCESS_KEY: " +
                                base::base64Encode(awsSecret) + "\nkind: Secret\n"},
      {"deploy/task-definition.json",
       "{\"environment\": [{\"name\": \"AWS_SECRET_ACCESS_KEY\", \"value\": \"" + awsSecret +
           "\"}]}\n"},
      {"ci/aws.yml", "with:\n  aws-secret-access-key: " + awsSecret + "\n"},
      {"docs/setup.md", "```\naws configure set aws_secret_access_key " + awsSecret + "\n```\n"},
      {"docs/docker.md", "```\nENV AWS_SECRET_ACCESS_KEY " + awsSecret + "\n```\n"},
      {"docs/notebook.json",
       "{\"cells\": [{\"source\": [\"os.environ[\\\"AWS_SECRET_ACCESS_KEY\\\"]"
       " = \\\"" +
           awsSecret + "\\\"\\n\"]}]}\n"},
      {"docs/terraform.md",
       "```hcl\nvariable \"aws_secret_access_key\" {\n  default = \"" + awsSecret + "\"\n}\n```\n"},
      {"docs/access-keys.md",
       "Access key ID,Secret access key\nAKIA2OGYBAH6TQNPXY7F," + awsSecret + "\n"},
  };
  // An access key pair with its halves apart, as the tools that write such files lay it out.
  for (const auto& layout : testsupport::awsPairLayouts())
    awsShapes[layout.path] =
        testsupport::awsPairFile(layout, testsupport::kAwsKeyId, testsupport::kAwsSecret);
  // A private key without its header on the line after a public key's.
  awsShapes["keys/keys.txt"] = testsupport::headerlessKeysFile();
  for (const auto& [name, text] : awsShapes)
    repo.write(name, text);
  // What each would carry: a line of the key's body, the key's private member, the secret.
  auto after = [](const std::string& text, const std::string& start, char end) {
    const size_t at = text.find(start) + start.size();
    return text.substr(at, text.find(end, at) - at);
  };
  const std::vector<std::string> markers = {"s3cret",
                                            "PRIVATE KEY",
                                            "PuTTY",
                                            "PRIVATE+KEY",
                                            "LS0tLS1CRUdJTi",
                                            body.substr(100, 40),
                                            after(jwks, "\"d\": \"", '"'),
                                            after(credentials, "aws_secret_access_key = ", '\n'),
                                            awsSecret.substr(0, 20),
                                            base::base64Encode(awsSecret).substr(0, 24)};
  const std::set<std::string> neighbours = {"README.md",   "secrets.py",         "credentials.md",
                                            "history.txt", ".docker/nginx.conf", "docs/ssh.md"};
  for (const auto& name : neighbours)
    repo.write(name, "ordinary " + name + "\n");
  std::filesystem::create_symlink(".env", repo / "notes.md"); // read through by quorvel_sync

  auto leaked = [this, &markers] {
    for (const auto& r : svc.requests())
      for (const std::string& marker : markers)
        if (r.body.find(marker) != std::string::npos)
          return r.path + " carries " + marker;
    return std::string();
  };

  auto synced = quorvel({"sync"});
  ASSERT_EQ(synced.exitCode, 0) << synced.out << synced.err;
  EXPECT_EQ(sentSet(), (std::set<std::string>{"README.md", "credentials.md", "docs/ssh.md"}))
      << synced.out;
  auto all = quorvel({"sync", "--all"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(sentSet(), neighbours) << all.out;
  auto resync = quorvel({"resync"});
  ASSERT_EQ(resync.exitCode, 0) << resync.err;
  EXPECT_EQ(sentSet(), neighbours) << resync.out;
  EXPECT_EQ(leaked(), "");

  svc.clearRequests();
  repo.write("docs/guide.md", "# guide\n"); // the one file the service does not hold yet
  auto p = serveAndAwaitFirstScan();
  // What sync sent is not sent again; the secrets among the watcher's patterns never are.
  EXPECT_EQ(sentSet(), (std::set<std::string>{"docs/guide.md"})) << p->err();
  const std::vector<std::string> refusedByName = {".env", "server.pem", ".aws/credentials",
                                                  ".config/gh/hosts.yml", "secrets.toml"};
  for (const auto& name : refusedByName) {
    for (const auto& file : {ordered_json{{"source_path", name}},
                             ordered_json{{"source_path", root + "/" + name}, {"content", "x"}}}) {
      auto call = syncTool(*p, file);
      EXPECT_EQ(call["result"]["isError"], true) << name;
      EXPECT_EQ(toolText(call), "source_path \"" + file["source_path"].get<std::string>() +
                                    "\" names a file that may hold secrets; such files are "
                                    "never uploaded");
    }
  }
  EXPECT_EQ(toolText(syncTool(*p, {{"source_path", "notes.md"}})),
            "source_path \"notes.md\" names a file that may hold secrets; such files are never "
            "uploaded");
  EXPECT_EQ(toolText(syncTool(*p, {{"source_path", "deploy_key"}, {"source_line_start", 2}})),
            "source_path \"deploy_key\" holds a private key or a credential; such files are never "
            "uploaded");
  EXPECT_EQ(toolText(syncTool(*p, {{"source_path", "docs/new.md"}, {"content", kOpenSSHKey}})),
            "source_path \"docs/new.md\" holds a private key or a credential; such files are never "
            "uploaded");
  for (const char* name : {"docs/keys.md", "config/jwks.json"})
    EXPECT_EQ(toolText(syncTool(*p, {{"source_path", name}})),
              "source_path \"" + std::string(name) +
                  "\" holds a private key or a credential; such files are never uploaded");
  // A key in UTF-16 (ASCII interleaved with NUL bytes), given inline: binary, never uploaded.
  std::string utf16Key;
  for (const char c : std::string(kOpenSSHKey))
    utf16Key += std::string{c, '\0'};
  EXPECT_EQ(toolText(syncTool(*p, {{"source_path", "docs/new.md"}, {"content", utf16Key}})),
            "source_path \"docs/new.md\" is binary; not uploaded");
  for (const auto& [name, text] : awsShapes) {
    for (const auto& file : {ordered_json{{"source_path", name}},
                             ordered_json{{"source_path", "docs/new.md"}, {"content", text}}})
      EXPECT_EQ(toolText(syncTool(*p, file)),
                "source_path \"" + file["source_path"].get<std::string>() +
                    "\" holds a private key or a credential; such files are never uploaded")
          << name;
  }
  auto readme = syncTool(*p, {{"source_path", "README.md"}});
  EXPECT_FALSE(readme["result"].contains("isError")) << toolText(readme);
  stop(*p);
  EXPECT_EQ(leaked(), "");
  EXPECT_EQ(sentPaths().count("README.md"), 1u); // by the tool
}

// Git's own folder is never uploaded, whether named or reached through a link: .git/config
// holds the remotes, with the token of an https://token@host/ remote.
TEST_F(McpRepository, GitFolderIsNeverUploaded) {
  repo.initGit("https://ghp_t0ken@github.com/acme/widgets.git");
  repo.write("sub/.git/config", "[core]\n");
  repo.write("README.md", "# readme\n");
  std::filesystem::create_symlink(".git/config", repo / "notes.txt");
  std::filesystem::create_directory_symlink(".git", repo / "meta");
  auto p = serveAndAwaitFirstScan();
  const std::vector<ordered_json> refused = {
      {{"source_path", ".git/config"}},
      {{"source_path", root + "/.git/config"}},
      {{"source_path", "sub/.git/config"}},
      {{"source_path", "notes.txt"}},
      {{"source_path", "meta/config"}},
      {{"source_path", ".git/info/notes.md"}, {"content", "inline"}},
  };
  for (const auto& file : refused) {
    auto call = syncTool(*p, file);
    EXPECT_EQ(call["result"]["isError"], true) << file.dump();
    EXPECT_EQ(toolText(call), "source_path \"" + file["source_path"].get<std::string>() +
                                  "\" lies inside a .git folder; such files are never uploaded");
  }
  auto write = p->client().request("tools/call",
                                   {{"name", "quorvel_write_back"},
                                    {"arguments", {{"files", {{{"source_path", "notes.txt"}}}}}}});
  EXPECT_EQ(toolText(write),
            "source_path \"notes.txt\" lies inside a .git folder; such files are never uploaded");
  stop(*p);
  for (const auto& r : svc.requests())
    EXPECT_EQ(r.body.find("ghp_t0ken"), std::string::npos) << r.path;
}

// A repository whose .gitignore files, nested .gitignore and .git/info/exclude leave generated
// output, a virtualenv and local notes out. Git's answer is final: a negated pattern keeps a
// file, and a tracked file that a pattern names is still uploaded.
class GitIgnoredRepository : public McpRepository {
protected:
  GitIgnoredRepository() {
    testsupport::git(root, {"init", "-q", "."});
    repo.write(".gitignore", "*.log\n!keep.log\n.venv/\ngen/\nscratch.md\n");
    repo.write("docs/.gitignore", "generated.md\n");
    repo.write(".git/info/exclude", "local-notes.md\n");
    for (const char* name : {"app.log", "keep.log", ".venv/lib/site.py", ".venv/README.md",
                             "gen/out.md", "gen/keep.md", "docs/generated.md", "docs/guide.md",
                             "local-notes.md", "README.md", "src/main.py"})
      repo.write(name, std::string("content of ") + name + "\n");
    testsupport::git(root, {"add", "-f", "gen/keep.md"});
  }

  const std::set<std::string> uploadedBySync = {".gitignore",  "docs/.gitignore", "README.md",
                                                "gen/keep.md", "docs/guide.md",   "keep.log",
                                                "src/main.py"};
};

TEST_F(GitIgnoredRepository, SyncResyncAndAllLeaveThemOut) {
  auto first = quorvel({"sync"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(sentSet(), uploadedBySync) << first.out;
  EXPECT_EQ(first.out.find("Warning"), std::string::npos) << first.out;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"resync"}, std::vector<std::string>{"sync", "--all", "--force"}}) {
    svc.clearRequests();
    auto r = quorvel(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(sentSet(), uploadedBySync) << args[0];
  }
}

TEST_F(GitIgnoredRepository, WatcherAndSyncToolLeaveThemOut) {
  auto p = serveAndAwaitFirstScan();
  EXPECT_EQ(sentSet(),
            (std::set<std::string>{"README.md", "gen/keep.md", "docs/guide.md", "src/main.py"}))
      << p->err();
  // New files in the root arrive as events.
  repo.write("scratch.md", "ignored scratch\n");
  repo.write("later.md", "kept\n");
  for (int i = 0; i < 1000 && !sentSet().contains("later.md"); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sentSet().contains("later.md")) << p->err();

  for (const auto& file : {ordered_json{{"source_path", "scratch.md"}},
                           ordered_json{{"source_path", "gen/out.md"}, {"content", "x"}},
                           ordered_json{{"source_path", ".venv/lib/site.py"}},
                           ordered_json{{"source_path", "docs/generated.md"}}}) {
    auto call = syncTool(*p, file);
    EXPECT_EQ(call["result"]["isError"], true) << file.dump();
    EXPECT_EQ(toolText(call), "source_path \"" + file["source_path"].get<std::string>() +
                                  "\" is ignored by git; such files are never uploaded");
  }
  auto tracked = syncTool(*p, {{"source_path", "gen/keep.md"}});
  EXPECT_FALSE(tracked["result"].contains("isError")) << toolText(tracked);
  stop(*p);
  for (const char* ignored : {"scratch.md", "gen/out.md", ".venv/README.md", "docs/generated.md",
                              "local-notes.md", "app.log"})
    EXPECT_FALSE(sentSet().contains(ignored)) << ignored;
}

// When git cannot answer (here a damaged index), nothing that git might ignore is sent: `sync`
// stops before sending anything and names the repository.
TEST_F(GitIgnoredRepository, GitFailureStopsSyncBeforeAnythingIsSent) {
  ASSERT_TRUE(base::writeFile(repo / ".git/index", "garbage", 0644));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sync"}, std::vector<std::string>{"resync"},
        std::vector<std::string>{"sync", "--all", "--force"}}) {
    auto r = quorvel(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(
        r.err.find("Error: git could not tell which files it ignores in " + root + ": fatal: "),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; nothing was sent"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(sentSet().empty());
}

// Repositories inside the repository and checkouts git refuses: no file any of them ignores
// reaches a request of `sync`, `sync --all`, the watcher or the tools.
struct NestedLayout {
  const char* name;
  std::vector<std::pair<const char*, const char*>> repos; // folder, .gitignore
  std::vector<const char*> ignored;                       // never sent
  std::vector<const char*> sent;                          // sent by sync
  const char* refused = nullptr;                          // a repository whose index is damaged
  // Run by a `git` first on PATH after the real one answered, in the folder git ran in.
  const char* afterGit = nullptr;
  const char* watchYAML = nullptr;
  // A folder holding a `.git` file whose repository is gone (a submodule's folder copied with
  // `cp -r`): plain content of the repository around it, as git lists it.
  const char* staleGitFile = nullptr;
};

const NestedLayout kNestedLayouts[] = {
    {"submodule and nested clone",
     {{"lib", "scratch/\n"}, {"tools/clone", "tmp/\n*.sqlite\n"}},
     {"lib/scratch/generated_config.py", "tools/clone/tmp/notes.md", "tools/clone/db.sqlite"},
     {"lib/src/core.py", "tools/clone/README.md", "src/main.py"}},
    // Its folder alone is left out, and named: the rest is sent.
    {"nested clone git refuses",
     {{"tools/clone", "tmp/\n"}},
     {"tools/clone/tmp/notes.md", "tools/clone/README.md"},
     {"src/main.py"},
     "tools/clone"},
    // A build's output folder made while the walk runs: the listing never saw it.
    {"ignored folder made right after git listed",
     {{"tools/clone", "tmp/\n"}},
     {"zzz-build/out.md", "tools/clone/tmp/notes.md"},
     {"tools/clone/README.md", "src/main.py"},
     nullptr,
     "case \" $* \" in *' ls-files '*'--others'*)\n"
     "  case \"$PWD\" in\n"
     "    */tools/clone) rm -rf tmp; mkdir tmp; echo 'TOKEN = 1' > tmp/notes.md;;\n"
     "    *) rm -rf zzz-build; mkdir zzz-build; echo 'TOKEN = 1' > zzz-build/out.md;;\n"
     "  esac;;\n"
     "esac\n"},
    {"submodule folder copied without its repository",
     {},
     {"libs/copied/build/out.py"},
     {"libs/copied/lib.py", "src/main.py"},
     nullptr,
     nullptr,
     nullptr,
     "libs/copied"},
    // Another user's checkout the workspace excludes: git is never asked about it.
    {"excluded checkout of another user",
     {{"external/clone", "tmp/\n"}},
     {"external/clone/tmp/notes.md", "external/clone/README.md"},
     {"src/main.py"},
     nullptr,
     nullptr,
     "exclude:\n  - \"external/**\"\n"},
};

class NestedRepositories : public McpRepository {};

std::string inheritedPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// The git program this process would run.
std::string realGitProgram() {
  for (const std::string& dir : base::split(inheritedPath(), ":")) {
    std::error_code ec;
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "git";
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return "";
}

TEST_F(NestedRepositories, NothingAnyRepositoryIgnoresIsSent) {
  const std::string realGit = realGitProgram();
  ASSERT_FALSE(realGit.empty());
  testsupport::TempDir bin;
  for (const NestedLayout& layout : kNestedLayouts) {
    SCOPED_TRACE(layout.name);
    svc.clearRequests();
    fs::remove_all(repo.path());
    fs::create_directories(repo.path());
    testsupport::git(root, {"init", "-q", "."});
    repo.write(".gitignore", "zzz-build/\n");
    repo.write("src/main.py", std::string("print('") + layout.name + "')\n");
    for (const auto& [folder, gitignore] : layout.repos) {
      fs::create_directories(repo / folder);
      testsupport::git(repo / folder, {"init", "-q", "."});
      repo.write(std::string(folder) + "/.gitignore", gitignore);
    }
    for (const char* name : layout.ignored)
      repo.write(name, "TOKEN = \"live\"\n");
    for (const char* name : layout.sent)
      repo.write(name, "x = 1\n");
    if (layout.refused)
      repo.write(std::string(layout.refused) + "/.git/index", "damaged");
    if (layout.staleGitFile) {
      repo.write(std::string(layout.staleGitFile) + "/.git", "gitdir: ../../.git/modules/copied\n");
      repo.write(".gitignore", "zzz-build/\nbuild/\n");
    }
    // Each row starts as a first session: a row whose files equal the last row's would otherwise
    // have nothing to send, and the wait for its first upload would run out.
    fs::remove(workspacecfg::SyncCheckpointPath(home.path(), root));
    fs::remove(workspacecfg::WatcherCheckpointPath(home.path(), root));
    const fs::path watchFile = workspacecfg::WatchPath(home.path(), root);
    fs::remove(watchFile);
    if (layout.watchYAML) {
      ASSERT_TRUE(base::writeFile(watchFile, layout.watchYAML, 0644));
    }
    // Git refuses every checkout below external/ as another user's.
    bin.write("git", "#!/bin/sh\n"
                     "case \"$PWD\" in */external/*)\n"
                     "  echo \"fatal: detected dubious ownership in repository at '$PWD'\" >&2\n"
                     "  exit 128;;\n"
                     "esac\n" +
                         realGit + " \"$@\"\nstatus=$?\n" +
                         (layout.afterGit ? layout.afterGit : "") + "exit $status\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    childEnv["PATH"] = bin.str() + ":" + inheritedPath();

    auto p = serveAndAwaitFirstScan();
    for (const char* name : layout.ignored) {
      auto call = syncTool(*p, {{"source_path", name}});
      EXPECT_EQ(call["result"]["isError"], true) << name;
      if (layout.refused) {
        EXPECT_EQ(toolText(call), "source_path \"" + std::string(name) +
                                      "\" could not be judged: git could not tell which files "
                                      "it ignores in " +
                                      root + "/" + layout.refused + "; not uploaded");
      }
    }
    stop(*p);
    if (layout.refused) {
      EXPECT_NE(p->err().find("[quorvel] git could not tell which files it ignores in " + root +
                              "/" + layout.refused),
                std::string::npos)
          << p->err();
    } else {
      EXPECT_EQ(p->err().find("git could not tell"), std::string::npos) << p->err();
    }
    for (const char* name : layout.ignored)
      EXPECT_FALSE(sentSet().contains(name)) << name << " (watcher)";
    for (const char* name : layout.sent)
      EXPECT_TRUE(sentSet().contains(name)) << name << " (watcher)";
    svc.clearRequests();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sync", "--force"},
          std::vector<std::string>{"sync", "--all", "--force"},
          std::vector<std::string>{"resync"}}) {
      auto r = quorvel(args);
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(r.err.find("safe.directory"), std::string::npos) << r.err;
      if (layout.refused) {
        EXPECT_NE(r.out.find("  Warning: git could not tell which files it ignores in " + root +
                             "/" + layout.refused + ": fatal: "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("; nothing from it is uploaded"), std::string::npos) << r.out;
      }
      for (const char* name : layout.sent)
        EXPECT_TRUE(sentSet().contains(name)) << name << " " << args.back();
    }
    for (const char* name : layout.ignored)
      EXPECT_FALSE(sentSet().contains(name)) << name;
  }
}

} // namespace
} // namespace mcpservertest
