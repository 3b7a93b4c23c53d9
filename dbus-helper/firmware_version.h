// SPDX-License-Identifier: GPL-2.0-or-later
// The module's firmware version as the D-Bus helper knows it, one object on the main
// loop: the read-only property firmwareVersion ("" until the module first told it).
// When the module comes to work (moduleState becomes normal) the helper asks AT+CGMR
// (0x1002) once, as its own request through the relay line; after a flash that went
// well the flash watch asks it and tells it here, after one that did not it is asked
// once when the module is found at work. The last version told is kept while the module is
// elsewhere (in its bootloader or download mode, where it answers no AT command), so
// that a flash there knows the firmware it replaces.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class HelperService;
class RelayLine;

// Main loop only; made in main. Main has it follow the module's state: asked when the
// module comes to work while no flash waits for it (ask()).
class FirmwareVersion {
  public:
    FirmwareVersion(HelperService &service, RelayLine &relay) : service_(service), relay_(relay) {}
    FirmwareVersion(const FirmwareVersion &) = delete;
    FirmwareVersion &operator=(const FirmwareVersion &) = delete;

    // Asks AT+CGMR once now (unless a question is under way); its answer is told as
    // below.
    void ask();

    // The version last told; empty while unknown.
    const std::string &version() const;

    // The module told its version (the answer text of AT+CGMR): kept, published, and
    // handed to every listener.
    void told(std::string_view text);

    // `listener` gets every version told.
    void on_told(std::function<void(const std::string &)> listener);

  private:
    HelperService &service_;
    RelayLine &relay_;
    std::string version_;
    bool asking_ = false;
    std::vector<std::function<void(const std::string &)>> listeners_;
};

// The text of an AT+CGMR answer as the property shows it: its line ends and blanks
// around it cut, control characters written as \xNN, at most 128 bytes; empty when
// nothing is left.
std::string quil_firmware_text(std::string_view answer);
