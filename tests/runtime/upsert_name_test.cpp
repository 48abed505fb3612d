// The name argument of the declaration upserts: a Kotlin name in backticks may hold blanks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/runtime.h"
#include "support/temp_home.h"

namespace {

// Writes a Kotlin class whose method name, in backticks, holds two blanks, then upserts that
// method by the same name through the raw filesystem-action entry point. It checks that the body
// is replaced in place and that the class around it is kept.
TEST(UpsertName, AKotlinNameInBackticksHoldsItsBlanks) {
  testsupport::TempDir dir;
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  dir.write("ParserTest.kt", "class ParserTest {\n    fun `parses  an empty list`() {\n        "
                             "check(true)\n    }\n}\n");
  const std::string text = "fun `parses  an empty list`() {\n    check(false)\n}";
  // The name is passed unencoded between the path and the base64 text, so the verb's argument
  // split must take the whole backticked span, double blank included, as one name.
  auto done = cmd::executeFilesystemActionRaw("kotlin_fun_upsert_b64 ParserTest.kt `parses  an "
                                              "empty list` " +
                                                  base::base64Encode(text),
                                              root);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // The replacement's inner lines come out four spaces deeper than they were written, matching the
  // method's indentation inside the class.
  EXPECT_EQ(base::readFile(root / "ParserTest.kt").value_or(""),
            "class ParserTest {\n    fun `parses  an empty list`() {\n        check(false)\n    "
            "}\n}\n");
}

} // namespace
