// The JSON wire format of the two authentication endpoints: the request
// body writer and the strict reader of the token answer.
//
// Both functions are pure and safe to call from any thread. The reader takes
// untrusted input (the server's answer) and never reads past `body`.
#ifndef VORTANEXA_AUTH_TOKEN_RESPONSE_H_
#define VORTANEXA_AUTH_TOKEN_RESPONSE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vx {

// The body of a successful sign-in or refresh.
struct TokenResponse {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  int64_t ExpiresIn = 0;     // "expires_in", seconds
};

// A compact JSON object of string members in ascending byte order of key.
// Strings get the usual JSON escapes, with '<', '>' and '&' (and U+2028,
// U+2029) as \u escapes; bytes that are not valid UTF-8 become U+FFFD, since
// JSON text cannot carry them.
std::string EncodeJSONObject(const std::map<std::string, std::string>& members);

// Reads the first JSON value of `body`; whatever follows it is ignored.
// The value must be an object or null (null reads as an object without
// members). Keys match a field exactly or, failing that, without regard to
// letter case; other keys are ignored; a key given twice takes its last
// value, and null leaves a field as it is. A token that is not a string, an
// "expires_in" that is not an integer within the signed 64-bit range (a
// fraction or an exponent included), malformed JSON or an empty body is an
// error, and then nothing of the answer is returned.
Result<TokenResponse> DecodeTokenResponse(std::string_view body);

}  // namespace vx

#endif  // VORTANEXA_AUTH_TOKEN_RESPONSE_H_
