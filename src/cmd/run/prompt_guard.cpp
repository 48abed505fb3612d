#include "cmd/run/prompt_guard.h"

#include <algorithm>
#include <vector>

#include "base/hash.h"
#include "base/text.h"

namespace cmd {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isLetter(char c) {
  return isLower(c) || isUpper(c);
}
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

// A part of an identifier that reads as a word: three or more letters, a number after them
// allowed (`Auth2`, `sha256`, `base64`).
bool isWordPart(std::string_view part) {
  size_t letters = 0;
  while (letters < part.size() && isLetter(part[letters]))
    ++letters;
  for (size_t i = letters; i < part.size(); ++i)
    if (!isDigit(part[i]))
      return false;
  return letters >= 3;
}

// Whether most parts of the identifier are words, numbers left out. Parts end at `_` and `-` and
// where the case changes: before a capital that follows a small letter (`handleOAuth`), and before
// a capital that starts a capitalised word after capitals or digits (`OAuth`, `2Callback`). A
// capital run with digits (`AKIAIOSFODNN7EXAMPLE`) stays one part, as do small letters with digits
// inside
// (`kqzt7mvxw3plrn`): a generated token's pieces rarely read as words.
bool mostlyWords(std::string_view w) {
  size_t parts = 0, words = 0;
  auto count = [&](std::string_view part) {
    // A number between words (`event_3_to_4`) is neither word nor noise.
    if (std::ranges::all_of(part, isDigit))
      return;
    ++parts;
    if (isWordPart(part))
      ++words;
  };
  size_t start = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (c == '_' || c == '-') {
      count(w.substr(start, i - start));
      start = i + 1;
      continue;
    }
    if (i == start || !isUpper(c))
      continue;
    const char before = w[i - 1];
    const bool nextLower = i + 1 < w.size() && isLower(w[i + 1]);
    if (isLower(before) || ((isUpper(before) || isDigit(before)) && nextLower)) {
      count(w.substr(start, i - start));
      start = i;
    }
  }
  count(w.substr(start));
  return words * 2 > parts;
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
  return !isHexHash(word) && !isUUID(word) && !mostlyWords(word);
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
