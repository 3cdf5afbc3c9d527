// The count of failed sign-ins per client address, with the time given by the test.

#include "web/auth/SignInThrottle.h"

#include <gtest/gtest.h>

#include <string>

namespace marlox {
namespace {

TEST(SignInThrottleTest, WaitGrowsFromTheFifthFailureUpToAMinute) {
    SignInThrottle throttle;
    const int64_t t = 1000;
    // Each failure with new credentials at the same second; the wait it leaves.
    const int64_t expected[] = {0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 60, 60};
    int64_t now = t;
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i + 1);
        throttle.Failed("10.0.0.1", 100 + i, now);
        EXPECT_EQ(throttle.RetryAfter("10.0.0.1", now), expected[i]);
        // The next attempt comes once the wait is over.
        now += expected[i];
        EXPECT_EQ(throttle.RetryAfter("10.0.0.1", now), 0);
    }
}

TEST(SignInThrottleTest, OtherClientsAreNeverSlowed) {
    SignInThrottle throttle;
    for (uint64_t i = 0; i < 8; ++i)
        throttle.Failed("10.0.0.1", i, 50);
    EXPECT_GT(throttle.RetryAfter("10.0.0.1", 50), 0);
    EXPECT_EQ(throttle.RetryAfter("10.0.0.2", 50), 0);
    EXPECT_EQ(throttle.RetryAfter("", 50), 0);
}

TEST(SignInThrottleTest, RepeatedCredentialsCountOnce) {
    SignInThrottle throttle;
    // A browser sending an outdated password with each of its requests.
    for (int i = 0; i < 50; ++i)
        throttle.Failed("10.0.0.1", 7, 10 + i / 10);
    EXPECT_EQ(throttle.RetryAfter("10.0.0.1", 15), 0);
    // Four other attempts make five distinct failures.
    for (uint64_t i = 0; i < 4; ++i)
        throttle.Failed("10.0.0.1", 20 + i, 20);
    EXPECT_EQ(throttle.RetryAfter("10.0.0.1", 20), 1);
}

TEST(SignInThrottleTest, AQuietMinuteClearsTheCount) {
    SignInThrottle throttle;
    for (uint64_t i = 0; i < 4; ++i)
        throttle.Failed("10.0.0.1", i, 100);
    // 59 seconds later the count goes on ...
    throttle.Failed("10.0.0.1", 10, 159);
    EXPECT_EQ(throttle.RetryAfter("10.0.0.1", 159), 1);
    // ... less than a minute after the end of that wait it still goes on ...
    throttle.Failed("10.0.0.1", 11, 219);
    EXPECT_EQ(throttle.RetryAfter("10.0.0.1", 219), 2);
    // ... and a full minute after the end of the last wait it starts again.
    for (uint64_t i = 0; i < 4; ++i)
        throttle.Failed("10.0.0.1", 20 + i, 281);
    EXPECT_EQ(throttle.RetryAfter("10.0.0.1", 281), 0);
    throttle.Failed("10.0.0.1", 30, 281);
    EXPECT_EQ(throttle.RetryAfter("10.0.0.1", 281), 1);
}

TEST(SignInThrottleTest, TableStaysWithinItsBound) {
    SignInThrottle throttle(4);
    // A client that is waiting survives a flood of other addresses; idle records go first.
    for (uint64_t i = 0; i < 6; ++i)
        throttle.Failed("waiting", i, 1000);
    ASSERT_EQ(throttle.RetryAfter("waiting", 1000), 2);
    for (int i = 0; i < 3; ++i)
        throttle.Failed("old" + std::to_string(i), 1, 900);
    for (int i = 0; i < 100; ++i) {
        throttle.Failed("new" + std::to_string(i), 1, 1001);
        EXPECT_LE(throttle.ClientCount(), 4u);
    }
    EXPECT_EQ(throttle.RetryAfter("waiting", 1001), 1);
    // The newest of the flood is still counted.
    for (uint64_t i = 2; i < 6; ++i)
        throttle.Failed("new99", i, 1001);
    EXPECT_EQ(throttle.RetryAfter("new99", 1001), 1);
}

}  // namespace
}  // namespace marlox
