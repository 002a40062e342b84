// The entry point of TavroApi.dll: nothing beyond the runtime's own initialisation, success for
// every notification.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
