// SPDX-License-Identifier: GPL-2.0-or-later
// What the history reads of a flash request: the payload's groups and package, the
// MBIM helper's answer to a fastboot request, and the firmware version's text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "firmware_version.h"
#include "flash_history.h"

namespace {

using quil::FlashKind;
using quil::FlashOutcome;
using Groups = std::vector<std::pair<std::string, std::string>>;

// The package expected whenever a payload names none, and always on the EDL road.
constexpr const char *kDefaultPackage = "/opt/quillon/quil_fw_pkg/FwPackage/";

// Each case gives quil_history_request a road and a raw payload, then checks the group pairs in
// payload order and the package. In the first case the path field picks the package and does not
// appear among the groups.
TEST(HistoryRequest, GroupsAndPackageOfEitherRoad) {
    struct Case {
        FlashKind road;
        const char *payload;
        Groups groups;
        std::string package;
    };
    const std::vector<Case> cases = {
        {FlashKind::fastboot,
         "path:/srv/fw/;ap:A1;md:M1;dev:default_X;oem:O1;op:P1",
         {{"ap", "A1"}, {"md", "M1"}, {"dev", "default_X"}, {"oem", "O1"}, {"op", "P1"}},
         "/srv/fw/"},
        {FlashKind::fastboot, "md:M3", {{"md", "M3"}}, kDefaultPackage},
        // Fields that are no group, empty fields, a value holding ':' kept whole, a
        // control character written out.
        {FlashKind::fastboot,
         ";;xap:1;md:M:1;op:\x01x;path",
         {{"md", "M:1"}, {"op", "\\x01x"}},
         kDefaultPackage},
        {FlashKind::edl, "ap:A1;md:M1", {{"ap", "A1"}, {"md", "M1"}}, kDefaultPackage},
        // The EDL road has no package of its own choice.
        {FlashKind::edl, "path:/tmp/;ap:A1", {{"ap", "A1"}}, kDefaultPackage},
        {FlashKind::edl, "", {}, kDefaultPackage},
    };
    for (const Case &c : cases) {
        // SCOPED_TRACE adds the payload to any failure, so the failing case among the six is
        // named.
        SCOPED_TRACE(c.payload);
        HistoryRequest request = quil_history_request(c.road, c.payload);
        EXPECT_EQ(request.groups, c.groups);
        EXPECT_EQ(request.package, c.package);
    }
}

TEST(HistoryRequest, FastbootAnswers) {
    // A zero rtcode with this text gives no outcome, so the record is not ended; every case in the
    // loop below uses rtcode 1.
    EXPECT_EQ(quil_history_fastboot_answer(0, "fastboot_flashing"), std::nullopt);
    struct Case {
        int32_t rtcode;
        const char *text;
        FlashOutcome outcome;
        const char *reason;
    };
    // With rtcode 1 the answer text picks the case: a refusal message becomes the reason
    // unchanged, fastboot_switch_port and an empty answer count as failures, ERROR counts as a
    // refusal, and any other text falls back to a failure that names the rtcode.
    const std::vector<Case> cases = {
        {1, "fastboot flash refused: on battery at 20 %, connect AC power", FlashOutcome::refused,
         "fastboot flash refused: on battery at 20 %, connect AC power"},
        {1, "fastboot_switch_port", FlashOutcome::failed,
         "the module did not show up in its bootloader (fastboot_switch_port)"},
        {1, "ERROR", FlashOutcome::refused,
         "quil-helper-mbim answered ERROR (a fastboot flash under way, no module at work, or "
         "stopping)"},
        {1, "", FlashOutcome::failed, "no answer from quil-helper-mbim in time"},
        {1, "md:M1", FlashOutcome::failed, "the request did not reach quil-helper-mbim (rtcode 1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto ended = quil_history_fastboot_answer(c.rtcode, c.text);
        // ASSERT ends this case before an empty optional would be dereferenced below.
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->first, c.outcome);
        EXPECT_EQ(ended->second, c.reason);
    }
}

TEST(FirmwareText, CutAndMadePrintable) {
    EXPECT_EQ(quil_firmware_text("KT300.1.2.3.4_20261201"), "KT300.1.2.3.4_20261201");
    // Spaces, CR and LF are trimmed from both ends; inner text is kept.
    EXPECT_EQ(quil_firmware_text("\r\n KT300.1 \r\n"), "KT300.1");
    // The control byte 0x1b comes back as the four characters \x1b; the printable bytes after it
    // are kept.
    EXPECT_EQ(quil_firmware_text("KT\x1b[2J"), "KT\\x1b[2J");
    EXPECT_EQ(quil_firmware_text(" \r\n"), "");
    // Text is capped at 128 bytes: 300 bytes of 'x' come back as 128.
    EXPECT_EQ(quil_firmware_text(std::string(300, 'x')).size(), 128u);
    // Not cut inside a character of two bytes.
    std::string accents;
    for (int i = 0; i < 100; ++i)
        accents += "\xc3\xa9";
    // "x" plus 100 two-byte pairs is 201 bytes. The pairs start at odd offsets, so the pair at
    // offset 127 would end at byte 128, past the cap. It is dropped whole, which leaves 127 bytes.
    EXPECT_EQ(quil_firmware_text("x" + accents).size(), 127u);
}

}  // namespace
