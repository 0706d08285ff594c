// is_file_exists and writeValue on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ridorazov.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files.h"
#include "sandbox.h"

namespace {

// The tests rely on each fresh box having the folder /var/log/network but no ipsec.log in it;
// IsFileExists checks both.
const std::string log_file = "/var/log/network/ipsec.log";

struct stat status_of(const std::string& path) {
  // Zeroed first, so a path that stat cannot read shows as mode 0 and fails the 0644 check.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

TEST(WriteValue, CreatesAMissingFile) {
  sandbox::box box;
  EXPECT_FALSE(is_file_exists(log_file));
  ASSERT_EQ(writeValue(log_file, "ipsec monitor starts.\n", true), 0);
  EXPECT_TRUE(is_file_exists(log_file));
  EXPECT_EQ(sandbox::read_file(log_file), "ipsec monitor starts.\n");
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status_of(log_file).st_mode & 0777, 0644u);
}

TEST(WriteValue, TruncatesInPlace) {
  sandbox::box box;
  // Far longer than the new text, so bytes left behind by a missing truncation would show.
  sandbox::write_file(log_file, std::string(100000, 'x'));
  const ino_t before = status_of(log_file).st_ino;
  // A writer that keeps the file open, as the IPsec daemon does.
  int writer = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  ASSERT_EQ(writeValue(log_file, "Reset ipsec log due to oversize.\n", true), 0);
  EXPECT_EQ(sandbox::read_file(log_file), "Reset ipsec log due to oversize.\n");
  EXPECT_EQ(status_of(log_file).st_ino, before) << "the file was replaced, not truncated";
  // O_APPEND puts this at the file's current end: offset 33 after the reset text, not the writer's
  // old position. Had the file been replaced, the line would land in the old inode.
  ASSERT_EQ(::write(writer, "later\n", 6), 6);
  EXPECT_EQ(sandbox::read_file(log_file), "Reset ipsec log due to oversize.\nlater\n");
  ::close(writer);

  // Empty text must still truncate.
  ASSERT_EQ(writeValue(log_file, "", true), 0);
  EXPECT_EQ(sandbox::read_file(log_file), "");
}

TEST(WriteValue, AppendsWithoutTruncate) {
  sandbox::box box;
  sandbox::write_file(log_file, "one\n");
  ASSERT_EQ(writeValue(log_file, "two\n", false), 0);
  EXPECT_EQ(sandbox::read_file(log_file), "one\ntwo\n");
}

TEST(WriteValue, ReportsFailureWithErrno) {
  sandbox::box box;
  // Cleared before each call so that a stale errno cannot pass the check.
  errno = 0;
  EXPECT_EQ(writeValue("/var/log/network/no-such-folder/file", "x", true), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(writeValue("/var/log/network", "x", true), -1);
  EXPECT_EQ(errno, EISDIR);
}

TEST(IsFileExists, AnyKindOfEntry) {
  sandbox::box box;
  EXPECT_TRUE(is_file_exists("/var/log/network"));
  EXPECT_FALSE(is_file_exists(log_file));
  EXPECT_FALSE(is_file_exists(""));
  // An entry of zero length counts as existing.
  sandbox::write_file(log_file, "");
  EXPECT_TRUE(is_file_exists(log_file));
}

}  // namespace
