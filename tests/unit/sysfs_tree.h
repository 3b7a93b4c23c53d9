// SPDX-License-Identifier: GPL-2.0-or-later
// A made-up sysfs in a temporary directory, laid out as the kernel does: devices under
// devices/, relative links to them in bus/usb/devices, bus/pci/devices and the class
// directories.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quil_test {

namespace fs = std::filesystem;

class SysTree : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char &c : name)
            if (c == '/')
                c = '-';
        root_ =
            fs::temp_directory_path() / ("quil-sysfs-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(root_);
        for (const char *dir : {"bus/usb/devices", "bus/pci/devices", "class/tty", "class/wwan",
                                "class/usbmisc", "devices"})
            fs::create_directories(sys() / dir);
        fs::create_directories(dev());
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path sys() const { return root_ / "sys"; }
    fs::path dev() const { return root_ / "dev"; }
    std::string sys_root() const { return sys().string(); }
    std::string dev_root() const { return dev().string(); }

    static void write(const fs::path &file, const std::string &text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // `link` -> `target` (both below sys()), as a relative link.
    void link(const fs::path &link, const fs::path &target) {
        fs::create_directories((sys() / link).parent_path());
        fs::create_symlink(fs::relative(sys() / target, (sys() / link).parent_path()),
                           sys() / link);
    }
    void node(const std::string &name) { write(dev() / name, ""); }

    // A USB device `name` ("1-3") with raw id texts; returns its path below sys().
    fs::path usb(const std::string &name, const std::string &vendor, const std::string &product) {
        fs::path device = fs::path("devices/pci0000:00/0000:00:14.0/usb1") / name;
        write(sys() / device / "idVendor", vendor + "\n");
        write(sys() / device / "idProduct", product + "\n");
        link(fs::path("bus/usb/devices") / name, device);
        // Its first interface, listed beside it, without ids of its own.
        fs::path iface = device / (name + ":1.0");
        write(sys() / iface / "bInterfaceClass", "02\n");
        link(fs::path("bus/usb/devices") / (name + ":1.0"), iface);
        return device;
    }
    // A port (class `klass`: tty, usbmisc, wwan) at `below` (a path below a device).
    void port(const std::string &klass, const fs::path &below, const std::string &name) {
        fs::create_directories(sys() / below / name);
        link(fs::path("class") / klass / name, below / name);
        node(name);
    }
    // A PCI function with raw id texts; returns its path below sys().
    fs::path pci(const std::string &name, const std::string &klass, const std::string &vendor,
                 const std::string &device) {
        fs::path function = fs::path("devices/pci0000:00/0000:00:1c.0") / name;
        write(sys() / function / "class", klass + "\n");
        write(sys() / function / "vendor", vendor + "\n");
        write(sys() / function / "device", device + "\n");
        link(fs::path("bus/pci/devices") / name, function);
        return function;
    }

    fs::path root_;
};

}  // namespace quil_test
