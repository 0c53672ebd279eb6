// The user's launch settings, "~/.config/korvu.conf": an INI file whose
// [General] section may choose the client's render loop, turn its QML disk
// cache off and scale it.
#pragma once

#include <string>

namespace launcher {

enum class RenderLoop { Automatic, Basic, Threaded };

struct LaunchSettings {
  RenderLoop renderLoop = RenderLoop::Automatic;  // Automatic: the client decides
  bool qmlDiskCache = true;
  float scaleFactor = 1.0f;
};

// The settings in the file below `home`. A file that is missing, can't be
// read, is not a regular file, is too large or does not parse is reported
// (line::kSettingsNotLoaded) and gives the defaults.
LaunchSettings readLaunchSettings(const std::string& home);

}  // namespace launcher
