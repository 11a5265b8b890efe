#include <windows.h>

#include "program.h"
#include "test_support.h"

namespace mirelund::testing {

namespace {

std::wstring wide(const std::string& utf8) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// A file for one of the program's output streams, anew or appended to.
HANDLE output_file(const std::filesystem::path& path, bool append = false) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                     append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What the program wrote, with the line ends that the C runtime writes to a
// text-mode stream (CR LF) read back as the program wrote them (LF).
std::string take(const std::filesystem::path& file) {
  const std::string s = read_whole_file_once(file);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

}  // namespace

Program::Program(const std::string& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& folder, const std::filesystem::path& error_file)
    : out_(folder / ".stdout"),
      err_(error_file.empty() ? folder / ".stderr" : error_file),
      keep_err_(!error_file.empty()) {
  std::wstring command_line = quoted(wide(program));
  for (const auto& a : arguments) command_line += L" " + quoted(wide(a));
  const HANDLE out = output_file(out_), err = output_file(err_, keep_err_);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  // A console of its own, without a window: the program runs as from a
  // Command Prompt, and interrupt() has a console to send Ctrl-C on, also
  // when the tests themselves have none (under Wine without a terminal).
  if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                     nullptr, folder.c_str(), &startup, &info)) {
    CloseHandle(info.hThread);
    process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    id_ = info.dwProcessId;
  }
  CloseHandle(out);
  CloseHandle(err);
}

Program::~Program() {
  if (process_ == -1) return;
  const auto process = reinterpret_cast<HANDLE>(process_);
  TerminateProcess(process, 1);
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
}

// Ctrl-C on the program's console: this process joins that console for the
// moment, ignoring the event itself, and leaves it again.
void Program::interrupt() {
  if (process_ == -1) return;
  FreeConsole();
  if (AttachConsole(static_cast<DWORD>(id_))) {
    SetConsoleCtrlHandler(nullptr, TRUE);
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    Sleep(100);  // the event reaches the handlers on threads of their own
    FreeConsole();
    SetConsoleCtrlHandler(nullptr, FALSE);
  }
}

bool Program::ends_within(std::chrono::milliseconds limit) {
  if (process_ == -1) return true;
  return WaitForSingleObject(reinterpret_cast<HANDLE>(process_),
                             static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

ProgramRun Program::finish() {
  ProgramRun run;
  if (process_ == -1) return run;
  const auto process = reinterpret_cast<HANDLE>(process_);
  WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  if (GetExitCodeProcess(process, &status)) run.status = static_cast<int>(status);
  CloseHandle(process);
  process_ = -1;
  run.out = take(out_);
  if (!keep_err_) run.err = take(err_);
  return run;
}

}  // namespace mirelund::testing
