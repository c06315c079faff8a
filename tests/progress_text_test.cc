/*
 * Checks the text forms of pipeline progress: the live line with its rate and time-left tail, the
 * end-of-run summary, the ignored-files breakdown in text and JSON, and the pending-send status.
 * LiveLine takes the send rate as an optional value, the same kind SendRate::PerSecond returns.
 * Record builds the progress records that the expected strings are worked out from. Counts above
 * 999 are grouped with dots, except the error count in the summary.
 */
#include "cmd/uploader/progress_text.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;

// Ignored is scanned minus valid, and there is one batch per 2000 sent files. Record(12345, 10000,
// 4000, …) therefore has 2345 ignored and 2 batches. Errors stay at the record's default of 0.
PipelineProgress Record(int64_t scanned, int64_t valid, int64_t sent, bool scanDone) {
  PipelineProgress p;
  p.ScannedXMLs = scanned;
  p.ValidFound = valid;
  p.IgnoredFound = scanned - valid;
  p.ScanDone = scanDone;
  p.BatchesSent = sent / 2000;
  p.FilesSent = sent;
  return p;
}

TEST(SendRate, MeasuresOverTheLastWindowOnly) {
  SendRate rate;
  const auto t0 = SendRate::Clock::time_point{} + 1h;
  rate.Add(t0, 0);
  EXPECT_FALSE(rate.PerSecond()) << "one sample has no rate";
  rate.Add(t0 + 500ms, 50);
  EXPECT_FALSE(rate.PerSecond()) << "half a second is too short to tell";
  rate.Add(t0 + 2s, 200);
  // 200 files over the 2 s since t0 gives 100 per second.
  EXPECT_DOUBLE_EQ(*rate.PerSecond(), 100.0);
  // A fast start long ago stops counting once it leaves the window.
  for (int s = 3; s <= 30; ++s) rate.Add(t0 + std::chrono::seconds(s), 200 + 10 * (s - 2));
  // From 2 s to 30 s the count climbs from 200 to 480, and (480 - 200) / 28 = 10. A window that
  // still held t0 would give 480 / 30 = 16.
  EXPECT_DOUBLE_EQ(*rate.PerSecond(), 10.0);
}

// Files left are valid minus sent, 6000 here. At 250/s that is 24s. At 1234.4/s it is 4.86 s,
// shown as 5s, and the rate itself shows grouped with no decimals. The percentage is sent over
// valid: 4000 / 10000 = 40%.
TEST(ProgressText, LiveLineAddsRateAndTimeLeftOnceTheScanIsDone) {
  struct Case {
    PipelineProgress p;
    std::optional<double> rate;
    const char* tail;  // what follows the percentage
  } cases[] = {
      {Record(12345, 10000, 4000, false), 250.0, ""},             // scan still running
      {Record(12345, 10000, 4000, true), std::nullopt, ""},        // no rate known yet
      {Record(12345, 10000, 4000, true), 250.0, " | 250 arq/s | faltam 24s"},
      {Record(12345, 10000, 4000, true), 1234.4, " | 1.234 arq/s | faltam 5s"},
      {Record(12345, 10000, 4000, true), 0.0, " | 0 arq/s"},       // stalled: no estimate
      {Record(12345, 10000, 10000, true), 80.0, " | 80 arq/s"},    // nothing left
  };
  for (const Case& c : cases) {
    std::string line = LiveLine(c.p, c.rate);
    // Lotes is 2 or 5 here, a single digit, so to_string matches the grouped form.
    const std::string head =
        "Escaneados: 12.345 | Validos: 10.000 | Ignorados: 2.345 | Lotes: " +
        std::to_string(c.p.BatchesSent) + " | Enviados: " +
        (c.p.FilesSent == 4000 ? "4.000" : "10.000") + " | Erros: 0 | " +
        (c.p.FilesSent == 4000 ? "40%" : "100%");
    EXPECT_EQ(line, head + c.tail);
  }
}

TEST(ProgressText, SummaryGroupsCountsAsThePage) {
  PipelineProgress p = Record(1234567, 1200000, 1199000, true);
  p.BatchesSent = 1001;
  p.Errors = 1234;
  // Ignored is 1234567 - 1200000 = 34567. The error count stays ungrouped while the others are
  // grouped. 83456 ms prints as 1m23.5s.
  EXPECT_EQ(SummaryLine(p, 83456ms),
            "Enviados: 1.199.000 | Erros: 1234 | Ignorados: 34.567 | Lotes: 1.001 | Tempo: 1m23.5s");
  EXPECT_EQ(SummaryLine(PipelineProgress{}, 20ms),
            "Enviados: 0 | Erros: 0 | Ignorados: 0 | Lotes: 0 | Tempo: 0s");
}

TEST(ProgressText, IgnoredByReasonAndFiscalKinds) {
  IgnoredBreakdown none;
  // An all-zero breakdown prints nothing. Once any count is set, every reason appears, zero ones
  // included.
  EXPECT_EQ(IgnoredText(none), "");
  EXPECT_EQ(SummaryRecordJSON(none, nullptr),
            R"({"ignored":{"messages":0,"other":0,"empty":0,"unreadable":0},"other_fiscal":[]})");

  IgnoredBreakdown b;
  b.Messages = 1200;
  b.Other = 21;
  b.Empty = 1;
  b.OtherFiscal = {{"NFS-e nacional", 16}, {"MDF-e", 3}};
  EXPECT_EQ(IgnoredText(b),
            "Ignorados por motivo: mensagens 1.200, outros XML 21, vazios 1, ilegiveis 0\n"
            "documentos fiscais nao enviados (tipo nao aceito): NFS-e nacional 16, MDF-e 3\n");
  const std::string report = "/tmp/relatorio \"1\".csv";
  // The report key appears only when a path is passed, with its quotes escaped in the JSON.
  EXPECT_EQ(SummaryRecordJSON(b, &report),
            R"({"ignored":{"messages":1200,"other":21,"empty":1,"unreadable":0},)"
            R"("other_fiscal":[{"kind":"NFS-e nacional","count":16},{"kind":"MDF-e","count":3}],)"
            R"("report":"/tmp/relatorio \"1\".csv"})");
}

TEST(ProgressText, StatusNamesNoMeaninglessTotal) {
  ResumeInfo info;
  // With nothing pending, no other field is shown. The valid count is grouped like the rest.
  EXPECT_EQ(StatusText(info), "Nenhum envio pendente.\n");
  info.HasPending = true;
  info.Folder = "C:\\XML";
  info.BatchesSent = 2;
  info.TotalXML = 4500;
  EXPECT_EQ(StatusText(info), "Envio pendente\nPasta: C:\\XML\nLotes enviados: 2\nXMLs validos: 4.500\n");
}

}  // namespace
}  // namespace vx
