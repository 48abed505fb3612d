#pragma once
// The variables the command-line flags are bound to. The framework puts every flag back to its
// default before each run of the tree, so these hold exactly what one command line said.
#include <string>

namespace cliapp {

struct AuthLoginFlags {
  std::string apiURL; // --api-url
  std::string webURL; // --web-url
  std::string token;  // --token
  bool debug = false; // --debug
};
extern AuthLoginFlags authLoginFlags;

struct AuthSetTokenFlags {
  std::string apiURL; // --api-url
  std::string token;  // --token
};
extern AuthSetTokenFlags authSetTokenFlags;

struct InitFlags {
  std::string project;       // --project
  std::string namespaceName; // --namespace
  bool skipSync = false;     // --skip-sync
  bool skipMCP = false;      // --skip-mcp
  std::string apiURL;        // --api-url (init writes the resolved address back here)
  bool overwrite = false;    // --overwrite
  bool skills = true;        // --skills
  std::string skillsTargets; // --skills-targets
};
extern InitFlags initFlags;

struct SyncFlags {
  std::string apiURL; // --api-url
  bool all = false;   // --all
  bool force = false; // --force
};
extern SyncFlags syncFlags;
extern std::string syncStatusAPIURL; // sync status --api-url
extern std::string resyncAPIURL;     // resync --api-url

} // namespace cliapp
