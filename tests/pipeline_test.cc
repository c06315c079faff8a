// The pipeline run against a processing server on loopback: batches,
// failures and resume, back-pressure, the run lock, folders that cannot be
// walked, the archive's name and the run report. Runs on Linux and,
// cross-built, under wine; pipeline_posix_test.cc adds what needs POSIX
// permissions.
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/uploader/progress_json.h"
#include "pipeline/run_report.h"
#include "platform/os/file_lock.h"
#include "state/upload_state.h"
#include "tests/pipeline_fixture.h"
#include "tests/testlib/wait.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pipetest;
using vx::testing::WaitFor;

void ExpectFinalLastAndUnique(const std::vector<PipelineProgress>& recs) {
  ASSERT_FALSE(recs.empty());
  int done = 0;
  for (const auto& r : recs) {
    done += r.Done;
    EXPECT_EQ(ProgressJSON(r).find("error_msg"), std::string::npos);
  }
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(recs.back().Done);
  EXPECT_TRUE(recs.back().ScanDone);
}

TEST_F(PipelineTest, EmptyFolderSendsNothingAndLeavesNoState) {
  FakeServer srv;
  std::ofstream(folder_ + "/leia-me.txt") << "nada";
  auto res = RunPipeline(SignedInUploader(srv), NewState());
  ExpectFinalLastAndUnique(res.records);
  const auto& f = res.records.back();
  EXPECT_EQ(f.BatchesSent, 0);
  EXPECT_EQ(f.ScannedXMLs, 0);
  EXPECT_EQ(srv.requests(), 0);
  EXPECT_FALSE(fs::exists(statePath_));
}

TEST_F(PipelineTest, BatchBoundaries) {
  struct Case {
    int docs;
    std::vector<std::pair<std::string, size_t>> batches;
  } cases[] = {
      {2000, {{"batch-0123abcd-1.zip", 2000}}},
      {2001, {{"batch-0123abcd-1.zip", 2000}, {"batch-0123abcd-2.zip", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docs);
    fs::remove_all(folder_);
    auto paths = MakeDocs(c.docs);
    FakeServer srv;
    auto res = RunPipeline(SignedInUploader(srv), NewState());
    ExpectFinalLastAndUnique(res.records);
    auto got = srv.received();
    ASSERT_EQ(got.size(), c.batches.size());
    std::set<std::string> names;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.batches[i].first);
      EXPECT_EQ(got[i].entries.size(), c.batches[i].second);
      for (auto& [n, _] : got[i].entries) names.insert(n);
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(c.docs));
    // The last batch holds the last files of the walk.
    EXPECT_TRUE(got.back().entries.count(fs::path(paths.back()).filename().string()));
    EXPECT_EQ(res.records.back().FilesSent, c.docs);
    EXPECT_EQ(res.records.back().Errors, 0);
    EXPECT_FALSE(fs::exists(statePath_));
  }
}

TEST_F(PipelineTest, FailedUploadKeepsStateAndResumeSendsOnlyTheRest) {
  auto paths = MakeDocs(4);  // batches of 2: {0,1} {2,3}
  FakeServer srv;
  srv.onUpload = [](int n) { return n <= 2 ? 400 : 200; };  // batch 1: both attempts refused
  auto res = RunPipeline(SignedInUploader(srv), NewState(), 2);
  ExpectFinalLastAndUnique(res.records);
  EXPECT_EQ(res.records.back().Errors, 1);
  EXPECT_EQ(res.records.back().BatchesSent, 2);
  EXPECT_EQ(res.records.back().FilesSent, 2);

  auto loaded = LoadState(statePath_);
  ASSERT_TRUE(loaded && loaded->has_value());
  const UploadState& st = **loaded;
  EXPECT_EQ(st.BatchesSent, 2);
  EXPECT_EQ(st.TotalXML, 4);
  EXPECT_EQ(st.SentFiles, (SentFileMap{{"nota-00002.xml", true}, {"nota-00003.xml", true}}));

  // The resumed run sends batch 1's files, as batch 1 of its own.
  FakeServer srv2;
  auto res2 = RunPipeline(SignedInUploader(srv2), std::make_shared<UploadState>(st), 2);
  ExpectFinalLastAndUnique(res2.records);
  auto got = srv2.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "batch-0123abcd-1.zip");
  EXPECT_EQ(got[0].entries.size(), 2u);
  EXPECT_TRUE(got[0].entries.count("nota-00000.xml"));
  EXPECT_EQ(res2.records.back().FilesSent, 4);
  EXPECT_FALSE(fs::exists(statePath_));
}

TEST_F(PipelineTest, SavesFollowTheSavePolicyFailuresAndTheEnd) {
  // Six batches of one file, batch 3 refused. The run's clock moves one
  // second at every reading, so each save seems to take a second and the
  // run to be hardly longer: after the first batch saves wait. Batch 3's
  // failure saves the batch that waited; the end saves the rest.
  MakeDocs(6);
  FakeServer srv;
  std::map<int, std::set<std::string>> held;  // upload request -> names in the file
  srv.onUpload = [&](int n) {
    std::set<std::string>& names = held[n];
    auto loaded = LoadState(statePath_);
    if (loaded && loaded->has_value()) {
      for (const auto& [name, sent] : (**loaded).SentFiles) names.insert(std::string(name));
    }
    return n == 3 || n == 4 ? 400 : 200;  // both attempts of batch 3
  };
  std::atomic<int64_t> seconds{0};
  PipelineSettings settings;
  settings.folder = folder_;
  settings.uploader = SignedInUploader(srv);
  settings.batchSize = 1;
  settings.statePath = statePath_;
  settings.clock = [&] { return SavePolicy::Clock::time_point(std::chrono::seconds(seconds++)); };
  Pipeline p(std::move(settings), NewState());
  ASSERT_EQ(p.Run(), RunEnd::kFinished);
  EXPECT_EQ(p.Snapshot().Errors, 1);

  using Names = std::set<std::string>;
  const Names first = {"nota-00000.xml"}, two = {"nota-00000.xml", "nota-00001.xml"};
  EXPECT_EQ(held[1], Names{}) << "nothing saved before the first batch";
  EXPECT_EQ(held[2], first) << "the first accepted batch is saved at once";
  EXPECT_EQ(held[3], first) << "the second waits: saves cost too much";
  EXPECT_EQ(held[5], two) << "the failure of batch 3 saved what waited";
  EXPECT_EQ(held[7], two) << "batches 4 and 5 wait";
  auto loaded = LoadState(statePath_);
  ASSERT_TRUE(loaded && loaded->has_value());
  Names atEnd;
  for (const auto& [name, sent] : (**loaded).SentFiles) atEnd.insert(std::string(name));
  EXPECT_EQ(atEnd, (Names{"nota-00000.xml", "nota-00001.xml", "nota-00003.xml", "nota-00004.xml",
                          "nota-00005.xml"}));
  EXPECT_EQ((**loaded).BatchesSent, 6);
}

// Batch 3's archive is built while batch 2 uploads, and one of its files has
// vanished: that file fails alone, when batch 3's turn comes, the batch
// goes on without it, and the session keeps it unsent.
TEST_F(PipelineTest, VanishedFileFailsAloneAtItsTurnAndItsBatchGoesOn) {
  auto paths = MakeDocs(6);  // batches of 2
  FakeServer srv;
  Gate firstUpload;
  Pipeline* running = nullptr;
  std::atomic<int64_t> errorsAtSecond{-1};
  srv.onUpload = [&](int n) {
    if (n == 1) firstUpload.Wait();
    if (n == 2) {
      std::this_thread::sleep_for(100ms);  // time for batch 3's archive to fail ahead
      errorsAtSecond = running->Snapshot().Errors + running->Snapshot().FilesFailed;
    }
    return 200;
  };
  std::thread deleter([&] {
    // With batch 1 held at the server, batch 2's archive is built and waits;
    // batch 3's file vanishes before its archive is started.
    const bool scanned = WaitFor([&] { return srv.requests() >= 1 && running->Snapshot().ScanDone; });
    EXPECT_TRUE(scanned) << "the scan did not end while batch 1 was held";
    fs::remove(paths[5]);
    firstUpload.Open();
  });
  auto res = RunPipeline(SignedInUploader(srv), NewState(), 2, &running);
  deleter.join();
  EXPECT_EQ(errorsAtSecond.load(), 0) << "batch 3 failed before its turn came";
  const auto& f = res.records.back();
  EXPECT_EQ(f.BatchesSent, 3);
  EXPECT_EQ(f.Errors, 0);
  EXPECT_EQ(f.FilesFailed, 1);
  EXPECT_EQ(f.FilesSent, 5);
  auto got = srv.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "batch-0123abcd-1.zip");
  EXPECT_EQ(got[1].name, "batch-0123abcd-2.zip");
  EXPECT_EQ(got[2].name, "batch-0123abcd-3.zip");
  ASSERT_EQ(got[2].entries.size(), 1u);
  EXPECT_EQ(got[2].entries.begin()->first, "nota-00004.xml");
  auto loaded = LoadState(statePath_);
  ASSERT_TRUE(loaded && loaded->has_value()) << "a run with a failed file keeps its state";
  EXPECT_EQ((**loaded).SentFiles.size(), 5u);
  EXPECT_EQ((**loaded).SentFiles.count("nota-00004.xml"), 1u) << "the file sent beside it";
  EXPECT_EQ((**loaded).SentFiles.count("nota-00005.xml"), 0u);
}

// Archives are built ahead, but requests still go one at a time in batch
// order, and each batch's names are in the state file before the next
// request: with a server that answers at once and with a slow one.
TEST_F(PipelineTest, OneUploadAtATimeInBatchOrderWithTheStateSavedBetween) {
  MakeDocs(12);
  for (const auto delay : {0ms, 30ms}) {
    SCOPED_TRACE(delay.count());
    fs::remove_all(fs::path(statePath_).parent_path());
    FakeServer srv;
    std::map<int, size_t> savedAt;  // upload request -> names in the state file
    srv.onUpload = [&](int n) {
      auto loaded = LoadState(statePath_);
      savedAt[n] = loaded && loaded->has_value() ? (**loaded).SentFiles.size() : 0;
      std::this_thread::sleep_for(delay);
      return 200;
    };
    auto res = RunPipeline(SignedInUploader(srv), NewState(), 2);
    EXPECT_EQ(res.records.back().FilesSent, 12);
    EXPECT_EQ(srv.maxActive(), 1);
    auto got = srv.received();
    ASSERT_EQ(got.size(), 6u);
    for (int b = 0; b < 6; ++b) {
      EXPECT_EQ(got[b].name, "batch-0123abcd-" + std::to_string(b + 1) + ".zip");
      char first[32];
      snprintf(first, sizeof first, "nota-%05d.xml", 2 * b);
      EXPECT_TRUE(got[b].entries.count(first)) << "batch " << b + 1 << " out of order";
      EXPECT_EQ(savedAt[b + 1], static_cast<size_t>(2 * b)) << "before request " << b + 1;
    }
  }
}

TEST_F(PipelineTest, ResumedNamesCountAsSentDuringTheScan) {
  MakeDocs(500);
  MakeDocs(3, "novos", 500);
  auto st = NewState();
  for (int i = 0; i < 500; ++i) {
    char name[32];
    snprintf(name, sizeof name, "nota-%05d.xml", i);
    st->SentFiles[name] = true;
  }
  FakeServer srv;
  Gate release;
  std::atomic<int64_t> sentAtFirstUpload{-1};
  Pipeline* running = nullptr;
  srv.onUpload = [&](int) {
    if (running) sentAtFirstUpload = running->Snapshot().FilesSent;
    return 200;
  };
  auto res = RunPipeline(SignedInUploader(srv), st, 2000, &running);
  EXPECT_EQ(sentAtFirstUpload.load(), 500);
  EXPECT_EQ(res.records.back().FilesSent, 503);
  ASSERT_EQ(srv.received().size(), 1u);
  EXPECT_EQ(srv.received()[0].entries.size(), 3u);
}

TEST_F(PipelineTest, SlowServerHoldsTheScanBack) {
  MakeDocs(1500);
  FakeServer srv;
  Gate release;
  srv.onUpload = [&](int) {
    release.Wait();
    return 200;
  };
  // With the first upload held, the scan fills what the run holds in flight
  // and waits there: one batch at the server, one archived ahead, 8 queued,
  // one forming, 200 paths, and the file the scanner holds.
  constexpr int64_t kInFlight = 10 + 10 + 8 * 10 + 10 + 200 + 1;
  Pipeline* running = nullptr;
  std::atomic<int64_t> scannedWhileHeld{-1};
  std::atomic<bool> scanDoneWhileHeld{true};
  std::thread watcher([&] {
    const bool full = WaitFor(
        [&] { return srv.requests() >= 1 && running->Snapshot().ScannedXMLs >= kInFlight; });
    scanDoneWhileHeld = running != nullptr && running->Snapshot().ScanDone;
    scannedWhileHeld = running != nullptr ? running->Snapshot().ScannedXMLs : -1;
    EXPECT_TRUE(full) << "the scan stopped at " << scannedWhileHeld.load()
                      << " with the upload held, short of filling the queues";
    release.Open();
  });
  auto res = RunPipeline(SignedInUploader(srv), NewState(), 10, &running);
  watcher.join();
  EXPECT_EQ(scannedWhileHeld.load(), kInFlight) << "the scan must wait while the queues are full";
  EXPECT_FALSE(scanDoneWhileHeld.load());
  EXPECT_EQ(res.records.back().FilesSent, 1500);
}

TEST_F(PipelineTest, SecondRunIsRefusedWhileOneHoldsTheState) {
  MakeDocs(3);
  auto held = FileLock::TryAcquire(statePath_ + ".lock");
  ASSERT_TRUE(held.has_value());
  FakeServer srv;
  auto res = RunPipeline(SignedInUploader(srv), NewState());
  ASSERT_EQ(res.records.size(), 1u);
  EXPECT_TRUE(res.records[0].Done);
  EXPECT_FALSE(res.records[0].ErrorMsg.empty());
  EXPECT_NE(ProgressJSON(res.records[0]).find("\"error_msg\""), std::string::npos);
  EXPECT_EQ(srv.requests(), 0);
  EXPECT_FALSE(fs::exists(statePath_));
}

// A folder that is gone (an unplugged drive under a pending session) would
// scan as empty and end as a clean run, removing the record of what was sent.
// (A folder that cannot be listed: pipeline_posix_test.cc.)
TEST_F(PipelineTest, FolderThatCannotBeWalkedEndsTheRunAndKeepsTheState) {
  MakeDocs(3);
  std::ofstream(tmp_.Join("file.xml")) << "<nfeProc><NFe/></nfeProc>";
  struct Case {
    std::string folder;
    bool pendingState;
    std::string message;
  };
  const Case cases[] = {
      {tmp_.Join("sumiu"), true, "pasta nao encontrada: " + tmp_.Join("sumiu")},
      {tmp_.Join("sumiu"), false, "pasta nao encontrada: " + tmp_.Join("sumiu")},
      {tmp_.Join("file.xml"), true, "nao e uma pasta: " + tmp_.Join("file.xml")},
      {tmp_.Join("file.xml/docs"), true, "pasta nao encontrada: " + tmp_.Join("file.xml/docs")},
      {"", true, "pasta nao encontrada: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ExpectFolderFailure(c.folder, c.pendingState, c.message);
  }
}

TEST_F(PipelineTest, RunWithoutUploaderCountsBatchesAsFailed) {
  MakeDocs(3);
  auto res = RunPipeline(nullptr, NewState(), 2);
  EXPECT_EQ(res.records.back().BatchesSent, 2);
  EXPECT_EQ(res.records.back().Errors, 2);
  EXPECT_TRUE(fs::exists(statePath_));
}

TEST_F(PipelineTest, ShortOrOddSessionIdStillNamesTheArchive) {
  MakeDocs(1);
  struct Case {
    const char* id;
    const char* name;
  } cases[] = {
      {"ab", "batch-ab000000-1.zip"},
      {"", "batch-00000000-1.zip"},
      {"a/\xC3\xA9../xyz", "batch-a______x-1.zip"},
  };
  for (const Case& c : cases) {
    FakeServer srv;
    auto st = NewState();
    st->SessionID = c.id;
    RunPipeline(SignedInUploader(srv), st);
    ASSERT_EQ(srv.received().size(), 1u);
    EXPECT_EQ(srv.received()[0].name, c.name);
  }
}

// Each failed batch's own message reaches the report, for every way a batch
// fails: the upload refused, the archive not built, no uploader at all.
TEST_F(PipelineTest, ReportRowsCarryEachBatchsOutcomeAndMessage) {
  auto paths = MakeDocs(6);  // batches of 2
  std::ofstream(folder_ + "/ret.xml") << "<soap:Envelope><soap:Body><retConsSitNFe>";
  std::ofstream(folder_ + "/vazio.xml").close();
  FakeServer srv;
  Gate firstUpload;
  srv.onUpload = [&](int n) {
    if (n == 1) firstUpload.Wait();
    return n <= 2 ? 400 : 200;  // batch 1: both attempts refused
  };
  std::thread deleter([&] {
    // Batch 3's file vanishes while batch 1 is held at the server, before
    // batch 3's archive can start (batch 2's waits ahead).
    while (srv.requests() < 1) std::this_thread::sleep_for(1ms);
    fs::remove(paths[5]);
    firstUpload.Open();
  });
  const std::string reportPath = root_ + "/r.jsonl";
  auto report = RunReport::Create(reportPath, folder_);
  ASSERT_TRUE(report.has_value());
  RunPipeline(SignedInUploader(srv), NewState(), 2, nullptr, report->get());
  deleter.join();
  ASSERT_TRUE((*report)->Commit().has_value());

  auto rows = [](const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      std::string v = j["resultado"].get<std::string>();
      if (!j["lote"].is_null()) v += " " + std::to_string(j["lote"].get<int>());
      if (!j["arquivo_lote"].is_null()) v += " " + j["arquivo_lote"].get<std::string>();
      if (!j["erro"].is_null()) v += " | " + j["erro"].get<std::string>();
      out[j["caminho"].get<std::string>()] = v;
    }
    return out;
  };
  const std::string refused = "falhou 1 batch-0123abcd-1.zip | falha apos 2 tentativas: erro do "
                              "cliente: 400";
  const std::string vanished = "falhou | erro ao abrir nota-00005.xml: ";
  auto got = rows(reportPath);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got["nota-00000.xml"], refused);
  EXPECT_EQ(got["nota-00001.xml"], refused);
  EXPECT_EQ(got["nota-00002.xml"], "enviado 2 batch-0123abcd-2.zip");
  EXPECT_EQ(got["nota-00003.xml"], "enviado 2 batch-0123abcd-2.zip");
  // The vanished file fails alone; its batch carries the other one.
  EXPECT_EQ(got["nota-00004.xml"], "enviado 3 batch-0123abcd-3.zip");
  EXPECT_EQ(got["nota-00005.xml"].substr(0, vanished.size()), vanished);
  EXPECT_EQ(got["ret.xml"], "mensagem");
  EXPECT_EQ(got["vazio.xml"], "vazio");

  // A resumed run without a signed-in uploader: what was sent is skipped,
  // the rest fails with its reason.
  auto loaded = LoadState(statePath_);
  ASSERT_TRUE(loaded && loaded->has_value());
  auto again = RunReport::Create(reportPath, folder_);
  ASSERT_TRUE(again.has_value());
  RunPipeline(nullptr, std::make_shared<UploadState>(**loaded), 2, nullptr, again->get());
  ASSERT_TRUE((*again)->Commit().has_value());
  got = rows(reportPath);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got["nota-00000.xml"], "falhou 1 | nenhuma conta conectada para enviar o lote");
  EXPECT_EQ(got["nota-00004.xml"], "ja-enviado");
  EXPECT_EQ(got["nota-00002.xml"], "ja-enviado");
}

// Files of one base name: a document of other bytes than the first of its
// name travels in another archive and is recorded under its relative path;
// one of the same bytes as an earlier one is sent once, and counts as sent
// with it. A resumed run, given the state the first one left, decides the
// same and sends nothing again. The report names the file that stood for
// each.
TEST_F(PipelineTest, SharedBaseNamesAreSentOncePerContent) {
  auto put = [&](const std::string& rel, const std::string& id) {
    const std::string p = folder_ + kPathSeparator + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "<?xml version=\"1.0\"?><nfeProc><NFe><infNFe Id=\"" << id
                     << "\"/></NFe></nfeProc>";
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content id
    // Per archive, its entries as "name=id".
    std::vector<std::vector<std::string>> archives;
    std::set<std::string> keys;
    std::map<std::string, std::string> notes;  // report rows: relative path -> "outcome | note"
  };
  const std::vector<Case> cases = {
      {"other bytes",
       {{"a/dup.xml", "X"}, {"c/dup.xml", "Y"}},
       {{"dup.xml=X"}, {"dup.xml=Y"}},
       {"dup.xml", "c/dup.xml"},
       {{"a/dup.xml", "enviado | "},
        {"c/dup.xml", "enviado | mesmo nome de a/dup.xml, conteudo diferente"}}},
      {"same bytes",
       {{"a/dup.xml", "X"}, {"c/dup.xml", "X"}},
       {{"dup.xml=X"}},
       {"dup.xml"},
       {{"a/dup.xml", "enviado | "}, {"c/dup.xml", "duplicado | mesmo conteudo de a/dup.xml"}}},
      {"three, two alike",
       {{"a/dup.xml", "X"}, {"b/dup.xml", "Y"}, {"c/dup.xml", "Y"}, {"dup.xml", "Z"}},
       {{"dup.xml=X"}, {"dup.xml=Y"}, {"dup.xml=Z"}},
       {"dup.xml", "b/dup.xml", "./dup.xml"},
       {{"a/dup.xml", "enviado | "},
        {"b/dup.xml", "enviado | mesmo nome de a/dup.xml, conteudo diferente"},
        {"c/dup.xml", "duplicado | mesmo conteudo de b/dup.xml"},
        {"dup.xml", "enviado | mesmo nome de a/dup.xml, conteudo diferente"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::remove(statePath_);
    fs::create_directories(folder_);
    for (const auto& [rel, id] : c.files) put(rel, id);
    FakeServer srv;
    const std::string reportPath = root_ + "/r.jsonl";
    auto report = RunReport::Create(reportPath, folder_);
    ASSERT_TRUE(report.has_value());
    // The record the run worked on holds what a saved state would.
    auto state = NewState();
    auto res = RunPipeline(SignedInUploader(srv), state, 2000, nullptr, report->get());
    ASSERT_TRUE((*report)->Commit().has_value());
    const PipelineProgress& f = res.records.back();
    EXPECT_EQ(f.FilesSent, static_cast<int64_t>(c.files.size()));
    EXPECT_EQ(f.Errors + f.FilesFailed, 0);

    std::vector<std::vector<std::string>> archives;
    for (const Received& r : srv.received()) {
      std::vector<std::string> entries;
      for (const auto& [name, content] : r.entries) {
        const size_t at = content.find("Id=\"") + 4;
        entries.push_back(name + "=" + content.substr(at, content.find('"', at) - at));
      }
      archives.push_back(entries);
    }
    EXPECT_EQ(archives, c.archives);
    std::set<std::string> keys;
    for (const auto& [name, sent] : state->SentFiles) {
      if (sent) keys.insert(std::string(name));
    }
    EXPECT_EQ(keys, c.keys);

    std::map<std::string, std::string> notes;
    std::ifstream in(reportPath);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      std::string rel = j["caminho"].get<std::string>();
      for (char& ch : rel) ch = ch == '\\' ? '/' : ch;
      std::string note = j["observacao"].is_null() ? "" : j["observacao"].get<std::string>();
      for (char& ch : note) ch = ch == '\\' ? '/' : ch;  // the Windows report's separators
      notes[rel] = j["resultado"].get<std::string>() + " | " + note;
    }
    EXPECT_EQ(notes, c.notes);

    // A resumed run on the state the first run built: nothing is sent
    // again, and every document counts as sent.
    FakeServer again;
    auto resumed = std::make_shared<UploadState>(*state);
    auto res2 = RunPipeline(SignedInUploader(again), resumed);
    EXPECT_EQ(again.requests(), 0);
    EXPECT_EQ(res2.records.back().FilesSent, static_cast<int64_t>(c.files.size()));
  }
}

// A session saved by a run that knew base names only ("dup.xml" sent):
// the other-bytes "dup.xml" was never sent, and a resumed run sends it; the
// same-bytes one counts as sent without a request.
TEST_F(PipelineTest, ResumeOfABaseNameStateSendsTheOtherContent) {
  fs::create_directories(folder_ + "/a");
  fs::create_directories(folder_ + "/b");
  fs::create_directories(folder_ + "/c");
  const std::string x = "<?xml version=\"1.0\"?><nfeProc><NFe><infNFe Id=\"X\"/></NFe></nfeProc>";
  std::ofstream(folder_ + "/a/dup.xml") << x;
  std::ofstream(folder_ + "/b/dup.xml") << x;
  std::ofstream(folder_ + "/c/dup.xml")
      << "<?xml version=\"1.0\"?><nfeProc><NFe><infNFe Id=\"Y\"/></NFe></nfeProc>";
  auto state = NewState();
  state->SentFiles.Set("dup.xml", true);
  FakeServer srv;
  auto res = RunPipeline(SignedInUploader(srv), state);
  auto got = srv.received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].entries.size(), 1u);
  EXPECT_NE(got[0].entries.begin()->second.find("Id=\"Y\""), std::string::npos);
  EXPECT_EQ(res.records.back().FilesSent, 3);
}

// The first file of a name in walk order holds the name even when it is no
// document yet (empty: an ERP has only created it): a later document of
// that name is recorded under its relative path, so that once the first
// one is written, a resumed run sends it too instead of taking its name
// for sent.
TEST_F(PipelineTest, AFirstFileThatIsNoDocumentYetKeepsItsName) {
  fs::create_directories(folder_ + "/a");
  fs::create_directories(folder_ + "/c");
  std::ofstream(folder_ + "/a/dup.xml");  // empty
  std::ofstream(folder_ + "/c/dup.xml")
      << "<?xml version=\"1.0\"?><nfeProc><NFe><infNFe Id=\"Y\"/></NFe></nfeProc>";
  auto state = NewState();
  FakeServer srv;
  RunPipeline(SignedInUploader(srv), state);
  EXPECT_EQ(state->SentFiles.count("c/dup.xml"), 1u);
  EXPECT_EQ(state->SentFiles.count("dup.xml"), 0u);

  std::ofstream(folder_ + "/a/dup.xml")
      << "<?xml version=\"1.0\"?><nfeProc><NFe><infNFe Id=\"X\"/></NFe></nfeProc>";
  FakeServer again;
  auto res = RunPipeline(SignedInUploader(again), std::make_shared<UploadState>(*state));
  auto got = again.received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].entries.size(), 1u);
  EXPECT_NE(got[0].entries.begin()->second.find("Id=\"X\""), std::string::npos);
  EXPECT_EQ(res.records.back().FilesSent, 2);
}

// A file that changes after the scan (here while batch 1 is held at the
// server, before batch 3's archive is built) is left out of its archive and
// sent at the end of the run, whole, once it has stopped changing; the
// other files keep their batches.
TEST_F(PipelineTest, FileChangedAfterTheScanIsSentWholeAtTheEnd) {
  auto paths = MakeDocs(6);  // batches of 2
  FakeServer srv;
  Gate firstUpload;
  Pipeline* running = nullptr;
  srv.onUpload = [&](int n) {
    if (n == 1) firstUpload.Wait();
    return 200;
  };
  const std::string grown = std::string(
      "<?xml version=\"1.0\"?><nfeProc><NFe><infNFe Id=\"4\"/></NFe></nfeProc><!-- fim -->");
  std::thread writer([&] {
    const bool scanned = WaitFor([&] { return srv.requests() >= 1 && running->Snapshot().ScanDone; });
    EXPECT_TRUE(scanned) << "the scan did not end while batch 1 was held";
    std::ofstream(paths[4], std::ios::app) << "<!-- fim -->";
    firstUpload.Open();
  });
  auto res = RunPipeline(SignedInUploader(srv), NewState(), 2, &running);
  writer.join();
  const auto& f = res.records.back();
  EXPECT_EQ(f.FilesSent, 6);
  EXPECT_EQ(f.Errors + f.FilesFailed, 0);
  auto got = srv.received();
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::vector<std::string>> names;
  for (const Received& r : got) {
    std::vector<std::string> n;
    for (const auto& [name, content] : r.entries) n.push_back(name);
    names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"nota-00000.xml", "nota-00001.xml"},
                                                          {"nota-00002.xml", "nota-00003.xml"},
                                                          {"nota-00005.xml"},
                                                          {"nota-00004.xml"}}));
  EXPECT_EQ(got[3].entries.begin()->second, grown);
  EXPECT_FALSE(fs::exists(statePath_)) << "a clean run removes its state";
}

// A file that never stops changing fails when the wait for it runs out; the
// run is not clean and its session keeps the file unsent.
TEST_F(PipelineTest, FileThatKeepsChangingFailsAndKeepsTheSession) {
  auto paths = MakeDocs(6);  // batches of 2; batch 2's archive is built while batch 1 is held
  changedWaitMax_ = 300ms;
  FakeServer srv;
  Gate firstUpload;
  Pipeline* running = nullptr;
  std::atomic<bool> stop{false};
  srv.onUpload = [&](int n) {
    if (n == 1) firstUpload.Wait();
    return 200;
  };
  std::thread writer([&] {
    const bool scanned = WaitFor([&] { return srv.requests() >= 1 && running->Snapshot().ScanDone; });
    EXPECT_TRUE(scanned) << "the scan did not end while batch 1 was held";
    std::ofstream(paths[5], std::ios::app) << "<!-- -->";
    firstUpload.Open();
    while (!stop) {
      std::ofstream(paths[5], std::ios::app) << "<!-- -->";
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::string reportPath = root_ + "/r.jsonl";
  auto report = RunReport::Create(reportPath, folder_);
  ASSERT_TRUE(report.has_value());
  auto res = RunPipeline(SignedInUploader(srv), NewState(), 2, &running, report->get());
  stop = true;
  writer.join();
  ASSERT_TRUE((*report)->Commit().has_value());
  const auto& f = res.records.back();
  EXPECT_EQ(f.FilesSent, 5);
  EXPECT_EQ(f.FilesFailed, 1);
  auto loaded = LoadState(statePath_);
  ASSERT_TRUE(loaded && loaded->has_value()) << "the session is kept";
  EXPECT_EQ((**loaded).SentFiles.count("nota-00005.xml"), 0u);
  EXPECT_EQ((**loaded).SentFiles.size(), 5u);
  std::ifstream in(reportPath);
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (j["caminho"] != "nota-00005.xml") continue;
    found = true;
    EXPECT_EQ(j["resultado"], "falhou");
    EXPECT_EQ(j["erro"], "o arquivo continuou sendo alterado durante o envio: nota-00005.xml");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vx
