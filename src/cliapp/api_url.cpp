#include "cliapp/api_url.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "base/build_config.h"
#include "base/files.h"
#include "base/text.h"

namespace cliapp {
namespace {

const char* const kLocalDevelopmentAPIURL = "http://localhost:8080";

std::filesystem::path accountFile(std::string_view home, std::string_view name) {
  return std::filesystem::path(std::string(home)) / ".quorvel" / std::string(name);
}

} // namespace

std::string compiledAPIURL() {
  if (auto v = base::getEnv("QUORVEL_API_URL"); v && !v->empty())
    return *v;
  if (base::build::kBuildAPIURL[0] != '\0')
    return base::build::kBuildAPIURL;
  return kLocalDevelopmentAPIURL;
}

std::string effectiveAPIURL() {
  if (auto v = base::getEnv("QUORVEL_API_URL")) {
    std::string trimmed = base::trimSpace(*v);
    if (!trimmed.empty())
      return trimmed;
  }
  if (auto home = base::homeDir()) {
    std::string h = home->string();
    if (std::string saved = loadConfigValue(h, "api_url"); !saved.empty())
      return saved;
    if (std::string fromYAML = loadAPIURLFromConfigYAML(h); !fromYAML.empty())
      return fromYAML;
  }
  return compiledAPIURL();
}

std::string loadAPIURLFromConfigYAML(std::string_view home) {
  if (base::trimSpace(home).empty())
    return {};
  auto content = base::readFile(accountFile(home, "config.yaml"));
  if (!content)
    return {};
  try {
    YAML::Node doc = YAML::Load(*content);
    if (!doc.IsMap())
      return {};
    YAML::Node value = doc["api_url"];
    if (!value || !value.IsScalar())
      return {};
    return base::trimSpace(value.Scalar());
  } catch (const std::exception&) {
    return {};
  }
}

std::string loadConfigValue(std::string_view home, std::string_view name) {
  if (home.empty())
    return {};
  auto content = base::readFile(accountFile(home, name));
  if (!content)
    return {};
  return base::trimSpace(*content);
}

} // namespace cliapp
