// Test support: an in-process management server on a loopback port. Each
// Subscribe stream is served by the test's handler on a gRPC thread; the
// handler writes events and reads answers with the sync server API.
// Destroying the server cancels streams that are still open.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "proto/website/website.grpc.pb.h"

namespace siteagent::testing {

class WebsiteServer {
 public:
  using Stream = grpc::ServerReaderWriter<::website::Event, ::website::Response>;
  using Handler = std::function<grpc::Status(grpc::ServerContext*, Stream*)>;

  explicit WebsiteServer(Handler handler) : service_(std::move(handler)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~WebsiteServer() {
    if (server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now());
  }
  WebsiteServer(const WebsiteServer&) = delete;
  WebsiteServer& operator=(const WebsiteServer&) = delete;

  bool ok() const { return server_ != nullptr && port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reads answers until the agent ends the stream; a clean end.
  static grpc::Status DrainUntilAgentLeaves(Stream* stream) {
    ::website::Response r;
    while (stream->Read(&r)) {
    }
    return grpc::Status::OK;
  }

  static ::website::Event MakeEvent(const std::string& type, const std::string& msg) {
    ::website::Event e;
    e.set_type(type);
    e.set_msg(msg);
    return e;
  }

 private:
  class Service final : public ::website::Website::Service {
   public:
    explicit Service(Handler h) : handler_(std::move(h)) {}
    grpc::Status Subscribe(grpc::ServerContext* ctx, Stream* stream) override { return handler_(ctx, stream); }

   private:
    Handler handler_;
  };

  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace siteagent::testing
