// The one layout in which the suites install the programs, below a
// temporary directory of the test's own:
//   install/        the launcher under test, with a stand-in client `korvu`
//                   beside it
//   home/.config/   the user's home, with no settings file yet
//   bin/            a stand-in xdg-open, first on vopen's PATH
//   elsewhere/      the user's current directory, away from the client
#pragma once

#include "support/files.h"
#include "support/process.h"

#include <string>
#include <vector>

namespace harness {

class Installation {
  TempDir dir_;  // first, since the paths below are made from it

 public:
  Installation();

  const std::string& root() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  const std::string install, home, bin, elsewhere;
  const std::string launcherPath;  // install/KorvuLauncher
  const std::string clientPath;    // install/korvu
  const std::string openerPath;    // bin/xdg-open
  const std::string settingsPath;  // home/.config/korvu.conf

  // The installed launcher, named by its path, with HOME set to the home,
  // started from elsewhere.
  Command launcher(const std::vector<std::string>& arguments) const;
  // vopen, named by its path, with the stand-in opener first on PATH,
  // started from the root.
  Command vopen(const std::string& vopenBinary, const std::vector<std::string>& arguments) const;
};

// vopen's Qt part, which lies in "<front>.d/vopen".
std::string qtPartOf(const std::string& vopenFront);
// vopen as it is installed: the front as DIR/vopen, the Qt part as
// DIR/vopen.d/vopen.
void copyVopen(const std::string& vopenFront, const std::string& dir);

}  // namespace harness
