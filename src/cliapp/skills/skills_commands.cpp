/*
 * Builds the skills command tree and runs its two commands that work on local files.
 * addSkillsCommands hands setChildren a callback that adds materialize and remove, import, approve
 * and reject, and the review group, each with its handler and flags. Flag values are bound into
 * the three file-scope structs, which the handlers read when they run. runSkillsMaterialize
 * resolves the working folder, targets, service address and skill definitions, writes the
 * scaffolds in the repository and, for rivez, in the rivez home folder, then prints the summed
 * counts. runSkillsRemove deletes the generated scaffolds for the chosen targets.
 */
#include "cliapp/skills/skills_commands.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "cliapp/commands.h"
#include "cliapp/removal/remove_commands.h"
#include "cliapp/setup/init_run.h"
#include "cliapp/skills/skills_files.h"
#include "cliapp/skills/skills_import.h"
#include "cliapp/skills/skills_review.h"
#include "cliapp/skills/skills_targets.h"

namespace cliapp {
namespace fs = std::filesystem;

// Bound by both materialize and remove: each binds --targets, defaulting to all, to the same
// string, and materialize also binds --overwrite.
SkillsFlags skillsFlags;
SkillsImportFlags skillsImportFlags;
// One struct serves the whole review subtree: --json is bound by approve, list, show and stats,
// --reason by both reject commands, and --compact by stats and export.
SkillsReviewFlags skillsReviewFlags;

namespace {

// Help text only: the names are printed in the --targets help of materialize and remove, and
// parsed by parseCommandTargets.
constexpr const char* kTargetsList = "all|claude,cline,cursor,rivez,opencode,copilot,windsurf,"
                                     "gemini,kiro,augment,continue,factory,goose,roo,amp,qodo,"
                                     "devin,kimi,skillmd";

// The tail of the long help of approve and reject, shared with their review aliases.
const char* const kApproveLong =
    "\n\nThis updates config.import.review_status to \"approved\" and sets enabled=true\nwithout "
    "changing the skill's other fields.";
// Each tail is appended to both the top-level command's long help and its review alias's, so the
// two read alike.
const char* const kRejectLong =
    "\n\nThis updates config.import.review_status to \"rejected\", stores the review\nreason, "
    "and sets enabled=false without changing the skill's other fields.";

// A command of the subtree with its handler.
Command& addSkillsCommand(Command& parent, std::string use, std::string shortText,
                          std::string longText, platform::cli::Handler run) {
  // Returns the new command so callers can chain argument checks and flags onto it.
  auto& cmd = parent.addCommand(std::move(use), std::move(shortText), std::move(longText));
  cmd.setRun(std::move(run));
  return cmd;
}

} // namespace

base::Result<void> runSkillsMaterialize(Command& cmd, const Args&) {
  TRY_ASSIGN(const std::string root, skillsWorkingDir());
  // Eleven agents' folders and a .gitignore in the home folder would be the user's settings.
  TRY(refuseHomeFolder(root, "quorvel skills materialize"));
  // Targets are parsed only after the home-folder check, and the service address is resolved
  // before the definitions, which take its URL.
  TRY_ASSIGN(const auto targets, parseCommandTargets(skillsFlags.targets));
  TRY_ASSIGN(const ServiceAddress service, resolveServiceAddress());
  TRY_ASSIGN(const auto defs, resolvedMaterializationSkillDefinitions(root, service.url));
  // A failure writing the repository scaffolds is wrapped and returned, and nothing is then
  // written to the rivez home folder.
  TRY_ASSIGN_WRAP(
      ScaffoldCounts counts, "failed to materialize skill scaffolds",
      materializeSkillScaffoldsWithDefinitions(root, targets, skillsFlags.overwrite, defs));
  // For rivez the home-folder skills are written too and their counts added, so the summary covers
  // both places.
  if (containsTarget(targets, "rivez")) {
    TRY_ASSIGN_WRAP(const ScaffoldCounts home, "failed to materialize Rivez home skills",
                    materializeRivezHomeSkillsWithDefinitions(skillsFlags.overwrite, defs));
    counts.written += home.written;
    counts.skipped += home.skipped;
  }
  // The first two messages can print together; the last prints only when both counts are zero.
  auto& out = cmd.out();
  if (counts.written > 0)
    out << "✓ Skills materialized: " << counts.written << " file(s) written\n";
  if (counts.skipped > 0)
    out << "  Skills skipped (already existed): " << counts.skipped << " file(s)\n";
  if (counts.written == 0 && counts.skipped == 0)
    out << "No skill scaffolds generated.\n";
  return {};
}

base::Result<void> runSkillsRemove(Command& cmd, const Args&) {
  TRY_ASSIGN(const std::string root, skillsWorkingDir());
  TRY_ASSIGN(const auto targets, parseCommandTargets(skillsFlags.targets));
  // Any error is wrapped with the cleanup message; the count is the number of items the helper
  // reports as removed, printed even when zero.
  TRY_ASSIGN_WRAP(const int removed, "failed to remove generated skill scaffolds",
                  removeGeneratedLocalScaffoldsByTargets(root, targets, &cmd.out()));
  cmd.out() << "✓ Skill scaffold cleanup: " << removed << " item(s) removed\n";
  return {};
}

namespace {

// materialize and remove: the generated files of the working folder.
void addSkillsFileCommands(Command& skills) {
  // Built with addCommand and setRun directly rather than addSkillsCommand; the effect is the
  // same.
  auto& materialize = skills.addCommand(
      "materialize", "Generate Quorvel skill scaffolds for supported agents",
      "Generate Quorvel skill scaffolds for supported agents.\n\nFor target \"rivez\", scaffolds "
      "are written both to the repository and to\nRIVEZ_HOME/skills (or ~/.rivez/skills when "
      "RIVEZ_HOME is not set).");
  materialize.setRun(runSkillsMaterialize);
  materialize.flags().stringVar(&skillsFlags.targets, "targets", "all",
                                std::string("Comma-separated skill targets: ") + kTargetsList);
  materialize.flags().boolVar(&skillsFlags.overwrite, "overwrite", false,
                              "Overwrite existing skill scaffold files");

  auto& remove = skills.addCommand("remove", "Remove only Quorvel-generated skill scaffolds",
                                   "Remove only Quorvel-generated skill scaffolds.\n\nFor target "
                                   "\"rivez\", removal also applies to RIVEZ_HOME/skills (or "
                                   "~/.rivez/skills).");
  remove.setRun(runSkillsRemove);
  // Same field as materialize's --targets, with the same default.
  remove.flags().stringVar(&skillsFlags.targets, "targets", "all",
                           std::string("Comma-separated skill targets to remove: ") + kTargetsList);
}

void addSkillsImportCommand(Command& skills) {
  // Takes exactly one argument, a path or a URL; its flags fill skillsImportFlags for
  // runSkillsImport.
  auto& import = addSkillsCommand(
      skills, "import <skill-md|url>", "Import a local SKILL.md file or remote URL into Quorvel",
      "Import a local SKILL.md file or remote URL into Quorvel.\n\nThe content is parsed and sent "
      "to the Quorvel API as a governed skill import.\nThe active scope from "
      "~/.quorvel/config.yaml and ~/.quorvel/workspaces/... is used to attach project, namespace, "
      "and repository IDs when present.",
      runSkillsImport);
  import.setArgs(platform::cli::exactArgs(1));
  auto& f = import.flags();
  auto& flags = skillsImportFlags;
  f.boolVar(&flags.json, "json", false, "Print import response as JSON");
  f.boolVar(&flags.dryRun, "dry-run", false,
            "Preview the import payload without sending it to the API");
  f.boolVar(&flags.review, "review", false,
            "Import the skill as under review and keep it disabled");
  f.stringVar(&flags.name, "name", "", "Optional skill name override to send to the API");
  f.stringVar(&flags.trigger, "trigger", "", "Optional skill trigger override to send to the API");
  f.stringVar(&flags.scope, "scope", "", "Optional skill scope to send to the API");
  f.stringVar(&flags.sourceURL, "source-url", "", "Optional upstream source URL for the skill");
  f.stringVar(&flags.sourceCommit, "source-commit", "",
              "Optional upstream source commit for the skill");
}

// approve and reject: the review decisions.
void addSkillsDecisionCommands(Command& skills) {
  using platform::cli::exactArgs;
  // approve and reject each take exactly one skill id; approve has --json, while reject has
  // --reason instead.
  auto& approve = addSkillsCommand(
      skills, "approve <skill-id>", "Approve a reviewed skill and re-enable it",
      std::string("Approve a reviewed skill and re-enable it.") + kApproveLong, runSkillsApprove);
  approve.setArgs(exactArgs(1));
  approve.flags().boolVar(&skillsReviewFlags.json, "json", false, "Print approval result as JSON");
  auto& reject = addSkillsCommand(
      skills, "reject <skill-id>", "Reject a reviewed skill and keep it disabled",
      std::string("Reject a reviewed skill and keep it disabled.") + kRejectLong, runSkillsReject);
  reject.setArgs(exactArgs(1));
  reject.flags().stringVar(&skillsReviewFlags.reason, "reason", "",
                           "Reason for rejecting the skill");
}

// The review group: the queue's list, details, counts and export, and the decisions' aliases.
void addSkillsReviewCommands(Command& skills) {
  using platform::cli::exactArgs;
  auto& flags = skillsReviewFlags;
  // The review command has no handler of its own; it only groups list, show, stats, export and the
  // two aliases.
  auto& review = skills.addCommand("review", "Manage reviewed skills");
  auto& list =
      addSkillsCommand(review, "list", "List skills waiting for review approval",
                       "List skills waiting for review approval.\n\nThis command lists "
                       "imported skills whose config.import.review_status is\n\"under_review\" "
                       "in the current Quorvel project context.",
                       runSkillsReviewList);
  // --status defaults to all; the accepted values appear only in this help text.
  list.flags().stringVar(&flags.status, "status", "all",
                         "Review status filter: all|under_review|rejected|approved");
  list.flags().boolVar(&flags.json, "json", false, "Print review list as JSON");
  auto& show =
      addSkillsCommand(review, "show <skill-id>", "Show the full details of a reviewed skill",
                       "Show the full details of a reviewed skill.\n\nThis prints the skill "
                       "metadata and the config.import provenance fields.",
                       runSkillsReviewShow);
  show.setArgs(exactArgs(1));
  show.flags().boolVar(&flags.json, "json", false, "Print review details as JSON");
  auto& stats =
      addSkillsCommand(review, "stats", "Show review status counts",
                       "Show review status counts.\n\nThis reports the number of reviewed "
                       "skills by status in the current Quorvel project context.",
                       runSkillsReviewStats);
  stats.flags().boolVar(&flags.json, "json", false, "Print review stats as JSON");
  stats.flags().boolVar(&flags.compact, "compact", false,
                        "Print review stats JSON in compact form");
  // Named exportCmd because export is a C++ keyword. --format defaults to json, and --out names a
  // file to write.
  auto& exportCmd = addSkillsCommand(
      review, "export", "Export review queue data as JSON or CSV",
      "Export review queue data as JSON or CSV.\n\nUse --format json|csv to choose the "
      "output shape. JSON keeps the full payload;\nCSV emits a tabular export with "
      "summary and skill rows.",
      runSkillsReviewExport);
  exportCmd.flags().boolVar(&flags.compact, "compact", false,
                            "Print review export JSON in compact form");
  exportCmd.flags().stringVar(&flags.format, "format", "json", "Export format: json|csv");
  exportCmd.flags().stringVar(&flags.out, "out", "", "Write review export JSON to a file");
  // The alias is not kept in a variable: setArgs is chained on the reference that addSkillsCommand
  // returns, and the alias gets no flags.
  addSkillsCommand(review, "approve <skill-id>", "Alias for skills approve <skill-id>",
                   std::string("Alias for skills approve <skill-id>.") + kApproveLong,
                   runSkillsApprove)
      .setArgs(exactArgs(1));
  // The reject alias binds --reason to the same field as skills reject, so either spelling fills
  // it.
  auto& reviewReject = addSkillsCommand(
      review, "reject <skill-id>", "Alias for skills reject <skill-id>",
      std::string("Alias for skills reject <skill-id>.") + kRejectLong, runSkillsReject);
  reviewReject.setArgs(exactArgs(1));
  reviewReject.flags().stringVar(&flags.reason, "reason", "", "Reason for rejecting the skill");
}

} // namespace

void addSkillsCommands(Command& root) {
  // Subcommands are added inside setChildren's callback, in the order files, import, decisions,
  // review.
  root.addCommand("skills", "Manage Quorvel-generated skill scaffolds")
      .setChildren([](Command& skills) {
        addSkillsFileCommands(skills);
        addSkillsImportCommand(skills);
        addSkillsDecisionCommands(skills);
        addSkillsReviewCommands(skills);
      });
}

} // namespace cliapp
