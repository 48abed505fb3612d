#pragma once
// The watcher's record of what the service accepted, kept in the workspace's state folder so a
// new watcher (the next `mcp serve`, or a second agent on the same repository) and the next
// `sync` send only what changed. It has the layout of sync's checkpoint and, like it, belongs to
// one project, namespace and repository.
//
// Every process that watches the repository reads and writes the one file, each change a
// read-merge-write under a lock, so an entry written by one is never taken back by another's
// older view. Before an upload the paths about to be sent are marked in doubt; only after the
// service accepted a file does its entry take the content's digest, and only while the mark is
// still this watcher's (another watcher that started sending the same path since may be
// answered last). A run that ends in between leaves the mark: the file is sent again, never
// skipped.
//
// What the watcher sends is written into sync's checkpoint as well (a path in doubt leaves it,
// an accepted one gets its digest there too), so that `sync` skips it; and as sync's checkpoint
// then holds the newest digest of every path either of them sent, its entry is the one a digest
// of the record is compared with, the record's digest counting only for paths the checkpoint
// does not name. A mark of the record always wins: the file is sent, or, while the watcher that
// marked it still runs, waits for that upload's outcome.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workspacecfg/upload_checkpoint.h"

namespace watcher {

// The identifiers and the service address the record and sync's checkpoint belong to; a file
// written for others counts as empty.
using UploadScope = workspacecfg::UploadScope;

// A file as it was sent: its path and the SHA-256 (lower-case hex) of the content.
struct UploadedFile {
  std::string path;
  std::string sha256;
};

class UploadRecord {
public:
  // `file`: the record; `syncCheckpoint`: sync's checkpoint of the same working copy.
  UploadRecord(std::filesystem::path file, std::filesystem::path syncCheckpoint);
  ~UploadRecord();
  UploadRecord(const UploadRecord&) = delete;
  UploadRecord& operator=(const UploadRecord&) = delete;

  // While a session is open, other watchers take this watcher's marks for uploads under way and
  // wait for them; a session ends with endSession, the object or the process. Opening one
  // removes the lock files of sessions that no longer run.
  void beginSession();
  void endSession();

  struct Known {
    // Per path, the digest of the content the service holds as far as sync's checkpoint, else
    // the record, knows; paths the record holds in doubt are left out.
    std::map<std::string, std::string> accepted;
    // Entries of the record that `forget` may drop for paths no longer watched: those whose
    // absence changes nothing (a digest, or a mark of a path sync's checkpoint does not name).
    std::map<std::string, std::string> droppable;
  };
  // Both files as they are now, for the scope (a file written for other identifiers counts as
  // empty).
  Known load(const UploadScope& scope) const;

  struct Begun {
    std::vector<std::string> held;      // another open session is sending them: wait for it
    std::vector<std::string> onService; // the service holds this content already: not sent
  };
  // Marks the files as in doubt and takes them out of sync's checkpoint. A path another open
  // session holds in doubt is left as it is and returned in `held` (its upload is waited for),
  // and one whose content the service already holds, as sync's checkpoint, else the record,
  // knows it (another session sent it meanwhile), in `onService`; not so with `overrideOthers`.
  base::Result<Begun> beginUpload(const UploadScope& scope, const std::vector<UploadedFile>& files,
                                  bool overrideOthers = false);
  // Those of `paths` that another open session holds in doubt now.
  std::vector<std::string> heldElsewhere(const UploadScope& scope,
                                         const std::vector<std::string>& paths) const;
  // Notes files the service accepted; `flush` writes their digests into the entries this
  // watcher still marks (a path another watcher has marked since keeps that mark).
  void accepted(const std::vector<UploadedFile>& files);
  base::Result<void> flush(const UploadScope& scope);
  // Takes back this watcher's marks of paths it is not sending after all: their entries go, so
  // nobody waits for them and each counts as not known on the service.
  base::Result<void> release(const UploadScope& scope, const std::vector<std::string>& paths);
  // Drops the entries that still hold the values given.
  base::Result<void> forget(const UploadScope& scope,
                            const std::map<std::string, std::string>& entries);
  // Removes the record (when a mark could not be written, no older entry may stand).
  void discard();

private:
  template <class F> base::Result<void> update(const UploadScope& scope, F change);
  // An entry's new value (none: the entry goes), applied only while it holds `expected`.
  struct Replacement {
    std::string expected;
    std::optional<std::string> next;
  };
  base::Result<void> replaceUnchanged(const UploadScope& scope,
                                      const std::map<std::string, Replacement>& changes);

  // After `rules remove` or `remove all` marked the workspace (or took its state folder that
  // was there when this record was made), nothing more is written: a running session must not
  // make the state folder again.
  bool removed() const;

  std::filesystem::path file_;
  std::filesystem::path syncCheckpoint_;
  bool folderExpected_ = false;
  bool openElsewhere(std::string_view mark) const;
  void holdSessionLock();

  std::string mark_; // this watcher's "in doubt" value; never a digest
  bool sessionOpen_ = false;
  int sessionFd_ = -1; // holds the session's lock while it is open
  std::mutex mu_;
  std::map<std::string, std::string> unflushed_; // accepted, not yet written
};

} // namespace watcher
