#pragma once
// How well the service's context answers matched the files the agent then worked on: paths
// suggested by context answers, paths the session wrote, and the suggestions marked as not
// used. One store per process, behind a reader-writer lock never held during a request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace quorvel {
struct ContextResult;
}

namespace mcpserver {

// One batch of written paths that used none of the suggested ones.
struct contextNegativeFeedback {
  std::string Query;
  base::List<std::string> SuggestedFiles;
  base::List<std::string> UsedFiles;
  std::string Reason;
  std::string RecordedAt;
};
base::record::Record describeRecord(const contextNegativeFeedback*);

inline constexpr size_t kMaxNegativeFeedback = 10;

struct contextQualitySnapshot {
  int64_t ContextCalls = 0;
  int64_t SuggestedFiles = 0;
  int64_t UsedFiles = 0;
  int64_t HitFiles = 0;
  std::vector<contextNegativeFeedback> NegativeFeedback;
  double HitRatePct = 0;
  double WorkCoveragePct = 0;
};

// One session's context-quality state. Safe for concurrent use; the lock is never held
// while anything else is locked or requested.
class contextQualityStore {
public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;
  explicit contextQualityStore(NowFn now = {});

  void recordSuggestions(const quorvel::ContextResult* result);
  void recordUsedFiles(const std::vector<std::string>& paths);
  contextQualitySnapshot snapshot() const;
  int feedbackScore(std::string_view path) const;

private:
  NowFn now_;
  mutable std::shared_mutex mu_;
  int64_t contextCalls_ = 0;
  std::string lastQuery_;
  std::set<std::string> suggested_;
  std::set<std::string> used_;
  std::set<std::string> negative_;
  std::vector<contextNegativeFeedback> feedback_;
};

// The process's one store.
contextQualityStore& contextQuality();

// Adds the paths a context answer suggested (none: nothing).
void recordContextSuggestions(const quorvel::ContextResult* result);
// Adds the paths the session wrote; a batch without any suggested path marks every unused
// suggestion negative and keeps a feedback record (the last 10 are kept).
void recordContextUsedFiles(const std::vector<std::string>& paths);
contextQualitySnapshot currentContextQualitySnapshot();
// Trimmed, without "./" and a trailing ":line" or ":start-end"; empty for memory:// paths.
std::string normalizeContextQualityPath(std::string_view path);
// +2 for a path the session used, -2 for one marked as not used, 0 for both or neither.
int contextFeedbackScore(std::string_view path);

} // namespace mcpserver
