/*
 * Exercises the store through its public calls against a real database file, with a new directory,
 * store and user for each test. Most checks write something, then compare the manifest and the
 * change log, rendered as short strings, with the exact sequence expected. That pins sequence
 * numbers and order as well as content, so adding a write to the start of a test shifts the
 * numbers expected later. The conditional-write tests run tables of cases, giving every case a
 * newly seeded user so that cases cannot affect one another.
 */
#include "sqlite_store.h"

#include <gtest/gtest.h>

#include "test_dir.h"

namespace server {
namespace {

// 64 characters, the length of a SHA-256 in hex. The tests rely only on these values being
// different from each other.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

class SqliteStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, so tests can use store_ and
  // user_ without checking them.
  void SetUp() override {
    auto s = SqliteStore::Open(dir_.path() + "/metadata.db");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
    auto u = store_->AddUser("ada@example.com", "ada", "hash");
    ASSERT_TRUE(u.has_value());
    user_ = u->id;
  }

  // Keeps the order in which the store returned the entries, so comparing with a vector checks the
  // order too.
  std::vector<std::string> manifestPaths() {
    std::vector<std::string> out;
    auto m = store_->FullManifest(user_);
    for (const auto& f : m->files) out.push_back(f.path);
    return out;
  }

  // Renders each entry as "seq type path", with the source path added for a move, e.g. "4 move /z
  // from /p". Entries numbered since or lower are left out, so a test can look at just the tail it
  // caused.
  std::vector<std::string> changeLog(std::int64_t since = 0) {
    std::vector<std::string> out;
    auto page = store_->ChangesSince(user_, since);
    for (const auto& c : page->changes) {
      out.push_back(std::to_string(c.seq) + " " + c.change_type + " " + c.path +
                    (c.old_path.empty() ? "" : " from " + c.old_path));
    }
    return out;
  }

  // Declared before store_ and so destroyed after it: the directory object outlives the store
  // whose file lies in it.
  TestDir dir_;
  std::unique_ptr<SqliteStore> store_;
  std::string user_;
};

TEST_F(SqliteStoreTest, UsersAreUniqueByEmailInAnyCase) {
  EXPECT_FALSE(store_->AddUser("ADA@example.com", "", "h").has_value());
  auto found = store_->FindUserByEmail("Ada@Example.com");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, user_);
  EXPECT_TRUE(store_->FindUserByEmail("bob@example.com").error().Is(base::ErrorCode::kNotFound));
}

TEST_F(SqliteStoreTest, RecordsContentAndTheChangeLog) {
  std::optional<Change> change;
  ASSERT_EQ(*store_->EnsureRecord(user_, "/docs", true, "", &change), EnsureOutcome::kCreated);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->seq, 1);
  // Cleared so that the check below sees only what the next call does. The value left from
  // creating /docs would otherwise make it fail.
  change.reset();
  // A file record without content stays out of the manifest and the log until its content arrives.
  ASSERT_EQ(*store_->EnsureRecord(user_, "/docs/a.txt", false, "text/plain", &change),
            EnsureOutcome::kCreated);
  EXPECT_FALSE(change.has_value());
  EXPECT_EQ(manifestPaths(), std::vector<std::string>{"/docs"});
  EXPECT_EQ(*store_->EnsureRecord(user_, "/docs/a.txt", false, "", nullptr), EnsureOutcome::kExists);

  // The first content turns the waiting record into a visible file, so the log calls this a
  // create, not an update.
  EXPECT_EQ(store_->CommitContent(user_, "/docs/a.txt", kShaA, 5, "", kAnyVersion)->outcome,
            CommitOutcome::kCommitted);
  // Equal content is recognised by its hash and adds no log entry, which is why the next commit
  // gets number 3.
  EXPECT_EQ(store_->CommitContent(user_, "/docs/a.txt", kShaA, 5, "", kAnyVersion)->outcome,
            CommitOutcome::kUnchanged);
  EXPECT_EQ(store_->CommitContent(user_, "/docs/a.txt", kShaB, 7, "", kAnyVersion)->outcome,
            CommitOutcome::kCommitted);
  auto f = store_->GetFile(user_, "/docs/a.txt");
  // Two layers: the outer value says the lookup worked, the inner one that a record exists at the
  // path.
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->sha256, kShaB);
  EXPECT_EQ((*f)->size_bytes, 7);
  EXPECT_EQ((*f)->mime_type, "text/plain");  // kept when a commit names none

  // Nothing can lie below a file. In the last case the direct parent /docs/a.txt/x does not exist
  // either, so looking at the parent alone would miss the file two levels up.
  const struct {
    std::string path;
    bool is_dir;
  } kBlocked[] = {{"/docs/a.txt/x", false}, {"/docs/a.txt/x", true}, {"/docs/a.txt/x/y", true}};
  for (const auto& c : kBlocked) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(*store_->EnsureRecord(user_, c.path, c.is_dir, "", nullptr), EnsureOutcome::kBlocked);
    EXPECT_EQ(store_->CommitContent(user_, c.path, kShaA, 1, "", kAnyVersion)->outcome,
              CommitOutcome::kBlocked);
  }
  // Content for a folder, or a file where entries lie below, is refused too.
  EXPECT_EQ(store_->CommitContent(user_, "/docs", kShaA, 1, "", kAnyVersion)->outcome,
            CommitOutcome::kBlocked);
  // Only /implicit/deep gets a record. The commit below must still find /implicit taken, because
  // an entry lies beneath it.
  ASSERT_EQ(*store_->EnsureRecord(user_, "/implicit/deep", true, "", nullptr), EnsureOutcome::kCreated);
  EXPECT_EQ(store_->CommitContent(user_, "/implicit", kShaA, 1, "", kAnyVersion)->outcome,
            CommitOutcome::kBlocked);

  // Of all the calls above just four left a trace: the folder, the first content, the changed
  // content and the deep folder. Waiting records, repeated content and blocked writes use up no
  // number.
  EXPECT_EQ(changeLog(), (std::vector<std::string>{"1 create /docs", "2 create /docs/a.txt",
                                                   "3 update /docs/a.txt", "4 create /implicit/deep"}));
  EXPECT_EQ(store_->FullManifest(user_)->cursor, 4);
  EXPECT_EQ(changeLog(3), std::vector<std::string>{"4 create /implicit/deep"});
  // A position beyond the end is answered with the real end of the log, 4, and not echoed back as
  // 99.
  EXPECT_EQ(store_->ChangesSince(user_, 99)->cursor, 4);
}

// Children must be logged before their parent, so that a reader applying the entries in order
// never meets a folder that still has logged contents.
TEST_F(SqliteStoreTest, DeletingAFolderLogsEachEntryDeepestFirst) {
  ASSERT_TRUE(store_->EnsureRecord(user_, "/d", true, "", nullptr).has_value());
  ASSERT_TRUE(store_->EnsureRecord(user_, "/d/sub", true, "", nullptr).has_value());
  ASSERT_TRUE(store_->CommitContent(user_, "/d/sub/x", kShaA, 1, "", kAnyVersion).has_value());
  ASSERT_TRUE(store_->CommitContent(user_, "/d/y", kShaA, 1, "", kAnyVersion).has_value());
  // Never logged, so it adds no number during setup and no delete entry later, yet it has to go
  // with its folder.
  ASSERT_TRUE(store_->EnsureRecord(user_, "/d/pending", false, "", nullptr).has_value());
  // This name and /dz begin with the text "/d" but are not inside the folder. They catch a match
  // on the bare prefix without the separating slash.
  ASSERT_TRUE(store_->CommitContent(user_, "/d-sibling", kShaA, 1, "", kAnyVersion).has_value());
  ASSERT_TRUE(store_->CommitContent(user_, "/dz", kShaA, 1, "", kAnyVersion).has_value());

  auto deleted = store_->DeletePath(user_, "/d", kAnyVersion);
  ASSERT_TRUE(deleted.has_value());
  // Setup used numbers 1 to 6, the waiting record having none. The order is descending by path,
  // which puts /d/sub/x before /d/sub and /d last.
  EXPECT_EQ(changeLog(6), (std::vector<std::string>{"7 delete /d/y", "8 delete /d/sub/x", "9 delete /d/sub",
                                                    "10 delete /d"}));
  EXPECT_EQ(manifestPaths(), (std::vector<std::string>{"/d-sibling", "/dz"}));
  EXPECT_FALSE(store_->GetFile(user_, "/d/pending")->has_value());
  // Deleting what is gone changes nothing.
  EXPECT_TRUE(store_->DeletePath(user_, "/d", kAnyVersion)->changes.empty());
}

// Each case on a store of its own: a committed file, a record waiting for content, a folder with a
// file, and a folder that exists only through what lies below it.
class ConditionalWriteTest : public SqliteStoreTest {
 protected:
  static constexpr const char* kFile = "/file";
  // A hash that no seeded file holds, for cases where the expected version must not match.
  const std::string kShaC = std::string(64, 'c');

  // Adds a user with the full set of entries and returns its id. The number goes into the email,
  // so it must not repeat within a test, or AddUser refuses the duplicate. Four of the five writes
  // are logged, since /pending has no content, and the user starts with its cursor at 4.
  std::string seededUser(int n) {
    auto u = store_->AddUser("u" + std::to_string(n) + "@example.com", "", "h");
    EXPECT_TRUE(u.has_value());
    EXPECT_TRUE(store_->CommitContent(u->id, kFile, kShaA, 1, "", kAnyVersion).has_value());
    EXPECT_TRUE(store_->EnsureRecord(u->id, "/pending", false, "", nullptr).has_value());
    EXPECT_TRUE(store_->EnsureRecord(u->id, "/dir", true, "", nullptr).has_value());
    EXPECT_TRUE(store_->CommitContent(u->id, "/dir/x", kShaA, 1, "", kAnyVersion).has_value());
    EXPECT_TRUE(store_->EnsureRecord(u->id, "/implicit/deep", true, "", nullptr).has_value());
    return u->id;
  }
  std::int64_t cursorOf(const std::string& user) { return store_->FullManifest(user)->cursor; }
};

// The table also fixes which answer wins when several apply: content already in place gives
// kUnchanged even if the expected hash is wrong, and a folder gives kBlocked even when a hash was
// expected there, not kConflict.
TEST_F(ConditionalWriteTest, ContentIsCommittedOnlyOverTheExpectedVersion) {
  const struct {
    std::string path, sha;
    ExpectedVersion base;
    CommitOutcome outcome;
  } kCases[] = {
      {kFile, kShaB, kShaA, CommitOutcome::kCommitted},
      {kFile, kShaB, kShaC, CommitOutcome::kConflict},
      {kFile, kShaB, "", CommitOutcome::kConflict},
      {kFile, kShaB, kAnyVersion, CommitOutcome::kCommitted},
      // The same content again is a retry whose answer was lost, whatever it expected.
      {kFile, kShaA, kShaC, CommitOutcome::kUnchanged},
      {kFile, kShaA, "", CommitOutcome::kUnchanged},
      {"/free", kShaB, "", CommitOutcome::kCommitted},
      {"/free", kShaB, kShaA, CommitOutcome::kConflict},  // expected a file that is gone
      {"/pending", kShaB, "", CommitOutcome::kCommitted},
      {"/pending", kShaB, kShaA, CommitOutcome::kConflict},
      {"/dir", kShaB, "", CommitOutcome::kBlocked},
      {"/dir", kShaB, kShaA, CommitOutcome::kBlocked},
  };
  // Counts up so that each case gets its own user; the store itself is shared by all cases.
  int n = 0;
  for (const auto& c : kCases) {
    // One letter is enough to tell the hashes apart in a failure message. The base is tested first
    // because it may hold no value.
    SCOPED_TRACE(c.path + " base " + (c.base ? c.base->substr(0, 1) : "none"));
    std::string user = seededUser(++n);
    // Read before the commit, so that a refused write can be compared with the state it found.
    auto before = store_->GetFile(user, c.path);
    std::int64_t cursor = cursorOf(user);
    auto r = store_->CommitContent(user, c.path, c.sha, 1, "", c.base);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->outcome, c.outcome);
    auto after = store_->GetFile(user, c.path);
    if (c.outcome == CommitOutcome::kCommitted) {
      EXPECT_EQ((*after)->sha256, c.sha);
      // A commit adds exactly one entry, taking the seeded cursor from 4 to 5.
      EXPECT_EQ(cursorOf(user), cursor + 1);
    } else {
      // Refused or unchanged: the record and the log are as they were.
      EXPECT_EQ(after->has_value(), before->has_value());
      // In the refused /free case there is no record before or after, so there is nothing to
      // dereference.
      if (after->has_value()) {
        EXPECT_EQ((*after)->sha256, (*before)->sha256);
      }
      EXPECT_EQ(cursorOf(user), cursor);
    }
  }
}

// A mismatch is reported by the conflict flag in a successful result, not as an error. The last
// column counts logged deletions: /dir gives 2, for itself and /dir/x, while /implicit gives 1,
// because only /implicit/deep has a record.
TEST_F(ConditionalWriteTest, APathIsDeletedOnlyWhileItHoldsTheExpectedVersion) {
  const struct {
    std::string path;
    ExpectedVersion base;
    bool conflict;
    std::size_t changes;
  } kCases[] = {
      {kFile, kShaA, false, 1},
      {kFile, kShaB, true, 0},
      {kFile, "", true, 0},
      {"/free", kShaA, false, 0},  // gone already: nothing to refuse
      {"/free", "", false, 0},
      {"/pending", kShaA, false, 0},  // no device has seen it: gone as far as devices know
      {"/dir", kShaA, true, 0},
      {"/dir", "", false, 2},
      {"/implicit", kShaA, true, 0},
      {"/implicit", kAnyVersion, false, 1},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + " base " + (c.base ? c.base->substr(0, 1) : "none"));
    // Starts at 101 and ends at 110 for the ten cases, clear of the 200 used after the loop.
    std::string user = seededUser(100 + ++n);
    auto before = store_->FullManifest(user);
    auto r = store_->DeletePath(user, c.path, c.base);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->conflict, c.conflict);
    EXPECT_EQ(r->changes.size(), c.changes);
    // Branches on the changes and not on the conflict flag, because /free and /pending give no
    // changes without being conflicts.
    if (r->changes.empty()) {
      auto after = store_->FullManifest(user);
      EXPECT_EQ(after->cursor, before->cursor);
      EXPECT_EQ(after->files.size(), before->files.size());
    } else {
      EXPECT_FALSE(store_->GetFile(user, c.path)->has_value());
    }
  }
  // A record waiting for its content stays when a device deletes a file it expected there.
  std::string user = seededUser(200);
  // Needs a check of its own: the manifest leaves out records without content, so the comparison
  // in the loop could not show whether this one was lost.
  ASSERT_FALSE(store_->DeletePath(user, "/pending", kShaA)->conflict);
  EXPECT_TRUE(store_->GetFile(user, "/pending")->has_value());
}

TEST_F(SqliteStoreTest, MovingAFolderMovesItsEntriesWithOneChange) {
  ASSERT_TRUE(store_->CommitContent(user_, "/p/q.txt", kShaA, 1, "", kAnyVersion).has_value());
  ASSERT_TRUE(store_->CommitContent(user_, "/p/r/s.txt", kShaB, 2, "", kAnyVersion).has_value());
  // Shares its first letters with /p but lies outside it, so it must stay where it is when /p
  // moves.
  ASSERT_TRUE(store_->CommitContent(user_, "/pp", kShaA, 1, "", kAnyVersion).has_value());
  auto moved = store_->MovePath(user_, "/p", "/z");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  // No record was ever made for /p; it counts as a folder because entries lie below it.
  EXPECT_TRUE(moved->is_directory);
  // One entry stands for both files, so whoever reads the log has to carry the rename over to
  // everything below /p.
  EXPECT_EQ(changeLog(3), std::vector<std::string>{"4 move /z from /p"});
  EXPECT_EQ(manifestPaths(), (std::vector<std::string>{"/pp", "/z/q.txt", "/z/r/s.txt"}));

  // The target folder /z likewise exists only through its contents, and that is enough for a file
  // to be moved into it.
  auto file = store_->MovePath(user_, "/pp", "/z/pp");
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->is_directory);
  EXPECT_EQ(file->sha256, kShaA);

  // In order: a folder into itself, a path onto itself, a target that is taken, a target below a
  // file, and a source that does not exist.
  const struct {
    std::string from, to;
  } kRefused[] = {{"/z", "/z/inside"},
                  {"/z", "/z"},
                  {"/z/q.txt", "/z/r/s.txt"},
                  {"/z/r", "/z/q.txt/r"},
                  {"/missing", "/elsewhere"}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_FALSE(store_->MovePath(user_, c.from, c.to).has_value());
  }
  EXPECT_TRUE(store_->MovePath(user_, "/missing", "/x").error().Is(base::ErrorCode::kNotFound));
  // Three commits and two moves make 5, so the refused moves left nothing in the log.
  EXPECT_EQ(store_->FullManifest(user_)->cursor, 5);
}

// Two numberings are at work: seq counts from 1 within one user's log, while id orders the changes
// of all users together.
TEST_F(SqliteStoreTest, EachUserHasAGaplessLogOfItsOwn) {
  auto bob = store_->AddUser("bob@example.com", "", "h");
  ASSERT_TRUE(bob.has_value());
  ASSERT_TRUE(store_->CommitContent(user_, "/a", kShaA, 1, "", kAnyVersion).has_value());
  ASSERT_TRUE(store_->CommitContent(bob->id, "/b", kShaA, 1, "", kAnyVersion).has_value());
  // Bob's commit came in between, yet this one must get seq 2 and not 3.
  ASSERT_TRUE(store_->CommitContent(user_, "/c", kShaA, 1, "", kAnyVersion).has_value());
  EXPECT_EQ(changeLog(), (std::vector<std::string>{"1 create /a", "2 create /c"}));
  EXPECT_EQ(store_->ChangesSince(bob->id, 0)->changes.at(0).seq, 1);
  EXPECT_TRUE(store_->FullManifest(bob->id)->files.size() == 1);
  // The feed reads every user's changes in the order they happened.
  auto all = store_->ChangesAfterId(0, 10);
  // Fatal on purpose, since the lines below index into the result.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].user_id, bob->id);
  EXPECT_EQ(*store_->LastChangeId(), (*all)[2].id);
}

TEST_F(SqliteStoreTest, SessionsRotateExpireAndEnd) {
  // Times far in the future: creating a session clears tokens that have expired by the real clock.
  constexpr std::int64_t T = 4'000'000'000;
  // The two tokens have separate lifetimes. The store is handed the hashes as plain text, so short
  // names serve as well as real digests here.
  ASSERT_TRUE(store_->CreateSession(user_, "acc1", T + 1000, "ref1", T + 5000).has_value());
  EXPECT_EQ(*store_->UserForAccess("acc1", T + 999), user_);
  // The expiry moment itself is already too late: T + 999 is accepted and T + 1000 is not.
  EXPECT_TRUE(store_->UserForAccess("acc1", T + 1000).error().Is(base::ErrorCode::kUnauthorized));
  EXPECT_TRUE(store_->UserForAccess("other", T).error().Is(base::ErrorCode::kUnauthorized));

  EXPECT_EQ(*store_->RotateRefresh("ref1", T + 100, "acc2", T + 2000, "ref2", T + 6000), user_);
  // ref1 would have lasted until T + 5000, so this refusal comes from its earlier use and not from
  // its age.
  EXPECT_FALSE(
      store_->RotateRefresh("ref1", T + 100, "acc3", T + 2000, "ref3", T + 6000).has_value());  // used up
  // Refresh tokens follow the same rule at the boundary: ref2 expires at T + 6000 and is refused
  // at exactly that time.
  EXPECT_FALSE(
      store_->RotateRefresh("ref2", T + 6000, "acc3", T + 2000, "ref3", T + 7000).has_value());  // expired
  EXPECT_EQ(*store_->UserForAccess("acc2", T + 100), user_);
  EXPECT_EQ(*store_->UserForAccess("acc1", T + 100), user_);  // earlier access tokens live out their time

  ASSERT_TRUE(store_->CreateSession(user_, "other-device", T + 1000, "other-ref", T + 5000).has_value());
  // Ending the session through its older access token also ends acc2 and ref2, which came from
  // rotating it. At T + 100 none of them had expired, so time does not explain the refusals below.
  ASSERT_TRUE(store_->RevokeSessionOfAccess("acc1").has_value());
  EXPECT_FALSE(store_->UserForAccess("acc1", T + 100).has_value());
  EXPECT_FALSE(store_->UserForAccess("acc2", T + 100).has_value());
  EXPECT_FALSE(store_->RotateRefresh("ref2", T + 100, "a", T + 2000, "r", T + 6000).has_value());
  EXPECT_TRUE(store_->UserForAccess("other-device", T + 100).has_value());  // another sign-in stays

  ASSERT_TRUE(store_->SetPassword(user_, "new").has_value());
  // This token was good until T + 1000; changing the password is what ended it.
  EXPECT_FALSE(store_->UserForAccess("other-device", T + 100).has_value());
}

TEST_F(SqliteStoreTest, ASecondConnectionSeesAndMakesChanges) {
  // The administrative commands open the same file from another process while the service runs.
  auto other = SqliteStore::Open(dir_.path() + "/metadata.db");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->CommitContent(user_, "/from-admin", kShaA, 1, "", kAnyVersion).has_value());
  // The other connection has just written number 1. This store must continue with 2, so the next
  // number has to come from the database and not from a count kept in memory.
  ASSERT_TRUE(store_->CommitContent(user_, "/from-service", kShaB, 1, "", kAnyVersion).has_value());
  EXPECT_EQ(changeLog(), (std::vector<std::string>{"1 create /from-admin", "2 create /from-service"}));
}

}  // namespace
}  // namespace server
