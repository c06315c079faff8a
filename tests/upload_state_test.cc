/*
 * Tests the upload state record's text format and its file on disk, on every platform.
 * SerializeState must produce exact text with sorted names and escapes, and ParseState must read
 * that text back to an equal record. ParseState also accepts input the writer never emits, such as
 * other letter case, nulls, unknown keys and duplicates. It rejects the rest with the same error
 * whether or not the names are kept. ParseStateFrom, fed random small pieces, must agree with a
 * whole-text parse. LoadState tells a missing file apart from an unreadable or damaged one, and
 * SaveState replaces the file through a ".tmp" beside it. FilterUnsent drops paths whose last
 * component was recorded as sent.
 */
#include "state/upload_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "platform/os/file.h"
#include "tests/state_fixture.h"

namespace vx {
namespace {

using namespace statetest;

// ---- The file's text --------------------------------------------------------

TEST(UploadStateTest, WritesTheExactText) {
  struct Case {
    const char* name;
    UploadState state;
    std::string_view text;
  };
  // In the first case, seven names are given out of byte order to show that sent_files is written
  // sorted. Its 250 ms fraction is written as .25, and its folder needs backslash, quote, <, > and
  // & escapes. The second case shows empty sent_files as {}, errors as a list instead of null, and
  // int64 extremes written in full.
  const Case cases[] = {
      {"after the first batch",
       UploadState{
           .SessionID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
           .Folder = R"(C:\Users\ana\Notas <2024> & "fiscais")",
           .Server = "http://127.0.0.1:8080",
           .StartedAt = Time("2024-03-05T14:07:09.250-03:00"),
           .BatchesSent = 1,
           // Byte order: digits, upper case, '_', lower case, then non-ASCII.
           .SentFiles = {{"b.xml", true},
                         {"\u00e9.xml", true},
                         {"B.xml", true},
                         {"_x.xml", true},
                         {"a.xml", true},
                         {"10.xml", true},
                         {"2.xml", true}},
       },
       R"json({
  "session_id": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
  "folder": "C:\\Users\\ana\\Notas \u003c2024\u003e \u0026 \"fiscais\"",
  "server": "http://127.0.0.1:8080",
  "started_at": "2024-03-05T14:07:09.25-03:00",
  "total_xml": 0,
  "total_ignored": 0,
  "batches_sent": 1,
  "batches_total": 0,
  "sent_files": {
    "10.xml": true,
    "2.xml": true,
    "B.xml": true,
    "_x.xml": true,
    "a.xml": true,
    "b.xml": true,
    "é.xml": true
  },
  "errors": null
})json"},
      {"empty names, listed errors, extreme numbers",
       UploadState{
           .TotalXML = -1,
           .TotalIgnored = INT64_MAX,
           .BatchesSent = INT64_MIN,
           .SentFiles = {},
           .Errors = {{3, "erro de conexao: <timeout>", true}, {0, "", false}},
       },
       R"json({
  "session_id": "",
  "folder": "",
  "server": "",
  "started_at": "0001-01-01T00:00:00Z",
  "total_xml": -1,
  "total_ignored": 9223372036854775807,
  "batches_sent": -9223372036854775808,
  "batches_total": 0,
  "sent_files": {},
  "errors": [
    {
      "batch": 3,
      "error": "erro de conexao: \u003ctimeout\u003e",
      "retried": true
    },
    {
      "batch": 0,
      "error": "",
      "retried": false
    }
  ]
})json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SerializeState(c.state), c.text);
    // Parsing the exact text back and comparing it with the original shows the writer loses
    // nothing. This includes the trimmed fraction: .25 and .250 both give 250000000 nanos.
    Result<UploadState> back = ParseState(c.text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.state);
  }
}

TEST(UploadStateTest, LoadedFileIsWrittenBackByteForByte) {
  // Seven fraction digits, a -03:00 offset, a name recorded as not sent and
  // a listed error: everything a loaded record carries must survive a save.
  constexpr std::string_view kFile = R"json({
  "session_id": "9b2de0a1-77c4-4d0e-8f5a-1c2b3d4e5f60",
  "folder": "/home/ana/notas \u0026 recibos",
  "server": "https://api.exemplo.com.br",
  "started_at": "2025-07-14T09:41:27.1234567-03:00",
  "total_xml": 12034,
  "total_ignored": 57,
  "batches_sent": 4,
  "batches_total": 7,
  "sent_files": {
    "35250712345678000190550010000000011000000019-nfe.xml": true,
    "nota 2.xml": false
  },
  "errors": [
    {
      "batch": 5,
      "error": "erro de conexao: EOF",
      "retried": true
    }
  ]
})json";
  TempDir dir;
  const fs::path path = dir.path() / "upload-state.json";
  WriteFile(path, kFile);

  // Called without a parts argument. The IsSent check of the long name below shows the names were
  // loaded.
  Result<std::optional<UploadState>> loaded = LoadState(S(path));
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  const UploadState& st = **loaded;
  // The escaped & in the file is decoded on load. The save must escape it again for the byte
  // comparison at the end to hold.
  EXPECT_EQ(st.Folder, "/home/ana/notas & recibos");
  EXPECT_EQ(st.StartedAt.offsetSeconds, -3 * 3600);
  // Seven fraction digits, 1234567, are 123456700 nanoseconds. The writer drops the two trailing
  // zeros and so writes .1234567 again.
  EXPECT_EQ(st.StartedAt.nanos, 123456700);
  EXPECT_TRUE(st.IsSent("35250712345678000190550010000000011000000019-nfe.xml"));
  // A name recorded false is present but not sent. Keeping it as false instead of dropping it is
  // what lets the saved text match.
  EXPECT_FALSE(st.IsSent("nota 2.xml"));

  ASSERT_TRUE(SaveState(st, S(path)));
  EXPECT_EQ(ReadFile(path), kFile);
}

TEST(UploadStateTest, TextRoundTripsThroughEscapes) {
  struct Case {
    std::string written;  // what the record holds
    std::string read;     // what a load gives back
  };
  const Case cases[] = {
      {R"(D:\Fiscal & Contabil\<2024>)", R"(D:\Fiscal & Contabil\<2024>)"},
      {"linha\u2028par\u2029grafo\ttab\x01", "linha\u2028par\u2029grafo\ttab\x01"},
      {"nota\xff\xfe.xml", "nota\ufffd\ufffd.xml"},
      {"corte\xe2\x82", "corte\ufffd\ufffd"},
  };
  TempDir dir;
  const fs::path path = dir.path() / "upload-state.json";
  // The same path is saved and loaded for every case, so each SaveState replaces the previous
  // case's file.
  for (const Case& c : cases) {
    UploadState st{.Folder = c.written, .SentFiles = {{c.written, true}}};
    ASSERT_TRUE(SaveState(st, S(path)));
    const std::string text = ReadFile(path);
    // The raw & and U+2028 in the written strings must reach the file only as escapes, yet a load
    // gives back the original bytes.
    EXPECT_EQ(text.find('&'), std::string::npos) << text;
    EXPECT_EQ(text.find("\u2028"), std::string::npos) << text;
    Result<std::optional<UploadState>> back = LoadState(S(path));
    ASSERT_TRUE(back && back->has_value());
    // Invalid UTF-8 is not kept. 0xFF 0xFE become two U+FFFD, and the cut-off sequence E2 82 also
    // becomes two.
    EXPECT_EQ((*back)->Folder, c.read);
    // IsSent is asked with the read form, so a name saved with invalid bytes is found only under
    // its replaced spelling.
    EXPECT_TRUE((*back)->IsSent(c.read));
  }
}

// ---- Reading rules ----------------------------------------------------------

TEST(UploadStateTest, ReadingAcceptsWhatTheWriterNeverProduces) {
  struct Case {
    const char* name;
    std::string_view text;
    UploadState want;
  };
  // Key matching ignores letter case, and the long s folds to s, but underscores are not ignored.
  // "BatchesSent" is therefore an unknown key and is skipped, which is why the third case leaves
  // BatchesSent at 0. Among repeated keys the later one wins, a null errors entry becomes a
  // default error, and -0 reads as 0.
  const Case cases[] = {
      {"top-level null", " null\n", UploadState{}},
      {"empty object", "{}", UploadState{}},
      {"keys in other letter case, any order",
       R"({"Total_XML": 5, "SESSION_ID": "abc", "Sent_Files": {"a.xml": true}, "BatchesSent": 9})",
       UploadState{.SessionID = "abc", .TotalXML = 5, .SentFiles = {{"a.xml", true}}}},
      {"long s folds to s", "{\"\u017Fession_id\": \"s\", \"BATCHES_\u017FENT\": 2}",
       UploadState{.SessionID = "s", .BatchesSent = 2}},
      {"escaped key", R"({"\u0066older": "f"})", UploadState{.Folder = "f"}},
      {"the later of two matching keys wins", R"({"folder": "a", "FOLDER": "b"})",
       UploadState{.Folder = "b"}},
      {"null values leave fields empty",
       R"({"session_id": null, "folder": null, "server": null, "started_at": null,
           "total_xml": null, "total_ignored": null, "batches_sent": null,
           "batches_total": null, "sent_files": null, "errors": null})",
       UploadState{}},
      {"missing sent_files", R"({"folder": "/x", "batches_sent": 3})",
       UploadState{.Folder = "/x", .BatchesSent = 3}},
      {"false and null names are present but not sent",
       R"({"sent_files": {"a.xml": false, "b.xml": null, "c.xml": true}})",
       UploadState{.SentFiles = {{"a.xml", false}, {"b.xml", false}, {"c.xml", true}}}},
      {"names out of order and repeated", R"({"sent_files": {"z": true, "a": true, "z": false}})",
       UploadState{.SentFiles = {{"a", true}, {"z", false}}}},
      {"unknown keys skipped, nested values included",
       R"({"extra": [1, {"x": [null, "}", -2.5e3]}], "folder": "f", "more": {}})",
       UploadState{.Folder = "f"}},
      {"errors with nulls and partial entries",
       R"({"errors": [null, {"BATCH": 2, "error": null}, {"retried": true, "other": 1}]})",
       UploadState{.Errors = {{}, {2, "", false}, {0, "", true}}}},
      {"empty errors array", R"({"errors": []})", UploadState{}},
      {"minus zero", R"({"total_xml": -0})", UploadState{}},
      {"time without fraction", R"({"started_at": "2024-01-02T03:04:05+01:00"})",
       UploadState{.StartedAt = Time("2024-01-02T03:04:05+01:00")}},
  };
  for (const Case& c : cases) {
    Result<UploadState> got = ParseState(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name << "\n" << SerializeState(*got);
    // Without the names: the same record, its names left out.
    Result<UploadState> summary = ParseState(c.text, StateParts::kWithoutNames);
    ASSERT_TRUE(summary) << c.name << ": " << summary.error().message();
    // The expected summary is the full record with only SentFiles cleared, so every other field,
    // errors included, must still match.
    UploadState want = c.want;
    want.SentFiles.clear();
    EXPECT_EQ(*summary, want) << c.name << "\n" << SerializeState(*summary);
  }
}

TEST(UploadStateTest, ReadingRejects) {
  struct Case {
    const char* name;
    std::string_view text;
  };
  // Every text here must fail whether or not the names are kept. The sent_files cases show that a
  // read leaving the names out still validates them.
  const Case cases[] = {
      {"empty file", ""},
      {"only white space", " \n\t"},
      {"truncated", R"({"session_id": "abc", "sent_files": {"a.xml": tr)"},
      {"truncated after a member", R"({"session_id": "abc",)"},
      {"fraction in an integer", R"({"total_xml": 1.5})"},
      {"exponent in an integer", R"({"total_xml": 1e3})"},
      {"integer above int64", R"({"batches_sent": 9223372036854775808})"},
      {"integer below int64", R"({"batches_total": -9223372036854775809})"},
      {"integer in quotes", R"({"total_ignored": "7"})"},
      {"time not RFC 3339", R"({"started_at": "2024-01-02 03:04:05"})"},
      {"time without offset", R"({"started_at": "2024-01-02T03:04:05"})"},
      {"time as a number", R"({"started_at": 1704164400})"},
      {"trailing garbage", R"({"folder": "a"} x)"},
      {"second value", "{} {}"},
      {"array top-level", "[]"},
      {"number top-level", "42"},
      {"string top-level", R"("state")"},
      {"boolean top-level", "true"},
      {"text field as number", R"({"folder": 5})"},
      {"sent_files as array", R"({"sent_files": ["a.xml"]})"},
      {"sent_files value as number", R"({"sent_files": {"a.xml": 1}})"},
      {"sent_files value as text", R"({"sent_files": {"a.xml": "true"}})"},
      {"sent_files name without quotes", R"({"sent_files": {a.xml: true}})"},
      {"sent_files name with a bad escape", R"({"sent_files": {"a\q.xml": true}})"},
      {"sent_files unclosed", R"({"sent_files": {"a.xml": true, "folder": "x"})"},
      {"errors as object", R"({"errors": {}})"},
      {"errors entry as number", R"({"errors": [1]})"},
      {"retried as number", R"({"errors": [{"retried": 1}]})"},
      {"bad unknown value", R"({"other": [1,], "folder": "a"})"},
      {"trailing comma", R"({"folder": "a",})"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"raw control character", "{\"folder\": \"a\nb\"}"},
  };
  for (const Case& c : cases) {
    Result<UploadState> got = ParseState(c.text);
    // The streamed SerializeState(*got) is only evaluated when the expectation fails, that is,
    // when got holds a record.
    EXPECT_FALSE(got) << c.name << ": read as\n" << SerializeState(*got);
    // A read that leaves the names out still checks them, with the same error.
    Result<UploadState> summary = ParseState(c.text, StateParts::kWithoutNames);
    ASSERT_FALSE(summary) << c.name << ": read without names as\n" << SerializeState(*summary);
    // When got wrongly succeeded there is no error to compare, so messages are compared only when
    // both failed.
    if (!got) {
      EXPECT_EQ(summary.error().message(), got.error().message()) << c.name;
    }
  }
}

TEST(UploadStateTest, ReadingInPiecesAgreesWithReadingWhole) {
  // A load reads the file a piece at a time. Whatever the pieces, the
  // record or the error (its offset included) is the one the whole text
  // gives: tokens, escapes, surrogate pairs, UTF-8 sequences and names
  // longer than the window fall across the pieces' edges.
  UploadState big{.SessionID = "s", .Folder = "C:\\notas <\u00e9> \U0001F600"};
  // Each of the 3000 names carries a U+2028 that the writer escapes, and every fifth is recorded
  // as not sent. Together they make a text far longer than the largest window of 4096.
  for (int i = 0; i < 3000; ++i) {
    big.SentFiles.Set("NFe35240" + std::to_string(1000000 + i * 7) + "\u2028-nfe.xml", i % 5 != 0);
  }
  // A single name of 5000 bytes ending in a quote is longer than every window, so it and its
  // escape must span several pieces.
  big.SentFiles.Set(std::string(5000, 'z') + "\"", true);
  // Successes and failures are mixed. Among them are a lone high surrogate after a pair, int64's
  // minimum, an overflowing integer, bad escapes, a raw newline, a second value and a misspelled
  // literal.
  const std::string texts[] = {
      SerializeState(big),
      R"({"Folder": "a\u00e9\ud83d\ude00\ud83d", "extra": [1, -2.5e3, {"x": [null, "}"]}],)"
      R"( "total_xml": -9223372036854775808, "sent_files": {"z": true, "a": null, "z": false}})",
      " null ",
      R"({"session_id": "abc", "sent_files": {"a.xml": tr)",
      R"({"total_xml": 12345678901234567890})",
      R"({"total_xml": 1.5e3})",
      R"({"folder": "a\x"})",
      R"({"folder": "a\u12"})",
      "{\"folder\": \"a\nb\"}",
      R"({"folder": "a"} {})",
      R"({"sent_files": {"a.xml": "true"}})",
      R"({"errors": [{"batch": 1, "error": "e", "retried": fals}]})",
  };
  // A fixed seed gives the same piece sizes on every run, so a failure repeats.
  std::mt19937 rng(3);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const Result<UploadState> whole = ParseState(text);
    // The rng stream continues across windows and texts, so each parse meets different piece
    // boundaries.
    for (const size_t window : {16, 64, 4096}) {
      size_t at = 0;
      const Result<UploadState> pieces = ParseStateFrom(
          [&](char* buf, size_t n) -> Result<size_t> {
            // Each read gives between 1 and 9 bytes, never more than the buffer's n or what
            // remains. Once the text is used up it returns 0, the source's end.
            const size_t k = std::min({n, text.size() - at, size_t{1} + rng() % 9});
            std::memcpy(buf, text.data() + at, k);
            at += k;
            return k;
          },
          window);
      ASSERT_EQ(pieces.has_value(), whole.has_value()) << window;
      if (whole) {
        EXPECT_TRUE(*pieces == *whole) << window;
      } else {
        // The messages must match exactly, offset included, so a piece boundary cannot shift the
        // reported position.
        EXPECT_EQ(pieces.error().message(), whole.error().message()) << window;
      }
    }
  }

  // A source that fails: its error is the result, not a syntax error.
  size_t calls = 0;
  const Result<UploadState> failed = ParseStateFrom(
      [&](char* buf, size_t n) -> Result<size_t> {
        // The first call hands over an unfinished string and the second fails with EIO. The result
        // must carry EIO, not the truncation error the unfinished text alone would give.
        if (calls++ > 0) return Fail(Error::FromErrno(EIO));
        const std::string_view head = R"({"folder": "a)";
        std::memcpy(buf, head.data(), std::min(n, head.size()));
        return std::min(n, head.size());
      },
      16);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sysError(), EIO);
}

// ---- The file on disk -------------------------------------------------------

TEST(UploadStateTest, LoadStateOutcomes) {
  TempDir dir;
  const fs::path file = dir.path() / "plain";
  WriteFile(file, "x");
  fs::create_directory(dir.path() / "folder");
  WriteFile(dir.path() / "damaged.json", R"({"total_xml": 1.5})");
  // Sparse files of zero bytes at the bound and one byte past it: the
  // first is read (and is no JSON), the second refused for its size.
  WriteFile(dir.path() / "at-bound.json", "");
  // resize_file grows the file with zero bytes without writing them. This file is exactly
  // kMaxStateFileBytes long, and the next one is one byte longer.
  fs::resize_file(dir.path() / "at-bound.json", kMaxStateFileBytes);
  WriteFile(dir.path() / "over-bound.json", "");
  fs::resize_file(dir.path() / "over-bound.json", kMaxStateFileBytes + 1);
  // The parse error for text that is a single zero byte. The file at the bound must fail with this
  // same message, which shows it was read and not refused for its size.
  const std::string notJSON = ParseState(std::string_view("\0", 1)).error().message();

  struct Case {
    const char* name;
    fs::path path;
    enum { kNone, kError } want;
    int errnum;           // for a platform error
    const char* message;  // for an error of LoadState's own
  };
  // The path separator selects the platform's expectations: '/' means POSIX.
  const bool posix = kPathSeparator == '/';
  // A missing file, a missing folder and a regular file where a folder should be all count as no
  // record. A folder at the path, a damaged file and both large files are errors. The over-bound
  // message's 2147483649 is kMaxStateFileBytes plus one, so the bound is 2147483648 bytes.
  const Case cases[] = {
      {"missing file", dir.path() / "upload-state.json", Case::kNone, 0, nullptr},
      {"missing folder", dir.path() / "no" / "such" / "upload-state.json", Case::kNone, 0,
       nullptr},
      {"a file where a folder should be", file / "upload-state.json", Case::kNone, 0, nullptr},
      // POSIX opens a folder and refuses it; Windows refuses to open it.
      {"a folder at the path", dir.path() / "folder", Case::kError, posix ? 0 : EACCES,
       posix ? "e uma pasta, nao um arquivo" : nullptr},
      {"damaged file", dir.path() / "damaged.json", Case::kError, 0, nullptr},
      {"a file of 2 GiB", dir.path() / "at-bound.json", Case::kError, 0, notJSON.c_str()},
      {"a file of 2 GiB and one byte", dir.path() / "over-bound.json", Case::kError, 0,
       "tem mais de 2 GiB (2147483649 bytes)"},
  };
  for (const Case& c : cases) {
    // Both parts settings must give the same outcome for every path.
    for (StateParts parts : {StateParts::kAll, StateParts::kWithoutNames}) {
      Result<std::optional<UploadState>> got = LoadState(S(c.path), parts);
      if (c.want == Case::kNone) {
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_FALSE(got->has_value()) << c.name;
        continue;
      }
      ASSERT_FALSE(got) << c.name;
      // An errnum of 0 skips the system-error check and a null message skips the text check, so
      // the damaged file only has to fail.
      if (c.errnum != 0) {
        EXPECT_EQ(got.error().kind(), ErrorKind::kSystem) << c.name;
        EXPECT_EQ(got.error().sysError(), c.errnum) << c.name;
      }
      if (c.message != nullptr) {
        EXPECT_EQ(got.error().message(), c.message) << c.name;
      }
    }
  }
}

TEST(UploadStateTest, SaveCreatesFoldersAndReplacesTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "Vortanexa" / "upload-state.json";
  const UploadState first{.SessionID = "s", .SentFiles = {{"x.xml", true}}};
  ASSERT_TRUE(SaveState(first, S(path)));
  EXPECT_EQ(ReadFile(path), SerializeState(first));
  UploadState second = first;
  // The second record adds y.xml to a copy of the first. The save must replace the file whole and
  // leave no ".tmp" behind.
  second.SentFiles.emplace("y.xml", true);
  ASSERT_TRUE(SaveState(second, S(path)));
  EXPECT_EQ(ReadFile(path), SerializeState(second));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST(UploadStateTest, SaveTruncatesAStaleTemporaryFile) {
  TempDir dir;
  const fs::path path = dir.path() / "upload-state.json";
  // The leftover ".tmp" of 100000 bytes is longer than the new text. Reading back exactly the
  // serialized text shows the stale bytes were cut off, not left past the end.
  WriteFile(path.string() + ".tmp", std::string(100000, 'j'));  // longer than the new text
  const UploadState st{.Folder = "/notas", .SentFiles = {{"a.xml", true}}};
  ASSERT_TRUE(SaveState(st, S(path)));
  EXPECT_EQ(ReadFile(path), SerializeState(st));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

// A save that cannot write its temporary file, or cannot put it in place,
// fails with the system's error and leaves what was there.
TEST(UploadStateTest, FailedSaveLeavesWhatWasThere) {
  struct Case {
    const char* name;
    const char* folder;  // made beside the state file's name
  };
  // The first case blocks the temporary file with a folder. The second removes the saved file and
  // puts a non-empty folder in its place, so moving the temporary file there fails.
  for (const Case& c : {Case{"temporary path is a folder", "upload-state.json.tmp"},
                        Case{"state path is a non-empty folder", "upload-state.json"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "upload-state.json";
    const UploadState previous{.SessionID = "old", .SentFiles = {{"old.xml", true}}};
    ASSERT_TRUE(SaveState(previous, S(path)));
    if (std::string(c.folder) == "upload-state.json") fs::remove(path);
    fs::create_directories(dir.path() / c.folder / "inner");

    Status s = SaveState(UploadState{.SessionID = "new"}, S(path));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::kSystem) << s.error().message();
    // In the second case the path is a folder, so what was there is that folder with its inner
    // entry.
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(ReadFile(path), SerializeState(previous));
    } else {
      EXPECT_TRUE(fs::is_directory(path / "inner"));
    }
  }
}

TEST(UploadStateTest, SaveReportsAFolderThatCannotBeMade) {
  TempDir dir;
  // A regular file named blocker stands where a folder must be made, so creating blocker/sub fails
  // with ENOTDIR.
  WriteFile(dir.path() / "blocker", "");
  Status s = SaveState(UploadState{}, S(dir.path() / "blocker" / "sub" / "upload-state.json"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysError(), ENOTDIR);
}

TEST(UploadStateTest, LargeRecordIsWrittenWholeAndReadBack) {
  // Several megabytes: the text reaches the file in more than one piece.
  // Some names need escapes, and two are longer than a piece: one copied as
  // it is, one escaped.
  UploadState st{.SessionID = "big", .StartedAt = Time("2024-05-06T07:08:09.123456789+02:00")};
  const char* const odd[] = {"<", "&", "\"", "\\", "\u00e9", "\u2028", "\n"};
  for (int i = 0; i < 60000; ++i) {
    std::string name = "3524051234567800019055001" + std::to_string(1000000000 + i) + "-nfe.xml";
    // Every thousandth name gets one of the seven odd strings inserted at a position from 0 to 39.
    // For example, i = 8000 gives position 8 and odd[1], an &.
    if (i % 1000 == 0) name.insert(static_cast<size_t>(i / 1000 % 40), odd[i / 1000 % 7]);
    // Every 97th name, i = 0 included, is recorded as not sent.
    st.SentFiles.emplace(std::move(name), i % 97 != 0);
  }
  // A 1500000-byte name is copied as it is. An 80001-byte name holds an & that must be escaped.
  // Both are longer than a piece.
  st.SentFiles.emplace(std::string(1500000, 'p'), true);
  st.SentFiles.emplace(std::string(40000, 'q') + "&" + std::string(40000, 'q'), true);
  TempDir dir;
  const fs::path path = dir.path() / "upload-state.json";
  ASSERT_TRUE(SaveState(st, S(path)));
  EXPECT_EQ(ReadFile(path), SerializeState(st));
  Result<std::optional<UploadState>> back = LoadState(S(path));
  ASSERT_TRUE(back && back->has_value());
  EXPECT_TRUE(**back == st);
}

// ---- Sent names ---------------------------------------------------------------

TEST(UploadStateTest, FilterUnsent) {
  // B.xml is sent but b.xml is not, and c.xml is recorded as not sent, so matching is by exact
  // bytes and by value.
  const UploadState st{.SentFiles = {{"a.xml", true}, {"B.xml", true}, {"c.xml", false}}};
  struct Case {
    const char* name;
    std::vector<std::string> in, out;
  };
  // Only the last path component counts, after backslashes and a trailing separator are taken into
  // account: "/n/a.xml/" and "C:\n\a.xml" both match a.xml. A path that is kept comes back exactly
  // as given, trailing backslash included.
  const Case cases[] = {
      {"exact name sent", {"/n/a.xml", "/n/d.xml"}, {"/n/d.xml"}},
      {"same name in any folder", {"/x/a.xml", "/y/z/a.xml", "a.xml"}, {}},
      {"case differs", {"/n/A.xml", "/n/b.xml", "/n/B.xml"}, {"/n/A.xml", "/n/b.xml"}},
      {"recorded false", {"/n/c.xml"}, {"/n/c.xml"}},
      {"order and repeats kept",
       {"/n/d.xml", "/n/a.xml", "/m/d.xml", "/n/d.xml"},
       {"/n/d.xml", "/m/d.xml", "/n/d.xml"}},
      {"backslashes and trailing separators",
       {R"(C:\n\a.xml)", "/n/a.xml/", R"(C:\n\d.xml\)"},
       {R"(C:\n\d.xml\)"}},
      {"no paths", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(st.FilterUnsent(c.in), c.out) << c.name;

  const std::vector<std::string> paths = {"/n/a.xml", "/n/a.xml", "/m/b.xml"};
  // An empty record has nothing sent, so every path, repeats included, comes back in order.
  EXPECT_EQ(UploadState{}.FilterUnsent(paths), paths);
}

}  // namespace
}  // namespace vx
