// Progress text: the lines the command line prints about a run (the live
// line on a terminal, the summary at the end, the pending session) and the
// sending rate behind the live line's estimate of the time left.
//
// Thread contract: the functions are pure. A SendRate belongs to one
// caller; it has no lock.
#ifndef VORTANEXA_CMD_UPLOADER_PROGRESS_TEXT_H_
#define VORTANEXA_CMD_UPLOADER_PROGRESS_TEXT_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "cmd/uploader/app.h"
#include "pipeline/pipeline.h"

namespace vx {

// Files sent per second, measured over the last few seconds of a run.
class SendRate {
 public:
  using Clock = std::chrono::steady_clock;
  // How far back the rate looks.
  static constexpr std::chrono::seconds kWindow{10};

  // Records the run's files-sent count at `at`. Times must not go back.
  void Add(Clock::time_point at, int64_t filesSent);
  // The rate over the samples of the last kWindow; none until the samples
  // span at least one second.
  std::optional<double> PerSecond() const;

 private:
  struct Sample {
    Clock::time_point at;
    int64_t filesSent;
  };
  std::deque<Sample> samples_;
};

// The live line: the counters, and once the scan is done and a rate is
// known, the rate and the time left ("faltam 1m20s").
std::string LiveLine(const PipelineProgress& p, std::optional<double> filesPerSecond);

// The one line that ends a run: sent, errors, ignored, batches and the
// elapsed time, with counts grouped as the page groups them.
std::string SummaryLine(const PipelineProgress& p, std::chrono::nanoseconds elapsed);

// The lines after the summary that tell the ignored files apart: by reason
// ("Ignorados por motivo: mensagens 3, outros XML 5, vazios 1, ilegiveis
// 0") when any was ignored, and the fiscal kinds among the "other" ones
// ("documentos fiscais nao enviados (tipo nao aceito): NFS-e nacional 16,
// MDF-e 3") when there are any. Each line ends with '\n'; "" when nothing
// was ignored.
std::string IgnoredText(const IgnoredBreakdown& b);

// The one JSON record that follows the final progress record under --json
// with --report or --summary: {"ignored":{"messages":..,"other":..,
// "empty":..,"unreadable":..},"other_fiscal":[{"kind":..,"count":..}],
// "report":..}, "report" only when `reportPath` is given.
std::string SummaryRecordJSON(const IgnoredBreakdown& b, const std::string* reportPath);

// What `status` prints: the pending session, or that there is none.
std::string StatusText(const ResumeInfo& info);

}  // namespace vx

#endif  // VORTANEXA_CMD_UPLOADER_PROGRESS_TEXT_H_
