/*
 * Feeds argument vectors to the command-line code and checks the outcome, the rebuilt line in
 * saved_args, and the globals for name, flags, port, project file and service mode. The parsing
 * tests run inside a SvcFakeRoot, a temporary tree used in place of the system directories.
 * Results land in globals and in the working directory, so repeated parses need a new root or a
 * reset between them. The quoting tests follow the kept line onward, through cmd_render for a
 * shell or systemd and through cmd_split back to arguments.
 */
#include "core/system/cmdline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/system/sys_settings.h"
#include "core/system/sys_spawn.h"
#include "svc_fake_fixture.h"

namespace {

struct Parsed {
  CmdOutcome outcome;
  std::string out;    // what the parser printed
  std::string saved;  // saved_args after the executable, ROOT for the temp root
};

Parsed parse(const SvcFakeRoot& fake, std::vector<std::string> args) {
  // The program name goes in before pointers are taken, since an insert moves the strings and
  // would leave argv dangling.
  args.insert(args.begin(), "tarvend");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  CmdOutcome outcome = cmd_parse(static_cast<int>(args.size()), argv.data());
  Parsed p{outcome, testing::internal::GetCapturedStdout(), {}};
  for (size_t i = 1; i < saved_args.size(); ++i) {
    std::string a = saved_args[i];
    // The temporary root is replaced so that the table can hold fixed text: with a root of /tmp/r,
    // /tmp/r/etc/tarvd/x becomes ROOT/etc/tarvd/x.
    if (a.rfind(fake.root(), 0) == 0) a = "ROOT" + a.substr(fake.root().size());
    p.saved += (i > 1 ? " " : "") + a;
  }
  return p;
}

std::string cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// One row of the table. Usage rows give just args and outcome; their remaining fields are empty or
// zero and are not compared.
struct ParseCase {
  std::vector<std::string> args;
  CmdOutcome outcome;
  std::string saved;  // checked unless the outcome is the usage text
  std::string name_service;
  // 8 stands for a name or --all, 16 for a directory and 32 for a port. An install that fills in a
  // missing directory and port sets their bits too, so -s -n x -i ends with 8 | 16 | 32.
  uint8_t flags;
  uint16_t port;
  // -f changes the working directory: sub moves to ROOT/work/sub, while ./project.bin stays in
  // place and leaves its base name in project_file.
  std::string cwd_rel;  // working directory afterwards, below ROOT/work
  std::string project_file;
};

// The longest name accepted, then one character more. Both stand before the table because globals
// of one source file are initialized in the order of their definitions.
const std::string k64(64, 'a');
const std::string k65(65, 'a');

// The saved line can differ from the input. An install without -f or -p gains both ahead of its
// -i; a service run drops what follows -e, and under systemd the -e itself turns into -r. Several
// usage rows miss an accepted row by one step: port 65536 against 65535, k65 against k64.
const ParseCase kParseCases[] = {
    // Console runs.
    {{"-n", "plant"}, CmdOutcome::kRun, "-n plant", "tarvend_plant", 8, 12000, "", ""},
    {{"-n", "plant", "-f", "./project.bin"}, CmdOutcome::kRun, "-n plant -f ./project.bin",
     "tarvend_plant", 8 | 16, 12000, "", "project.bin"},
    {{"-n", "plant", "-f", "sub/"}, CmdOutcome::kRun, "-n plant -f sub/", "tarvend_plant", 8 | 16,
     12000, "/sub", ""},
    {{"-n", "plant", "-f", "sub", "-p", "12001"}, CmdOutcome::kRun, "-n plant -f sub -p 12001",
     "tarvend_plant", 8 | 16 | 32, 12001, "/sub", ""},
    {{"-n", "a-b_9", "-f", "sub", "-p", "65535"}, CmdOutcome::kRun, "-n a-b_9 -f sub -p 65535",
     "tarvend_a-b_9", 8 | 16 | 32, 65535, "/sub", ""},
    {{"-n", k64}, CmdOutcome::kRun, "-n " + k64, "tarvend_" + k64, 8, 12000, "", ""},
    {{"-t"}, CmdOutcome::kRun, "-t", "", 0, 12000, "", ""},
    {{"-t", "-n", "a", "-f", "sub", "-p", "4000"}, CmdOutcome::kRun, "-t -n a -f sub -p 4000",
     "tarvend_a", 8 | 16 | 32, 4000, "/sub", ""},
    // Service actions.
    {{"-s", "-n", "x", "-i"}, CmdOutcome::kInstall, "-s -n x -f ROOT/etc/tarvd/x -p 12000 -i",
     "tarvend_x", 8 | 16 | 32, 12000, "", ""},
    {{"-s", "-n", "plant", "-p", "12000", "-i"}, CmdOutcome::kInstall,
     "-s -n plant -f ROOT/etc/tarvd/plant -p 12000 -i", "tarvend_plant", 8 | 16 | 32, 12000, "",
     ""},
    {{"-s", "-n", "x", "-f", "sub", "-i"}, CmdOutcome::kInstall, "-s -n x -f sub -p 12000 -i",
     "tarvend_x", 8 | 16 | 32, 12000, "/sub", ""},
    {{"-s", "--all", "-i"}, CmdOutcome::kInstallAll, "-s --all -i", "--all", 8, 12000, "", ""},
    {{"-s", "-n", "x", "-u"}, CmdOutcome::kUninstall, "-s -n x -u", "tarvend_x", 8, 12000, "", ""},
    {{"-s", "-n", "x", "-r"}, CmdOutcome::kStart, "-s -n x -r", "tarvend_x", 8, 12000, "", ""},
    {{"-s", "-n", "x", "-q"}, CmdOutcome::kStop, "-s -n x -q", "tarvend_x", 8, 12000, "", ""},
    {{"-s", "--all", "-l"}, CmdOutcome::kList, "-s --all -l", "--all", 8, 12000, "", ""},
    {{"-s", "-n", "x"}, CmdOutcome::kServiceIdle, "-s -n x", "tarvend_x", 8, 12000, "", ""},
    // The installed service's run: under systemd the relaunch asks for a restart,
    // and nothing after "-e" is taken.
    {{"-s", "-n", "x", "-f", "sub", "-p", "12005", "-e", "-q"}, CmdOutcome::kServiceRun,
     "-s -n x -f sub -p 12005 -r", "tarvend_x", 8 | 16 | 32, 12005, "/sub", ""},
    // The usage text.
    {{"-n", "plant", "-f", "project.bin"}, CmdOutcome::kUsage},  // no directory part
    {{"-n", "plant", "-f", "./missing.bin"}, CmdOutcome::kUsage},
    {{"-n", "plant", "-f", "./notes.txt"}, CmdOutcome::kUsage},
    {{"-n", "plant", "-p", "12000"}, CmdOutcome::kUsage},  // "-p" needs "-f" in the console
    {{"-t", "-s"}, CmdOutcome::kUsage},
    {{"-s", "-t"}, CmdOutcome::kUsage},
    {{"-n"}, CmdOutcome::kUsage},
    {{"-n", "-f"}, CmdOutcome::kUsage},
    {{"-f", "sub"}, CmdOutcome::kUsage},
    {{"-x"}, CmdOutcome::kUsage},
    {{"--all"}, CmdOutcome::kUsage},
    {{"-s", "--all", "-f", "sub"}, CmdOutcome::kUsage},
    {{"-s", "--all", "-e"}, CmdOutcome::kUsage},
    {{"-s", "-n", "x", "-e"}, CmdOutcome::kUsage},  // no directory and port
    {{"-s", "-i"}, CmdOutcome::kUsage},
    {{"-s", "-u"}, CmdOutcome::kUsage},
    {{"-n", "x", "-u"}, CmdOutcome::kUsage},  // actions need "-s"
    {{"-n", "x", "-f", "sub", "-n", "y"}, CmdOutcome::kUsage},
    {{"-n", "x", "-f", "sub", "-f", "sub"}, CmdOutcome::kUsage},
    {{"-n", "x", "-f", "sub", "-p", "1", "-p", "2"}, CmdOutcome::kUsage},
    {{"-n", "x", "-f", "sub", "-p"}, CmdOutcome::kUsage},
    // Names reach paths and manager commands run as root; ports reach service files.
    {{"-n", "../x"}, CmdOutcome::kUsage},
    {{"-n", "a b"}, CmdOutcome::kUsage},
    {{"-n", "a;reboot"}, CmdOutcome::kUsage},
    {{"-n", "a/b"}, CmdOutcome::kUsage},
    {{"-n", ""}, CmdOutcome::kUsage},
    {{"-n", k65}, CmdOutcome::kUsage},
    {{"-s", "-n", "x/../../etc", "-i"}, CmdOutcome::kUsage},
    {{"-n", "x", "-f", "sub", "-p", "0"}, CmdOutcome::kUsage},
    {{"-n", "x", "-f", "sub", "-p", "65536"}, CmdOutcome::kUsage},
    {{"-n", "x", "-f", "sub", "-p", "12ab"}, CmdOutcome::kUsage},
    {{"-n", "x", "-f", "sub", "-p", "-1"}, CmdOutcome::kUsage},
    {{"-n", "x", "-f", "sub\nx"}, CmdOutcome::kUsage},
};

TEST(CmdParse, ArgumentVectorsGiveTheirOutcomeAndKeptLine) {
  for (const ParseCase& c : kParseCases) {
    // A new root per row, because an install creates its directory and -f moves the working
    // directory, which would otherwise carry over.
    SvcFakeRoot fake(kSvcSystemd);
    write_text(fake.path("work/project.bin"), "x");
    // Same content as project.bin, so the row with notes.txt is refused for the file's name and
    // not because the file is missing.
    write_text(fake.path("work/notes.txt"), "x");
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    SCOPED_TRACE(args);
    Parsed p = parse(fake, c.args);
    // A wrong outcome makes the remaining checks meaningless, so it ends the test at once, later
    // rows included.
    ASSERT_EQ(p.outcome, c.outcome);
    if (c.outcome == CmdOutcome::kUsage) continue;
    EXPECT_EQ(p.saved, c.saved);
    EXPECT_EQ(saved_args.front(), fake.fake_exe());
    EXPECT_EQ(svc_name_text(), c.name_service);
    if (!c.name_service.empty()) {
      // The stored length includes the closing zero byte: tarvend_x has 9 characters and length
      // 10.
      ASSERT_EQ(name_service.length, c.name_service.size() + 1);
      EXPECT_EQ(name_service.data[name_service.length - 1], 0);
    }
    EXPECT_EQ(opt_flags, c.flags);
    EXPECT_EQ(opt_tuning_port, c.port);
    EXPECT_EQ(project_file_name, c.project_file);
    EXPECT_EQ(cwd(), fake.path("work") + c.cwd_rel);
    EXPECT_EQ(opt_tuning_only, c.args[0] == "-t" ? 1 : 0);
  }
}

// The expected bytes are the terminal escape for a window title: ESC ] 2 ; then the text, closed
// by BEL. With -s nothing is printed.
TEST(CmdParse, ConsoleNameSetsTheTerminalTitleButServiceNameDoesNot) {
  SvcFakeRoot fake(kSvcSystemd);
  EXPECT_EQ(parse(fake, {"-n", "plant"}).out, "\x1b]2;plant\x07");
  // Drops what the first parse stored, as both parses share one root and the same globals.
  sys_settings_reset();
  EXPECT_EQ(parse(fake, {"-s", "-n", "plant"}).out, "");
}

TEST(CmdParse, InstallCreatesTheDefaultDirectoryAndTakesTheNextFreePort) {
  SvcFakeRoot fake(kSvcSystemd);
  // Ports of installed services: the choice is one above the highest at or above 12000.
  write_text(fake.path("etc/systemd/system/tarvend_a.service"),
             "ExecStart=\"/x/tarvend\" -s -n a -f /d -p 12003 -e\n");
  // Port 11000 lies below 12000 and plays no part; 12003 is the highest left, giving 12004.
  write_text(fake.path("etc/systemd/system/tarvend_b.service"),
             "ExecStart=\"/x/tarvend\" -s -n b -f /d -p 11000 -e\n");
  Parsed p = parse(fake, {"-s", "-n", "x", "-i"});
  ASSERT_EQ(p.outcome, CmdOutcome::kInstall);
  EXPECT_EQ(p.saved, "-s -n x -f ROOT/etc/tarvd/x -p 12004 -i");
  struct stat st {};
  ASSERT_EQ(stat(fake.path("etc/tarvd/x").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Unlike under systemd, -e stays in the saved line here, and the word after it is dropped. The pid
// file holds the bare decimal pid with no newline.
TEST(CmdParse, ServiceRunUnderSysvWritesItsPidFile) {
  SvcFakeRoot fake(kSvcSysv);
  Parsed p = parse(fake, {"-s", "-n", "x", "-f", "sub", "-p", "12000", "-e", "more"});
  ASSERT_EQ(p.outcome, CmdOutcome::kServiceRun);
  EXPECT_EQ(p.saved, "-s -n x -f sub -p 12000 -e");
  EXPECT_EQ(svc_mode, kSvcModeServiceRun);
  EXPECT_EQ(svc_pid_file_path, fake.path("var/run/tarvend_x.pid"));
  EXPECT_EQ(read_text(svc_pid_file_path), std::to_string(getpid()));
}

// A link in the pid file's place would lead the write to another file. The target has to keep its
// text, and svc_pid_file_path stays empty.
TEST(CmdParse, PidFileIsNotWrittenThroughALink) {
  SvcFakeRoot fake(kSvcSysv);
  write_text(fake.path("victim"), "keep");
  ASSERT_EQ(symlink(fake.path("victim").c_str(), fake.path("var/run/tarvend_x.pid").c_str()), 0);
  parse(fake, {"-s", "-n", "x", "-f", "sub", "-p", "12000", "-e"});
  EXPECT_EQ(read_text(fake.path("victim")), "keep");
  EXPECT_EQ(svc_pid_file_path, "");
}

TEST(CmdUsage, TextIsExact) {
  testing::internal::CaptureStdout();
  cmd_print_usage();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\ncommand [-s] [[-n name] [--all]] [-f path] [-p port] [[-i] [-u] [-r] [-q] [-l]]\n"
            "\t-s\tStart in Service mode\n"
            "\t-n name\tService name or Console title\n"
            "\t--all\tAll services\n"
            "\t-f path\tDirectory for configuration files otherwise the current\n"
            "\t\tapplication directory\n"
            "\t-p port\tTCP port (default is 12000)\n"
            "\t-i\tInstall service\n"
            "\t-u\tUninstall service\n"
            "\t-r\tStart service\n"
            "\t-q\tStop service\n"
            "\t-l\tList current mode service\n\n");
}

TEST(CmdPrepare, PicksTheManagerAndStartsTheLineWithTheExecutable) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string self(exe, static_cast<size_t>(n));
  struct Case {
    bool systemctl, chkconfig;
    uint8_t manager;
  };
  // With both managers present systemd wins; SysV is picked when only chkconfig is there, and with
  // neither the choice falls back to systemd.
  for (Case c : {Case{true, true, kSvcSystemd}, Case{false, true, kSvcSysv},
                 Case{false, false, kSvcSystemd}}) {
    SvcFakeRoot fake(kSvcSystemd);
    svc_paths().systemctl_probe = c.systemctl ? fake.path("bin/systemctl") : fake.path("none");
    svc_paths().chkconfig_probe = c.chkconfig ? fake.path("sbin/chkconfig") : fake.path("none");
    // Removed so that finding it afterwards proves cmd_prepare created it.
    rmdir(fake.path("etc/tarvd").c_str());
    cmd_prepare("argv0");
    EXPECT_EQ(svc_manager, c.manager);
    EXPECT_TRUE(file_exists(fake.path("etc/tarvd")));
    EXPECT_EQ(std::string(fileSrvcMode), fake.path("etc/tarvd/services.state"));
    // The path comes from the running process, not from the argv0 text passed in.
    EXPECT_EQ(sys_exe_path, self);
    // cmd_prepare also moves into the executable's directory; sys_exe_dir ends in a slash and the
    // text from getcwd does not.
    EXPECT_EQ(cwd() + "/", sys_exe_dir);
    ASSERT_EQ(saved_args.size(), 1u);
    EXPECT_EQ(saved_args[0], self);
  }
}

// Each argument, rendered for a shell, must reach a program exactly as it was.
TEST(CmdQuoting, ShellLineGivesBackEveryArgument) {
  const std::vector<std::string> args = {
      "/opt/my dir/tar\"vend", "-f", "/d/with space", "$(touch pwned)", "`id`", "a\\b",
      "semi;colon", "it's", "100%", "-p", "12000", "tab\there", "line\nbreak"};
  std::string line = cmd_render(args, CmdQuote::kShell);
  EXPECT_EQ(cmd_split(line), args);

  // printf reuses its format until the arguments run out, giving one line per argument as the
  // shell understood it.
  std::string script = "printf '%s\\n' " + line;
  std::string out;
  std::vector<std::string> sh = {"/bin/sh", "-c", script};
  ASSERT_EQ(sys_spawn_wait(sh, &out), 0);
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  EXPECT_EQ(out, expected);
}

TEST(CmdQuoting, RenderedFormsPerReader) {
  struct Case {
    std::vector<std::string> args;
    std::string shell, systemd;
  };
  // The program is quoted in each row, other arguments when they hold special characters or are
  // empty. The two readers differ on three characters: a dollar sign is \$ for the shell and $$
  // for systemd, a percent sign is doubled for systemd alone, and a newline stays as it is for the
  // shell but becomes \x0a for systemd.
  const Case cases[] = {
      {{"/opt/tv/tarvend", "-s", "-n", "x", "-f", "/etc/tarvd/x", "-p", "12000", "-e"},
       "\"/opt/tv/tarvend\" -s -n x -f /etc/tarvd/x -p 12000 -e",
       "\"/opt/tv/tarvend\" -s -n x -f /etc/tarvd/x -p 12000 -e"},
      {{"/a b/t", "-f", "/d $x"}, "\"/a b/t\" -f \"/d \\$x\"", "\"/a b/t\" -f \"/d $$x\""},
      {{"/t", "-f", "/d%i"}, "\"/t\" -f /d%i", "\"/t\" -f \"/d%%i\""},
      {{"/t\"q", "-f", "a\\b"}, "\"/t\\\"q\" -f \"a\\\\b\"", "\"/t\\\"q\" -f \"a\\\\b\""},
      {{"/t", ""}, "\"/t\" \"\"", "\"/t\" \"\""},
      {{"/t", "a\nb"}, "\"/t\" \"a\nb\"", "\"/t\" \"a\\x0ab\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmd_render(c.args, CmdQuote::kShell), c.shell);
    EXPECT_EQ(cmd_render(c.args, CmdQuote::kSystemd), c.systemd);
  }
}

TEST(CmdMain, NoArgumentsPrintTheUsageText) {
  SvcFakeRoot fake(kSvcSystemd);
  char arg0[] = "tarvend";
  char* argv[] = {arg0, nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(cmd_main(1, argv), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("\ncommand [-s]", 0), 0u);
}

// saved_cmdline is saved_args rendered with the program in quotes, and its length counts the zero
// byte at the end. The -e of the second case comes back as -r and sets kSvcModeService, where the
// SysV run above gives kSvcModeServiceRun.
TEST(CmdMain, RunKeepsTheQuotedLineEndedByAZeroByte) {
  struct Case {
    uint8_t manager;
    std::vector<std::string> args;
    std::string tail;
    uint8_t svc_mode;
  };
  const Case cases[] = {
      {kSvcSystemd, {"-n", "x"}, " -n x", kSvcModeConsole},
      {kSvcSystemd, {"-s", "-n", "x", "-f", "/tmp", "-p", "1", "-e"}, " -s -n x -f /tmp -p 1 -r",
       kSvcModeService},
  };
  for (const Case& c : cases) {
    SvcFakeRoot fake(c.manager);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "tarvend");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cmd_main(static_cast<int>(args.size()), argv.data()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sys_buf_text(saved_cmdline), "\"" + sys_exe_path + "\"" + c.tail);
    ASSERT_GT(saved_cmdline.length, 0u);
    EXPECT_EQ(saved_cmdline.data[saved_cmdline.length - 1], 0);
    EXPECT_EQ(svc_mode, c.svc_mode);
  }
}

}  // namespace
