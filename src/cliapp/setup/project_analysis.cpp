/*
 * Guesses the languages of a folder from marker files at its top, then hands one ProjectAnalysis
 * by value through an analyser per language, each reading its manifest for frameworks and
 * dependencies and returning the value updated; the Go analyser also lists module folders. The
 * architecture label is chosen last, from the folder layout and the module count the analysers
 * left. Any file that cannot be read or parsed counts as absent and adds nothing.
 */
#include "cliapp/setup/project_analysis.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.h"
#include "base/text.h"

namespace cliapp {
namespace fs = std::filesystem;

namespace {

// Lines of the file, each trimmed of surrounding whitespace; `*ok` tells whether the file could be
// read, and an unreadable file gives no lines.
std::vector<std::string> fileLines(const fs::path& path, bool* ok) {
  auto text = base::readFile(path);
  *ok = text.has_value();
  if (!text)
    return {};
  std::vector<std::string> lines = base::split(*text, "\n");
  for (auto& line : lines)
    line = base::trimSpace(line);
  return lines;
}

// Entry names of a folder in ascending order; nullopt when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> listDir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::nullopt;
  std::vector<fs::directory_entry> out;
  // An error partway through the listing stops it and keeps the entries read so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    out.push_back(*it);
  }
  // Sorting by name keeps module order independent of the order the file system lists entries in.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return out;
}

bool isRealDirectory(const fs::directory_entry& entry) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is not a real folder; an error
  // reading the entry gives false.
  return entry.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

void append(std::vector<std::string>& list, const std::string& value) {
  list.push_back(value);
}

} // namespace

bool directoryExists(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return st.type() != fs::file_type::not_found;
}

ProjectAnalysis analyzeProject(const fs::path& dir) {
  ProjectAnalysis analysis;
  // Every language whose marker is present counts: a Python package with a Rust extension, or
  // a C project with a Cargo.toml for its Rust parts, is synced for all of its code.
  static const std::pair<const char*, const char*> kMarkers[] = {
      {"go.mod", "go"},        {"package.json", "javascript"},
      {"Cargo.toml", "rust"},  {"requirements.txt", "python"},
      {"Pipfile", "python"},   {"pyproject.toml", "python"},
      {"setup.py", "python"},  {"setup.cfg", "python"},
      {"pom.xml", "java"},     {"build.gradle", "java"},
      {"Gemfile", "ruby"},     {"composer.json", "php"},
      {"CMakeLists.txt", "c"}, {"meson.build", "c"},
      {"configure.ac", "c"},   {"Makefile", "c"},
  };
  std::vector<std::string> languages;
  // Each language is recorded once, in table order, however many of its markers exist:
  // requirements.txt and pyproject.toml together give one "python".
  for (const auto& [marker, language] : kMarkers) {
    std::error_code ec;
    // status follows links, so a marker that is a link to an existing file counts; a status error
    // leaves the marker out.
    const fs::file_status st = fs::status(dir / marker, ec);
    if (!ec && fs::exists(st) &&
        std::find(languages.begin(), languages.end(), language) == languages.end())
      languages.emplace_back(language);
  }
  // Only Go, Rust, Python and JavaScript have analysers; java, ruby, php and c are only recorded
  // as languages.
  for (const std::string& language : languages) {
    if (language == "go")
      analysis = analyzeGoProject(dir, std::move(analysis));
    else if (language == "rust")
      analysis = analyzeRustProject(dir, std::move(analysis));
    else if (language == "python")
      analysis = analyzePythonProject(dir, std::move(analysis));
    else if (language == "javascript") {
      // The analyser tells TypeScript apart through the language it leaves behind.
      analysis.Language = language;
      analysis = analyzeJSProject(dir, std::move(analysis));
      // The entry is what the analyser left in Language: "typescript" when package.json's
      // dependencies list typescript, else "javascript".
      analysis.Languages.push_back(analysis.Language);
      continue;
    }
    analysis.Languages.push_back(language);
  }
  // Language is rebuilt from the entries, replacing what the JavaScript step set: go.mod plus a
  // package.json depending on typescript gives "go, typescript".
  analysis.Language = languages.empty() ? "unknown" : base::join(analysis.Languages, ", ");
  // Runs after every analyser because the modular-monolith rule counts the modules they found.
  analysis.Architecture = detectArchitecture(dir, analysis);
  return analysis;
}

ProjectAnalysis analyzeGoProject(const fs::path& dir, ProjectAnalysis analysis) {
  bool ok = false;
  std::vector<std::string> lines = fileLines(dir / "go.mod", &ok);
  bool inRequire = false;
  for (const auto& line : lines) {
    // Only parenthesised require blocks are read; a one-line `require path version` never starts
    // with "require (" and is skipped.
    if (base::hasPrefix(line, "require (")) {
      inRequire = true;
      continue;
    }
    if (!inRequire)
      continue;
    if (line == ")") {
      inRequire = false;
      continue;
    }
    if (line.empty() || base::hasPrefix(line, "//"))
      continue;
    std::vector<std::string> f = base::fields(line);
    if (f.empty())
      continue;
    // The module path in the first field is matched by substring, so "gorm.io/gorm" adds "gorm",
    // and a path holding several words adds each of them.
    for (const char* word : {"gin", "echo", "fiber", "gorm"}) {
      if (base::contains(f[0], word))
        append(analysis.Frameworks, word);
    }
  }

  // Each real subfolder of these four parents becomes a module named after the folder, with its
  // path relative to `dir` such as "internal/auth" and an empty description; a missing parent is
  // skipped.
  for (const char* parent : {"internal", "pkg", "services", "cmd"}) {
    auto entries = listDir(dir / parent);
    if (!entries)
      continue;
    for (const auto& entry : *entries) {
      if (!isRealDirectory(entry))
        continue;
      const std::string name = entry.path().filename().string();
      analysis.Modules.push_back(
          Module{name, (fs::path(parent) / name).string(), detectModuleType(entry.path()), ""});
    }
  }
  return analysis;
}

ProjectAnalysis analyzeJSProject(const fs::path& dir, ProjectAnalysis analysis) {
  auto text = base::readFile(dir / "package.json");
  if (!text)
    return analysis;
  // Parsing without exceptions yields a discarded value for bad JSON instead of throwing, so a
  // broken package.json leaves the analysis as it came.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return analysis;
  // Both members must be name-to-version objects (or absent) before anything counts.
  auto decodes = [&doc](const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null())
      return true;
    if (!it->is_object())
      return false;
    // Version values may be strings or null; any other value makes the whole member fail the
    // check.
    return std::all_of(it->begin(), it->end(),
                       [](const auto& v) { return v.is_string() || v.is_null(); });
  };
  if (!decodes("dependencies") || !decodes("devDependencies"))
    return analysis;
  auto deps = doc.find("dependencies");
  if (deps == doc.end() || deps->is_null())
    return analysis;
  // ordered_json keeps the file's order, so Dependencies and Frameworks follow package.json;
  // devDependencies are checked above but their names are never read.
  for (const auto& [name, version] : deps->items()) {
    append(analysis.Dependencies, name);
    if (name == "react" || name == "vue" || name == "express")
      append(analysis.Frameworks, name);
    else if (name == "next")
      append(analysis.Frameworks, "next.js");
    else if (name == "typescript")
      analysis.Language = "typescript";
  }
  return analysis;
}

ProjectAnalysis analyzePythonProject(const fs::path& dir, ProjectAnalysis analysis) {
  bool ok = false;
  // Only requirements.txt is read, also when the marker found was Pipfile, pyproject.toml or a
  // setup file; without it nothing is added.
  std::vector<std::string> lines = fileLines(dir / "requirements.txt", &ok);
  auto before = [](const std::string& s, std::string_view sep) {
    size_t at = s.find(sep);
    return at == std::string::npos ? s : s.substr(0, at);
  };
  for (const auto& line : lines) {
    if (line.empty() || base::hasPrefix(line, "#"))
      continue;
    // The name is cut at the first "==", then ">=", then "~=": "Django>=4.2" gives "Django",
    // recorded as written and reported as framework "django". Other specifiers stay in the name.
    std::string name = base::trimSpace(before(before(before(line, "=="), ">="), "~="));
    if (name.empty())
      continue;
    append(analysis.Dependencies, name);
    if (name == "django" || name == "Django")
      append(analysis.Frameworks, "django");
    else if (name == "flask" || name == "Flask")
      append(analysis.Frameworks, "flask");
    else if (name == "fastapi" || name == "FastAPI")
      append(analysis.Frameworks, "fastapi");
  }
  return analysis;
}

ProjectAnalysis analyzeRustProject(const fs::path& dir, ProjectAnalysis analysis) {
  bool ok = false;
  std::vector<std::string> lines = fileLines(dir / "Cargo.toml", &ok);
  bool inDeps = false;
  for (const auto& line : lines) {
    // Names come only from `name = ...` lines of the [dependencies] table; any other header,
    // [dev-dependencies] and [dependencies.foo] included, ends it.
    if (base::hasPrefix(line, "[dependencies]")) {
      inDeps = true;
      continue;
    }
    if (base::hasPrefix(line, "[")) {
      inDeps = false;
      continue;
    }
    size_t eq = line.find('=');
    if (!inDeps || eq == std::string::npos)
      continue;
    std::string name = base::trimSpace(line.substr(0, eq));
    append(analysis.Dependencies, name);
    if (name == "actix-web" || name == "rocket" || name == "tokio")
      append(analysis.Frameworks, name);
  }
  return analysis;
}

// Matches the names of the folder's direct entries by substring: any "handler" or "controller"
// gives "service" when an entry also holds "service", else "api"; failing that, "model" or
// "entity" gives "domain". Entries handlers.go and user_service.go give "service"; an unlistable
// folder or no match gives "module".
std::string detectModuleType(const fs::path& dir) {
  auto entries = listDir(dir);
  if (!entries)
    return "module";
  auto anyName = [&entries](std::initializer_list<const char*> words) {
    for (const auto& entry : *entries) {
      const std::string name = entry.path().filename().string();
      for (const char* w : words) {
        if (base::contains(name, w))
          return true;
      }
    }
    return false;
  };
  if (anyName({"handler", "controller"}))
    return anyName({"service"}) ? "service" : "api";
  if (anyName({"model", "entity"}))
    return "domain";
  return "module";
}

// The first rule that holds wins, so internal/domain, internal/infrastructure and cmd together
// mean clean-architecture even beside a services folder. Because directoryExists accepts plain
// files, a file named pkg also gives standard-library.
std::string detectArchitecture(const fs::path& dir, const ProjectAnalysis& analysis) {
  if (directoryExists(dir / "internal") && directoryExists(dir / "cmd") &&
      directoryExists(dir / "internal" / "domain") &&
      directoryExists(dir / "internal" / "infrastructure"))
    return "clean-architecture";
  if (directoryExists(dir / "services"))
    return "microservices";
  // The module count covers subfolders of all four parents the Go analyser lists, not only
  // internal.
  if (directoryExists(dir / "internal") && analysis.Modules.size() > 3)
    return "modular-monolith";
  if (directoryExists(dir / "pkg"))
    return "standard-library";
  return "monolith";
}

} // namespace cliapp
