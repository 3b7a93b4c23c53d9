// SPDX-License-Identifier: GPL-2.0-or-later
// Who calls: the uid behind a caller's unique bus name, and when a caller leaves the
// bus. Every local user may call the helper; the line to the MBIM helper is shared out
// by uid, and what a caller left behind when it went is dropped.
//
// Main loop only.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pending_call.h"

// Made in main; lives as long as the loop runs.
class Callers {
  public:
    Callers() = default;
    Callers(const Callers &) = delete;
    Callers &operator=(const Callers &) = delete;
    ~Callers();

    // Gives the call its caller's uid and hands it to `identified`, from the main loop
    // or before this returns. The bus is asked once per caller (its unique name); later
    // calls of the same caller get the uid it said at once. When the bus cannot tell (the
    // caller has gone), the call is answered with the failure reply instead.
    void quil_identify_caller(PendingCall call, std::function<void(PendingCall)> identified);

    // `left` runs from the main loop with the unique name of every caller that leaves
    // the bus, from the first uid asked for on, in the order the listeners were added.
    void on_departure(std::function<void(std::string_view sender)> left);

  private:
    struct Waiting {
        PendingCall call;
        std::function<void(PendingCall)> identified;
    };
    struct Asked {
        Callers *callers;
        std::string sender;
    };

    static void on_name_owner_changed(GDBusConnection *connection, const char *sender_name,
                                      const char *object_path, const char *interface_name,
                                      const char *signal_name, GVariant *parameters, gpointer data);
    static void on_uid(GObject *source, GAsyncResult *result, gpointer data);
    // Departures are followed from the first caller on: a daemon nobody calls stays idle.
    void watch(GDBusConnection *connection);
    static void hand_on(Waiting waiting, uid_t uid);

    GDBusConnection *watched_ = nullptr;
    guint subscription_ = 0;
    // What the bus said of callers still on it; a unique name is never given out twice.
    std::unordered_map<std::string, uid_t> uids_;
    // Callers whose uid the bus is being asked for, with their calls.
    std::unordered_map<std::string, std::vector<Waiting>> asking_;
    std::vector<std::function<void(std::string_view)>> listeners_;
};
