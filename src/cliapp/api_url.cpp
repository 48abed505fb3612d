#include "cliapp/api_url.h"

#include "base/build_config.h"
#include "base/files.h"
#include "base/text.h"
#include "userconfig/userconfig.h"

namespace cliapp {

std::string compiledAPIURL() {
  if (auto v = base::getEnv("QUORVEL_API_URL"); v && !v->empty())
    return *v;
  return base::build::kDefaultAPIURL;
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
  // Only api_url matters here: a file that is no YAML mapping has none, and a key elsewhere in
  // the file that does not decode does not hide it.
  auto file = userconfig::Read(std::string(home));
  if (!file)
    return {};
  return base::trimSpace(file->values.APIURL);
}

std::string loadConfigValue(std::string_view home, std::string_view name) {
  if (home.empty())
    return {};
  auto content = base::readFile(base::accountDir(std::string(home)) / std::string(name));
  if (!content)
    return {};
  return base::trimSpace(*content);
}

} // namespace cliapp
