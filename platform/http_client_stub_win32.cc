// TEMPORARY, Windows only: stands in for the HTTP client until the WinHTTP
// transport is merged; every request fails.
#include "base/strings.h"
#include "platform/http_client.h"

namespace vx {

Result<HttpRequest> NewHttpRequest(std::string method, std::string url, std::string body) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<HttpResponse> HttpClient::Do(const HttpRequest&) const {
  return Fail(Error::New("http indisponivel nesta compilacao"));
}

}  // namespace vx
