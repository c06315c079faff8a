// The texts of HttpClient's failures, the same on every system: why an
// exchange failed as the transport saw it (Failure, FailureText), and the
// texts of answers cut short or too large. The transports name a Failure;
// the client turns it into its message.
//
// Thread contract: pure functions and constants, safe from any thread.
#ifndef VORTANEXA_PLATFORM_HTTP_HTTP_FAILURE_H_
#define VORTANEXA_PLATFORM_HTTP_HTTP_FAILURE_H_

#include <string>

namespace vx::http {

// Why an exchange failed, as the transport saw it.
enum class Failure {
  kConnect,    // no connection to the server
  kResolve,    // the host name did not resolve
  kProxy,      // the proxy could not be reached or refused the tunnel
  kTimeout,    // the request's time-out ran out
  kTls,        // the server's certificate or name was not accepted
  kTlsOther,   // another TLS failure
  kSend,       // sending the request failed
  kReceive,    // receiving the answer failed
  kBadAnswer,  // the answer is not HTTP or its header block was cut short
  kOther,
};

// The text of each failure, the same on every system.
std::string FailureText(Failure f);

inline constexpr char kBodyTooLarge[] = "corpo da resposta grande demais";
inline constexpr char kCutHeaders[] = "resposta incompleta do servidor";
inline constexpr char kCutBody[] = "corpo da resposta incompleto";

}  // namespace vx::http

#endif  // VORTANEXA_PLATFORM_HTTP_HTTP_FAILURE_H_
