// Skill import: the source forms, the download host (a second fake service on the loopback
// host stands in for the raw-file host) and the import request.
#include "cliapp/skills/skills_import.h"
#include "support/aws_pairs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"
#include "cliapp/root_command.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;
using testsupport::ScopedEnv;

struct Run {
  base::Result<void> result;
  std::string out;
  std::string error() const { return result ? "" : result.error().message(); }
};

struct ImportFixture {
  testsupport::TempHome home;
  testsupport::FakeService svc;   // the service
  testsupport::FakeService files; // the raw-file host and other download hosts
  ScopedEnv envHome{"HOME", home.str()};
  ScopedEnv envKey{"QUORVEL_API_KEY", "K"};
  ScopedEnv envURL{"QUORVEL_API_URL", svc.url()};
  ScopedEnv envHost{"QUORVEL_GITHUB_HOST", "code.example"};
  ScopedEnv envRaw{"QUORVEL_GITHUB_RAW_HOST", files.url()};

  ImportFixture() { svc.on("POST", "/v1/skills/import", Answer::json(R"({"name":"N"})", 201)); }

  Run run(std::vector<std::string> args) {
    args.insert(args.begin(), {"skills", "import"});
    std::ostringstream out, err;
    auto r = cliapp::ExecuteWithArgs(args, out, err);
    return {r, out.str()};
  }
  std::string importBody() const { return svc.requestsTo("POST", "/v1/skills/import").at(0).body; }
};

TEST(SkillsImport, RepositoryReferenceParsing) {
  ScopedEnv host("QUORVEL_GITHUB_HOST", "code.example");
  struct Case {
    const char* text;
    std::optional<cliapp::repoImportSpec> want;
  };
  using S = cliapp::repoImportSpec;
  const Case cases[] = {
      {"owner/repo@main:skills/review/SKILL.md",
       S{"owner", "repo", "main", "skills/review/SKILL.md"}},
      {" code.example/owner/repo@main:x.md ", S{"owner", "repo", "main", "x.md"}},
      {"owner/repo@ main : skills/x.md", S{"owner", "repo", "main", "skills/x.md"}},
      {"owner/repo @main:x.md", S{"owner", "repo ", "main", "x.md"}},
      {"o/r@feature/x:docs/SKILL.md", S{"o", "r", "feature/x", "docs/SKILL.md"}},
      {"o:x/r@main:p", std::nullopt},    // ":" before "@"
      {"@main:x.md", std::nullopt},      // "@" first
      {"o/r@:x.md", std::nullopt},       // empty reference
      {"o/r@ :x.md", std::nullopt},      // blank reference
      {"o/r@main:", std::nullopt},       // nothing after ":"
      {"o/r@main:  ", std::nullopt},     // blank path
      {"a/b/c@main:x.md", std::nullopt}, // three parts before "@"
      {"/r@main:x.md", std::nullopt},    // empty owner
      {"o/r@main", std::nullopt},        // no ":"
      {"other.example/o/r@main:x.md", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = cliapp::splitGitHubRepoImportSpec(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->Owner, c.want->Owner) << c.text;
      EXPECT_EQ(got->Repo, c.want->Repo) << c.text;
      EXPECT_EQ(got->Ref, c.want->Ref) << c.text;
      EXPECT_EQ(got->Path, c.want->Path) << c.text;
    }
    EXPECT_EQ(cliapp::isGitHubRepoImportSpec(c.text), c.want.has_value()) << c.text;
  }
  EXPECT_FALSE(cliapp::isGitHubRepoImportSpec("https://x.example/o/r@main:x.md"));
  EXPECT_FALSE(cliapp::isGitHubRepoImportSpec("  "));

  ScopedEnv defaultHost("QUORVEL_GITHUB_HOST", std::nullopt);
  EXPECT_TRUE(cliapp::isGitHubRepoImportSpec("github.com/o/r@main:x.md"));
}

TEST(SkillsImport, AddressesAreEscapedSegmentBySegment) {
  ScopedEnv host("QUORVEL_GITHUB_HOST", "code.example");
  ScopedEnv raw("QUORVEL_GITHUB_RAW_HOST", "raw.example");
  auto addr = cliapp::normalizeGitHubRepoImportSpec(" o/r @feature/x:dir/my skill#1.md ");
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_EQ(addr->RawURL, "https://raw.example/o/r%20/feature/x/dir/my%20skill%231.md");
  EXPECT_EQ(addr->WebURL, "https://code.example/o/r%20/blob/feature/x/dir/my%20skill%231.md");
  EXPECT_EQ(addr->Trimmed, "o/r @feature/x:dir/my skill#1.md");

  // "." and ".." would reach another repository than the one the provenance names.
  for (const char* text : {"o/r@main:../../other/repo/main/SKILL.md", "o/..@main:x.md",
                           "o/r@..:x.md", "o/r@main:a/./b.md", "./r@main:x.md"}) {
    auto bad = cliapp::normalizeGitHubRepoImportSpec(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message(), R"("." and ".." path segments are not allowed)");
  }

  struct Case {
    const char* url;
    const char* fetch; // nullptr: fetched as typed
  };
  const Case cases[] = {
      {"https://code.example/o/r/blob/main/skills/x.md?plain=1#L3",
       "https://raw.example/o/r/main/skills/x.md"},
      {" https://code.example/o/r/blob/main/a%20b/c.md/ ",
       "https://raw.example/o/r/main/a%20b/c.md"},
      {"https://code.example/o/r/tree/main/x.md", nullptr},
      {"https://code.example/o/r/blob/main", nullptr},
      {"https://Code.example/o/r/blob/main/x.md", nullptr},
      {"https://code.example:8443/o/r/blob/main/x.md", nullptr},
      {"https://other.example/o/r/blob/main/x.md", nullptr},
  };
  for (const auto& c : cases) {
    auto got = cliapp::normalizeSkillImportSourceURL(c.url);
    ASSERT_TRUE(got) << c.url;
    const std::string typed = base::trimSpace(c.url);
    EXPECT_EQ(got->FetchURL, c.fetch ? c.fetch : typed) << c.url;
    EXPECT_EQ(got->SourceURL, typed);
  }
  EXPECT_FALSE(cliapp::normalizeSkillImportSourceURL("https://code.example/o/r/blob/main/../x.md"));

  EXPECT_TRUE(cliapp::isHTTPURL("HTTPS://x.example/a.md"));
  EXPECT_TRUE(cliapp::isHTTPURL("http://127.0.0.1:9/a.md"));
  EXPECT_FALSE(cliapp::isHTTPURL("ftp://x.example/a.md"));
  EXPECT_FALSE(cliapp::isHTTPURL("SKILL.md"));
}

TEST(SkillsImport, LocalFileWithFlags) {
  ImportFixture f;
  const auto path = f.home.write("skill/SKILL.md", "# Review\n<b>&\n").string();
  f.svc.on("POST", "/v1/skills/import", Answer::json(R"({"id":"1","name":"N\u001b[31m"})", 201));
  auto r = f.run({path, "--name", " N ", "--trigger", "/t", "--scope", " project ",
                  "--source-commit", " abc ", "--source-url", "  "});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, "✓ Skill imported: N[31m\n");
  const auto req = f.svc.requestsTo("POST", "/v1/skills/import").at(0);
  EXPECT_EQ(req.header("X-API-Key"), "K");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // Keys sorted; the scope identifiers are there even when empty.
  EXPECT_EQ(req.body, R"({"content":"# Review\n\u003cb\u003e\u0026\n","name":"N",)"
                      R"("namespace_id":"","project_id":"","repository_uuid":"","scope":"project",)"
                      R"("source_commit":"abc","source_path":")" +
                          path + R"(","trigger":"/t"})");
  EXPECT_EQ(f.files.requestCount(), 0u);
}

TEST(SkillsImport, RepositoryReferenceUnderReview) {
  ImportFixture f;
  f.home.writeQuorvel("config.yaml", "project_uuid: p1\nnamespace_uuid: n1\nrepository_uuid: r1\n");
  f.files.on("GET", "/o/r/main/skills/review/SKILL.md", Answer::text("# md\n"));
  for (const char* ref :
       {"o/r@main:skills/review/SKILL.md", " code.example/o/r@ main :skills/review/SKILL.md"}) {
    f.svc.clearRequests();
    auto r = f.run({ref, "--review"});
    ASSERT_TRUE(r.result) << r.error();
    EXPECT_EQ(r.out, "✓ Skill imported: N\n");
    EXPECT_EQ(f.importBody(),
              std::string(R"({"config":{"import":{"review_status":"under_review"}},)"
                          R"("content":"# md\n","enabled":false,"namespace_id":"n1",)"
                          R"("project_id":"p1","repository_uuid":"r1","source_path":")") +
                  base::trimSpace(ref) +
                  R"(","source_url":"https://code.example/o/r/blob/main/skills/review/SKILL.md"})");
  }
  // The key never goes to the download host.
  for (const auto& req : f.files.requests())
    EXPECT_FALSE(req.hasHeader("X-API-Key"));
  EXPECT_EQ(f.files.requestCount(), 2u);
}

TEST(SkillsImport, WebAddresses) {
  ImportFixture f;
  f.files.on("GET", "/o/r/main/docs/SKILL.md", Answer::text("from raw"));
  f.files.on("GET", "/plain/SKILL.md", Answer::of(302).header("Location", "../moved/SKILL.md"));
  f.files.on("GET", "/moved/SKILL.md", Answer::text("moved"));
  struct Case {
    std::string source;
    std::vector<std::string> extra;
    std::string content, sourceURL;
  };
  const std::string link = "https://code.example/o/r/blob/main/docs/SKILL.md?plain=1";
  const std::string plain = f.files.url() + "/plain/SKILL.md";
  const Case cases[] = {
      {link, {}, "from raw", link},
      {plain, {}, "moved", plain},
      {plain,
       {"--source-url", " https://upstream.example/x "},
       "moved",
       "https://upstream.example/x"},
  };
  for (const auto& c : cases) {
    f.svc.clearRequests();
    std::vector<std::string> args{c.source};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = f.run(args);
    ASSERT_TRUE(r.result) << r.error();
    EXPECT_EQ(f.importBody(),
              R"({"content":")" + c.content +
                  R"(","namespace_id":"","project_id":"","repository_uuid":"","source_path":")" +
                  c.source + R"(","source_url":")" + c.sourceURL + R"("})");
  }
}

TEST(SkillsImport, DryRunDownloadsButSendsNothing) {
  ImportFixture f;
  f.files.on("GET", "/o/r/v1/SKILL.md", Answer::text("# <x>\n"));
  auto r = f.run({"o/r@v1:SKILL.md", "--dry-run", "--review", "--name", "n"});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, R"(Dry run: no request was sent.
{
  "config": {
    "import": {
      "review_status": "under_review"
    }
  },
  "content": "# \u003cx\u003e\n",
  "enabled": false,
  "name": "n",
  "namespace_id": "",
  "project_id": "",
  "repository_uuid": "",
  "source_path": "o/r@v1:SKILL.md",
  "source_url": "https://code.example/o/r/blob/v1/SKILL.md"
}
)");
  EXPECT_EQ(f.files.requestCount(), 1u);
  EXPECT_EQ(f.svc.requestCount(), 0u);
}

TEST(SkillsImport, ServiceAnswers) {
  ImportFixture f;
  const auto path = f.home.write("SKILL.md", "x").string();
  struct Case {
    Answer answer;
    bool json;
    std::string out, error;
  };
  // A 201 that is a page, empty or JSON without the skill is no import: it is named as what came.
  Answer page = Answer::text("<html><body>Sign in</body></html>", 201);
  page.contentType = "text/html";
  const std::string at =
      "failed to import skill markdown: " + f.svc.url() + " answered /v1/skills/import ";
  const Case cases[] = {
      {Answer::of(201), false, "", at + "with an empty body"},
      {Answer::of(201, " \n"), true, "", at + "with an empty body"},
      {Answer::json("{}", 201), false, "", at + "without id"},
      {Answer::json("{}", 201), true, "", at + "without id"},
      {page, false, "", at + "with a web page (text/html): is " + f.svc.url()},
      {Answer::json(R"({"name":"  ","id":"9"})", 201), false, "✓ Skill imported\n", ""},
      {Answer::json(R"({"z":1,"id":"9","a":[true,{"y":null,"b":"<"}]})", 201), true,
       "{\n  \"a\": [\n    true,\n    {\n      \"b\": \"\\u003c\",\n      \"y\": null\n    }\n  "
       "],\n"
       "  \"id\": \"9\",\n  \"z\": 1\n}\n",
       ""},
      {Answer::json(R"({"name":"x"})", 200), false, "",
       R"(failed to import skill markdown: status 200: {"name":"x"})"},
      {Answer::of(500), false, "",
       "failed to import skill markdown: status 500: 500 Internal Server Error"},
      {Answer::of(422, "  bad skill \n"), true, "",
       "failed to import skill markdown: status 422: bad skill"},
      {Answer::json("oops", 201), false, "", at + "with text that is not JSON"},
      {Answer::json("oops", 201), true, "", at + "with text that is not JSON"},
  };
  for (const auto& c : cases) {
    f.svc.on("POST", "/v1/skills/import", c.answer);
    std::vector<std::string> args{path};
    if (c.json)
      args.push_back("--json");
    auto r = f.run(args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.result) << r.error();
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(SkillsImport, DownloadFailures) {
  ImportFixture f;
  const std::string big(cliapp::kMaxSkillMarkdownBytes + 1, 'x');
  f.files.on("GET", "/o/r/main/missing.md", Answer::of(404, "nope"));
  f.files.on("GET", "/o/r/main/gone.md", Answer::of(410));
  f.files.on("GET", "/o/r/main/big.md", Answer::text(big));
  f.files.on("GET", "/o/r/main/exact.md", Answer::text(big.substr(1)));
  f.files.on("GET", "/o/r/main/to-https.md",
             Answer::of(302).header("Location", "https://127.0.0.1:1/x.md"));
  f.files.on("GET", "/o/r/main/to-remote.md",
             Answer::of(301).header("Location", "http://example.com/x.md"));
  f.files.on("GET", "/loop.md", Answer::of(307).header("Location", "/loop.md"));
  struct Case {
    std::string source;
    std::string reason; // after `failed to fetch skill markdown "<source>": `
  };
  const Case cases[] = {
      {"o/r@main:missing.md", "status 404: nope"},
      {"o/r@main:gone.md", "status 410: 410 Gone"},
      {"o/r@main:big.md", "skill markdown is larger than 1 MiB"},
      {"o/r@main:to-https.md", R"(refusing redirect from http to "https://127.0.0.1:1/x.md")"},
      {"o/r@main:to-remote.md",
       R"(refusing to download over plain http from "example.com": use https)"},
      {"http://example.com/SKILL.md",
       R"(refusing to download over plain http from "example.com": use https)"},
      {f.files.url() + "/loop.md", "stopped after 10 redirects"},
      {"o/r@main:../x.md", R"("." and ".." path segments are not allowed)"},
  };
  for (const auto& c : cases) {
    auto r = f.run({c.source});
    EXPECT_EQ(r.error(), "failed to fetch skill markdown \"" + c.source + "\": " + c.reason);
  }
  EXPECT_EQ(f.files.requestsTo("GET", "/loop.md").size(), 11u);
  EXPECT_EQ(f.svc.requestCount(), 0u);

  // Exactly the limit is fine.
  ASSERT_TRUE(f.run({"o/r@main:exact.md"}).result);
  EXPECT_EQ(nlohmann::json::parse(f.importBody()).at("content").get<std::string>(), big.substr(1));
}

TEST(SkillsImport, LocalSourceErrorsAndArguments) {
  ImportFixture f;
  f.home.mkdir("dir");
  const std::string dir = (f.home / "dir").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"o/r@:x.md"},
       R"(failed to read skill markdown "o/r@:x.md": open o/r@:x.md: no such file or directory)"},
      {{dir}, "failed to read skill markdown \"" + dir + "\": read " + dir + ": is a directory"},
      {{"  "}, "skill markdown path is required"},
      {{"a.md", "b.md"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.run(c.args).error(), c.error);
  EXPECT_EQ(f.svc.requestCount(), 0u);
}

// Through the program: a file in the working folder whose name reads like a repository
// reference is read as the file.
TEST(SkillsImport, LocalFileNamedLikeAReference) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  svc.on("POST", "/v1/skills/import", Answer::json(R"({"id":"1"})", 201));
  repo.write("o/r@main:x.md", "local");
  home.writeQuorvel("api_key", "K\n");
  const auto r = testsupport::CliRunner(home)
                     .service(svc)
                     .cwd(repo.path())
                     .run({"skills", "import", "o/r@main:x.md"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Skill imported\n");
  EXPECT_EQ(svc.requestsTo("POST", "/v1/skills/import").at(0).body,
            R"({"content":"local","namespace_id":"","project_id":"","repository_uuid":"",)"
            R"("source_path":"o/r@main:x.md"})");
}

// A local skill is read like every file that leaves the machine: never through a final link,
// and never a file that may hold secrets. Both are refused before any request.
TEST(SkillsImport, LinksAndSecretFilesAreRefused) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  svc.on("POST", "/v1/skills/import", Answer::json(R"({"id":"1"})", 201));
  home.writeQuorvel("api_key", "K\n");
  const auto key = home.write(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n");
  repo.initGit();
  repo.write("skills/review/SKILL.md", "# Review\n");
  std::filesystem::create_symlink(key, repo / "SKILL.md");
  std::filesystem::create_symlink("skills/review/SKILL.md", repo / "LINKED.md");
  repo.write(".env", "TOKEN=1\n");
  repo.write("skills/deploy/SKILL.md",
             "-----BEGIN RSA PRIVATE "
             "KEY-----\nMIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n");
  repo.write("skills/aws/SKILL.md", "Run `aws configure set aws_secret_access_key "
                                    "Zq8J3nRv+Xc2LmT0pWb5sKdA7yGfE1hU/o9iNtQ4` first.\n");
  struct Case {
    std::string source, error;
  };
  const Case cases[] = {
      {"SKILL.md", R"(skill markdown "SKILL.md" is a symbolic link; give the file it points to)"},
      {"LINKED.md", R"(skill markdown "LINKED.md" is a symbolic link; give the file it points to)"},
      {key.string(),
       "skill markdown \"" + key.string() + "\" may hold secrets; its content is not sent"},
      {".env", R"(skill markdown ".env" may hold secrets; its content is not sent)"},
      {"skills/deploy/SKILL.md",
       R"(skill markdown "skills/deploy/SKILL.md" may hold secrets; its content is not sent)"},
      {"skills/aws/SKILL.md",
       R"(skill markdown "skills/aws/SKILL.md" may hold secrets; its content is not sent)"},
  };
  testsupport::CliRunner cli(home);
  cli.service(svc).cwd(repo.path());
  for (const auto& c : cases) {
    for (bool dryRun : {false, true}) {
      std::vector<std::string> args = {"skills", "import", c.source};
      if (dryRun)
        args.push_back("--dry-run");
      const auto r = cli.run(args);
      EXPECT_EQ(r.exitCode, 1) << c.source;
      EXPECT_NE(r.err.find("Error: " + c.error + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("BEGIN"), std::string::npos) << r.out;
    }
  }
  // A skill that shows an access key pair with its halves apart, or a private key without its
  // header after a public key's.
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& layout : testsupport::awsPairLayouts())
    shown.emplace_back(
        std::string("skills/pair/") + layout.path,
        testsupport::awsPairFile(layout, testsupport::kAwsKeyId, testsupport::kAwsSecret));
  shown.emplace_back("skills/pair/keys.txt", testsupport::headerlessKeysFile());
  for (const auto& [path, text] : shown) {
    repo.write(path, "# Set-up\n\n```\n" + text + "```\n");
    const auto r = cli.run({"skills", "import", path});
    EXPECT_EQ(r.exitCode, 1) << path;
    EXPECT_NE(r.err.find("Error: skill markdown \"" + path +
                         "\" may hold secrets; its content is not sent\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(svc.requestCount(), 0u);
  const auto ok = cli.run({"skills", "import", "skills/review/SKILL.md"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(svc.requestCount(), 1u);
}

} // namespace
