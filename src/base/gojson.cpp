#include "base/gojson.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "base/text_internal.h"

namespace base::gojson {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escapeHTML)) {
        ++i;
        continue;
      }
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
  for (auto& [key, value] : items) {
    sortKeys(value);
    sorted[key] = std::move(value);
  }
  v = std::move(sorted);
}

Result<nlohmann::ordered_json> parse(std::string_view text) {
  try {
    return Json::parse(text);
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
