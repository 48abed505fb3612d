#include "base/secret_files.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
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

bool isASCIISpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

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

constexpr std::string_view kBegin = "-----BEGIN ";

// The length of a private-key armour header at the start of `s` ("-----BEGIN ... PRIVATE
// KEY-----" or the PGP block's), or 0.
size_t keyHeaderLength(std::string_view s) {
  constexpr std::string_view kPGP = "-----BEGIN PGP PRIVATE KEY BLOCK-----";
  constexpr std::string_view kEnd = "PRIVATE KEY-----";
  if (s.starts_with(kPGP))
    return kPGP.size();
  if (!s.starts_with(kBegin))
    return 0;
  // The words are short: a far "PRIVATE KEY-----" belongs to something else.
  const size_t end = s.substr(0, 128).find(kEnd, kBegin.size());
  if (end == std::string_view::npos || !headerWords(s.substr(kBegin.size(), end - kBegin.size())))
    return 0;
  return end + kEnd.size();
}

// "Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC,...", "Version: GnuPG v2", "Comment: ...".
bool armourHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.empty() || !(line[0] >= 'A' && line[0] <= 'Z'))
    return false;
  if (colon + 1 < line.size() && line[colon + 1] != ' ')
    return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// What wraps a line of a key written into code or data: blanks and a byte-order mark, quotes
// (escaped too), the operators and punctuation that join string pieces, a string prefix (b"...",
// r'...'). A run of dots ("...", a placeholder) stays.
bool wrapperAt(std::string_view s, size_t i, bool fromFront) {
  const char c = s[i];
  if (isASCIISpace(c))
    return true;
  switch (c) {
  case '"':
  case '\'':
  case '`':
  case '\\':
  case '+':
  case ',':
  case ';':
  case '(':
  case ')':
    return true;
  case '.': {
    const size_t other = fromFront ? i + 1 : i - 1;
    return !(other < s.size() && s[other] == '.');
  }
  default:
    return false;
  }
}

bool isQuote(char c) {
  return c == '"' || c == '\'' || c == '`';
}

std::string_view unwrapped(std::string_view s) {
  for (;;) {
    if (s.starts_with(kBOM)) {
      s.remove_prefix(kBOM.size());
    } else if (!s.empty() && wrapperAt(s, 0, true)) {
      s.remove_prefix(1);
    } else if (s.size() >= 2 && std::string_view("bBrRuUfF").find(s[0]) != std::string_view::npos &&
               isQuote(s[1])) {
      s.remove_prefix(1); // a string prefix; its quote goes next
    } else {
      break;
    }
  }
  for (;;) {
    if (s.ends_with(kBOM))
      s.remove_suffix(kBOM.size());
    else if (!s.empty() && wrapperAt(s, s.size() - 1, false))
      s.remove_suffix(1);
    else
      break;
  }
  return s;
}

// The end of the line that begins at `pos`: a line feed, or an escaped line break ("\n", "\r",
// also escaped again as in JSON that holds code: "\\n"); `next` is where the next line begins.
size_t lineEnd(std::string_view s, size_t pos, size_t& next) {
  for (size_t i = pos; i < s.size(); ++i) {
    if (s[i] == '\n') {
      next = i + 1;
      return i;
    }
    if (s[i] == '\\') {
      size_t k = i;
      while (k < s.size() && s[k] == '\\')
        ++k;
      if (k < s.size() && (s[k] == 'n' || s[k] == 'r')) {
        next = k + 1;
        return i;
      }
      i = k - 1;
    }
  }
  next = s.size();
  return s.size();
}

// A key's body: at least this many base64 characters in a row, a letter among them (a line of
// "////" or "====" under a heading is none).
constexpr size_t kMinBody = 40;

bool bodyLine(std::string_view line) {
  size_t n = 0;
  bool letter = false;
  while (n < line.size() && isBase64Char(line[n])) {
    const char c = line[n] | 0x20;
    letter = letter || (c >= 'a' && c <= 'z');
    ++n;
  }
  return n >= kMinBody && letter;
}

// A key header at the start of `view`, followed by its body: the rest of the header's line, or
// the first later line that is neither blank nor an armour header line once unwrapped.
bool armouredKeyAt(std::string_view view) {
  const size_t header = keyHeaderLength(view);
  if (header == 0)
    return false;
  const std::string_view rest = view.substr(header);
  bool first = true;
  for (size_t pos = 0; pos < rest.size() || first;) {
    size_t next = 0;
    const size_t end = lineEnd(rest, pos, next);
    const std::string_view line = unwrapped(rest.substr(pos, end - pos));
    if (!line.empty() && (first || !armourHeaderLine(line)))
      return bodyLine(line);
    first = false;
    pos = next;
  }
  return false;
}

// A base64 value from `view` on (blanks between its lines skipped), decoded: at most what the
// look-ahead holds.
std::string decodedBase64(std::string_view view) {
  static constexpr auto kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 26; ++i) {
      v[static_cast<size_t>('A' + i)] = static_cast<int8_t>(i);
      v[static_cast<size_t>('a' + i)] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
      v[static_cast<size_t>('0' + i)] = static_cast<int8_t>(52 + i);
    v['+'] = 62;
    v['/'] = 63;
    return v;
  }();
  std::string out;
  uint32_t group = 0;
  int bits = 0;
  for (char c : view) {
    const int8_t value = kValues[static_cast<unsigned char>(c)];
    if (value < 0) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
        continue;
      break;
    }
    group = (group << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  return out;
}

// "LS0t" is "---" in base64, at a group boundary of the value; the key's "-----BEGIN" holds
// such a group wherever the value puts it.
constexpr std::string_view kEncodedDashes = "LS0t";

// A base64 value that decodes to a key; `view` starts at a group of encoded dashes. At most two
// dashes of the header lie before that group.
bool encodedKeyAt(std::string_view view) {
  const std::string text = "--" + decodedBase64(view);
  const std::string_view t = text;
  for (size_t at = t.find(kBegin); at != std::string_view::npos; at = t.find(kBegin, at + 1)) {
    if (armouredKeyAt(t.substr(at)))
      return true;
  }
  return false;
}

bool puTTYKeyFile(std::string_view content) {
  if (content.starts_with(kBOM))
    content.remove_prefix(kBOM.size());
  return content.starts_with("PuTTY-User-Key-File");
}

// The keys whose header or encoded value starts in [from, to) of `text`, each judged on at most
// kKeyLookahead bytes from its start.
bool keyStartsIn(std::string_view text, size_t from, size_t to) {
  size_t header = text.find(kBegin, from);
  size_t encoded = text.find(kEncodedDashes, from);
  for (;;) {
    const size_t at = std::min(header, encoded);
    if (at >= to || at == std::string_view::npos)
      return false;
    const std::string_view view = text.substr(at, kKeyLookahead);
    if (at == header) {
      if (armouredKeyAt(view))
        return true;
      header = text.find(kBegin, at + 1);
    } else {
      if (encodedKeyAt(view))
        return true;
      encoded = text.find(kEncodedDashes, at + 1);
    }
  }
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
  return puTTYKeyFile(content) || keyStartsIn(content, 0, content.size());
}

bool SecretContentScan::feed(std::string_view piece) {
  if (found_)
    return false;
  pending_.append(piece);
  constexpr size_t kStart = kBOM.size() + std::string_view("PuTTY-User-Key-File").size();
  if (!startJudged_ && pending_.size() >= kStart) {
    startJudged_ = true;
    found_ = puTTYKeyFile(pending_);
  }
  // What starts before the last kKeyLookahead bytes has all the look-ahead it is judged on.
  if (!found_ && pending_.size() > kKeyLookahead) {
    const size_t judged = pending_.size() - kKeyLookahead;
    found_ = keyStartsIn(pending_, 0, judged);
    pending_.erase(0, judged);
  }
  return !found_;
}

bool SecretContentScan::finish() {
  if (!found_) {
    found_ = (!startJudged_ && puTTYKeyFile(pending_)) || keyStartsIn(pending_, 0, pending_.size());
    startJudged_ = true;
    pending_.clear();
  }
  return found_;
}

} // namespace base
