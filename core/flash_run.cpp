// SPDX-License-Identifier: GPL-2.0-or-later
#include "flash_run.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "child_process.h"
#include "log.h"
#include "logind.h"
#include "loop_timer.h"

namespace quil {

namespace {

// Indexed by FlashKind, so the order must follow the enum: fastboot first, then edl.
// parse_flash_record also matches record names against this table.
constexpr std::array<const char *, kFlashKinds> kKindNames = {"fastboot", "edl"};
constexpr std::array<const char *, kFlashKinds> kToolNames = {"fastboot", "qdl"};

// What the inhibitor lock says to whoever asks logind why shutdown waits.
constexpr const char *kInhibitWhat = "shutdown:sleep";
constexpr const char *kInhibitWho = "quil-helper";
constexpr const char *kInhibitWhy = "Flashing the WWAN module firmware";
constexpr const char *kInhibitMode = "block";

// A record is one short line.
constexpr std::size_t kRecordMax = 128;

// A plain count of milliseconds, so that one atomic can hold it. For example,
// set_flash_stall_limit stores 120 s as 120000, and flash_stall_limit turns that back into a
// duration.
std::atomic<long long> stall_limit_ms{std::chrono::milliseconds(kDefaultFlashStallLimit).count()};

// Per kind: a flash of this process holds its claim; a tool an earlier daemon left
// behind still runs.
std::array<std::atomic<bool>, kFlashKinds> claimed{};
// Set by adopt_left_over_flash while a tool of an earlier daemon runs, and cleared by
// left_over_ended. While it is set, FlashClaim::take hands out only empty claims and flash_busy
// reports true.
std::array<std::atomic<bool>, kFlashKinds> left_over{};

// The number of FlashActivity objects that still count. In the destructor, a fetch_sub that
// returns 1 marks the last one.
std::atomic<int> activities{0};
// Set once a stop waits for the flashes: from then on the last flash to end tells the
// main loop.
std::atomic<bool> stop_waits{false};
// Main loop only: what runs once the last flash has ended.
Once<void()> after_flashes;

// FlashKind is backed by std::size_t with the values 0 and 1, so the cast is the index into every
// per-kind array of kFlashKinds entries.
std::size_t index_of(FlashKind kind) {
    return static_cast<std::size_t>(kind);
}

// Runs the waiting callback at most once: std::exchange empties after_flashes before the call. A
// later call, whether from a posted task or from run_after_flashes, then finds nothing to run.
void flashes_maybe_over() {
    if (after_flashes && activities.load() == 0)
        std::exchange(after_flashes, {})();
}

// For example "fastboot-flash" or "edl-flash". write_record first writes the same name with ".new"
// added.
std::string record_name(FlashKind kind) {
    return std::string(flash_kind_name(kind)) + "-flash";
}

// The runtime directory, made (root only) when it is not there; empty (logged) when it
// cannot be had.
UniqueFd runtime_dir() {
    // EEXIST is accepted, so a directory that is already there is simply opened. A directory made
    // here gets mode 0700.
    if (mkdir(kFlashRuntimeDir, 0700) != 0 && errno != EEXIST) {
        QLOG_ERR("can't make %s: %s", kFlashRuntimeDir, std::strerror(errno));
        return UniqueFd();
    }
    // O_NOFOLLOW and O_DIRECTORY make the open fail when the path is a symbolic link or not a
    // directory. Every record file is then reached relative to this descriptor.
    UniqueFd dir(open(kFlashRuntimeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        QLOG_ERR("can't open %s: %s", kFlashRuntimeDir, std::strerror(errno));
    return dir;
}

void remove_record(FlashKind kind) {
    UniqueFd dir = runtime_dir();
    // A missing record (ENOENT) is no error, so removing a record twice, or before one was
    // written, logs nothing.
    if (dir && unlinkat(dir.get(), record_name(kind).c_str(), 0) != 0 && errno != ENOENT)
        QLOG_ERR("can't remove %s/%s: %s", kFlashRuntimeDir, record_name(kind).c_str(),
                 std::strerror(errno));
}

bool write_record(const FlashRecord &record) {
    UniqueFd dir = runtime_dir();
    if (!dir)
        return false;
    std::string name = record_name(record.kind);
    std::string temporary = name + ".new";
    std::string text = flash_record_text(record);
    // Clears a temporary left by an earlier failed write, since the O_EXCL open below would fail
    // on it.
    unlinkat(dir.get(), temporary.c_str(), 0);
    UniqueFd file(openat(dir.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Written whole, then put in place: a reader never sees half a record.
    if (!file || !write_all(file.get(), text.data(), text.size()) ||
        renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        QLOG_ERR("can't write %s/%s: %s", kFlashRuntimeDir, name.c_str(), std::strerror(errno));
        // The previous record, if any, stays in place, because only the temporary was touched.
        unlinkat(dir.get(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

// *present tells a missing record apart from one that is there but cannot be read or parsed.
// adopt_left_over_flash removes a record of the second kind.
std::optional<FlashRecord> read_record(FlashKind kind, bool *present) {
    *present = false;
    UniqueFd dir = runtime_dir();
    if (!dir)
        return std::nullopt;
    // O_NONBLOCK keeps the open and the read from blocking when something other than a regular
    // file sits at that name.
    UniqueFd file(openat(dir.get(), record_name(kind).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    *present = true;
    std::array<char, kRecordMax> buffer{};
    // A single read of at most kRecordMax bytes. A longer file is cut there, loses its final
    // newline and so fails to parse.
    ssize_t n = read(file.get(), buffer.data(), buffer.size());
    // An empty file (n == 0) or a failed read counts as present but unreadable.
    if (n <= 0)
        return std::nullopt;
    std::optional<FlashRecord> record =
        parse_flash_record(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    // A record naming the other kind, such as "edl …" found in fastboot-flash, is treated as
    // unreadable.
    if (record && record->kind != kind)
        return std::nullopt;
    return record;
}

// A tool of an earlier daemon's flash, watched from the main loop until it has ended.
struct LeftOverTool {
    FlashRecord record;
    UniqueFd pidfd;  // readable once the process has ended; empty without pidfd
    // Runs once, after the record is removed and the kind has been freed.
    std::function<void()> then;
    // Drives look_again's once-a-second check when no pidfd was had.
    LoopTimer look;  // without pidfd
};

bool tool_still_runs(const FlashRecord &record) {
    // A pid alone may be reused by a new process. Comparing against the start time recorded for
    // the tool tells the tool apart from that new process.
    std::optional<unsigned long long> start = process_start_time(record.pid);
    return start && *start == record.start_time;
}

void left_over_ended(std::unique_ptr<LeftOverTool> tool) {
    FlashKind kind = tool->record.kind;
    // The record is removed and the busy flag cleared before `then` runs, so `then` finds the kind
    // free. The LeftOverTool is destroyed when this function returns.
    remove_record(kind);
    left_over[index_of(kind)].store(false);
    QLOG_INFO(
        "%s (pid %d) of an earlier daemon's %s flash has ended: its record removed, %s "
        "flashes are taken again",
        flash_tool_name(kind), static_cast<int>(tool->record.pid), flash_kind_name(kind),
        flash_kind_name(kind));
    if (tool->then)
        std::exchange(tool->then, {})();
}

gboolean on_left_over_fd(gint, GIOCondition, gpointer data) {
    // Takes back ownership of the tool that was released to g_unix_fd_add. G_SOURCE_REMOVE makes
    // this watch fire only once.
    left_over_ended(std::unique_ptr<LeftOverTool>(static_cast<LeftOverTool *>(data)));
    return G_SOURCE_REMOVE;
}

// Without pidfd (kernels before 5.3) the process is looked at once a second; the tool
// owns itself until it has ended.
void look_again(LeftOverTool *tool) {
    // Each tick schedules the next look while the tool still runs. Only once the tool is gone is
    // ownership taken back, and the tool is destroyed together with its timer.
    tool->look.start(std::chrono::seconds(1), [tool] {
        if (tool_still_runs(tool->record))
            look_again(tool);
        else
            left_over_ended(std::unique_ptr<LeftOverTool>(tool));
    });
}

}  // namespace

const char *flash_kind_name(FlashKind kind) {
    return kKindNames[index_of(kind)];
}

const char *flash_tool_name(FlashKind kind) {
    return kToolNames[index_of(kind)];
}

std::chrono::milliseconds flash_stall_limit() {
    return std::chrono::milliseconds(stall_limit_ms.load());
}

void set_flash_stall_limit(std::chrono::seconds limit) {
    stall_limit_ms.store(std::chrono::milliseconds(limit).count());
}

bool flash_busy(FlashKind kind) {
    // Either flag makes the kind busy. Only FlashClaim::take actually reserves the kind.
    return claimed[index_of(kind)].load() || left_over[index_of(kind)].load();
}

// The source's held_ is cleared, so only the new object gives the claim back.
FlashClaim::FlashClaim(FlashClaim &&other) noexcept
    : kind_(other.kind_), held_(std::exchange(other.held_, false)) {}

FlashClaim &FlashClaim::operator=(FlashClaim &&other) noexcept {
    if (this != &other) {
        // Any claim this object held is given back first, so assigning over a held claim still
        // clears its busy flag.
        give_back();
        kind_ = other.kind_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

FlashClaim FlashClaim::take(FlashKind kind) {
    FlashClaim claim;
    claim.kind_ = kind;
    // While a left-over tool runs, the claim comes back with held_ false, and its destructor gives
    // nothing back.
    if (left_over[index_of(kind)].load())
        return claim;
    bool expected = false;
    // When several threads take the same kind at once, the compare-exchange lets only one of them
    // turn claimed from false to true. The others get an empty claim.
    claim.held_ = claimed[index_of(kind)].compare_exchange_strong(expected, true);
    return claim;
}

void FlashClaim::give_back() {
    // Exchanging held_ means claimed is cleared at most once per claim, even after an early
    // give_back followed by the destructor.
    if (std::exchange(held_, false))
        claimed[index_of(kind_)].store(false);
}

FlashActivity::FlashActivity() {
    // Counted from construction. A move clears counted_ in the source, so only one of the pair
    // decrements.
    activities.fetch_add(1);
}

FlashActivity::FlashActivity(FlashActivity &&other) noexcept
    : counted_(std::exchange(other.counted_, false)) {}

// fetch_sub returns the count before the decrement, so 1 means this was the last activity. The
// check is posted to the main loop, where after_flashes lives.
FlashActivity::~FlashActivity() {
    // The last one tells the main loop when a stop waits there. (A stop that begins
    // meanwhile sees either this flash still counted or none.)
    if (counted_ && activities.fetch_sub(1) == 1 && stop_waits.load())
        run_in_main_loop([] { flashes_maybe_over(); });
}

bool flashes_running() {
    return activities.load() > 0;
}

// The callback is stored before stop_waits is set, so a flash that ends after the flag is set
// posts a check that finds it. When nothing counts now, the callback runs here at once.
void run_after_flashes(Once<void()> then) {
    after_flashes = std::move(then);
    stop_waits.store(true);
    if (activities.load() == 0)
        flashes_maybe_over();
}

FlashGuard::FlashGuard(FlashKind kind) : kind_(kind) {
    std::string why;
    // On failure, why receives the reason. On success, the lock is the descriptor kept in
    // inhibitor_ until the reset in the destructor.
    inhibitor_ = logind_inhibit(kInhibitWhat, kInhibitWho, kInhibitWhy, kInhibitMode, &why);
    if (inhibitor_) {
        QLOG_DEBUG("logind holds off shutdown and sleep during the %s flash",
                   flash_kind_name(kind));
    } else {
        QLOG_WARN(
            "no inhibitor lock from logind (%s): the %s flash goes on without holding off "
            "shutdown and sleep",
            quil_printable(why).c_str(), flash_kind_name(kind));
    }
}

FlashGuard::~FlashGuard() {
    // Only a record that this guard wrote is removed, and the record goes before the lock.
    if (recorded_)
        remove_record(kind_);
    inhibitor_.reset();
}

void FlashGuard::tool_started(pid_t pid) {
    // The start time is taken now, while the tool runs, so that the record can later tell the tool
    // from a new process reusing its pid.
    std::optional<unsigned long long> start = process_start_time(pid);
    if (!start)
        return;  // it has ended already
    // Written again for each tool of the flash. Once any write has succeeded, recorded_ stays true
    // even if a later write fails, so the destructor still removes the record.
    recorded_ = write_record({kind_, pid, *start}) || recorded_;
}

// For example, kind edl with pid 1234 and start time 5678 gives "edl 1234 5678\n", which
// parse_flash_record reads back.
std::string flash_record_text(const FlashRecord &record) {
    return std::string(flash_kind_name(record.kind)) + " " + std::to_string(record.pid) + " " +
           std::to_string(record.start_time) + "\n";
}

std::optional<FlashRecord> parse_flash_record(std::string_view text) {
    // The final newline is required, so a record that was cut short is refused.
    if (text.empty() || text.back() != '\n')
        return std::nullopt;
    text.remove_suffix(1);
    std::size_t first = text.find(' ');
    // second stays npos when there is no first space, so the one check below covers both cases.
    std::size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    std::string_view name = text.substr(0, first);
    std::string_view pid_text = text.substr(first + 1, second - first - 1);
    // Everything after the second space. A third space leaves characters that from_chars does not
    // consume, so the start time is refused.
    std::string_view start_text = text.substr(second + 1);
    FlashRecord record{FlashKind::fastboot, 0, 0};
    bool known = false;
    for (std::size_t i = 0; i < kFlashKinds; ++i) {
        if (name == kKindNames[i]) {
            record.kind = static_cast<FlashKind>(i);
            known = true;
        }
    }
    // Accepts only digits that fill the whole field. For example, "12a", "" or a value too large
    // for the target type each fail.
    auto number = [](std::string_view digits, auto &value) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
    };
    // pid_t is signed, so "-5" parses; it is then refused by the <= 0 check, as is 0.
    if (!known || !number(pid_text, record.pid) || record.pid <= 0 ||
        !number(start_text, record.start_time))
        return std::nullopt;
    return record;
}

void adopt_left_over_flash(FlashKind kind, std::function<void()> then) {
    bool present = false;
    std::optional<FlashRecord> record = read_record(kind, &present);
    // Used on each path where no tool is left to watch, so `then` runs at once.
    auto none_runs = [&then] {
        if (then)
            then();
    };
    if (!present) {
        none_runs();
        return;
    }
    const char *kind_name = flash_kind_name(kind);
    const char *tool_name = flash_tool_name(kind);
    if (!record) {
        remove_record(kind);
        QLOG_WARN("unreadable record of an earlier %s flash removed", kind_name);
        none_runs();
        return;
    }
    auto tool = std::make_unique<LeftOverTool>();
    tool->record = *record;
    tool->then = std::move(then);
    // When no pidfd can be had, the branch at the end watches the tool by timer instead.
    tool->pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, record->pid, 0)));
    // Looked at after the pidfd was had: a pid taken by a new process meanwhile does not
    // pass for the tool.
    if (!tool_still_runs(*record)) {
        remove_record(kind);
        QLOG_INFO("%s (pid %d) of an earlier daemon's %s flash no longer runs: its record removed",
                  tool_name, static_cast<int>(record->pid), kind_name);
        // `then` is called directly here. The tool is destroyed on return, which closes its pidfd.
        if (tool->then)
            tool->then();
        return;
    }
    // Set before the watch starts, so FlashClaim::take refuses the kind from now until
    // left_over_ended clears the flag.
    left_over[index_of(kind)].store(true);
    QLOG_WARN(
        "%s (pid %d) of an earlier daemon's %s flash still runs: %s flashes are refused "
        "until it has ended",
        tool_name, static_cast<int>(record->pid), kind_name, kind_name);
    if (tool->pidfd) {
        // The number is read before release(), because argument evaluation order is unspecified
        // and the pointer is empty once released.
        int fd = tool->pidfd.get();
        g_unix_fd_add(fd, G_IO_IN, on_left_over_fd, tool.release());
    } else {
        look_again(tool.release());
    }
}

bool flash_record_present(FlashKind kind) {
    bool present = false;
    // The parsed record is dropped; present is true even for an unreadable record.
    read_record(kind, &present);
    return present;
}

}  // namespace quil
