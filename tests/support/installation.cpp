/*
 * Lays out a temporary installation on disk and builds the commands that start its programs. The
 * constructor derives the paths from the temporary directory and fills it; launcher() and vopen()
 * then only describe a start in a Command, which run() carries out.
 */
#include "support/installation.h"

namespace harness {

Installation::Installation()
    : install(dir_ / "install"),
      home(dir_ / "home"),
      bin(dir_ / "bin"),
      elsewhere(dir_ / "elsewhere"),
      launcherPath(install + "/KorvuLauncher"),
      clientPath(install + "/korvu"),
      openerPath(bin + "/xdg-open"),
      settingsPath(home + "/.config/korvu.conf") {
  // Directories come before the copies that are written into them. The settings file is only
  // named, so a test that wants one writes it itself.
  makeDirectories(install);
  makeDirectories(home + "/.config");
  makeDirectories(bin);
  makeDirectories(elsewhere);
  copyExecutable(launcherUnderTest(), launcherPath);
  copyExecutable(STANDIN_BINARY, clientPath);
  copyExecutable(STANDIN_BINARY, openerPath);
}

Command Installation::launcher(const std::vector<std::string>& arguments) const {
  Command command;
  command.program = launcherPath;
  command.argv = {command.program};
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  command.env = baseEnvironment();
  command.env.push_back("HOME=" + home);
  command.cwd = elsewhere;
  return command;
}

Command Installation::vopen(const std::string& vopenBinary,
                            const std::vector<std::string>& arguments) const {
  Command command;
  command.program = vopenBinary;
  command.argv = {command.program};
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  command.env = baseEnvironment();
  // Replaces the first entry, so it relies on baseEnvironment() putting PATH there; appending
  // would leave two PATH entries.
  command.env.front() = "PATH=" + bin + ":/usr/bin:/bin";
  command.cwd = root();
  return command;
}

std::string qtPartOf(const std::string& vopenFront) { return vopenFront + ".d/vopen"; }

void copyVopen(const std::string& vopenFront, const std::string& dir) {
  makeDirectories(dir + "/vopen.d");
  copyExecutable(vopenFront, dir + "/vopen");
  copyExecutable(qtPartOf(vopenFront), qtPartOf(dir + "/vopen"));
}

}  // namespace harness
