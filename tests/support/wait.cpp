/*
 * Polls a condition until it holds or the time is up, asking at least once even when ms is 0.
 */
#include "support/wait.h"

#include <chrono>
#include <thread>

namespace support {

bool wait_for(const std::function<bool()>& pred, int ms, int poll_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return true;
}

}  // namespace support
