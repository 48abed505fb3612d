/*
 * Edits the YAML configuration files of goose and Continue so that they hold, or no longer hold, a
 * `quorvel` server entry. yaml-cpp parses the text only to find where the keys and items stand,
 * through their marks' line and column. The edits themselves are made on a list of text lines,
 * with blockEnd and contentEnd deciding how far a key's or item's block reaches, so the user's
 * comments and layout outside the entry survive. A section in flow style, or one that is empty or
 * would become empty, is instead rewritten whole in block style through the emitter. The upsert
 * functions fail when the text does not parse or has the wrong shape; the remove functions return
 * nothing when there is nothing to take out.
 */
#include "cliapp/agents/agent_yaml.h"

#include <functional>

#include <yaml-cpp/yaml.h>

#include "base/text.h"

namespace cliapp {

namespace {

using Lines = std::vector<std::string>;

struct Text {
  Lines lines;
  bool finalNewline = true;
};

// For "a\nb\n" the split gives {"a", "b", ""} and the trailing empty element is dropped, leaving
// the same lines as "a\nb"; empty text yields no lines rather than one empty line.
Text splitLines(std::string_view text) {
  Text t;
  t.lines = base::split(text, "\n");
  t.finalNewline = !text.empty() && text.back() == '\n';
  if (t.finalNewline)
    t.lines.pop_back();
  if (text.empty())
    t.lines.clear();
  return t;
}

// Ends with a newline whenever any line remains, so every edited file ends in one; no lines give
// an empty string.
std::string joinLines(const Text& t) {
  std::string out = base::join(t.lines, "\n");
  if (!t.lines.empty())
    out += '\n';
  return out;
}

// Counts spaces only, so a tab ends the indent.
size_t indentOf(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ')
    ++i;
  return i;
}

// Blank lines and comment lines never end a block and never count as its last content.
bool isContent(std::string_view line) {
  const std::string trimmed = base::trimSpace(line);
  return !trimmed.empty() && trimmed[0] != '#';
}

// The first line after `start` that ends the block opened at column `col`: a content line
// indented at most `col`. A sequence may sit at its key's own column, so with `seqAtCol` a
// line beginning "-" at `col` still belongs to the block.
size_t blockEnd(const Lines& lines, size_t start, size_t col, bool seqAtCol) {
  for (size_t i = start + 1; i < lines.size(); ++i) {
    if (!isContent(lines[i]))
      continue;
    const size_t indent = indentOf(lines[i]);
    // Example: for "mcpServers:", "- name: a", "other: 1" with start 0, col 0 and seqAtCol, the
    // dash line stays in the block and "other" at index 2 ends it.
    if (indent < col || (indent == col && !(seqAtCol && lines[i][indent] == '-')))
      return i;
  }
  return lines.size();
}

// One past the last content line in [start, end): trailing blanks and comments stay with
// whatever follows.
size_t contentEnd(const Lines& lines, size_t start, size_t end) {
  // Example: for "key:", "  a: 1", "", "# c", "other:" blockEnd gives 4 and this gives 2, so the
  // blank and comment lines stay in front of "other" when the block is replaced or erased.
  size_t last = start;
  for (size_t i = start; i < end; ++i) {
    if (isContent(lines[i]))
      last = i + 1;
  }
  return last;
}

Lines indented(const std::string& block, size_t indent) {
  Lines out;
  for (auto& line : splitLines(block).lines)
    out.push_back(std::string(indent, ' ') + line);
  return out;
}

// An empty list writes no args key at all; otherwise each argument becomes a quoted item two
// columns deeper than the key.
std::string argsLines(const std::vector<std::string>& args, std::string_view keyIndent) {
  if (args.empty())
    return "";
  std::string out = std::string(keyIndent) + "args:\n";
  for (const auto& a : args)
    out += std::string(keyIndent) + "  - " + quoteYAMLString(a) + "\n";
  return out;
}

// The goose member (at column 0): "quorvel:" and its fields.
std::string gooseMember(std::string_view command, const std::vector<std::string>& args) {
  return "quorvel:\n  enabled: true\n  type: stdio\n  cmd: " + quoteYAMLString(command) + "\n" +
         argsLines(args, "  ");
}

// The Continue item (dash at column 0).
std::string continueItem(std::string_view command, const std::vector<std::string>& args) {
  return "- name: quorvel\n  type: stdio\n  command: " + quoteYAMLString(command) + "\n" +
         argsLines(args, "  ");
}

// A parse failure returns nothing and, when `err` is given, the parser's message after "yaml: ".
// Empty or comment-only text parses to a null node, which the callers treat as a file with nothing
// in it.
std::optional<YAML::Node> load(std::string_view text, std::string* err = nullptr) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (err)
      *err = "yaml: " + e.msg;
    return std::nullopt;
  }
}

// The line of a top-level key, by its key node.
std::optional<YAML::Mark> keyMark(const YAML::Node& doc, std::string_view key) {
  // Expects a mapping; callers use the mark's line directly as an index into the split lines.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key)
      return it->first.Mark();
  }
  return std::nullopt;
}

// Emits a node in block style below a key, each line indented by `indent`.
std::string emitBlock(const YAML::Node& node, size_t indent) {
  // The node comes from the parsed tree, so comments inside it are not written back.
  YAML::Emitter e;
  e.SetMapFormat(YAML::Block);
  e.SetSeqFormat(YAML::Block);
  e << node;
  std::string out;
  for (const auto& line : splitLines(e.c_str()).lines)
    out += std::string(indent, ' ') + line + "\n";
  return out;
}

// Replaces the lines of the top-level `key` (its line and its block) by `replacement`.
std::string replaceSection(Text t, size_t keyLine, std::string_view replacement, bool seq) {
  // With `seq`, list items at column 0 stay with the key. Blank and comment lines after the
  // block's last content line stay in place, after the replacement.
  const size_t end = contentEnd(t.lines, keyLine, blockEnd(t.lines, keyLine, 0, seq));
  Lines repl = splitLines(replacement).lines;
  t.lines.erase(t.lines.begin() + static_cast<long>(keyLine),
                t.lines.begin() + static_cast<long>(end));
  t.lines.insert(t.lines.begin() + static_cast<long>(keyLine), repl.begin(), repl.end());
  return joinLines(t);
}

std::string appendSection(std::string_view text, std::string_view section) {
  std::string out(text);
  // Without this newline the section would be joined onto the text's last line.
  if (!out.empty() && out.back() != '\n')
    out += '\n';
  return out + std::string(section);
}

// The column of the "-" that opens the sequence item whose content starts at `mark`.
size_t dashColumn(const Lines& lines, const YAML::Mark& mark) {
  // Walks left from the item's content over spaces. In "  - name: a" the content mark is column 4,
  // column 3 is a space and column 2 the dash, so 2 is returned; when no dash is reached this way,
  // the line's indent is used.
  const std::string& line = lines[static_cast<size_t>(mark.line)];
  size_t col = std::min(static_cast<size_t>(mark.column), line.size());
  while (col > 0) {
    --col;
    if (line[col] == '-')
      return col;
    if (line[col] != ' ')
      break;
  }
  return indentOf(line);
}

// Erases the sequence items that start at `marks` (in document order), bottom up so earlier
// line numbers stay valid; returns the line where the first one stood.
size_t eraseItems(Lines& lines, const std::vector<YAML::Mark>& marks) {
  // Each item's block ends at the next content line indented no deeper than its dash: the next
  // sibling item, or whatever follows the list. `marks` must not be empty.
  for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
    const size_t line = static_cast<size_t>(it->line);
    const size_t dash = dashColumn(lines, *it);
    const size_t end = contentEnd(lines, line, blockEnd(lines, line, dash, false));
    lines.erase(lines.begin() + static_cast<long>(line), lines.begin() + static_cast<long>(end));
  }
  return static_cast<size_t>(marks.front().line);
}

// Only the name is compared, so any item named quorvel matches, whatever its command.
bool isQuorvelItem(const YAML::Node& item) {
  return item.IsMap() && item["name"] && item["name"].IsScalar() &&
         item["name"].Scalar() == "quorvel";
}

} // namespace

std::string quoteYAMLString(std::string_view s) {
  return "\"" + base::replaceAll(base::replaceAll(s, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

// isContinueWriterDocument recognises exactly this four-key shape.
std::string continueMCPDocument(std::string_view command, const std::vector<std::string>& args) {
  return "name: Quorvel MCP\nversion: 0.0.1\nschema: v1\nmcpServers:\n  - name: quorvel\n    "
         "type: stdio\n    command: " +
         quoteYAMLString(command) + "\n" + argsLines(args, "    ");
}

std::string gooseMCPDocument(std::string_view command, const std::vector<std::string>& args) {
  return "extensions:\n  quorvel:\n    enabled: true\n    type: stdio\n    cmd: " +
         quoteYAMLString(command) + "\n" + argsLines(args, "    ");
}

base::Result<std::string> upsertGooseExtension(std::string_view text, std::string_view command,
                                               const std::vector<std::string>& args) {
  std::string err;
  auto doc = load(text, &err);
  if (!doc)
    return base::fail(err);
  // An empty or comment-only file gets the whole document appended after whatever comments it
  // holds.
  if (doc->IsNull())
    return appendSection(text, gooseMCPDocument(command, args));
  if (!doc->IsMap())
    return base::fail("goose configuration is not a YAML mapping");
  const std::string member = gooseMember(command, args);
  Text t = splitLines(text);
  const auto extMark = keyMark(*doc, "extensions");
  if (!extMark)
    return appendSection(text, gooseMCPDocument(command, args));
  const YAML::Node ext = (*doc)["extensions"];
  const size_t extLine = static_cast<size_t>(extMark->line);
  // `extensions:` with no value: its line is replaced by the full section.
  if (ext.IsNull())
    return replaceSection(t, extLine, gooseMCPDocument(command, args), false);
  if (!ext.IsMap())
    return base::fail("goose configuration: extensions is not a mapping");
  if (ext.Style() == YAML::EmitterStyle::Flow || ext.size() == 0) {
    // A flow mapping is rewritten in block style; its members keep their values.
    YAML::Node rest(YAML::NodeType::Map);
    // Any existing quorvel member is left out here and the new one added last, so it never appears
    // twice.
    for (auto it = ext.begin(); it != ext.end(); ++it) {
      if (!(it->first.IsScalar() && it->first.Scalar() == "quorvel"))
        rest[it->first] = it->second;
    }
    std::string section = "extensions:\n";
    if (rest.size() > 0)
      section += emitBlock(rest, 2);
    for (const auto& line : indented(member, 2))
      section += line + "\n";
    return replaceSection(t, extLine, section, false);
  }
  // In a block mapping the member keys share one column; the last key's column places the new
  // member level with its siblings.
  size_t childCol = 2;
  std::optional<size_t> oldLine;
  for (auto it = ext.begin(); it != ext.end(); ++it) {
    childCol = static_cast<size_t>(it->first.Mark().column);
    if (it->first.IsScalar() && it->first.Scalar() == "quorvel")
      oldLine = static_cast<size_t>(it->first.Mark().line);
  }
  Lines entry = indented(member, childCol);
  size_t at;
  // A present member is replaced in place, keeping its position among the others. Otherwise the
  // new one goes after the last content line of extensions, ahead of any trailing blank or comment
  // lines.
  if (oldLine) {
    const size_t end = contentEnd(t.lines, *oldLine, blockEnd(t.lines, *oldLine, childCol, false));
    t.lines.erase(t.lines.begin() + static_cast<long>(*oldLine),
                  t.lines.begin() + static_cast<long>(end));
    at = *oldLine;
  } else {
    at = contentEnd(t.lines, extLine, blockEnd(t.lines, extLine, 0, false));
  }
  t.lines.insert(t.lines.begin() + static_cast<long>(at), entry.begin(), entry.end());
  return joinLines(t);
}

// Returns nothing when the text does not parse, is not a mapping, or has no extensions mapping or
// no quorvel member in it, which tells the caller the file needs no change.
std::optional<std::string> removeGooseExtension(std::string_view text) {
  auto doc = load(text);
  if (!doc || !doc->IsMap())
    return std::nullopt;
  const YAML::Node ext = (*doc)["extensions"];
  if (!ext || !ext.IsMap())
    return std::nullopt;
  Text t = splitLines(text);
  const size_t extLine = static_cast<size_t>(keyMark(*doc, "extensions")->line);
  // Removing the only member would leave `extensions:` with a null value, so the section becomes
  // an empty mapping instead; a flow mapping is rewritten in block style without the member.
  if (ext.Style() == YAML::EmitterStyle::Flow || ext.size() == 1) {
    YAML::Node rest(YAML::NodeType::Map);
    bool found = false;
    for (auto it = ext.begin(); it != ext.end(); ++it) {
      if (it->first.IsScalar() && it->first.Scalar() == "quorvel")
        found = true;
      else
        rest[it->first] = it->second;
    }
    if (!found)
      return std::nullopt;
    const std::string section =
        rest.size() == 0 ? std::string("extensions: {}\n") : "extensions:\n" + emitBlock(rest, 2);
    return replaceSection(t, extLine, section, false);
  }
  for (auto it = ext.begin(); it != ext.end(); ++it) {
    if (!(it->first.IsScalar() && it->first.Scalar() == "quorvel"))
      continue;
    const size_t line = static_cast<size_t>(it->first.Mark().line);
    const size_t col = static_cast<size_t>(it->first.Mark().column);
    // The member's block ends at the next key at its own column or less.
    const size_t end = contentEnd(t.lines, line, blockEnd(t.lines, line, col, false));
    t.lines.erase(t.lines.begin() + static_cast<long>(line),
                  t.lines.begin() + static_cast<long>(end));
    return joinLines(t);
  }
  return std::nullopt;
}

base::Result<std::string> upsertContinueServer(std::string_view text, std::string_view command,
                                               const std::vector<std::string>& args) {
  std::string err;
  auto doc = load(text, &err);
  if (!doc)
    return base::fail(err);
  const std::string item = continueItem(command, args);
  if (doc->IsNull())
    return appendSection(text, "mcpServers:\n" + base::join(indented(item, 2), "\n") + "\n");
  if (!doc->IsMap())
    return base::fail("continue configuration is not a YAML mapping");
  Text t = splitLines(text);
  const auto keyAt = keyMark(*doc, "mcpServers");
  const std::string section = "mcpServers:\n" + base::join(indented(item, 2), "\n") + "\n";
  if (!keyAt)
    return appendSection(text, section);
  const YAML::Node servers = (*doc)["mcpServers"];
  const size_t keyLine = static_cast<size_t>(keyAt->line);
  if (servers.IsNull())
    return replaceSection(t, keyLine, section, true);
  if (!servers.IsSequence())
    return base::fail("continue configuration: mcpServers is not a list");
  if (servers.Style() == YAML::EmitterStyle::Flow || servers.size() == 0) {
    YAML::Node rest(YAML::NodeType::Sequence);
    for (const auto& s : servers) {
      if (!isQuorvelItem(s))
        rest.push_back(s);
    }
    std::string out = "mcpServers:\n";
    if (rest.size() > 0)
      out += emitBlock(rest, 2);
    out += base::join(indented(item, 2), "\n") + "\n";
    return replaceSection(t, keyLine, out, true);
  }
  // The last item's dash column places the new item level with its siblings.
  size_t dash = 2;
  std::vector<YAML::Mark> old;
  for (const auto& s : servers) {
    dash = dashColumn(t.lines, s.Mark());
    if (isQuorvelItem(s))
      old.push_back(s.Mark());
  }
  size_t at;
  if (!old.empty()) {
    // Every item of that name goes (bottom up, so earlier lines stay where they are); the new
    // one takes the place of the first.
    at = eraseItems(t.lines, old);
  } else {
    // seqAtCol is set because the items may sit at the key's own column.
    at = contentEnd(t.lines, keyLine, blockEnd(t.lines, keyLine, 0, true));
  }
  Lines entry = indented(item, dash);
  t.lines.insert(t.lines.begin() + static_cast<long>(at), entry.begin(), entry.end());
  return joinLines(t);
}

std::optional<std::string> removeContinueServer(std::string_view text) {
  auto doc = load(text);
  if (!doc || !doc->IsMap())
    return std::nullopt;
  const YAML::Node servers = (*doc)["mcpServers"];
  if (!servers || !servers.IsSequence())
    return std::nullopt;
  bool found = false;
  for (const auto& s : servers)
    found = found || isQuorvelItem(s);
  if (!found)
    return std::nullopt;
  Text t = splitLines(text);
  const size_t keyLine = static_cast<size_t>(keyMark(*doc, "mcpServers")->line);
  YAML::Node rest(YAML::NodeType::Sequence);
  for (const auto& s : servers) {
    if (!isQuorvelItem(s))
      rest.push_back(s);
  }
  // Taking out every item would leave a null `mcpServers:`, so the key is kept as an empty list.
  if (servers.Style() == YAML::EmitterStyle::Flow || rest.size() == 0) {
    const std::string section =
        rest.size() == 0 ? std::string("mcpServers: []\n") : "mcpServers:\n" + emitBlock(rest, 2);
    return replaceSection(t, keyLine, section, true);
  }
  std::vector<YAML::Mark> marks;
  for (const auto& s : servers) {
    if (isQuorvelItem(s))
      marks.push_back(s.Mark());
  }
  eraseItems(t.lines, marks);
  return joinLines(t);
}

// True only for text holding exactly what continueMCPDocument writes: four top-level keys with
// those values and a single item named quorvel, whatever its command and arguments. Any other key,
// server or changed value makes it false.
bool isContinueWriterDocument(std::string_view text) {
  auto doc = load(text);
  if (!doc || !doc->IsMap() || doc->size() != 4)
    return false;
  const YAML::Node& d = *doc;
  auto scalarIs = [&](const char* key, std::string_view want) {
    return d[key] && d[key].IsScalar() && d[key].Scalar() == want;
  };
  if (!scalarIs("name", "Quorvel MCP") || !scalarIs("version", "0.0.1") ||
      !scalarIs("schema", "v1"))
    return false;
  const YAML::Node servers = d["mcpServers"];
  return servers && servers.IsSequence() && servers.size() == 1 && isQuorvelItem(servers[0]);
}

} // namespace cliapp
