// SPDX-License-Identifier: GPL-2.0-or-later
// The D-Bus helper's pure rules: which sendMesg len is honoured, how a response
// payload is made fit for a D-Bus string, and which reset GPIO a SKU text selects.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "gpio_reset.h"
#include "request_payload.h"

namespace {

struct LenCase {
    int32_t len;
    std::size_t payload_size;
    bool valid;
};

TEST(RequestLen, Table) {
    const LenCase cases[] = {
        {0, 0, true},          {3, 3, true},
        {2, 3, true},          {-1, 3, false},
        {4, 3, false},         {2023, 2023, true},
        {2023, 5000, true},    {2024, 2024, false},
        {INT32_MIN, 0, false}, {INT32_MAX, 5000, false},
    };
    for (const LenCase &c : cases)
        EXPECT_EQ(quil_request_len_valid(c.len, c.payload_size), c.valid)
            << "len " << c.len << " payload " << c.payload_size;
}

// A request larger than a record is refused whole, whatever its len says: a payload of
// a megabyte with len 0 too.
TEST(RequestBound, Table) {
    const LenCase cases[] = {
        {0, 0, true},     {2023, 2023, true},    {0, 2023, true},
        {0, 2024, false}, {0, 1 << 20, false},   {2024, 2024, false},
        {2024, 0, false}, {INT32_MAX, 0, false}, {-1, 3, true},  // len checked later
    };
    for (const LenCase &c : cases)
        EXPECT_EQ(quil_request_within_bound(c.len, c.payload_size), c.valid)
            << "len " << c.len << " payload " << c.payload_size;
}

struct TextCase {
    std::string_view payload;
    std::string expected;
    bool repaired;
};

TEST(ReplyPayloadText, Table) {
    using namespace std::string_view_literals;
    const TextCase cases[] = {
        {"ERROR"sv, "ERROR", false},
        {""sv, "", false},
        {"ab\0cd"sv, "ab", false},  // a D-Bus string ends at the first NUL
        {"caf\xc3\xa9"sv, "caf\xc3\xa9", false},
        {"bad\xff"sv, "bad\xef\xbf\xbd", true},
        {"\xc3"sv, "\xef\xbf\xbd", true},  // a sequence cut at the end
        {"a\xff\0\xff"sv, "a\xef\xbf\xbd", true},
    };
    for (const TextCase &c : cases) {
        bool repaired = !c.repaired;
        EXPECT_EQ(quil_reply_payload_text(c.payload, &repaired), c.expected);
        EXPECT_EQ(repaired, c.repaired);
    }
}

struct SkuCase {
    std::string_view text;
    int32_t gpio;
};

TEST(SkuidGpio, Table) {
    const SkuCase cases[] = {
        {"0CBD\n", 883},
        {"0C97", 596},
        {"0CC0", 0},
        {"0CB2", 717},
        {"0C0B", 595},
        {"ZZZZ", -1},
        {"", -1},
        // Two ids in one text: the one that comes first in the table wins.
        {"0CBD 0CB2", 717},
    };
    for (const SkuCase &c : cases)
        EXPECT_EQ(quil_skuid_gpio_lookup(c.text), c.gpio) << c.text;
}

TEST(SkuidGpio, IdOfTheAttribute) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"0CBD", "0CBD"},
        {"  0CBD", "0CBD"},
        {"0CBD extra words", "0CBD"},
        {"\t0CB2\tx", "0CB2"},
        {"", ""},
        {"   ", ""},
        // At most 32 bytes, whatever the firmware holds.
        {std::string_view("0123456789012345678901234567890123456789"),
         "01234567890123456789012345678901"},
    };
    for (const auto &[text, id] : cases)
        EXPECT_EQ(quil_skuid_of(text), id) << text;
}

}  // namespace
