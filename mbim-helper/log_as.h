// SPDX-License-Identifier: GPL-2.0-or-later
// Log lines written under a given function name and line, in the log format: the name
// a line has always carried where its code moved (a decision taken apart from the I/O
// that once held it), or a command's caller.
#pragma once

#include "log.h"

#define QLOG_AS(threshold, prio, word, caller, line, fmt, ...)                                     \
    do {                                                                                           \
        if (quil_log_level() > (threshold))                                                        \
            syslog((prio), "[" word "]: %s:%u: " fmt, (caller), (line)__VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

#define QLOG_ERR_AS(caller, fmt, ...)                                     \
    QLOG_AS(2, LOG_ERR, "Error", caller, static_cast<unsigned>(__LINE__), \
            fmt __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_DEBUG_AS(caller, fmt, ...)                                     \
    QLOG_AS(6, LOG_DEBUG, "Debug", caller, static_cast<unsigned>(__LINE__), \
            fmt __VA_OPT__(, ) __VA_ARGS__)
