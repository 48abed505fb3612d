// The structure added to memories written through the MCP server.
#include "mcpserver/memory_context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/gojson.h"

namespace mcpserver {
namespace {

using nlohmann::ordered_json;
using strings = std::vector<std::string>;

TEST(MemoryContext, Tickets) {
  EXPECT_EQ(extractTicketIDs("fix abc-123 and ABC-123, see UTF-8"), (strings{"ABC-123", "UTF-8"}));
  EXPECT_EQ(extractTicketIDs("x-1 and a1-b2"), strings{});
  EXPECT_EQ(extractTicketIDs("JIRA-7: PROJ2-88"), (strings{"JIRA-7", "PROJ2-88"}));
}

TEST(MemoryContext, Domains) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Bulk Provisioning of invoices", "bulk provisioning"},
      {"login breaks on invoice page", "billing"},
      {"the author field", "auth"},
      {"context retrieval is slow", "retrieval"},
      {"nothing here", ""},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(inferMemoryDomain(text), want) << text;
}

TEST(MemoryContext, Symbols) {
  EXPECT_EQ(extractLikelySymbols("UserService, userService, USER, API/Handler and Parse.Value"),
            (strings{"UserService", "USER"}));
  EXPECT_EQ(extractLikelySymbols("(JSONParser) 'ABC-12' Ab AB"), (strings{"JSONParser", "ABC-12"}));
  std::string many;
  for (int i = 0; i < 12; ++i)
    many += "WordNumber" + std::string(1, static_cast<char>('A' + i)) + " ";
  EXPECT_EQ(extractLikelySymbols(many).size(), 8u);
  EXPECT_EQ(extractLikelySymbols("FooBar FOOBAR FooBaz QuxQux QuuX"),
            (strings{"FooBar", "FooBaz", "QuxQux", "QuuX"}));
}

TEST(MemoryContext, UniqueAndSorted) {
  EXPECT_EQ(uniqueStrings({" b ", "", "B", "a", "b"}), (strings{"b", "a"}));
  EXPECT_EQ(sortedStringSet({"b", "A", "a", "C"}), (strings{"A", "C", "b"}));
}

TEST(MemoryContext, BuildsOnTheCallersObject) {
  const auto caller =
      ordered_json::parse(R"({"domain":"payments","team":"core","structured_by":"me","n":[1,2]})");
  auto built = buildStructuredMemoryContext(&caller, "Invoice bug PAY-9", "In InvoiceService.Total",
                                            std::optional<std::string>("src/inv.go"), {});
  EXPECT_EQ(
      base::gojson::marshal(built.json()),
      R"({"domain":"billing","files_touched":["src/inv.go"],"n":[1,2],)"
      R"("structured_by":"quorvel_mcp","symbols":["PAY-9"],"team":"core","tickets":["PAY-9"]})");

  auto plain = buildStructuredMemoryContext(nullptr, "note", "plain words", std::nullopt, {});
  EXPECT_EQ(base::gojson::marshal(plain.json()), R"({"structured_by":"quorvel_mcp"})");

  quorvel::File f;
  f.SourcePath = "b.go";
  auto withFiles = buildStructuredMemoryContext(nullptr, "t", "c", std::string("a.go"), {f, f});
  EXPECT_EQ(withFiles.json()["files_touched"], ordered_json::parse(R"(["a.go","b.go"])"));
}

} // namespace
} // namespace mcpserver
