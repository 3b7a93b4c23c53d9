// SPDX-License-Identifier: GPL-2.0-or-later
// Which node is the module's AT port and its MBIM port, and the module's USB id, from a
// sysfs tree and a /dev laid out in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "at_port_name.h"
#include "mbim_node.h"
#include "usb_id_answer.h"

namespace fs = std::filesystem;

namespace {

// Indices into quil_builtin_catalogue(). lookup() reads them with at(), so an index past the end
// throws instead of reading out of range.
constexpr std::size_t kUsbRow = 0;   // 3f1e:0a12, AT port "ttyUSB1"
constexpr std::size_t kEdlRow = 7;   // QC-EDL: no AT port
constexpr std::size_t kPcieRow = 9;  // KT500-WW-00 (0d40 5e86), AT port "wwan0at0"

class Tree : public ::testing::Test {
  protected:
    void SetUp() override {
        // Adding the random seed and the test name gives each test its own directory. remove_all
        // first clears anything left there by a run that was interrupted.
        root_ =
            fs::temp_directory_path() /
            ("quil-at-port-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        // The class directories exist even in tests that add no port, such as RowWithoutAtPort.
        fs::create_directories(sys() / "class" / "tty");
        fs::create_directories(sys() / "class" / "wwan");
        fs::create_directories(dev());
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path sys() const { return root_ / "sys"; }
    fs::path dev() const { return root_ / "dev"; }
    std::string sys_root() const { return sys().string(); }
    std::string dev_root() const { return dev().string(); }

    // Creates the parent directories and ends the text with a newline, like a sysfs attribute.
    static void write(const fs::path &file, const std::string &text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    }
    // An empty regular file stands for a device node; only the existence of its name matters here.
    void node(const std::string &name) { write(dev() / name, ""); }

    // A tty below interface `iface` of USB device `device` (vendor:product).
    void usb_tty(const std::string &name, const std::string &vendor, const std::string &product,
                 const std::string &device, int iface) {
        fs::path usb = sys() / "devices" / "pci0000:00" / "usb1" / device;
        write(usb / "idVendor", vendor);
        write(usb / "idProduct", product);
        // For example, device "1-1", interface 2 and name "ttyUSB1" give
        // .../usb1/1-1/1-1:1.2/ttyUSB1/tty/ttyUSB1. The class/tty entry links to that path.
        fs::path tty = usb / (device + ":1." + std::to_string(iface)) / name / "tty" / name;
        fs::create_directories(tty);
        fs::create_symlink(tty, sys() / "class" / "tty" / name);
        node(name);
    }

    // A wwan port of PCI function `function` (class, vendor, device ids).
    void wwan_port(const std::string &name, const std::string &function, const std::string &vendor,
                   const std::string &device) {
        fs::path pci = sys() / "devices" / "pci0000:00" / function;
        // 0x0d4000 carries the class 0d40 of the PCIe row "pci:0d40:*:5e86".
        write(pci / "class", "0x0d4000");
        write(pci / "vendor", "0x" + vendor);
        write(pci / "device", "0x" + device);
        fs::path port = pci / "wwan" / "wwan0" / name;
        fs::create_directories(port);
        fs::create_symlink(port, sys() / "class" / "wwan" / name);
        node(name);
    }

    AtPortLookup lookup(std::size_t row) {
        return quil_at_port_lookup(quil_builtin_catalogue().at(row), sys_root(), dev_root());
    }

    fs::path root_;
};

// The module's ttys sit on interfaces 0, 2 and 3, and ttyUSB1 on interface 2 is the one expected.
TEST_F(Tree, UsbModuleAloneIsItsSecondTty) {
    usb_tty("ttyUSB0", "3f1e", "0a12", "1-1", 0);
    usb_tty("ttyUSB1", "3f1e", "0a12", "1-1", 2);
    usb_tty("ttyUSB2", "3f1e", "0a12", "1-1", 3);
    AtPortLookup found = lookup(kUsbRow);
    EXPECT_EQ(found.found, AtPortLookup::Found::port);
    EXPECT_EQ(found.name, "ttyUSB1");
    EXPECT_TRUE(found.from_sysfs);
}

// The adapters hold the catalogue's name ttyUSB1, so it must not be taken. As text, ttyUSB10 sorts
// before ttyUSB2 and ttyUSB3, yet ttyUSB3 is expected.
TEST_F(Tree, SerialAdaptersBeforeTheModuleAreNeverTaken) {
    usb_tty("ttyUSB0", "0403", "6001", "1-2", 0);
    usb_tty("ttyUSB1", "0403", "6001", "1-3", 0);
    usb_tty("ttyUSB2", "3f1e", "0a12", "1-1", 0);
    usb_tty("ttyUSB3", "3f1e", "0a12", "1-1", 2);
    usb_tty("ttyUSB10", "3f1e", "0a12", "1-1", 3);
    AtPortLookup found = lookup(kUsbRow);
    EXPECT_EQ(found.found, AtPortLookup::Found::port);
    EXPECT_EQ(found.name, "ttyUSB3");
}

// ttyUSB1 exists but belongs to a 0403:6001 adapter, so the module has no tty.
TEST_F(Tree, NoTtyOfTheModuleIsNoPortEvenWhenTheNameExists) {
    usb_tty("ttyUSB1", "0403", "6001", "1-2", 0);
    EXPECT_EQ(lookup(kUsbRow).found, AtPortLookup::Found::not_found);
}

// With no sysfs entries, only an exact /dev name counts: ttyUSB10 does not stand in for ttyUSB1.
// from_sysfs tells this fallback apart from a sysfs match.
TEST_F(Tree, WithoutSysfsEntriesTheCatalogueNameIsTakenFromDev) {
    node("ttyUSB1");
    node("ttyUSB10");
    AtPortLookup found = lookup(kUsbRow);
    EXPECT_EQ(found.found, AtPortLookup::Found::port);
    EXPECT_EQ(found.name, "ttyUSB1");
    EXPECT_FALSE(found.from_sysfs);
    fs::remove(dev() / "ttyUSB1");
    EXPECT_EQ(lookup(kUsbRow).found, AtPortLookup::Found::not_found);
}

// no_port means the row declares no AT port, which is distinct from not_found.
TEST_F(Tree, RowWithoutAtPort) {
    EXPECT_EQ(lookup(kEdlRow).found, AtPortLookup::Found::no_port);
}

// wwan0at0 has the catalogue's name, but it belongs to device 1001. The row matches device 5e86
// with any vendor, so wwan1at0 is chosen.
TEST_F(Tree, PcieModuleIsItsOwnWwanAtPort) {
    wwan_port("wwan0at0", "0000:01:00.0", "1eac", "1001");  // another modem
    wwan_port("wwan1at0", "0000:02:00.0", "0d40", "5e86");
    AtPortLookup found = lookup(kPcieRow);
    EXPECT_EQ(found.found, AtPortLookup::Found::port);
    EXPECT_EQ(found.name, "wwan1at0");
}

// cdc-wdm0 belongs to 1199:9091 and cdc-wdm1 to the module 3f1e:0a12, so the lower-numbered node
// loses.
TEST_F(Tree, MbimNodeOfTheModuleBeforeAnotherModems) {
    for (auto [name, vendor, product, device] :
         {std::tuple{"cdc-wdm0", "1199", "9091", "1-2"}, {"cdc-wdm1", "3f1e", "0a12", "1-3"}}) {
        fs::path usb = sys() / "devices" / "pci0000:00" / "usb1" / device;
        write(usb / "idVendor", vendor);
        write(usb / "idProduct", product);
        fs::path port = usb / (std::string(device) + ":1.0") / "usbmisc" / name;
        fs::create_directories(port);
        fs::create_directories(sys() / "class" / "usbmisc");
        fs::create_symlink(port, sys() / "class" / "usbmisc" / name);
        node(name);
    }
    EXPECT_EQ(quil_mbim_node("cdc-wdm", sys_root(), dev_root()), (dev() / "cdc-wdm1").string());
    // Its node gone from /dev: another modem's is better than none (as before).
    fs::remove(dev() / "cdc-wdm1");
    EXPECT_EQ(quil_mbim_node("cdc-wdm", sys_root(), dev_root()), (dev() / "cdc-wdm0").string());
    fs::remove(dev() / "cdc-wdm0");
    EXPECT_EQ(quil_mbim_node("cdc-wdm", sys_root(), dev_root()), std::nullopt);
    // An empty prefix finds no node, even though cdc-wdm nodes existed earlier in the test.
    EXPECT_EQ(quil_mbim_node("", sys_root(), dev_root()), std::nullopt);
}

// Without sysfs entries, the first /dev node with the prefix is taken; ttyUSB1 is ignored.
TEST_F(Tree, MbimNodeWithoutSysfsEntriesIsTakenFromDev) {
    EXPECT_EQ(quil_mbim_node("cdc-wdm", sys_root(), dev_root()), std::nullopt);
    node("cdc-wdm0");
    node("ttyUSB1");
    EXPECT_EQ(quil_mbim_node("cdc-wdm", sys_root(), dev_root()), (dev() / "cdc-wdm0").string());
}

TEST(UsbIdAnswer, FromTheDevices) {
    const Catalogue &rows = quil_builtin_catalogue();
    // Every device is on bus path "1-1"; only the ids differ between cases.
    auto device = [](uint16_t vendor, uint16_t product) {
        return UsbDevice{"1-1", vendor, product};
    };
    struct {
        const char *name;
        std::vector<UsbDevice> usb;
        std::string at_answer;
        std::string expected;
    } const cases[] = {
        {"module", {device(0x1d6b, 2), device(0x3f1e, 0x0a12)}, "\r\nOK\r\n", "3f1e0a12"},
        {"last_module_device", {device(0x3f1e, 0x0a12), device(0x4a7d, 0x8109)}, "", "4a7d8109"},
        {"bootloader", {device(0x3f1e, 0xf00f)}, "OK", "3f1ef00f"},
        // Without a device of the module the modem's answer stays, less ':' and '\n'.
        {"no_module", {device(0x1d6b, 2)}, "AT\r\r\nOK\r\n", "AT\r\rOK\r"},
        {"answer_with_colons", {}, "0000:0000", "00000000"},
        {"download_mode_alone", {device(0x05c6, 0x9008)}, "", ""},
        // The modem's own form of the id asks for the download mode.
        {"modem_form_download", {device(0x05c6, 0x9008)}, "+ID: 3f1e,0a12", "05c69008"},
        {"modem_form_nothing", {}, "+ID: 3f1e,f00f", "00000000"},
    };
    // The name is printed with each failure, so a failing entry can be identified.
    for (const auto &c : cases)
        EXPECT_EQ(quil_usb_id_answer(c.at_answer, rows, c.usb), c.expected) << c.name;
}

}  // namespace
