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

// The length of an XML character reference to a line break at `i` ("&#10;", "&#xA;", "&#13;",
// "&#x0d;" ...), or 0.
size_t lineBreakEntity(std::string_view s, size_t i) {
  if (!s.substr(i).starts_with("&#"))
    return 0;
  size_t k = i + 2;
  const bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
  k += hex ? 1 : 0;
  unsigned value = 0;
  const size_t digits = k;
  for (; k < s.size() && k - digits < 8; ++k) {
    const char c = lowerASCII(s[k]);
    if (c >= '0' && c <= '9')
      value = value * (hex ? 16 : 10) + static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      value = value * 16 + static_cast<unsigned>(c - 'a' + 10);
    else
      break;
  }
  if (k == digits || k >= s.size() || s[k] != ';' || (value != 10 && value != 13))
    return 0;
  return k + 1 - i;
}

// The end of the line that begins at `pos`: a line feed, an escaped line break ("\n", "\r",
// also escaped again as in JSON that holds code: "\\n") or one written as an XML character
// reference ("&#10;"); `next` is where the next line begins. No more than `limit` bytes of the
// line are looked at: past them the line has no end (npos).
size_t lineEnd(std::string_view s, size_t pos, size_t& next, size_t limit = SIZE_MAX) {
  const size_t stop = limit >= s.size() - pos ? s.size() : pos + limit;
  for (size_t i = pos; i < stop; ++i) {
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
    } else if (s[i] == '&') {
      if (const size_t n = lineBreakEntity(s, i); n > 0) {
        next = i + n;
        return i;
      }
    }
  }
  next = s.size();
  return stop == s.size() ? s.size() : std::string_view::npos;
}

// A key's body: at least this many base64 characters in a row, a letter among them (a line of
// "////" or "====" under a heading is none).
constexpr size_t kMinBody = 40;

// The length of the run of base64 characters at the start of `s`, and what it holds.
struct base64Run {
  size_t length = 0;
  bool lower = false;
  bool upper = false;
};

base64Run runAt(std::string_view s) {
  base64Run run;
  for (; run.length < s.size() && isBase64Char(s[run.length]); ++run.length) {
    const char c = s[run.length];
    run.lower = run.lower || (c >= 'a' && c <= 'z');
    run.upper = run.upper || (c >= 'A' && c <= 'Z');
  }
  return run;
}

bool bodyLine(std::string_view line) {
  const base64Run run = runAt(line);
  return run.length >= kMinBody && (run.lower || run.upper);
}

// What a look at a possible key says: a key, none, or not enough text to tell.
enum class judged { no, yes, open };

// The longest prefix a command or a list puts before each line of a key's body.
constexpr size_t kMaxBodyPrefix = 48;
// The longest line of a body written behind such a prefix that is looked at.
constexpr size_t kMaxPrefixedLine = 512;

// A body written line by line behind a short prefix that every line repeats (`echo "…" >>
// key.pem`, a Dockerfile's `RUN echo "…" && \`, a list's `  - "…"`): the line at `pos` is the
// prefix, then at least kMinBody base64 characters with both letter cases (a path or a word
// has not); the next line that is not blank has the same prefix, then more of the body or the
// key's "-----END".
judged prefixedBody(std::string_view rest, size_t pos) {
  size_t next = 0;
  const size_t end = lineEnd(rest, pos, next, kMaxPrefixedLine);
  if (end == std::string_view::npos)
    return judged::no;
  const std::string_view line = rest.substr(pos, end - pos);
  size_t prefix = 0;
  while (prefix < line.size() && isASCIISpace(line[prefix]))
    ++prefix;
  for (; prefix < line.size() && prefix <= kMaxBodyPrefix; ++prefix) {
    if (prefix > 0 && isBase64Char(line[prefix - 1]))
      continue; // a run starts after a character that is none
    const base64Run run = runAt(line.substr(prefix));
    if (run.length >= kMinBody && run.lower && run.upper)
      break;
  }
  if (prefix >= line.size() || prefix > kMaxBodyPrefix)
    return end == rest.size() ? judged::open : judged::no;
  for (pos = next; pos < rest.size(); pos = next) {
    const size_t e = lineEnd(rest, pos, next, kMaxPrefixedLine);
    const bool cut = e == rest.size(); // by the end of what is looked at
    const std::string_view following = rest.substr(pos, e == std::string_view::npos ? 0 : e - pos);
    if (e != std::string_view::npos && unwrapped(following).empty()) {
      if (cut)
        return judged::open;
      continue;
    }
    const std::string_view after =
        following.starts_with(line.substr(0, prefix)) ? following.substr(prefix) : "";
    if (after.starts_with("-----END ") || runAt(after).length >= 4)
      return judged::yes;
    return cut ? judged::open : judged::no;
  }
  return judged::open;
}

// The longest rest of a header's line that is looked at for a command around it.
constexpr size_t kMaxHeaderLineRest = 256;

// A key header at the start of `view`, followed by its body: the rest of the header's line, or
// the first later line that is neither blank nor an armour header line once unwrapped, or
// lines behind a common prefix (prefixedBody) after a header that a command wraps. A line cut
// by the end of `view` leaves the verdict open.
judged armouredKeyAt(std::string_view view) {
  const size_t header = keyHeaderLength(view);
  if (header == 0)
    return judged::no;
  const std::string_view rest = view.substr(header);
  size_t next = 0;
  const size_t end = lineEnd(rest, 0, next, kMaxHeaderLineRest);
  if (end == std::string_view::npos) // a long line: its body is on it, or it is no key
    return bodyLine(unwrapped(rest.substr(0, kMaxHeaderLineRest))) ? judged::yes : judged::no;
  if (const std::string_view own = unwrapped(rest.substr(0, end)); !own.empty()) {
    if (bodyLine(own))
      return judged::yes;
    return end == rest.size() ? judged::open : prefixedBody(rest, next);
  }
  for (size_t pos = next; pos < rest.size(); pos = next) {
    const size_t e = lineEnd(rest, pos, next);
    const std::string_view line = unwrapped(rest.substr(pos, e - pos));
    if (line.empty() || armourHeaderLine(line))
      continue;
    if (bodyLine(line))
      return judged::yes;
    const judged prefixed = prefixedBody(rest, pos);
    return prefixed == judged::no && e == rest.size() ? judged::open : prefixed;
  }
  return judged::open;
}

// Decoded text is judged on a first window of this many encoded bytes, and on the whole
// look-ahead only when that window could not tell: a run of encoded headers costs a window
// each, not the look-ahead each.
constexpr size_t kDecodeWindow = 1024;

// `decode` turns encoded text into the text it stands for.
template <class Decode>
bool decodedKeyAt(std::string_view view, std::string_view before, Decode decode) {
  for (size_t window = kDecodeWindow;; window = view.size()) {
    const std::string text = std::string(before) + decode(view.substr(0, window));
    const judged j = armouredKeyAt(text);
    if (j != judged::open || window >= view.size())
      return j == judged::yes;
  }
}

// A base64 value, blanks between its lines skipped, decoded up to its first other character.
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

// "LS0t" is "---" in base64. The header's "-----BEGIN " holds such a group wherever the value
// puts it, and the two groups after it tell where: "--B" "EGI", "BEG" "IN " or "-BE" "GIN",
// with that many of the header's dashes in the group before.
constexpr std::string_view kEncodedDashes = "LS0t";
struct encodedAlignment {
  std::string_view next;
  std::string_view dashesBefore;
};
constexpr std::array<encodedAlignment, 3> kAlignments = {
    {{"LS1CRUdJ", ""}, {"QkVHSU4g", "--"}, {"LUJFR0lO", "-"}}};

// A base64 value that decodes to a key; `view` starts at a group of encoded dashes. Only a group
// that the encoded header follows is decoded.
bool encodedKeyAt(std::string_view view) {
  char next[8];
  size_t n = 0;
  size_t blanks = 0;
  for (size_t i = kEncodedDashes.size(); i < view.size() && n < sizeof next; ++i) {
    const char c = view[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (++blanks > 16)
        return false;
    } else if (isBase64Char(c)) {
      next[n++] = c;
    } else {
      return false;
    }
  }
  const std::string_view got(next, n);
  for (const encodedAlignment& a : kAlignments)
    if (got == a.next)
      return decodedKeyAt(view, a.dashesBefore, decodedBase64);
  return false;
}

int hexValue(char c) {
  c = lowerASCII(c);
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Percent-encoded text ("%20", "%0A", "%2B") decoded.
std::string decodedPercent(std::string_view view) {
  std::string out;
  out.reserve(view.size());
  for (size_t i = 0; i < view.size(); ++i) {
    const int hi = view[i] == '%' && i + 2 < view.size() ? hexValue(view[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(view[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(view[i]);
    }
  }
  return out;
}

constexpr std::string_view kDashesBegin = "-----BEGIN";

// A key whose header starts `view`: written plainly, or percent-encoded ("%20" between the
// header's words, "%0A" for its line breaks).
bool headerKeyAt(std::string_view view) {
  const std::string_view after = view.substr(kDashesBegin.size());
  if (after.starts_with("%20"))
    return decodedKeyAt(view, "", decodedPercent);
  const size_t header = keyHeaderLength(view);
  if (header == 0)
    return false;
  const std::string_view rest = view.substr(header);
  if (rest.size() >= 3 && rest[0] == '%' && rest[1] == '0' &&
      (lowerASCII(rest[2]) == 'a' || lowerASCII(rest[2]) == 'd'))
    return decodedKeyAt(view, "", decodedPercent);
  return armouredKeyAt(view) == judged::yes;
}

bool puTTYKeyFile(std::string_view content) {
  if (content.starts_with(kBOM))
    content.remove_prefix(kBOM.size());
  return content.starts_with("PuTTY-User-Key-File");
}

// Where `needle` first starts in [from, to) of `text`, or npos; nothing past what such a start
// needs is read, so that judging a stream piece by piece costs each byte once.
size_t findStart(std::string_view text, std::string_view needle, size_t from, size_t to) {
  const size_t end = std::min(text.size(), to + needle.size() - 1);
  return from >= end ? std::string_view::npos : text.substr(0, end).find(needle, from);
}

// The keys whose header or encoded value starts in [from, to) of `text`, each judged on at most
// kKeyLookahead bytes from its start.
bool keyStartsIn(std::string_view text, size_t from, size_t to) {
  size_t header = findStart(text, kDashesBegin, from, to);
  size_t encoded = findStart(text, kEncodedDashes, from, to);
  for (;;) {
    const size_t at = std::min(header, encoded);
    if (at == std::string_view::npos)
      return false;
    const std::string_view view = text.substr(at, kKeyLookahead);
    if (at == header) {
      if (headerKeyAt(view))
        return true;
      header = findStart(text, kDashesBegin, at + 1, to);
    } else {
      if (encodedKeyAt(view))
        return true;
      encoded = findStart(text, kEncodedDashes, at + 1, to);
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

bool mayHoldSecretContent(std::string_view content,
                          const std::function<void(std::string_view)>& alongside) {
  if (puTTYKeyFile(content))
    return true;
  // Pieces that stay in the first-level cache between the two uses.
  constexpr size_t kPiece = size_t{16} << 10;
  for (size_t at = 0; at < content.size(); at += kPiece) {
    const size_t to = std::min(content.size(), at + kPiece);
    alongside(content.substr(at, to - at));
    if (keyStartsIn(content, at, to))
      return true;
  }
  return false;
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
  if (!found_ && pending_.size() > judged_ + kKeyLookahead) {
    const size_t upTo = pending_.size() - kKeyLookahead;
    found_ = keyStartsIn(pending_, judged_, upTo);
    judged_ = upTo;
    // Judged bytes go once they outweigh the look-ahead: small pieces cost no more per byte.
    if (judged_ > kKeyLookahead) {
      pending_.erase(0, judged_);
      judged_ = 0;
    }
  }
  return !found_;
}

bool SecretContentScan::finish() {
  if (!found_) {
    found_ = (!startJudged_ && puTTYKeyFile(pending_)) ||
             keyStartsIn(pending_, judged_, pending_.size());
    startJudged_ = true;
    pending_.clear();
    judged_ = 0;
  }
  return found_;
}

} // namespace base
