#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The command rows' compile-time check: command_row.cpp builds as it stands, and fails
# with each fault a row can have, the compiler naming the fault and the row's cid.
#     check.sh CXX SOURCE_ROOT
set -u
cxx=$1
root=$2
source=$root/tests/compile_fail/command_row.cpp
compile() {
    # -Wno-missing-field-initializers: the check itself must name the row.
    "$cxx" -std=c++20 -fsyntax-only -Wno-missing-field-initializers -I "$root/core" "$@" \
        "$source" 2>&1
}
status=0
if ! out=$(compile); then
    echo "FAIL: the sound rows do not build:"
    echo "$out"
    status=1
fi
for fault in ROW_WITHOUT_ROUTE:route_missing ROW_WITHOUT_CUT_RULE:cut_rule_missing; do
    macro=${fault%%:*}
    problem=${fault#*:}
    if out=$(compile "-D$macro"); then
        echo "FAIL: a row with $macro builds"
        status=1
    elif ! printf '%s\n' "$out" | grep -q "CommandRowsCheck<quil::NamesProblem::$problem, 16432>"; then
        echo "FAIL: the error for $macro does not name $problem and cid 16432 (0x4030):"
        echo "$out"
        status=1
    else
        echo "ok: $macro does not build, the compiler names $problem and cid 16432"
    fi
done
exit $status
