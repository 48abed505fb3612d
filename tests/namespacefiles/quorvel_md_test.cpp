/*
 * Checks the Markdown that RenderQuorvelMD builds from a project UUID and organization rules
 * against fixture files read from the source tree. It also pins the exact text around the rules
 * section and the project_uuid line, including the case where the UUID is empty.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "namespacefiles/quorvel_md.h"
#include "support/paths.h"

using namespacefiles::QuorvelMDParams;
using namespacefiles::RenderQuorvelMD;

namespace {
std::string fixture(const std::string& name) {
  std::ifstream in(testsupport::sourceDir() + "/tests/fixtures/namespacefiles/" + name,
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
} // namespace

TEST(RenderQuorvelMD, WithoutOrganizationRulesMatchesFixture) {
  // With empty rules the UUID does not appear in the output, so the plain fixture fits any UUID.
  const std::string text = RenderQuorvelMD({"proj-123", ""});
  EXPECT_EQ(text, fixture("quorvel_md_plain.md"));
  EXPECT_FALSE(base::contains(text, "proj-123"));
  EXPECT_TRUE(base::contains(text, "snapshot of project context.\n\n## Operating Rules\n"));
}

TEST(RenderQuorvelMD, WithOrganizationRulesMatchesFixture) {
  // Rules without a final newline: the next heading starts on the following line.
  const std::string text =
      RenderQuorvelMD({"proj-123", "1. Never commit secrets.\n2. Review every <change> & merge."});
  EXPECT_EQ(text, fixture("quorvel_md_org.md"));
}

TEST(RenderQuorvelMD, EmptyProjectUUIDLeavesEmptyQuotes) {
  const std::string text = RenderQuorvelMD({"", "rule\n"});
  EXPECT_TRUE(base::contains(text, "rule\n\n### Query Organization Rules\n"));
  EXPECT_TRUE(base::contains(text, "\n- project_uuid: \"\"\n"));
}
