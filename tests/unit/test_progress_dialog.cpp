// SPDX-License-Identifier: GPL-2.0-or-later
// The progress dialog's command and input lines, who it runs as, and the children the
// flashes start without a shell.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "loop_child.h"
#include "progress_dialog.h"

namespace {

namespace fs = std::filesystem;

TEST(ProgressDialogLines, PercentageIsDigitsAndANewline) {
    const std::pair<int, const char *> cases[] = {
        {10, "10\n"}, {0, "0\n"}, {99, "99\n"}, {100, "100\n"}, {-5, "-5\n"}};
    for (const auto &[percentage, line] : cases)
        EXPECT_EQ(quil_progress_dialog_percentage_line(percentage), line) << percentage;
}

// Both labels carry two backslash-n pairs that stay as text, and only the final character is a
// real newline that ends the line.
TEST(ProgressDialogLines, LabelsEndInOneRealNewline) {
    EXPECT_EQ(PROGRESS_LABEL_SUCCESS, "#The Modem upgrade Success!\\n\\n\n");
    EXPECT_EQ(PROGRESS_LABEL_FAILED, "#The Modem upgrade failed!\\n\\n\n");
}

// The argv is compared whole and in order, so the text argument, with its markup and backslash-n
// escapes, must arrive as one element, as a shell would have passed the quoted word.
TEST(ProgressDialogCommand, ArgumentsAsTheShellWouldHaveSplitThem) {
    std::vector<std::string> expected = {
        "/usr/bin/zenity",
        "--progress",
        "--text=<span font='13'>Downloading ...\\n\\n</span><span foreground='red' "
        "font='16'>Do not shut down or restart</span>",
        "--percentage=10",
        "--auto-close",
        "--no-cancel",
        "--width=600",
        "--title=ModemUpgrade"};
    EXPECT_EQ(quil_progress_dialog_argv(10), expected);
}

// The first expected list shows the display and desktop that DialogUser gets when only the ids,
// name, home and X authority path are given. The X authority path with $(id) must be copied
// verbatim. LANG is appended last, and only when a locale is passed.
TEST(ProgressDialogCommand, EnvironmentIsMadeNotInherited) {
    DialogUser user{
        {4242, 4343, {}}, "desk", "/home/desk", "/run/user/4242/.mutter-Xwaylandauth$(id)"};
    std::vector<std::string> expected = {"DISPLAY=:0",
                                         "XDG_CURRENT_DESKTOP=ubuntu:GNOME",
                                         "XAUTHORITY=/run/user/4242/.mutter-Xwaylandauth$(id)",
                                         "HOME=/home/desk",
                                         "USER=desk",
                                         "LOGNAME=desk",
                                         "PATH=/usr/bin:/bin"};
    EXPECT_EQ(quil_progress_dialog_environment(user, nullptr), expected);
    expected.push_back("LANG=de_DE.UTF-8");
    EXPECT_EQ(quil_progress_dialog_environment(user, "de_DE.UTF-8"), expected);
    // The session's display; a desktop without a name leaves XDG_CURRENT_DESKTOP out.
    user.display = ":1";
    user.desktop.clear();
    expected = {"DISPLAY=:1",      "XAUTHORITY=/run/user/4242/.mutter-Xwaylandauth$(id)",
                "HOME=/home/desk", "USER=desk",
                "LOGNAME=desk",    "PATH=/usr/bin:/bin"};
    EXPECT_EQ(quil_progress_dialog_environment(user, nullptr), expected);
}

// X authority files of several users under a /run/user of the test's own.
class XauthorityFiles : public ::testing::Test {
  protected:
    // Giving files to uids 4242, 4545 and 0 needs chown, so the fixture skips unless run as root;
    // the pid in the directory name keeps parallel runs apart.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to give files away";
        dir_ = fs::temp_directory_path() / ("quil-owner-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Both the owner and the group become uid. A failed chown is recorded without stopping, so the
    // case that uses the path then fails on its verdict.
    std::string file(const std::string &name, uid_t uid) {
        fs::path path = dir_ / name;
        std::ofstream(path) << "cookie";
        if (chown(path.c_str(), uid, uid) != 0)
            ADD_FAILURE() << "chown " << path;
        return path.string();
    }
    // lchown sets the owner of the link itself, so b_link can belong to 4545 while it points at
    // a1, which belongs to 4242.
    std::string link(const std::string &name, const std::string &target, uid_t uid) {
        fs::path path = dir_ / name;
        fs::create_symlink(target, path);
        if (lchown(path.c_str(), uid, uid) != 0)
            ADD_FAILURE() << "lchown " << path;
        return path.string();
    }

    fs::path dir_;
};

TEST_F(XauthorityFiles, WithoutLogindOnlyFilesOfOneUserGiveADialog) {
    using Verdict = XauthorityChoice::Verdict;
    std::string a1 = file("a1", 4242);
    std::string a2 = file("a2", 4242);
    std::string b = file("b", 4545);
    std::string root = file("root", 0);
    std::string a_link = link("a_link", a1, 4242);
    std::string b_link = link("b_link", a1, 4545);
    std::string gone = (dir_ / "gone").string();
    struct Case {
        const char *name;
        std::vector<std::string> found;
        Verdict verdict;
        std::string path;
    };
    // Worked cases: {a1, b} holds one file of 4242 and one of 4545, so it gives several_users even
    // though a1 came first. {a_link} alone gives none, because links are passed over whatever they
    // point to.
    const Case cases[] = {
        {"one file", {a1}, Verdict::chosen, a1},
        {"two of one user, the first", {a2, a1}, Verdict::chosen, a2},
        {"a link of that user is passed over", {a_link, a1}, Verdict::chosen, a1},
        {"a vanished file does not count", {gone, a1}, Verdict::chosen, a1},
        {"a second user's file, even a later one", {a1, b}, Verdict::several_users, ""},
        {"a second user's link", {a1, b_link}, Verdict::several_users, ""},
        {"root's file beside a user's", {root, a1}, Verdict::several_users, ""},
        {"root's file alone", {root}, Verdict::none, ""},
        {"only a link", {a_link}, Verdict::none, ""},
        {"nothing", {}, Verdict::none, ""},
    };
    for (const Case &c : cases) {
        XauthorityChoice choice = quil_progress_dialog_choose(c.found, std::nullopt);
        EXPECT_EQ(choice.verdict, c.verdict) << c.name;
        EXPECT_EQ(choice.path, c.path) << c.name;
        // Only a chosen verdict is expected to carry the owner's uid.
        if (c.verdict == Verdict::chosen) {
            EXPECT_EQ(choice.uid, 4242u) << c.name;
        }
    }
}

TEST_F(XauthorityFiles, LogindsUserTakesOnlyItsOwnFile) {
    std::string a = file("a", 4242);
    std::string b = file("b", 4545);
    std::string b_link = link("b_link", a, 4545);
    // With logind naming 4242, b and the link owned by 4545 are passed over rather than counted as
    // a second user, and a is chosen. When 4545 is asked for, only 4242's file is found, and the
    // verdict is none.
    XauthorityChoice choice = quil_progress_dialog_choose({b, b_link, a}, 4242);
    EXPECT_EQ(choice.verdict, XauthorityChoice::Verdict::chosen);
    EXPECT_EQ(choice.path, a);
    EXPECT_EQ(quil_progress_dialog_choose({a}, 4545).verdict, XauthorityChoice::Verdict::none);
}

// What a child watched from the main loop did, once it has ended.
struct Ran {
    int status = -1;
    std::string out;
};

// Runs spec as a child watched from the default main context, to its end.
Ran run(const quil::ChildSpec &spec) {
    // The default context is pumped until the end callback stores a status. A failed start leaves
    // child null, so the loop is skipped and the status stays -1. The output callback appends each
    // chunk, so out holds the whole stream.
    Ran ran;
    std::optional<int> status;
    std::unique_ptr<quil::LoopChild> child = quil::LoopChild::start(
        spec, nullptr, [&ran](std::string_view chunk) { ran.out.append(chunk); },
        [&status](int ended) { status = ended; });
    EXPECT_TRUE(child);
    while (child && !status)
        g_main_context_iteration(nullptr, TRUE);
    ran.status = status.value_or(-1);
    return ran;
}

TEST(ProgressDialogStream, ADialogThatHasGoneNeverDisturbsTheWriter) {
    quil::ChildSpec spec;
    spec.argv = {"true"};
    spec.input_pipe = true;
    std::string error;
    quil::ChildProcess child = quil::ChildProcess::start(spec, &error);
    ASSERT_TRUE(child) << error;
    ProgressDialog dialog(std::move(child));
    // The reader is gone once "true" has ended; SIGPIPE would end this process.
    std::string line(70000, 'x');
    // "true" exits without reading its input. Each of the three rounds writes more than a Linux
    // pipe holds by default (65536 bytes), so a writer that blocked or took SIGPIPE would hang or
    // end the test here.
    for (int i = 0; i < 3; ++i) {
        quil_progress_dialog_set_text(dialog, line);
        quil_progress_dialog_flush(dialog);
    }
    // Its flash waits for it from the loop once its input has ended.
    std::optional<int> status;
    // end_input hands the child over, after which dialog tests false. The expected status 0 is the
    // exit status of "true".
    std::unique_ptr<quil::LoopChild> ending = quil::LoopChild::adopt(
        dialog.end_input(), std::chrono::milliseconds(0), kProgressDialogCloseGrace, nullptr,
        [&status](int ended) { status = ended; });
    EXPECT_FALSE(dialog);
    while (!status)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(*status, 0);
}

TEST(ChildProcess, OutputAndErrorMergedAndReadWhole) {
    quil::ChildSpec spec;
    // The pipeline writes 300000 'a' bytes and stderr then adds "done\n", 300005 bytes in all. The
    // echo runs only after the pipeline has finished, so its line lands last on the merged pipe.
    spec.argv = {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; echo done >&2"};
    spec.output_pipe = true;
    Ran ran = run(spec);
    EXPECT_EQ(ran.out.size(), 300005u);
    EXPECT_EQ(ran.out.substr(ran.out.size() - 5), "done\n");
    EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0);
}

TEST(ChildProcess, ArgumentsReachTheToolUninterpreted) {
    quil::ChildSpec spec;
    // printf reuses "%s|" for each argument, so every argument must come back, followed by a bar,
    // exactly as given: no substitution, splitting or quoting happened, and the touch never ran.
    spec.argv = {"printf", "%s|", "$(touch /tmp/quil-never)", "a;b", "`id`", "x y", "../z\n"};
    spec.env = {"QUIL_TEST_VALUE=$(id) ;"};
    spec.output_pipe = true;
    EXPECT_EQ(run(spec).out, "$(touch /tmp/quil-never)|a;b|`id`|x y|../z\n|");
    EXPECT_FALSE(fs::exists("/tmp/quil-never"));

    // sh expands the variable inside double quotes, which does not run the $(id) in its value, so
    // the output shows the value reached the environment unchanged.
    spec.argv = {"sh", "-c", "printf %s \"$QUIL_TEST_VALUE\""};
    EXPECT_EQ(run(spec).out, "$(id) ;");
}

TEST(ChildProcess, StopEndsTheWholeProcessGroup) {
    quil::ChildSpec spec;
    // The shell prints the background sleep's pid and then waits. The loop below reads that pid
    // from the first line before anything is stopped.
    spec.argv = {"sh", "-c", "sleep 30 & echo $!; wait"};
    spec.output_pipe = true;
    std::string out;
    std::optional<int> status;
    std::unique_ptr<quil::LoopChild> child = quil::LoopChild::start(
        spec, nullptr, [&out](std::string_view chunk) { out.append(chunk); },
        [&status](int ended) { status = ended; });
    ASSERT_TRUE(child);
    while (out.find('\n') == std::string::npos)
        g_main_context_iteration(nullptr, TRUE);
    pid_t grandchild = static_cast<pid_t>(std::atoi(out.c_str()));
    auto start = std::chrono::steady_clock::now();
    // stop is given 500 ms. The status must arrive well before the sleep's 30 s would have passed,
    // and it must be a death by signal.
    child->stop(std::chrono::milliseconds(500));
    while (!status)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(WIFSIGNALED(*status));
    // The sleep went with its shell (it may linger as an unreaped zombie of init).
    for (int i = 0; i < 100 && kill(grandchild, 0) == 0; ++i)
        usleep(10000);
    // After up to 100 polls of 10 ms each for the pid to vanish, its stat file is either gone or
    // shows state Z.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    EXPECT_TRUE(content.empty() || content.find(") Z") != std::string::npos) << content;
}

TEST(ChildProcess, CredentialsNeverLeaveTheToolRoot) {
    // A switch that would leave the child able to become root again ends it before the
    // tool runs.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    quil::ChildSpec spec;
    spec.argv = {"sh", "-c", "echo ran"};
    spec.output_pipe = true;
    spec.credentials = quil::ChildCredentials{0, 0, {}};
    Ran ran = run(spec);
    EXPECT_EQ(ran.out, "");
    // Exit status 126 with empty output means the child ended before echo ran.
    EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 126);
}

TEST(ChildProcess, RunsAsTheGivenUserAndGroup) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch";
    quil::ChildSpec spec;
    spec.argv = {"sh", "-c", "echo $(id -u) $(id -g) $(id -G)"};
    spec.output_pipe = true;
    spec.credentials = quil::ChildCredentials{4242, 4343, {}};
    // id -G lists the gid and then the supplementary groups. The supplementary list given is
    // empty, so only 4343 appears, which gives "4242 4343 4343".
    EXPECT_EQ(run(spec).out, "4242 4343 4343\n");
}

// However the output comes in chunks, it is cut as fgets with a buffer of 128 bytes
// would cut it.
TEST(OutputPieces, CutAsFgetsWouldCutItWhateverTheChunks) {
    // fgets with a 128-byte buffer returns at most 127 bytes, so the 300-zero line comes as 127
    // zeros, 127 zeros, and then 46 zeros with the newline (300 − 254 = 46).
    const std::string zeros(300, '0');
    const std::string output = "one\n" + zeros + "\ntwo\nlast";
    const std::vector<std::string> expected = {
        "one\n", zeros.substr(0, 127), zeros.substr(127, 127), zeros.substr(254) + "\n", "two\n",
        "last"};
    // Chunk sizes 1, 3, 127 and 128 put chunk edges inside, at and around the 127-byte cut, and
    // 4096 delivers the whole 313-byte output as one chunk.
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{127}, std::size_t{128}, std::size_t{4096}}) {
        quil::OutputPieces pieces(128);
        std::vector<std::string> got;
        for (std::size_t at = 0; at < output.size(); at += chunk) {
            pieces.add(std::string_view(output).substr(at, chunk));
            // Pieces are drained after every add, so each piece is expected as soon as the chunks
            // so far make it complete.
            while (std::optional<std::string> piece = pieces.next())
                got.push_back(*piece);
        }
        // The last line, without its newline, comes only once the output has ended.
        EXPECT_FALSE(pieces.done()) << chunk;
        pieces.end();
        while (std::optional<std::string> piece = pieces.next())
            got.push_back(*piece);
        EXPECT_TRUE(pieces.done()) << chunk;
        EXPECT_EQ(got, expected) << chunk;
    }
}

TEST(ChildProcess, EnvironmentOfItsOwnWhenAsked) {
    // The variable is set in this process only to show that it does not reach a child that does
    // not inherit. env must print exactly the two given entries, in that order.
    setenv("QUIL_TEST_INHERITED", "yes", 1);
    quil::ChildSpec spec;
    spec.argv = {"/usr/bin/env"};
    spec.env = {"ONLY=this", "PATH=/usr/bin:/bin"};
    spec.inherit_environment = false;
    spec.output_pipe = true;
    EXPECT_EQ(run(spec).out, "ONLY=this\nPATH=/usr/bin:/bin\n");
    unsetenv("QUIL_TEST_INHERITED");
}

// A child dropped while it runs is killed and reaped with it.
TEST(ChildProcess, StartTimeTellsAProcessApart) {
    quil::ChildSpec spec;
    spec.argv = {"sh", "-c", "echo x; sleep 30"};
    spec.output_pipe = true;
    std::optional<quil::ChildProcess> child(quil::ChildProcess::start(spec, nullptr));
    ASSERT_TRUE(*child);
    pid_t pid = child->pid();
    // Start times are compared because they tell this child apart from a later process that reuses
    // its pid. The child started after the test process, so its start cannot be earlier.
    std::optional<unsigned long long> start = quil::process_start_time(pid);
    std::optional<unsigned long long> own = quil::process_start_time(getpid());
    ASSERT_TRUE(start && own);
    EXPECT_GE(*start, *own);
    // reset destroys the ChildProcess while "sleep 30" is still running. Afterwards the pid has no
    // start time any more.
    child.reset();
    EXPECT_FALSE(quil::process_start_time(pid).has_value());
}

}  // namespace
