/*
 * Checks FormatGrpcLog against a table of cases: a known severity keeps its level name, the
 * message gains the base name of its source file and the line in parentheses, and line breaks
 * become spaces, so that one gRPC log call stays one log line.
 */
#include "controller/grpc_log.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

namespace siteagent::controller {
namespace {

TEST(GrpcLogTest, KeepsTheSeverityAndTheSourceOnOneLine) {
  struct Case {
    int severity;
    const char* file;
    const char* message;
    std::string_view want_level;
    // For "two\nlines\r\n" each of the three break characters becomes one space, so the message
    // ends in three spaces before " (b.cc:1016)"; severity 7 falls back to ERROR, and a null file
    // adds no source.
    std::string want_message;
  } cases[] = {
      {GPR_LOG_SEVERITY_ERROR, "./src/core/ext/transport/chttp2/transport/chttp2_transport.cc",
       "ipv4:127.0.0.1:9002: Received a GOAWAY with error code ENHANCE_YOUR_CALM and debug data equal to "
       "\"too_many_pings\"",
       "ERROR",
       "ipv4:127.0.0.1:9002: Received a GOAWAY with error code ENHANCE_YOUR_CALM and debug data equal to "
       "\"too_many_pings\" (chttp2_transport.cc:1016)"},
      {GPR_LOG_SEVERITY_INFO, "subchannel.cc", "backoff delay elapsed", "INFO",
       "backoff delay elapsed (subchannel.cc:1016)"},
      {GPR_LOG_SEVERITY_DEBUG, "a/b.cc", "two\nlines\r\n", "DEBUG", "two lines   (b.cc:1016)"},
      {7, nullptr, "unknown severity", "ERROR", "unknown severity"},
  };
  for (const Case& c : cases) {
    const GrpcLogLine line = FormatGrpcLog(c.severity, c.file, 1016, c.message);
    // The message is streamed so that a failure names its case.
    EXPECT_EQ(line.level, c.want_level) << c.message;
    EXPECT_EQ(line.message, c.want_message);
  }
}

}  // namespace
}  // namespace siteagent::controller
