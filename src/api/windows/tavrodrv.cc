// The capture driver's stand-in: the vendor library is not available here, so this DLL provides
// the one operation TavroApi.dll imports from it. Closing has nothing to release.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" void TavroDriverClose() {}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
