// The simulated service and network against the daemon's real REST client: the reference server's
// contract (conditional writes, the change log, the event stream) holds in memory, and the faults
// of the network happen as a device would meet them.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "crypto.h"
#include "scheduler.h"
#include "sim_account.h"
#include "sim_network.h"
#include "sim_service.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace sim {
namespace {

constexpr char kEmail[] = "ann@example.com";
constexpr char kDeviceA[] = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr char kDeviceB[] = "0b0b0b0b-0000-4000-8000-00000000000b";

http::ReadFn readFrom(std::string content) {
  auto data = std::make_shared<std::string>(std::move(content));
  auto offset = std::make_shared<size_t>(0);
  return [data, offset](std::span<char> buf) -> base::Result<size_t> {
    size_t n = std::min(buf.size(), data->size() - *offset);
    std::memcpy(buf.data(), data->data() + *offset, n);
    *offset += n;
    return n;
  };
}

class World : public ::testing::Test {
 protected:
  void SetUp() override { open(1); }

  void open(uint64_t seed) {
    a_.reset();
    b_.reset();
    net_.reset();
    service_.reset();
    dir_ = std::make_unique<TempDir>();
    sched_ = std::make_unique<Scheduler>(seed);
    clock_ = std::make_unique<SimClock>(*sched_);
    auto service = SimService::Open(dir_->path());
    ASSERT_TRUE(service) << service.error().message();
    service_ = std::move(*service);
    ASSERT_TRUE(service_->AddAccount(kEmail));
    net_ = std::make_unique<SimNetwork>(*sched_, *clock_, *service_);
    auto a = SignInDevice(*service_, *net_, "a", kEmail, kDeviceA);
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::make_unique<DeviceSignIn>(std::move(*a));
    auto b = SignInDevice(*service_, *net_, "b", kEmail, kDeviceB);
    ASSERT_TRUE(b) << b.error().message();
    b_ = std::make_unique<DeviceSignIn>(std::move(*b));
  }

  // Uploads `content` to `path` from `d` as the engine does: an upload URL naming the version it
  // replaces, then the PUT.
  base::Status upload(DeviceSignIn& d, const std::string& path, const std::string& content,
                      std::optional<std::string> base = std::nullopt) {
    std::string sha = server::Sha256Hex(content);
    std::optional<std::string_view> b;
    if (base) b = *base;
    auto url = d.client->GetUploadURL(path, "text/plain", sha, static_cast<int64_t>(content.size()), b);
    if (!url) return url.error();
    return d.client->UploadFile(*url, readFrom(content), "text/plain", static_cast<int64_t>(content.size()));
  }

  base::Result<std::string> download(DeviceSignIn& d, const std::string& path) {
    auto url = d.client->GetDownloadURL(path);
    if (!url) return url.error();
    std::string got;
    if (auto s = d.client->DownloadFile(*url,
                                        [&](std::string_view c) -> base::Status {
                                          got.append(c);
                                          return {};
                                        });
        !s) {
      return s.error();
    }
    return got;
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Scheduler> sched_;
  std::unique_ptr<SimClock> clock_;
  std::unique_ptr<SimService> service_;
  std::unique_ptr<SimNetwork> net_;
  std::unique_ptr<DeviceSignIn> a_, b_;
};

TEST_F(World, KeepsTheServiceContract) {
  auto stream = net_->NewEventStream("b", service_->UserId(kEmail));
  ASSERT_TRUE(stream->Connect());
  ASSERT_TRUE(upload(*a_, "/docs/a.txt", "one"));
  auto got = download(*b_, "/docs/a.txt");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "one");

  // A write that names a version the path no longer holds is refused, and changes nothing.
  ASSERT_TRUE(upload(*a_, "/docs/a.txt", "two", server::Sha256Hex("one")));
  auto stale = upload(*b_, "/docs/a.txt", "three", server::Sha256Hex("one"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), base::ErrorCode::kConflict) << stale.error().message();
  auto stale_delete = b_->client->DeleteFile("/docs/a.txt", server::Sha256Hex("one"));
  ASSERT_FALSE(stale_delete);
  EXPECT_EQ(stale_delete.error().code(), base::ErrorCode::kConflict);

  auto manifest = b_->client->GetFullManifest();
  ASSERT_TRUE(manifest) << manifest.error().message();
  bool found = false;
  for (const auto& f : manifest->Files) {
    if (f.Path == "/docs/a.txt") {
      found = true;
      EXPECT_EQ(f.SHA256, server::Sha256Hex("two"));
    }
  }
  EXPECT_TRUE(found);
  // The replaced version stays in the history.
  auto versions = b_->client->GetVersions("/docs/a.txt");
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_EQ(versions->Versions.size(), 2u);

  // The stream brought every change of the log, in order, matching the log read by the poll.
  sched_->RunUntilIdle();
  auto changes = b_->client->GetIncrementalChanges(0);
  ASSERT_TRUE(changes);
  std::vector<int64_t> streamed, logged;
  while (auto c = stream->Events().PopFor(0ms)) streamed.push_back(c->Seq);
  for (const auto& c : changes->Changes) logged.push_back(c.Seq);
  EXPECT_EQ(streamed, logged);
  EXPECT_GE(logged.size(), 2u);  // the file, its update
}

TEST_F(World, ALostAnswerLeavesTheWriteDone) {
  net_->faults.dropAnswer = 1;
  net_->faults.appliesTo = [](const http::Request& r) { return r.method == "PUT"; };
  auto s = upload(*a_, "/a.txt", "one", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), base::ErrorCode::kUnavailable) << s.error().message();
  net_->faults.dropAnswer = 0;
  EXPECT_EQ(net_->counts().droppedAnswers, 1u);
  // The content is there, and the device's retry of the same content, still naming "no file" as
  // its base, is taken as done.
  auto got = download(*b_, "/a.txt");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "one");
  EXPECT_TRUE(upload(*a_, "/a.txt", "one", ""));
}

TEST_F(World, CutAndLostExchangesNeverReadAsAnswers) {
  ASSERT_TRUE(upload(*a_, "/a.txt", std::string(50000, 'x')));
  net_->faults.cutBody = 1;
  auto manifest = a_->client->GetFullManifest();
  EXPECT_FALSE(manifest);
  auto got = download(*a_, "/a.txt");
  EXPECT_FALSE(got);
  EXPECT_FALSE(upload(*a_, "/b.txt", "short"));
  net_->faults.cutBody = 0;
  net_->faults.dropRequest = 1;
  EXPECT_FALSE(a_->client->GetFullManifest());
  net_->faults.dropRequest = 0;
  net_->faults.serverError = 1;
  auto refused = a_->client->GetFullManifest();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("HTTP 503"), std::string::npos) << refused.error().message();
  net_->faults.serverError = 0;
  // Nothing of the cut upload reached the service.
  auto d = b_->client->GetDownloadURL("/b.txt");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), base::ErrorCode::kNotFound);
}

TEST_F(World, AnOfflineDeviceReachesNothingAndItsStreamBreaks) {
  auto stream = net_->NewEventStream("a", service_->UserId(kEmail));
  ASSERT_TRUE(stream->Connect());
  net_->SetOffline("a", true);
  EXPECT_FALSE(stream->IsConnected());
  auto m = a_->client->GetFullManifest();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), base::ErrorCode::kUnavailable) << m.error().message();
  EXPECT_FALSE(stream->Connect());
  ASSERT_TRUE(upload(*b_, "/while-away.txt", "x"));
  net_->SetOffline("a", false);
  ASSERT_TRUE(stream->Connect());
  sched_->RunUntilIdle();
  // What happened while it was away is not pushed again: the device's catch-up fetch brings it.
  EXPECT_FALSE(stream->Events().PopFor(0ms).has_value());
  EXPECT_TRUE(a_->client->GetFullManifest());
}

// Two devices' requests overlap in simulated time: depending on the seed, either one's answer
// comes first, and one seed always gives the same order.
TEST_F(World, AnswersOfOverlappingRequestsArriveInEitherOrder) {
  auto race = [&](uint64_t seed) {
    open(seed);
    std::string order;
    net_->faults.maxDelay = 50ms;
    sched_->Post(sched_->NewActor(), "a", [&] {
      if (a_->client->GetFullManifest()) order += "a";
    });
    sched_->Post(sched_->NewActor(), "b", [&] {
      if (b_->client->GetFullManifest()) order += "b";
    });
    sched_->RunUntilIdle();
    return order;
  };
  std::set<std::string> seen;
  for (uint64_t seed = 1; seed <= 20 && seen.size() < 2; ++seed) {
    std::string first = race(seed);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(first, race(seed)) << "seed " << seed;
    seen.insert(first);
  }
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace sim
