// SPDX-License-Identifier: GPL-2.0-or-later
#include "fastboot_preflight.h"

#include <vector>

#include "fastboot_payload.h"
#include "trusted_path.h"

// Runs the checks in order (payload, package directory, each planned image, then power) and
// returns the first refusal text; an empty result lets the flash begin.
std::optional<std::string> quil_fastboot_preflight(std::string_view payload,
                                                   const char *power_dir) {
    payload_analysis analysis;
    PayloadVerdict verdict = quil_program_payload_analysis(payload, analysis);
    if (verdict != PayloadVerdict::ok)
        return std::string(quil_payload_verdict_text(verdict));

    std::string why;
    // Each image is opened below this package descriptor, so a failing directory stops the checks
    // before any image is tried.
    quil::UniqueFd package = quil::open_trusted_dir(analysis.flashpath, &why);
    if (!package)
        return why;
    for (const FastbootStep &step : quil_fastboot_plan_steps(analysis)) {
        // Every image path starts with the package directory.
        std::string_view below =
            std::string_view(step.image_path).substr(analysis.flashpath.size());
        // Opens the image by the rest of its path, relative to the package descriptor.
        if (!quil::open_trusted_file(package.get(), analysis.flashpath, below, &why))
            return why;
    }

    // Power comes last, so a bad payload or a missing image is reported even on battery.
    return quil::flash_power_refusal(quil::read_power_state(power_dir));
}
