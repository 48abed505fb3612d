#pragma once
// Structured edits of YAML files (set, delete, deep merge) of the first document. The edit is
// made in the text: a value is replaced where the file writes it (behind an alias, where its
// anchor stands), a new key goes after its mapping's last line, a removed one takes its lines
// along; comments, anchors, layout and the other documents stay. Every result is read back and
// must give the document the edit means. Where the text cannot be edited so, the first document
// is written again whole in one block layout (four-space indentation, the file's key order,
// strings quoted only where they would read back as something else), unless it has anchors or
// aliases that this would expand: then the edit is refused.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "edit/json_edit.h"

namespace edit {

// Each edit takes the file's text and answers the new text; `shown` names the file in messages.
base::Result<std::string> updateYAML(std::string_view text, std::string_view shown,
                                     std::string_view yamlPath, const jsonValue& value,
                                     bool remove);
// `object` absent (the literal null) changes nothing but the layout.
base::Result<std::string> mergeYAML(std::string_view text, std::string_view shown,
                                    const std::optional<jsonValue>& object);

base::Result<jsonValue> updateYAMLValue(jsonValue node, std::vector<std::string> segments,
                                        const jsonValue& value, bool remove);
void mergeYAMLObject(jsonValue& target, const jsonValue& patch);

// Decodes the first document with string keys throughout; numbers keep their source text.
base::Result<jsonValue> decodeYAML(std::string_view text);
std::string encodeYAML(const jsonValue& root);

} // namespace edit
