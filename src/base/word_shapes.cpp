#include "base/word_shapes.h"

#include <algorithm>

namespace base {

namespace {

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

// A number, or a size (`150x150`): neither word nor noise.
bool isNumberPart(std::string_view part) {
  size_t digits = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (isDigit(c)) {
      ++digits;
      continue;
    }
    if (c != 'x' || i == 0 || i + 1 >= part.size() || !isDigit(part[i - 1]) ||
        !isDigit(part[i + 1]))
      return false;
  }
  return digits > 0;
}

// A word of three or more small letters, maybe capitalised, then a number: `Base64`, `sha256`.
bool numberedWord(std::string_view part) {
  size_t i = !part.empty() && isUpper(part[0]) ? 1 : 0;
  const size_t lettersFrom = i;
  bool vowel = false;
  for (; i < part.size() && isLower(part[i]); ++i)
    vowel = vowel || std::string_view("aeiou").find(part[i]) != std::string_view::npos;
  if (i - lettersFrom < 3 || !vowel || i == part.size())
    return false;
  return std::ranges::all_of(part.substr(i), isDigit);
}

} // namespace

// Whether most parts of the identifier are words, numbers left out. Parts end at `_`, `-`, `+`, `/`
// and `.` and where the case changes: before a capital that follows a small letter (`handleOAuth`),
// before a capital that starts a capitalised word after capitals or digits (`OAuth`, `2Callback`),
// and before capitals after the number that ends a word (`Base64URL`). A capital run with digits
// (`AKIAIOSFODNN7EXAMPLE`) stays one part, as do small letters with digits inside
// (`kqzt7mvxw3plrn`): a generated token's pieces rarely read as words. A size between two words
// (`square150x150logo`) parts them.
bool readsAsWords(std::string_view w) {
  size_t parts = 0, words = 0;
  auto count = [&](std::string_view part) {
    // A number between words (`event_3_to_4`) is neither word nor noise, nor is the nothing
    // before a leading `_`.
    if (part.empty() || isNumberPart(part))
      return;
    ++parts;
    if (isWordPart(part))
      ++words;
  };
  // A word, a size, a word: the size is a number of its own.
  auto countSized = [&](std::string_view part) {
    size_t letters = 0;
    while (letters < part.size() && isLower(part[letters]))
      ++letters;
    size_t end = part.size();
    while (end > letters && isLower(part[end - 1]))
      --end;
    if (letters >= 3 && part.size() - end >= 3 &&
        isNumberPart(part.substr(letters, end - letters)) &&
        part.substr(letters, end - letters).find('x') != std::string_view::npos) {
      count(part.substr(0, letters));
      count(part.substr(end));
      return;
    }
    count(part);
  };
  size_t start = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (c == '_' || c == '-' || c == '+' || c == '/' || c == '.') {
      countSized(w.substr(start, i - start));
      start = i + 1;
      continue;
    }
    if (i == start || !isUpper(c))
      continue;
    const char before = w[i - 1];
    const bool nextLower = i + 1 < w.size() && isLower(w[i + 1]);
    // `Base64` before `URL`: a word in small letters (capitalised or not), its number, then a
    // run of capitals.
    const bool afterNumberedWord = isDigit(before) && i + 1 < w.size() && isUpper(w[i + 1]) &&
                                   numberedWord(w.substr(start, i - start));
    if (isLower(before) || ((isUpper(before) || isDigit(before)) && nextLower) ||
        afterNumberedWord) {
      countSized(w.substr(start, i - start));
      start = i;
    }
  }
  countSized(w.substr(start));
  return words * 2 > parts;
}

} // namespace base
