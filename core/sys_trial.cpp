/*
 * Gives the shared trial countdown its single definition.
 */
#include "core/sys_trial.h"

// Constant-initialized, so it reads 0 before any dynamic initializer runs.
std::atomic<uint16_t> sys_trial_seconds{0};
