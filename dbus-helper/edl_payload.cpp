// SPDX-License-Identifier: GPL-2.0-or-later
#include "edl_payload.h"

#include "log.h"

namespace {

// Why a value cannot name a directory of the package; nullptr when it can.
const char *value_refusal(std::string_view value) {
    // An empty value would leave only the package directory itself in the joined path, so it is
    // refused first.
    if (value.empty())
        return "empty";
    // ".." is refused anywhere in the value, not only as a whole component, so "a..b" is refused
    // too; a "/" is not looked at here, so "a/b" passes.
    if (value.find("..") != std::string_view::npos)
        return "holds \"..\"";
    for (char c : value) {
        // Through unsigned char, bytes from 0x80 up stay above 0x7f and pass, so UTF-8 names are
        // kept; as a signed char they would compare below 0x20.
        auto byte = static_cast<unsigned char>(c);
        // A string_view can carry an embedded NUL, which would cut the name short once it reaches
        // a C path call.
        if (byte == '\0')
            return "holds a NUL";
        if (byte < 0x20 || byte == 0x7f)
            return "holds a control character";
    }
    return nullptr;
}

// The text after the field's first ":", empty when it has none.
std::string_view field_value(std::string_view field) {
    // Only the first ":" splits, so "md:a:b" yields "a:b"; a field without a colon yields an empty
    // value, which value_refusal then refuses as "empty".
    std::size_t colon = field.find(':');
    return colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
}

// E.g. too_long("ap field", 8, 7) gives "ap field of 8 bytes is longer than 7".
std::string too_long(const char *what, std::size_t size, std::size_t limit) {
    return std::string(what) + " of " + std::to_string(size) + " bytes is longer than " +
           std::to_string(limit);
}

}  // namespace

std::optional<std::string> qdl_payload_refusal(std::string_view payload, QdlPayload *out) {
    if (payload.empty())
        return "no payload";
    // The length is bounded before splitting, so at most 63 bytes are ever scanned.
    if (payload.size() > QDL_PAYLOAD_MAX)
        return too_long("payload", payload.size(), QDL_PAYLOAD_MAX);
    std::string_view ap_field;
    std::string_view md_field;
    bool have_ap = false;
    bool have_md = false;
    std::string_view rest = payload;
    // Each pass takes the text up to the next ";", or all that is left when none remains; empty
    // fields from ";;" or a trailing ";" hold neither key and are skipped.
    for (;;) {
        std::size_t end = rest.find(';');
        std::string_view field = rest.substr(0, end);
        // The key is matched anywhere in the field and "ap" is tested first: "ap:A1;md:M1" gives
        // A1 and M1, while a field "ap:amd" counts only as the AP field.
        if (field.find("ap") != std::string_view::npos) {
            // The bound covers key, colon and value: "ap:A1234" is 3 + 5 = 8 bytes and is refused
            // against 7.
            if (field.size() > QDL_AP_FIELD_MAX)
                return too_long("ap field", field.size(), QDL_AP_FIELD_MAX);
            ap_field = field;
            have_ap = true;
        } else if (field.find("md") != std::string_view::npos) {
            if (field.size() > QDL_MD_FIELD_MAX)
                return too_long("md field", field.size(), QDL_MD_FIELD_MAX);
            md_field = field;
            have_md = true;
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    // With both fields missing, the text names "ap", since have_ap is false.
    if (!have_ap || !have_md)
        return std::string("payload names no ") + (have_ap ? "md" : "ap") + " field";
    std::string_view ap = field_value(ap_field);
    std::string_view md = field_value(md_field);
    if (const char *why = value_refusal(ap); why != nullptr)
        return std::string("ap value ") + why;
    if (const char *why = value_refusal(md); why != nullptr)
        return std::string("md value ") + why;
    // *out is written only after both values pass, so a refused payload leaves it as it was.
    out->ap.assign(ap);
    out->md.assign(md);
    return std::nullopt;
}

int qdl_payload_analysis(std::string_view payload, QdlPayload *out) {
    std::optional<std::string> refusal = qdl_payload_refusal(payload, out);
    if (!refusal)
        return 0;
    // An empty payload is logged at critical level as "payload == NULL", any other refusal at
    // error level with its reason.
    if (payload.empty())
        QLOG_CRIT("payload == NULL");
    else
        QLOG_ERR("%s, refused", refusal->c_str());
    return -1;
}
