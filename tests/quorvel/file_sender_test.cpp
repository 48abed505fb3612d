/*
 * Tests FileSender, which POSTs files to a sync URL one batch at a time. sendAll pulls each batch
 * from a caller's next callback and reports every batch the service accepted through a second
 * callback. It stops at the first batch that is refused or whose answer is not a sync result.
 * sendBatch sends a single batch, and an answer that did arrive is never retried or followed to
 * another address.
 */
#include "quorvel/file_sender.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace {

using testsupport::Answer;
using testsupport::FakeService;

// Five files in batches of two: each batch is one request, the caller hears of each batch the
// service accepted, and the first refused batch ends the upload.
Answer page(std::string body, std::string contentType, int status = 200) {
  // Builds an answer with an arbitrary body and content type, for replies that are not JSON.
  Answer a = Answer::of(status, std::move(body));
  a.contentType = std::move(contentType);
  return a;
}

TEST(FileSender, SendsBatchesInOrderAndStopsAtTheFirstRefusedOne) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::vector<std::vector<std::string>> sent;     // the paths of each request
    std::vector<std::vector<std::string>> accepted; // the batches the caller was told of
    std::string error;
  };
  // When one answer is listed, every request gets it, as the three accepted batches in "all
  // accepted" show. The results inside an answer do not narrow what is reported: the whole batch
  // is. A JSON answer without "results", an HTML page, or an empty 204 is reported with its status
  // and content type.
  const std::vector<Case> cases = {
      {"all accepted",
       {Answer::json(R"({"results":[]})")},
       {{"a.go", "b.go"}, {"c.go", "d.go"}, {"e.go"}},
       {{"a.go", "b.go"}, {"c.go", "d.go"}, {"e.go"}},
       ""},
      {"second refused",
       {Answer::json(R"({"results":[{"source_path":"a.go"}]})"), Answer::of(500)},
       {{"a.go", "b.go"}, {"c.go", "d.go"}},
       {{"a.go", "b.go"}},
       "server returned status 500"},
      // A web application or a proxy's sign-in page answering 200 has accepted nothing.
      {"a web page",
       {page("<!doctype html><html><body>Sign in</body></html>", "text/html; charset=utf-8")},
       {{"a.go", "b.go"}},
       {},
       "service answer to /v1/knowledge/sync is not a sync result (200, text/html; "
       "charset=utf-8); is {url} the service's API address?"},
      {"JSON that is no sync result",
       {Answer::json(R"({"results":[]})"), Answer::json(R"({"status":"ok"})")},
       {{"a.go", "b.go"}, {"c.go", "d.go"}},
       {{"a.go", "b.go"}},
       "service answer to /v1/knowledge/sync is not a sync result (200, application/json); is "
       "{url} the service's API address?"},
      {"no content type",
       {page("", "", 204)},
       {{"a.go", "b.go"}},
       {},
       "service answer to /v1/knowledge/sync is not a sync result (204, no content type); is "
       "{url} the service's API address?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    // Answers are given in request order; in "second refused" the third batch is never sent.
    svc.on("POST", "/v1/knowledge/sync", c.answers);
    quorvel::FileUpload upload;
    upload.url = svc.url() + "/v1/knowledge/sync";
    upload.projectID = "p1";
    upload.namespaceID = "n1";
    upload.repositoryID = "r1";
    const quorvel::FileSender sender(std::move(upload));

    const std::vector<std::string> files = {"a.go", "b.go", "c.go", "d.go", "e.go"};
    size_t at = 0;
    // Hands out files in order through the shared cursor, up to max per batch. With max 2 it
    // yields a,b then c,d then e, then returns false once nothing was added, which ends sendAll.
    auto next = [&](size_t max, std::vector<quorvel::File>& batch) {
      for (; at < files.size() && batch.size() < max; ++at)
        batch.push_back(quorvel::File{files[at], "package x\n"});
      return !batch.empty();
    };
    std::vector<std::vector<std::string>> accepted;
    // Records each accepted batch's paths in the order the callbacks arrive.
    auto told = [&](const std::vector<quorvel::File>& batch) {
      accepted.emplace_back();
      for (const auto& f : batch)
        accepted.back().push_back(f.SourcePath);
    };
    auto r = sender.sendAll(base::Context::background(), 2, next, told);

    // The fake's address is known only at run time, so "{url}" (5 characters) is replaced by it
    // before comparing.
    std::string error = c.error;
    if (auto placeholder = error.find("{url}"); placeholder != std::string::npos)
      error.replace(placeholder, 5, svc.url());
    // Success is compared as an empty message so one EXPECT covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().message(), error);
    EXPECT_EQ(accepted, c.accepted);
    std::vector<std::vector<std::string>> sent;
    // Rebuilds the paths of each request from the recorded bodies, also checking that every
    // request carries the repository id.
    for (const auto& req : svc.requestsTo("POST", "/v1/knowledge/sync")) {
      const auto body = nlohmann::json::parse(req.body);
      EXPECT_EQ(body.at("repository_id"), "r1");
      sent.emplace_back();
      for (const auto& f : body.at("files"))
        sent.back().push_back(f.at("source_path").get<std::string>());
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// An answer that came is not retried as if none had: too large, or a redirect elsewhere, the
// batch fails at once, with retries on and without the "no answer" notice.
TEST(FileSender, AnAnswerThatCameIsNotRetried) {
  // A second server that the redirect points at; the final check that it received nothing shows
  // the redirect was not followed.
  FakeService elsewhere;
  struct Case {
    std::string name;
    Answer answer;
    std::string error;
  };
  // 20 << 20 spaces make a body of about 20 MiB, past the 16 MiB cap on answers.
  const std::vector<Case> cases = {
      {"over 16 MiB", Answer::json(R"({"results":[)" + std::string(20 << 20, ' ') + "]}"),
       "service answer too large (over 16 MiB)"},
      {"redirected elsewhere",
       Answer::of(307).header("Location", elsewhere.url() + "/v1/knowledge/sync"),
       "the service at {url} redirected to " + elsewhere.url() +
           "; not following it (set the service address to " + elsewhere.url() +
           " if you trust it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.on("POST", "/v1/knowledge/sync", c.answer);
    quorvel::FileUpload upload;
    upload.url = svc.url() + "/v1/knowledge/sync";
    // With six attempts allowed, a retry would show up as a second recorded request.
    upload.retry.attempts = 6;
    int noAnswer = 0;
    // Counts "no answer" notices, which must stay at zero because an answer did arrive.
    upload.retry.onNoAnswer = [&](const base::Error&, int, int) { ++noAnswer; };
    const quorvel::FileSender sender(std::move(upload));
    auto r = sender.sendBatch(base::Context::background(),
                              quorvel::List<quorvel::File>(std::vector<quorvel::File>{
                                  quorvel::File{"a.go", "package a\n"}}));
    std::string error = c.error;
    if (auto placeholder = error.find("{url}"); placeholder != std::string::npos)
      error.replace(placeholder, 5, svc.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(svc.requestsTo("POST", "/v1/knowledge/sync").size(), 1u);
    EXPECT_EQ(noAnswer, 0);
  }
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

} // namespace
