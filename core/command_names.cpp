// SPDX-License-Identifier: GPL-2.0-or-later
#include "command_names.h"

namespace quil {

std::string_view command_kind_text(CommandKind kind) {
    switch (kind) {
        case CommandKind::query:
            return "query";
        case CommandKind::set:
            return "set";
        case CommandKind::action:
            return "action";
        case CommandKind::local:
            return "local";
        case CommandKind::flash:
            return "flash";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; the same
    // holds for the other two functions.
    return "?";
}

std::string_view payload_rule_text(PayloadRule rule) {
    switch (rule) {
        case PayloadRule::none:
            return "none";
        case PayloadRule::required:
            return "required";
        case PayloadRule::optional:
            return "optional";
    }
    return "?";
}

std::string_view names_problem_text(NamesProblem problem) {
    switch (problem) {
        case NamesProblem::none:
            return "none";
        case NamesProblem::duplicate_cid:
            return "cid listed twice";
        case NamesProblem::duplicate_name:
            return "name listed twice";
        case NamesProblem::payload_rule_mismatch:
            return "payload rule does not fit the kind";
        case NamesProblem::class_mismatch:
            return "authorization class does not fit the kind";
        case NamesProblem::route_missing:
            return "no route";
        case NamesProblem::cut_rule_missing:
            return "AT route without a cut rule";
        case NamesProblem::route_mismatch:
            return "route does not fit the kind";
    }
    return "?";
}

// The route is appended for AT and MBIM rows but never for fastboot or D-Bus helper rows:
// fw-version reads "firmware revision (AT+CGMR)", while usb-id, whose cut rule is module_usb_id,
// keeps its description alone.
std::string command_description(const CommandName &row) {
    std::string text(row.description);
    bool at = row.route.kind == RouteKind::at && row.route.cut != AtCutRule::module_usb_id;
    // The slot switch says what it answers instead.
    bool mbim = row.route.kind == RouteKind::mbim && row.route.mbim != MbimQuery::slot_switch;
    if (at || mbim)
        text += " (" + command_route_text(row) + ")";
    return text;
}

// Fastboot rows keep their reboot command in at_text: fastboot-flash gives "at+syscmd=sys_reboot
// bootloader, then fastboot", and usb-id gives "AT, then the module's USB id".
std::string command_route_text(const CommandName &row) {
    switch (row.route.kind) {
        case RouteKind::at:
            if (row.route.cut == AtCutRule::module_usb_id)
                return std::string(row.route.at_text) + ", then the module's USB id";
            return std::string(row.route.at_text);
        case RouteKind::fastboot:
            return std::string(row.route.at_text) + ", then fastboot";
        case RouteKind::local:
            return "quil-helper-dbus";
        case RouteKind::mbim:
            switch (row.route.mbim) {
                case MbimQuery::home_provider:
                    return "MBIM home provider";
                case MbimQuery::register_state:
                    return "MBIM register state";
                case MbimQuery::slot_mappings:
                    return "MBIM device slot mappings";
                case MbimQuery::slot_switch:
                    return "MBIM device slot mappings (set)";
                case MbimQuery::subscriber_ready:
                    return "MBIM subscriber ready status";
                // A missing route or an MBIM route without its query falls through to "?";
                // QUIL_CHECK_COMMAND_ROWS rejects both in command_names, so only rows outside that
                // table can get it.
                case MbimQuery::none:
                    break;
            }
            break;
        case RouteKind::missing:
            break;
    }
    return "?";
}

}  // namespace quil
