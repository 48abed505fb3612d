#include "cmd/run/prompt_guard.h"

#include <algorithm>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "base/word_shapes.h"

namespace cmd {
namespace {

using base::isDigit;
using base::isLetter;
using base::isLower;
using base::isUpper;
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A commit, a content hash: what `git log` and checksums print.
bool isHexHash(std::string_view w) {
  if (w.size() < 7 || w.size() > 64)
    return false;
  for (char c : w)
    if (!isHex(c))
      return false;
  return true;
}

// The dashed form only: the 38-character one lets any two characters enclose it.
bool isUUID(std::string_view w) {
  return w.size() == 36 && base::parseUUID(w).has_value();
}

// The date and time a name ends with (`backup-2024-01-15T10-30-00Z`, `20240115T103000Z`): eight
// or more digits with the separators and the letters `T` and `Z` of such stamps. The length of
// what comes before it; the whole length when the name ends with none.
size_t beforeTimestamp(std::string_view w) {
  size_t at = w.size();
  size_t digits = 0;
  while (at > 0) {
    const char c = w[at - 1];
    if (!isDigit(c) && c != '-' && c != '_' && c != 'T' && c != 'Z')
      break;
    digits += isDigit(c) ? 1 : 0;
    --at;
  }
  while (at < w.size() && !isDigit(w[at]))
    ++at; // the stamp starts with its year
  return digits >= 8 ? at : w.size();
}

bool allOf(std::string_view s, std::string_view alphabet) {
  return !s.empty() && s.find_first_not_of(alphabet) == std::string_view::npos;
}

constexpr std::string_view kHexLower = "0123456789abcdef";

// The names infrastructure generates, which people paste into questions: a pod's name (its
// workload's name, the template's hash or a Job's scheduled minute, five characters), a W3C
// traceparent, an X-Ray trace id, an AWS resource id
// (`vpc-0a1b2c3d4e5f67890`), a ULID.
bool isGeneratedName(std::string_view w) {
  const std::vector<std::string> parts = base::split(w, "-");
  // Kubernetes draws the generated pieces from consonants and digits that spell no word.
  constexpr std::string_view kPodAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  if (parts.size() >= 3) {
    const std::string& hash = parts[parts.size() - 2];
    const std::string& suffix = parts.back();
    // A Deployment's pod carries its template's hash; a CronJob's Job pod the minute the Job
    // was scheduled at, in minutes since the epoch (eight digits).
    const bool templateHash = hash.size() >= 5 && hash.size() <= 10 && allOf(hash, kPodAlphabet);
    const bool scheduledMinute = hash.size() == 8 && allOf(hash, "0123456789");
    if (suffix.size() == 5 && allOf(suffix, kPodAlphabet) && (templateHash || scheduledMinute) &&
        !parts.front().empty())
      return true;
  }
  // An X-Ray trace id: version 1, the start time in seconds (eight hex digits), 96 random bits.
  if (parts.size() == 3 && parts[0] == "1" && parts[1].size() == 8 && parts[2].size() == 24 &&
      allOf(parts[1], kHexLower) && allOf(parts[2], kHexLower))
    return true;
  if (parts.size() == 4 && parts[0].size() == 2 && parts[1].size() == 32 && parts[2].size() == 16 &&
      parts[3].size() == 2 &&
      std::ranges::all_of(parts, [](const std::string& p) { return allOf(p, kHexLower); }))
    return true;
  static constexpr std::string_view kResourcePrefixes[] = {
      "vpc", "sg",  "subnet", "i",   "ami", "vol", "snap", "eni",      "igw", "nat",
      "rtb", "acl", "tgw",    "pcx", "lt",  "eip", "vpce", "eipalloc", "sgr", "dopt"};
  if (parts.size() == 2 && (parts[1].size() == 8 || parts[1].size() == 17) &&
      allOf(parts[1], kHexLower) &&
      std::ranges::find(kResourcePrefixes, std::string_view(parts[0])) !=
          std::end(kResourcePrefixes))
    return true;
  // A ULID: 26 characters of Crockford's base32, a time first (so at most "7").
  constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  return w.size() == 26 && allOf(w, kCrockford) && w[0] <= '7';
}

} // namespace

bool looksLikeKey(std::string_view word) {
  if (word.size() < 20)
    return false;
  bool letter = false, digit = false;
  for (char c : word) {
    if (isDigit(c)) {
      digit = true;
    } else if (isLetter(c)) {
      letter = true;
    } else if (c != '_' && c != '-') {
      return false;
    }
  }
  if (!letter || !digit)
    return false;
  if (isHexHash(word) || isUUID(word) || isGeneratedName(word))
    return false;
  std::string_view head = word.substr(0, beforeTimestamp(word));
  while (!head.empty() && (head.back() == '-' || head.back() == '_'))
    head.remove_suffix(1);
  return !head.empty() && !base::readsAsWords(head);
}

namespace {

// How a refusal names the key the text holds; nullopt when it holds neither. The saved key is
// looked for also when QUORVEL_API_KEY holds another.
std::optional<std::string_view> knownKeyIn(std::string_view text, const Config& cfg) {
  auto holds = [&](std::string_view key) {
    const std::string k = base::trimSpace(key);
    return k.size() >= 8 && text.find(k) != std::string_view::npos;
  };
  if (holds(cfg.SavedAPIKey))
    return "your saved key";
  if (holds(cfg.APIKey))
    return "your key (QUORVEL_API_KEY)";
  return std::nullopt;
}

} // namespace

bool holdsKnownKey(std::string_view text, const Config& cfg) {
  return knownKeyIn(text, cfg).has_value();
}

std::optional<std::string> promptKeyRefusal(std::string_view prompt, const Config& cfg) {
  if (auto key = knownKeyIn(prompt, cfg)) {
    return "Error: this prompt holds " + std::string(*key) +
           ", so it was not sent. Ask again without the key; to save another key, run "
           "\"quorvel auth set-token KEY\".";
  }
  const std::vector<std::string> words = base::fields(prompt);
  if (words.size() > 3)
    return std::nullopt;
  for (const std::string& w : words) {
    if (looksLikeKey(w)) {
      return "Error: a word of this prompt is shaped like a key, so it was not sent; if this is "
             "a key, run `quorvel auth set-token KEY`. To ask the agent, write the question in "
             "more words.";
    }
  }
  return std::nullopt;
}

} // namespace cmd
