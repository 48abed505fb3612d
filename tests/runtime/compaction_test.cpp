// Compaction of action output for the service's context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "cmd/runtime/tool_output_compaction.h"

namespace {

// Builds n lines of the form "compiling unit i", each ending in a line feed, with line `special`
// replaced by the given text.
std::string numberedLog(int n, int special, const std::string& specialLine) {
  std::string out;
  for (int i = 1; i <= n; ++i)
    out += (i == special ? specialLine : "compiling unit " + std::to_string(i)) + "\n";
  return out;
}

// The weak-selection golden expects the raw log minus its final line feed, which is the trimmed
// input. In the all-interesting case, consecutive FAIL lines collapse even when padded. Nine dull
// lines keep the first four and the last four, each group followed by a marker.
TEST(Compaction, Goldens) {
  struct Case {
    std::string name;
    std::string command;
    std::string output;
    std::string want;
  };
  std::string errorLog = numberedLog(100, 50, "an error happened");
  std::string fatalLog = numberedLog(100, 50, "fatal: bad object");
  const std::vector<Case> cases = {
      {"short plain output", "echo hello", "hello\n", "hello"},
      {"blank output", "echo", " \n\t", ""},
      {"noisy, one line", "ls -la", "total 0", "total 0"},
      // Three meaningful lines of a hundred, no strong signal: the raw log comes back.
      {"weak selection falls back", "make", errorLog,
       numberedLog(100, 50, "an error happened").substr(0, errorLog.size() - 1)},
      {"strong signal keeps the window", "make", fatalLog,
       "compiling unit 49\nfatal: bad object\ncompiling unit 51\n...[truncated]"},
      {"every line interesting: two markers", "go test ./...",
       "--- FAIL: TestA\nFAIL\nFAIL\n  FAIL  \nok  \tpkg/b\t0.1s\n",
       "--- FAIL: TestA\nFAIL\nok  \tpkg/b\t0.1s\n...[truncated]\n...[truncated]"},
      {"nothing interesting: head and tail", "cat big.txt", "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\n",
       "l1\nl2\nl3\nl4\n...[truncated]\nl6\nl7\nl8\nl9\n"
       "...[truncated]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cmd::compactShellActionOutput(c.command, c.output), c.want) << c.name;
}

TEST(Compaction, SizeAndLineThresholds) {
  // 48 line feeds and 8192 bytes in all, from a command that is neither test nor noisy.
  std::string body;
  for (int i = 0; i < 48; ++i)
    body += "line\n";
  // The padding of x's brings the total to exactly 8192 bytes, 48 of them line feeds.
  std::string atLimit = body + std::string(8192 - body.size(), 'x');
  ASSERT_EQ(atLimit.size(), 8192u);
  EXPECT_FALSE(cmd::shouldCompactShellActionOutput("make", atLimit));
  EXPECT_TRUE(cmd::shouldCompactShellActionOutput("make", atLimit + "x"));
  // Dropping "line\n" and adding it back keeps 8192 bytes. The extra line feed makes 8193 bytes
  // and 49 line feeds.
  EXPECT_TRUE(cmd::shouldCompactShellActionOutput("make", "line\n" + atLimit.substr(5) + "\n"));
  // A strong signal compacts a medium output; a plain word keeps a short one in play.
  EXPECT_TRUE(cmd::shouldCompactShellActionOutput("make", std::string(300, 'a') + "fatal: x"));
  EXPECT_FALSE(cmd::shouldCompactShellActionOutput("make", std::string(300, 'a') + "fatal x"));
  // A plain-output word only keeps a short output in play; it still needs a signal.
  EXPECT_FALSE(cmd::shouldCompactShellActionOutput("make", "one error"));
  EXPECT_TRUE(cmd::shouldCompactShellActionOutput("make", "panic: boom"));
  EXPECT_FALSE(cmd::shouldCompactShellActionOutput("make", "fatal: short"));
  EXPECT_FALSE(cmd::isLikelyNoisyCommand("ls"));
  // Detection trims and case-folds the command. Bare "ls" is not counted as noisy, but "ls -la"
  // is.
  EXPECT_TRUE(cmd::isLikelyNoisyCommand("  LS -la"));
  EXPECT_TRUE(cmd::isLikelyTestCommand("pytest"));
}

TEST(Compaction, InterestingLinesAndDuplicates) {
  // A file:line:column reference counts only at the start of a line. A "fail" word counts only
  // when the command is a test command.
  EXPECT_TRUE(cmd::isInterestingToolOutputLine("make", "lib/util.py:42:7: oops"));
  EXPECT_FALSE(cmd::isInterestingToolOutputLine("make", "see lib/util.py:42: oops"));
  EXPECT_TRUE(cmd::isInterestingToolOutputLine("make", "  ?   pkg/x [no test files]"));
  EXPECT_TRUE(cmd::isInterestingToolOutputLine("go test", "some fail here"));
  EXPECT_FALSE(cmd::isInterestingToolOutputLine("make", "some fail here"));
  EXPECT_FALSE(cmd::isInterestingToolOutputLine("make", "   "));
  // Lines are compared after trimming, and the first form of each run is kept. A repeat that is
  // not adjacent stays.
  EXPECT_EQ(base::dropConsecutiveDuplicateLines({"a", "  a ", "b", "a"}),
            (std::vector<std::string>{"a", "b", "a"}));
  // Only "\n" splits lines, so "\r" stays on the line. The empty piece after the final line feed
  // is dropped.
  EXPECT_EQ(cmd::splitToolOutputLines("a\r\nb\n"), (std::vector<std::string>{"a\r", "b"}));
  // Blank lines and the truncation marker, even when padded, are not counted, which leaves "a" and
  // "b".
  EXPECT_EQ(cmd::countMeaningfulShellOutputLines("a\n\n ...[truncated] \nb"), 2u);
}

} // namespace
