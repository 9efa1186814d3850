#pragma once

// A temporary root that stands in for the machine's service world: the
// configuration, unit, init-script and pid directories, and fake
// `systemctl`/`chkconfig` programs on PATH that keep their state in files
// and log every call. Nothing outside the root is touched.

#include <string>
#include <vector>

#include "core/system/sys_settings.h"

class SvcFakeRoot {
 public:
  // manager: which probe file exists, so cmd_prepare picks that manager.
  explicit SvcFakeRoot(uint8_t manager);
  ~SvcFakeRoot();
  SvcFakeRoot(const SvcFakeRoot&) = delete;
  SvcFakeRoot& operator=(const SvcFakeRoot&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Lines the fake managers were called with, in order.
  std::vector<std::string> calls() const;
  void clear_calls() const;
  // The fake systemd's running flag of a unit.
  void set_active(const std::string& unit, bool on) const;
  bool active(const std::string& unit) const;
  // The "executable" that the service actions call back: a script that
  // logs its arguments (to calls()) and prints "ran <args>".
  std::string fake_exe() const { return path("bin/tarvend"); }

 private:
  std::string root_;
  std::string old_path_;
  std::string old_cwd_;
};

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
