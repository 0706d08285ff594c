// The service bus as the daemons call it.
//
// A service is one named endpoint; every request names a method and carries a
// text body, and gets one reply. The handler owns the request object and the
// connection's descriptor from the moment it is called: it must call
// hy_io_free() and close(fd) on every path.
#ifndef CONTRACTS_HALYARD_H
#define CONTRACTS_HALYARD_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hy_service hy_service;
typedef struct hy_io hy_io;

typedef void (*hy_handler)(const char* method, hy_io* io, int fd);
typedef void (*hy_signal_callback)(int signo);

// Runs `callback(signo)` in ordinary thread context (never inside an
// asynchronous signal handler) each time `signo` arrives. Returns 0, or -1.
int hy_signal(int signo, hy_signal_callback callback);

// Creates service `name`. `workers`: threads that run handlers concurrently;
// `queue`: room for complete requests waiting for a worker, per worker.
// Null on failure.
hy_service* hy_create(const char* name, int workers, int queue, hy_handler handler);

// Serves until hy_stop(); returns 0, or -1 when the service could not run.
int hy_start(hy_service* service);

// Any thread, any number of times: no new request is dispatched afterwards.
void hy_stop(hy_service* service);

// After hy_start() has returned; waits for handlers still running.
void hy_free(hy_service* service);

// The body, NUL-terminated; *length is its length in bytes (0: no body).
char* hy_io_read(hy_io* io, int* length);

// Resizes the object's buffer; 0 empties it. Returns 0, or -1.
int hy_io_realloc(hy_io* io, int size);

// Appends `length` bytes to the reply. Non-zero on success, 0 on failure.
int hy_io_write(hy_io* io, const char* text, int length);

// Sends what was written (an empty reply when nothing was). Returns 0, or -1.
int hy_reply(hy_io* io);

void hy_io_free(hy_io* io);

#ifdef __cplusplus
}
#endif

#endif
