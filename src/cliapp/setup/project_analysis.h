#pragma once
// A quick look at the folder init runs in: its languages (which pick the sync patterns of
// watch.yaml), frameworks, modules and external dependencies. Only reads; never fails.
#include <filesystem>
#include <string>
#include <vector>

namespace cliapp {

struct Module {
  std::string Name;
  std::string Path; // relative to the analysed folder
  std::string Type; // "service", "api", "domain" or "module"
  std::string Description;

  bool operator==(const Module&) const = default;
};

struct ProjectAnalysis {
  // Every language whose marker is present, in the order of the marker table, joined by ", "
  // ("c, rust"); "unknown" without any. Languages holds them one by one.
  std::string Language = "unknown";
  std::vector<std::string> Languages;
  std::vector<std::string> Frameworks; // in the order found; repeats kept
  std::string Architecture = "unknown";
  std::vector<Module> Modules;
  std::vector<std::string> Dependencies;
};

ProjectAnalysis analyzeProject(const std::filesystem::path& dir);

ProjectAnalysis analyzeGoProject(const std::filesystem::path& dir, ProjectAnalysis analysis);
ProjectAnalysis analyzeJSProject(const std::filesystem::path& dir, ProjectAnalysis analysis);
ProjectAnalysis analyzePythonProject(const std::filesystem::path& dir, ProjectAnalysis analysis);
ProjectAnalysis analyzeRustProject(const std::filesystem::path& dir, ProjectAnalysis analysis);

std::string detectModuleType(const std::filesystem::path& dir);
std::string detectArchitecture(const std::filesystem::path& dir, const ProjectAnalysis& analysis);
// Anything but "does not exist" counts as existing (a plain file too).
bool directoryExists(const std::filesystem::path& path);

} // namespace cliapp
