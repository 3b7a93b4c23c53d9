// SPDX-License-Identifier: GPL-2.0-or-later
#include "mbim_indications.h"

#include <cstring>
#include <string_view>

#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "helper_queue.h"
#include "log.h"
#include "loop_timer.h"
#include "mbim_connection.h"
#include "mbim_queries.h"

namespace {

// At most 40 retries, 500 ms apart, so the home provider is asked for roughly 20 seconds after the
// first empty answer before the chain gives up.
constexpr int32_t HOME_PROVIDER_MAX_RETRIES = 40;
constexpr guint HOME_PROVIDER_RETRY_PAUSE_MS = 500;

constexpr std::string_view SIM_INSERTED_TEXT = "SIM inserted";
constexpr std::string_view SIM_REMOVED_TEXT = "SIM removed";

// Sends the text's bytes with an explicit length, so the text need not end in a NUL; a provider id
// of 6 characters goes out with size 6.
void send_text(int32_t cid, std::string_view text) {
    quil_adapter_helperm_send_control_message_to_helperd(cid, static_cast<int32_t>(text.size()),
                                                         text.data());
}

}  // namespace

// Applies one step of the SIM state table: logs, flag, report, follow-up queries.
void SimTracker::quil_sim_state_apply(uint32_t ready_state, SimStateSource source) {
    // The step depends on the ready state, the inserted flag from the previous step and where the
    // state came from. Its logs field is a bit mask, so one step can write several of these lines.
    SimStateStep step = quil_sim_state_step(ready_state, sim_inserted_, source);
    if (step.logs & SIM_LOG_INITIALIZING)
        QLOG_ERR("SIM card is initializing!");
    if (step.logs & SIM_LOG_FAILURE)
        QLOG_DEBUG("Failure on SIM card state! treat it as SIM card removed!");
    if (step.logs & SIM_LOG_INSERTED_BEFORE)
        QLOG_DEBUG("SIM card was inserted before, abort to send signal!");
    if (step.logs & SIM_LOG_NOT_INSERTED)
        QLOG_DEBUG("SIM card not inserted at all, abort to send signal!");
    if (step.logs & SIM_LOG_LOCKED)
        QLOG_DEBUG("Duplicated ind, SIM card is locked!");
    if (step.logs & SIM_LOG_NO_ESIM)
        QLOG_ERR("Not support ESIM yet!");
    if (step.logs & SIM_LOG_UNSUPPORTED)
        QLOG_ERR("Unsupported SIM card ready state: %d!", static_cast<int>(ready_state));

    // The flag is stored before any report or follow-up query. The next step, from an indication
    // or from a query answer, is then judged against this state.
    sim_inserted_ = step.inserted;
    if (step.report == SimReport::Inserted)
        send_text(CONTROL_SIM_STATE, SIM_INSERTED_TEXT);
    else if (step.report == SimReport::Removed)
        send_text(CONTROL_SIM_STATE, SIM_REMOVED_TEXT);
    if (step.post_home_provider)
        ask_home_provider();
    if (step.post_register_state)
        ask_register_state();
}

void SimTracker::quil_basic_connect_notification_subscriber_ready_status(MbimDevice *device,
                                                                         MbimMessage *message) {
    // Starts at failure, but the value is only used after a parse succeeds; on either parse
    // failure the function returns and the SIM state is left as it was.
    MbimSubscriberReadyState ready_state = MBIM_SUBSCRIBER_READY_STATE_FAILURE;
    GError *error = nullptr;
    // Devices speaking MBIMEx 3.0 or later send the v3 layout of the notification, and all others
    // send the original layout. Each branch reads only the ready state.
    if (mbim_device_check_ms_mbimex_version(device, 3, 0)) {
        if (!mbim_message_ms_basic_connect_v3_subscriber_ready_status_notification_parse(
                message, &ready_state, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                &error)) {
            QLOG_ERR("Failed processing MBIMEx v3.0 subscriber ready status notification: %s",
                     quil_mbim_error_text(error));
            g_clear_error(&error);
            return;
        }
        QLOG_DEBUG("processed MBIMEx v3.0 subscriber ready status notification");
    } else {
        if (!mbim_message_subscriber_ready_status_notification_parse(
                message, &ready_state, nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
            QLOG_ERR("Failed processing subscriber ready status notification: %s",
                     quil_mbim_error_text(error));
            g_clear_error(&error);
            return;
        }
        QLOG_DEBUG("processed subscriber ready status notification");
    }
    QLOG_DEBUG("ready state:%d", static_cast<int>(ready_state));
    quil_sim_state_apply(ready_state, SimStateSource::Indication);
}

namespace {

// Reports the registered network's provider id, when there is one.
void report_registered_provider(MbimRegisterState register_state, const gchar *provider_id) {
    // A null or empty provider id reports nothing; it only logs the register state.
    if (quil_mbim_has_text(provider_id)) {
        QLOG_DEBUG("provider id: %s", provider_id);
        send_text(CONTROL_REGISTERED_PROVIDER, provider_id);
        return;
    }
    QLOG_DEBUG("register state: %s", mbim_register_state_get_string(register_state));
    QLOG_DEBUG("don't get valid roam mccmnc!");
}

void basic_connect_notification_register_state(MbimDevice *device, MbimMessage *message) {
    MbimRegisterState register_state = MBIM_REGISTER_STATE_UNKNOWN;
    gchar *provider_id = nullptr;
    // MBIMEx 2.0 devices use the v2 layout. No GError is passed here, so a failed parse logs no
    // detail. provider_id is newly allocated by the parser and is freed after reporting.
    if (mbim_device_check_ms_mbimex_version(device, 2, 0)) {
        if (!mbim_message_ms_basic_connect_v2_register_state_notification_parse(
                message, nullptr, &register_state, nullptr, nullptr, nullptr, &provider_id, nullptr,
                nullptr, nullptr, nullptr, nullptr)) {
            QLOG_ERR("Failed processing MBIMEx v2.0 register state indication");
            return;
        }
    } else {
        if (!mbim_message_register_state_notification_parse(message, nullptr, &register_state,
                                                            nullptr, nullptr, nullptr, &provider_id,
                                                            nullptr, nullptr, nullptr, nullptr)) {
            QLOG_ERR("Failed processing register state indication");
            return;
        }
    }
    report_registered_provider(register_state, provider_id);
    g_free(provider_id);
}

// Only the slot info status cid gets a log line; every other cid of this service is dropped.
void quil_adapter_mbim_bcext_ind_parse(guint32 cid) {
    if (cid == MBIM_CID_MS_BASIC_CONNECT_EXTENSIONS_SLOT_INFO_STATUS)
        QLOG_DEBUG("Noted SLOT_INFO_STATUS cid for debug!");
}

}  // namespace

// Retry rule of the home provider answer: the next query goes out half a second later
// from a timer, so the main loop goes on serving everything else meanwhile.
void SimTracker::home_provider_retry() {
    // Once the limit is reached, no timer is started. The counter is reset so that a later
    // ask_home_provider from a SIM state step starts a fresh run of 40.
    if (home_provider_retries_ >= HOME_PROVIDER_MAX_RETRIES) {
        QLOG_ERR("reach max retry, SIM card init error!");
        home_provider_retries_ = 0;
        return;
    }
    // The counter is raised only when the pause ends (home_provider_retry_now), so the first retry
    // logs 1 and the fortieth logs 40.
    home_provider_pause_.start(std::chrono::milliseconds(HOME_PROVIDER_RETRY_PAUSE_MS),
                               [this] { home_provider_retry_now(); });
}

void SimTracker::home_provider_retry_now() {
    ++home_provider_retries_;
    QLOG_DEBUG("retry to check home provider! current times:%d", home_provider_retries_);
    ask_home_provider();
}

void SimTracker::quil_port_notification_cb(MbimDevice *device, MbimMessage *message) {
    QLOG_DEBUG("enter!");
    // Only subscriber ready status and register state are parsed under basic connect; other basic
    // connect cids fall through without a log line.
    MbimService service = mbim_message_indicate_status_get_service(message);
    guint32 cid = mbim_message_indicate_status_get_cid(message);
    switch (service) {
        case MBIM_SERVICE_BASIC_CONNECT:
            if (cid == MBIM_CID_BASIC_CONNECT_SUBSCRIBER_READY_STATUS)
                quil_basic_connect_notification_subscriber_ready_status(device, message);
            else if (cid == MBIM_CID_BASIC_CONNECT_REGISTER_STATE)
                basic_connect_notification_register_state(device, message);
            break;
        case MBIM_SERVICE_MS_BASIC_CONNECT_EXTENSIONS:
            quil_adapter_mbim_bcext_ind_parse(cid);
            break;
        default:
            QLOG_DEBUG("get unsupported mbim indication! service is %d, cid is %d",
                       static_cast<int>(service), static_cast<int>(cid));
            break;
    }
}

void SimTracker::ask_sim_state() {
    quil_mbim_ask(
        link_, quil::MbimQuery::subscriber_ready, [this](std::optional<std::string> answer) {
            // The answer must begin with decimal digits. from_chars only checks its error code, so
            // "3" and "3x" both give 3, while an empty or non-numeric answer, or no answer, leaves
            // the state untouched.
            unsigned state = 0;
            if (!answer ||
                std::from_chars(answer->data(), answer->data() + answer->size(), state).ec !=
                    std::errc{})
                return;
            quil_sim_state_apply(state, SimStateSource::QueryAnswer);
        });
}

// The SIM's home network: reported once known; asked again half a second later while
// the SIM has no code yet (up to 40 times).
void SimTracker::ask_home_provider() {
    // No answer means the SIM has no code yet, which leads to a delayed retry. A received answer
    // is reported and ends the run by zeroing the counter.
    quil_mbim_ask(link_, quil::MbimQuery::home_provider, [this](std::optional<std::string> answer) {
        if (!answer) {
            home_provider_retry();
            return;
        }
        send_text(CONTROL_HOME_PROVIDER, *answer);
        home_provider_retries_ = 0;
    });
}

void SimTracker::ask_register_state() {
    // The answer is reported under the same control cid as the provider id from a register state
    // indication. No answer is simply dropped, with no retry.
    quil_mbim_ask(link_, quil::MbimQuery::register_state, [](std::optional<std::string> answer) {
        if (answer)
            send_text(CONTROL_REGISTERED_PROVIDER, *answer);
    });
}
