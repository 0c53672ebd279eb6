// vopen where the client really starts it: from the client's own folder,
// with LD_LIBRARY_PATH naming it, among the vendor's own Qt, C++ runtime,
// other libraries, qt.conf and Qt plugins; and on a system that keeps its Qt
// elsewhere than the machine that built vopen. The package check runs this
// suite again on the installed vopen, in the installed client's folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/elf.h"
#include "support/files.h"
#include "support/fuzz_seed.h"
#include "support/installation.h"
#include "support/process.h"
#include "support/record.h"
#include "support/vopen_output.h"
#include "support/xserver.h"

using harness::Command;
using harness::Record;
using harness::Result;
using harness::TempDir;

namespace {

const std::string kVopenBinary = harness::vopenUnderTest();
const std::string kUrl = "http://example.org/a";

// Every run of vopen in this suite is also a seed for its fuzz target.
Result runVopen(const Command& command) { return harness::runAndSeed(command, "opener"); }

// glibc's own libraries: they must match the system's dynamic loader, so no
// vendor ships them.
bool isPartOfGlibc(const std::string& name) {
  for (const char* prefix : {"libc.so", "libm.so", "libdl.so", "libpthread.so", "librt.so", "ld-linux"})
    if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
  return false;
}

// The client's folder as its vendor ships it: vopen beside the vendor's own
// Qt (5 and 6), C++ runtime, ICU, GLib and every other library that vopen
// and Qt's platform plugin load, a qt.conf that points Qt at the vendor's
// plugin folder, and the vendor's plugins there, beside vopen and beside its
// Qt part (where Qt looks last). Every one of them ends a process that loads
// it. With KORVU_TEST_CLIENT_DIR naming an installed client directory, that
// one is used, with the vopen in it, and what the test put there is removed
// again.
class VendorsFolder {
 public:
  VendorsFolder() {
    const char* installed = std::getenv("KORVU_TEST_CLIENT_DIR");
    if (installed != nullptr && *installed != '\0') {
      path = installed;
      vopen = path + "/vopen";
      EXPECT_TRUE(harness::exists(vopen)) << vopen;
    } else {
      path = scratch_ / "client";
      vopen = path + "/vopen";
      harness::copyVopen(kVopenBinary, path);
    }
    // Qt loads libqttestability by its name when asked to with -testability.
    std::set<std::string> libraries = {"libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Widgets.so.5",
                                       "libQt6Core.so.6", "libQt6Gui.so.6", "libQt6Widgets.so.6",
                                       "libstdc++.so.6",  "libgcc_s.so.1", "libqttestability.so"};
    for (const std::string& file :
         {harness::qtPartOf(vopen), std::string(QT_PLUGIN_DIR "/platforms/libqminimal.so")})
      for (const std::string& name : harness::neededLibraries(file))
        if (!isPartOfGlibc(name)) libraries.insert(name);
    for (const std::string& name : libraries) place(POISON_LIBRARY, path + "/" + name);

    place("", path + "/qt.conf", "[Paths]\nPrefix=" + path + "\nPlugins=plugins\n");
    std::istringstream plugins(POISON_PLUGINS);  // kind=file:kind=file...
    for (std::string plugin; std::getline(plugins, plugin, ':');) {
      std::string kind = plugin.substr(0, plugin.find('='));
      std::string file = plugin.substr(kind.size() + 1);
      for (const std::string& dir :
           {path + "/plugins/" + kind, path + "/" + kind, path + "/vopen.d/" + kind}) {
        makeDirectory(dir);
        place(file, dir + "/libpoison.so");
      }
    }
  }

  ~VendorsFolder() {
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
      if (unlink(it->c_str()) != 0 && rmdir(it->c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << *it;
    }
  }

  VendorsFolder(const VendorsFolder&) = delete;
  VendorsFolder& operator=(const VendorsFolder&) = delete;

  std::string path;
  std::string vopen;

 private:
  // A file of the test's own; one of the client's own is never replaced.
  void place(const std::string& from, const std::string& to, const std::string& content = "") {
    if (harness::exists(to)) {
      ADD_FAILURE() << to << " is already there";
      return;
    }
    if (from.empty())
      harness::writeFile(to, content);
    else
      harness::copyExecutable(from, to);
    placed_.push_back(to);
  }

  void makeDirectory(const std::string& dir) {
    std::string parent = dir.substr(0, dir.rfind('/'));
    if (!harness::exists(parent)) makeDirectory(parent);
    if (harness::exists(dir)) return;
    harness::makeDirectories(dir);
    placed_.push_back(dir);
  }

  TempDir scratch_;
  std::vector<std::string> placed_;
};

struct ClientFolderCase {
  const char* name;
  std::vector<std::string> env;  // added to the client's environment
  bool liveDisplay;              // DISPLAY names a running X server
  std::vector<std::string> options = {};  // Qt's, before the URL
};

// "@client" in the text stands for the client's folder.
std::string inFolder(std::string text, const std::string& folder) {
  size_t at = text.find("@client");
  if (at != std::string::npos) text.replace(at, 7, folder);
  return text;
}

void PrintTo(const ClientFolderCase& c, std::ostream* os) { *os << c.name; }

class VopenStartedByTheClient : public ::testing::Test {
 protected:
  const harness::Installation installed;
  const std::string& opener = installed.openerPath;
  VendorsFolder folder;

  bool openerStarted() const { return harness::exists(opener + ".record"); }

  // vopen as the client starts it: from the client's folder, by its path,
  // with LD_LIBRARY_PATH naming that folder.
  Command fromTheClient(const std::vector<std::string>& arguments) const {
    Command run = installed.vopen(folder.vopen, arguments);
    run.cwd = folder.path;
    run.env.push_back("LD_LIBRARY_PATH=" + folder.path);
    return run;
  }
};

class VopenInTheClientsFolder : public VopenStartedByTheClient,
                                public ::testing::WithParamInterface<ClientFolderCase> {};

// vopen runs on the libraries and plugins it was built against, connects to
// no display, and hands the opener the client's environment with only
// LD_LIBRARY_PATH emptied.
TEST_P(VopenInTheClientsFolder, OpensTheUrlOnItsOwnLibraries) {
  const ClientFolderCase& c = GetParam();
  std::unique_ptr<harness::XServer> server;
  std::vector<std::string> arguments;
  for (const std::string& option : c.options) arguments.push_back(inFolder(option, folder.path));
  arguments.push_back(kUrl);
  Command run = fromTheClient(arguments);
  if (c.liveDisplay) {
    ASSERT_TRUE(harness::exists("/usr/bin/Xvfb")) << "xvfb is not installed";
    server = std::make_unique<harness::XServer>();
    ASSERT_FALSE(server->display().empty());
    run.env.push_back("DISPLAY=" + server->display());
  }
  for (const std::string& entry : c.env) {  // in place of the client's own value
    run.env = harness::without(run.env, {entry.substr(0, entry.find('='))});
    run.env.push_back(inFolder(entry, folder.path));
  }
  Result result = runVopen(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status;
  EXPECT_EQ(result.out, harness::vopenLogLine(kUrl));
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(openerStarted()) << "no opener ran";
  Record record = harness::readRecord(opener);
  EXPECT_EQ(record.argv, (std::vector<std::string>{"xdg-open", kUrl}));
  EXPECT_EQ(record.env, harness::withLibraryPathEmptied(run.env));
  EXPECT_EQ(record.cwd, folder.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VopenInTheClientsFolder,
    ::testing::Values(
        ClientFolderCase{"NoDisplay", {}, false},
        ClientFolderCase{"DisplayWhoseServerHasGone", {"DISPLAY=:31999"}, false},
        ClientFolderCase{"WaylandWithoutX", {"WAYLAND_DISPLAY=wayland-0"}, false},
        ClientFolderCase{"PluginPathsOfTheClient",
                         {"QT_PLUGIN_PATH=@client/plugins",
                          "QT_QPA_PLATFORM_PLUGIN_PATH=@client/plugins/platforms",
                          "QT_STYLE_OVERRIDE=breeze"},
                         false},
        // Qt's GTK theme opens the display itself and ends the process when
        // it can't; the client's folder has a "gtk3" theme plugin too.
        ClientFolderCase{"GtkThemeWithoutADisplay",
                         {"DISPLAY=:31999", "QT_QPA_PLATFORMTHEME=gtk3"},
                         false},
        // The client's own platform choice, and a plugin only the client has.
        ClientFolderCase{"ClientsPlatformWithoutADisplay", {"QT_QPA_PLATFORM=xcb"}, false},
        ClientFolderCase{"ClientsPlatformPlugin",
                         {"QT_QPA_PLATFORM=vendor", "QT_QPA_PLATFORM_PLUGIN_PATH=@client/platforms"},
                         false},
        ClientFolderCase{"ClientsPluginFolderNamedInTheLink",
                         {},
                         false,
                         {"-platformpluginpath", "@client/platforms", "-platform", "vendor"}},
        // Qt would load libqttestability from any folder on the library
        // path, the working folder through an empty entry of it included.
        ClientFolderCase{"TestabilityNamedInTheLink",
                         {"LD_LIBRARY_PATH=:@client"},
                         false,
                         {"-testability"}},
        // Qt's xcb platform would take DESKTOP_STARTUP_ID out.
        ClientFolderCase{"LiveDisplayWithStartupTokens",
                         {"DESKTOP_STARTUP_ID=korvu-42_TIME1234 \t\xe9",
                          "XDG_ACTIVATION_TOKEN=token:0123456789abcdef",
                          "QT_QPA_PLATFORMTHEME=gtk3", "QT_PLUGIN_PATH=@client/plugins",
                          "QT_QPA_PLATFORM=xcb"},
                         true}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder is what it claims to be: a program that does not empty
// LD_LIBRARY_PATH first dies of the vendor's libraries, vopen's Qt part run
// directly among them too, and a plain Qt program dies of the vendor's
// platform plugin when it is named.
TEST_F(VopenStartedByTheClient, EndsWhatTakesItsFiles) {
  const std::string unpinned = folder.path + "/unpinned-program";
  harness::copyExecutable(STANDIN_BINARY, unpinned);
  for (const std::string& program : {unpinned, harness::qtPartOf(folder.vopen)}) {
    SCOPED_TRACE(program);
    Command plain = fromTheClient({kUrl});
    plain.program = plain.argv[0] = program;
    Result result = harness::run(plain);
    EXPECT_FALSE(result.exited(0) || result.exited(1)) << "status " << result.status;
    EXPECT_FALSE(harness::exists(unpinned + ".record"));
    EXPECT_FALSE(openerStarted());
  }
  unlink(unpinned.c_str());

  Command control =
      installed.vopen(QT_CONTROL_BINARY, {"-platformpluginpath", folder.path + "/platforms",
                                          "-platform", "vendor"});
  control.env.push_back("LC_ALL=C.UTF-8");  // no locale notice of Qt 6.5 on
  Result result = harness::run(control);
  EXPECT_TRUE(result.exited(99)) << "status " << result.status;
  EXPECT_EQ(result.err, "poison: " + folder.path + "/platforms/libpoison.so was loaded\n");
}

// On a system whose Qt lies elsewhere than on the machine that built vopen
// (tests/foreign-qt-layout says how that is made), vopen opens the URL from a
// clean environment and from a vendor's folder.
TEST(VopenOnAForeignQtLayout, OpensTheUrl) {
  Command layout;
  layout.program = FOREIGN_QT_LAYOUT;
  layout.argv = {layout.program, std::to_string(KORVU_QT_MAJOR), kVopenBinary, QT_CONTROL_BINARY,
                 STANDIN_BINARY, POISON_LIBRARY};
  layout.env = harness::baseEnvironment();
  Result result = harness::run(layout);
  if (result.exited(77)) GTEST_SKIP() << result.err;
  EXPECT_TRUE(result.exited(0)) << "status " << result.status << "\n" << result.out << result.err;
  EXPECT_NE(result.out.find("ok: vopen opens the URL from a vendor's folder"), std::string::npos)
      << result.out;
}

}  // namespace
