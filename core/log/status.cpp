#include "core/log/status.h"

#include <fmt/format.h>

#include "core/log/corrlog.h"

namespace tarnel {

Status compute_status(bool connected, std::string_view peer_name, bool pairing_open, bool paused,
                     int n_shared, int n_paired) {
  if (paused)
    return {"warn", "Paused", "Sharing paused — your Mac can't connect",
            "Sharing is paused. Resume it to let your Mac connect."};
  if (connected)
    return {"ok", "Connected", fmt::format("Connected to {}", peer_name),
            fmt::format("Sharing {} folder{} with {}.", n_shared, plural(n_shared), peer_name)};
  if (pairing_open)
    return {"warn", "Waiting", "Ready to connect — enter the code on your Mac",
            "Enter the connecting code in Orvane on your Mac."};
  if (n_shared <= 0)
    return {"warn", "Set up", "Add a folder to share, then Open to Connect",
            "Add a folder to share, then Open to Connect."};
  if (n_paired > 0)
    return {"warn", "Offline", "Paired, but not connected right now",
            "Your paired device isn't reachable right now. It will reconnect by itself when both "
            "are online."};
  return {"warn", "Not paired yet", "Open to Connect to add your Mac",
          "No device is paired yet. Open to Connect, then enter the code in Orvane on your Mac."};
}

}  // namespace tarnel
