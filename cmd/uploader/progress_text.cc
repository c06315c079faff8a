/*
 * Formats a run's counters into the command line's Portuguese text lines and one JSON record,
 * grouping counts with GroupedCount and rounding through the two local helpers. A caller records
 * files-sent samples in a SendRate and passes PerSecond to LiveLine; every other function reads
 * only its arguments.
 */
#include "cmd/uploader/progress_text.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace vx {

namespace {

// Share of the kept files that were sent, in whole percent, halves up.
int Percent(int64_t sent, int64_t valid) {
  // No kept files, or a negative count, gives 0 rather than a division by zero. Example: 1 sent of
  // 3 valid is 33.33, giving 33; 1 of 200 is exactly 0.5, which lround takes away from zero to 1.
  if (valid <= 0) return 0;
  return static_cast<int>(std::lround(100.0 * static_cast<double>(sent) / static_cast<double>(valid)));
}

// A duration rounded to `unit`, in the compact form of messages.
std::string Rounded(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  // Adding half a unit before the integer division rounds to the nearest unit: 1.5 s with a 1 s
  // unit becomes 2.5 s, divides to 2, and multiplies back to 2 s; 1.4 s gives 1 s.
  return DurationText((d + unit / 2) / unit * unit);
}

}  // namespace

void SendRate::Add(Clock::time_point at, int64_t filesSent) {
  // The loop after the push drops the oldest sample only while the second oldest is already
  // kWindow old, so at least two samples remain and the front sits at or just before the window's
  // start. Example: samples at 0, 4 and 11 s; adding 15 s drops 0 s, because 4 s is 11 s old, then
  // stops, because 11 s is only 4 s old.
  samples_.push_back(Sample{at, filesSent});
  while (samples_.size() > 2 && at - samples_[1].at >= kWindow) samples_.pop_front();
}

std::optional<double> SendRate::PerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  std::chrono::duration<double> span = last.at - first.at;
  // Example: 500 more files between samples 2.5 s apart gives 200 per second.
  if (span < std::chrono::seconds(1)) return std::nullopt;
  return static_cast<double>(last.filesSent - first.filesSent) / span.count();
}

std::string LiveLine(const PipelineProgress& p, std::optional<double> filesPerSecond) {
  std::string line = StrFormat(
      "Escaneados: %s | Validos: %s | Ignorados: %s | Lotes: %s | Enviados: %s | Erros: %lld | "
      "%d%%",
      GroupedCount(p.ScannedXMLs).c_str(), GroupedCount(p.ValidFound).c_str(),
      GroupedCount(p.IgnoredFound).c_str(), GroupedCount(p.BatchesSent).c_str(),
      GroupedCount(p.FilesSent).c_str(), static_cast<long long>(p.Errors),
      Percent(p.FilesSent, p.ValidFound));
  // Nothing is appended before ScanDone or without a rate; the rate is shown rounded to a whole
  // count.
  if (p.ScanDone && filesPerSecond) {
    const double rate = *filesPerSecond;
    line += StrFormat(" | %s arq/s", GroupedCount(std::llround(rate)).c_str());
    const int64_t left = p.ValidFound - p.FilesSent;
    // A zero rate or nothing left skips the estimate, so there is no division by zero. Example:
    // 1,200 files left at 40 per second is 30 s, rounded to whole seconds.
    if (rate > 0 && left > 0) {
      auto eta = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(static_cast<double>(left) / rate));
      line += " | faltam " + Rounded(eta, std::chrono::seconds(1));
    }
  }
  return line;
}

std::string SummaryLine(const PipelineProgress& p, std::chrono::nanoseconds elapsed) {
  // The failed-files part appears only when FilesFailed is positive, and it sits between the
  // errors and the ignored count.
  const std::string failed =
      p.FilesFailed > 0
          ? StrFormat(" | Arquivos com falha: %s", GroupedCount(p.FilesFailed).c_str())
          : std::string();
  // The elapsed time is rounded to tenths of a second: 12.34 s becomes 12.3 s.
  return StrFormat("Enviados: %s | Erros: %lld%s | Ignorados: %s | Lotes: %s | Tempo: %s",
                   GroupedCount(p.FilesSent).c_str(), static_cast<long long>(p.Errors),
                   failed.c_str(), GroupedCount(p.IgnoredFound).c_str(),
                   GroupedCount(p.BatchesSent).c_str(),
                   Rounded(elapsed, std::chrono::milliseconds(100)).c_str());
}

std::string IgnoredText(const IgnoredBreakdown& b) {
  std::string out;
  // The line appears when the four counts sum above zero, and it shows all four even when some of
  // them are zero.
  if (b.Messages + b.Other + b.Empty + b.Unreadable > 0) {
    out += StrFormat("Ignorados por motivo: mensagens %s, outros XML %s, vazios %s, ilegiveis %s\n",
                     GroupedCount(b.Messages).c_str(), GroupedCount(b.Other).c_str(),
                     GroupedCount(b.Empty).c_str(), GroupedCount(b.Unreadable).c_str());
  }
  if (!b.OtherFiscal.empty()) {
    out += "documentos fiscais nao enviados (tipo nao aceito): ";
    // Kinds are listed in OtherFiscal's order, separated by commas, each followed by its grouped
    // count.
    for (size_t i = 0; i < b.OtherFiscal.size(); ++i) {
      if (i > 0) out += ", ";
      out += b.OtherFiscal[i].first + " " + GroupedCount(b.OtherFiscal[i].second);
    }
    out += "\n";
  }
  return out;
}

std::string SummaryRecordJSON(const IgnoredBreakdown& b, const std::string* reportPath) {
  nlohmann::ordered_json j;
  j["ignored"] = {{"messages", b.Messages},
                  {"other", b.Other},
                  {"empty", b.Empty},
                  {"unreadable", b.Unreadable}};
  // The key is written as an empty array when there are no kinds, so it is present in every
  // record.
  j["other_fiscal"] = nlohmann::ordered_json::array();
  for (const auto& [kind, count] : b.OtherFiscal) {
    j["other_fiscal"].push_back({{"kind", kind}, {"count", count}});
  }
  // A null pointer leaves the key out; an empty path still writes it.
  if (reportPath) j["report"] = *reportPath;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StatusText(const ResumeInfo& info) {
  if (!info.HasPending) return "Nenhum envio pendente.\n";
  // The state records no total of batches, so only the sent ones are told.
  return StrFormat("Envio pendente\nPasta: %s\nLotes enviados: %s\nXMLs validos: %s\n",
                   info.Folder.c_str(), GroupedCount(info.BatchesSent).c_str(),
                   GroupedCount(info.TotalXML).c_str());
}

}  // namespace vx
