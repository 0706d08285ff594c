// hyctl as an operator runs it: the reply on standard output byte for byte,
// one line on standard error and the documented exit status otherwise; its
// options, and its help and version on standard output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "example_service.h"
#include "halyard_client.h"
#include "process.h"
#include "sandbox.h"

namespace {

// Runs the tool to its end and returns its exit status and both outputs. The default folder is
// looked up at each call, so it follows the environment of the moment.
sandbox::Result hyctl(std::vector<std::string> args, const std::string& input = "",
                      const std::string& bus_dir = example::bus_dir()) {
  args.insert(args.begin(), sandbox::binary("hyctl"));
  return sandbox::run(args, {{"HALYARD_BUS_DIR=" + bus_dir}, input});
}

// hyctl as uid 65534, whom the sockets' mode keeps out (setpriv starts it,
// behind the target's emulator when there is one).
sandbox::Result hyctl_as_stranger(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", "--"};
  // Splits the variable at white space, so that a command with its own options becomes separate
  // arguments. When it is unset there are no words and setpriv starts hyctl directly.
  std::istringstream emulator(std::getenv("ROUTER_TEST_EMULATOR") ? std::getenv("ROUTER_TEST_EMULATOR") : "");
  for (std::string word; emulator >> word;) argv.push_back(word);
  argv.push_back(sandbox::binary("hyctl"));
  argv.insert(argv.end(), args.begin(), args.end());
  return sandbox::run(argv, {{"HALYARD_BUS_DIR=" + example::bus_dir()}, ""});
}

// The first line feed must also be the last character: "hyctl: x\n" has 9 characters and its line
// feed at 8. Empty text already fails the prefix test, so size() - 1 is not reached with a size of
// zero.
bool one_line(const std::string& text) {
  return text.rfind("hyctl: ", 0) == 0 && text.find('\n') == text.size() - 1;
}

using Hyctl = example::fixture;

TEST_F(Hyctl, WritesTheReplyByteForByte) {
  example::running_service service("cli"), dashed("-dash");
  // The explicit length keeps the NULs: taken as a plain C string, this would end before its first
  // character. The bytes cover what a text-minded copy would damage: NUL, line feed, carriage
  // return and a byte that is not valid UTF-8.
  const std::string binary("\0one\ntwo\r\n\xff\0", 12);
  struct row {
    const char* label;
    std::vector<std::string> args;
    std::string input, out;
  };
  // The first row feeds standard input without asking for it and expects an empty echo: input is
  // read only for a body of exactly "-". The "-5" row shows that a longer body with a leading dash
  // is taken literally.
  const std::vector<row> rows = {
      {"no body", {"call", "cli", "echo"}, "ignored", ""},
      {"body argument, no line feed added", {"call", "cli", "echo", "{\"k\": \"v\"}"}, "", "{\"k\": \"v\"}"},
      {"body from standard input", {"call", "cli", "echo", "-"}, binary, binary},
      {"empty standard input", {"call", "cli", "echo", "-"}, "", ""},
      {"empty reply", {"call", "cli", "empty", "x"}, "", ""},
      {"a body that starts with a dash", {"call", "cli", "echo", "-5"}, "", "-5"},
      {"-- before SERVICE", {"call", "--", "cli", "echo", "x"}, "", "x"},
      {"a service whose name starts with a dash", {"call", "--", "-dash", "echo", "x"}, "", "x"},
      {"an option's name as the body", {"call", "--", "cli", "echo", "--help"}, "", "--help"},
      {"options before the command", {"--timeout", "5", "--", "call", "cli", "echo", "x"}, "", "x"},
  };
  for (const auto& r : rows) {
    sandbox::Result got = hyctl(r.args, r.input);
    EXPECT_EQ(got.status, 0) << r.label << ": " << got.err;
    EXPECT_TRUE(got.out == r.out) << r.label << ": \"" << got.out << "\"";
    EXPECT_EQ(got.err, "") << r.label;
  }
}

TEST_F(Hyctl, FailuresAreOneLineAndTheirOwnStatus) {
  example::running_service service("failing");
  struct row {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Each row fails at a different stage, from a name rejected outright to a reply that stops
  // midway. The 300-character method exceeds the 255 the bus accepts, and "cut" promises 100 bytes
  // but sends 10. Scripts can tell the cases apart by status, so a change of these numbers changes
  // the tool's interface.
  const std::vector<row> rows = {
      {"no such service", {"call", "nobody", "echo"}, 2, "not running"},
      {"refused by the bus", {"call", "failing", std::string(300, 'm')}, 4, "1 to 255"},
      {"no reply", {"call", "failing", "silent"}, 5, "no reply"},
      {"reply cut short", {"call", "failing", "cut"}, 6, "cut short"},
      {"invalid service name", {"call", "../failing", "echo"}, 1, "'/'"},
  };
  for (const auto& r : rows) {
    sandbox::Result got = hyctl(r.args);
    EXPECT_EQ(got.status, r.status) << r.label << ": " << got.err;
    // Standard output is for replies alone; even the 10 bytes that "cut" did deliver must not
    // appear there.
    EXPECT_EQ(got.out, "") << r.label;
    EXPECT_TRUE(one_line(got.err)) << r.label << ": " << got.err;
    EXPECT_NE(got.err.find(r.says), std::string::npos) << r.label << ": " << got.err;
  }
}

TEST_F(Hyctl, UsageErrorsExitWithOne) {
  // No service runs here, so a line that was wrongly accepted would not end in a usage message.
  // The last value is the first whole number of seconds whose milliseconds exceed a 32-bit int:
  // 2147484000 against 2147483647.
  const std::vector<std::vector<std::string>> wrong = {
      {}, {"call"}, {"call", "svc"}, {"call", "svc", "m", "body", "extra"}, {"list", "x"}, {"help"},
      {"--bogus", "list"}, {"-x", "list"}, {"list", "--timeout"},
      // After SERVICE an option is an operand: one too many here.
      {"call", "svc", "--timeout", "5", "m"},
      {"--timeout", "-1", "list"}, {"--timeout", "", "list"}, {"--timeout=abc", "list"},
      {"--timeout", "1e3", "list"}, {"--timeout", "inf", "list"}, {"--timeout", "1.2.3", "list"},
      {"--timeout", ".", "list"}, {"--timeout", "2147484", "list"}};
  for (const auto& args : wrong) {
    sandbox::Result got = hyctl(args);
    const std::string shown = testing::PrintToString(args);
    EXPECT_EQ(got.status, 1) << shown;
    EXPECT_EQ(got.out, "") << shown;
    // Status 1 is also given for an invalid service name; the usage text is what marks a mistake
    // in the command line itself.
    EXPECT_NE(got.err.find("usage: hyctl "), std::string::npos) << shown << ": " << got.err;
  }
}

TEST_F(Hyctl, HelpAndVersionGoToStandardOutput) {
  // Help wins over operands that are missing, and works on either side of the command.
  const std::vector<std::vector<std::string>> asks = {
      {"--help"}, {"-h"}, {"call", "--help"}, {"list", "-h"}, {"--timeout", "5", "--help", "call"}};
  for (const auto& args : asks) {
    sandbox::Result got = hyctl(args);
    const std::string shown = testing::PrintToString(args);
    EXPECT_EQ(got.status, 0) << shown << ": " << got.err;
    EXPECT_EQ(got.err, "") << shown;
    EXPECT_EQ(got.out.rfind("usage: hyctl ", 0), 0u) << shown << ": " << got.out;
    // Walks the client's status codes as consecutive integers, so a code added between these two
    // must also get its line in the help, indented by two blanks and followed by two.
    for (int status = HY_CALL_OK; status <= HY_CALL_FAILED; ++status) {
      EXPECT_NE(got.out.find("\n  " + std::to_string(status) + "  "), std::string::npos)
          << shown << ": exit status " << status << " is not listed";
    }
  }
  sandbox::Result version = hyctl({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out.rfind("hyctl ", 0), 0u) << version.out;
  // The first line feed is the last character, so the version is exactly one line.
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;
}

// The service sends its 40-byte reply over 4 s, each byte well within any
// limit of a read: only a limit on the whole call stops it.
TEST_F(Hyctl, TimeoutBoundsTheWholeCall) {
  example::running_service service("slow");
  struct row {
    const char* label;
    std::vector<std::string> args;
    int status;
  };
  // The reply needs 40 times 100 ms, about 4 s, so half a second runs out early in it. A limit of
  // 0 means none, and the last row therefore gets all 40 bytes.
  const std::vector<row> rows = {
      {"before the command", {"--timeout", "0.5", "call", "slow", "trickle"}, 7},
      {"after it, joined", {"call", "--timeout=0.5", "slow", "trickle"}, 7},
      {"no limit", {"--timeout", "0", "call", "slow", "trickle"}, 0},
  };
  for (const auto& r : rows) {
    sandbox::Result got = hyctl(r.args);
    EXPECT_EQ(got.status, r.status) << r.label << ": " << got.err;
    // Some bytes have arrived by the time the limit strikes. They must not be printed, or a caller
    // could take part of a reply for the whole.
    EXPECT_EQ(got.out, r.status == 0 ? std::string(40, 't') : "") << r.label;
    if (r.status != 0) {
      EXPECT_TRUE(one_line(got.err)) << r.label << ": " << got.err;
      EXPECT_NE(got.err.find("in time"), std::string::npos) << r.label << ": " << got.err;
    }
  }
}

TEST_F(Hyctl, ListPrintsTheLiveServicesOnePerLine) {
  // Started in reverse, so that a list in order of start would fail. The exact match below also
  // requires that no service of an earlier test is still on the bus.
  example::running_service second("list-b"), first("list-a");
  sandbox::Result got = hyctl({"list"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "list-a\nlist-b\n");
}

// An empty list is no answer when the bus is missing or keeps the caller out.
TEST_F(Hyctl, ListFailsWithItsReason) {
  example::running_service second("kept-b"), first("kept-a");
  struct row {
    const char* label;
    sandbox::Result got;
    int status;
    const char* says;
  };
  // The commands run while this array is being filled, with both services live; the loop only
  // examines the results. The last row needs the right to change user, which setpriv uses to
  // become uid 65534, and expects every refused service to be named, in sorted order.
  const row rows[] = {
      {"no bus folder", hyctl({"list"}, "", example::bus_dir() + "/missing"), 2, "no bus folder"},
      {"a bus folder that is no absolute path", hyctl({"list"}, "", "relative/bus"), 1,
       "HALYARD_BUS_DIR"},
      {"a caller the sockets keep out", hyctl_as_stranger({"list"}), 3,
       "access to services \"kept-a\", \"kept-b\" refused"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.got.status, r.status) << r.label << ": " << r.got.err;
    EXPECT_EQ(r.got.out, "") << r.label;
    EXPECT_TRUE(one_line(r.got.err)) << r.label << ": " << r.got.err;
    EXPECT_NE(r.got.err.find(r.says), std::string::npos) << r.label << ": " << r.got.err;
  }
}

}  // namespace
