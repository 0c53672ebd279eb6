// The fuzz targets' input format, which the suites also write
// (support/fuzz_seed.h), so that every run of their tables can seed the
// fuzzers.
//
// An input is a list of records separated by NUL bytes. Each record is a tag
// byte and its text:
//   'a'  an argument (the first one is argument zero)
//   'e'  an environment entry, NAME=value
//   's'  the content of the launch settings file under HOME
// Other tags are ignored. A text (or an entry's value) that begins with "@/"
// names a path in the fuzzer's own scratch directory, and "@" alone that
// directory; the suites' seeds name their temporary directories so.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace seed {

constexpr char kArgument = 'a';
constexpr char kEnvironment = 'e';
constexpr char kSettings = 's';
constexpr char kScratch = '@';

struct Input {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  bool hasSettings = false;
  std::string settings;
};

// "@" or "@/..." at the start becomes `scratch` or "scratch/...".
inline std::string inScratch(const std::string& text, const std::string& scratch) {
  if (text.empty() || text[0] != kScratch || (text.size() > 1 && text[1] != '/')) return text;
  return scratch + text.substr(1);
}

inline Input parse(const unsigned char* data, size_t size, const std::string& scratch) {
  Input input;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t begin = 0;
  while (begin < all.size()) {
    size_t end = all.find('\0', begin);
    if (end == std::string::npos) end = all.size();
    std::string record = all.substr(begin, end - begin);
    begin = end + 1;
    if (record.empty()) continue;
    std::string text = record.substr(1);
    if (record[0] == kArgument) {
      input.arguments.push_back(inScratch(text, scratch));
    } else if (record[0] == kEnvironment) {
      size_t equals = text.find('=');
      if (equals != std::string::npos)
        text = text.substr(0, equals + 1) + inScratch(text.substr(equals + 1), scratch);
      input.environment.push_back(text);
    } else if (record[0] == kSettings) {
      input.hasSettings = true;
      input.settings = text;
    }
  }
  return input;
}

}  // namespace seed
