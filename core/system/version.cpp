/*
 * Hands out one fixed version triple, either as text formatted on the first call and kept in a
 * static buffer, or as three separate numbers.
 */
#include "core/system/version.h"

#include <cstdio>

namespace {
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 2;
constexpr int kVersionPatch = 1;
}  // namespace

const char* sys_version_text() {
  static char text[16];
  if (text[0] == '\0') {
    std::snprintf(text, sizeof text, "%d.%d.%d", kVersionMajor, kVersionMinor, kVersionPatch);
  }
  return text;
}

void sys_version_numbers(int* major, int* minor, int* patch) {
  if (major) *major = kVersionMajor;
  if (minor) *minor = kVersionMinor;
  if (patch) *patch = kVersionPatch;
}
