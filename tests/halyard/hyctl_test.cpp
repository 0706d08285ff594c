// hyctl as an operator runs it: the reply on standard output byte for byte,
// one line on standard error and the documented exit status otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "example_service.h"
#include "process.h"
#include "sandbox.h"

namespace {

sandbox::Result hyctl(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), sandbox::binary("hyctl"));
  return sandbox::run(args, {{"HALYARD_BUS_DIR=" + example::bus_dir()}, input});
}

bool one_line(const std::string& text) {
  return text.rfind("hyctl: ", 0) == 0 && text.find('\n') == text.size() - 1;
}

using Hyctl = example::fixture;

TEST_F(Hyctl, WritesTheReplyByteForByte) {
  example::running_service service("cli");
  const std::string binary("\0one\ntwo\r\n\xff\0", 12);
  struct row {
    const char* label;
    std::vector<std::string> args;
    std::string input, out;
  };
  const std::vector<row> rows = {
      {"no body", {"call", "cli", "echo"}, "ignored", ""},
      {"body argument, no line feed added", {"call", "cli", "echo", "{\"k\": \"v\"}"}, "", "{\"k\": \"v\"}"},
      {"body from standard input", {"call", "cli", "echo", "-"}, binary, binary},
      {"empty standard input", {"call", "cli", "echo", "-"}, "", ""},
      {"empty reply", {"call", "cli", "empty", "x"}, "", ""},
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
    EXPECT_EQ(got.out, "") << r.label;
    EXPECT_TRUE(one_line(got.err)) << r.label << ": " << got.err;
    EXPECT_NE(got.err.find(r.says), std::string::npos) << r.label << ": " << got.err;
  }
}

TEST_F(Hyctl, UsageErrorsExitWithOne) {
  const std::vector<std::vector<std::string>> wrong = {
      {}, {"call"}, {"call", "svc"}, {"call", "svc", "m", "body", "extra"}, {"list", "x"}, {"help"}};
  for (const auto& args : wrong) {
    sandbox::Result got = hyctl(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("usage: hyctl call SERVICE METHOD [BODY]"), std::string::npos) << got.err;
  }
}

TEST_F(Hyctl, ListPrintsTheLiveServicesOnePerLine) {
  example::running_service second("list-b"), first("list-a");
  sandbox::Result got = hyctl({"list"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "list-a\nlist-b\n");
}

}  // namespace
