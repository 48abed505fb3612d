#include "cmd/run/prompt_guard.h"

#include <vector>

#include "base/text.h"

namespace cmd {
namespace {

bool looksLikeKey(std::string_view word) {
  if (word.size() < 20)
    return false;
  bool letter = false, digit = false;
  for (unsigned char c : word) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
    } else if (c != '_' && c != '-') {
      return false;
    }
  }
  return letter && digit;
}

} // namespace

std::optional<std::string> promptKeyRefusal(std::string_view prompt, std::string_view savedKey) {
  // A key is long; a short saved value (a test's, a placeholder) would match ordinary words.
  const std::string key = base::trimSpace(savedKey);
  if (key.size() >= 8 && prompt.find(key) != std::string_view::npos) {
    return "Error: this prompt holds your saved key, so it was not sent. Ask again without the "
           "key; to save another key, run \"quorvel auth set-token KEY\".";
  }
  const std::vector<std::string> words = base::fields(prompt);
  if (words.size() > 3)
    return std::nullopt;
  for (const std::string& w : words) {
    if (looksLikeKey(w)) {
      return "Error: this prompt looks like a key, so it was not sent. To save a key, run "
             "\"quorvel auth set-token KEY\"; to ask the agent, write your question in more "
             "words.";
    }
  }
  return std::nullopt;
}

} // namespace cmd
