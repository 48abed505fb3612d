#pragma once
// YAML written by hand: yaml-cpp loses quoting and comments on emit, so the configuration files
// and the YAML edits write their text themselves, quoting a scalar only where a reader would
// otherwise change it.
#include <string>
#include <string_view>

namespace base {

// A string as a YAML scalar for a block mapping value: plain when it reads back as the same
// string, double-quoted when it would read back as null, bool, number or timestamp (or holds
// line breaks or control characters), single-quoted when only YAML's indicators forbid plain.
std::string yamlScalar(std::string_view s);

} // namespace base
