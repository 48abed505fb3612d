// Checks of the test-support library itself (fake service routing, temp folders, CLI runner).
#include <gtest/gtest.h>

#include <csignal>

#include "platform/http_client.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::FakeService;

namespace {

// A transport error fails the test yet still returns a default response, so callers can go on
// reading its fields.
platform::HttpResponse get(const FakeService& svc, const std::string& pathAndQuery,
                           std::string method = "GET") {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = svc.url() + pathAndQuery;
  auto resp = platform::send(base::Context::background(), r);
  EXPECT_TRUE(resp) << resp.error().message();
  return resp ? *resp : platform::HttpResponse{};
}

TEST(FakeService, SequencesRepeatTheirLastAnswer) {
  FakeService svc;
  // Answers are used in order, and the last one repeats once they run out: four calls give 403,
  // 403, 200, 200.
  svc.on("GET", "/v1/x", {Answer::of(403), Answer::of(403), Answer::json("ok")});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i)
    statuses.push_back(get(svc, "/v1/x").status);
  EXPECT_EQ(statuses, (std::vector<int>{403, 403, 200, 200}));
  // Routes are matched on the method too; an unmatched request gets 404 with a JSON error body.
  EXPECT_EQ(get(svc, "/v1/x", "POST").status, 404); // other method: unscripted
  EXPECT_EQ(get(svc, "/v1/y").body, R"({"error":"not found"})");
}

// As checked below, an exact route wins over prefixes and the predicate, a longer prefix wins over
// a shorter one, "*" matches any method, and the predicate answers only when nothing else does.
TEST(FakeService, RoutePrecedence) {
  FakeService svc;
  svc.onMatch([](const auto& r) { return r.param("who") == "me"; }, Answer::json("pred"));
  svc.onPrefix("*", "/v1/", Answer::json("short prefix"));
  svc.onPrefix("GET", "/v1/skills", Answer::json("long prefix"));
  svc.on("GET", "/v1/skills/system", Answer::json("exact"));
  // Registering the same method and path again replaces the earlier answer.
  svc.on("GET", "/v1/skills/system", Answer::json("exact, replaced"));

  EXPECT_EQ(get(svc, "/v1/skills/system?who=me").body, "exact, replaced");
  EXPECT_EQ(get(svc, "/v1/skills/42").body, "long prefix");
  EXPECT_EQ(get(svc, "/v1/usage", "DELETE").body, "short prefix");
  EXPECT_EQ(get(svc, "/other?who=me").body, "pred");
}

TEST(FakeService, HandlersHeadersAndRecordedRequests) {
  FakeService svc;
  svc.handle("GET", "/echo", [](const testsupport::RecordedRequest& r) {
    return Answer::text(r.header("X-Name")).header("X-Seen", r.param("q").value_or("-"));
  });
  platform::HttpRequest req;
  // The query decodes %26 to "&" and "+" to a space; "flag" without "=" reads as an empty value,
  // while a missing name gives std::nullopt.
  req.url = svc.url() + "/echo?q=a%26b+c&flag";
  // The header is sent in lower case and found under "X-Name", so the lookup ignores case.
  req.headers = {{"x-name", "Ana"}};
  auto resp = platform::send(base::Context::background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "Ana");
  EXPECT_EQ(resp->header("X-Seen"), "a&b c");
  EXPECT_EQ(resp->header("Content-Type"), "text/plain; charset=utf-8");

  ASSERT_TRUE(svc.waitForRequests(1, 1s));
  auto r = svc.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/echo");
  EXPECT_EQ(r.query, "q=a%26b+c&flag");
  EXPECT_EQ(r.param("flag"), "");
  EXPECT_EQ(r.param("absent"), std::nullopt);
  // With only one request recorded, waiting for two gives false once the 50 ms pass.
  EXPECT_FALSE(svc.waitForRequests(2, 50ms));

  // After reset nothing is recorded and the /echo handler no longer answers.
  svc.reset();
  EXPECT_EQ(svc.requestCount(), 0u);
  EXPECT_EQ(get(svc, "/echo").status, 404);
}

TEST(TempDirs, WriteReadModesAndGit) {
  std::filesystem::path root;
  {
    testsupport::TempHome home;
    root = home.path();
    // A file written under .quorvel gets mode 0600; reading a missing file gives an empty string,
    // while tryRead tells it apart with std::nullopt.
    home.writeQuorvel("api_key", "k\n");
    EXPECT_EQ(home.readQuorvel("api_key"), "k\n");
    EXPECT_EQ(home.mode(".quorvel/api_key"), 0600u);
    EXPECT_EQ(home.quorvel("api_key"), root / ".quorvel" / "api_key");
    EXPECT_EQ(home.tryRead("missing"), std::nullopt);
    EXPECT_EQ(home.read("missing"), "");

    testsupport::TempDir repo;
    // The repository starts on "main" with the given remote URL written to its config.
    repo.initGit("https://example.com/acme/widgets.git");
    repo.write("src/run.sh", "#!/bin/sh\n", 0755);
    EXPECT_EQ(repo.read(".git/HEAD"), "ref: refs/heads/main\n");
    EXPECT_NE(repo.read(".git/config").find("url = https://example.com/acme/widgets.git"),
              std::string::npos);
    EXPECT_TRUE(repo.exists(".git/objects"));
    EXPECT_EQ(repo.mode("src/run.sh"), 0755u);
    // The whole tree is removed at the end of the scope, this read-only folder included.
    repo.mkdir("locked", 0500);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(CliRunner, CapturesOutputStatusAndStdin) {
  testsupport::TempHome home;
  testsupport::TempDir work;
  // This variable of the test process must not reach the child, whose environment carries the
  // TempHome's HOME and the added EXTRA.
  testsupport::ScopedEnv leak("QUORVEL_API_KEY", "parent-secret");

  testsupport::CliRunner cli(home);
  auto r = cli.binary("/usr/bin/env").env("EXTRA", "1").run({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("HOME=" + home.str() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("EXTRA=1\n"), std::string::npos);
  EXPECT_EQ(r.out.find("QUORVEL_API_KEY"), std::string::npos);

  // Both streams large at once (no pipe deadlock), standard input, working folder, status.
  r = testsupport::CliRunner(home)
          .binary("/bin/sh")
          .cwd(work.path())
          .input("hello from stdin\n")
          .run({"-c",
                "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e "
                ">&2; read line; echo \"$line\"; pwd; exit 3"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err.size(), 300000u);
  // Standard output starts with 300000 'o' bytes; after them come the line read from standard
  // input and the working folder.
  EXPECT_EQ(r.out.substr(300000), "hello from stdin\n" + work.str() + "\n");
}

TEST(CliRunner, KillsOnTimeout) {
  auto start = std::chrono::steady_clock::now();
  // When the timeout ends the run, the child gets SIGKILL, exitCode is -1, and the run returns
  // well before the 10 s sleep would end.
  auto r = testsupport::CliRunner().binary("sleep").timeout(200ms).run({"10"});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

} // namespace
