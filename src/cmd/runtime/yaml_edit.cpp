#include "cmd/runtime/yaml_edit.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "cmd/runtime/preview.h"
#include "cmd/runtime/runtime.h"
#include "userconfig/yaml_text.h"

namespace cmd {
namespace {

using Value = runtimeJSONValue;
using Kind = runtimeJSONValue::Kind;

// Aliases are expanded into copies: a few nested aliases can name billions of nodes.
constexpr size_t kMaxYAMLNodes = 1'000'000;
constexpr size_t kMaxYAMLDepth = 1000;

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A plain scalar that a YAML 1.2 reader takes as a number (underscores allowed in integers).
bool plainNumber(std::string_view raw) {
  std::string s = base::replaceAll(raw, "_", "");
  std::string_view v = s;
  if (!v.empty() && (v[0] == '+' || v[0] == '-'))
    v.remove_prefix(1);
  if (v == ".inf" || v == ".Inf" || v == ".INF")
    return true;
  if (raw == ".nan" || raw == ".NaN" || raw == ".NAN")
    return true;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o' || v[1] == 'b'))
    return v.substr(2).find_first_not_of(v[1] == 'x'   ? "0123456789abcdefABCDEF"
                                         : v[1] == 'o' ? "01234567"
                                                       : "01") == std::string_view::npos;
  if (raw.find('_') != std::string_view::npos)
    return isDigits(v);
  // [0-9]+(\.[0-9]*)?|\.[0-9]+, then an optional exponent.
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9')
      ++i;
    return i - from;
  };
  size_t mantissa = digits();
  if (i < v.size() && v[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0)
    return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-'))
      ++i;
    if (digits() == 0)
      return false;
  }
  return i == v.size();
}

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> boolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE")
    return true;
  if (s == "false" || s == "False" || s == "FALSE")
    return false;
  return std::nullopt;
}

struct Decoder {
  size_t nodes = 0;

  base::Result<Value> scalar(const YAML::Node& n) {
    Value v;
    const std::string& raw = n.Scalar();
    const std::string& tag = n.Tag();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      v.kind = Kind::String;
      v.text = raw;
    } else if (isNullWord(raw)) {
      v.kind = Kind::Null;
    } else if (auto b = boolWord(raw)) {
      v.kind = Kind::Bool;
      v.boolean = *b;
    } else if (plainNumber(raw)) {
      v.kind = Kind::Number;
      v.text = raw; // written back as it was read
    } else {
      v.kind = Kind::String;
      v.text = raw;
    }
    return v;
  }

  // A key's text form. A null key is the empty string; a collection as a key is refused.
  base::Result<std::string> key(const YAML::Node& k) {
    if (k.IsNull())
      return std::string();
    if (!k.IsScalar())
      return base::fail("collection key");
    TRY_ASSIGN(Value v, scalar(k));
    switch (v.kind) {
    case Kind::Bool:
      return std::string(v.boolean ? "true" : "false");
    case Kind::Number:
      if (v.text.find_first_of(".eEnN") != std::string::npos &&
          v.text.find_first_of("xX") == std::string::npos)
        if (auto d = base::parseFloat(base::replaceAll(v.text, "_", "")))
          return base::formatFloat(*d);
      return v.text;
    default:
      return v.text;
    }
  }

  base::Result<Value> decode(const YAML::Node& n, size_t depth) {
    if (++nodes > kMaxYAMLNodes || depth > kMaxYAMLDepth)
      return base::fail("document too large");
    switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value{};
    case YAML::NodeType::Scalar:
      return scalar(n);
    case YAML::NodeType::Sequence: {
      Value v;
      v.kind = Kind::Array;
      for (const YAML::Node& item : n) {
        TRY_ASSIGN(Value child, decode(item, depth + 1));
        v.items.push_back(std::move(child));
      }
      return v;
    }
    case YAML::NodeType::Map: {
      Value v = Value::object();
      std::set<std::pair<std::string, std::string>> seen; // (tag, text) of the keys as written
      for (const auto& entry : n) {
        const YAML::Node& k = entry.first;
        if (k.IsScalar() && !seen.insert({k.Tag() == "!" ? "!" : "?", k.Scalar()}).second)
          return base::fail("key defined twice");
        TRY_ASSIGN(std::string name, key(k));
        TRY_ASSIGN(Value child, decode(entry.second, depth + 1));
        v.members[name] = std::move(child);
      }
      return v;
    }
    }
    return Value{};
  }
};

// Natural order: runs of digits compare by their numeric value, everything else by byte.
bool naturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie]))
        ++ie;
      while (je < b.size() && digit(b[je]))
        ++je;
      std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
      const size_t xz = std::min(x.find_first_not_of('0'), x.size());
      const size_t yz = std::min(y.find_first_not_of('0'), y.size());
      std::string_view xs = x.substr(xz), ys = y.substr(yz);
      if (xs.size() != ys.size())
        return xs.size() < ys.size();
      if (xs != ys)
        return xs < ys;
      if (x.size() != y.size())
        return x.size() < y.size();
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

// A number the verb brought in. Integral values below 2^53 are written as integers, others in
// the short general form with a decimal point, so that older YAML readers take them as floats.
std::string freshNumber(const std::string& text) {
  if (text.find_first_of(".eE") == std::string::npos)
    return text;
  const std::optional<double> d = base::parseFloat(text);
  if (!d)
    return text;
  if (std::trunc(*d) == *d && std::fabs(*d) < 9007199254740992.0)
    return std::to_string(static_cast<int64_t>(*d));
  std::string out = base::formatFloat(*d);
  const size_t e = out.find('e');
  if (e != std::string::npos && out.find('.') == std::string::npos)
    out.insert(e, ".0");
  return out;
}

std::string pad(size_t n) {
  return std::string(n, ' ');
}

// A multi-line string as a literal block, when the block reads back as the same text.
std::optional<std::string> literalBlock(const std::string& s, size_t indent) {
  if (s.find('\n') == std::string::npos || !base::validUTF8(s))
    return std::nullopt;
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\n') || c == 0x7f)
      return std::nullopt;
  const size_t end = s.find_last_not_of('\n');
  if (end == std::string::npos)
    return std::nullopt;
  const std::string body = s.substr(0, end + 1);
  const size_t trailing = s.size() - body.size();
  const size_t firstText = body.find_first_not_of('\n');
  if (body[firstText] == ' ')
    return std::nullopt;
  std::string out = trailing == 0 ? "|-\n" : trailing == 1 ? "|\n" : "|+\n";
  for (const std::string& line : base::split(body, "\n"))
    out += line.empty() ? "\n" : pad(indent) + line + "\n";
  for (size_t k = 1; k < trailing; ++k)
    out += "\n";
  return out;
}

std::string scalarText(const Value& v) {
  switch (v.kind) {
  case Kind::Null:
    return "null";
  case Kind::Bool:
    return v.boolean ? "true" : "false";
  case Kind::Number:
    return v.fresh ? freshNumber(v.text) : v.text;
  case Kind::String:
    return userconfig::yamlScalar(v.text);
  case Kind::Array:
    return "[]";
  case Kind::Object:
    return "{}";
  }
  return "null";
}

bool isBlock(const Value& v) {
  return (v.isArray() && !v.items.empty()) || (v.isObject() && !v.members.empty());
}

void writeNode(std::string& out, const Value& v, size_t indent, bool inlineFirst);

// The value after "key:" or "-": a nested block on the next lines (mappings under a key
// `childIndent` deep), a literal block, or a scalar on the same line.
void writeChild(std::string& out, const Value& v, size_t childIndent, bool inSequence,
                size_t itemIndent) {
  if (isBlock(v)) {
    if (inSequence) {
      out += ' ';
      writeNode(out, v, itemIndent, true);
    } else {
      out += '\n';
      writeNode(out, v, childIndent, false);
    }
    return;
  }
  if (v.kind == Kind::String)
    if (std::optional<std::string> block = literalBlock(v.text, childIndent)) {
      out += ' ' + *block;
      return;
    }
  out += ' ' + scalarText(v) + '\n';
}

void writeNode(std::string& out, const Value& v, size_t indent, bool inlineFirst) {
  bool first = true;
  const auto lead = [&] {
    if (!(first && inlineFirst))
      out += pad(indent);
    first = false;
  };
  if (v.isObject()) {
    std::vector<const std::pair<const std::string, Value>*> entries;
    for (const auto& entry : v.members)
      entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto* a, auto* b) { return naturalLess(a->first, b->first); });
    for (const auto* entry : entries) {
      lead();
      out += userconfig::yamlScalar(entry->first) + ':';
      writeChild(out, entry->second, indent + 4, false, 0);
    }
    return;
  }
  for (const Value& item : v.items) {
    lead();
    out += '-';
    writeChild(out, item, indent + 4, true, indent + 2);
  }
}

base::Result<Value> decodeFile(std::string_view content, std::string_view shown) {
  base::Result<Value> root = decodeRuntimeYAML(content);
  if (!root)
    return base::fail("invalid yaml file " + base::replaceAll(shown, "\\", "/"));
  return root;
}

base::Result<void> update(Value& node, const std::vector<std::string>& s, size_t at,
                          const Value& value, bool remove) {
  const bool last = at + 1 == s.size();
  const std::string k = base::trimSpace(s[at]);
  const auto joined = [&] {
    std::vector<std::string> rest(s.begin() + static_cast<std::ptrdiff_t>(at), s.end());
    return base::join(rest, ".");
  };
  if (last && k.empty()) {
    // A path ending in "." names the node reached so far.
    if (remove)
      return base::fail("yaml path is required");
    node = value;
    return {};
  }
  if (node.isObject()) {
    auto it = node.members.find(k);
    if (last) {
      if (!remove) {
        node.members[k] = value;
        return {};
      }
      if (it == node.members.end())
        return base::fail("yaml path " + s[at] + " not found");
      node.members.erase(it);
      return {};
    }
    if (it == node.members.end()) {
      if (remove)
        return base::fail("yaml path " + joined() + " not found");
      it = node.members.emplace(k, Value::object()).first;
    }
    return update(it->second, s, at + 1, value, remove);
  }
  if (node.isArray()) {
    const std::optional<int64_t> i = base::parseInt(k);
    if (!i || *i < 0 || static_cast<uint64_t>(*i) >= node.items.size())
      return base::fail("yaml array index " + base::goQuote(k) + " is invalid");
    if (!last)
      return update(node.items[static_cast<size_t>(*i)], s, at + 1, value, remove);
    if (remove)
      node.items.erase(node.items.begin() + *i);
    else
      node.items[static_cast<size_t>(*i)] = value;
    return {};
  }
  return base::fail("yaml path " + joined() + " traverses non-container value");
}

base::Result<runtimeFileEdit> editFile(const std::filesystem::path& file, std::string_view shown,
                                       const std::function<base::Result<void>(Value&)>& change) {
  return editRuntimeTreeFile(
      file, shown, decodeFile,
      [](const Value& root) -> base::Result<std::string> { return encodeRuntimeYAML(root); },
      change);
}

} // namespace

base::Result<runtimeJSONValue> decodeRuntimeYAML(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  Decoder decoder;
  try {
    return decoder.decode(doc, 0);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

std::string encodeRuntimeYAML(const runtimeJSONValue& root) {
  std::string out;
  if (isBlock(root)) {
    writeNode(out, root, 0, false);
    return out;
  }
  if (root.kind == Kind::String)
    if (std::optional<std::string> block = literalBlock(root.text, 4))
      return *block;
  return scalarText(root) + '\n';
}

base::Result<runtimeJSONValue> updateRuntimeYAMLValue(runtimeJSONValue node,
                                                      std::vector<std::string> segments,
                                                      const runtimeJSONValue& value, bool remove) {
  if (segments.empty())
    return base::fail("yaml path is required");
  TRY(update(node, segments, 0, value, remove));
  return node;
}

void mergeRuntimeYAMLObject(runtimeJSONValue& target, const runtimeJSONValue& patch) {
  for (const auto& [key, value] : patch.members) {
    Value& entry = target.members[key];
    if (value.isObject()) {
      if (!entry.isObject())
        entry = Value::object();
      mergeRuntimeYAMLObject(entry, value);
    } else {
      entry = value; // null is stored: a merge never removes a key
    }
  }
}

base::Result<runtimeFileEdit> updateRuntimeYAML(const std::filesystem::path& file,
                                                std::string_view shown, std::string_view yamlPath,
                                                const runtimeJSONValue& value, bool remove) {
  const std::vector<std::string> segments = base::split(base::trimSpace(yamlPath), ".");
  return editFile(file, shown,
                  [&](Value& root) { return update(root, segments, 0, value, remove); });
}

base::Result<runtimeFileEdit> mergeRuntimeYAML(const std::filesystem::path& file,
                                               std::string_view shown,
                                               const std::optional<runtimeJSONValue>& object) {
  return editFile(file, shown, [&](Value& root) -> base::Result<void> {
    if (!root.isObject())
      return base::fail("yaml root must be an object in " + base::replaceAll(shown, "\\", "/"));
    if (object)
      mergeRuntimeYAMLObject(root, *object);
    return {};
  });
}

namespace {

base::Result<runtimeTreeVerb> parseYAMLVerb(std::string_view verb, std::string_view rest) {
  if (verb == "yaml_set_b64") {
    TRY_ASSIGN(parsedJSONSetCommand a, parseJSONSetCommand(rest));
    return runtimeTreeVerb{a.path, "updated yaml path " + a.jsonPath + " in: ", std::nullopt,
                           [a](const std::filesystem::path& file, std::string_view shown) {
                             return updateRuntimeYAML(file, shown, a.jsonPath, a.value, false);
                           }};
  }
  if (verb == "yaml_delete") {
    TRY_ASSIGN(parsedJSONDeleteCommand a, parseJSONDeleteCommand(rest));
    return runtimeTreeVerb{a.path, "deleted yaml path " + a.jsonPath + " in: ", std::nullopt,
                           [a](const std::filesystem::path& file, std::string_view shown) {
                             return updateRuntimeYAML(file, shown, a.jsonPath, {}, true);
                           }};
  }
  if (verb == "yaml_merge_b64") {
    TRY_ASSIGN(parsedJSONMergeCommand a, parseJSONMergeCommand(rest));
    return runtimeTreeVerb{a.path, "merged yaml object into: ", std::nullopt,
                           [a](const std::filesystem::path& file, std::string_view shown) {
                             return mergeRuntimeYAML(file, shown, a.object);
                           }};
  }
  return base::fail("unknown yaml verb " + base::goQuote(verb));
}

} // namespace

base::Result<std::string> executeRuntimeYAMLVerb(std::string_view verb, std::string_view rest,
                                                 const std::filesystem::path& root) {
  TRY_ASSIGN(runtimeTreeVerb parsed, parseYAMLVerb(verb, rest));
  return runRuntimeTreeVerb(root, parsed);
}

} // namespace cmd
