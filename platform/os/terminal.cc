/*
 * Reads a line with fgetc, stopping at LF and dropping one trailing CR; true once any byte, even a
 * lone LF, arrives.
 */
#include "platform/os/terminal.h"

namespace vx {

bool ReadLineFrom(std::FILE* in, std::string* out) {
  out->clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    out->push_back(static_cast<char>(c));
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return any;
}

}  // namespace vx
