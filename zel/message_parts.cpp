#include "zel/message_parts.h"

#include <algorithm>

#include "zel/hook_output.h"
#include "zel/utf8.h"

namespace zel {
namespace {

// Bytes read from the spool at a time while a body is measured.
constexpr std::size_t slice_bytes = 64 * 1024;

std::size_t digit_count(std::int64_t value) { return std::to_string(value).size(); }

std::size_t capacity_for_label_width(std::string_view from_id, std::int64_t message_id, std::size_t digits,
                                     std::size_t budget) {
  const std::int64_t widest = std::stoll(std::string(digits, '9'));
  const std::size_t fixed =
      wrapper_units() + element_overhead_units(from_id, part_attributes(message_id, widest, widest));
  // Room for at least the widest escaped character, so that every part takes one.
  return fixed + widest_escaped_text_units <= budget ? budget - fixed : 0;
}

}  // namespace

Cut cut_body(BodySource& body, std::size_t offset, std::size_t capacity) {
  const std::size_t size = body.size();
  Cut cut{offset, 0};
  std::string slice;
  std::size_t slice_start = offset;
  while (cut.end < size) {
    if (cut.end - slice_start >= slice.size()) {
      slice_start = cut.end;
      slice = body.read(slice_start, slice_bytes);
    }
    CharSpan span = char_at(slice, cut.end - slice_start);
    if (span.incomplete && slice_start + slice.size() < size) {
      slice.clear();  // the character runs past the slice: read again from its start
      continue;
    }
    const std::size_t units = printed_units(slice, cut.end - slice_start, span.bytes, span.valid);
    if (cut.units + units > capacity) break;
    cut.units += units;
    cut.end += span.bytes;
  }
  return cut;
}

std::size_t part_capacity(std::string_view from_id, std::int64_t message_id, std::int64_t part_count,
                          const PartRules& rules) {
  return capacity_for_label_width(from_id, message_id, digit_count(part_count), rules.budget_units);
}

PartPlan plan_parts(BodySource& body, std::string_view from_id, std::int64_t message_id, const PartRules& rules) {
  // A part's room shrinks as the count's digits grow, which can add parts: settle on a width.
  for (std::size_t digits = 1;; ++digits) {
    const std::size_t capacity = capacity_for_label_width(from_id, message_id, digits, rules.budget_units);
    if (capacity == 0) return {};
    std::int64_t parts = 0;
    for (std::size_t offset = 0; offset < body.size() || parts == 0; ++parts) {
      offset = rules.cut(body, offset, capacity).end;
    }
    parts = std::max<std::int64_t>(parts, 2);
    if (digit_count(parts) <= digits) return PartPlan{parts, capacity};
  }
}

}  // namespace zel
