// A plain Qt Widgets program, the yardstick for vopen where Qt's own
// behaviour is in question: it constructs its application object from its
// arguments, as any Qt program does, writes on standard output the
// arguments that Qt left after argument zero, each followed by a NUL byte,
// and ends with 0.
#include <QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  for (int i = 1; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
  return 0;
}
