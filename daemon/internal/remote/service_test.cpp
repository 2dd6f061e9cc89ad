// The REST client and the event stream against a real nimbrel-server on loopback: transfers through
// pre-signed URLs, the change log, and changes pushed over ws:// and wss://.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "memory_secrets.h"
#include "remote/client.h"
#include "remote/websocket.h"
#include "server_launcher.h"

using namespace std::chrono_literals;

namespace remote {
namespace {

// Both ways into the service use this one account: the fixture registers it on the server it
// starts and signs in with it, and the TLS test registers it on a server of its own.
constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "correct horse battery";

// EVP_Digest sets size to 32 for SHA-256, so the result is 64 lowercase hex characters, the form
// the service's SHA256 fields are compared with. "%02x" keeps leading zeros: a byte of 10 becomes
// "0a".
std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  // Two hex digits and the terminating NUL.
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// The callable keeps a reference to content, so the string must outlive the transfer. The position
// sits behind a shared pointer, so copies of the callable go on from one common offset instead of
// each starting over.
http::ReadFn readFrom(const std::string& content) {
  auto offset = std::make_shared<std::size_t>(0);
  return [&content, offset](std::span<char> buffer) -> base::Result<std::size_t> {
    // With 10 bytes left and a 4-byte buffer, successive calls hand over 4, 4 and 2 bytes, then 0.
    std::size_t n = std::min(buffer.size(), content.size() - *offset);
    std::memcpy(buffer.data(), content.data() + *offset, n);
    *offset += n;
    return n;
  };
}

// Returns a copy of the first exact path match, so the result stays valid after the manifest is
// gone.
std::optional<protocol::ManifestFile> entry(const protocol::FullManifest& m, const std::string& path) {
  for (const auto& f : m.Files) {
    if (f.Path == path) return f;
  }
  return std::nullopt;
}

// Each test gets a fresh server, so cursors and files from one test cannot show up in another.
// Members are destroyed in reverse order: the client goes before the manager it holds a pointer
// to, and the server goes last.
class ServiceTest : public ::testing::Test {
 protected:
  void start(::testing::ServerProcess::Options options = {}) {
    auto server = ::testing::ServerProcess::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->AddUser(kEmail, kPassword));
  }

  void SetUp() override {
    start();
    // A failed ASSERT inside start() leaves only that function, so without this check SetUp would
    // go on to dereference a null server_.
    if (HasFatalFailure()) return;
    manager_ =
        std::make_unique<auth::Manager>(server_->baseUrl(), http::NewCurlClient(http::ServiceOptions()),
                                        std::make_unique<::testing::MemorySecrets>());
    auto user = manager_->Login(kEmail, kPassword);
    ASSERT_TRUE(user) << user.error().message();
    client_ = NewClient(manager_.get());
  }

  std::unique_ptr<::testing::ServerProcess> server_;
  std::unique_ptr<auth::Manager> manager_;
  std::unique_ptr<Client> client_;
};

TEST_F(ServiceTest, UploadsAndDownloadsThroughPresignedURLs) {
  std::string content;
  // Every line carries its number, so a piece that is lost, repeated or out of order changes the
  // content. The loop ends with the first line that brings the total to 300000 bytes or more.
  for (int i = 0; content.size() < 300000; ++i) content += "line " + std::to_string(i) + " of the report\n";
  const std::string sha = sha256Hex(content);
  const auto size = static_cast<int64_t>(content.size());

  ASSERT_TRUE(client_->EnsureFileRecord("/docs/report.txt", false, "text/plain"));
  ASSERT_TRUE(client_->EnsureFileRecord("/docs/report.txt", false, "text/plain"));  // exists: still fine
  // The URL is issued for this hash and size, so both are worked out before any byte is sent.
  auto uploadURL = client_->GetUploadURL("/docs/report.txt", "text/plain", sha, size);
  ASSERT_TRUE(uploadURL) << uploadURL.error().message();
  ASSERT_FALSE(uploadURL->empty());
  auto uploaded = client_->UploadFile(*uploadURL, readFrom(content), "text/plain", size);
  ASSERT_TRUE(uploaded) << uploaded.error().message();

  auto manifest = client_->GetFullManifest();
  ASSERT_TRUE(manifest) << manifest.error().message();
  auto file = entry(*manifest, "/docs/report.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->SHA256, sha);
  EXPECT_EQ(file->SizeBytes, size);
  EXPECT_FALSE(file->IsDirectory);
  EXPECT_FALSE(file->UpdatedAt.empty());

  auto downloadURL = client_->GetDownloadURL("/docs/report.txt");
  ASSERT_TRUE(downloadURL) << downloadURL.error().message();
  std::string got;
  auto downloaded = client_->DownloadFile(*downloadURL, [&](std::string_view chunk) -> base::Status {
    got += chunk;
    return {};
  });
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 300000 bytes each.
  EXPECT_TRUE(got == content);

  // The service refuses bytes that do not match the hash the URL was issued for; the refusal
  // carries its status and body, and names no signature.
  auto second = client_->GetUploadURL("/docs/report.txt", "text/plain", sha, size);
  ASSERT_TRUE(second);
  std::string tampered = content;
  // One byte changes and the length stays the same, so the refusal comes from the hash and not
  // from the size.
  tampered[0] = 'X';
  auto refused = client_->UploadFile(*second, readFrom(tampered), "text/plain", size);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("upload failed (HTTP 4")) << refused.error().message();
  // Everything from the '?' on is the query of the pre-signed URL. A URL without a query would
  // make substr throw.
  EXPECT_EQ(refused.error().message().find(second->substr(second->find('?'))), std::string::npos);
}

// A stop ends a slow transfer to and from the real service promptly. The content source and the
// sink hand over 16 KiB at a time and pause between pieces (a pause the stop cuts short), so either
// transfer alone would take over ten seconds.
TEST_F(ServiceTest, AStopEndsASlowTransferPromptly) {
  const std::string content(16 << 20, 'c');
  const std::string sha = sha256Hex(content);
  const auto size = static_cast<int64_t>(content.size());
  ASSERT_TRUE(client_->EnsureFileRecord("/big.bin", false, "application/octet-stream"));
  auto uploadURL = client_->GetUploadURL("/big.bin", "application/octet-stream", sha, size);
  ASSERT_TRUE(uploadURL) << uploadURL.error().message();
  // This complete upload gives the download pass something to fetch. The second URL is for the
  // upload that gets interrupted.
  ASSERT_TRUE(client_->UploadFile(*uploadURL, readFrom(content), "application/octet-stream", size));
  auto downloadURL = client_->GetDownloadURL("/big.bin");
  ASSERT_TRUE(downloadURL) << downloadURL.error().message();
  auto secondUpload = client_->GetUploadURL("/big.bin", "application/octet-stream", sha, size);
  ASSERT_TRUE(secondUpload) << secondUpload.error().message();

  // 16 MiB in pieces of 16384 bytes makes 1024 pieces; at 10 ms each the upload would need about
  // 10.24 seconds.
  constexpr std::size_t kPiece = 16 << 10;
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    base::StopSignal stop;
    auto started = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    auto slow = [&stop, started, once] {
      // Runs for every piece, but a promise may be set only once; a second set_value would throw.
      std::call_once(*once, [&] { started->set_value(); });
      (void)stop.WaitFor(std::chrono::milliseconds(10));
    };
    auto offset = std::make_shared<std::size_t>(0);
    // The future comes from std::async, so its destructor waits for the task. It is declared after
    // the signal, the offset and slow, which the task uses by reference, so a failed ASSERT below
    // still waits for the transfer before those are destroyed.
    auto result = std::async(std::launch::async, [&]() -> base::Status {
      if (upload) {
        return client_->UploadFile(
            *secondUpload,
            [&](std::span<char> buffer) -> base::Result<std::size_t> {
              slow();
              // The buffer may be larger than a piece; without the cap, fewer and larger reads
              // would shorten the transfer.
              const std::size_t n = std::min({buffer.size(), kPiece, content.size() - *offset});
              std::memcpy(buffer.data(), content.data() + *offset, n);
              *offset += n;
              return n;
            },
            "application/octet-stream", size, &stop);
      }
      return client_->DownloadFile(
          *downloadURL,
          [&](std::string_view) -> base::Status {
            slow();
            return {};
          },
          &stop);
    });
    // Waiting for the first piece makes sure the stop meets a transfer under way, not one that has
    // yet to begin.
    ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);
    const auto stoppedAt = std::chrono::steady_clock::now();
    stop.Stop();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 2s);
    auto got = result.get();
    ASSERT_FALSE(got) << "the transfer finished before the stop";
    // The code tells a stop apart from an ordinary network failure.
    EXPECT_TRUE(got.error().Is(base::ErrorCode::kCancelled)) << got.error().message();
  }
}

TEST_F(ServiceTest, FollowsTheChangeLog) {
  auto manifest = client_->GetFullManifest();
  ASSERT_TRUE(manifest) << manifest.error().message();
  // Taken before the edits, so the log read from here holds just the four that follow.
  const int64_t start = manifest->Cursor;

  ASSERT_TRUE(server_->PutFile(kEmail, "/notes.md", "hello"));
  ASSERT_TRUE(server_->MakeFolder(kEmail, "/photos"));
  ASSERT_TRUE(server_->MoveFile(kEmail, "/notes.md", "/notes-old.md"));
  ASSERT_TRUE(server_->RemoveFile(kEmail, "/notes-old.md"));

  auto changes = client_->GetIncrementalChanges(start);
  ASSERT_TRUE(changes) << changes.error().message();
  // Four operations give four entries: a move is logged once, not as a delete and a create. The
  // loop below indexes up to 3 and relies on this check.
  ASSERT_EQ(changes->Changes.size(), 4u);
  // The move row names the new path; the old one is checked through OldPath.
  const struct {
    const char* kind;
    const char* path;
    bool dir;
  } kWant[] = {{"create", "/notes.md", false},
               {"create", "/photos", true},
               {"move", "/notes-old.md", false},
               {"delete", "/notes-old.md", false}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& c = changes->Changes[i];
    EXPECT_EQ(c.ChangeType, kWant[i].kind);
    EXPECT_EQ(c.Path, kWant[i].path);
    EXPECT_EQ(c.IsDir, kWant[i].dir);
    // Sequence numbers must rise, but gaps between them are allowed.
    if (i > 0) {
      EXPECT_GT(c.Seq, changes->Changes[i - 1].Seq);
    }
  }
  EXPECT_EQ(changes->Changes[0].SHA256, sha256Hex("hello"));
  EXPECT_EQ(changes->Changes[0].SizeBytes, 5);
  EXPECT_EQ(changes->Changes[2].OldPath, "/notes.md");
  // The cursor is the last entry's sequence number, so asking again from it returns nothing and
  // leaves it where it is.
  EXPECT_EQ(changes->Cursor, changes->Changes.back().Seq);

  auto none = client_->GetIncrementalChanges(changes->Cursor);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Changes.empty());
  EXPECT_EQ(none->Cursor, changes->Cursor);
  ASSERT_TRUE(client_->UpdateCursor("0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c", changes->Cursor));

  ASSERT_TRUE(client_->DeleteFile("/photos"));
  auto deleted = client_->GetIncrementalChanges(changes->Cursor);
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->Changes.size(), 1u);
  EXPECT_EQ(deleted->Changes[0].ChangeType, "delete");
  EXPECT_EQ(deleted->Changes[0].Path, "/photos");
}

TEST_F(ServiceTest, EventStreamDeliversChangesBetweenHeartbeats) {
  WSOptions options;
  // At 20 ms, the 200 ms wait further down leaves room for about ten heartbeats.
  options.heartbeatInterval = 20ms;
  WSClient stream(
      server_->baseUrl(), [this] { return manager_->GetAccessToken(); }, options);
  ::testing::internal::CaptureStdout();
  auto connected = stream.Connect();
  ASSERT_TRUE(connected) << connected.error().message();

  ASSERT_TRUE(server_->PutFile(kEmail, "/live.txt", "live"));
  auto change = stream.Events().PopFor(10s);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->ChangeType, "create");
  EXPECT_EQ(change->Path, "/live.txt");
  EXPECT_EQ(change->SHA256, sha256Hex("live"));
  // Messages are handled one after another on the connection's I/O thread, so once the change has
  // been popped, a greeting received before it has already been printed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "WebSocket connected to sync events\n");

  // Heartbeats go out and the service's answers to them are passed over; the stream stays up.
  EXPECT_FALSE(stream.Events().PopFor(200ms));
  // IsConnected turns false once the read task has ended, so this also shows that no answer to a
  // heartbeat broke the reading.
  EXPECT_TRUE(stream.IsConnected());
  ASSERT_TRUE(server_->RemoveFile(kEmail, "/live.txt"));
  auto removal = stream.Events().PopFor(10s);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->ChangeType, "delete");
  EXPECT_GT(removal->Seq, change->Seq);

  // The first close of a connection reports success. The destructor closes again, gets an error
  // for the closed connection and ignores it.
  ASSERT_TRUE(stream.Close());
  EXPECT_FALSE(stream.IsConnected());

  // The token source itself succeeds, so Connect gets as far as the handshake and the refusal is
  // the server's.
  WSClient refused(server_->baseUrl(), [] { return base::Result<std::string>(std::string("not-a-token")); });
  auto status = refused.Connect();
  ASSERT_FALSE(status);
  // The text after the prefix is Beast's own wording for a declined upgrade.
  EXPECT_EQ(status.error().message(),
            "websocket dial: The WebSocket handshake was declined by the remote peer");
}

// wss:// against the service serving TLS with a throw-away certificate for 127.0.0.1.
TEST(SecureServiceTest, EventStreamOverTLS) {
  // The process id keeps test runs going on at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("nimbrel-remote-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // -nodes leaves the key without a passphrase. The address has to be in subjectAltName, because
  // the client checks an IP host against the certificate's IP entries and not against its common
  // name.
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key + " -out " +
      cert + " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ::testing::ServerProcess::Options options;
  options.extra_args = {"--tls-cert", cert, "--tls-key", key};
  auto started = ::testing::ServerProcess::Start(options);
  ASSERT_TRUE(started) << started.error().message();
  auto& server = **started;
  ASSERT_TRUE(server.AddUser(kEmail, kPassword));
  ASSERT_TRUE(server.baseUrl().starts_with("https://")) << server.baseUrl();

  // The daemon's HTTP client trusts only the system's authorities, so the token is fetched with the
  // curl tool told to trust the throw-away certificate.
  const std::string login =
      "curl -sS --cacert " + cert + " -H 'Content-Type: application/json' -d '{\"email\":\"" + kEmail +
      "\",\"password\":\"" + kPassword + "\"}' " + server.baseUrl() + "/api/v1/auth/login";
  std::string answer;
  if (FILE* p = ::popen(login.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) answer.append(buf, n);
    ::pclose(p);
  }
  // With exceptions turned off, empty or malformed output gives a discarded value; is_object() is
  // then false and the check below fails cleanly.
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  ASSERT_TRUE(parsed.is_object() && parsed.contains("accessToken")) << "login failed";
  const std::string token = parsed["accessToken"].get<std::string>();
  TokenSource source = [token] { return base::Result<std::string>(token); };

  // Default options trust just the system's authorities, so the self-signed certificate must fail
  // in the TLS handshake, before the token is sent.
  WSClient untrusting(server.baseUrl(), source);
  auto refused = untrusting.Connect();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("websocket dial: certificate verify failed"))
      << refused.error().message();

  WSOptions trusting;
  // The file is added to the default authorities; peer and host verification stay on, so this
  // connection passes the same checks that the one above failed.
  trusting.extraCAFileForTest = cert;
  WSClient stream(server.baseUrl(), source, trusting);
  auto connected = stream.Connect();
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_TRUE(server.PutFile(kEmail, "/secure.txt", "s"));
  auto change = stream.Events().PopFor(10s);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->Path, "/secure.txt");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace remote
