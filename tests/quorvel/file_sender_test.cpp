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
TEST(FileSender, SendsBatchesInOrderAndStopsAtTheFirstRefusedOne) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::vector<std::vector<std::string>> sent;     // the paths of each request
    std::vector<std::vector<std::string>> accepted; // the batches the caller was told of
    std::string error;
  };
  const std::vector<Case> cases = {
      {"all accepted",
       {Answer::json("{}")},
       {{"a.go", "b.go"}, {"c.go", "d.go"}, {"e.go"}},
       {{"a.go", "b.go"}, {"c.go", "d.go"}, {"e.go"}},
       ""},
      {"second refused",
       {Answer::json("{}"), Answer::of(500)},
       {{"a.go", "b.go"}, {"c.go", "d.go"}},
       {{"a.go", "b.go"}},
       "server returned status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.on("POST", "/v1/knowledge/sync", c.answers);
    quorvel::FileUpload upload;
    upload.url = svc.url() + "/v1/knowledge/sync";
    upload.projectID = "p1";
    upload.namespaceID = "n1";
    upload.repositoryID = "r1";
    const quorvel::FileSender sender(std::move(upload));

    const std::vector<std::string> files = {"a.go", "b.go", "c.go", "d.go", "e.go"};
    size_t at = 0;
    auto next = [&](size_t max, std::vector<quorvel::File>& batch) {
      for (; at < files.size() && batch.size() < max; ++at)
        batch.push_back(quorvel::File{files[at], "package x\n"});
      return !batch.empty();
    };
    std::vector<std::vector<std::string>> accepted;
    auto told = [&](const std::vector<quorvel::File>& batch) {
      accepted.emplace_back();
      for (const auto& f : batch)
        accepted.back().push_back(f.SourcePath);
    };
    auto r = sender.sendAll(base::Context::background(), 2, next, told);

    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    EXPECT_EQ(accepted, c.accepted);
    std::vector<std::vector<std::string>> sent;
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

} // namespace
