#include "base/secret_files.h"

#include <algorithm>
#include <array>
#include <utility>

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

template <size_t N>
bool anyEqualsFolded(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(),
                     [s](std::string_view n) { return equalsFolded(s, n); });
}

constexpr std::array<std::string_view, 6> kNamePrefixes = {".env",     "id_rsa",     "id_dsa",
                                                           "id_ecdsa", "id_ed25519", "kubeconfig."};
constexpr std::array<std::string_view, 13> kNameSuffixes = {
    ".env",       ".pem",         ".key",
    ".p12",       ".pfx",         ".jks",
    ".ppk",       ".tfstate",     ".tfstate.backup",
    ".tfvars",    ".tfvars.json", ".keystore",
    ".kubeconfig"};
constexpr std::array<std::string_view, 24> kNames = {
    ".npmrc",      ".pypirc",      ".netrc",         ".git-credentials", ".dev.vars",
    ".pgpass",     ".htpasswd",    ".yarnrc.yml",    "credentials.json", "kubeconfig",
    "secrets.yml", "secrets.yaml", "secrets.json",   "secrets.toml",     ".histfile",
    ".zhistory",   "fish_history", "fish_variables", ".vault-token",     "credentials.tfrc.json",
    ".s3cfg",      "rclone.conf",  "kaggle.json",    ".viminfo"};
// Folders whose whole content is credentials or keys.
constexpr std::array<std::string_view, 7> kFolders = {".ssh",  ".gnupg", ".aws",           ".azure",
                                                      ".kube", ".fly",   ".password-store"};
// Folders below .config whose whole content is a tool's tokens (GitHub, GitLab, Google Cloud,
// DigitalOcean, Helm's registries, the npm tools' stored logins).
constexpr std::array<std::string_view, 6> kConfigFolders = {"gh",    "gcloud", "glab-cli",
                                                            "doctl", "helm",   "configstore"};
// A credential file known by its folder: {folder, name}.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFolderNames = {{
    {".docker", "config.json"},
    {".cargo", "credentials"},
    {".cargo", "credentials.toml"},
    {".gem", "credentials"},
    {".m2", "settings.xml"},
}};
// Environment templates a repository commits.
constexpr std::array<std::string_view, 4> kEnvTemplates = {".env.example", ".env.sample",
                                                           ".env.template", ".env.dist"};

bool secretName(std::string_view name) {
  for (std::string_view p : kNamePrefixes)
    if (startsFolded(name, p))
      return true;
  for (std::string_view s : kNameSuffixes)
    if (endsFolded(name, s))
      return true;
  if (anyEqualsFolded(name, kNames))
    return true;
  // Shell and REPL histories: .bash_history, .python_history, .psql_history ...
  if (name.size() > 1 && name.front() == '.' && endsFolded(name, "_history"))
    return true;
  return startsFolded(name, "client_secret") && endsFolded(name, ".json");
}

// What the path's folders and last element say: whether a folder on the way puts everything
// below it under the rule, and whether the last element's name (in its folder) does.
struct PathVerdict {
  bool byFolder = false;
  bool byName = false;
};

PathVerdict judgePath(std::string_view path) {
  std::string_view previous;  // the folder before the current element
  std::string_view previous2; // the one before that
  bool belowConfig = false;   // a ".config" folder was the element before
  size_t start = 0;
  for (;;) {
    const size_t sep = path.find_first_of("/\\", start);
    const std::string_view element =
        path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (sep == std::string_view::npos) {
      for (const auto& [folder, name] : kFolderNames)
        if (equalsFolded(previous, folder) && equalsFolded(element, name))
          return {false, true};
      // Git's credential store in its XDG place.
      if (equalsFolded(previous2, ".config") && equalsFolded(previous, "git") &&
          equalsFolded(element, "credentials"))
        return {false, true};
      return {false, secretName(element)};
    }
    if (element.starts_with('.') && anyEqualsFolded(element, kFolders))
      return {true, false};
    if (belowConfig && anyEqualsFolded(element, kConfigFolders))
      return {true, false};
    belowConfig = equalsFolded(element, ".config");
    previous2 = previous;
    previous = element;
    start = sep + 1;
  }
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos)
    return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The armour header's words: upper-case letters and digits in words of one blank each
// ("RSA", "OPENSSH", "ENCRYPTED", none at all for PKCS#8).
bool headerWords(std::string_view words) {
  if (words.empty())
    return true;
  if (words.back() != ' ' || words.front() == ' ')
    return false;
  for (size_t i = 0; i < words.size(); ++i) {
    const char c = words[i];
    if (c == ' ') {
      if (i > 0 && words[i - 1] == ' ')
        return false;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// The length of a private-key armour header at the start of `s` ("-----BEGIN ... PRIVATE
// KEY-----" or the PGP block's), or 0.
size_t keyHeaderLength(std::string_view s) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kPGP = "-----BEGIN PGP PRIVATE KEY BLOCK-----";
  constexpr std::string_view kEnd = "PRIVATE KEY-----";
  if (s.starts_with(kPGP))
    return kPGP.size();
  if (!s.starts_with(kBegin))
    return 0;
  const size_t end = s.find(kEnd, kBegin.size());
  if (end == std::string_view::npos || !headerWords(s.substr(kBegin.size(), end - kBegin.size())))
    return 0;
  return end + kEnd.size();
}

// "Proc-Type: 4,ENCRYPTED", "Version: GnuPG v2", "Comment: ...".
bool armourHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos)
    return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool base64Line(std::string_view line) {
  return !line.empty() && std::all_of(line.begin(), line.end(), isBase64Char);
}

// A header on a line of its own, followed by the key's body.
bool armouredKeyAt(std::string_view content, size_t lineStart) {
  size_t lineEnd = content.find('\n', lineStart);
  const std::string_view line = trimmed(content.substr(lineStart, lineEnd - lineStart));
  if (line.empty() || keyHeaderLength(line) != line.size())
    return false;
  while (lineEnd != std::string_view::npos) {
    const size_t next = lineEnd + 1;
    lineEnd = content.find('\n', next);
    const std::string_view body = trimmed(content.substr(next, lineEnd - next));
    if (body.empty() || armourHeaderLine(body))
      continue;
    return base64Line(body);
  }
  return false;
}

// A header inside a string, followed by an escaped line break and the key's body, as a
// service-account file holds it: "-----BEGIN PRIVATE KEY-----\nMIIEvQ...".
bool escapedKeyAt(std::string_view content, size_t at) {
  const size_t header = keyHeaderLength(content.substr(at));
  if (header == 0)
    return false;
  std::string_view rest = content.substr(at + header);
  if (!rest.starts_with("\\n"))
    return false;
  rest.remove_prefix(2);
  // Enough of a body that a placeholder ("\n...\n") is not taken for one.
  constexpr size_t kMinBody = 16;
  size_t n = 0;
  while (n < rest.size() && isBase64Char(rest[n]))
    ++n;
  return n >= kMinBody;
}

} // namespace

bool mayHoldSecrets(std::string_view path) {
  const PathVerdict v = judgePath(path);
  return v.byFolder || v.byName;
}

bool isEnvTemplate(std::string_view path) {
  const PathVerdict v = judgePath(path);
  if (v.byFolder)
    return false;
  const size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  return anyEqualsFolded(name, kEnvTemplates);
}

bool mayHoldSecretContent(std::string_view content) {
  content = content.substr(0, kSecretSniffBytes);
  if (content.starts_with("PuTTY-User-Key-File"))
    return true;
  constexpr std::string_view kBegin = "-----BEGIN";
  for (size_t at = content.find(kBegin); at != std::string_view::npos;
       at = content.find(kBegin, at + kBegin.size())) {
    const size_t lineStart = content.rfind('\n', at) + 1; // npos + 1 is 0
    if (armouredKeyAt(content, lineStart) || escapedKeyAt(content, at))
      return true;
  }
  return false;
}

} // namespace base
