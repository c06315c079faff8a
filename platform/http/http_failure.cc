/*
 * Maps each transport Failure to the fixed text the client reports; kOther, and any value the
 * switch does not name, reach the generic text at the end.
 */
#include "platform/http/http_failure.h"

namespace vx::http {

std::string FailureText(Failure f) {
  switch (f) {
    case Failure::kConnect:
      return "Couldn't connect to server";
    case Failure::kResolve:
      return "Couldn't resolve host name";
    case Failure::kProxy:
      return "Couldn't connect through the proxy";
    case Failure::kTimeout:
      return "Operation timed out";
    case Failure::kTls:
      // Only kTls blames the certificate; other TLS failures get the shorter kTlsOther text.
      return "SSL certificate problem: the server's certificate was not accepted";
    case Failure::kTlsOther:
      return "SSL connect error";
    case Failure::kSend:
      return "Failed sending data to the peer";
    case Failure::kReceive:
      return "Failure when receiving data from the peer";
    case Failure::kBadAnswer:
      return "Weird server reply";
    case Failure::kOther:
      break;
  }
  return "HTTP request failed";
}

}  // namespace vx::http
