/*
 * Answers "--version" itself; otherwise passes the arguments to cmd_main and enters the run-time
 * only if that returned 0 and requested a run.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/system/cmdline.h"
#include "core/system/sys_start.h"
#include "core/system/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Version: %s\n", sys_version_text());
    std::printf("Number of ticks in a second - %ld\n", sysconf(_SC_CLK_TCK));
    return 0;
  }
  const int rc = cmd_main(argc, argv);
  if (rc != 0 || !cmd_run_requested()) return rc;
  return sys_run_main();
}
