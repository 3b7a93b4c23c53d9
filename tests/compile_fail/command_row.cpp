// SPDX-License-Identifier: GPL-2.0-or-later
// Command rows that must not build: compiled with one of the ROW_* macros defined, this
// file fails, and the compiler's message names the faulty row's cid (0x4030 = 16432).
// Built by tests/compile_fail/check.sh, never by the project.
#include "command_names.h"

using namespace quil;

constexpr auto rows = std::to_array<CommandName>({
    {0x1002, "fw-version", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "firmware revision", at("AT+CGMR", AtCutRule::after_lf)},
#if defined(ROW_WITHOUT_ROUTE)
    {0x4030, "gps-version", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "GPS firmware version"},
#elif defined(ROW_WITHOUT_CUT_RULE)
    {0x4030, "gps-version", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "GPS firmware version", at("AT+GTGPSVER?")},
#else
    {0x4030, "gps-version", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "GPS firmware version", at("AT+GTGPSVER?", AtCutRule::after_blank)},
#endif
});

QUIL_CHECK_COMMAND_ROWS(rows);

int main() {
    return 0;
}
