// SPDX-License-Identifier: GPL-2.0-or-later
// What a flash checks and holds besides its road: the power supplies, paths that nobody
// but root can bend, the busy state, a stop waiting for a flash, the runtime record.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flash_run.h"
#include "power_supply.h"
#include "trusted_path.h"

namespace fs = std::filesystem;

namespace {

// Exercises the checks and bookkeeping around a flash in the quil namespace. read_power_state
// reads a sysfs-style power_supply directory, and flash_power_refusal decides from it whether a
// flash may start. open_trusted_dir and open_trusted_file open a package path only when no
// component is a link or writable by others. FlashClaim and flash_busy hold one flash per kind,
// FlashActivity delays run_after_flashes, and flash_record_text and parse_flash_record round-trip
// a runtime record. TempDir gives each case a fresh mkdtemp directory and removes it, with its
// contents, when it goes out of scope.
class TempDir {
  public:
    // mkdtemp rewrites the XXXXXX in the buffer in place, so pattern names the directory it
    // created; a constructor can only report failure by throwing.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "test_flash.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
};

// The stream is a temporary that closes at the end of the statement, so the file is complete
// before the next call reads it; write errors are not reported.
void write_file(const fs::path &path, const std::string &text) {
    std::ofstream(path) << text;
}

// --- power ----------------------------------------------------------------------------

struct Supply {
    // The supply's directory name; attributes are pairs of sysfs file name and contents, each
    // written with a trailing newline.
    const char *name;
    std::vector<std::pair<const char *, const char *>> attributes;
};

struct PowerCase {
    const char *name;
    std::vector<Supply> supplies;
    const char *refusal;  // nullptr: a flash may start
};

// A Mains or USB supply that is online allows a flash whatever the battery; otherwise a battery
// below 30 % refuses it, so 29 refuses and 30 passes. Batteries with scope Device are ignored, and
// two batteries give their mean, (10 + 40) / 2 = 25. energy_now / energy_full stands in for
// capacity (1000 / 10000 = 10 %), an unreadable charge counts as 0 %, and no battery at all allows
// a flash.
TEST(PowerSupply, AFlashStartsOnACOrWithThirtyPerCent) {
    const Supply ac_on{"AC", {{"type", "Mains"}, {"online", "1"}}};
    const Supply ac_off{"AC", {{"type", "Mains"}, {"online", "0"}}};
    const PowerCase cases[] = {
        {"AC online, battery low",
         {ac_on, {"BAT0", {{"type", "Battery"}, {"capacity", "5"}}}},
         nullptr},
        {"battery 20 %, no AC",
         {ac_off, {"BAT0", {{"type", "Battery"}, {"capacity", "20"}}}},
         "on battery at 20 %, connect AC power"},
        {"battery 40 %, no AC",
         {ac_off, {"BAT0", {{"type", "Battery"}, {"capacity", "40"}}}},
         nullptr},
        {"battery just below",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "29"}}}},
         "on battery at 29 %, connect AC power"},
        {"battery at the bound", {{"BAT0", {{"type", "Battery"}, {"capacity", "30"}}}}, nullptr},
        {"no battery, no AC", {ac_off}, nullptr},
        {"no supply at all", {}, nullptr},
        {"USB-C supply online",
         {{"ucsi", {{"type", "USB"}, {"online", "1"}}},
          {"BAT0", {{"type", "Battery"}, {"capacity", "3"}}}},
         nullptr},
        // A mouse's battery feeds no laptop.
        {"only a device's battery",
         {{"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "2"}}}},
         nullptr},
        {"two batteries, their mean",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "10"}}},
          {"BAT1", {{"type", "Battery"}, {"capacity", "40"}}}},
         "on battery at 25 %, connect AC power"},
        {"energy without capacity",
         {{"BAT0", {{"type", "Battery"}, {"energy_now", "1000"}, {"energy_full", "10000"}}}},
         "on battery at 10 %, connect AC power"},
        {"no charge readable",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "many"}}}},
         "on battery at 0 %, connect AC power"},
    };
    for (const PowerCase &c : cases) {
        // A new directory for each case, so no supply carries over into the next one.
        TempDir dir;
        // As in sysfs: the class entries are links into the device tree.
        fs::path devices = dir.path() / "devices";
        fs::path klass = dir.path() / "power_supply";
        fs::create_directories(klass);
        for (const Supply &supply : c.supplies) {
            fs::create_directories(devices / supply.name);
            for (const auto &[file, value] : supply.attributes)
                write_file(devices / supply.name / file, std::string(value) + "\n");
            // read_power_state has to follow these directory links to reach the attribute files.
            fs::create_directory_symlink(devices / supply.name, klass / supply.name);
        }
        std::optional<std::string> refusal =
            quil::flash_power_refusal(quil::read_power_state(klass.c_str()));
        if (c.refusal == nullptr) {
            EXPECT_FALSE(refusal.has_value()) << c.name << ": " << refusal.value_or("");
        } else {
            EXPECT_EQ(refusal.value_or("(none)"), c.refusal) << c.name;
        }
    }
    // A missing class directory reads as no supply and allows a flash.
    EXPECT_FALSE(quil::flash_power_refusal(quil::read_power_state("/nonexistent")).has_value());
}

// --- paths ----------------------------------------------------------------------------

class TrustedPath : public ::testing::Test {
  protected:
    // Builds root/a/pkg/A1/image with explicit modes so that the umask does not decide the
    // outcome; chown and the root-ownership rule need root.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the directories must be root's";
        root_ = dir_.path();
        fs::create_directories(root_ / "a" / "pkg" / "A1");
        write_file(root_ / "a" / "pkg" / "A1" / "image", "x");
        for (const fs::path &d : {root_ / "a", root_ / "a" / "pkg", root_ / "a" / "pkg" / "A1"})
            fs::permissions(d, fs::perms(0755));
        fs::permissions(root_ / "a" / "pkg" / "A1" / "image", fs::perms(0644));
    }
    std::string pkg() const { return (root_ / "a" / "pkg").string() + "/"; }
    // Opens the package as a trusted directory, then the relative name under that descriptor. The
    // result is empty when both opens pass; otherwise it is the reason left in why.
    std::string refusal(const std::string &package, const char *rel) {
        std::string why;
        quil::UniqueFd dir = quil::open_trusted_dir(package, &why);
        if (dir && quil::open_trusted_file(dir.get(), package, rel, &why))
            return "";
        return why;
    }

    TempDir dir_;
    fs::path root_;
};

TEST_F(TrustedPath, EveryDirectoryOnTheWayIsRootsAlone) {
    EXPECT_EQ(refusal(pkg(), "A1/image"), "");
    EXPECT_EQ(refusal(pkg(), "A1/none"), pkg() + "A1/none missing");
    // A relative name containing ".." is refused, even though it leads back to the same file.
    EXPECT_EQ(refusal(pkg(), "A1/../A1/image"), pkg() + "A1/../A1/image is no file name");

    // A sticky directory above the package may be writable by everyone (as /tmp is):
    // nobody else can move root's entries in it.
    fs::permissions(root_ / "a", fs::perms(01777));
    EXPECT_EQ(refusal(pkg(), "A1/image"), "");
    // Without the sticky bit anyone could put another directory in the package's place.
    fs::permissions(root_ / "a", fs::perms(0777));
    EXPECT_EQ(refusal(pkg(), "A1/image"),
              (root_ / "a").string() + " is writable by group or others");
    fs::permissions(root_ / "a", fs::perms(0755));
    // The package and what is in it allow no sticky exception.
    fs::permissions(root_ / "a" / "pkg" / "A1", fs::perms(01777));
    EXPECT_EQ(refusal(pkg(), "A1/image"), pkg() + "A1 is writable by group or others");
    fs::permissions(root_ / "a" / "pkg" / "A1", fs::perms(0755));

    // A directory above the package owned by another user is refused even with mode 0755;
    // ownership goes back to root so that the later checks see only the link.
    ASSERT_EQ(chown((root_ / "a").c_str(), 4242, 4242), 0);
    EXPECT_EQ(refusal(pkg(), "A1/image"), (root_ / "a").string() + " is not owned by root");
    ASSERT_EQ(chown((root_ / "a").c_str(), 0, 0), 0);

    // A link on the way, above the package or in it.
    fs::create_directory_symlink(root_ / "a", root_ / "link");
    // The path through link reaches the same package, but the link itself is named in the refusal.
    EXPECT_EQ(refusal((root_ / "link" / "pkg").string() + "/", "A1/image"),
              (root_ / "link").string() + " is a symbolic link");
    fs::create_symlink(root_ / "a" / "pkg" / "A1" / "image", root_ / "a" / "pkg" / "A1" / "l");
    EXPECT_EQ(refusal(pkg(), "A1/l"), pkg() + "A1/l is a symbolic link");
    std::string why;
    // open_dir_nofollow walks the path from the current directory and reports the first component
    // that is a link.
    EXPECT_FALSE(quil::open_dir_nofollow(AT_FDCWD, (root_ / "link" / "pkg").string(), &why));
    EXPECT_EQ(why, (root_ / "link").string() + " is a symbolic link");
    EXPECT_TRUE(quil::open_dir_nofollow(AT_FDCWD, pkg(), &why));
}

// --- busy, stop, record ---------------------------------------------------------------

TEST(FlashRun, OneFlashOfAKindAtATime) {
    using quil::FlashClaim;
    using quil::FlashKind;
    // A claim tests true only when it was taken. While it is held, a second take of the same kind
    // fails and flash_busy reports that kind.
    FlashClaim first = FlashClaim::take(FlashKind::edl);
    ASSERT_TRUE(first);
    EXPECT_TRUE(quil::flash_busy(FlashKind::edl));
    EXPECT_FALSE(FlashClaim::take(FlashKind::edl));
    // The other kind is another module road.
    FlashClaim other = FlashClaim::take(FlashKind::fastboot);
    EXPECT_TRUE(other);
    // Moving transfers the hold: giving back the moved-from object leaves edl busy, and only the
    // moved-to claim releases it.
    FlashClaim moved = std::move(first);
    first.give_back();  // the moved-from claim holds nothing
    EXPECT_TRUE(quil::flash_busy(FlashKind::edl));
    moved.give_back();
    EXPECT_FALSE(quil::flash_busy(FlashKind::edl));
    EXPECT_TRUE(FlashClaim::take(FlashKind::edl));
}

// Kept at namespace scope so the captureless stop lambda can set it and the test can read it after
// the callback runs.
bool stopped = false;

TEST(FlashRun, AStopWaitsForTheLastFlash) {
    stopped = false;
    auto stop = [] { stopped = true; };
    {
        auto first = std::make_unique<quil::FlashActivity>();
        quil::FlashActivity second;
        // Registered while two activities exist; destroying only first and draining the default
        // main context without blocking leaves stop unrun.
        quil::run_after_flashes(stop);
        first.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_FALSE(stopped);
    }
    // Once second is destroyed at the closing brace, draining the context shows that stop has run.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(stopped);
    // No flash: at once.
    stopped = false;
    // With no activity left, the callback runs within the call, without a main-loop iteration.
    quil::run_after_flashes(stop);
    EXPECT_TRUE(stopped);
}

TEST(FlashRun, RecordsReadBackOnlyWhole) {
    // The record text is kind, pid and start time, separated by single spaces and ending in a
    // newline.
    quil::FlashRecord record{quil::FlashKind::edl, 4321, 987654321ULL};
    std::string text = quil::flash_record_text(record);
    EXPECT_EQ(text, "edl 4321 987654321\n");
    std::optional<quil::FlashRecord> back = quil::parse_flash_record(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, quil::FlashKind::edl);
    EXPECT_EQ(back->pid, 4321);
    EXPECT_EQ(back->start_time, 987654321ULL);
    // Rejected: empty text, a missing newline or field, an unknown kind, a pid that is negative,
    // zero, not all digits or 20 digits long, an extra field, and a doubled space.
    for (const char *bad :
         {"", "edl 4321 987654321", "edl 4321\n", "adb 1 2\n", "edl -1 2\n", "edl 0 2\n",
          "edl 1x 2\n", "edl 1 2 3\n", "fastboot  1 2\n", "edl 99999999999999999999 2\n"})
        EXPECT_FALSE(quil::parse_flash_record(bad).has_value()) << bad;
    // A start time of 0 is accepted, unlike a pid of 0.
    EXPECT_TRUE(quil::parse_flash_record("fastboot 1 0\n").has_value());
}

}  // namespace
