// NivraCoInst.dll's exported entry point, called by the Windows device installer.
#include <windows.h>
#include <setupapi.h>

#include "coinstaller/coinstaller.h"
#include "coinstaller/win32/win32_coinstaller_port.h"

// Exported undecorated through NivraCoInst.def.
extern "C" DWORD CALLBACK NivraCoInstFunc(DI_FUNCTION installFunction, HDEVINFO deviceInfoSet,
                                          PSP_DEVINFO_DATA deviceInfoData,
                                          PCOINSTALLER_CONTEXT_DATA context) {
  using namespace nivra::coinstaller;
  try {
    Win32CoInstallerPort port;
    return HandleInstallFunction(port, installFunction, DeviceRef{deviceInfoSet, deviceInfoData},
                                 context != nullptr && context->PostProcessing);
  } catch (...) {
    // Nothing may unwind into the device installer, and installation never fails because of us.
    return NO_ERROR;
  }
}
