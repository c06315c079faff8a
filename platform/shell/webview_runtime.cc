/*
 * Decides at start whether the window has a usable WebView2 runtime and, when it has none, leads
 * the user through installing one, reaching the machine only through RuntimeSystem. JudgeRuntime
 * turns a probe's version into ready, missing or too old. EnsureWebViewRuntime probes, asks, takes
 * the shipped or else a downloaded bootstrapper, checks its signer, runs it and probes again. Each
 * failure goes through Told, so the user has seen the message before the Status returns.
 */
#include "platform/shell/webview_runtime.h"

#include "base/strings.h"

namespace vx {
namespace {

// The text the user reads and the returned error's message are the same string.
Status Told(RuntimeSystem& system, const std::string& message) {
  system.Tell(message);
  return Fail(Error::New(message));
}

}  // namespace

RuntimeState JudgeRuntime(const RuntimeProbe& probe) {
  if (probe.version.empty()) return RuntimeState::kMissing;
  // When CompareVersions gives no result, as for an unreadable version, the runtime counts as too
  // old rather than missing.
  auto cmp = CompareVersions(probe.version, kMinWebViewRuntime);
  if (!cmp || *cmp < 0) return RuntimeState::kTooOld;
  return RuntimeState::kReady;
}

Status EnsureWebViewRuntime(RuntimeSystem& system) {
  const RuntimeProbe probe = system.Probe();
  std::string question;
  switch (JudgeRuntime(probe)) {
    case RuntimeState::kReady:
      return {};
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

  // A bootstrapper beside the executable wins; the download happens only when ShippedBootstrapper
  // returns empty text.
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
  // An exact string match: a valid signature from any other organization still stops the install.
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
    return Told(system, StrFormat("a instalacao do webview2 falhou (codigo 0x%08lx)",
                                  static_cast<unsigned long>(*code) & 0xffffffffUL));
  }
  // The exit code alone is not trusted to mean success; only a fresh probe judged ready lets the
  // window open.
  if (JudgeRuntime(system.Probe()) != RuntimeState::kReady) {
    return Told(system, "o microsoft edge webview2 continua indisponivel depois da instalacao");
  }
  return {};
}

}  // namespace vx
