/*
 * Checks the client side of the two-step password proof against stored vectors. Hex strings from
 * the JSON file become raw bytes, go through srp_answer, and the resulting A and M1 are turned
 * back into hex for comparison. The client secret is passed in rather than drawn at random, which
 * makes the results repeatable. The second test feeds server values that must end in an exception
 * instead of a proof.
 */
#include "telegram/password_proof.h"

#include "base/json.h"
#include "mtproto/tl/value.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

std::string unhex(const std::string& hex) {
    std::string out;
    // An odd last digit is dropped: "0aff1" gives the two bytes 0x0a and 0xff.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Reading the bytes as unsigned keeps both indexes in 0..15. As a signed char, 0xc7 would be
    // negative and c >> 4 would point before the table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

base::Json vectors() {
    std::ifstream in(std::string(ZENTRIK_SOURCE_DIR) + "/tests/telegram/vectors/srp.json");
    return base::Json::parse(in);
}

TEST(PasswordProof, KnownAnswers) {
    auto v = vectors();
    const auto& own = v["own_full_exchange"];
    const auto& in = own["inputs"];
    auto mine = telegram::srp_answer(in["password_utf8"].get<std::string>(), unhex(in["salt1"]), unhex(in["salt2"]),
                                     in["g"].get<int>(), unhex(in["p"]), unhex(own["server_srp_B"]),
                                     unhex(in["client_a"]));
    EXPECT_EQ(hex(mine.A), own["expected"]["A"].get<std::string>());
    EXPECT_EQ(hex(mine.M1), own["expected"]["M1"].get<std::string>());

    const auto& wrong = v["negative_wrong_password"];
    // A wrong password is no error at this stage. It still gives a well-formed proof, only with
    // another M1, and it is the server that has to refuse it.
    auto bad = telegram::srp_answer(wrong["password_utf8"].get<std::string>(), unhex(in["salt1"]),
                                    unhex(in["salt2"]), in["g"].get<int>(), unhex(in["p"]),
                                    unhex(own["server_srp_B"]), unhex(in["client_a"]));
    EXPECT_EQ(hex(bad.M1), wrong["M1"].get<std::string>());
    EXPECT_NE(bad.M1, mine.M1);

    const auto& gotd = v["third_party_crosscheck_gotd"];
    auto theirs = telegram::srp_answer(gotd["password_utf8"].get<std::string>(), unhex(gotd["salt1"]),
                                       unhex(gotd["salt2"]), gotd["g"].get<int>(), unhex(gotd["p"]),
                                       unhex(gotd["srp_B"]), unhex(gotd["client_a"]));
    EXPECT_EQ(hex(theirs.A), gotd["expected"]["A"].get<std::string>());
    EXPECT_EQ(hex(theirs.M1), gotd["expected"]["M1"].get<std::string>());
}

TEST(PasswordProof, RejectsBadServerValues) {
    auto v = vectors();
    const auto& in = v["own_full_exchange"]["inputs"];
    std::string p = unhex(in["p"]), B = unhex(v["own_full_exchange"]["server_srp_B"]);
    std::string a = unhex(in["client_a"]);
    std::string s1 = unhex(in["salt1"]), s2 = unhex(in["salt2"]);
    std::string not_prime = p;
    // Flipping bit 1 keeps the length and the lowest bit, so an odd p stays odd and neither a size
    // check nor a parity check can catch the change.
    not_prime.back() = static_cast<char>(not_prime.back() ^ 2);
    struct Case {
        const char* name;
        int g;
        std::string p, B;
    };
    // B equal to p is zero modulo p, and the zero B has a full 256 bytes, so a plain length check
    // is not enough for these two. In the last case B is cut to 128 bytes together with p.
    const Case cases[] = {
        {"B equal to p", 3, p, p},
        {"B zero", 3, p, std::string(256, '\0')},
        {"B too short", 3, p, B.substr(0, 200)},
        {"p not prime", 3, not_prime, B},
        {"g outside 2..7", 11, p, B},
        {"p too small", 3, p.substr(0, 128), B.substr(0, 128)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(telegram::srp_answer("pw", s1, s2, c.g, c.p, c.B, a), std::runtime_error);
    }

    // An account whose password uses an unknown algorithm.
    auto params = mtproto::tl::make(
        "account.password",
        {{"current_algo", mtproto::tl::make("passwordKdfAlgoUnknown")},
         {"srp_B", B},
         {"srp_id", std::int64_t{5}},
         {"new_algo", mtproto::tl::make("passwordKdfAlgoUnknown")},
         {"new_secure_algo", mtproto::tl::make("securePasswordKdfAlgoUnknown")},
         {"secure_random", std::string(8, 'r')}});
    EXPECT_THROW(telegram::password_check_srp(params, "pw"), std::runtime_error);
}

}  // namespace
