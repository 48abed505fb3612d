#pragma once
// Checks a tools/list answer against tests/mcpserver/tool_catalogue.json: the 31 tools sorted
// by name, their exact descriptions, parameter types and descriptions, the required lists in
// declaration order and the default hints.
#include <nlohmann/json_fwd.hpp>

namespace mcpservertest {

void expectToolCatalogue(const nlohmann::ordered_json& tools);

} // namespace mcpservertest
