// Stands in for the adapter's setup program under Wine: each start appends its command line to
// setup.log beside itself. With "--stay" it keeps running until the harness ends it, to play a
// setup program that is already running.
#include <windows.h>

#include <cstring>

#include "tests/coinstaller/wine/harness_support.h"

int main(int argc, char** argv) {
  nivra::wine::AppendLine(nivra::wine::OwnDirectory() + "setup.log", GetCommandLineA());
  if (argc > 1 && std::strcmp(argv[1], "--stay") == 0) {
    Sleep(INFINITE);
  }
  return 0;
}
