/*
 * Exercises base error wrapping, the cancellable context and FakeClock. A wrapped error joins its
 * texts with ": ", still matches its sentinel under is() and still carries its status through
 * findStatus. A cancelled parent ends a child's sleep with "context canceled", and a deadline ends
 * one with "context deadline exceeded".
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

using namespace std::chrono_literals;

TEST(Error, WrapKeepsIdentityAndText) {
  const base::Error sentinel = base::Error::sentinel("quorvel forbidden");
  base::Error api("API error (status 403): nope", sentinel, 403);
  base::Error wrapped = base::wrap("request failed", api);
  EXPECT_EQ(wrapped.message(), "request failed: API error (status 403): nope");
  EXPECT_TRUE(base::is(wrapped, sentinel));
  // Same text as the sentinel but a distinct error, so is() is false: matching goes by identity,
  // not by message.
  EXPECT_FALSE(base::is(base::Error("quorvel forbidden"), sentinel));
  auto st = base::findStatus(wrapped);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status(), 403);
  EXPECT_FALSE(base::findStatus(base::Error("plain")));
}

TEST(Context, CancelPropagatesToChildren) {
  auto parent = base::withCancel(base::Context::background());
  auto child = base::withTimeout(parent, 1h);
  EXPECT_FALSE(child.done());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    parent.cancel();
  });
  // The child's own timeout is an hour, so only the parent's cancel after about 20 ms can end this
  // 10 s sleep early.
  auto err = child.sleep(10s);
  t.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(*err, base::ErrCanceled()));
  EXPECT_EQ(err->message(), "context canceled");
  EXPECT_FALSE(base::Context::background().done());
}

TEST(Context, DeadlineEndsSleep) {
  auto ctx = base::withTimeout(base::Context::background(), 30ms);
  auto start = std::chrono::steady_clock::now();
  auto err = ctx.sleep(10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A sleep that finishes before the deadline returns no error.
  EXPECT_FALSE(base::withTimeout(base::Context::background(), 1h).sleep(1ms));
}

TEST(FakeClock, SleepAdvances) {
  base::FakeClock c;
  auto t0 = c.now();
  c.sleep(250ms);
  c.advance(1s);
  // now() moves by both sleep and advance (250 ms + 1 s = 1250 ms), while slept() counts only the
  // 250 ms slept.
  EXPECT_EQ(c.now() - t0, 1250ms);
  EXPECT_EQ(c.slept(), 250ms);
}
