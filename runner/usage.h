// The usage text: the option table laid out in two columns, then the guide.
#pragma once

#include <string>
#include <string_view>

namespace runner {

// The usage text, ending in a line feed; program_name is the program path as given ("..." when there is none).
std::string usage_text(std::string_view program_name);

}  // namespace runner
