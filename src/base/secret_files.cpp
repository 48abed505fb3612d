#include "base/secret_files.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/secret_decode.h"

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

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool puTTYKeyFile(std::string_view content) {
  if (content.starts_with(kBOM))
    content.remove_prefix(kBOM.size());
  return content.starts_with("PuTTY-User-Key-File");
}

// UTF-16 code units as the content check reads them: ASCII as itself, a byte-order mark left out,
// anything else as one byte no key holds. `odd` carries a unit's first byte between pieces.
void decodeUTF16(std::string_view bytes, bool little, std::string& odd, std::string& out) {
  auto unit = [&out, little](unsigned char a, unsigned char b) {
    const unsigned u = little ? (a | (unsigned{b} << 8)) : ((unsigned{a} << 8) | b);
    if (u == 0xFEFF)
      return;
    out += u < 0x80 ? static_cast<char>(u) : '\x80';
  };
  size_t at = 0;
  if (!odd.empty() && !bytes.empty()) {
    unit(static_cast<unsigned char>(odd[0]), static_cast<unsigned char>(bytes[0]));
    odd.clear();
    at = 1;
  }
  for (; at + 1 < bytes.size(); at += 2)
    unit(static_cast<unsigned char>(bytes[at]), static_cast<unsigned char>(bytes[at + 1]));
  if (at < bytes.size())
    odd.assign(1, bytes[at]);
}

} // namespace

TextForm textFormOf(std::string_view head) {
  head = head.substr(0, kTextSniffBytes);
  if (head.starts_with("\xFF\xFE"))
    return TextForm::utf16le;
  if (head.starts_with("\xFE\xFF"))
    return TextForm::utf16be;
  if (head.find('\0') == std::string_view::npos)
    return TextForm::text;
  // ASCII with a NUL byte beside each character: nine pairs in ten, on the same side.
  size_t little = 0;
  size_t big = 0;
  const size_t pairs = head.size() / 2;
  for (size_t i = 0; i + 1 < head.size(); i += 2) {
    const auto a = static_cast<unsigned char>(head[i]);
    const auto b = static_cast<unsigned char>(head[i + 1]);
    little += a != 0 && a < 0x80 && b == 0 ? 1 : 0;
    big += b != 0 && b < 0x80 && a == 0 ? 1 : 0;
  }
  if (pairs > 0 && little * 10 >= pairs * 9)
    return TextForm::utf16le;
  if (pairs > 0 && big * 10 >= pairs * 9)
    return TextForm::utf16be;
  return TextForm::binary;
}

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
  return mayHoldSecretContent(content, nullptr);
}

bool mayHoldSecretContent(std::string_view content,
                          const std::function<void(std::string_view)>& alongside) {
  if (const TextForm form = textFormOf(content);
      form == TextForm::utf16le || form == TextForm::utf16be) {
    if (alongside)
      alongside(content);
    std::string odd;
    std::string text;
    decodeUTF16(content, form == TextForm::utf16le, odd, text);
    return mayHoldSecretContent(text, nullptr);
  }
  if (puTTYKeyFile(content))
    return true;
  // Blocks that stay in the first-level cache between the two uses.
  using secrets::ContentJudge;
  ContentJudge judge;
  for (size_t at = 0; at < content.size(); at += ContentJudge::kBlock) {
    const size_t to = std::min(content.size(), at + ContentJudge::kBlock);
    if (alongside)
      alongside(content.substr(at, to - at));
    if (judge.block(content, 0, at, to))
      return true;
  }
  return judge.end(content.size());
}

SecretContentScan::SecretContentScan() : judge_(std::make_unique<secrets::ContentJudge>()) {}
SecretContentScan::~SecretContentScan() = default;
SecretContentScan::SecretContentScan(SecretContentScan&&) noexcept = default;
SecretContentScan& SecretContentScan::operator=(SecretContentScan&&) noexcept = default;

bool SecretContentScan::feed(std::string_view piece) {
  if (found_)
    return false;
  if (!formKnown_) {
    // The form is known once the start a form is told by has come.
    head_.append(piece);
    if (head_.size() < kTextSniffBytes)
      return true;
    formKnown_ = true;
    form_ = textFormOf(head_);
    piece = head_;
  }
  if (form_ == TextForm::utf16le || form_ == TextForm::utf16be) {
    std::string text;
    decodeUTF16(piece, form_ == TextForm::utf16le, units_, text);
    if (!decoded_)
      decoded_ = std::make_unique<SecretContentScan>();
    found_ = !decoded_->feed(text);
  } else {
    feedText(piece);
  }
  head_.clear();
  return !found_;
}

void SecretContentScan::feedText(std::string_view piece) {
  using secrets::ContentJudge;
  pending_.append(piece);
  constexpr size_t kStart = kBOM.size() + std::string_view("PuTTY-User-Key-File").size();
  if (!startJudged_ && pending_.size() >= kStart) {
    startJudged_ = true;
    found_ = puTTYKeyFile(pending_);
  }
  // A block is judged once the quick look past it has its bytes.
  while (!found_ &&
         base_ + pending_.size() >= next_ + ContentJudge::kBlock + ContentJudge::kLookahead) {
    found_ = judge_->block(pending_, base_, next_, next_ + ContentJudge::kBlock);
    next_ += ContentJudge::kBlock;
  }
  // What lies before the margin of the next block goes once it outweighs a block: small pieces
  // cost no more per byte.
  if (next_ > base_ + ContentJudge::kMargin + ContentJudge::kBlock) {
    const size_t drop = next_ - ContentJudge::kMargin - base_;
    pending_.erase(0, drop);
    base_ += drop;
  }
}

bool SecretContentScan::finish() {
  using secrets::ContentJudge;
  if (!found_ && !formKnown_) {
    formKnown_ = true;
    form_ = textFormOf(head_);
    const std::string head = std::move(head_);
    head_.clear();
    feed(head);
  }
  if (decoded_) {
    found_ = found_ || decoded_->finish();
    decoded_.reset();
    return found_;
  }
  if (!found_) {
    found_ = !startJudged_ && puTTYKeyFile(pending_);
    startJudged_ = true;
    const size_t end = base_ + pending_.size();
    while (!found_ && next_ < end) {
      const size_t to = std::min(end, next_ + ContentJudge::kBlock);
      found_ = judge_->block(pending_, base_, next_, to);
      next_ = to;
    }
    found_ = found_ || judge_->end(end);
    pending_.clear();
  }
  return found_;
}

} // namespace base
