// The bare reference server of the headline ratios: what a round trip over a
// Unix socket costs with nothing of the bus in it.
#ifndef BENCH_COMMON_BARE_SERVER_H
#define BENCH_COMMON_BARE_SERVER_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace bench {

// A server in a process of its own, as a daemon is: listens on the Unix
// socket at `path` (anything there is replaced) and runs `serve` in a child
// process; `who` names it in the message when it cannot. The child's pid.
pid_t serve_in_child(const std::string& path, const char* who,
                     const std::function<void(int listener)>& serve);
// Ends it and removes its socket.
void end_child_server(pid_t server, const std::string& path);

// A server at `path` in a process of its own, as a daemon is (switching
// between processes costs more than between threads of one): `threads`
// threads each accept a connection, read a request of `request_size` bytes,
// answer `reply_size` bytes (the request, then as many 'r' as it takes) and
// close. Listening once constructed; ended with the object.
class bare_server {
 public:
  bare_server(std::string path, std::size_t request_size, std::size_t reply_size, int threads);
  ~bare_server();
  bare_server(const bare_server&) = delete;
  bare_server& operator=(const bare_server&) = delete;

  // One round trip: connect, write `request`, read the reply, close. False
  // on any failure.
  bool round_trip(const std::string& request, std::string* reply) const;

 private:
  std::string path_;
  std::size_t reply_size_;
  pid_t server_ = -1;
};

}  // namespace bench

#endif
