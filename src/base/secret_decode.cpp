#include "base/secret_decode.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/secret_files.h"

namespace base::secrets {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The bytes of a byte-order mark, which counts as blank.
bool isBOMByte(char c) {
  return c == '\xEF' || c == '\xBB' || c == '\xBF';
}

enum kind : uint8_t { kUpper = 1, kLower = 2, kDigit = 4, kBase64 = 8, kEncoded = 16 };

// What each byte is: its kind of letter or digit, whether base64 has it, whether a base64 run
// as it is written has it (percent-encoded, with escaped slashes).
constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t v = 0;
    if (c >= 'A' && c <= 'Z')
      v = kUpper;
    else if (c >= 'a' && c <= 'z')
      v = kLower;
    else if (c >= '0' && c <= '9')
      v = kDigit;
    if (v != 0 || c == '+' || c == '/' || c == '=')
      v |= kBase64 | kEncoded;
    if (c == '%' || c == '\\')
      v |= kEncoded;
    t[static_cast<size_t>(c)] = v;
  }
  return t;
}();

uint8_t classOf(char c) {
  return kClasses[static_cast<unsigned char>(c)];
}

uint8_t kindOf(char c) {
  return classOf(c) & (kUpper | kLower | kDigit);
}

bool isBase64(char c) {
  return (classOf(c) & kBase64) != 0;
}

// A key's body: a run of base64 of a full line (64 or more characters, both letter cases) or of
// at least 40 with digits among its letters. A path, a word or a line of "====" is none.
bool bodyRun(uint32_t run, uint8_t kinds) {
  const bool cases = (kinds & (kUpper | kLower)) == (kUpper | kLower);
  return cases && (run >= 64 || (run >= 40 && (kinds & kDigit) != 0));
}

// The longest prefix a command or a list puts before each line of a key's body (`RUN echo "`,
// `  - "`); the body's run starts within this many characters of its line.
constexpr uint32_t kMaxBodyPrefix = 48;
// A "Name: value" armour header line has its colon this early.
constexpr uint32_t kArmourColon = 64;
// How many armour header lines may stand between a header and its body.
constexpr uint8_t kMaxArmourLines = 10;

// A literal matched in a stream, case ignored (`text` is written in lower case).
template <size_t N> struct literal {
  std::array<char, N> text{};
  std::array<uint8_t, N> fallback{}; // the longest proper border of text[0..i]

  constexpr explicit literal(const char (&s)[N + 1]) {
    for (size_t i = 0; i < N; ++i)
      text[i] = s[i];
    for (size_t i = 1, k = 0; i < N; ++i) {
      while (k > 0 && text[i] != text[k])
        k = fallback[k - 1];
      if (text[i] == text[k])
        ++k;
      fallback[i] = static_cast<uint8_t>(k);
    }
  }

  // The matched length after `c`; N when the literal ends at `c` (the caller starts over).
  constexpr uint8_t step(uint8_t pos, char c) const {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (pos == N)
      pos = fallback[N - 1];
    while (pos > 0 && text[pos] != c)
      pos = fallback[pos - 1];
    return text[pos] == c ? static_cast<uint8_t>(pos + 1) : 0;
  }
};

constexpr literal<21> kSecretName("aws_secret_access_key");
constexpr literal<17> kTokenName("aws_session_token");
// The documentation's example token holds this word.
constexpr literal<7> kExampleWord("example");

// The documentation's example secret ends so.
constexpr std::string_view kExampleSecret = "EXAMPLEKEY";

} // namespace

// ---- escapes ---------------------------------------------------------------------------------

EscapeLayer::step EscapeLayer::judge(char& decoded) const {
  const char first = buf_[0];
  const char c = buf_[len_ - 1];
  auto done = [&decoded](int value) {
    if (value <= 0 || value >= 0x80)
      return step::fail;
    decoded = value == '\r' ? '\n' : static_cast<char>(value);
    return step::done;
  };
  switch (first) {
  case '\\': {
    if (len_ == 2) {
      switch (c) {
      case 'n':
      case 'r':
      case '\n':
      case '\r':
        decoded = '\n';
        return step::done;
      case 't':
        decoded = ' ';
        return step::done;
      case '"':
      case '\'':
      case '`':
      case '/':
      case '\\':
        decoded = c;
        return step::done;
      case 'u':
        return step::more;
      default:
        return step::fail;
      }
    }
    // \uXXXX
    if (!isHex(c))
      return step::fail;
    if (len_ < 6)
      return step::more;
    int value = 0;
    for (size_t i = 2; i < 6; ++i)
      value = value * 16 + hexValue(buf_[i]);
    return done(value);
  }
  case '%':
    if (!isHex(c))
      return step::fail;
    if (len_ < 3)
      return step::more;
    return done(hexValue(buf_[1]) * 16 + hexValue(buf_[2]));
  case '&': {
    if (len_ == 2)
      return c == '#' || (c >= 'a' && c <= 'z') ? step::more : step::fail;
    if (buf_[1] == '#') {
      const bool hex = buf_[2] == 'x' || buf_[2] == 'X';
      const size_t digits = hex ? 3 : 2;
      if (len_ == 3 && hex)
        return step::more;
      if (c == ';') {
        if (len_ - 1 == digits)
          return step::fail;
        int value = 0;
        for (size_t i = digits; i < len_ - 1; ++i)
          value = value * (hex ? 16 : 10) + hexValue(buf_[i]);
        return done(value);
      }
      const bool digit = hex ? isHex(c) : (c >= '0' && c <= '9');
      return digit && len_ < buf_.size() ? step::more : step::fail;
    }
    if (c == ';') {
      const std::string_view name(buf_.data() + 1, len_ - 2);
      static constexpr std::pair<std::string_view, char> kNames[] = {
          {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '}};
      for (const auto& [n, v] : kNames)
        if (name == n)
          return done(v);
      return step::fail;
    }
    return c >= 'a' && c <= 'z' && len_ < 7 ? step::more : step::fail;
  }
  case '<': {
    // <br>, <br/>, <br />, in either case.
    if (len_ == 2)
      return c == 'b' || c == 'B' ? step::more : step::fail;
    if (len_ == 3)
      return c == 'r' || c == 'R' ? step::more : step::fail;
    if (c == '>') {
      decoded = '\n';
      return step::done;
    }
    const bool slashed =
        std::find(buf_.begin() + 3, buf_.begin() + len_ - 1, '/') != buf_.begin() + len_ - 1;
    if ((c == ' ' || (c == '/' && !slashed)) && len_ < 8)
      return step::more;
    return step::fail;
  }
  default:
    return step::fail;
  }
}

template <class Out> void EscapeLayer::put(char c, Out& out) {
  if (len_ == 0) {
    if (c == '\\' || c == '%' || c == '&' || c == '<') {
      buf_[0] = c;
      len_ = 1;
      return;
    }
    out(c == '\r' ? '\n' : c);
    return;
  }
  buf_[len_++] = c;
  char decoded = 0;
  switch (judge(decoded)) {
  case step::more:
    return;
  case step::done:
    len_ = 0;
    out(decoded);
    return;
  case step::fail: {
    // The first character stands for itself; the others are read again.
    const std::array<char, 12> held = buf_;
    const size_t n = len_;
    len_ = 0;
    out(held[0]);
    for (size_t i = 1; i < n; ++i)
      put(held[i], out);
    return;
  }
  }
}

template <class Out> void EscapeLayer::flush(Out& out) {
  const std::array<char, 12> held = buf_;
  const size_t n = len_;
  len_ = 0;
  for (size_t i = 0; i < n; ++i)
    out(held[i] == '\r' ? '\n' : held[i]);
}

// ---- the finder ------------------------------------------------------------------------------

void KeyFinder::put(char c) {
  if (found_)
    return;
  if (bdy_ != bdy::none)
    body(c);
  header(c);
  jwk(c);
  credential(c);
}

void KeyFinder::finish() {
  if (!found_ && cred_ == cred::value)
    credential('\n');
}

bool KeyFinder::open() const {
  if (bdy_ != bdy::none || hdr_ != hdr::idle || cred_ != cred::idle || secretPos_ > 1 ||
      tokenPos_ > 1)
    return true;
  // A member of a key being read: "kty" or "d", its name or a private value.
  const std::string_view name(name_.data(), nameLen_);
  if (mem_ != mem::idle && nameLen_ > 0 &&
      (std::string_view("kty").starts_with(name) || name == "d"))
    return true;
  const size_t top = std::min(depth_, kDepth);
  return std::any_of(objects_.begin() + 1, objects_.begin() + static_cast<std::ptrdiff_t>(top) + 1,
                     [](uint8_t f) { return f != 0; });
}

void KeyFinder::header(char c) {
  static constexpr std::string_view kBeginWord = "BEGIN";
  switch (hdr_) {
  case hdr::idle:
    if (c == '-') {
      dashes_ = static_cast<uint8_t>(std::min(dashes_ + 1, 5));
      return;
    }
    if (c == 'B' && dashes_ >= 5) {
      hdr_ = hdr::begin;
      hdrPos_ = 1;
    }
    dashes_ = 0;
    return;
  case hdr::begin:
    if (c == kBeginWord[hdrPos_]) {
      if (++hdrPos_ == kBeginWord.size()) {
        hdr_ = hdr::words;
        wordsLen_ = 0;
      }
      return;
    }
    hdr_ = hdr::idle;
    header(c);
    return;
  case hdr::words:
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '+') {
      if (wordsLen_ == words_.size()) {
        hdr_ = hdr::idle;
        return;
      }
      // A form-encoded header has "+" for its blanks.
      words_[wordsLen_++] = c == '+' ? ' ' : c;
      return;
    }
    hdr_ = c == '-' ? hdr::close : hdr::idle;
    dashes_ = c == '-' ? 1 : 0;
    return;
  case hdr::close: {
    if (c != '-') {
      hdr_ = hdr::idle;
      dashes_ = 0;
      header(c);
      return;
    }
    if (++dashes_ < 5)
      return;
    hdr_ = hdr::idle;
    // " <WORDS> PRIVATE KEY" or " PGP PRIVATE KEY BLOCK", each word after one blank.
    const std::string_view words(words_.data(), wordsLen_);
    const bool single = words.starts_with(' ') && words.find("  ") == std::string_view::npos;
    if (single && (words.ends_with(" PRIVATE KEY") || words == " PGP PRIVATE KEY BLOCK")) {
      bdy_ = bdy::headerLine;
      sinceHeader_ = 0;
      armourLines_ = 0;
      startLine();
    }
    return;
  }
  }
}

void KeyFinder::startLine() {
  col_ = 0;
  leading_ = true;
  blank_ = true;
  dots_ = false;
  armour_ = false;
  token_ = 0;
  run_ = 0;
  runKinds_ = 0;
}

void KeyFinder::endOfLine() {
  if (bdy_ == bdy::headerLine) {
    bdy_ = bdy::nextLines;
  } else if (!blank_) {
    if (armour_ && armourLines_ < kMaxArmourLines)
      ++armourLines_;
    else
      bdy_ = bdy::none;
  }
  startLine();
}

void KeyFinder::body(char c) {
  if (++sinceHeader_ > kKeyLookahead) {
    bdy_ = bdy::none;
    return;
  }
  if (c == '\n') {
    endOfLine();
    return;
  }
  if (leading_ && (isBlank(c) || isBOMByte(c)))
    return;
  leading_ = false;
  ++col_;
  if (blank_) {
    // What wraps the lines of a key written into code or data: quotes, the operators and
    // punctuation that join string pieces, one dot (a run of dots is a placeholder).
    switch (c) {
    case ' ':
    case '\t':
    case '"':
    case '\'':
    case '`':
    case '\\':
    case '+':
    case ',':
    case ';':
    case '(':
    case ')':
      break;
    case '.':
      blank_ = !dots_;
      break;
    default:
      blank_ = isBOMByte(c);
    }
    dots_ = c == '.';
  }
  if (isBase64(c)) {
    if (run_ == 0) {
      runStart_ = col_;
      runKinds_ = 0;
    }
    ++run_;
    runKinds_ |= kindOf(c);
    if (runStart_ <= kMaxBodyPrefix + 1 && bodyRun(run_, runKinds_)) {
      found_ = true;
      return;
    }
  } else {
    run_ = 0;
  }
  // "Proc-Type:", "DEK-Info:", "Comment:" …: a capitalised word and a colon.
  const bool word = kindOf(c) != 0 || c == '-';
  if (c == ':' && token_ == 1 && col_ <= kArmourColon)
    armour_ = true;
  token_ = word ? (token_ == 0 ? (kindOf(c) == kUpper ? 1 : 2) : token_) : 0;
  // Past its prefix, a line holds no body; one that is no armour header line ends the look.
  if (bdy_ == bdy::nextLines && !blank_ && !armour_ && col_ > kArmourColon &&
      (run_ == 0 || runStart_ > kMaxBodyPrefix + 1))
    bdy_ = bdy::none;
}

namespace {

bool isIdentifier(char c) {
  return kindOf(c) != 0 || c == '_' || c == '$';
}

bool isBase64URL(char c) {
  return kindOf(c) != 0 || c == '-' || c == '_' || c == '=';
}

} // namespace

void KeyFinder::jwk(char c) {
  const bool afterIdentifier = prevIdentifier_;
  prevIdentifier_ = isIdentifier(c);
  member(c, afterIdentifier);
}

// The members of a JSON Web Key: a name, quoted ("kty", 'kty') or bare as a script or YAML
// writes it, a colon, and a value, quoted or bare.
void KeyFinder::member(char c, bool afterIdentifier) {
  const size_t at = std::min(depth_, kDepth);
  // A brace counts inside a string too: JSON held in a string of JSON, its escapes undone,
  // has its objects there.
  if (c == '{') {
    ++depth_;
    objects_[std::min(depth_, kDepth)] = 0;
    mem_ = mem::idle;
    return;
  }
  if (c == '}') {
    objects_[at] = 0;
    depth_ -= depth_ > 0 ? 1 : 0;
    mem_ = mem::idle;
    return;
  }
  // A form-encoded blank counts as one.
  const bool blank = isBlank(c) || c == '\n' || c == '+';
  switch (mem_) {
  case mem::idle:
    nameLen_ = 0;
    if (c == '"' || c == '\'') {
      mem_ = mem::name;
      quote_ = c;
    } else if (c >= 'a' && c <= 'z' && !afterIdentifier) {
      mem_ = mem::bareName;
      name_[nameLen_++] = c;
    }
    return;
  case mem::name:
    if (c == quote_) {
      mem_ = mem::colon;
    } else if (c >= 'a' && c <= 'z' && nameLen_ < name_.size()) {
      name_[nameLen_++] = c;
    } else {
      mem_ = mem::idle;
    }
    return;
  case mem::bareName:
    if (c >= 'a' && c <= 'z' && nameLen_ < name_.size()) {
      name_[nameLen_++] = c;
      return;
    }
    mem_ = isIdentifier(c) ? mem::idle : mem::colon;
    if (mem_ == mem::colon)
      member(c, true);
    return;
  case mem::colon:
    if (blank)
      return;
    if (c != ':') {
      mem_ = mem::idle;
      member(c, afterIdentifier);
      return;
    }
    {
      const std::string_view name(name_.data(), nameLen_);
      member_ = name == "kty" ? 1 : name == "d" ? 2 : 0;
    }
    if (member_ == 1)
      objects_[at] |= 1;
    mem_ = mem::valueStart;
    valueLen_ = 0;
    break;
  case mem::valueStart:
    if (blank)
      return;
    if (c == '"' || c == '\'') {
      mem_ = mem::value;
      quote_ = c;
    } else if (member_ == 2 && isBase64URL(c)) {
      mem_ = mem::bareValue;
      valueLen_ = 1;
    } else {
      mem_ = mem::idle;
      member(c, afterIdentifier);
    }
    return;
  case mem::value:
    if (c == quote_) {
      // A private member holds a real value: base64url, no placeholder such as "..." or "<d>".
      if (member_ == 2 && valueLen_ >= 20)
        objects_[at] |= 2;
      mem_ = mem::idle;
      break;
    }
    if (member_ == 2 && !isBase64URL(c))
      member_ = 0;
    valueLen_ += valueLen_ < UINT32_MAX ? 1 : 0;
    return;
  case mem::bareValue:
    if (isBase64URL(c)) {
      valueLen_ += valueLen_ < UINT32_MAX ? 1 : 0;
      return;
    }
    if (valueLen_ >= 20)
      objects_[at] |= 2;
    mem_ = mem::idle;
    if (objects_[at] == 3) {
      found_ = true;
      return;
    }
    member(c, afterIdentifier);
    return;
  }
  if (objects_[at] == 3)
    found_ = true;
}

void KeyFinder::credential(char c) {
  // Most characters begin no name and continue none.
  if (secretPos_ == 0 && tokenPos_ == 0 && cred_ == cred::idle && c != 'a' && c != 'A')
    return;
  secretPos_ = kSecretName.step(secretPos_, c);
  tokenPos_ = kTokenName.step(tokenPos_, c);
  if (secretPos_ == kSecretName.text.size() || tokenPos_ == kTokenName.text.size()) {
    cred_ = cred::assign;
    credToken_ = tokenPos_ == kTokenName.text.size();
    return;
  }
  switch (cred_) {
  case cred::idle:
    return;
  case cred::assign:
    if (c == '=' || c == ':') {
      cred_ = cred::value;
      credLen_ = 0;
      credKinds_ = 0;
      credExamplePos_ = 0;
      credExampleSeen_ = false;
      credLeadPlus_ = false;
    } else if (!(isBlank(c) || c == '"' || c == '\'' || c == '+')) {
      cred_ = cred::idle; // a "+" is a form-encoded blank
    }
    return;
  case cred::value: {
    const bool part = kindOf(c) != 0 || c == '+' || c == '/' || (credToken_ && c == '=');
    if (part) {
      credLeadPlus_ = credLeadPlus_ || (credLen_ == 0 && c == '+');
      ++credLen_;
      credKinds_ |= kindOf(c);
      credTail_[credLen_ % credTail_.size()] = c;
      credExamplePos_ = kExampleWord.step(credExamplePos_, c);
      credExampleSeen_ = credExampleSeen_ || credExamplePos_ == kExampleWord.text.size();
      return;
    }
    if (credLen_ == 0 && (isBlank(c) || c == '"' || c == '\'' || c == '>' || c == '='))
      return;
    cred_ = cred::idle;
    const bool cases = (credKinds_ & (kUpper | kLower)) == (kUpper | kLower);
    if (!cases)
      return;
    if (credToken_) {
      found_ = credLen_ >= 64 && !credExampleSeen_;
      return;
    }
    // A form-encoded "= " before the value leaves a "+" in front of it.
    if (credLen_ != 40 && !(credLen_ == 41 && credLeadPlus_))
      return;
    // The last ten characters, in order: the published example secret ends in EXAMPLEKEY.
    std::array<char, 10> tail{};
    for (size_t i = 0; i < tail.size(); ++i)
      tail[i] = credTail_[(credLen_ + 1 + i) % credTail_.size()];
    found_ = std::string_view(tail.data(), tail.size()) != kExampleSecret;
    return;
  }
  }
}

// ---- arming ----------------------------------------------------------------------------------

namespace {

constexpr uint64_t packed(std::string_view word) {
  uint64_t v = 0;
  for (const char c : word)
    v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

constexpr uint64_t kMask3 = 0xFFFFFF;
constexpr uint64_t kMask5 = 0xFFFFFFFFFF;

} // namespace

void ArmedFinder::put(char c) {
  kept_[count_ % kKept] = c;
  ++count_;
  last_ = (last_ << 8) | static_cast<unsigned char>(c);
  const bool word = ((c == 'N' || c == 'e' || c == 'E') &&
                     ((last_ & kMask5) == packed("BEGIN") || (last_ & kMask5) == packed("ws_se") ||
                      (last_ & kMask5) == packed("WS_SE"))) ||
                    (c == 'y' && (last_ & kMask3) == packed("kty"));
  if (word) {
    lastWord_ = count_;
    if (!armed_)
      arm();
  }
  if (!armed_)
    return;
  if (readTo_ < count_) {
    finder_.put(c);
    readTo_ = count_;
  }
  // Far from any such word, with nothing begun, the finder rests.
  if (count_ - lastWord_ > kKept && !finder_.open())
    armed_ = false;
}

void ArmedFinder::arm() {
  armed_ = true;
  // What the finder has not read of the kept characters, the current one included.
  size_t from = readTo_;
  if (count_ - from > kKept) {
    finder_.reset();
    from = count_ - kKept;
  }
  for (size_t i = from; i < count_; ++i)
    finder_.put(kept_[i % kKept]);
  readTo_ = count_;
}

// ---- base64 ----------------------------------------------------------------------------------

namespace {

// Each byte's value in base64, or -1.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

int base64Value(char c) {
  return kBase64Values[static_cast<unsigned char>(c)];
}

// A value is decoded once it has this many characters, and a line this long is continued by
// the next one.
constexpr uint32_t kMinValue = 16;

} // namespace

void Base64Layer::restart() {
  bits_ = 0;
  nbits_ = 0;
  run_ = 0;
  value_ = 0;
  gap_ = false;
  forwarding_ = false;
  heldLen_ = 0;
}

template <class Out> void Base64Layer::put(char c, Out& out) {
  const int v = base64Value(c);
  if (v >= 0) {
    if (gap_) {
      gap_ = false;
      run_ = 0;
    }
    bits_ = ((bits_ << 6) | static_cast<uint32_t>(v)) & 0xFFFFF;
    nbits_ += 6;
    ++run_;
    ++value_;
    if (nbits_ >= 8) {
      nbits_ -= 8;
      const char byte = static_cast<char>((bits_ >> nbits_) & 0xFF);
      if (forwarding_)
        out(byte);
      else
        held_[heldLen_++] = byte;
    }
    if (!forwarding_ && value_ >= kMinValue) {
      forwarding_ = true;
      for (size_t i = 0; i < heldLen_; ++i)
        out(held_[i]);
      heldLen_ = 0;
    }
    return;
  }
  if (c == ' ' || c == '\t' || c == '\n') {
    if (gap_)
      return;
    if (run_ >= kMinValue) {
      gap_ = true; // a wrapped value goes on on the next line
      return;
    }
  }
  restart();
}

// ---- the layers together ---------------------------------------------------------------------

namespace {

// A character no escape begins with, which passes an idle escape layer as it is.
bool plain(char c) {
  return c != '\\' && c != '%' && c != '&' && c != '<' && c != '\r';
}

} // namespace

void Decoder::put(char c) {
  auto toInnerFinder = [this](char x) { inner_.put(x); };
  auto toInnerB = [&](char x) {
    if (plain(x) && innerB_.idle())
      inner_.put(x);
    else
      innerB_.put(x, toInnerFinder);
  };
  auto toInnerA = [&](char x) {
    if (plain(x) && innerA_.idle() && innerB_.idle())
      inner_.put(x);
    else
      innerA_.put(x, toInnerB);
  };
  auto toOuterFinder = [&](char x) {
    outer_.put(x);
    base64_.put(x, toInnerA);
  };
  if (plain(c) && outerA_.idle() && outerB_.idle()) {
    toOuterFinder(c);
    return;
  }
  auto toOuterB = [&](char x) { outerB_.put(x, toOuterFinder); };
  outerA_.put(c, toOuterB);
}

void Decoder::finish() {
  auto toInnerFinder = [this](char x) { inner_.put(x); };
  auto toInnerB = [&](char x) { innerB_.put(x, toInnerFinder); };
  auto toInnerA = [&](char x) { innerA_.put(x, toInnerB); };
  auto toOuterFinder = [&](char x) {
    outer_.put(x);
    base64_.put(x, toInnerA);
  };
  auto toOuterB = [&](char x) { outerB_.put(x, toOuterFinder); };
  outerA_.flush(toOuterB);
  outerB_.flush(toOuterFinder);
  outer_.finish();
  innerA_.flush(toInnerB);
  innerB_.flush(toInnerFinder);
  inner_.finish();
}

bool Decoder::open() const {
  return !outerA_.idle() || !outerB_.idle() || outer_.open() || base64_.open() || !innerA_.idle() ||
         !innerB_.idle() || inner_.open();
}

// ---- blocks ----------------------------------------------------------------------------------

namespace {

// What a run of base64 may hold as it is written: percent-encoded characters and escaped
// slashes too.
bool inEncodedRun(char c) {
  return (classOf(c) & kEncoded) != 0;
}

bool wordAt(std::string_view look, size_t at) {
  const std::string_view rest = look.substr(at);
  return rest.starts_with("BEGIN") || rest.starts_with("kty") || rest.starts_with("ws_se") ||
         rest.starts_with("WS_SE");
}

// Whether "BEGIN", "kty", "ws_se" or "WS_SE" starts in the first `n` bytes of `look`: sixteen
// places at a time are tried for the words' first three letters.
bool wordStartsIn(std::string_view look, size_t n) {
  using lanes = char __attribute__((vector_size(16)));
  const char* p = look.data();
  size_t at = 0;
  for (; at < n && at + 18 <= look.size(); at += 16) {
    lanes a, b, c;
    std::memcpy(&a, p + at, 16);
    std::memcpy(&b, p + at + 1, 16);
    std::memcpy(&c, p + at + 2, 16);
    const auto hit =
        ((a == 'B') & (b == 'E') & (c == 'G')) | ((a == 'k') & (b == 't') & (c == 'y')) |
        ((a == 'w') & (b == 's') & (c == '_')) | ((a == 'W') & (b == 'S') & (c == '_'));
    static_assert(sizeof hit == 16);
    uint64_t halves[2];
    std::memcpy(halves, &hit, 16);
    if ((halves[0] | halves[1]) == 0)
      continue;
    for (size_t i = at; i < at + 16 && i < n; ++i)
      if (wordAt(look, i))
        return true;
  }
  for (; at < n && at < look.size(); ++at)
    if (wordAt(look, at))
      return true;
  return false;
}

// A base64 value starts a look with a run this long that holds digits among both letter cases
// (a long identifier or a path has none).
constexpr size_t kLongRun = 40;

// Whether something that could begin a key starts in the first `n` bytes of `look` (which
// reads on past them): a header's "BEGIN", a JSON Web Key's "kty", a cloud credential's name,
// or a long run of base64.
bool mayBegin(std::string_view look, size_t n) {
  if (wordStartsIn(look, n))
    return true;
  // A run of kLongRun or more holds one of these places.
  for (size_t q = kLongRun - 1; q < n + kLongRun - 1 && q < look.size();) {
    if (!inEncodedRun(look[q])) {
      q += kLongRun;
      continue;
    }
    size_t start = q;
    while (start > 0 && inEncodedRun(look[start - 1]))
      --start;
    // The run as far as the look reaches.
    size_t end = start;
    uint8_t kinds = 0;
    while (end < look.size() && inEncodedRun(look[end]))
      kinds |= kindOf(look[end++]);
    if (end - start >= kLongRun && kinds == (kUpper | kLower | kDigit) && start < n)
      return true;
    q = end + kLongRun;
  }
  return false;
}

} // namespace

bool ContentJudge::block(std::string_view text, size_t base, size_t from, size_t to) {
  if (found_)
    return true;
  const bool goesOn = readTo_ == from && decoder_.open();
  if (!goesOn && !mayBegin(text.substr(from - base, to - from + kLookahead), to - from))
    return false;
  size_t start = 0;
  if (readTo_ != SIZE_MAX && readTo_ <= from && readTo_ + kMargin >= from) {
    start = readTo_; // what lies between is read as if nothing had been passed over
  } else {
    decoder_.reset();
    start = std::max(base, from >= kMargin ? from - kMargin : 0);
  }
  for (size_t i = start; i < to && !decoder_.found(); ++i)
    decoder_.put(text[i - base]);
  readTo_ = to;
  found_ = decoder_.found();
  return found_;
}

bool ContentJudge::end(size_t size) {
  if (!found_ && readTo_ == size) {
    decoder_.finish();
    found_ = decoder_.found();
  }
  return found_;
}

} // namespace base::secrets
