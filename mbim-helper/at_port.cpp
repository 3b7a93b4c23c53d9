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
#include <memory>
#include <utility>

#include "at_answer.h"
#include "at_port_holder.h"
#include "at_port_name.h"
#include "heap_block.h"
#include "log.h"
#include "log_as.h"
#include "loop_timer.h"
#include "main_thread.h"
#include "module_catalogue.h"
#include "rate_limit.h"

namespace {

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

}  // namespace

AtPort::~AtPort() {
    close_port();
}

void AtPort::send(std::string command, std::chrono::steady_clock::time_point wanted_until,
                  AtDone done) {
    QUIL_ASSERT_MAIN_LOOP();
    line_.send(std::move(command), wanted_until, std::move(done));
}

void AtPort::module_announced() {
    QUIL_ASSERT_MAIN_LOOP();
    line_.forget();
}

void AtPort::module_removed() {
    QUIL_ASSERT_MAIN_LOOP();
    line_.forget();
}

std::chrono::steady_clock::time_point AtPort::now() const {
    return std::chrono::steady_clock::now();
}

bool AtPort::find_port() {
    std::optional<std::size_t> row = quil_search_module();
    std::optional<std::string> name = port_of_row(row);
    if (!name)
        return false;
    row_ = *row;
    name_ = std::move(*name);
    return true;
}

void AtPort::log_turn() {
    const Catalogue &rows = quil_catalogue();
    QLOG_ERR_AS("start", "Found %s exist!", row_ < rows.size() ? rows[row_].name.c_str() : "ERROR");
    QLOG_DEBUG_AS("start", "device AT port:%s",
                  row_ < rows.size() ? rows[row_].at_port.c_str() : "");
    QLOG_DEBUG_AS("start", "portname:%s", name_.c_str());
}

bool AtPort::open_port() {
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
    read_watch_ = g_unix_fd_add(fd_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                on_readable, this);
    return true;
}

void AtPort::close_port() {
    if (read_watch_ != 0)
        g_source_remove(std::exchange(read_watch_, 0u));
    if (write_watch_ != 0)
        g_source_remove(std::exchange(write_watch_, 0u));
    fd_.reset();
}

void AtPort::write(std::string_view text) {
    answer_ = std::make_unique<AtAnswerBuffer>();
    // Whatever came in since the last answer goes; what was written stays: the command
    // before may still be on its way (a reboot command is not waited for).
    ::tcflush(fd_.get(), TCIFLUSH);
    // The port may have said it is readable for what was just flushed away: its first
    // empty read is then no end.
    flushed_ = true;
    text_ = std::string(text);
    written_ = 0;
    write_some();
}

void AtPort::start_timer(std::chrono::milliseconds after) {
    timer_.start(after, [this] { line_.timed_out(); });
}

std::optional<std::string> AtPort::end_exchange() {
    if (write_watch_ != 0)
        g_source_remove(std::exchange(write_watch_, 0u));
    reading_ = false;
    std::unique_ptr<AtAnswerBuffer> answer = std::move(answer_);
    if (!answer || answer->filled() == 0)
        return std::nullopt;
    return std::string(answer->text());
}

void AtPort::write_some() {
    while (written_ < text_.size()) {
        ssize_t n = ::write(fd_.get(), text_.data() + written_, text_.size() - written_);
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
            std::printf("write of 0 len:%s,%ld\n", text_.c_str(), static_cast<long>(text_.size()));
            std::fflush(stdout);
        }
        line_.ended(true);
        return;
    }
    if (write_watch_ != 0)
        g_source_remove(std::exchange(write_watch_, 0u));
    line_.written();
}

// Reads what the port has; true when the exchange ended. A terminal without VMIN reads 0
// bytes when it has nothing more: only a first read of 0 after the port said it is
// readable is its end, unless what it was readable for was flushed since (`flushed`):
// an end that is real says so again at the next look.
bool AtPort::read_answer(GIOCondition condition, bool flushed) {
    bool got = false;
    while (!answer_->full()) {
        ssize_t n = ::read(fd_.get(), answer_->free_space(), answer_->room());
        if (n > 0) {
            got = true;
            answer_->commit(n);
            // An earlier command's answer that came after it was given up on is not this
            // one's.
            answer_->drop_earlier_exchanges(line_.command());
            if (answer_->has_final())
                break;
            continue;
        }
        if (n == 0 && got)
            return false;
        if (n == 0 && flushed && (condition & (G_IO_HUP | G_IO_ERR)) == 0)
            return false;
        if (n == 0) {
            std::puts("read len is 0,break while");
            std::fflush(stdout);
            line_.ended(true);
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            if ((condition & (G_IO_HUP | G_IO_ERR)) == 0)
                return false;
            line_.ended(true);
            return true;
        }
        QLOG_DEBUG("read failed: %s", std::strerror(errno));
        line_.ended(true);
        return true;
    }
    // "OK", "ERROR" or a full buffer.
    line_.ended(false);
    return true;
}

// Between commands: whatever the modem says is dropped; the end of the port closes it.
void AtPort::drain(GIOCondition condition) {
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

gboolean AtPort::on_readable(gint, GIOCondition condition, gpointer data) {
    auto *self = static_cast<AtPort *>(data);
    guint source = self->read_watch_;
    bool flushed = std::exchange(self->flushed_, false);
    if (self->line_.busy() && self->reading_)
        self->read_answer(condition, flushed);
    else
        self->drain(condition);
    return self->read_watch_ == source ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean AtPort::on_writable(gint, GIOCondition, gpointer data) {
    auto *self = static_cast<AtPort *>(data);
    guint source = self->write_watch_;
    self->write_some();
    return self->write_watch_ == source ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
