#pragma once
// Managed blocks in instruction files: stretches between two HTML-comment marker lines that
// belong to quorvel and are replaced whole; text outside them belongs to the user. Every
// function here maps one whole file text to another and touches no file.
#include <cstddef>
#include <string>
#include <string_view>

namespace namespacefiles {

inline constexpr std::string_view kBootstrapStart = "<!-- quorvel:bootstrap:v1 -->";
inline constexpr std::string_view kBootstrapEnd = "<!-- /quorvel:bootstrap:v1 -->";
inline constexpr std::string_view kPersonaStart = "<!-- quorvel:persona:v1 start -->";
inline constexpr std::string_view kPersonaEnd = "<!-- quorvel:persona:v1 end -->";
inline constexpr std::string_view kRulesStart = "<!-- quorvel:rules:v1 start -->";
inline constexpr std::string_view kRulesEnd = "<!-- quorvel:rules:v1 end -->";

// The twenty-line bootstrap block, both markers included, ending with a newline. `init`
// writes it as the whole content of a new AGENTS.md.
const std::string& bootstrapBlockText();

// Offset just past the closing "---" line of a leading front matter, 0 when there is none.
std::size_t frontMatterEnd(std::string_view text);

// Start marker line, the trimmed content line(s) when not blank, end marker line.
std::string buildRulesBlock(std::string_view rulesMarkdown);
std::string buildPersonaBlock(std::string_view personaText);

std::string InjectBootstrapBlock(std::string_view text);
// Both bootstrap markers occur, in any order.
bool HasBootstrapBlock(std::string_view text);
// The text holds the current bootstrap block byte for byte.
bool HasCurrentBootstrapBlock(std::string_view text);
std::string RemoveBootstrapBlock(std::string_view text);

// Sets (or, for a blank persona, removes) the persona block, then sets the rules block; a
// blank rules markdown still leaves the two rules marker lines.
std::string InjectRulesAndPersonaBlocks(std::string_view text, std::string_view rulesMarkdown,
                                        std::string_view personaText);
// Both rules markers occur, in any order.
bool HasRulesBlock(std::string_view text);
std::string RemoveRulesBlock(std::string_view text);
std::string RemovePersonaBlock(std::string_view text);

// The managed blocks of `current` as `committed` holds them: a block the commit holds gets its
// committed text back in place, one it does not hold goes; the text around them stays.
std::string KeepCommittedBlocks(std::string_view current, std::string_view committed);

} // namespace namespacefiles
