/*
 * Measures how well context answers matched the files the session then wrote, in one process-wide
 * store behind a shared_mutex. Recording takes the lock exclusively, while snapshot and
 * feedbackScore share it. Both sides go through normalizeContextQualityPath, so "./src/a.cc:10-20"
 * and "src/a.cc" count as the same path. A written batch that hits no suggestion marks every
 * still-unused suggestion negative and appends a feedback record capped at kMaxNegativeFeedback.
 * The free functions all route to the single static store.
 */
#include "mcpserver/context_quality.h"

#include <mutex>

#include "base/text.h"
#include "mcpserver/memory_context.h"
#include "quorvel/records.h"

namespace mcpserver {

namespace {

// True for strings of only digits and dashes, such as "12" or "10-20"; also true for a lone "-".
bool lineSuffix(std::string_view s) {
  if (s.empty())
    return false;
  return s.find_first_not_of("0123456789-") == std::string_view::npos;
}

} // namespace

base::record::Record describeRecord(const contextNegativeFeedback*) {
  using base::record::field;
  return {"mcpserver.contextNegativeFeedback",
          {
              field("query", &contextNegativeFeedback::Query),
              field("suggested_files", &contextNegativeFeedback::SuggestedFiles),
              field("used_files", &contextNegativeFeedback::UsedFiles),
              field("reason", &contextNegativeFeedback::Reason),
              field("recorded_at", &contextNegativeFeedback::RecordedAt),
          }};
}

// Example: "  ./src/a.cc:12-30 " becomes "src/a.cc". Only the first colon is tried, so "a:b:10"
// stays whole because "b:10" has a non-digit. A colon at position 0 is never cut.
std::string normalizeContextQualityPath(std::string_view pathArg) {
  std::string path = base::trimSpace(pathArg);
  if (path.empty() || base::hasPrefix(path, "memory://"))
    return {};
  if (base::hasPrefix(path, "./"))
    path.erase(0, 2);
  auto colon = path.find(':');
  if (colon != std::string::npos && colon > 0 &&
      lineSuffix(std::string_view(path).substr(colon + 1)))
    path.erase(colon);
  return base::trimSpace(path);
}

void contextQualityStore::recordSuggestions(const quorvel::ContextResult* r) {
  if (r == nullptr)
    return;
  // Paths are gathered and normalized before the lock is taken, keeping the locked part short.
  // Each call counts, even one with no usable paths, and overwrites the last query.
  std::vector<std::string> paths;
  for (const auto& f : r->Files)
    paths.push_back(f.Path);
  for (const auto& f : r->Functions)
    paths.push_back(f.FilePath);
  for (const auto& t : r->Types)
    paths.push_back(t.FilePath);
  for (const auto& i : r->Interfaces)
    paths.push_back(i.FilePath);
  std::vector<std::string> normalized;
  for (const auto& p : paths) {
    if (std::string n = normalizeContextQualityPath(p); !n.empty())
      normalized.push_back(std::move(n));
  }

  std::unique_lock lock(mu_);
  ++contextCalls_;
  lastQuery_ = base::trimSpace(r->Query);
  suggested_.insert(normalized.begin(), normalized.end());
}

void contextQualityStore::recordUsedFiles(const std::vector<std::string>& paths) {
  // A set, so repeated paths in one batch count once; an empty batch returns before the clock is
  // read or anything changes.
  std::set<std::string> batch;
  for (const auto& p : paths) {
    if (std::string n = normalizeContextQualityPath(p); !n.empty())
      batch.insert(std::move(n));
  }
  if (batch.empty())
    return;
  const std::string now = base::formatRFC3339(now_());

  std::unique_lock lock(mu_);
  // Each path is added to used_ whether or not it hits. A single suggested path in the batch means
  // no feedback at all.
  bool hit = false;
  for (const auto& p : batch) {
    used_.insert(p);
    hit = hit || suggested_.contains(p);
  }
  if (hit)
    return;
  // Example: suggested {a,b,c}, earlier used {a}, batch {d}: no hit, so b and c go to negative_
  // and into one record. negative_ is never emptied, so a negative path used later scores 0 (+2
  // -2).
  std::vector<std::string> collected;
  for (const auto& s : suggested_) {
    if (!used_.contains(s)) {
      negative_.insert(s);
      collected.push_back(s);
    }
  }
  if (collected.empty())
    return;
  contextNegativeFeedback record;
  record.Query = lastQuery_;
  record.SuggestedFiles = base::List<std::string>(sortedStringSet(collected));
  record.UsedFiles = base::List<std::string>(std::vector<std::string>(batch.begin(), batch.end()));
  record.Reason = "suggested_files_not_used";
  record.RecordedAt = now;
  feedback_.push_back(std::move(record));
  // Drops the oldest records so only the last kMaxNegativeFeedback remain.
  if (feedback_.size() > kMaxNegativeFeedback)
    feedback_.erase(feedback_.begin(),
                    feedback_.end() - static_cast<std::ptrdiff_t>(kMaxNegativeFeedback));
}

contextQualitySnapshot contextQualityStore::snapshot() const {
  contextQualitySnapshot out;
  std::shared_lock lock(mu_);
  out.ContextCalls = contextCalls_;
  out.SuggestedFiles = static_cast<int64_t>(suggested_.size());
  out.UsedFiles = static_cast<int64_t>(used_.size());
  // A hit is a used path that was also suggested. Example: 4 suggested, 2 used, 1 hit gives a hit
  // rate of 25 and a work coverage of 50. A zero denominator leaves its percentage at 0.
  for (const auto& u : used_)
    out.HitFiles += suggested_.contains(u) ? 1 : 0;
  out.NegativeFeedback = feedback_;
  if (out.SuggestedFiles > 0)
    out.HitRatePct =
        static_cast<double>(out.HitFiles) / static_cast<double>(out.SuggestedFiles) * 100;
  if (out.UsedFiles > 0)
    out.WorkCoveragePct =
        static_cast<double>(out.HitFiles) / static_cast<double>(out.UsedFiles) * 100;
  return out;
}

int contextQualityStore::feedbackScore(std::string_view pathArg) const {
  std::string path = normalizeContextQualityPath(pathArg);
  if (path.empty())
    return 0;
  std::shared_lock lock(mu_);
  int score = 0;
  if (used_.contains(path))
    score += 2;
  if (negative_.contains(path))
    score -= 2;
  return score;
}

// Without a clock, the system clock is used; a clock can be passed in to fix the recorded times.
contextQualityStore::contextQualityStore(NowFn now) : now_(std::move(now)) {
  if (!now_)
    now_ = [] { return std::chrono::system_clock::now(); };
}

contextQualityStore& contextQuality() {
  static contextQualityStore store;
  return store;
}

void recordContextSuggestions(const quorvel::ContextResult* result) {
  contextQuality().recordSuggestions(result);
}

void recordContextUsedFiles(const std::vector<std::string>& paths) {
  contextQuality().recordUsedFiles(paths);
}

contextQualitySnapshot currentContextQualitySnapshot() {
  return contextQuality().snapshot();
}

int contextFeedbackScore(std::string_view path) {
  return contextQuality().feedbackScore(path);
}

} // namespace mcpserver
