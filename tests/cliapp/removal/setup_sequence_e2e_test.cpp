// The rule behind set-up and removal, on random sequences of what a user does: init, agent
// sessions, mcp install and uninstall, rules remove, notes written into set-up's files, the
// user's own .gitignore lines and servers, a lost record, a renamed folder; then remove all.
// Every byte the user wrote is still there, and nothing of set-up's is (the commit holds none of
// it here) but the .gitignore line of a file kept and named, or the status is 1 and the output
// names what stands.
//
// QUORVEL_SETUP_SEED picks the first seed (printed on failure); QUORVEL_SETUP_RUNS how many
// sequences run (one in CI).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_commands/git_fixture.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/service_ids.h"
#include "support/temp_home.h"

namespace setupsequence {

namespace fs = std::filesystem;
using testsupport::Answer;

using testsupport::kN;
using testsupport::kP;
using testsupport::kR;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// What the user wrote: a text that must stand in a file (relative to the repository) at the end.
struct Mark {
  std::string file;
  std::string text;
};

struct World {
  testsupport::TempHome home;
  testsupport::TempDir outer;
  fs::path repo = outer.mkdir("app");
  testsupport::FakeService svc;
  std::vector<Mark> marks;
  std::string log;

  World() {
    testsupport::serveSetUp(svc);
    home.mkdir(".gemini");
    home.mkdir(".cursor");
    chattest::git(repo, {"init", "-q", "-b", "main"});
    chattest::git(repo, {"remote", "add", "origin", "https://example.test/acme/app.git"});
    writeAll(repo / "src/app.py", "print('hi')\n");
    chattest::git(repo, {"add", "-A"});
    chattest::git(repo, {"commit", "-q", "-m", "app"});
    run({"auth", "login", "--token", "K", "--api-url", svc.url()});
  }

  testsupport::CliResult run(const std::vector<std::string>& args) {
    testsupport::CliRunner cli(home);
    cli.service(svc).cwd(repo).input("y\n").timeout(std::chrono::minutes(3));
    auto r = cli.run(args);
    log += "$ quorvel";
    for (const auto& a : args)
      log += " " + a;
    log += " -> " + std::to_string(r.exitCode) + "\n";
    return r;
  }

  // The user's steps.
  void notesInto(const std::string& file, int n) {
    if (!fs::exists(repo / file))
      return;
    const std::string note = "\n## My notes " + std::to_string(n) + "\n";
    writeAll(repo / file, readAll(repo / file) + note);
    marks.push_back({file, "## My notes " + std::to_string(n) + "\n"});
    log += "  notes into " + file + "\n";
  }
  void ownLine(int n) {
    const std::string line = n % 2 == 0 ? ".mcp.json" : "my-scratch-" + std::to_string(n) + "/";
    std::string text = fs::exists(repo / ".gitignore") ? readAll(repo / ".gitignore") : "";
    if (base::contains(text, "\n" + line + "\n") || text.starts_with(line + "\n"))
      return;
    if (!text.empty() && !text.ends_with('\n'))
      text += "\n";
    writeAll(repo / ".gitignore", text + line + "\n");
    marks.push_back({".gitignore", line + "\n"});
    log += "  own .gitignore line " + line + "\n";
  }
  void ownServer(int n) {
    const fs::path path = repo / ".mcp.json";
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    if (fs::exists(path)) {
      auto parsed = nlohmann::ordered_json::parse(readAll(path), nullptr, false);
      if (!parsed.is_object())
        return;
      doc = parsed;
    }
    const std::string name = "mine-" + std::to_string(n);
    doc["mcpServers"][name] = {{"command", "mine-mcp"}};
    writeAll(path, doc.dump(2) + "\n");
    marks.push_back({".mcp.json", "\"" + name + "\""});
    log += "  own server " + name + "\n";
  }
  void loseRecord() {
    fs::remove_all(home.path() / ".quorvel/workspaces");
    log += "  record lost\n";
  }
  void rename(int n) {
    const fs::path to = outer / ("app-" + std::to_string(n));
    fs::rename(repo, to);
    repo = to;
    log += "  renamed to " + to.filename().string() + "\n";
  }
};

// Set-up's bytes that may still stand in a file after removal.
bool holdsSetUpBytes(const std::string& text) {
  return base::contains(text, "<!-- quorvel:") || base::contains(text, "\"quorvel\"") ||
         base::contains(text, "quorvel mcp serve");
}

void runSequence(unsigned seed) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUORVEL_SETUP_SEED=" + std::to_string(seed) +
               " repeats it)");
  std::mt19937 rng(seed);
  World w;
  const std::vector<std::string> ruleFiles = {"CLAUDE.md", "AGENTS.md", "GEMINI.md",
                                              ".cursor/rules/quorvel.mdc"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  bool setUp = false;
  for (int step = 0; step < 8; ++step) {
    const size_t op = setUp ? pick(10) : 0;
    switch (op) {
    case 0:
      w.run({"init", "--skip-sync", "--project", "web", "--namespace", "main", "--skills=false"});
      setUp = true;
      break;
    case 1:
      w.run({"mcp", "serve"});
      break;
    case 2:
      w.run({"mcp", "install"});
      break;
    case 3:
      w.run({"mcp", "uninstall"});
      break;
    case 4:
      w.run({"rules", "remove"});
      break;
    case 5:
    case 6:
      w.notesInto(ruleFiles[pick(ruleFiles.size())], step);
      break;
    case 7:
      w.ownLine(step);
      break;
    case 8:
      if (pick(2) == 0)
        w.ownServer(step);
      else
        w.loseRecord();
      break;
    default:
      w.rename(step);
      break;
    }
  }
  auto r = w.run({"remove", "all"});
  SCOPED_TRACE(w.log + r.out + r.err);
  ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1);
  for (const auto& m : w.marks) {
    const fs::path at = w.repo / m.file;
    EXPECT_TRUE(fs::exists(at) && base::contains(readAll(at), m.text))
        << m.file << " lost " << m.text;
  }
  // What git sees now is the user's alone: every file it shows holds the user's text.
  const std::string status =
      chattest::git(w.repo, {"status", "--porcelain", "--ignored", "--untracked-files=all"});
  std::istringstream lines(status);
  std::vector<std::string> shown;
  for (std::string line; std::getline(lines, line);) {
    const std::string rel = line.substr(3);
    if (!rel.ends_with('/')) {
      shown.push_back(rel);
      continue;
    }
    for (const auto& e : fs::recursive_directory_iterator(w.repo / rel)) {
      if (e.is_regular_file())
        shown.push_back(fs::relative(e.path(), w.repo).generic_string());
    }
  }
  const std::string said = r.out + r.err;
  for (const auto& rel : shown) {
    if (rel == ".gitignore") {
      // Each line the user's, or one kept for a file kept and named.
      std::istringstream ignore(readAll(w.repo / rel));
      for (std::string l; std::getline(ignore, l);) {
        const bool mine = std::any_of(w.marks.begin(), w.marks.end(), [&](const Mark& m) {
          return m.file == ".gitignore" && m.text == l + "\n";
        });
        EXPECT_TRUE(l.empty() || mine || base::contains(said, "Kept .gitignore line \"" + l + "\""))
            << "line left: " << l;
      }
      continue;
    }
    const bool users =
        std::any_of(w.marks.begin(), w.marks.end(), [&](const Mark& m) { return m.file == rel; });
    const std::string text = readAll(w.repo / rel);
    if (r.exitCode == 1 && base::contains(said, rel))
      continue;
    EXPECT_TRUE(users) << "left: " << rel << "\n" << text;
    if (users) {
      EXPECT_FALSE(holdsSetUpBytes(text)) << rel << "\n" << text;
    }
  }
}

TEST(SetupSequenceE2E, EveryByteTheUserWroteStaysAndNothingOfSetUpsDoes) {
  unsigned seed = 20261217;
  if (const char* s = std::getenv("QUORVEL_SETUP_SEED"))
    seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  int runs = 1;
  if (const char* n = std::getenv("QUORVEL_SETUP_RUNS"))
    runs = std::max(1, std::atoi(n));
  for (int i = 0; i < runs; ++i)
    runSequence(seed + static_cast<unsigned>(i));
}

} // namespace setupsequence
