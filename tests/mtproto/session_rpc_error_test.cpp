/*
 * Checks how an RPC error name is split into a base name and a number, and how that number is
 * offered as a wait or as a target DC. It also checks that the error can be caught through the
 * library's base class.
 */
#include "mtproto/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(RpcError, ParsesWaitsAndMigrations) {
    struct Case {
        std::string name;
        int code;
        std::optional<int> wait;
        std::optional<int> dc;
        // True for migrations that change the home DC. FILE_MIGRATE_3 gives DC 3 but leaves home
        // alone.
        bool home;
        std::string base;
    };
    // The suffix is cut from the base name when it consists of digits. 99999999999 does, so the
    // base becomes FLOOD_WAIT, but it does not fit an int and yields no wait. 4A is not a number,
    // so that name stays whole.
    const Case cases[] = {
        {"FLOOD_WAIT_7", 420, 7, std::nullopt, false, "FLOOD_WAIT"},
        {"FLOOD_PREMIUM_WAIT_30", 420, 30, std::nullopt, false, "FLOOD_PREMIUM_WAIT"},
        {"SLOWMODE_WAIT_120", 420, 120, std::nullopt, false, "SLOWMODE_WAIT"},
        {"PHONE_MIGRATE_4", 303, std::nullopt, 4, true, "PHONE_MIGRATE"},
        {"USER_MIGRATE_2", 303, std::nullopt, 2, true, "USER_MIGRATE"},
        {"NETWORK_MIGRATE_5", 303, std::nullopt, 5, true, "NETWORK_MIGRATE"},
        {"FILE_MIGRATE_3", 303, std::nullopt, 3, false, "FILE_MIGRATE"},
        {"CHANNEL_PRIVATE", 406, std::nullopt, std::nullopt, false, "CHANNEL_PRIVATE"},
        // A name that only looks parametrised must not yield a number.
        {"FLOOD_WAIT_", 420, std::nullopt, std::nullopt, false, "FLOOD_WAIT_"},
        {"FLOOD_WAIT_X", 420, std::nullopt, std::nullopt, false, "FLOOD_WAIT_X"},
        {"FLOOD_WAIT_99999999999", 420, std::nullopt, std::nullopt, false, "FLOOD_WAIT"},
        {"PHONE_MIGRATE_4A", 303, std::nullopt, std::nullopt, false, "PHONE_MIGRATE_4A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mtproto::RpcError e(c.code, c.name);
        EXPECT_EQ(e.name(), c.name);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.wait_seconds(), c.wait);
        EXPECT_EQ(e.migrate_dc(), c.dc);
        EXPECT_EQ(e.moves_home_dc(), c.home);
        EXPECT_EQ(e.base_name(), c.base);
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos);
    }
}

TEST(RpcError, CaughtAsLibraryError) {
    try {
        throw mtproto::RpcError(420, "FLOOD_WAIT_7");
    } catch (const mtproto::Error& e) {
        // A dynamic_cast to a reference throws std::bad_cast if the object is not an RpcError, so
        // a sliced exception would fail the test.
        EXPECT_EQ(dynamic_cast<const mtproto::RpcError&>(e).wait(), std::chrono::seconds(7));
    }
    mtproto::TransportError t(-404);
    EXPECT_EQ(t.code(), -404);
}

}  // namespace
