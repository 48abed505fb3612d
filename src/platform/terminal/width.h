#pragma once
// Display widths as a terminal draws them: wide runes (CJK, emoji) take two columns,
// combining marks and format characters none, and escape sequences (colours, cursor moves)
// take no room at all.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::terminal {

// Columns of one rune: 0, 1 or 2. Control characters count 0.
int runeWidth(char32_t r);
// Columns of a text of one line, escape sequences skipped.
size_t stringWidth(std::string_view s);
// The widest line of a text.
size_t blockWidth(std::string_view s);
// Length in bytes of the escape sequence at the start of `s` (CSI, OSC or a two-byte ESC
// sequence); 0 when `s` does not start with ESC.
size_t escapeLength(std::string_view s);
// The first `width` columns of a one-line text; escape sequences are kept, a wide rune that
// would straddle the edge is dropped.
std::string truncateToWidth(std::string_view s, size_t width);
// Splits at "\n"; an empty text is one empty line.
std::vector<std::string> splitLines(std::string_view s);

} // namespace platform::terminal
