/*
 * Reads, builds and rewrites the marked blocks of an instruction file's text. findBlock locates a
 * block by the first occurrence of each marker, and buildBlock lays one out; the inject, remove
 * and keep functions splice text around the span that findBlock returns. The persona and bootstrap
 * blocks go at the top, after any front matter, and the rules block goes at the end. A block
 * already present is rewritten where it stands. At each seam, newlines are trimmed on both sides
 * and a fixed separator is put back, so a found block gets the same layout a new one would.
 */
#include "namespacefiles/blocks.h"

#include <optional>

#include "base/text.h"

namespace namespacefiles {
namespace {

bool isBlank(std::string_view s) {
  return base::trimSpace(s).empty();
}

// Only LF counts here: a carriage return or a space stays.
std::string_view trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n')
    s.remove_suffix(1);
  return s;
}
std::string_view trimLeadingNewlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n')
    s.remove_prefix(1);
  return s;
}

// The text on either side of a found block; the markers and everything between them belong to
// neither part, so before + block + after gives the whole text back.
struct BlockSpan {
  std::string_view before; // text ahead of the start marker
  std::string_view after;  // text behind the end marker
};

// A block counts only when the first start marker comes before the first end marker.
std::optional<BlockSpan> findBlock(std::string_view text, std::string_view start,
                                   std::string_view end) {
  const auto s = text.find(start);
  const auto e = text.find(end);
  // A missing marker, or an end marker that comes first, means no block; no later start marker
  // after a stray end marker is looked for.
  if (s == std::string_view::npos || e == std::string_view::npos || s >= e)
    return std::nullopt;
  // after begins right behind the end marker, so the newline that ends the marker line falls into
  // after.
  return BlockSpan{text.substr(0, s), text.substr(e + end.size())};
}

std::string buildBlock(std::string_view start, std::string_view end, std::string_view content) {
  std::string out(start);
  out += '\n';
  // Content is trimmed so its own surrounding whitespace never changes the layout: content "  a\n"
  // gives start, "a", end on three lines, and blank content gives just the two marker lines.
  const std::string trimmed = base::trimSpace(content);
  if (!trimmed.empty()) {
    out += trimmed;
    out += '\n';
  }
  out += end;
  out += '\n';
  return out;
}

std::string removeBlock(std::string_view text, std::string_view start, std::string_view end) {
  const auto span = findBlock(text, start, end);
  if (!span)
    return std::string(text);
  // Newlines next to the removed block are cut on both sides and the seam is rebuilt below; spaces
  // stay. For example, "x\n\nS…E\n\ny" becomes "x\n\ny".
  const std::string_view before = trimTrailingNewlines(span->before);
  const std::string_view after = trimLeadingNewlines(span->after);
  // With nothing ahead of the block, the file starts with what followed it, so no blank line is
  // left at the top.
  if (before.empty())
    return std::string(after);
  if (after.empty())
    return std::string(before) + "\n";
  return std::string(before) + "\n\n" + std::string(after);
}

// Replaces a present block in place, laid out as a new one is put in: it follows one empty line
// (none at the very start) and what came after it follows two, so that the session after the one
// that put the block in writes the same bytes (a team's committed file reads as committed after
// every session).
std::string replaceBlock(const BlockSpan& span, std::string_view block) {
  std::string out;
  // A before part of only whitespace is dropped, so a block at the top of the file stays on the
  // first line.
  if (!isBlank(span.before)) {
    out = trimTrailingNewlines(span.before);
    out += "\n\n";
  }
  out += block;
  // Laid out as a new block is put in: an empty line after it and after it only.
  if (const std::string_view after = trimLeadingNewlines(span.after); !after.empty()) {
    out += "\n\n";
    out += after;
  }
  return out;
}

std::string bootstrapWithoutNewline() {
  const std::string& b = bootstrapBlockText();
  // Relies on bootstrapBlockText ending with the newline after the end marker; the callers add
  // their own separator behind it.
  return b.substr(0, b.size() - 1);
}

} // namespace

const std::string& bootstrapBlockText() {
  static const std::string text =
      std::string(kBootstrapStart) + "\n" +
      "# Quorvel Bootstrap\n"
      "\n"
      "> \u26A0\uFE0F **MANDATORY \u2014 Read before acting on code or project tasks.**\n"
      "\n"
      "For tasks related to this repository's code, architecture, implementation, debugging, "
      "tests, builds, SQL, migrations, APIs, configuration or project documentation, your "
      "**very first action** MUST be to call `quorvel_context`.\n"
      "\n"
      "For general conversation, writing, translation, planning unrelated to this codebase, or "
      "questions that need no repository context, **do not** call Quorvel.\n"
      "\n"
      "When Quorvel is required, do NOT grep, glob, view or read local files as a first step, "
      "and do NOT assume you know the codebase from memory.\n"
      "\n"
      "```\n"
      "quorvel_context(query: \"<task description>\")\n"
      "```\n"
      "\n"
      "After discovery, use local files only for exact edits, validation, SQL, enums and edge "
      "cases.\n"
      "\n"
      "Read `QUORVEL.md` as the mandatory namespace contract for this project.\n"
      "Before your final response, if you produced durable knowledge or code changes, you must "
      "use the quorvel_sync or quorvel_memory_write MCP tools.\n" +
      std::string(kBootstrapEnd) + "\n";
  return text;
}

std::size_t frontMatterEnd(std::string_view text) {
  if (text.size() < 4 || text.substr(0, 4) != "---\n")
    return 0;
  const std::string_view rest = text.substr(4);
  // The closing "\n---\n" is searched for in the rest, 4 bytes in, so the end lies at 4 + p + 5.
  // For "---\na: 1\n---\nbody", p is 4 and the result 13 is the offset of "body".
  if (const auto p = rest.find("\n---\n"); p != std::string_view::npos)
    return p + 9;
  // A closing "---" as the very last bytes, with no newline behind it, makes the whole text front
  // matter.
  if (const auto p = rest.find("\n---"); p != std::string_view::npos && p + 4 == rest.size()) {
    return text.size();
  }
  return 0;
}

std::string buildRulesBlock(std::string_view rulesMarkdown) {
  return buildBlock(kRulesStart, kRulesEnd, rulesMarkdown);
}

std::string buildPersonaBlock(std::string_view personaText) {
  return buildBlock(kPersonaStart, kPersonaEnd, personaText);
}

std::string InjectBootstrapBlock(std::string_view text) {
  const std::string b = bootstrapWithoutNewline();
  // A present bootstrap block is swapped for the current text where it stands, with one empty line
  // on each side of it (none above it at the top of the file).
  if (const auto span = findBlock(text, kBootstrapStart, kBootstrapEnd)) {
    std::string out;
    if (!isBlank(span->before)) {
      out = trimTrailingNewlines(span->before);
      out += "\n\n";
    }
    out += b;
    out += "\n\n";
    out += trimLeadingNewlines(span->after);
    return out;
  }
  if (isBlank(text))
    return b + "\n";
  if (const std::size_t e = frontMatterEnd(text); e > 0) {
    return std::string(trimTrailingNewlines(text.substr(0, e))) + "\n\n" + b + "\n\n" +
           std::string(trimLeadingNewlines(text.substr(e)));
  }
  return b + "\n\n" + std::string(trimLeadingNewlines(text));
}

bool HasBootstrapBlock(std::string_view text) {
  return text.find(kBootstrapStart) != std::string_view::npos &&
         text.find(kBootstrapEnd) != std::string_view::npos;
}

bool HasCurrentBootstrapBlock(std::string_view text) {
  // Matching the full text, both markers included, means a block that differs by even one byte
  // from the current text does not count.
  return text.find(bootstrapWithoutNewline() + "\n") != std::string_view::npos;
}

std::string RemoveBootstrapBlock(std::string_view text) {
  return removeBlock(text, kBootstrapStart, kBootstrapEnd);
}

std::string InjectRulesAndPersonaBlocks(std::string_view text, std::string_view rulesMarkdown,
                                        std::string_view personaText) {
  std::string withPersona;
  // The persona is settled first so that the rules search below runs on the text that already
  // holds the final persona block.
  if (isBlank(personaText)) {
    withPersona = RemovePersonaBlock(text);
  } else {
    const std::string p = buildPersonaBlock(personaText);
    if (const auto span = findBlock(text, kPersonaStart, kPersonaEnd)) {
      withPersona = replaceBlock(*span, p);
    } else if (isBlank(text)) {
      withPersona = p;
    } else if (const std::size_t e = frontMatterEnd(text); e > 0) {
      withPersona = std::string(trimTrailingNewlines(text.substr(0, e))) + "\n\n" + p + "\n\n" +
                    std::string(trimLeadingNewlines(text.substr(e)));
    } else {
      // p ends with a newline, so the two added here leave two empty lines above the old text, the
      // same layout replaceBlock gives.
      withPersona = p + "\n\n" + std::string(text);
    }
  }

  const std::string r = buildRulesBlock(rulesMarkdown);
  if (const auto span = findBlock(withPersona, kRulesStart, kRulesEnd)) {
    return replaceBlock(*span, r);
  }
  // Without a rules block, the new one is appended after the trailing newlines are cut, one empty
  // line below the text.
  return std::string(trimTrailingNewlines(withPersona)) + "\n\n" + r;
}

bool HasRulesBlock(std::string_view text) {
  return text.find(kRulesStart) != std::string_view::npos &&
         text.find(kRulesEnd) != std::string_view::npos;
}

std::string RemoveRulesBlock(std::string_view text) {
  return removeBlock(text, kRulesStart, kRulesEnd);
}

std::string RemovePersonaBlock(std::string_view text) {
  return removeBlock(text, kPersonaStart, kPersonaEnd);
}

std::string KeepCommittedBlocks(std::string_view current, std::string_view committed) {
  std::string text(current);
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {kBootstrapStart, kBootstrapEnd}, {kRulesStart, kRulesEnd}, {kPersonaStart, kPersonaEnd}};
  for (const auto& [start, end] : kinds) {
    // Each kind is looked up by its own first markers in both texts, working on the text built so
    // far.
    const auto held = findBlock(committed, start, end);
    const auto here = findBlock(text, start, end);
    if (!here)
      continue;
    // A block the current text lacks is not brought back; one the commit lacks is removed under
    // removeBlock's seam rules.
    if (!held) {
      text = removeBlock(text, start, end);
      continue;
    }
    // Marker to marker, both included: what lies around the block is the user's.
    const size_t from = held->before.size();
    // The committed span runs from the end of before to the start of after. For committed
    // "ab<S>x<E>cd", it starts at 2 and its length is the total minus 2 minus 2.
    const std::string_view block =
        committed.substr(from, committed.size() - held->after.size() - from);
    text = std::string(here->before) + std::string(block) + std::string(here->after);
  }
  return text;
}

} // namespace namespacefiles
