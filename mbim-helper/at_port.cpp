// SPDX-License-Identifier: GPL-2.0-or-later
#include "at_port.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "at_answer.h"
#include "at_port_holder.h"
#include "at_port_name.h"
#include "heap_block.h"
#include "log.h"
#include "loop_timer.h"
#include "main_thread.h"
#include "module_catalogue.h"
#include "rate_limit.h"

namespace {

constexpr std::string_view kReadError = "Read Error";
constexpr std::string_view kSyscmdAnswer = "syscmd do not return";
constexpr std::string_view kLineEnd = "\r\n";

void print_parity_failed() {
    std::fputs("Set parity failed]n", stdout);
    std::fflush(stdout);
}

// Raw 8N1 at 115200 bit/s, no flow control, reads never wait. A descriptor that is no
// terminal is left as it is.
void setup_port(int fd) {
    termios options{};
    if (::tcgetattr(fd, &options) == 0)
        ::tcflush(fd, TCIOFLUSH);
    if (::tcgetattr(fd, &options) != 0) {
        std::perror("SetupSerial 1");
        print_parity_failed();
        return;
    }
    options.c_iflag = INPCK;
    options.c_oflag = 0;
    options.c_cflag = CS8 | CREAD | CLOCAL;
    options.c_lflag = 0;
    std::memset(options.c_cc, 0, sizeof(options.c_cc));  // VMIN 0, VTIME 0
    // A rate of 0 would mean "hang up" on a real serial line.
    ::cfsetispeed(&options, B115200);
    ::cfsetospeed(&options, B115200);
    ::tcflush(fd, TCIFLUSH);
    if (::tcsetattr(fd, TCSANOW, &options) != 0) {
        std::perror("SetupSerial 3");
        print_parity_failed();
    }
}

// The AT port of catalogue row `row`, with the lines a request has always written on
// the way; nothing when the module has none or it is not there.
std::optional<std::string> port_of_row(std::optional<std::size_t> row) {
    const Catalogue &rows = quil_catalogue();
    if (!row || *row >= rows.size()) {
        QLOG_LIMITED_HERE(QLOG_ERR, "Helper can't recognize cellular!");
        return std::nullopt;
    }
    const ModuleRow &info = rows[*row];
    AtPortLookup found = quil_at_port_lookup(info);
    if (found.found == AtPortLookup::Found::port)
        return found.name;
    QLOG_LIMITED_HERE(QLOG_ERR, "Found %s exist!", info.name.c_str());
    QLOG_DEBUG("device AT port:%s", info.at_port.c_str());
    if (found.found == AtPortLookup::Found::no_port)
        QLOG_LIMITED_HERE(QLOG_ERR, "Invalid atport name, don't init!");
    else
        QLOG_LIMITED_HERE(QLOG_ERR, "can't find atport!");
    return std::nullopt;
}

struct Job {
    std::string text;  // what is written: the command, CR LF, CR LF
    bool syscmd = false;
    std::chrono::steady_clock::time_point wanted_until;
    AtDone done;
};

// The command line of a job, without its line ends.
std::string_view command_of(const Job &job) {
    return std::string_view(job.text).substr(0, job.text.size() - 2 * kLineEnd.size());
}

class AtPort {
  public:
    void send(std::string command, std::chrono::steady_clock::time_point wanted_until,
              AtDone done) {
        Job job;
        job.wanted_until = wanted_until;
        job.syscmd = quil_at_is_syscmd(command);
        job.text = std::move(command);
        job.text.append(kLineEnd).append(kLineEnd);
        job.done = std::move(done);
        line_.push_back(std::move(job));
        pump();
    }

    // An arrival or a removal: what was known of the module may no longer hold. (A
    // request may overtake the announcement that follows a removal on its way here, so
    // that a removal cannot mean "no module" until the next arrival.)
    void forget() {
        known_ = Known::unknown;
        if (!current_)
            close_port();
        else
            close_after_ = true;
    }

  private:
    // What is known of the module: nothing (searched for by the next command), or
    // present with its port.
    enum class Known { unknown, present };

    bool busy() const { return current_ != nullptr; }

    // Starts what is due: a search (sysfs, at once) when a command waits and nothing is
    // known, then the command at the head of the line. A command that finds no module
    // fails, and the next one searches again.
    void pump() {
        if (pumping_)
            return;  // a completion that sends: the loop below takes its command
        pumping_ = true;
        while (!busy() && !line_.empty()) {
            if (known_ == Known::unknown && !search()) {
                Job job = std::move(line_.front());
                line_.pop_front();
                job.done(std::nullopt);
                continue;
            }
            Job job = std::move(line_.front());
            line_.pop_front();
            start(std::move(job));
        }
        pumping_ = false;
    }

    // True when the module and its port were found.
    bool search() {
        std::optional<std::size_t> row = quil_search_module();
        std::optional<std::string> name = port_of_row(row);
        if (!name)
            return false;
        known_ = Known::present;
        row_ = *row;
        name_ = std::move(*name);
        return true;
    }

    void start(Job job) {
        const Catalogue &rows = quil_catalogue();
        QLOG_ERR("Found %s exist!", row_ < rows.size() ? rows[row_].name.c_str() : "ERROR");
        QLOG_DEBUG("device AT port:%s", row_ < rows.size() ? rows[row_].at_port.c_str() : "");
        QLOG_DEBUG("portname:%s", name_.c_str());
        current_ = std::make_unique<Job>(std::move(job));
        answer_ = std::make_unique<AtAnswerBuffer>();
        opened_ = false;
        close_after_ = false;
        if (std::chrono::steady_clock::now() > current_->wanted_until) {
            std::string_view command = command_of(*current_);
            QLOG_ERR("AT command not sent, its caller has stopped waiting: %.*s",
                     static_cast<int>(command.size()), command.data());
            finish(false);
            return;
        }
        if (!fd_ && !open_port()) {
            // Nothing is written anywhere; the exchange yields "Read Error", and the
            // module is looked for again by the next command.
            known_ = Known::unknown;
            finish(false);
            return;
        }
        opened_ = true;
        // Whatever came in since the last answer goes; what was written stays: the
        // command before may still be on its way (a reboot command is not waited for).
        ::tcflush(fd_.get(), TCIFLUSH);
        written_ = 0;
        timer_.start(std::chrono::milliseconds(AT_EXCHANGE_BUDGET_MS), on_timeout, this);
        write_some();
    }

    bool open_port() {
        std::string path = "/dev/" + name_;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            QLOG_ERR("AT port %s not existed!", path.c_str());
            return false;
        }
        quil::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            std::fputs("Open port failed\n", stdout);
            std::fflush(stdout);
            return false;
        }
        setup_port(fd.get());
        fd_ = std::move(fd);
        read_watch_ = g_unix_fd_add(
            fd_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
        return true;
    }

    void close_port() {
        if (read_watch_ != 0)
            g_source_remove(std::exchange(read_watch_, 0u));
        if (write_watch_ != 0)
            g_source_remove(std::exchange(write_watch_, 0u));
        fd_.reset();
    }

    void write_some() {
        const std::string &text = current_->text;
        while (written_ < text.size()) {
            ssize_t n = ::write(fd_.get(), text.data() + written_, text.size() - written_);
            if (n > 0) {
                written_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                if (write_watch_ == 0)
                    write_watch_ = g_unix_fd_add(fd_.get(), G_IO_OUT, on_writable, this);
                return;
            }
            if (n < 0)
                QLOG_DEBUG("write failed: %s", std::strerror(errno));
            if (written_ == 0) {
                std::printf("write of 0 len:%s,%ld\n", text.c_str(),
                            static_cast<long>(text.size()));
                std::fflush(stdout);
            }
            finish(true);
            return;
        }
        if (write_watch_ != 0)
            g_source_remove(std::exchange(write_watch_, 0u));
        if (current_->syscmd) {
            // The module reboots: nothing comes back.
            std::memcpy(answer_->free_space(), kSyscmdAnswer.data(), kSyscmdAnswer.size());
            answer_->commit(static_cast<long>(kSyscmdAnswer.size()));
            finish(false);
            return;
        }
        reading_ = true;
    }

    // Reads what the port has; true when the exchange ended. A terminal without VMIN
    // reads 0 bytes when it has nothing more: only a first read of 0 after the port
    // said it is readable is its end.
    bool read_answer(GIOCondition condition) {
        bool got = false;
        while (!answer_->full()) {
            ssize_t n = ::read(fd_.get(), answer_->free_space(), answer_->room());
            if (n > 0) {
                got = true;
                answer_->commit(n);
                // An earlier command's answer that came after it was given up on is
                // not this one's.
                answer_->drop_earlier_exchanges(command_of(*current_));
                if (answer_->has_final())
                    break;
                continue;
            }
            if (n == 0 && got)
                return false;
            if (n == 0) {
                std::puts("read len is 0,break while");
                std::fflush(stdout);
                finish(true);
                return true;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                if ((condition & (G_IO_HUP | G_IO_ERR)) == 0)
                    return false;
                finish(true);
                return true;
            }
            QLOG_DEBUG("read failed: %s", std::strerror(errno));
            finish(true);
            return true;
        }
        // "OK", "ERROR" or a full buffer.
        finish(false);
        return true;
    }

    // Between commands: whatever the modem says is dropped; the end of the port
    // closes it.
    void drain(GIOCondition condition) {
        std::array<char, 256> scratch{};
        for (bool got = false;;) {
            ssize_t n = ::read(fd_.get(), scratch.data(), scratch.size());
            if (n > 0) {
                got = true;
                continue;
            }
            if (n == 0 && got)
                return;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN && (condition & (G_IO_HUP | G_IO_ERR)) == 0)
                return;
            QLOG_DEBUG("AT port /dev/%s ended, closed", name_.c_str());
            close_port();
            return;
        }
    }

    // The command at the head is done: its answer goes to its caller.
    void finish(bool port_failed) {
        timer_.cancel();
        if (write_watch_ != 0)
            g_source_remove(std::exchange(write_watch_, 0u));
        reading_ = false;
        std::string text(answer_->filled() == 0 ? kReadError : answer_->text());
        text.resize(std::min(text.size(), AT_ANSWER_SIZE - 1));
        QLOG_DEBUG("get received data:%s", text.c_str());
        if (port_failed || std::exchange(close_after_, false))
            close_port();
        if (opened_) {
            // Another reader on the port takes answers away: tell who, if it is
            // ModemManager.
            quil_at_port_check_holder(name_);
        }
        std::unique_ptr<Job> job = std::move(current_);
        answer_.reset();
        job->done(std::move(text));
    }

    static gboolean on_readable(gint, GIOCondition condition, gpointer data) {
        auto *self = static_cast<AtPort *>(data);
        guint source = self->read_watch_;
        if (self->current_ && self->reading_) {
            if (self->read_answer(condition))
                self->pump();
        } else {
            self->drain(condition);
        }
        return self->read_watch_ == source ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

    static gboolean on_writable(gint, GIOCondition, gpointer data) {
        auto *self = static_cast<AtPort *>(data);
        guint source = self->write_watch_;
        self->write_some();
        bool keep = self->write_watch_ == source;
        if (!self->current_)
            self->pump();
        return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

    static gboolean on_timeout(gpointer data) {
        auto *self = static_cast<AtPort *>(data);
        self->timer_.fired();
        // A silent modem: what came so far is the answer, the port stays open.
        self->finish(false);
        self->pump();
        return G_SOURCE_REMOVE;
    }

    std::deque<Job> line_;
    Known known_ = Known::unknown;
    bool pumping_ = false;
    std::size_t row_ = 0;
    std::string name_;

    quil::UniqueFd fd_;
    guint read_watch_ = 0;
    guint write_watch_ = 0;
    std::unique_ptr<Job> current_;
    std::unique_ptr<AtAnswerBuffer> answer_;
    std::size_t written_ = 0;
    bool reading_ = false;
    bool opened_ = false;
    bool close_after_ = false;
    quil::LoopTimer timer_;
};

// Lives as long as the process (its sources refer to it).
AtPort &at_port() {
    static AtPort *port = new AtPort();
    return *port;
}

}  // namespace

void quil_at_port_send(std::string command, std::chrono::steady_clock::time_point wanted_until,
                       AtDone done) {
    QUIL_ASSERT_MAIN_LOOP();
    at_port().send(std::move(command), wanted_until, std::move(done));
}

void quil_at_port_module_announced() {
    QUIL_ASSERT_MAIN_LOOP();
    at_port().forget();
}

void quil_at_port_module_removed() {
    QUIL_ASSERT_MAIN_LOOP();
    at_port().forget();
}
