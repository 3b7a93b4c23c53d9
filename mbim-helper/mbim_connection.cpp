// SPDX-License-Identifier: GPL-2.0-or-later
#include "mbim_connection.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "heap_block.h"
#include "helper_queue.h"
#include "log.h"
#include "log_as.h"
#include "main_thread.h"
#include "mbim_node.h"
#include "mbim_query_table.h"

namespace {

constexpr std::size_t MBIMPORT_NAME_MAX = 15;
constexpr guint MBIM_COMMAND_TIMEOUT_S = 5;
constexpr int MBIM_READY_WAITS = 3;
constexpr std::chrono::milliseconds MBIM_READY_WAIT{1000};

// A device name prefix as it appears in /dev: letters, digits, '-', '_' and '.'.
// Nothing that find would read as a pattern or a path.
bool mbimport_name_valid(std::string_view name) {
    if (name.empty() || name.size() > MBIMPORT_NAME_MAX)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

// A failure that says the link itself is broken, not only this command.
bool link_fault(const GError *error) {
    return error != nullptr &&
           (error->domain == G_IO_ERROR ||
            g_error_matches(error, MBIM_CORE_ERROR, MBIM_CORE_ERROR_WRONG_STATE) ||
            g_error_matches(error, MBIM_PROTOCOL_ERROR, MBIM_PROTOCOL_ERROR_NOT_OPENED));
}

// An attempt's callback data: the link and the attempt's generation.
struct Attempt {
    MbimLink *link;
    unsigned generation;
};

}  // namespace

// A command sent on the device: its callback's task, answered either by libmbim's
// completion or, when the link is lost first, at once as failed.
struct MbimLink::InFlight {
    MbimLink *link;
    GTask *task;         // null once answered
    MbimDevice *device;  // the task's source object
};

// A command waiting for the port to become ready.
struct MbimLink::PendingCommand {
    const char *caller;
    unsigned line;
    MbimMessageRef message;
    GAsyncReadyCallback callback;
    gpointer user_data;
    MbimNotReadyFn not_ready;
    int waits = 0;
    quil::LoopTimer timer;

    void give_up() {
        if (not_ready != nullptr)
            not_ready(user_data, 3);
    }
};

MbimLink::MbimLink() = default;

MbimLink::~MbimLink() {
    release_all();
    if (made_ != nullptr)
        g_object_unref(std::exchange(made_, nullptr));
}

// ---- commands ----------------------------------------------------------------------

// Closes and releases a device. libmbim-glib 1.28 closes the socket of a device opened
// through the proxy twice, back to back; the second close would hit whatever
// descriptor another thread had been given that number meanwhile. No thread of this
// daemon but the main loop's creates descriptors (the queue receivers only receive,
// tools and ports are opened from the loop), so the gap meets nothing.
void MbimLink::release_device(MbimDevice *device) {
    g_signal_handlers_disconnect_by_data(device, this);
    mbim_device_close_force(device, nullptr);
    g_object_unref(device);
}

// Answers every command still pending on device as failed; libmbim's own completion
// of each, when it comes, is then dropped.
void MbimLink::fail_in_flight(MbimDevice *device) {
    std::vector<GTask *> tasks;
    auto gone = [device, &tasks](InFlight *flight) {
        if (flight->device != device)
            return false;
        tasks.push_back(std::exchange(flight->task, nullptr));
        return true;
    };
    in_flight_.erase(std::remove_if(in_flight_.begin(), in_flight_.end(), gone), in_flight_.end());
    for (GTask *task : tasks) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CLOSED, "mbim port closed");
        g_object_unref(task);
    }
}

void MbimLink::inflight_done(GObject *source, GAsyncResult *res, gpointer data) {
    std::unique_ptr<InFlight> flight(static_cast<InFlight *>(data));
    GError *error = nullptr;
    MbimMessage *response = mbim_device_command_finish(MBIM_DEVICE(source), res, &error);
    if (flight->task == nullptr) {
        // Answered already when the link was lost.
        if (response != nullptr)
            mbim_message_unref(response);
        g_clear_error(&error);
        return;
    }
    MbimLink &self = *flight->link;
    auto &list = self.in_flight_;
    list.erase(std::remove(list.begin(), list.end(), flight.get()), list.end());
    GObjectRef<GTask> task(std::exchange(flight->task, nullptr));
    bool fault = response == nullptr && link_fault(error);
    std::string why = fault ? std::string("command failed: ") + error->message : std::string();
    if (response != nullptr) {
        g_task_return_pointer(task.get(), response,
                              reinterpret_cast<GDestroyNotify>(mbim_message_unref));
        g_clear_error(&error);
    } else if (error != nullptr) {
        g_task_return_error(task.get(), error);
    } else {
        g_task_return_new_error(task.get(), MBIM_CORE_ERROR, MBIM_CORE_ERROR_FAILED, "no response");
    }
    if (fault)
        self.link_lost_later(MBIM_DEVICE(source), std::move(why));
}

void MbimLink::send_now(PendingCommand &pending) {
    auto flight = std::make_unique<InFlight>(
        InFlight{this, g_task_new(device_, nullptr, pending.callback, pending.user_data), device_});
    InFlight *raw = flight.release();
    in_flight_.push_back(raw);
    // The transaction keeps its own references to the device and the message.
    mbim_device_command(device_, pending.message.get(), MBIM_COMMAND_TIMEOUT_S, cancellable_,
                        inflight_done, raw);
}

// One step of the readiness wait for a command taken out of the waiting list (or new).
void MbimLink::try_send(std::unique_ptr<PendingCommand> pending) {
    if (states_.state() == MbimLinkState::ready && device_ != nullptr) {
        send_now(*pending);
        return;
    }
    if (states_.state() == MbimLinkState::waiting) {
        QLOG_AS(2, LOG_ERR, "Error", pending->caller, pending->line,
                "mbim port lost, not open again yet!");
        pending->give_up();
        return;
    }
    if (pending->waits >= MBIM_READY_WAITS) {
        QLOG_AS(2, LOG_ERR, "Error", pending->caller, pending->line,
                "Reach max retry, mbim device not ready!");
        pending->give_up();
        return;
    }
    ++pending->waits;
    QLOG_AS(6, LOG_DEBUG, "Debug", pending->caller, pending->line,
            "mbim device not ready! wait for 1s!");
    PendingCommand *raw = pending.get();
    waiting_.push_back(std::move(pending));
    raw->timer.start(MBIM_READY_WAIT, [this, raw] {
        if (std::unique_ptr<PendingCommand> again = take_waiting(raw))
            try_send(std::move(again));
    });
}

std::unique_ptr<MbimLink::PendingCommand> MbimLink::take_waiting(PendingCommand *raw) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [raw](const auto &p) { return p.get() == raw; });
    if (it == waiting_.end())
        return nullptr;
    std::unique_ptr<PendingCommand> pending = std::move(*it);
    waiting_.erase(it);
    return pending;
}

// The port just opened, or was lost: the waiting commands go out or fail now.
void MbimLink::settle_waiting() {
    std::list<std::unique_ptr<PendingCommand>> waiting;
    waiting.swap(waiting_);
    for (auto &pending : waiting) {
        pending->timer.cancel();
        pending->waits = MBIM_READY_WAITS;
        try_send(std::move(pending));
    }
}

void MbimLink::command(const char *caller, unsigned line, bool log_flag, MbimMessageRef message,
                       GAsyncReadyCallback callback, gpointer user_data, MbimNotReadyFn not_ready) {
    if (log_flag)
        QLOG_AS(6, LOG_DEBUG, "Debug", caller, line, "MBIM FLAG:%d", ready_);
    auto pending = std::make_unique<PendingCommand>();
    pending->caller = caller;
    pending->line = line;
    pending->message = std::move(message);
    pending->callback = callback;
    pending->user_data = user_data;
    pending->not_ready = not_ready;
    quil::run_in_main_loop(
        [this, pending = std::move(pending)]() mutable { try_send(std::move(pending)); },
        G_PRIORITY_DEFAULT_IDLE);
}

// ---- opening -----------------------------------------------------------------------

std::int64_t MbimLink::now_us() const {
    return g_get_monotonic_time();
}

void MbimLink::start_timer(unsigned ms) {
    retry_timer_.start(std::chrono::milliseconds(ms), [this] { states_.timer_fired(); });
}

// The proxy's name, right before the open, which connects to it within the same call
// (so that the name can change hands only in between): root listens, and the port is
// opened; nobody listens, and root's proxy is started and waited for; anyone else, or
// nobody even after the proxy was started, and the port stays closed. A refusal is
// logged at Critical when it is news, at Debug otherwise.
ProxyVerdict MbimLink::judge_proxy_holder(bool may_start) {
    quil::ProxyHolder holder = quil::mbim_proxy_holder();
    if (holder.kind == quil::ProxyHolder::Kind::peer && holder.uid == 0)
        return ProxyVerdict::open;
    if (holder.kind == quil::ProxyHolder::Kind::none) {
        if (may_start) {
            g_autoptr(GError) error = nullptr;
            if (quil::start_mbim_proxy(&error)) {
                QLOG_DEBUG("nobody holds mbim-proxy, started it");
                return ProxyVerdict::started;
            }
            QLOG_ERR("can't start %s: %s", quil::kMbimProxyPath, error->message);
            return ProxyVerdict::refused;
        }
        // Its name bound by a socket that does not listen, or the proxy failed.
        holder = quil::ProxyHolder{quil::ProxyHolder::Kind::unknown, 0, ECONNREFUSED};
    }
    const bool news = holder_reports_.due(holder, g_get_monotonic_time());
    if (holder.kind == quil::ProxyHolder::Kind::peer) {
        const auto uid = static_cast<unsigned long>(holder.uid);
        if (news)
            QLOG_CRIT("mbim-proxy is held by uid %lu, MBIM port not opened", uid);
        else
            QLOG_DEBUG("mbim-proxy still held by uid %lu, MBIM port not opened", uid);
    } else if (holder.error == ECONNREFUSED) {
        if (news)
            QLOG_CRIT("mbim-proxy started but not listening, MBIM port not opened");
        else
            QLOG_DEBUG("mbim-proxy still not listening, MBIM port not opened");
    } else {
        const char *why = g_strerror(holder.error);
        if (news)
            QLOG_CRIT("can't tell who holds mbim-proxy (%s), MBIM port not opened", why);
        else
            QLOG_DEBUG("still can't tell who holds mbim-proxy (%s), MBIM port not opened", why);
    }
    return ProxyVerdict::refused;
}

bool MbimLink::proxy_unheld() {
    return quil::mbim_proxy_holder().kind == quil::ProxyHolder::Kind::none;
}

void MbimLink::device_open_ready(GObject *source, GAsyncResult *res, gpointer data) {
    QLOG_DEBUG("device_open_ready hello world!");
    std::unique_ptr<Attempt> attempt(static_cast<Attempt *>(data));
    MbimLink &self = *attempt->link;
    MbimDevice *device = MBIM_DEVICE(source);
    GError *error = nullptr;
    if (!mbim_device_open_full_finish(device, res, &error)) {
        std::fprintf(stderr, "error: couldn't open the MbimDevice: %s\n", error->message);
        g_error_free(error);
        if (device == self.device_)
            self.states_.attempt_failed(attempt->generation);
        return;
    }
    QLOG_DEBUG("MBIM Device at '%s' ready", mbim_device_get_path_display(device));
    self.states_.device_opened(attempt->generation, device == self.device_);
}

void MbimLink::link_up() {
    ready_ = 1;
    holder_reports_.forget();
    QLOG_DEBUG_AS("device_open_ready", "mbim port init finished! flag:%d", ready_);
    g_signal_connect(device_, MBIM_DEVICE_SIGNAL_INDICATE_STATUS, G_CALLBACK(indication_cb), this);
    g_signal_connect(device_, MBIM_DEVICE_SIGNAL_REMOVED, G_CALLBACK(device_removed_cb), this);
    g_signal_connect(device_, MBIM_DEVICE_SIGNAL_ERROR, G_CALLBACK(device_error_cb), this);
}

void MbimLink::device_new_ready(GObject *, GAsyncResult *res, gpointer data) {
    QLOG_DEBUG("device_new_ready hello world!");
    std::unique_ptr<Attempt> attempt(static_cast<Attempt *>(data));
    MbimLink &self = *attempt->link;
    GError *error = nullptr;
    MbimDevice *device = mbim_device_new_finish(res, &error);
    if (device == nullptr) {
        std::fprintf(stderr, "error: couldn't create MbimDevice: %s\n", error->message);
        g_error_free(error);
        self.states_.attempt_failed(attempt->generation);
        return;
    }
    if (self.made_ != nullptr)
        g_object_unref(self.made_);
    self.made_ = device;
    self.states_.device_made(attempt->generation);
}

void MbimLink::drop_made_device() {
    if (made_ != nullptr)
        g_object_unref(std::exchange(made_, nullptr));
}

void MbimLink::open_made_device(unsigned timeout_s, unsigned generation) {
    MbimDevice *device = std::exchange(made_, nullptr);
    MbimDevice *replaced = std::exchange(device_, device);
    if (replaced != nullptr) {
        fail_in_flight(replaced);
        release_device(replaced);
    }
    mbim_device_open_full(device, MBIM_DEVICE_OPEN_FLAGS_PROXY, timeout_s, cancellable_,
                          device_open_ready,
                          std::make_unique<Attempt>(Attempt{this, generation}).release());
}

// The port's device node (sysfs, read at once): the attempt goes on to the device.
bool MbimLink::make_device(const std::string &port_name, unsigned generation) {
    std::optional<std::string> node = quil_mbim_node(port_name);
    if (!node) {
        QLOG_ERR_AS("port_searched", "can't find mbimport!");
        return false;
    }
    const std::string &path = *node;
    GObjectRef<GFile> file(g_file_new_for_path(path.c_str()));
    if (!file) {
        QLOG_ERR_AS("port_searched", "GFile new failed!");
        return false;
    }
    GCancellable *replaced = std::exchange(cancellable_, g_cancellable_new());
    if (replaced != nullptr)
        g_object_unref(replaced);
    mbim_device_new(file.get(), cancellable_, device_new_ready,
                    std::make_unique<Attempt>(Attempt{this, generation}).release());
    return true;
}

// ---- removal and loss ----------------------------------------------------------------

void MbimLink::reopened() {
    if (listeners_.reopened)
        listeners_.reopened();
}

void MbimLink::module_gone() {
    if (listeners_.module_gone)
        listeners_.module_gone();
}

void MbimLink::indication_cb(MbimDevice *device, MbimMessage *message, gpointer data) {
    auto *self = static_cast<MbimLink *>(data);
    if (self->listeners_.indication)
        self->listeners_.indication(device, message);
}

void MbimLink::device_removed_cb(MbimDevice *device, gpointer data) {
    static_cast<MbimLink *>(data)->link_lost_later(device, "device removed");
}

void MbimLink::device_error_cb(MbimDevice *device, GError *error, gpointer data) {
    if (link_fault(error)) {
        static_cast<MbimLink *>(data)->link_lost_later(
            device, std::string("device error: ") + error->message);
        return;
    }
    QLOG_ERR("mbim device error: %s", quil_mbim_error_text(error));
}

// Handled from the loop, outside whatever libmbim callback noticed it.
void MbimLink::link_lost_later(MbimDevice *device, std::string why) {
    quil::run_in_main_loop(
        [this, device = GObjectRef<MbimDevice>(MBIM_DEVICE(g_object_ref(device))),
         why = std::move(why)] { states_.link_lost(device.get() == device_, why); },
        G_PRIORITY_DEFAULT_IDLE);
}

bool MbimLink::query_removal() {
    MbimMessageRef message = quil_mbim_query_row(quil::MbimQuery::subscriber_ready)->build({});
    if (!message)
        return false;
    command("removed", __LINE__, true, std::move(message),
            quil_adapter_helperm_deinit_get_subscriber_ready_status_ready, this, removal_not_ready);
    return true;
}

void MbimLink::removal_not_ready(gpointer data, int) {
    static_cast<MbimLink *>(data)->states_.removal_not_ready();
}

void MbimLink::quil_adapter_helperm_deinit_get_subscriber_ready_status_ready(GObject *source,
                                                                             GAsyncResult *res,
                                                                             gpointer data) {
    QLOG_DEBUG("enter!");
    auto *self = static_cast<MbimLink *>(data);
    // The outcome does not matter: the module is gone either way.
    MbimMessageRef response(
        static_cast<MbimMessage *>(g_task_propagate_pointer(G_TASK(res), nullptr)));
    self->states_.removal_answered(MBIM_DEVICE(source) == self->device_);
}

// ---- control messages -------------------------------------------------------------------

void MbimLink::announced(std::string name) {
    states_.announced(name, mbimport_name_valid(name));
}

void MbimLink::port_init(std::string_view mbimport) {
    // The name is what precedes the first NUL, as a text field holds it.
    std::string_view name = mbimport.substr(0, mbimport.find('\0'));
    QLOG_DEBUG_AS("quil_adapter_mbim_port_init", "begin to init!");
    quil::run_in_main_loop([this, name = std::string(name)] { announced(name); },
                           G_PRIORITY_DEFAULT_IDLE);
}

void MbimLink::port_remove() {
    quil::run_in_main_loop([this] { states_.removed(); }, G_PRIORITY_DEFAULT_IDLE);
}

void MbimLink::deinit() {
    QLOG_DEBUG_AS("quil_adapter_mbim_port_deinit", "enter!");
    release_all();
}

void MbimLink::release_all() {
    ready_ = 0;
    MbimDevice *device = std::exchange(device_, nullptr);
    GCancellable *cancellable = std::exchange(cancellable_, nullptr);
    if (cancellable != nullptr)
        g_object_unref(cancellable);
    if (device != nullptr) {
        fail_in_flight(device);
        release_device(device);
    }
}

MbimMessageRef quil_mbim_command_response(GObject *, GAsyncResult *res, GError **error) {
    MbimMessageRef response(
        static_cast<MbimMessage *>(g_task_propagate_pointer(G_TASK(res), error)));
    if (response == nullptr)
        return response;
    if (!mbim_message_response_get_result(response.get(), MBIM_MESSAGE_TYPE_COMMAND_DONE, error))
        response.reset();
    return response;
}

const char *quil_mbim_error_text(const GError *error) {
    return error != nullptr ? error->message : "unknown error";
}

bool quil_mbim_has_text(const char *text) {
    return text != nullptr && text[0] != '\0';
}
