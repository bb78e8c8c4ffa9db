// The zel build's answer at every fault point: as usual. zel_faulty defines all of these in
// zel/faults/ instead; its own definitions are linked first, so this file never joins it (a
// point defined there but not here, or the reverse, fails the link).
#include "zel/fault_points.h"

#include "zel/message_parts.h"
#include "zel/spool.h"

namespace zel {

void fault_point(FaultPoint, std::string_view) {}
void fault_point_at(FaultPoint, const std::filesystem::path&) {}
bool fault_skips(FaultPoint) { return false; }
std::size_t fault_size(FaultPoint, std::size_t value) { return value; }
std::string fault_text(FaultPoint, std::string text, std::string_view) { return text; }
std::filesystem::path fault_path(FaultPoint, std::filesystem::path path) { return path; }
bool fault_answer(FaultPoint, bool answer, std::string_view) { return answer; }
int fault_exit_status(std::string_view, int status) { return status; }
PartRules fault_part_rules(const PartRules& rules) { return rules; }
std::vector<SpoolRow> fault_pending_rows(std::vector<SpoolRow> rows) { return rows; }
RecordMarks fault_mark_recorder(RecordMarks record) { return record; }

}  // namespace zel
