// Names that come from the service or from files reach the terminal escaped: a project name
// with a title-setting sequence must not retitle the window or clear the screen.
#include <gtest/gtest.h>

#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/service_ids.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;

using testsupport::kN;
using testsupport::kP;

// ESC ]0;… BEL retitles the window, ESC [2J clears the screen, U+202E reverses what follows.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J\xe2\x80\xae";

// Searches both streams for each raw byte sequence the hostile text can bring: ESC, BEL and the
// UTF-8 bytes of U+202E. One ESC check is enough for both the title and clear-screen sequences,
// since each of them begins with ESC. Any hit fails with `what` as the label and prints the whole
// stream.
void expectNoRawControls(const std::string& what, const testsupport::CliResult& r) {
  for (const std::string& raw :
       {std::string("\x1b"), std::string("\x07"), std::string("\xe2\x80\xae")}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos) << what << ":\n" << r.out;
    EXPECT_EQ(r.err.find(raw), std::string::npos) << what << ":\n" << r.err;
  }
}

TEST(TerminalTextE2E, NamesFromTheServiceAndTheScopeAreShownEscaped) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  // The project and namespace arguments carry the raw control bytes on the command line, while the
  // service answers carry them as JSON escapes, so both ways into the output are tested.
  const std::string project = "web" + kHostile;
  const std::string ns = "main" + kHostile;
  // JSON spells the controls as escapes.
  const std::string hostileJSON = R"(\u001b]0;owned\u0007\u001b[2J\u202e)";
  // Seeds the key and organization files in the temporary home that the commands below read; the
  // trailing newline on the key is part of the fixture.
  home.writeQuorvel("api_key", "key\n");
  home.writeQuorvel("organization_id", "org-1");
  home.writeQuorvel("organization", R"({"id":"org-1","projects":[]})");
  repo.initGit();
  // Each endpoint the commands may call gets an answer, and most answers put hostileJSON into a
  // slug, name, summary or path, so that decoded text holds real control bytes.
  svc.on("GET", "/v1/projects",
         Answer::json(std::string(R"({"projects":[{"id":")") + kP + R"(","slug":"web)" +
                      hostileJSON + R"(","name":"Web)" + hostileJSON + R"("}]})"));
  svc.on("GET", std::string("/v1/projects/") + kP + "/namespaces",
         Answer::json(std::string(R"({"namespaces":[{"id":")") + kN + R"(","name":"main)" +
                      hostileJSON + R"("}]})"));
  svc.on("GET", std::string("/v1/projects/") + kP + "/repositories",
         Answer::json(R"({"repositories":[]})"));
  svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
  svc.on("GET", "/v1/rules/effective", Answer::json(R"({"organization_id":"org-1"})"));
  svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
  svc.on("GET", "/health", Answer::json("{}"));
  svc.on("POST", "/v1/context", Answer::json(R"({"summary":"ok)" + hostileJSON + R"("})"));
  svc.on("GET", "/v1/agent-profiles",
         Answer::json(R"({"profiles":[{"slug":"qa)" + hostileJSON + R"(","is_default":true}]})"));
  // The status document puts the controls into the path, the status and the error of one document,
  // so each field of a listed document line is tested.
  svc.on("GET", "/v1/knowledge/status",
         Answer::json(R"({"project_id":"p)" + hostileJSON +
                      R"(","namespace_id":"n","summary":{},)"
                      R"("documents":[{"source_path":"a)" +
                      hostileJSON + R"(.go","status":"failed)" + hostileJSON +
                      R"(","last_error":"boom)" + hostileJSON + R"("}]})"));
  testsupport::CliRunner cli(home);
  // Standard input holds a single "n" line for any question the commands ask.
  cli.service(svc).cwd(repo.path()).input("n\n");

  auto init = cli.run({"init", "--project", project, "--namespace", ns, "--skip-mcp"});
  ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
  expectNoRawControls("init", init);
  EXPECT_NE(init.out.find("  Namespace slug: main\\x1b]0;owned\\x07\\x1b[2J\\u202e\n"),
            std::string::npos)
      << init.out;
  EXPECT_NE(init.out.find("  Project:      Web\\x1b]0;owned"), std::string::npos) << init.out;

  // Each follow-up command reads the state that init wrote. Here only the exit code and the
  // absence of raw bytes are checked; two of these commands get exact-line checks below.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"doctor"},
                                               {"mcp", "doctor"},
                                               {"profile", "list"},
                                               {"sync", "status"}}) {
    auto r = cli.run(args);
    EXPECT_EQ(r.exitCode, 0) << args.front() << ": " << r.err;
    expectNoRawControls(args.front() + " " + args.back(), r);
  }
  auto doctor = cli.run({"doctor"});
  EXPECT_NE(doctor.out.find("   ✅ Active namespace: main\\x1b]0;owned"), std::string::npos)
      << doctor.out;
  auto status = cli.run({"sync", "status"});
  // The document line shows the escaped path, then the status in brackets, escaped the same way.
  EXPECT_NE(status.out.find("- a\\x1b]0;owned\\x07\\x1b[2J\\u202e.go [failed\\x1b"),
            std::string::npos)
      << status.out;

  // Error bodies: controls dropped, and a page of a megabyte cut to a bound that says so.
  const std::string page = "<html>" + std::string(1100 * 1024, 'x') + "</html>";
  // The same four routes are answered again for each body with status 500; onPrefix matches any
  // path that starts with /v1/run or /v1/agent.
  for (const std::string& body : {"boom" + kHostile, page}) {
    svc.on("GET", "/v1/knowledge/status", Answer::text(body, 500));
    svc.on("POST", "/v1/context", Answer::text(body, 500));
    svc.onPrefix("POST", "/v1/run", Answer::text(body, 500));
    svc.onPrefix("POST", "/v1/agent", Answer::text(body, 500));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sync", "status"},
          {"mcp", "doctor"},
          {"explain", "how", "the", "sync", "command", "works"}}) {
      auto r = cli.run(args);
      expectNoRawControls("error body: " + args.front(), r);
      // The bound is 16 KiB for both streams together, while the page body holds 1100 * 1024 =
      // 1,126,400 'x' bytes plus its tags.
      EXPECT_LT(r.out.size() + r.err.size(), 16u * 1024) << args.front();
      // A note ending in "more bytes not shown)" is required only for the large page, and not for
      // explain.
      if (body == page && args.front() != "explain") {
        EXPECT_NE((r.out + r.err).find("more bytes not shown)"), std::string::npos)
            << args.front() << "\n"
            << r.out << r.err;
      }
    }
  }
}

} // namespace
