#include "opener/qt_arguments.h"

#include <cstring>
#include <string>

namespace vopen {

namespace {

// How an option of Qt's takes its value.
enum class Takes {
  Nothing,             // "-reverse"
  NextArgument,        // "-platform NAME"; at the end, taken out alone
  NextArgumentIfAny,   // "-style NAME"; at the end, left where it stands
  RestOfTheArgument,   // "-style=NAME": `name` is the part before the value
};

struct QtOption {
  const char* name;
  Takes takes;
};

// Qt reads its options in several passes over the arguments, one after the
// other, and each pass takes its own out and leaves the rest, in order, to
// the next. Which pass takes an option matters: a value is whatever follows
// its option when that option's pass comes, even another option. The tables
// are those of Qt 5.15 and Qt 6 up to 6.8, which are alike (QGuiApplication,
// the xcb platform plugin, QCoreApplication, QApplication); the passes below
// come in the order in which QApplication's constructor runs them.

// QGuiApplication, as it chooses the platform. The platform name set so far
// counts at each argument: -platform changes it for the arguments after it.
const QtOption kPlatformPass[] = {
    {"-platformpluginpath", Takes::NextArgument}, {"-platform", Takes::NextArgument},
    {"-platformtheme", Takes::NextArgument},      {"-qwindowgeometry", Takes::NextArgument},
    {"-qwindowtitle", Takes::NextArgument},       {"-qwindowicon", Takes::NextArgument},
};
// ... and, while that name begins with "xcb", X11's usual names for the last
// three.
const QtOption kPlatformPassOnXcb[] = {
    {"-geometry", Takes::NextArgument},
    {"-title", Takes::NextArgument},
    {"-icon", Takes::NextArgument},
};
// The xcb platform plugin, the only one of Qt's that reads the arguments,
// when it is the platform loaded.
const QtOption kXcbPass[] = {
    {"-display", Takes::NextArgumentIfAny}, {"-name", Takes::NextArgumentIfAny},
    {"-nograb", Takes::Nothing},            {"-dograb", Takes::Nothing},
    {"-visual", Takes::NextArgumentIfAny},
};
// QCoreApplication.
const QtOption kCorePass[] = {
    {"-qmljsdebugger=", Takes::RestOfTheArgument},
    {"-qmljsdebugger", Takes::NextArgumentIfAny},
};
// QGuiApplication, once the platform is there.
const QtOption kGuiPass[] = {
    {"-plugin", Takes::NextArgument},       {"-reverse", Takes::Nothing},
    {"-session", Takes::NextArgumentIfAny}, {"-testability", Takes::Nothing},
    {"-style=", Takes::RestOfTheArgument},  {"-style", Takes::NextArgumentIfAny},
};
// QApplication.
const QtOption kWidgetsPass[] = {
    {"-qdevel", Takes::Nothing},
    {"-qdebug", Takes::Nothing},
    {"-stylesheet", Takes::NextArgumentIfAny},
    {"-stylesheet=", Takes::RestOfTheArgument},
    {"-widgetcount", Takes::Nothing},
};

// Qt looks only at arguments that begin with '-', and takes "--name" for
// "-name".
const char* optionName(const char* argument) {
  if (argument[0] != '-') return nullptr;
  return argument[1] == '-' ? argument + 1 : argument;
}

bool names(const QtOption& option, const char* name) {
  if (option.takes == Takes::RestOfTheArgument)
    return std::strncmp(name, option.name, std::strlen(option.name)) == 0;
  return std::strcmp(name, option.name) == 0;
}

template <size_t count>
const QtOption* find(const QtOption (&options)[count], const char* name) {
  for (const QtOption& option : options)
    if (names(option, name)) return &option;
  return nullptr;
}

// One pass: takes `options` out of `arguments` (argument zero stays), as
// `optionsAt` gives them for the platform named so far, and keeps that name
// up to date in `platform`.
template <typename OptionsAt>
void takeOut(std::vector<char*>& arguments, std::string& platform, OptionsAt optionsAt) {
  std::vector<char*> left(arguments.begin(), arguments.begin() + 1);
  const size_t count = arguments.size();
  for (size_t i = 1; i < count; ++i) {
    const char* name = optionName(arguments[i]);
    const QtOption* option = name != nullptr ? optionsAt(platform, name) : nullptr;
    bool valueFollows = i + 1 < count;
    if (option == nullptr || (option->takes == Takes::NextArgumentIfAny && !valueFollows)) {
      left.push_back(arguments[i]);
    } else if (option->takes != Takes::Nothing && option->takes != Takes::RestOfTheArgument &&
               valueFollows) {
      ++i;
      if (std::strcmp(option->name, "-platform") == 0) platform = arguments[i];
    }
  }
  arguments.swap(left);
}

template <size_t count>
void takeOut(std::vector<char*>& arguments, const QtOption (&options)[count]) {
  std::string unused;
  takeOut(arguments, unused,
          [&](const std::string&, const char* name) { return find(options, name); });
}

// Qt's platform plugins that load without a server to connect to, so that
// Qt goes no further down a list once it has reached one of them: those of
// the Qt that vopen is built for (Qt 6 added vkkhrdisplay).
const char* const kPlatformsThatLoadAnywhere[] = {
    "minimal", "offscreen", "vnc", "linuxfb", "eglfs", "minimalegl",
#if KORVU_QT_MAJOR >= 6
    "vkkhrdisplay",
#endif
};

bool loadsAnywhere(const std::string& name) {
  for (const char* platform : kPlatformsThatLoadAnywhere)
    if (name == platform) return true;
  return false;
}

// The platform's name in an entry of a list of platforms, "name:option":
// what comes before the first ':' for Qt 5; for Qt 6, which drops empty
// parts, the first part that is not empty, so that ":xcb" names xcb.
std::string platformNameOf(const std::string& entry) {
#if KORVU_QT_MAJOR >= 6
  size_t begin = entry.find_first_not_of(':');
  if (begin == std::string::npos) return std::string();
  return entry.substr(begin, entry.find(':', begin) - begin);
#else
  return entry.substr(0, entry.find(':'));
#endif
}

// A platform's name in lower case, as Qt compares it with its plugins' names:
// Qt reads the name's bytes as Latin-1 and lowers them by Unicode's rules,
// whatever the locale, and no Latin-1 letter but A to Z becomes one of the
// plugins' letters so. (std::tolower follows the locale that Qt has set by
// now: a Turkish one leaves 'I' as it is, or makes it a dotless i.)
std::string inLowerCaseAsQtMakesIt(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// Whether Qt, given a list of platforms such as "wayland;xcb:option;minimal",
// tries the xcb plugin, which takes its own options out of the arguments
// whether or not it then reaches a display. Qt goes down the list, with the
// loader's names in lower case and each entry's options after a ':', and
// stops at the first platform that loads: an empty entry, a name that no
// plugin has, and Wayland without a compositor (the client's own platform
// when it has one is never vopen's) fall through. Should xcb fail to reach
// its display, Qt goes on past it, but no platform after it takes arguments.
bool reachesXcb(const std::string& platforms) {
  size_t start = 0;
  for (;;) {
    size_t end = platforms.find(';', start);
    const std::string name = inLowerCaseAsQtMakesIt(
        platformNameOf(platforms.substr(start, end == std::string::npos ? end : end - start)));
    if (name == "xcb") return true;
    if (loadsAnywhere(name) || end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

std::vector<char*> argumentsLeftByQt(int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + (argc > 0 ? argc : 0));
  if (!arguments.empty()) {
    std::string platform = "minimal";
    takeOut(arguments, platform, [](const std::string& platformSoFar, const char* name) {
      const QtOption* option = find(kPlatformPass, name);
      if (option == nullptr && platformSoFar.compare(0, 3, "xcb") == 0)
        option = find(kPlatformPassOnXcb, name);
      return option;
    });
    if (reachesXcb(platform)) takeOut(arguments, kXcbPass);
    takeOut(arguments, kCorePass);
    takeOut(arguments, kGuiPass);
    takeOut(arguments, kWidgetsPass);
  }
  arguments.push_back(nullptr);
  return arguments;
}

}  // namespace vopen
