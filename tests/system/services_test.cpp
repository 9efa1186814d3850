#include "core/system/services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/system/cmdline.h"
#include "core/system/sys_settings.h"
#include "core/system/sys_spawn.h"
#include "svc_fake_fixture.h"

namespace {

const std::vector<std::string> kRunArgs = {"/opt/tv/tarvend", "-s", "-n", "x", "-f",
                                           "/etc/tarvd/x",    "-p", "12000", "-e"};

// Parses an install command line as main would, then installs.
std::string install(const std::vector<std::string>& options) {
  std::vector<std::string> args = {"tarvend"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // saved_args has to begin again with the executable alone, and the flags and mode from their
  // start values, or options of an earlier install in the same test would carry over. front()
  // needs a non-empty vector, so a SvcFakeRoot must exist before this call.
  std::string keep_exe = saved_args.front();
  saved_args = {keep_exe};
  opt_flags = 0;
  svc_mode = kSvcModeConsole;
  testing::internal::CaptureStdout();
  CmdOutcome outcome = cmd_parse(static_cast<int>(args.size()), argv.data());
  if (outcome == CmdOutcome::kInstall) svc_install(svc_name_text());
  if (outcome == CmdOutcome::kInstallAll) svc_install_all();
  return testing::internal::GetCapturedStdout();
}

// Returns what fn prints. GoogleTest allows one stdout capture at a time, so fn must not call
// install or output_of itself.
template <typename Fn>
std::string output_of(Fn fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// Matches a whole logged line at any position; tests that care about order or extra calls compare
// fake.calls() instead.
bool has_call(const SvcFakeRoot& fake, const std::string& line) {
  auto calls = fake.calls();
  return std::find(calls.begin(), calls.end(), line) != calls.end();
}

TEST(SvcFiles, UnitTextIsExact) {
  EXPECT_EQ(svc_unit_text("tarvend_x", kRunArgs),
            "[Unit]\n"
            "Description=tarvend_x service\n"
            "After=network.target\n"
            "[Service]\n"
            "ExecStart=\"/opt/tv/tarvend\" -s -n x -f /etc/tarvd/x -p 12000 -e\n"
            "Restart=always\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The closing -e of the run arguments is swapped per action: -r to start, -q to stop and -l for
// status, so the script calls the program back to do the work. restart runs the script itself
// twice with a one-second pause, and an unknown action exits with 1.
TEST(SvcFiles, InitScriptTextIsExact) {
  EXPECT_EQ(svc_initd_text("tarvend_x", kRunArgs),
            "#!/bin/sh\n"
            "### BEGIN INIT INFO\n"
            "# Provides:          tarvend_x\n"
            "# Required-Start:    $syslog +network\n"
            "# Required-Stop:     $syslog +network\n"
            "# Default-Start:     2 3 4 5\n"
            "# Default-Stop:      0 1 6\n"
            "# Short-Description: \n"
            "# Description:       \n"
            "### END INIT INFO\n"
            "\n"
            "prog=\"tarvend_x\"\n"
            "\n"
            "case \"$1\" in\n"
            "\tstart)\n"
            "\t\t\"/opt/tv/tarvend\" -s -n x -f /etc/tarvd/x -p 12000 -r\n"
            "\t\t;;\n"
            "\tstop)\n"
            "\t\t\"/opt/tv/tarvend\" -s -n x -f /etc/tarvd/x -p 12000 -q\n"
            "\t\t;;\n"
            "\tstatus)\n"
            "\t\t\"/opt/tv/tarvend\" -s -n x -f /etc/tarvd/x -p 12000 -l\n"
            "\t\t;;\n"
            "\trestart)\n"
            "\t\t${0} stop\n"
            "\t\tsleep 1\n"
            "\t\t${0} start\n"
            "\t\t;;\n"
            "\t*)\n"
            "\t\texit 1\n"
            "esac\n"
            "\n"
            "exit 0\n");
}

// In a unit, systemd expands $ and %, so both are doubled. In the script the shell expands $
// inside double quotes, so it takes a backslash, and % stays single.
TEST(SvcFiles, PathsWithSpecialCharactersAreQuotedForEachReader) {
  std::vector<std::string> args = kRunArgs;
  args[5] = "/srv/plant $1%n";
  EXPECT_NE(svc_unit_text("tarvend_x", args).find("-f \"/srv/plant $$1%%n\" -p"),
            std::string::npos);
  EXPECT_NE(svc_initd_text("tarvend_x", args).find("-f \"/srv/plant \\$1%n\" -p"),
            std::string::npos);
}

TEST(SvcSystemd, InstallWritesAndEnablesTheUnit) {
  SvcFakeRoot fake(kSvcSystemd);
  std::string out = install({"-s", "-n", "x", "-i"});
  EXPECT_EQ(out, "Service \"tarvend_x\" installed successfully\n");
  const std::string unit = fake.path("etc/systemd/system/tarvend_x.service");
  // The directory and port were not on the command line; the unit carries the defaults filled in
  // by the parse, and -i has become -e.
  std::string exec = "ExecStart=\"" + fake.fake_exe() + "\" -s -n x -f " +
                     fake.path("etc/tarvd/x") + " -p 12000 -e\n";
  EXPECT_NE(read_text(unit).find(exec), std::string::npos) << read_text(unit);
  struct stat st {};
  ASSERT_EQ(stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(file_exists(fake.path("etc/tarvd/x")));
  EXPECT_TRUE(has_call(fake, "systemctl enable tarvend_x.service"));
  EXPECT_FALSE(fake.active("tarvend_x.service"));  // installing does not start

  // The next service takes the next port; the same name again is refused.
  EXPECT_EQ(install({"-s", "-n", "y", "-i"}), "Service \"tarvend_y\" installed successfully\n");
  EXPECT_NE(read_text(fake.path("etc/systemd/system/tarvend_y.service")).find("-p 12001 -e"),
            std::string::npos);
  EXPECT_EQ(install({"-s", "-n", "x", "-i"}), "Service \"tarvend_x\" is already installed\n");
}

TEST(SvcSystemd, FailedInstallIsNotReportedAsSuccess) {
  {
    SvcFakeRoot fake(kSvcSystemd);
    // The fake systemctl fails on the verb named in FAKE_FAIL. Enabling fails here, so no success
    // line may appear.
    setenv("FAKE_FAIL", "enable", 1);
    EXPECT_EQ(install({"-s", "-n", "x", "-i"}), "");
  }
  {
    SvcFakeRoot fake(kSvcSystemd);
    rmdir(fake.path("etc/systemd/system").c_str());
    // The log has a console in this test process.
    EXPECT_EQ(install({"-s", "-n", "x", "-i"}),
              "Error creating file: \"" + fake.path("etc/systemd/system/tarvend_x.service") +
                  "\"\n");
    EXPECT_FALSE(has_call(fake, "systemctl enable tarvend_x.service"));
  }
}

TEST(SvcSystemd, ListStartStopUninstall) {
  SvcFakeRoot fake(kSvcSystemd);
  install({"-s", "-n", "x", "-i"});
  // A list entry is name, state and run line separated by tabs; the run line appears without the
  // quotes it has in the unit.
  const std::string line = fake.fake_exe() + " -s -n x -f " + fake.path("etc/tarvd/x") +
                           " -p 12000 -e\n";
  // Other units that merely contain the prefix are not ours.
  EXPECT_EQ(svc_list_installed(), std::vector<std::string>{"tarvend_x"});
  EXPECT_EQ(output_of([] { svc_action_list("--all"); }), "tarvend_x\tstopped\t" + line);

  fake.clear_calls();
  EXPECT_EQ(output_of([] { svc_action_start("tarvend_x"); }),
            "Service \"tarvend_x\" started successfully\n");
  // Start issues a restart, and --no-block makes systemctl return once the job is queued instead
  // of waiting for it.
  EXPECT_TRUE(has_call(fake, "systemctl --no-block restart tarvend_x.service"));
  EXPECT_EQ(output_of([] { svc_action_list("tarvend_x"); }), "tarvend_x\tstarted\t" + line);
  EXPECT_EQ(output_of([] { svc_action_start("tarvend_x"); }),
            "Service \"tarvend_x\" already started\n");

  EXPECT_EQ(output_of([] { svc_action_stop("tarvend_x"); }),
            "Service \"tarvend_x\" stopped successfully\n");
  EXPECT_TRUE(has_call(fake, "systemctl stop tarvend_x.service"));
  EXPECT_EQ(output_of([] { svc_action_stop("tarvend_x"); }),
            "Service \"tarvend_x\" already stopped\n");

  // Made active again so that the uninstall has something to stop; disable --now covers both steps
  // in one call, yet both messages are printed.
  fake.set_active("tarvend_x.service", true);
  fake.clear_calls();
  EXPECT_EQ(output_of([] { svc_action_uninstall("tarvend_x"); }),
            "Service \"tarvend_x\" stopped successfully\n"
            "Service \"tarvend_x\" uninstalled successfully\n");
  EXPECT_TRUE(has_call(fake, "systemctl disable --now tarvend_x.service"));
  EXPECT_FALSE(file_exists(fake.path("etc/systemd/system/tarvend_x.service")));
  EXPECT_EQ(output_of([] { svc_action_list("--all"); }), "WARNING: no services \"tarvend\"!\n");
}

TEST(SvcSystemd, FailedManagerCommandsPrintNothingAndKeepTheUnit) {
  SvcFakeRoot fake(kSvcSystemd);
  install({"-s", "-n", "x", "-i"});
  for (const char* verb : {"--no-block", "stop", "disable"}) {
    SCOPED_TRACE(verb);
    // Start must find the service inactive and stop must find it active, or they would print that
    // it is already so and never reach the failing command.
    fake.set_active("tarvend_x.service", std::string(verb) != "--no-block");
    setenv("FAKE_FAIL", verb, 1);
    std::string out = output_of([&] {
      if (std::string(verb) == "--no-block") svc_start("tarvend_x");
      if (std::string(verb) == "stop") svc_stop("tarvend_x");
      if (std::string(verb) == "disable") svc_uninstall("tarvend_x");
    });
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(file_exists(fake.path("etc/systemd/system/tarvend_x.service")));
}

TEST(SvcSystemd, ActionsOnAServiceThatIsNotInstalled) {
  SvcFakeRoot fake(kSvcSystemd);
  const std::string expected = "Service \"tarvend_nope\" is not installed\n";
  EXPECT_EQ(output_of([] { svc_action_start("tarvend_nope"); }), expected);
  EXPECT_EQ(output_of([] { svc_action_stop("tarvend_nope"); }), expected);
  EXPECT_EQ(output_of([] { svc_action_list("tarvend_nope"); }), expected);
  EXPECT_EQ(output_of([] { svc_action_uninstall("tarvend_nope"); }), expected);
}

TEST(SvcSystemd, UninstallAllThenInstallAllRestoresWhatWasStarted) {
  SvcFakeRoot fake(kSvcSystemd);
  install({"-s", "-n", "x", "-i"});
  install({"-s", "-n", "y", "-i"});
  fake.set_active("tarvend_x.service", true);

  std::string out = output_of([] { svc_action_uninstall("--all"); });
  EXPECT_FALSE(file_exists(fake.path("etc/systemd/system/tarvend_x.service")));
  EXPECT_FALSE(file_exists(fake.path("etc/systemd/system/tarvend_y.service")));
  std::string state = read_text(fileSrvcMode);
  EXPECT_NE(state.find("tarvend_x\tstarted\t"), std::string::npos) << state;
  EXPECT_NE(state.find("tarvend_y\tstopped\t"), std::string::npos) << state;

  fake.clear_calls();
  // The reinstall runs the program once per action with the saved options: x gets -i and then -r
  // because it was started, y just -i. The calls are compared as a whole, so their order counts.
  out = install({"-s", "--all", "-i"});
  const std::string x = "-s -n x -f " + fake.path("etc/tarvd/x") + " -p 12000";
  const std::string y = "-s -n y -f " + fake.path("etc/tarvd/y") + " -p 12001";
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"tarvend " + x + " -i", "tarvend " + x + " -r",
                                                    "tarvend " + y + " -i"}));
  EXPECT_EQ(out, "ran " + x + " -i\nsecond line\nran " + x + " -r\nsecond line\nran " + y +
                     " -i\nsecond line\n");
  EXPECT_FALSE(file_exists(fileSrvcMode));
}

// Installs service x on a directory whose name holds ";" and blanks (the
// first port, 12000), then service y on the next.
void install_x_in_odd_dir(SvcFakeRoot& fake, std::string* dir) {
  *dir = fake.path("srv/plant;2 ; b");
  ASSERT_EQ(mkdir(fake.path("srv").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir->c_str(), 0755), 0);
  ASSERT_EQ(install({"-s", "-n", "x", "-f", *dir, "-i"}), "Service \"tarvend_x\" installed successfully\n");
  EXPECT_EQ(svc_port_of("tarvend_x"), 12000u);
  install({"-s", "-n", "y", "-i"});
}

// The unit carries the directory quoted; the list reads it back whole, so the
// port choice sees it and "--all -u" then "--all -i" brings the service back.
TEST(SvcSystemd, DirectoryWithSemicolonsAndBlanksSurvivesUninstallAllAndInstallAll) {
  SvcFakeRoot fake(kSvcSystemd);
  std::string dir;
  ASSERT_NO_FATAL_FAILURE(install_x_in_odd_dir(fake, &dir));
  EXPECT_NE(read_text(fake.path("etc/systemd/system/tarvend_y.service")).find("-p 12001 -e"),
            std::string::npos);
  EXPECT_EQ(output_of([] { svc_action_list("tarvend_x"); }),
            "tarvend_x\tstopped\t" + fake.fake_exe() + " -s -n x -f \"" + dir + "\" -p 12000 -e\n");

  fake.set_active("tarvend_x.service", true);
  output_of([] { svc_action_uninstall("--all"); });
  fake.clear_calls();
  install({"-s", "--all", "-i"});
  const std::string x = "-s -n x -f " + dir + " -p 12000";
  const std::string y = "-s -n y -f " + fake.path("etc/tarvd/y") + " -p 12001";
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"tarvend " + x + " -i", "tarvend " + x + " -r",
                                                    "tarvend " + y + " -i"}));
}

// The init script keeps the same directory whole under SysV init.
TEST(SvcSysv, DirectoryWithSemicolonsAndBlanksSurvivesUninstallAllAndInstallAll) {
  SvcFakeRoot fake(kSvcSysv);
  std::string dir;
  ASSERT_NO_FATAL_FAILURE(install_x_in_odd_dir(fake, &dir));
  EXPECT_EQ(svc_port_of("tarvend_y"), 12001u);

  output_of([] { svc_action_uninstall("--all"); });
  fake.clear_calls();
  install({"-s", "--all", "-i"});
  const std::string x = "-s -n x -f " + dir + " -p 12000";
  const std::string y = "-s -n y -f " + fake.path("etc/tarvd/y") + " -p 12001";
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"tarvend " + x + " -i", "tarvend " + y + " -i"}));
}

TEST(SvcFiles, UnitCommandLineSplitsAsSystemdReadsIt) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"\"/opt/tv/tarvend\" -s -n x -f /etc/tarvd/x -p 12000 -e",
       {"/opt/tv/tarvend", "-s", "-n", "x", "-f", "/etc/tarvd/x", "-p", "12000", "-e"}},
      {"\"/a\" -f \"/srv/p;q ; r\" -p 1", {"/a", "-f", "/srv/p;q ; r", "-p", "1"}},
      {"\"/a\" -f \"/srv/plant $$1%%n\"", {"/a", "-f", "/srv/plant $1%n"}},
      {"\"/a\" -f \"/q\\\"x\\\\y\\x41\"", {"/a", "-f", "/q\"x\\yA"}},
      {"'/a b'  c\t d", {"/a b", "c", "d"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd_split_unit(c.line), c.args) << c.line;
  // What the install renders reads back as it was.
  std::vector<std::string> args = kRunArgs;
  args[5] = "/srv/a \"b\" $c %d\\e;f";
  EXPECT_EQ(cmd_split_unit(cmd_render(args, CmdQuote::kSystemd)), args);
}

// services.state is read by root: a line runs only this program, and only
// with a name, directory and port that pass the checks.
TEST(SvcSystemd, InstallAllRunsOnlyValidatedLines) {
  SvcFakeRoot fake(kSvcSystemd);
  // Name, directory and port are picked out of a line and the command is built anew from them, so
  // the /bin/sh of the first line is ignored. The name comes from the first column: the quoted
  // line has no -n and still yields one. The other lines are refused for a malformed name or wrong
  // prefix, a missing port, port 70000 being above 65535, a directory that looks like an option,
  // missing tabs, or a directory of 301 characters.
  write_text(fileSrvcMode,
             "tarvend_ok\tstopped\t\"/bin/sh\" -c x -s -n ok -f /srv/ok -p 12000 -e\n"
             "tarvend_../../etc\tstopped\t\"/t\" -s -n x -f /srv -p 12000 -e\n"
             "other\tstopped\t\"/t\" -s -n x -f /srv -p 12000 -e\n"
             "tarvend_a;b\tstopped\t\"/t\" -f /srv -p 12000 -e\n"
             "tarvend_noport\tstarted\t\"/t\" -s -n noport -f /srv -e\n"
             "tarvend_bigport\tstarted\t\"/t\" -f /srv -p 70000 -e\n"
             "tarvend_optdir\tstarted\t\"/t\" -f -x -p 12000 -e\n"
             "tarvend_quoted\tstopped\t\"/t\" -f \"/srv/a b\" -p 12002 -e\n"
             "no tabs here\n"
             "tarvend_long\tstopped\t\"/t\" -f /" +
                 std::string(300, 'a') + " -p 12000 -e\n");
  install({"-s", "--all", "-i"});
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"tarvend -s -n ok -f /srv/ok -p 12000 -i",
                                                    "tarvend -s -n quoted -f /srv/a b -p 12002 -i"}));
}

TEST(SvcSysv, InstallWritesTheScriptAndRegistersIt) {
  SvcFakeRoot fake(kSvcSysv);
  EXPECT_EQ(install({"-s", "-n", "x", "-i"}), "Service \"tarvend_x\" installed successfully\n");
  const std::string script = fake.path("etc/init.d/tarvend_x");
  struct stat st {};
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = read_text(script);
  EXPECT_EQ(text.substr(text.size() - 7), "exit 0\n");
  EXPECT_TRUE(has_call(fake, "chkconfig --add tarvend_x"));
  const std::string start = "\"" + fake.fake_exe() + "\" -s -n x -f " + fake.path("etc/tarvd/x") +
                            " -p 12000 -r";
  EXPECT_EQ(svc_initd_start_line("tarvend_x"), start);
  EXPECT_EQ(svc_port_of("tarvend_x"), 12000u);
  EXPECT_EQ(install({"-s", "-n", "y", "-i"}), "Service \"tarvend_y\" installed successfully\n");
  EXPECT_EQ(svc_port_of("tarvend_y"), 12001u);
  EXPECT_EQ(svc_list_installed(), (std::vector<std::string>{"tarvend_x", "tarvend_y"}));

  fake.clear_calls();
  EXPECT_EQ(output_of([] { svc_action_uninstall("tarvend_x"); }),
            "Service \"tarvend_x\" already stopped\n"
            "Service \"tarvend_x\" uninstalled successfully\n");
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"chkconfig --del tarvend_x"});
  EXPECT_FALSE(file_exists(script));
}

TEST(SvcSysv, StartLaunchesTheServiceRunInTheBackground) {
  SvcFakeRoot fake(kSvcSysv);
  install({"-s", "-n", "x", "-i"});
  fake.clear_calls();
  EXPECT_EQ(output_of([] { svc_action_start("tarvend_x"); }),
            "Service \"tarvend_x\" started successfully\n");
  // The script's -r becomes -e for the launched process: -r asks for a start, -e is the run
  // itself.
  const std::string run = "tarvend -s -n x -f " + fake.path("etc/tarvd/x") + " -p 12000 -e";
  // The start does not wait for the launched process, so the log is polled up to 200 times at 10
  // ms, 2 seconds in total.
  for (int i = 0; i < 200 && fake.calls().empty(); ++i) usleep(10 * 1000);
  EXPECT_EQ(fake.calls(), std::vector<std::string>{run});
}

// A child of this test binary stands in for the running service: it is
// "this program" as the pid check sees it.
pid_t start_stand_in() {
  pid_t pid = fork();
  if (pid == 0) {
    // Ends by itself after 50 times 100 ms, 5 seconds, should the test fail before stopping it.
    for (int i = 0; i < 50; ++i) usleep(100 * 1000);
    // _exit skips the destructors and exit handlers copied by fork; with a plain return the child
    // would go on running the test.
    _exit(0);
  }
  return pid;
}

TEST(SysvPidFile, OnlyALiveProcessOfThisProgramCountsAsRunning) {
  SvcFakeRoot fake(kSvcSysv);
  install({"-s", "-n", "x", "-i"});
  const std::string pid_file = fake.path("var/run/tarvend_x.pid");

  pid_t dead = start_stand_in();
  kill(dead, SIGKILL);
  // Reaped because an unreaped child still holds its pid, and the number would name an existing
  // process.
  waitpid(dead, nullptr, 0);
  std::vector<std::string> sleep_args = {"/bin/sleep", "5"};
  pid_t other = sys_spawn_detached(sleep_args, true);
  ASSERT_GT(other, 0);
  // Before the exec, the /proc link still points at this test binary and the pid would count as
  // this program. The wait gives up after 200 times 5 ms, one second.
  for (int i = 0; i < 200; ++i) {  // until sleep has replaced our image
    char exe[64] = {};
    std::string link = "/proc/" + std::to_string(other) + "/exe";
    if (readlink(link.c_str(), exe, sizeof exe - 1) > 0 && std::string(exe).find("sleep") != std::string::npos) break;
    usleep(5 * 1000);
  }

  // Besides the dead and the foreign process, the list holds numbers that kill would read
  // differently: 0 and negative values address process groups, and 99999999999 does not fit a
  // 32-bit pid. The text starting with 12 has a number in front, yet is refused as a whole.
  const std::string not_running[] = {std::to_string(dead), std::to_string(other), "1", "0", "-5",
                                     "", "12; kill -9 1", "99999999999"};
  for (const std::string& text : not_running) {
    SCOPED_TRACE(text);
    write_text(pid_file, text);
    EXPECT_EQ(svc_is_running("tarvend_x"), 0);
    EXPECT_EQ(output_of([] { svc_stop("tarvend_x"); }), "Service \"tarvend_x\" already stopped\n");
  }
  EXPECT_EQ(kill(other, 0), 0);  // never signalled
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);

  // Through a link the file is not read at all.
  pid_t live = start_stand_in();
  write_text(fake.path("elsewhere"), std::to_string(live));
  unlink(pid_file.c_str());
  ASSERT_EQ(symlink(fake.path("elsewhere").c_str(), pid_file.c_str()), 0);
  EXPECT_EQ(svc_is_running("tarvend_x"), 0);
  unlink(pid_file.c_str());

  write_text(pid_file, std::to_string(live));
  EXPECT_EQ(svc_is_running("tarvend_x"), 1);
  EXPECT_EQ(output_of([] { svc_action_start("tarvend_x"); }),
            "Service \"tarvend_x\" already started\n");
  EXPECT_EQ(output_of([] { svc_action_stop("tarvend_x"); }),
            "Service \"tarvend_x\" stopped successfully\n");
  int status = 0;
  // The test is the parent, so it collects the exit status, which shows that SIGTERM and not
  // SIGKILL ended the process.
  ASSERT_EQ(waitpid(live, &status, 0), live);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(read_text(pid_file), "");
}

}  // namespace
