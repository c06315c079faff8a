/*
 * Checks RunReport, which writes one row per scanned file to a CSV or JSON Lines report, chosen by
 * the path's extension. Rows go to a temporary file beside the final name as they come. Commit
 * moves that file into place, and a report destroyed uncommitted removes it. Files given to Queued
 * wait in a side table until BatchDone names their path, and those still waiting at Commit are
 * written as failed. KeyRows gives each row the first earlier row that had the same key.
 */
#include "pipeline/run_report.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Two keys the rows carry. The CSV expects them back digit for digit.
constexpr std::string_view kKey = "35210458716523000119550010000000221922299869";
constexpr std::string_view kOtherKey = "41200323285089000185650010000013051817822496";
// Paths under this root are written relative to it, so kRoot + "/ret.xml" becomes ret.xml.
const std::string kRoot = "/dados/xml";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // Sorted so the listing compares equal whatever order the directory yields.
  std::sort(out.begin(), out.end());
  return out;
}

bool Exists(const std::string& path) {
  // symlink_status does not follow links, so a dangling link still counts as present.
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

DocInfo Info(DocKind kind, std::string_view key = {}) {
  DocInfo info;
  info.kind = kind;
  info.key = key;
  return info;
}

// One run's worth of rows: every outcome, in the order a run can produce
// them, with names that test the CSV rules.
void WriteRows(RunReport& r) {
  // Queued writes nothing yet. Its row only comes at BatchDone, after the five Settled rows, which
  // is why this file is row 6.
  r.Queued(kRoot + "/a/nota;1.xml", 5000, Info(DocKind::kNFe, kKey));
  r.Settled(kRoot + "/ret.xml", 300, ReportOutcome::kMessage, [] {
    DocInfo m = Info(DocKind::kMessage);
    m.message = "retConsSitNFe";
    return m;
  }());
  r.Queued(kRoot + "/=HYPERLINK(\"x\").xml", 10, Info(DocKind::kNFCe, kOtherKey));
  // Names starting with - or = get a leading apostrophe in the CSV only. JsonLines checks that the
  // plain name is kept.
  r.Settled(kRoot + "/-menos.xml", 20, ReportOutcome::kOther, Info(DocKind::kNFSeNacional));
  r.Settled(kRoot + "/vazio.xml", 0, ReportOutcome::kEmpty, DocInfo{});
  // A size of -1 leaves the size column blank in CSV and null in JSON.
  r.Settled(kRoot + "/quebra\nde linha.xml", -1, ReportOutcome::kUnreadable, DocInfo{});
  // The invalid byte comes back as the UTF-8 replacement character in both forms. This row is the
  // first with kKey, so row 6 refers to it.
  r.Settled(kRoot + "/inv\xFFlido.xml", 7, ReportOutcome::kAlreadySent, Info(DocKind::kNFe, kKey));
  // A nullptr error makes the batch's rows enviado. Passing err makes them falhou, with the error
  // text in the erro column.
  r.BatchDone({kRoot + "/a/nota;1.xml"}, 1, "batch-0123abcd-1.zip", nullptr);
  Error err = Error::New("falha apos 6 tentativas; servidor: \"503\"");
  r.BatchDone({kRoot + "/=HYPERLINK(\"x\").xml"}, 2, "batch-0123abcd-2.zip", &err);
}

TEST(RunReport, CsvForASpreadsheet) {
  TempDir dir;
  const std::string path = dir.Join("relatorio.csv");
  auto r = RunReport::Create(path, kRoot);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  WriteRows(**r);
  ASSERT_TRUE((*r)->Commit().has_value());
  // Seven rows written: the five settled ones plus one from each batch.
  EXPECT_EQ((*r)->rows(), 7);
  // The file starts with the UTF-8 byte order mark and uses ; and CRLF. A field holding ;, a quote
  // or a newline is quoted, with inner quotes doubled. A key is written as ="…" so it stays text.
  const std::string want =
      "\xEF\xBB\xBF"
      "linha;caminho;tamanho;resultado;lote;arquivo_lote;erro;tipo;chave;observacao\r\n"
      "1;ret.xml;300;mensagem;;;;mensagem retConsSitNFe;;\r\n"
      "2;'-menos.xml;20;outro;;;;NFS-e nacional;;\r\n"
      "3;vazio.xml;0;vazio;;;;;;\r\n"
      "4;\"quebra\nde linha.xml\";;ilegivel;;;;;;\r\n"
      "5;inv\xEF\xBF\xBDlido.xml;7;ja-enviado;;;;NF-e;\"="
      "\"\"35210458716523000119550010000000221922299869\"\"\";\r\n"
      "6;\"a/"
      "nota;1.xml\";5000;enviado;1;batch-0123abcd-1.zip;;NF-e;\"="
      "\"\"35210458716523000119550010000000221922299869\"\"\";mesma chave da linha 5\r\n"
      "7;\"'=HYPERLINK(\"\"x\"\").xml\";10;falhou;2;batch-0123abcd-2.zip;\"falha apos 6 "
      "tentativas; servidor: "
      "\"\"503\"\"\";NFC-e;\"=\"\"41200323285089000185650010000013051817822496\"\"\";\r\n";
  EXPECT_EQ(Read(path), want);
}

TEST(RunReport, JsonLines) {
  TempDir dir;
  const std::string path = dir.Join("relatorio.JSONL");
  // A trailing slash on the root and an upper-case extension give the same rows as the CSV test.
  auto r = RunReport::Create(path, kRoot + "/");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  WriteRows(**r);
  ASSERT_TRUE((*r)->Commit().has_value());
  std::istringstream in(Read(path));
  std::vector<nlohmann::json> rows;
  for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(rows.size(), 7u);
  for (const auto& row : rows) {
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    // Every column is present in every row, with empty ones as null.
    EXPECT_EQ(keys.size(), std::size(kReportColumns));
  }
  EXPECT_EQ(rows[0], nlohmann::json::parse(
                         R"({"linha":1,"caminho":"ret.xml","tamanho":300,"resultado":"mensagem",
                             "lote":null,"arquivo_lote":null,"erro":null,
                             "tipo":"mensagem retConsSitNFe","chave":null,"observacao":null})"));
  EXPECT_EQ(rows[1]["caminho"], "-menos.xml") << "no apostrophe outside the CSV";
  EXPECT_EQ(rows[3]["caminho"], "quebra\nde linha.xml");
  EXPECT_EQ(rows[3]["tamanho"], nullptr);
  EXPECT_EQ(rows[4]["caminho"], "inv\xEF\xBF\xBDlido.xml");
  // Row 6 still names row 5 as the first row with its key.
  EXPECT_EQ(rows[5], nlohmann::json::parse(
                         R"({"linha":6,"caminho":"a/nota;1.xml","tamanho":5000,
                             "resultado":"enviado","lote":1,
                             "arquivo_lote":"batch-0123abcd-1.zip","erro":null,"tipo":"NF-e",
                             "chave":"35210458716523000119550010000000221922299869",
                             "observacao":"mesma chave da linha 5"})"));
  EXPECT_EQ(rows[6]["resultado"], "falhou");
  EXPECT_EQ(rows[6]["erro"], "falha apos 6 tentativas; servidor: \"503\"");
  EXPECT_EQ(rows[6]["lote"], 2);
}

TEST(RunReport, WrittenUnderATemporaryNameAndPutInPlaceAtTheEnd) {
  TempDir dir;
  const std::string path = dir.Join("r.csv");
  WriteFile(path, "relatorio anterior");
  {
    auto r = RunReport::Create(path, kRoot);
    ASSERT_TRUE(r.has_value());
    const std::string temp = (*r)->tempPath();
    // The temporary name is the final path plus a dot, so it sits in the same folder, and it ends
    // in .tmp.
    EXPECT_EQ(temp.substr(0, path.size() + 1), path + ".");
    EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp");
    // A second command given the same name writes a file of its own.
    auto second = RunReport::Create(path, kRoot);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE((*second)->tempPath(), temp);
    // Dropping the second report uncommitted must remove only its own temporary file. The listing
    // at the end shows it left nothing behind.
    second->reset();
    WriteRows(**r);
    EXPECT_TRUE(Exists(temp));
    EXPECT_EQ(Read(path), "relatorio anterior") << "the final name is untouched until Commit";
    ASSERT_TRUE((*r)->Commit().has_value());
    // Commit moves the temporary file onto the final name, replacing the earlier report.
    EXPECT_FALSE(Exists(temp));
  }
  EXPECT_NE(Read(path), "relatorio anterior");
  EXPECT_TRUE(Exists(path)) << "the destructor keeps a committed report";
  // A report dropped without Commit (a run that never started) leaves
  // nothing of its own.
  {
    auto r = RunReport::Create(dir.Join("nunca.jsonl"), kRoot);
    ASSERT_TRUE(r.has_value());
    // Rows are written but never committed.
    WriteRows(**r);
  }
  // Only the committed report is left. Neither uncommitted report's temporary file remains, and
  // nunca.jsonl never appeared.
  EXPECT_EQ(Files(dir.path()), (std::vector<std::string>{"r.csv"}));
}

TEST(RunReport, RowsGoToTheFileAsTheyCome) {
  TempDir dir;
  const std::string path = dir.Join("r.jsonl");
  auto r = RunReport::Create(path, kRoot);
  ASSERT_TRUE(r.has_value());
  // Well past the 1 MiB buffer: the temporary file grows during the run.
  const std::string name = kRoot + "/" + std::string(200, 'n') + ".xml";
  for (int i = 0; i < 10000; ++i) (*r)->Settled(name, 1, ReportOutcome::kOther, DocInfo{});
  // Checked before Commit. 10000 rows of over 200 bytes each exceed 2 MB, so part of them must
  // already be on disk.
  EXPECT_GE(std::filesystem::file_size((*r)->tempPath()), 1u << 20);
  ASSERT_TRUE((*r)->Commit().has_value());
}

// Queued rows wait by path, whatever order their batches end in, and the
// side table holds only what is in flight.
TEST(RunReport, QueuedRowsWaitForTheirBatch) {
  TempDir dir;
  const std::string path = dir.Join("r.jsonl");
  auto r = RunReport::Create(path, kRoot);
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> first, second;
  for (int i = 0; i < 3; ++i) first.push_back(kRoot + "/a" + std::to_string(i) + ".xml");
  for (int i = 0; i < 2; ++i) second.push_back(kRoot + "/b" + std::to_string(i) + ".xml");
  for (const auto& p : first) (*r)->Queued(p, 1, Info(DocKind::kCTe));
  for (const auto& p : second) (*r)->Queued(p, 2, Info(DocKind::kMDFe));
  (*r)->BatchDone(second, 2, "b2.zip", nullptr);
  for (int i = 0; i < 4; ++i) (*r)->Queued(kRoot + "/c" + std::to_string(i) + ".xml", 3, {});
  // Peak of 7: batch 2's two rows left the table before batch 3's four joined batch 1's three.
  EXPECT_EQ((*r)->pendingPeak(), 7u);
  (*r)->BatchDone({first[0], first[1]}, 1, "b1.zip", nullptr);
  // One queued file of batch 1 and the four of batch 3 never got an end.
  ASSERT_TRUE((*r)->Commit().has_value());
  // Lines come back in write order: batch 2's rows, then batch 1's two, then the five that never
  // settled.
  std::istringstream in(Read(path));
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    got.push_back(j["caminho"].get<std::string>() + " " + j["resultado"].get<std::string>() + " " +
                  (j["tipo"].is_null() ? "-" : j["tipo"].get<std::string>()));
  }
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"b0.xml enviado MDF-e", "b1.xml enviado MDF-e",
                                      "a0.xml enviado CT-e", "a1.xml enviado CT-e"}));
  // The five left in the table, a2 and c0 to c3, are written as failed at Commit. Their order is
  // not checked.
  for (size_t i = 4; i < got.size(); ++i) EXPECT_NE(got[i].find(" falhou "), std::string::npos);
}

TEST(RunReport, CreateAndCommitFailures) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.Join("r.txt"), "o relatorio deve terminar em .csv ou .jsonl: " + dir.Join("r.txt")},
      {dir.Join("r"), "o relatorio deve terminar em .csv ou .jsonl: " + dir.Join("r")},
      {dir.Join("r.csv.bak"),
       "o relatorio deve terminar em .csv ou .jsonl: " + dir.Join("r.csv.bak")},
      {dir.Join("falta/r.csv"), "erro ao criar o relatorio " + dir.Join("falta/r.csv") + ": "},
      // What is there could not be replaced at the end: refused at once.
      {dir.Join("pasta.csv"), "erro ao criar o relatorio " + dir.Join("pasta.csv") + ": e uma pasta"},
#ifdef _WIN32
      // (On POSIX, where root may write anything: run_report_posix_test.cc.)
      {dir.Join("somente-leitura.csv"), "erro ao criar o relatorio " +
                                            dir.Join("somente-leitura.csv") +
                                            ": o arquivo e somente leitura"},
#endif
  };
  // These are made after the cases are built but before the loop. The read-only file exists on
  // every system but is only checked on Windows.
  testing::MakeDirs(dir.Join("pasta.csv"));
  WriteFile(dir.Join("somente-leitura.csv"), "anterior");
  std::filesystem::permissions(dir.Join("somente-leitura.csv"),
                               std::filesystem::perms::owner_read);
  for (const Case& c : cases) {
    auto r = RunReport::Create(c.path, kRoot);
    ASSERT_FALSE(r.has_value()) << c.path;
    // Only the start is compared, since for the missing folder the system's own error text
    // follows.
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message);
  }
  // Commit fails when the file cannot take its name (a folder appeared
  // there during the run): the rows are whole, so they stay under the
  // temporary name, which the message gives. (A write that fails is in
  // run_report_posix_test.cc.)
  {
    const std::string path = dir.Join("depois.csv");
    std::string temp, want;
    {
      auto r = RunReport::Create(path, kRoot);
      ASSERT_TRUE(r.has_value());
      // A folder takes the final name after Create has passed, so only Commit can fail.
      testing::MakeDirs(path + "/dentro");
      WriteRows(**r);
      Status st = (*r)->Commit();
      ASSERT_FALSE(st.has_value());
      temp = (*r)->tempPath();
#ifdef _WIN32
      // Empty, so only the part up to the colon is compared.
      const std::string reason;  // the system's own text
#else
      const std::string reason = Error::FromErrno(EISDIR).message();
#endif
      want = "erro ao gravar o relatorio " + path + " (as linhas estao em " + temp + "): " + reason;
      EXPECT_EQ(st.error().message().substr(0, want.size()), want);
    }
    // The failed Commit leaves whatever took the name untouched.
    EXPECT_TRUE(std::filesystem::is_directory(path + "/dentro"));
    // Kept after the report is gone: the user takes the rows from there.
    EXPECT_EQ(Read(temp).substr(0, 3), "\xEF\xBB\xBF");
    // The temporary file holds the whole report, byte order mark first.
    EXPECT_NE(Read(temp).find("nota;1.xml"), std::string::npos);
  }
}

// With 100002 keys, the later bound of 100002 * 16 * 8 / 3 bytes, about 4.27 MB, is twice a table
// of 16-byte slots filled to three quarters.
TEST(KeyRows, FirstRowOfEachKey) {
  KeyRows keys;
  // FirstRow returns 0 for a key not seen before and records the row given.
  EXPECT_EQ(keys.FirstRow(kKey, 1), 0);
  EXPECT_EQ(keys.FirstRow(kOtherKey, 2), 0);
  EXPECT_EQ(keys.FirstRow(kKey, 3), 1);
  // The first row is kept: row 3 did not replace row 1.
  EXPECT_EQ(keys.FirstRow(kKey, 4), 1);
  // Through many growths: every key is found at its own first row, and
  // keys that differ in one digit are told apart.
  auto nth = [](int64_t i) {
    std::string k = "35210458716523000119550010000000221900000000";
    std::string n = std::to_string(i);
    // Writes i's digits over the end of a base key, so keys differ only in their last digits, e.g.
    // nth(42) ends in 0042.
    return k.replace(k.size() - n.size(), n.size(), n);
  };
  // Each new key, given row 10 + i, gets 0 back. The 100000 inserts make the table grow many
  // times.
  for (int64_t i = 0; i < 100000; ++i) ASSERT_EQ(keys.FirstRow(nth(i), 10 + i), 0) << nth(i);
  // Every 997th key is found at its own first row, even when a later row number is passed.
  for (int64_t i = 0; i < 100000; i += 997) EXPECT_EQ(keys.FirstRow(nth(i), 1000000), 10 + i);
  // 16-byte slots, at most three quarters full.
  EXPECT_LE(keys.bytes(), 100002 * 16 * 8 / 3);
}

}  // namespace
}  // namespace vx
