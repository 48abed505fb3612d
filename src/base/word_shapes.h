#pragma once
// Whether a run of letters and digits reads as words: what tells an identifier or a name people
// write (`handleOAuth2CallbackRequest`, `Base64URL`) from a generated token.
#include <string_view>

namespace base {

// ASCII classes, whatever the locale: keys and identifiers are judged byte by byte.
inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
inline bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}
inline bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
inline bool isLetter(char c) {
  return isLower(c) || isUpper(c);
}

// Whether most parts of `w` are words of three or more letters (a number may follow a word:
// `sha256`), numbers and sizes (`150x150`) left out. Parts end at `_`, `-`, `+`, `/` and `.` and
// where the case changes.
bool readsAsWords(std::string_view w);

} // namespace base
