/*
 * Fills the "{:" places of a layout from left to right, copying the text between them unchanged.
 */
#include "frontend/fixed_texts.h"

#include <charconv>

namespace zemb::texts {

void AppendFormatted(std::string& out, std::string_view layout,
                     std::initializer_list<Field> fields) {
  const Field* field = fields.begin();
  std::size_t at = 0;
  while (at < layout.size()) {
    const std::size_t open = layout.find("{:", at);
    // Once the fields run out, the rest is copied as it stands, places included; surplus fields
    // are ignored.
    if (open == std::string_view::npos || field == fields.end()) {
      out.append(layout.substr(at));
      return;
    }
    const std::size_t close = layout.find('}', open);
    out.append(layout.substr(at, open - at));
    std::size_t width = 0;
    // "{:5}" turns the number 42 into "   42" and the text "ab" into "ab   ". Without digits the
    // width stays 0, and longer values are not cut.
    std::from_chars(layout.data() + open + 2, layout.data() + close, width);
    if (field->is_number) {
      char digits[24];
      auto end =
          std::to_chars(digits, digits + sizeof digits, field->number).ptr;
      const std::size_t n = static_cast<std::size_t>(end - digits);
      if (n < width) out.append(width - n, ' ');
      out.append(digits, n);
    } else {
      out.append(field->text);
      if (field->text.size() < width)
        out.append(width - field->text.size(), ' ');
    }
    ++field;
    at = close + 1;
  }
}

}  // namespace zemb::texts
