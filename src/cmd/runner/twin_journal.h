#pragma once
// A promotion writes each file of the working folder through a twin beside it
// (".<name>.tmp-<12 hex digits>") that replaces the file once complete. A run killed in the
// middle (kill -9, a lost machine) leaves the twin behind, where it would pass for a file of the
// user's. Each twin is named in a journal of the run (in the workspace's state folder) before
// it is made, so that a later task can tell the twins of ended runs of the program from files
// that only look like them.
#include <cstddef>
#include <filesystem>

namespace cmd {

// Names `twin` (an absolute path in `workspace`) in this run's journal of the workspace.
void noteTwin(const std::filesystem::path& workspace, const std::filesystem::path& twin);
// Ends this run's journal of the workspace: every twin it named is gone.
void endTwinJournal(const std::filesystem::path& workspace);
// Removes the twins that the journals of ended runs of this user name, where such a twin is
// still there (a regular file or a link named like a twin), and those journals. Returns how
// many twins were removed.
size_t removeTwinsOfEndedRuns(const std::filesystem::path& workspace);

} // namespace cmd
