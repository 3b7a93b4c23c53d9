// SPDX-License-Identifier: GPL-2.0-or-later
// Hardware as data: the key files' rows and warnings, the directories and their trust,
// the merge with the built-in tables, the reset line through a gpiochip, the settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gpio_reset.h"
#include "hardware_files.h"
#include "hardware_tables.h"
#include "helper_settings.h"
#include "sysfs_tree.h"

namespace {

namespace fs = std::filesystem;
using quil_test::SysTree;

// True when exactly one warning holds every one of `parts`.
bool warned(const std::vector<std::string> &warnings, std::vector<std::string> parts) {
    // Counts the warnings that contain every part. Requiring exactly one match catches both a
    // missing warning and a repeated one.
    int found = 0;
    for (const std::string &warning : warnings) {
        bool all = true;
        for (const std::string &part : parts)
            all = all && warning.find(part) != std::string::npos;
        found += all;
    }
    return found == 1;
}

// One file holds two USB module rows, one PCI row and two SKU rows, each group introduced by a
// [Module id] or [Sku id] line.
TEST(HardwareFile, ModulesAndSkus) {
    HardwareRows rows = quil_parse_hardware_file("/x/10-acme.conf", R"(
# a maker's modules
[Module 3f1e:0a20]
Name=KT310-WW-00
MbimPort=cdc-wdm
AtPort=ttyUSB1
Mode=normal

[Module pci:0d40:1e2d:5e87]
Name=KT510-WW-00
AtPort=wwan0at0

[Module 3f1e:f0f0]
Name=KT310 boot
Mode=bootloader

[Sku 0CD1]
ResetLine=INTC1055:00:123

[Sku 0CD2]
ResetGpio=650
)");
    EXPECT_TRUE(rows.warnings.empty()) << rows.warnings.front();
    ASSERT_EQ(rows.modules.size(), 3u);
    // Rows keep the file's order, and each row records the path of the file it came from.
    const ModuleRow &usb = rows.modules[0];
    EXPECT_EQ(usb.key(), "3f1e:0a20");
    EXPECT_EQ(usb.name, "KT310-WW-00");
    EXPECT_EQ(usb.mbim_port, "cdc-wdm");
    EXPECT_EQ(usb.at_port, "ttyUSB1");
    EXPECT_EQ(usb.mode, ModuleMode::normal);
    EXPECT_EQ(usb.source, "/x/10-acme.conf");
    const ModuleRow &pci = rows.modules[1];
    EXPECT_EQ(pci.bus, BUS_PCIE);
    // A PCI key keeps its "pci:" prefix and three parts, and a port that is not given stays empty.
    EXPECT_EQ(pci.key(), "pci:0d40:1e2d:5e87");
    EXPECT_EQ(pci.mbim_port, "");
    EXPECT_EQ(rows.modules[2].mode, ModuleMode::bootloader);
    ASSERT_EQ(rows.skus.size(), 2u);
    EXPECT_EQ(rows.skus[0].sku, "0CD1");
    // ResetLine splits at its last colon: "INTC1055:00:123" gives the chip label "INTC1055:00" and
    // line offset 123.
    EXPECT_EQ(rows.skus[0].chip_label, "INTC1055:00");
    EXPECT_EQ(rows.skus[0].line_offset, 123u);
    // A ResetLine row leaves gpio empty, while a ResetGpio row holds its number directly.
    EXPECT_FALSE(rows.skus[0].gpio);
    EXPECT_EQ(rows.skus[1].gpio, 650);
}

// A bad row: its warning names the file, the group and the key; the good row beside it
// is served.
struct BadCase {
    const char *name;
    std::string group;  // the bad row's group line, with its keys
    // Substrings the single warning must hold, besides the file name and "row ignored" that the
    // test adds.
    std::vector<std::string> warning;
};

class BadRows : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadRows, OneWarningTheRestServed) {
    // The bad group sits between a good module row and a good SKU row. This shows that a rejected
    // row takes neither neighbour with it.
    std::string text = "[Module 4a7d:9000]\nName=Good\nAtPort=ttyUSB2\n\n" + GetParam().group +
                       "\n[Sku 0AAA]\nResetGpio=7\n";
    HardwareRows rows = quil_parse_hardware_file("/x/50-bad.conf", text);
    std::vector<std::string> parts = GetParam().warning;
    parts.push_back("hardware file /x/50-bad.conf");
    parts.push_back("row ignored");
    EXPECT_EQ(rows.warnings.size(), 1u);
    EXPECT_TRUE(warned(rows.warnings, parts)) << (rows.warnings.empty() ? "" : rows.warnings[0]);
    ASSERT_EQ(rows.modules.size(), 1u);
    EXPECT_EQ(rows.modules[0].name, "Good");
    ASSERT_EQ(rows.skus.size(), 1u);
    EXPECT_EQ(rows.skus[0].gpio, 7);
}

// Each case is named after its name field in the test output. The rejected cases are: upper-case
// hex, a three-digit product id, a PCI id without its class, an unknown key, no Name, a Mode the
// parser does not accept, an AtPort holding '/', a group word other than Module or Sku, a SKU with
// both reset keys or neither, a negative gpio, a ResetLine with no offset, and a SKU id with a
// space.
INSTANTIATE_TEST_SUITE_P(
    Rows, BadRows,
    ::testing::Values(
        BadCase{"upper_case_id", "[Module 3F1E:0A20]\nName=X\n", {"group [Module 3F1E:0A20]"}},
        BadCase{"short_id", "[Module 3f1e:a20]\nName=X\n", {"group [Module 3f1e:a20]", "bad"}},
        BadCase{"pci_without_class", "[Module pci:1e2d:5e87]\nName=X\n", {"bad module id"}},
        BadCase{"unknown_key",
                "[Module 3f1e:0a21]\nName=X\nSpeed=fast\n",
                {"group [Module 3f1e:0a21]", "key Speed", "unknown key"}},
        BadCase{"no_name", "[Module 3f1e:0a22]\nAtPort=ttyUSB1\n", {"key Name"}},
        BadCase{"bad_mode", "[Module 3f1e:0a23]\nName=X\nMode=sleeping\n", {"key Mode"}},
        BadCase{"port_with_slash", "[Module 3f1e:0a24]\nName=X\nAtPort=../ttyS0\n", {"key AtPort"}},
        BadCase{"unknown_group", "[Modem 3f1e:0a25]\nName=X\n", {"group [Modem 3f1e:0a25]"}},
        BadCase{"sku_both_lines",
                "[Sku 0CE1]\nResetLine=chip:1\nResetGpio=4\n",
                {"group [Sku 0CE1]", "key ResetGpio"}},
        BadCase{"sku_no_line", "[Sku 0CE2]\n", {"key ResetLine"}},
        BadCase{"sku_bad_gpio", "[Sku 0CE3]\nResetGpio=-5\n", {"key ResetGpio"}},
        BadCase{"sku_line_without_offset", "[Sku 0CE4]\nResetLine=INTC1055\n", {"key ResetLine"}},
        BadCase{"sku_bad_id", "[Sku 0C E5]\nResetGpio=4\n", {"group [Sku 0C E5]"}}),
    [](const ::testing::TestParamInfo<BadCase> &info) { return std::string(info.param.name); });

// A group line missing its ']' makes the file unparsable, so it is dropped whole with one warning
// rather than row by row.
TEST(HardwareFile, UnparsableFileIsIgnoredWhole) {
    HardwareRows rows = quil_parse_hardware_file("/x/60.conf", "[Module 3f1e:0a20\nName=X\n");
    ASSERT_EQ(rows.warnings.size(), 1u);
    EXPECT_NE(rows.warnings[0].find("hardware file /x/60.conf cannot be parsed"),
              std::string::npos);
    EXPECT_TRUE(rows.modules.empty());
    // "[Sku A]" is 7 bytes, then a NUL and 'x', 9 in all. The explicit length keeps the NUL in the
    // string, and that alone makes the file unparsable.
    EXPECT_EQ(quil_parse_hardware_file("/x/61.conf", std::string("[Sku A]\0x", 9)).warnings.size(),
              1u);
}

TEST(HardwareFile, MergeReplacesBuiltinRowsAndPutsNewOnesFirst) {
    Catalogue builtin = quil_builtin_modules();
    HardwareRows rows = quil_parse_hardware_file("/f.conf", R"(
[Module 3f1e:0a20]
Name=First
[Module 3f1e:0a13]
Name=Replaced
AtPort=ttyUSB3
[Module pci:0d40:*:5e86]
Name=KT500 again
AtPort=wwan0at1
[Module 3f1e:0a20]
Name=Second
)");
    ASSERT_TRUE(rows.warnings.empty());
    Catalogue merged = quil_merge_modules(builtin, rows.modules);
    // Only 0a20 adds a row: its two rows collapse into one, while 0a13 and the pci wildcard row
    // replace built-in rows.
    ASSERT_EQ(merged.size(), builtin.size() + 1);
    EXPECT_EQ(merged[0].name, "Second");  // the later row of a key wins
    EXPECT_EQ(merged[0].source, "/f.conf");
    // New rows go first and replaced rows keep their built-in place. The built-in 0a12 moves to
    // index 1, the replaced 0a13 follows it, and the wildcard pci row takes the built-in's last
    // place.
    EXPECT_EQ(merged[1].key(), "3f1e:0a12");
    EXPECT_EQ(merged[2].name, "Replaced");
    EXPECT_EQ(merged[2].at_port, "ttyUSB3");
    EXPECT_EQ(merged.back().name, "KT500 again");

    // SkuRow fields in order: sku, gpio, chip label, line offset, source. 0CBD replaces its
    // built-in row, and the new 0ZZZ goes first.
    std::vector<SkuRow> skus = quil_merge_skus(
        quil_builtin_skus(),
        {SkuRow{"0CBD", 12, "", 0, "/f.conf"}, SkuRow{"0ZZZ", 13, "", 0, "/f.conf"}});
    EXPECT_EQ(skus.front().sku, "0ZZZ");
    EXPECT_EQ(skus.size(), quil_builtin_skus().size() + 1);
}

// Two directories laid out in a temporary tree, as root installs them.
class Dirs : public SysTree {
  protected:
    fs::path vendor() const { return root_ / "usr-share"; }
    fs::path local() const { return root_ / "etc"; }
    // Makes the directory 0755 and the file 0644 by default, so each test changes one attribute to
    // make a file untrusted.
    void file(const fs::path &dir, const std::string &name, const std::string &text,
              fs::perms perms = fs::perms(0644)) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0755));
        write(dir / name, text);
        fs::permissions(dir / name, perms);
    }
    HardwareRows read() { return quil_read_hardware_files(vendor().string(), local().string()); }
};

TEST_F(Dirs, LocalFileReplacesTheVendorsAndNamesOrderTheRows) {
    // Files the test makes belong to the running user, and the reader refuses files not owned by
    // root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the files must belong to root";
    file(vendor(), "20-b.conf", "[Module 3f1e:0b00]\nName=Vendor B\n");
    file(vendor(), "10-a.conf", "[Module 3f1e:0a00]\nName=Vendor A\n");
    file(local(), "20-b.conf", "[Module 3f1e:0b00]\nName=Local B\n");
    // A name without .conf is skipped silently, with no warning.
    file(local(), "README", "not a .conf file");
    HardwareRows rows = read();
    EXPECT_TRUE(rows.warnings.empty()) << rows.warnings.front();
    ASSERT_EQ(rows.modules.size(), 2u);
    // Rows follow file-name order across both directories. The local 20-b takes the vendor's 20-b
    // place instead of adding a row.
    EXPECT_EQ(rows.modules[0].name, "Vendor A");
    EXPECT_EQ(rows.modules[1].name, "Local B");
    EXPECT_EQ(rows.modules[1].source, (local() / "20-b.conf").string());
}

TEST_F(Dirs, UntrustedFilesAreRefusedTheRestServed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the files must belong to root";
    file(local(), "10-good.conf", "[Module 3f1e:0a00]\nName=Good\n");
    // Mode 0666 leaves the file writable by others.
    file(local(), "20-open.conf", "[Module 3f1e:0b00]\nName=Open\n", fs::perms(0666));
    file(local(), "30-target", "[Module 3f1e:0c00]\nName=Linked\n");
    // A symbolic link whose name ends in .conf, pointing at a regular file that the reader ignores
    // for its name.
    fs::create_symlink("30-target", local() / "30-link.conf");
    file(local(), "40-user.conf", "[Module 3f1e:0d00]\nName=User\n");
    // Only root can give the file to uid 1; this shows that a root-owned directory does not vouch
    // for the file.
    ASSERT_EQ(::chown((local() / "40-user.conf").c_str(), 1, 1), 0);
    HardwareRows rows = read();
    ASSERT_EQ(rows.modules.size(), 1u);
    EXPECT_EQ(rows.modules[0].name, "Good");
    // Each refused file yields one warning, and the good file is still served.
    EXPECT_EQ(rows.warnings.size(), 3u);
    EXPECT_TRUE(warned(rows.warnings, {"20-open.conf", "writable by group or others"}));
    EXPECT_TRUE(warned(rows.warnings, {"30-link.conf", "refused"}));
    EXPECT_TRUE(warned(rows.warnings, {"40-user.conf", "not owned by root"}));
}

TEST_F(Dirs, MissingDirectoriesAreNoWarningAnOpenOneIsRefused) {
    // Runs before any file exists, so neither directory is present; it needs no root and gives no
    // warning.
    EXPECT_TRUE(read().warnings.empty());
    if (::geteuid() != 0)
        GTEST_SKIP() << "the files must belong to root";
    file(vendor(), "10.conf", "[Module 3f1e:0a00]\nName=A\n");
    // A directory open to all is refused as a whole, so the well-formed file inside is never read.
    fs::permissions(vendor(), fs::perms(0777));
    HardwareRows rows = read();
    EXPECT_TRUE(rows.modules.empty());
    EXPECT_TRUE(warned(rows.warnings, {"hardware directory", "refused"}));
}

class Chips : public SysTree {
  protected:
    // Writes the label, base and ngpio entries of a gpiochip under the fake sys tree, each ending
    // in a newline.
    void chip(const std::string &name, const std::string &label, int base, int lines) {
        fs::path dir = sys() / "class" / "gpio" / name;
        write(dir / "label", label + "\n");
        write(dir / "base", std::to_string(base) + "\n");
        write(dir / "ngpio", std::to_string(lines) + "\n");
    }
};

TEST_F(Chips, ResetLineIsTheChipsBasePlusItsOffset) {
    chip("gpiochip512", "INTC1055:00", 512, 360);
    chip("gpiochip900", "other", 900, 16);
    // The chip labelled INTC1055:00 has base 512, so offset 123 resolves to 512 + 123 = 635.
    EXPECT_EQ(quil_resolve_reset_line("INTC1055:00", 123, sys_root()), 635);
    // ngpio 360 means valid offsets run from 0 to 359, so offset 360 resolves to nothing.
    EXPECT_EQ(quil_resolve_reset_line("INTC1055:00", 360, sys_root()), std::nullopt);
    // No chip carries this label, so nothing resolves.
    EXPECT_EQ(quil_resolve_reset_line("INTC1055:01", 1, sys_root()), std::nullopt);
    EXPECT_EQ(quil_resolve_reset_line("other", 3, sys_root()), 903);

    // Installs rows that later lookups read. That state is shared, so the test ends by installing
    // an empty list.
    quil_reset_line_rows({SkuRow{"0CD1", std::nullopt, "INTC1055:00", 123, "/f.conf"},
                          SkuRow{"0CD2", std::nullopt, "missing", 1, "/f.conf"},
                          SkuRow{"0CBD", 17, "", 0, "/f.conf"}},
                         sys_root());
    EXPECT_EQ(quil_skuid_gpio_lookup("0CD1"), 635);
    EXPECT_EQ(quil_skuid_gpio_lookup("0CD2"), -1);  // never a GPIO from a bad row
    EXPECT_EQ(quil_skuid_gpio_lookup("0CBD"), 17);  // the file's row replaces the built-in
    EXPECT_EQ(quil_sku_row_for("0CBD")->source, "/f.conf");
    quil_reset_line_rows({}, sys_root());
    // An empty list brings back the built-in rows, where 0CBD maps to 883.
    EXPECT_EQ(quil_skuid_gpio_lookup("0CBD"), 883);
}

TEST(Settings, ValuesBoundsAndWarnings) {
    // Values are seconds. RecoveryGrace 0 is accepted here.
    HelperSettings good = quil_parse_settings(
        "/e/q.conf", "[Flash]\nStallTimeout=30\nRecoveryGrace=0\nReturnWait=3600\n");
    EXPECT_TRUE(good.warnings.empty());
    EXPECT_EQ(good.stall_timeout, std::chrono::seconds(30));
    EXPECT_EQ(good.recovery_grace, std::chrono::seconds(0));
    EXPECT_EQ(good.return_wait, std::chrono::seconds(3600));

    HelperSettings bad = quil_parse_settings(
        "/e/q.conf",
        "[Flash]\nStallTimeout=0\nRecoveryGrace=-1\nReturnWait=99999\nColour=red\n[Other]\nA=1\n");
    // Each rejected value leaves its optional empty, so the default applies. StallTimeout 0 is
    // rejected although RecoveryGrace 0 passed above, and -1 and 99999 fall outside the allowed
    // range.
    EXPECT_FALSE(bad.stall_timeout || bad.recovery_grace || bad.return_wait);
    // Five warnings: three rejected values, the unknown key, and the unknown group, whose own key
    // adds no further warning.
    EXPECT_EQ(bad.warnings.size(), 5u);
    EXPECT_TRUE(warned(bad.warnings, {"key StallTimeout", "the default is kept"}));
    EXPECT_TRUE(warned(bad.warnings, {"key Colour", "unknown key"}));
    EXPECT_TRUE(warned(bad.warnings, {"group [Other]"}));
    // A key before any group line gives one warning.
    EXPECT_EQ(quil_parse_settings("/e/q.conf", "StallTimeout=3").warnings.size(), 1u);
    // A settings file that does not exist is no error and gives no warning.
    EXPECT_TRUE(quil_read_settings("/nonexistent/quil-helper.conf").warnings.empty());
}

// The examples shipped for makers and administrators read as they say.
TEST(Examples, HardwareFileAndSettingsReadCleanly) {
    // The test needs QUIL_SOURCE_ROOT to point at a tree holding doc/examples.
    const char *root = std::getenv("QUIL_SOURCE_ROOT");
    ASSERT_NE(root, nullptr);
    auto text_of = [&](const char *name) {
        std::ifstream in(fs::path(root) / "doc" / "examples" / name);
        // Reads the whole file. A missing file reads as empty, and the row counts below then fail.
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    HardwareRows rows =
        quil_parse_hardware_file("60-acme-kt310.conf", text_of("60-acme-kt310.conf"));
    EXPECT_TRUE(rows.warnings.empty()) << rows.warnings.front();
    ASSERT_EQ(rows.modules.size(), 3u);
    EXPECT_EQ(rows.modules[0].key(), "3f1e:0a20");
    EXPECT_EQ(rows.modules[1].mode, ModuleMode::bootloader);
    EXPECT_EQ(rows.modules[2].key(), "pci:0d40:1e2d:5e87");
    ASSERT_EQ(rows.skus.size(), 2u);
    EXPECT_EQ(rows.skus[0].chip_label, "INTC1055:00");
    EXPECT_EQ(rows.skus[1].gpio, 883);
    HelperSettings settings = quil_parse_settings("quil-helper.conf", text_of("quil-helper.conf"));
    EXPECT_TRUE(settings.warnings.empty());
    // The example settings leave all three values unset.
    EXPECT_FALSE(settings.stall_timeout || settings.recovery_grace || settings.return_wait);
}

}  // namespace
