// SPDX-License-Identifier: GPL-2.0-or-later
// The MBIM helper's objects that a request's handlers act through, made as its main
// makes them, for the fuzz targets that hand requests to the handlers.
#pragma once

#include "at_port.h"
#include "fastboot_flash_slot.h"
#include "helper_parts.h"
#include "helper_stop.h"
#include "mbim_connection.h"
#include "request.h"

struct MbimHelperObjects {
    Outbox outbox;
    HelperStop stop;
    FastbootFlashSlot fastboot;
    AtPort at_port;
    MbimLink link;
    HelperParts parts{at_port, link, stop, fastboot};
};
