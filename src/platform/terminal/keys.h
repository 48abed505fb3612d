#pragma once
// Keys decoded from the bytes a terminal sends in raw mode.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::terminal {

enum class KeyType {
  Runes, // typed or pasted text in `runes`
  Enter,
  Tab,
  ShiftTab,
  Backspace,
  Delete,
  Insert,
  Esc,
  Up,
  Down,
  Left,
  Right,
  ShiftUp,
  ShiftDown,
  ShiftLeft,
  ShiftRight,
  CtrlUp,
  CtrlDown,
  CtrlLeft,
  CtrlRight,
  Home,
  End,
  PgUp,
  PgDown,
  Ctrl, // Ctrl with the lower-case letter in `runes` ("c" for Ctrl+C)
  Unknown,
};

struct Key {
  KeyType type = KeyType::Unknown;
  std::string runes; // UTF-8
  bool alt = false;
  bool paste = false; // text that arrived as a bracketed paste
  // A paste whose end marker never came (the input went quiet first): kept, never sent as is.
  bool pasteUnfinished = false;
  // A paste larger than the decoder holds: the bytes kept (the rest up to its end was dropped).
  uint64_t pasteCutAt = 0;

  bool isCtrl(char letter) const {
    return type == KeyType::Ctrl && runes.size() == 1 && runes[0] == letter;
  }
  // The key's text form: "a", "enter", "shift+up", "ctrl+c", "alt+x", "pgdown".
  std::string toString() const;
  bool operator==(const Key&) const = default;
};

// Turns the byte stream into keys. A lone ESC, or the start of a sequence that stops short,
// stays pending until more bytes come or flush() says nothing more is coming. A bracketed paste
// is one key whatever the reads and pauses it arrives in: its end marker ends it, never a
// quiet moment (the caller flushes an open paste only after a generous silence).
class KeyDecoder {
public:
  // The most of one paste that is kept; the rest up to its end marker is dropped.
  static constexpr size_t kMaxPaste = 1 << 20;

  std::vector<Key> feed(std::string_view bytes);
  // Called when the input has been quiet for a moment: a pending ESC becomes Esc, and an open
  // paste is given as it stands, marked unfinished.
  std::vector<Key> flush();
  bool pending() const { return !buf_.empty() || pasting_; }
  // Inside a paste whose end marker has not come yet.
  bool pasting() const { return pasting_; }
  // Where each key of the last feed() or flush() began in the byte stream: the count of the
  // bytes fed before it.
  const std::vector<uint64_t>& starts() const { return starts_; }

private:
  std::vector<Key> decode(bool final);
  // Takes the open paste's bytes from buf_ up to its end marker; whether the marker came.
  bool takePaste(bool final);
  void keepPasteBytes(std::string_view bytes);
  Key endPaste(bool unfinished);
  std::string buf_;
  bool pasting_ = false;
  std::string paste_;         // the open paste's text so far, at most kMaxPaste bytes
  uint64_t pasteDropped_ = 0; // its bytes beyond that
  uint64_t pasteStart_ = 0;   // where its start marker began in the stream
  uint64_t consumed_ = 0;     // bytes fed and decoded into keys so far
  std::vector<uint64_t> starts_;
};

} // namespace platform::terminal
