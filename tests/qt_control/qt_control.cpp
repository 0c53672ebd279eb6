// A plain Qt Widgets program, the yardstick for vopen where Qt's own
// behaviour is in question: it constructs its application object from its
// arguments, as any Qt program does, and ends with 0.
#include <QApplication>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  return 0;
}
