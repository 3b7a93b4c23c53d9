// SPDX-License-Identifier: GPL-2.0-or-later
// Who may do what: the polkit action of every command id, and the actions file that
// gives each action its defaults.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "command_names.h"

namespace {

using quil::AuthClass;

struct Row {
    int32_t cid;
    std::string_view action;
};

constexpr std::string_view QUERY = "com.quillon.helper.query";
constexpr std::string_view CONFIGURE = "com.quillon.helper.configure";
constexpr std::string_view RADIO = "com.quillon.helper.radio";
constexpr std::string_view FLASH = "com.quillon.helper.flash";

class AuthClassTable : public ::testing::TestWithParam<Row> {};

TEST_P(AuthClassTable, ActionOfCid) {
    EXPECT_EQ(quil::auth_action_id(quil::command_auth_class(GetParam().cid)), GetParam().action);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AuthClassTable,
    ::testing::Values(
        // versions, IMEI, home network, USB ids, port state, ATI7, network, slot
        Row{0x1001, QUERY}, Row{0x1005, QUERY}, Row{0x1006, QUERY}, Row{0x1007, QUERY},
        Row{0x1008, QUERY}, Row{0x2002, QUERY}, Row{0x2001, QUERY}, Row{0x3004, QUERY},
        Row{0x4026, QUERY}, Row{0x4027, QUERY},
        // SAR, antenna, flight mode, GPS and eSIM state queries
        Row{0x4002, QUERY}, Row{0x4004, QUERY}, Row{0x4008, QUERY}, Row{0x4012, QUERY},
        Row{0x4015, QUERY}, Row{0x4016, QUERY}, Row{0x401b, QUERY}, Row{0x4021, QUERY},
        Row{0x4023, QUERY}, Row{0x4024, QUERY},
        // flight mode, GPS power, slot switch, module restart, hardware reset
        Row{0x4020, CONFIGURE}, Row{0x4022, CONFIGURE}, Row{0x4028, CONFIGURE},
        Row{0x0100, CONFIGURE}, Row{0x2003, CONFIGURE},
        // body SAR and antenna tuning sets, eSIM configuration
        Row{0x4001, RADIO}, Row{0x4003, RADIO}, Row{0x4005, RADIO}, Row{0x4007, RADIO},
        Row{0x4011, RADIO}, Row{0x4013, RADIO}, Row{0x4014, RADIO}, Row{0x4017, RADIO},
        Row{0x401a, RADIO}, Row{0x4025, RADIO},
        // rows that only ever answer "ERROR", and unknown ids
        Row{0x1009, RADIO}, Row{0x401e, RADIO}, Row{0x4006, RADIO}, Row{0x4029, RADIO},
        Row{0x0001, RADIO}, Row{0x7777, RADIO}, Row{0, RADIO}, Row{-1, RADIO},
        // flashing
        Row{0x100a, FLASH}, Row{0x2004, FLASH}));

// The <defaults> of every action in the actions file.
using Defaults = std::array<std::string, 3>;

std::map<std::string, Defaults> policy_actions(const std::string &path) {
    std::map<std::string, Defaults> actions;
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOENT);
    if (doc == nullptr)
        return actions;
    auto text = [](xmlNodePtr node) {
        xmlChar *content = xmlNodeGetContent(node);
        std::string out(content != nullptr ? reinterpret_cast<const char *>(content) : "");
        xmlFree(content);
        return out;
    };
    auto named = [](xmlNodePtr node, const char *name) {
        return node->type == XML_ELEMENT_NODE &&
               std::string_view(reinterpret_cast<const char *>(node->name)) == name;
    };
    for (xmlNodePtr action = xmlDocGetRootElement(doc)->children; action != nullptr;
         action = action->next) {
        if (!named(action, "action"))
            continue;
        xmlChar *id = xmlGetProp(action, reinterpret_cast<const xmlChar *>("id"));
        Defaults defaults;
        for (xmlNodePtr child = action->children; child != nullptr; child = child->next) {
            if (!named(child, "defaults"))
                continue;
            for (xmlNodePtr d = child->children; d != nullptr; d = d->next) {
                if (named(d, "allow_any"))
                    defaults[0] = text(d);
                else if (named(d, "allow_inactive"))
                    defaults[1] = text(d);
                else if (named(d, "allow_active"))
                    defaults[2] = text(d);
            }
        }
        actions[reinterpret_cast<const char *>(id)] = defaults;
        xmlFree(id);
    }
    xmlFreeDoc(doc);
    return actions;
}

// Every class a command id can be checked as has its action in the installed actions
// file, with the defaults intended for it; the file has no action nobody checks.
TEST(PolicyFile, DeclaresEveryClassWithItsDefaults) {
    const char *root = std::getenv("QUIL_SOURCE_ROOT");
    ASSERT_NE(root, nullptr) << "run through meson test";
    auto actions = policy_actions(std::string(root) + "/data/com.quillon.helper.policy");
    ASSERT_FALSE(actions.empty());

    std::set<AuthClass> used{quil::kUnknownAuthClass};
    for (const auto &row : quil::command_names)
        used.insert(row.auth);
    EXPECT_EQ(used.size(), quil::auth_classes.size()) << "a class that no command id uses";
    for (AuthClass auth : used) {
        const quil::AuthClassRow &row = quil::auth_class_row(auth);
        SCOPED_TRACE(std::string(row.action));
        auto it = actions.find(std::string(row.action));
        ASSERT_NE(it, actions.end());
        for (std::size_t i = 0; i < row.defaults.size(); ++i)
            EXPECT_EQ(it->second[i], row.defaults[i]) << "defaults entry " << i;
    }
    EXPECT_EQ(actions.size(), quil::auth_classes.size());
}

}  // namespace
