#pragma once
// QUORVEL.md: the namespace contract that tells coding agents how to work with the service.
#include <string>
#include <string_view>

namespace namespacefiles {

struct QuorvelMDParams {
  std::string ProjectUUID;       // printed only inside the organization section
  std::string OrganizationRules; // the organization section is written when not empty
};

std::string RenderQuorvelMD(const QuorvelMDParams& params);

// Whether the text is one RenderQuorvelMD wrote (it opens with the contract's introduction).
bool isGeneratedQuorvelMD(std::string_view text);

} // namespace namespacefiles
