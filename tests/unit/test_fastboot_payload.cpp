// SPDX-License-Identifier: GPL-2.0-or-later
// The pure rules of a fastboot flash: the payload analysis with its refusals, and the
// plan of steps (partitions, images, percentages, flush and pause rules).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <optional>
#include <string>
#include <vector>

#include "fastboot_payload.h"
#include "fastboot_preflight.h"

namespace {

// Checks a fastboot flash payload in two stages: quil_program_payload_analysis splits a
// semicolon-separated payload into a payload_analysis record or a PayloadVerdict refusal, and
// quil_fastboot_plan_steps turns an accepted record into an ordered list of partition flashes with
// image paths, progress percentages, and flush and pause rules. The parameterised Analysis suite
// compares the record's fields or the refusal for each payload. The Plan tests compare whole step
// lists. The Preflight test builds a real package tree under a temporary directory and checks
// which missing, linked or writable entry quil_fastboot_preflight reports. kRoot is the flash path
// a record keeps when the payload has no path field.
const std::string kRoot(FASTBOOT_DEFAULT_FLASHPATH);

// Analysis ---------------------------------------------------------------------------

struct Expect {
    // The defaults mirror an analysis of a payload without that field: flash path kRoot, empty
    // versions and paths, and zero counts.
    std::string flashpath = kRoot;
    std::string ap{}, modem{}, dev{}, oem{}, op{};
    // Even when oem or op is absent, an accepted record holds the bare prefixes OEM_OTA_ and
    // OP_OTA_, so every accepted row below spells them out; dev_path stays empty without a dev
    // field.
    std::string dev_path{}, oem_path{}, op_path{};
    // One count per field kind, in the order of counts() below; a field named twice counts twice.
    std::array<int32_t, PAYLOAD_FIELD_KINDS> counts{};
    // Set to 1 when the dev value begins with default_, as in the default device pack row.
    int32_t default_devpack = 0;
    // Fields that named no group, kept verbatim, e.g. "version:1".
    std::vector<std::string> unmatched{};
};

// One row of the table: a description that is also printed as the parameter's name, the payload,
// the verdict it must get, and for some accepted payloads the whole record.
struct AnalysisCase {
    const char *what;
    std::string payload;
    PayloadVerdict verdict;
    std::optional<Expect> expect;  // checked when the verdict is ok
};

// gtest calls this to print the parameter in failure messages, so a failing row shows its
// description instead of the raw bytes of the struct.
void PrintTo(const AnalysisCase &c, std::ostream *os) {
    *os << c.what;
}

class Analysis : public ::testing::TestWithParam<AnalysisCase> {};

// The verdict is checked for every row, the record only where the row carries an Expect, so
// refused rows and the length-limit rows check the verdict alone.
TEST_P(Analysis, GivesTheExpectedRecord) {
    const AnalysisCase &c = GetParam();
    payload_analysis got;
    // On a mismatch, the message prints the text of the verdict the analysis actually gave, by
    // running it again on the same payload.
    EXPECT_EQ(quil_program_payload_analysis(c.payload, got), c.verdict)
        << c.what << ": "
        << quil_payload_verdict_text(quil_program_payload_analysis(c.payload, got));
    if (!c.expect)
        return;
    const Expect &e = *c.expect;
    EXPECT_EQ(got.flashpath, e.flashpath) << c.what;
    EXPECT_EQ(got.ap_ver, e.ap) << c.what;
    EXPECT_EQ(got.modem_ver, e.modem) << c.what;
    EXPECT_EQ(got.dev_ver, e.dev) << c.what;
    EXPECT_EQ(got.oem_ver, e.oem) << c.what;
    EXPECT_EQ(got.op_ver, e.op) << c.what;
    EXPECT_EQ(got.dev_ver_path, e.dev_path) << c.what;
    EXPECT_EQ(got.oem_ver_path, e.oem_path) << c.what;
    EXPECT_EQ(got.op_ver_path, e.op_path) << c.what;
    // counts is compared as a whole array, so a stray count in any kind fails the row.
    EXPECT_EQ(got.counts, e.counts) << c.what;
    EXPECT_EQ(got.default_devpack, e.default_devpack) << c.what;
    EXPECT_EQ(got.unmatched_fields, e.unmatched) << c.what;
}

// Counts in the order path, ap, md, dev, oem, op.
std::array<int32_t, PAYLOAD_FIELD_KINDS> counts(int32_t path, int32_t ap, int32_t md, int32_t dev,
                                                int32_t oem, int32_t op) {
    return {path, ap, md, dev, oem, op};
}

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Payloads the analysis accepts. A key counts wherever it appears in a field, and the value is
// everything after the first colon ("top:T1:x" gives op "T1:x"). A later duplicate overwrites an
// earlier one, and empty fields between semicolons vanish. The lengths 63 (field), 255 (path
// field) and 511 (payload) are accepted. "dev:X1_map" contains "ap" as well as "dev" and is taken
// as the AP group with value X1_map.
INSTANTIATE_TEST_SUITE_P(
    Accepted, Analysis,
    ::testing::
        Values(
            AnalysisCase{"three groups, default package", "ap:A1;md:M1;op:P1", PayloadVerdict::ok,
                         Expect{.ap = "A1",
                                .modem = "M1",
                                .op = "P1",
                                .oem_path = "OEM_OTA_",
                                .op_path = "OP_OTA_P1",
                                .counts = counts(0, 1, 1, 0, 0, 1)}},
            AnalysisCase{"flash path with its colons kept", "path:/data/fw:v2/;md:M1",
                         PayloadVerdict::ok,
                         Expect{.flashpath = "/data/fw:v2/",
                                .modem = "M1",
                                .oem_path = "OEM_OTA_",
                                .op_path = "OP_OTA_",
                                .counts = counts(1, 0, 1, 0, 0, 0)}},
            AnalysisCase{"default device pack", "dev:default_X1", PayloadVerdict::ok,
                         Expect{.dev = "default_X1",
                                .dev_path = "OEM_OTA_X1",
                                .oem_path = "OEM_OTA_",
                                .op_path = "OP_OTA_",
                                .counts = counts(0, 0, 0, 1, 0, 0),
                                .default_devpack = 1}},
            AnalysisCase{
                "device pack of its own",
                "dev:X1",
                PayloadVerdict::ok,
                Expect{
                    .dev =
                        "X1",
                    .dev_path =
                        "X1",
                    .oem_path =
                        "OEM_OTA_",
                    .op_path = "OP_OTA_",
                    .counts = counts(0, 0, 0, 1, 0, 0)}},
            AnalysisCase{"all five groups", "path:/fw/;ap:A;md:M;dev:D;oem:O;op:P",
                         PayloadVerdict::ok,
                         Expect{
                             .flashpath = "/fw/",
                             .ap = "A",
                             .modem = "M",
                             .dev = "D",
                             .oem = "O",
                             .op = "P",
                             .dev_path = "D",
                             .oem_path = "OEM_OTA_O",
                             .op_path = "OP_OTA_P",
                             .counts = counts(1, 1, 1, 1, 1, 1)}},
            AnalysisCase{"a field twice: counted twice, the later value wins", "md:M1;md:M2",
                         PayloadVerdict::ok,
                         Expect{
                             .modem = "M2",
                             .oem_path =
                                 "OEM_OTA_",
                             .op_path = "OP_OTA_",
                             .counts = counts(0, 0, 2, 0, 0, 0)}},
            AnalysisCase{"empty fields between separators do not count",
                         ";;md:M1;;", PayloadVerdict::ok,
                         Expect{
                             .modem = "M1",
                             .oem_path =
                                 "OEM_OTA_",
                             .op_path = "OP_OTA_",
                             .counts = counts(0, 0, 1, 0, 0, 0)}},
            AnalysisCase{"\"ap\" anywhere in a field makes it the AP group", "dev:X1_map",
                         PayloadVerdict::ok,
                         Expect{
                             .ap = "X1_map",
                             .oem_path =
                                 "OEM_OTA_",
                             .op_path = "OP_OTA_",
                             .counts = counts(0, 1, 0, 0, 0, 0)}},
            AnalysisCase{
                "a key is found anywhere in the field, value after the first colon", "top:T1:x",
                PayloadVerdict::ok,
                Expect{.op = "T1:x",
                       .oem_path = "OEM_OTA_",
                       .op_path = "OP_OTA_T1:x",
                       .counts = counts(0, 0, 0, 0, 0, 1)}},
            AnalysisCase{"a field naming nothing is skipped", "version:1;md:M1", PayloadVerdict::ok,
                         Expect{
                             .modem = "M1",
                             .oem_path =
                                 "OEM_OTA_",
                             .op_path = "OP_OTA_",
                             .counts = counts(0, 0, 1, 0, 0, 0),
                             .unmatched = {"version:1"}}},
            // Harmless once no shell sees them: passed on literally, as one argument.
            AnalysisCase{"shell text is an ordinary value", "md:M1 $(touch /run/x) `id` |&>'\"",
                         PayloadVerdict::ok,
                         Expect{
                             .modem = "M1 $(touch /run/x) `id` |&>'\"",
                             .oem_path =
                                 "OEM_OTA_",
                             .op_path = "OP_OTA_",
                             .counts = counts(0, 0, 1, 0, 0, 0)}},
            AnalysisCase{"bytes above 0x7f are no control characters", "md:M\xc3\xa9",
                         PayloadVerdict::ok,
                         Expect{
                             .modem = "M\xc3\xa9",
                             .oem_path =
                                 "OEM_OTA_",
                             .op_path = "OP_OTA_",
                             .counts = counts(0, 0, 1, 0, 0, 0)}},
            AnalysisCase{"a field of 63 characters", "md:" + repeat('M', 60),
                         PayloadVerdict::ok, std::nullopt},
            AnalysisCase{"a flash path field of 255 characters",
                         "path:/" + repeat('p', 248) + "/;md:M", PayloadVerdict::ok, std::nullopt},
            AnalysisCase{
                "a payload of 511 bytes",
                [] {
                    // Builds exactly 511 bytes: 85 copies of "md:M1;" make 510 bytes, since an
                    // 86th copy would reach 516, and one x fills the last byte; that trailing x is
                    // a field naming no group.
                    std::string p;
                    while (p.size() + 6 <= 511)
                        p += "md:M1;";
                    return p + repeat('x', 511 - p.size());
                }(),
                PayloadVerdict::ok, std::nullopt}));

// Payloads the analysis refuses, one rule per row. The limits sit one past the accepted ones: 512
// bytes, a 64-character field, a 256-character path field. Newline, carriage return, tab, NUL,
// 0x01 and DEL are refused even in a field that names no group. A lone path field names no group,
// and a dev value of default or default_ counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Refused, Analysis,
    ::testing::Values(
        AnalysisCase{"empty payload", "", PayloadVerdict::no_group, std::nullopt},
        AnalysisCase{"only separators", ";;;", PayloadVerdict::no_group, std::nullopt},
        AnalysisCase{"no field names a group", "version:1;foo:bar", PayloadVerdict::no_group,
                     std::nullopt},
        AnalysisCase{"only a flash path", "path:/fw/", PayloadVerdict::no_group, std::nullopt},
        AnalysisCase{"payload of 512 bytes", "md:M1;" + repeat('x', 506),
                     PayloadVerdict::payload_too_long, std::nullopt},
        AnalysisCase{"field of 64 characters", "md:" + repeat('M', 61),
                     PayloadVerdict::field_too_long, std::nullopt},
        AnalysisCase{"flash path field of 256 characters", "path:/" + repeat('p', 249) + "/;md:M",
                     PayloadVerdict::field_too_long, std::nullopt},
        AnalysisCase{"newline", "md:M1\n", PayloadVerdict::illegal_character, std::nullopt},
        AnalysisCase{"carriage return", "md:M1\r;op:P1", PayloadVerdict::illegal_character,
                     std::nullopt},
        AnalysisCase{"tab", "md:M\t1", PayloadVerdict::illegal_character, std::nullopt},
        AnalysisCase{"DEL", "md:M\x7f", PayloadVerdict::illegal_character, std::nullopt},
        AnalysisCase{"NUL inside", std::string("md:M1\0;op:P1", 12),
                     PayloadVerdict::illegal_character, std::nullopt},
        AnalysisCase{"control character in a skipped field", "x\x01y;md:M1",
                     PayloadVerdict::illegal_character, std::nullopt},
        AnalysisCase{"parent directory in a group value", "md:../M1",
                     PayloadVerdict::parent_reference, std::nullopt},
        AnalysisCase{"parent directory at the end", "ap:A1/..", PayloadVerdict::parent_reference,
                     std::nullopt},
        AnalysisCase{"parent directory in the flash path", "path:/opt/../etc/;md:M1",
                     PayloadVerdict::parent_reference, std::nullopt},
        AnalysisCase{"empty value", "md:", PayloadVerdict::empty_value, std::nullopt},
        AnalysisCase{"no colon", "md", PayloadVerdict::empty_value, std::nullopt},
        AnalysisCase{"empty flash path", "path:;md:M1", PayloadVerdict::empty_value, std::nullopt},
        AnalysisCase{"default device pack naming nothing", "dev:default",
                     PayloadVerdict::empty_value, std::nullopt},
        AnalysisCase{"default device pack with nothing after _", "dev:default_",
                     PayloadVerdict::empty_value, std::nullopt},
        AnalysisCase{"relative flash path", "path:fw/;md:M1", PayloadVerdict::path_not_absolute,
                     std::nullopt},
        AnalysisCase{"flash path without its trailing slash", "path:/fw;md:M1",
                     PayloadVerdict::path_not_directory, std::nullopt}));

// Planner ----------------------------------------------------------------------------

struct PlannedStep {
    // A comparable copy of the fields of one planned step, so whole plans can be checked with
    // EXPECT_EQ and printed on failure.
    std::string partition;
    std::string image_path;
    int percentage;
    StepFlush flush;
    StepPause pause;

    // The defaulted comparison compares every member in declaration order.
    bool operator==(const PlannedStep &) const = default;
};

// Lets gtest print a mismatching step as {partition, image, percentage, flush, pause}.
std::ostream &operator<<(std::ostream &os, const PlannedStep &s) {
    return os << "{" << s.partition << ", " << s.image_path << ", " << s.percentage << ", "
              << (s.flush == StepFlush::before ? "before" : "after_success") << ", "
              << (s.pause == StepPause::always ? "always" : "after_success") << "}";
}

// Analyses the payload, expecting ok, and copies each planned step. EXPECT_EQ is used because
// gtest's ASSERT macros need a function returning void.
std::vector<PlannedStep> plan(const std::string &payload) {
    payload_analysis analysis;
    EXPECT_EQ(quil_program_payload_analysis(payload, analysis), PayloadVerdict::ok) << payload;
    std::vector<PlannedStep> out;
    for (const auto &s : quil_fastboot_plan_steps(analysis))
        out.push_back({s.partition, s.image_path, s.percentage, s.flush, s.pause});
    return out;
}

// Short names for the rule columns. AP is the flush rule of the five AP-group steps, which flush
// after success, and BEFORE is the flush rule of the modem and pack steps. ON_OK and ALWAYS are
// pause rules; in these plans ALWAYS appears only on the three pack partitions.
constexpr auto AP = StepFlush::after_success;
constexpr auto BEFORE = StepFlush::before;
constexpr auto ON_OK = StepPause::after_success;
constexpr auto ALWAYS = StepPause::always;

// Extracts the percentage column so the progress arithmetic can be checked alone.
std::vector<int> percentages(const std::vector<PlannedStep> &steps) {
    std::vector<int> out;
    for (const auto &s : steps)
        out.push_back(s.percentage);
    return out;
}

// Seven steps: five for the AP group, one modem and one operator pack. The increment is 99 / 7 =
// 14 in integer division, so step i reports 14 × i, ending at 98 rather than 100.
TEST(Plan, ThreeGroupsGiveSevenStepsAtFourteenPerCent) {
    std::vector<PlannedStep> expected = {
        {"aboot", kRoot + "A1/appsboot.mbn", 14, AP, ON_OK},
        {"boot", kRoot + "A1/sdxnightjar-boot.img", 28, AP, ON_OK},
        {"system", kRoot + "A1/sdxnightjar-sysfs.ubi", 42, AP, ON_OK},
        {"userdata", kRoot + "A1/sdxnightjar-usrfs.ubi", 56, AP, ON_OK},
        {"sbl", kRoot + "basic_update_img/sbl1.mbn", 70, AP, ON_OK},
        {"modem", kRoot + "M1/NON-HLOS.ubi", 84, BEFORE, ON_OK},
        {"operatorpack", kRoot + "OP_OTA_P1/operatorpack.ubi", 98, BEFORE, ALWAYS},
    };
    EXPECT_EQ(plan("ap:A1;md:M1;op:P1"), expected);
}

// A single step takes the whole increment, 99 / 1 = 99.
TEST(Plan, OnlyTheModemIsOneStepAtNinetyNine) {
    std::vector<PlannedStep> expected = {{"modem", kRoot + "M1/NON-HLOS.ubi", 99, BEFORE, ON_OK}};
    EXPECT_EQ(plan("md:M1"), expected);
}

// The AP group alone gives 99 / 5 = 19 per step; its last step is sbl, whose image lies in
// basic_update_img under the flash path rather than under A1.
TEST(Plan, OnlyTheApGroupIsFiveSteps) {
    auto steps = plan("ap:A1");
    EXPECT_EQ(percentages(steps), (std::vector<int>{19, 38, 57, 76, 95}));
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps.back().partition, "sbl");
}

// Nine steps at 99 / 9 = 11 each reach exactly 99. The steps follow the fixed order ap, modem,
// devicepack, oempack, operatorpack, and every path is built on the path field's /fw/ instead of
// kRoot.
TEST(Plan, AllFiveGroupsInTheirOrder) {
    std::vector<PlannedStep> expected = {
        {"aboot", "/fw/A/appsboot.mbn", 11, AP, ON_OK},
        {"boot", "/fw/A/sdxnightjar-boot.img", 22, AP, ON_OK},
        {"system", "/fw/A/sdxnightjar-sysfs.ubi", 33, AP, ON_OK},
        {"userdata", "/fw/A/sdxnightjar-usrfs.ubi", 44, AP, ON_OK},
        {"sbl", "/fw/basic_update_img/sbl1.mbn", 55, AP, ON_OK},
        {"modem", "/fw/M/NON-HLOS.ubi", 66, BEFORE, ON_OK},
        {"devicepack", "/fw/DEV_OTA_PACKAGE/D/devicepack.ubi", 77, BEFORE, ALWAYS},
        {"oempack", "/fw/OEM_OTA_O/oempack.ubi", 88, BEFORE, ALWAYS},
        {"operatorpack", "/fw/OP_OTA_P/operatorpack.ubi", 99, BEFORE, ALWAYS},
    };
    // The order of the fields in the payload does not matter.
    EXPECT_EQ(plan("op:P;oem:O;dev:D;md:M;ap:A;path:/fw/"), expected);
}

// A dev value of default_X1 flashes the devicepack image from OEM_OTA_X1, the directory also named
// by dev_path.
TEST(Plan, DevicePackDefaultComesFromItsOemDirectory) {
    std::vector<PlannedStep> expected = {
        {"devicepack", kRoot + "OEM_OTA_X1/devicepack.ubi", 99, BEFORE, ALWAYS}};
    EXPECT_EQ(plan("dev:default_X1"), expected);
}

// Any other dev value names a directory under DEV_OTA_PACKAGE.
TEST(Plan, DevicePackOfItsOwnComesFromTheDevicePackages) {
    std::vector<PlannedStep> expected = {
        {"devicepack", kRoot + "DEV_OTA_PACKAGE/X1/devicepack.ubi", 99, BEFORE, ALWAYS}};
    EXPECT_EQ(plan("dev:X1"), expected);
}

// Two md fields count twice in the analysis but give one modem step, which uses the later value
// M2.
TEST(Plan, AGroupNamedTwiceIsFlashedOnce) {
    auto steps = plan("md:M1;md:M2");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].image_path, kRoot + "M2/NON-HLOS.ubi");
}

// With n steps, the increment is 99 / n truncated and step i reports i × increment: 2 steps give
// 49 and 98, 3 give 33, 66 and 99, 6 give 16 up to 96, and 8 give 12 up to 96.
TEST(Plan, IncrementIsNinetyNineDividedByTheStepCount) {
    EXPECT_EQ(percentages(plan("md:M;op:P")), (std::vector<int>{49, 98}));
    EXPECT_EQ(percentages(plan("md:M;oem:O;op:P")), (std::vector<int>{33, 66, 99}));
    EXPECT_EQ(percentages(plan("ap:A;md:M")), (std::vector<int>{16, 32, 48, 64, 80, 96}));
    EXPECT_EQ(percentages(plan("ap:A;md:M;dev:D;oem:O")),
              (std::vector<int>{12, 24, 36, 48, 60, 72, 84, 96}));
}

// Shell syntax in values ends up verbatim inside the directory part of a single image path.
TEST(Plan, ShellTextStaysInsideOneImagePath) {
    auto steps = plan("md:M1 $(touch /run/x);op:P`id`");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].image_path, kRoot + "M1 $(touch /run/x)/NON-HLOS.ubi");
    EXPECT_EQ(steps[1].image_path, kRoot + "OP_OTA_P`id`/operatorpack.ubi");
}

// A record refused with no_group plans no step, so planning from it yields nothing to flash.
TEST(Plan, NoGroupNoSteps) {
    payload_analysis analysis;
    EXPECT_EQ(quil_program_payload_analysis("path:/fw/", analysis), PayloadVerdict::no_group);
    EXPECT_TRUE(quil_fastboot_plan_steps(analysis).empty());
}

// The checks before the module is touched, on a package given by the flash path field.
TEST(Preflight, EveryImageOfTheNamedGroupsIsThereAndRootsAlone) {
    // Skipped unless root, because the files made here are owned by the running user and the
    // checks refuse entries that are not root's.
    if (geteuid() != 0)
        GTEST_SKIP() << "the package must be root's";
    std::string made = (std::filesystem::temp_directory_path() / "test_fastboot.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in made's buffer, so made then holds the name of the created
    // directory.
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    namespace fs = std::filesystem;
    const fs::path root = made;
    const std::string pkg = made + "/";
    // A power directory that does not exist, so the power check raises no refusal and only the
    // payload and the package are judged.
    const std::string no_power = made + "/none";
    payload_analysis all;
    ASSERT_EQ(quil_program_payload_analysis(
                  "path:" + pkg + ";ap:A1;md:M1;dev:default_X1;oem:O1;op:P1", all),
              PayloadVerdict::ok);
    // Creates every image the full plan names, with 0755 directories so that no group or other
    // write bit trips the checks.
    for (const FastbootStep &step : quil_fastboot_plan_steps(all)) {
        fs::path image = step.image_path;
        fs::create_directories(image.parent_path());
        fs::permissions(image.parent_path(), fs::perms(0755));
        std::ofstream(image) << "image";
    }
    // An empty string means the preflight found nothing to refuse.
    auto refusal = [&](const std::string &payload) {
        return quil_fastboot_preflight(payload, no_power.c_str()).value_or("");
    };
    const std::string all_groups = "path:" + pkg + ";ap:A1;md:M1;dev:default_X1;oem:O1;op:P1";
    EXPECT_EQ(refusal(all_groups), "");
    // Only what the named groups need: M2 does not exist, and the modem is not named.
    EXPECT_EQ(refusal("path:" + pkg + ";op:P1"), "");
    // The missing version directory is reported, not the image file inside it.
    EXPECT_EQ(refusal("path:" + pkg + ";md:M2"), pkg + "M2 missing");
    // Removing sbl1.mbn fails a payload with ap, while one naming only md still passes, because
    // sbl belongs to the AP group.
    fs::remove(root / "basic_update_img" / "sbl1.mbn");
    EXPECT_EQ(refusal(all_groups), pkg + "basic_update_img/sbl1.mbn missing");
    EXPECT_EQ(refusal("path:" + pkg + ";md:M1"), "");
    // A link is refused where a file is expected, even when it points to a real image of the
    // package.
    fs::create_symlink(root / "M1" / "NON-HLOS.ubi", root / "basic_update_img" / "sbl1.mbn");
    EXPECT_EQ(refusal(all_groups), pkg + "basic_update_img/sbl1.mbn is a symbolic link");
    fs::remove(root / "basic_update_img" / "sbl1.mbn");
    // Restores sbl1.mbn as a regular file before the next check.
    std::ofstream(root / "basic_update_img" / "sbl1.mbn") << "image";
    // OEM_OTA_X1 is checked because dev:default_X1 takes its device pack from there.
    fs::permissions(root / "OEM_OTA_X1", fs::perms(0777));
    EXPECT_EQ(refusal(all_groups), pkg + "OEM_OTA_X1 is writable by group or others");
    fs::permissions(root / "OEM_OTA_X1", fs::perms(0755));
    // A ".." value is refused by the payload analysis, with a message that names no path.
    EXPECT_EQ(refusal("path:" + pkg + ";md:M1;op:.."), "\"..\" in a value");
    // The payload first, then the package, then the power.
    fs::create_directories(root / "power" / "BAT0");
    std::ofstream(root / "power" / "BAT0" / "type") << "Battery\n";
    std::ofstream(root / "power" / "BAT0" / "capacity") << "20\n";
    // With the package complete, a battery at 20 % and no AC supply give the only refusal.
    EXPECT_EQ(quil_fastboot_preflight(all_groups, (made + "/power").c_str()).value_or(""),
              "on battery at 20 %, connect AC power");
    // With both a missing directory and a low battery, the refusal returned is the package's.
    EXPECT_EQ(
        quil_fastboot_preflight("path:" + pkg + ";md:M9", (made + "/power").c_str()).value_or(""),
        pkg + "M9 missing");
    fs::remove_all(root);
}

}  // namespace
