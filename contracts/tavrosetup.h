// The WAN link library as tavro_wmd calls it: monitor objects, the WAN
// information file reader, the ping tests and the daemon's log stream.
#ifndef CONTRACTS_TAVROSETUP_H
#define CONTRACTS_TAVROSETUP_H

#include <json/value.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>

// One monitored WAN interface. Made by Create_wm_obj with new; the owner
// destroys it with delete, which ends its monitoring.
class WmObj {
 public:
  virtual ~WmObj() = default;
  virtual int start() = 0;
  virtual std::string get_dev() = 0;
  virtual std::string get_slave() = 0;
  virtual Json::Value get_state() = 0;
  virtual int reload_nf_condition() = 0;
  virtual int reset_bandwidth(uint64_t bandwidth) = 0;
  virtual int setup_dbg(int level) = 0;
};

// 0: *obj holds a new object. Anything else: failure, *obj untouched.
int Create_wm_obj(WmObj** obj, const std::string& ifname, const std::string& gateway,
                  uint64_t bandwidth);

// Key: a name for the WAN interface; value: its record, holding "ifname",
// "ip4_gw" and "tx_rate". An empty path selects the device's own file.
using wan_info_map = std::unordered_map<std::string, Json::Value>;
int get_available_wan_info(wan_info_map& map, const std::string& path, int flags);

int Start_nexthop_udp_test(bool check_group);
int Start_rglink_ping_test(int rglink);
int Stop_nexthop_udp_test();

// The log stream. Every statement that streams into setup_logger builds one
// line of its own and hands it to the file in a single write when the
// statement ends, so lines of concurrent threads never interleave. What a
// line holds meanwhile is the library's.
class log_stream;

class log_line {
 public:
  template <class T>
  log_line(log_stream& stream, const T& first) : log_line(stream) {
    *out_ << first;
  }
  log_line(log_stream& stream, std::ostream& (*manipulator)(std::ostream&)) : log_line(stream) {
    manipulator(*out_);
  }
  log_line(const log_line&) = delete;
  log_line& operator=(const log_line&) = delete;
  // Writes the line.
  ~log_line();

  template <class T>
  log_line& operator<<(const T& value) {
    *out_ << value;
    return *this;
  }
  log_line& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    manipulator(*out_);
    return *this;
  }

 private:
  explicit log_line(log_stream& stream);
  std::ostream* out_;  // the library's, for this line alone
};

class log_stream {
 public:
  // The line is made in place (no copy, no move): it is written once, when
  // the statement ends.
  template <class T>
  log_line operator<<(const T& value) {
    return log_line(*this, value);
  }
  log_line operator<<(std::ostream& (*manipulator)(std::ostream&)) { return log_line(*this, manipulator); }
};

extern log_stream setup_logger;
// The file setup_logger writes. Set by reopen_setup_logger; only read elsewhere.
extern std::string log_target;

// Opens setup_logger on `path`, creating the file.
void reopen_setup_logger(const std::string& path);
bool does_file_exist(const std::string& path);
// Rotates `path` when it has grown past the size limit; returns the text
// that starts the next line (often empty).
std::string check_file_size(const std::string& path);
// Local time with milliseconds and a trailing blank.
std::string get_cur_time();

#endif
