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

// The names of a secret access key and a session token, their words joined by nothing, "_", "-"
// or a blank in any case (AWS_SECRET_ACCESS_KEY, secretAccessKey, aws-secret-access-key,
// "Secret access key"); `secret_key` names one only in the block of an aws provider.
constexpr literal<15> kAccessKeyName("secretaccesskey");
constexpr literal<12> kAwsSecretName("awssecretkey");
constexpr literal<9> kSecretKeyName("secretkey");
constexpr literal<15> kTokenName("awssessiontoken");
constexpr literal<11> kProviderName("provideraws");
// A name of one half of an access key pair holds "secret"; with "aws" or "s3a" beside it
// (`aws.secretKey`, `fs.s3a.secret.key`) it holds a value alone.
constexpr literal<6> kSecretWord("secret");
constexpr literal<3> kAwsWord("aws");
constexpr literal<3> kS3aWord("s3a");
// How far past an access key id its block is read for the other half.
constexpr uint32_t kIdBlockReach = 16384;

// A PuTTY key's first line, and the line that begins its private part.
constexpr literal<20> kPuTTYHeader("putty-user-key-file-");
constexpr literal<14> kPrivateLines("private-lines:");

bool nameSeparator(char c) {
  return c == '_' || c == '-' || c == ' ' || c == '.' || c == ':';
}

// The step of a name's match: a separator between its words leaves it where it is.
template <size_t N> uint8_t nameStep(const literal<N>& name, uint8_t pos, char c) {
  if (nameSeparator(c))
    return pos == N ? 0 : pos;
  return name.step(pos, c);
}

// How far into a block of the name (or of an aws provider) its value is looked for.
constexpr uint32_t kBlockReach = 2048;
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
    decoded = static_cast<char>(value);
    return step::done;
  };
  switch (first) {
  case '\\': {
    if (len_ == 2) {
      switch (c) {
      case 'n':
      case '\n':
        decoded = '\n';
        return step::done;
      case 'r':
      case '\r':
        decoded = '\r';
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
        // Past the last code point the value only has to stay out of range.
        int value = 0;
        for (size_t i = digits; i < len_ - 1; ++i)
          value = std::min(value * (hex ? 16 : 10) + hexValue(buf_[i]), 0x110000);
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
    out(c);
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
    out(held[i]);
}

// ---- the finder ------------------------------------------------------------------------------

void KeyFinder::put(char c) {
  if (found_)
    return;
  if (bdy_ != bdy::none)
    body(c);
  header(c);
  jwk(c);
  putty(c);
}

// "PuTTY-User-Key-File-<n>:", then within the look-ahead a line "Private-Lines: <n>" and a line
// of base64 after it: a key's private part, wherever the file stands in other text.
void KeyFinder::putty(char c) {
  const uint8_t before = puttyPos_;
  puttyPos_ = kPuTTYHeader.step(puttyPos_, c);
  if (before == kPuTTYHeader.text.size() && c >= '0' && c <= '9') {
    puttyStage_ = 1; // the version
    return;
  }
  if (puttyStage_ == 1) {
    puttyStage_ = c == ':' ? 2 : (c >= '0' && c <= '9' ? 1 : 0);
    puttyLeft_ = puttyStage_ == 2 ? kKeyLookahead : 0;
    puttyLine_ = 0;
    return;
  }
  if (puttyLeft_ == 0)
    return;
  if (--puttyLeft_ == 0)
    puttyStage_ = 0;
  const bool lineStart = puttyLine_ == 0;
  if (c == '\n') {
    if (puttyStage_ == 3)
      puttyStage_ = 4; // the private lines follow
    else if (puttyStage_ == 4)
      puttyStage_ = 2;
    puttyLine_ = 0;
    privatePos_ = 0;
    return;
  }
  if (!(lineStart && isBlank(c)))
    ++puttyLine_;
  if (puttyStage_ == 2) {
    privatePos_ = (privatePos_ > 0 || puttyLine_ == 1) ? kPrivateLines.step(privatePos_, c) : 0;
    if (privatePos_ == kPrivateLines.text.size())
      puttyStage_ = 3;
  } else if (puttyStage_ == 3) {
    if (!isBlank(c) && !(c >= '0' && c <= '9'))
      puttyStage_ = 2;
  } else if (puttyStage_ == 4) {
    // A run of 20 base64 characters (privatePos_ counts it here).
    if (isBase64(c))
      found_ = ++privatePos_ >= 20;
    else if (isBlank(c))
      privatePos_ = 0;
    else
      puttyStage_ = 2;
  }
}

bool KeyFinder::open() const {
  if (bdy_ != bdy::none || hdr_ != hdr::idle || puttyLeft_ > 0 || puttyStage_ == 1)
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

namespace {

// Whether the value is words put together (`ReportsBucketPolicy2ForTheLoadBalancers`): every piece
// between case changes and numbers has three or more letters and a vowel. A random value has
// short pieces, or a "+" or "/".
bool runOfWords(std::string_view v) {
  size_t i = 0;
  while (i < v.size()) {
    const uint8_t k = kindOf(v[i]);
    if (k == kDigit) {
      ++i;
      continue;
    }
    if (k == 0)
      return false;
    size_t end = i + 1;
    if (k == kUpper && end < v.size() && kindOf(v[end]) == kUpper) {
      while (end < v.size() && kindOf(v[end]) == kUpper)
        ++end; // an acronym
    } else {
      while (end < v.size() && kindOf(v[end]) == kLower)
        ++end;
    }
    const std::string_view piece = v.substr(i, end - i);
    if (piece.size() < 3 || piece.find_first_of("aeiouyAEIOUY") == std::string_view::npos)
      return false;
    i = end;
  }
  return true;
}

// A secret access key: 40 characters of its alphabet with both letter cases; not
// hexadecimal digits alone (a hash), not a run of words (a logical id in CamelCase), not the
// documentation's example.
bool secretKey(std::string_view v) {
  if (v.size() != 40 || v.ends_with(kExampleSecret))
    return false;
  uint8_t kinds = 0;
  bool hex = true;
  for (const char c : v) {
    if (!isBase64(c) || c == '=')
      return false;
    kinds |= kindOf(c);
    hex = hex && isHex(c);
  }
  return !hex && (kinds & (kUpper | kLower)) == (kUpper | kLower) && !runOfWords(v);
}

// A value written after a secret key's name: the key, the key after a form-encoded blank, or
// the base64 of the key (a Secret's `data:`, with or without a line break after it).
bool secretKeyValue(std::string_view v) {
  if (v.size() == 40 && secretKey(v))
    return true;
  // A "+" before or after it may be a form-encoded blank.
  if (v.size() > 40 && v.size() <= 42) {
    if (v.front() == '+' && secretKey(v.substr(1, 40)))
      return true;
    if (v.back() == '+' && secretKey(v.substr(v.size() - 41, 40)))
      return true;
  }
  if (v.size() == 40)
    return false;
  if (v.size() < 54 || v.size() > 56)
    return false;
  std::string decoded;
  uint32_t bits = 0;
  int nbits = 0;
  for (const char c : v) {
    if (c == '=')
      break;
    const int x = kBase64Values[static_cast<unsigned char>(c)];
    if (x < 0)
      return false;
    bits = (bits << 6) | static_cast<uint32_t>(x);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      decoded += static_cast<char>((bits >> nbits) & 0xFF);
    }
  }
  if (decoded.size() == 41 && decoded.back() == '\n')
    decoded.pop_back();
  return secretKey(decoded);
}

bool quoteOrBlank(char c) {
  return isBlank(c) || c == '"' || c == '\'';
}

// What continues a name past the words matched (`_PROD`, `_2`, `.key`).
bool nameRest(char c) {
  return kindOf(c) != 0 || c == '_' || c == '-' || c == '.';
}

// What wraps a value standing alone on its line.
bool lineWrapper(char c) {
  return isBlank(c) || c == '"' || c == '\'' || c == '`' || c == ',' || c == ';';
}

} // namespace

bool CredentialFinder::near(uint64_t line) const {
  return line != kNoLine && line + 1 >= line_;
}

void CredentialFinder::finish() {
  if (found_)
    return;
  if (cred_ != cred::idle || bareLen_ > 0 || lineRuns_ > 0)
    put('\n');
}

bool CredentialFinder::open() const {
  return cred_ != cred::idle || accessKeyPos_ > 1 || awsSecretPos_ > 1 || secretKeyPos_ > 1 ||
         secretPos_ > 1 || tokenPos_ > 1 || providerPos_ > 1 || providerOpen_ || nameBlock_ != 0 ||
         awsBlock_ != 0 || near(nameLine_) || near(idLine_) || idBlockOpen();
}

void CredentialFinder::openBlock() {
  if (level_ + 1 < kLevels)
    ++level_;
  blocks_[level_] = ++serial_;
}

void CredentialFinder::closeBlock() {
  level_ -= level_ > 0 ? 1 : 0;
}

void CredentialFinder::nextBlock() {
  blocks_[level_] = ++serial_;
}

bool CredentialFinder::idBlockOpen() const {
  return idLeft_ > 0 && level_ >= idLevel_ && blocks_[idLevel_] == idBlock_;
}

void CredentialFinder::underName(bool alone) {
  if (alone || pair_.id)
    found_ = true;
  pair_.namedSecret = true;
}

void CredentialFinder::put(char c) {
  if (found_)
    return;
  // Braces count inside strings too, as the key finder counts them.
  if (c == '{')
    ++depth_;
  else if (c == '}' && depth_ > 0)
    --depth_;
  structure(c);
  url(c);
  bareRun(c);
  // The value first: the character that ends a name begins no value.
  if (!found_)
    credentialValue(c);
  if (!found_)
    credentialName(c);
  if (nameBlock_ != 0 && (depth_ < nameBlock_ || --nameBlockLeft_ == 0))
    nameBlock_ = 0;
  if (awsBlock_ != 0 && (depth_ < awsBlock_ || --awsBlockLeft_ == 0))
    awsBlock_ = 0;
  idLeft_ -= idLeft_ > 0 ? 1 : 0;
  if (c == '\n') {
    endOfLine();
  } else if (kindOf(c) != 0) {
    lineWords_ = true;
  }
  if (bareLen_ == 0 && c != '\n' && !lineWrapper(c))
    lineOther_ = true;
  braceName_ = (c == '{' && prev_ == '$') || (braceName_ && (kindOf(c) != 0 || c == '_'));
  prev2_ = prev_;
  prev_ = c;
}

void CredentialFinder::endOfLine() {
  // A value alone on the line after its name's ("AWS secret access key for the ci-bot user:").
  if (!found_ && lineRuns_ == 1 && lineSecret_ && !lineOther_ && nameLine_ != kNoLine &&
      nameLine_ + 1 == line_ && lineWords_)
    underName(nameAlone_);
  // Lines that hold only what wraps them (quotes, a string's escaped line break, a fence) are not
  // counted.
  line_ += lineWords_ ? 1 : 0;
  lineWords_ = false;
  lineRuns_ = 0;
  lineSecret_ = false;
  lineOther_ = false;
}

void CredentialFinder::structure(char c) {
  if (c == '\n') {
    if (lineStart_)
      nextBlock(); // a blank line
    lineStart_ = true;
    listItem_ = false;
    column_ = 0;
    tag_ = 0;
    return;
  }
  if (lineStart_) {
    if (isBlank(c) || (c == '-' && !listItem_ && prev_ != '-')) {
      listItem_ = listItem_ || c == '-';
      ++column_;
      return;
    }
    if (c == '\r')
      return;
    lineStart_ = false;
    // Indentation: deeper opens a block, shallower closes those it leaves.
    while (indentDepth_ > 0 && column_ < indents_[indentDepth_ - 1]) {
      --indentDepth_;
      closeBlock();
    }
    if (column_ > (indentDepth_ > 0 ? indents_[indentDepth_ - 1] : 0) && indentDepth_ < kIndents) {
      indents_[indentDepth_++] = column_;
      openBlock();
    }
    // A list item and an INI section start blocks of their own.
    if (listItem_ || (c == '[' && column_ == 0))
      nextBlock();
  }
  switch (c) {
  case '{':
  case '[':
    openBlock();
    return;
  case '}':
  case ']':
    closeBlock();
    return;
  case '<':
    tag_ = 1;
    return;
  case '>':
    if (tag_ == 2 && prev_ != '/')
      openBlock();
    else if (tag_ == 3)
      closeBlock();
    tag_ = 0;
    return;
  default:
    if (tag_ == 1)
      tag_ = c == '/' ? 3 : ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? 2 : 0;
    return;
  }
}

void CredentialFinder::credentialName(char c) {
  if (providerOpen_ && !quoteOrBlank(c) && c != '+') {
    providerOpen_ = false;
    if (c == '{') {
      awsBlock_ = depth_;
      awsBlockLeft_ = kBlockReach;
    }
  }
  // A colon joins the words of a name (`aws:secretKey`) only until a name is read whole; inside
  // `${…}` the name ends with a shell name's characters.
  if ((!nameRest(c) && (c != ':' || cred_ != cred::idle)) ||
      (braceName_ && kindOf(c) == 0 && c != '_')) {
    identAws_ = false;
    identSecret_ = false;
  }
  // Most characters begin no name and continue none.
  if ((accessKeyPos_ | awsSecretPos_ | secretKeyPos_ | secretPos_ | awsPos_ | s3aPos_ | tokenPos_ |
       providerPos_) == 0 &&
      (c | 0x20) != 's' && (c | 0x20) != 'a' && (c | 0x20) != 'p')
    return;
  accessKeyPos_ = nameStep(kAccessKeyName, accessKeyPos_, c);
  awsSecretPos_ = nameStep(kAwsSecretName, awsSecretPos_, c);
  secretKeyPos_ = nameStep(kSecretKeyName, secretKeyPos_, c);
  secretPos_ = nameStep(kSecretWord, secretPos_, c);
  awsPos_ = kAwsWord.step(awsPos_, c);
  s3aPos_ = kS3aWord.step(s3aPos_, c);
  tokenPos_ = nameStep(kTokenName, tokenPos_, c);
  if (!((quoteOrBlank(c) || c == '+') && providerPos_ != kProviderName.text.size()))
    providerPos_ = kProviderName.step(providerPos_, c);
  if (providerPos_ == kProviderName.text.size())
    providerOpen_ = true;
  identAws_ = identAws_ || awsPos_ == kAwsWord.text.size() || s3aPos_ == kS3aWord.text.size();
  const bool secretWord = secretPos_ == kSecretWord.text.size();
  identSecret_ = identSecret_ || secretWord;
  const bool token = tokenPos_ == kTokenName.text.size();
  const bool alone = accessKeyPos_ == kAccessKeyName.text.size() ||
                     awsSecretPos_ == kAwsSecretName.text.size() ||
                     (secretKeyPos_ == kSecretKeyName.text.size() && awsBlock_ != 0) ||
                     (identAws_ && identSecret_);
  if (cred_ == cred::tail) {
    // The rest of a name may still say what it is (`SECRET_ACCESS_KEY`, `secret.aws`).
    credAlone_ = credAlone_ || alone;
    return;
  }
  // A name ends in a letter; what follows it is no new name.
  if ((!token && !alone && !secretWord) || kindOf(c) == 0)
    return;
  cred_ = cred::tail;
  credToken_ = token && !alone && !secretWord;
  credAlone_ = alone;
  credWords_ = 0;
}

namespace {

bool isQuote(char c) {
  return c == '"' || c == '\'' || c == '`';
}

// What stands between a name and its value: blanks and quotes, what assigns (`=`, `:`, `?=`,
// `?:`, `||`, `:-`), a default of the shell (`${NAME:-`, `${NAME-`), brackets around the name
// and the call that holds it, Markdown's bold and table bars, Lua's long brackets.
bool between(char c) {
  return isBlank(c) || isQuote(c) || c == '=' || c == ':' || c == ',' || c == '>' || c == '$' ||
         c == '-' || c == '?' || c == '|' || c == '*' || c == '[' || c == ']' || c == '(' ||
         c == ')';
}

// What ends a value written without quotes: blanks, the line's end, quotes, brackets, what
// separates one value from the next.
bool bareValueEnd(char c) {
  return isBlank(c) || c == '\n' || isQuote(c) || c == ',' || c == ';' || c == '(' || c == ')' ||
         c == '{' || c == '}' || c == '[' || c == ']' || c == '<' || c == '>' || c == '|' ||
         c == '&' || c == '*';
}

// An access key id: AKIA or ASIA and sixteen capitals and digits, not the documentation's.
bool accessKeyIdText(std::string_view word) {
  return word.size() == 20 && (word.starts_with("AKIA") || word.starts_with("ASIA")) &&
         !word.ends_with("EXAMPLE") && std::all_of(word.begin(), word.end(), [](char x) {
           return kindOf(x) == kUpper || kindOf(x) == kDigit;
         });
}

} // namespace

// Whether the value, with the "+" read before it or without, is a secret (of `size` characters
// when not 0).
bool CredentialFinder::withBlanks(std::string_view v, size_t size) const {
  std::array<char, 66> text{};
  for (uint8_t k = 0; k <= credPlus_; ++k) {
    if (v.size() + k > text.size())
      return false;
    std::fill_n(text.begin(), k, '+');
    std::copy(v.begin(), v.end(), text.begin() + k);
    const std::string_view candidate(text.data(), v.size() + k);
    if ((size == 0 || candidate.size() == size) &&
        (size == 0 ? secretKeyValue(candidate) : secretKey(candidate)))
      return true;
  }
  return false;
}

// The value after a name: past what stands between them (separators, a connecting word such as
// `or` or `default`, a call after the name's brackets, a block after them, a method chain going
// on at the next line's "."), a value in quotes runs to its closing quote, one without to the
// first character that ends a bare value; where it starts and ends is never decided by its own
// characters.
void CredentialFinder::credentialValue(char c) {
  switch (cred_) {
  case cred::idle:
    return;
  case cred::tail:
    // A suffix is part of the name (`AWS_SECRET_ACCESS_KEY_PROD`, `fs.s3a.secret.key`); inside
    // `${…}` only a shell name's characters are.
    if (braceName_ ? (kindOf(c) != 0 || c == '_') : nameRest(c))
      return;
    cred_ = cred::assign;
    credCall_ = false;
    credNewLine_ = false;
    credPlus_ = 0;
    credWords_ = 0;
    if (!credToken_) {
      // A `value` member beside it holds the key ({"value": "…", "name": "…"}).
      if (near(memberSecretLine_)) {
        underName(credAlone_);
        if (found_)
          return;
      }
      nameLine_ = line_;
      nameAlone_ = credAlone_;
    }
    [[fallthrough]];
  case cred::assign:
    if (credNewLine_) {
      if (isBlank(c))
        return;
      credNewLine_ = false;
      if (c != '.') {
        cred_ = cred::idle;
        return;
      }
    }
    if (c == '\n') {
      credNewLine_ = true;
      return;
    }
    if (c == ')')
      credCall_ = true;
    if (c == '{') {
      if (prev_ == '$' || credCall_)
        return; // `${NAME:-…}`, a block after the call (`ENV.fetch('NAME') { '…' }`)
      // A block of the name (a Terraform variable): its `default` or `value` holds the key.
      if (!credToken_) {
        nameBlock_ = depth_;
        nameBlockLeft_ = kBlockReach;
        nameBlockAlone_ = credAlone_;
      }
      cred_ = cred::idle;
      return;
    }
    if (c == '}' || c == ';') {
      cred_ = cred::idle;
      return;
    }
    // A "+" may be a form-encoded blank or the value's first character: both are tried.
    if (c == '+' && credPlus_ < 2) {
      ++credPlus_;
      return;
    }
    if (between(c)) {
      credPlus_ = 0;
      return;
    }
    cred_ = cred::value;
    credQuote_ = isQuote(prev_) ? prev_ : 0;
    if (credQuote_ != 0)
      credPlus_ = 0;
    credLen_ = 0;
    credKinds_ = 0;
    credOther_ = false;
    credExamplePos_ = 0;
    credExampleSeen_ = false;
    break;
  case cred::value:
    break;
  }
  const bool ends = credQuote_ != 0 ? (c == credQuote_ || c == '\n') : bareValueEnd(c);
  // In form-encoded text a "+" is a blank: one after a whole secret ends it.
  if (!ends && c == '+' && credQuote_ == 0 && !credOther_ && !credToken_ &&
      credLen_ <= credText_.size()) {
    if (withBlanks(std::string_view(credText_.data(), credLen_), 40)) {
      cred_ = cred::idle;
      underName(credAlone_);
      return;
    }
  }
  if (!ends) {
    if (credLen_ < credText_.size())
      credText_[credLen_] = c;
    credLen_ += credLen_ < UINT32_MAX ? 1 : 0;
    credKinds_ |= kindOf(c);
    credOther_ = credOther_ || !isBase64(c);
    credExamplePos_ = kExampleWord.step(credExamplePos_, c);
    credExampleSeen_ = credExampleSeen_ || credExamplePos_ == kExampleWord.text.size();
    return;
  }
  if (credToken_) {
    cred_ = cred::idle;
    found_ = credLen_ >= 64 && !credExampleSeen_ && !credOther_ &&
             (credKinds_ & (kUpper | kLower)) == (kUpper | kLower);
    return;
  }
  const std::string_view v(credText_.data(), std::min<size_t>(credLen_, credText_.size()));
  if (credLen_ <= credText_.size() && !credOther_ && withBlanks(v, 0)) {
    cred_ = cred::idle;
    underName(credAlone_);
    return;
  }
  // Not the value: a connecting word, a short word of prose (``Set `NAME` to `…` ``) or a call
  // (`.unwrap_or_else(|_| String::from(`) is read past.
  std::string_view word = v;
  while (!word.empty() && (word.back() == '=' || word.back() == ':'))
    word.remove_suffix(1);
  const bool connector = word == "or" || word == "default" || word == "_";
  const bool prose = word.size() <= 3 && credLen_ <= 3 && credKinds_ == kLower;
  const bool call = credQuote_ == 0 && c == '(';
  if ((connector || prose || call) && credLen_ <= credText_.size() && ++credWords_ <= 6) {
    cred_ = cred::assign;
    if (credQuote_ == 0)
      credentialValue(c);
    return;
  }
  cred_ = cred::idle;
}

// A URL's user information (`scheme://user:password@`) is a name and a value: an access key id
// as the user pairs with a secret as the password. Escapes (`%2F`, `\/`) are undone before.
void CredentialFinder::url(char c) {
  switch (url_) {
  case urlPart::none:
    if (c == '/' && prev_ == '/' && prev2_ == ':') {
      url_ = urlPart::user;
      urlUserLen_ = 0;
      urlPassLen_ = 0;
    }
    return;
  case urlPart::user:
    if (c == ':') {
      url_ = urlPart::password;
    } else if (kindOf(c) != 0 && urlUserLen_ < urlUser_.size()) {
      urlUser_[urlUserLen_++] = c;
    } else {
      url_ = urlPart::none;
    }
    return;
  case urlPart::password:
    if (c == '@') {
      url_ = urlPart::none;
      if (!accessKeyIdText(std::string_view(urlUser_.data(), urlUserLen_)))
        return;
      accessKeyId();
      if (secretKeyValue(std::string_view(urlPass_.data(), urlPassLen_)))
        found_ = true;
    } else if (!isBlank(c) && c != '\n' && !isQuote(c) && c != '?' && c != '#' &&
               urlPassLen_ < urlPass_.size()) {
      urlPass_[urlPassLen_++] = c;
    } else {
      url_ = urlPart::none;
    }
    return;
  }
}

// Runs of the secret's alphabet that stand alone: a secret access key beside an access key id
// (AKIA…, ASIA…, on its line or the next, or in its block), as the `value` member beside a
// name, as the `default` or `value` of a block of the name, or alone on the line after a name.
void CredentialFinder::bareRun(char c) {
  const bool part = isBase64(c) && c != '=';
  if (part) {
    if (bareLen_ == 0) {
      // An id behind a shell default (`${AWS_ACCESS_KEY_ID:-AKIA…}`) stands alone.
      bareJoined_ = prev_ == '_' || (prev_ == '-' && prev2_ != ':');
      bareAfterTag_ = prev_ == '<';
      bareMember_ = memberStage_ == 2 && memberWord_ == 1;
      bareDefault_ = memberStage_ == 2 && memberWord_ == 2;
      bareStage_ = memberStage_;
      memberStage_ = 0;
    }
    if (bareLen_ < bareText_.size())
      bareText_[bareLen_] = c;
    bareLen_ += bareLen_ < UINT32_MAX ? 1 : 0;
  } else {
    if (bareLen_ > 0)
      bareEnd(c);
    // `value:`, `"value": "`, `default =`, `<value>`
    if (memberStage_ == 1 && (c == ':' || c == '=' || (c == '>' && bareAfterTag_)))
      memberStage_ = 2;
    else if (memberStage_ != 0 && !quoteOrBlank(c))
      memberStage_ = 0;
  }
}

void CredentialFinder::accessKeyId() {
  if (near(secretLine_) || pair_.namedSecret || block() == secretBlock_)
    found_ = true;
  pair_.id = true;
  idLine_ = line_;
  idBlock_ = block();
  idLevel_ = level_;
  idLeft_ = kIdBlockReach;
}

void CredentialFinder::bareEnd(char c) {
  std::string_view run(bareText_.data(), std::min<size_t>(bareLen_, bareText_.size()));
  const bool whole = bareLen_ <= bareText_.size();
  bareLen_ = 0;
  // A form-encoded blank ("+") around a word or a value is no part of it.
  const size_t lead = std::min(run.find_first_not_of('+'), run.size());
  if (lead == run.size() && whole) {
    memberStage_ = bareStage_; // blanks alone
    return;
  }
  ++lineRuns_;
  std::string_view word = run.substr(lead);
  while (!word.empty() && word.back() == '+')
    word.remove_suffix(1);
  memberWord_ = 0;
  if (whole && (word == "value" || word == "Value"))
    memberWord_ = 1;
  else if (whole && word == "default")
    memberWord_ = 2;
  memberStage_ = memberWord_ != 0 ? 1 : 0;
  if (!whole || bareJoined_ || c == '-' || c == '_') {
    lineOther_ = true;
    return;
  }
  if (accessKeyIdText(word)) {
    accessKeyId();
    return;
  }
  lineSecret_ = secretKey(run);
  if (!secretKeyValue(run))
    return;
  if (near(idLine_) || (pair_.id && idBlockOpen() && block() == idBlock_))
    found_ = true;
  else if (bareMember_ && near(nameLine_))
    underName(nameAlone_);
  else if ((bareMember_ || bareDefault_) && nameBlock_ != 0)
    underName(nameBlockAlone_);
  secretLine_ = line_;
  secretBlock_ = block();
  if (bareMember_)
    memberSecretLine_ = line_;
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
constexpr uint64_t kMask4 = 0xFFFFFFFF;
constexpr uint64_t kMask5 = 0xFFFFFFFFFF;
constexpr uint64_t kMask6 = 0xFFFFFFFFFFFF;

} // namespace

void ArmedFinder::put(char c) {
  kept_[count_ % kKept] = c;
  ++count_;
  last_ = (last_ << 8) | static_cast<unsigned char>(c);
  // The letters of the names, lower case, with the separators between their words left out.
  if (const uint8_t k = kindOf(c); k & (kUpper | kLower))
    squeezed_ = (squeezed_ << 8) | static_cast<unsigned char>(c | 0x20);
  else if (!nameSeparator(c))
    squeezed_ <<= 8;
  // Each word is tried at its last character only.
  bool key = false;
  bool credential = false;
  switch (c) {
  case 'N':
    key = (last_ & kMask5) == packed("BEGIN");
    credential = squeezed_ == packed("iontoken");
    break;
  case 'n':
    credential = squeezed_ == packed("iontoken");
    break;
  case 't':
  case 'T':
    credential = (squeezed_ & kMask6) == packed("secret");
    break;
  case 'y':
  case 'Y':
    key = (c == 'y' && (last_ & kMask3) == packed("kty")) ||
          (c == 'Y' && (last_ & kMask5) == packed("PuTTY"));
    credential =
        (squeezed_ & kMask6) == packed("esskey") || (squeezed_ & kMask6) == packed("retkey");
    break;
  case 'A':
    credential = (last_ & kMask4) == packed("AKIA") || (last_ & kMask4) == packed("ASIA");
    break;
  default:
    break;
  }
  feed(keys_, key, c);
  feed(creds_, credential, c);
}

template <class Finder> void ArmedFinder::feed(Armed<Finder>& a, bool word, char c) {
  if (word) {
    a.lastWord = count_;
    if (!a.armed)
      arm(a);
  }
  if (!a.armed)
    return;
  if (a.readTo < count_) {
    a.finder.put(c);
    a.readTo = count_;
  }
  // Far from any such word, with nothing begun, the finder rests.
  if (count_ - a.lastWord > kKept && !a.finder.open())
    a.armed = false;
}

template <class Finder> void ArmedFinder::arm(Armed<Finder>& a) {
  a.armed = true;
  // What the finder has not read of the kept characters, the current one included.
  size_t from = a.readTo;
  if (count_ - from > kKept) {
    a.finder.reset();
    from = count_ - kKept;
  }
  for (size_t i = from; i < count_; ++i)
    a.finder.put(kept_[i % kKept]);
  a.readTo = count_;
}

// ---- base64 ----------------------------------------------------------------------------------

namespace {

int base64Value(char c) {
  return kBase64Values[static_cast<unsigned char>(c)];
}

// A value is decoded once it has this many characters, and a line this long is continued by
// the next one.
constexpr uint32_t kMinValue = 16;

} // namespace

namespace {

// Whether the first bytes of a value are those of an unencrypted private key in DER: a SEQUENCE,
// then the version (0 or 1, an INTEGER of one byte), then PKCS#8's algorithm (a SEQUENCE holding
// its OID, then the key in an OCTET STRING), PKCS#1's modulus (an INTEGER of 128 bytes or
// more) or SEC1's key (an OCTET STRING). Public keys and certificates begin otherwise: their
// first member is a SEQUENCE or a long INTEGER.
bool privateKeyStart(const std::array<uint8_t, 40>& b) {
  size_t i = 0;
  if (b[i++] != 0x30)
    return false;
  if (b[i] == 0x81 || b[i] == 0x82)
    i += 1 + (b[i] - 0x80);
  else if (b[i] < 0x80)
    ++i;
  else
    return false;
  if (b[i] != 0x02 || b[i + 1] != 0x01 || b[i + 2] > 1)
    return false;
  const uint8_t version = b[i + 2];
  i += 3;
  switch (b[i]) {
  case 0x04: // SEC1: the key, 16 to 80 bytes
    return version == 1 && b[i + 1] >= 16 && b[i + 1] <= 80;
  case 0x02: // PKCS#1
    return version == 0 && (b[i + 1] == 0x81 || b[i + 1] == 0x82);
  case 0x30: { // PKCS#8
    const size_t algorithm = b[i + 1];
    const size_t after = i + 2 + algorithm;
    return algorithm >= 5 && algorithm < 0x80 && b[i + 2] == 0x06 && after < b.size() &&
           b[after] == 0x04;
  }
  default:
    return false;
  }
}

} // namespace

void Base64Layer::judgeStart(char byte) {
  if (derLen_ >= der_.size())
    return;
  der_[derLen_++] = static_cast<uint8_t>(byte);
  if (derLen_ == der_.size() && privateKeyStart(der_))
    derKey_ = true;
}

void Base64Layer::judgeLine(int v) {
  lineBits_ = ((lineBits_ << 6) | static_cast<uint32_t>(v)) & 0xFFFFF;
  lineNbits_ += 6;
  if (lineNbits_ < 8)
    return;
  lineNbits_ -= 8;
  lineDer_[lineDerLen_++] = static_cast<uint8_t>((lineBits_ >> lineNbits_) & 0xFF);
  // Every structure that may begin a key is a SEQUENCE.
  if (lineDer_[0] != 0x30) {
    lineOn_ = false;
    return;
  }
  if (lineDerLen_ < lineDer_.size())
    return;
  lineOn_ = false;
  if (privateKeyStart(lineDer_))
    derKey_ = true;
}

namespace {

bool nameChar(char c) {
  return kindOf(c) != 0 || c == '_' || c == '-' || c == '.';
}

} // namespace

// `name:`, `name=`, `"name": "`: the name a value on the same line stands after.
void Base64Layer::readName(char c) {
  if (nameChar(c)) {
    if (!inName_)
      nameLen_ = 0;
    if (nameLen_ < name_.size())
      name_[nameLen_++] = c;
    inName_ = true;
    named_ = false;
    return;
  }
  if ((c == ':' || c == '=') && inName_) {
    named_ = true;
    inName_ = false;
    return;
  }
  // A quote closes a name or opens its value.
  if (c == '"' || c == '\'')
    return;
  if (isBlank(c) && named_)
    return;
  inName_ = false;
  named_ = false;
}

void Base64Layer::restart() {
  derLen_ = 0;
  derKey_ = false;
  bits_ = 0;
  nbits_ = 0;
  run_ = 0;
  value_ = 0;
  gap_ = false;
  gapBreaks_ = 0;
  forwarding_ = false;
  heldLen_ = 0;
  lineLen_ = 0;
  lineBytes_ = 0;
  lineOn_ = false;
  valueNamed_ = false;
}

template <class Out> void Base64Layer::emit(char byte, Out& out) {
  last_ = byte;
  out(byte);
}

// A line held while it might not go on the value does.
template <class Out> void Base64Layer::release(Out& out) {
  for (size_t i = 0; i < lineBytes_; ++i)
    emit(line_[i], out);
  lineLen_ = 0;
  lineBytes_ = 0;
}

// The value ends before `c`: its decoded text ends its line.
template <class Out> void Base64Layer::end(char c, Out& out) {
  if (forwarding_ && last_ != '\n')
    emit('\n', out);
  // A key's start cut with "..." is an example.
  found_ = found_ || (derKey_ && c != '.');
  restart();
}

template <class Out> void Base64Layer::finish(Out& out) {
  if (lineLen_ > 0)
    release(out);
  end('\n', out);
}

template <class Out> void Base64Layer::put(char c, Out& out) {
  const int v = base64Value(c);
  if (v >= 0 && value_ == 0) {
    valueNamed_ = named_;
    if (named_) {
      valueName_ = name_;
      valueNameLen_ = nameLen_;
    }
  }
  readName(c);
  if (v >= 0) {
    if (gap_) {
      gap_ = false;
      run_ = 0;
      // The line is held until it shows it goes on the value; one after a line break may
      // start a structure of its own.
      lineLen_ = 1;
      lineBytes_ = 0;
      lineOn_ = gapBreaks_ > 0;
      lineBits_ = 0;
      lineNbits_ = 0;
      lineDerLen_ = 0;
      gapBreaks_ = 0;
    } else if (lineLen_ > 0 && ++lineLen_ >= kLineHold) {
      release(out);
    }
    bits_ = ((bits_ << 6) | static_cast<uint32_t>(v)) & 0xFFFFF;
    nbits_ += 6;
    ++run_;
    ++value_;
    if (lineOn_)
      judgeLine(v);
    if (nbits_ >= 8) {
      nbits_ -= 8;
      const char byte = static_cast<char>((bits_ >> nbits_) & 0xFF);
      judgeStart(byte);
      if (lineLen_ > 0)
        line_[lineBytes_++] = byte;
      else if (forwarding_)
        emit(byte, out);
      else
        held_[heldLen_++] = byte;
    }
    if (!forwarding_ && value_ >= kMinValue) {
      forwarding_ = true;
      // The name before it, as the member would read in the clear.
      if (valueNamed_) {
        for (size_t i = 0; i < valueNameLen_; ++i)
          emit(valueName_[i], out);
        emit(':', out);
        emit(' ', out);
      }
      for (size_t i = 0; i < heldLen_; ++i)
        emit(held_[i], out);
      heldLen_ = 0;
    }
    return;
  }
  const bool blank = c == ' ' || c == '\t' || c == '\n';
  if (lineLen_ > 0) {
    // A held line ends: it went on the value where a value's line may end; otherwise (a name
    // and its colon, words joined by "_" or "-") the value ended before it.
    if (blank || c == '=' || c == '"' || c == '\'' || c == ',' || c == ';' || c == ')' ||
        c == '}' || c == ']' || c == '<' || c == '\\') {
      release(out);
    } else {
      lineLen_ = 0;
      lineBytes_ = 0;
      end('\n', out);
      return;
    }
  }
  if (blank) {
    if (gap_) {
      // A blank line ends the value.
      if (c == '\n' && ++gapBreaks_ >= 2)
        end(c, out);
      return;
    }
    if (run_ >= kMinValue) {
      gap_ = true; // a wrapped value goes on on the next line
      gapBreaks_ = c == '\n' ? 1 : 0;
      lineOn_ = false;
      return;
    }
  }
  end(c, out);
}

// ---- the layers together ---------------------------------------------------------------------

namespace {

// A character no escape begins with, which passes an idle escape layer as it is.
bool plain(char c) {
  return c != '\\' && c != '%' && c != '&' && c != '<' && c != '\r';
}

} // namespace

void Decoder::put(char c) {
  auto toInnerFinder = [this](char x) {
    innerEnds_.put(x, [this](char y) {
      inner_.put(y);
      auto discard = [](char) {};
      innerBase64_.put(y, discard);
    });
  };
  auto toInnerB = [&](char x) {
    if (plain(x) && innerB_.idle())
      toInnerFinder(x);
    else
      innerB_.put(x, toInnerFinder);
  };
  auto toInnerA = [&](char x) {
    if (plain(x) && innerA_.idle() && innerB_.idle())
      toInnerFinder(x);
    else
      innerA_.put(x, toInnerB);
  };
  auto toOuterFinder = [&](char x) {
    outerEnds_.put(x, [&](char y) {
      outer_.put(y);
      base64_.put(y, toInnerA);
    });
  };
  if (plain(c) && outerA_.idle() && outerB_.idle()) {
    toOuterFinder(c);
    return;
  }
  auto toOuterB = [&](char x) { outerB_.put(x, toOuterFinder); };
  outerA_.put(c, toOuterB);
}

void Decoder::finish() {
  auto toInnerFinder = [this](char x) {
    innerEnds_.put(x, [this](char y) {
      inner_.put(y);
      auto discard = [](char) {};
      innerBase64_.put(y, discard);
    });
  };
  auto toInnerB = [&](char x) { innerB_.put(x, toInnerFinder); };
  auto toInnerA = [&](char x) { innerA_.put(x, toInnerB); };
  auto toOuterFinder = [&](char x) {
    outerEnds_.put(x, [&](char y) {
      outer_.put(y);
      base64_.put(y, toInnerA);
    });
  };
  auto toOuterB = [&](char x) { outerB_.put(x, toOuterFinder); };
  outerA_.flush(toOuterB);
  outerB_.flush(toOuterFinder);
  outer_.finish();
  base64_.finish(toInnerA);
  innerA_.flush(toInnerB);
  innerB_.flush(toInnerFinder);
  inner_.finish();
  auto discard = [](char) {};
  innerBase64_.finish(discard);
}

bool Decoder::open() const {
  // A base64 value that goes on holds nothing begun unless its decoded text does, or its first
  // bytes are still being read: the block look finds where a key begins in what follows.
  return !outerA_.idle() || !outerB_.idle() || outer_.open() || base64_.judging() ||
         !innerA_.idle() || !innerB_.idle() || inner_.open() || innerBase64_.judging();
}

void Decoder::reset() {
  const auto outer = outer_.pairMemory();
  const auto inner = inner_.pairMemory();
  *this = Decoder();
  outer_.restorePairMemory(outer);
  inner_.restorePairMemory(inner);
}

// ---- blocks ----------------------------------------------------------------------------------

namespace {

// What the quick look over a block looks for: the words that begin what the finder finds, in
// the clear, and the base64 forms of those its base64 layer would decode. Each form holds the
// characters that the word alone decides at one of the three places it may stand in the groups
// of four; `group` is the place of its first character in its group.
struct Pattern {
  std::string_view text;
  bool folded = false;    // case ignored
  int8_t group = -1;      // -1 for a word in the clear
  std::string_view whole; // a piece of a longer form: the form
  uint8_t at = 0;         // and where the piece stands in it
};

constexpr Pattern kPatterns[] = {
    // In the clear: a header, a JSON Web Key, a credential's name ("aws" before a session
    // token's), an access key id.
    {"BEGIN", false, -1, {}, 0},
    {"kty", false, -1, {}, 0},
    {"ecret", true, -1, {}, 0},
    {"aws", true, -1, {}, 0},
    {"AKIA", false, -1, {}, 0},
    {"ASIA", false, -1, {}, 0},
    {"PuTTY", false, -1, {}, 0},
    // The start of a private key in DER, in base64 (derForm tells it from other DER): a long,
    // middle or short SEQUENCE before the version.
    {"MII", false, 0, {}, 0},
    {"MIG", false, 0, {}, 0},
    {"MIH", false, 0, {}, 0},
    {"CAQA", false, 3, {}, 0},
    {"CAQE", false, 3, {}, 0},
    // The same start written in base64 and encoded once more (a Secret's data holding a key
    // without its header): "MII", "MIG", "MIH", "M??CAQ" at a value's start.
    {"TUlJ", false, 0, {}, 0},
    {"TUlH", false, 0, {}, 0},
    {"TUlI", false, 0, {}, 0},
    {"Q0FR", false, 0, {}, 0},
    // "-----BEGIN" in base64 at each place, as two pieces each: a line break splits at most
    // one of them.
    {"LS1C", false, 0, "LS0tLS1CRUdJT", 4},
    {"RUdJ", false, 0, "LS0tLS1CRUdJT", 8},
    {"0tQk", false, 2, "0tLS0tQkVHSU", 4},
    {"VHSU", false, 2, "0tLS0tQkVHSU", 8},
    {"tLUJ", false, 3, "tLS0tLUJFR0lO", 4},
    {"FR0l", false, 3, "tLS0tLUJFR0lO", 8},
    // "kty" quoted (also with escaped quotes) or before a colon; "ecret", "ECRET", "ession",
    // "ESSION", "AKIA", "ASIA"; in base64.
    {"Imt0eS", false, 0, {}, 0},
    {"JrdHki", false, 2, {}, 0},
    {"ia3R5I", false, 3, {}, 0},
    {"J2t0eS", false, 0, {}, 0},
    {"drdHkn", false, 2, {}, 0},
    {"na3R5J", false, 3, {}, 0},
    {"XCJrdHlcI", false, 0, {}, 0},
    {"wia3R5XC", false, 2, {}, 0},
    {"cImt0eVwi", false, 3, {}, 0},
    {"a3R5Oi", false, 0, {}, 0},
    {"t0eTog", false, 2, {}, 0},
    {"rdHk6I", false, 3, {}, 0},
    {"ZWNyZX", false, 0, {}, 0},
    {"VjcmV0", false, 2, {}, 0},
    {"lY3Jld", false, 3, {}, 0},
    {"RUNSRV", false, 0, {}, 0},
    {"VDUkVU", false, 2, {}, 0},
    {"FQ1JFV", false, 3, {}, 0},
    {"ZXNzaW9u", false, 0, {}, 0},
    {"Vzc2lvb", false, 2, {}, 0},
    {"lc3Npb2", false, 3, {}, 0},
    {"RVNTSU9O", false, 0, {}, 0},
    {"VTU0lPT", false, 2, {}, 0},
    {"FU1NJT0", false, 3, {}, 0},
    // "ccess", "CCESS", "token", "TOKEN", "Token": the second word of a name, whole where a
    // line break splits the first.
    {"Y2Nlc3", false, 0, {}, 0},
    {"NjZXNz", false, 2, {}, 0},
    {"jY2Vzc", false, 3, {}, 0},
    {"Q0NFU1", false, 0, {}, 0},
    {"NDRVNT", false, 2, {}, 0},
    {"DQ0VTU", false, 3, {}, 0},
    {"dG9rZW", false, 0, {}, 0},
    {"Rva2Vu", false, 2, {}, 0},
    {"0b2tlb", false, 3, {}, 0},
    {"VE9LRU", false, 0, {}, 0},
    {"RPS0VO", false, 2, {}, 0},
    {"UT0tFT", false, 3, {}, 0},
    {"VG9rZW", false, 0, {}, 0},
    {"Ub2tlb", false, 3, {}, 0},
    {"QUtJQ", false, 0, {}, 0},
    {"FLSU", false, 2, {}, 0},
    {"BS0lB", false, 3, {}, 0},
    {"QVNJQ", false, 0, {}, 0},
    {"FTSU", false, 2, {}, 0},
    {"BU0lB", false, 3, {}, 0},
};

// A pattern's first three characters (each case of a folded one), hashed into a table of bits,
// and the pairs of its first and second, and second and third characters: every pattern that
// starts in a text has one of the pairs at an even place, and its three characters' bit set.
constexpr unsigned tripleHash(uint32_t three) {
  return (three * 0x9E3779B1u) >> 16;
}

struct Filters {
  std::array<uint64_t, 1024> pairs{};
  std::array<uint64_t, 1024> triples{};
};

constexpr Filters kFilters = [] {
  Filters f;
  auto set = [](std::array<uint64_t, 1024>& bits, unsigned at) {
    bits[at >> 6] |= uint64_t{1} << (at & 63);
  };
  for (const Pattern& p : kPatterns) {
    for (unsigned cases = 0; cases < (p.folded ? 8u : 1u); ++cases) {
      std::array<unsigned, 3> c{};
      for (size_t i = 0; i < 3; ++i) {
        c[i] = static_cast<unsigned char>(p.text[i]);
        if ((cases >> i) & 1 && c[i] >= 'a' && c[i] <= 'z')
          c[i] -= 32;
      }
      set(f.pairs, c[0] | (c[1] << 8));
      set(f.pairs, c[1] | (c[2] << 8));
      set(f.triples, tripleHash(c[0] | (c[1] << 8) | (c[2] << 16)));
    }
  }
  return f;
}();

bool pairAt(std::string_view look, size_t at) {
  const unsigned pair = static_cast<unsigned char>(look[at]) |
                        (unsigned{static_cast<unsigned char>(look[at + 1])} << 8);
  return (kFilters.pairs[pair >> 6] >> (pair & 63)) & 1;
}

// Whether a pattern may start at `at` (three characters there).
bool tripleAt(std::string_view look, size_t at) {
  const unsigned three = static_cast<unsigned char>(look[at]) |
                         (unsigned{static_cast<unsigned char>(look[at + 1])} << 8) |
                         (unsigned{static_cast<unsigned char>(look[at + 2])} << 16);
  const unsigned h = tripleHash(three);
  return (kFilters.triples[h >> 6] >> (h & 63)) & 1;
}

bool foldedEqual(std::string_view text, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    const bool letter = lower[i] >= 'a' && lower[i] <= 'z';
    if ((letter ? static_cast<char>(text[i] | 0x20) : text[i]) != lower[i])
      return false;
  }
  return true;
}

// What may split a base64 value between two lines: blanks and line breaks, also escaped
// ("\n", "%0A"). The length of such a run ending before `end` (reading back) or starting at
// `at` (reading on); 0 when there is none.
size_t gapBefore(std::string_view text, size_t end) {
  size_t at = end;
  while (at > 0 && end - at < 16) {
    const char c = text[at - 1];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      --at;
    else if (at >= 2 && text[at - 2] == '\\' && (c == 'n' || c == 'r'))
      at -= 2;
    else if (at >= 3 && text[at - 3] == '%' && text[at - 2] == '0' &&
             ((c | 0x20) == 'a' || (c | 0x20) == 'd'))
      at -= 3;
    else
      break;
  }
  return end - at;
}

size_t gapAfter(std::string_view text, size_t at) {
  const size_t start = at;
  while (at < text.size() && at - start < 16) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      ++at;
    else if (c == '\\' && at + 1 < text.size() && (text[at + 1] == 'n' || text[at + 1] == 'r'))
      at += 2;
    else if (c == '%' && at + 2 < text.size() && text[at + 1] == '0' &&
             ((text[at + 2] | 0x20) == 'a' || (text[at + 2] | 0x20) == 'd'))
      at += 3;
    else
      break;
  }
  return at - start;
}

// Whether the whole form stands around its piece at `at`, split at most once. What lies beyond
// the look's ends counts as standing there.
bool wholeForm(std::string_view look, size_t at, const Pattern& p) {
  bool split = false;
  size_t i = at;
  for (size_t j = p.at; j > 0; --j) {
    if (i == 0)
      return true;
    if (look[i - 1] != p.whole[j - 1]) {
      const size_t gap = split ? 0 : gapBefore(look, i);
      if (gap == 0 || gap == i)
        return gap == i;
      split = true;
      i -= gap;
      if (look[i - 1] != p.whole[j - 1])
        return false;
    }
    --i;
  }
  i = at + p.text.size();
  for (size_t j = p.at + p.text.size(); j < p.whole.size(); ++j) {
    if (i >= look.size())
      return true;
    if (look[i] != p.whole[j]) {
      const size_t gap = split ? 0 : gapAfter(look, i);
      if (gap == 0)
        return false;
      split = true;
      i += gap;
      if (i >= look.size())
        return true;
      if (look[i] != p.whole[j])
        return false;
    }
    ++i;
  }
  return true;
}

// What must follow a word in the clear for the finder to begin there: "kty" is a member's name,
// a colon after it (behind quotes, blanks, escapes); an access key id has sixteen more
// capitals and digits.
bool wordFollows(std::string_view rest, std::string_view word) {
  if (word == "kty") {
    for (size_t i = 0; i < rest.size() && i < 24;) {
      const char c = rest[i];
      if (c == ':')
        return true;
      if (c == '"' || c == '\'' || c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '+') {
        ++i;
      } else if (c == '%' && i + 2 < rest.size()) {
        if (rest.substr(i + 1, 2) == "3A" || rest.substr(i + 1, 2) == "3a")
          return true;
        i += 3;
      } else if (c == '&') {
        const size_t semi = rest.find(';', i);
        if (semi == std::string_view::npos || semi - i > 8)
          return false;
        i = semi + 1;
      } else {
        return false;
      }
    }
    return rest.size() < 24; // the look ends first
  }
  if (word == "ecret") {
    // A name that holds a value alone ("secret", maybe "access", then "key"), or any name with
    // a run that may be a secret soon after it.
    std::string_view after = rest;
    auto word2 = [&after](std::string_view w) {
      if (!after.empty() && nameSeparator(after.front()))
        after.remove_prefix(1);
      if (after.size() < w.size() || !foldedEqual(after, w))
        return false;
      after.remove_prefix(w.size());
      return true;
    };
    if (word2("key"))
      return true;
    after = rest;
    if (word2("access") && word2("key"))
      return true;
    size_t run = 0;
    for (size_t i = 0; i < rest.size() && i < 200; ++i) {
      run = isBase64(rest[i]) && rest[i] != '=' ? run + 1 : 0;
      if (run >= 40)
        return true;
    }
    return rest.size() < 200; // the look ends first
  }
  if (word == "AKIA" || word == "ASIA") {
    for (size_t i = 0; i < 16; ++i)
      if (i < rest.size() &&
          !((rest[i] >= 'A' && rest[i] <= 'Z') || (rest[i] >= '0' && rest[i] <= '9')))
        return false;
  }
  return true;
}

// Whether the base64 at `at` may begin a private key's DER: the version after the SEQUENCE's
// length ("MII?" "??IB" "A", "MIG?" "AgE" "A"/"B", "M??" "CAQ" "A"/"E"). What lies beyond the
// look's end counts as standing there.
bool derForm(std::string_view look, size_t at, std::string_view text) {
  auto is = [&look](size_t i, std::string_view want) {
    for (size_t k = 0; k < want.size(); ++k)
      if (i + k < look.size() && look[i + k] != want[k])
        return false;
    return true;
  };
  auto oneOf = [&look](size_t i, std::string_view set) {
    return i >= look.size() || set.find(look[i]) != std::string_view::npos;
  };
  if (text == "MII")
    return is(at + 6, "IBA");
  if (text == "MIG" || text == "MIH")
    return is(at + 4, "AgE") && oneOf(at + 7, "AB");
  return at >= 3 && look[at - 3] == 'M'; // "CAQA", "CAQE"
}

// The pattern that starts at `at`, if any.
const Pattern* patternAt(std::string_view look, size_t at) {
  const std::string_view rest = look.substr(at);
  for (const Pattern& p : kPatterns) {
    if (rest.size() < p.text.size() ||
        !(p.folded ? foldedEqual(rest, p.text) : rest.starts_with(p.text)))
      continue;
    if (!p.whole.empty() && !wholeForm(look, at, p))
      continue;
    if (p.text.starts_with("MI") || p.text.starts_with("CAQ")) {
      if (!derForm(look, at, p.text))
        continue;
    }
    if (p.text == "TUlJ" && at + 12 <= look.size() && look.substr(at + 8, 4) != "SUJB")
      continue; // "MIIEvQIBA": the version after a long SEQUENCE
    if ((p.text == "TUlH" || p.text == "TUlI") && at + 8 <= look.size() &&
        look.substr(at + 6, 2) != "Fn")
      continue; // "MIG?AgE": the version after a middle SEQUENCE
    if (p.text == "Q0FR" && !(at >= 4 && look[at - 4] == 'T' && look[at - 3] == 'U'))
      continue;
    if (p.group < 0 && !wordFollows(rest.substr(p.text.size()), p.text))
      continue;
    if (p.text == "aws") {
      // Only a session token's name: "aws", maybe a separator, "session".
      std::string_view after = rest.substr(3);
      if (!after.empty() && nameSeparator(after.front()))
        after.remove_prefix(1);
      if (after.size() < 7 || !foldedEqual(after, "session"))
        continue;
    }
    return &p;
  }
  return nullptr;
}

// What the quick look found: whether anything could begin a key in the first `n` bytes of the
// look, and the first base64 form there with its place in its group.
struct Look {
  bool hit = false;
  size_t form = SIZE_MAX;
  int8_t group = -1;
};

Look look(std::string_view look, size_t n) {
  Look found;
  const size_t end = std::min(n + 1, look.size() > 0 ? look.size() - 1 : 0);
  for (size_t at = 0; at < end; at += 2) {
    if (!pairAt(look, at))
      continue;
    for (size_t start = at > 0 ? at - 1 : 0; start <= at && start < n; ++start) {
      if (start + 3 > look.size() || !tripleAt(look, start))
        continue;
      const Pattern* p = patternAt(look, start);
      if (!p)
        continue;
      found.hit = true;
      if (p->group < 0)
        continue;
      found.form = start;
      found.group = p->group;
      return found;
    }
  }
  return found;
}

// The characters of base64 as the decoder reads them: an escaped line break counts as a line
// break, a percent-encoded character as itself. How many bytes the unit at `at` takes (reading
// forward), and whether it is a base64 character (1), a blank between lines (0) or neither (-1).
std::pair<size_t, int> unitAt(std::string_view text, size_t at) {
  const char c = text[at];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
    return {1, 0};
  if (c == '\\' && at + 1 < text.size() && (text[at + 1] == 'n' || text[at + 1] == 'r'))
    return {2, 0};
  if (c == '%' && at + 2 < text.size()) {
    const std::string_view hex = text.substr(at + 1, 2);
    if (foldedEqual(hex, "0a") || foldedEqual(hex, "0d"))
      return {3, 0};
    if (foldedEqual(hex, "2b") || foldedEqual(hex, "2f"))
      return {3, 1};
  }
  return {1, base64Value(c) >= 0 ? 1 : -1};
}

// Where reading should start, at or after `start`, so that the base64 value running through
// `start` to the form at `form` is read from the first character of one of its groups.
size_t alignedStart(std::string_view text, size_t start, size_t form, int8_t group) {
  // The base64 characters from `start` to the form, unless something else stands between.
  size_t count = 0;
  for (size_t at = start; at < form;) {
    const auto [len, kind] = unitAt(text, at);
    if (kind < 0)
      return start;
    count += kind == 1 ? 1 : 0;
    at += len;
  }
  size_t skip = (count + 4 - static_cast<size_t>(group) % 4) % 4;
  size_t at = start;
  while (skip > 0 && at < form) {
    const auto [len, kind] = unitAt(text, at);
    skip -= kind == 1 ? 1 : 0;
    at += len;
  }
  return at;
}

} // namespace

bool ContentJudge::block(std::string_view text, size_t base, size_t from, size_t to) {
  if (found_)
    return true;
  const bool goesOn = readTo_ == from && decoder_.open();
  // A word begun just before the block counts: the finder may have read only its start.
  const size_t back = std::min(from - base, kLookBack);
  Look seen = goesOn ? Look{true}
                     : look(text.substr(from - base - back, to - from + back + kLookahead),
                            to - from + back);
  if (seen.form != SIZE_MAX)
    seen.form = seen.form + from - back; // absolute

  if (!seen.hit)
    return false;
  size_t start = 0;
  if (readTo_ != SIZE_MAX && readTo_ <= from && readTo_ + kMargin >= from) {
    start = readTo_; // what lies between is read as if nothing had been passed over
  } else {
    decoder_.reset();
    start = std::max(base, from >= kMargin ? from - kMargin : 0);
    // Reading may start inside a base64 value: it starts where one of its groups does.
    if (seen.form != SIZE_MAX && seen.form > start)
      start = base + alignedStart(text, start - base, seen.form - base, seen.group);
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
