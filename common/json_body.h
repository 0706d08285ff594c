// The parse of a request body that both daemons make: jsoncpp's Reader,
// comments not collected, behind a bound on what the tree may cost.
//
// The reader's tree costs far more than the text: on x86-64 each value in an
// array or object is a map node of 96 bytes and each array or object a map
// of 64 more, so a 1 MiB body of arrays nested 997 deep builds 83 MB. Before
// the reader runs, one pass over the text bounds what its tree may cost
// (tree_estimate); a body past tree_bound is refused as one that does not
// parse, and no tree is built. The reader also raises instead of failing on
// some bodies (a nesting deeper than its limit, memory exhaustion).
//
// Threads: any number of requests parse at once. A tree estimated above
// small_tree is built and kept only while its request holds the one large
// turn of the process, so that at most one large tree is alive at a time;
// once it is gone, the memory it took is handed back to the system.
#ifndef COMMON_JSON_BODY_H
#define COMMON_JSON_BODY_H

#include <json/value.h>

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string_view>

namespace common {

// The most a body's tree may cost, by tree_estimate: an array of about 87000
// numbers on x86-64, where each is a node of 96 bytes, or 131000 on 32-bit
// ARM (64 bytes).
inline constexpr std::size_t tree_bound = 8 * 1024 * 1024;
// A tree up to this much is built without waiting for the large turn.
inline constexpr std::size_t small_tree = 256 * 1024;

// At least the bytes the reader allocates, at its peak, for the tree of
// `text` (its nodes, its arrays and objects, its strings and the copies it
// makes of them), counted as the C library's allocator hands them out.
// Scans up to where the reader stops building: the end of the first value,
// or a nesting deeper than the reader allows.
std::size_t tree_estimate(std::string_view text);

// The large turn while a request holds it: at most one at a time in the
// process. Released (and the memory freed meanwhile handed back) when it
// goes, which must be after the tree it guards.
class tree_turn {
 public:
  tree_turn() = default;
  tree_turn(const tree_turn&) = delete;
  tree_turn& operator=(const tree_turn&) = delete;
  ~tree_turn();
  void take();

 private:
  std::unique_lock<std::mutex> hold_;
};

// A body's tree and the turn it was built under; the turn is declared first
// so that it outlives the value.
struct body_tree {
  tree_turn turn;
  Json::Value value;
  std::size_t estimate = 0;  // tree_estimate of the body
};

enum class body_verdict {
  json,        // the tree is in `value`
  not_json,    // the reader failed (or, for parse_body, raised)
  over_bound,  // the estimate is past tree_bound: the reader did not run
};

// Parses `text` into `tree` unless its estimate is past the bound; what the
// reader raises comes through, for a caller that answers it with an outcome
// of its own.
body_verdict parse_raising(std::string_view text, body_tree& tree);

// The same for a caller that has no such outcome: a body the reader refuses
// by raising did not parse either. Never raises.
body_verdict parse_body(std::string_view text, body_tree& tree);

// Why a body was refused without its check, as both daemons' records say
// it: "body of <length> bytes not parsed: its JSON tree could take
// <estimate> bytes, over the bound of <tree_bound> bytes".
struct over_bound_body {
  std::size_t length, estimate;
};
std::ostream& operator<<(std::ostream& out, const over_bound_body& body);

}  // namespace common

#endif
