#pragma once
// Reading a YAML record: a top-level mapping decoded into named fields (yaml-cpp stays inside
// the .cpp). Writing one is base/yaml_scalar.h's.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace userconfig {

// One field of a record decoded from a YAML mapping: exactly one of `text` and `flag` is set.
struct YAMLField {
  std::string_view key;
  std::string* text = nullptr;
  bool* flag = nullptr;
};

// Decodes a YAML document whose top level is a mapping into the fields; unknown keys are
// ignored, an empty document leaves the fields untouched. Errors read like a YAML decoder's
// ("yaml: line 2: ...", "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into
// string"); `recordName` names the record in a top-level type error. As with Go's decoder, a
// value that does not fit its field is reported but the other fields are still filled (the
// first of a repeated key stays). `present`, when given, receives the keys of the fields that
// the document gives a value (null counts as absent), in the document's order.
base::Result<void> decodeYAMLMapping(std::string_view text, const std::vector<YAMLField>& fields,
                                     std::string_view recordName,
                                     std::vector<std::string>* present = nullptr);

} // namespace userconfig
