// A stand-in for the bcryptprimitives.dll that Wine 8 lacks and the Windows Codex CLI imports:
// its one function, ProcessPrng, over RtlGenRandom. Only the Wine tests put it beside codex.exe.
//
// Loaded into codex.exe, it also mends one answer of Wine 8's that stops `codex exec`: UnlockFile
// on a range that holds no lock fails with ERROR_LOCK_VIOLATION, where Windows gives
// ERROR_NOT_LOCKED. Rust's File::unlock unlocks twice (a file may hold a shared and an exclusive
// lock) and takes only ERROR_NOT_LOCKED from the second call, so every unlock fails under Wine
// with "Lock violation (os error 33)". The mend turns that error into Windows' own, for
// codex.exe's imports only.
#include <windows.h>
// After windows.h, whose types it uses.
#include <ntsecapi.h>

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  // RtlGenRandom takes a 32-bit length.
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (!RtlGenRandom(data, chunk)) return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}

namespace {

BOOL WINAPI unlockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow,
                       DWORD lengthHigh) {
  if (UnlockFile(file, offsetLow, offsetHigh, lengthLow, lengthHigh)) return TRUE;
  if (GetLastError() == ERROR_LOCK_VIOLATION) SetLastError(ERROR_NOT_LOCKED);
  return FALSE;
}

// Points the program's imported UnlockFile at the mend.
void mendUnlockFile() {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  auto wine = reinterpret_cast<ULONG_PTR>(GetProcAddress(kernel32, "UnlockFile"));
  if (imports.VirtualAddress == 0 || wine == 0) return;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    for (auto* t = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk); t->u1.Function != 0;
         ++t) {
      if (t->u1.Function != wine) continue;
      DWORD old = 0;
      if (!VirtualProtect(&t->u1.Function, sizeof t->u1.Function, PAGE_READWRITE, &old)) continue;
      t->u1.Function = reinterpret_cast<ULONG_PTR>(&unlockFile);
      VirtualProtect(&t->u1.Function, sizeof t->u1.Function, old, &old);
    }
  }
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) mendUnlockFile();
  return TRUE;
}
