#pragma once
// Which repository paths stay out of an upload.
#include <string>
#include <string_view>
#include <vector>

namespace project {

// Trimmed, backslashes turned into slashes, blanks and repeats dropped; each `dir/**` is
// followed by its recursive variant `**/dir/**`. Order of first appearance.
std::vector<std::string> NormalizeExcludePatterns(const std::vector<std::string>& patterns);

// Hard-excluded, or matched by one of the (normalised) patterns.
bool IsPathExcluded(std::string_view path, const std::vector<std::string>& patterns);

// True when any segment, lower-cased, is one of the fixed never-uploaded folder names
// (project::fixedFolderNames: .git .gittrees .ipynb_checkpoints coverage coverages cypress
// node_modules vendor vendors).
bool IsPathHardExcluded(std::string_view path);

// `**/dir/**` for a pattern `dir/**` whose dir is one plain segment; else "".
std::string recursiveExcludeVariant(std::string_view pattern);

// One normalised path against one normalised pattern.
bool matchExcludePattern(std::string_view path, std::string_view pattern);

} // namespace project
