// Dispatch of "TavroWmd": the command table with its help texts, the help
// replies, and the frame every command handler runs in. The table is filled
// and sorted before hy_create() (lifecycle.cpp) and only read afterwards, so
// the bus threads that run service_handler() at once need no lock here.
#include <json/writer.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "json_body.h"
#include "log.h"
#include "wmd.h"

namespace {

const char general_help[] =
    "\n    TavroWmd -- Provide Tavro Wan Interface Setup/Monitor related services\n\n"
    "    Add_monitor_iface\n    Del_monitor_iface\n    Show_monitor_iface\n"
    "    Reload_monitor_iface\n    Reload_condition\n    Setup_debug\n"
    "    Nexthop_Ping_Test\n    Rglink_Ping_Test\n";

const char add_help[] =
    "\n    Add_monitor_iface\n\n    Description:\n      Add Wan Interfae to be monitored.\n\n"
    "    Arguments\n\tifname (string) : IFNAME\n\tgateway (string) : GATEWAY IP\n"
    "\tbandwidth (string) : Bandwidth\n\n"
    "    Return:\n      error: 0 (success)\n      negative value (failed)\n";

const char del_help[] =
    "\n    Del_monitor_iface\n\n    Description:\n      Delete monitored Wan Interfae.\n\n"
    "    Arguments\n\tifname (string) : IFNAME\n\n"
    "    Return:\n      error: 0 (success)\n      negative value (failed)\n";

const char show_help[] =
    "\n    Show_monitor_iface\n\n    Description:\n      Show monitored Wan Interfae.\n\n"
    "    Arguments(optional)\n\tifname (string) : IFNAME\n\n"
    "    Return:\n      error: 0 (success)\n      negative value (failed)\n";

const char reload_help[] =
    "\n    Reload_monitor_iface\n\n    Description:\n      Reload monitored Wan Interfae.\n\n"
    "    Arguments(optional)\n\tpath (string) : conf path\n\n"
    "    Return:\n      error: 0 (success)\n      negative value (failed)\n";

const char condition_help[] =
    "\n    Reload_condition\n\n    Description:\n      Reload WAN interfaces' nf condition.\n\n"
    "    Arguments\n\tN/A\n\n"
    "    Return:\n      error: 0 (success)\n      negative value (failed)\n";

const char bandwidth_help[] =
    "\n    Reset_iface_bandwidth\n\n    Description:\n      Reset iface's bandwidth.\n\n"
    "    Arguments\n\tifname (string) : IFNAME\n\tbandwidth (string) : Bandwidth\n\n"
    "    Return:\n      error: 0 (success)\n      negative value (failed)\n";

const char debug_help[] =
    "\n    Setup_debug\n\n    Description:\n      Setup debug level.\n\n"
    "    Arguments\n\tdebug (string) : level for debugging.\n\n"
    "    Return:\n      error: 0 (success)\n      negative value (failed)\n";

const char nexthop_help[] =
    "\n    Nexthop_Ping_Test\n\n    Description:\n      Scan for next active hop.\n\n"
    "    Arguments\n\tcheck_group (bool): to check active HUB is in the same group or not. "
    "(optional)\n\n"
    "    Return:\n      error: 0 (success)\n      negative value (failed)\n";

const char rglink_help[] =
    "\n    Rglink_Ping_Test\n\n    Description:\n      Regional link ping test.\n\n"
    "    Arguments\n\trglink: regional link for pinging test\n\n"
    "    Return:\n      error: 0 (success)\n      negative value (failed)\n";

// The body up to its NUL, where the bus holds it: it is read in place, and
// the request's buffer is only emptied for the reply.
std::string_view body_text(const char* body) {
  return body == nullptr ? std::string_view() : std::string_view(body);
}

// The check of `body` as `parse` makes it; a body whose tree would pass the
// bound gets a record saying so.
common::body_verdict check_body(common::body_verdict (*parse)(std::string_view, common::body_tree&),
                                std::string_view body, common::body_tree& tree) {
  const common::body_verdict verdict = parse(body, tree);
  if (verdict == common::body_verdict::over_bound)
    wmd_log::record(wmd_log::error, common::over_bound_body{body.size(), tree.estimate});
  return verdict;
}

// Only a name that is text, a number or a boolean selects a command's help;
// anything else (no object, an array or an object as "method", memory that
// ran out) gets the general text. Never throws: a help reply has no
// exception guard.
std::string wanted_help(const char* body) {
  try {
    common::body_tree tree;
    if (check_body(common::parse_body, body_text(body), tree) != common::body_verdict::json ||
        !tree.value.isObject())
      return "";
    const Json::Value& method = std::as_const(tree.value)["method"];
    if (method.isArray() || method.isObject()) return "";
    return method.asString();
  } catch (const std::exception&) {
    return "";
  }
}

// A frame's own outcome, and the code the handler returns for it.
int frame_outcome(Json::Value& reply, const command_frame& frame, const char* result, int error) {
  set_outcome(reply, result, error);
  return frame.returns == frame_return::outcome_code ? error : 0;
}

// The frame's steps up to the reply: the body read and parsed, the work, the
// exception outcome. Returns the handler's code.
int answer(hy_io* io, const command_frame& frame, command_work work, Json::Value& reply) {
  try {
    int length = 0;
    const char* body = hy_io_read(io, &length);
    if (length == 0) {
      switch (frame.rule) {
        case empty_body::read_failure:
          return frame_outcome(reply, frame, "IO Read failed.", wmd_code::io_read);
        case empty_body::no_input_data:
          return frame_outcome(reply, frame, "No input data.", wmd_code::missing_input);
        case empty_body::no_arguments:
          return work(Json::Value(), reply);
      }
    }
    const std::string_view text = body_text(body);
    wmd_log::record(wmd_log::debug, "CMD: ", wmd_log::from_request{text});
    common::body_tree tree;
    // For most commands what the reader raises gets the exception outcome.
    const auto parse = frame.raised == raising_reader::exception_outcome ? common::parse_raising
                                                                          : common::parse_body;
    if (check_body(parse, text, tree) != common::body_verdict::json)
      return frame_outcome(reply, frame, "Json parse failed.", wmd_code::json_parse);
    return work(tree.value, reply);
  } catch (const std::exception& e) {
    wmd_log::record(wmd_log::error, "Error: ", wmd_log::from_request{e.what()});
    return frame_outcome(reply, frame, "UNSPEC error.", wmd_code::unspec);
  }
}

// The styled text of an envelope of `frame` that `fill` completes; nullopt
// when memory ran out for it, which the record says.
template <class Fill>
std::optional<std::string> envelope_text(const command_frame& frame, Fill fill) {
  try {
    Json::Value reply(Json::objectValue);
    reply["data"]["command"] = frame.name;
    fill(reply);
    return Json::StyledWriter().write(reply);
  } catch (const std::exception& e) {
    wmd_log::record(wmd_log::error, "Error: ", wmd_log::from_request{e.what()});
    return std::nullopt;
  }
}

}  // namespace

const char* help_msg = general_help;

command_entry command_table[] = {
    {"Add_monitor_iface", add_help, Add_monitor_iface},
    {"Del_monitor_iface", del_help, Del_monitor_iface},
    {"Show_monitor_iface", show_help, Show_monitor_iface},
    {"Reload_monitor_iface", reload_help, Reload_monitor_iface},
    {"Reload_condition", condition_help, Reload_condition},
    {"Reset_iface_bandwidth", bandwidth_help, Reset_iface_bandwidth},
    {"Setup_debug", debug_help, Setup_debug},
    {"Nexthop_Ping_Test", nexthop_help, Nexthop_Ping_Test},
    {"Rglink_Ping_Test", rglink_help, Rglink_Ping_Test},
};
// A row missing would be an all-null entry that the sort and the look-ups
// dereference.
static_assert(std::size(command_table) == command_count, "one row per command");

int compare_command(const void* a, const void* b) {
  return std::strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

void sort_command_table() {
  std::qsort(command_table, command_count, sizeof(command_entry), compare_command);
}

command_entry* find_command(const char* name) {
  return static_cast<command_entry*>(
      std::bsearch(&name, command_table, command_count, sizeof(command_entry), compare_command));
}

void service_handler(const char* command, hy_io* io, int fd) {
  wmd_log::record(wmd_log::debug, "command: ", wmd_log::from_request{command});
  command_entry* entry = std::strcmp(command, "help") == 0 ? nullptr : find_command(command);
  // A slot that link_library() could not fill answers like a method that is
  // not in the table; the "command: " record above is all the log gets.
  if (entry != nullptr && entry->handler != nullptr) {
    int ret = entry->handler(io, fd);
    if (ret != 0) wmd_log::record(wmd_log::error, "CB failed, Ret: ", ret);
  } else {
    send_help(io, fd);
  }
  hy_io_free(io);
  (void)close(fd);
}

void send_help(hy_io* io, int /*fd*/) {
  std::string wanted;
  int length = 0;
  const char* body = hy_io_read(io, &length);
  if (length != 0) wanted = wanted_help(body);
  (void)hy_io_realloc(io, 0);
  if (wanted.empty()) {
    (void)hy_io_write(io, help_msg, static_cast<int>(std::strlen(help_msg)));
  } else if (const command_entry* entry = find_command(wanted.c_str())) {
    print_help_text(entry->help);
    (void)hy_io_write(io, entry->help, static_cast<int>(std::strlen(entry->help)));
  }
  (void)hy_reply(io);
}

void set_outcome(Json::Value& reply, const char* result, int error) {
  reply["data"]["result"] = result;
  reply["error"] = error;
}

int run_command(hy_io* io, const command_frame& frame, command_work work) {
  int ret = 0;
  std::optional<std::string> text =
      envelope_text(frame, [&](Json::Value& reply) { ret = answer(io, frame, work, reply); });
  // Memory ran out around the work (for its envelope or its text): the
  // exception outcome, made anew once the work has freed what it held.
  if (!text) {
    text = envelope_text(frame, [&](Json::Value& reply) {
      ret = frame_outcome(reply, frame, "UNSPEC error.", wmd_code::unspec);
    });
  }
  (void)hy_io_realloc(io, 0);
  if (!text || text->size() > static_cast<std::size_t>(INT_MAX) ||
      hy_io_write(io, text->data(), static_cast<int>(text->size())) == 0) {
    return wmd_code::io_write;
  }
  (void)hy_reply(io);
  return ret;
}
