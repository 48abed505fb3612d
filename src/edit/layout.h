#pragma once
// How a new text is laid out for its place: its indentation read as columns of the file's own
// whitespace (a tab up to the file's tab stop, never one column), its lines moved by one amount,
// the lines of its multi-line strings and heredocs with them, and what it sends kept byte for
// byte where it already stands right.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edit {

// A blank or a tab: the bytes that indent a line.
bool isBlankByte(char c);
// The blanks and tabs a line starts with.
std::string_view leadingBlanks(std::string_view line);

// How a file indents: the columns between its tab stops (the step its blank-indented lines take,
// 4 when they show none) and whether more of its lines indent with tabs than with blanks.
struct indentStyle {
  size_t tabWidth = 4;
  bool tabs = false;
};
indentStyle indentStyleOf(std::string_view text);

// The column leading white space ends at.
size_t indentColumns(std::string_view whitespace, const indentStyle& style);

// The indentation of a place as its text writes it, unless a blank stands before a tab there
// (the tab stop swallows it, ` \t` is `\t`): then the same column in the file's own style.
std::string cleanIndent(std::string_view indent, const indentStyle& style);

// A new text made relative to its first line: `raw` trimmed, and the columns its lines share
// (the first line's as sent included) removed from all but the first. A first line at column 0
// above a closing line (`}`, `end`, where `closingLines` says such a line closes a block: not in
// Python, whose brackets close expressions) at the others' indentation, or one that is a
// comment, an attribute or a decorator, was cut from its place: there the others' common
// indentation goes.
// `literal` marks, by line, the lines that continue a multi-line string or heredoc. A string
// moves with the code around it, unless one of its lines stands left of where the code is cut,
// or at column 0 (its closing quotes aside): such a string stays as written.
struct laidText {
  std::string block;             // the text relative to its first line
  size_t strip = 0;              // the columns taken from every line below the first
  std::vector<bool> fixed;       // by line: written as sent (a string that stays, a blank in one)
  std::vector<std::string> sent; // by line: the leading white space as sent
};
laidText relativeLayout(std::string_view raw, const std::vector<bool>& literal,
                        const indentStyle& style, bool closingLines);

// The other reading of a text whose first line stands left of its other lines: copied from its
// place with the first line's indentation cut off, so the other lines' common indentation is
// removed too. nullopt when it reads no differently.
std::optional<laidText> cutLayout(std::string_view raw, const std::vector<bool>& literal,
                                  const indentStyle& style);

// The reading of a text sent from its first token on, the rest at its place's columns: its
// first line stood at `column`. nullopt when the text's first line is indented or one of its
// other lines stands left of `column`.
std::optional<laidText> cutAtLayout(std::string_view raw, const std::vector<bool>& literal,
                                    const indentStyle& style, size_t column);
// The least column of the lines below a text's first (blank lines aside); npos when none.
size_t columnBelowFirst(std::string_view text, const indentStyle& style);

// Whether every line that ends an indented block returns to the indentation of a line above it,
// and the line after one ending with `:` stands deeper, as Python requires. Lines inside brackets
// and after a trailing `\`, and lines marked in `literal`, are continuations; comment lines do
// not count.
bool dedentsMatch(std::string_view block, const std::vector<bool>& literal,
                  const indentStyle& style);

// The text for a place whose first line stands after `indent`: every other line at `indent`'s
// column plus its column in the text. A line keeps its white space as sent when that already
// reaches its column, else the place's indentation and its own white space past the cut, else
// the file's style fills the columns; a line of white space alone moves by the same amount
// (an empty one stays empty) and fixed lines are written as sent.
std::string placeLayout(const laidText& text, std::string_view indent, const indentStyle& style);

// Whether a file's text is UTF-16 (a byte order mark, or a NUL beside every other byte).
bool isUTF16Text(std::string_view text);

// A new text's line ends as LF (a file with CRLF gets them back when written); refused when the
// text is not valid UTF-8 and the file it goes into is: "the new text is not valid UTF-8 (byte
// <n>) and <path> is; nothing changed"; refused when the file is UTF-16.
base::Result<std::string> newTextFor(std::string_view file, std::string_view shown,
                                     std::string_view text);

} // namespace edit
