// SPDX-License-Identifier: GPL-2.0-or-later
// The MBIM helper's request receiver (queue 0, type 1): any body becomes a request as
// the receiving thread takes it, and goes to the dispatcher in the main loop; every
// request must get exactly one response on queue 1, for the cid and service id it
// carried. The AT rows run up to the AT port's search for the module, which finds no
// tool here and answers "ERROR"; a fastboot request finds no package here and is refused with its
// reason before the module would be touched; rows answered by the MBIM device wait for
// a device and are left out.
#include <chrono>
#include <string_view>

#include <memory>

#include "command_table.h"
#include "fastboot_preflight.h"
#include "fuzz_support.h"
#include "handlers.h"
#include "mbim_helper_objects.h"

using quil_fuzz::require;

namespace {
bool check_responses = false;

// The helper's objects and its dispatcher, as main makes them.
struct Helper : MbimHelperObjects {
    RequestDispatch requests{parts, outbox};
};
std::unique_ptr<Helper> helper;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quil_fuzz::init_process();
    check_responses = quil_fuzz::init_private_queues();
    helper = std::make_unique<Helper>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    HelperMessage msg = quil_fuzz::message_from_bytes(data, size, HELPER_MSG_NORMAL);
    HelperRequest header = helper_message_header(msg);
    const CommandEntry *row = quil_find_command(header.cid);
    if (row != nullptr && row->handler == quil_parse_mbim_request)
        return -1;  // not added to the corpus

    // As the receiving thread and the main loop do it.
    helper->requests.quil_dispatch_request(Request(msg, helper->outbox));
    std::optional<HelperMessage> response = quil_fuzz::await_response(std::chrono::seconds(5));
    if (!check_responses)
        return 0;
    require(response.has_value(), "every request gets a response");
    require(!quil_fuzz::take_response().has_value(), "every request gets only one response");
    HelperRequest answer = helper_message_header(*response);
    require(answer.serviceid == header.serviceid && answer.cid == header.cid,
            "the response carries the request's service id and cid");
    require(helper_message_len_valid(*response), "the response's len fits its body");
    std::string_view text = helper_message_payload(*response);
    bool refused_flash = header.cid == 0x100a && text.starts_with(FASTBOOT_REFUSED) &&
                         helper_message_header(*response).len == static_cast<int32_t>(text.size());
    require(answer.rtcode == 1 && (text == "ERROR" || refused_flash),
            "without a module every request is answered \"ERROR\", a fastboot request "
            "refused with its reason");
    return 0;
}
