#pragma once
// Whole-file reads and atomic whole-file writes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads the whole file. Error text like Go's: "open <path>: no such file or directory". The open
// never waits: anything but a regular file (a named pipe, a device, also where a link leads)
// fails with "read <path>: not a regular file", and a file longer than kMaxReadFileSize with
// ErrFileTooLarge in its chain. A link to a regular file is read through, as the workspace's own
// links are.
Result<std::string> readFile(const std::filesystem::path& path);
inline constexpr uintmax_t kMaxReadFileSize = uintmax_t{1} << 30;
// Reads a regular file in pieces of at most `size` bytes handed to `take` (false stops the
// read): the open never waits, never follows a link in the last element unless
// `followLinks`, and more than `maxSize` bytes, however the file grows meanwhile, fail.
Result<void> readRegularFileInPieces(const std::filesystem::path& path, uintmax_t maxSize,
                                     char* buffer, size_t size,
                                     const std::function<bool(std::string_view)>& take,
                                     bool followLinks = false);
// Reads the file from its start in pieces of at most `size` bytes, each read into `buffer` and
// handed to `take`, so that no more than the buffer is held; `take` returns false to stop
// before the end. The errors are readFile's.
Result<void> readFileInPieces(const std::filesystem::path& path, char* buffer, size_t size,
                              const std::function<bool(std::string_view)>& take);
// The first `limit` bytes of the file (all of a shorter one); the rest is never read.
Result<std::string> readFileHead(const std::filesystem::path& path, size_t limit);

// Writes atomically: a temporary file in the same folder, then rename. Missing parents are
// created with 0755. A new file gets `mode`; an existing file keeps its mode unless
// `forceMode` (account files are always forced to 0600). What stands at the path must be a
// regular file or nothing: a folder, a named pipe, a socket or a device is refused, never
// replaced. A symbolic link below the home folder and outside any repository (the user's own
// dotfiles link) is written through: the temporary file goes beside the link's final target and
// replaces it, so the link stays. Any other link is replaced (callers writing into a repository
// decide about links there themselves).
Result<void> writeFile(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0644, bool forceMode = false);

// os.MkdirAll with 0755.
Result<void> mkdirAll(const std::filesystem::path& path, unsigned mode = 0755);

// The user's home directory ($HOME, else the password database); error when unknown.
// Whether a file name is one writeFile gives its temporary (".<name>.tmp-<12 hex digits>"): a
// state of a file being written, never content of its own.
bool isWriteTemporary(std::string_view name);
Result<std::filesystem::path> homeDir();

// The account folder ~/.quorvel that holds the key, the user configuration and the
// per-workspace state; error when the home directory is unknown.
Result<std::filesystem::path> accountDir();
// The same folder under a given home (tests and callers that resolved the home themselves).
std::filesystem::path accountDir(const std::filesystem::path& home);

// Environment lookup: nullopt when unset.
std::optional<std::string> getEnv(const char* name);

// Writes all of `data` to the descriptor, retrying interrupted and short writes and waiting
// while a non-blocking descriptor is full. 0 when everything was written, else the errno of
// the failure.
int writeAll(int fd, std::string_view data);

// Reads up to `limit` bytes from the descriptor, retrying interrupted reads; stops early at
// the end of the file or on an error (what was read comes back).
std::string readUpTo(int fd, size_t limit);

// Reads a file from a repository or another folder that strangers may fill: the open never
// waits (a named pipe or a device cannot hold it up) and does not follow a link in the last
// element, only a regular file is read, and its size, as the open descriptor reports it, is
// checked before a byte is read. A larger file fails with "read <path>: file too large (<size>
// bytes; the limit is <maxSize>)", ErrFileTooLarge in its chain. At most `readLimit` bytes of it
// are read.
Result<std::string> readRegularFile(const std::filesystem::path& path, uintmax_t maxSize,
                                    size_t readLimit = SIZE_MAX);
// The size limit of a file read before it is rewritten: instruction, settings and account
// files, never large.
inline constexpr uintmax_t kMaxRewrittenFileSize = uintmax_t{64} << 20;
// As readRegularFile, but a symbolic link is followed: for the files in the user's own folders
// (~/.quorvel, an agent's settings), where a link is the user's own choice.
Result<std::string> readRegularFileFollowingLinks(const std::filesystem::path& path,
                                                  uintmax_t maxSize = kMaxRewrittenFileSize);
// A read where a missing file is fine: absent then, any other error stays one
// (`TRY_ASSIGN(auto text, ifExists(readRegularFile(...)))`).
Result<std::optional<std::string>> ifExists(Result<std::string> read);
// The same for the entry `name` of the open directory `dirFd` (the errors name `name`).
Result<std::string> readRegularFileAt(int dirFd, const std::string& name, uintmax_t maxSize,
                                      size_t readLimit = SIZE_MAX);

// Writes the text to standard error in as few write calls as the system allows (one for a
// line), so lines from concurrent threads never interleave. Failures are ignored.
void writeStderr(std::string_view text);

// Copies the first `size` bytes of the open file `in` into `out` at the same offsets, leaving
// holes as holes so that a sparse file stays sparse: `copyRun(from, to)` copies one run of data
// (a file system that cannot tell holes gives one run of all), and `out` is then cut or extended
// to `size`. The first failure of `copyRun` ends the copy; `destination` names `out` in a failed
// truncation.
Result<void> copyDataRuns(int in, int out, int64_t size, const std::filesystem::path& destination,
                          const std::function<Result<void>(int64_t from, int64_t to)>& copyRun);

// The error text Go gives for a failed system call on a path: "<op> <path>: <reason>".
// ENOENT errors carry ErrNotExist as their cause, so is(err, ErrNotExist()) works like
// os.IsNotExist.
Error pathError(std::string_view op, const std::filesystem::path& path, int errnum);

// Sentinel for a missing file or directory ("file does not exist", as Go's fs.ErrNotExist).
const Error& ErrNotExist();
// Sentinel for a file over a read's size bound.
const Error& ErrFileTooLarge();

// Go's text for an errno value: the C library's message with a lower-case first letter
// ("no such file or directory", "permission denied").
std::string errnoText(int errnum);

} // namespace base
