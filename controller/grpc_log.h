// gRPC's own log lines. gRPC writes them to standard error in a format of
// its own ("E1217 18:23:06.819681846 4711 chttp2_transport.cc:1016] ...");
// RouteGrpcLogs hands them to the named logger "grpc" instead, so that
// every line of the daemon's standard error is in the daemon's format:
//   2026/12/17 18:23:06 [grpc] [ERROR] ipv4:10.0.0.5:9002: Received a GOAWAY ... (chttp2_transport.cc:1016)
// gRPC's severity is kept (ERROR, INFO, DEBUG) and so is its filter
// (GRPC_VERBOSITY, ERROR by default): only lines gRPC would have printed
// come through.
//
// Thread-safety: gRPC calls the hook on its own threads, any number at
// once. The hook formats the line and writes it through the logger's line
// writer (whose locks are leaves: no thread holds them while it waits for
// anything else), and never calls into gRPC.
#pragma once

#include <string>
#include <string_view>

namespace siteagent::controller {

// Installs the hook; call once, before gRPC is used (in every mode of the
// daemon). Lines logged before it go out in gRPC's format.
void RouteGrpcLogs();

// One gRPC log entry as the hook writes it: the level word for gRPC's
// severity (GPR_LOG_SEVERITY_*; an unknown one is "ERROR"), and the message
// with its line breaks made blanks, followed by " (<file's base name>:<line>)".
struct GrpcLogLine {
  std::string_view level;
  std::string message;
};
GrpcLogLine FormatGrpcLog(int severity, const char* file, int line, const char* message);

}  // namespace siteagent::controller
