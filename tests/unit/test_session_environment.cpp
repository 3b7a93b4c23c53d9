// SPDX-License-Identifier: GPL-2.0-or-later
// What a desktop session's environment tells the progress dialog: well-formed values
// only, the leader's environment of a process of the user's (or root's), and an X
// authority file only when it is a regular file of the user's.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session_environment.h"

namespace {

using quil::SessionEnvironment;

TEST(SessionEnvironment, DisplaysAndDesktops) {
    for (const char *good : {":0", ":1", ":10.0", ":1024.999"})
        EXPECT_TRUE(quil::valid_display(good)) << good;
    for (const char *bad : {"", ":", "0", ":a", ":0.", ":.0", "host:0", ":12345", ":0.1234", ":0\n",
                            "unix:0", ":0 ;x"})
        EXPECT_FALSE(quil::valid_display(bad)) << bad;
    for (const char *good : {"KDE", "ubuntu:GNOME", "X-Cinnamon", "xfce", "sway_1.8"})
        EXPECT_TRUE(quil::valid_desktop(good)) << good;
    for (const char *bad : {"", "GNOME Shell", "KDE\n", "a/b", "$(x)"})
        EXPECT_FALSE(quil::valid_desktop(bad)) << bad;
    EXPECT_FALSE(quil::valid_desktop(std::string(65, 'a')));
}

TEST(SessionEnvironment, TakenFromABlockOrAList) {
    using namespace std::string_literals;
    SessionEnvironment env = quil::session_environment_from(
        "HOME=/home/u\0DISPLAY=:9\0DISPLAY=:1\0XAUTHORITY=/run/user/1000/xauth_x\0"
        "XDG_CURRENT_DESKTOP=KDE\0LD_PRELOAD=/x.so\0junk\0"s);
    EXPECT_EQ(env.display, ":1");  // the later one
    EXPECT_EQ(env.xauthority, "/run/user/1000/xauth_x");
    EXPECT_EQ(env.desktop, "KDE");
    EXPECT_TRUE(env.complete());
    // Values that are not well-formed are left out, a later bad one too.
    SessionEnvironment bad = quil::session_environment_from(
        std::vector<std::string>{"DISPLAY=:0", "DISPLAY=evil.host:0", "XAUTHORITY=relative/file",
                                 "XDG_CURRENT_DESKTOP=a b", "XAUTHORITY"});
    EXPECT_EQ(bad.display, "");
    EXPECT_EQ(bad.xauthority, "");
    EXPECT_EQ(bad.desktop, "");
    bad.complete_from(env);
    EXPECT_EQ(bad.display, ":1");
    EXPECT_EQ(bad.desktop, "KDE");
}

TEST(SessionEnvironment, LeaderOfTheUserOrRoot) {
    std::string why;
    // A leader of the test's own uid with an environment of its own.
    const gchar *argv[] = {"/bin/sleep", "30", nullptr};
    const gchar *envp[] = {"XDG_CURRENT_DESKTOP=UnitTest", "DISPLAY=:3", nullptr};
    GPid child = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar **>(argv), const_cast<gchar **>(envp),
                              G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child, nullptr));
    std::optional<std::string> block;
    // Until it has become sleep (exec).
    for (int i = 0; i < 200; ++i) {
        block = quil::leader_environment(child, geteuid(), &why);
        if (block && quil::session_environment_from(*block).display == ":3")
            break;
        g_usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(block) << why;
    EXPECT_EQ(quil::session_environment_from(*block).desktop, "UnitTest");
    EXPECT_FALSE(quil::leader_environment(1, geteuid(), &why));
    EXPECT_FALSE(quil::leader_environment(0, geteuid(), &why));
    EXPECT_FALSE(quil::leader_environment(-5, geteuid(), &why));
    if (geteuid() != 0) {
        // A process of another uid than the session's (and not root's) tells nothing.
        EXPECT_FALSE(quil::leader_environment(getpid(), geteuid() + 1, &why));
        EXPECT_NE(why.find("belongs to uid"), std::string::npos) << why;
    }
}

TEST(SessionEnvironment, XauthorityOnlyARegularFileOfTheUser) {
    g_autofree gchar *dir = g_dir_make_tmp("quil-xauth-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string file = std::string(dir) + "/xauth";
    std::ofstream(file) << "cookie";
    std::string link = std::string(dir) + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    uid_t me = geteuid();
    EXPECT_EQ(quil::xauthority_refusal(file, me), std::nullopt);
    EXPECT_EQ(quil::xauthority_refusal(link, me), "a symbolic link");
    EXPECT_EQ(quil::xauthority_refusal(dir, me), "not a regular file");
    EXPECT_EQ(quil::xauthority_refusal(file, me + 1), "it belongs to uid " + std::to_string(me));
    EXPECT_EQ(quil::xauthority_refusal("xauth", me), "not an absolute path");
    EXPECT_TRUE(quil::xauthority_refusal(std::string(dir) + "/none", me));
    std::filesystem::remove_all(dir);
}

}  // namespace
