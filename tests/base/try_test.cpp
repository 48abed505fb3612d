#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"

namespace {

base::Result<int> parsePositive(int v) {
  if (v <= 0)
    return base::fail("not positive");
  return v;
}

base::Result<int> doubled(int v) {
  TRY_ASSIGN(int x, parsePositive(v));
  return 2 * x;
}

base::Result<int> doubledWrapped(int v) {
  TRY_ASSIGN_WRAP(auto x, "reading value", parsePositive(v));
  TRY_ASSIGN(x, parsePositive(x + 1)); // plain assignment form
  return 2 * x;
}

base::Result<void> check(int v) {
  TRY(parsePositive(v));
  TRY_WRAP("second check", parsePositive(v - 1));
  return {};
}

// TRY as the whole body of an if that has an else.
base::Result<int> branch(bool first, int v) {
  if (first)
    TRY(parsePositive(v));
  else
    TRY_WRAP("other branch", parsePositive(v));
  return v;
}

} // namespace

TEST(Try, PropagatesValuesAndErrors) {
  EXPECT_EQ(doubled(3).value(), 6);
  EXPECT_EQ(doubled(0).error().message(), "not positive");
  EXPECT_EQ(doubledWrapped(3).value(), 8);
  EXPECT_EQ(doubledWrapped(-1).error().message(), "reading value: not positive");
  EXPECT_TRUE(check(2).has_value());
  EXPECT_EQ(check(0).error().message(), "not positive");
  EXPECT_EQ(check(1).error().message(), "second check: not positive");
  EXPECT_EQ(branch(true, 0).error().message(), "not positive");
  EXPECT_EQ(branch(false, 0).error().message(), "other branch: not positive");
  EXPECT_EQ(branch(false, 4).value(), 4);
}

TEST(Try, AccountDirIsUnderHome) {
  auto home = base::homeDir();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(base::accountDir().value(), *home / ".quorvel");
}
