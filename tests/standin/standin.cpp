// Stand-in for the programs that the launcher and vopen start: the client
// `korvu`, `xdg-open`, and a browser. It records what it was started with
// into "<its own path>.record" and then behaves as STANDIN_ACTION asks:
//
//   (unset)     exit with 0
//   exit:N      exit with N
//   signal:N    end itself with signal N
//   wait        write "<its own path>.ready", then wait until a signal ends it
//   sleep:MS    exit with 0 after MS milliseconds
//   signal-parent:N
//               send signal N to its parent, then exit with 0 a moment later
//
// With STANDIN_REPORT=1 it also prints a short summary on standard output,
// for people watching a demonstration run.
//
// Record format: items of the form "key length\n" followed by the length
// bytes and "\n", so that any byte (newlines and invalid UTF-8 included)
// survives. Keys: arg, env, cwd, fds, SigBlk, SigIgn, and of the parent,
// while it waits for the stand-in: ParentSigBlk, ParentSigIgn, ParentMapped
// (each file mapped into it, once) and ParentOpen (what each of its
// descriptors names, as /proc shows it: a path, "socket:[N]", "pipe:[N]").

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

extern char** environ;

namespace {

void putItem(std::string& record, const char* key, const std::string& value) {
  record += key;
  record += ' ' + std::to_string(value.size()) + '\n';
  record += value;
  record += '\n';
}

std::string ownPath() {
  char path[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length < 0) {
    std::perror("standin: readlink /proc/self/exe");
    std::exit(111);
  }
  return std::string(path, static_cast<size_t>(length));
}

std::string openDescriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  int own = dirfd(dir);
  for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    list += std::string(list.empty() ? "" : ",") + entry->d_name;
  }
  closedir(dir);
  return list;
}

// The hexadecimal mask of one "Name:\t..." line of /proc/<pid>/status.
std::string statusField(const char* name, const std::string& pid = "self") {
  FILE* status = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
  if (status == nullptr) return "?";
  char line[512];
  std::string value = "?";
  size_t nameLength = std::strlen(name);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, name, nameLength) == 0 && line[nameLength] == ':') {
      value = line + nameLength + 1;
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of("\n") + 1);
    }
  }
  std::fclose(status);
  return value;
}

// The files mapped into the process, each once, in the order of the map.
std::vector<std::string> mappedFiles(const std::string& pid) {
  std::vector<std::string> files;
  FILE* maps = std::fopen(("/proc/" + pid + "/maps").c_str(), "r");
  if (maps == nullptr) return {"?"};
  char line[PATH_MAX + 256];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    const char* path = std::strchr(line, '/');
    if (path == nullptr) continue;
    std::string file(path, std::strcspn(path, "\n"));
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  std::fclose(maps);
  return files;
}

// What each open descriptor of the process names.
std::vector<std::string> openFiles(const std::string& pid) {
  std::vector<std::string> files;
  const std::string folder = "/proc/" + pid + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {"?"};
  for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX] = {};
    ssize_t length = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length >= 0) files.emplace_back(target, static_cast<size_t>(length));
  }
  closedir(dir);
  return files;
}

// Until the process sleeps (in its wait, for the parent), for at most a
// second: the parent comes out of starting this process only after its exec.
void awaitSleeping(const std::string& pid) {
  for (int i = 0; i < 2000; ++i) {
    FILE* stat = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
    if (stat == nullptr) return;
    char line[1024] = {};
    bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* end = std::strrchr(line, ')');
    if (!read || end == nullptr || (end[1] == ' ' && end[2] == 'S')) return;
    usleep(500);
  }
}

void writeFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("standin: open record");
    std::exit(111);
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("standin: write record");
      std::exit(111);
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void report(int argc, char** argv, const std::string& cwd) {
  std::printf("[stand-in %s] started in %s with %d argument(s):\n", argv[0], cwd.c_str(),
              argc - 1);
  for (int i = 1; i < argc; ++i) std::printf("  argument %d: \"%s\"\n", i, argv[i]);
  static const char* const shown[] = {"XTH_HOME", "QSG_INFO", "QSG_RENDER_LOOP",
                                      "QML_DISABLE_DISK_CACHE", "QT_SCALE_FACTOR",
                                      "LD_LIBRARY_PATH"};
  for (const char* name : shown) {
    const char* value = std::getenv(name);
    if (value != nullptr) std::printf("  %s=%s\n", name, value);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Read before anything can change the picture.
  std::string record;
  for (int i = 0; i < argc; ++i) putItem(record, "arg", argv[i]);
  for (char** entry = environ; *entry != nullptr; ++entry) putItem(record, "env", *entry);
  char cwd[PATH_MAX] = {};
  putItem(record, "cwd", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  putItem(record, "fds", openDescriptors());
  putItem(record, "SigBlk", statusField("SigBlk"));
  putItem(record, "SigIgn", statusField("SigIgn"));
  // The parent is waiting for this process meanwhile, once it sleeps.
  const std::string parent = std::to_string(getppid());
  awaitSleeping(parent);
  putItem(record, "ParentSigBlk", statusField("SigBlk", parent));
  putItem(record, "ParentSigIgn", statusField("SigIgn", parent));
  for (const std::string& file : mappedFiles(parent)) putItem(record, "ParentMapped", file);
  for (const std::string& file : openFiles(parent)) putItem(record, "ParentOpen", file);

  std::string self = ownPath();
  writeFile(self + ".record", record);

  const char* showReport = std::getenv("STANDIN_REPORT");
  if (showReport != nullptr && std::strcmp(showReport, "1") == 0) report(argc, argv, cwd);

  const char* action = std::getenv("STANDIN_ACTION");
  if (action == nullptr) return 0;
  if (std::strncmp(action, "exit:", 5) == 0) return std::atoi(action + 5);
  if (std::strncmp(action, "signal:", 7) == 0) {
    int number = std::atoi(action + 7);
    std::signal(number, SIG_DFL);
    raise(number);
    return 112;
  }
  if (std::strncmp(action, "signal-parent:", 14) == 0) {
    kill(getppid(), std::atoi(action + 14));
    usleep(100000);
    return 0;
  }
  if (std::strncmp(action, "sleep:", 6) == 0) {
    usleep(static_cast<useconds_t>(std::atoi(action + 6)) * 1000);
    return 0;
  }
  if (std::strcmp(action, "wait") == 0) {
    writeFile(self + ".ready", "");
    for (;;) pause();
  }
  std::fprintf(stderr, "standin: unknown STANDIN_ACTION %s\n", action);
  return 113;
}
