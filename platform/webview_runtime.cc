/*
 * Decides whether the WebView2 runtime can be used and, when it cannot, leads the user through
 * installing it, all through a RuntimeSystem that supplies probing, dialogs, the installer and its
 * checks. EnsureWebViewRuntime probes and classifies the result with JudgeRuntime, then asks
 * before installing. It prefers a shipped bootstrapper over a download, runs it only once its
 * signer matches kBootstrapperSigner, and probes again afterwards. Each failure is shown to the
 * user and returned as the same error.
 */
#include "platform/webview_runtime.h"

#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace vx {
namespace {

// The numbers of a dotted version, or empty when it is not one.
std::optional<std::vector<uint64_t>> VersionParts(std::string_view text) {
  std::vector<uint64_t> parts;
  uint64_t n = 0;
  size_t digits = 0;
  // Running one step past the end treats the end like a dot, so the last part is pushed by the
  // same branch; an empty text, an empty part as in "1..2" or a trailing dot all give nullopt.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0) return std::nullopt;
      parts.push_back(n);
      n = 0;
      digits = 0;
    } else if (text[i] >= '0' && text[i] <= '9') {
      // Nine digits at most keep n below 10^9, far from overflowing.
      if (++digits > 9) return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    } else {
      return std::nullopt;
    }
  }
  return parts;
}

// Shows the message to the user and returns a failure that carries the same text.
Status Told(RuntimeSystem& system, const std::string& message) {
  system.Tell(message);
  return Fail(Error::New(message));
}

}  // namespace

// Missing trailing parts count as zero, so "1.2" equals "1.2.0", and parts compare as numbers, so
// "1.10" is newer than "1.9"; nullopt when either text is not a dotted version.
std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto pa = VersionParts(a);
  auto pb = VersionParts(b);
  if (!pa || !pb) return std::nullopt;
  for (size_t i = 0; i < pa->size() || i < pb->size(); ++i) {
    uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

RuntimeState JudgeRuntime(const RuntimeProbe& probe) {
  if (probe.version.empty()) return RuntimeState::kMissing;
  auto cmp = CompareVersions(probe.version, kMinWebViewRuntime);
  // A version that does not parse is judged too old rather than missing, so the user is still
  // offered an install.
  if (!cmp || *cmp < 0) return RuntimeState::kTooOld;
  return probe.loader ? RuntimeState::kReady : RuntimeState::kLoaderMissing;
}

Status EnsureWebViewRuntime(RuntimeSystem& system) {
  const RuntimeProbe probe = system.Probe();
  std::string question;
  switch (JudgeRuntime(probe)) {
    case RuntimeState::kReady:
      return {};
    case RuntimeState::kLoaderMissing:
      // Installing the runtime would not bring the loader back.
      return Told(system, "o arquivo " + std::string(kWebViewLoaderName) +
                              " nao esta na pasta do programa; reinstale o vortanexa-uploader");
    case RuntimeState::kMissing:
      question =
          "o microsoft edge webview2, necessario para abrir a janela, nao esta instalado.\n\n"
          "deseja baixar e instalar agora?";
      break;
    case RuntimeState::kTooOld:
      question = "a versao instalada do microsoft edge webview2 (" + probe.version +
                 ") e antiga demais para abrir a janela.\n\ndeseja baixar e instalar a versao "
                 "atual agora?";
      break;
  }
  if (!system.Ask(question)) {
    return Told(system,
                "o vortanexa-uploader precisa do microsoft edge webview2 e sera fechado");
  }

  // A bootstrapper shipped with the program is preferred; the download happens only when none is
  // found.
  std::string path = system.ShippedBootstrapper();
  if (path.empty()) {
    auto downloaded = system.DownloadBootstrapper();
    if (!downloaded) {
      return Told(system, "nao foi possivel baixar o instalador do webview2: " +
                              downloaded.error().message());
    }
    path = std::move(*downloaded);
  }
  auto signer = system.VerifiedSigner(path);
  if (!signer) {
    return Told(system, "o instalador do webview2 nao tem assinatura valida e nao foi executado: " +
                            signer.error().message());
  }
  if (*signer != kBootstrapperSigner) {
    return Told(system, "o instalador do webview2 nao foi assinado pela microsoft (" + *signer +
                            ") e nao foi executado");
  }
  auto code = system.RunSilently(path);
  if (!code) {
    return Told(system, "nao foi possivel executar o instalador do webview2: " +
                            code.error().message());
  }
  if (*code != 0) {
    // The exit code is masked to 32 bits and shown as eight hex digits.
    return Told(system, StrFormat("a instalacao do webview2 falhou (codigo 0x%08lx)",
                                  static_cast<unsigned long>(*code) & 0xffffffffUL));
  }
  // A second probe confirms the install produced a usable runtime together with the loader.
  if (JudgeRuntime(system.Probe()) != RuntimeState::kReady) {
    return Told(system, "o microsoft edge webview2 continua indisponivel depois da instalacao");
  }
  return {};
}

}  // namespace vx
