// The JSON pieces of the state file: the string escaper its writer uses and
// a small strict pull reader over one complete text.
//
// Both follow one rule for text: bytes that are not valid UTF-8 stand for
// U+FFFD, one replacement per invalid byte. The escaper writes '"' and '\'
// as "\"" and "\\"; \b \f \n \r \t in their short forms; other control
// characters, '<', '>', '&', U+2028 and U+2029 as "\u" and four lower-case
// hex digits; everything else as itself.
//
// JsonReader is a single-threaded cursor over a text that must outlive it,
// or over a source that hands the text out a piece at a time, so that a
// large file is never whole in memory. Its errors are values (never
// exceptions) naming the byte offset in the whole text.
#ifndef VORTANEXA_STATE_JSON_TEXT_H_
#define VORTANEXA_STATE_JSON_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

  // Fills up to `n` bytes of `buf` with the text's next bytes; returns the
  // count, 0 at the end of the text.
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;
  // Reads from `source` through a buffer of `window` bytes, which grows
  // only to hold a single string or number longer than it.
  explicit JsonReader(Source source, size_t window = size_t{1} << 20);

  // The source's error, once one has ended the text early. The reader's
  // own error then says the text ended unexpectedly.
  const std::optional<Error>& readError() const { return readError_; }

  // Skips white space and tells what the next value is, by its first byte.
  Kind Peek();
  // Consumes the literal null if it comes next.
  bool TryNull();

  // Each Read expects the value of its type next (after white space); any
  // other type is an error naming `what`.
  Status ReadBool(bool* out, std::string_view what);
  // `*out` views the text itself when the string holds no escape and no
  // invalid byte, else `scratch`; valid until the next call on the reader.
  Status ReadString(std::string* scratch, std::string_view* out, std::string_view what);
  // An integer literal (no fraction, no exponent) within the int64 range.
  Status ReadInt64(int64_t* out, std::string_view what);
  // Any one well-formed value.
  Status SkipValue();

  // Objects and arrays: Begin, then Next until it yields false (which
  // consumes the closing bracket). Each Next that yields true must be
  // followed by reading or skipping exactly one value. A member's `*key`
  // is as ReadString's `*out`: valid until the next call on the reader.
  Status BeginObject(std::string_view what);
  Result<bool> NextMember(std::string* scratch, std::string_view* key);
  Status BeginArray(std::string_view what);
  Result<bool> NextElement();

  // Succeeds when nothing but white space remains.
  Status Finish();

  size_t offset() const { return base_ + pos_; }

 private:
  void SkipSpace();
  Error Syntax(std::string_view what) const;
  Error WrongType(std::string_view what);
  Status Literal(std::string_view word);
  // Scans a number; reports whether it had a fraction or an exponent.
  Status ScanNumber(bool* integral);
  Status ScanString(std::string* scratch, std::string_view* out);
  Result<bool> NextItem(char close);
  // Reads more of the source after the end of text_, first dropping the
  // bytes before pos_ (and before mark_, when set): indices into text_ move
  // down by the growth of base_. False when nothing more comes.
  bool More();

  static constexpr size_t kNoMark = ~size_t{0};

  std::string_view text_;
  size_t pos_ = 0;
  // Streaming only: the source, its buffer, where text_ starts in the whole
  // text, and the start of a token that must stay in the buffer.
  Source source_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t base_ = 0;
  size_t mark_ = kNoMark;
  bool ended_ = false;
  std::optional<Error> readError_;
  // One entry per open object or array: true until its first item.
  std::vector<bool> first_;
};

}  // namespace vx

#endif  // VORTANEXA_STATE_JSON_TEXT_H_
