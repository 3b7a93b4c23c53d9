#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs everything the build, the demo, the tests and the Debian package build
# (debian/control's Build-Depends, debhelper, lintian) need on Debian 12, and the tools
# the daemons run that the tests do not play with fakes: find (findutils), mbim-proxy,
# and polkitd (the install test asks it where it reads its actions); util-linux for the
# test sandboxes (unshare, nsenter). The daemons read the module, its ports and the SKU
# from sysfs: no usbutils, pciutils or dmidecode. fastboot,
# qdl and zenity are left out: the tests bring recording fakes of them, and a laptop
# gets them with the package (Recommends) or README's list.
set -e
if [ "$(id -u)" -ne 0 ]; then
    echo "run as root (the daemons and the test sandboxes need it)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [ -z "$QUIL_SKIP_APT_UPDATE" ]; then
    apt-get update -q
fi
apt-get install -y -q --no-install-recommends \
    g++ meson ninja-build pkg-config pkgconf clang libclang-rt-14-dev git \
    libglib2.0-dev libglib2.0-bin libmbim-glib-dev libmbim-proxy libmbim-utils \
    libudev-dev libxml2-dev libsqlite3-dev libpolkit-gobject-1-dev libgtest-dev libjson-glib-dev scdoc \
    libdbus-1-dev systemd dpkg-dev debhelper lintian fish polkitd \
    dbus dbus-daemon procps strace \
    util-linux \
    umockdev libumockdev-dev gir1.2-umockdev-1.0 \
    polkitd \
    python3 python3-pytest python3-pytest-xdist python3-pytest-timeout \
    python3-gi python3-dbus python3-sysv-ipc python3-dbusmock

# ModemManager, for the integration scenarios only: they run it inside their sandboxes
# (private bus, made-up /sys), beside the helpers. Installed by this script, it is
# neither started nor enabled on this machine: a laptop that uses ModemManager has it
# already.
if ! dpkg-query -W -f='${Status}' modemmanager 2>/dev/null | grep -q 'ok installed'; then
    systemd=
    if [ -d /run/systemd/system ]; then
        systemd=1
        systemctl mask --runtime ModemManager.service >/dev/null
    fi
    apt-get install -y -q --no-install-recommends modemmanager
    if [ -n "$systemd" ]; then
        systemctl unmask --runtime ModemManager.service >/dev/null
        systemctl disable ModemManager.service >/dev/null 2>&1 || true
    fi
fi
