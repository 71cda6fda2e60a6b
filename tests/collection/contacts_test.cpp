// Contact extraction from description texts and the pseudo id of a username.
#include <gtest/gtest.h>

#include "collection/description_contacts.h"

using collection::extract_contacts;
using collection::username_to_id;

TEST(DescriptionContacts, ExtractsUsernamesAsThePatternDefinesThem) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"bot removed", "Запись: @sample_coach, реклама @sample_ads_bot", {"sample_coach"}},
        {"bot in any letter case", "@Helper_BOT и @realperson", {"realperson"}},
        {"four characters are too few", "@abcd и @abcde", {"abcde"}},
        {"must start with a Latin letter", "@1abcde @_abcde @Абвгде", {}},
        // Issue #24: the domain of an address was stored as the lead "gmail".
        {"an e-mail address is no mention", "пишите на hello@gmail.com или @real_coach", {"real_coach"}},
        {"nor one with dots, dashes or a plus", "a.b-c+tag@yandex.ru first_last@mailbox.org", {}},
        {"a mention after punctuation still counts",
         "(@coach_anna),@coach_oleg",
         {"coach_anna", "coach_oleg"}},
        {"exact duplicates once, case variants kept",
         "@Sample_Coach @sample_coach @sample_coach",
         {"Sample_Coach", "sample_coach"}},
        {"stops at the first other character", "@coach_anna!@coach_oleg.", {"coach_anna", "coach_oleg"}},
        {"no at sign", "просто текст", {}},
        {"at sign at the end", "почта@", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_contacts(c.text), c.expected);
    }
}

// Each hex digit carries 4 bits, so 15 digits give a 60-bit number that always fits a signed
// 64-bit id.
TEST(DescriptionContacts, PseudoIdIsTheFirst15HexDigitsOfTheLowerCasedDigest) {
    // int(sha256(b"sample_coach").hexdigest()[:15], 16)
    EXPECT_EQ(username_to_id("sample_coach"), 550733977596520080);
    // Lower-casing happens before hashing, so case variants share one id although extraction keeps
    // them as separate names.
    EXPECT_EQ(username_to_id("Sample_Coach"), 550733977596520080);
    EXPECT_LT(username_to_id("zzzzzzzzzzzzzzzzzz"), std::int64_t{1} << 60);
    EXPECT_NE(username_to_id("sample_coach2"), username_to_id("sample_coach"));
}
