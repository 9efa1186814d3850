#pragma once

// The command line: the strict option parser, the usage text, and the
// quoting that turns the kept argument vector into a line for a shell or
// for a systemd unit, and back.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class CmdOutcome : uint8_t {
  kUsage,        // misplaced, unknown or incomplete option: print the usage text
  kRun,          // console run (normal or "-t")
  kServiceRun,   // "-e": the installed service's run
  kServiceIdle,  // "-s" without an action: nothing to do
  kInstall,
  kInstallAll,
  kUninstall,
  kStart,
  kStop,
  kList,
};

// Who will read a rendered command line.
enum class CmdQuote : uint8_t { kShell, kSystemd };

inline constexpr size_t kSvcNameMax = 64;

// Service names go into paths and manager commands: [A-Za-z0-9_-], 1 to 64.
bool svc_name_valid(std::string_view name);

// One argument as the reader sees it; bare when it holds only characters
// that mean nothing to that reader, else in double quotes.
std::string cmd_quote_arg(std::string_view arg, CmdQuote style, bool always_quote);
// The whole vector, the executable (first) always in double quotes.
std::string cmd_render(std::span<const std::string> args, CmdQuote style);
// Splits a rendered line back into arguments: blanks separate, double
// quotes group, a backslash takes the next character as it is.
std::vector<std::string> cmd_split(std::string_view line);
// Splits a unit file's ExecStart= value as systemd reads it: blanks
// separate, double or single quotes group, a backslash escapes the next
// character ("\xNN" a byte), "%%" is "%" and "$$" is "$".
std::vector<std::string> cmd_split_unit(std::string_view line);

// Step 2 of main: pick the service manager, make the configuration
// directory, find the executable, change to its directory and start the
// kept command line with it (argv0 when the executable is unknown).
void cmd_prepare(const char* argv0);

// Parses argv[1..argc) strictly left to right, applying each option's
// effect (working directory, settings, the kept command line, the pid
// file of "-e") as it is read.
CmdOutcome cmd_parse(int argc, char* const* argv);

void cmd_print_usage();

// Everything of main after "--version"; answers the exit status.
[[nodiscard]] int cmd_main(int argc, char** argv);
// True once cmd_main has prepared a run of the run-time (console or "-e").
bool cmd_run_requested();
