// SPDX-License-Identifier: GPL-2.0-or-later
// The MBIM helper's objects that the request handlers act through, made by main and
// handed to the dispatcher, which hands them to every handler.
#pragma once

#include "fastboot_flash_slot.h"

class AtPort;
class MbimLink;
class HelperStop;

struct HelperParts {
    AtPort &at_port;
    MbimLink &link;
    HelperStop &stop;
    FastbootFlashSlot &fastboot;
};
