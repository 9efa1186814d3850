#pragma once

#include <atomic>
#include <cstdint>

// Seconds left of a new project's trial countdown, 0 outside a trial: the
// system element publishes it on every run, the tuning link reports it.
extern std::atomic<uint16_t> sys_trial_seconds;
