#pragma once

#include <functional>

namespace support {

// Polls pred every poll_ms until it holds or ms have passed; pred is asked
// once more after the last pause, so a late truth still counts.
bool wait_for(const std::function<bool()>& pred, int ms = 3000, int poll_ms = 5);

}  // namespace support
