// Reading a child's output until the child has ended, over real shells and
// the helpers they leave running, in both ways of noticing the end.
#include "child_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>

#include "files.h"
#include "sandbox.h"
#include "spawn_child.h"

namespace {

struct read_outcome {
  int status = -1;
  std::string out, err;
};

read_outcome run_and_read(const std::string& command, common::end_notice notice) {
  read_outcome read;
  common::output_pipe out, err;
  if (!common::make_output_pipe(out) || !common::make_output_pipe(err)) return read;
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  std::string text = command;
  char* argv[] = {sh, dash_c, text.data(), nullptr};
  pid_t child = -1;
  if (common::spawn_child(&child, sh, argv, out.write_end.get(), err.write_end.get()) != 0)
    return read;
  out.write_end.reset();
  err.write_end.reset();
  read.status = common::read_until_ended(
      child, std::move(out.read_end),
      [&](const char* data, size_t size) { read.out.append(data, size); },
      std::move(err.read_end), [&](const char* data, size_t size) { read.err.append(data, size); },
      notice);
  return read;
}

// Each helper records its PID, so that a reading that waits for it can be
// ended by the test.
const std::string helpers = "/run/helpers";

TEST(ReadUntilEnded, EndsWithTheChildWhateverItsHelpersHold) {
  struct {
    const char* name;
    std::string command;
    std::string out;  // what standard output begins with
    bool whole;       // and all it holds
    std::string err;
    int exit;
  } const cases[] = {
      {"output on both streams, then the end", "printf out; printf err >&2; exit 3", "out", true,
       "err", 3},
      {"more output than a pipe holds", "head -c 1000000 /dev/zero", std::string(1000000, '\0'),
       true, "", 0},
      {"a helper keeps both streams", "sleep 600 & echo $! >> " + helpers + "; printf out", "out",
       true, "", 0},
      {"a helper in a session of its own",
       "setsid sleep 600 & echo $! >> " + helpers + "; printf out", "out", true, "", 0},
      // The script's own output first: the helper's could otherwise come before it.
      {"a helper writes on and on",
       "printf out; while :; do echo more; sleep 0.05; done & echo $! >> " + helpers, "out",
       false, "", 0},
      {"standard output closed early, the end later", "exec >&-; sleep 0.3; printf err >&2; exit 4",
       "", true, "err", 4},
  };
  for (const auto notice : {common::end_notice::best, common::end_notice::polling}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (notice == common::end_notice::best ? "" : ", by looking"));
      sandbox::box box;
      auto reading = std::async(std::launch::async, run_and_read, c.command, notice);
      // The drain lasts a second at most; the helpers run for 600 s.
      const bool done = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      if (!done) {
        std::istringstream pids(sandbox::read_file(helpers));
        for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);
      }
      const read_outcome read = reading.get();
      EXPECT_TRUE(done) << "the reading waited for the helper";
      ASSERT_TRUE(WIFEXITED(read.status)) << read.status;
      EXPECT_EQ(WEXITSTATUS(read.status), c.exit);
      EXPECT_EQ(read.out.substr(0, c.out.size()), c.out);
      if (c.whole) {
        EXPECT_EQ(read.out.size(), c.out.size());
      }
      EXPECT_EQ(read.err, c.err);
    }
  }
}

}  // namespace
