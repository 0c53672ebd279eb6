#include "launcher/messages.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace launcher {

void say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    std::fwrite(text.data(), 1, static_cast<size_t>(length), stderr);
  }
  va_end(again);
}

}  // namespace launcher
