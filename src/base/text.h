#pragma once
// Go-compatible text helpers: the messages this program prints were defined with Go's
// formatting verbs, so these reproduce them exactly.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// %q of a string: double quotes, Go escapes, printable Unicode kept, invalid UTF-8 as \x..
std::string goQuote(std::string_view s);

// time.Duration.String(): "0s", "250ms", "1.5s", "1m5s", "2h0m0s", "1µs", "-3s".
std::string formatDuration(std::chrono::nanoseconds d);
// time.ParseDuration: "300ms", "-1.5h", "2h45m", units ns us µs ms s m h.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// %v of a float64: strconv 'g' with the shortest digits, so the exponent form is used when
// the decimal exponent is below -4 or at least 6 ("1e-05", "100000", "1e+06",
// "1.23456789e+08"); "NaN", "+Inf", "-Inf", "-0".
std::string formatFloat(double v);
// %.Nf ("NaN", "+Inf", "-Inf" like Go).
std::string formatFixed(double v, int precision);
// strconv.ParseFloat(s, 64): no surrounding space allowed.
std::optional<double> parseFloat(std::string_view s);
// strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view s);
// strconv.Atoi
std::optional<int64_t> parseInt(std::string_view s);

// %-Ns / %Ns: pad to a width counted in runes.
std::string padRight(std::string_view s, size_t width);
std::string padLeft(std::string_view s, size_t width);
size_t runeCount(std::string_view s);

// RFC 3339 in UTC: "2006-01-02T15:04:05Z" and with nanoseconds trimmed of trailing zeros
// (time.RFC3339Nano).
std::string formatRFC3339(std::chrono::system_clock::time_point t);
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s);

// strings.TrimSpace (Unicode white space), ToLower/ToUpper (ASCII is what callers need),
// Fields, Split, Join, Contains, HasPrefix, HasSuffix, ReplaceAll.
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Lower case beyond ASCII for case-insensitive matching: Unicode's simple lower-case mapping of
// every letter whose lower-case form takes as many UTF-8 bytes (Latin, Greek, Cyrillic,
// Armenian, Georgian, Cherokee, Glagolitic, Deseret, ...). The 25 whose lower case would change
// length (U+0130, U+1E9E, the Ohm, Kelvin and Angstrom signs, a few Latin Extended-C/D capitals)
// and invalid bytes stay as they are, so the result lines up with `s` byte for byte.
std::string toLowerUnicode(std::string_view s);
std::vector<std::string> fields(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Drops each line whose trimmed text equals the trimmed text of the line kept before it
// (repeated progress and log lines in command output).
std::vector<std::string> dropConsecutiveDuplicateLines(const std::vector<std::string>& lines);
// The first `head` and last `tail` lines with `marker` between them (all lines when they
// overlap), repeated lines dropped as above.
std::vector<std::string> headTailLines(const std::vector<std::string>& lines, size_t head,
                                       size_t tail, std::string_view marker);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool contains(std::string_view s, std::string_view sub);
// Whether any of `needles` occurs in `text`.
bool containsAny(std::string_view text, std::span<const std::string_view> needles);
inline bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return containsAny(text, std::span<const std::string_view>(needles.begin(), needles.size()));
}
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
// strings.EqualFold for ASCII and simple Unicode folding.
bool equalFold(std::string_view a, std::string_view b);
// utf8.ValidString: no invalid bytes, overlong forms, surrogates or runes above U+10FFFF.
bool validUTF8(std::string_view s);
// strings.ToValidUTF8(s, "\uFFFD"): each run of invalid bytes becomes one U+FFFD.
std::string toValidUTF8(std::string_view s);

// utf8.DecodeRuneInString: the first rune of `s` and its length in bytes; an invalid or
// truncated sequence gives {U+FFFD, 1}, an empty string {U+FFFD, 0}.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune decodeRune(std::string_view s);
// Appends the UTF-8 form of `r` (U+FFFD for surrogates and runes above U+10FFFF).
void appendRune(std::string& out, char32_t r);
// unicode.IsSpace
bool isSpaceRune(char32_t r);
// strconv.IsPrint
bool isPrintRune(char32_t r);

} // namespace base
