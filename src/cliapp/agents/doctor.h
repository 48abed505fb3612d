#pragma once
// `doctor` and `mcp doctor`: diagnostics that report and change nothing.
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cliapp/command.h"

namespace cliapp {

struct mcpCurrentResolution {
  std::string APIURL, Project, Namespace, ProjectUUID, NamespaceUUID, RepositoryUUID;
  bool APIURLInvalid = false; // the address was refused: nothing may be sent to it
};

void runDoctor(std::ostream& out);
// Fails for an unsupported transport, and (already reported) when a check printed ❌.
base::Result<void> runMcpDoctor(std::ostream& out);

mcpCurrentResolution printMCPCurrentResolution(std::ostream& out);
void probeMCPContext(std::ostream& out, const mcpCurrentResolution& resolution);

// Starts the server (in `dir` as its working folder and namespace root, when given) and waits up
// to `timeout`: still running then (it is killed) or ended with status 0 is success; otherwise
// its trimmed standard error (or the failure) is the error.
base::Result<void> probeMCPEntrypoint(const std::string& command,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout,
                                      const std::filesystem::path& dir = {});

// One warning line per agent entry (user-level and the working folder's project files) whose
// env pins a service address other than `ruleAddress`, the one the address rule gives.
void printPinnedAddressWarnings(std::ostream& out, std::string_view ruleAddress);

std::string resolveMCPHTTPProbeURL(std::string_view url, std::string_view addr,
                                   std::string_view path);
base::Result<void> probeMCPHTTPTransport(const std::string& url, std::string_view bearerToken);

// Some line of the text, trimmed, equals `line`.
bool containsLine(std::string_view text, std::string_view line);

} // namespace cliapp
