// SPDX-License-Identifier: GPL-2.0-or-later
// Every request cid in one table, one row saying everything about it: what it is
// called (quilctl), what kind of request it is, whether it takes a payload, which
// polkit action authorizes it, how long the D-Bus helper waits for its answer, one line
// on what it does, and its route: the AT command it sends and how its answer is cut
// out, the MBIM query it makes, or that the D-Bus helper serves it. The MBIM helper's
// dispatch table is made from it when it is compiled, the D-Bus helper's authorization
// and its line to the MBIM helper read it, and a unit test checks the actions file
// against the classes it uses. A row that lacks its route or its cut rule does not
// build (QUIL_CHECK_COMMAND_ROWS names its cid).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quil {

enum class CommandKind {
    query,   // asks the module, sends no payload
    set,     // sends the payload as the value of an AT set command or an MBIM set
    action,  // makes the module do something (a restart), sends no payload
    local,   // served by the D-Bus helper itself
    flash,   // starts a firmware flash that reports on the bus until it ends
};

enum class PayloadRule {
    none,      // no payload may be given
    required,  // a non-empty payload must be given
    optional,  // either
};

// Who may run a command: each class is one polkit action of the actions file.
enum class AuthClass {
    query,      // read-only queries
    configure,  // settings and resets of the module
    radio,      // regulatory radio settings (body SAR, antenna tuning, eSIM), unknown ids
    flash,      // firmware flashing
};

// A class, its polkit action and the defaults the actions file gives it (allow_any,
// allow_inactive, allow_active).
struct AuthClassRow {
    AuthClass auth;
    std::string_view word;
    std::string_view action;
    std::array<std::string_view, 3> defaults;
};

inline constexpr auto auth_classes = std::to_array<AuthClassRow>({
    {AuthClass::query, "query", "com.quillon.helper.query", {"yes", "yes", "yes"}},
    {AuthClass::configure,
     "configure",
     "com.quillon.helper.configure",
     {"auth_admin", "auth_admin", "yes"}},
    {AuthClass::radio,
     "radio",
     "com.quillon.helper.radio",
     {"auth_admin_keep", "auth_admin_keep", "auth_admin_keep"}},
    {AuthClass::flash,
     "flash",
     "com.quillon.helper.flash",
     {"auth_admin_keep", "auth_admin_keep", "auth_admin_keep"}},
});

constexpr const AuthClassRow &auth_class_row(AuthClass auth) {
    for (const auto &row : auth_classes) {
        if (row.auth == auth)
            return row;
    }
    return auth_classes.back();  // not reached: every class has its row
}

// How long the D-Bus helper waits for the MBIM helper's answer to a forwarded request.
// The MBIM helper drops an answer it could only give later (the caller has had the
// time-out's reply by then).
inline constexpr std::chrono::seconds kAnswerWait{6};
// The MBIM helper answers a fastboot flash request only once the module shows up in
// fastboot mode: it writes the reboot command, waits 3 s, then looks for it in sysfs up
// to 5 times 1 s apart, about 8 s in the worst case. 15 s leaves room for a module slow
// to show up and for opening the AT port.
inline constexpr std::chrono::seconds kFastbootAnswerWait{15};

// A cid without a row: a command of a newer MBIM helper, or one nobody serves. Such a
// request may do anything, so only an administrator may send it.
inline constexpr AuthClass kUnknownAuthClass = AuthClass::radio;

// How the answer of an AT command is read. Every cutting rule is two tokenising steps
// in the manner of strtok: the first splits at the first set and drops the first
// token, the result is the next token, delimited by the second set.
enum class AtCutRule {
    missing,        // not written: the row does not build
    quoted,         // first set '"', second set '"': the text between the first two quotes
    after_lf,       // LF; CR LF: the first non-empty line after the first line feed
    after_colon,    // ':'; CR LF: the rest of the line after the first colon
    after_blank,    // ' '; CR LF: the rest of the line after the first blank
    second_line,    // CR LF; CR LF: the second non-empty line
    whole,          // no cutting: the whole answer
    module_usb_id,  // not the answer: the module's USB id, once the module has answered
};

// The MBIM queries the MBIM helper makes, for requests and for itself.
enum class MbimQuery {
    none,
    home_provider,     // the SIM's home network: its provider id (MCC and MNC)
    register_state,    // the network registered on: its provider id
    slot_mappings,     // the SIM slot in use
    slot_switch,       // switches the SIM slot (the payload), answers the slot then in use
    subscriber_ready,  // the SIM's ready state (never a request's)
};

enum class RouteKind {
    missing,   // not written: the row does not build
    at,        // an AT command on the module's AT port (a set appends the payload)
    mbim,      // an MBIM query on the module's MBIM port
    local,     // served by the D-Bus helper; the MBIM helper answers "ERROR"
    fastboot,  // the fastboot flash: the reboot command, then the flash
};

struct Route {
    RouteKind kind = RouteKind::missing;
    std::string_view at_text;  // at and fastboot routes: the command text
    AtCutRule cut = AtCutRule::missing;
    MbimQuery mbim = MbimQuery::none;
};

// The routes as the rows write them.
// A row that names no cut rule does not build (see QUIL_CHECK_COMMAND_ROWS).
constexpr Route at(std::string_view text, AtCutRule cut = AtCutRule::missing) {
    return {RouteKind::at, text, cut, MbimQuery::none};
}
constexpr Route mbim(MbimQuery query) {
    return {RouteKind::mbim, {}, AtCutRule::missing, query};
}
constexpr Route served_by_dbus_helper() {
    return {RouteKind::local, {}, AtCutRule::missing, MbimQuery::none};
}
constexpr Route fastboot(std::string_view reboot_command) {
    return {RouteKind::fastboot, reboot_command, AtCutRule::missing, MbimQuery::none};
}

struct CommandName {
    int32_t cid;
    std::string_view name;
    CommandKind kind;
    PayloadRule payload;
    AuthClass auth;
    std::chrono::seconds answer_wait;
    std::string_view description;
    Route route;
};

inline constexpr auto command_names = std::to_array<CommandName>({
    {0x0100, "module-reset", CommandKind::action, PayloadRule::none, AuthClass::configure,
     kAnswerWait, "restart the module", at("AT+CFUN=15", AtCutRule::after_lf)},
    {0x1001, "sap-fw-version", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "SAP firmware version", at("AT+GTSAPFWVER?", AtCutRule::quoted)},
    {0x1002, "fw-version", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "firmware revision", at("AT+CGMR", AtCutRule::after_lf)},
    {0x1003, "cust-pack-version", CommandKind::query, PayloadRule::none, AuthClass::query,
     kAnswerWait, "customer pack version", at("AT+GTCUSTPACKVER?", AtCutRule::quoted)},
    {0x1004, "cfg-element-version", CommandKind::query, PayloadRule::none, AuthClass::query,
     kAnswerWait, "configuration element version", at("AT+GTCFGELEMVER?", AtCutRule::quoted)},
    {0x1005, "dev-pack-version", CommandKind::query, PayloadRule::none, AuthClass::query,
     kAnswerWait, "device pack version", at("AT+GTDEVPACKVER?", AtCutRule::quoted)},
    {0x1006, "imei", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "IMEI of the module", at("AT+CGSN", AtCutRule::after_lf)},
    {0x1007, "home-network", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "MCC and MNC of the SIM's home network", mbim(MbimQuery::home_provider)},
    {0x1008, "usb-id", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "USB vendor and product id of the module", at("AT", AtCutRule::module_usb_id)},
    {0x100a, "fastboot-flash", CommandKind::flash, PayloadRule::required, AuthClass::flash,
     kFastbootAnswerWait,
     "flash through the bootloader; payload \"path:DIR/;ap:A;md:M;...\" (see flash fastboot)",
     fastboot("at+syscmd=sys_reboot bootloader")},
    {0x2001, "port-state", CommandKind::local, PayloadRule::none, AuthClass::query, kAnswerWait,
     "USB mode of the module: noport, normalport, flashport or fastbootport",
     served_by_dbus_helper()},
    {0x2002, "oem-usb-id", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "OEM USB id of the module", at("AT+GTOEMUSBID?", AtCutRule::after_colon)},
    {0x2003, "reset", CommandKind::local, PayloadRule::none, AuthClass::configure, kAnswerWait,
     "pulse the module's hardware reset line", served_by_dbus_helper()},
    {0x2004, "edl-flash", CommandKind::flash, PayloadRule::required, AuthClass::flash, kAnswerWait,
     "flash in download mode; payload \"ap:A;md:M\" (see flash edl)", served_by_dbus_helper()},
    {0x4001, "sar-enable", CommandKind::set, PayloadRule::required, AuthClass::radio, kAnswerWait,
     "switch body SAR on (1) or off (0)", at("AT+BODYSAREN=", AtCutRule::after_lf)},
    {0x4002, "sar-state", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "whether body SAR is on", at("AT+BODYSAREN?", AtCutRule::after_blank)},
    {0x4003, "sar-mode-set", CommandKind::set, PayloadRule::required, AuthClass::radio, kAnswerWait,
     "set the body SAR mode", at("AT+BODYSARMODE=", AtCutRule::whole)},
    {0x4004, "sar-mode", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "body SAR mode", at("AT+BODYSARMODE?", AtCutRule::after_blank)},
    {0x4005, "sar-on", CommandKind::set, PayloadRule::required, AuthClass::radio, kAnswerWait,
     "apply a body SAR setting, the payload completing the command",
     at("AT+BODYSARON=1,", AtCutRule::second_line)},
    {0x4007, "sar-version-set", CommandKind::set, PayloadRule::required, AuthClass::radio,
     kAnswerWait, "set the body SAR table version", at("AT+BODYSARVER=", AtCutRule::second_line)},
    {0x4008, "sar-version", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "body SAR table version", at("AT+BODYSARVER?", AtCutRule::after_blank)},
    {0x4011, "antenna-tuning-enable", CommandKind::set, PayloadRule::required, AuthClass::radio,
     kAnswerWait, "switch antenna tuning on (1) or off (0)",
     at("AT+GTANTTUNINGEN=", AtCutRule::after_lf)},
    {0x4012, "antenna-tuning-state", CommandKind::query, PayloadRule::none, AuthClass::query,
     kAnswerWait, "whether antenna tuning is on", at("AT+GTANTTUNINGEN?", AtCutRule::after_blank)},
    {0x4013, "antenna-control-mode-set", CommandKind::set, PayloadRule::required, AuthClass::radio,
     kAnswerWait, "set the antenna control mode", at("AT+GTANTCTRLMODE=", AtCutRule::second_line)},
    {0x4014, "antenna-tune-mode-set", CommandKind::set, PayloadRule::required, AuthClass::radio,
     kAnswerWait, "set the antenna tune mode", at("AT+GTANTTUNEMODE=", AtCutRule::second_line)},
    {0x4015, "antenna-control-mode", CommandKind::query, PayloadRule::none, AuthClass::query,
     kAnswerWait, "antenna control mode", at("AT+GTANTCTRLMODE?", AtCutRule::after_blank)},
    {0x4016, "antenna-tune-mode", CommandKind::query, PayloadRule::none, AuthClass::query,
     kAnswerWait, "antenna tune mode", at("AT+GTANTTUNEMODE?", AtCutRule::after_blank)},
    {0x4017, "antenna-profile-set", CommandKind::set, PayloadRule::required, AuthClass::radio,
     kAnswerWait, "select an antenna profile", at("AT+GTANTPROFILE=", AtCutRule::second_line)},
    {0x401a, "antenna-version-set", CommandKind::set, PayloadRule::required, AuthClass::radio,
     kAnswerWait, "set the antenna table version", at("AT+GTANTVER=", AtCutRule::second_line)},
    {0x401b, "antenna-version", CommandKind::query, PayloadRule::none, AuthClass::query,
     kAnswerWait, "antenna table version", at("AT+GTANTVER?", AtCutRule::after_blank)},
    {0x4020, "flight-mode-set", CommandKind::set, PayloadRule::required, AuthClass::configure,
     kAnswerWait, "switch flight mode on (1) or off (0)",
     at("AT+GTFMODE=", AtCutRule::second_line)},
    {0x4021, "flight-mode", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "whether the module is in flight mode", at("AT+GTFMODE?", AtCutRule::after_blank)},
    {0x4022, "gps-power-set", CommandKind::set, PayloadRule::required, AuthClass::configure,
     kAnswerWait, "switch the GPS receiver on (1) or off (0)",
     at("AT+GTGPSPOWER=", AtCutRule::second_line)},
    {0x4023, "gps-power", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "whether the GPS receiver is on", at("AT+GTGPSPOWER?", AtCutRule::after_blank)},
    {0x4024, "esim-config", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "eSIM configuration", at("AT+GTESIMCFG?", AtCutRule::after_colon)},
    {0x4025, "esim-config-set", CommandKind::set, PayloadRule::required, AuthClass::radio,
     kAnswerWait, "set the eSIM configuration", at("AT+GTESIMCFG=", AtCutRule::whole)},
    {0x3004, "module-info", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "product information, the whole answer", at("ATI7", AtCutRule::whole)},
    {0x4026, "registered-network", CommandKind::query, PayloadRule::none, AuthClass::query,
     kAnswerWait, "MCC and MNC of the network registered on", mbim(MbimQuery::register_state)},
    {0x4027, "slot", CommandKind::query, PayloadRule::none, AuthClass::query, kAnswerWait,
     "SIM slot in use, 0 or 1", mbim(MbimQuery::slot_mappings)},
    {0x4028, "slot-set", CommandKind::set, PayloadRule::required, AuthClass::configure, kAnswerWait,
     "switch to SIM slot 0 or 1; answers the slot in use after the switch",
     mbim(MbimQuery::slot_switch)},
});

constexpr const CommandName *find_command_name(std::string_view name) {
    for (const auto &row : command_names) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

constexpr const CommandName *find_command_cid(int32_t cid) {
    for (const auto &row : command_names) {
        if (row.cid == cid)
            return &row;
    }
    return nullptr;
}

// The class of any cid: its row's, kUnknownAuthClass without one.
constexpr AuthClass command_auth_class(int32_t cid) {
    const CommandName *row = find_command_cid(cid);
    return row != nullptr ? row->auth : kUnknownAuthClass;
}

// How long the D-Bus helper waits for the answer to any cid.
constexpr std::chrono::seconds command_answer_wait(int32_t cid) {
    const CommandName *row = find_command_cid(cid);
    return row != nullptr ? row->answer_wait : kAnswerWait;
}

constexpr std::string_view auth_action_id(AuthClass auth) {
    return auth_class_row(auth).action;
}

std::string_view command_kind_text(CommandKind kind);
std::string_view payload_rule_text(PayloadRule rule);
constexpr std::string_view auth_class_text(AuthClass auth) {
    return auth_class_row(auth).word;
}

// --- the rows checked when they are compiled ------------------------------------------

enum class NamesProblem {
    none,
    duplicate_cid,          // two rows share a cid
    duplicate_name,         // two rows share a name
    payload_rule_mismatch,  // a query without "none" or a set without "required"
    class_mismatch,         // a query not in the query class, a change in it, ...
    route_missing,          // no route, an AT route without its text, an MBIM route without
                            // its query
    cut_rule_missing,       // an AT route without the rule that cuts its answer out
    route_mismatch,         // the route does not fit the kind (a set answered by the D-Bus
                            // helper, a query that sends a flash, ...)
};

struct NamesCheck {
    NamesProblem problem = NamesProblem::none;
    int32_t cid = 0;
    constexpr bool ok() const { return problem == NamesProblem::none; }
};

std::string_view names_problem_text(NamesProblem problem);

constexpr bool payload_rule_fits(const CommandName &row) {
    switch (row.kind) {
        case CommandKind::query:
        case CommandKind::action:
            return row.payload == PayloadRule::none;
        case CommandKind::set:
        case CommandKind::flash:
            return row.payload == PayloadRule::required;
        case CommandKind::local:
            break;
    }
    return true;
}

// Only what leaves the module as it was is a query; a flash is authorized as one.
constexpr bool auth_class_fits(const CommandName &row) {
    switch (row.kind) {
        case CommandKind::query:
            return row.auth == AuthClass::query;
        case CommandKind::set:
        case CommandKind::action:
            return row.auth == AuthClass::configure || row.auth == AuthClass::radio;
        case CommandKind::flash:
            return row.auth == AuthClass::flash;
        case CommandKind::local:
            break;
    }
    return true;
}

constexpr bool route_written(const Route &route) {
    switch (route.kind) {
        case RouteKind::missing:
            return false;
        case RouteKind::at:
        case RouteKind::fastboot:
            return !route.at_text.empty();
        case RouteKind::mbim:
            return route.mbim != MbimQuery::none && route.mbim != MbimQuery::subscriber_ready;
        case RouteKind::local:
            return true;
    }
    return false;
}

constexpr bool route_fits(const CommandName &row) {
    switch (row.route.kind) {
        case RouteKind::at:
            // The USB id is the module's, whatever the command would append.
            if (row.route.cut == AtCutRule::module_usb_id)
                return row.kind == CommandKind::query;
            return row.kind == CommandKind::query || row.kind == CommandKind::action ||
                   row.kind == CommandKind::set;
        case RouteKind::mbim:
            // Only the slot switch takes a payload.
            return (row.kind == CommandKind::set) == (row.route.mbim == MbimQuery::slot_switch) &&
                   (row.kind == CommandKind::query || row.kind == CommandKind::set);
        case RouteKind::local:
            return row.kind == CommandKind::local || row.kind == CommandKind::flash;
        case RouteKind::fastboot:
            return row.kind == CommandKind::flash;
        case RouteKind::missing:
            break;
    }
    return false;
}

// The first fault of the rows, or none: unique cids and names, payload rules and classes
// that fit the kinds, and a route for every row (with its cut rule for an AT one) that
// fits its kind.
constexpr NamesCheck check_command_names(std::span<const CommandName> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        const CommandName &row = names[i];
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            if (row.cid == names[j].cid)
                return {NamesProblem::duplicate_cid, names[j].cid};
            if (row.name == names[j].name)
                return {NamesProblem::duplicate_name, names[j].cid};
        }
        if (!payload_rule_fits(row))
            return {NamesProblem::payload_rule_mismatch, row.cid};
        if (!auth_class_fits(row))
            return {NamesProblem::class_mismatch, row.cid};
        if (!route_written(row.route))
            return {NamesProblem::route_missing, row.cid};
        if (row.route.kind == RouteKind::at && row.route.cut == AtCutRule::missing)
            return {NamesProblem::cut_rule_missing, row.cid};
        if (!route_fits(row))
            return {NamesProblem::route_mismatch, row.cid};
    }
    return {};
}

// Instantiated with the first fault of a table and its cid: the compiler's message
// names both ("In instantiation of CommandRowsCheck<NamesProblem::cut_rule_missing,
// 16432>": the cid in decimal).
template <NamesProblem Problem, int32_t Cid>
struct CommandRowsCheck {
    static_assert(Problem == NamesProblem::none,
                  "a command row is not sound: the instantiation above names the fault and the "
                  "row's cid");
    static constexpr bool ok = Problem == NamesProblem::none;
};

// Checks a table of rows when it is compiled.
#define QUIL_CHECK_COMMAND_ROWS(rows)                                                 \
    static_assert(::quil::CommandRowsCheck<::quil::check_command_names(rows).problem, \
                                           ::quil::check_command_names(rows).cid>::ok)

QUIL_CHECK_COMMAND_ROWS(command_names);
static_assert(
    [] {
        for (const auto &row : command_names) {
            if (row.answer_wait < kAnswerWait)
                return false;
        }
        return true;
    }(),
    "every answer wait is at least the usual one");

// The row's description as a user reads it: with the AT command it sends, or the MBIM
// query it makes.
std::string command_description(const CommandName &row);
// Where the row goes, in a few words: its AT command, "MBIM <query>", ...
std::string command_route_text(const CommandName &row);

}  // namespace quil
