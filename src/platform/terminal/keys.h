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
  // What came of a paste before it stalled (the input went quiet, its end marker not come): the
  // paste stays open, and what comes of it later up to its end marker follows as further paste
  // keys.
  bool pasteUnfinished = false;
  // A stalled paste the user ended (Esc): nothing more of it is taken.
  bool pasteClosed = false;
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
// stays pending until more bytes come or the caller's wait runs out (expire()). A bracketed
// paste is text whatever the reads and pauses it arrives in: only its end marker ends it, and
// nothing of it is ever a key. Bytes that may still become a paste's start marker are no key
// either: they wait as an open paste does, and are dropped if nothing completes them.
class KeyDecoder {
public:
  // The most of one paste that is kept; the rest up to its end marker is dropped.
  static constexpr size_t kMaxPaste = 1 << 20;

  // What the decoder waits for besides more bytes: the short delay that tells a lone Esc from
  // a sequence, or the long quiet after which a paste (or a start marker cut short) counts as
  // stalled.
  enum class Wait { none, escape, stall };
  Wait waiting() const;

  std::vector<Key> feed(std::string_view bytes);
  // Called when the wait waiting() named ran out with no byte: a pending ESC becomes Esc; an
  // open paste gives what came of it, marked unfinished, and stays open; a start marker cut
  // short is dropped; after a stall, an ESC that came alone ends the paste.
  std::vector<Key> expire();
  // Called when the input has ended: everything pending comes out (an open paste marked
  // unfinished), a start marker cut short is dropped.
  std::vector<Key> flush();
  bool pending() const { return !buf_.empty() || pasting_; }
  // Inside a paste whose end marker has not come yet.
  bool pasting() const { return pasting_; }
  // Where each key of the last feed() or flush() began in the byte stream: the count of the
  // bytes fed before it.
  const std::vector<uint64_t>& starts() const { return starts_; }

private:
  enum class Mode { more, escape, end };
  std::vector<Key> decode(Mode mode);
  // Takes the open paste's bytes from buf_ up to its end marker; whether the marker came.
  bool takePaste(bool final);
  void keepPasteBytes(std::string_view bytes);
  // The paste's text not yet given, as one key; the paste ends unless `open`.
  Key pastePiece(bool unfinished, bool open);
  std::string buf_;
  bool pasting_ = false;
  // The open paste stalled, and nothing of it came since.
  bool stalled_ = false;
  // After the stall, an ESC came in a read of its own: the user's Esc, if nothing follows.
  bool escAfterStall_ = false;
  std::string paste_;         // the open paste's text not yet given
  uint64_t pasteKept_ = 0;    // the bytes of the open paste kept so far, at most kMaxPaste
  uint64_t pasteDropped_ = 0; // its bytes beyond that
  uint64_t pasteStart_ = 0;   // where its start marker began in the stream
  uint64_t consumed_ = 0;     // bytes fed and decoded into keys so far
  std::vector<uint64_t> starts_;
};

} // namespace platform::terminal
