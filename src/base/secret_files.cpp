#include "base/secret_files.h"

#include <algorithm>
#include <array>

namespace base {

namespace {

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `lower` is written in lower case; bytes other than ASCII letters compare as they are.
bool equalsFolded(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && std::equal(s.begin(), s.end(), lower.begin(),
                                                [](char a, char b) { return lowerASCII(a) == b; });
}

bool startsFolded(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && equalsFolded(s.substr(0, lower.size()), lower);
}

bool endsFolded(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && equalsFolded(s.substr(s.size() - lower.size()), lower);
}

constexpr std::array<std::string_view, 5> kNamePrefixes = {".env", "id_rsa", "id_dsa", "id_ecdsa",
                                                           "id_ed25519"};
constexpr std::array<std::string_view, 12> kNameSuffixes = {
    ".env",    ".pem",         ".key",
    ".p12",    ".pfx",         ".jks",
    ".ppk",    ".tfstate",     ".tfstate.backup",
    ".tfvars", ".tfvars.json", ".keystore"};
constexpr std::array<std::string_view, 15> kNames = {
    ".npmrc",      ".pypirc",      ".netrc",       ".git-credentials", ".dev.vars",
    ".pgpass",     ".htpasswd",    ".yarnrc.yml",  "credentials.json", "kubeconfig",
    "secrets.yml", "secrets.yaml", "secrets.json", "secrets.toml",     ".histfile"};
// Folders whose whole content is credentials or keys.
constexpr std::array<std::string_view, 6> kFolders = {".ssh",   ".gnupg", ".aws",
                                                      ".azure", ".kube",  ".password-store"};

bool secretName(std::string_view name) {
  for (std::string_view p : kNamePrefixes)
    if (startsFolded(name, p))
      return true;
  for (std::string_view s : kNameSuffixes)
    if (endsFolded(name, s))
      return true;
  for (std::string_view n : kNames)
    if (equalsFolded(name, n))
      return true;
  // Shell and REPL histories: .bash_history, .python_history, .psql_history ...
  if (name.size() > 1 && name.front() == '.' && endsFolded(name, "_history"))
    return true;
  return startsFolded(name, "client_secret") && endsFolded(name, ".json");
}

} // namespace

bool mayHoldSecrets(std::string_view path) {
  std::string_view previous; // the folder before the current element
  bool belowConfig = false;  // a ".config" folder was the element before
  size_t start = 0;
  for (;;) {
    const size_t sep = path.find_first_of("/\\", start);
    const std::string_view element =
        path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (sep == std::string_view::npos) {
      if (equalsFolded(previous, ".docker") && equalsFolded(element, "config.json"))
        return true;
      return secretName(element);
    }
    if (element.starts_with('.')) { // every such folder's name does
      for (std::string_view f : kFolders)
        if (equalsFolded(element, f))
          return true;
    }
    // Anything below .config/gh or .config/gcloud (the GitHub and Google Cloud CLIs' tokens).
    if (belowConfig && (equalsFolded(element, "gh") || equalsFolded(element, "gcloud")))
      return true;
    belowConfig = equalsFolded(element, ".config");
    previous = element;
    start = sep + 1;
  }
}

bool mayHoldSecretContent(std::string_view content) {
  content = content.substr(0, kSecretSniffBytes);
  if (content.starts_with("PuTTY-User-Key-File"))
    return true;
  constexpr std::string_view kBegin = "-----BEGIN";
  for (size_t at = content.find(kBegin); at != std::string_view::npos;
       at = content.find(kBegin, at + kBegin.size())) {
    const size_t lineStart = content.rfind('\n', at) + 1; // npos + 1 is 0
    const size_t lineEnd = content.find('\n', at);
    const std::string_view line = content.substr(lineStart, lineEnd - lineStart);
    if (line.find("PRIVATE KEY") != std::string_view::npos)
      return true;
  }
  return false;
}

} // namespace base
