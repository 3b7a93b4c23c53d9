// SPDX-License-Identifier: GPL-2.0-or-later
// The pure parts of the EDL flash: the payload rules, the segment count of the
// rawprogram XML file, and the work space (copies, removal without following links).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "edl_payload.h"
#include "edl_preflight.h"
#include "edl_segments.h"
#include "edl_work_space.h"
#include "heap_block.h"

namespace fs = std::filesystem;

namespace {

// One case: the payload, whether qdl_payload_analysis must accept it, and the ap and md values it
// must yield when accepted.
struct PayloadCase {
    std::string_view payload;
    bool valid;
    std::string_view ap;
    std::string_view md;
};

// Bounds traced from the cases. ap takes up to 4 characters ("A123" passes, "A1234" fails). md
// takes up to 28 (28 digits pass, 29 fail). The whole payload takes up to 63 bytes: "ap:A1;md:M1;"
// is 12 bytes, plus 51 digits passes, plus 52 fails.
TEST(QdlPayloadAnalysis, Table) {
    using namespace std::string_view_literals;
    // The sv suffix on the last case keeps its embedded NUL, so the payload really holds "M", NUL,
    // "1" and must be refused rather than cut at the NUL.
    const PayloadCase cases[] = {
        {"ap:A1;md:M1", true, "A1", "M1"},
        {"md:M1;ap:A1", true, "A1", "M1"},
        // A later field of a kind replaces an earlier one; other fields are ignored.
        {"ap:A1;md:M1;ap:A2;xx:yy", true, "A2", "M1"},
        {"ap:A1;md:M1;touch pwned", true, "A1", "M1"},
        // "ap" wins over "md" in one field; the value is the text after the first ":".
        {"apmd:A1;md:M:1", true, "A1", "M:1"},
        {"ap:A1;md:sub/dir", true, "A1", "sub/dir"},
        {"ap:A1;md:"
         "0123456789012345678901234567",
         true, "A1", "0123456789012345678901234567"},
        {"ap:A123;md:M1", true, "A123", "M1"},
        {"ap:A1;md:M1;"
         "012345678901234567890123456789012345678901234567890",
         true, "A1", "M1"},
        // Missing fields, no payload.
        {"", false, "", ""},
        {"ap:A1", false, "", ""},
        {"md:M1", false, "", ""},
        {"xx:A1;yy:M1", false, "", ""},
        // Fields and payload beyond their bounds.
        {"ap:A1234;md:M1", false, "", ""},
        {"ap:A1;md:"
         "01234567890123456789012345678",
         false, "", ""},
        {"ap:A1;md:M1;"
         "0123456789012345678901234567890123456789012345678901",
         false, "", ""},
        // Values that cannot name a package directory.
        {"ap:;md:M1", false, "", ""},
        {"ap;md:M1", false, "", ""},
        {"ap:A1;md:", false, "", ""},
        {"ap:../;md:M1", false, "", ""},
        {"ap:A1;md:M1/../../../etc", false, "", ""},
        {"ap:..;md:M1", false, "", ""},
        {"ap:A1;md:M1\ntouch x", false, "", ""},
        {"ap:A1;md:M1\rx", false, "", ""},
        {"ap:A\t;md:M1", false, "", ""},
        {"ap:A1;md:M1\x7f", false, "", ""},
        {"ap:A1;md:M\0"
         "1"sv,
         false, "", ""},
    };
    // The fields are compared only when a case is meant to pass and did, so a refused payload
    // never has its untouched out checked.
    for (const PayloadCase &c : cases) {
        QdlPayload out;
        int ret = qdl_payload_analysis(c.payload, &out);
        EXPECT_EQ(ret == 0, c.valid) << "payload \"" << c.payload << "\"";
        if (c.valid && ret == 0) {
            EXPECT_EQ(out.ap, c.ap) << c.payload;
            EXPECT_EQ(out.md, c.md) << c.payload;
        }
    }
}

// Shell-special values are plain names here: they pass, and name no directory.
TEST(QdlPayloadAnalysis, ShellTextIsJustAName) {
    // Each value goes in as ap beside a fixed md; acceptance, with out.ap equal to the value,
    // shows these characters pass through unchanged.
    const std::string_view values[] = {"$(w)", "`w`", "a|b", "a&b", "a>x", "a b", "'a'", "\"a\""};
    for (std::string_view value : values) {
        QdlPayload out;
        std::string payload = "ap:" + std::string(value) + ";md:M1";
        ASSERT_EQ(qdl_payload_analysis(payload, &out), 0) << payload;
        EXPECT_EQ(out.ap, value);
    }
}

// A directory under /tmp removed with everything in it when the test ends.
class TempDir {
  public:
    // mkdtemp fills in the XXXXXX inside pattern's own buffer and creates the directory with mode
    // 0700. A null return throws, so no test runs without its directory.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "test_edl.XXXXXX").string();
        char *made = mkdtemp(pattern.data());
        if (made == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    // The error_code overload keeps the destructor from throwing; a failed cleanup is ignored.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
};

// Binary mode writes the text as given, with no newline translation; the file is flushed and
// closed when out leaves scope.
void write_file(const fs::path &path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; a missing file yields an empty string, because the iterator starts at
    // end.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct SegmentCase {
    const char *name;
    const char *xml;
    int count;
};

// From the cases, a segment is an element named exactly "program" with a non-empty filename,
// counted at any depth, the root included. "Program", "programs" and other element names count
// nothing. The DTD entities are not expanded, so &e1; adds nothing and only b is counted.
TEST(QdlSegments, CountsProgramElementsWithAFilename) {
    const SegmentCase cases[] = {
        {"siblings", "<data><program filename='a'/><program filename='b'/></data>", 2},
        {"nested", "<data><x><program filename='a'><program filename='b'/></program></x></data>",
         2},
        {"deep", "<data><a><b><c><d><program filename='z'/></d></c></b></a></data>", 1},
        {"empty and missing filename",
         "<data><program filename=''/><program/><program label='x'/>"
         "<program filename='ok'/></data>",
         1},
        {"other names",
         "<data><patch filename='a'/><programs filename='b'/><Program filename='c'/>"
         "<erase filename='d'/></data>",
         0},
        {"root named program", "<program filename='root'><program filename='a'/></program>", 2},
        {"root named anything", "<whatever><program filename='a'/></whatever>", 1},
        {"no segment", "<data/>", 0},
        {"text and comments",
         "<?xml version='1.0'?><!-- c --><data>text<program filename='a'/>more<!-- d -->"
         "<program filename='b'>x</program></data>",
         2},
        // An entity naming an earlier one once sent the count round the DTD for ever.
        {"entity references not followed",
         "<!DOCTYPE data [<!ENTITY e0 \"<program filename='a'/>\">"
         "<!ENTITY e1 \"&e0;&e0;\">]><data>&e1;<program filename='b'/></data>",
         1},
    };
    // One path serves every case: each case overwrites rawprogram.xml before it is parsed.
    TempDir dir;
    for (const SegmentCase &c : cases) {
        fs::path file = dir.path() / "rawprogram.xml";
        write_file(file, c.xml);
        // Starting at -1 makes a call that succeeds without setting count fail the comparison.
        int count = -1;
        ASSERT_EQ(qdl_find_segments(file.c_str(), &count), 0) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
}

TEST(QdlSegments, UnparsableFile) {
    TempDir dir;
    fs::path file = dir.path() / "rawprogram.xml";
    // An unclosed element, an empty file and plain text must each return -1, as must a file that
    // does not exist.
    const char *broken[] = {"<data><program filename='a'></data>", "", "not xml at all"};
    for (const char *text : broken) {
        write_file(file, text);
        int count = 7;
        EXPECT_EQ(qdl_find_segments(file.c_str(), &count), -1) << "\"" << text << "\"";
    }
    int count = 0;
    EXPECT_EQ(qdl_find_segments((dir.path() / "missing.xml").c_str(), &count), -1);
}

// A tree to remove with links to an outside directory, as the link itself and inside.
TEST(QdlRmdir, NeverFollowsALink) {
    // The tree holds a directory link at its top, a nested directory link, a file link and a
    // dangling link. After removal the tree must be gone while both files outside still read
    // "keep".
    TempDir dir;
    fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "sub");
    write_file(outside / "keep.txt", "keep");
    write_file(outside / "sub" / "keep2.txt", "keep");

    fs::path tree = dir.path() / "Maincode";
    fs::create_directories(tree / "a" / "b");
    write_file(tree / "stale.img", "x");
    write_file(tree / ".hidden", "x");
    write_file(tree / "a" / "b" / "f", "x");
    fs::create_directory_symlink(outside, tree / "link");
    fs::create_directory_symlink(outside / "sub", tree / "a" / "link2");
    fs::create_symlink(outside / "keep.txt", tree / "a" / "file_link");
    fs::create_symlink(dir.path() / "nowhere", tree / "dangling");

    // Given with a trailing slash, as the work-space paths in Package are.
    EXPECT_EQ(qdl_rmdir((tree.string() + "/").c_str()), 0);
    // symlink_status does not follow links, so a link left at tree's path would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    EXPECT_EQ(read_file(outside / "sub" / "keep2.txt"), "keep");

    // The path itself a link to a directory: the link goes, the directory stays.
    fs::create_directory_symlink(outside, tree);
    // This time tree is itself a link to outside, and a single call must leave outside whole.
    EXPECT_EQ(qdl_rmdir((tree.string() + "/").c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    EXPECT_EQ(read_file(outside / "sub" / "keep2.txt"), "keep");

    // Nothing there counts as removed.
    EXPECT_EQ(qdl_rmdir((tree.string() + "/").c_str()), 0);
}

// Only the names directly in dir, without recursion; a set, so order plays no part in the
// comparisons.
std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// A firmware package as qdl needs it.
struct Package {
    // dir must stay declared first: members are built in declaration order, and root's initialiser
    // reads dir.path().
    TempDir dir;
    std::string root = dir.path().string() + "/pkg/";
    // The copy target is Maincode/ inside the package root, the same directory the checks below
    // list.
    std::string work_space = root + "Maincode/";
    // Two image directories, A1 and M1, each hold a shared.bin with different contents, and A1
    // also holds a dot file. basic_update_img and download_agent hold one file each, and the
    // rawprogram XML sits at the root.
    Package() {
        fs::path pkg = root;
        for (const char *sub : {"A1", "M1", "basic_update_img", "download_agent"})
            fs::create_directories(pkg / sub);
        write_file(pkg / "A1" / "ap.img", "ap");
        write_file(pkg / "A1" / "shared.bin", "from A1");
        write_file(pkg / "A1" / ".dotfile", "hidden");
        write_file(pkg / "M1" / "md.img", "md");
        write_file(pkg / "M1" / "shared.bin", "from M1");
        write_file(pkg / "basic_update_img" / "patch_p2K_b128K.xml", "<patches/>");
        write_file(pkg / "download_agent" / "prog_nand_firehose_9x55.mbn", "agent");
        write_file(pkg / "rawprogram_nand_p2K_b128K.xml", "<data/>");
    }
};

// Left-over contents of Maincode, "old" and "stale.img", must not appear in the listing
// afterwards.
TEST(QdlWorkSpace, CopiesTheTableIntoAPrivateDirectory) {
    Package p;
    fs::create_directories(p.work_space + "old");
    write_file(p.work_space + "stale.img", "stale");
    ASSERT_EQ(quillon_creat_qdl_work_space(p.root, {"A1", "M1"}), 0);
    // The result is flat: files from both image directories, basic_update_img, download_agent and
    // the root rawprogram XML all land directly in Maincode. A1's .dotfile is not copied.
    EXPECT_EQ(
        names_in(p.work_space),
        (std::set<std::string>{"ap.img", "md.img", "shared.bin", "patch_p2K_b128K.xml",
                               "prog_nand_firehose_9x55.mbn", "rawprogram_nand_p2K_b128K.xml"}));
    // A later directory's file replaces one of the same name, as cp does.
    EXPECT_EQ(read_file(p.work_space + "shared.bin"), "from M1");
    EXPECT_EQ(read_file(p.work_space + "prog_nand_firehose_9x55.mbn"), "agent");
    // lstat, not stat, so a link at that path would not pass as a directory. The mode must be
    // exactly 0700, with no setuid, setgid or sticky bit.
    struct stat st {};
    ASSERT_EQ(lstat(p.work_space.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Maincode starts as a link to outside; afterwards it is no link, outside still holds only
// keep.txt, and nothing from outside shows up in the work space.
TEST(QdlWorkSpace, LeftOverLinkIsRemovedNotFollowed) {
    Package p;
    fs::path outside = p.dir.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "keep.txt", "keep");
    fs::create_directory_symlink(outside, fs::path(p.root) / "Maincode");
    ASSERT_EQ(quillon_creat_qdl_work_space(p.root, {"A1", "M1"}), 0);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(fs::path(p.root) / "Maincode")));
    EXPECT_EQ(names_in(outside), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(names_in(p.work_space).count("keep.txt"), 0u);
}

struct CopyFault {
    const char *name;
    void (*make)(const fs::path &pkg);
};

// Each fault gets a fresh package. The call must return -1 and leave nothing at Maincode's path,
// not even a link, checked through symlink_status.
TEST(QdlWorkSpace, ACopyFaultRemovesTheWorkSpace) {
    const CopyFault faults[] = {
        {"missing modem dir", [](const fs::path &pkg) { fs::remove_all(pkg / "M1"); }},
        {"only dot files",
         [](const fs::path &pkg) {
             fs::remove(pkg / "basic_update_img" / "patch_p2K_b128K.xml");
             write_file(pkg / "basic_update_img" / ".x", "x");
         }},
        {"subdirectory",
         [](const fs::path &pkg) { fs::create_directories(pkg / "download_agent" / "nested"); }},
        {"missing rawprogram",
         [](const fs::path &pkg) { fs::remove(pkg / "rawprogram_nand_p2K_b128K.xml"); }},
        {"a link among the images",
         [](const fs::path &pkg) {
             // A link inside A1 that points at M1's real image.
             fs::create_symlink(pkg / "M1" / "md.img", pkg / "A1" / "link.img");
         }},
        {"rawprogram is a directory",
         [](const fs::path &pkg) {
             fs::remove(pkg / "rawprogram_nand_p2K_b128K.xml");
             // The rawprogram name is taken by a directory instead of a file.
             fs::create_directories(pkg / "rawprogram_nand_p2K_b128K.xml");
         }},
    };
    for (const CopyFault &fault : faults) {
        Package p;
        fault.make(p.root);
        EXPECT_EQ(quillon_creat_qdl_work_space(p.root, {"A1", "M1"}), -1) << fault.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(p.work_space))) << fault.name;
    }
}

// A subdirectory fails its step after the other files were copied; later steps do not
// run.
TEST(QdlWorkSpace, SubdirectoryFailsItsStepAfterTheOtherFiles) {
    // copy_image is called directly with the package and work-space directories opened as
    // descriptors. A1 has a subdirectory, so ap.img and shared.bin from A1 get copied, A1's step
    // fails, and md.img is missing because M1's step never runs.
    Package p;
    fs::create_directories(fs::path(p.root) / "A1" / "nested");
    fs::create_directories(p.work_space);
    // UniqueFd closes each descriptor when the test ends.
    quil::UniqueFd package(open(p.root.c_str(), O_RDONLY | O_DIRECTORY));
    quil::UniqueFd work_space(open(p.work_space.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(copy_image(package.get(), p.root, {"A1", "M1"}, work_space.get(), p.work_space), -1);
    EXPECT_EQ(names_in(p.work_space), (std::set<std::string>{"ap.img", "shared.bin"}));
}

// The checks before an EDL flash: a package of root's, then one fault at a time.
struct PreflightCase {
    // make receives the package root and the fake power_supply directory, so a case can spoil
    // either one.
    const char *name;
    void (*make)(const fs::path &pkg, const fs::path &power);
    const char *payload;
    std::string reason;  // after the package directory's path; empty: accepted
};

// Fakes a power-supply class entry: a directory per supply holding one file per attribute, each
// value ending in a newline.
void supply(const fs::path &power, const char *name,
            std::initializer_list<std::pair<const char *, const char *>> attributes) {
    fs::create_directories(power / name);
    for (const auto &[file, value] : attributes)
        write_file(power / name / file, std::string(value) + "\n");
}

TEST(QdlPreflight, RefusedPackagesAndPayloadsNameTheirReason) {
    // Skipped unless the test runs as root, because the checks demand root-owned files and one
    // case calls chown.
    if (geteuid() != 0)
        GTEST_SKIP() << "the package must be root's";
    // Used by the cases that vary only the payload.
    auto nothing = [](const fs::path &, const fs::path &) {};
    // Battery cases: 20 % with AC offline is refused, while 40 % with no AC entry at all is
    // accepted. Cases that make no supply entries are judged only on the package.
    const PreflightCase cases[] = {
        {"accepted", nothing, "ap:A1;md:M1", ""},
        {"bad value", nothing, "ap:A1;md:../M1", "@md value holds \"..\""},
        {"no modem field", nothing, "ap:A1", "@payload names no md field"},
        {"missing ap directory",
         [](const fs::path &pkg, const fs::path &) { fs::remove_all(pkg / "A1"); }, "ap:A1;md:M1",
         "A1 missing"},
        {"a link to an image",
         [](const fs::path &pkg, const fs::path &) {
             fs::create_symlink(pkg / "M1" / "md.img", pkg / "A1" / "md_link.img");
         },
         "ap:A1;md:M1", "A1/md_link.img is a symbolic link"},
        {"the modem directory a link",
         [](const fs::path &pkg, const fs::path &) {
             // M1 becomes a link to its renamed copy, so its contents stay complete and only the
             // link itself is refused.
             fs::rename(pkg / "M1", pkg / "M2");
             fs::create_directory_symlink(pkg / "M2", pkg / "M1");
         },
         "ap:A1;md:M1", "M1 is a symbolic link"},
        {"a directory writable by others",
         [](const fs::path &pkg, const fs::path &) {
             // Directory modes are reset to 0755 before make runs, so this 0777 is the case's only
             // change.
             fs::permissions(pkg / "download_agent", fs::perms(0777));
         },
         "ap:A1;md:M1", "download_agent is writable by group or others"},
        {"the package directory writable by its group",
         [](const fs::path &pkg, const fs::path &) { fs::permissions(pkg, fs::perms(0775)); },
         "ap:A1;md:M1", "@is writable by group or others"},
        {"an image of another user",
         [](const fs::path &pkg, const fs::path &) {
             // Gives the image to uid and gid 4242; chown with another owner needs root, which the
             // skip above ensures.
             if (chown((pkg / "M1" / "md.img").c_str(), 4242, 4242) != 0)
                 ADD_FAILURE() << "chown";
         },
         "ap:A1;md:M1", "M1/md.img is not owned by root"},
        {"only a dot file",
         [](const fs::path &pkg, const fs::path &) {
             fs::remove(pkg / "basic_update_img" / "patch_p2K_b128K.xml");
             write_file(pkg / "basic_update_img" / ".x", "x");
         },
         "ap:A1;md:M1", "basic_update_img holds no file"},
        {"a subdirectory",
         [](const fs::path &pkg, const fs::path &) {
             fs::create_directories(pkg / "A1" / "nested");
         },
         "ap:A1;md:M1", "A1/nested is not a regular file"},
        {"missing rawprogram",
         [](const fs::path &pkg, const fs::path &) {
             fs::remove(pkg / "rawprogram_nand_p2K_b128K.xml");
         },
         "ap:A1;md:M1", "rawprogram_nand_p2K_b128K.xml missing"},
        {"on battery at 20 %",
         [](const fs::path &, const fs::path &power) {
             supply(power, "AC", {{"type", "Mains"}, {"online", "0"}});
             supply(power, "BAT0", {{"type", "Battery"}, {"capacity", "20"}});
         },
         "ap:A1;md:M1", "@on battery at 20 %, connect AC power"},
        {"on battery at 40 %",
         [](const fs::path &, const fs::path &power) {
             supply(power, "BAT0", {{"type", "Battery"}, {"capacity", "40"}});
         },
         "ap:A1;md:M1", ""},
    };
    // Every case gets a fresh package. All its directories are set to 0755, so modes that came
    // from the umask cannot cause a refusal; only the case's own change can.
    for (const PreflightCase &c : cases) {
        Package p;
        for (const auto &entry : fs::recursive_directory_iterator(p.root))
            if (entry.is_directory())
                fs::permissions(entry.path(), fs::perms(0755));
        fs::permissions(p.root, fs::perms(0755));
        // The fake supply directory is passed in place of the system's, so the battery checks read
        // only files the case made.
        fs::path power = p.dir.path() / "power_supply";
        fs::create_directories(power);
        c.make(p.root, power);
        QdlPayload fields;
        std::optional<std::string> refusal =
            quil_edl_preflight(c.payload, &fields, p.root, power.c_str());
        // An accepted case must return no refusal and fill fields, with ap read as "A1".
        if (c.reason.empty()) {
            EXPECT_FALSE(refusal.has_value()) << c.name << ": " << refusal.value_or("");
            EXPECT_EQ(fields.ap, "A1") << c.name;
            continue;
        }
        ASSERT_TRUE(refusal.has_value()) << c.name;
        // A reason starting with '@' must appear anywhere in the refusal. Any other reason must be
        // the exact text after the package root: root ends in '/', so "A1 missing" is expected as
        // ".../pkg/A1 missing".
        if (c.reason.front() == '@') {
            EXPECT_NE(refusal->find(c.reason.substr(1)), std::string::npos)
                << c.name << ": " << *refusal;
        } else {
            EXPECT_EQ(*refusal, p.root + c.reason) << c.name;
        }
    }
}

}  // namespace
