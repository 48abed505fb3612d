#pragma once
// The compact text the context tool returns instead of the service's JSON: the query, the
// summaries, the counts, and a few file references ranked for this session, leaving out the
// references already shown by this process.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/records.h"

namespace mcpserver {

// "No context returned." for none.
std::string renderContextResultForMCP(const quorvel::ContextResult* result);

// At most five files that are not noise, in session order, and the number of noisy files met.
std::pair<std::vector<quorvel::ContextFile>, int64_t>
compactContextFiles(const quorvel::List<quorvel::ContextFile>& files);
// The kept files not shown before in this process (the first two again when all were), and
// the number left out as repeated. Marks the shown ones.
std::pair<std::vector<quorvel::ContextFile>, int64_t>
markNewContextFiles(const std::vector<quorvel::ContextFile>& kept);

// "path", "path:10" or "path:10-12"; empty for a blank path.
std::string contextFileRef(const quorvel::ContextFile& file);
bool isNoisyContextFile(const quorvel::ContextFile& file);
bool looksLikeConcatenatedBlob(std::string_view text);
// +1 when the path holds the working directory's name, -1 for marketing-site and
// apps/web-runtime paths outside such a checkout, else 0.
int activeWorkspacePathScore(std::string_view path);
int activeWorkspacePathScoreIn(std::string_view path, std::string_view workdirName);
// The text on one line (white space runs as one blank), cut to `limit` bytes with "...".
std::string summarizeContextLine(std::string_view text, int64_t limit);

// The first at most n bytes of s, not splitting a UTF-8 character.
std::string_view cutAtCharBoundary(std::string_view s, size_t n);

} // namespace mcpserver
