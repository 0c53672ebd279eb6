// Links Qt Widgets as vopen does and returns at once: what loading Qt costs
// before vopen has done anything at all.
#include <QApplication>

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] == '\0') QApplication application(argc, argv);
  return 0;
}
