// The local keyword scan and the repository profile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/secret_files.h"
#include "cmd/run/repo_scan.h"
#include "support/git.h"
#include "support/temp_home.h"

namespace {

using testsupport::TempDir;

TEST(LocalScan, QueryTerms) {
  EXPECT_EQ(cmd::expandQueryTerms("o que isso? de , da !"), std::vector<std::string>{});
  EXPECT_EQ(cmd::expandQueryTerms("Fix the org, orgs"),
            (std::vector<std::string>{"fix", "the", "org", "organization", "organizacao",
                                      "organizationid", "orgs"}));
  EXPECT_EQ(cmd::expandQueryTerms("uuids uuid x"), (std::vector<std::string>{"uuids", "uuid"}));
}

TEST(LocalScan, Candidates) {
  struct Case {
    std::string path;
    bool candidate, sensitive;
  };
  const std::vector<Case> cases = {
      {"a/b.GO", true, false},     {"Dockerfile", true, false},
      {"x.yaml", true, false},     {"main.py", false, false},
      {".env", true, true},        {"prod.ENV", true, true},
      {".env.local", false, true}, {"certs/server.pem", false, true},
      {"id_rsa.pub", false, true}, {"api.key", false, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(cmd::isLocalContextCandidate(tc.path), tc.candidate) << tc.path;
    EXPECT_EQ(base::mayHoldSecrets(tc.path), tc.sensitive) << tc.path;
  }
}

TEST(LocalScan, Scores) {
  TempDir d;
  auto [score, snippet] = cmd::scoreLocalContextFile(
      d.path(), d.path() / "src/login.go", "package x\nfunc Login() {}\nother\n\n", {"login"});
  EXPECT_EQ(score, 7);
  EXPECT_EQ(snippet, "package x\nfunc Login() {}\nother");
  auto [s2, snip2] = cmd::scoreLocalContextFile(d.path(), d.path() / "a.go",
                                                "a\nb\nc login\nd\ne\nf", {"login", "zzz"});
  EXPECT_EQ(s2, 2);
  EXPECT_EQ(snip2, "b\nc login\nd");
  // Path only: the first eight non-blank lines.
  auto [s3, snip3] = cmd::scoreLocalContextFile(d.path(), d.path() / "login/x.md",
                                                "1\n\n2\n3\n4\n5\n6\n7\n8\n9", {"login"});
  EXPECT_EQ(s3, 5);
  EXPECT_EQ(snip3, "1\n2\n3\n4\n5\n6\n7\n8");
}

TEST(LocalScan, Collect) {
  TempDir d;
  for (const char* name : {"f/a.go", "f/b.go", "f/c.go", "f/d.go", "f/e.go", "f/f.go"})
    d.write(name, "token here\n");
  d.write("f/big.md", std::string(cmd::kMaxLocalScanFileBytes - 6, 'x') + "token\n");
  d.write("f/toobig.md", std::string(cmd::kMaxLocalScanFileBytes, 'x') + "token");
  d.write("f/empty.md", "");
  d.write("f/blank-token.md", "   \n");
  d.write("node_modules/token.js", "token");
  d.write(".env", "TOKEN=secret-token\n");
  d.write("deploy/prod.env", "token=1\n");
  d.write(".aws/token.json", "{\"token\": 1}\n");
  d.write("config/secrets.yml", "token: 1\n");
  d.write("keys/token.txt",
          "-----BEGIN OPENSSH PRIVATE KEY-----\n"
          "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
          "token\n");
  d.write("deploy/task.json", "{\"name\": \"AWS_SECRET_ACCESS_KEY\", \"value\": "
                              "\"Zq8J3nRv+Xc2LmT0pWb5sKdA7yGfE1hU/o9iNtQ4\", \"token\": 1}\n");
  d.write("notes/token.txt", "about the token\n");
  // A named pipe is passed over, not waited on.
  ASSERT_EQ(::mkfifo((d.path() / "f/token-pipe.md").c_str(), 0644), 0);
  auto matches = cmd::collectLocalRepoMatchesIn(d.path(), "token");
  std::vector<std::string> paths;
  for (const auto& m : matches)
    paths.push_back(m.Path + ":" + std::to_string(m.Score));
  EXPECT_EQ(paths, (std::vector<std::string>{"notes/token.txt:7", "f/a.go:2", "f/b.go:2",
                                             "f/big.md:2", "f/c.go:2"}));
  EXPECT_TRUE(cmd::collectLocalRepoMatchesIn(d.path(), "o que").empty());
  EXPECT_TRUE(cmd::collectLocalRepoMatchesIn(d.path() / "node_modules", "token").empty());
}

// A Rails application's scratch notes that git ignores, and a virtualenv next to it, never go
// out with a question.
TEST(LocalScan, LeavesOutWhatGitIgnoresAndVirtualenvs) {
  TempDir d;
  testsupport::git(d.path(), {"init", "-q", "."});
  d.write(".gitignore", "/tmp/\n*.log\n");
  d.write("config/database.yml", "password: <%= ENV['POSTGRES_PASSWORD'] %>\n");
  d.write("tmp/notes/postgres-password.md", "postgres password is hunter2\n");
  d.write("log/postgres.log", "postgres password reset\n");
  d.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
  d.write(".venv/lib/postgres.md", "postgres password\n");
  auto matches = cmd::collectLocalRepoMatchesIn(d.path(), "postgres password");
  std::vector<std::string> paths;
  for (const auto& m : matches)
    paths.push_back(m.Path);
  EXPECT_EQ(paths, std::vector<std::string>{"config/database.yml"});

  // Asked from inside an ignored folder (one level or deeper), or where git cannot answer,
  // nothing goes out.
  d.write("scratch/todo.md", "postgres password rotation\n");
  d.write("scratch/deep/plan.md", "postgres password plan\n");
  d.write(".git/info/exclude", "scratch/\n");
  EXPECT_TRUE(cmd::collectLocalRepoMatchesIn(d / "scratch", "postgres password").empty());
  EXPECT_TRUE(cmd::collectLocalRepoMatchesIn(d / "scratch/deep", "postgres password").empty());
  EXPECT_TRUE(cmd::collectLocalRepoMatchesIn(d / "tmp/notes", "postgres password").empty());
  d.write(".git/index", "damaged");
  EXPECT_TRUE(cmd::collectLocalRepoMatchesIn(d.path(), "postgres password").empty());
}

TEST(LocalScan, ScopedInput) {
  EXPECT_EQ(cmd::buildRepositoryScopedInputFromMatches("why?", {}), "why?");
  EXPECT_EQ(
      cmd::buildRepositoryScopedInputFromMatches("why?", {{"a.go", "x", 2}, {"b/c.md", "y", 1}}),
      "Answer using the current repository code, not generic assumptions.\n"
      "Cite the concrete file paths that support the answer.\n"
      "Question: why?\n\nLocal repository evidence:\nFile: a.go\nx\n\nFile: b/c.md\ny");
}

TEST(RepositoryProfile, Language) {
  using Counts = std::map<std::string, int64_t>;
  struct Case {
    Counts counts;
    std::vector<std::string> markers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, {"go.mod", "package.json"}, "go"},
      {{}, {"package.json"}, "javascript"},
      {{{".py", 40}, {".rb", 1}}, {}, "ruby"},
      {{{".py", 40}, {".go", 3}}, {}, "python"},
      {{{".md", 4}}, {}, ""},
      {{{".tsx", 2}}, {}, "javascript"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(cmd::inferRepositoryLanguage(tc.counts, tc.markers), tc.want) << tc.want;
  EXPECT_EQ(cmd::allowedExtensionsForLanguage("", {{".md", 1}}),
            (std::vector<std::string>{".json", ".md", ".sh", ".sql", ".txt", ".yaml", ".yml"}));
  EXPECT_EQ(cmd::allowedExtensionsForLanguage("go", {{".c", 1}}),
            (std::vector<std::string>{".c", ".go", ".json", ".md", ".mod", ".sh", ".sql", ".sum",
                                      ".txt", ".yaml", ".yml"}));
}

TEST(RepositoryProfile, WalkAndBounds) {
  TempDir d;
  d.write("go.mod", "module x\n");
  for (int i = 0; i < 12; ++i)
    d.write("d" + std::to_string(10 + i) + "/f.go", "package x\n");
  for (int i = 0; i < 137; ++i)
    d.write("root" + std::to_string(i) + ".txt", "x");
  d.write("vendor/skip.go", "x");
  auto p = cmd::detectLocalRepositoryProfileIn(d.str());
  EXPECT_EQ(p.Language, "go");
  EXPECT_EQ(p.FileCount, 150);
  EXPECT_EQ(p.KnownDirectories.size(), 12u);
  EXPECT_EQ(p.RootMarkers, std::vector<std::string>{"go.mod"});
  EXPECT_TRUE(p.SmallRepo);
  // Cached per folder: a new file changes nothing.
  d.write("late.go", "x");
  EXPECT_EQ(cmd::detectLocalRepositoryProfileIn(d.str()), p);

  TempDir e;
  for (int i = 0; i < 151; ++i)
    e.write("f" + std::to_string(i) + ".md", "x");
  EXPECT_FALSE(cmd::detectLocalRepositoryProfileIn(e.str()).SmallRepo);
  TempDir empty;
  EXPECT_FALSE(cmd::detectLocalRepositoryProfileIn(empty.str()).SmallRepo);
}

TEST(RepositoryProfile, FileCap) {
  TempDir d;
  for (int i = 0; i < 2500; ++i)
    d.write((i < 2000 ? "a/" : "z/") + std::to_string(100000 + i) + ".go", "");
  auto p = cmd::detectLocalRepositoryProfileIn(d.str());
  EXPECT_EQ(p.FileCount, 2000);
  EXPECT_EQ(p.KnownDirectories, std::vector<std::string>{"a"});
}

// The profile counts the project: not a virtualenv, a folder git ignores, nor node_modules; and
// an extension past the cap is still found.
TEST(RepositoryProfile, TheWalkPassesOverWhatIsNeverUploaded) {
  TempDir d;
  testsupport::git(d.path(), {"init", "-q", "."});
  d.write(".gitignore", "/.cache/\n*.log\n");
  d.write(".cache/big.bin", "x");
  d.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
  d.write(".venv/lib/site.py", "x");
  d.write("node_modules/a/index.js", "x");
  d.write("run.log", "x");
  d.write("pyproject.toml", "[project]\n");
  d.write("src/pkg/app.py", "x");
  auto p = cmd::detectLocalRepositoryProfileIn(d.str());
  EXPECT_EQ(p.KnownDirectories, std::vector<std::string>{"src"});
  EXPECT_EQ(p.FileCount, 3); // .gitignore, pyproject.toml, src/pkg/app.py
  EXPECT_EQ(p.Language, "python");

  TempDir big;
  for (int i = 0; i < 2100; ++i)
    big.write("a/" + std::to_string(100000 + i) + ".svg", "");
  big.write("z/App.vue", "x");
  big.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
  big.write(".venv/x.rb", "x");
  EXPECT_TRUE(cmd::repositoryHoldsExtension(big.path(), ".VUE"));
  EXPECT_FALSE(cmd::repositoryHoldsExtension(big.path(), ".rb"));
}

TEST(RepositoryProfile, Constraints) {
  cmd::repositoryProfile p;
  EXPECT_EQ(cmd::buildRepositoryConstraints(p), "");
  p.Language = "go";
  p.RootMarkers = {"go.mod"};
  p.AllowedExtensions = {".go", ".md"};
  for (int i = 0; i < 20; ++i)
    p.KnownDirectories.push_back("d" + std::to_string(10 + i));
  EXPECT_EQ(cmd::buildRepositoryConstraints(p),
            "Repository language: go. Root markers: go.mod. Allowed edit extensions: .go, .md. "
            "Known top-level directories: d10, d11, d12, d13, d14, d15, d16, d17, d18, d19, d20, "
            "d21. Do not invent files in a different stack unless the repository evidence "
            "explicitly shows that stack.");
}

} // namespace
