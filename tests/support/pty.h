#pragma once

#include <string>

#include "support/process.h"

namespace support {

// Two linked ptys made by socat in a directory of their own; stopped by pid.
class PtyPair {
 public:
  PtyPair() = default;
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  bool open();
  const std::string& near() const { return near_; }
  const std::string& far() const { return far_; }

 private:
  Child socat_;
  std::string dir_;
  std::string near_;
  std::string far_;
};

}  // namespace support
