# SPDX-License-Identifier: GPL-2.0-or-later
"""The sandbox's made-up /sys: one host dir bound over /sys inside the sandbox, laid
out as the kernel does (plain files, relative links), so that the daemons and
ModemManager read the module from it as from a laptop's:

  devices/pci0000:00/0000:00:14.0/usb1/<dev>      a USB device: idVendor, idProduct,
      <dev>:1.<n>/                                  its interfaces (class, driver),
          usbmisc/cdc-wdm0, net/wwan0, ttyUSB1/tty/ttyUSB1   their ports
  devices/pci0000:00/0000:00:1c.0/<slot>           a PCI function: class, vendor, device,
      wwan/wwan0/wwan0at0                           its wwan ports
  bus/usb/devices/*, bus/pci/devices/*             links to the devices (and interfaces)
  class/tty, class/usbmisc, class/net, class/wwan  links to the ports
  class/gpio, class/power_supply                   the harness's GPIO and supplies
  class/dmi/id/product_sku                         the laptop's SKU id (set_sku)

    sys = SysFs(root)
    sys.add_usb_module("3f1e", "0a12")            # the KT300 at 1-3, at work
    sys.add_usb_module("3f1e", "f00f", ports=False)  # the same in its bootloader
    sys.add_pci_module(0x0d4000, "1e2d", "5e87")   # a PCIe module with wwan0at0
    sys.remove("1-3")

Each device is described once here; what ModemManager reads besides (names, drivers,
interface classes) is part of it, so harness/real_modem_manager.py lays its module with
the same call.
"""

import os
import shutil
from pathlib import Path

USB_HOST = Path("devices/pci0000:00/0000:00:14.0/usb1")
PCI_BRIDGE = Path("devices/pci0000:00/0000:00:1c.0")
# The module's place on the bus, as ModemManager's Device uid names it.
MODULE_DEVICE = "1-3"
MODULE_PATH = "/" + str(USB_HOST / MODULE_DEVICE)
PCI_SLOT = "0000:08:00.0"
PCI_PATH = "/" + str(PCI_BRIDGE / PCI_SLOT)
# The module at work: (number, class, subclass, protocol, driver, ports) per interface,
# a port being (subsystem, name).
MODULE_INTERFACES = (
    (0, "02", "0e", "00", "cdc_mbim", (("usbmisc", "cdc-wdm0"), ("net", "wwan0"))),
    (1, "0a", "00", "02", "cdc_mbim", ()),
    (2, "ff", "ff", "30", "option", (("tty", "ttyUSB1"),)),
)
MAJORS = {"usbmisc": 180, "tty": 188}


class SysFs:
    def __init__(self, root):
        self.root = Path(root)
        for d in ("devices", "bus/usb/devices", "bus/pci/devices", "bus/usb/drivers",
                  "bus/usb-serial/drivers", "class/tty", "class/usbmisc", "class/net",
                  "class/wwan", "class/gpio", "class/power_supply", "class/dmi/id"):
            (self.root / d).mkdir(parents=True, exist_ok=True)

    # --- plain files and links ---------------------------------------------------------

    def write(self, rel, text):
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"{text}\n")

    def link(self, rel, target):
        """rel -> target (both below the root), as a relative link."""
        link = self.root / rel
        link.parent.mkdir(parents=True, exist_ok=True)
        if link.is_symlink():
            link.unlink()
        os.symlink(os.path.relpath(self.root / target, link.parent), link)

    def set_sku(self, sku):
        """/sys/class/dmi/id/product_sku; None: a firmware without one."""
        path = self.root / "class/dmi/id/product_sku"
        if sku is None:
            path.unlink(missing_ok=True)
        else:
            self.write("class/dmi/id/product_sku", sku)

    # --- devices -------------------------------------------------------------------------

    def _port(self, parent, subsystem, name, index=0):
        if subsystem == "tty":
            # The tty's parent is the usb-serial port of the driver, under the interface.
            serial = parent / name
            self.write(serial / "port_number", "0")
            (self.root / "bus/usb-serial/drivers/option1").mkdir(parents=True, exist_ok=True)
            self.link(serial / "driver", "bus/usb-serial/drivers/option1")
            self.link(serial / "subsystem", "bus/usb-serial")
            parent = serial
        path = parent / subsystem / name
        if subsystem == "net":
            files = (("ifindex", "5"), ("type", "1"), ("uevent", f"INTERFACE={name}"))
        else:
            major = MAJORS.get(subsystem, 0)
            files = (("dev", f"{major}:{index}"), ("uevent", f"DEVNAME={name}"))
        for file, text in files:
            self.write(path / file, text)
        self.link(path / "device", parent)
        self.link(path / "subsystem", f"class/{subsystem}")
        self.link(f"class/{subsystem}/{name}", path)

    def add_usb_device(self, vendor, product, device=MODULE_DEVICE, interfaces=(),
                       names=("Quillon", "KT300-WW-00")):
        """A USB device with its interfaces ((number, class, subclass, protocol, driver,
        ports)); returns its path below the root."""
        self.remove(device)
        path = USB_HOST / device
        for name, text in (("idVendor", vendor), ("idProduct", product),
                           ("manufacturer", names[0]), ("product", names[1]),
                           ("serial", "0123456789ABCDEF"), ("bcdDevice", "0504"),
                           ("busnum", "1"), ("devnum", "3"),
                           ("uevent", f"DEVTYPE=usb_device\nPRODUCT={vendor}/{product}/504")):
            self.write(path / name, text)
        self.link(path / "subsystem", "bus/usb")
        self.link(f"bus/usb/devices/{device}", path)
        for number, klass, subclass, protocol, driver, ports in interfaces:
            iface = path / f"{device}:1.{number}"
            for name, text in (("bInterfaceNumber", f"{number:02x}"), ("bInterfaceClass", klass),
                               ("bInterfaceSubClass", subclass),
                               ("bInterfaceProtocol", protocol),
                               ("uevent", f"DEVTYPE=usb_interface\nDRIVER={driver}")):
                self.write(iface / name, text)
            self.link(iface / "subsystem", "bus/usb")
            (self.root / "bus/usb/drivers" / driver).mkdir(parents=True, exist_ok=True)
            self.link(iface / "driver", f"bus/usb/drivers/{driver}")
            self.link(f"bus/usb/devices/{device}:1.{number}", iface)
            for subsystem, name in ports:
                index = int("".join(c for c in name if c.isdigit()) or 0)
                self._port(iface, subsystem, name, index)
        return path

    def add_usb_module(self, vendor="3f1e", product="0a12", device=MODULE_DEVICE, ports=True):
        """The module as a USB device: at work with its MBIM, net and AT ports (ports
        True), or without any (its bootloader, the download mode)."""
        return self.add_usb_device(vendor, product, device,
                                   MODULE_INTERFACES if ports else ())

    def add_usb_tty(self, name, vendor, product, device="1-1", interface=0):
        """A USB serial device (or one more port of a device laid before) with the tty
        `name` below interface `interface`."""
        if not (self.root / "bus/usb/devices" / device).exists():
            self.add_usb_device(vendor, product, device, names=("Vendor", "Serial"))
        index = int("".join(c for c in name if c.isdigit()) or 0)
        iface = USB_HOST / device / f"{device}:1.{interface}"
        self.write(iface / "bInterfaceNumber", f"{interface:02x}")
        self.link(f"bus/usb/devices/{device}:1.{interface}", iface)
        self._port(iface, "tty", name, index)

    def add_pci_module(self, klass=0x0d4000, vendor="1eac", device="5e86", slot=PCI_SLOT,
                       ports=("wwan0at0",)):
        """The module as a PCI function with its wwan ports; returns its path."""
        self.remove(slot)
        path = PCI_BRIDGE / slot
        for name, text in (("class", f"0x{klass:06x}"), ("vendor", f"0x{vendor}"),
                           ("device", f"0x{device}"), ("uevent", f"PCI_SLOT_NAME={slot}")):
            self.write(path / name, text)
        self.link(path / "subsystem", "bus/pci")
        self.link(f"bus/pci/devices/{slot}", path)
        if ports:
            wwan = path / "wwan" / "wwan0"
            self.write(wwan / "uevent", "DEVTYPE=wwan_dev")
            self.link("class/wwan/wwan0", wwan)
            for index, name in enumerate(ports):
                self.write(wwan / name / "dev", f"240:{index}")
                self.link(wwan / name / "device", wwan)
                self.link(f"class/wwan/{name}", wwan / name)
        return path

    def remove(self, name):
        """A device (USB name or PCI slot) with its interfaces and every link to them."""
        for bus_dir, parent in (("bus/usb/devices", USB_HOST), ("bus/pci/devices", PCI_BRIDGE)):
            target = self.root / parent / name
            if not target.exists():
                continue
            for links in [self.root / bus_dir] + list((self.root / "class").iterdir()):
                for link in list(links.iterdir()) if links.is_dir() else []:
                    if link.is_symlink():
                        resolved = Path(os.path.normpath(link.parent / os.readlink(link)))
                        if resolved == target or target in resolved.parents:
                            link.unlink()
            shutil.rmtree(target)

    def usb_devices(self):
        """{name: "vvvv:pppp"} of the USB devices laid now."""
        found = {}
        for entry in (self.root / "bus/usb/devices").iterdir():
            try:
                found[entry.name] = ((entry / "idVendor").read_text().strip() + ":"
                                     + (entry / "idProduct").read_text().strip())
            except FileNotFoundError:
                pass
        return found

    def add_mains(self, online=True):
        """A mains supply in class/power_supply (as a platform device)."""
        supply = Path("devices/platform/ACPI0003:00/power_supply/AC")
        for name, text in (("type", "Mains"), ("online", "1" if online else "0")):
            self.write(supply / name, text)
        self.link("class/power_supply/AC", supply)
