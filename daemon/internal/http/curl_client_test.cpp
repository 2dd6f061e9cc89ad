/*
 * Drives the client returned by NewCurlClient over real sockets against small servers that
 * misbehave on request, and checks both what the caller gets back and what arrived at the server.
 * A test hands a FaultHttpServer a handler that builds the reply, sends a Request through Do,
 * Upload or Download, then looks at the returned result and at the requests or connections the
 * server counted. Two outcomes are kept apart throughout: a failed result, and a Response whose
 * body broke off and which carries a bodyError. Time limits in the tests are paired, a short one
 * given to the client and a longer one asserted, so changing one means checking the other.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_http_server.h"
#include "http/client.h"
#include "tls_server.h"

namespace http {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::FaultHttpServer;
using ::testing::FaultReply;
using ::testing::FaultRequest;

// Answers with the method, a space and the request body, so a caller can tell its own answer from
// another's. A GET without a body therefore comes back as "GET " with the space at the end.
FaultHttpServer echoServer() {
  return FaultHttpServer(
      [](const FaultRequest& r) { return FaultReply::Status(200, r.method + " " + r.body); });
}

// The cap of 1 << 20 is the 1048576 that the expected error texts spell out, so changing it here
// breaks those comparisons.
Options quick() {
  Options o;
  o.timeout = std::chrono::seconds(10);
  o.maxBodyBytes = 1 << 20;
  return o;
}

// Reads upload content from a string, in small pieces so that several reads make one upload.
ReadFn stringSource(const std::string& data) {
  // The position lives behind a shared pointer because the lambda is not mutable and may be
  // copied: all copies advance the same position. A source can thus be read through once, and a
  // new upload needs a new one.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](std::span<char> buf) -> base::Result<size_t> {
    // With room in the buffer, 20 bytes come out as 7, 7 and 6, and each later read returns 0.
    const size_t n = std::min({buf.size(), data.size() - *pos, size_t{7}});
    std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// One client serves all the cases in turn, so a method, body or header left over from one exchange
// would show up in the next. The POST without a body follows the JSON POST and must not inherit
// its Content-Type.
TEST(CurlClient, SendsMethodBodyAndOnlyTheGivenHeaders) {
  FaultHttpServer server([](const FaultRequest&) { return FaultReply::Status(200); });
  auto client = NewCurlClient(quick());
  const struct {
    std::string method;
    std::optional<std::string> body;
    Headers headers;
  } kCases[] = {
      {"GET", std::nullopt, {}},
      {"POST",
       std::string(R"({"a":1})"),
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}},
      {"POST", std::nullopt, {{"Authorization", "Bearer t"}}},
      {"DELETE", std::string(R"({"path":"/a"})"), {{"Content-Type", "application/json"}}},
      {"PUT", std::string(2 << 20, 'b'), {}},  // large enough that libcurl would ask for 100-continue
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body ? c.body->size() : 0) + " bytes");
    // The server's list grows by one for each exchange, so the count taken before the call is the
    // index of the request this case sends.
    const size_t before = server.Requests().size();
    auto resp = client->Do({c.method, server.BaseURL() + "/api/x?q=1", c.headers, c.body});
    // The text after << is evaluated only when the assertion fails, so error() is reached only on
    // a result that holds an error.
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    const auto got = server.Requests().at(before);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/api/x?q=1");
    EXPECT_EQ(got.body, c.body.value_or(""));
    for (const auto& [name, value] : c.headers) {
      std::string lowerName = name;
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char can hold.
      for (char& ch : lowerName) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(got.Header(lowerName), value);
    }
    EXPECT_FALSE(got.Header("expect")) << "no 100-continue handshake";
    // This covers the GET and the bare POST, which have no body, and the PUT, which has no
    // headers. libcurl by default labels POST data as a form, so the client has to suppress that.
    if (!c.body || c.headers.empty()) {
      EXPECT_FALSE(got.Header("content-type")) << "no invented content type";
    }
    // A POST without a body must still state a length of zero, since some servers refuse a POST
    // that gives no length.
    if (c.method == "POST" && !c.body) {
      EXPECT_EQ(got.Header("content-length"), "0");
    }
  }
}

// A line break inside a header name or value would let the rest of it pass as a further header.
// Such requests must fail in the client, before anything is sent.
TEST(CurlClient, RefusesHeadersThatWouldSplitTheRequest) {
  FaultHttpServer server([](const FaultRequest&) { return FaultReply::Status(200); });
  auto client = NewCurlClient(quick());
  // The third value needs its explicit length of 12: built from the literal alone, the string
  // would end at the NUL after 10 characters and the case would test nothing.
  const Headers kBad[] = {
      {{"Authorization", "Bearer tok\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer tok\nX-Injected: 1"}},
      {{"Authorization", std::string("Bearer tok\0x", 12)}},
      {{"X-A\r\nB", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : kBad) {
    SCOPED_TRACE(headers[0].first);
    auto resp = client->Do({"GET", server.BaseURL() + "/", headers, std::nullopt});
    ASSERT_FALSE(resp);
    // Error texts tend to end up in logs, so a refusal must not quote the credential it refused.
    EXPECT_EQ(resp.error().message().find("tok"), std::string::npos) << resp.error().message();
  }
  EXPECT_TRUE(server.Requests().empty());
}

// An HTTP error status is an answer, not a failed call: 401, 409 and 500 arrive as a Response with
// body and headers intact, and the caller decides what they mean.
TEST(CurlClient, ReturnsEveryStatusWithBodyAndHeaders) {
  for (int status : {200, 201, 204, 401, 409, 500}) {
    SCOPED_TRACE(status);
    FaultHttpServer server([status](const FaultRequest&) {
      FaultReply r = FaultReply::Json(status, status == 204 ? "" : R"({"error":"x"})");
      r.headers.emplace_back("X-Trace", "abc");
      return r;
    });
    auto resp = NewCurlClient(quick())->Do({"GET", server.BaseURL() + "/", {}, std::nullopt});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->body, status == 204 ? "" : R"({"error":"x"})");
    // The server sent "X-Trace", so this lookup also shows that response header names are matched
    // without regard to case.
    EXPECT_EQ(resp->Header("x-trace"), "abc");
    EXPECT_EQ(resp->Header("Content-Type"), "application/json");
  }
}

TEST(CurlClient, ReusesConnectionsAcrossCallsAndThreads) {
  FaultHttpServer server = echoServer();
  auto client = NewCurlClient(quick());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->Do({"GET", server.BaseURL() + "/", {}, std::nullopt}));
  EXPECT_EQ(server.Connections(), 1);

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto resp =
            client->Do({"POST", server.BaseURL() + "/", {}, std::to_string(t) + ":" + std::to_string(i)});
        // The body must name this thread and this round, so an answer delivered to the wrong
        // caller lowers the count just as a failed call does. Four threads with 20 rounds each
        // make 80.
        if (resp && resp->body == "POST " + std::to_string(t) + ":" + std::to_string(i)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  // At most four exchanges run at once and one connection is already open from the loop above, so
  // four would do; the bound leaves room for one more. Without reuse there would be about 80.
  EXPECT_LE(server.Connections(), 5) << "idle connections are handed to the next exchange";
}

// Once a final status has arrived, Do succeeds and a later failure is put in bodyError, so the
// caller still learns the status. Only when no final status came does the call itself fail, as the
// last part shows.
TEST(CurlClient, BrokenBodiesAreReportedAfterTheStatus) {
  const struct {
    const char* name;
    FaultReply reply;
    const char* wantText;
    bool timeout;
  } kCases[] = {
      {"endless body",
       [] {
         FaultReply r;
         r.endless = true;
         return r;
       }(),
       "response body exceeds 1048576 bytes", false},
      {"body over the cap", FaultReply::Status(200, std::string((1 << 20) + 1, 'x')), "response body exceeds",
       false},
      {"short body",
       [] {
         FaultReply r = FaultReply::Status(200, "abc");
         // The reply promises 100 bytes and delivers 3, so the end of the stream must count as an
         // error and not as a complete body. It is not a timeout.
         r.declaredLength = 100;
         return r;
       }(),
       "", false},
      {"stall",
       [] {
         FaultReply r = FaultReply::Status(200, "ab");
         // Two of ten promised bytes arrive and the connection then stays open, so the time limit
         // is what ends this case.
         r.declaredLength = 10;
         r.stall = true;
         return r;
       }(),
       "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultHttpServer server([&](const FaultRequest&) { return c.reply; });
    Options o = quick();
    // The stalled case runs until this limit, which must stay well below the 5 seconds asserted
    // further down; the 10 seconds from quick() would fail there.
    o.timeout = milliseconds(1500);
    const auto start = steady_clock::now();
    auto resp = NewCurlClient(o)->Do({"GET", server.BaseURL() + "/", {}, std::nullopt});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    ASSERT_TRUE(resp->bodyError);
    EXPECT_NE(resp->bodyError->message().find(c.wantText), std::string::npos) << resp->bodyError->message();
    EXPECT_EQ(resp->bodyError->Is(base::ErrorCode::kTimeout), c.timeout);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  }
  // A body of exactly the cap is fine.
  FaultHttpServer server(
      [](const FaultRequest&) { return FaultReply::Status(200, std::string(1 << 20, 'x')); });
  auto resp = NewCurlClient(quick())->Do({"GET", server.BaseURL() + "/", {}, std::nullopt});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_FALSE(resp->bodyError);
  // The cap is inclusive: 1048576 bytes pass, while the case above with 1048577 is reported.
  EXPECT_EQ(resp->body.size(), size_t{1} << 20);

  // A request's own cap applies when it is the smaller one.
  const struct {
    size_t cap, body;
    bool whole;
    // The smaller of the request's cap and the client's. In the third case the request asks for
    // 2097152, but the client's 1048576 still holds, so a body of 1048577 bytes is cut and the
    // message names the lower figure. A request can tighten the limit, never loosen it.
    size_t effective;
  } kCaps[] = {{64 << 10, 64 << 10, true, 64 << 10},
               {64 << 10, (64 << 10) + 1, false, 64 << 10},
               {2 << 20, (1 << 20) + 1, false, 1 << 20}};
  for (const auto& c : kCaps) {
    SCOPED_TRACE(std::to_string(c.cap) + " " + std::to_string(c.body));
    FaultHttpServer sized(
        [&](const FaultRequest&) { return FaultReply::Status(200, std::string(c.body, 'x')); });
    Request request{"GET", sized.BaseURL() + "/", {}, std::nullopt};
    request.maxBodyBytes = c.cap;
    auto capped = NewCurlClient(quick())->Do(request);
    ASSERT_TRUE(capped) << capped.error().message();
    if (c.whole) {
      EXPECT_FALSE(capped->bodyError);
      EXPECT_EQ(capped->body.size(), c.body);
    } else {
      ASSERT_TRUE(capped->bodyError);
      EXPECT_EQ(capped->bodyError->message(),
                "response body exceeds " + std::to_string(c.effective) + " bytes");
      // The part of the body that is kept stays within the cap too, so the limit bounds memory and
      // not just the reported outcome.
      EXPECT_LE(capped->body.size(), c.effective);
    }
  }

  // No answer at all within the limit is an error, not a response.
  FaultHttpServer silent([](const FaultRequest&) {
    FaultReply r;
    r.status = 100;  // an interim answer only, then silence
    r.stall = true;
    return r;
  });
  Options o = quick();
  o.timeout = milliseconds(800);
  auto none = NewCurlClient(o)->Do({"GET", silent.BaseURL() + "/", {}, std::nullopt});
  // A status of 100 is not final, so there is no Response that could carry a bodyError, and the
  // timeout becomes the error of the call itself.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::ErrorCode::kTimeout)) << none.error().message();
}

// The headers arrive and then nothing more, on a client whose transfers have no overall limit, so
// the stall timeout is the one thing that can end the call. Unlike Do, Download turns a broken
// body into a failed result, because the sink's content is incomplete.
TEST(CurlClient, StallGuardEndsATransferWithoutOverallLimit) {
  FaultHttpServer server([](const FaultRequest&) {
    FaultReply r = FaultReply::Status(200, "");
    r.declaredLength = 1000;
    r.stall = true;
    return r;
  });
  Options o = TransferOptions();
  o.stallTimeout = milliseconds(1000);
  std::string got;
  const auto start = steady_clock::now();
  auto resp = NewCurlClient(o)->Download({"GET", server.BaseURL() + "/obj", {}, std::nullopt}, 200,
                                         [&](std::string_view c) {
                                           got.append(c);
                                           return base::Status();
                                         });
  ASSERT_FALSE(resp) << "a download that broke off is never a success";
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(got, "");
}

// A stop ends an exchange that nothing else would end (a transfer has no overall limit), at
// whatever stage the server holds it, and the exchange reports "stopped", not a failure.
TEST(CurlClient, AStopEndsAStalledExchangePromptly) {
  // Status 100 is an interim answer, so the client goes on waiting for a final one. With 200 it
  // has a status and 7 of the 1000 declared bytes, and waits inside the body.
  const struct {
    const char* stage;
    int status;
  } kStages[] = {{"waiting for the answer", 100}, {"reading the body", 200}};
  enum class Call { kDo, kUpload, kDownload };
  const struct {
    const char* name;
    Call call;
  } kCalls[] = {{"Do", Call::kDo}, {"Upload", Call::kUpload}, {"Download", Call::kDownload}};

  // The same client goes through all six stopped exchanges and the two at the end, so a stop must
  // also leave it fit for further calls.
  auto client = NewCurlClient(TransferOptions());
  for (const auto& stage : kStages) {
    for (const auto& c : kCalls) {
      SCOPED_TRACE(std::string(c.name) + ", " + stage.stage);
      // Held by shared pointer because a promise cannot be copied, while copies of the handler
      // must fulfil the same one. It can be fulfilled only once, so a second request to this
      // server would throw in the handler.
      auto arrived = std::make_shared<std::promise<void>>();
      FaultHttpServer server([arrived, status = stage.status](const FaultRequest&) {
        FaultReply r = FaultReply::Status(status, status == 200 ? "partial" : "");
        r.declaredLength = 1000;
        r.stall = true;
        arrived->set_value();
        return r;
      });
      base::StopSignal stop;
      Request req{"PUT", server.BaseURL() + "/obj", {}, std::nullopt};
      req.stop = &stop;
      // The call blocks, so it runs on its own thread while this one gives the stop. The future is
      // declared after stop and req because its destructor waits for the task, which still refers
      // to both.
      auto result = std::async(std::launch::async, [&]() -> base::Result<Response> {
        switch (c.call) {
          case Call::kDo:
            return client->Do(req);
          case Call::kUpload:
            // The declared length of 7 matches "content", so the upload has no length error of its
            // own that could hide the stop.
            return client->Upload(req, stringSource("content"), 7);
          case Call::kDownload:
            return client->Download(req, 200, [](std::string_view) { return base::Status(); });
        }
        return base::Error("unreachable");
      });
      // Waiting for the request to reach the server makes sure the stop hits a running exchange;
      // the stop given before the start is tested separately below.
      ASSERT_EQ(arrived->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
      const auto stoppedAt = steady_clock::now();
      stop.Stop();
      ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_LT(steady_clock::now() - stoppedAt, std::chrono::seconds(2));
      auto got = result.get();
      ASSERT_FALSE(got) << "a stopped exchange hands out no answer";
      EXPECT_TRUE(got.error().Is(base::ErrorCode::kCancelled)) << got.error().message();
      EXPECT_EQ(got.error().message(), "stopped");
    }
  }

  // Stopped before it starts: nothing is sent.
  FaultHttpServer server = echoServer();
  base::StopSignal stop;
  stop.Stop();
  Request req{"GET", server.BaseURL() + "/", {}, std::nullopt};
  req.stop = &stop;
  auto got = client->Do(req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrorCode::kCancelled));
  // Not even a connection is opened, so the signal has to be checked before the client turns to
  // the network.
  EXPECT_EQ(server.Connections(), 0);
  // A stop signal that is never given changes nothing.
  base::StopSignal idle;
  req.stop = &idle;
  auto fine = client->Do(req);
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->body, "GET ");
}

// A signed URL carries its credential in the query, so an error that quoted the whole URL would
// give it away. The same goes for the Authorization value.
TEST(CurlClient, TransportErrorsNeverShowTheQuery) {
  int port;
  {
    // The server exists only to find a port: it is gone at the end of this block, so the request
    // below meets a port where nobody listens.
    FaultHttpServer gone = echoServer();
    port = gone.Port();
  }
  auto resp =
      NewCurlClient(quick())->Do({"GET",
                                  "http://127.0.0.1:" + std::to_string(port) + "/obj?X-Signature=s3cr3t",
                                  {{"Authorization", "Bearer tok"}},
                                  std::nullopt});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message().find("s3cr3t"), std::string::npos) << resp.error().message();
  EXPECT_EQ(resp.error().message().find("tok"), std::string::npos) << resp.error().message();

  // Only http and https are spoken, whatever a URL asks for.
  auto file = NewCurlClient(quick())->Do({"GET", "file:///etc/passwd", {}, std::nullopt});
  // libcurl can read file URLs itself, and this file is normally present and readable, so without
  // a limit on the protocols the call would succeed.
  EXPECT_FALSE(file);
}

TEST(CurlClient, RefusesAnUntrustedCertificate) {
  ::testing::SelfSignedTlsServer tls;
  ASSERT_GT(tls.port(), 0) << "openssl s_server did not start";
  auto resp = NewCurlClient(quick())->Do(
      {"GET", "https://127.0.0.1:" + std::to_string(tls.port()) + "/", {}, std::nullopt});
  ASSERT_FALSE(resp) << "a self-signed certificate was accepted";
  // The text is checked as well, since a refused connection or a timeout would also give a failed
  // result without showing anything about trust.
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos) << resp.error().message();
}

// With the server's certificate trusted, only the name it was issued for is accepted.
TEST(CurlClient, RefusesACertificateForAnotherHostName) {
  ::testing::SelfSignedTlsServer tls;
  ASSERT_GT(tls.port(), 0) << "openssl s_server did not start";
  Options o = quick();
  // A self-signed certificate is its own issuer, so naming it as the trusted authority makes the
  // chain valid. What remains to be tested is the name.
  o.trustedCAFile = tls.cert();
  auto client = NewCurlClient(o);
  const std::string port = std::to_string(tls.port());
  auto trusted = client->Do({"GET", "https://127.0.0.1:" + port + "/", {}, std::nullopt});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->status, 200);

  // The certificate names 127.0.0.1 only; "localhost" reaches the same server under another name.
  auto otherName = client->Do({"GET", "https://localhost:" + port + "/", {}, std::nullopt});
  ASSERT_FALSE(otherName) << "a certificate for another host name was accepted";
  // This wording separates a wrong name from an untrusted chain, which the successful call just
  // before has already ruled out.
  EXPECT_NE(otherName.error().message().find("host name"), std::string::npos) << otherName.error().message();
}

// The length is announced before the content is read, so a source that turns out shorter or longer
// must fail the upload. A client that sent 15 of 20 bytes and only then looked for more would have
// left the server with a complete but truncated object.
TEST(CurlClient, UploadSendsExactlyTheDeclaredLength) {
  FaultHttpServer server([](const FaultRequest&) { return FaultReply::Status(204); });
  auto client = NewCurlClient(TransferOptions());
  const std::string content = "0123456789abcdefghij";
  const struct {
    const char* name;
    std::string source;
    int64_t declared;
    const char* wantError;  // nullptr: success
  } kCases[] = {
      {"exact", content, 20, nullptr},
      {"empty", "", 0, nullptr},
      {"shorter than declared", content, 25, "content shorter than declared size"},
      {"longer than declared", content, 15, "content longer than declared size"},
      {"longer than an empty declaration", content, 0, "content longer than declared size"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.Requests().size();
    auto resp = client->Upload(
        {"PUT", server.BaseURL() + "/put?sig=1", {{"Content-Type", "text/plain"}}, std::nullopt},
        stringSource(c.source), c.declared);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 204);
      const auto got = server.Requests().at(before);
      EXPECT_EQ(got.method, "PUT");
      EXPECT_EQ(got.body, c.source);
      EXPECT_EQ(got.Header("content-length"), std::to_string(c.declared));
      EXPECT_EQ(got.Header("content-type"), "text/plain");
      EXPECT_FALSE(got.Header("authorization"));
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), c.wantError);
      // The server never sees a complete request of the wrong length.
      for (size_t i = before; i < server.Requests().size(); ++i) {
        // The two checks together allow no recorded request that is a cut copy of the source. For
        // a declared length of 0 they cannot both hold, since a body of that length is itself the
        // cut copy, so there no request may arrive at all.
        EXPECT_EQ(server.Requests()[i].body.size(), static_cast<size_t>(c.declared));
        EXPECT_NE(server.Requests()[i].body, c.source.substr(0, static_cast<size_t>(c.declared)))
            << "a cut body";
      }
    }
  }
}

// Only the exact status asked for reaches the sink. A 206 is a success too, but its body is just a
// part of the object, so it is kept in the response like that of a 404.
TEST(CurlClient, DownloadStreamsOnlyTheAcceptedStatus) {
  const std::string big(3 << 20, 'z');  // beyond the in-memory cap: streaming is not capped
  const struct {
    int status;
    std::string body;
    bool streamed;
  } kCases[] = {{200, big, true}, {206, "part", false}, {404, "missing", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    FaultHttpServer server([&](const FaultRequest&) { return FaultReply::Status(c.status, c.body); });
    std::string sunk;
    int calls = 0;
    auto resp = NewCurlClient(TransferOptions())
                    ->Download({"GET", server.BaseURL() + "/obj", {}, std::nullopt}, 200,
                               [&](std::string_view chunk) {
                                 ++calls;
                                 sunk.append(chunk);
                                 return base::Status();
                               });
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    if (c.streamed) {
      EXPECT_EQ(sunk.size(), c.body.size());
      EXPECT_TRUE(resp->body.empty());
    } else {
      // Calls are counted, not just bytes, so that even a call with an empty chunk would be
      // noticed.
      EXPECT_EQ(calls, 0);
      EXPECT_EQ(resp->body, c.body);
    }
  }
}

// A refused download's answer is read into memory only up to the cap.
TEST(CurlClient, RefusedDownloadBodyIsCapped) {
  FaultHttpServer server(
      [](const FaultRequest&) { return FaultReply::Status(404, std::string(3 << 20, 'e')); });
  int calls = 0;
  auto resp =
      NewCurlClient(TransferOptions())
          ->Download({"GET", server.BaseURL() + "/obj", {}, std::nullopt}, 200, [&](std::string_view) {
            ++calls;
            return base::Status();
          });
  ASSERT_FALSE(resp) << "status " << resp->status << ", " << resp->body.size() << " bytes held";
  // Do would return the status with a bodyError here; Download reports the exceeded cap as its own
  // error. The figure also shows that the client's cap applies to transfers when the body is not
  // streamed.
  EXPECT_EQ(resp.error().message(), "response body exceeds 1048576 bytes");
  EXPECT_EQ(calls, 0);
}

// The body never ends and bytes keep coming, so neither its end nor the stall guard finishes the
// call; the sink's error must. It comes back with its text unchanged.
TEST(CurlClient, SinkErrorEndsTheDownload) {
  FaultHttpServer server([](const FaultRequest&) {
    FaultReply r;
    r.endless = true;
    return r;
  });
  size_t seen = 0;
  auto resp =
      NewCurlClient(TransferOptions())
          ->Download({"GET", server.BaseURL() + "/obj", {}, std::nullopt}, 200, [&](std::string_view chunk) {
            seen += chunk.size();
            // The sum runs across chunks, so the error comes at the first chunk that takes it past
            // 100000, whatever the chunk size.
            return seen > 100000 ? base::Status(base::Error("disk full")) : base::Status();
          });
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "disk full");
}

}  // namespace
}  // namespace http
