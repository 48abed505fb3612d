/*
 * Reads an XML document into a tree of xmlNode, changes it by a dotted path (updateXML) or by a
 * JSON object (mergeXML), and writes it back in one fixed layout. parseXML runs pugixml without
 * its escape handling, and buildNode copies each element, resolving entities through unescapeXML.
 * Character data is kept in Lead and Tail so mixed content keeps its order, and the markup around
 * the root is kept in the root's Before and After. Both edits end in finishDocument, which writes
 * the tree through marshalXML and writeXMLNode and then checks the result with documentProblem.
 * The new text is refused only when it breaks a document that was sound before.
 */
#include "edit/xml_edit.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace edit {

namespace {

base::Error invalidDocument() {
  return base::Error("invalid xml document");
}

// Everything after the first colon: "android:label" gives "label"; a name with no colon comes back
// whole.
std::string_view localName(std::string_view qualified) {
  auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// An attribute named with a prefix is that attribute as written (android:label is not
// tools:label); a bare name compares local names.
bool attrNamed(std::string_view written, std::string_view name) {
  if (name.find(':') != std::string_view::npos)
    return written == name;
  return localName(written) == name;
}

// The Char range of XML 1.0. It is used to refuse character references to other code points and to
// replace unwritable runes when escaping.
bool isXMLChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Resolves the predefined entities and character references. The parser is run without its own
// escape handling because it keeps undefined entities as literal text; they are refused here.
base::Result<std::string> unescapeXML(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    // The reference runs to the next ';' anywhere after the '&', so "&amp;x" gives name "amp" and
    // resumes at "x". An '&' with no later ';' is refused.
    auto semi = raw.find(';', i);
    if (semi == std::string_view::npos)
      return std::unexpected(invalidDocument());
    auto name = raw.substr(i + 1, semi - i - 1);
    i = semi + 1;
    if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "amp")
      out += '&';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      // Only a lowercase 'x' marks hex: "&#x41;" parses "41" in base 16 and "&#65;" parses "65" in
      // base 10. "&#X41;" leaves "X41" for base 10, which fails.
      bool hex = name[1] == 'x';
      auto digits = name.substr(hex ? 2 : 1);
      uint32_t code = 0;
      auto [ptr, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // "&#x;" has empty digits, "&#12a;" stops before the end, and an overflowing number sets ec.
      // Each of these, like a code that is no XML Char, is refused. "&#;" never gets here: its
      // name "#" has size 1 and falls to the final else.
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
          !isXMLChar(code))
        return std::unexpected(invalidDocument());
      base::appendRune(out, code);
    } else {
      return std::unexpected(invalidDocument());
    }
  }
  return out;
}

bool blank(std::string_view s) {
  return base::trimSpace(s).empty();
}

// The NameStartChar ranges of XML 1.0. The colon is allowed, so prefixed names pass.
bool isNameStart(char32_t r) {
  return r == ':' || r == '_' || (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') ||
         (r >= 0xC0 && r <= 0xD6) || (r >= 0xD8 && r <= 0xF6) || (r >= 0xF8 && r <= 0x2FF) ||
         (r >= 0x370 && r <= 0x37D) || (r >= 0x37F && r <= 0x1FFF) ||
         (r >= 0x200C && r <= 0x200D) || (r >= 0x2070 && r <= 0x218F) ||
         (r >= 0x2C00 && r <= 0x2FEF) || (r >= 0x3001 && r <= 0xD7FF) ||
         (r >= 0xF900 && r <= 0xFDCF) || (r >= 0xFDF0 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0xEFFFF);
}

// NameChar adds digits, '-', '.', U+00B7 and the combining ranges, so "java.version" is a valid
// name.
bool isNameChar(char32_t r) {
  return isNameStart(r) || r == '-' || r == '.' || (r >= '0' && r <= '9') || r == 0xB7 ||
         (r >= 0x300 && r <= 0x36F) || (r >= 0x203F && r <= 0x2040);
}

// A name taken from a path or a merge object must be an XML name, or the document written with
// it would no longer parse.
base::Result<void> checkName(std::string_view name) {
  // Empty or invalid UTF-8 fails before the loop. After that the first rune must start a name and
  // every later one must continue it, so "1abc" and "a b" are refused.
  bool ok = !name.empty() && base::validUTF8(name);
  for (size_t i = 0; ok && i < name.size();) {
    auto [r, size] = base::decodeRune(name.substr(i));
    ok = i == 0 ? isNameStart(r) : isNameChar(r);
    i += size;
  }
  if (!ok)
    return base::fail("invalid xml name " + base::goQuote(name));
  return {};
}

// Text set on an element replaces its children.
void setText(xmlNode& node, std::string_view text) {
  // A childless element's Tail holds all of its character data, so Tail gets the text too.
  // Clearing the children also drops their Lead text, leaving nothing but the new text inside.
  node.Text = std::string(text);
  node.Tail = node.Text;
  node.Children.clear();
}

// A new last child: the character data after the former last child now stands before it.
xmlNode& appendChild(xmlNode& node, std::string_view name) {
  auto child = std::make_unique<xmlNode>();
  child->Name = std::string(name);
  // The whitespace that stood after the last child, such as the indentation before the end tag,
  // moves in front of the new child. The parent's Tail is left empty.
  child->Lead = std::exchange(node.Tail, {});
  node.Children.push_back(std::move(child));
  return *node.Children.back();
}

// The character data before a removed child stays, joined to what followed it.
void removeChild(xmlNode& node, size_t index) {
  // For children A, B, C where B.Lead is "x", removing B puts "x" at the front of C.Lead. If B was
  // last, it goes to the front of the parent's Tail.
  std::string lead = std::move(node.Children[index]->Lead);
  if (index + 1 < node.Children.size())
    node.Children[index + 1]->Lead.insert(0, lead);
  else
    node.Tail.insert(0, lead);
  node.Children.erase(node.Children.begin() + static_cast<std::ptrdiff_t>(index));
}

base::Result<std::unique_ptr<xmlNode>> buildNode(const pugi::xml_node& element) {
  auto node = std::make_unique<xmlNode>();
  node->Name = element.name();
  for (auto attr : element.attributes()) {
    std::string_view raw = attr.value();
    // With escapes off, the parser passes a raw '<' through, and such a '<' is not allowed in an
    // attribute value.
    if (raw.find('<') != std::string_view::npos)
      return std::unexpected(invalidDocument());
    TRY_ASSIGN(auto value, unescapeXML(raw));
    node->Attrs.push_back({attr.name(), std::move(value)});
  }
  // pending gathers every piece of character data, blank ones included, while Text takes only the
  // non-blank pieces. Each child element, comment or instruction takes pending as its Lead, and
  // what remains at the end becomes Tail.
  std::string pending; // character data since the last child element
  for (auto child : element.children()) {
    switch (child.type()) {
    case pugi::node_element: {
      TRY_ASSIGN(auto sub, buildNode(child));
      sub->Lead = std::exchange(pending, {});
      node->Children.push_back(std::move(sub));
      break;
    }
    case pugi::node_pcdata: {
      TRY_ASSIGN(auto text, unescapeXML(child.value()));
      if (!blank(text))
        node->Text += text;
      pending += text;
      break;
    }
    // CDATA content is taken as it stands, without unescaping. When written it goes through
    // escapeInto like other text, so it comes out as escaped character data.
    case pugi::node_cdata:
      if (!blank(child.value()))
        node->Text += child.value();
      pending += child.value();
      break;
    case pugi::node_comment:
    case pugi::node_pi: {
      auto other = std::make_unique<xmlNode>();
      // An instruction's target goes into Name and its data into Text. A comment has only Text.
      other->Comment = child.type() == pugi::node_comment;
      other->Instruction = !other->Comment;
      if (other->Instruction)
        other->Name = child.name();
      other->Text = child.value();
      other->Lead = std::exchange(pending, {});
      node->Children.push_back(std::move(other));
      break;
    }
    // Any other node type, such as a declaration or doctype, is left out of the tree.
    default:
      break;
    }
  }
  node->Tail = std::move(pending);
  return node;
}

// Input is decoded rune by rune. Quotes, tab, newline and carriage return become character
// references, so attribute values keep them through attribute-value normalisation; element text
// uses the same escaping, so it stays on one line. A stray byte (U+FFFD with size 1) or a non-Char
// rune becomes U+FFFD, while a real three-byte U+FFFD is kept.
void escapeInto(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, size] = base::decodeRune(s.substr(i));
    bool invalidByte = r == 0xFFFD && size == 1;
    i += size;
    switch (r) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&#34;";
      break;
    case '\'':
      out += "&#39;";
      break;
    case '\t':
      out += "&#x9;";
      break;
    case '\n':
      out += "&#xA;";
      break;
    case '\r':
      out += "&#xD;";
      break;
    default:
      base::appendRune(out, invalidByte || !isXMLChar(r) ? char32_t(0xFFFD) : r);
    }
  }
}

// Go's %g of a double: plain notation for decimal exponents -4..5, else e+06 style.
std::string shortGeneral(double v) {
  // std::to_chars gives the shortest digits that round-trip. For example, 15000000 gives
  // "1.5e+07", whose exponent 7 keeps the scientific form, and 0.00012 gives "1.2e-04", whose
  // exponent -4 switches to fixed "0.00012".
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr);
  int exp = 0;
  auto e = s.find('e');
  // std::from_chars does not accept a leading '+', so that sign is skipped while a '-' is kept.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6)
    return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

constexpr double kExactIntegerLimit = 9007199254740992.0; // 2^53

// Integral numbers below 2^53 are written as integers (a version 1000000 stays 1000000);
// others in the short general form.
std::string numberText(const nlohmann::json& v) {
  // nlohmann::json keeps unsigned, signed and floating values apart. Integers within ±2^53 are
  // dumped as they are, and larger ones fall through to the double path.
  if (v.is_number_unsigned() && v.get<uint64_t>() < uint64_t(1) << 53)
    return v.dump();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto i = v.get<int64_t>();
    if (i > -(int64_t(1) << 53) && i < int64_t(1) << 53)
      return v.dump();
  }
  double d = v.get<double>();
  // Integral doubles: 3.0 gives "3". A value such as 2^60 is not below the limit and goes to
  // shortGeneral in e+18 form, and 2.5 gives "2.5".
  if (std::trunc(d) == d && std::fabs(d) < kExactIntegerLimit)
    return std::to_string(static_cast<int64_t>(d));
  return shortGeneral(d);
}

// A string is returned raw, because escaping happens when it is written. A boolean becomes the
// word true or false.
base::Result<std::string> scalarText(const nlohmann::json& v, const std::string& path) {
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_boolean())
    return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number())
    return numberText(v);
  // A null, an array or an object has no text of its own: refuse rather than guess.
  return base::fail("merge object contains unsupported non-scalar value at " + path);
}

// Keys are trimmed. The path grows with each level (for example "properties.@id") and is used only
// in error messages.
base::Result<void> mergeInto(xmlNode& node, const nlohmann::json& object,
                             const std::string& prefix) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    auto key = base::trimSpace(it.key());
    if (key.empty())
      return base::fail("merge object contains empty xml key");
    auto path = prefix.empty() ? key : prefix + "." + key;
    const auto& v = it.value();
    // A key such as "@id" sets the attribute through appendOrReplaceXMLAttr, so a prefixed key
    // like "@android:label" matches only that exact attribute name.
    if (key.front() == '@') {
      auto name = key.substr(1);
      if (name.empty())
        return base::fail("merge object contains invalid xml attribute key");
      TRY(checkName(name));
      TRY_ASSIGN(auto text, scalarText(v, path));
      appendOrReplaceXMLAttr(node, name, text);
      continue;
    }
    TRY(checkName(key));
    // The first child with that local name is reused and a missing one is appended. An object
    // value recurses into it, and a scalar replaces its text and children. A failure returns
    // before finishDocument, so the caller gets no new text.
    int idx = xmlChildIndex(node, key);
    xmlNode& child = idx >= 0 ? *node.Children[idx] : appendChild(node, key);
    if (v.is_object()) {
      TRY(mergeInto(child, v, path));
      continue;
    }
    TRY_ASSIGN(auto text, scalarText(v, path));
    setText(child, text);
  }
  return {};
}

// The comment text is written exactly as read, without escaping.
void writeComment(std::string& out, std::string_view text) {
  out += "<!--";
  out += text;
  out += "-->";
}

void writeInstruction(std::string& out, std::string_view target, std::string_view data) {
  out += "<?";
  out += target;
  if (!data.empty()) {
    out += ' ';
    out += data;
  }
  out += "?>";
}

// A comment or processing instruction as written: the markup itself, not an element.
bool isMarkup(const xmlNode& node) {
  return node.Comment || node.Instruction;
}

// The tag is left open, so the caller closes it with ">" or "/>".
void writeStartTag(std::string& out, const xmlNode& node) {
  out += '<';
  out += node.Name;
  for (const auto& attr : node.Attrs) {
    out += ' ';
    out += attr.Name;
    out += "=\"";
    escapeInto(out, attr.Value);
    out += '"';
  }
}

void writeEndTag(std::string& out, const xmlNode& node) {
  out += "</";
  out += node.Name;
  out += '>';
}

// An element on one line. With text beside child elements every piece is written in document
// order, blank ones included; otherwise blank text is layout and is left out.
void writeInlineNode(std::string& out, const xmlNode& node) {
  if (node.Comment) {
    writeComment(out, node.Text);
    return;
  }
  if (node.Instruction) {
    writeInstruction(out, node.Name, node.Text);
    return;
  }
  writeStartTag(out, node);
  // <p>a<b/>c</p> has Text "ac", so it is mixed: "a" is written as b's Lead and "c" as the Tail.
  // <a>\n  <b/>\n</a> has blank Text, so it becomes <a><b/></a>.
  bool mixed = !blank(node.Text);
  if (node.Children.empty() && !mixed) {
    out += "/>";
    return;
  }
  out += '>';
  // A childless element holds a single run of character data, so its non-blank Text is all there
  // is to write.
  if (node.Children.empty()) {
    escapeInto(out, node.Text);
  } else {
    for (const auto& child : node.Children) {
      if (mixed)
        escapeInto(out, child->Lead);
      writeInlineNode(out, *child);
    }
    if (mixed)
      escapeInto(out, node.Tail);
  }
  writeEndTag(out, node);
}

// What keeps a document from reading back as namespace-well-formed XML, or nothing: a syntax
// error, an attribute given twice (by name, or by prefixes bound to one namespace), a prefix
// that no xmlns declaration in scope binds.
std::optional<std::string> documentProblem(std::string_view text) {
  // This parse uses pugixml's default options, escape handling included, so it checks the text as
  // an ordinary reader would see it.
  pugi::xml_document doc;
  const unsigned options = pugi::parse_default | pugi::parse_pi | pugi::parse_comments;
  if (!doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8))
    return "it does not parse";
  using Scope = std::map<std::string, std::string>; // prefix → namespace
  std::optional<std::string> problem;
  // The scope is passed by value, so xmlns declarations on an element reach only that element and
  // its descendants. std::function lets the lambda call itself.
  const std::function<void(const pugi::xml_node&, Scope)> visit = [&](const pugi::xml_node& e,
                                                                      Scope scope) {
    for (auto attr : e.attributes()) {
      std::string_view name = attr.name();
      if (name.starts_with("xmlns:"))
        scope[std::string(name.substr(6))] = attr.value();
    }
    const auto prefixOf = [](std::string_view name) {
      const size_t colon = name.find(':');
      return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon));
    };
    // The xml and xmlns prefixes are bound without a declaration. Otherwise the namespace is
    // looked up in the scope, and nullptr means the prefix is unbound.
    const auto bound = [&](const std::string& prefix) -> const std::string* {
      if (prefix == "xml" || prefix == "xmlns")
        return &prefix;
      auto it = scope.find(prefix);
      return it == scope.end() ? nullptr : &it->second;
    };
    if (std::string prefix = prefixOf(e.name()); !prefix.empty() && !bound(prefix)) {
      problem = "undeclared prefix " + prefix + " on <" + e.name() + ">";
      return;
    }
    std::set<std::string> names, expanded;
    for (auto attr : e.attributes()) {
      const std::string name = attr.name();
      const std::string prefix = prefixOf(name);
      const std::string* ns = prefix.empty() || prefix == "xmlns" ? nullptr : bound(prefix);
      if (!prefix.empty() && prefix != "xmlns" && !ns) {
        problem = "undeclared prefix " + prefix + " on " + name;
        return;
      }
      // The expanded key joins the namespace and the local name with a newline, which cannot occur
      // in a name. So a:x and b:x clash when a and b are bound to one namespace. Unprefixed and
      // xmlns: attributes are keyed by their name as written.
      const std::string key = ns ? *ns + "\n" + std::string(localName(name)) : name;
      if (!names.insert(name).second || !expanded.insert(key).second) {
        problem = "duplicate attribute " + name + " on <" + e.name() + ">";
        return;
      }
    }
    // Only elements are visited, and the walk stops at the first problem found.
    for (auto child : e.children()) {
      if (child.type() != pugi::node_element)
        continue;
      visit(child, scope);
      if (problem)
        return;
    }
  };
  visit(doc.document_element(), {});
  return problem;
}

// The edited document's text, refused when the edit would break a document that was sound.
base::Result<std::string> finishDocument(std::string_view displayPath, std::string_view old,
                                         const xmlNode& root) {
  TRY_ASSIGN(auto doc, marshalXML(root));
  // A document that was already off is not held against the edit; one the edit breaks is.
  if (auto problem = documentProblem(doc); problem && !documentProblem(old)) {
    return base::fail("xml edit would leave " + base::replaceAll(displayPath, "\\", "/") +
                      " invalid: " + *problem + "; nothing changed");
  }
  return doc;
}

// How many of the segments from `at` make up one element name: names may hold dots
// (<java.version>), so the longest run that `exists` is taken first; 0 when none does.
size_t nameRun(const std::vector<std::string>& segments, size_t at,
               const std::function<bool(const std::string&)>& exists) {
  // The search tries the longest run first. For segments project, properties, java, version at 2,
  // "java.version" is tried before "java", so an existing <java.version> wins. A run starting with
  // "@" is an attribute and gives 0.
  for (size_t n = segments.size() - at; n > 0; --n) {
    std::vector<std::string> run(segments.begin() + static_cast<std::ptrdiff_t>(at),
                                 segments.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (run.front().starts_with('@'))
      return 0;
    if (exists(base::join(run, ".")))
      return n;
  }
  return 0;
}

} // namespace

base::Result<std::unique_ptr<xmlNode>> parseXML(std::string_view content) {
  // The text must be valid UTF-8 before parsing, because the parser is told the encoding is UTF-8.
  if (!base::validUTF8(content))
    return std::unexpected(invalidDocument());
  pugi::xml_document doc;
  // Escapes are resolved by unescapeXML (which refuses undefined entities); attribute white
  // space is kept as written; blank character data is kept for mixed content.
  unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_declaration |
                     pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi;
  auto res = doc.load_buffer(content.data(), content.size(), options, pugi::encoding_utf8);
  if (!res)
    return std::unexpected(invalidDocument());
  pugi::xml_node root;
  std::vector<std::string> before, after; // the comments on either side of the root
  for (auto node : doc.children()) {
    if (node.type() == pugi::node_declaration) {
      std::string_view enc = node.attribute("encoding").value();
      // A declared encoding other than UTF-8 (compared case-insensitively) is refused, since the
      // bytes are read as UTF-8.
      if (!enc.empty() && !base::equalFold(enc, "utf-8"))
        return std::unexpected(invalidDocument());
    } else if (node.type() == pugi::node_element) {
      // For <a/><!--x--><b/>, b becomes the root and "<!--x-->" moves into Before. The earlier
      // element a itself is not kept.
      if (root) // several top-level elements: the last one wins
        before.insert(before.end(), after.begin(), after.end());
      after.clear();
      root = node;
    } else if (node.type() == pugi::node_comment) {
      std::string markup;
      // Top-level comments and instructions are stored as written markup: before the first root
      // element they go to Before, after it to After.
      writeComment(markup, node.value());
      (root ? after : before).push_back(std::move(markup));
    } else if (node.type() == pugi::node_pi) {
      std::string markup;
      writeInstruction(markup, node.name(), node.value());
      (root ? after : before).push_back(std::move(markup));
    }
  }
  if (!root)
    return std::unexpected(invalidDocument());
  TRY_ASSIGN(auto built, buildNode(root));
  built->Before = std::move(before);
  built->After = std::move(after);
  return built;
}

base::Result<std::string> updateXML(std::string_view text, std::string_view displayPath,
                                    std::string_view elementPath, std::string_view value,
                                    bool remove) {
  TRY_ASSIGN(auto root, parseXML(text));
  // Each segment is trimmed, so " project . version " addresses project.version.
  auto segments = base::split(base::trimSpace(elementPath), ".");
  for (auto& s : segments)
    s = base::trimSpace(s);
  if (segments.empty() || segments[0].empty())
    return base::fail("xml path is required");
  const std::string_view rootName = localName(root->Name);
  // Because the root name may hold dots, the path "java.app.x" with root <java.app> consumes two
  // segments. The comparison uses the root's local name.
  const size_t rootRun =
      nameRun(segments, 0, [&](const std::string& name) { return name == rootName; });
  if (rootRun == 0)
    return base::fail("xml path " + std::string(elementPath) + " does not match root element " +
                      std::string(rootName));
  // When only the root is named, no segments are left, and updateXMLNode sets the root's text (or
  // refuses to delete it).
  segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(rootRun));
  TRY(updateXMLNode(*root, segments, value, remove));
  return finishDocument(displayPath, text, *root);
}

base::Result<std::string> mergeXML(std::string_view text, std::string_view displayPath,
                                   const nlohmann::json& object) {
  TRY_ASSIGN(auto root, parseXML(text));
  TRY(mergeXMLNode(*root, object));
  return finishDocument(displayPath, text, *root);
}

base::Result<void> updateXMLNode(xmlNode& node, const std::vector<std::string>& segments,
                                 std::string_view value, bool remove) {
  if (segments.empty()) {
    if (remove)
      return base::fail("cannot delete xml root element");
    setText(node, value);
    return {};
  }
  const auto& segment = segments[0];
  if (!segment.empty() && segment.front() == '@') {
    auto name = std::string_view(segment).substr(1);
    if (name.empty())
      return base::fail("invalid xml attribute path");
    if (segments.size() > 1)
      return base::fail("xml attribute path must be terminal");
    TRY(checkName(name));
    return updateXMLAttr(node, name, value, remove);
  }
  // The longest run of segments naming an existing child; a missing one is one segment.
  const size_t run =
      nameRun(segments, 0, [&](const std::string& name) { return xmlChildIndex(node, name) >= 0; });
  const std::string name =
      run == 0
          ? segment
          : base::join(std::vector<std::string>(
                           segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(run)),
                       ".");
  TRY(checkName(name));
  int idx = xmlChildIndex(node, name);
  // The path ends here when the run covers every remaining segment. The max with 1 accounts for
  // the single segment that a missing name consumes.
  if (segments.size() == std::max<size_t>(run, 1)) {
    if (remove) {
      if (idx < 0)
        return base::fail("xml path " + name + " not found");
      removeChild(node, static_cast<size_t>(idx));
      return {};
    }
    setText(idx >= 0 ? *node.Children[idx] : appendChild(node, name), value);
    return {};
  }
  // A delete never creates anything: a missing intermediate element fails with the rest of the
  // path. A set appends it instead.
  if (idx < 0 && remove)
    return base::fail("xml path " + base::join(segments, ".") + " not found");
  xmlNode& next = idx >= 0 ? *node.Children[idx] : appendChild(node, name);
  std::vector<std::string> rest(
      segments.begin() + static_cast<std::ptrdiff_t>(std::max<size_t>(run, 1)), segments.end());
  return updateXMLNode(next, rest, value, remove);
}

base::Result<void> updateXMLAttr(xmlNode& node, std::string_view name, std::string_view value,
                                 bool remove) {
  // Only the first matching attribute is changed. The function returns right after erase, so the
  // invalidated iterator is never advanced.
  for (auto it = node.Attrs.begin(); it != node.Attrs.end(); ++it) {
    if (!attrNamed(it->Name, name))
      continue;
    if (remove)
      node.Attrs.erase(it);
    else
      it->Value = std::string(value);
    return {};
  }
  if (remove)
    return base::fail("xml attribute @" + std::string(name) + " not found");
  // A new attribute takes the name exactly as given, prefix included.
  node.Attrs.push_back({std::string(name), std::string(value)});
  return {};
}

base::Result<void> mergeXMLNode(xmlNode& node, const nlohmann::json& object) {
  // A value that is not an object merges nothing and counts as success.
  if (!object.is_object())
    return {};
  return mergeInto(node, object, "");
}

// A UTF-8 declaration is always written first. Before, the root and After each take their own
// lines, and one more '\n' leaves a blank line at the end of the text.
base::Result<std::string> marshalXML(const xmlNode& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  for (const auto& markup : root.Before)
    out += markup + '\n';
  TRY(writeXMLNode(out, root, 0));
  for (const auto& markup : root.After)
    out += markup + '\n';
  out += '\n';
  return out;
}

base::Result<void> writeXMLNode(std::string& out, const xmlNode& node, int depth) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out += indent;
  // Comments, instructions, childless elements and mixed content go on a single line. Only
  // element-only content is spread over lines, each child two spaces deeper.
  if (isMarkup(node) || node.Children.empty() || !blank(node.Text)) {
    // Mixed content goes on one line, as read: a line break or indentation would change it.
    writeInlineNode(out, node);
    out += '\n';
    return {};
  }
  writeStartTag(out, node);
  out += ">\n";
  for (const auto& child : node.Children)
    TRY(writeXMLNode(out, *child, depth + 1));
  out += indent;
  writeEndTag(out, node);
  out += '\n';
  return {};
}

// Comments and instructions are skipped, because an instruction's target sits in Name. The
// comparison uses local names, so "x" matches <a:x>.
int xmlChildIndex(const xmlNode& node, std::string_view name) {
  for (size_t i = 0; i < node.Children.size(); ++i)
    if (!isMarkup(*node.Children[i]) && localName(node.Children[i]->Name) == name)
      return static_cast<int>(i);
  return -1;
}

// Unlike updateXMLAttr, this never fails: it replaces the first match or appends a new attribute.
void appendOrReplaceXMLAttr(xmlNode& node, std::string_view name, std::string_view value) {
  for (auto& attr : node.Attrs) {
    if (attrNamed(attr.Name, name)) {
      attr.Value = std::string(value);
      return;
    }
  }
  node.Attrs.push_back({std::string(name), std::string(value)});
}

} // namespace edit
