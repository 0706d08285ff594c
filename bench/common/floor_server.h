// The floor under a help request to tavro_wmd: a server in a process of its
// own that makes only the system calls such a request cannot avoid, and no
// work besides. It accepts a caller, asks for its credentials, reads its
// request, looks at the log file and writes one record to it, sends the
// reply and closes. It speaks the bus's frames, so the same client call
// reaches it and the daemon.
#ifndef BENCH_COMMON_FLOOR_SERVER_H
#define BENCH_COMMON_FLOOR_SERVER_H

#include <sys/types.h>

#include <string>

namespace bench {

class floor_server {
 public:
  // Serves `service` in the bus folder (HALYARD_BUS_DIR, else the bus's
  // own), answering every request with `reply` and writing `record` to the
  // log file at `log_path`. Listening once constructed; ended with the object.
  floor_server(const std::string& service, std::string reply, std::string record,
               const std::string& log_path);
  ~floor_server();
  floor_server(const floor_server&) = delete;
  floor_server& operator=(const floor_server&) = delete;

 private:
  std::string path_;
  pid_t server_ = -1;
};

}  // namespace bench

#endif
