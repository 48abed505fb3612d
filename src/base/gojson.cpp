#include "base/gojson.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "base/text_internal.h"

namespace base::gojson {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// Per byte: 0 when it is written as it is, 1 when it is escaped or starts a rune of more than
// one byte, 2 for < > &, escaped only with HTML escaping.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> c{};
  for (int b = 0; b < 256; ++b)
    c[b] = b < 0x20 || b == '"' || b == '\\' || b >= 0x80 ? 1 : 0;
  c['<'] = c['>'] = c['&'] = 2;
  return c;
}();

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  // Bytes of class 0 (and 2 without HTML escaping) are passed over in one tight loop.
  const unsigned char passable = escapeHTML ? 0 : 2;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  auto plain = [&](size_t at) {
    const unsigned char c = kByteClass[bytes[at]];
    return c == 0 || c == passable;
  };
  while (i < s.size()) {
    while (i < s.size() && plain(i))
      ++i;
    if (i == s.size())
      break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flush();
      switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes and, when escaping HTML, < > &.
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, size] = decodeRune(s.substr(i));
    if (r == 0xFFFD && size == 1) {
      flush();
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; always escaped.
    if (r == 0x2028 || r == 0x2029) {
      flush();
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  flush();
  out += '"';
}

void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // encoding/json refuses these; a document must still come out.
    out += "null";
    return;
  }
  const auto d = textinternal::shortestDecimal(f);
  const double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e = textinternal::formatE(d);
    // e-07 becomes e-7
    const size_t n = e.size();
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') {
      e.erase(n - 2, 1);
    }
    out += e;
    return;
  }
  out += textinternal::formatF(d);
}

struct Writer {
  const Options& opts;
  std::string out;

  void newline(int depth) {
    out += '\n';
    out += opts.prefix;
    for (int i = 0; i < depth; ++i)
      out += opts.indent;
  }

  void write(const Json& v, int depth) {
    const bool pretty = !opts.indent.empty() || !opts.prefix.empty();
    switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      writeFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>(), opts.escapeHTML);
      return;
    case Json::value_t::binary: {
      // Go writes []byte as a base64 string.
      const auto& bin = v.get_binary();
      writeString(
          out,
          base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())),
          opts.escapeHTML);
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first)
          out += ',';
        first = false;
        if (pretty)
          newline(depth + 1);
        write(item, depth + 1);
      }
      if (pretty)
        newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first)
          out += ',';
        first = false;
        if (pretty)
          newline(depth + 1);
        writeString(out, it.key(), opts.escapeHTML);
        out += pretty ? ": " : ":";
        write(it.value(), depth + 1);
      }
      if (pretty)
        newline(depth);
      out += '}';
      return;
    }
    }
  }
};

} // namespace

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  writeString(out, s, escapeHTML);
}

std::string marshal(const nlohmann::ordered_json& v, const Options& opts) {
  Writer w{opts, {}};
  w.write(v, 0);
  return std::move(w.out);
}

void sortKeys(nlohmann::ordered_json& v) {
  if (v.is_array()) {
    for (auto& item : v)
      sortKeys(item);
    return;
  }
  if (!v.is_object())
    return;
  std::vector<std::pair<std::string, Json>> items;
  items.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it)
    items.emplace_back(it.key(), std::move(it.value()));
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::object();
  auto& members = sorted.get_ref<Json::object_t&>();
  members.reserve(items.size());
  for (auto& [key, value] : items) {
    sortKeys(value);
    // The keys are distinct already: appending spares the search for an equal one.
    members.emplace_back(std::move(key), std::move(value));
  }
  v = std::move(sorted);
}

namespace {

// Builds the document as the library's own builder does, with one difference: once an object
// has a few members, a key is looked up among the earlier ones through a hash table instead of
// a search of all of them, so an object with many members costs linear time. A repeated key
// keeps the place of its first occurrence and takes the value of its last.
class DocumentBuilder {
public:
  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(Json::number_integer_t v) { return add(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return add(v); }
  // Strings are copied, not moved: the text is the lexer's buffer, which would otherwise have
  // to grow anew for every token.
  bool string(std::string& v) { return add(v); }
  bool binary(Json::binary_t& v) { return add(std::move(v)); }

  bool start_object(std::size_t) {
    open_.push_back(Open{place(Json::value_t::object), {}});
    return true;
  }
  bool key(std::string& k) {
    Open& o = open_.back();
    auto& members = o.node->get_ref<Json::object_t&>();
    const size_t at = members.size() < kIndexFrom ? search(members, k) : lookup(o, members, k);
    if (at < members.size()) {
      member_ = &(members.begin() + static_cast<std::ptrdiff_t>(at))->second;
      return true;
    }
    members.emplace_back(k, nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(Open{place(Json::value_t::array), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <class E> bool parse_error(std::size_t, const std::string&, const E& ex) { throw ex; }

private:
  static constexpr size_t kIndexFrom = 16;

  // An open container, and for a large object an open-addressing table of its members'
  // positions (position + 1; 0 is a free slot), hashed by key. It holds no copies of the keys.
  struct Open {
    Json* node;
    std::vector<size_t> slots;
  };

  static const std::string& keyAt(const Json::object_t& members, size_t at) {
    return (members.begin() + static_cast<std::ptrdiff_t>(at))->first;
  }
  static size_t search(const Json::object_t& members, const std::string& k) {
    size_t at = 0;
    for (const auto& member : members) {
      if (member.first == k)
        break;
      ++at;
    }
    return at;
  }
  // The position of `k` among the members; members.size() when it is new, which the table then
  // records as its position.
  static size_t lookup(Open& o, const Json::object_t& members, const std::string& k) {
    if ((members.size() + 1) * 2 > o.slots.size())
      rehash(o, members, std::max<size_t>(64, o.slots.size() * 2));
    const size_t mask = o.slots.size() - 1;
    const size_t hash = std::hash<std::string>{}(k);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const size_t slot = o.slots[i];
      if (slot == 0) {
        o.slots[i] = members.size() + 1;
        return members.size();
      }
      if (keyAt(members, slot - 1) == k)
        return slot - 1;
    }
  }
  static void rehash(Open& o, const Json::object_t& members, size_t capacity) {
    o.slots.assign(capacity, 0);
    const size_t mask = capacity - 1;
    for (size_t at = 0; at < members.size(); ++at) {
      size_t i = std::hash<std::string>{}(keyAt(members, at)) & mask;
      while (o.slots[i] != 0)
        i = (i + 1) & mask;
      o.slots[i] = at + 1;
    }
  }

  template <class V> bool add(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  // Puts a value where the document expects the next one: the root, the end of the open
  // array, or the member whose key came last. Containers are filled in place, so a pointer to
  // an open one stays valid until it closes.
  template <class V> Json* place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = open_.back().node;
    if (top->is_array()) {
      auto& items = top->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  Json& root_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
};

// The value of the four hex digits at text[at..at+4), or -1.
int hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size())
    return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0)
      return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with each \u escape of a surrogate that is not half of a pair replaced by \ufffd
// (the same length, so error positions stay), as Go's decoder reads it: a sender that cut a
// string in the middle of an emoji still gets its request read. Nothing when there is none.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2; // the escaped byte, a backslash included, is no escape of its own
      continue;
    }
    const int unit = hex4(text, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;
      continue;
    }
    if (unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out)
      out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 6;
  }
  return out;
}

} // namespace

Result<nlohmann::ordered_json> parse(std::string_view text) {
  const std::optional<std::string> replaced = withLoneSurrogatesReplaced(text);
  if (replaced)
    text = *replaced;
  try {
    Json doc;
    DocumentBuilder builder(doc);
    Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
    return doc;
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (msg.starts_with("[json.exception.")) {
      const size_t end = msg.find("] ");
      if (end != std::string::npos)
        msg.erase(0, end + 2);
    }
    // The library quotes the input it stopped at ("; last read: '...'"); an answer cut off
    // inside a secret would show it, so keep the reason and drop the quote.
    if (const size_t at = msg.find("; last read: '"); at != std::string::npos) {
      const size_t expected = msg.rfind("'; expected ");
      msg = (expected == std::string::npos || expected < at)
                ? msg.substr(0, at)
                : msg.substr(0, at) + msg.substr(expected + 1);
    }
    return fail(msg);
  }
}

std::string valueText(const nlohmann::ordered_json& v) {
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_number())
    return formatFloat(v.get<double>());
  if (v.is_boolean())
    return v.get<bool>() ? "true" : "false";
  if (v.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : v)
      items.push_back(valueText(item));
    return "[" + join(items, " ") + "]";
  }
  if (v.is_object()) {
    std::map<std::string, std::string> members;
    for (const auto& [key, value] : v.items())
      members[key] = valueText(value);
    std::vector<std::string> items;
    for (const auto& [key, value] : members)
      items.push_back(key + ":" + value);
    return "map[" + join(items, " ") + "]";
  }
  return "<nil>";
}

} // namespace base::gojson
