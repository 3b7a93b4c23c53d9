// SPDX-License-Identifier: GPL-2.0-or-later
#include "run_command.h"

#include <gio/gio.h>
#include <glib.h>

#include <memory>
#include <utility>

#include "child_process.h"
#include "log.h"
#include "loop_child.h"
#include "loop_timer.h"

namespace quil {

// Asks g_find_program_in_path on every call, so a hit is never cached; only a miss touches the
// shared set, and only the first miss of each name logs.
bool tool_available(std::string_view name) {
    std::string program(name);
    g_autofree gchar *found = g_find_program_in_path(program.c_str());
    if (found != nullptr)
        return true;
    // Every name is reported once per process; a tool installed later is found again.
    // The set lives as long as the process: detached threads may still ask while the
    // process exits, after the destructors of statics have run.
    static GMutex reported_mutex;
    static GHashTable *reported = nullptr;
    g_mutex_lock(&reported_mutex);
    if (reported == nullptr)
        reported = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    // g_hash_table_add is TRUE only for a name not yet in the set; the table frees its keys with
    // g_free.
    bool first = g_hash_table_add(reported, g_strdup(program.c_str())) != FALSE;
    g_mutex_unlock(&reported_mutex);
    if (first)
        QLOG_ERR("tool %s not found, install it", quil_printable(program).c_str());
    return false;
}

namespace {

struct WorkerJob {
    std::function<void()> work;
    std::function<void()> done;
};

void work_in_thread(GTask *task, gpointer, gpointer data, GCancellable *) {
    static_cast<WorkerJob *>(data)->work();
    g_task_return_boolean(task, TRUE);
}

void work_finished(GObject *, GAsyncResult *result, gpointer) {
    auto *job = static_cast<WorkerJob *>(g_task_get_task_data(G_TASK(result)));
    g_task_propagate_boolean(G_TASK(result), nullptr);
    // done is moved out first because clearing the task data below runs the destroy notify, which
    // deletes the job and the callback inside it.
    std::function<void()> done = std::move(job->done);
    // Released here, not by whichever thread lets the task go last.
    g_task_set_task_data(G_TASK(result), nullptr, nullptr);
    done();
}

}  // namespace

void run_in_worker(std::function<void()> work, std::function<void()> done) {
    // g_autoptr drops this reference on return; g_task_run_in_thread holds its own until the task
    // completes.
    g_autoptr(GTask) task = g_task_new(nullptr, nullptr, work_finished, nullptr);
    auto job = std::make_unique<WorkerJob>(WorkerJob{std::move(work), std::move(done)});
    // The task owns the job from here; the notify deletes it if the task is freed while the data
    // is still set.
    g_task_set_task_data(task, job.release(), [](gpointer data) {
        std::unique_ptr<WorkerJob>(static_cast<WorkerJob *>(data));
    });
    g_task_run_in_thread(task, work_in_thread);
}

// The Once goes to the heap for the idle source; G_SOURCE_REMOVE makes it run once, and GLib's
// destroy notify then deletes it.
void run_in_main_loop(Once<void()> work, int priority) {
    using Work = Once<void()>;
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            (*static_cast<Work *>(data))();
            return G_SOURCE_REMOVE;
        },
        std::make_unique<Work>(std::move(work)).release(),
        [](gpointer data) { std::unique_ptr<Work>(static_cast<Work *>(data)); });
}

void run_argv_async(std::vector<std::string> argv, Once<void(std::string)> done) {
    run_argv_async(
        std::move(argv), kToolTimeLimit,
        [done = std::move(done)](int, std::string output) mutable { done(std::move(output)); });
}

namespace {

// One run of run_argv_async, owned by itself until its tool has ended.
struct ToolRun {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit{0};
    std::string output;
    std::unique_ptr<LoopChild> child;
    LoopTimer limit_timer;
    bool over = false;  // stopped at its limit
    Once<void(int, std::string)> done;

    // over is set before the kill so that ended(), however it is reached, reports the run as
    // stopped at its limit.
    void at_limit() {
        over = true;
        child->kill();
        child->drop_output();  // last: the run may end from there
    }

    void ended(int status) {
        // Takes back the ownership that run_argv_async released, so the run is deleted on every
        // path out of here.
        std::unique_ptr<ToolRun> self(this);
        if (over) {
            QLOG_ERR("%s did not end within %lld ms, stopped; taken as printing nothing",
                     command_text(argv).c_str(), static_cast<long long>(limit.count()));
            status = -1;
        }
        // A status of -1, set above or reported by the child, empties the output. Example: a run
        // stopped at 3000 ms after printing 10 bytes ends as finish(-1, "").
        if (status == -1)
            output.clear();
        // The callback and text are moved out before the run is destroyed, so finish may start
        // another run with nothing of this one still alive.
        Once<void(int, std::string)> finish = std::move(done);
        std::string text = std::move(output);
        self.reset();  // the child is reaped; nothing of the run is left
        finish(status, std::move(text));
    }
};

}  // namespace

void run_argv_async(std::vector<std::string> argv, std::chrono::milliseconds limit,
                    Once<void(int status, std::string output)> done) {
    ChildSpec spec;
    spec.argv = std::move(argv);
    run_argv_async(std::move(spec), limit, std::move(done));
}

void run_argv_async(ChildSpec spec, std::chrono::milliseconds limit,
                    Once<void(int status, std::string output)> done) {
    // Defers the failure to the main loop, so `done` never runs before run_argv_async returns,
    // just as for a run that started.
    auto not_run = [](Once<void(int, std::string)> finish) {
        run_in_main_loop([finish = std::move(finish)]() mutable { finish(-1, std::string()); });
    };
    if (spec.argv.empty() || !tool_available(spec.argv[0])) {
        not_run(std::move(done));
        return;
    }
    auto run = std::make_unique<ToolRun>();
    run->argv = spec.argv;
    run->limit = limit;
    run->done = std::move(done);
    spec.input_pipe = false;
    spec.output_pipe = true;
    spec.error_to_output = false;
    spec.stall_limit = std::chrono::milliseconds(0);
    std::string error;
    ToolRun *raw = run.get();
    run->child = LoopChild::start(
        spec, &error,
        [raw](std::string_view chunk) {
            // Output beyond kToolOutputLimit is dropped and the chunk that crosses it is cut.
            // Example: with 65,530 bytes kept, a 10-byte chunk adds only its first 6.
            if (raw->output.size() < kToolOutputLimit)
                raw->output.append(chunk.substr(0, kToolOutputLimit - raw->output.size()));
        },
        [raw](int status) { raw->ended(status); });
    // run is still owned here and is deleted at return; done is moved out first so the caller
    // still hears of the failure.
    if (!run->child) {
        QLOG_ERR("can't start %s: %s", quil_printable(run->argv[0]).c_str(), error.c_str());
        not_run(std::move(run->done));
        return;
    }
    run->limit_timer.start(limit, [raw] { raw->at_limit(); });
    (void)run.release();  // until its tool has ended
}

// Each line keeps its '\n', and a last line without one gets one. Example: "a x\nb\nx" with needle
// "x" gives "a x\nx\n"; an empty needle keeps every line.
std::string lines_with(std::string_view text, std::string_view needle) {
    std::string out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::size_t size = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(0, size);
        if (line.find(needle) != std::string_view::npos) {
            out.append(line);
            if (out.back() != '\n')
                out.push_back('\n');
        }
        text.remove_prefix(size);
    }
    return out;
}

// Fields are runs of non-blank bytes, leading blanks skipped; n below 1 gives an empty field.
// Example: "x  y\nz\n" with n = 2 gives "y\n\n", one output line per input line.
std::string field_of_lines(std::string_view text, int n) {
    std::string out;
    constexpr std::string_view kBlanks = " \t";
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::string_view field;
        for (int i = 1; i <= n; ++i) {
            std::size_t start = line.find_first_not_of(kBlanks);
            if (start == std::string_view::npos) {
                field = {};
                break;
            }
            line.remove_prefix(start);
            std::size_t stop = line.find_first_of(kBlanks);
            field = line.substr(0, stop);
            line.remove_prefix(field.size());
        }
        out.append(field);
        out.push_back('\n');
    }
    return out;
}

// Only one trailing '\n' is dropped, so "a\nb\n" gives "b" and "a\n\n" gives an empty view; the
// result points into text.
std::string_view last_line(std::string_view text) {
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    std::size_t start = text.rfind('\n');
    if (start != std::string_view::npos)
        text.remove_prefix(start + 1);
    return text;
}

}  // namespace quil
