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
#include "cmd/runtime/json_edit.h"

namespace cmd {

base::Result<runtimeFileEdit> updateRuntimeYAML(const std::filesystem::path& file,
                                                std::string_view shown, std::string_view yamlPath,
                                                const runtimeJSONValue& value, bool remove);
// `object` absent (the literal null) changes nothing but the layout.
base::Result<runtimeFileEdit> mergeRuntimeYAML(const std::filesystem::path& file,
                                               std::string_view shown,
                                               const std::optional<runtimeJSONValue>& object);

base::Result<runtimeJSONValue> updateRuntimeYAMLValue(runtimeJSONValue node,
                                                      std::vector<std::string> segments,
                                                      const runtimeJSONValue& value, bool remove);
void mergeRuntimeYAMLObject(runtimeJSONValue& target, const runtimeJSONValue& patch);

// The YAML verbs as the dispatcher runs them: `verb` is yaml_set_b64, yaml_delete or
// yaml_merge_b64, `rest` the text after it; paths resolve beneath `root` (a real path).
base::Result<std::string> executeRuntimeYAMLVerb(std::string_view verb, std::string_view rest,
                                                 const std::filesystem::path& root);

// Decodes the first document with string keys throughout; numbers keep their source text.
base::Result<runtimeJSONValue> decodeRuntimeYAML(std::string_view text);
std::string encodeRuntimeYAML(const runtimeJSONValue& root);

} // namespace cmd
