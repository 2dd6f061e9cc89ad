// What the command line prints of text that came from outside.

#include <gtest/gtest.h>

#include <set>

#include "nimbrel_sync.h"

namespace nimbrel {
namespace {

// Checks the client's text handling without a socket or a running daemon: arguments go in and
// request parameters come out, or a filled result struct goes in and the printed text comes out.
// Most tests walk a table of cases, and in the parser tables a wanted string that starts with "!"
// stands for an error whose message begins with the rest. The parsers that take paths share the
// invented disk of adaContext, so results do not depend on the machine. Parsed parameters are
// mostly compared as the JSON that a request would carry.
TEST(Printable, KeepsPrintableTextAndEscapesEverythingElse) {
  const struct {
    std::string_view in, out;
  } kCases[] = {
      {"", ""},
      {"ada@example.org", "ada@example.org"},
      {"~/Nimbrel/Ünïcödé 文件 \u2713 \U0001F600", "~/Nimbrel/Ünïcödé 文件 \u2713 \U0001F600"},
      {"back\\slash \"quotes\"", "back\\slash \"quotes\""},
      // Terminal control: escape sequences, bell, backspace, delete.
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"ok\b\b\x7f", "ok\\x08\\x08\\x7f"},
      {std::string_view("nul\0byte", 8), "nul\\x00byte"},
      // Lines that would look like the client's own output.
      {"refused\n   User:      mallory\r\t", "refused\\n   User:      mallory\\r\\t"},
      // C1 controls (CSI as one character), bidirectional overrides and line separators.
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"evil\u202Egpj.exe", "evil\\u202egpj.exe"},
      {"a\u2066b\u2069c\u200Fd\u061Ce", "a\\u2066b\\u2069c\\u200fd\\u061ce"},
      {"one\u2028two", "one\\u2028two"},
      // Bytes that are not UTF-8: lone, cut short, overlong, surrogate, past U+10FFFF.
      {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
      {"cut \xe6\x96", "cut \\xe6\\x96"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  for (const auto& c : kCases) {
    // A failing case is named by its escaped form, which keeps raw control characters out of the
    // trace.
    SCOPED_TRACE(std::string(c.out));
    EXPECT_EQ(Printable(c.in), c.out);
  }
}

// The sync folder /home/ada/Nimbrel, reached through the link /home/ada/Sync as /data/Nimbrel;
// the user stands in its docs folder. On disk exist /home, /tmp and /etc.
PathContext adaContext() {
  // The two functions below stand in for the file system, so the cases need no real folders or
  // links.
  PathContext ctx;
  ctx.syncFolder = "/home/ada/Nimbrel";
  ctx.resolvedFolder = "/data/Nimbrel";
  ctx.cwd = "/data/Nimbrel/docs";
  // /docs, /Vault and /a.txt are not in this set, and the tables expect absolute paths under such
  // names to be read as relative to the sync folder. /etc/passwd and /tmp, whose top folders are
  // in it, are expected to be refused. Adding an entry here can therefore change what a case
  // means.
  ctx.exists = [](const std::string& p) {
    return std::set<std::string>{"/home", "/tmp", "/etc", "/data"}.contains(p);
  };
  // Swaps the link for its target: /home/ada/Sync/docs/a.txt becomes /data/Nimbrel/docs/a.txt.
  // Other paths come back unchanged, /home/ada/Nimbrel among them.
  ctx.resolve = [](const std::string& p) {
    const std::string link = "/home/ada/Sync";
    return p.starts_with(link) ? "/data/Nimbrel" + p.substr(link.size()) : p;
  };
  return ctx;
}

// Relative arguments start from the current folder: ../photos/x.jpg from /data/Nimbrel/docs is
// /data/Nimbrel/photos/x.jpg, which is /photos/x.jpg in the sync folder, while ../../a.txt climbs
// out to /data/a.txt. The Nimbrel2 case makes sure that a sibling folder sharing the same leading
// letters does not count as inside.
TEST(MapSyncPath, TurnsWhatTheUserTypesIntoAPathInTheSyncFolder) {
  const struct {
    std::string arg;
    // True where the command accepts a folder. It decides the case of "/", which is a valid answer
    // with true and an error with false.
    bool folder;
    std::string want;  // the path, or the start of the error after "!"
  } kCases[] = {
      // Relative to the sync folder, as the service names it.
      {"/docs/a.txt", false, "/docs/a.txt"},
      {"/docs/", true, "/docs"},
      {"/", true, "/"},
      {"/", false, "!/ is the sync folder itself"},
      // On disk, inside the folder: as set, resolved, through a link, or from the current folder.
      {"/home/ada/Nimbrel/docs/a.txt", false, "/docs/a.txt"},
      {"/home/ada/Nimbrel/docs/gone.txt", false, "/docs/gone.txt"},  // deleted files need not exist
      {"/home/ada/Nimbrel/", true, "/"},
      {"/data/Nimbrel/docs/a.txt", false, "/docs/a.txt"},
      {"/home/ada/Sync/docs/a.txt", false, "/docs/a.txt"},
      {"a.txt", false, "/docs/a.txt"},
      {"./a.txt", false, "/docs/a.txt"},
      {"../photos/x.jpg", false, "/photos/x.jpg"},
      {".", true, "/docs"},
      {"..", true, "/"},
      {"/home/ada/Nimbrel/docs/../a.txt", false, "/a.txt"},
      // Outside the folder: refused with the folder named.
      {"../../a.txt", false, "!../../a.txt is not inside the sync folder /home/ada/Nimbrel"},
      {"/home/ada/Nimbrel2/a.txt", false, "!/home/ada/Nimbrel2/a.txt is not inside the sync folder"},
      {"/etc/passwd", false, "!/etc/passwd is not inside the sync folder"},
      {"/tmp", true, "!/tmp is not inside the sync folder"},
      // What can never be a synced path.
      {"", false, "!empty path"},
      {"/docs/../../etc", false, "!/docs/../../etc is not inside the sync folder"},
      {"/docs/./a.txt", false, "/docs/a.txt"},
      {std::string("/a\0b", 4), false, "!a path must not hold a NUL byte"},
  };
  const PathContext ctx = adaContext();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg);
    auto got = MapSyncPath(c.arg, ctx, c.folder);
    if (c.want.starts_with("!")) {
      // The streamed *got is evaluated only when the assertion fails, which is when a value is
      // there to read. The success branch reads error() under the same condition.
      ASSERT_FALSE(got) << *got;
      // Only the start is compared, so a case may leave out the rest of a long message.
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(1))) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Durations are sent in seconds: 2h is 7200, 10m is 600 and 3d is 3 * 86400 = 259200. Naming the
// sync folder itself for trash gives the same empty parameters as naming no folder. After "--" a
// name that starts with a dash is a path and not an option.
TEST(ParseHistoryCommand, ReadsEachFormAndRefusesMistakes) {
  using protocol::HistoryParams;
  using protocol::RestoreParams;
  using protocol::TrashParams;
  // The refusals cover both single values and combinations: a number without a unit, zero,
  // negative and overflowing durations, version 0, and options that are valid only for another
  // command or together with --deleted.
  const struct {
    std::string cmd;
    std::vector<std::string> args;
    std::string want;  // the request line's params, or the error after "!"
  } kCases[] = {
      {"history", {"/docs/a.txt"}, R"({"path":"/docs/a.txt"})"},
      {"history", {"./a.txt"}, R"({"path":"/docs/a.txt"})"},
      {"trash", {}, "{}"},
      {"trash", {"--since", "2h"}, R"({"sinceSeconds":7200})"},
      {"trash", {"--since=90s", "/docs"}, R"({"folder":"/docs","sinceSeconds":90})"},
      {"trash", {"/home/ada/Nimbrel"}, "{}"},
      {"restore", {"/docs/a.txt"}, R"({"path":"/docs/a.txt"})"},
      {"restore", {"/docs/a.txt", "--version", "3"}, R"({"path":"/docs/a.txt","version":3})"},
      {"restore", {"--version=1", "a.txt"}, R"({"path":"/docs/a.txt","version":1})"},
      {"restore", {"--deleted", "--since", "10m"}, R"({"deleted":true,"sinceSeconds":600})"},
      {"restore",
       {"--deleted", "--since", "3d", "."},
       R"({"deleted":true,"folder":"/docs","sinceSeconds":259200})"},
      {"restore", {"--", "-odd name.txt"}, R"({"path":"/docs/-odd name.txt"})"},
      {"history", {}, "!history needs a PATH"},
      {"history", {"/a", "/b"}, "!too many arguments: /b"},
      {"history", {"--since", "1h", "/a"}, "!unknown option --since"},
      {"trash", {"--since"}, "!--since needs a value"},
      {"trash", {"--since", "10"}, "!invalid duration \"10\""},
      {"trash", {"--since", "0m"}, "!duration \"0m\" must be more than zero"},
      {"trash", {"--since", "-5m"}, "!invalid duration \"-5m\""},
      {"trash", {"--since", "99999999999999999999d"}, "!duration \"99999999999999999999d\" is too long"},
      {"trash", {"--version", "2"}, "!unknown option --version"},
      {"restore", {}, "!restore needs a PATH"},
      {"restore", {"--deleted"}, "!restore --deleted needs --since DURATION"},
      {"restore", {"--deleted", "--since", "1h", "--version", "2"}, "!--version restores one path"},
      {"restore", {"/a.txt", "--since", "1h"}, "!--since goes with --deleted"},
      {"restore", {"/a.txt", "--version", "0"}, "!invalid version \"0\""},
      {"restore", {"/a.txt", "--version", "two"}, "!invalid version \"two\""},
      {"restore", {"/a.txt", "--version", "99999999999999999"}, "!invalid version"},
      {"restore", {"/etc/passwd"}, "!/etc/passwd is not inside the sync folder /home/ada/Nimbrel"},
      {"restore", {"-f", "/a.txt"}, "!unknown option -f"},
  };
  const PathContext ctx = adaContext();
  for (const auto& c : kCases) {
    // The argument list may be empty, as for plain trash, so the first element is read only after
    // a check.
    SCOPED_TRACE(c.cmd + " " + (c.args.empty() ? "" : c.args[0]));
    auto got = ParseHistoryCommand(c.cmd, c.args, ctx);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(1))) << got.error().message();
      // A refused command has no parameters, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // The command word doubles as the request's method name, so the test goes through the same
    // encoding step that sendIPCRequest uses.
    auto req = protocol::MakeRequest(c.cmd, *got, 1);
    // The comparison is of text, so key order counts: deleted, folder, sinceSeconds. A new
    // parameter must be placed in the wanted strings where dump puts it.
    EXPECT_EQ(req.params.value_or(protocol::RequestJson()).dump(), c.want);
  }
}

// --keep may stand before or after the path. An unknown choice has its own message, while a
// missing or repeated --keep or a second path gives the usage line.
TEST(ParseResolveCommand, ReadsThePathAndTheVersionToKeep) {
  const struct {
    std::vector<std::string> args;
    std::string want;  // the params as sent, or "!" and the start of the error
  } kCases[] = {
      {{"report.conflict-2026-12-15T05-40-00.pdf", "--keep", "mine"},
       R"({"keep":"mine","path":"/docs/report.conflict-2026-12-15T05-40-00.pdf"})"},
      {{"--keep", "both", "/a.txt"}, R"({"keep":"both","path":"/a.txt"})"},
      {{"/a.txt", "--keep", "yours"}, "!--keep takes mine, theirs or both"},
      {{"/a.txt"}, "!usage: nimbrel-sync resolve PATH --keep mine|theirs|both"},
      {{"/a.txt", "--keep"}, "!usage:"},
      {{"/a.txt", "/b.txt", "--keep", "mine"}, "!usage:"},
      {{"/a.txt", "--keep", "mine", "--keep", "theirs"}, "!usage:"},
      {{"/etc/passwd", "--keep", "mine"}, "!/etc/passwd is not inside the sync folder"},
  };
  const PathContext ctx = adaContext();
  for (const auto& c : kCases) {
    // Reads the first argument unchecked, so each case in this table needs at least one.
    SCOPED_TRACE(c.args[0]);
    auto got = ParseResolveCommand(c.args, ctx);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(1))) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // params is dereferenced without a check because each accepted case carries a path and a
    // choice.
    EXPECT_EQ(protocol::MakeRequest("resolve", *got, 1).params->dump(), c.want);
  }
}

// The copy and its original are both printed, and the text depends on whether the original still
// exists and on what resolve reports it did.
TEST(ConflictsOutput, ListsEachCopyWithItsFileAndSaysWhatResolveDid) {
  EXPECT_EQ(FormatConflicts({}), "No conflict copies\n");
  // The time "nonsense" is expected back as it stands, which keeps the wanted text free of clocks
  // and time zones. The last value of an entry tells whether the original is there: false gives
  // "(not there)". The second name holds a line feed, which must come out as \n and not break the
  // list.
  const protocol::ConflictsResult two{
      .total = 2,
      .entries = {{"/docs/report.conflict-2026-12-15T05-40-00.pdf", "/docs/report.pdf", "nonsense", true},
                  {"/a\nb.conflict-2026-12-15T05-40-00", "/a\nb", "nonsense", false}}};
  EXPECT_EQ(FormatConflicts(two),
            "2 conflict copies:\n"
            "  /docs/report.conflict-2026-12-15T05-40-00.pdf\n"
            "      of /docs/report.pdf, made nonsense\n"
            "  /a\\nb.conflict-2026-12-15T05-40-00\n"
            "      of /a\\nb (not there), made nonsense\n"
            "Settle one with: nimbrel-sync resolve PATH --keep mine|theirs|both\n");
  // With "both" nothing was removed or replaced, so the line only says that the two files stay
  // side by side.
  EXPECT_EQ(FormatResolve({.path = "/r.conflict-x.pdf", .original = "/r.pdf", .kept = "both"}),
            "\u2713 Kept both: /r.conflict-x.pdf stays beside /r.pdf\n");
  // Here the copy's version took the place of the original, so the line must say where each of the
  // two can still be found: the replaced one in the history, the copy in the trash.
  EXPECT_EQ(
      FormatResolve({.path = "/r.conflict-x.pdf",
                     .original = "/r.pdf",
                     .kept = "theirs",
                     .removed = "/r.conflict-x.pdf",
                     .replacedOriginal = true}),
      "\u2713 Kept theirs: /r.pdf now holds the copy's version (the one it replaced stays in its history); "
      "/r.conflict-x.pdf goes to the service's trash\n");
}

TEST(ActivityCommand, ReadsTheCountAndFollow) {
  auto plain = ParseActivityCommand({});
  ASSERT_TRUE(plain);
  // 0 stands for "no count given"; a user cannot ask for it, as "-n 0" is refused below.
  EXPECT_EQ(plain->params.limit, 0);
  EXPECT_FALSE(plain->follow);
  auto both = ParseActivityCommand({"-n", "5", "--follow"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->params.limit, 5);
  EXPECT_TRUE(both->follow);
  // Refused are a missing value, counts outside the range (0, 1001 and -3), trailing letters, an
  // unknown option, and a number without its -n.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"-n"}, {"-n", "0"}, {"-n", "1001"}, {"-n", "5x"}, {"-n", "-3"}, {"--all"}, {"5"}}) {
    SCOPED_TRACE(bad[0] + (bad.size() > 1 ? " " + bad[1] : ""));
    EXPECT_FALSE(ParseActivityCommand(bad));
  }
}

// The action picks the wording and the symbol when the outcome is "done"; a failed entry gets the
// cross, its plain action name and the cause instead.
TEST(ActivityOutput, OneLinePerEntrySayingWhatHappened) {
  // Sizes appear only for finished transfers with a byte count: 2048 prints as 2.0 KiB, 0 prints
  // nothing, and the failed and conflict entries leave out their 9 bytes. For large_deletion the
  // stored sentence is the whole message, and its path "/" is not shown.
  const struct {
    protocol::ActivityItem item;
    std::string want;  // after the time
  } kCases[] = {
      {{1, "x", "/a.txt", "upload", "up", 2048, "done", "", ""}, "\u2191 Uploaded /a.txt (2.0 KiB)"},
      {{2, "x", "/b.txt", "download", "down", 0, "done", "", ""}, "\u2193 Downloaded /b.txt"},
      {{3, "x", "/c.txt", "delete_remote", "up", 0, "done", "", ""}, "\u2715 Deleted on the service /c.txt"},
      {{4, "x", "/d.txt", "delete_local", "down", 0, "done", "", ""}, "\u2715 Deleted here /d.txt"},
      {{5, "x", "/n.txt", "move_local", "down", 0, "done", "moved from /m.txt", ""},
       "\u2194 Moved here /n.txt (moved from /m.txt)"},
      {{6, "x", "/e.txt", "download", "down", 9, "failed", "create temp file: denied (attempt 1 of 5)", ""},
       "\u2717 download failed for /e.txt: create temp file: denied (attempt 1 of 5)"},
      {{7, "x", "/f.txt", "conflict", "down", 9, "done", "changed on both sides", "/f.conflict-x.txt"},
       "\u26A0 Conflict on /f.txt: a version is kept as /f.conflict-x.txt (changed on both sides)"},
      {{8, "x", "/g\nh", "upload", "up", 1, "done", "", ""}, "\u2191 Uploaded /g\\nh (1 B)"},
      {{9, "x", "/", "large_deletion", "up", 0, "done",
        "Deleted 120 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 10m)", ""},
       "\u2715 Deleted 120 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 10m)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    // Two spaces part the time from the message. The time "x" is no date and is printed as it is.
    EXPECT_EQ(FormatActivityLine(c.item), "x  " + c.want + "\n");
  }
}

TEST(HistoryOutput, OneReadableLinePerVersionEntryAndPath) {
  // The listing shows the first 12 of these characters, 2cf24dba5fb0.
  const std::string kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  protocol::HistoryResult h{"/docs/a.txt",
                            {{2, true, "2026-12-15T05:31:00Z", 1536, kHello, "me-device"},
                             {1, false, "not a time", 5, kHello, "0b5e1c7a-3f2d"}}};
  // The second argument is this device's own identifier. Version 2 carries it and reads "this
  // device"; version 1 has another and reads "device 0b5e1c7a", a shortened form.
  const std::string history = FormatHistory(h, "me-device");
  EXPECT_NE(history.find("Versions of /docs/a.txt (2 versions, newest first):\n"), std::string::npos)
      << history;
  // The time of version 2 is a real date, so the checks take only the text before and after it.
  // Version 1 has a time that cannot be read, and its whole line can be compared.
  EXPECT_NE(history.find("  v2    "), std::string::npos) << history;
  EXPECT_NE(history.find("1.5 KiB   this device      2cf24dba5fb0  current\n"), std::string::npos) << history;
  EXPECT_NE(history.find("  v1    not a time           5 B       device 0b5e1c7a  2cf24dba5fb0\n"),
            std::string::npos)
      << history;

  // The total is 3 and the list was cut to one entry, so the output must end with 3 - 1 = 2 more.
  protocol::TrashResult t{3, true, {{"/docs/old", true, "2026-12-15T05:40:00Z", 0, "", ""}}};
  // The request is passed along with the answer, because the heading repeats what was asked: 600
  // seconds becomes "in the last 10m".
  const std::string trash = FormatTrash(t, {"/docs", 600}, "");
  EXPECT_NE(trash.find("Deleted below /docs in the last 10m, newest first (3 entries):\n"), std::string::npos)
      << trash;
  // A folder is shown with a slash at its end and without a size, and an empty device identifier
  // reads "unknown device".
  EXPECT_NE(trash.find("folder    unknown device   /docs/old/\n"), std::string::npos) << trash;
  EXPECT_NE(trash.find("  ... and 2 more"), std::string::npos) << trash;
  // An empty folder means the whole sync folder, and 0 seconds means no time limit, so the
  // sentence names no period.
  EXPECT_EQ(FormatTrash({}, {"", 0}, ""), "Nothing deleted below the sync folder is kept on the service\n");

  // The cases sit on the edges: 1023 is still bytes and 1024 is the first KiB. One decimal is
  // shown for 3.0 TiB but none for 10 MiB. The int64_t is needed because 3 << 40 does not fit in a
  // 32-bit int.
  const struct {
    int64_t bytes;
    std::string text;
  } kSizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {10 << 20, "10 MiB"}, {int64_t{3} << 40, "3.0 TiB"}};
  for (const auto& c : kSizes) EXPECT_EQ(HumanSize(c.bytes), c.text);
}

// The lines of before stay as they were; the queued work and each transfer follow, with a bar on a
// terminal and as plain text otherwise.
TEST(StatusOutput, KeepsTheOldLinesAndAddsTheTransfers) {
  // The first transfer has 5 of 20 MiB done at 1 MiB per second, which gives 25% and 15 seconds
  // for the other 15 MiB. The second has no known size, speed or time left (0, 0, -1), and its
  // name holds a line feed.
  protocol::StatusResult s{.state = "syncing",
                           .pendingUploads = 2,
                           .pendingDownloads = 1,
                           .lastSync = "2026-12-15T05:00:00Z",
                           .syncFolder = "~/Nimbrel",
                           .serverUrl = "https://sync.example.org",
                           .userEmail = "ada@example.org",
                           .pendingFiles = 3,
                           .pendingBytes = 3 << 20,
                           .transfers = {{"/Vault/big.iso", "up", 5 << 20, 20 << 20, 1 << 20, 15},
                                         {"/Memory/a\nb", "down", 100, 0, 0, -1}}};
  const std::string before =
      "\u21BB  syncing\n"
      "   User:      ada@example.org\n"
      "   Folder:    ~/Nimbrel\n"
      "   Server:    https://sync.example.org\n"
      "   Pending:   \u21912 \u21931\n"
      "   Last sync: 2026-12-15T05:00:00Z\n";
  const std::string plain = FormatStatus(s, false);
  // The earlier lines must be an exact start of the output, so a new line may be added only after
  // them.
  EXPECT_EQ(plain.substr(0, before.size()), before) << plain;
  EXPECT_EQ(plain.substr(before.size()),
            "   Queued:    3 files, 3.0 MiB to transfer\n"
            "   \u2191 /Vault/big.iso: 5.0 MiB of 20 MiB (25%), 1.0 MiB/s, 15s left\n"
            "   \u2193 /Memory/a\\nb: 100 B\n");
  const std::string drawn = FormatStatus(s, true);
  EXPECT_EQ(drawn.substr(0, before.size()), before);
  // 5 * 20 / 20 = 5 full cells; the light sixth cell in the wanted text proves that the bar stops
  // there.
  EXPECT_NE(drawn.find("   \u2191 \u2588\u2588\u2588\u2588\u2588\u2591"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find(" /Vault/big.iso  5.0 MiB of 20 MiB (25%), 1.0 MiB/s, 15s left\n"), std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("   \u2193 \u2591"), std::string::npos)
      << "a transfer of unknown size shows an empty bar";

  // An idle daemon of before: nothing new is printed.
  const protocol::StatusResult idle{.state = "synced", .syncFolder = "~/Nimbrel", .serverUrl = "https://s"};
  // The terminal flag changes only how transfers are drawn, so without transfers both forms must
  // be equal.
  EXPECT_EQ(FormatStatus(idle, true), FormatStatus(idle, false));
  EXPECT_EQ(FormatStatus(idle, false).find("Queued"), std::string::npos);

  // These are the edges between units: 59 and 60 seconds, and 7800 seconds, which leaves out its
  // seconds once hours are shown. Minutes and seconds after the first unit have two digits, as in
  // 1m 00s.
  for (const auto& [secs, text] : std::vector<std::pair<int64_t, std::string>>{
           {-1, "?"}, {0, "0s"}, {59, "59s"}, {60, "1m 00s"}, {325, "5m 25s"}, {7800, "2h 10m"}}) {
    EXPECT_EQ(HumanDuration(secs), text);
  }
}

// A synced daemon that leaves entries out says so under its lines of before, one line per reason.
TEST(StatusOutput, CountsWhatIsNotSyncedUnderThePresentLines) {
  // Only the sentence of each reason is printed, not its name or count. The second sentence holds
  // a line feed to show that these texts are escaped too. No user or queue is set, so those lines
  // must be missing from the wanted output.
  const protocol::StatusResult s{
      .state = "synced",
      .lastSync = "2026-12-31T12:00:00Z",
      .syncFolder = "~/Nimbrel",
      .serverUrl = "https://s",
      .notSynced = {{"outside_selection", 3, "3 items are outside the synced folders /Vault/ and /Memory/"},
                    {"ignored", 1, "1 item matches an ignore\npattern"}},
      .lastChange = "2026-12-31T12:05:00Z"};
  EXPECT_EQ(FormatStatus(s, false),
            "\u2713  synced\n"
            "   Folder:    ~/Nimbrel\n"
            "   Server:    https://s\n"
            "   Last sync: 2026-12-31T12:00:00Z\n"
            "   Changed:   2026-12-31T12:05:00Z\n"
            "   Not synced:\n"
            "     3 items are outside the synced folders /Vault/ and /Memory/\n"
            "     1 item matches an ignore\\npattern\n"
            "     (nimbrel-sync not-synced lists them; nimbrel-sync why PATH explains one)\n");
}

// why takes exactly one path and follows the same rules for it as the other path commands. Three
// steps up from /data/Nimbrel/docs reach the root, so ../../../etc/passwd is refused, and so is a
// path that enters the sync folder and leaves it again with "..".
TEST(WhyCommand, ReadsThePathAndTheListingOptions) {
  const struct {
    std::vector<std::string> args;
    std::string want;  // the params as sent, or "!" and the start of the error
  } kCases[] = {
      {{"notes.txt"}, R"({"path":"/docs/notes.txt"})"},
      {{"/home/ada/Nimbrel/top.txt"}, R"({"path":"/top.txt"})"},
      {{"/Vault/a.md"}, R"({"path":"/Vault/a.md"})"},
      {{"../../../etc/passwd"}, "!../../../etc/passwd is not inside the sync folder"},
      {{"/home/ada/Nimbrel/../other"}, "!/home/ada/Nimbrel/../other is not inside the sync folder"},
      {{}, "!usage: nimbrel-sync why PATH"},
      {{"a", "b"}, "!usage:"},
      {{"--all"}, "!usage:"},
  };
  const PathContext ctx = adaContext();
  for (const auto& c : kCases) {
    // One case has no arguments, so the label must not read the first element blindly.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto got = ParseWhyCommand(c.args, ctx);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(1))) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(protocol::MakeRequest("why", *got, 1).params->dump(), c.want);
  }
  // As with the activity command, 0 means that no count was given.
  EXPECT_EQ(ParseNotSyncedCommand({})->limit, 0);
  EXPECT_EQ(ParseNotSyncedCommand({"-n", "5", "--reason", "ignored"})->reason, "ignored");
  // A reason is checked against known names here, so "bored" is refused while "ignored" is
  // accepted above.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"-n", "0"}, {"-n", "1001"}, {"-n"}, {"--reason", "bored"}, {"x"}}) {
    EXPECT_FALSE(ParseNotSyncedCommand(bad)) << bad[0];
  }
  EXPECT_EQ(FormatNotSynced({}), "Everything is in sync\n");
  // The rest is the total less the entries listed, 3 - 1 = 2. The closing hint names a larger
  // count to ask for.
  EXPECT_EQ(
      FormatNotSynced({.total = 3,
                       .truncated = true,
                       .entries = {{.path = "/a", .text = "/a is outside the synced folders /Vault/"}}}),
      "3 items are not synced:\n"
      "  /a is outside the synced folders /Vault/\n"
      "  ... and 2 more (nimbrel-sync not-synced -n 1000 lists more)\n");
}

// A refusal because another device wrote a version this one has not seen is said in plain words,
// not as an HTTP status.
TEST(HistoryOutput, SaysARefusedRestoreInPlainWords) {
  // The two failures carry both a short code and the raw message of the service; the wording is
  // expected to follow the code. The restored entry is a folder, so it is shown with a slash at
  // its end.
  protocol::RestoreResult r{
      .restoredCount = 1,
      .failedCount = 2,
      .restored = {{"/docs/old", true, 2}},
      .failed = {{"/docs/a.txt", "conflict", R"(restore failed (HTTP 409): {"error":"conflict"})"},
                 {"/docs/b.txt", "not_found", "restore failed (HTTP 404): no such version"}}};
  const std::string out = FormatRestore(r);
  EXPECT_NE(out.find("\u21BA Restored /docs/old/ (now version 2)\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find("\u2715 Not restored: /docs/a.txt was changed on the service since this device last synced "
               "it, and a restore never replaces a version this device has not seen. Let this device sync, "
               "look at nimbrel-sync history /docs/a.txt, and try again.\n"),
      std::string::npos)
      << out;
  // The raw message of the conflict entry contains 409, so this fails if that text reaches the
  // user along with the plain sentence.
  EXPECT_EQ(out.find("409"), std::string::npos) << out;
  EXPECT_NE(out.find("the service keeps no such version of /docs/b.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("Restored 1, not restored 2\n"), std::string::npos) << out;
  // With nothing restored and nothing failed a single sentence replaces the count line.
  EXPECT_EQ(FormatRestore({}), "Nothing to restore\n");
}

}  // namespace
}  // namespace nimbrel
