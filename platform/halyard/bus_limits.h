// Every limit of the bus, and what ties them together. The frame's bounds
// are the wire's; the rest bound what a service holds for its callers and
// how long anyone waits. docs/bus.md says what a caller sees past each.
#ifndef PLATFORM_HALYARD_BUS_LIMITS_H
#define PLATFORM_HALYARD_BUS_LIMITS_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace halyard {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

// ---- the frame --------------------------------------------------------------
constexpr std::size_t header_size = 12;
constexpr std::uint32_t max_method = 255;
constexpr std::uint32_t max_body = 1 * mib;
constexpr std::uint32_t max_reply = 16 * mib;
constexpr std::size_t largest_request = header_size + max_method + max_body;
constexpr std::size_t max_service_name = 64;

// ---- threads ----------------------------------------------------------------
constexpr int max_workers = 64;
constexpr int max_queue_per_worker = 64;
// Handlers parse request bodies, and a reader nests one call per level of a
// body (jsoncpp's up to 1000): musl's default of 128 KiB holds only a few
// hundred.
constexpr std::size_t callback_stack = 1 * mib;

// ---- time -------------------------------------------------------------------
// A caller's request must be whole this long after it was accepted.
constexpr seconds request_time{5};
// A complete request waits this long for a worker at most, then is refused.
constexpr seconds worker_wait{10};
// A reply must be read within reply_time, and reply_time_per_mib per MiB.
constexpr seconds reply_time{5};
constexpr seconds reply_time_per_mib{1};
// Once the service stops, a reply still being sent gets this much more.
constexpr seconds stop_grace{2};
// While the reply budget is full, a reply whose reader has taken nothing for
// this long is cut, in the loop or on its handler's thread.
constexpr seconds stalled_reply{1};
// How often the loop looks whether its socket is still where it was bound.
constexpr seconds endpoint_check{2};
// A worker woken by a connection may look before the caller has written:
// it waits this long at a time, and this long in all, before handing the
// connection to the loop. An idle caller so costs a worker this much.
constexpr microseconds arrival_grace{100};
constexpr milliseconds arrival_patience{1};
// A worker whose hand-over finds handover_connections not yet taken waits
// this long for the loop before it refuses the request.
constexpr seconds handover_patience{1};
// Every worker busy this long: the loop accepts callers itself.
constexpr milliseconds takeover_delay{10};
// A wake-up of an idle worker that could not be made is tried again after this.
constexpr milliseconds wake_retry{10};
// A handler sending its own reply asks for room in the loop this often.
constexpr milliseconds room_retry{20};
// A worker out of descriptors pauses this long before it accepts again.
constexpr milliseconds out_of_descriptors_pause{10};

// ---- what one read takes ----------------------------------------------------
// A worker's buffer holds a whole request, mostly; one that brought more and
// is still arriving is large and coming in pieces, and goes to the loop at
// once.
constexpr std::size_t worker_scratch = 16 * kib;
// Nor does a worker read more of one request than this.
constexpr std::size_t worker_read_limit = 256 * kib;
constexpr std::size_t loop_scratch = 64 * kib;
// The first room given to arriving bytes; it doubles as they arrive.
constexpr std::size_t first_room = 16 * kib;

// ---- budgets: what the loop's side holds for others, in total ---------------
// Requests still arriving, the memory they hold (not what headers promise).
constexpr std::size_t request_bytes_budget = 16 * mib;
constexpr std::size_t most_reading = 4096;
// Complete requests waiting for a worker: room for `queue` of the largest,
// with the request object around each, per worker (hy_create's third
// argument).
constexpr std::size_t request_object_size = 1 * kib;
constexpr std::size_t waiting_bytes_per_slot = largest_request + request_object_size;
// Replies waiting for slow readers.
constexpr std::size_t reply_bytes_budget = 32 * mib;
constexpr std::size_t replies_budget = 256;
// Requests handed to the loop that it has not taken yet: they hold
// descriptors and bytes past its budgets until it takes them and drops the
// idlest. One always goes, whatever its size.
constexpr std::size_t handover_connections = 8;
constexpr std::size_t handover_bytes = 1 * mib;
// Descriptors: the soft limit at hy_start less those open then, less these
// for each worker (its connection and what its handler opens meanwhile: a
// child's pipes, a file it reads) and for the process (a log reopened, a
// wake-up's socket, what was handed over and not taken yet).
constexpr std::size_t reserve_per_worker = 8;
constexpr std::size_t spare_descriptors = 16;
constexpr std::size_t most_descriptors = 8192;

// ---- what ties them ---------------------------------------------------------
static_assert(request_bytes_budget >= largest_request, "the largest request can always be read");
static_assert(reply_bytes_budget >= header_size + max_reply, "the largest reply can always be held");
static_assert(most_descriptors >= most_reading + replies_budget,
              "the descriptor cap leaves room for every connection read and every reply");
static_assert(handover_connections < spare_descriptors,
              "what was handed over and not taken yet fits in the spare descriptors");
static_assert(handover_bytes + worker_read_limit + request_object_size <= request_bytes_budget,
              "what was handed over and not taken yet fits in the request budget");
static_assert(worker_scratch <= worker_read_limit && first_room <= worker_read_limit,
              "a worker's first read stays below what it reads of one request");
static_assert(arrival_grace <= arrival_patience && arrival_patience < request_time,
              "a worker's patience is a small part of a request's time");
static_assert(handover_patience < request_time, "a hand-over waits less than a request may take");
static_assert(room_retry < stalled_reply && stalled_reply < reply_time,
              "a stalled reply is noticed well within its deadline");
static_assert(takeover_delay < worker_wait && wake_retry < worker_wait,
              "the loop takes callers over, and wakes a worker again, long before any waits too long");
static_assert(stop_grace < reply_time, "a stop waits less for a reply than a reader gets");

}  // namespace halyard

#endif
