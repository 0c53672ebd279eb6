#include "opener/openers_environment.h"

#include "opener/environment_entries.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string_view>

extern char** environ;

namespace vopen {

namespace {

std::string_view nameOf(const char* entry) { return {entry, entry::nameLength(entry)}; }

// Where each name's entries meet: at the place of the name's first entry,
// its last entry stands, and no other, as one putenv after another would
// leave them. The entries are sorted by name, not hashed: whoever sets the
// client's variables chooses the names, and names chosen to share a hash
// would make a table's time grow with the square of their count.
std::vector<char*> lastOfEachNameInTheFirstsPlace(const std::vector<char*>& entries) {
  std::vector<size_t> byName(entries.size());
  std::iota(byName.begin(), byName.end(), size_t{0});
  std::stable_sort(byName.begin(), byName.end(), [&entries](size_t a, size_t b) {
    return nameOf(entries[a]) < nameOf(entries[b]);
  });
  std::vector<char*> inPlace(entries.size(), nullptr);
  for (size_t first = 0; first < byName.size();) {
    size_t last = first;
    while (last + 1 < byName.size() && nameOf(entries[byName[last + 1]]) == nameOf(entries[byName[first]]))
      ++last;
    inPlace[byName[first]] = entries[byName[last]];
    first = last + 1;
  }
  std::vector<char*> list;
  list.reserve(entries.size() + 1);
  for (char* entry : inPlace)
    if (entry != nullptr) list.push_back(entry);
  list.push_back(nullptr);
  return list;
}

}  // namespace

// The entries are bytes rather than QString, so that a value that is not
// UTF-8 reaches the opener unchanged. An entry without '=' sets no variable
// (putenv would take it for a request to remove one, an earlier entry of
// that name, which the opener is to get): it is left out. The list is built
// here rather than by putenv, which compares each entry with all those
// before it: that made vopen's time grow with the square of the caller's
// environment. Once the list is given up, clearenv touches nothing of
// vopen's own.
OpenersEnvironment::OpenersEnvironment(void (*reportNotAdded)(const char* entry))
    : vopensOwn_(environ) {
  size_t count = 0;
  while (vopensOwn_ != nullptr && vopensOwn_[count] != nullptr) ++count;
  copies_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const char* inherited = vopensOwn_[i];
    if (!entry::setsAVariable(inherited)) continue;
    char* copy = strdup(entry::isLibraryPath(inherited) ? entry::kEmptiedLibraryPath : inherited);
    if (copy == nullptr) {
      reportNotAdded(inherited);
      continue;
    }
    copies_.push_back(copy);
  }
  list_ = lastOfEachNameInTheFirstsPlace(copies_);
  environ = list_.data();
}

OpenersEnvironment::~OpenersEnvironment() {
  clearenv();
  environ = vopensOwn_;
  for (char* copy : copies_) std::free(copy);
}

}  // namespace vopen
