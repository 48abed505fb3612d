// `init` through the built program against the stand-in service, in a temporary home and
// repository.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cliapp/setup/init_files.h"
#include "cliapp/setup/web_project.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/quorvel_md.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/git.h"
#include "support/service_ids.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;

using testsupport::kN;
using testsupport::kP;

struct InitSetup {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;

  InitSetup() {
    home.writeQuorvel("api_key", "key\n");
    home.writeQuorvel("organization", R"({"id":"org","projects":[]})");
    repo.initGit("git@github.com:acme/widgets.git");
    repo.write("go.mod", "module widgets\n\nrequire (\n\tgithub.com/gin-gonic/gin v1\n)\n");
    initfixture::serveWebProject(svc);
    svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
    svc.on("GET", "/v1/rules/effective",
           Answer::json(R"({"organization_id":"org","merged_markdown":"Be kind."})"));
    svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
  }

  testsupport::CliResult run(std::vector<std::string> args, const std::filesystem::path& cwd,
                             std::string input = "n\n") {
    testsupport::CliRunner cli(home);
    cli.service(svc).cwd(cwd).input(std::move(input));
    args.insert(args.begin(), "init");
    return cli.run(args);
  }
  testsupport::CliResult run(std::vector<std::string> args = {"--project", "web", "--namespace",
                                                              "main"}) {
    return run(std::move(args), repo.path());
  }

  std::string workspaceFile(const std::string& root, const char* name) const {
    return home.read((workspacecfg::Dir(home.path(), root) / name).lexically_relative(home.path()));
  }
};

// Each line appears, in this order (other lines may stand between them).
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& line : lines) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n"
                                        << text;
    at = found + line.size();
  }
}

std::string gitignoreHead(std::string_view prefix = "") {
  std::string s;
  for (const auto& e : cliapp::initGeneratedGitignoreEntries(prefix))
    s += e + "\n";
  // AGENTS.md, which init creates, gets its line as it is written; CLAUDE.md, which it only
  // refreshes, gets one for when an agent creates it.
  return s + "/" + std::string(prefix) + "AGENTS.md\n/" + std::string(prefix) + "CLAUDE.md\n";
}

TEST(InitE2E, FullRunWritesEverything) {
  InitSetup s;
  auto r = s.run();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string rule;
  for (int i = 0; i < 54; ++i)
    rule += "═";
  expectInOrder(r.out, {"✓ Initializing Quorvel...\n\n✓ API key found\n"
                        "✓ Created ~/.quorvel/config.yaml with default values\n",
                        "\nNo repository found in Quorvel for this project.\n"
                        "Would you like to register this repository in Quorvel? [y/N]: "
                        "✓ Project slug: web\n  Namespace slug: main\n"
                        "✓ Created QUORVEL.md\n✓ Created AGENTS.md\n"
                        "\nAnalyzing project structure...\n  Language: go\n  Frameworks: gin\n"
                        "✓ Created workspace watch.yaml\n"
                        "✓ Updated ~/.quorvel/config.yaml and workspace scope\n"
                        "\nConfiguring MCP...\n",
                        "✓ Configured Claude Code",
                        "\nStarting initial sync...\n✓ Initial sync completed\n"
                        "\nFetching effective rules...\n"
                        "✓ Effective rules cached — served via MCP bootstrap at runtime\n"
                        "\nMaterializing skill scaffolds...\n  Detected targets: claude\n"
                        "✓ Skills materialized: ",
                        "\n" + rule + "\n  Quorvel initialized successfully!\n" + rule + "\n\n" +
                            "  Project:      Web App (UUID: " + kP + ")\n" +
                            "  Namespace:    main (UUID: " + kN + ")\n" +
                            "  User config:  ~/.quorvel/config.yaml\n" + "  Workspace:    " +
                            workspacecfg::Dir(s.home.path(), s.repo.str()).string() + "\n" +
                            "  Repo files:   QUORVEL.md\n\n  Next steps:\n"
                            "  1. Start coding - Quorvel watches for changes\n\n"});
  EXPECT_TRUE(r.out.ends_with("watches for changes\n\n"));

  // The repository's files.
  namespacefiles::QuorvelMDParams md;
  md.ProjectUUID = "web";
  EXPECT_EQ(s.repo.read("QUORVEL.md"), namespacefiles::RenderQuorvelMD(md));
  EXPECT_EQ(s.repo.mode("QUORVEL.md"), 0644u);
  EXPECT_EQ(s.repo.read("AGENTS.md"), namespacefiles::bootstrapBlockText());
  EXPECT_FALSE(s.repo.exists("CLAUDE.md"));
  EXPECT_TRUE(s.repo.read(".gitignore").starts_with(gitignoreHead())) << s.repo.read(".gitignore");

  // The upload of QUORVEL.md alone.
  auto uploads = s.svc.requestsTo("POST", "/v1/knowledge/sync");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("X-API-Key"), "key");
  nlohmann::ordered_json want = {
      {"files", {{{"content", s.repo.read("QUORVEL.md")}, {"source_path", "QUORVEL.md"}}}},
      {"namespace_id", kN},
      {"project_id", kP},
      {"repository_id", ""}};
  EXPECT_EQ(nlohmann::ordered_json::parse(uploads[0].body), want);
  EXPECT_TRUE(uploads[0].body.starts_with(R"({"files":[{"content":")"));

  // Account and workspace state.
  const std::string config = s.home.readQuorvel("config.yaml");
  // The address came from the environment only: config.yaml does not keep it.
  EXPECT_EQ(config.find(s.svc.url()), std::string::npos) << config;
  EXPECT_EQ(config.find("project"), std::string::npos) << config;
  auto scope = workspacecfg::LoadScope(s.home.path(), s.repo.str());
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->Project, "web");
  EXPECT_EQ(scope->Namespace, "main");
  EXPECT_EQ(scope->ProjectUUID, kP);
  EXPECT_EQ(scope->NamespaceUUID, kN);
  const std::string watch = s.workspaceFile(s.repo.str(), "watch.yaml");
  EXPECT_NE(watch.find("repository_uuid: \n\n# File patterns to watch\npatterns:\n  - \"**/*.go\""),
            std::string::npos)
      << watch;
  EXPECT_NE(s.workspaceFile(s.repo.str(), "effective_rules.json").find("Be kind."),
            std::string::npos);
  // Claude Code's project entry.
  EXPECT_NE(s.repo.read(".mcp.json").find("quorvel"), std::string::npos);
}

TEST(InitE2E, SecondRunsKeepFilesAndSkipFlagsDropTheirSteps) {
  InitSetup s;
  ASSERT_EQ(s.run().exitCode, 0);
  const std::string gitignore = s.repo.read(".gitignore");
  const std::string quorvelMD = s.repo.read("QUORVEL.md");

  std::vector<std::string> args = {"--project",  "web",         "--namespace",   "main",
                                   "--skip-mcp", "--skip-sync", "--skills=false"};
  auto second = s.run(args, s.repo.path());
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  expectInOrder(second.out, {"⚠ QUORVEL.md already exists (use --overwrite to replace)\n"
                             "✓ Updated AGENTS.md with Quorvel bootstrap\n"});
  for (const char* dropped : {"Configuring MCP", "Starting initial sync", "Materializing"})
    EXPECT_EQ(second.out.find(dropped), std::string::npos) << dropped;
  EXPECT_NE(second.out.find("Fetching effective rules..."), std::string::npos);
  EXPECT_EQ(s.repo.read(".gitignore"), gitignore);
  EXPECT_EQ(s.repo.read("QUORVEL.md"), quorvelMD);

  auto third = s.run(args, s.repo.path());
  ASSERT_EQ(third.exitCode, 0);
  EXPECT_NE(third.out.find("  AGENTS.md already has Quorvel bootstrap\n"), std::string::npos);
  EXPECT_EQ(s.svc.requestsTo("POST", "/v1/knowledge/sync").size(), 1u);

  s.repo.write("QUORVEL.md", "mine\n");
  auto overwrite = s.run({"--project", "web", "--namespace", "main", "--skip-mcp", "--skip-sync",
                          "--skills=false", "--overwrite"},
                         s.repo.path());
  ASSERT_EQ(overwrite.exitCode, 0);
  EXPECT_NE(overwrite.out.find("✓ Overwrote QUORVEL.md\n"), std::string::npos);
  EXPECT_EQ(s.repo.read("QUORVEL.md"), quorvelMD);
}

// A token login saves a cache without an organization: there is nothing to refresh, and init
// says nothing about it.
TEST(InitE2E, ATokenLoginsCacheIsNotCalledAFailedRefresh) {
  InitSetup s;
  s.home.writeQuorvel("organization", R"({"id":"","projects":[]})");
  auto r = s.run(
      {"--project", "web", "--namespace", "main", "--skip-mcp", "--skip-sync", "--skills=false"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("Failed to refresh organization cache"), std::string::npos)
      << r.out;
}

TEST(InitE2E, FromASubfolder) {
  InitSetup s;
  auto sub = s.repo.mkdir("services/api");
  s.repo.write("CLAUDE.md", "# mine\n"); // at the root: the subfolder has none
  auto r = s.run({"--project", "web", "--namespace", "main", "--skip-mcp", "--skills=false"}, sub);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(s.repo.exists("services/api/QUORVEL.md"));
  EXPECT_TRUE(s.repo.exists("services/api/AGENTS.md"));
  EXPECT_FALSE(s.repo.exists("services/api/.gitignore"));
  EXPECT_EQ(s.repo.read(".gitignore"), gitignoreHead("services/api/"));
  EXPECT_EQ(s.repo.read("CLAUDE.md"), "# mine\n");
  auto body = nlohmann::json::parse(s.svc.requestsTo("POST", "/v1/knowledge/sync").at(0).body);
  EXPECT_EQ(body["files"][0]["source_path"], "QUORVEL.md");
  // The workspace is the repository's.
  EXPECT_FALSE(s.workspaceFile(s.repo.str(), "watch.yaml").empty());
}

TEST(InitE2E, DetectedAgentsGetTheirEntriesAndSkills) {
  InitSetup s;
  s.home.mkdir(".cursor");
  s.home.mkdir(".gemini");
  auto r = s.run({"--project", "web", "--namespace", "main", "--skip-sync"}, s.repo.path());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  expectInOrder(r.out, {"✓ Configured Claude Code", "✓ Configured Cursor",
                        "✓ Configured Gemini CLI", "  Detected targets: claude,cursor,gemini\n"});
  EXPECT_NE(s.home.read(".cursor/mcp.json").find("quorvel"), std::string::npos);
  EXPECT_NE(s.home.read(".gemini/settings.json").find("quorvel"), std::string::npos);
  EXPECT_NE(s.repo.read(".cursor/mcp.json").find("quorvel"), std::string::npos);
  EXPECT_TRUE(s.repo.exists(".cursor") && s.repo.exists(".gemini") && s.repo.exists(".claude"));

  // Each generated file gets its own line: what the user adds later in an agent's folder stays
  // visible to git, what init generated there stays hidden.
  std::vector<std::string> generated;
  for (const char* folder : {".claude", ".cursor", ".gemini"}) {
    for (const auto& e : fs::recursive_directory_iterator(s.repo.path() / folder)) {
      if (e.is_regular_file())
        generated.push_back(e.path().lexically_relative(s.repo.path()).generic_string());
    }
  }
  ASSERT_GE(generated.size(), 3u);
  const std::vector<std::string> users = {".claude/commands/deploy.md", ".cursor/rules/mine.mdc",
                                          ".gemini/commands/review.toml"};
  for (const auto& f : users)
    s.repo.write(f, "mine\n");

  std::vector<std::string> args = {"check-ignore", "-v", "-n", "--"};
  args.insert(args.end(), generated.begin(), generated.end());
  args.insert(args.end(), users.begin(), users.end());
  // One line a path: "source:line:pattern<TAB>path", "::<TAB>path" for a path no line matches.
  std::set<std::string> visible;
  for (const auto& line : base::split(testsupport::git(s.repo.path(), args), "\n")) {
    if (line.starts_with("::\t"))
      visible.insert(line.substr(3));
  }
  EXPECT_EQ(visible, std::set<std::string>(users.begin(), users.end()));
  const std::string gitignore = s.repo.read(".gitignore");
  for (const char* folderLine : {"\n.claude/\n", "\n.cursor/\n", "\n.gemini/\n"})
    EXPECT_EQ(gitignore.find(folderLine), std::string::npos) << gitignore;
}

TEST(InitE2E, EveryRequestGoesToInitsAddress) {
  // The environment names another service; init's own address wins for every request, the
  // skill list included.
  struct Case {
    const char* name;
    bool flag; // --api-url, else ~/.quorvel/api_url
  };
  for (const Case& c : {Case{"--api-url", true}, Case{"api_url file", false}}) {
    SCOPED_TRACE(c.name);
    InitSetup s;
    testsupport::FakeService other;
    std::vector<std::string> args = {"init", "--project", "web", "--namespace", "main"};
    testsupport::CliRunner cli(s.home);
    cli.cwd(s.repo.path()).input("n\n");
    if (c.flag) {
      args.insert(args.end(), {"--api-url", s.svc.url()});
      cli.env("QUORVEL_API_URL", other.url());
    } else {
      s.home.writeQuorvel("api_url", s.svc.url() + "\n");
    }
    auto r = cli.run(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(s.svc.requestsTo("GET", "/v1/skills").size(), 1u);
    EXPECT_EQ(other.requestCount(), 0u);
    // Only an address given on init's command line is pinned into the agents' entries.
    const std::string entry = s.home.read(".claude/settings.json");
    EXPECT_EQ(entry.find("QUORVEL_API_URL") != std::string::npos, c.flag) << entry;
  }
}

TEST(InitE2E, UsersLinksAreWrittenThroughOnlyToARegularFileOfTheRepository) {
  auto warning = [](const std::string& name) {
    return "  Warning: " + name +
           " is a symbolic link that does not lead to a regular file of the repository; left "
           "unchanged\n";
  };
  testsupport::TempDir outside;
  outside.write("notes.md", "outside\n");
  struct Case {
    std::string name, linkAt, pointsTo;
    std::vector<std::string> out; // in this order on standard output
    std::string err;              // on standard error (the skill writer), when not empty
  };
  const std::vector<Case> cases = {
      {"AGENTS.md -> CLAUDE.md",
       "AGENTS.md",
       "CLAUDE.md",
       {"✓ Updated AGENTS.md with Quorvel bootstrap\n",
        "  CLAUDE.md already has Quorvel bootstrap\n"},
       ""},
      // Git does not read a linked .gitignore: the lines go where it does.
      {".gitignore -> .git/config",
       ".gitignore",
       ".git/config",
       {"  Note: .gitignore is a symbolic link, which git does not read; the lines for quorvel's "
        "generated files go to "},
       ""},
      {"CLAUDE.md leading outside",
       "CLAUDE.md",
       (outside / "notes.md").string(),
       {"✓ Created AGENTS.md\n", warning("CLAUDE.md")},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitSetup s;
    s.repo.write("CLAUDE.md", "# mine\n");
    std::filesystem::remove(s.repo / c.linkAt);
    std::filesystem::create_symlink(c.pointsTo, s.repo / c.linkAt);
    const std::string gitConfig = s.repo.read(".git/config");
    auto r = s.run();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    expectInOrder(r.out, c.out);
    // Each link is told once by init's own steps.
    auto count = [](const std::string& text) {
      size_t n = 0;
      for (size_t at = text.find("  Warning: "); at != std::string::npos;
           at = text.find("  Warning: ", at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(count(r.out), static_cast<size_t>(std::count_if(
                                c.out.begin(), c.out.end(),
                                [](const std::string& l) { return l.starts_with("  Warning"); })))
        << r.out;
    EXPECT_EQ(count(r.err), c.err.empty() ? 0u : 1u) << r.err;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(s.repo / c.linkAt));
    EXPECT_EQ(s.repo.read(".git/config"), gitConfig);
    if (c.linkAt == "AGENTS.md") {
      EXPECT_EQ(s.repo.read("CLAUDE.md"), namespacefiles::InjectBootstrapBlock("# mine\n"));
    }
  }
  EXPECT_EQ(outside.read("notes.md"), "outside\n");
}

TEST(InitE2E, ProjectMCPEntriesNeverLeaveTheRepository) {
  // A cloned repository ships a linked agent folder: that agent's entry is left alone with a
  // warning, the other agents' entries are written, and init succeeds.
  testsupport::TempDir outside;
  struct Case {
    std::string name, link, target, writtenElsewhere;
    bool skillFilesBelow; // the agent's skill files would go below the link too
  };
  const std::vector<Case> cases = {
      {".gemini leading outside", ".gemini", outside.str(), ".cursor/mcp.json", false},
      {".cursor leading into .git", ".cursor", ".git", ".gemini/settings.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitSetup s;
    s.home.mkdir(".cursor");
    s.home.mkdir(".gemini");
    std::filesystem::create_symlink(c.target, s.repo / c.link);
    const std::string gitConfig = s.repo.read(".git/config");
    auto r = s.run({"--project", "web", "--namespace", "main", "--skip-sync"}, s.repo.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  Warning: " + c.link +
                         " is a symbolic link that leads outside the repository; left "
                         "unchanged\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Project MCP companion config skipped"), std::string::npos) << r.out;
    // The skill files that would go below the link are left out too, told once.
    const std::string told = "  Warning: " + c.link +
                             " is a symbolic link that leads outside the repository; left "
                             "unchanged\n";
    EXPECT_EQ(r.err.find(told), r.err.rfind(told)) << r.err;
    EXPECT_EQ(r.err.find(told) != std::string::npos, c.skillFilesBelow) << r.err;
    EXPECT_NE(s.repo.read(".mcp.json").find("quorvel"), std::string::npos);
    EXPECT_NE(s.repo.read(c.writtenElsewhere).find("quorvel"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_symlink(s.repo / c.link));
    EXPECT_EQ(s.repo.read(".git/config"), gitConfig);
    EXPECT_FALSE(s.repo.exists(".git/settings.json"));
    EXPECT_FALSE(s.repo.exists(".git/mcp.json"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST(InitE2E, APipeStandingForAGENTSmdIsRefusedNotWaitedOn) {
  InitSetup s;
  ASSERT_EQ(::mkfifo((s.repo / "AGENTS.md").c_str(), 0644), 0);
  testsupport::CliRunner cli(s.home);
  cli.service(s.svc).cwd(s.repo.path()).input("n\n").timeout(std::chrono::seconds(20));
  auto r = cli.run({"init", "--project", "web", "--namespace", "main"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.err.find("Error: failed to check AGENTS.md: read "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("AGENTS.md: not a regular file\n"), std::string::npos) << r.err;
  EXPECT_EQ(std::filesystem::status(s.repo / "AGENTS.md").type(), std::filesystem::file_type::fifo);
}

TEST(InitE2E, Failures) {
  {
    InitSetup s;
    auto r = s.run(
        {"--project", "web", "--namespace", "main", "--skip-mcp", "--skills-targets", " detected"},
        s.repo.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error: failed to parse skills targets: invalid skills target "
                         "\"detected\""),
              std::string::npos)
        << r.err;
  }
  {
    // The upload fails: a warning, and the run goes on.
    InitSetup s;
    s.svc.on("POST", "/v1/knowledge/sync", Answer::of(500));
    auto r = s.run({"--project", "web", "--namespace", "main", "--skip-mcp", "--skills=false"},
                   s.repo.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Warning: Initial sync failed: sync failed: status 500\n"),
              std::string::npos);
  }
  {
    // A QUORVEL.md that is a link is left alone and not uploaded: in a cloned repository it may
    // lead to the environment of the process or to a key.
    InitSetup s;
    testsupport::TempDir outside;
    outside.write("environ", "QUORVEL_API_KEY=s3cret\n");
    std::filesystem::create_symlink(outside / "environ", s.repo / "QUORVEL.md");
    auto r = s.run({"--project", "web", "--namespace", "main", "--skip-mcp", "--skills=false"},
                   s.repo.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\nStarting initial sync...\n  Warning: Initial sync failed: QUORVEL.md "
                         "is a symbolic link; not uploaded\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(s.svc.requestsTo("POST", "/v1/knowledge/sync").empty());
    for (const auto& req : s.svc.requests())
      EXPECT_EQ(req.body.find("s3cret"), std::string::npos) << req.path;
  }
  {
    // A blank answer for the unknown remote's project aborts with both errors.
    InitSetup s;
    auto r = s.run({"--skip-mcp"}, s.repo.path(), "\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error: no project specified; provide one via --project or ensure your "
                         "git remote is linked to a repository in Quorvel\nError: no namespace "
                         "specified;"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Error: initialization aborted — resolve the errors above and retry\n"),
              std::string::npos);
  }
}

} // namespace

// A watch.yaml changed by hand survives a plain init; --overwrite replaces it and keeps the old
// one beside it. A file without a record counts as init's while it holds a language's defaults.
TEST(InitE2E, AHandEditedWatchYamlIsKept) {
  InitSetup s;
  const std::vector<std::string> args = {
      "--project", "web", "--namespace", "main", "--skip-mcp", "--skills=false", "--skip-sync"};
  ASSERT_EQ(s.run(args).exitCode, 0);
  const std::filesystem::path watch = workspacecfg::WatchPath(s.home.path(), s.repo.str());
  const auto rel = watch.lexically_relative(s.home.path());
  const std::string generated = s.home.read(rel);

  std::filesystem::remove(watch.parent_path() / "watch.yaml.sha256");
  auto r = s.run(args);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ Created workspace watch.yaml\n"), std::string::npos) << r.out;

  std::string edited = generated;
  edited.replace(edited.find("batch_size: 50"), 14, "batch_size: 10");
  s.home.write(rel, edited);
  r = s.run(args);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ Kept workspace watch.yaml (changed by hand; 'quorvel init "
                       "--overwrite' replaces it)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(s.home.read(rel), edited);

  std::vector<std::string> overwrite = args;
  overwrite.push_back("--overwrite");
  r = s.run(overwrite);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(s.home.read(rel), generated);
  EXPECT_EQ(s.home.read(std::filesystem::path(rel.string() + ".bak")), edited);
}
