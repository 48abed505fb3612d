/*
 * A single-row text input. The text is stored as runes (UTF-32), so cursor_, offset_ and the
 * character limit count characters rather than bytes. Every edit ends in keepCursorVisible, which
 * keeps offset_ on the cursor's line and close enough that the cursor's cell fits in the row.
 * view() draws the prompt, the runes from offset_ to the cursor, a reverse-video cursor cell, and
 * as much of the rest of that line as fits. It then pads the row to the full width. An empty text
 * shows the placeholder instead, with the cursor on its first character.
 */
#include "platform/terminal/textarea.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/terminal/width.h"

namespace platform::terminal {
namespace {

std::u32string toRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    // The text is decoded one UTF-8 rune at a time.
    auto [r, size] = base::decodeRune(s);
    out.push_back(r);
    s.remove_prefix(size);
  }
  return out;
}

std::string toUTF8(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes)
    base::appendRune(out, r);
  return out;
}

bool isBlank(char32_t r) {
  return r == ' ' || r == '\t' || r == '\n';
}

} // namespace

TextArea::TextArea() = default;

void TextArea::setWidth(int width) {
  width_ = std::max(width, 1);
  keepCursorVisible();
}

std::string TextArea::value() const {
  return toUTF8(value_);
}

void TextArea::setValue(std::string_view text) {
  value_.clear();
  cursor_ = 0;
  offset_ = 0;
  insert(toRunes(text));
}

void TextArea::cursorEnd() {
  cursor_ = value_.size();
  keepCursorVisible();
}

void TextArea::insert(std::u32string_view runes) {
  if (charLimit_ > 0) {
    // Input is cut to the room left: a limit of 5, 3 runes already stored and a 4-rune paste
    // inserts 2. A value already at or over the limit takes nothing.
    size_t room = charLimit_ > value_.size() ? charLimit_ - value_.size() : 0;
    runes = runes.substr(0, room);
  }
  value_.insert(cursor_, runes);
  cursor_ += runes.size();
  keepCursorVisible();
}

void TextArea::keepCursorVisible() {
  // This finds the start of the cursor's line: the rune after the nearest preceding '\n', or 0.
  size_t lineStart = 0;
  for (size_t i = cursor_; i > 0; --i)
    if (value_[i - 1] == U'\n') {
      lineStart = i;
      break;
    }
  // An offset on an earlier line or past the cursor is pulled back inside [lineStart, cursor].
  if (offset_ < lineStart || offset_ > cursor_)
    offset_ = std::max(lineStart, std::min(offset_, cursor_));
  // Width 40 with the default two-column prompt leaves 37 columns for the runes before the cursor,
  // one column being kept for the cursor cell.
  size_t avail = static_cast<size_t>(std::max<int>(
      width_ - static_cast<int>(stringWidth(prompt_)) - 1, 1)); // a column for the cursor
  auto shown = [&] {
    size_t w = 0;
    for (size_t i = offset_; i < cursor_; ++i)
      w += runeWidth(value_[i]);
    return w;
  };
  while (offset_ < cursor_ && shown() > avail)
    ++offset_;
}

Cmd TextArea::update(const Msg& msg) {
  auto* km = std::any_cast<KeyMsg>(&msg);
  if (!focused_ || !km)
    return {};
  const Key& k = km->key;
  auto eraseBack = [&](size_t from) {
    value_.erase(from, cursor_ - from);
    cursor_ = from;
  };
  // Pasted text is inserted even when Alt is set; typed runes with Alt are not treated as text.
  if (k.type == KeyType::Runes && (!k.alt || k.paste)) {
    // CRLF and lone CR become '\n', so line breaks from a paste are stored in one form.
    std::string text = base::replaceAll(base::replaceAll(k.runes, "\r\n", "\n"), "\r", "\n");
    insert(toRunes(text));
    return {};
  }
  if ((k.type == KeyType::Backspace && k.alt) || k.isCtrl('w')) {
    // This skips blanks and then one word, backwards: with "foo bar  " and the cursor at the end,
    // "bar  " is erased.
    size_t i = cursor_;
    while (i > 0 && isBlank(value_[i - 1]))
      --i;
    while (i > 0 && !isBlank(value_[i - 1]))
      --i;
    eraseBack(i);
  } else if (k.type == KeyType::Backspace) {
    if (cursor_ > 0)
      eraseBack(cursor_ - 1);
  } else if (k.type == KeyType::Delete) {
    if (cursor_ < value_.size())
      value_.erase(cursor_, 1);
  } else if (k.type == KeyType::Left) {
    cursor_ = cursor_ > 0 ? cursor_ - 1 : 0;
  } else if (k.type == KeyType::Right) {
    cursor_ = std::min(cursor_ + 1, value_.size());
  } else if (k.type == KeyType::Home || k.isCtrl('a')) {
    cursor_ = 0;
  } else if (k.type == KeyType::End || k.isCtrl('e')) {
    cursor_ = value_.size();
  } else if (k.isCtrl('k')) {
    // This erases from the cursor to the end of the whole text, across line breaks.
    value_.erase(cursor_);
  } else if (k.isCtrl('u')) {
    eraseBack(0);
  }
  // Every handled key falls through to here, so the offset follows the cursor.
  keepCursorVisible();
  return {};
}

std::string TextArea::view() const {
  // Unlike keepCursorVisible, this width includes the cursor's own column.
  const size_t avail =
      static_cast<size_t>(std::max<int>(width_ - static_cast<int>(stringWidth(prompt_)), 1));
  auto cursorCell = [&](std::string_view ch) {
    // An unfocused field draws the character plainly, without reverse video.
    if (!focused_)
      return std::string(ch);
    // Reverse video: the cell takes the cursor colour as its background.
    return cursorColour_ >= 0 && !noColour()
               ? fmt::format("\x1b[7;38;5;{}m{}\x1b[0m", cursorColour_, ch)
               : fmt::format("\x1b[7m{}\x1b[0m", ch);
  };
  std::string row = prompt_;
  size_t used = 0;
  if (value_.empty()) {
    std::u32string ph = toRunes(placeholder_);
    // An empty placeholder puts the cursor on a blank cell.
    std::string first = ph.empty() ? " " : toUTF8(ph.substr(0, 1));
    row += cursorCell(first);
    used = stringWidth(first);
    std::string rest = truncateToWidth(ph.empty() ? "" : toUTF8(ph.substr(1)), avail - used);
    if (!rest.empty())
      row += placeholderStyle_.render(rest);
    used += stringWidth(rest);
  } else {
    std::string before, after;
    size_t i = offset_;
    for (; i < cursor_; ++i) {
      used += runeWidth(value_[i]);
      base::appendRune(before, value_[i]);
    }
    if (!before.empty())
      row += textStyle_.render(before);
    // At the end of the text or at a line break, the cursor sits on a blank so the break itself is
    // never drawn.
    bool atLineEnd = cursor_ >= value_.size() || value_[cursor_] == U'\n';
    std::string under = atLineEnd ? " " : toUTF8(value_.substr(cursor_, 1));
    row += cursorCell(under);
    used += stringWidth(under);
    // The text after the cursor stops at the next line break, or before the first rune that would
    // overflow the row.
    for (i = cursor_ + (atLineEnd ? 0 : 1); i < value_.size() && value_[i] != U'\n'; ++i) {
      size_t w = runeWidth(value_[i]);
      if (used + w > avail)
        break;
      used += w;
      base::appendRune(after, value_[i]);
    }
    if (!after.empty())
      row += textStyle_.render(after);
  }
  // Blanks fill the row so the view keeps a constant width.
  if (used < avail)
    row += std::string(avail - used, ' ');
  return row;
}

} // namespace platform::terminal
