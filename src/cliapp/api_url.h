#pragma once
// The service's API address: the compiled one (environment, then build setting, then a local
// development address) and the effective one, which also honours what the user saved under
// ~/.quorvel. None of these fails; each source falls through to the next.
#include <string>
#include <string_view>

namespace cliapp {

// QUORVEL_API_URL exactly as set when not empty, else the build's buildAPIURL when not empty,
// else "http://localhost:8080".
std::string compiledAPIURL();

// QUORVEL_API_URL trimmed when not blank, else ~/.quorvel/api_url, else api_url of
// ~/.quorvel/config.yaml (both only when the home directory is known), else compiledAPIURL().
std::string effectiveAPIURL();

// The trimmed api_url of home/.quorvel/config.yaml; empty when the home is blank, the file
// cannot be read or does not decode as a mapping with that key.
std::string loadAPIURLFromConfigYAML(std::string_view home);

// The trimmed content of home/.quorvel/<name>; empty when the home is empty or the file
// cannot be read.
std::string loadConfigValue(std::string_view home, std::string_view name);

} // namespace cliapp
