// Stands in for the session agent under Wine: records the command line it was started with in
// agent.log beside itself; with "-g" it then keeps running for 9 seconds, longer than the
// co-installer waits, and records that it finished.
#include <windows.h>

#include <cstring>
#include <string>

#include "tests/coinstaller/wine/harness_support.h"

int main(int argc, char** argv) {
  std::string log = nivra::wine::OwnDirectory() + "agent.log";
  nivra::wine::AppendLine(log, GetCommandLineA());
  if (argc > 1 && std::strcmp(argv[1], "-g") == 0) {
    Sleep(9000);
    nivra::wine::AppendLine(log, "-g done");
  }
  return 0;
}
