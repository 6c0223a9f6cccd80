/*
 * Exercises the status helpers without a server, and the Subscribe client against a test
 * WebsiteServer whose handler each test supplies as a lambda. The helper tests check CodeName,
 * FromStatus text, HasCode and DebugDetail's trimming of gRPC debug text. The stream tests dial
 * the server's address over an insecure channel, open a stream with a fresh ClientContext, and
 * drive Recv, Send, Interrupt, Header and Trailer. Promises order the server's handler against the
 * client's steps, so each test knows what the server has sent or ended before it checks a result.
 */
#include "proto/website/client.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "tests/support/net.h"
#include "tests/support/website_server.h"

namespace siteagent::website {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FreePort;
using testing::WebsiteServer;

std::shared_ptr<grpc::Channel> Dial(const std::string& addr) {
  return grpc::CreateChannel("dns:///" + addr, grpc::InsecureChannelCredentials());
}

// The code is kept beside the text: a text that merely reads like a status
// error has none, and a wrapped status error keeps its code.
TEST(WebsiteClientTest, HasCodeReadsTheCodeNotTheText) {
  // The code kept beside the text is what HasCode checks. A different code does not match even
  // though the kind is kRpc.
  const errors::Error exhausted = FromStatus(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too big"));
  EXPECT_TRUE(HasCode(exhausted, grpc::StatusCode::RESOURCE_EXHAUSTED));
  EXPECT_FALSE(HasCode(exhausted, grpc::StatusCode::UNAVAILABLE));
  // A wrapped status error still reports its code to HasCode.
  EXPECT_TRUE(HasCode(errors::Wrap(exhausted, "Recv"), grpc::StatusCode::RESOURCE_EXHAUSTED));
  // Same text as a real status error, but of another kind and with no code, so it does not match.
  EXPECT_FALSE(HasCode(errors::New("rpc error: code = ResourceExhausted desc = too big"),
                       grpc::StatusCode::RESOURCE_EXHAUSTED));
  // An empty error is not of kind kRpc, so even OK does not match.
  EXPECT_FALSE(HasCode(errors::Error(), grpc::StatusCode::OK));
}

// gRPC's debug text of a call's end adds to the status only what the status
// does not say: its bookkeeping and the peer that sent the status go.
TEST(WebsiteClientTest, DebugDetailKeepsOnlyWhatTheStatusDoesNotSay) {
  struct Case {
    std::string debug;
    std::string message;
    std::string want;
  } cases[] = {
      {"", "Socket closed", ""},
      {R"(UNKNOWN:Error received from peer ipv4:127.0.0.1:9002 {grpc_message:"Too many pings", grpc_status:14, )"
       R"(created_time:"2026-12-17T18:23:06.819681846+00:00", file_line:1020, file:"./src/core/lib/surface/call.cc"})",
       "Too many pings", ""},
      {R"(UNKNOWN:failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:9002: Failed to connect )"
       R"(to remote host: Connection refused {grpc_status:14, created_time:"2026-12-17T18:24:05+00:00", )"
       R"(file_line:153, file:"./src/core/lib/transport/error_utils.cc"})",
       "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:9002: Failed to connect to remote "
       "host: Connection refused",
       ""},
      {R"(UNAVAILABLE:Socket closed {grpc_status:14, created_time:"x", children:[UNKNOWN:GOAWAY received )"
       R"({file:"chttp2_transport.cc", http2_error:11, goaway_debug:"too_many_pings"}]})",
       "Socket closed", R"(children:[UNKNOWN:GOAWAY received {http2_error:11, goaway_debug:"too_many_pings"}])"},
  };
  // In the second case, every bookkeeping field is removed, the emptied group and the "UNKNOWN:"
  // prefix go, and the peer note alone is left, so the result is empty.
  for (const Case& c : cases) EXPECT_EQ(DebugDetail(c.debug, c.message), c.want) << c.debug;
  // FromStatus appends the detail that DebugDetail leaves, in parentheses after the message.
  EXPECT_EQ(FromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed"), cases[3].debug).message(),
            "rpc error: code = Unavailable desc = Socket closed (" + cases[3].want + ")");
}

TEST(WebsiteClientTest, StatusErrorText) {
  EXPECT_TRUE(FromStatus(grpc::Status::OK).ok());
  EXPECT_EQ(FromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")).message(),
            "rpc error: code = Unavailable desc = connection refused");
  // "+ 0" turns each enum value into an int for the pair. The value 99 checks the fallback for
  // unknown codes.
  const std::pair<int, const char*> names[] = {
      {grpc::StatusCode::CANCELLED + 0, "Canceled"},
      {grpc::StatusCode::UNKNOWN + 0, "Unknown"},
      {grpc::StatusCode::INVALID_ARGUMENT + 0, "InvalidArgument"},
      {grpc::StatusCode::DEADLINE_EXCEEDED + 0, "DeadlineExceeded"},
      {grpc::StatusCode::NOT_FOUND + 0, "NotFound"},
      {grpc::StatusCode::ALREADY_EXISTS + 0, "AlreadyExists"},
      {grpc::StatusCode::PERMISSION_DENIED + 0, "PermissionDenied"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED + 0, "ResourceExhausted"},
      {grpc::StatusCode::FAILED_PRECONDITION + 0, "FailedPrecondition"},
      {grpc::StatusCode::ABORTED + 0, "Aborted"},
      {grpc::StatusCode::OUT_OF_RANGE + 0, "OutOfRange"},
      {grpc::StatusCode::UNIMPLEMENTED + 0, "Unimplemented"},
      {grpc::StatusCode::INTERNAL + 0, "Internal"},
      {grpc::StatusCode::UNAVAILABLE + 0, "Unavailable"},
      {grpc::StatusCode::DATA_LOSS + 0, "DataLoss"},
      {grpc::StatusCode::UNAUTHENTICATED + 0, "Unauthenticated"},
      {99, "Code(99)"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(CodeName(code), name);
}

// The whole conversation: header, fresh events, an answer, the clean end and
// the trailer.
TEST(WebsiteClientTest, ConversationAndCleanEnd) {
  // The server handler publishes the Response it read, so the client can check what actually
  // arrived.
  std::promise<Response> answered;
  WebsiteServer server([&](grpc::ServerContext* ctx, WebsiteServer::Stream* stream) {
    ctx->AddInitialMetadata("x-node", "n1");
    ctx->AddTrailingMetadata("x-bye", "b1");
    stream->Write(WebsiteServer::MakeEvent("ping", "one"));
    Response r;
    // The server reads only after its first write, so the client's Send is what unblocks it.
    // Returning OK after the second event gives the clean end.
    if (stream->Read(&r)) answered.set_value(r);
    stream->Write(WebsiteServer::MakeEvent("website", "two"));
    return grpc::Status::OK;
  });
  ASSERT_TRUE(server.ok());
  auto client = NewWebsiteClient(Dial(server.address()));
  grpc::ClientContext ctx;
  std::unique_ptr<Website_SubscribeClient> stream;
  ASSERT_TRUE(client->Subscribe(&ctx, &stream).ok());
  EXPECT_EQ(stream->Context(), &ctx);

  // Called before any Recv, so Header has to ask for the initial metadata itself.
  EXPECT_THAT(stream->Header(), ::testing::Contains(std::pair<const std::string, std::string>("x-node", "n1")));
  std::unique_ptr<Event> first, second, third;
  ASSERT_TRUE(stream->Recv(&first).ok());
  Response pong;
  pong.set_type("pong");
  ASSERT_TRUE(stream->Send(pong).ok());
  EXPECT_EQ(answered.get_future().get().type(), "pong");
  ASSERT_TRUE(stream->Recv(&second).ok());
  // Each Recv fills a new Event, so the first pointer still holds "ping".
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->type(), "ping");  // not overwritten by the later event
  EXPECT_EQ(first->msg(), "one");
  EXPECT_EQ(second->type(), "website");
  EXPECT_EQ(second->msg(), "two");

  // The third read fails because the server ended the call with OK; Finish turns that into
  // EndOfStream and leaves the event null.
  errors::Error end = stream->Recv(&third);
  EXPECT_TRUE(end.Is(EndOfStream())) << end.message();
  EXPECT_EQ(third, nullptr);
  // The final status is cached, so a later Recv gives the same end.
  EXPECT_TRUE(stream->Recv(&third).Is(EndOfStream()));  // stays ended
  // The trailer is available only because the stream has ended.
  EXPECT_THAT(stream->Trailer(), ::testing::Contains(std::pair<const std::string, std::string>("x-bye", "b1")));
}

// An interrupted Recv leaves its read pending: the event that comes later
// is read by the next Recv, on another thread. A send that finds the call
// over before its end was read says so (CallOver), and the call's status
// comes with the end of reading.
TEST(WebsiteClientTest, InterruptedReadGoesOnAndTheEndCarriesTheStatus) {
  // Holds the server back until the interrupt has been seen, so no event can win the race against
  // it.
  std::promise<void> interrupted;
  WebsiteServer server([&](grpc::ServerContext*, WebsiteServer::Stream* stream) {
    interrupted.get_future().wait();
    stream->Write(WebsiteServer::MakeEvent("ping", ""));
    stream->Write(WebsiteServer::MakeEvent("ping", "unread"));
    return grpc::Status(grpc::StatusCode::ABORTED, "bye");
  });
  ASSERT_TRUE(server.ok());
  auto client = NewWebsiteClient(Dial(server.address()));
  grpc::ClientContext ctx;
  std::unique_ptr<Website_SubscribeClient> stream;
  ASSERT_TRUE(client->Subscribe(&ctx, &stream).ok());
  std::unique_ptr<Event> event;
  // Interrupt may land before or after Recv starts waiting. In both cases the interrupt stays set
  // until a Recv takes it.
  auto first = std::async(std::launch::async, [&] { return stream->Recv(&event); });
  stream->Interrupt();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(first.get().Is(Interrupted()));
  interrupted.set_value();
  // A Recv on a new thread continues the read that the interrupted one left pending.
  ASSERT_TRUE(std::async(std::launch::async, [&] { return stream->Recv(&event); }).get().ok());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->type(), "ping");
  // The server has ended the call; one event is still unread.
  errors::Error sent;
  // Sends go on succeeding while the transport still accepts writes. The loop retries up to 100
  // times, 10 ms apart, until a write fails because the server has ended the call. Because
  // "unread" has not been read yet, the status is not known and the error is CallOver.
  for (int i = 0; i < 100 && sent.ok(); ++i) {
    sent = stream->Send(Response());
    if (sent.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sent.Is(CallOver())) << sent.message();
  // The event sent before the end is still delivered.
  ASSERT_TRUE(stream->Recv(&event).ok());
  EXPECT_EQ(event->msg(), "unread");
  // Once reading reaches the end, the server's status comes out, and a later Send gives the same
  // cached status.
  EXPECT_EQ(stream->Recv(&event).message(), "rpc error: code = Aborted desc = bye");
  EXPECT_EQ(stream->Send(Response()).message(), "rpc error: code = Aborted desc = bye");
}

// The server ends the call at once with an error, yet Subscribe succeeds because the call did
// start. The status appears on the first Recv and is then repeated by Send.
TEST(WebsiteClientTest, ServerStatusEndsTheStream) {
  WebsiteServer server([](grpc::ServerContext*, WebsiteServer::Stream*) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "node not registered");
  });
  ASSERT_TRUE(server.ok());
  auto client = NewWebsiteClient(Dial(server.address()));
  grpc::ClientContext ctx;
  std::unique_ptr<Website_SubscribeClient> stream;
  ASSERT_TRUE(client->Subscribe(&ctx, &stream).ok());
  std::unique_ptr<Event> event;
  errors::Error err = stream->Recv(&event);
  EXPECT_EQ(err.message(), "rpc error: code = PermissionDenied desc = node not registered");
  EXPECT_FALSE(err.Is(EndOfStream()));
  EXPECT_EQ(stream->Send(Response()).message(), err.message());
}

// The receive limit is the transport's default of 4 MiB per message.
TEST(WebsiteClientTest, ReceiveLimit) {
  // 4 MiB is 4194304 bytes. Subtracting the 5 bytes of field overhead gives a msg of 4194299
  // bytes, so the whole Event is exactly at the limit.
  constexpr size_t kLimit = 4 * 1024 * 1024;
  // An Event with only msg set: 1 byte of tag, 4 bytes of length, the bytes.
  constexpr size_t kLargestMsg = kLimit - 5;
  WebsiteServer server([&](grpc::ServerContext*, WebsiteServer::Stream* stream) {
    auto at_limit = WebsiteServer::MakeEvent("", std::string(kLargestMsg, 'a'));
    EXPECT_EQ(at_limit.ByteSizeLong(), kLimit);
    stream->Write(at_limit);
    // One byte more puts the message 1 byte over the limit, so the second Recv fails with
    // ResourceExhausted.
    stream->Write(WebsiteServer::MakeEvent("", std::string(kLargestMsg + 1, 'b')));
    return WebsiteServer::DrainUntilAgentLeaves(stream);
  });
  ASSERT_TRUE(server.ok());
  auto client = NewWebsiteClient(Dial(server.address()));
  grpc::ClientContext ctx;
  std::unique_ptr<Website_SubscribeClient> stream;
  ASSERT_TRUE(client->Subscribe(&ctx, &stream).ok());
  std::unique_ptr<Event> event;
  ASSERT_TRUE(stream->Recv(&event).ok());
  EXPECT_EQ(event->msg().size(), kLargestMsg);
  errors::Error err = stream->Recv(&event);
  EXPECT_THAT(err.message(), StartsWith("rpc error: code = ResourceExhausted desc = "));
}

TEST(WebsiteClientTest, UnreachableServerFailsSubscribe) {
  // The test expects nothing to be listening on the FreePort port, so starting the call fails with
  // Unavailable and no stream is handed out.
  auto client = NewWebsiteClient(Dial("127.0.0.1:" + std::to_string(FreePort())));
  grpc::ClientContext ctx;
  std::unique_ptr<Website_SubscribeClient> stream;
  errors::Error err = client->Subscribe(&ctx, &stream);
  EXPECT_THAT(err.message(), StartsWith("rpc error: code = Unavailable desc = "));
  EXPECT_EQ(stream, nullptr);
}

// Cancelling the context from another thread ends a Recv that waits.
TEST(WebsiteClientTest, CancelEndsBlockedRecv) {
  // Signals that the server handler is running, so the Recv below is known to block on a live
  // call.
  std::promise<void> opened;
  WebsiteServer server([&](grpc::ServerContext*, WebsiteServer::Stream* stream) {
    opened.set_value();
    return WebsiteServer::DrainUntilAgentLeaves(stream);
  });
  ASSERT_TRUE(server.ok());
  auto client = NewWebsiteClient(Dial(server.address()));
  grpc::ClientContext ctx;
  std::unique_ptr<Website_SubscribeClient> stream;
  ASSERT_TRUE(client->Subscribe(&ctx, &stream).ok());
  ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto recv = std::async(std::launch::async, [&] {
    std::unique_ptr<Event> event;
    return stream->Recv(&event);
  });
  // Checks for 100 ms that Recv really is blocked before the cancel.
  EXPECT_EQ(recv.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Cancelling from another thread fails the pending read, and Recv returns the call's CANCELLED
  // status through Finish.
  ctx.TryCancel();
  ASSERT_EQ(recv.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(recv.get().message(), StartsWith("rpc error: code = Canceled desc = "));
}

}  // namespace
}  // namespace siteagent::website
