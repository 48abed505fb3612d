// sync, sync status, resync.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "auth/config.h"
#include "base/files.h"
#include "base/record.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "cliapp/commands.h"
#include "cliapp/git_helpers.h"
#include "cliapp/root_command.h"
#include "cliapp/setup/project_resolution.h"
#include "cliapp/setup/watch_settings.h"
#include "cliapp/sync/sync_run.h"
#include "platform/interrupt.h"
#include "project/upload_rule.h"
#include "quorvel/answer_shape.h"
#include "quorvel/client.h"
#include "quorvel/endpoints.h"
#include "quorvel/records.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;

SyncFlags syncFlags;
std::string syncStatusAPIURL;
std::string resyncAPIURL;

namespace {

// The wait for the service's indexing state.
constexpr std::chrono::seconds kStatusTimeout{30};
constexpr std::string_view kStatusPath = "/v1/knowledge/status";

constexpr std::string_view kInvalidIdentifiers =
    "invalid project_uuid or namespace_uuid in ~/.quorvel/config.yaml or "
    "~/.quorvel/workspaces/.../watch.yaml — run 'quorvel init' to fix";

struct SyncStart {
  std::string apiKey;
  fs::path workDir;
  std::string root;
};

base::Result<std::string> requireAPIKey() {
  auto key = auth::GetAPIKey();
  if (!key)
    return base::fail(
        base::Error("not authenticated — run 'quorvel auth login' first", key.error()));
  return *key;
}

base::Error configError(const base::Error& cause) {
  // A damaged scope names its file and the way to replace it; init alone would not mend it.
  if (base::is(cause, workspacecfg::ErrDamagedScope()))
    return base::wrap("failed to load config", cause);
  return base::Error(
      fmt::format("failed to load config: {} — run 'quorvel init' first", cause.message()), cause);
}

std::string lastElement(const fs::path& dir) {
  std::string s = dir.string();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos || s.size() == 1 ? s : s.substr(slash + 1);
}

// "  Left out 3 file(s) that may hold secrets: .env, config/.env.local, deploy/id_rsa", with at
// most five paths, so a user can tell why a file never reaches the service.
void printLeftOutSecrets(const std::vector<std::string>& paths, std::ostream& out) {
  if (paths.empty())
    return;
  constexpr size_t kShown = 5;
  out << "  Left out " << paths.size() << " file(s) that may hold secrets: ";
  for (size_t i = 0; i < paths.size() && i < kShown; ++i)
    out << (i ? ", " : "") << base::escapeTerminalControls(paths[i]);
  if (paths.size() > kShown)
    out << ", …";
  out << "\n";
}

void offerRegistration(watchYAML& cfg, const RepositorySyncOptions& options,
                       const std::string& apiKey, const fs::path& workDir, const std::string& root,
                       std::ostream& out, std::istream& in) {
  out << "\nNo repository found in Quorvel for this project.\n"
      << "Would you like to register this repository in Quorvel? [y/N]: " << std::flush;
  auto yes = readYesNo(in);
  if (!yes || !*yes)
    return;
  const std::string name = lastElement(workDir);
  auto id = registerRepository(options.apiURL, apiKey, cfg.ProjectUUID, cfg.NamespaceUUID, name,
                               getGitRemote(workDir));
  if (!id) {
    out << "  Warning: Failed to register repository: " << id.error().message() << "\n";
    return;
  }
  cfg.RepositoryUUID = *id;
  auto saved = persistRepositoryScope(root, *id, options.apiURL, projectUUIDNameScope(cfg));
  if (!saved)
    out << "  Warning: Repository registered but failed to save UUID to config: "
        << saved.error().message() << "\n";
  else
    out << "✓ Repository " << base::goQuote(name) << " registered\n";
}

// A batch's files as they are sent, with the digests recorded for them once accepted.
struct ReadBatch {
  std::vector<quorvel::File> files;
  std::vector<std::string> digests;
  std::vector<std::optional<base::FileVersion>> judged; // SyncFileContent::judged
  std::vector<int64_t> looks;                           // SyncFileContent::look
};

// The batch's files: the bytes the walk kept, handed over; the others read again, where a file
// that changed into something ineligible since the scan is left out (and so never recorded as
// synced).
ReadBatch readBatch(const fs::path& root, std::vector<syncFile>& files, size_t begin, size_t end) {
  ReadBatch out;
  for (size_t i = begin; i < end; ++i) {
    auto read = readCollectedSyncFile(root, files[i]);
    if (!read)
      continue;
    out.files.push_back(quorvel::File{files[i].SourcePath, std::move(read->content)});
    out.digests.push_back(std::move(read->digest));
    out.judged.push_back(read->judged);
    out.looks.push_back(read->look);
  }
  return out;
}

// The thread that reads the next batch while one is sent: one for the whole run, since a thread
// started per batch cost a tenth of what the batch's reads of small files did.
class ReadAhead {
public:
  ReadAhead() : thread_([this] { run(); }) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Returns once the read handed over last, if any, has run.
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // One at a time: the result of the read handed over before has been taken.
  std::future<ReadBatch> read(std::function<ReadBatch()> work) {
    std::packaged_task<ReadBatch()> task(std::move(work));
    std::future<ReadBatch> result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      task_ = std::move(task);
    }
    wake_.notify_one();
    return result;
  }

private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || task_.valid(); });
      if (!task_.valid())
        return;
      std::packaged_task<ReadBatch()> task = std::move(task_);
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::packaged_task<ReadBatch()> task_;
  bool done_ = false;
  std::thread thread_; // last: it starts on what is above
};

base::Result<SyncStart> startSync(const fs::path& workDir) {
  SyncStart s;
  TRY_ASSIGN(s.apiKey, requireAPIKey());
  s.workDir = workDir;
  if (s.workDir.empty()) {
    std::error_code ec;
    s.workDir = fs::current_path(ec);
    if (ec)
      return base::fail(
          fmt::format("failed to get working directory: {}", base::errnoText(ec.value())));
  }
  s.root = workspacecfg::ResolveRoot(s.workDir.string());
  return s;
}

} // namespace

userconfig::Config projectUUIDNameScope(const watchYAML& config) {
  userconfig::Config c;
  c.ProjectUUID = base::trimSpace(config.ProjectUUID);
  c.NamespaceUUID = base::trimSpace(config.NamespaceUUID);
  return c;
}

base::Result<void> persistRepositoryScope(std::string_view root, std::string_view repositoryUUID,
                                          std::string_view apiURL, userconfig::Config config) {
  TRY_ASSIGN(auto home, base::homeDir());
  config.RepositoryUUID = base::trimSpace(repositoryUUID);
  if (!base::trimSpace(apiURL).empty())
    config.APIURL = base::trimSpace(apiURL);
  TRY(userconfig::SaveGlobalPreferences(home, config));
  workspacecfg::Scope scope;
  scope.ProjectUUID = base::trimSpace(config.ProjectUUID);
  scope.NamespaceUUID = base::trimSpace(config.NamespaceUUID);
  scope.RepositoryUUID = base::trimSpace(repositoryUUID);
  TRY(workspacecfg::SaveScope(home, root, scope));
  return updateRepositoryUUIDInWatchConfig(root, repositoryUUID);
}

base::Result<void> runRepositorySync(const RepositorySyncOptions& options, const fs::path& workDir,
                                     std::ostream& out, std::istream& in) {
  TRY_ASSIGN(SyncStart start, startSync(workDir));
  const std::string word = base::toLower(options.label);

  auto resolved = resolveSyncConfig(start.root, options.apiURL, start.apiKey, out);
  if (!resolved)
    return base::fail(configError(resolved.error()));
  watchYAML cfg = std::move(*resolved);
  if (!isUUID(cfg.ProjectUUID) || !isUUID(cfg.NamespaceUUID)) {
    // A worktree or second checkout takes the identifiers of the repository's other workspace.
    if (auto borrowed = borrowedWorkspaceScope(start.workDir)) {
      cfg.ProjectUUID = borrowed->ProjectUUID;
      cfg.NamespaceUUID = borrowed->NamespaceUUID;
      if (!isUUID(cfg.RepositoryUUID))
        cfg.RepositoryUUID = borrowed->RepositoryUUID;
    }
  }
  if (!isUUID(cfg.ProjectUUID) || !isUUID(cfg.NamespaceUUID))
    return base::fail(std::string(kInvalidIdentifiers));
  if (!isUUID(cfg.RepositoryUUID)) {
    offerRegistration(cfg, options, start.apiKey, start.workDir, start.root, out, in);
    out << "\n";
  }
  const size_t batchSize = cfg.BatchSize > 0 ? static_cast<size_t>(cfg.BatchSize) : 50;

  if (options.clearCheckpoint) {
    clearSyncCheckpoint(start.root);
    out << "  Cleared local sync checkpoint\n";
  }
  out << "✓ " << word << " scanning repository files...\n" << std::flush;

  std::optional<LoadedCheckpoint> loaded;
  if (!options.force)
    loaded = loadSyncCheckpoint(start.root, cfg.ProjectUUID, cfg.NamespaceUUID, cfg.RepositoryUUID,
                                options.apiURL);

  static const std::vector<std::string> kNoPatterns;
  const auto& patterns = options.all ? kNoPatterns : cfg.Patterns;
  project::UploadRule rule = syncUploadRule(start.root, patterns, cfg.Exclude);
  // What git ignores cannot be told apart there, so nothing is sent at all.
  if (const project::GitRepository* failed = rule.gitFailure())
    return base::fail(project::gitUnavailableError(*failed));
  // Every file is hashed in the pass that judges its bytes: the checkpoint compares the digest,
  // and a file sent unchanged since is recorded with it. One whose status is the one the
  // checkpoint judged it in is not read at all.
  workspacecfg::CheckpointIndex* judgedBy = loaded ? loaded->checkpoint.get() : nullptr;
  // The walk keeps the bytes it judged for the sender, up to a batch's worth (a batch of files
  // of the largest size sent) and at most kMaxKeptBytes: those files are read once, and the
  // bytes sent are exactly those judged. Beyond it, a file is read again and sent only while it
  // is the version judged.
  SyncScan scan = scanSyncFiles(rule, true, &out, judgedBy,
                                std::min<size_t>(batchSize * kMaxSyncFileSize, kMaxKeptBytes));
  // A repository below the root that git could not answer for is met by the walk: its folder
  // alone is left out, and named.
  for (const project::GitRepository* failed : rule.nestedGitFailures())
    out << "  Warning: " << project::gitUnavailableLeftOut(*failed) << "\n";
  printLeftOutSecrets(scan.secrets, out);
  std::vector<syncFile> files = std::move(scan.files);
  if (files.empty() && scan.synced == 0) {
    out << "  No matching files found.\n";
    return {};
  }

  // What this run changes in the checkpoint is merged into the file as it is when saved, never
  // written over it: the watcher of a running session records its uploads there too.
  const workspacecfg::UploadScope scope{cfg.ProjectUUID, cfg.NamespaceUUID, cfg.RepositoryUUID,
                                        options.apiURL};
  workspacecfg::UploadChanges changes;
  // The statuses of the files judged settled whose digest the checkpoint holds (or will, once
  // sent): the next run need not read them while they keep them.
  workspacecfg::JudgedChanges judged;
  // `kept`: the status the checkpoint holds for the file (empty: none).
  auto judgedNow = [&](const std::string& path, const base::FileVersion& version,
                       const std::string& digest, int64_t look, std::string_view kept) {
    workspacecfg::JudgedStatus status = judgedStatus(version, digest, look);
    if (!kept.empty() && kept == workspacecfg::judgedText(status))
      return;
    judged[path] = std::move(status);
  };
  std::unique_ptr<workspacecfg::CheckpointIndex> checkpoint;
  if (options.force) {
    out << "  Force " << word << " requested: ignoring local checkpoint\n";
  } else {
    checkpoint = std::move(loaded->checkpoint);
    if (!checkpoint) {
      out << "  Incremental checkpoint unavailable: " << loaded->reason << "\n";
      if (!loaded->path.empty())
        out << "  Checkpoint path: " << loaded->path.string() << "\n";
    }
  }

  if (checkpoint) {
    // An entry stays while `sync --all` would still send its file: one the include patterns
    // alone leave out now was sent by such a run, and dropping it would send it again.
    std::optional<project::UploadRule> allRule;
    if (!options.all) {
      allRule.emplace(start.root, project::UploadSelection{{}, cfg.Exclude});
      allRule->setGitListing(rule.gitListing());
    }
    auto wouldSendAll = [&](std::string_view path) {
      return allRule && allRule->path(path) == project::LeftOut::None &&
             allRule->read(path, false).verdict == project::LeftOut::None;
    };
    // The walk marked the entry of every file it collected.
    for (const auto& entry : checkpoint->entries()) {
      if (!entry.seen && !wouldSendAll(entry.path))
        changes.emplace(std::string(entry.path), std::nullopt);
    }
    if (!changes.empty()) {
      if (auto saved = mergeSyncCheckpoint(start.root, scope, changes); !saved)
        out << "  Warning: Failed to save pruned checkpoint: " << saved.error().message() << "\n";
      changes.clear();
    }
    std::vector<syncFile> changed;
    for (auto& f : files) {
      const auto* entry = checkpoint->find(f.SourcePath);
      if (!entry || entry->digest != f.Hash)
        changed.push_back(std::move(f));
      else if (f.Settled)
        judgedNow(f.SourcePath, f.Version, f.Hash, f.Look, entry->judged);
    }
    // Those the walk did not read are synced too: the digest judged is the one the checkpoint
    // holds.
    if (const size_t skipped = scan.synced + files.size() - changed.size(); skipped != 0)
      out << "  Skipping " << skipped << " file(s) already synced (incremental sync)\n";
    files = std::move(changed);
    if (files.empty()) {
      if (auto saved = mergeSyncCheckpoint(start.root, scope, {}, judged); !saved)
        out << "  Warning: Failed to save checkpoint: " << saved.error().message() << "\n";
      out << "✓ Sync complete — everything is up to date\n";
      return {};
    }
  }

  out << "  Found " << files.size() << " file(s) to sync\n\n";

  const size_t batches = (files.size() + batchSize - 1) / batchSize;
  size_t sent = 0;
  // Every save is an atomic, synced write of the whole checkpoint: after each batch it would
  // cost more than the upload itself on large repositories. Progress is saved once per
  // kCheckpointBatches batches (a run that sends them within kCheckpointPause saves at its end
  // alone), after kCheckpointInterval of slower ones (and at least twenty times what the last
  // save took, as the checkpoint grows with the repository), after the last batch, on an
  // interruption and before a failure is returned, so at worst a run that was killed sends some
  // accepted files again; an unsent file is never recorded.
  constexpr size_t kCheckpointBatches = 500;
  constexpr auto kCheckpointPause = std::chrono::seconds(2);
  constexpr auto kCheckpointInterval = std::chrono::seconds(30);
  auto lastSave = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration saveCost{};
  size_t batchesUnsaved = 0;
  bool unsaved = false;
  auto save = [&] {
    const auto began = std::chrono::steady_clock::now();
    if (auto saved = mergeSyncCheckpoint(start.root, scope, changes, judged); !saved)
      out << "  Warning: Failed to save checkpoint: " << saved.error().message() << "\n";
    changes.clear();
    judged.clear();
    const auto now = std::chrono::steady_clock::now();
    saveCost = now - began;
    lastSave = now;
    batchesUnsaved = 0;
    unsaved = false;
  };
  // An interruption cancels the request in flight; what the service accepted is saved here,
  // on this thread, before the process ends with the signal's status.
  platform::interrupt::Takeover takeover(true);
  SyncUploadOptions upload = options.upload;
  upload.ctx = platform::interrupt::context();
  auto endIfInterrupted = [&] {
    if (platform::interrupt::received() == 0)
      return;
    if (unsaved)
      save();
    out << std::flush;
    platform::interrupt::finish();
  };
  const quorvel::FileSender sender = syncSender(options.apiURL, start.apiKey, cfg.ProjectUUID,
                                                cfg.NamespaceUUID, cfg.RepositoryUUID, out, upload);
  size_t j = 0; // the batches begun
  // The next batch's files are read while the one before is sent.
  std::optional<ReadAhead> reader;
  std::future<ReadBatch> ahead;
  std::vector<std::string> digests;                             // of the batch in flight
  std::vector<std::optional<base::FileVersion>> judgedVersions; // of the batch in flight
  std::vector<int64_t> looks;                                   // of the batch in flight
  auto readAhead = [&](size_t index, size_t max) {
    const size_t begin = index * max;
    if (index >= batches)
      return;
    if (!reader)
      reader.emplace();
    ahead = reader->read(
        [&root = start.root, &files, begin, end = std::min(files.size(), begin + max)] {
          return readBatch(root, files, begin, end);
        });
  };
  auto next = [&](size_t max, std::vector<quorvel::File>& batch) {
    if (j == batches)
      return false;
    endIfInterrupted();
    const size_t begin = j * max;
    ReadBatch read = ahead.valid()
                         ? ahead.get()
                         : readBatch(start.root, files, begin, std::min(files.size(), begin + max));
    batch = std::move(read.files);
    digests = std::move(read.digests);
    judgedVersions = std::move(read.judged);
    looks = std::move(read.looks);
    ++j;
    readAhead(j, max);
    out << "  Sending batch " << j << "/" << batches << " (" << batch.size() << " files)...\n"
        << std::flush;
    return true;
  };
  // What was sent is recorded with the digest of the bytes sent.
  auto accepted = [&](const std::vector<quorvel::File>& batch) {
    for (size_t i = 0; i < batch.size(); ++i) {
      changes[batch[i].SourcePath] = digests[i];
      if (judgedVersions[i])
        judgedNow(batch[i].SourcePath, *judgedVersions[i], digests[i], looks[i], {});
    }
    sent += batch.size();
    unsaved = true;
    ++batchesUnsaved;
    const auto since = std::chrono::steady_clock::now() - lastSave;
    if (j == batches || (since >= saveCost * 20 && since >= kCheckpointPause &&
                         (batchesUnsaved >= kCheckpointBatches || since >= kCheckpointInterval)))
      save();
  };
  if (auto posted = sender.sendAll(*upload.ctx, batchSize, next, accepted); !posted) {
    endIfInterrupted();
    if (unsaved)
      save();
    return base::fail(base::wrap(fmt::format("batch {}/{} failed", j, batches), posted.error()));
  }

  out << "\n✓ " << options.label << " complete — " << sent << " file(s) sent to Quorvel\n";
  if (options.all || options.force || options.clearCheckpoint)
    out << "  Background analysis and graph rebuild have been re-queued for the synced files.\n";
  return {};
}

std::string formatSyncStatus(const quorvel::StatusResult* result, std::string_view repositoryUUID) {
  if (!result)
    return "No sync status available.\n";
  // Every text of the answer is the service's (paths are file names of the repository).
  auto shown = [](std::string_view text) { return base::escapeTerminalControls(text); };
  const std::string repo = shown(base::trimSpace(repositoryUUID));
  std::string s =
      fmt::format("Quorvel Sync Status ({})\n", repo.empty() ? "namespace" : "repository");
  s += fmt::format("Project: {}\n", shown(base::trimSpace(result->ProjectID)));
  s += fmt::format("Namespace: {}\n", shown(base::trimSpace(result->NamespaceID)));
  if (!repo.empty())
    s += fmt::format("Repository: {}\n", repo);
  const auto& sum = result->Summary;
  s +=
      fmt::format("Queued: {}\nProcessing: {}\nIndexed: {}\nPartial: {}\nFailed: {}\nPending: {}\n",
                  sum.QueuedDocuments, sum.ProcessingDocuments, sum.IndexedDocuments,
                  sum.PartialDocuments, sum.FailedDocuments, sum.PendingDocuments);
  if (result->Documents.empty()) {
    s += "Documents: none\n";
    return s;
  }
  s += "Documents:\n";
  for (const auto& d : result->Documents) {
    s += fmt::format("- {} [{}] {}/{}", shown(d.SourcePath), shown(d.Status), d.IndexedChunks,
                     d.TotalChunks);
    if (const std::string e = base::trimSpace(d.LastError); !e.empty())
      s += " error=" + shown(e);
    s += "\n";
  }
  return s;
}

base::Result<void> runSyncStatus(std::string_view apiURL, const fs::path& workDir,
                                 std::ostream& out) {
  TRY_ASSIGN(SyncStart start, startSync(workDir));
  auto loaded = loadSyncConfig(start.root, out);
  if (!loaded)
    return base::fail(configError(loaded.error()));
  const watchYAML& cfg = *loaded;
  if (!isUUID(cfg.ProjectUUID) || !isUUID(cfg.NamespaceUUID))
    return base::fail(std::string(kInvalidIdentifiers));
  if (!isUUID(cfg.RepositoryUUID))
    out << "⚠ Repository UUID is missing in ~/.quorvel/config.yaml or "
           "~/.quorvel/workspaces/.../watch.yaml\n"
        << "  Run 'quorvel init' or 'quorvel sync' to register this repository first.\n";
  auto client = quorvel::NewClient(std::string(apiURL), start.apiKey);
  const std::string path = quorvel::buildPath(kStatusPath, {{"project_id", cfg.ProjectUUID},
                                                            {"namespace", cfg.NamespaceUUID},
                                                            {"repository_id", cfg.RepositoryUUID}});
  auto fetched = client->doRequest(base::withTimeout(base::Context::background(), kStatusTimeout),
                                   "GET", path);
  if (!fetched) {
    // A refused key is mended by logging in again: say so, as sync does.
    const auto api = quorvel::asAPIError(fetched.error());
    if (api && api->StatusCode == 401)
      return base::fail(base::wrap("failed to fetch sync status",
                                   base::Error(api->text() + "; run quorvel auth login")));
    return base::fail(base::wrap("failed to fetch sync status", fetched.error()));
  }
  const std::string body = std::move(*fetched);
  // A report of blanks and zeros from an answer that is not the status would read as true.
  std::string address(apiURL);
  while (address.ends_with('/'))
    address.pop_back();
  for (std::string_view field : {"project_id", "namespace_id", "summary"}) {
    if (auto wrong = quorvel::answerWithout(address, kStatusPath, "", body, {field}))
      return base::fail(*wrong);
  }
  TRY_ASSIGN_WRAP(const auto status, "failed to fetch sync status: failed to parse response",
                  base::record::decode<quorvel::StatusResult>(body));
  out << formatSyncStatus(&status, cfg.RepositoryUUID);
  return {};
}

namespace {

base::Result<void> runSync(Command& cmd, const Args&) {
  TRY_ASSIGN(const ServiceAddress address, resolveServiceAddress(cmd, syncFlags.apiURL));
  RepositorySyncOptions o;
  o.apiURL = address.url;
  o.all = syncFlags.all;
  o.force = syncFlags.force;
  return runRepositorySync(o, {}, cmd.out(), *promptInput);
}

base::Result<void> runResync(Command& cmd, const Args&) {
  TRY_ASSIGN(const ServiceAddress address, resolveServiceAddress(cmd, resyncAPIURL));
  RepositorySyncOptions o;
  o.apiURL = address.url;
  o.all = o.force = o.clearCheckpoint = true;
  o.label = "Resync";
  return runRepositorySync(o, {}, cmd.out(), *promptInput);
}

base::Result<void> runSyncStatusCommand(Command& cmd, const Args&) {
  TRY_ASSIGN(const ServiceAddress address, resolveServiceAddress(cmd, syncStatusAPIURL));
  return runSyncStatus(address.url, {}, cmd.out());
}

} // namespace

void addSyncCommands(Command& root) {
  auto& sync = root.addCommand(
      "sync", "Sync all repository files with Quorvel",
      "Sync all files from the current repository with the Quorvel knowledge base.\n"
      "\n"
      "Reads active project and namespace from `~/.quorvel/config.yaml` and repo-scoped\n"
      "watch settings from `~/.quorvel/workspaces/.../watch.yaml`. Files are sent in\n"
      "batches to POST /v1/knowledge/sync.\n"
      "\n"
      "The command performs an incremental sync by default, using a local checkpoint\n"
      "in `~/.quorvel/workspaces/.../sync_checkpoint.json` to avoid re-sending unchanged "
      "files.");
  sync.setRun(runSync);
  sync.flags().stringVar(&syncFlags.apiURL, "api-url", "", kAPIURLFlagUsage);
  sync.flags().boolVar(&syncFlags.all, "all", false,
                       "Sync all eligible repository files regardless of watch patterns");
  sync.flags().boolVar(&syncFlags.force, "force", false,
                       "Force sync all files, ignoring the local checkpoint");

  auto& resync = root.addCommand(
      "resync", "Force a full repository resync and graph rebuild",
      "Force a full resync of the current repository with Quorvel.\n"
      "\n"
      "This command re-scans all eligible repository files, clears the local sync\n"
      "checkpoint, re-sends every file, and re-queues background analysis so Quorvel\n"
      "can rebuild the repository graph from scratch.");
  resync.setRun(runResync);
  resync.flags().stringVar(&resyncAPIURL, "api-url", "", kAPIURLFlagUsage);

  sync.setChildren([](Command& group) {
    auto& status =
        group.addCommand("status", "Show sync/indexing status for the current local repository");
    status.setRun(runSyncStatusCommand);
    status.flags().stringVar(&syncStatusAPIURL, "api-url", "", kAPIURLFlagUsage);
  });
}

} // namespace cliapp
