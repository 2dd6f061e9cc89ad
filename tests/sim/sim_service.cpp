/*
 * Answers simulated requests by running the server's own logic in memory over stores in one
 * folder. Handle turns a request into the server's form, passes uploads through a temporary file,
 * and loads answers that name a file or object into the body. It then calls publish, which reads
 * the change log from last_change_ on and hands each new change to the listener. An account must
 * be added before SignIn or UserId can find it.
 */
#include "sim_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "crypto.h"
#include "upload_file.h"
#include "wire.h"

namespace sim {

namespace {

http::Response toResponse(const server::HttpResponse& r) {
  http::Response out;
  out.status = r.status;
  out.body = r.body;
  // Must stay the first header: Handle writes the content type of a file or object to headers[0].
  out.headers.emplace_back("content-type", r.content_type);
  if (r.retry_after_seconds > 0)
    out.headers.emplace_back("retry-after", std::to_string(r.retry_after_seconds));
  return out;
}

std::string headerOf(const http::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    // Lengths are compared first, since std::equal reads as many characters of name as k has. The
    // first match wins, and a missing header gives an empty string.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return "";
}

base::Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error("open object", base::ErrorCode::kNotFound);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return base::Error("read object");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<SimService>> SimService::Open(const std::string& dir) {
  std::unique_ptr<SimService> s(new SimService());
  s->dir_ = dir;
  auto store = server::SqliteStore::Open(dir + "/metadata.db");
  if (!store) return store.error().Wrap("open metadata store");
  s->store_ = std::move(*store);
  auto blobs = server::FolderBlobStore::Open(dir + "/blobs");
  if (!blobs) return blobs.error().Wrap("open blob store");
  s->blobs_ = std::move(*blobs);
  s->feed_ = std::make_unique<server::ChangeFeed>(*s->store_);
  server::ServiceOptions opts;
  opts.public_url = kServiceURL;
  opts.login_threads = 0;  // no thread: nothing signs in through the service here
  // Static, so the costly password hash is made once per process and not at each Open.
  static const std::string kUnknownUserHash = server::HashPassword(server::NewToken()).value();
  opts.unknown_user_hash = kUnknownUserHash;
  s->service_ = std::make_unique<server::Service>(*s->store_, *s->blobs_, *s->feed_, "sim-signing-key", opts);
  // Starts after what the store already holds, so only later changes are published.
  auto last = s->store_->LastChangeId();
  if (!last) return last.error();
  s->last_change_ = *last;
  return s;
}

SimService::~SimService() = default;

base::Result<protocol::Tokens> SimService::AddAccount(const std::string& email) {
  auto user = store_->AddUser(email, email.substr(0, email.find('@')), "no-password");
  if (!user) return user.error().Wrap("add user");
  // Recorded before SignIn, whose lookup throws for an e-mail not in the map.
  users_[email] = user->id;
  return SignIn(email);
}

base::Result<protocol::Tokens> SimService::SignIn(const std::string& email) {
  protocol::Tokens t{server::NewToken(), server::NewToken()};
  const std::int64_t far = std::int64_t{1} << 40;  // the world never sees a token expire
  // The store is given only hashes of the two tokens; the plain ones go to the caller alone.
  if (auto s = store_->CreateSession(users_.at(email), server::Sha256Hex(t.AccessToken), far,
                                     server::Sha256Hex(t.RefreshToken), far);
      !s) {
    return s.error().Wrap("create session");
  }
  return t;
}

base::Result<std::string> SimService::Object(const std::string& sha256) {
  auto path = blobs_->LocalPath(sha256);
  if (path) return readWhole(*path);
  // Only a missing blob leads on to the metadata store; another failure is returned as it is. If
  // no content is kept there either, the first kNotFound goes back.
  if (!path.error().Is(base::ErrorCode::kNotFound)) return path.error();
  // A small content is kept in the metadata store.
  auto kept = store_->InlineContent(sha256);
  if (!kept) return kept.error();
  if (!*kept) return path.error();
  return std::move(**kept);
}

http::Response SimService::Handle(const http::Request& request) {
  std::string_view url = request.url;
  std::string_view base = kServiceURL;
  if (!url.starts_with(base)) return toResponse({502, server::wire::ErrorBody("unknown host")});
  std::string target(url.substr(base.size()));
  if (target.empty() || target[0] != '/') target = "/" + target;

  server::HttpResponse answer;
  if (server::Service::IsUpload(request.method, target)) {
    const std::string& body = request.body.value_or("");
    server::HttpResponse refusal;
    // The ticket comes before any file is written; a refused upload gets the server's own answer.
    auto ticket = service_->CheckUpload(target, static_cast<std::int64_t>(body.size()), refusal);
    if (!ticket) return toResponse(refusal);
    auto file = server::UploadFile::Create(blobs_->NewTempPath());
    if (!file) return toResponse({500, server::wire::ErrorBody("internal error")});
    if (auto s = (*file)->Append(body.data(), body.size()); !s) {
      return toResponse({500, server::wire::ErrorBody("internal error")});
    }
    auto sha = (*file)->Finish();
    if (!sha) return toResponse({500, server::wire::ErrorBody("internal error")});
    answer = service_->FinishUpload(*ticket, (*file)->path(), *sha);
  } else if (server::Service::IsLogin(request.method, target)) {
    answer = {503, server::wire::ErrorBody("sign-in is not simulated")};
  } else {
    server::HttpRequest r;
    r.method = request.method;
    r.target = target;
    r.authorization = headerOf(request, "Authorization");
    r.host = "sim.service";
    r.body = request.body.value_or("");
    r.device_id = headerOf(request, "X-Device-Id");
    answer = service_->Handle(r);
  }
  http::Response out = toResponse(answer);
  if (!answer.file_path.empty()) {
    auto bytes = readWhole(answer.file_path);
    if (!bytes) return toResponse({500, server::wire::ErrorBody("internal error")});
    out.body = std::move(*bytes);
    out.headers[0].second = answer.content_type;
  } else if (answer.object) {
    out.body = *answer.object;
    out.headers[0].second = answer.content_type;
  }
  // Runs before the answer goes back, so a device's event stream can bring it a change before the
  // request that made it returns.
  publish();
  return out;
}

void SimService::publish() {
  while (true) {
    auto batch = store_->ChangesAfterId(last_change_, 500);
    // 1200 new changes take four reads: 500, 500, 200 and an empty one. A failed read also ends
    // the loop and leaves last_change_ in place, so the next call continues from there.
    if (!batch || batch->empty()) return;
    for (const auto& c : *batch) {
      // Advances even with no listener set, so changes passed over meanwhile are not handed to one
      // added later.
      last_change_ = c.id;
      last_seq_[c.user_id] = c.seq;
      if (listener_) listener_(c, server::wire::FileChangeEvent(c));
    }
  }
}

}  // namespace sim
