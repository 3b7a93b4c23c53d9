// SPDX-License-Identifier: GPL-2.0-or-later
// Owners of GObject references and MBIM messages.
#pragma once

#include <libmbim-glib.h>

#include <memory>

// These deleters let a unique_ptr drop a GObject reference or an MbimMessage reference when its
// owner goes out of scope. unique_ptr never calls them on null, so an empty owner releases
// nothing.
struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

struct MbimMessageUnref {
    void operator()(MbimMessage *message) const noexcept { mbim_message_unref(message); }
};
using MbimMessageRef = std::unique_ptr<MbimMessage, MbimMessageUnref>;
