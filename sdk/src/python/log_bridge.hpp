// The bridge from the module's log records to Python's `logging`.
//
// A record of target "restiva_sdk::proto::msg_parser" goes to logging.getLogger(
// "restiva_sdk.proto.msg_parser") with level 40 (error), 30 (warn), 20 (info) or 10 (debug);
// trace records never pass. The logger of a target, and which levels it is enabled for, are
// looked up the first time the target logs and kept for the rest of the process.
#pragma once

namespace restiva_sdk::python {

// Installs the bridge as the process-wide log sink, once per process; later calls do nothing.
// Returns false with a Python error set when `logging` cannot be imported.
// REQUIRES: the interpreter lock.
bool install_log_bridge();

}  // namespace restiva_sdk::python
