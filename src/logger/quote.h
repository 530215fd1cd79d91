// Value text of the key=value log form.
#pragma once

#include <string>
#include <string_view>

namespace logger {

// Bare when only ASCII letters, digits and - . / @ ^ _ +; quoted otherwise.
void AppendValue(std::string& out, std::string_view v);

}  // namespace logger
