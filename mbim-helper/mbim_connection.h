// SPDX-License-Identifier: GPL-2.0-or-later
// The module's MBIM control port, opened through the MBIM proxy.
//
// The port is opened when the D-Bus helper announces the module (control cid 1) and
// torn down when it goes away or the daemon stops. While the module is present a lost
// link (the device removed or failing, the proxy gone, a command failing on the
// transport) is opened again with a bounded backoff, without waiting for another
// announcement. Every libmbim call, the readiness wait before each command and the
// reopening run in the main loop; the decisions among the link's states are
// MbimLinkStates' (mbim_link_states.h), this is their I/O.
#pragma once

#include <libmbim-glib.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loop_timer.h"
#include "mbim_link_states.h"
#include "mbim_owners.h"
#include "proxy_holder.h"

// The response of a finished MBIM command (the result handed to a command's callback),
// or null with *error set when the command failed or its result is not success.
MbimMessageRef quil_mbim_command_response(GObject *source, GAsyncResult *res, GError **error);

// The message of an error for a log line.
const char *quil_mbim_error_text(const GError *error);

// True for a text that is there and not empty.
bool quil_mbim_has_text(const char *text);

// Called in the main loop, with the command's user data, for a command that was never
// sent because the port did not become ready (code 3).
using MbimNotReadyFn = void (*)(gpointer user_data, int code);

// What the port tells the rest of the helper: its indications, that it opened again
// after it was lost (indications may have been missed meanwhile), and that the module
// went away. Set by main before the loop runs; each may be empty.
struct MbimLinkListeners {
    std::function<void(MbimDevice *device, MbimMessage *message)> indication;
    std::function<void()> reopened;
    std::function<void()> module_gone;
};

// The port, its device and the commands on it. Main loop only.
class MbimLink final : private MbimLinkActions {
  public:
    MbimLink();
    MbimLink(const MbimLink &) = delete;
    MbimLink &operator=(const MbimLink &) = delete;
    ~MbimLink() override;

    void set_listeners(MbimLinkListeners listeners) { listeners_ = std::move(listeners); }

    // Control cid 1: opens the port whose /dev name begins with the payload's text (from
    // the loop, after what was handed to it before).
    void port_init(std::string_view mbimport);

    // Control cid 2 (module removed): one more subscriber ready status query, whose
    // completion tears the port down; reopening stops. A cid 1 that arrives while that
    // query is pending is not lost: the port is opened again once the teardown is done.
    void port_remove();

    // Clears the ready flag, answers the commands still pending on the device as failed,
    // then releases the device and the cancellable (also main after the loop).
    void deinit();

    // 1 once the device is open and the indication handler is connected.
    int32_t ready() const { return ready_; }

    // Sends message on the port with a time-out of 5 seconds. Logs "MBIM FLAG" under the
    // caller's name first (unless log_flag is false: the caller has written it). The
    // readiness wait runs as timers in the main loop: the command goes out as soon as the
    // port is ready, within three one-second waits; while a lost link waits for its next
    // reopening it fails at once. Exactly one of callback (in the main loop, with a
    // result for quil_mbim_command_response) or not_ready is called, once.
    void command(const char *caller, unsigned line, bool log_flag, MbimMessageRef message,
                 GAsyncReadyCallback callback, gpointer user_data, MbimNotReadyFn not_ready);

  private:
    struct InFlight;
    struct PendingCommand;

    // MbimLinkActions.
    std::int64_t now_us() const override;
    void start_timer(unsigned ms) override;
    void cancel_timer() override { retry_timer_.cancel(); }
    bool make_device(const std::string &port_name, unsigned generation) override;
    ProxyVerdict judge_proxy_holder(bool may_start) override;
    bool proxy_unheld() override;
    void drop_made_device() override;
    void open_made_device(unsigned timeout_s, unsigned generation) override;
    void link_up() override;
    void release() override { deinit(); }
    void settle_waiting() override;
    bool query_removal() override;
    void reopened() override;
    void module_gone() override;
    void announce_again(const std::string &port_name) override { port_init(port_name); }

    void announced(std::string name);
    void release_all();
    void try_send(std::unique_ptr<PendingCommand> pending);
    std::unique_ptr<PendingCommand> take_waiting(PendingCommand *raw);
    void send_now(PendingCommand &pending);
    void fail_in_flight(MbimDevice *device);
    void release_device(MbimDevice *device);
    void link_lost_later(MbimDevice *device, std::string why);

    static void device_new_ready(GObject *source, GAsyncResult *res, gpointer data);
    static void device_open_ready(GObject *source, GAsyncResult *res, gpointer data);
    static void inflight_done(GObject *source, GAsyncResult *res, gpointer data);
    static void indication_cb(MbimDevice *device, MbimMessage *message, gpointer data);
    static void device_removed_cb(MbimDevice *device, gpointer data);
    static void device_error_cb(MbimDevice *device, GError *error, gpointer data);
    static void quil_adapter_helperm_deinit_get_subscriber_ready_status_ready(GObject *source,
                                                                              GAsyncResult *res,
                                                                              gpointer data);
    static void removal_not_ready(gpointer data, int code);

    MbimLinkStates states_{*this};
    MbimLinkListeners listeners_;
    MbimDevice *device_ = nullptr;
    GCancellable *cancellable_ = nullptr;
    // The device of the latest attempt, made and not opened yet.
    MbimDevice *made_ = nullptr;
    int32_t ready_ = 0;
    quil::LoopTimer retry_timer_;
    std::vector<InFlight *> in_flight_;
    std::list<std::unique_ptr<PendingCommand>> waiting_;
    // Refusals of the proxy's holder logged, so that a hostile holder cannot fill the
    // log through the attempts.
    quil::HolderReports holder_reports_;
};

#define QUIL_MBIM_COMMAND(link, ...) (link).command(__func__, __LINE__, true, __VA_ARGS__)
#define QUIL_MBIM_COMMAND_QUIET(link, ...) (link).command(__func__, __LINE__, false, __VA_ARGS__)
