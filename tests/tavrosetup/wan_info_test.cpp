// The WAN information file reader on good and bad files.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <tavrosetup.h>

#include <cerrno>
#include <string>

#include "files.h"
#include "sandbox.h"
#include "wan_info_file.h"

namespace {

const std::string folder = "/etc/networkmanagement/";

Json::Value parsed(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value, false);
  return value;
}

TEST(WanInfo, BadFilesGiveACodeAndAnEmptyMap) {
  sandbox::box box;
  ASSERT_EQ(::mkdir((folder + "a-folder").c_str(), 0755), 0);
  struct test_case {
    const char* name;
    const char* text;  // null: leave the path as it is
  } cases[] = {
      {"missing.json", nullptr},
      {"a-folder", nullptr},  // opens, but cannot be read
      {"empty.json", ""},
      {"malformed.json", R"({"wan1": {"ifname": "eth1")"},
      {"trailing.json", R"({"wan1": {}} {"wan2": {}})"},
      {"array.json", R"([{"ifname": "eth1"}])"},
      {"string.json", R"("eth1")"},
      {"null.json", "null"},
      {"deep.json", nullptr},  // nested past the reader's limit
  };
  sandbox::write_file(folder + "deep.json", R"({"wan1": )" + std::string(5000, '['));
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + c.name;
    if (c.text != nullptr) sandbox::write_file(path, c.text);
    wan_info_map map;
    map["stale"] = "must go";
    EXPECT_NE(get_available_wan_info(map, path, 0), 0);
    EXPECT_TRUE(map.empty());
  }
}

// Only a regular file of at most the bound is read: anything else is refused
// before a byte of it is read, so no device, FIFO or huge file can hold or
// flood the caller.
TEST(WanInfo, RefusesWhatIsNoRegularFileOfDeviceSize) {
  sandbox::box box;
  ASSERT_EQ(::mkfifo((folder + "fifo").c_str(), 0644), 0);
  const std::string padding = "{" + std::string(tavrosetup::wan_info_size_limit - 2, ' ') + "}";
  sandbox::write_file(folder + "at-limit.json", padding);
  sandbox::write_file(folder + "over-limit.json", padding + " ");
  const struct {
    std::string path;
    int code;
  } cases[] = {
      {"/dev/zero", -EINVAL},
      {"/dev/null", -EINVAL},
      {folder + "fifo", -EINVAL},
      {folder, -EINVAL},
      {folder + "over-limit.json", -EFBIG},
      {folder + "at-limit.json", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    wan_info_map map;
    map["stale"] = "must go";
    EXPECT_EQ(get_available_wan_info(map, c.path, 0), c.code);
    EXPECT_TRUE(map.empty());
  }
}

TEST(WanInfo, RecordsArePassedOnAsTheyStand) {
  sandbox::box box;
  const std::string text = R"({
    "wan1": {"ifname": "eth1", "ip4_gw": "192.0.2.1", "tx_rate": 100000, "extra": [1, {"a": null}]},
    "wan2": {"ifname": "eth2"},
    "odd": "not an object",
    "": 7
  })";
  const std::string path = folder + "wan.json";
  sandbox::write_file(path, text);
  wan_info_map map;
  ASSERT_EQ(get_available_wan_info(map, path, 0), 0);
  const Json::Value root = parsed(text);
  ASSERT_EQ(map.size(), root.size());
  for (const std::string& key : root.getMemberNames()) {
    SCOPED_TRACE(key);
    ASSERT_EQ(map.count(key), 1u);
    EXPECT_EQ(map[key], root[key]);
  }
  EXPECT_EQ(map["wan1"]["tx_rate"].asUInt64(), 100000u);

  sandbox::write_file(path, "{}");
  EXPECT_EQ(get_available_wan_info(map, path, 0), 0);
  EXPECT_TRUE(map.empty());
}

TEST(WanInfo, EmptyPathReadsTheDevicesOwnFile) {
  sandbox::box box;
  wan_info_map map;
  EXPECT_NE(get_available_wan_info(map, "", 0), 0) << "read a file that is not there";

  sandbox::write_file(folder + "device_info.json", sandbox::read_file(SAMPLE_WAN_INFO));
  ASSERT_EQ(get_available_wan_info(map, "", 0), 0);
  // The documented sample is a valid file with the three members in each record.
  ASSERT_FALSE(map.empty());
  for (const auto& [key, record] : map) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(record["ifname"].isString());
    EXPECT_TRUE(record["ip4_gw"].isString());
    EXPECT_TRUE(record["tx_rate"].isUInt64());
  }
  EXPECT_EQ(map.at("wan1")["ifname"].asString(), "eth1");
}

}  // namespace
