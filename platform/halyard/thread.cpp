// The bus's own threads: the workers, which run handlers, and the signal
// dispatcher, which runs the stop callbacks.
#include <pthread.h>

#include "service.h"

namespace halyard {

int start_thread(pthread_t* thread, void* (*run)(void*), void* argument, bool detached) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) return rc;
  std::size_t size = 0;
  if (::pthread_attr_getstacksize(&attr, &size) == 0 && size < callback_stack) {
    rc = ::pthread_attr_setstacksize(&attr, callback_stack);
  }
  if (rc == 0 && detached) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = ::pthread_create(thread, &attr, run, argument);
  ::pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace halyard
