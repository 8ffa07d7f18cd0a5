#include "toolkit/term/screen.h"

#include <utf8proc.h>

#include "toolkit/term/width.h"

namespace quadrel::term {

std::string CleanCluster(std::string_view text) {
  if (text.empty()) return " ";
  std::string_view first = text.substr(0, FirstClusterSize(text));
  size_t pos = 0;
  while (pos < first.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(first.data() + pos),
                         static_cast<utf8proc_ssize_t>(first.size() - pos), &cp);
    if (n <= 0 || IsControl(static_cast<char32_t>(cp))) return std::string(kReplacement);
    pos += static_cast<size_t>(n);
  }
  return std::string(first);
}

}  // namespace quadrel::term
