// The memory, sync, write-back, status and usage tools end to end, and the store of the
// session's totals after each counted answer.
#include <sys/stat.h>

#include <tuple>

#include "support/aws_pairs.h"
#include "tools_e2e.h"

namespace mcpservertest {
namespace {

constexpr const char* kMetricsTitle = "__efficiency_metrics_session__";

class MemoryToolsE2E : public ToolsE2E {
protected:
  MemoryToolsE2E() {
    svc.on("POST", "/v1/memories", Answer::json(R"({"id":"m1","type":"bug"})"));
    svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
  }

  // The memories the tools wrote, without the session's metrics store.
  std::vector<ordered_json> toolMemories() const {
    std::vector<ordered_json> out;
    for (const auto& r : svc.requestsTo("POST", "/v1/memories")) {
      auto body = bodyOf(r);
      if (body["title"] != kMetricsTitle)
        out.push_back(body);
    }
    return out;
  }
};

TEST_F(MemoryToolsE2E, MemoryWriteAddsStructureAndChecksInOrder) {
  auto reply = call("quorvel_memory_write", {{"type", "bug"},
                                             {"title", "Login bug AUTH-1"},
                                             {"content", "fails in AuthService"},
                                             {"source_path", "src/a.go"},
                                             {"context", {{"k", "v"}}}});
  EXPECT_FALSE(reply.isError) << reply.text;
  EXPECT_TRUE(reply.text.starts_with("{\n  \"id\": \"m1\",")) << reply.text;
  auto written = toolMemories();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].dump(),
            R"({"content":"fails in AuthService","context":{"domain":"auth","files_touched":)"
            R"(["src/a.go"],"k":"v","structured_by":"quorvel_mcp","symbols":["AUTH-1",)"
            R"("AuthService"],"tickets":["AUTH-1"]},"namespace_id":"n1","project_id":"p1",)"
            R"("source_path":"src/a.go","title":"Login bug AUTH-1","type":"bug"})");

  const std::vector<std::pair<ordered_json, std::string>> refused = {
      {ordered_json::object(), "type is required (decision, bug, todo, refactor, explanation, "
                               "pattern)"},
      {{{"type", "  "}}, "title is required"},
      {{{"type", "x"}, {"title", "t"}, {"content", 3}}, "content is required"},
  };
  for (const auto& [args, want] : refused) {
    auto r = call("quorvel_memory_write", args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, want);
  }
}

TEST_F(MemoryToolsE2E, ListAndSearchLimits) {
  svc.on("GET", "/v1/memories", Answer::json(R"({"memories":[]})"));
  svc.on("POST", "/v1/memories/search", Answer::json(R"({"memories":null})"));

  EXPECT_EQ(call("quorvel_memory_list", {{"limit", 0}}).text, "[]");
  EXPECT_EQ(call("quorvel_memory_list", {{"type", "bug"}}).text, "[]");
  auto lists = svc.requestsTo("GET", "/v1/memories");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].query, "project_id=p1&namespace_id=n1");
  EXPECT_EQ(lists[1].query, "project_id=p1&namespace_id=n1&type=bug&limit=20");

  EXPECT_EQ(call("quorvel_memory_search", {{"query", "q"}}).text, "null");
  call("quorvel_memory_search", {{"query", "q"}, {"limit", 0}});
  auto searches = svc.requestsTo("POST", "/v1/memories/search");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(bodyOf(searches[0])["limit"], 10);
  EXPECT_EQ(bodyOf(searches[1])["limit"], 0);
  EXPECT_EQ(call("quorvel_memory_search", ordered_json::object()).text, "query is required");
}

TEST_F(MemoryToolsE2E, SyncReadsFilesUnderTheRoot) {
  repo.write("src/x.go", "one\ntwo\nthree\n");
  auto reply = call("quorvel_sync", {{"project_uuid", "p"},
                                     {"namespace_uuid", "n"},
                                     {"files",
                                      {{{"source_path", "src/x.go"}, {"source_line_start", 2}},
                                       {{"source_path", "inline.md"}, {"content", "# hi"}}}}});
  EXPECT_FALSE(reply.isError) << reply.text;
  EXPECT_EQ(reply.text, "{\n  \"results\": [],\n  \"notes\": [\n    \"src/x.go: lines 2-4 widened "
                        "to the whole file\"\n  ]\n}");
  auto syncs = svc.requestsTo("POST", "/v1/knowledge/sync");
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(syncs[0].body),
            nlohmann::json::parse(R"({"project_id":"p","namespace_id":"n","repository_id":"",
                  "files":[{"source_path":"src/x.go","content":"one\ntwo\nthree\n"},
                           {"source_path":"inline.md","content":"# hi"}]})"));

  call("quorvel_sync", {{"files", {{{"source_path", "inline.md"}, {"content", ""}}}}});
  ASSERT_EQ(svc.requestsTo("POST", "/v1/knowledge/sync").size(), 2u);
  EXPECT_EQ(bodyOf(svc.requestsTo("POST", "/v1/knowledge/sync")[1])["repository_id"], "r1")
      << "the scope's repository comes with the scope's project";

  auto outside = call("quorvel_sync", {{"files", {{{"source_path", "../secret"}}}}});
  EXPECT_TRUE(outside.isError);
  EXPECT_EQ(outside.text, "source_path \"../secret\" is outside the namespace root");
  EXPECT_EQ(call("quorvel_sync", ordered_json::object()).text,
            "files is required and must be a non-empty array");

  svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"error":"full"})", 507));
  EXPECT_EQ(call("quorvel_sync", {{"files", {{{"source_path", "a"}, {"content", "x"}}}}}).text,
            "Sync failed: API error (status 507): full");
}

// The service keeps one text per path: three lines sent as app.py would stand for the whole
// file until it changes again. A range is checked, then the whole file goes, and the answer
// says so.
TEST_F(MemoryToolsE2E, LineRangesUploadTheWholeFile) {
  std::string app = "from flask import Flask\n\napp = Flask(__name__)\n\n";
  for (int i = 0; i < 8; ++i)
    app += "@app.get(\"/r" + std::to_string(i) + "\")\ndef r" + std::to_string(i) +
           "():\n    return \"ok\"\n";
  repo.write("app.py", app); // 28 lines and the empty one after the last line feed
  const ordered_json range = {
      {{"source_path", "app.py"}, {"source_line_start", 10}, {"source_line_end", 12}}};
  const std::string note = "app.py: lines 10-12 widened to the whole file";

  auto synced = call("quorvel_sync", {{"files", range}});
  EXPECT_EQ(synced.text, "{\n  \"results\": [],\n  \"notes\": [\n    \"" + note + "\"\n  ]\n}");
  auto written = call("quorvel_write_back", {{"files", range}});
  EXPECT_EQ(written.text, "{\n  \"mode\": \"sync\",\n  \"result\": {\n    \"results\": []\n  },\n"
                          "  \"notes\": [\n    \"" +
                              note + "\"\n  ]\n}");
  auto syncs = svc.requestsTo("POST", "/v1/knowledge/sync");
  ASSERT_EQ(syncs.size(), 2u);
  for (const auto& r : syncs)
    EXPECT_EQ(bodyOf(r)["files"], (ordered_json{{{"source_path", "app.py"}, {"content", app}}}));

  // The range checks stand, and a refused range sends nothing.
  for (const char* tool : {"quorvel_sync", "quorvel_write_back"}) {
    auto beyond =
        call(tool,
             {{"files",
               {{{"source_path", "app.py"}, {"source_line_start", 40}, {"source_line_end", 42}}}}});
    EXPECT_TRUE(beyond.isError) << tool;
    EXPECT_EQ(beyond.text, "source_line_start 40 is beyond file length 29") << tool;
  }
  EXPECT_EQ(svc.requestsTo("POST", "/v1/knowledge/sync").size(), 2u);
}

TEST_F(MemoryToolsE2E, SyncFollowsALinkedRootAndReadsOnlyBoundedRegularFiles) {
  repo.write("README.md", "hello\n");
  testsupport::TempDir elsewhere;
  const std::string linked = (elsewhere / "link-to-repo").string();
  std::filesystem::create_directory_symlink(root, linked);
  // Costs nothing on disk; read whole it would take gigabytes.
  repo.write("huge.log", "");
  std::filesystem::resize_file(repo / "huge.log", 2ULL << 30);
  ASSERT_EQ(::mkfifo((repo / "pipe.md").c_str(), 0644), 0);

  for (const char* tool : {"quorvel_sync", "quorvel_write_back"}) {
    svc.clearRequests();
    auto reply = call(tool, {{"files", {{{"source_path", linked + "/README.md"}}}}});
    EXPECT_FALSE(reply.isError) << tool << ": " << reply.text;
    auto syncs = svc.requestsTo("POST", "/v1/knowledge/sync");
    ASSERT_EQ(syncs.size(), 1u) << tool;
    EXPECT_EQ(bodyOf(syncs[0])["files"],
              (ordered_json{{{"source_path", linked + "/README.md"}, {"content", "hello\n"}}}))
        << tool;
  }

  svc.clearRequests();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"huge.log", "failed to read \"huge.log\": read " + root +
                       "/huge.log: file too large (2147483648 bytes; the limit is 524288)"},
      {"pipe.md", "failed to read \"pipe.md\": read " + root + "/pipe.md: not a regular file"},
  };
  for (const auto& [path, want] : refused) {
    for (const char* tool : {"quorvel_sync", "quorvel_write_back"}) {
      auto reply = call(tool, {{"files", {{{"source_path", path}}}}});
      EXPECT_TRUE(reply.isError) << tool;
      EXPECT_EQ(reply.text, want) << tool;
    }
  }
  EXPECT_TRUE(svc.requestsTo("POST", "/v1/knowledge/sync").empty());
}

TEST_F(MemoryToolsE2E, WriteBackChoosesByModeAndArguments) {
  const ordered_json files = {{{"source_path", "a.md"}, {"content", "x"}}};
  auto synced = call("quorvel_write_back", {{"mode", " SYNC "}, {"files", files}});
  EXPECT_EQ(synced.text, "{\n  \"mode\": \"sync\",\n  \"result\": {\n    \"results\": []\n  }\n}");
  EXPECT_EQ(svc.requestsTo("POST", "/v1/knowledge/sync").size(), 1u);

  auto memory = call("quorvel_write_back", {{"mode", "Memory"},
                                            {"files", files},
                                            {"type", " decision "},
                                            {"title", "t"},
                                            {"content", "c"},
                                            {"source_path", " "}});
  EXPECT_TRUE(memory.text.starts_with("{\n  \"mode\": \"memory\",\n  \"result\": {\n    \"id\": "
                                      "\"m1\","))
      << memory.text;
  ASSERT_EQ(toolMemories().size(), 1u);
  EXPECT_EQ(toolMemories()[0]["type"], "decision");
  EXPECT_FALSE(toolMemories()[0].contains("source_path"));
  EXPECT_EQ(svc.requestsTo("POST", "/v1/knowledge/sync").size(), 1u) << "the files are ignored";

  auto noFilesSync = call("quorvel_write_back",
                          {{"mode", "sync"}, {"type", "t"}, {"title", "x"}, {"content", "c"}});
  EXPECT_FALSE(noFilesSync.isError) << "without files, type, title and content write a memory";

  const std::vector<std::pair<ordered_json, std::string>> refused = {
      {{{"mode", "sync"}}, "files is required for mode=sync"},
      {{{"mode", ""}, {"title", "t"}},
       "type, title, and content are required for memory write-back"},
      {{{"mode", "later"}}, "mode must be one of: auto, sync, memory"},
      {{{"files", nullptr}}, "files is required and must be a non-empty array"},
      {{{"files", ordered_json::array()}}, "files is required and must be a non-empty array"},
  };
  for (const auto& [args, want] : refused) {
    auto r = call("quorvel_write_back", args);
    EXPECT_TRUE(r.isError) << args.dump();
    EXPECT_EQ(r.text, want) << args.dump();
  }
}

// A memory is judged as an inline upload is: a key or a credential in its title, content or
// context is refused with the upload's message, and nothing reaches the service.
TEST_F(MemoryToolsE2E, MemoriesNeverCarryAKey) {
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                          "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
                          "-----END OPENSSH PRIVATE KEY-----\n";
  const std::string aws =
      "CI uses export AWS_SECRET_ACCESS_KEY=Zq8J3nRv+Xc2LmT0pWb5sKdA7yGfE1hU/o9iNtQ4";
  const ordered_json base = {{"type", "decision"}, {"title", "CI keys"}, {"content", "ordinary"}};
  struct Row {
    const char* tool;
    ordered_json extra; // what the call adds to `base`
    const char* field;
  };
  std::vector<Row> rows = {
      {"quorvel_memory_write", {{"content", pem}}, "content"},
      {"quorvel_memory_write", {{"content", aws}}, "content"},
      {"quorvel_memory_write", {{"title", aws}}, "title"},
      {"quorvel_memory_write", {{"context", {{"note", pem}}}}, "context"},
      {"quorvel_write_back", {{"mode", "memory"}, {"content", pem}}, "content"},
      {"quorvel_write_back", {{"content", aws}}, "content"}, // auto mode without files
      {"quorvel_write_back", {{"mode", "sync"}, {"context", {{"env", aws}}}}, "context"},
  };
  // An access key pair however a file lays it out, and a private key without its header after a
  // public key's.
  for (const auto& layout : testsupport::awsPairLayouts())
    rows.push_back({"quorvel_memory_write",
                    {{"content", testsupport::awsPairFile(layout, testsupport::kAwsKeyId,
                                                          testsupport::kAwsSecret)}},
                    "content"});
  rows.push_back(
      {"quorvel_memory_write", {{"content", testsupport::headerlessKeysFile()}}, "content"});
  for (const Row& row : rows) {
    ordered_json args = base;
    args.update(row.extra);
    auto r = call(row.tool, args);
    EXPECT_TRUE(r.isError) << row.tool << " " << args.dump();
    EXPECT_EQ(r.text, std::string(row.field) +
                          " holds a private key or a credential; such files are never uploaded")
        << row.tool << " " << args.dump();
  }
  EXPECT_TRUE(toolMemories().empty());
  EXPECT_TRUE(svc.requestsTo("POST", "/v1/knowledge/sync").empty());
  // The same words without the value are stored.
  auto plain = call("quorvel_memory_write",
                    {{"type", "decision"},
                     {"title", "CI keys"},
                     {"content", "CI uses export AWS_SECRET_ACCESS_KEY=$CI_SECRET"}});
  EXPECT_FALSE(plain.isError) << plain.text;
  EXPECT_EQ(toolMemories().size(), 1u);
}

TEST_F(MemoryToolsE2E, StatusAndUsage) {
  svc.on("GET", "/v1/knowledge/status", Answer::json(R"({"project_id":"p1"})"));
  svc.on("GET", "/v1/usage", {Answer::json(R"({"plan":"pro"})"), Answer::of(500)});
  EXPECT_TRUE(call("quorvel_status", ordered_json::object())
                  .text.starts_with(
                      "{\n  \"project_id\": \"p1\",\n  \"namespace_id\": \"\",\n  \"summary\": {"));
  EXPECT_EQ(svc.requestsTo("GET", "/v1/knowledge/status").at(0).query,
            "namespace=n1&project_id=p1&repository_id=r1");
  EXPECT_TRUE(call("quorvel_usage", ordered_json::object())
                  .text.starts_with("{\n  \"organization_id\": \"\",\n  \"plan\": \"pro\","));
  EXPECT_EQ(call("quorvel_usage", ordered_json::object()).text,
            "Usage check failed: API error (status 500)");
}

TEST_F(MemoryToolsE2E, CountedAnswersStoreTheSessionTotals) {
  svc.on("GET", "/v1/efficiency-metrics",
         {Answer::of(502), Answer::json(R"({"tokens_used":1000})")});
  svc.on("GET", "/v1/changes", Answer::json("[]"));

  call("quorvel_changes", ordered_json::object()); // "[]": 2 bytes, 1 token
  EXPECT_EQ(svc.requestsTo("GET", "/v1/efficiency-metrics").size(), 1u);
  EXPECT_TRUE(toolMemories().empty());
  EXPECT_EQ(svc.requestsTo("POST", "/v1/memories").size(), 0u) << "a failed read writes nothing";

  call("quorvel_changes", ordered_json::object());
  auto gets = svc.requestsTo("GET", "/v1/efficiency-metrics");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].param("project_id"), "p1");
  EXPECT_TRUE(gets[1].param("session_id").value_or("").starts_with("mcp-"));
  auto stores = svc.requestsTo("POST", "/v1/memories");
  ASSERT_EQ(stores.size(), 1u);
  auto body = bodyOf(stores[0]);
  EXPECT_EQ(body["title"], kMetricsTitle);
  EXPECT_EQ(body["type"], "pattern");
  EXPECT_EQ(body["context"]["tokens_used"], 1002) << "both answers' deltas";
  EXPECT_EQ(body["context"]["interactions"], 2);
  EXPECT_EQ(body["source_path"],
            "__system__/efficiency_metrics/" + gets[1].param("session_id").value_or(""));

  svc.clearRequests();
  call("quorvel_changes", {{"file", 1}});
  EXPECT_EQ(svc.requestsTo("POST", "/v1/memories").size(), 1u) << "one store per counted answer";
  auto errorResult = call("quorvel_callers", ordered_json::object());
  EXPECT_TRUE(errorResult.isError);
  EXPECT_EQ(svc.requestsTo("GET", "/v1/efficiency-metrics").size(), 1u)
      << "error results are not counted";
}

} // namespace
} // namespace mcpservertest
