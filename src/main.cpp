// gorvi: reads five integers from "gorvi.in", writes the best split of their
// total to "gorvi.out", prints nothing, and exits 0.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "split_rule.h"

namespace {

// The operations on the data files that differ between systems.

// Whether gorvi.out, open on `output`, may be gorvi.in under another name (a
// symbolic or hard link either way, or one FIFO or device reached by both
// names). The open files are compared, so that no link made between a check
// by name and the open can slip through. `input` is null when gorvi.in could
// not be opened; gorvi.in is then compared by name, since a file that cannot
// be read may still be gorvi.out, and a gorvi.in that does not exist is not.
// When the system cannot tell, the answer is yes: better no answer than a
// destroyed input.
bool mayBeInput(std::FILE* input, std::FILE* output);

// Waits for an exclusive lock on the whole of gorvi.out and holds it until
// the process ends, so that runs at once in one folder write gorvi.out one
// after another and it holds the whole line of one of them. Where the file
// system refuses locks (a pipe, no lock support) the run goes on without one.
void lockOutput(std::FILE* output);

// Empties gorvi.out. False when a regular file could not be emptied, since
// anything then written would follow its old content; a pipe or a device
// cannot be emptied and need not be.
bool emptyOutput(std::FILE* output);

#ifdef _WIN32

HANDLE handleOf(std::FILE* stream) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr)
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// Two open files are one file when they share the volume and the file index.
bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool mayBeInput(std::FILE* input, std::FILE* output) {
  BY_HANDLE_FILE_INFORMATION outputFile{};
  BY_HANDLE_FILE_INFORMATION inputFile{};
  if (GetFileInformationByHandle(handleOf(output), &outputFile) == 0) {
    return true;
  }
  if (input != nullptr) {
    return GetFileInformationByHandle(handleOf(input), &inputFile) == 0 ||
           sameFile(inputFile, outputFile);
  }
  // No access asked for: this opens what cannot be read, folders too.
  const HANDLE named =
      CreateFileA("gorvi.in", 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  const bool known = GetFileInformationByHandle(named, &inputFile) != 0;
  CloseHandle(named);
  return !known || sameFile(inputFile, outputFile);
}

void lockOutput(std::FILE* output) {
  OVERLAPPED wholeFile{};
  static_cast<void>(
      LockFileEx(handleOf(output), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &wholeFile));
}

bool emptyOutput(std::FILE* output) {
  return _chsize_s(_fileno(output), 0) == 0 || GetFileType(handleOf(output)) != FILE_TYPE_DISK;
}

#else

// Two open files are one file when they share the device and the file number.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool mayBeInput(std::FILE* input, std::FILE* output) {
  struct stat outputFile {};
  struct stat inputFile {};
  if (fstat(fileno(output), &outputFile) != 0) {
    return true;
  }
  if (input != nullptr) {
    return fstat(fileno(input), &inputFile) != 0 || sameFile(inputFile, outputFile);
  }
  if (stat("gorvi.in", &inputFile) != 0) {
    return errno != ENOENT;
  }
  return sameFile(inputFile, outputFile);
}

void lockOutput(std::FILE* output) {
  struct flock wholeFile {};
  wholeFile.l_type = F_WRLCK;
  wholeFile.l_whence = SEEK_SET;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
  static_cast<void>(fcntl(fileno(output), F_SETLKW, &wholeFile));
}

bool emptyOutput(std::FILE* output) {
  struct stat outputFile {};
  return ftruncate(fileno(output), 0) == 0 ||
         (fstat(fileno(output), &outputFile) == 0 && !S_ISREG(outputFile.st_mode));
}

#endif

// Skips a UTF-8 byte-order mark at the start of gorvi.in: Windows text tools
// write one ("UTF-8 with BOM"), and the numbers after it are read as without
// it. A file that starts with only part of the mark holds no number there:
// the stream is failed, as for any other text before the first number.
void skipByteOrderMark(std::istream& in) {
  for (const int byte : {0xEF, 0xBB, 0xBF}) {
    if (in.peek() != byte) {
      if (byte != 0xEF) {
        in.setstate(std::ios::failbit);
      }
      return;
    }
    in.ignore();
  }
}

}  // namespace

int main() {
  // A write beyond the file-size limit, or into a pipe whose reader is gone,
  // must fail as a write and be handled below, not end the process.
#ifdef SIGXFSZ
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
#endif
#ifdef SIGPIPE
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
#endif

  // Both files are opened before anything is read. gorvi.out is opened for
  // appending, which creates it but does not empty it: it may be gorvi.in
  // itself, and is emptied only once it is known not to be. A failed open
  // leaves that stream closed; it is never read or written, and the answer
  // never goes to the console instead.
  std::FILE* const input = std::freopen("gorvi.in", "rt", stdin);
  std::FILE* const output = std::freopen("gorvi.out", "at", stdout);
  if (output == nullptr || mayBeInput(input, output)) {
    return 0;  // neither file is touched
  }
  lockOutput(output);
  // gorvi.out is emptied whatever becomes of gorvi.in: a missing or bad input
  // leaves it empty, since no answer was computed.
  if (!emptyOutput(output) || input == nullptr) {
    return 0;
  }

  std::int32_t firstLow = 0;
  std::int32_t firstHigh = 0;
  std::int32_t secondLow = 0;
  std::int32_t secondHigh = 0;
  std::int32_t divisor = 0;
  skipByteOrderMark(std::cin);
  std::cin >> firstLow >> firstHigh >> secondLow >> secondHigh >> divisor;
  // fail(), not good(): a file that ends right after the fifth number sets
  // only eofbit. Missing numbers, a token that is not a number and a value
  // beyond 32 bits set failbit. A read error reaches the stream only as end
  // of file, which could cut a number short, so the stdio error indicator is
  // asked too.
  if (std::cin.fail() || std::ferror(stdin) != 0) {
    return 0;  // gorvi.out stays empty: no answer was computed.
  }

  const SplitAnswer answer = computeSplit(firstLow, firstHigh, secondLow, secondHigh, divisor);
  if (answer) {
    std::cout << answer->first << ' ' << answer->second << std::endl;
  } else {
    std::cout << -1 << std::endl;
  }
  // std::endl flushed the line; a write or flush that fails sets badbit. If
  // any part of the line failed to reach the file (no space, a quota, the
  // file-size limit, a closed pipe), whatever did reach it is removed:
  // gorvi.out holds the whole line or nothing.
  if (std::cout.fail()) {
    static_cast<void>(emptyOutput(output));
  }
  return 0;
}
