/*
 * Runs socat to create two linked ptys under a fresh temporary directory, and removes links and
 * directory at the end.
 */
#include "support/pty.h"

#include <unistd.h>

#include <cstdlib>

#include "support/wait.h"

namespace support {

PtyPair::~PtyPair() {
  socat_.stop();
  if (!dir_.empty()) {
    unlink(near_.c_str());
    unlink(far_.c_str());
    rmdir(dir_.c_str());
  }
}

bool PtyPair::open() {
  char tmpl[] = "/tmp/tarvend_pty_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  dir_ = tmpl;
  near_ = dir_ + "/near";
  far_ = dir_ + "/far";
  if (!socat_.start({"/usr/bin/socat", "pty,raw,echo=0,link=" + near_, "pty,raw,echo=0,link=" + far_}))
    return false;
  // socat makes the links some time after it starts, so both must exist before callers open them.
  return wait_for([&] { return access(near_.c_str(), F_OK) == 0 && access(far_.c_str(), F_OK) == 0; }, 5000);
}

}  // namespace support
