/*
 * Checks how a shown name is folded and whether the folded form is acceptable. Folding and judging
 * are separate steps: folding always returns a string, which may be empty, and the judge returns
 * the first broken rule or nothing. The last test runs them in sequence, as the judge expects
 * folded input and refuses capitals.
 */
#include <gtest/gtest.h>

#include "substrate/names.hpp"

namespace tarnwick::hail::person::names_test {
namespace {

TEST(PublicName, Folding) {
    struct Case {
        const char* shown;
        const char* folded;
    };
    const Case cases[] = {
        {"  Ada.Lovelace  ", "adalovelace"},
        {"...", ""},
        {" \t...\n", ""},
        {" \t. .\n", " "},
        {"\xE2\x80\x83" "Ada" "\xC2\xA0", "ada"},              // em space and no-break space around
        {"\xE3\x80\x80" "A.b" "\xE2\x80\xA8", "ab"},            // ideographic space, line separator
        {".  Ada", "  ada"},                                    // trimmed before dots go
        {"Ada Lovelace", "ada lovelace"},                       // inner space stays
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                // capital I with dot above
        {"\xC3\x89MILE", "\xC3\xA9mile"},                       // accents stay
        {"STRASSE", "strasse"},
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},
        {"A-b_C9", "a-b_c9"},
        {"\xE2\x80\x8B" "ada", "\xE2\x80\x8B" "ada"},           // zero-width space is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(fold_name(c.shown), c.folded) << c.shown;
}

TEST(PublicName, Rules) {
    struct Case {
        std::string name;
        // Empty means the name is acceptable.
        std::optional<std::string> problem;
    };
    // The rules apply in a fixed order: empty, first letter, allowed characters, then length. So
    // "a-" is reported for its dash and not for being short, and an a with sixty dashes is not
    // called too long. Both limits are inclusive, at 4 and 50.
    const Case cases[] = {
        {"", "a name is needed"},
        {"abc", "at least four characters"},
        {"abcd", std::nullopt},
        {"a123", std::nullopt},
        {std::string(50, 'z'), std::nullopt},
        {std::string(51, 'z'), "at most fifty characters"},
        {"1abc", "a name starts with a letter"},
        {"Abcd", "a name starts with a letter"},
        {"aBcd", "letters and digits only"},
        {"ab cd", "letters and digits only"},
        {"ab-cd", "letters and digits only"},
        {"ab_cd", "letters and digits only"},
        {"\xC3\xA9mile", "a name starts with a letter"},
        {"caf\xC3\xA9", "letters and digits only"},
        {" ada", "a name starts with a letter"},
        {"1", "a name starts with a letter"},         // also too short: the first rule decides
        {"a-", "letters and digits only"},            // also too short
        {"a" + std::string(60, '-'), "letters and digits only"},
    };
    for (const auto& c : cases) EXPECT_EQ(name_problem(c.name), c.problem) << c.name;
}

TEST(PublicName, FoldThenJudge) {
    struct Case {
        const char* shown;
        std::optional<std::string> problem;
    };
    // " . . " folds to one space, which is not empty and so fails on its first character. "A.d.a"
    // has five characters as shown but folds to "ada", one too few.
    const Case cases[] = {
        {"  Ada.Lovelace ", std::nullopt},
        {" ... ", "a name is needed"},
        {" . . ", "a name starts with a letter"},
        {"...", "a name is needed"},
        {". Ada", "a name starts with a letter"},
        {"A.d.a", "at least four characters"},
        {"R2.D2.Unit", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(name_problem(fold_name(c.shown)), c.problem) << c.shown;
}

}  // namespace
}  // namespace tarnwick::hail::person::names_test
