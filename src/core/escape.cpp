/*
 * Copies runs of plain bytes in bulk, consults the escape table only for the byte that ends a run,
 * and quotes a whole text by treating it as one piece.
 */
#include "core/escape.hpp"

#include "core/text.hpp"

namespace vantrel {

const char* appendJsonEscaped(std::string& out, const char* p, const char* stop, const char* end,
                              const JsonEscapes& escapes) {
  while (p < stop) {
    const char* run = p;
    while (p < stop && escapes.copies(*p)) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == stop) break;
    const auto b = static_cast<unsigned char>(*p);
    const char action = escapes.action[b];
    if (action == JsonEscapes::kUtf8) {
      // Decoding may read up to end, not just stop, so a character cut by stop is written whole.
      // The returned pointer can then lie past stop, and the next piece must start there.
      const Utf8Char c = decodeUtf8(std::string_view(p, static_cast<std::size_t>(end - p)));
      if (!c.valid) {
        out.append("\\ufffd", 6);
      } else if (c.cp == 0x2028 || c.cp == 0x2029) {
        // Valid JSON but line terminators in JavaScript source.
        appendHexEscape(out, 'u', c.cp, 4);
      } else {
        out.append(p, c.len);
      }
      p += c.len;
      continue;
    }
    if (action == JsonEscapes::kUnicode) {
      appendHexEscape(out, 'u', b, 4);
    } else {
      const char e[2] = {'\\', action};
      out.append(e, 2);
    }
    ++p;
  }
  return p;
}

void appendJsonQuoted(std::string& out, std::string_view s, const JsonEscapes& escapes) {
  out.push_back('"');
  const char* const end = s.data() + s.size();
  appendJsonEscaped(out, s.data(), end, end, escapes);
  out.push_back('"');
}

}  // namespace vantrel
