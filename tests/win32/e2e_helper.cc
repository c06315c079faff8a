// vx-e2e-helper.exe: the Windows side of the command line's end-to-end test
// under wine (tests/e2e/cli_windows_e2e.py). Two jobs:
//
//   hold PATH [share-read|exclusive]
//     Opens PATH as an ERP holds the file it writes (GENERIC_WRITE, sharing
//     read only; or no sharing at all), prints "ready", then obeys lines on
//     standard input: "append TEXT" writes TEXT at the end through the held
//     handle and prints "ok" (or "error N"); "close" closes the handle,
//     prints "closed" and ends. End of input closes too.
//
//   env NAME=VALUE... -- PROGRAM [ARGS...]
//     Runs PROGRAM with the variables set, its command line passed on
//     exactly as this one received it after "--", the standard handles
//     inherited; ends with its exit status. A process started from Linux
//     gets APPDATA, TEMP and the user folders from the wine prefix, whatever
//     the Linux environment says; a Windows parent passes its own, as cmd.exe
//     does for `set APPDATA=...`. The child runs in a job that ends with
//     this process, so killing this process kills the child too.
//
// Single-threaded; everything is written for Windows and runs under wine.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/os/text_win32.h"

namespace {

int Hold(const wchar_t* path, bool exclusive) {
  const std::wstring wide = vx::WidePath(vx::Narrow(path));
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, exclusive ? 0 : FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", GetLastError());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::string cmd(line);
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
    if (cmd == "close") break;
    if (cmd.rfind("append ", 0) == 0) {
      const std::string text = cmd.substr(7);
      DWORD put = 0;
      bool ok = SetFilePointer(h, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER &&
                WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) &&
                put == text.size();
      if (ok) {
        std::printf("ok\n");
      } else {
        std::printf("error %lu\n", GetLastError());
      }
    } else {
      std::printf("error unknown command\n");
    }
    std::fflush(stdout);
  }
  CloseHandle(h);
  std::printf("closed\n");
  std::fflush(stdout);
  return 0;
}

// The rest of this process's command line after the first " -- ", as
// typed: the child parses it as its own.
const wchar_t* TailAfterDashes() {
  const wchar_t* line = GetCommandLineW();
  const wchar_t* at = std::wcsstr(line, L" -- ");
  return at ? at + 4 : nullptr;
}

int RunWithEnv(int argc, wchar_t** argv) {
  int i = 2;
  for (; i < argc && std::wcscmp(argv[i], L"--") != 0; ++i) {
    const wchar_t* eq = std::wcschr(argv[i], L'=');
    if (eq == nullptr) {
      std::fprintf(stderr, "vx-e2e-helper: expected NAME=VALUE\n");
      return 64;
    }
    const std::wstring name(argv[i], static_cast<size_t>(eq - argv[i]));
    SetEnvironmentVariableW(name.c_str(), eq + 1);
  }
  const wchar_t* tail = TailAfterDashes();
  if (i + 1 >= argc || tail == nullptr) {
    std::fprintf(stderr, "vx-e2e-helper: expected -- PROGRAM\n");
    return 64;
  }
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring cmdline(tail);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[i + 1], cmdline.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                      nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "vx-e2e-helper: CreateProcessW failed: %lu\n", GetLastError());
    return 70;
  }
  AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 70;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(job);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wcscmp(argv[1], L"hold") == 0) {
    if (argc == 3 || (argc == 4 && std::wcscmp(argv[3], L"share-read") == 0)) {
      return Hold(argv[2], false);
    }
    if (argc == 4 && std::wcscmp(argv[3], L"exclusive") == 0) return Hold(argv[2], true);
  }
  if (argc >= 2 && std::wcscmp(argv[1], L"env") == 0) return RunWithEnv(argc, argv);
  std::fprintf(stderr,
               "usage: vx-e2e-helper hold PATH [share-read|exclusive]\n"
               "       vx-e2e-helper env NAME=VALUE... -- PROGRAM [ARGS...]\n");
  return 64;
}
