/*
 * Builds each shared style once on its first call and returns that same object, tells whether
 * standard output is a terminal, and paints text line by line so that the line breaks stay outside
 * the styled text.
 */
#include "cmd/runner/styles.h"

#include <unistd.h>

namespace cmd {

using platform::terminal::Style;

const Style& bannerStyle() {
  static const Style s = Style().foreground(kAccentColour).padding(0, 0, 1, 0);
  return s;
}

const Style& titleStyle() {
  static const Style s = Style().foreground(kAccentColour).bold();
  return s;
}

const Style& dimStyle() {
  static const Style s = Style().foreground(kDimColour);
  return s;
}

const Style& accentStyle() {
  static const Style s = Style().foreground(kAccentColour).bold();
  return s;
}

const Style& statusStyle() {
  static const Style s = Style().foreground(kResultColour);
  return s;
}

const Style& headerStyle() {
  static const Style s = Style().foreground(kResultColour);
  return s;
}

const Style& glyphStyle() {
  static const Style s = Style().foreground(kAccentColour);
  return s;
}

const Style& errorStyle() {
  static const Style s = Style().foreground(kFailureColour).bold();
  return s;
}

bool standardOutputIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string paintLines(const Style& style, std::string_view text, bool colour) {
  if (!colour)
    return std::string(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    // When no line feed follows, the count is npos and the view runs to the end of the text.
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // An empty line gets no style, so "a\n\nb" becomes render("a"), "\n", "\n", render("b").
    if (!line.empty())
      out += style.render(line);
    // A trailing line feed is kept: "a\n" ends in "\n" and its empty last line adds nothing.
    if (nl == std::string_view::npos)
      break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

} // namespace cmd
