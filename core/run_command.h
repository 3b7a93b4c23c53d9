// SPDX-License-Identifier: GPL-2.0-or-later
// Running outside programs without a shell, for command lines that carry text from a
// client, a queue or the modem, and for the tools a probe asks (find, for the desktop's
// X authority file): each run is watched from the main loop and has a time limit, after
// which the tool is stopped and counts as having printed nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "loop_timer.h"
#include "once.h"

namespace quil {

// How long a tool run for a request or a probe may take. find answers in milliseconds;
// one that hangs (a stalled file system) must not hold up a request.
inline constexpr std::chrono::milliseconds kToolTimeLimit{3000};
// The most of a tool's output that is kept; the rest is read and dropped.
inline constexpr std::size_t kToolOutputLimit = 64 * 1024;

// True when the program `name` is found on PATH. The first time a name is missing, one
// Error line names it ("tool NAME not found, install it"); later misses of the same name
// stay silent, so that a poll without the tool does not fill the log. Callers treat a
// missing tool as a run that printed nothing. Thread-safe.
bool tool_available(std::string_view name);

// Runs `work` in GLib's worker pool, then `done` from the caller's thread-default main
// context: for what blocks on the file system (the EDL work space's copy of the images)
// and must not hold up a main loop; never for a child, which runs as a LoopChild. Both
// are released in that context.
void run_in_worker(std::function<void()> work, std::function<void()> done);

// run_in_main_loop: core/loop_timer.h.

// Runs argv (argv[0] looked up on PATH) in a process group of its own, as a child watched
// from the default main context (its pipe, its end and its time limit): nothing blocks
// and no other thread is involved. Its standard output is collected (at most
// kToolOutputLimit bytes), its standard error dropped. Call it from the main loop's
// thread; `done` gets what it printed from the main loop, never before this returns:
// empty when it could not be started (a program missing from PATH is reported once
// through tool_available) or did not end within kToolTimeLimit: then its whole group is
// killed and one line says so.
void run_argv_async(std::vector<std::string> argv, Once<void(std::string)> done);

// The same with a limit of its own; `done` gets the wait status too (-1: not started or
// stopped at the limit).
void run_argv_async(std::vector<std::string> argv, std::chrono::milliseconds limit,
                    Once<void(int status, std::string output)> done);

// The same for a child of `spec` (its argv, environment and credentials; the pipes and
// the stall limit are run_argv_async's).
void run_argv_async(ChildSpec spec, std::chrono::milliseconds limit,
                    Once<void(int status, std::string output)> done);

// What the shell pipelines the daemons once ran did with a tool's output.
// The lines of `text` that hold `needle` (grep NEEDLE), each with its line end.
std::string lines_with(std::string_view text, std::string_view needle);
// Field `n` (1-based, fields split at blanks and tabs) of every line, one per line
// (awk '{print $n}'; a line without it gives an empty line).
std::string field_of_lines(std::string_view text, int n);
// The last line of `text`, without its line end; empty when there is none.
std::string_view last_line(std::string_view text);

}  // namespace quil
