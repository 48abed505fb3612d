#pragma once
// The layout shared by sync's checkpoint (sync_checkpoint.json) and the watcher's record of its
// uploads (watcher_checkpoint.json) in the per-workspace folder: the identifiers and the service
// address of the runs that wrote it and, per path, the SHA-256 of the content the service
// accepted.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/locked_record.h"
#include "base/record.h"

namespace workspacecfg {

// A file's status when its bytes, of the digest given, were read and judged, and the time the
// look that read them began. While the file keeps the status it holds those bytes, provided its
// change time lay before the look by the file system's time resolution (a later change then
// gets a later time); a file changed within that time ("racily clean") is read again.
struct JudgedStatus {
  std::string SHA256;     // sha256
  int64_t Size = 0;       // size
  int64_t MtimeNanos = 0; // mtime_ns
  int64_t CtimeNanos = 0; // ctime_ns
  int64_t Inode = 0;      // inode
  int64_t LookNanos = 0;  // look_ns: the coarse wall clock when the read began
  bool operator==(const JudgedStatus&) const = default;
};
// As the checkpoint keeps it: "<sha256> <size> <mtime_ns> <ctime_ns> <inode> <look_ns>" (one
// text a file, so that a large checkpoint stays quick to read); nothing for another text.
std::string judgedText(const JudgedStatus& status);
std::optional<JudgedStatus> parseJudged(std::string_view text);

struct UploadCheckpoint {
  std::string ProjectUUID;      // project_uuid
  std::string NamespaceUUID;    // namespace_uuid
  std::string RepositoryUUID;   // repository_uuid
  std::string APIURL;           // api_url: the service the files went to
  base::Map<std::string> Files; // files: path -> SHA-256
  // judged: path -> the status the file had when it was read with the bytes of that digest
  // (judgedText). A member of its own, left out when empty, so that `files` reads as it always
  // did; an entry counts only while its digest is the one `files` holds for the path.
  base::Map<std::string> Judged;
};
base::record::Record describeRecord(const UploadCheckpoint*);

// The watcher's record in the per-workspace folder (sync's checkpoint is SyncCheckpointPath).
std::filesystem::path WatcherCheckpointPath(const std::filesystem::path& home,
                                            std::string_view root);

// Whom a record speaks for: the identifiers of the upload and the service's address.
struct UploadScope {
  std::string projectID;
  std::string namespaceID;
  std::string repositoryID;
  std::string address;
};

// Whether the record was made for the scope: the same identifiers, and the same address (its
// trailing "/" aside). A record without an address, written before records kept one, counts for
// any.
bool madeFor(const UploadCheckpoint& checkpoint, const UploadScope& scope);

// A checkpoint as sync consults it while it walks a repository: each path of `files` with its
// digest and the status judged with it, found by path. Read in place: the entries point into the
// text, which the index keeps (or into the general decoder's reading of a text of another
// layout), so that no path or digest is copied.
class CheckpointIndex {
public:
  struct Entry {
    std::string_view path;
    std::string_view digest; // in `files`
    std::string_view judged; // the judged status kept for the path (judgedText); empty: none
    bool seen = false;       // for the caller: a walk marks the files it met
  };

  // The index of a checkpoint's text, read as parseUploadCheckpoint reads it (the same errors).
  static base::Result<std::unique_ptr<CheckpointIndex>> parse(std::string text);
  CheckpointIndex(const CheckpointIndex&) = delete; // the entries point into it
  CheckpointIndex& operator=(const CheckpointIndex&) = delete;

  std::string_view projectUUID() const { return projectUUID_; }
  std::string_view namespaceUUID() const { return namespaceUUID_; }
  std::string_view repositoryUUID() const { return repositoryUUID_; }
  std::string_view apiURL() const { return apiURL_; }
  // madeFor of the checkpoint read.
  bool madeFor(const UploadScope& scope) const;

  // Ascending by path.
  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The entry of `path`; null when `files` does not hold it.
  Entry* find(std::string_view path);
  const Entry* find(std::string_view path) const;

  // The time the look that judged the file began, when the file's status `now` (LookNanos
  // aside) is the one judged and `files` holds the digest judged; nothing otherwise. Whether the
  // look came late enough after the change time is the caller's question.
  static std::optional<int64_t> judgedLook(const Entry& entry, const JudgedStatus& now);

private:
  CheckpointIndex() = default;

  std::string text_;
  std::unique_ptr<UploadCheckpoint> decoded_; // a text of another layout, as decoded
  std::deque<std::string> unescaped_;         // the strings of the text that held escapes
  std::string_view projectUUID_, namespaceUUID_, repositoryUUID_, apiURL_;
  std::vector<Entry> entries_;
  // A walk asks in nearly the order of the entries: the one after the last found is tried first.
  mutable size_t next_ = 0;
};

// The text of a record as it is saved: base::record::encodeIndent's bytes, written without
// building the JSON value first (a checkpoint holds an entry or two per file of a repository).
std::string encodeUploadCheckpoint(const UploadCheckpoint& checkpoint);

// The record a text holds, as base::record::decode reads it. A text of the layout the encoder
// writes (the known members, strings and maps of strings, valid UTF-8) is read in one pass
// without building a JSON value; any other goes through base::record::decode.
base::Result<UploadCheckpoint> parseUploadCheckpoint(std::string_view text);

// The file's content when it was made for the scope; nothing when it is missing, unreadable, or
// of another scope.
std::optional<UploadCheckpoint> readUploadCheckpoint(const std::filesystem::path& path,
                                                     const UploadScope& scope);

// The same for a record's text as read.
std::optional<UploadCheckpoint> decodeUploadCheckpoint(const std::string& text,
                                                       const UploadScope& scope);

// How a file of this layout is loaded, changed and saved: under its lock ("<path>.lock"),
// through a link the user put in its place.
base::LockedRecord lockedUploadCheckpoint(const std::filesystem::path& path);

// Per path, the new digest, or none: the entry goes (its judged status too).
using UploadChanges = std::map<std::string, std::optional<std::string>>;
// Per path, the judged status to keep, or none: the one kept goes.
using JudgedChanges = std::map<std::string, std::optional<JudgedStatus>>;

// Applies the changes to the file under its lock ("<path>.lock"): read, merge, write, so that an
// entry another sender wrote meanwhile stays. A file of another scope is replaced when
// `replaceOther`, else left alone; a missing one is made when a digest is to be written. What is
// written names the scope's address.
// `judged` changes the judged statuses alike.
base::Result<void> mergeUploadCheckpoint(const std::filesystem::path& path,
                                         const UploadScope& scope, const UploadChanges& changes,
                                         bool replaceOther, const JudgedChanges& judged = {});

} // namespace workspacecfg
