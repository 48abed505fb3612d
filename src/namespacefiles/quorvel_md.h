#pragma once
// QUORVEL.md: the namespace contract that tells coding agents how to work with the service.
#include <string>

namespace namespacefiles {

struct QuorvelMDParams {
  std::string ProjectUUID;       // printed only inside the organization section
  std::string OrganizationRules; // the organization section is written when not empty
};

std::string RenderQuorvelMD(const QuorvelMDParams& params);

} // namespace namespacefiles
