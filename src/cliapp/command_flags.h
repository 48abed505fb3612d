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
  bool noGit = false;        // --no-git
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

struct McpServeFlags {
  std::string transport;   // --transport (default QUORVEL_MCP_TRANSPORT, else "stdio")
  std::string addr;        // --addr (default QUORVEL_MCP_ADDR, else ":8080")
  std::string path;        // --path (default QUORVEL_MCP_PATH, else "/mcp")
  std::string bearerToken; // --bearer-token (default QUORVEL_MCP_BEARER_TOKEN; never shown)
};
extern McpServeFlags mcpServeFlags;

struct McpDoctorFlags {
  std::string transport = "stdio"; // --transport
  std::string url;                 // --url
  std::string addr = ":8080";      // --addr
  std::string path = "/mcp";       // --path
  std::string bearerToken;         // --bearer-token
};
extern McpDoctorFlags mcpDoctorFlags;

struct McpInstallFlags {
  std::string apiURL; // --api-url
};
extern McpInstallFlags mcpInstallFlags;

struct SkillsFlags {
  std::string targets;    // --targets of materialize and remove
  bool overwrite = false; // materialize --overwrite
};
extern SkillsFlags skillsFlags;

struct SkillsImportFlags {
  bool json = false;        // --json
  bool dryRun = false;      // --dry-run
  bool review = false;      // --review
  std::string name;         // --name
  std::string trigger;      // --trigger
  std::string scope;        // --scope
  std::string sourceURL;    // --source-url
  std::string sourceCommit; // --source-commit
};
extern SkillsImportFlags skillsImportFlags;

// approve and reject, their review aliases and the review group.
struct SkillsReviewFlags {
  bool json = false;           // --json of approve, review list, review show and review stats
  std::string reason;          // --reason of reject and review reject
  std::string status = "all";  // review list --status
  bool compact = false;        // --compact of review stats and review export
  std::string format = "json"; // review export --format
  std::string out;             // review export --out
};
extern SkillsReviewFlags skillsReviewFlags;

} // namespace cliapp
