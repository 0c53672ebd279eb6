// KorvuLauncher's run, step by step: find the directory that holds the
// client, gather the arguments, read the launch settings from the home
// directory, compose the client's environment from them, start the client
// and report how it ended. Every line it writes is in messages.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <signal.h>

#include "launcher/settings.h"

namespace launcher {

// The whole run, as `main` makes it; gives the exit status, always 0.
int runLauncher(int argc, char** argv);

// The directory that holds the client: that of argument zero when it names
// a path to a directory with the client in it, else the executable's own
// (empty when neither is known).
std::string findLauncherDirectory(const char* argv0);

// The arguments after argument zero, each followed by a blank, as far as
// they fit the argument string; an argument that does not fit, or that
// holds a character a shell would act on, is reported and left out.
std::string gatherArguments(int argc, char** argv);
bool argumentHasRefusedCharacter(const char* argument);

// HOME, canonicalised when it can be (else as it stands); empty without HOME
// or when it is too long for a path.
std::string homeDirectory();

// Name and value pairs that the client gets over the inherited environment,
// in order.
using ClientVariables = std::vector<std::pair<std::string, std::string>>;
ClientVariables clientVariables(const std::string& home, const LaunchSettings& settings,
                                const std::string& launcherDir);

// Starts the client that lies in `launcherDir` with the arguments as one
// argument and the variables set over the inherited environment, waits for
// it as system() does and reports how it ended.
void startClient(const std::string& launcherDir, const std::string& arguments,
                 const ClientVariables& variables, const sigset_t& childDefaults);

}  // namespace launcher
