#include "cmd/chat/dialog_box.h"

#include <algorithm>

#include "base/terminal_text.h"
#include "platform/terminal/style.h"

namespace cmd {

namespace term = platform::terminal;

namespace {
constexpr int kHighlightForeground = 15;
constexpr int kBorderColumns = 2;
constexpr int kPadColumns = 2;
constexpr int kPadLines = 1;
} // namespace

std::string_view dialogMarker(bool highlighted) {
  return highlighted ? "❯ " : "  ";
}

std::string renderDialogOption(std::string_view text, bool highlighted, int leftPadding,
                               int highlightBackground, int boxWidth) {
  term::Style s = term::Style().padding(0, 0, 0, leftPadding);
  if (highlighted)
    s.bold().foreground(kHighlightForeground).background(highlightBackground);
  int room = boxWidth - kBorderColumns - 2 * kPadColumns - leftPadding;
  return s.render(term::wrapText(base::escapeInvisibleFormatting(text),
                                 static_cast<size_t>(std::max(room, 1)))) +
         "\n";
}

std::string renderDialogBox(std::string_view body, int borderColour, int boxWidth,
                            int terminalWidth) {
  std::string box = term::Style()
                        .border(term::roundedBorder(), borderColour)
                        .padding(kPadLines, kPadColumns)
                        .width(boxWidth)
                        .render(base::escapeInvisibleFormatting(body));
  if (terminalWidth <= 0)
    return box;
  return term::placeHorizontal(static_cast<size_t>(terminalWidth), term::Position::Center, box);
}

} // namespace cmd
