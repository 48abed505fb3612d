/*
 * Renders the boxed form every chat dialog uses and keeps the timing that decides when Enter or a
 * digit may answer it. The drawing code calls drawn for each frame and shown once the frame is
 * written, which fixes when the dialog settles; commit then records whether all of its text was
 * visible. settled is asked for every answer key, and viewKey scrolls the whole-text view that
 * commit measures. Option lines and the box escape invisible formatting before they wrap or border
 * the text.
 */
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

// A redraw of the same dialog keeps its state. A new id resets every field except lastAnswerKey,
// so a key still held from the previous dialog must settle against the new one too.
void dialogWatch::drawn(std::string_view id) {
  if (id == identity)
    return;
  const auto lastKey = lastAnswerKey;
  *this = dialogWatch{};
  identity = std::string(id);
  lastAnswerKey = lastKey;
}

// Only the first call after drawn or away sets drawnAt. Example: drawn at 1000 ms with the last
// answer key at 1200 ms settles at 1500 ms.
std::optional<base::Clock::time_point> dialogWatch::shown(base::Clock::time_point at) {
  if (identity.empty())
    return std::nullopt;
  if (!drawnAt)
    drawnAt = at;
  base::Clock::time_point from = *drawnAt;
  if (lastAnswerKey)
    from = std::max(from, *lastAnswerKey);
  return from + kDialogSettle;
}

void dialogWatch::openView() {
  viewing = true;
  scroll = 0;
  viewRows = 0;
  viewTotal = 0;
}

void dialogWatch::commit() {
  if (!drawnAt)
    return;
  // In the view, the text is seen once the bottom row is on screen: scroll 7 with 5 rows of 12
  // gives 12 ≥ 12. viewRows 0 means the view was not drawn yet. Outside the view, an uncut drawing
  // shows everything.
  const bool whole = viewing ? viewRows > 0 && scroll + viewRows >= viewTotal : !cut;
  if (whole) {
    seenAll = true;
    mustView = false;
  }
}

void dialogWatch::viewKey(const term::Key& key) {
  // The highest first row that still fills the view: 12 rows shown 5 at a time gives 7.
  const size_t last = viewTotal > viewRows ? viewTotal - viewRows : 0;
  // Never more than a screen at a time, so every row passes the screen on the way down.
  const size_t page = std::max<size_t>(viewRows, 1);
  switch (key.type) {
  case term::KeyType::Up:
    scroll = scroll > 0 ? scroll - 1 : 0;
    break;
  case term::KeyType::Down:
    scroll = std::min(scroll + 1, last);
    break;
  case term::KeyType::PgUp:
    scroll = scroll > page ? scroll - page : 0;
    break;
  case term::KeyType::PgDown:
    scroll = std::min(scroll + page, last);
    break;
  case term::KeyType::Esc:
    viewing = false;
    break;
  case term::KeyType::Runes:
    if (key.runes == "v" || key.runes == "q")
      viewing = false;
    break;
  default:
    break;
  }
}

bool dialogWatch::settled(std::optional<base::Clock::time_point> cameAfter,
                          base::Clock::time_point now) {
  const base::Clock::time_point came = cameAfter.value_or(now);
  // A key is early if the dialog was never on screen, came within the settle of drawnAt, or came
  // within the settle of the previous answer key.
  const bool early = !drawnAt || came < *drawnAt + kDialogSettle ||
                     (lastAnswerKey && came < *lastAnswerKey + kDialogSettle);
  // Recorded even for an early key, so a held key keeps pushing the settle forward.
  lastAnswerKey = now;
  return !early;
}

bool isAnswerKey(const term::Key& key) {
  if (key.type == term::KeyType::Enter)
    return true;
  // Pasted or Alt digits and multi-character input never answer.
  return key.type == term::KeyType::Runes && !key.paste && !key.alt && key.runes.size() == 1 &&
         key.runes[0] >= '0' && key.runes[0] <= '9';
}

std::string_view dialogMarker(bool highlighted) {
  return highlighted ? "❯ " : "  ";
}

std::string renderDialogOption(std::string_view text, bool highlighted, int leftPadding,
                               int highlightBackground, int boxWidth) {
  term::Style s = term::Style().padding(0, 0, 0, leftPadding);
  if (highlighted)
    s.bold().foreground(kHighlightForeground).background(highlightBackground);
  // Inside width: the box minus 2 border columns, 2×2 padding columns and the indent; a 72-column
  // box with indent 2 leaves 64. It is kept at 1 or more.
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
