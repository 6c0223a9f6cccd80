/*
 * RouteGrpcLogs sets the "grpc" logger and installs writeGrpcLog as gRPC's log function. From then
 * on, each entry passes through FormatGrpcLog into a level word and a one-line message, which that
 * logger writes.
 */
#include "controller/grpc_log.h"

#include <grpc/support/log.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/log/log.h"

namespace siteagent::controller {
namespace {

// writeGrpcLog dereferences this without a check, so RouteGrpcLogs sets it before installing the
// hook.
log::Logger* grpcLogger = nullptr;  // set before the hook is installed

void writeGrpcLog(gpr_log_func_args* args) {
  const GrpcLogLine line = FormatGrpcLog(args->severity, args->file, args->line, args->message);
  grpcLogger->Write(line.level, line.message);
}

}  // namespace

GrpcLogLine FormatGrpcLog(int severity, const char* file, int line, const char* message) {
  GrpcLogLine out;
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      out.level = "DEBUG";
      break;
    case GPR_LOG_SEVERITY_INFO:
      out.level = "INFO";
      break;
    // Any severity other than DEBUG and INFO, including an unknown one, maps to ERROR.
    default:
      out.level = "ERROR";
      break;
  }
  out.message = message != nullptr ? message : "";
  // One entry, one line.
  std::replace_if(out.message.begin(), out.message.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  if (file != nullptr) {
    std::string_view base(file);
    // Keeps the part after the last slash, e.g. "src/core/chttp2_transport.cc" becomes
    // "chttp2_transport.cc"; a null file adds no suffix at all.
    if (const size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    fmt::format_to(std::back_inserter(out.message), " ({}:{})", base, line);
  }
  return out;
}

void RouteGrpcLogs() {
  grpcLogger = log::GetLogger("grpc");
  gpr_set_log_function(writeGrpcLog);
}

}  // namespace siteagent::controller
