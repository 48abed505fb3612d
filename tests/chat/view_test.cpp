// The chat screen drawn from the model: golden screens at 80 and 120 columns, the status
// bar's fallbacks, the suggestion window, the busy line and its rotating hints.
#include <gtest/gtest.h>

#include "base/text.h"
#include "chat_fixture.h"
#include "platform/terminal/width.h"

namespace {

using namespace chattest;
using KT = term::KeyType;

// The screen without colours, each line's trailing blanks dropped.
std::string screen(const cmd::model& m) {
  return plainTrimmed(m.view());
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}
std::string rule(int width) {
  return repeat("─", width);
}
// The input box `width` columns wide around one row of text.
std::string box(int width, std::string_view row) {
  return "┌" + repeat("─", width - 2) + "┐\n│" + std::string(row) +
         std::string(static_cast<size_t>(width - 2) - term::stringWidth(row), ' ') + "│\n└" +
         repeat("─", width - 2) + "┘\n";
}

using ChatView = ChatFixture;

TEST_F(ChatView, GoldenScreenAt80Columns) {
  send(term::WindowSizeMsg{80, 20});
  m->config.OrganizationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m->config.RepositoryUUID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  m->appendResult("Hello from the agent.");
  type("/m");
  EXPECT_EQ(screen(*m),
            "\n"
            " Quorvel Control Plane • Run agents with governed context and memory\n" +
                rule(80) +
                "\n\n\n"
                " Hello from the agent.\n\n\n"
                "  Use ↑/↓ arrows to scroll results\n\n\n" +
                box(80, "┃ /m") +
                "  memory       View organization memory\n"
                "  metrics      Show session-wide token savings and efficiency metrics\n"
                "  models       Choose active model\n\n\n"
                " org: 0f8fad5b • proj: p • ns: ns  |  repo: 7c9e6679...  |  persona: "
                "org-default  |  model: auto  |  /home/dev/repo  |  main • active\n");
  // Only the highlighted row has the blue background.
  for (const std::string& line : term::splitLines(m->view()))
    EXPECT_EQ(line.find("48;5;12") != std::string::npos,
              line.find("View organization memory") != std::string::npos)
        << line;
}

TEST_F(ChatView, GoldenScreenAt120ColumnsWhileBusy) {
  send(term::WindowSizeMsg{120, 20});
  m->startBusy("", {"understanding request", "retrieving relevant context"});
  clock->advance(std::chrono::seconds(3));
  m->lastModel = "gpt-4o";
  EXPECT_EQ(screen(*m),
            "\n"
            " Quorvel Control Plane • Run agents with governed context and memory\n" +
                rule(120) +
                "\n\n"
                "Welcome to Quorvel. Ready for your commands.\n\n\n\n"
                "  ⣾  Quorvel is thinking... (00:03) • retrieving relevant context\n\n\n" +
                box(120, "┃ Type what you want") +
                "\n\n"
                " org: none • proj: p • ns: ns  |  repo: none  |  persona: org-default  "
                "|  model: gpt-4o  |  /home/dev/repo  |  main • active\n");
}

} // namespace
