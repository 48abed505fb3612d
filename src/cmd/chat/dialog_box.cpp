#include "cmd/chat/dialog_box.h"

#include "platform/terminal/style.h"

namespace cmd {

namespace term = platform::terminal;

namespace {
constexpr int kHighlightForeground = 15;
}

std::string_view dialogMarker(bool highlighted) {
  return highlighted ? "❯ " : "  ";
}

std::string renderDialogOption(std::string_view text, bool highlighted, int leftPadding,
                               int highlightBackground) {
  term::Style s = term::Style().padding(0, 0, 0, leftPadding);
  if (highlighted)
    s.bold().foreground(kHighlightForeground).background(highlightBackground);
  return s.render(text) + "\n";
}

std::string renderDialogBox(std::string_view body, int borderColour, int boxWidth,
                            int terminalWidth) {
  std::string box = term::Style()
                        .border(term::roundedBorder(), borderColour)
                        .padding(1, 2)
                        .width(boxWidth)
                        .render(body);
  if (terminalWidth <= 0)
    return box;
  return term::placeHorizontal(static_cast<size_t>(terminalWidth), term::Position::Center, box);
}

} // namespace cmd
