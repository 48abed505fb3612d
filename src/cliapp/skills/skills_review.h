#pragma once
// The skills review queue on the service: the skills of the current scope that wait for a
// decision, one skill's details, counts by review state, an export as JSON or CSV, and the
// approve and reject decisions. The review state lives in each skill's configuration under
// "import" (review_status, review_reason, reviewed_by, reviewed_at and the import's provenance).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/record.h"
#include "cliapp/command.h"
#include "platform/http_client.h"

namespace cliapp {

// One entry of the service's skill list.
struct reviewQueueSkill {
  std::string ID;
  std::string Name;
  std::string Trigger;
  base::JSONObject Config;

  // The import object's review_status without surrounding white space (letter case kept); ""
  // when there is no import object or no string there.
  std::string reviewStatus() const;
  // The list's third column: "name (source)", with "[rejected: reason]" or "[rejected]" after
  // it for a rejected skill; "-" stands for a blank name or source.
  std::string reviewLabel() const;
};
base::record::Record describeRecord(const reviewQueueSkill*);

// One skill as GET /v1/skills/<id> answers it.
struct skillDetailResponse {
  std::string ID;
  std::string Name;
  std::string Trigger;
  std::string Description;
  base::JSONObject Config; // null when absent
  bool Enabled = false;

  // A copy of the import object: absent when the configuration is, {} when the configuration
  // holds no "import" object.
  base::JSONObject importConfig() const;
};
base::record::Record describeRecord(const skillDetailResponse*);

// One skill in the list and export output.
struct reviewQueueSkillJSON {
  std::string ID;
  std::string Name;
  std::string Trigger;
  std::string ReviewStatus;
  std::string ReviewReason;
  std::string ReviewedBy;
  std::string ReviewedAt;
  std::string SourceURL;
  base::JSONObject Config; // left out when absent or empty
};
base::record::Record describeRecord(const reviewQueueSkillJSON*);

struct reviewStatsJSON {
  int64_t Total = 0;
  int64_t UnderReview = 0;
  int64_t Rejected = 0;
  int64_t Approved = 0;
  int64_t Other = 0;
};
base::record::Record describeRecord(const reviewStatsJSON*);

// "under_review", "rejected" and "approved" stand for themselves; anything else is "all".
std::string normalizeReviewStatusFilter(std::string_view text);
// "all" matches the queue: under_review and rejected (ignoring case and surrounding blanks).
bool matchesReviewStatusFilter(std::string_view status, std::string_view filter);

// The reviewer: the first non-blank of QUORVEL_REVIEWER, GIT_AUTHOR_NAME, GIT_COMMITTER_NAME,
// the account's user name, USER and USERNAME (trimmed); else "unknown".
std::string currentReviewActor();
// The time of a decision in UTC, RFC 3339 with the nanoseconds' trailing zeros dropped.
std::string currentReviewTimestamp();
// Replaces the clock of currentReviewTimestamp; nullptr puts the system clock back.
void setReviewClock(std::shared_ptr<base::Clock> clock);

// Counts by review status compared exactly; everything else is "other".
reviewStatsJSON buildReviewStats(const std::vector<reviewQueueSkill>& skills);
std::vector<reviewQueueSkillJSON>
buildReviewExportItems(const std::vector<reviewQueueSkill>& skills);
// The export in `format` ("", "json" or "csv", trimmed and ignoring case); any other format
// fails with "unsupported review export format: <format as typed>".
base::Result<std::string> renderReviewExportPayload(const std::vector<reviewQueueSkill>& skills,
                                                    bool compact, std::string_view format);

// A request of the skills commands to the service: JSON content type, the API key and a
// 30-second limit.
platform::HttpRequest skillsServiceRequest(std::string method, std::string url,
                                           std::string_view apiKey);

base::Result<void> runSkillsApprove(Command& cmd, const Args& args);
base::Result<void> runSkillsReject(Command& cmd, const Args& args);
base::Result<void> runSkillsReviewList(Command& cmd, const Args& args);
base::Result<void> runSkillsReviewShow(Command& cmd, const Args& args);
base::Result<void> runSkillsReviewStats(Command& cmd, const Args& args);
base::Result<void> runSkillsReviewExport(Command& cmd, const Args& args);

} // namespace cliapp
