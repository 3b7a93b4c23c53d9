// SPDX-License-Identifier: GPL-2.0-or-later
// Which node is the module's AT port, from a sysfs tree and a /dev laid out in a
// temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "at_port_name.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUsbRow = 0;   // 3f1e:0a12, AT port "ttyUSB1"
constexpr std::size_t kEdlRow = 7;   // QC-EDL: no AT port
constexpr std::size_t kPcieRow = 9;  // KT500-WW-00 (0d40 5e86), AT port "wwan0at0"

class Tree : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ =
            fs::temp_directory_path() /
            ("quil-at-port-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(sys() / "class" / "tty");
        fs::create_directories(sys() / "class" / "wwan");
        fs::create_directories(dev());
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path sys() const { return root_ / "sys"; }
    fs::path dev() const { return root_ / "dev"; }
    std::string sys_root() const { return sys().string(); }
    std::string dev_root() const { return dev().string(); }

    static void write(const fs::path &file, const std::string &text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    }
    void node(const std::string &name) { write(dev() / name, ""); }

    // A tty below interface `iface` of USB device `device` (vendor:product).
    void usb_tty(const std::string &name, const std::string &vendor, const std::string &product,
                 const std::string &device, int iface) {
        fs::path usb = sys() / "devices" / "pci0000:00" / "usb1" / device;
        write(usb / "idVendor", vendor);
        write(usb / "idProduct", product);
        fs::path tty = usb / (device + ":1." + std::to_string(iface)) / name / "tty" / name;
        fs::create_directories(tty);
        fs::create_symlink(tty, sys() / "class" / "tty" / name);
        node(name);
    }

    // A wwan port of PCI function `function` (class, vendor, device ids).
    void wwan_port(const std::string &name, const std::string &function, const std::string &vendor,
                   const std::string &device) {
        fs::path pci = sys() / "devices" / "pci0000:00" / function;
        write(pci / "class", "0x0d4000");
        write(pci / "vendor", "0x" + vendor);
        write(pci / "device", "0x" + device);
        fs::path port = pci / "wwan" / "wwan0" / name;
        fs::create_directories(port);
        fs::create_symlink(port, sys() / "class" / "wwan" / name);
        node(name);
    }

    AtPortLookup lookup(std::size_t row) {
        return quil_at_port_lookup(row, sys_root(), dev_root());
    }

    fs::path root_;
};

TEST_F(Tree, UsbModuleAloneIsItsSecondTty) {
    usb_tty("ttyUSB0", "3f1e", "0a12", "1-1", 0);
    usb_tty("ttyUSB1", "3f1e", "0a12", "1-1", 2);
    usb_tty("ttyUSB2", "3f1e", "0a12", "1-1", 3);
    AtPortLookup found = lookup(kUsbRow);
    EXPECT_EQ(found.found, AtPortLookup::Found::port);
    EXPECT_EQ(found.name, "ttyUSB1");
    EXPECT_TRUE(found.from_sysfs);
}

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

TEST_F(Tree, NoTtyOfTheModuleIsNoPortEvenWhenTheNameExists) {
    usb_tty("ttyUSB1", "0403", "6001", "1-2", 0);
    EXPECT_EQ(lookup(kUsbRow).found, AtPortLookup::Found::not_found);
}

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

TEST_F(Tree, RowWithoutAtPort) {
    EXPECT_EQ(lookup(kEdlRow).found, AtPortLookup::Found::no_port);
}

TEST_F(Tree, PcieModuleIsItsOwnWwanAtPort) {
    wwan_port("wwan0at0", "0000:01:00.0", "1eac", "1001");  // another modem
    wwan_port("wwan1at0", "0000:02:00.0", "0d40", "5e86");
    AtPortLookup found = lookup(kPcieRow);
    EXPECT_EQ(found.found, AtPortLookup::Found::port);
    EXPECT_EQ(found.name, "wwan1at0");
}

}  // namespace
