#pragma once
// The pieces of `sync` and `resync`: the resolved configuration (workspace scope, watch.yaml,
// git remote, central settings), the walk that collects eligible files, the checkpoint of what
// was already uploaded, and the upload of one batch with its retries.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/concurrent_files.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "project/upload_rule.h"
#include "quorvel/file_sender.h"
#include "quorvel/knowledge_sync.h"
#include "workspacecfg/upload_checkpoint.h"
#include "workspacecfg/watch_file.h"

namespace cliapp {

using workspacecfg::watchYAML;

// --- configuration ----------------------------------------------------------------------------

// The 40 excludes sync falls back on ("**/.git/**" first).
const std::vector<std::string>& defaultSyncExcludes();
std::vector<std::string> normalizeSyncExcludePatterns(const std::vector<std::string>& patterns);
std::string recursiveExcludeVariant(std::string_view pattern);

// Workspace scope, then watch.yaml (valid identifiers only), then defaults. Warnings go to
// `out`.
base::Result<watchYAML> loadSyncConfig(std::string_view root, std::ostream& out);
// loadSyncConfig, then the repository the organization cache matches to the git remote (a
// remote the cache does not know clears the repository), then the central watch settings.
base::Result<watchYAML> resolveSyncConfig(std::string_view root, std::string_view apiURL,
                                          std::string_view apiKey, std::ostream& out);

// --- collection --------------------------------------------------------------------------------

inline constexpr uintmax_t kMaxSyncFileSize = project::kMaxUploadFileSize;
// The most bytes a sync walk keeps for the sender. They are sent, and freed, with the first
// batches, before the run's end, where its peak of memory lies (the checkpoint's last merge):
// on a first run of 27,000 small files this much raises that peak by a tenth.
inline constexpr size_t kMaxKeptBytes = size_t{16} << 20;

// One eligible file.
struct syncFile {
  std::string SourcePath; // relative, "/"-separated
  std::string Hash;       // SHA-256, lower-case hex
  // The file's status when the walk judged it, and whether an equal status later means the
  // same bytes (project::UploadRule::Read::settled): then a batch sends them as judged.
  base::FileVersion Version;
  bool Settled = false;
  int64_t Look = 0; // when the walk's read of it began (the coarse wall clock)
  // The bytes the walk judged, when it kept them (within the run's bound): sent as they are,
  // the file not read again. Otherwise a batch reads it again.
  std::string Content;
  bool Kept = false;
};

// The status the checkpoint keeps of a file judged with the digest given by a look at `look`.
workspacecfg::JudgedStatus judgedStatus(const base::FileVersion& version, std::string digest,
                                        int64_t look);

// What a walk found: the files to upload, and those the secret rule alone kept back (selected
// by the patterns and not ignored by git, but covered by the rule by name, folder or content).
struct SyncScan {
  std::vector<syncFile> files;
  std::vector<std::string> secrets;
  // With a checkpoint: the files its judged statuses showed synced, not read and not in `files`.
  size_t synced = 0;
};

// The upload rule of a sync run (project::UploadRule) with git's listing of the repository
// holding the root; scanSyncFiles lists each repository below as it meets it. Where git could
// not answer for the root's repository, rule.gitFailure() says so before the walk and the run
// sends nothing; a repository below that git could not answer for is left out alone, and named
// after the walk (rule.nestedGitFailures()).
project::UploadRule syncUploadRule(const std::filesystem::path& root,
                                   const std::vector<std::string>& patterns,
                                   const std::vector<std::string>& excludes);

// Depth-first, names in byte order, links not followed; a folder is entered only when the rule
// allows (or to tell what the secret rule kept back below a folder of credentials), a file
// taken only when the rule takes its path and its bytes. A file whose path is not valid UTF-8 is
// left out too (the service would get it under another name, and its checkpoint entry would
// never match), with a warning line on `warnings` when given. With `hash` false, Hash is left
// empty and no content is kept (each file is still read whole, within the size bound, to judge
// it). With `checkpoint`, a file whose status is the one it judged with the digest it holds is
// not read but counted (SyncScan::synced); the entry of every file taken is marked seen.
// Hashing, the bytes of files to send (not recorded in `checkpoint` with the digest found) are
// kept in walk order while they fit in `keepBytes` in all (syncFile::Kept), so that the sender
// need not read those files again.
SyncScan scanSyncFiles(project::UploadRule& rule, bool hash, std::ostream* warnings = nullptr,
                       workspacecfg::CheckpointIndex* checkpoint = nullptr, size_t keepBytes = 0);
// scanSyncFiles of a new rule, hashing; the files, or the error of a repository git could not
// answer for.
base::Result<std::vector<syncFile>> collectSyncFiles(const std::filesystem::path& root,
                                                     const std::vector<std::string>& patterns,
                                                     const std::vector<std::string>& excludes,
                                                     std::ostream* warnings = nullptr);
// The same without the digests.
base::Result<std::vector<syncFile>> listSyncFiles(const std::filesystem::path& root,
                                                  const std::vector<std::string>& patterns,
                                                  const std::vector<std::string>& excludes,
                                                  std::ostream* warnings = nullptr);
// The bytes of an uploadable file (regular, within the size limit, not binary, no private key);
// nothing for any other, which is never opened in a way that could wait.
std::optional<std::string> readSyncFile(const std::filesystem::path& path);
// The bytes of a collected file to send, below `root`, with their digest: those the walk kept
// (taken from `file`, not read again); else read plainly when the file still has the status the
// walk judged it in (settled), else judged and hashed again; nothing when it is no longer
// uploadable.
struct SyncFileContent {
  std::string content;
  std::string digest;
  // The bytes are those judged with the file's settled status, which this is, by the look at
  // `look`.
  std::optional<base::FileVersion> judged;
  int64_t look = 0;
};
std::optional<SyncFileContent> readCollectedSyncFile(const std::filesystem::path& root,
                                                     syncFile& file);
// The include patterns as sync matches them (project::matchIncludePattern).
bool matchesSyncPatterns(std::string_view path, const std::vector<std::string>& patterns);
bool matchSyncPattern(std::string_view path, std::string_view pattern);
// The rule's test of one file's bytes (size, binary sniff, no private key).
bool eligibleSyncContent(std::string_view content);

// --- checkpoint ----------------------------------------------------------------------------------

struct LoadedCheckpoint {
  std::unique_ptr<workspacecfg::CheckpointIndex> checkpoint;
  std::string reason; // why there is none
  std::filesystem::path path;
};
// A checkpoint made for other identifiers or another service address is none (one without an
// address, written before checkpoints kept it, counts for `address`).
LoadedCheckpoint loadSyncCheckpoint(std::string_view root, std::string_view projectUUID,
                                    std::string_view namespaceUUID, std::string_view repositoryUUID,
                                    std::string_view address);
// Merges what a run sent (a digest) or pruned (none) into the checkpoint as it is on disk now,
// under the locks the watcher takes for its own changes to it, so that an entry the watcher
// wrote meanwhile is never taken back. A checkpoint of another scope is replaced. Atomic write,
// two-space indent, 0644.
base::Result<void> mergeSyncCheckpoint(std::string_view root,
                                       const workspacecfg::UploadScope& scope,
                                       const workspacecfg::UploadChanges& changes,
                                       const workspacecfg::JudgedChanges& judged = {});
// Deletes the checkpoint and the watcher's record of its uploads; failures are ignored.
void clearSyncCheckpoint(std::string_view root);

// --- upload ------------------------------------------------------------------------------------

struct SyncUploadOptions {
  std::shared_ptr<base::Clock> clock; // null: the system clock (its sleep waits between tries)
  std::chrono::milliseconds attemptTimeout{60000};
  // Ends the request and the waits between tries when canceled (nullopt: never).
  std::optional<base::Context> ctx;
};

// One file of a batch as sent.
struct SyncUploadFile {
  std::string SourcePath;
  std::string Content;
};

// The sender of sync's batches to <apiURL>/v1/knowledge/sync (trailing slashes of the address
// dropped), with the retries below; rate limit lines go to `out`.
quorvel::FileSender syncSender(std::string_view apiURL, std::string_view apiKey,
                               std::string_view projectUUID, std::string_view namespaceUUID,
                               std::string_view repositoryUUID, std::ostream& out,
                               const SyncUploadOptions& options = {});

// One batch through syncSender: up to 6 attempts: 2 s after no answer; after a 429 Retry-After
// seconds or 2, 4, 8, 16, 32 s (a line on `out` before each retry of either kind). Other
// statuses of 400 and above fail at once ("server returned status %d"), and so does an answer
// that is not a sync result.
base::Result<void> postSyncBatch(std::string_view apiURL, std::string_view apiKey,
                                 std::string_view projectUUID, std::string_view namespaceUUID,
                                 std::string_view repositoryUUID,
                                 const std::vector<SyncUploadFile>& files, std::ostream& out,
                                 const SyncUploadOptions& options = {});

} // namespace cliapp
