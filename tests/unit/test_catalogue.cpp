// SPDX-License-Identifier: GPL-2.0-or-later
// The module search, the port state and the USB id answer against made-up sysfs trees,
// and the reading of hostile attribute texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "module_catalogue.h"
#include "sysfs_attribute.h"
#include "sysfs_devices.h"
#include "sysfs_tree.h"

namespace {

using quil_test::SysTree;
namespace fs = std::filesystem;

// Id texts are written to the tree exactly as given, so cases can use "0x" prefixes and upper
// case.
struct Usb {
    const char *vendor;
    const char *product;
};
struct Pci {
    const char *klass;
    const char *vendor;
    const char *device;
};

class Tree : public SysTree {
  protected:
    // USB devices are named 1-1, 1-2 and so on in list order. PCI functions are named
    // 0000:00:00.0, 0000:01:00.0 and so on.
    void lay(const std::vector<Usb> &usb, const std::vector<Pci> &pci = {}) {
        int n = 1;
        for (const Usb &u : usb)
            SysTree::usb("1-" + std::to_string(n++), u.vendor, u.product);
        n = 0;
        for (const Pci &p : pci)
            SysTree::pci("0000:0" + std::to_string(n++) + ":00.0", p.klass, p.vendor, p.device);
    }
    // Returns the index of the winning row of the built-in catalogue, or nullopt when no module is
    // present.
    std::optional<std::size_t> search() { return quil_search_module(sys_root()); }
};

struct SearchCase {
    const char *name;
    std::vector<Usb> usb;
    std::vector<Pci> pci;
    std::optional<std::size_t> row;  // of the built-in catalogue
};

class SearchTable : public Tree, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTable, FindsTheRowThatWins) {
    lay(GetParam().usb, GetParam().pci);
    EXPECT_EQ(search(), GetParam().row);
}

// In row_order_wins the bus lists 0a14 (row 2) first, but row 0 wins, so catalogue order decides.
// In usb_beats_pcie the USB row 6 wins over the PCIe row 9, which would also match.
INSTANTIATE_TEST_SUITE_P(
    Rows, SearchTable,
    ::testing::Values(
        SearchCase{"nothing", {}, {}, std::nullopt},
        SearchCase{"root_hubs_and_a_mouse", {{"1d6b", "0002"}, {"046d", "c077"}}, {}, std::nullopt},
        SearchCase{"usb_first_row", {{"3f1e", "0a12"}}, {}, 0},
        SearchCase{"row_order_wins", {{"3f1e", "0a14"}, {"3f1e", "0a12"}}, {}, 0},
        SearchCase{"usb_third_row", {{"3f1e", "0a14"}}, {}, 2},
        SearchCase{"ids_with_0x_and_upper_case", {{"0x3F1E", "0A14"}}, {}, 2},
        SearchCase{"download_mode", {{"05c6", "9008"}}, {}, 7},
        SearchCase{"bootloader", {{"3f1e", "f00f"}}, {}, 8},
        SearchCase{"usb_beats_pcie", {{"4a7d", "8115"}}, {{"0x0d4000", "0x1eac", "0x5e86"}}, 6},
        SearchCase{"pcie_by_class_and_device", {}, {{"0x0d4000", "0x1eac", "0x5e86"}}, 9},
        SearchCase{"pcie_any_programming_interface", {}, {{"0x0d4001", "0x8086", "0x5e86"}}, 9},
        SearchCase{"pcie_other_class", {}, {{"0x028000", "0x1eac", "0x5e86"}}, std::nullopt},
        SearchCase{"pcie_other_device", {}, {{"0x0d4000", "0x1eac", "0x1001"}}, std::nullopt},
        // The ids of one row spread over two functions are no module.
        SearchCase{"pcie_class_and_id_on_two_functions",
                   {},
                   {{"0x0d4000", "0x1eac", "0x1001"}, {"0x020000", "0x8086", "0x5e86"}},
                   std::nullopt},
        // Ids are numbers: no text of a device description can make a module.
        SearchCase{"id_text_inside_a_longer_id", {{"13f1e", "0a12"}}, {}, std::nullopt}),
    [](const ::testing::TestParamInfo<SearchCase> &info) { return std::string(info.param.name); });

// Attribute texts a device could show, or a broken tree: each is left out, never
// mistaken for a module, and the rest is still read.
struct HostileCase {
    const char *name;
    std::string vendor;
};

class HostileTable : public Tree, public ::testing::WithParamInterface<HostileCase> {};

// The bad vendor text drops device 1-1. 1-2 (4a7d:8109) is still listed and found as row 3.
TEST_P(HostileTable, DeviceLeftOutOthersServed) {
    SysTree::usb("1-1", GetParam().vendor, "0a12");
    SysTree::usb("1-2", "4a7d", "8109");
    std::optional<std::vector<UsbDevice>> usb = quil_usb_devices(sys_root());
    ASSERT_TRUE(usb);
    ASSERT_EQ(usb->size(), 1u);
    EXPECT_EQ(usb->front().name, "1-2");
    // Row 3 is expected, not 0, so the hostile 3f1e-like text never matched row 0.
    EXPECT_EQ(search(), std::optional<std::size_t>(3));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HostileTable,
    ::testing::Values(HostileCase{"empty", ""}, HostileCase{"not_hex", "3f1g"},
                      HostileCase{"five_digits", "3f1e0"}, HostileCase{"sign", "-3f1"},
                      HostileCase{"blank_inside", "3f 1e"}, HostileCase{"only_0x", "0x"},
                      HostileCase{"nul_inside", std::string("3f1e\0junk", 9)},
                      HostileCase{"escape", "3f\x1b[2J1e"},
                      HostileCase{"very_long", std::string(100000, '3')}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

TEST_F(Tree, AttributeThatIsNoRegularFileIsLeftOut) {
    fs::path device = SysTree::usb("1-1", "3f1e", "0a12");
    fs::remove(sys() / device / "idVendor");
    // A directory named idVendor must make the device unreadable, not count as an empty id.
    fs::create_directory(sys() / device / "idVendor");
    EXPECT_EQ(search(), std::nullopt);
    fs::remove(sys() / device / "idVendor");
    // ASSERT stops the test if the FIFO cannot be made, so the search below never runs against a
    // missing attribute instead.
    ASSERT_EQ(::mkfifo((sys() / device / "idVendor").c_str(), 0600), 0);
    // A FIFO would block a reader that waits for a writer: it is never waited on.
    EXPECT_EQ(search(), std::nullopt);
}

// Without bus/usb, all three queries give nullopt rather than an empty result such as "noport".
TEST_F(Tree, UnreadableBusIsNoModuleAndNoPortState) {
    fs::remove_all(sys() / "bus" / "usb");
    EXPECT_EQ(search(), std::nullopt);
    EXPECT_EQ(quil_usb_devices(sys_root()), std::nullopt);
    EXPECT_EQ(quil_port_state(sys_root()), std::nullopt);
}

struct PortCase {
    const char *name;
    std::vector<Usb> usb;
    const char *expected;
};

class PortStateTable : public Tree, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortStateTable, ReportsTheMode) {
    lay(GetParam().usb);
    // Each state text ends with a newline; the device order in the cases shows which mode wins.
    EXPECT_EQ(quil_port_state(sys_root()), std::optional<std::string_view>(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    States, PortStateTable,
    ::testing::Values(
        PortCase{"normal", {{"1d6b", "0003"}, {"3f1e", "0a12"}}, "normalport\n"},
        PortCase{"normal_other_row", {{"4a7d", "8109"}}, "normalport\n"},
        PortCase{"flash_after_normal", {{"3f1e", "0a12"}, {"05c6", "9008"}}, "flashport\n"},
        PortCase{"flash_before_normal", {{"05c6", "9008"}, {"3f1e", "0a12"}}, "flashport\n"},
        // The first device of either mode decides.
        PortCase{"fastboot_then_flash", {{"3f1e", "f00f"}, {"05c6", "9008"}}, "fastbootport\n"},
        PortCase{"fastboot", {{"3f1e", "f00f"}}, "fastbootport\n"},
        PortCase{"unlisted_ids", {{"1d6b", "0002"}, {"8087", "0026"}}, "noport\n"},
        PortCase{"nothing", {}, "noport\n"}),
    [](const ::testing::TestParamInfo<PortCase> &info) { return std::string(info.param.name); });

TEST(Catalogue, BuiltinRows) {
    const Catalogue &rows = quil_builtin_catalogue();
    // Tests elsewhere use the rows by index (0, 7, 8, 9), so both the count and the order are
    // checked.
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0].key(), "3f1e:0a12");
    EXPECT_EQ(rows[0].at_port, "ttyUSB1");
    EXPECT_EQ(rows[0].mbim_port, "cdc-wdm");
    EXPECT_EQ(rows[7].name, "QC-EDL");
    EXPECT_EQ(rows[7].mode, ModuleMode::download);
    EXPECT_EQ(rows[8].name, "QC-FASTBOOT");
    EXPECT_EQ(rows[8].mode, ModuleMode::bootloader);
    EXPECT_EQ(rows[9].key(), "pci:0d40:*:5e86");
    EXPECT_EQ(rows[9].at_port, "wwan0at0");
    for (const ModuleRow &row : rows) {
        EXPECT_TRUE(row.bus == BUS_USB || row.bus == BUS_PCIE) << row.name;
        EXPECT_TRUE(row.source.empty()) << row.name;
        // Only a module at work has ports.
        if (row.mode != ModuleMode::normal) {
            EXPECT_TRUE(row.at_port.empty() && row.mbim_port.empty()) << row.name;
        }
    }
    // The key takes the form "pci:" class:vendor:device, using four lowercase hex digits each, for
    // example 0x1e2d becomes "1e2d". Row 9's key has '*' in place of the vendor.
    ModuleRow pci{"X", BUS_PCIE, 0x1e2d, 0x5e87, false, 0x0d40, "", "", ModuleMode::normal, ""};
    EXPECT_EQ(pci.key(), "pci:0d40:1e2d:5e87");
}

// digits is the most hex digits allowed after an optional "0x". "0x0d4000" fails with 4 allowed,
// and "123456789" fails even with 9, since it does not fit in 32 bits. Signs and trailing blanks
// are rejected.
TEST(SysfsAttribute, HexTexts) {
    struct {
        const char *text;
        std::size_t digits;
        std::optional<uint32_t> value;
    } const cases[] = {
        {"3f1e", 4, 0x3f1e},          {"0x3f1e", 4, 0x3f1e},          {"0X0A12", 4, 0x0a12},
        {"0x0d4000", 6, 0x0d4000},    {"0x0d4000", 4, std::nullopt},  {"", 4, std::nullopt},
        {"0x", 4, std::nullopt},      {"+3f1", 4, std::nullopt},      {"3f1e ", 4, std::nullopt},
        {"ffffffff", 8, 0xffffffffu}, {"123456789", 9, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quil::parse_hex(c.text, c.digits), c.value) << c.text;
}

// Only the first line is kept, without trailing blanks. A file longer than kAttributeMax, or a
// missing file, gives nullopt.
TEST_F(Tree, AttributeFirstLineWithoutTrailingBlanks) {
    write(sys() / "a", "0CBD  \nsecond line\n");
    EXPECT_EQ(quil::read_attribute((sys() / "a").string()), std::optional<std::string>("0CBD"));
    write(sys() / "b", std::string(quil::kAttributeMax + 1, 'x'));
    EXPECT_EQ(quil::read_attribute((sys() / "b").string()), std::nullopt);
    EXPECT_EQ(quil::read_attribute((sys() / "missing").string()), std::nullopt);
}

}  // namespace
