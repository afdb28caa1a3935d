// The edit step (record 10): the daemon's text goes into a temporary file
// that the user's editor changes, and the edited text goes back.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "cfgmgr/cmdclient/ClientIO.h"
#include "cfgmgr/cmdclient/ClientRecords.h"
#include "cfgmgr/cmdproto/CmdRecords.h"

namespace {

constexpr const char* DefaultEditor = "/bin/vi";
// An edited text may not be longer than this, whatever the daemon allows.
constexpr uint32_t EditMax = 1u << 24;

int readExact(int fd, void* buf, int n) {
  const int got = cmdclient::readAll(fd, buf, n);
  if (got == n) return 0;
  return got == 0 ? CmdLost : CmdShort;
}

int sendEdited(int sock, uint32_t error, const std::string& text) {
  std::string rec(CmdAnswerHeaderSize, '\0');
  const uint32_t length = error == 0 ? static_cast<uint32_t>(text.size() + 1) : 0;
  encodeAnswerHeader(CmdAnswerHeader{CmdRecEdit, error, length},
                     reinterpret_cast<uint8_t*>(rec.data()));
  if (error == 0) rec.append(text.c_str(), text.size() + 1);
  const int n = cmdclient::sendAll(sock, rec.data(), static_cast<int>(rec.size()));
  if (n == static_cast<int>(rec.size())) return 0;
  return n < 0 && errno != 0 ? errno : ECONNRESET;
}

void runEditor(const char* editor, const char* path) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGQUIT);
  sigprocmask(SIG_BLOCK, &block, &previous);
  const pid_t child = fork();
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0) _exit(1);
    execlp(editor, editor, path, static_cast<char*>(nullptr));
    perror(editor);
    _exit(1);
  }
  if (child > 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// The file the editor left at path: an editor that saves by writing a new
// file and renaming it over the old one leaves our descriptor on the old
// file, so the path is opened again. Only a plain file of the user's own
// is taken; otherwise the descriptor's file.
int editedFile(const char* path, int original) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid()) return fd;
  if (fd >= 0) close(fd);
  lseek(original, 0, SEEK_SET);
  return dup(original);
}

// At most limit bytes of fd.
std::string readUpTo(int fd, size_t limit) {
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // The daemon takes a text; a NUL in it would end it early anyway.
  text.resize(strnlen(text.c_str(), text.size()));
  return text;
}

}  // namespace

int editText(CmdClient* c) {
  uint8_t raw[CmdPrintParamsSize];
  if (int rc = readExact(c->connSock, raw, sizeof raw)) return rc;
  CmdPrintParams p;
  decodePrintParams(raw, &p);
  if (p.formatLength <= 0 || static_cast<uint32_t>(p.formatLength) > EditMax ||
      p.replyLimit > EditMax)
    return CmdShort;
  std::string text(static_cast<size_t>(p.formatLength), '\0');
  if (int rc = readExact(c->connSock, text.data(), p.formatLength)) return rc;
  text.resize(strnlen(text.c_str(), text.size()));

  const char* env = getenv("EDITOR");
  const char* editor = env != nullptr ? env : DefaultEditor;
  if (editor[0] != '/') return CmdEditorNotAbsolute;

  char path[] = "/tmp/EdPXXXXXX";
  const int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // The daemon waits for this answer; it carries the failure.
    sendEdited(c->connSock, static_cast<uint32_t>(e), "");
    return e;
  }
  int rc = fchown(fd, getuid(), getgid()) == 0 ? 0 : errno;
  if (rc == 0 && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    rc = errno != 0 ? errno : EIO;
  if (rc != 0) {
    close(fd);
    unlink(path);
    sendEdited(c->connSock, static_cast<uint32_t>(rc), "");
    return rc;
  }
  runEditor(editor, path);
  const int edited = editedFile(path, fd);
  const size_t limit = p.replyLimit > 0 ? p.replyLimit - 1 : 0;
  const std::string result = edited >= 0 ? readUpTo(edited, limit) : text.substr(0, limit);
  if (edited >= 0) close(edited);
  close(fd);
  unlink(path);
  return sendEdited(c->connSock, 0, result);
}
