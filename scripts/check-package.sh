#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package as .ci/run checks it: builds it from a copy of the tree
# (dpkg-buildpackage -us -uc -b, without the test suites, which CI runs on their own),
# runs lintian on it (no error and no warning; an override only with its reason in
# debian/*.lintian-overrides), installs it with apt-get, checks where its files went
# and what enabling made, and purges it again.
#     sh scripts/check-package.sh
# As root, on Debian 12, with the build dependencies installed (scripts/install-deps.sh).
# While the package is installed the host has it (/usr/sbin, /usr/share/dbus-1, units,
# udev rules): it is purged right after the checks, also when one fails. QUIL_DEB_DIR
# keeps the built files in that directory.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/quil-deb.XXXXXX)
installed=no
cleanup() {
    if [ $installed = yes ]; then
        apt-get purge -y -q quil-helper quilctl >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL $*" >&2
    exit 1
}

version=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)
src=$work/quil-helper-$version
mkdir "$src"
# The tree as git sees it (uncommitted changes too), without build dirs; the outputs
# land beside it, in $work.
(cd "$repo" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$src"

echo "== package build (quil-helper $version)"
started=$(date +%s)
if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
    dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
    tail -n 60 "$work/build.log"
    fail "dpkg-buildpackage"
fi
echo "   built in $(($(date +%s) - started)) s:" $(cd "$work" && ls ./*.deb)
if [ -n "${QUIL_DEB_DIR:-}" ]; then
    mkdir -p "$QUIL_DEB_DIR"
    cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$QUIL_DEB_DIR"/
fi

echo "== lintian"
# Every tag is shown, overridden ones too; errors and warnings fail.
lintian --fail-on error,warning --display-level '>=pedantic' --show-overrides \
    "$work"/*.changes || fail "lintian"
echo "   no error, no warning"

echo "== apt-get install ./*.deb"
# Recommends (fastboot, qdl, zenity and GTK with it) are left out: they would be
# fetched at every run and stay after the purge; the Depends are what is checked.
installed=yes
(cd "$work" && apt-get install -y -q --no-install-recommends ./*.deb) >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt-get install"; }
grep -E '^(Setting up|Unpacking) quil' "$work/install.log" | sed 's/^/   /'

echo "== installed files"
files=$(dpkg -L quil-helper quilctl)
(cd "$repo/tests/integration" && /usr/bin/python3 -m harness.system_dirs $files) ||
    fail "files where their services do not read them"
for path in /usr/sbin/quil-helper-dbus /usr/sbin/quil-helper-mbim /usr/bin/quilctl \
    /usr/share/dbus-1/interfaces/com.quillon.helper.xml \
    /usr/share/bash-completion/completions/quilctl \
    /usr/share/fish/vendor_completions.d/quilctl.fish \
    /usr/share/man/man1/quilctl.1.gz /usr/share/man/man8/quil-helper-dbus.8.gz; do
    [ -e "$path" ] || fail "$path not installed"
done
[ -z "$(dpkg-query -W -f='${Conffiles}' quil-helper quilctl)" ] || fail "conffiles shipped"
# Enabling the unit (debhelper's postinst) made the alias that bus activation starts.
alias=/etc/systemd/system/dbus-com.quillon.helper.service
[ "$(readlink "$alias")" = /lib/systemd/system/quil-helper-dbus.service ] ||
    fail "$alias is no link to the unit"
quilctl --version >/dev/null || fail "the installed quilctl"
echo "   every file where its service reads it; $(echo "$files" | wc -l) paths, no conffile," \
    "the activation alias made"

echo "== apt-get purge"
# What the package put there besides directories, which other packages share.
owned=$(for path in $files; do [ -d "$path" ] || echo "$path"; done)
apt-get purge -y -q quil-helper quilctl >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "apt-get purge"; }
installed=no
left=""
for path in $owned $alias /var/lib/quil-helper; do
    if [ -e "$path" ] || [ -L "$path" ]; then
        left="$left $path"
    fi
done
[ -z "$left" ] || fail "left after the purge:$left"
still=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 'quil*' 2>/dev/null | grep -v '^un' || true)
[ -z "$still" ] || fail "still known to dpkg: $still"
echo "   purged, nothing left"
