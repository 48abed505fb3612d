// A program started by a case, leaking on purpose: run by the leak shard's own check
// (scripts/leak_shard.sh --expect-leak), which passes only when its report of the leak is there.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/cli_runner.h"
#include "support/temp_home.h"

namespace {

TEST(ChildLeak, TheProgramRunsWithALibraryThatLeaks) {
  testsupport::TempHome home;
  testsupport::CliRunner cli(home);
  // The library loads before the sanitizer's runtime, which would refuse to start otherwise.
  const std::string options = testsupport::childAsanOptions().value_or("");
  cli.env("ASAN_OPTIONS", options + (options.empty() ? "" : ":") + "verify_asan_link_order=0");
  cli.env("LD_PRELOAD", QUORVEL_LEAKING_LIBRARY);
  const auto r = cli.run({"version"});
  // With the leak check on, the program ends with the sanitizer's status (1) and its report goes
  // to the leak shard's folder; without, it runs as always.
  if (options.find("detect_leaks=0") == std::string::npos) {
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  } else {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("quorvel"), std::string::npos) << r.out;
  }
}

} // namespace
