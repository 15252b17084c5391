/*
 * Checks that echoed_input returns short texts unchanged and cuts longer ones at the limit without
 * splitting a UTF-8 character.
 */
#include "echoed_input.h"

#include <gtest/gtest.h>

namespace lumra {
namespace {

TEST(EchoedInput, LongInputsAreCutBeforeACharacter) {
    const std::string fits(kEchoedInputChars, 'a');
    const std::string euro = "\xE2\x82\xAC";  // three bytes of UTF-8
    struct Case {
        std::string input;
        std::string expected;
    };
    // With 255 letters before the euro sign its bytes lie at 255 to 257, so the cut steps back
    // from 256 to 255. With 253 letters they end at 255, and the whole sign is kept.
    const Case cases[] = {
        {"", ""},
        {"nvme0", "nvme0"},
        {fits, fits},
        {fits + "b", fits + "..."},
        {std::string(3 << 20, 'x'), std::string(kEchoedInputChars, 'x') + "..."},
        // A character across the cut is left out whole.
        {std::string(kEchoedInputChars - 1, 'a') + euro,
         std::string(kEchoedInputChars - 1, 'a') + "..."},
        {std::string(kEchoedInputChars - 2, 'a') + euro + "z",
         std::string(kEchoedInputChars - 2, 'a') + "..."},
        {std::string(kEchoedInputChars - 3, 'a') + euro + "z",
         std::string(kEchoedInputChars - 3, 'a') + euro + "..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(echoed_input(c.input), c.expected) << c.input.substr(0, 300);
}

}  // namespace
}  // namespace lumra
