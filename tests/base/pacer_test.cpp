// The demo's faster pace: only towards a sandbox on loopback.
#include <gtest/gtest.h>

#include "base/pacer.h"

TEST(DemoSpeed, OnlyForASandboxOnLoopback) {
    using base::demo_speed_from;
    struct Case {
        std::optional<std::string> speed, dcs;
        double expected;
    };
    const Case cases[] = {
        {std::nullopt, "1=127.0.0.1:4001", 1.0},
        {"20", "1=127.0.0.1:4001,2=127.0.0.1:4002", 20.0},
        {"8", "2=localhost:4002", 8.0},
        {"20", std::nullopt, 1.0},                             // production DCs
        {"20", "1=127.0.0.1:4001,2=149.154.167.50:443", 1.0},  // one DC outside
        {"20", "1=10.0.0.5:4001", 1.0},                        //
        {"20", "", 1.0},                                       //
        {"fast", "1=127.0.0.1:4001", 1.0},                     // not a number
        {"0.5", "1=127.0.0.1:4001", 1.0},                      // never slower than real time
        {"1e9", "1=127.0.0.1:4001", 1.0},                      // absurd
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed.value_or("-") + " / " + c.dcs.value_or("-"));
        EXPECT_DOUBLE_EQ(demo_speed_from(c.speed, c.dcs), c.expected);
    }
}
