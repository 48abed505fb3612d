#include "platform/terminal/keys.h"

#include <optional>

#include "base/text.h"

namespace platform::terminal {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

Key key(KeyType t) {
  return Key{t, {}, false, false};
}

// Keys of CSI and SS3 sequences: the bytes after "ESC [" or "ESC O".
std::optional<Key> sequenceKey(std::string_view seq) {
  struct Entry {
    std::string_view seq;
    KeyType type;
  };
  static constexpr Entry kTable[] = {
      {"[A", KeyType::Up},
      {"[B", KeyType::Down},
      {"[C", KeyType::Right},
      {"[D", KeyType::Left},
      {"OA", KeyType::Up},
      {"OB", KeyType::Down},
      {"OC", KeyType::Right},
      {"OD", KeyType::Left},
      {"[1;2A", KeyType::ShiftUp},
      {"[1;2B", KeyType::ShiftDown},
      {"[1;2C", KeyType::ShiftRight},
      {"[1;2D", KeyType::ShiftLeft},
      {"[a", KeyType::ShiftUp},
      {"[b", KeyType::ShiftDown},
      {"[c", KeyType::ShiftRight},
      {"[d", KeyType::ShiftLeft},
      {"[1;5A", KeyType::CtrlUp},
      {"[1;5B", KeyType::CtrlDown},
      {"[1;5C", KeyType::CtrlRight},
      {"[1;5D", KeyType::CtrlLeft},
      {"[H", KeyType::Home},
      {"[F", KeyType::End},
      {"OH", KeyType::Home},
      {"OF", KeyType::End},
      {"[1~", KeyType::Home},
      {"[7~", KeyType::Home},
      {"[4~", KeyType::End},
      {"[8~", KeyType::End},
      {"[5~", KeyType::PgUp},
      {"[6~", KeyType::PgDown},
      {"[3~", KeyType::Delete},
      {"[2~", KeyType::Insert},
      {"[Z", KeyType::ShiftTab},
  };
  for (const auto& e : kTable)
    if (e.seq == seq)
      return key(e.type);
  return std::nullopt;
}

// Length of a complete CSI ("[" params final) or SS3 ("O" letter) after ESC; 0 when the
// bytes stop short; npos when `s` is no such sequence.
size_t sequenceLength(std::string_view s) {
  if (s.empty())
    return 0;
  if (s[0] == 'O')
    return s.size() >= 2 ? 2 : 0;
  if (s[0] != '[')
    return std::string_view::npos;
  for (size_t i = 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E)
      return i + 1;
    if (c < 0x20 || c > 0x3F) // not a parameter or intermediate byte
      return std::string_view::npos;
  }
  return 0;
}

// One key from a byte that is not ESC; nullopt for a UTF-8 rune cut short.
std::optional<std::pair<Key, size_t>> plainKey(std::string_view s, bool final) {
  auto c = static_cast<unsigned char>(s[0]);
  switch (c) {
  case '\r':
  case '\n':
    return std::pair{key(KeyType::Enter), size_t{1}};
  case '\t':
    return std::pair{key(KeyType::Tab), size_t{1}};
  case 0x7F:
  case 0x08:
    return std::pair{key(KeyType::Backspace), size_t{1}};
  default:
    break;
  }
  if (c == 0) {
    Key k = key(KeyType::Ctrl);
    k.runes = "@";
    return std::pair{k, size_t{1}};
  }
  if (c > 26 && c < 0x20)
    return std::pair{key(KeyType::Unknown), size_t{1}};
  if (c < 0x20) {
    Key k = key(KeyType::Ctrl);
    k.runes = std::string(1, static_cast<char>('a' + c - 1));
    return std::pair{k, size_t{1}};
  }
  auto [r, size] = base::decodeRune(s);
  if (r == 0xFFFD && size == 1 && !final) {
    // A multi-byte rune may continue in the next read.
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (want > s.size())
      return std::nullopt;
  }
  Key k = key(KeyType::Runes);
  base::appendRune(k.runes, r);
  return std::pair{k, size};
}

} // namespace

std::string Key::toString() const {
  std::string name;
  switch (type) {
  case KeyType::Runes:
    name = runes == " " ? "space" : runes;
    break;
  case KeyType::Enter:
    name = "enter";
    break;
  case KeyType::Tab:
    name = "tab";
    break;
  case KeyType::ShiftTab:
    name = "shift+tab";
    break;
  case KeyType::Backspace:
    name = "backspace";
    break;
  case KeyType::Delete:
    name = "delete";
    break;
  case KeyType::Insert:
    name = "insert";
    break;
  case KeyType::Esc:
    name = "esc";
    break;
  case KeyType::Up:
    name = "up";
    break;
  case KeyType::Down:
    name = "down";
    break;
  case KeyType::Left:
    name = "left";
    break;
  case KeyType::Right:
    name = "right";
    break;
  case KeyType::ShiftUp:
    name = "shift+up";
    break;
  case KeyType::ShiftDown:
    name = "shift+down";
    break;
  case KeyType::ShiftLeft:
    name = "shift+left";
    break;
  case KeyType::ShiftRight:
    name = "shift+right";
    break;
  case KeyType::CtrlUp:
    name = "ctrl+up";
    break;
  case KeyType::CtrlDown:
    name = "ctrl+down";
    break;
  case KeyType::CtrlLeft:
    name = "ctrl+left";
    break;
  case KeyType::CtrlRight:
    name = "ctrl+right";
    break;
  case KeyType::Home:
    name = "home";
    break;
  case KeyType::End:
    name = "end";
    break;
  case KeyType::PgUp:
    name = "pgup";
    break;
  case KeyType::PgDown:
    name = "pgdown";
    break;
  case KeyType::Ctrl:
    name = "ctrl+" + runes;
    break;
  case KeyType::Unknown:
    name = "unknown";
    break;
  }
  if (paste)
    return "[" + name + "]";
  return alt ? "alt+" + name : name;
}

namespace {

// Bytes that may still become a paste's start marker: a part of it longer than the lone ESC.
bool startMarkerCutShort(std::string_view s) {
  return s.size() >= 2 && s.size() < kPasteStart.size() && kPasteStart.starts_with(s);
}

// The length of the longest end of `s` that may be the beginning of a paste's end marker.
size_t endMarkerBegun(std::string_view s) {
  for (size_t k = std::min(s.size(), kPasteEnd.size() - 1); k > 0; --k)
    if (kPasteEnd.starts_with(s.substr(s.size() - k)))
      return k;
  return 0;
}

// The length of a character that the end of `s` cuts short (its remaining bytes still to come).
size_t runeCutShort(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80)
      continue;
    const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return want > back ? back : 0;
  }
  return 0;
}

} // namespace

void KeyDecoder::keepPasteBytes(std::string_view bytes) {
  if (bytes.empty())
    return;
  stalled_ = false; // more of the paste came
  if (pasteDropped_ > 0) {
    pasteDropped_ += bytes.size();
    return;
  }
  const size_t room = kMaxPaste - pasteKept_;
  if (bytes.size() > room) {
    // Cut on a rune boundary, so the kept part ends in whole characters.
    size_t cut = room;
    while (cut > 0 && cut < bytes.size() && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
      --cut;
    paste_.append(bytes.substr(0, cut));
    pasteKept_ += cut;
    pasteDropped_ += bytes.size() - cut;
    return;
  }
  paste_.append(bytes);
  pasteKept_ += bytes.size();
}

bool KeyDecoder::takePaste(bool final) {
  size_t end = buf_.find(kPasteEnd);
  if (end != std::string::npos) {
    keepPasteBytes(std::string_view(buf_).substr(0, end));
    consumed_ += end + kPasteEnd.size();
    buf_.erase(0, end + kPasteEnd.size());
    return true;
  }
  // Hold back what could be the start of an end marker split across reads.
  size_t keep = final ? 0 : endMarkerBegun(buf_);
  size_t take = buf_.size() - keep;
  keepPasteBytes(std::string_view(buf_).substr(0, take));
  consumed_ += take;
  buf_.erase(0, take);
  return false;
}

Key KeyDecoder::pastePiece(bool unfinished, bool open) {
  std::string text = std::move(paste_);
  paste_.clear();
  if (open) {
    // A character the stall cut short goes with the next piece.
    const size_t tail = runeCutShort(text);
    paste_ = text.substr(text.size() - tail);
    text.resize(text.size() - tail);
  }
  Key k = key(KeyType::Runes);
  k.runes = base::toValidUTF8(text);
  k.paste = true;
  k.pasteUnfinished = unfinished;
  if (pasteDropped_ > 0)
    k.pasteCutAt = pasteKept_;
  if (!open) {
    pasting_ = false;
    stalled_ = false;
    escAfterStall_ = false;
    pasteKept_ = 0;
    pasteDropped_ = 0;
    paste_.shrink_to_fit();
  }
  return k;
}

KeyDecoder::Wait KeyDecoder::waiting() const {
  if (pasting_) {
    if (!stalled_)
      return Wait::stall;
    return escAfterStall_ && buf_ == "\x1b" ? Wait::escape : Wait::none;
  }
  if (buf_.empty())
    return Wait::none;
  return startMarkerCutShort(buf_) ? Wait::stall : Wait::escape;
}

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  escAfterStall_ = pasting_ && stalled_ && buf_.empty() && bytes == "\x1b";
  buf_.append(bytes);
  return decode(Mode::more);
}

std::vector<Key> KeyDecoder::expire() {
  std::vector<Key> keys;
  starts_.clear();
  switch (waiting()) {
  case Wait::none:
    return keys;
  case Wait::stall:
    if (pasting_) {
      // What came so far goes to the input; the paste stays open for the rest.
      takePaste(false);
      keys.push_back(pastePiece(true, true));
      starts_.push_back(pasteStart_);
      pasteStart_ = consumed_;
      stalled_ = true;
      // An ESC that came alone before the stall and nothing after it: the user's Esc too.
      escAfterStall_ = buf_ == "\x1b";
      return keys;
    }
    // A start marker cut short that nothing completed: dropped, never typed.
    consumed_ += buf_.size();
    buf_.clear();
    return keys;
  case Wait::escape:
    if (pasting_) {
      // The user's Esc after a stall ends the paste with what came.
      consumed_ += buf_.size();
      buf_.clear();
      Key k = pastePiece(false, false);
      k.pasteClosed = true;
      keys.push_back(std::move(k));
      starts_.push_back(pasteStart_);
      return keys;
    }
    return decode(Mode::escape);
  }
  return keys;
}

std::vector<Key> KeyDecoder::flush() {
  return decode(Mode::end);
}

std::vector<Key> KeyDecoder::decode(Mode mode) {
  const bool final = mode != Mode::more;
  std::vector<Key> keys;
  starts_.clear();
  if (pasting_) {
    // An open paste takes every byte up to its end marker: nothing of it is a key.
    bool ended = takePaste(mode == Mode::end);
    if (!ended && mode != Mode::end)
      return keys;
    keys.push_back(pastePiece(!ended, false));
    starts_.push_back(pasteStart_);
  }
  std::string_view s = buf_;
  // Each round of the loop below decodes one key or stops; the key starts where it began.
  uint64_t at = consumed_;
  auto noteStarts = [&] {
    while (starts_.size() < keys.size())
      starts_.push_back(at);
  };
  while (!s.empty()) {
    noteStarts();
    at = consumed_ + (buf_.size() - s.size());
    if (startMarkerCutShort(s)) {
      // It may still become a paste: never a key. At the input's end nothing will complete it.
      if (mode == Mode::end)
        s.remove_prefix(s.size());
      break;
    }
    if (s.starts_with(kPasteStart)) {
      // The paste's own bytes are taken from the buffer itself; the loop goes on after them.
      pasting_ = true;
      stalled_ = false;
      escAfterStall_ = false;
      pasteStart_ = at;
      size_t skip = buf_.size() - s.size() + kPasteStart.size();
      consumed_ += skip;
      buf_.erase(0, skip);
      bool ended = takePaste(mode == Mode::end);
      if (!ended && mode != Mode::end) {
        noteStarts();
        return keys;
      }
      keys.push_back(pastePiece(!ended, false));
      s = buf_;
      continue;
    }
    if (s[0] != '\x1b') {
      auto k = plainKey(s, final);
      if (!k)
        break;
      keys.push_back(std::move(k->first));
      s.remove_prefix(k->second);
      continue;
    }
    // ESC: a sequence, Alt with a key, or Esc itself.
    std::string_view rest = s.substr(1);
    if (rest.empty()) {
      if (!final)
        break;
      keys.push_back(key(KeyType::Esc));
      s.remove_prefix(1);
      continue;
    }
    size_t len = sequenceLength(rest);
    if (len == 0 && !final)
      break;
    if (len != 0 && len != std::string_view::npos) {
      auto k = sequenceKey(rest.substr(0, len));
      keys.push_back(k ? *k : key(KeyType::Unknown));
      s.remove_prefix(1 + len);
      continue;
    }
    if (rest[0] == '\x1b') {
      // ESC ESC [ A: Alt with an arrow; a doubled ESC alone is Esc then the rest.
      size_t inner = sequenceLength(rest.substr(1));
      if (inner == 0 && !final)
        break;
      if (inner != 0 && inner != std::string_view::npos) {
        auto k = sequenceKey(rest.substr(1, inner));
        Key out = k ? *k : key(KeyType::Unknown);
        out.alt = true;
        keys.push_back(out);
        s.remove_prefix(2 + inner);
        continue;
      }
      keys.push_back(key(KeyType::Esc));
      s.remove_prefix(1);
      continue;
    }
    if (len == 0) { // final, and an incomplete sequence: ESC then the bytes as typed
      keys.push_back(key(KeyType::Esc));
      s.remove_prefix(1);
      continue;
    }
    auto k = plainKey(rest, final);
    if (!k)
      break;
    k->first.alt = true;
    keys.push_back(std::move(k->first));
    s.remove_prefix(1 + k->second);
  }
  noteStarts();
  consumed_ += buf_.size() - s.size();
  buf_.erase(0, buf_.size() - s.size());
  return keys;
}

} // namespace platform::terminal
