// The skills review queue against the fake service, run in-process through the command tree.
#include "cliapp/skills/skills_review.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/clock.h"
#include "base/text.h"
#include "cliapp/root_command.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;
using testsupport::ScopedEnv;

struct Run {
  base::Result<void> result;
  std::string out;
  std::string err;
  std::string error() const { return result ? "" : result.error().message(); }
};

// 2026-03-04T05:06:07.12Z
base::Clock::time_point decisionTime() {
  return base::parseRFC3339("2026-03-04T05:06:07Z").value() + std::chrono::milliseconds(120);
}

struct ReviewFixture {
  testsupport::TempHome home;
  testsupport::FakeService svc;
  ScopedEnv envHome{"HOME", home.str()};
  ScopedEnv envKey{"QUORVEL_API_KEY", "K"};
  ScopedEnv envURL{"QUORVEL_API_URL", svc.url()};
  ScopedEnv envReviewer{"QUORVEL_REVIEWER", "Rita"};
  ScopedEnv envAuthor{"GIT_AUTHOR_NAME", std::nullopt};
  ScopedEnv envCommitter{"GIT_COMMITTER_NAME", std::nullopt};
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(decisionTime());

  ReviewFixture() { cliapp::setReviewClock(clock); }
  ~ReviewFixture() { cliapp::setReviewClock(nullptr); }

  Run run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    auto r = cliapp::ExecuteWithArgs(args, out, err);
    return {r, out.str(), err.str()};
  }
};

// Every review state the queue meets: padded and mixed-case statuses, a blank name, no
// configuration, an import entry that is no object, and a name that would steer the terminal.
constexpr const char* kSkills = R"({"skills":[
  {"id":"s-under","name":"Code Review","trigger":"/review",
   "config":{"import":{"review_status":" under_review ","source_url":" https://code.example/a "},"other":1}},
  {"id":"s-rej","name":"Dup","trigger":"/revisão",
   "config":{"import":{"review_status":"rejected","review_reason":" duplicate ","reviewed_by":"ann"}}},
  {"id":"s-rej2","name":"  ","trigger":"/blank","config":{"import":{"review_status":"Rejected","review_reason":"  "}}},
  {"id":"s-appr","name":"Approved One","trigger":"/ok","config":{"import":{"review_status":"Approved"}}},
  {"id":"s-none","name":"Plain","trigger":"/plain"},
  {"id":"s-notobj","name":"Weird","trigger":"/weird","config":{"import":"yes"}},
  {"id":"s-esc","name":"Evil\u001b]0;owned\u0007\nfake\trow","trigger":"/evil\r",
   "config":{"import":{"review_status":"under_review"}}}
]})";

std::string row(std::string_view id, std::string_view trigger, std::string_view label) {
  return base::padRight(id, 36) + " " + base::padRight(trigger, 22) + " " + std::string(label) +
         "\n";
}

std::vector<std::string> listedIDs(const std::string& jsonOut) {
  std::vector<std::string> ids;
  const auto doc = nlohmann::json::parse(jsonOut);
  for (const auto& s : doc.at("skills"))
    ids.push_back(s.at("id").get<std::string>());
  return ids;
}

TEST(SkillsReview, ListTableStripsControlsAndCountsCharacters) {
  ReviewFixture f;
  f.svc.on("GET", "/v1/skills", Answer::json(kSkills));
  auto r = f.run({"skills", "review", "list"});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, row("ID", "TRIGGER", "NAME (SOURCE)") +
                       row("s-under", "/review", "Code Review (https://code.example/a)") + "s-rej" +
                       std::string(31, ' ') + " /revisão" + std::string(14, ' ') +
                       " Dup (-) [rejected: duplicate]\n" +
                       row("s-rej2", "/blank", "- (-) [rejected]") +
                       row("s-esc", "/evil", "Evil]0;owned fake row (-)"));
  const auto req = f.svc.requestsTo("GET", "/v1/skills").at(0);
  EXPECT_EQ(req.target, "/v1/skills"); // no scope: no query
  EXPECT_EQ(req.header("X-API-Key"), "K");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST(SkillsReview, StatusFilter) {
  ReviewFixture f;
  f.svc.on("GET", "/v1/skills", Answer::json(kSkills));
  struct Case {
    const char* status;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> queue{"s-under", "s-rej", "s-rej2", "s-esc"};
  const Case cases[] = {
      {"all", queue},
      {"pending", queue},
      {"", queue},
      {"Rejected ", {"s-rej", "s-rej2"}},
      {"UNDER_REVIEW", {"s-under", "s-esc"}},
      {"approved", {"s-appr"}},
  };
  for (const auto& c : cases) {
    auto r = f.run({"skills", "review", "list", "--json", "--status", c.status});
    ASSERT_TRUE(r.result) << c.status << ": " << r.error();
    EXPECT_EQ(listedIDs(r.out), c.ids) << c.status;
  }
}

TEST(SkillsReview, ListJSONAndEmptyQueue) {
  ReviewFixture f;
  f.svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[
    {"id":"s1","name":"A<B & C","trigger":"/a","config":{"z":{"y":1,"b":[2.5]},"import":{
      "review_status":"rejected","review_reason":" nope ","reviewed_by":"Ann","reviewed_at":"t",
      "source_url":"u\u2028v"}}},
    {"id":"s2","name":"B","trigger":"/b","config":{"import":{"review_status":"under_review"}}}]})"));
  auto r = f.run({"skills", "review", "list", "--json"});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, R"({
  "skills": [
    {
      "id": "s1",
      "name": "A\u003cB \u0026 C",
      "trigger": "/a",
      "review_status": "rejected",
      "review_reason": "nope",
      "reviewed_by": "Ann",
      "reviewed_at": "t",
      "source_url": "u\u2028v",
      "config": {
        "import": {
          "review_reason": " nope ",
          "review_status": "rejected",
          "reviewed_at": "t",
          "reviewed_by": "Ann",
          "source_url": "u\u2028v"
        },
        "z": {
          "b": [
            2.5
          ],
          "y": 1
        }
      }
    },
    {
      "id": "s2",
      "name": "B",
      "trigger": "/b",
      "review_status": "under_review",
      "config": {
        "import": {
          "review_status": "under_review"
        }
      }
    }
  ]
}
)");

  // Nothing waiting: an empty and an approved-only list read the same.
  for (const char* body :
       {R"({"skills":[]})",
        R"({"skills":[{"id":"x","config":{"import":{"review_status":"approved"}}}]})"}) {
    f.svc.on("GET", "/v1/skills", Answer::json(body));
    r = f.run({"skills", "review", "list", "--json"});
    ASSERT_TRUE(r.result) << r.error();
    EXPECT_EQ(r.out, "{\"skills\":[]}\n");
    r = f.run({"skills", "review", "list"});
    ASSERT_TRUE(r.result) << r.error();
    EXPECT_EQ(r.out, "No reviewed skills pending approval or rejection.\n");
  }
}

TEST(SkillsReview, ScopeFiltersTheListing) {
  ReviewFixture f;
  f.home.writeQuorvel("config.yaml", "project_uuid: \"p 1&x\"\nnamespace_uuid: \"  \"\n"
                                     "repository_uuid: r1\n");
  f.svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
  ASSERT_TRUE(f.run({"skills", "review", "stats"}).result);
  EXPECT_EQ(f.svc.requestsTo("GET", "/v1/skills").at(0).query,
            "project_id=p+1%26x&repository_uuid=r1");
}

TEST(SkillsReview, ShowTextAndJSON) {
  ReviewFixture f;
  f.svc.on("GET", "/v1/skills/s1", Answer::json(R"({"id":"s1","name":"Re\u001b[2Jview",
    "trigger":"","description":"Line one\nline\ttwo\u009b","enabled":false,"config":{"import":{
    "review_status":"rejected","review_reason":" dup ","reviewed_by":null,"reviewed_at":"",
    "source_path":"skills/x.md","source_commit":7,"source_type":true,"format":{"k":["v"]}}}})"));
  auto r = f.run({"skills", "review", "show", " s1 "});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, "ID: s1\n"
                   "Name: Re[2Jview\n"
                   "Trigger: -\n"
                   "Description: Line one\nline\ttwo\n"
                   "Enabled: false\n"
                   "Import:\n"
                   "  review_status: rejected\n"
                   "  review_reason:  dup \n"
                   "  reviewed_by: -\n"
                   "  reviewed_at: -\n"
                   "  source_path: skills/x.md\n"
                   "  source_url: -\n"
                   "  source_commit: 7\n"
                   "  source_type: true\n"
                   "  format: {\"k\":[\"v\"]}\n");

  r = f.run({"skills", "review", "show", "s1", "--json"});
  ASSERT_TRUE(r.result) << r.error();
  // JSON keeps the text as it came (the C1 control is written as it is, like any character).
  EXPECT_EQ(r.out, R"({
  "id": "s1",
  "name": "Re\u001b[2Jview",
  "trigger": "",
  "description": "Line one\nline\ttwo)"
                   "\xc2\x9b"
                   R"(",
  "config": {
    "import": {
      "format": {
        "k": [
          "v"
        ]
      },
      "review_reason": " dup ",
      "review_status": "rejected",
      "reviewed_at": "",
      "reviewed_by": null,
      "source_commit": 7,
      "source_path": "skills/x.md",
      "source_type": true
    }
  },
  "enabled": false,
  "review_reason": "dup"
}
)");

  // No configuration, or an import entry that is no object: "Import: -"; config null in JSON.
  for (const char* body : {R"({"id":"s1","name":"N","enabled":true})",
                           R"({"id":"s1","name":"N","enabled":true,"config":{"import":[1]}})"}) {
    f.svc.on("GET", "/v1/skills/s1", Answer::json(body));
    r = f.run({"skills", "review", "show", "s1"});
    ASSERT_TRUE(r.result) << r.error();
    EXPECT_EQ(r.out, "ID: s1\nName: N\nTrigger: -\nDescription: -\nEnabled: true\nImport: -\n");
  }
  r = f.run({"skills", "review", "show", "s1", "--json"});
  EXPECT_NE(r.out.find("\"config\": {\n    \"import\": [\n      1\n    ]\n  },"), std::string::npos)
      << r.out;
  f.svc.on("GET", "/v1/skills/s1", Answer::json(R"({"id":"s1"})"));
  r = f.run({"skills", "review", "show", "s1", "--json"});
  EXPECT_EQ(r.out, "{\n  \"id\": \"s1\",\n  \"name\": \"\",\n  \"trigger\": \"\",\n"
                   "  \"description\": \"\",\n  \"config\": null,\n  \"enabled\": false\n}\n");
}

TEST(SkillsReview, Stats) {
  ReviewFixture f;
  f.svc.on("GET", "/v1/skills", Answer::json(kSkills));
  auto r = f.run({"skills", "review", "stats"});
  ASSERT_TRUE(r.result) << r.error();
  // "Rejected" and "Approved" are not the exact states: they count as other.
  EXPECT_EQ(r.out, "Review stats\n  total: 7\n  under_review: 2\n  rejected: 1\n  approved: 0\n"
                   "  other: 4\n");
  r = f.run({"skills", "review", "stats", "--json", "--compact"});
  EXPECT_EQ(r.out, R"({"total":7,"under_review":2,"rejected":1,"approved":0,"other":4})"
                   "\n");
  r = f.run({"skills", "review", "stats", "--json"});
  EXPECT_EQ(r.out, "{\n  \"total\": 7,\n  \"under_review\": 2,\n  \"rejected\": 1,\n"
                   "  \"approved\": 0,\n  \"other\": 4\n}\n");
  r = f.run({"skills", "review", "stats", "--compact"});
  EXPECT_EQ(r.out.rfind("Review stats\n", 0), 0u);
}

constexpr const char* kExportSkills = R"({"skills":[
  {"id":"s1","name":"Review, \"strict\"","trigger":" /r","config":{"import":{
    "review_status":"under_review","source_url":"https://x/a","source_type":"github",
    "source_path":"multi\nline","source_commit":"\\."},"n":1}},
  {"id":"s2","name":"Plain","trigger":"/p"},
  {"id":"s3","name":"W","trigger":"/w","config":{"import":"yes"}}]})";

TEST(SkillsReview, ExportJSONAndCSV) {
  ReviewFixture f;
  f.svc.on("GET", "/v1/skills", Answer::json(kExportSkills));
  auto r = f.run({"skills", "review", "export", "--compact"});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(
      r.out,
      R"({"stats":{"total":3,"under_review":1,"rejected":0,"approved":0,"other":2},"skills":[)"
      R"({"id":"s1","name":"Review, \"strict\"","trigger":" /r","review_status":"under_review",)"
      R"("source_url":"https://x/a","config":{"import":{"review_status":"under_review",)"
      R"("source_commit":"\\.","source_path":"multi\nline","source_type":"github",)"
      R"("source_url":"https://x/a"},"n":1}},)"
      R"({"id":"s2","name":"Plain","trigger":"/p"},)"
      R"({"id":"s3","name":"W","trigger":"/w","config":{"import":"yes"}}]})"
      "\n");

  const std::string csv =
      "type,id,name,trigger,review_status,review_reason,reviewed_by,reviewed_at,source_url,"
      "source_type,source_path,source_commit,config_json,total,under_review,rejected,approved,"
      "other\n"
      "stats,,,,,,,,,,,,,3,1,0,0,2\n"
      "skill,s1,\"Review, \"\"strict\"\"\",\" /r\",under_review,,,,https://x/a,github,"
      "\"multi\nline\",\"\\.\",\"{\"\"import\"\":{\"\"review_status\"\":\"\"under_review\"\","
      "\"\"source_commit\"\":\"\"\\\\.\"\",\"\"source_path\"\":\"\"multi\\nline\"\","
      "\"\"source_type\"\":\"\"github\"\",\"\"source_url\"\":\"\"https://x/a\"\"},\"\"n\"\":1}\","
      ",,,,\n"
      "skill,s2,Plain,/p,,,,,,,,,null,,,,,\n"
      "skill,s3,W,/w,,,,,,,,,\"{\"\"import\"\":\"\"yes\"\"}\",,,,,\n";
  r = f.run({"skills", "review", "export", "--format", " CSV "});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, csv + "\n");

  // --out writes the bytes alone and says where.
  const auto path = (f.home / "export.csv").string();
  r = f.run({"skills", "review", "export", "--format", "csv", "--out", path});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, "✓ Review export written: " + path + "\n");
  EXPECT_EQ(f.home.read("export.csv"), csv);
  EXPECT_EQ(f.home.mode("export.csv"), 0644u);

  r = f.run({"skills", "review", "export", "--format", "xml"});
  EXPECT_EQ(r.error(), "failed to render review export payload: unsupported review export "
                       "format: xml");
  r = f.run({"skills", "review", "export", "--format", " "});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out.rfind("{\n  \"stats\": {\n    \"total\": 3,", 0), 0u) << r.out;
}

TEST(SkillsReview, EmptyExport) {
  ReviewFixture f;
  f.svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
  auto r = f.run({"skills", "review", "export"});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, R"({
  "stats": {
    "total": 0,
    "under_review": 0,
    "rejected": 0,
    "approved": 0,
    "other": 0
  },
  "skills": []
}
)");
  r = f.run({"skills", "review", "export", "--format", "csv"});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, "type,id,name,trigger,review_status,review_reason,reviewed_by,reviewed_at,"
                   "source_url,source_type,source_path,source_commit,config_json,total,"
                   "under_review,rejected,approved,other\n"
                   "stats,,,,,,,,,,,,,0,0,0,0,0\n\n");
}

// A service that keeps one skill and applies every PUT to it.
struct StoredSkill {
  std::mutex mu;
  nlohmann::json skill;
  std::vector<std::string> puts;

  explicit StoredSkill(testsupport::FakeService& svc, const std::string& path, const char* initial)
      : skill(nlohmann::json::parse(initial)) {
    svc.handle("GET", path, [this](const testsupport::RecordedRequest&) {
      std::lock_guard lock(mu);
      return Answer::json(skill.dump());
    });
    svc.handle("PUT", path, [this](const testsupport::RecordedRequest& req) {
      std::lock_guard lock(mu);
      puts.push_back(req.body);
      const auto body = nlohmann::json::parse(req.body);
      skill["config"] = body.at("config");
      skill["enabled"] = body.at("enabled");
      return Answer::json("{}");
    });
  }
};

TEST(SkillsReview, DecisionsReplaceConfigAndEnabled) {
  ReviewFixture f;
  StoredSkill stored(f.svc, "/v1/skills/s1",
                     R"({"id":"s1","name":"Re\u001bview","trigger":"/r","description":"d",
                         "enabled":false,"config":{"keep":[1,"x"],
                         "import":{"review_status":"under_review","source_url":"u"}}})");
  auto r = f.run({"skills", "reject", "s1", "--reason", " dup "});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, "✓ Skill rejected: Review\n");
  EXPECT_EQ(stored.puts.at(0),
            R"({"config":{"import":{"review_reason":"dup","review_status":"rejected",)"
            R"("reviewed_at":"2026-03-04T05:06:07.12Z","reviewed_by":"Rita","source_url":"u"},)"
            R"("keep":[1,"x"]},"enabled":false})");

  // A second rejection replaces reason, reviewer and time; the approval keeps the last reason.
  f.clock->advance(std::chrono::seconds(1) - std::chrono::milliseconds(120));
  ScopedEnv blankReviewer("QUORVEL_REVIEWER", "  ");
  ScopedEnv author("GIT_AUTHOR_NAME", " Gina ");
  r = f.run({"skills", "review", "reject", "s1", "--reason", "older"});
  ASSERT_TRUE(r.result) << r.error();
  f.clock->advance(std::chrono::nanoseconds(1));
  r = f.run({"skills", "review", "approve", "s1"});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, "✓ Skill approved: Review\n");
  EXPECT_EQ(stored.puts.at(1),
            R"({"config":{"import":{"review_reason":"older","review_status":"rejected",)"
            R"("reviewed_at":"2026-03-04T05:06:08Z","reviewed_by":"Gina","source_url":"u"},)"
            R"("keep":[1,"x"]},"enabled":false})");
  EXPECT_EQ(stored.puts.at(2),
            R"({"config":{"import":{"review_reason":"older","review_status":"approved",)"
            R"("reviewed_at":"2026-03-04T05:06:08.000000001Z","reviewed_by":"Gina",)"
            R"("source_url":"u"},"keep":[1,"x"]},"enabled":true})");
}

// 64-bit integers of the configuration, signed and unsigned, go back and are shown exactly.
TEST(SkillsReview, IntegersSurviveDecisionsListAndExport) {
  ReviewFixture f;
  // In key order, as every configuration is written.
  const std::string limits = R"({"max":9007199254740993,"min":-9223372036854775808,)"
                             R"("ratio":0.5,"seed":12345678901234567890})";
  StoredSkill stored(f.svc, "/v1/skills/s1",
                     (R"({"id":"s1","name":"N","enabled":false,"config":{"limits":)" + limits +
                      R"(,"import":{"review_status":"under_review","n":9007199254740993}}})")
                         .c_str());
  ASSERT_TRUE(f.run({"skills", "reject", "s1", "--reason", "r"}).result);
  ASSERT_TRUE(f.run({"skills", "approve", "s1"}).result);
  ASSERT_EQ(stored.puts.size(), 2u);
  for (const auto& put : stored.puts) {
    EXPECT_NE(put.find(R"("limits":)" + limits), std::string::npos) << put;
    EXPECT_NE(put.find(R"("n":9007199254740993,)"), std::string::npos) << put;
  }

  f.svc.on("GET", "/v1/skills",
           Answer::json(R"({"skills":[{"id":"s1","config":{"limits":)" + limits +
                        R"(,"import":{"review_status":"under_review"}}}]})"));
  auto listed = f.run({"skills", "review", "list", "--json"});
  ASSERT_TRUE(listed.result) << listed.error();
  EXPECT_NE(listed.out.find("\"max\": 9007199254740993,"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"min\": -9223372036854775808,"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"seed\": 12345678901234567890\n"), std::string::npos) << listed.out;
  for (const char* format : {"json", "csv"}) {
    auto exported = f.run({"skills", "review", "export", "--compact", "--format", format});
    ASSERT_TRUE(exported.result) << exported.error();
    const std::string want = std::string(format) == "json"
                                 ? R"("limits":)" + limits
                                 : base::replaceAll(R"("limits":)" + limits, "\"", "\"\"");
    EXPECT_NE(exported.out.find(want), std::string::npos) << exported.out;
  }
}

TEST(SkillsReview, ApproveWithoutImportObjectAndAsJSON) {
  ReviewFixture f;
  StoredSkill stored(f.svc, "/v1/skills/s1", R"({"id":"s1","name":"N","enabled":false})");
  auto r = f.run({"skills", "approve", "s1", "--json"});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(stored.puts.at(0),
            R"({"config":{"import":{"review_status":"approved",)"
            R"("reviewed_at":"2026-03-04T05:06:07.12Z","reviewed_by":"Rita"}},"enabled":true})");
  // The answer is the skill as fetched after the update.
  EXPECT_EQ(r.out, R"({
  "id": "s1",
  "name": "N",
  "trigger": "",
  "description": "",
  "config": {
    "import": {
      "review_status": "approved",
      "reviewed_at": "2026-03-04T05:06:07.12Z",
      "reviewed_by": "Rita"
    }
  },
  "enabled": true
}
)");
  EXPECT_EQ(f.svc.requestsTo("GET", "/v1/skills/s1").size(), 2u);

  // The alias has no --json.
  r = f.run({"skills", "review", "approve", "s1", "--json"});
  EXPECT_EQ(r.error(), "unknown flag: --json");
}

TEST(SkillsReview, IdentifierIsOneEscapedSegment) {
  ReviewFixture f;
  f.svc.onPrefix("GET", "/v1/skills/", Answer::json(R"({"id":"x","name":"N"})"));
  f.svc.onPrefix("PUT", "/v1/skills/", Answer::json("{}"));
  ASSERT_TRUE(f.run({"skills", "reject", "a/b c?d", "--reason", "r"}).result);
  const auto reqs = f.svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/skills/a%2Fb%20c%3Fd");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/v1/skills/a%2Fb%20c%3Fd");
}

TEST(SkillsReview, Errors) {
  ReviewFixture f;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, Answer>> answers; // "METHOD path"
    std::string error;
  };
  const std::string big(9000, 'x');
  const Case cases[] = {
      {{"skills", "approve", " "}, {}, "skill id is required"},
      {{"skills", "reject", "s1"}, {}, "reject reason is required"},
      {{"skills", "reject", "s1", "--reason", " "}, {}, "reject reason is required"},
      {{"skills", "review", "show", "s1"},
       {{"GET /v1/skills/s1", Answer::of(404, " no such skill \n")}},
       "failed to fetch skill: status 404: no such skill"},
      {{"skills", "approve", "s1"},
       {{"GET /v1/skills/s1", Answer::of(500)}},
       "failed to fetch skill: status 500: 500 Internal Server Error"},
      {{"skills", "review", "show", "s1"},
       {{"GET /v1/skills/s1", Answer::of(502, big)}},
       "failed to fetch skill: status 502: " + big.substr(0, 2048) +
           "… (6952 more bytes not shown)"},
      // Not the list: never an empty queue.
      {{"skills", "review", "list"},
       {{"GET /v1/skills", Answer::json("{}")}},
       f.svc.url() + " answered /v1/skills without skills"},
      {{"skills", "review", "list"},
       {{"GET /v1/skills",
         [] {
           Answer a = Answer::text("<!doctype html><html>sign in</html>");
           a.contentType = "text/html";
           return a;
         }()}},
       f.svc.url() + " answered /v1/skills with a web page (text/html): is " + f.svc.url() +
           " the service's API address?"},
      {{"skills", "approve", "s1"},
       {{"GET /v1/skills/s1", Answer::json(R"({"id":"s1"})")},
        {"PUT /v1/skills/s1", Answer::of(409)}},
       "failed to update skill: status 409: 409 Conflict"},
      {{"skills", "review", "list"},
       {{"GET /v1/skills", Answer::of(503, "down")}},
       "failed to list skills for review: status 503: down"},
      {{"skills", "review", "show", "s1"},
       {{"GET /v1/skills/s1", Answer::json("")}},
       f.svc.url() + " answered /v1/skills/s1 with an empty body (application/json): is " +
           f.svc.url() + " the service's API address?"},
      {{"skills", "review", "show", "s1"},
       {{"GET /v1/skills/s1", Answer::json(R"({"id":"s1","enabled":"yes"})")}},
       "failed to decode skill response: "}, // then the decoder's own text
      {{"skills", "review", "export"},
       {{"GET /v1/skills", Answer::json(R"({"skills":{}})")}},
       "failed to decode skills list: field \"skills\" should be a list, not an object"},
  };
  for (const auto& c : cases) {
    f.svc.reset();
    for (const auto& [route, answer] : c.answers) {
      const auto sp = route.find(' ');
      f.svc.on(route.substr(0, sp), route.substr(sp + 1), answer);
    }
    auto r = f.run(c.args);
    if (base::hasSuffix(c.error, ": ")) {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << base::join(c.args, " ");
      EXPECT_EQ(r.err.rfind("Error: " + c.error + "\n", 0), 0u);
    }
    if (c.answers.empty()) {
      EXPECT_EQ(f.svc.requestCount(), 0u);
    }
  }

  // No key: nothing is asked.
  ScopedEnv noKey("QUORVEL_API_KEY", std::nullopt);
  f.svc.reset();
  auto r = f.run({"skills", "review", "list"});
  EXPECT_EQ(r.error(), "failed to get API key: API key not found. Run 'quorvel auth login' or "
                       "set QUORVEL_API_KEY environment variable");
  EXPECT_EQ(f.svc.requestCount(), 0u);
}

} // namespace
