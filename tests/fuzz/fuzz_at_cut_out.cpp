// SPDX-License-Identifier: GPL-2.0-or-later
// The AT channel's answer road: the modem's bytes collected into the answer buffer read
// by read (as the exchange does, an earlier command's late exchange dropped), then the
// completion that cuts the result out by the cid's rule and sends the response (the
// answer-text completion, or the USB id one for 0x1008). Every completion must send
// exactly one response, and a result must come from the answer.
//
// Input: byte 0 picks the cid (a row of the cut table, 0x1008, or a cid without a row),
// byte 1 the size of each read (1..256), the rest is what the modem sends.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "at_answer.h"
#include "command_table.h"
#include "fuzz_support.h"
#include "handlers.h"

using quil_fuzz::require;

namespace {

constexpr int32_t kCidWithoutRow = 0x7777;
constexpr std::string_view kReadError = "Read Error";
// The command whose answer is collected (an earlier one's late exchange is dropped).
constexpr std::string_view kCommand = "AT+CGMR";
bool check_responses = false;
// Where the completions' answers go, as main makes it.
std::unique_ptr<Outbox> outbox;

// Any command row (the USB id's among them), or a cid without one.
int32_t pick_cid(uint8_t selector) {
    std::size_t pick = selector % (quil::command_names.size() + 1);
    return pick < quil::command_names.size() ? quil::command_names[pick].cid : kCidWithoutRow;
}

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quil_fuzz::init_process();
    check_responses = quil_fuzz::init_private_queues();
    outbox = std::make_unique<Outbox>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 2)
        return -1;
    int32_t cid = pick_cid(data[0]);
    std::size_t read_size = static_cast<std::size_t>(data[1]) + 1;
    std::string_view modem = quil_fuzz::bytes_text(data + 2, size - 2);

    // The exchange's collection loop.
    AtAnswerBuffer answer;
    while (!answer.full() && !modem.empty()) {
        std::size_t n = std::min({read_size, answer.room(), modem.size()});
        std::memcpy(answer.free_space(), modem.data(), n);
        modem.remove_prefix(n);
        answer.commit(static_cast<long>(n));
        std::size_t filled = answer.filled();
        answer.drop_earlier_exchanges(kCommand);
        require(answer.filled() <= filled, "dropping an earlier exchange never adds bytes");
        require(answer.free_space()[0] == '\0', "the answer stays terminated");
        if (answer.has_final())
            break;
    }
    require(answer.filled() <= AT_ANSWER_SIZE - 1, "the answer never fills its last byte");
    std::string_view text = answer.filled() == 0 ? kReadError : answer.text();

    // Every rule cuts inside the answer.
    for (AtCutRule rule : {AtCutRule::quoted, AtCutRule::after_lf, AtCutRule::after_colon,
                           AtCutRule::after_blank, AtCutRule::second_line, AtCutRule::whole}) {
        std::optional<std::string_view> cut = quil_at_cut_out(rule, text);
        require(!cut || within(*cut, text), "a cut-out lies inside the answer");
    }

    // The request and the answer the AT port hands to the completion.
    constexpr int32_t kServiceId = 3;
    Request request(quil_fuzz::request_message(kServiceId, cid, 0, ""), *outbox);
    if (quil_at_cut_rule(cid) == AtCutRule::module_usb_id)
        quillon_get_subsysid_ready(std::move(request), std::string(text));
    else
        quil_parse_send_atcmd_ready(std::move(request), std::string(text));
    std::optional<HelperMessage> response = quil_fuzz::await_response(std::chrono::seconds(5));
    if (!check_responses)
        return 0;
    require(response.has_value(), "every completion sends a response");
    require(!quil_fuzz::take_response().has_value(), "every completion sends only one response");
    HelperRequest header = helper_message_header(*response);
    require(header.serviceid == kServiceId && header.cid == cid,
            "the response carries the request's service id and cid");
    require(helper_message_len_valid(*response), "the response's len fits its body");
    std::string_view result = helper_message_payload(*response);
    if (quil_at_cut_rule(cid) != AtCutRule::module_usb_id && header.rtcode == 0) {
        require(!result.empty() && text.find(result) != std::string_view::npos,
                "a result is a non-empty part of the answer");
        require(result.find("ERROR") == std::string_view::npos,
                "a result holding ERROR is answered with rtcode 1");
    }
    return 0;
}
