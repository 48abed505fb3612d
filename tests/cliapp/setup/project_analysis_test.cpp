#include "cliapp/setup/project_analysis.h"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_home.h"

namespace {

using Files = std::map<std::string, std::string>;

struct Case {
  const char* name;
  Files files;
  std::vector<std::string> dirs;
  std::string language;
  std::vector<std::string> frameworks;
  std::vector<std::string> dependencies;
  std::string architecture;
  size_t modules = 0;
};

TEST(ProjectAnalysis, Table) {
  const Case cases[] = {
      {"go.mod and package.json are both analysed, in marker order",
       {{"go.mod", "module x\n\nrequire (\n\tgithub.com/gin-gonic/gin v1\n\t// "
                   "github.com/labstack/echo\n\tgithub.com/x/gin-contrib v2\n\tgorm.io/gorm v1\n)\n"
                   "require github.com/gofiber/fiber v2\n"},
        {"package.json", R"({"dependencies":{"react":"1"}})"}},
       {},
       "go, javascript",
       {"gin", "gin", "gorm", "react"},
       {"react"},
       "monolith"},
      {"typescript only as devDependency stays javascript",
       {{"package.json",
         R"({"dependencies":{"next":"1","express":"2"},"devDependencies":{"typescript":"5"}})"}},
       {},
       "javascript",
       {"next.js", "express"},
       {"next", "express"},
       "monolith"},
      {"typescript dependency",
       {{"package.json", R"({"dependencies":{"typescript":"5","vue":"3"}})"}},
       {},
       "typescript",
       {"vue"},
       {"typescript", "vue"},
       "monolith"},
      {"undecodable package.json adds nothing",
       {{"package.json", R"({"dependencies":{"react":1}})"}},
       {},
       "javascript",
       {},
       {},
       "monolith"},
      {"python specifiers",
       {{"requirements.txt", "# comment\nDjango>=1\nflask==2\nfastapi[all]\nrequests~=2.0\n\n"}},
       {},
       "python",
       {"django", "flask"},
       {"Django", "flask", "fastapi[all]", "requests"},
       "monolith"},
      {"Pipfile without requirements.txt adds nothing",
       {{"Pipfile", ""}},
       {"pkg"},
       "python",
       {},
       {},
       "standard-library"},
      {"pyproject.toml alone is python; only requirements.txt is read for dependencies",
       {{"pyproject.toml", "[project]\nname = \"x\"\ndependencies = [\"django>=5\"]\n"}},
       {},
       "python",
       {},
       {},
       "monolith"},
      {"setup.py alone is python",
       {{"setup.py", "from setuptools import setup\nsetup()\n"}},
       {},
       "python",
       {},
       {},
       "monolith"},
      {"setup.cfg alone is python",
       {{"setup.cfg", "[metadata]\nname = x\n"}},
       {},
       "python",
       {},
       {},
       "monolith"},
      {"pyproject.toml with requirements.txt reads the requirements",
       {{"pyproject.toml", "[project]\nname = \"x\"\n"}, {"requirements.txt", "flask==3\n"}},
       {},
       "python",
       {"flask"},
       {"flask"},
       "monolith"},
      {"python markers come before pom.xml",
       {{"pom.xml", "<project/>"}, {"setup.cfg", ""}},
       {},
       "python, java",
       {},
       {},
       "monolith"},
      {"package.json comes before pyproject.toml",
       {{"pyproject.toml", ""}, {"package.json", "{}"}},
       {},
       "javascript, python",
       {},
       {},
       "monolith"},
      {"cargo dependency section ends at the next header",
       {{"Cargo.toml", "[package]\nname = \"x\"\n[dependencies]\ntokio = \"1\"\nserde = \"1\"\n"
                       "[dev-dependencies]\nrocket = \"1\"\n"}},
       {},
       "rust",
       {"tokio"},
       {"tokio", "serde"},
       "monolith"},
      {"four modules under internal",
       {{"go.mod", "module x\n"}},
       {"internal/a", "internal/b", "internal/c", "internal/d"},
       "go",
       {},
       {},
       "modular-monolith",
       4},
      {"clean architecture",
       {{"go.mod", "module x\n"}},
       {"internal/domain", "internal/infrastructure", "cmd/app"},
       "go",
       {},
       {},
       "clean-architecture",
       3},
      {"services", {{"Gemfile", ""}}, {"services/a"}, "ruby", {}, {}, "microservices"},
      {"no marker", {}, {}, "unknown", {}, {}, "monolith"},
      // A C tree with a Cargo.toml for its Rust parts, and a Python package with a Rust
      // extension, are synced for all of their code.
      {"c and rust",
       {{"Makefile", "all:\n"}, {"Cargo.toml", "[package]\nname = \"x\"\n"}},
       {},
       "rust, c",
       {},
       {},
       "monolith"},
      {"python with a rust extension",
       {{"pyproject.toml", ""}, {"Cargo.toml", ""}},
       {},
       "rust, python",
       {},
       {},
       "monolith"},
      {"each c marker", {{"meson.build", ""}, {"configure.ac", ""}}, {}, "c", {}, {}, "monolith"},
      {"typescript in a union",
       {{"package.json", R"({"dependencies":{"typescript":"5"}})"}, {"CMakeLists.txt", ""}},
       {},
       "typescript, c",
       {},
       {"typescript"},
       "monolith"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    for (const auto& [name, content] : c.files)
      dir.write(name, content);
    for (const auto& d : c.dirs)
      dir.mkdir(d);
    auto a = cliapp::analyzeProject(dir.path());
    EXPECT_EQ(a.Language, c.language) << c.name;
    EXPECT_EQ(a.Frameworks, c.frameworks) << c.name;
    EXPECT_EQ(a.Dependencies, c.dependencies) << c.name;
    EXPECT_EQ(a.Architecture, c.architecture) << c.name;
    EXPECT_EQ(a.Modules.size(), c.modules) << c.name;
  }
}

TEST(ProjectAnalysis, GoModulesInOrderWithTypes) {
  testsupport::TempDir dir;
  dir.write("go.mod", "module x\n");
  dir.write("internal/zeta/user_handler.go", "");
  dir.write("internal/zeta/user_service.go", "");
  dir.write("internal/alpha/handler.go", "");
  dir.write("internal/beta/model.go", "");
  dir.write("internal/file.go", ""); // not a module
  dir.mkdir("cmd/tool");
  auto a = cliapp::analyzeProject(dir.path());
  std::vector<cliapp::Module> want = {
      {"alpha", "internal/alpha", "api", ""},
      {"beta", "internal/beta", "domain", ""},
      {"zeta", "internal/zeta", "service", ""},
      {"tool", "cmd/tool", "module", ""},
  };
  EXPECT_EQ(a.Modules, want);
}

} // namespace

// A marker linked to a device is skipped, not read: /dev/zero would never end.
TEST(ProjectAnalysis, MarkerLinkedToADeviceIsSkipped) {
  testsupport::TempDir dir;
  std::filesystem::create_symlink("/dev/zero", dir / "package.json");
  std::filesystem::create_symlink("/dev/zero", dir / "requirements.txt");
  const auto analysis = cliapp::analyzeProject(dir.path());
  EXPECT_EQ(analysis.Language, "javascript, python");
  EXPECT_TRUE(analysis.Dependencies.empty());
}
