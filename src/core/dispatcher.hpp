#pragma once
// handleAction routes one action to its handler by exact method name, after checking the type
// of its data. Synchronous handlers answer on the action's task; asynchronous ones get a
// completion that answers exactly once, with text data and code 0. Each method's task runs
// where its table row says (RunsOn): the reader decodes the line and posts the task, or, for
// the few methods that only read a flag or a counter, answers it itself.

#include <boost/json/value.hpp>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/action.hpp"

namespace korvel::core {

enum class DataIn {
  kNone,         // data is not read
  kString,       // a JSON string is required, else "invalid data type"
  kBool,         // a boolean; anything else counts as false
  kStringOrAll,  // a string names one target; anything else means all
};

using Done = std::function<void(std::string)>;
using SyncHandler = boost::json::value (*)(const boost::json::value& data);
using AsyncHandler = void (*)(const boost::json::value& data, Done done);
// A synchronous handler whose reply data it writes itself, as JSON text.
using TextHandler = std::string (*)(const boost::json::value& data);

// Where a method's handler runs (core/tasks.hpp).
enum class RunsOn {
  kReader,    // answered by the reader as the line arrives: constant time, takes no lock
              // another action may hold, no I/O; its reply leaves with the others of the read
  kControl,   // never waits
  kState,     // takes the state lock: the state queue, in arrival order
  kBlocking,  // blocking reads and parses: the bounded blocking pool
};

struct MethodSpec {
  std::string_view Name;
  DataIn In;
  SyncHandler Sync = nullptr;
  AsyncHandler Async = nullptr;
  RunsOn On = RunsOn::kControl;
  TextHandler Text = nullptr;  // instead of Sync and Async
};

std::span<const MethodSpec> MethodTable();

void HandleAction(const Action& action, ActionResult result);
// Runs one method's handler for the action, answering it exactly once: a handler that throws
// is answered with the exception's text (as any handler failure; getConfig with code -1), and
// an asynchronous one whose work ends without calling its completion is answered
// "<method> ended without an answer".
void Dispatch(const MethodSpec& spec, const Action& action, ActionResult result);

// Called by the reader for every line it receives: decodes it and starts its task, or answers
// it at once (RunsOn::kReader, unknown methods); such replies wait for FlushReplies.
void HandleLine(std::string_view line);
// Called by the reader once the lines of one read were handled: sends the replies HandleLine
// made since the last call, in one write that does not wait for the application.
void FlushReplies();

}  // namespace korvel::core
