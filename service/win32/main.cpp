// NivraCoSvr.exe: the session agent program, a console program that doubles as a service.
#include "service/session_agent.h"
#include "service/win32/win32_service_port.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  nivra::service::Win32ServicePort port;
  nivra::service::SessionAgent agent(port);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return agent.Run(arguments);
}
