// The JSON pieces of the state file: the string escaper its writer uses and
// a small strict pull reader over one complete text.
//
// Both follow one rule for text: bytes that are not valid UTF-8 stand for
// U+FFFD, one replacement per invalid byte. The escaper writes '"' and '\'
// as "\"" and "\\"; \b \f \n \r \t in their short forms; other control
// characters, '<', '>', '&', U+2028 and U+2029 as "\u" and four lower-case
// hex digits; everything else as itself.
//
// JsonReader is a single-threaded cursor over a text that must outlive it.
// Its errors are values (never exceptions) naming the byte offset.
#ifndef VORTANEXA_STATE_JSON_TEXT_H_
#define VORTANEXA_STATE_JSON_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vx {

// Appends `text` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view text);

// Appends `text` as it is, except that each byte that is not part of a
// valid UTF-8 sequence becomes U+FFFD: for formats that must be UTF-8 but
// need no JSON escapes (the run report's CSV).
void AppendValidUTF8(std::string& out, std::string_view text);

// True when AppendJSONString writes `text` between the quotes exactly as it
// is (no escape, no replacement), so a writer may copy it directly.
bool IsPlainJSONText(std::string_view text);

class JsonReader {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kInvalid };

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space and tells what the next value is, by its first byte.
  Kind Peek();
  // Consumes the literal null if it comes next.
  bool TryNull();

  // Each Read expects the value of its type next (after white space); any
  // other type is an error naming `what`.
  Status ReadBool(bool* out, std::string_view what);
  // `*out` views the text itself when the string holds no escape and no
  // invalid byte, else `scratch`; valid until the next call.
  Status ReadString(std::string* scratch, std::string_view* out, std::string_view what);
  // An integer literal (no fraction, no exponent) within the int64 range.
  Status ReadInt64(int64_t* out, std::string_view what);
  // Any one well-formed value.
  Status SkipValue();

  // Objects and arrays: Begin, then Next until it yields false (which
  // consumes the closing bracket). Each Next that yields true must be
  // followed by reading or skipping exactly one value.
  Status BeginObject(std::string_view what);
  Result<bool> NextMember(std::string* scratch, std::string_view* key);
  Status BeginArray(std::string_view what);
  Result<bool> NextElement();

  // Succeeds when nothing but white space remains.
  Status Finish();

  size_t offset() const { return pos_; }

 private:
  void SkipSpace();
  Error Syntax(std::string_view what) const;
  Error WrongType(std::string_view what);
  Status Literal(std::string_view word);
  // Scans a number; reports whether it had a fraction or an exponent.
  Status ScanNumber(bool* integral);
  Status ScanString(std::string* scratch, std::string_view* out);
  Result<bool> NextItem(char close);

  std::string_view text_;
  size_t pos_ = 0;
  // One entry per open object or array: true until its first item.
  std::vector<bool> first_;
};

}  // namespace vx

#endif  // VORTANEXA_STATE_JSON_TEXT_H_
