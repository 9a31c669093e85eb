// The status summary that the window and the tray show.
#pragma once

#include <string>
#include <string_view>

namespace tarnel {

struct Status {
  std::string tone;     // "ok" or "warn"
  std::string word;     // "Connected", "Paused", …
  std::string line;     // one line for the tray and the header
  std::string summary;  // a sentence for the home screen
};

// peer_name is the connected device's name ("your Mac" when it has none).
Status compute_status(bool connected, std::string_view peer_name, bool pairing_open, bool paused,
                     int n_shared, int n_paired);

}  // namespace tarnel
